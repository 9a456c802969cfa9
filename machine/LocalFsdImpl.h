// The local FSD's inner state and the helpers its request files share: host items and open files,
// directory listings with short names, the volumes, and the prologue every path request starts
// with. Not a public header: only the local FSD's own files (LocalFsd*.cpp) include it.
#pragma once
#include "LocalFsd.h"

#include "../dosnames/DosNames.h"
#include "../platform/errors.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace machine
{

namespace fsd
{

using dosnames::HasWildcard;
using dosnames::UpperName;
using dosnames::Utf16ToUtf8;
using dosnames::Utf8ToUtf16;

// A volume handle (ir_rh) reads, from the top: the tag, the FSD instance's slot, the drive (1
// for A). Requests carry it back to us, so the layout must let any instance find itself.
const DWORD VOLUME_TAG = 0x52000000;
const DWORD VOLUME_TAG_MASK = 0xFFFFF000;
const unsigned VOLUME_SLOT_SHIFT = 8;
const DWORD VOLUME_SLOT_MASK = 0xF;
const DWORD VOLUME_DRIVE_MASK = 0xFF;
// One slot per live FSD instance (one per machine); the slot number fits VOLUME_SLOT_MASK.
const int MAX_INSTANCES = 16;
const int MAX_DRIVES = 27;

// The host's identity of a file: what sharing, locks and stored attributes are kept by.
struct FileKey
{
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct FileKeyHash
{
    size_t operator()(const FileKey& k) const
    {
        return std::hash<unsigned long long>()(k.ino) ^
               (std::hash<unsigned long long>()(k.dev) * 0x9E3779B1u);
    }
};

struct ItemStat
{
    FileKey key;
    unsigned mode = 0;
    unsigned long long size = 0;
    QWORD atime = 0, mtime = 0, btime = 0;
    // The change time: every change of the item's stored attributes moves it.
    QWORD ctime = 0;
    // The write time as the host keeps it, to the nanosecond (what a cached listing is checked by).
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    unsigned nlink = 0;
    bool IsDir() const { return S_ISDIR(mode); }
};

// Stats the item by its descriptor when fd >= 0, else by its path; false when it is gone.
bool StatItem(const std::string& path, int fd, ItemStat* pOut);
// Stats the item of that name in the directory open as dirFd.
bool StatItemAt(int dirFd, const std::string& name, ItemStat* pOut);
QWORD ToFileTime(long long sec, long nsec);
timespec FromFileTime(QWORD ft);
// The DOS error for a host errno; missing names the error of an absent item.
int ErrnoToDos(int err, int missing = ERROR_FILE_NOT_FOUND);

// A host file descriptor with one owner: closed when the owner goes, whichever way it goes.
class HostFd
{
public:
    HostFd() = default;
    explicit HostFd(int fd) : m_fd(fd) {}
    ~HostFd() { Reset(); }
    HostFd(const HostFd&) = delete;
    HostFd& operator=(const HostFd&) = delete;
    HostFd& operator=(HostFd&& o) noexcept
    {
        if (this != &o)
        {
            Reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

struct RangeLock
{
    DWORD owner;
    unsigned long long offset;
    unsigned long long length;
};

struct OpenFile
{
    DWORD id = 0;
    HostFd fd;
    bool isDir = false;
    unsigned access = 0;
    unsigned share = 0;
    FileKey key;
    std::string hostPath;
    bool archiveMarked = false;
    bool CanRead() const { return access != ACCESS_WRITEONLY; }
    bool CanWrite() const { return access == ACCESS_WRITEONLY || access == ACCESS_READWRITE; }
};

struct FileNode
{
    std::vector<OpenFile*> opens;
    std::vector<RangeLock> locks;
};

struct DirEntry
{
    std::string host;
    std::u16string name;      // the host name in UTF-16
    std::u16string upper;     // upper-cased
    std::u16string shortName; // 8.3 name, upper case
};

struct Listing
{
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    unsigned long long ino = 0;
    std::vector<DirEntry> entries;
    // Host name by upper-cased name and by short name (the first entry wins).
    std::unordered_map<std::u16string, std::string> byUpper;
    std::unordered_map<std::u16string, std::string> byShort;
    // Two entries have ever had the same name but for case (the host's names keep case apart).
    bool bCaseTwins = false;
    // Where the numbering of the short names stands, so that a new name that sorts after every
    // other is numbered without reading the directory again.
    dosnames::SHORT_NAME_NUMBERING numbering;
};

// One entry a search found, as compact as a long search needs it to be.
struct FoundEntry
{
    DWORD attrs = 0;
    QWORD birth = 0, atime = 0, mtime = 0;
    unsigned long long size = 0;
    std::u16string name;
    std::u16string alternate; // empty when the name is its own 8.3 name
};

struct FindState
{
    // In pieces rather than one block: a block as large as a long search's entries is the
    // host's fresh pages at every search, each one faulted in and handed back at the close.
    std::deque<FoundEntry> entries;
    size_t next = 0;
};

// What the stored attributes of an item were when its change time was this, so that a search
// over a directory it has seen before reads nothing but the stats.
struct StoredMemo
{
    QWORD ctime = 0;
    bool bitsKnown = false, haveBits = false;
    BYTE bits = 0;
    bool birthKnown = false;
    QWORD birth = 0;
};

// The stats of a directory's plain files as a search last took them, kept while a host watch on
// the directory reports no change to them: a listing after the host dropped its inodes then reads
// none of them. Only files with one name are kept (a change made through a name in another
// directory is reported there, not here), and no directories (a change inside one is not reported
// to its parent).
struct DirStats
{
    FileKey dir;
    int watch = -1;
    std::unordered_map<std::string, ItemStat> files;
};

struct Volume
{
    bool present = false;
    std::string root;
};

// What a resolved path names.
struct Resolved
{
    bool exists = false;
    bool isRoot = false;
    std::string host;     // the item, or where it would be created
    std::string parent;   // its directory
    std::string hostLeaf; // the item's host name, or the name to create
    std::u16string leaf;  // the same in UTF-16
    ItemStat st;
};

// The elements of a parsed path; false when the record is malformed ("." or "..", empty or
// overlong elements, lengths that run past the record).
bool Elements(const ParsedPath* pp, std::vector<std::u16string>* pOut);
void CopyName(WCHAR* dst, size_t units, const std::u16string& src);

} // namespace fsd

struct LocalFsd::Impl
{
    mutable std::mutex m_lock;
    int m_nSlot = -1;
    fsd::Volume m_aVolumes[fsd::MAX_DRIVES];
    std::map<DWORD, std::shared_ptr<fsd::OpenFile>> m_files;
    std::map<DWORD, std::shared_ptr<fsd::FindState>> m_finds;
    std::map<fsd::FileKey, fsd::FileNode> m_nodes;
    std::map<std::string, fsd::Listing> m_listings;
    std::map<fsd::FileKey, BYTE> m_memAttrs;
    std::map<fsd::FileKey, QWORD> m_memBirth;
    std::unordered_map<fsd::FileKey, fsd::StoredMemo, fsd::FileKeyHash> m_memos;
    bool m_bXattrs = true;
    DWORD m_dwNextId = 0x00F50001;
    // The host watch the kept stats of listed directories depend on, by watch (LocalFsdFind.cpp).
    fsd::HostFd m_notify;
    bool m_bNotifyTried = false;
    std::unordered_map<int, fsd::DirStats> m_dirStats;
    size_t m_nKeptStats = 0;

    DWORD NewId();

    // ---- names and listings (LocalFsdNames.cpp). Callers hold the lock.
    // The directory's listing with short names, cached until the directory changes.
    const fsd::Listing* GetListing(const std::string& dir);
    // The directory's cached listing when it is still current, else null (nothing is read).
    // pDirStat: the directory's stat taken a moment ago, else it is stat'ed here.
    const fsd::Listing* CachedListing(const std::string& dir,
                                      const fsd::ItemStat* pDirStat = nullptr);
    void Invalidate(const std::string& dir) { m_listings.erase(dir); }
    // Keeps a cached listing current after this FSD's own change to the directory.
    void NoteChange(const std::string& dir, const std::string& host, bool added);
    // Finds the host entry of one component in dir, and stats it (*pbStat false when it stats as
    // nothing, as a dangling link does). bSpelledTried: the caller found the component as
    // spelled stats as nothing, a moment ago; pDirStat: dir's stat of a moment ago, if known.
    bool FindInDir(const std::string& dir, const std::u16string& upper,
                   const std::u16string* spelled, std::string* pHost, fsd::ItemStat* pSt,
                   bool* pbStat, bool bSpelledTried = false,
                   const fsd::ItemStat* pDirStat = nullptr);
    // Walks the elements; 0 with pOut filled (the last element may be missing), or
    // ERROR_PATH_NOT_FOUND when a directory on the way is missing or is a file.
    int Resolve(const fsd::Volume& v, const std::vector<std::u16string>& elems,
                const std::vector<std::u16string>* pCase, fsd::Resolved* pOut);
    // The 8.3 name of a resolved item that exists.
    std::u16string ShortNameOf(const fsd::Resolved& item);

    // ---- attributes and times (LocalFsdAttributes.cpp). Callers hold the lock.
    bool LoadBits(const std::string& host, const fsd::FileKey& key, BYTE* pBits);
    void StoreBits(const std::string& host, const fsd::FileKey& key, BYTE bits);
    DWORD Attributes(const std::string& host, const fsd::ItemStat& st);
    int SetAttributes(const std::string& host, const fsd::ItemStat& st, DWORD attrs);
    void MarkArchive(fsd::OpenFile& f);
    QWORD BirthTime(const std::string& host, const fsd::ItemStat& st);
    // The same with the item's memo already at hand (as MemoOf gave it for this stat).
    DWORD Attributes(const std::string& host, const fsd::ItemStat& st, fsd::StoredMemo& memo);
    QWORD BirthTime(const std::string& host, const fsd::ItemStat& st, fsd::StoredMemo& memo);
    void SetBirthTime(const std::string& host, const fsd::ItemStat& st, QWORD t);
    void Forget(const fsd::FileKey& key);
    // A file this FSD has just created, with nothing stored on it since: what its xattrs would
    // answer (no stored bits, no set creation time) is known without a look, until it changes.
    void KnowNewFile(const fsd::ItemStat& st);
    // The memo of an item as of its stat (emptied when the item changed since).
    fsd::StoredMemo& MemoOf(const fsd::ItemStat& st);
    // For a memo that knows neither the stored bits nor the birth time: one look at the names of
    // the item's xattrs settles those it does not hold (the others are read when asked for).
    void LoadStored(const std::string& host, const fsd::ItemStat& st, fsd::StoredMemo& memo);

    // ---- kept stats of listed directories (LocalFsdFind.cpp). Callers hold the lock.
    // The kept stats of the directory open as dirFd, every change the host reported applied;
    // null when the host cannot watch it (its entries are then stat'ed every time).
    fsd::DirStats* StatsOfDir(int dirFd);
    // Keeps an entry's stat when it is one that can be kept.
    void KeepStat(fsd::DirStats* pDir, const std::string& host, const fsd::ItemStat& st);
    // Applies what the host reported since the last call.
    void ReadHostChanges();

    // ---- open files. Callers hold the lock.
    bool OpenBelow(const std::string& host) const;
    bool IsOpen(const fsd::FileKey& key) const;
    std::shared_ptr<fsd::OpenFile> File(DWORD fh);
    bool LockedByOther(const fsd::OpenFile& f, unsigned long long off, unsigned long long len);
};

namespace fsd
{

// Sets the request's error and returns it.
inline int Done(pioreq pir, int err)
{
    pir->ir_error = (SHORT) err;
    return err;
}

// The instance and volume of a volume handle; null when it is not one of ours.
LocalFsd::Impl* ImplOf(DWORD rh, const Volume** ppVolume);
// Handles are the FSD's own: a request whose ir_rh is not a volume of ours still finds them.
LocalFsd::Impl* ImplForHandle(DWORD rh);
// The prologue of a request on a handle: the instance the handle belongs to, its lock taken in
// *pGuard (held until the request ends), and, for a file's handle, the open file. Null when the
// instance, or the file, is not there.
LocalFsd::Impl* LockedImplForHandle(pioreq pir, std::unique_lock<std::mutex>* pGuard);
std::shared_ptr<OpenFile> LockedFileOfRequest(pioreq pir, std::unique_lock<std::mutex>* pGuard,
                                              LocalFsd::Impl** ppImpl = nullptr);

// One path of a request: the FSD instance and volume it names, its elements upper-cased and,
// where the IFS manager passed them, as the caller spelled them.
struct PathRequest
{
    LocalFsd::Impl* impl = nullptr;
    const Volume* volume = nullptr;
    std::vector<std::u16string> elems;
    std::vector<std::u16string> caseElems;
    bool haveCase = false;

    // Reads the parsed path (the rename target's case with target); 0 or the request's error.
    int Parse(pioreq pir, const ParsedPath* pp, bool target);
    // Resolves the first count elements; the caller holds the FSD's lock.
    int Resolve(size_t count, Resolved* pOut) const;
    // The last element as the caller spelled it.
    const std::u16string& SpelledLeaf() const { return haveCase ? caseElems.back() : elems.back(); }
};

// The prologue of a request on one path: parse it, run the request's own checks on it, take the
// FSD's lock, resolve the whole path. On 0 the lock is held by *pGuard and *pItem names the item,
// which may be missing; otherwise the error is the request's.
template <class Check>
int BeginPathRequest(pioreq pir, PathRequest* pReq, std::unique_lock<std::mutex>* pGuard,
                     Resolved* pItem, Check check)
{
    int err = pReq->Parse(pir, pir->ir_ppath, false);
    if (err == 0)
    {
        err = check(*pReq);
    }
    if (err == 0)
    {
        *pGuard = std::unique_lock<std::mutex>(pReq->impl->m_lock);
        err = pReq->Resolve(pReq->elems.size(), pItem);
    }
    return err;
}

inline int NoChecks(const PathRequest&)
{
    return 0;
}

// The entries of the IFS functions, one file per kind of request.
int Open(pioreq pir);  // LocalFsdOpen.cpp
int Close(pioreq pir); // LocalFsdOpen.cpp
int Read(pioreq pir);  // LocalFsdData.cpp: read, write, seek, commit, locks, times
int Write(pioreq pir);
int Seek(pioreq pir);
int Commit(pioreq pir);
int FileLocks(pioreq pir);
int FileTimes(pioreq pir);
int FileAttrib(pioreq pir); // LocalFsdAttributes.cpp
int FindOpen(pioreq pir);   // LocalFsdFind.cpp
int FindNext(pioreq pir);
int FindClose(pioreq pir);
int Delete(pioreq pir); // LocalFsdNamespace.cpp: delete, directory operations, rename
int Dir(pioreq pir);
int Rename(pioreq pir);
int GetDiskInfo(pioreq pir); // LocalFsdVolume.cpp

} // namespace fsd

} // namespace machine
