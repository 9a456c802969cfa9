// Stress with a model: sixteen threads of four processes work at once on two folders served by
// Quillbox and one ordinary folder of the drive, each a seeded mix of every operation (open,
// create, read, write, seek, set size, close, list, rename, delete, make and remove directories,
// attributes) on names of its own, while all of them read the same shared documents. Each thread
// keeps a model of what its names hold and checks every answer against it as it goes; at the end
// the folders are walked and read, after a restart as well, and nothing may be left held: no
// handle, state handle, data file, heap block or locked page. A watchdog ends a hang with each
// thread's last step. QUILL_STRESS_OPS sets the operations per thread (the DRD run uses few).
#include "Campaign.h"

#include "platform/errors.h"
#include "win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace campaign;

namespace
{

constexpr unsigned PROCESSES = 4;
constexpr unsigned THREADS_PER_PROCESS = 4;
constexpr unsigned DEFAULT_OPS_PER_THREAD = 300;
// Fixed, so a worker draws the same operations in each run; only the interleaving of the threads
// is left to chance.
constexpr unsigned SEED = 20260101;
// Bounds the threads' work and also the closing and checking that follow the joins, since one
// watchdog scope covers both.
const std::chrono::seconds STRESS_BOUND(600);

// The order matters: the setup serves the first SERVED_FOLDERS entries, and the workers pick among
// all three with a literal 3. Each is one level below the drive's root, which OpRename relies on
// to cut the folder out of a path.
const char* const FOLDERS[] = {"C:\\DOCS", "C:\\NOTES", "C:\\PLAIN"};
constexpr unsigned SERVED_FOLDERS = 2; // the first two; the third is the drive's own

// Without the variable each worker does 300 operations. A value with no leading digits converts to
// 0, and then the workers do none.
unsigned OpsPerThread()
{
    const char* pszOps = std::getenv("QUILL_STRESS_OPS");
    return pszOps ? unsigned(std::strtoul(pszOps, nullptr, 10)) : DEFAULT_OPS_PER_THREAD;
}

// Whole lines are added until there are at least 6000 bytes, so ReadAll needs more than one
// 4096-byte buffer. For C:\DOCS the lines take 23, 24 and then 25 bytes as the number grows, which
// gives 245 lines and 6015 bytes. The folder's name in each line makes a document read from the
// wrong folder differ.
std::string SharedContents(const std::string& strFolder)
{
    std::string str;
    for (unsigned i = 0; str.size() < 6000; i++)
    {
        str += strFolder + " shared line " + std::to_string(i) + "\r\n";
    }
    return str;
}

// What one thread knows of its own names in one folder.
struct OWN_FILE
{
    // The bytes the file must hold now, including what was written through a handle that is still
    // open.
    std::string strContents;
    bool bReadOnly = false;
    bool bHidden = false;
};

// A handle in the model. A file has at most one entry, because OpOpen picks among files that are
// not open and OpCreate uses a name that is new.
struct OPEN_FILE
{
    HANDLE hFile;
    std::string strPath; // upper-cased key of the file it is open on
    bool bWrite;
    // The file pointer as the model works it out from reads, writes, seeks and size changes. It is
    // not asked back from the system, so a pointer that drifts shows up as wrong data in a later
    // read.
    DWORD dwPosition;
};

// One thread's work together with its model. The model needs no lock: its own thread alone uses it
// during Run, and the main thread touches it before the start and after the join. Just the step
// text is read from outside meanwhile, and it has a lock.
class CWorker
{
public:
    // The index sets the seed, so workers draw different sequences, and the tag, so their names
    // never collide. Tags have a fixed width, T01 to T16 here, so no tag is the beginning of
    // another and OpList can search listed names for them.
    CWorker(unsigned nIndex, machine::Process* pProcess, unsigned nOps)
        : m_nIndex(nIndex), m_pProcess(pProcess), m_nOps(nOps), m_random(SEED + nIndex * 7919)
    {
        char szTag[8];
        std::snprintf(szTag, sizeof(szTag), "T%02u", nIndex);
        m_strTag = szTag;
    }

    // The process the thread belongs to on the machine booted now.
    void SetProcess(machine::Process* pProcess) { m_pProcess = pProcess; }
    void Run(machine::Machine& m);
    // Closes what is still open (as the end of the program would).
    void End(machine::Machine& m);
    // Checks the folders hold exactly what the model says of this thread's names.
    void CheckFinal(machine::Machine& m, const std::string& strWhen);

    const std::vector<std::string>& Findings() const { return m_findings; }
    unsigned Done() const { return m_nDone.load(); }
    // Called by the watchdog's report while the worker may be storing a new step; without the lock
    // the string could be read half changed.
    std::string Step() const
    {
        std::lock_guard<std::mutex> guard(m_stepLock);
        return m_strTag + ": " + m_strStep;
    }
    const std::map<std::string, unsigned>& Counts() const { return m_counts; }

private:
    // What one entry of a listing said, to be compared with the model.
    struct LISTED
    {
        bool bDirectory;
        unsigned long long qwSize;
        DWORD dwAttributes;
    };

    std::string Folder() { return FOLDERS[Pick(3)]; }
    // A number from 0 to n - 1. n must be at least 1, since 0 would wrap round to the largest
    // unsigned; callers therefore test for an empty list first. All randomness comes through here,
    // so an added or moved call changes every later choice of the worker.
    unsigned Pick(unsigned n)
    {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(m_random);
    }
    // The number grows for each name in any folder and is not reused after a delete or rename. The
    // model depends on this: a new path cannot exist yet, so creating it must give an empty file
    // and renaming to it must not collide.
    std::string NewName(const std::string& strFolder)
    {
        // A shared stem, so that every thread's long names compete for the same short names.
        return strFolder + "\\Report of " + m_strTag + " no " + std::to_string(m_nNextName++) +
               ".txt";
    }
    // File names ignore case here, so the maps are keyed by the upper-cased path; m_spelling leads
    // back to the path as it was made.
    std::string Key(const std::string& strPath) const { return Upper(strPath); }
    // The one directory this worker may have in a folder. OpList searches for its name in both
    // spellings, " folder" in paths and " FOLDER" in keys, so a change here must be made there
    // too.
    std::string Dir(const std::string& strFolder) const
    {
        return strFolder + "\\" + m_strTag + " folder";
    }
    // Null when the file is not open. The pointer goes stale as soon as m_open gains or loses an
    // entry.
    OPEN_FILE* OpenOn(const std::string& strKey);
    // A random key from the model, or an empty string when no file qualifies; callers then turn to
    // another operation.
    std::string AnyFile(bool bClosedOnly);
    // NO_ERROR as the expected error means that the call must succeed. It reads GetLastError
    // itself, so no other system call may come between the call being judged and this one.
    void Expect(bool bOk, const std::string& strWhat, DWORD dwExpectedError = NO_ERROR);
    void SetStep(const std::string& strStep)
    {
        std::lock_guard<std::mutex> guard(m_stepLock);
        m_strStep = strStep;
    }
    std::map<std::string, LISTED> ListFolder(const std::string& strFolder, bool* pbOk);
    std::string ReadAll(const std::string& strPath, bool* pbOk);

    void OpCreate();
    void OpOpen();
    void OpRead();
    void OpWrite();
    void OpSeek();
    void OpSetSize();
    void OpClose();
    void OpList();
    void OpRename();
    void OpDelete();
    void OpMakeDirectory();
    void OpRemoveDirectory();
    void OpAttributes();
    void OpReadShared();

    unsigned m_nIndex;
    machine::Process* m_pProcess;
    unsigned m_nOps;
    std::mt19937 m_random;
    std::string m_strTag;
    unsigned m_nNextName = 1;
    // Entries stay after a delete or rename, so being listed here does not mean a file exists;
    // m_files and m_dirs decide that.
    std::map<std::string, std::string> m_spelling; // key -> path as made
    std::map<std::string, OWN_FILE> m_files;       // key -> file
    // Looking up a missing key adds it as false, so a directory never made and one removed again
    // count the same.
    std::map<std::string, bool> m_dirs;            // key of the folder's own directory -> made
    // Kept to three entries at most by the size tests in OpCreate and OpOpen.
    std::vector<OPEN_FILE> m_open;
    // The first entry ends the worker's loop in Run.
    std::vector<std::string> m_findings;
    std::map<std::string, unsigned> m_counts;
    std::atomic<unsigned> m_nDone{0};
    // Mutable because Step is const and still has to lock.
    mutable std::mutex m_stepLock;
    std::string m_strStep = "not started";
};

// Three outcomes are findings: a failure where success was due, a success where a failure was due,
// and a failure with another error. Deleting a read-only file, for example, must fail and must
// fail with ERROR_ACCESS_DENIED.
void CWorker::Expect(bool bOk, const std::string& strWhat, DWORD dwExpectedError)
{
    DWORD dwError = bOk ? NO_ERROR : GetLastError();
    if (dwExpectedError == NO_ERROR && !bOk)
    {
        m_findings.push_back(m_strTag + ": " + strWhat + " failed with error " +
                             std::to_string(dwError));
    }
    else if (dwExpectedError != NO_ERROR && bOk)
    {
        m_findings.push_back(m_strTag + ": " + strWhat + " succeeded, where error " +
                             std::to_string(dwExpectedError) + " was due");
    }
    else if (dwExpectedError != NO_ERROR && dwError != dwExpectedError)
    {
        m_findings.push_back(m_strTag + ": " + strWhat + " failed with error " +
                             std::to_string(dwError) + ", where " +
                             std::to_string(dwExpectedError) + " was due");
    }
}

OPEN_FILE* CWorker::OpenOn(const std::string& strKey)
{
    for (auto& open : m_open)
    {
        if (open.strPath == strKey)
        {
            return &open;
        }
    }
    return nullptr;
}

std::string CWorker::AnyFile(bool bClosedOnly)
{
    // The keys are gathered in the map's order, so the choice depends on the model and the random
    // sequence alone and repeats with the seed.
    std::vector<std::string> keys;
    for (const auto& file : m_files)
    {
        if (!bClosedOnly || !OpenOn(file.first))
        {
            keys.push_back(file.first);
        }
    }
    // The empty case must be caught before Pick, which cannot take 0.
    return keys.empty() ? std::string() : keys[Pick(unsigned(keys.size()))];
}

// ---------------------------------------------------------------------------------------------
// The operations

void CWorker::OpCreate()
{
    // With three handles open this closes one instead. It also ends the chain of substitutes:
    // OpOpen hands over to OpCreate, and OpCreate to OpClose, which hands over to nothing.
    if (m_open.size() >= 3)
    {
        return OpClose();
    }
    std::string strFolder = Folder();
    std::string strPath = NewName(strFolder);
    // Sometimes inside the thread's own directory.
    std::string strDirKey = Key(Dir(strFolder));
    // Names inside the directory take their number from the same counter, so they are as unique as
    // the others. They carry no tag of their own; the directory's name identifies them.
    if (m_dirs[strDirKey] && Pick(2) == 0)
    {
        strPath = Dir(strFolder) + "\\Inner " + std::to_string(m_nNextName++) + ".txt";
    }
    // On a name that does not exist the three must behave alike and give an empty file, so the
    // model need not know which was drawn.
    static const DWORD DISPOSITIONS[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS};
    DWORD dwDisposition = DISPOSITIONS[Pick(3)];
    SetStep("create " + strPath);
    // Share mode 0 lets no one else open the file while this handle lives. That is why OpOpen,
    // OpRename and OpDelete ask AnyFile for closed files only.
    HANDLE hFile = CreateFileW(Wide(strPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    Expect(hFile != INVALID_HANDLE_VALUE, "create " + strPath);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        return;
    }
    std::string strKey = Key(strPath);
    m_spelling[strKey] = strPath;
    m_files[strKey] = OWN_FILE();
    m_open.push_back(OPEN_FILE{hFile, strKey, true, 0});
}

void CWorker::OpOpen()
{
    std::string strKey = AnyFile(true);
    if (strKey.empty() || m_open.size() >= 3)
    {
        return OpCreate();
    }
    // The reference stays good through the call because entries of a std::map do not move.
    const OWN_FILE& file = m_files[strKey];
    bool bWrite = Pick(2) == 0;
    std::string strPath = m_spelling[strKey];
    SetStep("open " + strPath);
    HANDLE hFile =
        CreateFileW(Wide(strPath).c_str(), bWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // A read-only file opens for reading only.
    DWORD dwDue = bWrite && file.bReadOnly ? ERROR_ACCESS_DENIED : NO_ERROR;
    // A refused write open of a read-only file is the right answer here, not a finding.
    Expect(hFile != INVALID_HANDLE_VALUE, "open " + strPath + (bWrite ? " to write" : " to read"),
           dwDue);
    // Decided by the handle, not by what was expected: a handle that should have been refused is
    // still recorded, so End will close it.
    if (hFile != INVALID_HANDLE_VALUE)
    {
        m_open.push_back(OPEN_FILE{hFile, strKey, bWrite, 0});
    }
}

void CWorker::OpRead()
{
    if (m_open.empty())
    {
        return OpOpen();
    }
    OPEN_FILE& open = m_open[Pick(unsigned(m_open.size()))];
    const std::string& strContents = m_files[open.strPath].strContents;
    // One read in four asks for 5000 bytes, the others for 1 to 700, so both long reads and small
    // steps through a file occur.
    DWORD dwCount = Pick(4) == 0 ? 5000 : Pick(700) + 1;
    SetStep("read " + m_spelling[open.strPath]);
    std::string strBuffer(dwCount, '\0');
    DWORD dwRead = 0;
    bool bOk = ReadFile(open.hFile, &strBuffer[0], dwCount, &dwRead, nullptr) != FALSE;
    Expect(bOk, "read " + m_spelling[open.strPath]);
    if (!bOk)
    {
        return;
    }
    strBuffer.resize(dwRead);
    // substr cuts the expected data at the end of the file: with 1000 bytes, position 900 and a
    // count of 300, the last 100 are due. At or past the end nothing is due, and the test also
    // keeps substr from throwing, as a seek may leave the position beyond the end.
    std::string strDue = open.dwPosition < strContents.size()
                             ? strContents.substr(open.dwPosition, dwCount)
                             : std::string();
    if (strBuffer != strDue)
    {
        m_findings.push_back(m_strTag + ": read " + m_spelling[open.strPath] + " at " +
                             std::to_string(open.dwPosition) + " gave " + std::to_string(dwRead) +
                             " bytes that differ from the " + std::to_string(strDue.size()) +
                             " written there");
    }
    // Advanced by what was read, not by what was asked for, as the system's own pointer is.
    open.dwPosition += dwRead;
}

void CWorker::OpWrite()
{
    // Pointers into m_open, usable because nothing is added or removed before the chosen one has
    // been written to.
    std::vector<OPEN_FILE*> writers;
    for (auto& open : m_open)
    {
        if (open.bWrite)
        {
            writers.push_back(&open);
        }
    }
    if (writers.empty())
    {
        return OpCreate();
    }
    OPEN_FILE& open = *writers[Pick(unsigned(writers.size()))];
    std::string strData;
    // One write in four is 4096 to 8191 bytes long, the others 1 to 300.
    size_t nSize = Pick(4) == 0 ? 4096 + Pick(4096) : Pick(300) + 1;
    for (size_t i = 0; i < nSize; i++)
    {
        // The letter depends on the worker and on the byte's place in the file, so shifted data or
        // another worker's data is noticed. Worker 3 writing at position 30 starts with (3 + 0 +
        // 30) % 26 = 7, the letter h.
        strData.push_back(char('a' + (m_nIndex + i + open.dwPosition) % 26));
    }
    SetStep("write " + m_spelling[open.strPath]);
    DWORD dwWritten = 0;
    // A write that reports success but stores fewer bytes than asked counts as failed.
    bool bOk = WriteFile(open.hFile, strData.data(), DWORD(strData.size()), &dwWritten, nullptr) &&
               dwWritten == strData.size();
    Expect(bOk, "write " + m_spelling[open.strPath]);
    if (!bOk)
    {
        return;
    }
    std::string& strContents = m_files[open.strPath].strContents;
    // After a seek past the end the gap must read as zeros. With 100 bytes in the file, position
    // 250 and 50 bytes to write, the model grows to 300 and bytes 100 to 249 are zero.
    if (strContents.size() < open.dwPosition + strData.size())
    {
        strContents.resize(open.dwPosition + strData.size(), '\0');
    }
    // Both lengths are equal, so this overwrites and moves nothing behind it. The range exists
    // because of the resize above.
    strContents.replace(open.dwPosition, strData.size(), strData);
    open.dwPosition += DWORD(strData.size());
}

void CWorker::OpSeek()
{
    if (m_open.empty())
    {
        return OpOpen();
    }
    OPEN_FILE& open = m_open[Pick(unsigned(m_open.size()))];
    DWORD dwSize = DWORD(m_files[open.strPath].strContents.size());
    static const DWORD METHODS[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    DWORD dwMethod = METHODS[Pick(3)];
    // From the beginning the distance is 0 to size + 199, so it can land past the end. For the
    // other methods half the size is taken off, so they move both ways: with 1000 bytes, FILE_END
    // and a draw of 100, the distance is -400 and the target 600.
    LONG lDistance = LONG(Pick(dwSize + 200)) - (dwMethod == FILE_BEGIN ? 0 : LONG(dwSize / 2));
    DWORD dwBase = dwMethod == FILE_BEGIN ? 0 : dwMethod == FILE_CURRENT ? open.dwPosition : dwSize;
    // A target before the start of the file would be refused, so it is moved to exactly 0. At
    // position 50 a distance of -400 becomes -50.
    if (LONG(dwBase) + lDistance < 0)
    {
        lDistance = -LONG(dwBase);
    }
    SetStep("seek " + m_spelling[open.strPath]);
    DWORD dwResult = SetFilePointer(open.hFile, lDistance, nullptr, dwMethod);
    DWORD dwDue = DWORD(LONG(dwBase) + lDistance);
    // A failed call is caught here too, since its return value, INVALID_SET_FILE_POINTER, is far
    // above the positions reached.
    if (dwResult != dwDue)
    {
        m_findings.push_back(m_strTag + ": seek in " + m_spelling[open.strPath] + " gave " +
                             std::to_string(dwResult) + ", where " + std::to_string(dwDue) +
                             " was due");
    }
    // Seeking beyond the end does not make the file longer, so the model's contents stay as they
    // are.
    open.dwPosition = dwDue;
}

// Works on the first handle open for writing and creates a file when there is none.
void CWorker::OpSetSize()
{
    for (auto& open : m_open)
    {
        if (!open.bWrite)
        {
            continue;
        }
        std::string& strContents = m_files[open.strPath].strContents;
        // From 0 to 299 bytes above the present size, so the file may be emptied, cut, kept or
        // extended.
        DWORD dwSize = Pick(DWORD(strContents.size()) + 300);
        SetStep("set the size of " + m_spelling[open.strPath]);
        // SetEndOfFile cuts or extends at the file pointer, so the seek has to come first and
        // succeed.
        bool bOk = SetFilePointer(open.hFile, LONG(dwSize), nullptr, FILE_BEGIN) == dwSize &&
                   SetEndOfFile(open.hFile);
        Expect(bOk,
               "set the size of " + m_spelling[open.strPath] + " to " + std::to_string(dwSize));
        if (bOk)
        {
            // Extended space is expected to read as zeros, and the pointer is left at the new end.
            strContents.resize(dwSize, '\0');
            open.dwPosition = dwSize;
        }
        return;
    }
    OpCreate();
}

void CWorker::OpClose()
{
    if (m_open.empty())
    {
        return;
    }
    size_t nPick = Pick(unsigned(m_open.size()));
    // A copy, because the erase below would leave a reference pointing at another entry or at
    // none. The handle leaves the model whatever CloseHandle answers, so End does not close it a
    // second time.
    OPEN_FILE open = m_open[nPick];
    m_open.erase(m_open.begin() + nPick);
    SetStep("close " + m_spelling[open.strPath]);
    Expect(CloseHandle(open.hFile) != FALSE, "close " + m_spelling[open.strPath]);
}

// Returns the entries by key, without the two dot entries. *pbOk tells whether the listing ran to
// its proper end; if not, the map may lack entries and must not be compared with the model.
std::map<std::string, CWorker::LISTED> CWorker::ListFolder(const std::string& strFolder, bool* pbOk)
{
    std::map<std::string, LISTED> listed;
    WIN32_FIND_DATAW data;
    *pbOk = true;
    HANDLE hFind = FindFirstFileW(Wide(strFolder + "\\*").c_str(), &data);
    // An empty folder may answer with either of these two errors, which gives an empty map and no
    // finding.
    if (hFind == INVALID_HANDLE_VALUE)
    {
        *pbOk = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_NO_MORE_FILES;
        Expect(*pbOk, "list " + strFolder);
        return listed;
    }
    do
    {
        std::string strName = Narrow(data.cFileName);
        if (strName == "." || strName == "..")
        {
            continue;
        }
        std::string strKey = Key(strFolder + "\\" + strName);
        // The map would silently merge a name listed twice, so the repeat is noted before the
        // entry is stored.
        if (listed.count(strKey))
        {
            m_findings.push_back(m_strTag + ": list " + strFolder + " gives " + strName + " twice");
        }
        // The size comes in two 32-bit halves: a high part of 1 and a low part of 5 make
        // 4294967301.
        listed[strKey] = LISTED{(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                ((unsigned long long) data.nFileSizeHigh << 32) | data.nFileSizeLow,
                                data.dwFileAttributes};
    } while (FindNextFileW(hFind, &data));
    *pbOk = GetLastError() == ERROR_NO_MORE_FILES;
    // Must come before FindClose, which may replace the error that ended the loop.
    Expect(*pbOk, "list " + strFolder + " to its end");
    Expect(FindClose(hFind) != FALSE, "end the listing of " + strFolder);
    return listed;
}

void CWorker::OpList()
{
    std::string strFolder = Folder();
    // One time in three the worker's own directory is listed instead, if it exists.
    if (Pick(3) == 0 && m_dirs[Key(Dir(strFolder))])
    {
        strFolder = Dir(strFolder);
    }
    SetStep("list " + strFolder);
    bool bOk = false;
    std::map<std::string, LISTED> listed = ListFolder(strFolder, &bOk);
    if (!bOk)
    {
        return;
    }
    std::string strPrefix = Key(strFolder) + "\\";
    // True for direct children only: the key must start with the folder and have no further
    // backslash. In a listing of C:\DOCS, a file in C:\DOCS\T01 FOLDER starts with the prefix but
    // lies a level deeper, so it is not expected there.
    auto mine = [&](const std::string& strKey)
    {
        return strKey.compare(0, strPrefix.size(), strPrefix) == 0 &&
               strKey.find('\\', strPrefix.size()) == std::string::npos;
    };
    // Everything of this thread's in that folder, as made; what other threads make comes and
    // goes meanwhile, except the shared document.
    for (const auto& file : m_files)
    {
        if (!mine(file.first))
        {
            continue;
        }
        auto it = listed.find(file.first);
        if (it == listed.end())
        {
            m_findings.push_back(m_strTag + ": list " + strFolder + " misses " +
                                 m_spelling[file.first]);
            continue;
        }
        // A served file's size in a listing is what its last close recorded.
        if (!OpenOn(file.first) && it->second.qwSize != file.second.strContents.size())
        {
            m_findings.push_back(m_strTag + ": list " + strFolder + " gives " +
                                 m_spelling[file.first] + " " + std::to_string(it->second.qwSize) +
                                 " bytes, where " + std::to_string(file.second.strContents.size()) +
                                 " are in it");
        }
        if (it->second.bDirectory ||
            bool(it->second.dwAttributes & FILE_ATTRIBUTE_READONLY) != file.second.bReadOnly ||
            bool(it->second.dwAttributes & FILE_ATTRIBUTE_HIDDEN) != file.second.bHidden)
        {
            m_findings.push_back(m_strTag + ": list " + strFolder + " gives " +
                                 m_spelling[file.first] + " attributes " +
                                 std::to_string(it->second.dwAttributes));
        }
        // Matched entries are taken out, so whatever is left belongs to other threads, is the
        // shared document, or is something the model does not know.
        listed.erase(it);
    }
    for (const auto& dir : m_dirs)
    {
        if (mine(dir.first) && dir.second)
        {
            auto it = listed.find(dir.first);
            if (it == listed.end() || !it->second.bDirectory)
            {
                m_findings.push_back(m_strTag + ": list " + strFolder + " misses directory " +
                                     dir.first);
            }
            else
            {
                listed.erase(it);
            }
        }
    }
    // Keys are upper-cased, hence the capitals searched for. When the own directory is listed,
    // every key contains its name, so any entry left over from there is a finding.
    for (const auto& entry : listed)
    {
        // Nothing of this thread's may be listed that the model does not have.
        if (entry.first.find("OF " + m_strTag + " NO ") != std::string::npos ||
            entry.first.find("\\" + m_strTag + " FOLDER") != std::string::npos)
        {
            m_findings.push_back(m_strTag + ": list " + strFolder + " gives " + entry.first +
                                 ", which is not there");
        }
    }
    // The shared documents lie in the folders themselves, so a listing of the own directory is
    // exempt. They are in no worker's m_files and were therefore not taken out of the map above.
    if (strFolder.find(" folder") == std::string::npos &&
        !listed.count(Key(strFolder + "\\SHARED.TXT")))
    {
        m_findings.push_back(m_strTag + ": list " + strFolder + " misses the shared document");
    }
}

void CWorker::OpRename()
{
    std::string strKey = AnyFile(true);
    if (strKey.empty())
    {
        return OpCreate();
    }
    if (m_files[strKey].bReadOnly)
    {
        return OpAttributes();
    }
    std::string strFrom = m_spelling[strKey];
    // The search starts after the drive's "C:\", so C:\DOCS\T01 folder\Inner 4.txt gives C:\DOCS.
    // The file stays in its top folder but leaves the directory if it was inside one.
    std::string strFolder = strFrom.substr(0, strFrom.find('\\', 3));
    std::string strTo = NewName(strFolder);
    SetStep("rename " + strFrom + " to " + strTo);
    bool bOk = MoveFileW(Wide(strFrom).c_str(), Wide(strTo).c_str()) != FALSE;
    Expect(bOk, "rename " + strFrom + " to " + strTo);
    if (bOk)
    {
        // The contents and attributes move to the new key before the old entry is erased. The two
        // keys always differ, because the new name has an unused number.
        std::string strToKey = Key(strTo);
        m_files[strToKey] = m_files[strKey];
        m_spelling[strToKey] = strTo;
        m_files.erase(strKey);
    }
}

// Read-only files are tried as well: the delete must be refused with ERROR_ACCESS_DENIED, and the
// file stays in the model so that later checks still look for it.
void CWorker::OpDelete()
{
    std::string strKey = AnyFile(true);
    if (strKey.empty())
    {
        return OpCreate();
    }
    std::string strPath = m_spelling[strKey];
    bool bReadOnly = m_files[strKey].bReadOnly;
    SetStep("delete " + strPath);
    Expect(DeleteFileW(Wide(strPath).c_str()) != FALSE, "delete " + strPath,
           bReadOnly ? ERROR_ACCESS_DENIED : NO_ERROR);
    if (!bReadOnly)
    {
        m_files.erase(strKey);
    }
}

void CWorker::OpMakeDirectory()
{
    std::string strFolder = Folder();
    std::string strDir = Dir(strFolder);
    std::string strKey = Key(strDir);
    // Making a directory that exists is tried on purpose and must be refused with
    // ERROR_FILE_EXISTS. In both cases it exists afterwards.
    bool bExists = m_dirs[strKey];
    SetStep("make directory " + strDir);
    Expect(CreateDirectoryW(Wide(strDir).c_str(), nullptr) != FALSE, "make directory " + strDir,
           bExists ? ERROR_FILE_EXISTS : NO_ERROR);
    m_dirs[strKey] = true;
    m_spelling[strKey] = strDir;
}

void CWorker::OpRemoveDirectory()
{
    std::string strFolder = Folder();
    std::string strDir = Dir(strFolder);
    std::string strKey = Key(strDir);
    if (!m_dirs[strKey])
    {
        return OpMakeDirectory();
    }
    bool bEmpty = true;
    for (const auto& file : m_files)
    {
        // The comparison takes in the backslash after the directory's name, so it matches only
        // paths inside it.
        if (file.first.compare(0, strKey.size() + 1, strKey + "\\") == 0)
        {
            bEmpty = false;
        }
    }
    // Removing a directory with files in it must fail and leave it as it was, so the model is not
    // changed on this path.
    if (!bEmpty)
    {
        SetStep("remove the full directory " + strDir);
        bool bOpenInside = false;
        for (const auto& open : m_open)
        {
            bOpenInside =
                bOpenInside || open.strPath.compare(0, strKey.size() + 1, strKey + "\\") == 0;
        }
        bool bOk = RemoveDirectoryW(Wide(strDir).c_str()) != FALSE;
        // With a file inside it open, the removal is refused for that first.
        Expect(bOk, "remove the full directory " + strDir,
               bOpenInside ? ERROR_ACCESS_DENIED : ERROR_DIR_NOT_EMPTY);
        return;
    }
    SetStep("remove directory " + strDir);
    Expect(RemoveDirectoryW(Wide(strDir).c_str()) != FALSE, "remove directory " + strDir);
    m_dirs[strKey] = false;
}

void CWorker::OpAttributes()
{
    // Open files are allowed too, so attributes are read and set while a handle is in use.
    std::string strKey = AnyFile(false);
    if (strKey.empty())
    {
        return OpCreate();
    }
    OWN_FILE& file = m_files[strKey];
    std::string strPath = m_spelling[strKey];
    if (Pick(2) == 0)
    {
        SetStep("get the attributes of " + strPath);
        DWORD dwAttributes = GetFileAttributesW(Wide(strPath).c_str());
        Expect(dwAttributes != INVALID_FILE_ATTRIBUTES, "get the attributes of " + strPath);
        // Read-only, hidden and directory are the flags compared; others in the value are ignored.
        if (dwAttributes != INVALID_FILE_ATTRIBUTES &&
            (bool(dwAttributes & FILE_ATTRIBUTE_READONLY) != file.bReadOnly ||
             bool(dwAttributes & FILE_ATTRIBUTE_HIDDEN) != file.bHidden ||
             (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)))
        {
            m_findings.push_back(m_strTag + ": " + strPath + " has attributes " +
                                 std::to_string(dwAttributes));
        }
        return;
    }
    // Read-only only on a file no handle of this thread writes to.
    bool bReadOnly = !file.bReadOnly && Pick(3) == 0 && !OpenOn(strKey);
    // A file that is read-only now always loses the flag in this call, so it does not stay closed
    // to writing, renaming and deleting for the rest of the run.
    bool bHidden = Pick(2) == 0;
    DWORD dwAttributes = (bReadOnly ? FILE_ATTRIBUTE_READONLY : 0) |
                         (bHidden ? FILE_ATTRIBUTE_HIDDEN : 0) | FILE_ATTRIBUTE_ARCHIVE;
    SetStep("set the attributes of " + strPath);
    bool bOk = SetFileAttributesW(Wide(strPath).c_str(), dwAttributes) != FALSE;
    Expect(bOk, "set the attributes of " + strPath);
    if (bOk)
    {
        file.bReadOnly = bReadOnly;
        file.bHidden = bHidden;
    }
}

// Many threads may hold the same document open at once, because each opens it for reading and
// shares reading. Nobody writes it during the run, so the contents due can be worked out afresh.
void CWorker::OpReadShared()
{
    std::string strFolder = FOLDERS[Pick(3)];
    std::string strPath = strFolder + "\\SHARED.TXT";
    SetStep("read " + strPath);
    bool bOk = false;
    std::string strData = ReadAll(strPath, &bOk);
    if (bOk && strData != SharedContents(strFolder))
    {
        m_findings.push_back(m_strTag + ": " + strPath + " read " + std::to_string(strData.size()) +
                             " bytes that differ from what it holds");
    }
}

// On a failure *pbOk is false and the finding is already recorded, so callers compare the data
// only when it is true.
std::string CWorker::ReadAll(const std::string& strPath, bool* pbOk)
{
    std::string strData;
    HANDLE hFile = CreateFileW(Wide(strPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    *pbOk = hFile != INVALID_HANDLE_VALUE;
    Expect(*pbOk, "open " + strPath + " to read it whole");
    if (!*pbOk)
    {
        return strData;
    }
    char buffer[4096];
    DWORD dwRead = 0;
    // A successful read of zero bytes marks the end of the file. *pbOk keeps the last read's
    // result, which separates that end from a failure.
    while ((*pbOk = ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr) != FALSE) && dwRead)
    {
        strData.append(buffer, dwRead);
    }
    // Judged before the close, which could change the error. The handle is closed even when a read
    // failed.
    Expect(*pbOk, "read " + strPath + " whole");
    Expect(CloseHandle(hFile) != FALSE, "close " + strPath + " after reading it whole");
    return strData;
}

// ---------------------------------------------------------------------------------------------
// The run

void CWorker::Run(machine::Machine& m)
{
    m.BindThread(m_pProcess);
    typedef void (CWorker::*OP)();
    static const struct
    {
        OP pfn;
        const char* pszName;
        unsigned nWeight;
    } OPS[] = {
        {&CWorker::OpCreate, "create", 8},
        {&CWorker::OpOpen, "open", 8},
        {&CWorker::OpRead, "read", 12},
        {&CWorker::OpWrite, "write", 12},
        {&CWorker::OpSeek, "seek", 6},
        {&CWorker::OpSetSize, "set size", 4},
        {&CWorker::OpClose, "close", 10},
        {&CWorker::OpList, "list", 5},
        {&CWorker::OpRename, "rename", 4},
        {&CWorker::OpDelete, "delete", 4},
        {&CWorker::OpMakeDirectory, "make directory", 2},
        {&CWorker::OpRemoveDirectory, "remove directory", 2},
        {&CWorker::OpAttributes, "attributes", 5},
        {&CWorker::OpReadShared, "read shared", 8},
    };
    // The weights add up to 90, so a weight of 12 means 12 draws in 90.
    unsigned nTotal = 0;
    for (const auto& op : OPS)
    {
        nTotal += op.nWeight;
    }
    // A thread stops at its first finding: its model may no longer hold.
    for (unsigned i = 0; i < m_nOps && m_findings.empty(); i++)
    {
        // The draw is reduced by each weight until it falls inside one. A draw of 30 loses 8 for
        // create, 8 for open and 12 for read, and the remaining 2 is below 12, so it is a write.
        unsigned nPick = Pick(nTotal);
        for (const auto& op : OPS)
        {
            if (nPick < op.nWeight)
            {
                // Counts the operation drawn, even when its method hands over to another because
                // it has nothing to work on.
                m_counts[op.pszName]++;
                (this->*op.pfn)();
                break;
            }
            nPick -= op.nWeight;
        }
        m_nDone++;
    }
    SetStep("done");
    m.UnbindThread();
}

// Must come before CheckFinal: a handle from OpCreate shares nothing, so reading the file while it
// is open would be refused.
void CWorker::End(machine::Machine& m)
{
    m.BindThread(m_pProcess);
    while (!m_open.empty())
    {
        OPEN_FILE open = m_open.back();
        m_open.pop_back();
        Expect(CloseHandle(open.hFile) != FALSE,
               "close " + m_spelling[open.strPath] + " at the end");
    }
    m.UnbindThread();
}

// Reads whole each file the model has and compares it. It changes nothing in the model's files, so
// it can be repeated on the second machine.
void CWorker::CheckFinal(machine::Machine& m, const std::string& strWhen)
{
    m.BindThread(m_pProcess);
    for (const auto& file : m_files)
    {
        std::string strPath = m_spelling[file.first];
        bool bOk = false;
        std::string strData = ReadAll(strPath, &bOk);
        if (bOk && strData != file.second.strContents)
        {
            m_findings.push_back(m_strTag + " " + strWhen + ": " + strPath + " holds " +
                                 std::to_string(strData.size()) + " bytes that differ from the " +
                                 std::to_string(file.second.strContents.size()) + " written");
        }
    }
    m.UnbindThread();
}

} // namespace

// Runs in two stages on one data directory: the threads' work, closing and first check on one
// machine, then the same models checked on a second. Findings gathered by the workers become test
// failures at the very end.
TEST(Stress, SixteenThreadsOfFourProcessesAgreeWithTheModel)
{
    CTempDir dir("quill-stress");
    ASSERT_FALSE(dir.Path().empty());
    unsigned nOps = OpsPerThread();
    // Declared outside both stages, because the models must outlive the first machine to be
    // checked against the second.
    std::vector<std::unique_ptr<CWorker>> workers;
    {
        CServedMachine served(dir.Path());
        ASSERT_EQ(served.Boot(), "");
        served.WatchPassedOn({u"C:\\DOCS", u"C:\\NOTES"});
        for (unsigned i = 0; i < SERVED_FOLDERS; i++)
        {
            ASSERT_EQ(served.Serve(Wide(FOLDERS[i])), 0u) << FOLDERS[i];
        }
        served.EnterProgram("SETUP");
        // The plain folder is made through an ordinary call, without Serve, so the same operations
        // can be compared on the drive's own folder.
        ASSERT_TRUE(CreateDirectoryW(u"C:\\PLAIN", nullptr));
        // The shared documents are complete and closed before any thread starts, so the threads
        // can read them without waiting for each other.
        for (const char* pszFolder : FOLDERS)
        {
            std::string strShared = SharedContents(pszFolder);
            HANDLE hFile = CreateFileW(Wide(std::string(pszFolder) + "\\SHARED.TXT").c_str(),
                                       GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << pszFolder;
            DWORD dwWritten = 0;
            ASSERT_TRUE(
                WriteFile(hFile, strShared.data(), DWORD(strShared.size()), &dwWritten, nullptr));
            ASSERT_TRUE(CloseHandle(hFile));
        }
        served.M().BindThread(served.Client());

        std::vector<machine::Process*> processes;
        for (unsigned p = 0; p < PROCESSES; p++)
        {
            processes.push_back(served.M().CreateProcess("STRESS" + std::to_string(p + 1)));
        }
        for (unsigned t = 0; t < PROCESSES * THREADS_PER_PROCESS; t++)
        {
            // Workers are dealt out in turn: 1, 5, 9 and 13 go to the first process, 2, 6, 10 and
            // 14 to the second, and so on.
            workers.emplace_back(new CWorker(t + 1, processes[t % PROCESSES], nOps));
        }
        {
            // The report runs while the workers may be stuck, so it takes just their step texts
            // and the console. The list of workers must not change inside this scope, as the
            // report walks it.
            CWatchdogScope watchdog("the stress run", STRESS_BOUND,
                                    [&]
                                    {
                                        std::string str = "---- the threads' last steps\n";
                                        for (const auto& pWorker : workers)
                                        {
                                            str += pWorker->Step() + "\n";
                                        }
                                        return str + "---- console\n" + served.ConsoleTail();
                                    });
            std::vector<std::thread> threads;
            for (auto& pWorker : workers)
            {
                // The plain pointer is copied into the thread's function, so it does not depend on
                // the loop variable, which is gone after each turn.
                CWorker* p = pWorker.get();
                threads.emplace_back([p, &served] { p->Run(served.M()); });
            }
            // After the joins the main thread may use the models without a lock.
            for (auto& thread : threads)
            {
                thread.join();
            }
            for (auto& pWorker : workers)
            {
                pWorker->End(served.M());
                pWorker->CheckFinal(served.M(), "at the end");
            }
        }
        served.M().BindThread(served.Client());
        // Serving stops before the leaks are asked for, so whatever is still held then counts as
        // left over.
        EXPECT_EQ(served.StopServing(), 0u);
        for (const auto& strLeak : served.Leaks())
        {
            ADD_FAILURE() << "after the stress run, " << strLeak;
        }
        for (const auto& strRequest : served.PassedOn())
        {
            ADD_FAILURE() << "passed on to the drive's own folder: " << strRequest;
        }
        // Covers the two served folders; the plain one is the drive's own.
        for (const auto& strProblem :
             StoreDisagreements(served.Store(), {u"C:\\DOCS", u"C:\\NOTES"}))
        {
            ADD_FAILURE() << "store: " << strProblem;
        }
        served.Shutdown();
    }
    {
        // What the threads wrote is still there after Quillbox starts again.
        CServedMachine served(dir.Path());
        ASSERT_EQ(served.Boot(), "");
        for (unsigned i = 0; i < SERVED_FOLDERS; i++)
        {
            ASSERT_EQ(served.Serve(Wide(FOLDERS[i])), 0u) << FOLDERS[i];
        }
        for (auto& pWorker : workers)
        {
            // The earlier process belonged to the first machine, which no longer exists, so each
            // worker needs a new one before it binds a thread again.
            pWorker->SetProcess(served.M().CreateProcess("CHECKER"));
            pWorker->CheckFinal(served.M(), "after a restart");
        }
        served.M().BindThread(served.Client());
        EXPECT_EQ(served.StopServing(), 0u);
        served.Shutdown();
    }
    // Both stages' findings are reported here, since a worker keeps one list for the run and the
    // two checks.
    unsigned nDone = 0;
    std::map<std::string, unsigned> counts;
    for (const auto& pWorker : workers)
    {
        nDone += pWorker->Done();
        for (const auto& count : pWorker->Counts())
        {
            counts[count.first] += count.second;
        }
        for (const auto& strFinding : pWorker->Findings())
        {
            ADD_FAILURE() << strFinding;
        }
    }
    std::string strMix;
    for (const auto& count : counts)
    {
        // Joins the counts of all workers into one line, which shows whether the mix of operations
        // was as broad as the weights intend.
        strMix += (strMix.empty() ? "" : ", ") + std::to_string(count.second) + " " + count.first;
    }
    Figure("stress: " + std::to_string(nDone) + " operations by " + std::to_string(workers.size()) +
           " threads of " + std::to_string(PROCESSES) + " processes (" + strMix + ")");
}
