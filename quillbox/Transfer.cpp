// The copies between the host and the machine and the import of a host tree. Host paths go
// through the host's own calls (lstat, so links are seen as links; a copy out goes to an unnamed
// file of the target's folder, named and renamed over the target when whole); machine paths
// through the ring-3 file API, as any program's would.
#include "quillbox/Transfer.h"

#include "platform/errors.h"
#include "quillbox/CommandServer.h"
#include "quillbox/Store.h"
#include "win32/win32.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quillbox
{

namespace fs = std::filesystem;

namespace
{

constexpr DWORD COPY_CHUNK = 32768;
// The longest full path the machine takes.
constexpr size_t MAX_MACHINE_PATH = 259;

// Lock-free, so that a signal handler may set them.
std::atomic<bool> g_bInterrupt{false};
std::atomic<bool> g_bEnd{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Closes a machine target. One that could not be finished is abandoned when a server serves it
// (its last close then keeps what was there before); an ordinary one is removed, as a copy that
// failed leaves no partial file.
DWORD FinishTarget(HANDLE hFile, const WString& strTarget, DWORD dwError)
{
    BOOL bAbandoned = dwError != NO_ERROR && AbandonWrites(strTarget);
    if (!CloseHandle(hFile) && dwError == NO_ERROR)
    {
        dwError = GetLastError();
    }
    if (dwError != NO_ERROR && !bAbandoned)
    {
        DeleteFileW(strTarget.c_str());
    }
    return dwError;
}

// Writes one chunk to a machine file; a short write is a full disk.
DWORD WriteChunk(HANDLE hFile, const char* pch, DWORD cb)
{
    DWORD cbWritten = 0;
    if (!WriteFile(hFile, pch, cb, &cbWritten, nullptr))
    {
        return GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    }
    return cbWritten == cb ? DWORD(NO_ERROR) : DWORD(ERROR_DISK_FULL);
}

// After each chunk: the progress, the point a crash test may stop at, and Ctrl-C.
DWORD AfterChunk(TRANSFER_PROGRESS* pProgress, DWORD cb, const PFN_PROGRESS& progress)
{
    pProgress->qwBytesDone += cb;
    if (progress)
    {
        progress(*pProgress);
    }
    CrashProbe("copy-chunk");
    return InterruptRequested() ? DWORD(ERROR_OPERATION_ABORTED) : DWORD(NO_ERROR);
}

// Reads a machine file to its end in chunks, handing each to the sink; stops at the first error
// (of the read, the sink or Ctrl-C).
DWORD PumpMachineFile(HANDLE hIn, const std::function<DWORD(const char*, DWORD)>& sink,
                      TRANSFER_PROGRESS* pDone, const PFN_PROGRESS& progress)
{
    std::vector<char> buffer(COPY_CHUNK);
    for (;;)
    {
        DWORD cbRead = 0;
        if (!ReadFile(hIn, buffer.data(), COPY_CHUNK, &cbRead, nullptr))
        {
            return GetLastError();
        }
        if (cbRead == 0)
        {
            return NO_ERROR;
        }
        DWORD dwError = sink(buffer.data(), cbRead);
        if (dwError == NO_ERROR)
        {
            dwError = AfterChunk(pDone, cbRead, progress);
        }
        if (dwError != NO_ERROR)
        {
            return dwError;
        }
    }
}

// The name of a scratch file beside a host path: hidden, and never a name a document could have
// taken for itself (a document called "x.part" beside "x").
std::string ScratchNameBeside(const fs::path& target)
{
    static std::atomic<unsigned> s_nNext{0};
    return (target.parent_path() /
            ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
             std::to_string(s_nNext++) + ".part"))
        .string();
}

// A new file beside a host path, for a copy to be renamed over it: its descriptor, or -1. Where
// the host's file system can, the file has no name until the copy is whole (NameScratch gives it
// one), so a process killed part way leaves nothing behind; elsewhere it is a named scratch file
// (*pstrScratch), which such a kill leaves.
int CreateScratchBeside(const std::string& strHostPath, std::string* pstrScratch)
{
    fs::path target(strHostPath);
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    pstrScratch->clear();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0)
    {
        return fd;
    }
    for (int nTry = 0; nTry < 100; nTry++)
    {
        *pstrScratch = ScratchNameBeside(target);
        fd = ::open(pstrScratch->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            return fd;
        }
        if (errno != EEXIST)
        {
            break;
        }
    }
    pstrScratch->clear();
    return -1;
}

// Gives a whole copy made by CreateScratchBeside a scratch name beside its target, if it has none
// yet, so that it can be renamed over the target. FALSE if it cannot be named.
BOOL NameScratch(int fd, const std::string& strHostPath, std::string* pstrScratch)
{
    std::string strUnnamed = "/proc/self/fd/" + std::to_string(fd);
    for (int nTry = 0; nTry < 100 && pstrScratch->empty(); nTry++)
    {
        std::string strName = ScratchNameBeside(fs::path(strHostPath));
        if (::linkat(AT_FDCWD, strUnnamed.c_str(), AT_FDCWD, strName.c_str(), AT_SYMLINK_FOLLOW) ==
            0)
        {
            *pstrScratch = strName;
        }
        else if (errno != EEXIST)
        {
            return FALSE;
        }
    }
    return !pstrScratch->empty();
}

DWORD WriteHostChunk(int fd, const char* pch, DWORD cb)
{
    while (cb)
    {
        ssize_t cbWritten = ::write(fd, pch, cb);
        if (cbWritten < 0 && errno == EINTR)
        {
            continue;
        }
        if (cbWritten <= 0)
        {
            return errno == ENOSPC ? DWORD(ERROR_DISK_FULL) : DWORD(ERROR_WRITE_FAULT);
        }
        pch += cbWritten;
        cb -= DWORD(cbWritten);
    }
    return NO_ERROR;
}

} // namespace

void RequestInterrupt(BOOL bEnd)
{
    if (bEnd)
    {
        g_bEnd.store(true);
    }
    g_bInterrupt.store(true);
}

BOOL InterruptRequested()
{
    return g_bInterrupt.load() || g_bEnd.load();
}

BOOL EndRequested()
{
    return g_bEnd.load();
}

void ClearInterrupt(BOOL bEndToo)
{
    if (bEndToo)
    {
        g_bEnd.store(false);
    }
    g_bInterrupt.store(false);
}

std::string GroupDigits(unsigned long long qw)
{
    std::string str = std::to_string(qw);
    for (int n = int(str.size()) - 3; n > 0; n -= 3)
    {
        str.insert(size_t(n), ",");
    }
    return str;
}

DWORD CopyHostToMachine(const std::string& strHostPath, const WString& strMachinePath,
                        const PFN_PROGRESS& progress)
{
    std::ifstream in(strHostPath, std::ios::binary);
    if (!in)
    {
        return ERROR_FILE_NOT_FOUND;
    }
    TRANSFER_PROGRESS done;
    std::error_code ec;
    done.qwBytes = fs::file_size(strHostPath, ec);
    HANDLE hFile = CreateFileW(strMachinePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        return GetLastError();
    }
    DWORD dwError = NO_ERROR;
    std::vector<char> buffer(COPY_CHUNK);
    while (dwError == NO_ERROR && in)
    {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        DWORD cbRead = DWORD(in.gcount());
        if (cbRead)
        {
            dwError = WriteChunk(hFile, buffer.data(), cbRead);
        }
        if (dwError == NO_ERROR && cbRead)
        {
            dwError = AfterChunk(&done, cbRead, progress);
        }
    }
    if (dwError == NO_ERROR && in.bad())
    {
        dwError = ERROR_READ_FAULT;
    }
    return FinishTarget(hFile, strMachinePath, dwError);
}

DWORD CopyMachineToHost(const WString& strMachinePath, const std::string& strHostPath,
                        const PFN_PROGRESS& progress)
{
    HANDLE hFile = CreateFileW(strMachinePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        return GetLastError();
    }
    TRANSFER_PROGRESS done;
    done.qwBytes = GetFileSize(hFile, nullptr);
    // Written beside the target, unnamed or under a scratch name, and renamed over it at the end:
    // never a half-written target.
    std::string strPart;
    int fd = CreateScratchBeside(strHostPath, &strPart);
    DWORD dwError = fd < 0 ? DWORD(ERROR_PATH_NOT_FOUND) : DWORD(NO_ERROR);
    if (dwError == NO_ERROR)
    {
        dwError = PumpMachineFile(
            hFile, [fd](const char* pch, DWORD cb) { return WriteHostChunk(fd, pch, cb); }, &done,
            progress);
    }
    if (dwError == NO_ERROR && !NameScratch(fd, strHostPath, &strPart))
    {
        dwError = ERROR_WRITE_FAULT;
    }
    if (fd >= 0 && ::close(fd) != 0 && dwError == NO_ERROR)
    {
        dwError = ERROR_WRITE_FAULT;
    }
    CloseHandle(hFile);
    if (dwError == NO_ERROR && ::rename(strPart.c_str(), strHostPath.c_str()) != 0)
    {
        dwError = ERROR_ACCESS_DENIED;
    }
    if (dwError != NO_ERROR && !strPart.empty())
    {
        ::unlink(strPart.c_str());
    }
    return dwError;
}

DWORD CopyMachineToMachine(const WString& strFrom, const WString& strTo,
                           const PFN_PROGRESS& progress)
{
    HANDLE hIn = CreateFileW(strFrom.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             0, nullptr);
    if (hIn == INVALID_HANDLE_VALUE)
    {
        return GetLastError();
    }
    TRANSFER_PROGRESS done;
    done.qwBytes = GetFileSize(hIn, nullptr);
    HANDLE hOut = CreateFileW(strTo.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        CloseHandle(hIn);
        return dwError;
    }
    DWORD dwError = PumpMachineFile(
        hIn, [hOut](const char* pch, DWORD cb) { return WriteChunk(hOut, pch, cb); }, &done,
        progress);
    CloseHandle(hIn);
    return FinishTarget(hOut, strTo, dwError);
}

namespace
{

// Why a host entry that is neither a file nor a folder stays out.
const char* KindReason(mode_t mode)
{
    if (S_ISLNK(mode))
    {
        return "a symbolic link (links are not followed)";
    }
    if (S_ISFIFO(mode))
    {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode))
    {
        return "a device";
    }
    if (S_ISSOCK(mode))
    {
        return "a socket";
    }
    return "neither a file nor a folder";
}

// Why a host name cannot be an item on the drive; nullptr when it can.
const char* NameReason(const std::string& strName, WString* pstrName)
{
    if (!dosnames::Utf8ToUtf16(strName, pstrName))
    {
        return "the name is not valid UTF-8";
    }
    if (dosnames::IsReservedDeviceName(*pstrName))
    {
        return "the name is a device name the drive reserves";
    }
    if (!pstrName->empty() && (pstrName->back() == u'.' || pstrName->back() == u' '))
    {
        return "the name ends with a dot or a space, which the drive drops";
    }
    if (!IsValidComponent(*pstrName, FALSE))
    {
        return "the name has a character the drive forbids (< > : \" / \\ | ? * or a control)";
    }
    if (!dosnames::IsAnsiMappable(*pstrName))
    {
        return "the name has a character the drive cannot hold";
    }
    return nullptr;
}

void Skip(IMPORT_PLAN* pPlan, const std::string& strHostPath, const std::string& strReason)
{
    pPlan->skipped.push_back({strHostPath, strReason});
}

void PlanEntry(const std::string& strHostPath, const WString& strMachinePath, const struct stat& st,
               IMPORT_PLAN* pPlan);

// The entries of a host folder in name order, each checked, the second of two that would be one
// item on the drive left out.
void PlanFolder(const std::string& strHostPath, const WString& strMachinePath, IMPORT_PLAN* pPlan)
{
    DIR* pDir = ::opendir(strHostPath.c_str());
    if (!pDir)
    {
        Skip(pPlan, strHostPath,
             std::string("what it holds cannot be read: ") + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* pEntry = ::readdir(pDir))
    {
        std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..")
        {
            names.push_back(strName);
        }
    }
    ::closedir(pDir);
    std::sort(names.begin(), names.end());
    std::map<WString, std::string> taken; // the drive's form of a name -> the host name
    for (const std::string& strName : names)
    {
        std::string strChild = strHostPath + "/" + strName;
        WString strMachineName;
        if (const char* pszReason = NameReason(strName, &strMachineName))
        {
            Skip(pPlan, strChild, pszReason);
            continue;
        }
        struct stat st;
        if (::lstat(strChild.c_str(), &st) != 0)
        {
            Skip(pPlan, strChild, std::string("cannot be read: ") + std::strerror(errno));
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        {
            Skip(pPlan, strChild, KindReason(st.st_mode));
            continue;
        }
        auto it = taken.find(FoldCase(strMachineName));
        if (it != taken.end())
        {
            Skip(pPlan, strChild,
                 "the drive holds it and " + it->second +
                     " as one item (the names differ only "
                     "in case)");
            continue;
        }
        taken[FoldCase(strMachineName)] = strName;
        PlanEntry(strChild, strMachinePath + u"\\" + strMachineName, st, pPlan);
    }
}

void PlanEntry(const std::string& strHostPath, const WString& strMachinePath, const struct stat& st,
               IMPORT_PLAN* pPlan)
{
    if (strMachinePath.size() > MAX_MACHINE_PATH)
    {
        Skip(pPlan, strHostPath, "its path on the drive would be longer than 259 characters");
        return;
    }
    if (S_ISREG(st.st_mode))
    {
        pPlan->items.push_back(
            {strHostPath, strMachinePath, FALSE, (unsigned long long) st.st_size});
        return;
    }
    pPlan->items.push_back({strHostPath, strMachinePath, TRUE, 0});
    PlanFolder(strHostPath, strMachinePath, pPlan);
}

} // namespace

DWORD PlanImport(const std::string& strHostPath, const WString& strMachineFolder,
                 IMPORT_PLAN* pPlan)
{
    pPlan->items.clear();
    pPlan->skipped.clear();
    struct stat st;
    // The path given is what the user named: a link there is followed, once.
    if (::stat(strHostPath.c_str(), &st) != 0)
    {
        return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    std::error_code ec;
    fs::path host = fs::absolute(strHostPath, ec).lexically_normal();
    std::string strName = host.filename().string();
    if (strName.empty())
    {
        strName = host.parent_path().filename().string();
    }
    WString strMachineName;
    if (const char* pszReason = NameReason(strName, &strMachineName))
    {
        Skip(pPlan, strHostPath, pszReason);
        return NO_ERROR;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    {
        Skip(pPlan, strHostPath, KindReason(st.st_mode));
        return NO_ERROR;
    }
    PlanEntry(strHostPath, strMachineFolder + u"\\" + strMachineName, st, pPlan);
    return NO_ERROR;
}

void RunImport(const IMPORT_PLAN& plan, IMPORT_TOTALS* pTotals, const PFN_PROGRESS& progress)
{
    *pTotals = IMPORT_TOTALS();
    TRANSFER_PROGRESS done;
    for (const auto& item : plan.items)
    {
        if (!item.bDirectory)
        {
            done.nFiles++;
            done.qwBytes += item.qwSize;
        }
    }
    std::set<WString> unmade;
    for (const auto& item : plan.items)
    {
        if (InterruptRequested())
        {
            pTotals->bInterrupted = TRUE;
            break;
        }
        WString strParent = item.strMachinePath.substr(0, item.strMachinePath.rfind(u'\\'));
        if (unmade.count(strParent))
        {
            pTotals->failed.push_back({item.strHostPath, "its folder could not be made"});
            if (item.bDirectory)
            {
                unmade.insert(item.strMachinePath);
            }
            continue;
        }
        if (item.bDirectory)
        {
            DWORD dwAttributes = GetFileAttributesW(item.strMachinePath.c_str());
            if (dwAttributes != INVALID_FILE_ATTRIBUTES &&
                (dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
            {
                continue; // there already: what it holds is added to it
            }
            if (!CreateDirectoryW(item.strMachinePath.c_str(), nullptr))
            {
                pTotals->failed.push_back({item.strHostPath, ErrorText(GetLastError())});
                unmade.insert(item.strMachinePath);
                continue;
            }
            pTotals->nFolders++;
            continue;
        }
        TRANSFER_PROGRESS before = done;
        DWORD dwError = CopyHostToMachine(item.strHostPath, item.strMachinePath,
                                          [&](const TRANSFER_PROGRESS& file)
                                          {
                                              done.qwBytesDone =
                                                  before.qwBytesDone + file.qwBytesDone;
                                              if (progress)
                                              {
                                                  progress(done);
                                              }
                                          });
        if (dwError == ERROR_OPERATION_ABORTED)
        {
            pTotals->bInterrupted = TRUE;
            break;
        }
        done.qwBytesDone = before.qwBytesDone + item.qwSize;
        done.nFilesDone++;
        if (progress)
        {
            progress(done);
        }
        if (dwError != NO_ERROR)
        {
            pTotals->failed.push_back({item.strHostPath, ErrorText(dwError)});
            continue;
        }
        pTotals->nFiles++;
        pTotals->qwBytes += item.qwSize;
    }
}

std::string DescribeImport(const IMPORT_PLAN& plan, const IMPORT_TOTALS& totals,
                           const WString& strFolder)
{
    std::string strLine = std::string(totals.bInterrupted ? "interrupted: " : "") + "imported " +
                          std::to_string(totals.nFiles) + " file(s) into " + ToUtf8(strFolder) +
                          " (" + std::to_string(totals.nFolders) + " new folder(s), " +
                          GroupDigits(totals.qwBytes) + " bytes); skipped " +
                          std::to_string(plan.skipped.size());
    if (!totals.failed.empty())
    {
        strLine += "; failed " + std::to_string(totals.failed.size());
    }
    return strLine;
}

} // namespace quillbox
