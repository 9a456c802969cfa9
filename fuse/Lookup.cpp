// Names and attributes: lookup and forget, getattr (a search on the exact name, or the open
// handle of a file the kernel has open), setattr (chmod as the read-only attribute, truncate,
// times), the connection's settings, and the helpers the other operations share.
#include "fuse/Bridge.h"

#include "dosnames/DosNames.h"
#include "fuse/Errors.h"
#include "fuse/Names.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace bridge
{

namespace
{

// FILETIMEs count 100 ns from 1601; this many of them lie before 1970.
constexpr QWORD UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;
// The times both sides can hold: the DOS range starts on 1980-01-01, and a 32-bit time_t ends in
// January 2038, before the DOS range does.
constexpr time_t DOS_TIME_FIRST = 315532800;
constexpr time_t TIME_LAST = 0x7FFFFFFF;

struct timespec TimeOf(const DWORD ft[2])
{
    QWORD qw = ((QWORD) ft[1] << 32) | ft[0];
    struct timespec ts = {0, 0};
    if (qw > UNIX_EPOCH_AS_FILETIME)
    {
        qw -= UNIX_EPOCH_AS_FILETIME;
        QWORD qwSeconds = qw / 10000000;
        ts.tv_sec = qwSeconds > (QWORD) TIME_LAST ? TIME_LAST : (time_t) qwSeconds;
        ts.tv_nsec = (long) (qw % 10000000) * 100;
    }
    return ts;
}

// A time to set, clamped into the DOS range as Linux's FAT does (tar and cp -p keep working on
// files older than 1980).
FILETIME FileTimeOf(const struct timespec& ts)
{
    time_t t = ts.tv_sec < DOS_TIME_FIRST ? DOS_TIME_FIRST : ts.tv_sec;
    QWORD qw = (QWORD) t * 10000000 + UNIX_EPOCH_AS_FILETIME;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD) qw;
    ft.dwHighDateTime = (DWORD) (qw >> 32);
    return ft;
}

thread_local const MOUNT_OPTIONS* t_pJoined = nullptr;

} // namespace

int LastErrno()
{
    return ErrnoFromWin32(GetLastError());
}

bool EnterMachine(const MOUNT_OPTIONS& options)
{
    if (t_pJoined == &options)
    {
        return true;
    }
    if (!AttachThreadToProcess(options.dwProcessId))
    {
        return false;
    }
    t_pJoined = &options;
    return true;
}

void LeaveMachine()
{
    if (t_pJoined)
    {
        DetachThreadFromProcess();
        t_pJoined = nullptr;
    }
}

CBridge::CBridge(const MOUNT_OPTIONS& options)
    : m_options(options), m_uid(getuid()), m_gid(getgid())
{
}

CBridge::~CBridge()
{
    for (KERNEL_OPEN* pOpen : m_opens)
    {
        delete pOpen;
    }
}

uint64_t CBridge::KeepOpen(KERNEL_OPEN* pOpen)
{
    std::lock_guard<std::mutex> guard(m_opensLock);
    m_opens.insert(pOpen);
    return reinterpret_cast<uint64_t>(pOpen);
}

void CBridge::ReleaseOpen(KERNEL_OPEN* pOpen)
{
    {
        std::lock_guard<std::mutex> guard(m_opensLock);
        m_opens.erase(pOpen);
    }
    delete pOpen;
}

void CBridge::Init(struct fuse_conn_info* pConn)
{
    // A listing gives the kernel the entries' attributes (the find data carry them) when the
    // kernel asks for them: for the first piece of a listing, and for the next ones once a
    // program looked at an entry (ls -l). Each such entry becomes an inode in the kernel, which
    // took most of a plain listing's time (ls -f, a shell's completion) when every piece had them.
    if (pConn->capable & FUSE_CAP_READDIRPLUS)
    {
        pConn->want |= FUSE_CAP_READDIRPLUS;
        pConn->want |= pConn->capable & FUSE_CAP_READDIRPLUS_AUTO;
    }
    // Without a writeback cache every write reaches the machine before write(2) returns, so a
    // document is Quillbox's as soon as the program is told it was written.
    pConn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    if (pConn->capable & FUSE_CAP_AUTO_INVAL_DATA)
    {
        pConn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    }
    // The machine keeps DOS times: two seconds.
    pConn->time_gran = 1000000000;
}

bool CBridge::IsHidden(const std::u16string& strPath) const
{
    for (const auto& hidden : m_options.hidden)
    {
        if (dosnames::EqualNoCase(hidden, strPath))
        {
            return true;
        }
    }
    return false;
}

bool CBridge::HidesIn(const std::u16string& strFolder) const
{
    for (const auto& hidden : m_options.hidden)
    {
        size_t nSlash = hidden.find_last_of(u'\\');
        std::u16string parent = hidden.substr(0, nSlash == 2 ? 3 : nSlash);
        if (nSlash != std::u16string::npos && dosnames::EqualNoCase(parent, strFolder))
        {
            return true;
        }
    }
    return false;
}

int CBridge::FindItem(const std::u16string& strPath, WIN32_FIND_DATAW* pData)
{
    if (IsHidden(strPath))
    {
        return ENOENT;
    }
    HANDLE hFind = FindFirstFileW(strPath.c_str(), pData);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        return LastErrno();
    }
    FindClose(hFind);
    return 0;
}

ITEM_STATE StateOf(const WIN32_FIND_DATAW& data)
{
    ITEM_STATE state;
    state.dwAttributes = data.dwFileAttributes;
    state.qwSize = ((QWORD) data.nFileSizeHigh << 32) | data.nFileSizeLow;
    state.ftLastAccessTime[0] = data.ftLastAccessTime[0];
    state.ftLastAccessTime[1] = data.ftLastAccessTime[1];
    state.ftLastWriteTime[0] = data.ftLastWriteTime[0];
    state.ftLastWriteTime[1] = data.ftLastWriteTime[1];
    return state;
}

void CBridge::FillStat(const ITEM_STATE& state, INODE ino, struct stat* pStat) const
{
    m_nAttributesGiven++;
    std::memset(pStat, 0, sizeof(*pStat));
    pStat->st_ino = ino;
    if (state.dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
    {
        pStat->st_mode = S_IFDIR | 0755;
    }
    else
    {
        pStat->st_mode = S_IFREG | ((state.dwAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
        pStat->st_size = (off_t) state.qwSize;
    }
    // One link, the convention for "unknown" that tells find and fts not to count subfolders.
    pStat->st_nlink = 1;
    pStat->st_uid = m_uid;
    pStat->st_gid = m_gid;
    pStat->st_blksize = 65536;
    pStat->st_blocks = (pStat->st_size + 511) / 512;
    pStat->st_mtim = TimeOf(state.ftLastWriteTime);
    pStat->st_atim = TimeOf(state.ftLastAccessTime);
    if (pStat->st_atim.tv_sec == 0)
    {
        pStat->st_atim = pStat->st_mtim;
    }
    // The machine has no change time; the last write is the nearest it knows.
    pStat->st_ctim = pStat->st_mtim;
}

int CBridge::StatNode(INODE ino, std::shared_ptr<COpenFile> pFile, struct stat* pStat)
{
    if (ino == ROOT_INODE)
    {
        ITEM_STATE root;
        root.dwAttributes = FILE_ATTRIBUTE_DIRECTORY;
        FillStat(root, ino, pStat);
        return 0;
    }
    if (!pFile)
    {
        for (const auto& pOpen : m_nodes.Files(ino))
        {
            std::lock_guard<std::mutex> guard(pOpen->m_lock);
            if (pOpen->m_hFile != INVALID_HANDLE_VALUE && pOpen->m_bWritten)
            {
                pFile = pOpen;
                break;
            }
        }
    }
    if (pFile)
    {
        int nError = StatOpenFile(*pFile, pStat);
        if (nError != ENOENT)
        {
            return nError;
        }
    }
    std::u16string strPath;
    int nError = m_nodes.PathOf(ino, &strPath);
    WIN32_FIND_DATAW data;
    if (!nError)
    {
        nError = FindItem(strPath, &data);
    }
    if (!nError)
    {
        m_nodes.SetAttributes(ino, data.dwFileAttributes);
        FillStat(StateOf(data), ino, pStat);
    }
    return nError;
}

int CBridge::Entry(INODE parent, const std::u16string& name, struct fuse_entry_param* pEntry)
{
    std::u16string strPath;
    int nError = m_nodes.ChildPath(parent, name, &strPath);
    WIN32_FIND_DATAW data;
    if (!nError)
    {
        nError = FindItem(strPath, &data);
    }
    if (nError)
    {
        return nError;
    }
    std::u16string found(data.cFileName);
    bool bAlias = false;
    INODE ino = m_nodes.Remember(parent, name, found, data.dwFileAttributes, &bAlias);
    std::memset(pEntry, 0, sizeof(*pEntry));
    pEntry->ino = ino;
    FillStat(StateOf(data), ino, &pEntry->attr);
    // Another spelling of an item is asked again each time, so it never outlives a change made
    // through the item's own name.
    pEntry->attr_timeout = Timeout(bAlias);
    pEntry->entry_timeout = Timeout(bAlias);
    return 0;
}

int CBridge::NewChildPath(INODE parent, const char* pszName, std::u16string* pName,
                          std::u16string* pPath)
{
    int nError = MachineName(pszName, pName);
    if (!nError)
    {
        nError = m_nodes.ChildPath(parent, *pName, pPath);
    }
    if (!nError && IsHidden(*pPath))
    {
        nError = EACCES;
    }
    return nError;
}

void CBridge::ForgetSiblings(INODE ino)
{
    INODE parent = m_nodes.ParentOf(ino);
    for (const auto& sibling : m_nodes.Siblings(ino))
    {
        m_invalidator.Name(parent, sibling.second);
    }
}

bool CBridge::Absent(INODE parent, const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(m_absentLock);
    if (m_nAbsentChanges != m_nChanges.load() || m_absent.empty())
    {
        m_absent.clear();
        return false;
    }
    auto it = m_absent.find(std::make_pair(parent, name));
    if (it == m_absent.end())
    {
        return false;
    }
    if (std::chrono::steady_clock::now() < it->second)
    {
        return true;
    }
    m_absent.erase(it);
    return false;
}

void CBridge::RememberAbsent(INODE parent, const std::u16string& name, uint64_t nChanges)
{
    if (!(m_options.dCacheSeconds > 0))
    {
        return;
    }
    // A few hundred names cover a program's looks before its creates.
    constexpr size_t MAX_ABSENT = 512;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(m_options.dCacheSeconds));
    std::lock_guard<std::mutex> guard(m_absentLock);
    // A change since the lookup began may have made the name.
    if (nChanges != m_nChanges.load())
    {
        return;
    }
    if (m_nAbsentChanges != nChanges || m_absent.size() >= MAX_ABSENT)
    {
        m_absent.clear();
        m_nAbsentChanges = nChanges;
    }
    m_absent[std::make_pair(parent, name)] = until;
}

void CBridge::Lookup(fuse_req_t req, INODE parent, const char* pszName)
{
    std::u16string name;
    int nError = MachineName(pszName, &name);
    // A name the drive cannot hold names nothing on it.
    if (nError == EINVAL)
    {
        nError = ENOENT;
    }
    struct fuse_entry_param entry;
    if (!nError && Absent(parent, name))
    {
        nError = ENOENT;
    }
    else if (!nError)
    {
        uint64_t nChanges = Changes();
        nError = Entry(parent, name, &entry);
        if (nError == ENOENT)
        {
            RememberAbsent(parent, name, nChanges);
        }
    }
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    fuse_reply_entry(req, &entry);
}

void CBridge::Forget(INODE ino, uint64_t nLookups)
{
    m_nodes.Forget(ino, nLookups);
}

void CBridge::Getattr(fuse_req_t req, INODE ino, struct fuse_file_info* pfi)
{
    std::shared_ptr<COpenFile> pFile = OpenFileOf(pfi);
    struct stat st;
    int nError = StatNode(ino, pFile, &st);
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    fuse_reply_attr(req, &st, Timeout(m_nodes.IsAlias(ino)));
}

void CBridge::Setattr(fuse_req_t req, INODE ino, struct stat* pAttr, int nToSet,
                      struct fuse_file_info* pfi)
{
    std::shared_ptr<COpenFile> pFile = OpenFileOf(pfi);
    std::u16string strPath;
    int nError = m_nodes.PathOf(ino, &strPath);
    DWORD dwAttributes = 0;
    bool bExact = true;
    if (!nError && !m_nodes.Attributes(ino, &dwAttributes, &bExact))
    {
        nError = ENOENT;
    }
    // A change of mode keeps the attributes it does not touch, so it needs them all.
    if (!nError && !bExact && (nToSet & FUSE_SET_ATTR_MODE))
    {
        dwAttributes = GetFileAttributesW(strPath.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        {
            nError = LastErrno();
        }
        else
        {
            m_nodes.SetAttributes(ino, dwAttributes);
        }
    }
    bool bDirectory = (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!nError && (nToSet & FUSE_SET_ATTR_SIZE))
    {
        if (bDirectory)
        {
            nError = EISDIR;
        }
        else if (pAttr->st_size < 0 || pAttr->st_size > 0x7FFFFFFF)
        {
            nError = EFBIG;
        }
        else if (pFile)
        {
            std::lock_guard<std::mutex> guard(pFile->m_lock);
            nError = EnsureOpen(*pFile);
            if (!nError)
            {
                nError = SeekTo(*pFile, (DWORD) pAttr->st_size);
            }
            if (!nError && !SetEndOfFile(pFile->m_hFile))
            {
                nError = LastErrno();
            }
            if (!nError)
            {
                pFile->m_bWritten = true;
                pFile->m_qwWrittenAt = COpenFile::NOT_A_WRITE;
            }
        }
        else
        {
            HANDLE hFile = INVALID_HANDLE_VALUE;
            nError = OpenExisting(strPath, GENERIC_WRITE, &hFile);
            if (!nError)
            {
                if (SetFilePointer(hFile, (LONG) pAttr->st_size, nullptr, FILE_BEGIN) ==
                        INVALID_SET_FILE_POINTER ||
                    !SetEndOfFile(hFile))
                {
                    nError = LastErrno();
                }
                if (!CloseHandle(hFile) && !nError)
                {
                    nError = LastErrno();
                }
            }
        }
    }
    // The owner's write bit is the read-only attribute; a folder's has no meaning on the drive,
    // and the other bits none at all, so they are accepted and change nothing.
    if (!nError && (nToSet & FUSE_SET_ATTR_MODE) && !bDirectory)
    {
        DWORD dwWanted = (pAttr->st_mode & S_IWUSR) ? (dwAttributes & ~FILE_ATTRIBUTE_READONLY)
                                                    : (dwAttributes | FILE_ATTRIBUTE_READONLY);
        dwWanted &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                    FILE_ATTRIBUTE_ARCHIVE;
        if (dwWanted != (dwAttributes & ~FILE_ATTRIBUTE_DIRECTORY))
        {
            if (!SetFileAttributesW(strPath.c_str(), dwWanted ? dwWanted : FILE_ATTRIBUTE_NORMAL))
            {
                nError = LastErrno();
            }
            else
            {
                m_nodes.SetAttributes(ino, dwWanted);
            }
        }
    }
    // Times go to the file as SetFileTime; a served file keeps its own (a limitation of the
    // driver), and a folder's cannot be set on the drive.
    if (!nError && (nToSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) && !bDirectory)
    {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        FILETIME ftAccess = FileTimeOf((nToSet & FUSE_SET_ATTR_ATIME_NOW) ? now : pAttr->st_atim);
        FILETIME ftWrite = FileTimeOf((nToSet & FUSE_SET_ATTR_MTIME_NOW) ? now : pAttr->st_mtim);
        const FILETIME* pAccess = (nToSet & FUSE_SET_ATTR_ATIME) ? &ftAccess : nullptr;
        const FILETIME* pWrite = (nToSet & FUSE_SET_ATTR_MTIME) ? &ftWrite : nullptr;
        HANDLE hFile = INVALID_HANDLE_VALUE;
        nError = OpenExisting(strPath, GENERIC_READ, &hFile);
        if (!nError)
        {
            if (!SetFileTime(hFile, nullptr, pAccess, pWrite))
            {
                nError = LastErrno();
            }
            if (!CloseHandle(hFile) && !nError)
            {
                nError = LastErrno();
            }
        }
    }
    // Owners are the mounting user's; a change is accepted and changes nothing, as tar and cp -a
    // expect of a file system without owners.
    struct stat st;
    if (!nError)
    {
        nError = StatNode(ino, pFile, &st);
    }
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    for (const auto& sibling : m_nodes.Siblings(ino))
    {
        m_invalidator.Contents(sibling.first);
    }
    fuse_reply_attr(req, &st, Timeout(m_nodes.IsAlias(ino)));
}

void CBridge::Access(fuse_req_t req, INODE ino, int nMask)
{
    struct stat st;
    int nError = StatNode(ino, nullptr, &st);
    if (!nError && nMask != F_OK)
    {
        // Root may read and write anything and run what anyone may run; anyone else has the
        // owner's or the others' bits.
        const struct fuse_ctx* pCaller = fuse_req_ctx(req);
        mode_t granted = 0;
        if (pCaller->uid == 0)
        {
            granted = R_OK | W_OK | ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? X_OK : 0);
        }
        else
        {
            mode_t bits = pCaller->uid == st.st_uid ? st.st_mode >> 6 : st.st_mode;
            granted = bits & (R_OK | W_OK | X_OK);
        }
        nError = (nMask & ~granted) ? EACCES : 0;
    }
    fuse_reply_err(req, nError);
}

void CBridge::Statfs(fuse_req_t req, INODE ino)
{
    DWORD dwSectorsPerCluster = 0, dwBytesPerSector = 0, dwFree = 0, dwTotal = 0;
    if (!GetDiskFreeSpaceW(u"C:\\", &dwSectorsPerCluster, &dwBytesPerSector, &dwFree, &dwTotal))
    {
        fuse_reply_err(req, LastErrno());
        return;
    }
    struct statvfs vfs;
    std::memset(&vfs, 0, sizeof(vfs));
    vfs.f_bsize = dwSectorsPerCluster * dwBytesPerSector;
    vfs.f_frsize = vfs.f_bsize;
    vfs.f_blocks = dwTotal;
    vfs.f_bfree = dwFree;
    vfs.f_bavail = dwFree;
    vfs.f_namemax = dosnames::MAX_LONG_NAME;
    fuse_reply_statfs(req, &vfs);
}

} // namespace bridge
