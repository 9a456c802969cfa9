// The FUSE bridge: every operation of the kernel's low-level protocol as the win32 calls a
// Windows 95 program would make for it, from a thread of the bridge's own process on the machine.
// The operations are split by kind over Lookup.cpp (names, attributes), Directories.cpp,
// Files.cpp (open files and their data) and Namespace.cpp (delete, rename); the session and its
// signals are Mount.cpp's, the kernel's invalidations Invalidator.cpp's.
#pragma once
#define FUSE_USE_VERSION 312
#include "fuse/Mount.h"
#include "fuse/Nodes.h"
#include "win32/win32.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct stat;

namespace bridge
{

struct LISTED;
struct LISTING;
struct LISTING_PIECE;

// What a stat of an item is made from: a search's entry of it, or its open handle.
struct ITEM_STATE
{
    DWORD dwAttributes = 0;
    QWORD qwSize = 0;
    DWORD ftLastAccessTime[2] = {0, 0};
    DWORD ftLastWriteTime[2] = {0, 0};
};
ITEM_STATE StateOf(const WIN32_FIND_DATAW& data);

// One open of a file by the kernel. The machine's handle is closed when the program closes its
// descriptor (flush) and opened again only if the kernel uses the open after that (a duplicated
// descriptor, a mapping): a program's close is then a close on the machine too, so the file can
// be renamed or deleted at once, and Quillbox has the file's size and time.
class COpenFile
{
public:
    COpenFile(INODE ino, DWORD dwAccess) : m_ino(ino), m_dwAccess(dwAccess) {}

    // Held by one request at a time: a seek and the read or write after it go together.
    std::mutex m_lock;
    const INODE m_ino;
    const DWORD m_dwAccess;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    // The handle's position on the machine, so that a request at that offset needs no seek.
    DWORD m_dwPosition = 0;
    // Written since the handle was opened: its close changes the item's size and time.
    bool m_bWritten = false;
    // When the last change was a program's write: the bridge's count of attributes given to the
    // kernel (CBridge::AttributesGiven) at the write, else NOT_A_WRITE, which no count reaches.
    // The kernel forgets a file's size and times at each write's reply, so the close after a
    // write has nothing to tell it unless it has been given attributes since.
    static constexpr uint64_t NOT_A_WRITE = UINT64_MAX;
    uint64_t m_qwWrittenAt = NOT_A_WRITE;
};

// What the fh of one of the kernel's opens holds: a file's open or a folder's listing (the
// kernel passes either to getattr and setattr).
struct KERNEL_OPEN
{
    explicit KERNEL_OPEN(bool bFolder) : m_bFolder(bFolder) {}
    virtual ~KERNEL_OPEN() = default;
    const bool m_bFolder;
};

struct FILE_OPEN : KERNEL_OPEN
{
    explicit FILE_OPEN(const std::shared_ptr<COpenFile>& pFile) : KERNEL_OPEN(false), m_pFile(pFile)
    {
    }
    std::shared_ptr<COpenFile> m_pFile;
};

// The file an open names; null for none and for a folder's.
std::shared_ptr<COpenFile> OpenFileOf(const struct fuse_file_info* pfi);

// The kernel's caches that changes on the machine make stale, told from a thread of its own:
// the kernel takes the folder's lock to forget a name, which a request under way may hold.
class CInvalidator
{
public:
    void Start(struct fuse_session* pSession);
    // Stops telling; returns once no notification is being sent, or after a bounded wait when
    // one is stuck behind a kernel lock (the unmount that follows frees it).
    void Stop();
    void Join();

    void Attributes(INODE ino);
    void Contents(INODE ino);
    void Name(INODE parent, const std::u16string& name);

private:
    struct NOTICE
    {
        INODE ino;
        INODE parent; // 0 for an inode's own caches
        std::string strName;
        bool bAttributesOnly;
    };
    void Push(NOTICE notice);
    void ThreadMain();

    struct fuse_session* m_pSession = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<NOTICE> m_queue;
    bool m_bStop = false;
    std::timed_mutex m_sending;
};

class CBridge
{
public:
    explicit CBridge(const MOUNT_OPTIONS& options);

    static const fuse_lowlevel_ops& Operations();
    const MOUNT_OPTIONS& Options() const { return m_options; }
    CInvalidator& Invalidator() { return m_invalidator; }
    CNodes& Nodes() { return m_nodes; }

    ~CBridge();

    // Closes every handle the kernel's opens still hold on the machine (the mount ends).
    void CloseAll();

    // The fh of one of the kernel's opens, which the bridge owns from now on: given back by
    // ReleaseOpen, or freed with the bridge when the kernel never releases it (a mount that ends
    // while programs hold files or listings open).
    uint64_t KeepOpen(KERNEL_OPEN* pOpen);
    void ReleaseOpen(KERNEL_OPEN* pOpen);

    // ---- the operations (one per FUSE request; each replies exactly once)
    void Init(struct fuse_conn_info* pConn);
    void Lookup(fuse_req_t req, INODE parent, const char* pszName);
    void Forget(INODE ino, uint64_t nLookups);
    void Getattr(fuse_req_t req, INODE ino, struct fuse_file_info* pfi);
    void Setattr(fuse_req_t req, INODE ino, struct stat* pAttr, int nToSet,
                 struct fuse_file_info* pfi);
    void Statfs(fuse_req_t req, INODE ino);
    // access() and chdir: the mode bits as the kernel's own check reads them.
    void Access(fuse_req_t req, INODE ino, int nMask);

    void Opendir(fuse_req_t req, INODE ino, struct fuse_file_info* pfi);
    void Readdir(fuse_req_t req, INODE ino, size_t cbSize, off_t off, struct fuse_file_info* pfi,
                 bool bPlus);
    void Releasedir(fuse_req_t req, INODE ino, struct fuse_file_info* pfi);
    void Mkdir(fuse_req_t req, INODE parent, const char* pszName, mode_t mode);
    void Rmdir(fuse_req_t req, INODE parent, const char* pszName);

    void Open(fuse_req_t req, INODE ino, struct fuse_file_info* pfi);
    void Create(fuse_req_t req, INODE parent, const char* pszName, mode_t mode,
                struct fuse_file_info* pfi);
    void Read(fuse_req_t req, INODE ino, size_t cbSize, off_t off, struct fuse_file_info* pfi);
    void Write(fuse_req_t req, INODE ino, const char* pData, size_t cbSize, off_t off,
               struct fuse_file_info* pfi);
    void Flush(fuse_req_t req, INODE ino, struct fuse_file_info* pfi);
    void Release(fuse_req_t req, INODE ino, struct fuse_file_info* pfi);
    void Fsync(fuse_req_t req, INODE ino, int nDataSync, struct fuse_file_info* pfi);

    void Unlink(fuse_req_t req, INODE parent, const char* pszName);
    void Rename(fuse_req_t req, INODE parent, const char* pszName, INODE newParent,
                const char* pszNewName, unsigned nFlags);

private:
    // ---- shared by the operations (Lookup.cpp)
    // The item at a path by FindFirstFileW on its exact name: 0 or an errno.
    int FindItem(const std::u16string& strPath, WIN32_FIND_DATAW* pData);
    bool IsHidden(const std::u16string& strPath) const;
    // Whether a folder holds one of the hidden folders (a listing need not look otherwise).
    bool HidesIn(const std::u16string& strFolder) const;
    // Every stat made for the kernel goes through here, and is counted.
    void FillStat(const ITEM_STATE& state, INODE ino, struct stat* pStat) const;
    uint64_t AttributesGiven() const { return m_nAttributesGiven.load(); }
    // The attributes of a node: from its open handle when it has one (a file being written is
    // ahead of what a search reports), else by its path.
    int StatNode(INODE ino, std::shared_ptr<COpenFile> pFile, struct stat* pStat);
    // Looks up a name the kernel is about to learn and fills its entry (one more lookup).
    int Entry(INODE parent, const std::u16string& name, struct fuse_entry_param* pEntry);
    double Timeout(bool bAlias) const { return bAlias ? 0.0 : m_options.dCacheSeconds; }
    // The path of (parent, name) for a request that creates or renames to that name: 0, EINVAL
    // or ENAMETOOLONG for a name the drive cannot hold, EACCES for a hidden folder's place.
    int NewChildPath(INODE parent, const char* pszName, std::u16string* pName,
                     std::u16string* pPath);
    // A name is gone or moved: other spellings of the item that the kernel holds are forgotten.
    void ForgetSiblings(INODE ino);

    // Names a lookup lately found missing. The kernel keeps no missing names (it could not be
    // told in time when one appears in another spelling), so a program that looks before it
    // makes a file (cp, tar, editors) has the name looked up twice; the second is answered
    // here. A name is kept while nothing through the mount can have made a name (every
    // operation that makes or moves one counts as a change first) and no longer than the
    // kernel keeps a name; nothing is kept when that is 0.
    // The count of changes a lookup starts under, for Absent and RememberAbsent.
    uint64_t Changes() const { return m_nChanges.load(); }
    // Something may make or move a name: what is known missing is forgotten.
    void Changing() { m_nChanges++; }
    bool Absent(INODE parent, const std::u16string& name);
    void RememberAbsent(INODE parent, const std::u16string& name, uint64_t nChanges);

    // ---- open files (Files.cpp)
    // The handle of an open, opened again after a flush closed it: 0 or an errno.
    int EnsureOpen(COpenFile& file);
    int SeekTo(COpenFile& file, DWORD dwOffset);
    int CloseOpenFile(COpenFile& file);
    // The state of an open that wrote its file (its size so far); ENOENT for any other open,
    // whose file the folder describes.
    int StatOpenFile(COpenFile& file, struct stat* pStat);
    // The entry of a file the mount has just made under this name, from its handle.
    int CreatedEntry(INODE parent, const std::u16string& name, HANDLE hFile, DWORD dwAttributes,
                     struct fuse_entry_param* pEntry);

    // ---- folders (Directories.cpp)
    // Reads the folder's search into the listing (read nRead of it) to its end, and answers
    // the piece of the request that started the read as soon as the piece is full; it stops
    // early when the listing is rewound or released.
    void ReadListing(LISTING& listing, uint64_t nRead, LISTING_PIECE* pPiece);
    // Adds to the piece the entries the listing holds from the piece's next index on, as many
    // as fit. Called with the listing's lock held in guard, which it leaves while it formats the
    // entries (so that the reader can add its batches meanwhile) and holds again on return.
    void FillPiece(LISTING& listing, LISTING_PIECE* pPiece, std::unique_lock<std::mutex>& guard);
    // Add the entries taken from the listing, in order, as many as fit: plain (inode and kind
    // only) or with their attributes (readdirplus, each a lookup of the kernel's).
    void AddEntries(const std::vector<const LISTED*>& taken, LISTING_PIECE* pPiece);
    void AddEntriesPlus(const std::vector<const LISTED*>& taken, LISTING_PIECE* pPiece);

    // ---- namespace (Namespace.cpp)
    // Deletes a file or removes a folder; a read-only file is deleted as on Linux, where the
    // file's mode does not guard its name.
    int DeleteItem(const std::u16string& strPath, bool bDirectory);
    // Unlink and rmdir: deletes the item named in the folder and forgets its node, then replies.
    void Remove(fuse_req_t req, INODE parent, const char* pszName, bool bDirectory);
    int ReplaceByRename(const std::u16string& strFrom, const std::u16string& strTo);
    bool IsEmptyFolder(const std::u16string& strPath);
    // The served folder a path lies in (its index), or -1 for an ordinary place of the drive.
    int ServedFolderOf(const std::u16string& strPath) const;

    MOUNT_OPTIONS m_options;
    CNodes m_nodes;
    CInvalidator m_invalidator;
    uid_t m_uid;
    gid_t m_gid;
    std::atomic<unsigned> m_nAsideSerial{0};
    std::atomic<uint64_t> m_nChanges{0};
    mutable std::atomic<uint64_t> m_nAttributesGiven{0};
    std::mutex m_absentLock;
    struct ABSENT_KEY_HASH
    {
        size_t operator()(const std::pair<INODE, std::u16string>& key) const
        {
            return std::hash<std::u16string>()(key.second) ^
                   (std::hash<INODE>()(key.first) * 0x9E3779B1u);
        }
    };
    // (parent, name) -> until when it is known missing; all of it under m_nAbsentChanges.
    std::unordered_map<std::pair<INODE, std::u16string>, std::chrono::steady_clock::time_point,
                       ABSENT_KEY_HASH>
        m_absent;
    uint64_t m_nAbsentChanges = 0;
    std::mutex m_opensLock;
    std::unordered_set<KERNEL_OPEN*> m_opens;
};

// The win32 error of the last call as an errno.
int LastErrno();
// The size and times of an open file, from its handle: 0 or an errno.
int StateOfHandle(HANDLE hFile, ITEM_STATE* pState);
// CreateFileW of an existing file, shared as Linux files are: 0 or the errno of the refusal.
int OpenExisting(const std::u16string& strPath, DWORD dwAccess, HANDLE* phFile);
// Binds the calling FUSE worker thread to the bridge's process once; false when it cannot.
bool EnterMachine(const MOUNT_OPTIONS& options);
// The calling thread leaves the bridge's process (the mount ends on it).
void LeaveMachine();

} // namespace bridge
