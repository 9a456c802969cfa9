// The local FSD: IFS functions over host folders with POSIX calls. Names are matched without
// regard to case (and by short name), attributes live in the host's write bit and a user xattr
// (or in memory where the host has no xattrs), times are FILETIMEs in UTC. Sharing and byte-range
// locks are kept between the handles this FSD opened. Hooks, SFNs and callers are not its business.
#include "LocalFsd.h"

#include "../platform/errors.h"
#include "ShortNames.h"
#include "ifsmgr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace machine
{

namespace
{

const char kAttrXattr[] = "user.machine.dosattr";
const char kBirthXattr[] = "user.machine.created";
const DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
const DWORD kVolumeTag = 0x52000000;
const int kMaxDrives = 27;
const size_t kMaxCachedListings = 512;

struct FileKey
{
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct ItemStat
{
    FileKey key;
    unsigned mode = 0;
    unsigned long long size = 0;
    QWORD atime = 0, mtime = 0, btime = 0;
    bool IsDir() const { return S_ISDIR(mode); }
};

QWORD ToFileTime(long long sec, long nsec)
{
    long long t = (sec + 11644473600LL) * 10000000LL + nsec / 100;
    return t < 0 ? 0 : (QWORD) t;
}

timespec FromFileTime(QWORD ft)
{
    timespec ts;
    long long units = (long long) ft - 11644473600LL * 10000000LL;
    long long sec = units / 10000000LL;
    long long rem = units % 10000000LL;
    if (rem < 0)
    {
        rem += 10000000LL;
        sec--;
    }
    ts.tv_sec = (time_t) sec;
    ts.tv_nsec = (long) (rem * 100);
    return ts;
}

bool StatItem(const std::string& path, int fd, ItemStat* pOut)
{
    struct statx sx;
    int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                     : statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (rc != 0)
    {
        return false;
    }
    pOut->key.dev = ((unsigned long long) sx.stx_dev_major << 32) | sx.stx_dev_minor;
    pOut->key.ino = sx.stx_ino;
    pOut->mode = sx.stx_mode;
    pOut->size = sx.stx_size;
    pOut->atime = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    pOut->mtime = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    pOut->btime = (sx.stx_mask & STATX_BTIME)
                      ? ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                      : pOut->mtime;
    return true;
}

int ErrnoToDos(int err, int missing = ERROR_FILE_NOT_FOUND)
{
    switch (err)
    {
    case ENOENT:
        return missing;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_WRITE_FAULT;
    default:
        return ERROR_ACCESS_DENIED; // EACCES, EPERM, EISDIR, ENOTEMPTY, EINVAL, EBUSY ...
    }
}

struct RangeLock
{
    DWORD owner;
    unsigned long long offset;
    unsigned long long length;
};

struct OpenFile
{
    DWORD id = 0;
    int fd = -1;
    bool isDir = false;
    unsigned access = 0;
    unsigned share = 0;
    FileKey key;
    std::string hostPath;
    bool archiveMarked = false;
    bool CanRead() const { return access != ACCESS_WRITEONLY; }
    bool CanWrite() const { return access == ACCESS_WRITEONLY || access == ACCESS_READWRITE; }
    ~OpenFile()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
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
};

struct FindState
{
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

struct Volume
{
    bool present = false;
    std::string root;
};

bool DeniesRead(unsigned share)
{
    return share == SHARE_DENYREADWRITE || share == SHARE_DENYREAD;
}
bool DeniesWrite(unsigned share)
{
    return share == SHARE_DENYREADWRITE || share == SHARE_DENYWRITE;
}

bool ShareConflict(const OpenFile& have, unsigned access, unsigned share)
{
    bool newReads = access != ACCESS_WRITEONLY;
    bool newWrites = access == ACCESS_WRITEONLY || access == ACCESS_READWRITE;
    return (DeniesRead(have.share) && newReads) || (DeniesWrite(have.share) && newWrites) ||
           (DeniesRead(share) && have.CanRead()) || (DeniesWrite(share) && have.CanWrite());
}

void CopyName(WCHAR* dst, size_t units, const std::u16string& src)
{
    size_t n = std::min(src.size(), units - 1);
    std::memcpy(dst, src.data(), n * sizeof(WCHAR));
    dst[n] = 0;
}

// The elements of a parsed path; false when the record is malformed ("." or "..", empty or
// overlong elements, lengths that run past the record).
bool Elements(const ParsedPath* pp, std::vector<std::u16string>* pOut)
{
    pOut->clear();
    if (pp == nullptr || pp->pp_totalLength < 4 || pp->pp_totalLength > 2048)
    {
        return false;
    }
    const BYTE* base = reinterpret_cast<const BYTE*>(pp);
    size_t off = 4;
    while (off < pp->pp_totalLength)
    {
        WORD len;
        std::memcpy(&len, base + off, sizeof(len));
        if (len < 4 || (len & 1) || off + len > pp->pp_totalLength)
        {
            return false;
        }
        std::u16string e((len - 2) / 2, u'\0');
        std::memcpy(&e[0], base + off + 2, len - 2);
        if (e == u"." || e == u".." || e.size() > 255)
        {
            return false;
        }
        pOut->push_back(e);
        off += len;
    }
    return true;
}

bool NameIsCreatable(const std::u16string& name)
{
    if (name.empty() || name.size() > 255)
    {
        return false;
    }
    for (WCHAR ch : name)
    {
        if (IsForbiddenNameChar(ch))
        {
            return false;
        }
    }
    return true;
}

std::atomic<LocalFsd::Impl*> g_slots[16];

} // namespace

struct LocalFsd::Impl
{
    mutable std::mutex lock;
    int slot = -1;
    Volume volumes[kMaxDrives];
    std::map<DWORD, std::shared_ptr<OpenFile>> files;
    std::map<DWORD, std::shared_ptr<FindState>> finds;
    std::map<FileKey, FileNode> nodes;
    std::map<std::string, Listing> listings;
    std::map<FileKey, BYTE> memAttrs;
    std::map<FileKey, QWORD> memBirth;
    bool xattrs = true;
    DWORD nextId = 0x00F50001;

    // ---- what a resolved path names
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

    DWORD NewId()
    {
        DWORD id = nextId++;
        if (nextId == 0)
        {
            nextId = 1;
        }
        return id;
    }

    // ---- directory listings with short names, cached until the directory changes
    const Listing* GetListing(const std::string& dir)
    {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        {
            return nullptr;
        }
        auto it = listings.find(dir);
        if (it != listings.end() && it->second.ino == st.st_ino &&
            it->second.mtimeSec == st.st_mtim.tv_sec && it->second.mtimeNsec == st.st_mtim.tv_nsec)
        {
            return &it->second;
        }
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr)
        {
            return nullptr;
        }
        Listing l;
        l.ino = st.st_ino;
        l.mtimeSec = st.st_mtim.tv_sec;
        l.mtimeNsec = st.st_mtim.tv_nsec;
        std::vector<std::u16string> names;
        while (struct dirent* de = ::readdir(d))
        {
            std::string host = de->d_name;
            if (host == "." || host == "..")
            {
                continue;
            }
            DirEntry e;
            // A host name that no Windows program could spell stays invisible.
            if (!Utf8ToUtf16(host, &e.name) || !NameIsCreatable(e.name))
            {
                continue;
            }
            e.host = host;
            e.upper = UpperName(e.name);
            names.push_back(e.name);
            l.entries.push_back(std::move(e));
        }
        ::closedir(d);
        std::vector<std::u16string> shorts = AssignShortNames(names);
        for (size_t i = 0; i < l.entries.size(); i++)
        {
            l.entries[i].shortName = shorts[i];
            l.byUpper.emplace(l.entries[i].upper, l.entries[i].host);
            l.byShort.emplace(shorts[i], l.entries[i].host);
        }
        if (listings.size() >= kMaxCachedListings)
        {
            listings.clear();
        }
        Listing& slotRef = listings[dir];
        slotRef = std::move(l);
        return &slotRef;
    }

    void Invalidate(const std::string& dir) { listings.erase(dir); }

    // A name that is its own short name and can be no other name's: adding or removing it
    // leaves every generated short name of the directory as it was.
    static bool IsPlain83(const std::u16string& upper)
    {
        return IsValid83(upper) && upper.find(u'~') == std::u16string::npos;
    }

    // Keeps a cached listing current after this FSD's own change to the directory, so a
    // directory filling with files is not read again for every new one. Any other change drops
    // the listing, which is then read afresh.
    void NoteChange(const std::string& dir, const std::string& host, bool added)
    {
        auto it = listings.find(dir);
        if (it == listings.end())
        {
            return;
        }
        Listing& l = it->second;
        std::u16string name;
        struct stat st;
        bool visible = Utf8ToUtf16(host, &name) && NameIsCreatable(name);
        std::u16string upper = visible ? UpperName(name) : std::u16string();
        if ((visible && !IsPlain83(upper)) || ::stat(dir.c_str(), &st) != 0)
        {
            listings.erase(it);
            return;
        }
        if (visible && added)
        {
            DirEntry e;
            e.host = host;
            e.name = name;
            e.upper = upper;
            e.shortName = upper;
            l.byUpper.emplace(upper, host);
            l.byShort.emplace(upper, host);
            l.entries.push_back(std::move(e));
        }
        else if (visible)
        {
            l.entries.erase(std::remove_if(l.entries.begin(), l.entries.end(),
                                           [&](const DirEntry& e) { return e.host == host; }),
                            l.entries.end());
            auto u = l.byUpper.find(upper);
            if (u != l.byUpper.end() && u->second == host)
            {
                l.byUpper.erase(u);
            }
            auto sh = l.byShort.find(upper);
            if (sh != l.byShort.end() && sh->second == host)
            {
                l.byShort.erase(sh);
            }
            // Another entry of the same name in another case takes its place.
            for (const DirEntry& e : l.entries)
            {
                if (e.upper == upper)
                {
                    l.byUpper.emplace(upper, e.host);
                    l.byShort.emplace(upper, e.host);
                    break;
                }
            }
        }
        l.ino = st.st_ino;
        l.mtimeSec = st.st_mtim.tv_sec;
        l.mtimeNsec = st.st_mtim.tv_nsec;
    }

    // Finds the host entry of one component in dir: the program's spelling first, then the
    // upper-case form, then any name equal without regard to case, then a short name.
    bool FindInDir(const std::string& dir, const std::u16string& upper,
                   const std::u16string* spelled, std::string* pHost)
    {
        struct stat st;
        if (spelled != nullptr)
        {
            std::string name = Utf16ToUtf8(*spelled);
            if (::lstat((dir + "/" + name).c_str(), &st) == 0)
            {
                *pHost = name;
                return true;
            }
        }
        std::string upperName = Utf16ToUtf8(upper);
        if ((spelled == nullptr || *spelled != upper) &&
            ::lstat((dir + "/" + upperName).c_str(), &st) == 0)
        {
            *pHost = upperName;
            return true;
        }
        const Listing* l = GetListing(dir);
        if (l == nullptr)
        {
            return false;
        }
        auto byName = l->byUpper.find(upper);
        if (byName != l->byUpper.end())
        {
            *pHost = byName->second;
            return true;
        }
        auto byShort = l->byShort.find(upper);
        if (byShort != l->byShort.end())
        {
            *pHost = byShort->second;
            return true;
        }
        return false;
    }

    // Walks the elements; 0 with pOut filled (the last element may be missing), or
    // ERROR_PATH_NOT_FOUND when a directory on the way is missing or is a file.
    int Resolve(const Volume& v, const std::vector<std::u16string>& elems,
                const std::vector<std::u16string>* pCase, Resolved* pOut)
    {
        std::string cur = v.root;
        if (elems.empty())
        {
            pOut->isRoot = true;
            pOut->host = cur;
            pOut->parent = cur;
            pOut->exists = StatItem(cur, -1, &pOut->st);
            return pOut->exists ? 0 : ERROR_PATH_NOT_FOUND;
        }
        for (size_t i = 0; i < elems.size(); i++)
        {
            bool last = i + 1 == elems.size();
            const std::u16string* spelled = (pCase != nullptr) ? &(*pCase)[i] : nullptr;
            std::string host;
            if (!FindInDir(cur, elems[i], spelled, &host))
            {
                if (!last)
                {
                    return ERROR_PATH_NOT_FOUND;
                }
                pOut->exists = false;
                pOut->parent = cur;
                pOut->leaf = spelled != nullptr ? *spelled : elems[i];
                pOut->hostLeaf = Utf16ToUtf8(pOut->leaf);
                pOut->host = cur + "/" + pOut->hostLeaf;
                return 0;
            }
            std::string path = cur + "/" + host;
            ItemStat st;
            if (!StatItem(path, -1, &st))
            {
                if (!last)
                {
                    return ERROR_PATH_NOT_FOUND;
                }
                pOut->exists = false; // a dangling link: treat as missing
                pOut->parent = cur;
                pOut->leaf = spelled != nullptr ? *spelled : elems[i];
                pOut->hostLeaf = host;
                pOut->host = path;
                return 0;
            }
            if (!last)
            {
                if (!st.IsDir())
                {
                    return ERROR_PATH_NOT_FOUND;
                }
                cur = path;
                continue;
            }
            pOut->exists = true;
            pOut->parent = cur;
            pOut->hostLeaf = host;
            Utf8ToUtf16(host, &pOut->leaf);
            pOut->host = path;
            pOut->st = st;
        }
        return 0;
    }

    // ---- attributes
    bool LoadBits(const std::string& host, const FileKey& key, BYTE* pBits)
    {
        if (xattrs)
        {
            BYTE b = 0;
            ssize_t n = ::getxattr(host.c_str(), kAttrXattr, &b, 1);
            if (n == 1)
            {
                *pBits = b;
                return true;
            }
            if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
            {
                xattrs = false;
            }
            else
            {
                return false;
            }
        }
        auto it = memAttrs.find(key);
        if (it == memAttrs.end())
        {
            return false;
        }
        *pBits = it->second;
        return true;
    }

    void StoreBits(const std::string& host, const FileKey& key, BYTE bits)
    {
        if (xattrs)
        {
            if (::setxattr(host.c_str(), kAttrXattr, &bits, 1, 0) == 0)
            {
                return;
            }
            if (errno != ENOTSUP && errno != EOPNOTSUPP)
            {
                return;
            }
            xattrs = false;
        }
        memAttrs[key] = bits;
    }

    DWORD Attributes(const std::string& host, const ItemStat& st)
    {
        BYTE bits = 0;
        bool dir = st.IsDir();
        DWORD a = 0;
        if (LoadBits(host, st.key, &bits))
        {
            a = bits & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                        (dir ? FILE_ATTRIBUTE_READONLY : 0));
        }
        else
        {
            a = dir ? 0 : FILE_ATTRIBUTE_ARCHIVE;
        }
        if (!dir && !(st.mode & S_IWUSR))
        {
            a |= FILE_ATTRIBUTE_READONLY;
        }
        if (dir)
        {
            a |= FILE_ATTRIBUTE_DIRECTORY;
        }
        return a;
    }

    // Readonly of a file is the host's write bit; everything else is stored.
    int SetAttributes(const std::string& host, const ItemStat& st, DWORD attrs)
    {
        attrs &= kSettableAttributes;
        if (!st.IsDir())
        {
            unsigned mode = st.mode & 07777;
            unsigned want = (attrs & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222u) : (mode | S_IWUSR);
            if (want != mode && ::chmod(host.c_str(), want) != 0)
            {
                return ErrnoToDos(errno);
            }
            attrs &= ~(DWORD) FILE_ATTRIBUTE_READONLY;
        }
        StoreBits(host, st.key, (BYTE) attrs);
        return 0;
    }

    void MarkArchive(OpenFile& f)
    {
        if (f.archiveMarked)
        {
            return;
        }
        f.archiveMarked = true;
        ItemStat st;
        if (!StatItem(f.hostPath, f.fd, &st))
        {
            return;
        }
        BYTE bits = 0;
        if (!LoadBits(f.hostPath, st.key, &bits))
        {
            return; // no stored bits: the default already has the archive bit
        }
        if (!(bits & FILE_ATTRIBUTE_ARCHIVE))
        {
            StoreBits(f.hostPath, st.key, (BYTE) (bits | FILE_ATTRIBUTE_ARCHIVE));
        }
    }

    QWORD BirthTime(const std::string& host, const ItemStat& st)
    {
        QWORD t = 0;
        if (xattrs && ::getxattr(host.c_str(), kBirthXattr, &t, sizeof(t)) == (ssize_t) sizeof(t))
        {
            return t;
        }
        auto it = memBirth.find(st.key);
        return it != memBirth.end() ? it->second : st.btime;
    }

    void SetBirthTime(const std::string& host, const ItemStat& st, QWORD t)
    {
        if (xattrs && ::setxattr(host.c_str(), kBirthXattr, &t, sizeof(t), 0) == 0)
        {
            return;
        }
        memBirth[st.key] = t;
    }

    void Forget(const FileKey& key)
    {
        memAttrs.erase(key);
        memBirth.erase(key);
    }

    bool OpenBelow(const std::string& host) const
    {
        for (const auto& kv : files)
        {
            const std::string& p = kv.second->hostPath;
            if (p == host || (p.size() > host.size() && p.compare(0, host.size(), host) == 0 &&
                              p[host.size()] == '/'))
            {
                return true;
            }
        }
        return false;
    }

    bool IsOpen(const FileKey& key) const
    {
        auto it = nodes.find(key);
        return it != nodes.end() && !it->second.opens.empty();
    }

    std::shared_ptr<OpenFile> File(DWORD fh)
    {
        auto it = files.find(fh);
        return it == files.end() ? nullptr : it->second;
    }

    bool LockedByOther(const OpenFile& f, unsigned long long off, unsigned long long len)
    {
        if (len == 0)
        {
            return false;
        }
        auto it = nodes.find(f.key);
        if (it == nodes.end())
        {
            return false;
        }
        for (const RangeLock& l : it->second.locks)
        {
            if (l.owner != f.id && l.length != 0 && off < l.offset + l.length &&
                l.offset < off + len)
            {
                return true;
            }
        }
        return false;
    }

    void FillFind(WIN32_FIND_DATAW* pData, const std::u16string& name, const std::u16string& upper,
                  const std::u16string& shortName, const std::string& host, const ItemStat& st,
                  DWORD attrs)
    {
        std::memset(pData, 0, sizeof(*pData));
        pData->dwFileAttributes = attrs;
        QWORD birth = BirthTime(host, st);
        pData->ftCreationTime[0] = (DWORD) birth;
        pData->ftCreationTime[1] = (DWORD) (birth >> 32);
        pData->ftLastAccessTime[0] = (DWORD) st.atime;
        pData->ftLastAccessTime[1] = (DWORD) (st.atime >> 32);
        pData->ftLastWriteTime[0] = (DWORD) st.mtime;
        pData->ftLastWriteTime[1] = (DWORD) (st.mtime >> 32);
        if (!st.IsDir())
        {
            pData->nFileSizeHigh = (DWORD) (st.size >> 32);
            pData->nFileSizeLow = (DWORD) st.size;
        }
        CopyName(pData->cFileName, 260, name);
        // The alternate name is left empty when the name is its own 8.3 name.
        if (!(name == upper && IsValid83(upper)))
        {
            CopyName(pData->cAlternateFileName, 14, shortName);
        }
    }
};

namespace
{

int Done(pioreq pir, int err)
{
    pir->ir_error = (SHORT) err;
    return err;
}

LocalFsd::Impl* ImplOf(DWORD rh, const Volume** ppVolume)
{
    if ((rh & 0xFFFFF000u) != kVolumeTag)
    {
        return nullptr;
    }
    unsigned slot = (rh >> 8) & 0xF;
    unsigned drive = rh & 0xFF;
    LocalFsd::Impl* impl = g_slots[slot].load();
    if (impl == nullptr || drive == 0 || drive >= (unsigned) kMaxDrives ||
        !impl->volumes[drive].present)
    {
        return nullptr;
    }
    if (ppVolume != nullptr)
    {
        *ppVolume = &impl->volumes[drive];
    }
    return impl;
}

// Handles are the FSD's own: a request whose ir_rh is not a volume of ours still finds them.
LocalFsd::Impl* ImplForHandle(DWORD rh)
{
    LocalFsd::Impl* impl = ImplOf(rh, nullptr);
    if (impl != nullptr)
    {
        return impl;
    }
    for (auto& s : g_slots)
    {
        if ((impl = s.load()) != nullptr)
        {
            return impl;
        }
    }
    return nullptr;
}

// The case paths of ir_aux3, when they fit the parsed path.
bool CaseElements(pioreq pir, bool target, const std::vector<std::u16string>& upper,
                  std::vector<std::u16string>* pOut)
{
    if (pir->ir_aux3 == 0)
    {
        return false;
    }
    const IFS_CASE_PATHS* cp = reinterpret_cast<const IFS_CASE_PATHS*>(pir->ir_aux3);
    const ParsedPath* pp = target ? cp->cp_target : cp->cp_source;
    if (pp == nullptr || !Elements(pp, pOut) || pOut->size() != upper.size())
    {
        return false;
    }
    for (size_t i = 0; i < upper.size(); i++)
    {
        if (UpperName((*pOut)[i]) != upper[i])
        {
            return false;
        }
    }
    return true;
}

struct PathRequest
{
    LocalFsd::Impl* impl = nullptr;
    const Volume* volume = nullptr;
    std::vector<std::u16string> elems;
    std::vector<std::u16string> caseElems;
    bool haveCase = false;
};

int PreparePath(pioreq pir, const ParsedPath* pp, bool target, PathRequest* pReq)
{
    pReq->impl = ImplOf(pir->ir_rh, &pReq->volume);
    if (pReq->impl == nullptr)
    {
        return pir->ir_rh == 0 ? ERROR_BAD_NETPATH : ERROR_INVALID_DRIVE;
    }
    if (!Elements(pp, &pReq->elems))
    {
        return ERROR_INVALID_NAME;
    }
    pReq->haveCase = CaseElements(pir, target, pReq->elems, &pReq->caseElems);
    return 0;
}

// ---------------------------------------------------------------------------------------------

int FsdOpen(pioreq pir)
{
    PathRequest rq;
    int err = PreparePath(pir, pir->ir_ppath, false, &rq);
    if (err != 0)
    {
        return Done(pir, err);
    }
    unsigned access = pir->ir_flags & ACCESS_MODE_MASK;
    unsigned share = pir->ir_flags & SHARE_MODE_MASK;
    unsigned action = pir->ir_options & 0xFF;
    DWORD attrs = pir->ir_attr & ~(DWORD) FILE_FLAG_IS_LFN;
    bool wantDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // 0x80 (not inherited) means nothing here; 0x08 is reserved.
    if (access > 3 || (pir->ir_flags & 0x08) != 0 || share > SHARE_DENYNONE)
    {
        return Done(pir, ERROR_INVALID_ACCESS);
    }
    if (access == 3)
    {
        access = ACCESS_READONLY; // execute is a read
    }
    if (action != ACTION_OPENEXISTING && action != ACTION_REPLACEEXISTING &&
        action != ACTION_CREATENEW && action != ACTION_OPENALWAYS && action != ACTION_CREATEALWAYS)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    for (const auto& e : rq.elems)
    {
        if (HasWildcard(e))
        {
            return Done(pir, ERROR_INVALID_NAME);
        }
    }
    LocalFsd::Impl& fs = *rq.impl;
    std::lock_guard<std::mutex> guard(fs.lock);
    LocalFsd::Impl::Resolved r;
    err = fs.Resolve(*rq.volume, rq.elems, rq.haveCase ? &rq.caseElems : nullptr, &r);
    if (err != 0)
    {
        return Done(pir, err);
    }
    bool createAction = (action & 0x10) != 0;
    bool replace = action == ACTION_REPLACEEXISTING || action == ACTION_CREATEALWAYS;
    BYTE taken = ACTION_OPENED;
    int fd = -1;
    ItemStat st;
    if (r.exists && r.st.IsDir())
    {
        if (!wantDir || (action != ACTION_OPENEXISTING && action != ACTION_OPENALWAYS))
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        fd = ::open(r.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        st = r.st;
    }
    else if (wantDir)
    {
        return Done(pir, ERROR_PATH_NOT_FOUND); // a directory open of a file or of nothing
    }
    else if (r.exists)
    {
        if (!S_ISREG(r.st.mode))
        {
            return Done(pir, ERROR_ACCESS_DENIED); // a pipe or device of the host: never opened
        }
        if (action == ACTION_CREATENEW)
        {
            return Done(pir, ERROR_FILE_EXISTS);
        }
        DWORD have = fs.Attributes(r.host, r.st);
        bool writes = access != ACCESS_READONLY || replace;
        if (writes && (have & FILE_ATTRIBUTE_READONLY))
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        auto node = fs.nodes.find(r.st.key);
        if (node != fs.nodes.end())
        {
            for (const OpenFile* o : node->second.opens)
            {
                if (!o->isDir && ShareConflict(*o, access, share))
                {
                    return Done(pir, ERROR_SHARING_VIOLATION);
                }
            }
        }
        int flags = O_CLOEXEC | (access == ACCESS_READONLY    ? O_RDONLY
                                 : access == ACCESS_WRITEONLY ? O_WRONLY
                                                              : O_RDWR);
        fd = ::open(r.host.c_str(), flags);
        if (fd < 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        if (replace)
        {
            if (::truncate(r.host.c_str(), 0) != 0)
            {
                err = ErrnoToDos(errno);
                ::close(fd);
                return Done(pir, err);
            }
            fs.StoreBits(r.host, r.st.key,
                         (BYTE) ((attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) |
                                 FILE_ATTRIBUTE_ARCHIVE));
            if (attrs & FILE_ATTRIBUTE_READONLY)
            {
                ::chmod(r.host.c_str(), (r.st.mode & 07777) & ~0222u);
            }
            taken = ACTION_REPLACED;
        }
        if (!StatItem(r.host, fd, &st))
        {
            err = ErrnoToDos(errno);
            ::close(fd);
            return Done(pir, err);
        }
    }
    else
    {
        if (!createAction)
        {
            return Done(pir, ERROR_FILE_NOT_FOUND);
        }
        if (!NameIsCreatable(r.leaf))
        {
            return Done(pir, ERROR_INVALID_NAME);
        }
        int flags = O_CLOEXEC | O_CREAT | O_EXCL |
                    (access == ACCESS_READONLY    ? O_RDONLY
                     : access == ACCESS_WRITEONLY ? O_WRONLY
                                                  : O_RDWR);
        fd = ::open(r.host.c_str(), flags, 0666);
        if (fd < 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        fs.NoteChange(r.parent, r.hostLeaf, true);
        if (!StatItem(r.host, fd, &st))
        {
            err = ErrnoToDos(errno);
            ::close(fd);
            return Done(pir, err);
        }
        fs.memAttrs.erase(st.key);
        fs.memBirth.erase(st.key);
        fs.StoreBits(r.host, st.key,
                     (BYTE) ((attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) |
                             FILE_ATTRIBUTE_ARCHIVE));
        if (attrs & FILE_ATTRIBUTE_READONLY)
        {
            ::fchmod(fd, (st.mode & 07777) & ~0222u);
        }
        taken = ACTION_CREATED;
    }
    auto f = std::make_shared<OpenFile>();
    f->id = fs.NewId();
    f->fd = fd;
    f->isDir = st.IsDir();
    f->access = access;
    f->share = share;
    f->key = st.key;
    f->hostPath = r.host;
    // A created or replaced file already carries the archive bit.
    f->archiveMarked = taken != ACTION_OPENED;
    fs.files[f->id] = f;
    fs.nodes[f->key].opens.push_back(f.get());
    pir->ir_fh = f->id;
    pir->ir_options = taken;
    pir->ir_pos = f->isDir ? 0 : (st.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD) st.size);
    return Done(pir, 0);
}

int FsdClose(pioreq pir)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl == nullptr)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    std::shared_ptr<OpenFile> f;
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        auto it = impl->files.find(pir->ir_fh);
        if (it == impl->files.end())
        {
            return Done(pir, ERROR_INVALID_HANDLE);
        }
        f = it->second;
        impl->files.erase(it);
        auto node = impl->nodes.find(f->key);
        if (node != impl->nodes.end())
        {
            auto& opens = node->second.opens;
            opens.erase(std::remove(opens.begin(), opens.end(), f.get()), opens.end());
            auto& locks = node->second.locks;
            locks.erase(std::remove_if(locks.begin(), locks.end(),
                                       [&](const RangeLock& l) { return l.owner == f->id; }),
                        locks.end());
            if (opens.empty())
            {
                impl->nodes.erase(node);
            }
        }
    }
    // The descriptor closes when the last user lets go (a read may still be in progress).
    return Done(pir, 0);
}

int FsdReadWrite(pioreq pir, bool write)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl == nullptr)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    DWORD count = pir->ir_length;
    unsigned long long pos = pir->ir_pos;
    std::shared_ptr<OpenFile> f;
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        f = impl->File(pir->ir_fh);
        if (!f)
        {
            return Done(pir, ERROR_INVALID_HANDLE);
        }
        if (f->isDir || (write ? !f->CanWrite() : !f->CanRead()))
        {
            pir->ir_length = 0;
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        if (count != 0 && pir->ir_data == nullptr)
        {
            pir->ir_length = 0;
            return Done(pir, ERROR_INVALID_PARAMETER);
        }
        if (impl->LockedByOther(*f, pos, count))
        {
            pir->ir_length = 0;
            return Done(pir, ERROR_LOCK_VIOLATION);
        }
        if (write)
        {
            impl->MarkArchive(*f);
        }
    }
    if (write && count == 0)
    {
        // A zero-byte write sets the size to the position, shortening or extending the file.
        pir->ir_length = 0;
        if (::ftruncate(f->fd, (off_t) pos) != 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        return Done(pir, 0);
    }
    if (write && pos + count > 0xFFFFFFFFull)
    {
        count = (DWORD) (0xFFFFFFFFull - pos);
    }
    DWORD done = 0;
    int err = 0;
    BYTE* p = static_cast<BYTE*>(pir->ir_data);
    while (done < count)
    {
        ssize_t n = write ? ::pwrite(f->fd, p + done, count - done, (off_t) (pos + done))
                          : ::pread(f->fd, p + done, count - done, (off_t) (pos + done));
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            err = write ? ErrnoToDos(errno) : ERROR_READ_FAULT;
            break;
        }
        if (n == 0)
        {
            if (write)
            {
                err = ERROR_DISK_FULL;
            }
            break;
        }
        done += (DWORD) n;
    }
    pir->ir_length = done;
    // Part of the data made it: the caller sees the short count, as DOS reports it.
    return Done(pir, done != 0 ? 0 : err);
}

int FsdRead(pioreq pir)
{
    return FsdReadWrite(pir, false);
}
int FsdWrite(pioreq pir)
{
    return FsdReadWrite(pir, true);
}

// The open file a handle-based request names, or null when the volume or handle is not ours.
std::shared_ptr<OpenFile> FileOfRequest(pioreq pir)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl == nullptr)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->File(pir->ir_fh);
}

int FsdSeek(pioreq pir)
{
    std::shared_ptr<OpenFile> f = FileOfRequest(pir);
    if (!f)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    long long offset = (LONG) pir->ir_pos;
    long long result = 0;
    if (pir->ir_flags == FILE_BEGIN)
    {
        result = offset;
    }
    else if (pir->ir_flags == FILE_END)
    {
        struct stat st;
        if (::fstat(f->fd, &st) != 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        result = (long long) st.st_size + offset;
    }
    else
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    if (result < 0)
    {
        return Done(pir, ERROR_NEGATIVE_SEEK);
    }
    if (result > 0xFFFFFFFFll)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    pir->ir_pos = (DWORD) result;
    return Done(pir, 0);
}

int FsdCommit(pioreq pir)
{
    std::shared_ptr<OpenFile> f = FileOfRequest(pir);
    if (!f)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    if (!f->isDir && ::fsync(f->fd) != 0)
    {
        return Done(pir, ErrnoToDos(errno));
    }
    return Done(pir, 0);
}

int FsdFileLocks(pioreq pir)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl == nullptr)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> guard(impl->lock);
    std::shared_ptr<OpenFile> f = impl->File(pir->ir_fh);
    if (!f)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    if (f->isDir)
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    unsigned long long off = pir->ir_pos;
    unsigned long long len = pir->ir_aux2;
    auto& locks = impl->nodes[f->key].locks;
    if (pir->ir_flags == LOCK_REGION)
    {
        for (const RangeLock& l : locks)
        {
            bool overlap =
                len != 0 && l.length != 0 && off < l.offset + l.length && l.offset < off + len;
            if (overlap || (l.offset == off && l.length == len && len == 0 && l.owner == f->id))
            {
                return Done(pir, ERROR_LOCK_VIOLATION);
            }
        }
        locks.push_back(RangeLock{f->id, off, len});
        return Done(pir, 0);
    }
    if (pir->ir_flags == UNLOCK_REGION)
    {
        for (auto it = locks.begin(); it != locks.end(); ++it)
        {
            if (it->owner == f->id && it->offset == off && it->length == len)
            {
                locks.erase(it);
                return Done(pir, 0);
            }
        }
        return Done(pir, ERROR_LOCK_VIOLATION);
    }
    return Done(pir, ERROR_INVALID_PARAMETER);
}

int FsdFileTimes(pioreq pir)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl == nullptr)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> guard(impl->lock);
    std::shared_ptr<OpenFile> f = impl->File(pir->ir_fh);
    if (!f)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    ItemStat st;
    if (!StatItem(f->hostPath, f->fd, &st))
    {
        return Done(pir, ErrnoToDos(errno));
    }
    switch (pir->ir_flags)
    {
    case GET_MODIFY_DATETIME:
        pir->ir_aux2 = IFSMgr_Win32ToDosTime(st.mtime);
        return Done(pir, 0);
    case GET_LAST_ACCESS_DATETIME:
        pir->ir_aux2 = IFSMgr_Win32ToDosTime(st.atime);
        return Done(pir, 0);
    case GET_CREATION_DATETIME:
        pir->ir_aux2 = IFSMgr_Win32ToDosTime(impl->BirthTime(f->hostPath, st));
        return Done(pir, 0);
    case SET_MODIFY_DATETIME:
    case SET_LAST_ACCESS_DATETIME:
    {
        timespec ts[2];
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_nsec = UTIME_OMIT;
        ts[pir->ir_flags == SET_MODIFY_DATETIME ? 1 : 0] =
            FromFileTime(IFSMgr_DosToWin32Time(pir->ir_aux2));
        if (::futimens(f->fd, ts) != 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        return Done(pir, 0);
    }
    case SET_CREATION_DATETIME:
        impl->SetBirthTime(f->hostPath, st, IFSMgr_DosToWin32Time(pir->ir_aux2));
        return Done(pir, 0);
    default:
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
}

int FsdFileAttrib(pioreq pir)
{
    PathRequest rq;
    int err = PreparePath(pir, pir->ir_ppath, false, &rq);
    if (err != 0)
    {
        return Done(pir, err);
    }
    LocalFsd::Impl& fs = *rq.impl;
    std::lock_guard<std::mutex> guard(fs.lock);
    LocalFsd::Impl::Resolved r;
    err = fs.Resolve(*rq.volume, rq.elems, rq.haveCase ? &rq.caseElems : nullptr, &r);
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (!r.exists)
    {
        return Done(pir, ERROR_FILE_NOT_FOUND);
    }
    if (pir->ir_flags == GET_ATTRIBUTES)
    {
        pir->ir_attr = fs.Attributes(r.host, r.st);
        pir->ir_pos = r.st.IsDir() ? 0 : (DWORD) r.st.size;
        return Done(pir, 0);
    }
    if (pir->ir_flags == SET_ATTRIBUTES)
    {
        if (r.isRoot)
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        return Done(pir, fs.SetAttributes(r.host, r.st, pir->ir_attr & ~(DWORD) FILE_FLAG_IS_LFN));
    }
    return Done(pir, ERROR_INVALID_PARAMETER);
}

int FsdFindOpen(pioreq pir)
{
    PathRequest rq;
    int err = PreparePath(pir, pir->ir_ppath, false, &rq);
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (pir->ir_data == nullptr)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    if (rq.elems.empty())
    {
        return Done(pir, ERROR_NO_MORE_FILES); // the root itself has no name to find
    }
    DWORD mask = pir->ir_attr & ~(DWORD) FILE_FLAG_IS_LFN;
    DWORD hiddenKinds = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    std::u16string pattern = rq.elems.back();
    std::vector<std::u16string> dirElems(rq.elems.begin(), rq.elems.end() - 1);
    std::vector<std::u16string> dirCase;
    if (rq.haveCase)
    {
        dirCase.assign(rq.caseElems.begin(), rq.caseElems.end() - 1);
    }
    LocalFsd::Impl& fs = *rq.impl;
    auto state = std::make_shared<FindState>();
    {
        std::lock_guard<std::mutex> guard(fs.lock);
        LocalFsd::Impl::Resolved dir;
        err = fs.Resolve(*rq.volume, dirElems, rq.haveCase ? &dirCase : nullptr, &dir);
        if (err == 0 && (!dir.exists || !dir.st.IsDir()))
        {
            err = ERROR_PATH_NOT_FOUND;
        }
        if (err != 0)
        {
            return Done(pir, err);
        }
        auto consider = [&](const std::string& host, const std::u16string& name,
                            const std::u16string& upper, const std::u16string& shortName)
        {
            std::string path = dir.host + "/" + host;
            ItemStat st;
            if (!StatItem(path, -1, &st) || !(S_ISREG(st.mode) || S_ISDIR(st.mode)))
            {
                return;
            }
            DWORD attrs = fs.Attributes(path, st);
            if ((attrs & hiddenKinds & ~mask) != 0)
            {
                return;
            }
            WIN32_FIND_DATAW data;
            fs.FillFind(&data, name, upper, shortName, path, st, attrs);
            state->entries.push_back(data);
        };
        std::string exact;
        if (!HasWildcard(pattern))
        {
            // One name: no listing needed unless the name is long or is a short alias.
            if (fs.FindInDir(dir.host, pattern, rq.haveCase ? &rq.caseElems.back() : nullptr,
                             &exact))
            {
                std::u16string name;
                Utf8ToUtf16(exact, &name);
                std::u16string upper = UpperName(name);
                if (IsValid83(upper))
                {
                    consider(exact, name, upper, upper);
                }
                else if (const Listing* l = fs.GetListing(dir.host))
                {
                    for (const DirEntry& e : l->entries)
                    {
                        if (e.host == exact)
                        {
                            consider(e.host, e.name, e.upper, e.shortName);
                            break;
                        }
                    }
                }
            }
        }
        else if (const Listing* l = fs.GetListing(dir.host))
        {
            std::vector<const DirEntry*> matches;
            for (const DirEntry& e : l->entries)
            {
                if (WildcardMatch(pattern, e.upper) || WildcardMatch(pattern, e.shortName))
                {
                    matches.push_back(&e);
                }
            }
            for (const DirEntry* e : matches)
            {
                consider(e->host, e->name, e->upper, e->shortName);
            }
        }
        if (state->entries.empty())
        {
            pir->ir_fh = 0;
            return Done(pir, ERROR_NO_MORE_FILES);
        }
        DWORD id = fs.NewId();
        fs.finds[id] = state;
        pir->ir_fh = id;
    }
    *static_cast<WIN32_FIND_DATAW*>(pir->ir_data) = state->entries[0];
    state->next = 1;
    return Done(pir, 0);
}

int FsdFindNext(pioreq pir)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl == nullptr)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> guard(impl->lock);
    auto it = impl->finds.find(pir->ir_fh);
    if (it == impl->finds.end())
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    if (pir->ir_data == nullptr)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    FindState& s = *it->second;
    if (s.next >= s.entries.size())
    {
        return Done(pir, ERROR_NO_MORE_FILES);
    }
    *static_cast<WIN32_FIND_DATAW*>(pir->ir_data) = s.entries[s.next++];
    return Done(pir, 0);
}

int FsdFindClose(pioreq pir)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl == nullptr)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> guard(impl->lock);
    if (impl->finds.erase(pir->ir_fh) == 0)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    return Done(pir, 0);
}

int FsdDelete(pioreq pir)
{
    PathRequest rq;
    int err = PreparePath(pir, pir->ir_ppath, false, &rq);
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (rq.elems.empty())
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    if (HasWildcard(rq.elems.back()))
    {
        return Done(pir, ERROR_INVALID_NAME);
    }
    LocalFsd::Impl& fs = *rq.impl;
    std::lock_guard<std::mutex> guard(fs.lock);
    LocalFsd::Impl::Resolved r;
    err = fs.Resolve(*rq.volume, rq.elems, rq.haveCase ? &rq.caseElems : nullptr, &r);
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (!r.exists)
    {
        return Done(pir, ERROR_FILE_NOT_FOUND);
    }
    if (r.st.IsDir() || (fs.Attributes(r.host, r.st) & FILE_ATTRIBUTE_READONLY) ||
        fs.IsOpen(r.st.key))
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    if (::unlink(r.host.c_str()) != 0)
    {
        return Done(pir, ErrnoToDos(errno));
    }
    fs.Forget(r.st.key);
    fs.NoteChange(r.parent, r.hostLeaf, false);
    return Done(pir, 0);
}

int FsdDir(pioreq pir)
{
    PathRequest rq;
    int err = PreparePath(pir, pir->ir_ppath, false, &rq);
    if (err != 0)
    {
        return Done(pir, err);
    }
    BYTE sub = pir->ir_flags;
    if (sub > QUERYLONG_DIR)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    if ((sub == QUERY83_DIR || sub == QUERYLONG_DIR) && pir->ir_aux1 == nullptr)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    for (const auto& e : rq.elems)
    {
        if (HasWildcard(e))
        {
            return Done(pir, sub == CREATE_DIR ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        }
    }
    LocalFsd::Impl& fs = *rq.impl;
    std::lock_guard<std::mutex> guard(fs.lock);
    LocalFsd::Impl::Resolved r;
    err = fs.Resolve(*rq.volume, rq.elems, rq.haveCase ? &rq.caseElems : nullptr, &r);
    if (err != 0)
    {
        return Done(pir, err);
    }
    switch (sub)
    {
    case CREATE_DIR:
        if (r.exists)
        {
            return Done(pir, r.isRoot ? ERROR_ACCESS_DENIED : ERROR_FILE_EXISTS);
        }
        if (!NameIsCreatable(r.leaf))
        {
            return Done(pir, ERROR_INVALID_NAME);
        }
        if (::mkdir(r.host.c_str(), 0777) != 0)
        {
            return Done(pir, ErrnoToDos(errno, ERROR_PATH_NOT_FOUND));
        }
        fs.NoteChange(r.parent, r.hostLeaf, true);
        return Done(pir, 0);
    case DELETE_DIR:
        if (!r.exists || !r.st.IsDir())
        {
            return Done(pir, ERROR_PATH_NOT_FOUND);
        }
        if (r.isRoot || fs.OpenBelow(r.host))
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        if (::rmdir(r.host.c_str()) != 0)
        {
            return Done(pir, ErrnoToDos(errno, ERROR_PATH_NOT_FOUND));
        }
        fs.Forget(r.st.key);
        fs.NoteChange(r.parent, r.hostLeaf, false);
        fs.Invalidate(r.host);
        return Done(pir, 0);
    case CHECK_DIR:
        return Done(pir, (r.exists && r.st.IsDir()) ? 0 : ERROR_PATH_NOT_FOUND);
    default:
    {
        if (!r.exists || !r.st.IsDir())
        {
            return Done(pir, ERROR_PATH_NOT_FOUND);
        }
        std::u16string name;
        if (!r.isRoot)
        {
            name = r.leaf;
            if (sub == QUERY83_DIR)
            {
                std::u16string upper = UpperName(name);
                name = upper;
                if (!IsValid83(upper))
                {
                    const Listing* l = fs.GetListing(r.parent);
                    for (size_t i = 0; l != nullptr && i < l->entries.size(); i++)
                    {
                        if (l->entries[i].host == r.hostLeaf)
                        {
                            name = l->entries[i].shortName;
                            break;
                        }
                    }
                }
            }
        }
        CopyName(static_cast<WCHAR*>(pir->ir_aux1), 260, name);
        return Done(pir, 0);
    }
    }
}

int FsdRename(pioreq pir)
{
    PathRequest src, dst;
    int err = PreparePath(pir, pir->ir_ppath, false, &src);
    if (err == 0)
    {
        err = PreparePath(pir, static_cast<const ParsedPath*>(pir->ir_aux1), true, &dst);
    }
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (src.volume != dst.volume)
    {
        return Done(pir, ERROR_NOT_SAME_DEVICE);
    }
    if (src.elems.empty() || dst.elems.empty())
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    if (HasWildcard(src.elems.back()) || HasWildcard(dst.elems.back()))
    {
        return Done(pir, ERROR_INVALID_NAME);
    }
    LocalFsd::Impl& fs = *src.impl;
    std::lock_guard<std::mutex> guard(fs.lock);
    LocalFsd::Impl::Resolved from, to;
    err = fs.Resolve(*src.volume, src.elems, src.haveCase ? &src.caseElems : nullptr, &from);
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (!from.exists)
    {
        return Done(pir, ERROR_FILE_NOT_FOUND);
    }
    err = fs.Resolve(*dst.volume, dst.elems, dst.haveCase ? &dst.caseElems : nullptr, &to);
    if (err != 0)
    {
        return Done(pir, err);
    }
    std::string target = to.host;
    if (to.exists)
    {
        if (!(to.st.key == from.st.key))
        {
            return Done(pir, ERROR_FILE_EXISTS);
        }
        // The same item under another spelling: a change of case keeps the program's spelling.
        std::u16string spelled = dst.haveCase ? dst.caseElems.back() : dst.elems.back();
        target = to.parent + "/" + Utf16ToUtf8(spelled);
    }
    else if (!NameIsCreatable(to.leaf))
    {
        return Done(pir, ERROR_INVALID_NAME);
    }
    if (fs.IsOpen(from.st.key) || (from.st.IsDir() && fs.OpenBelow(from.host)))
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    if (target != from.host && ::rename(from.host.c_str(), target.c_str()) != 0)
    {
        return Done(pir, ErrnoToDos(errno, ERROR_PATH_NOT_FOUND));
    }
    if (from.st.IsDir())
    {
        fs.listings.clear();
    }
    else
    {
        fs.Invalidate(from.parent);
        fs.Invalidate(to.parent);
    }
    return Done(pir, 0);
}

int FsdFlush(pioreq pir)
{
    return Done(pir, 0);
}

int FsdUnsupported(pioreq pir)
{
    return Done(pir, ERROR_INVALID_FUNCTION);
}

} // namespace

// ---------------------------------------------------------------------------------------------

LocalFsd::LocalFsd(const std::map<char, std::string>& drives) : m_impl(new Impl)
{
    for (const auto& kv : drives)
    {
        char letter = kv.first;
        if (letter >= 'a' && letter <= 'z')
        {
            letter = (char) (letter - 'a' + 'A');
        }
        if (letter < 'A' || letter > 'Z')
        {
            continue;
        }
        Volume& v = m_impl->volumes[letter - 'A' + 1];
        v.present = true;
        v.root = kv.second;
        while (v.root.size() > 1 && v.root.back() == '/')
        {
            v.root.pop_back();
        }
    }
    for (int i = 0; i < 16; i++)
    {
        Impl* expected = nullptr;
        if (g_slots[i].compare_exchange_strong(expected, m_impl.get()))
        {
            m_impl->slot = i;
            break;
        }
    }
}

LocalFsd::~LocalFsd()
{
    if (m_impl->slot >= 0)
    {
        g_slots[m_impl->slot].store(nullptr);
    }
}

pIFSFunc LocalFsd::Entry(int function)
{
    switch (function)
    {
    case IFSFN_READ:
        return FsdRead;
    case IFSFN_WRITE:
        return FsdWrite;
    case IFSFN_FINDNEXT:
        return FsdFindNext;
    case IFSFN_SEEK:
        return FsdSeek;
    case IFSFN_CLOSE:
        return FsdClose;
    case IFSFN_COMMIT:
        return FsdCommit;
    case IFSFN_FILELOCKS:
        return FsdFileLocks;
    case IFSFN_FILETIMES:
        return FsdFileTimes;
    case IFSFN_FINDCLOSE:
        return FsdFindClose;
    case IFSFN_DELETE:
        return FsdDelete;
    case IFSFN_DIR:
        return FsdDir;
    case IFSFN_FILEATTRIB:
        return FsdFileAttrib;
    case IFSFN_FLUSH:
        return FsdFlush;
    case IFSFN_OPEN:
        return FsdOpen;
    case IFSFN_RENAME:
        return FsdRename;
    case IFSFN_FINDOPEN:
        return FsdFindOpen;
    default:
        return FsdUnsupported;
    }
}

DWORD LocalFsd::VolumeHandle(int drive) const
{
    if (m_impl->slot < 0 || drive <= 0 || drive >= kMaxDrives || !m_impl->volumes[drive].present)
    {
        return 0;
    }
    return kVolumeTag | ((DWORD) m_impl->slot << 8) | (DWORD) drive;
}

std::string LocalFsd::HostFolder(int drive) const
{
    if (drive <= 0 || drive >= kMaxDrives || !m_impl->volumes[drive].present)
    {
        return std::string();
    }
    return m_impl->volumes[drive].root;
}

unsigned LocalFsd::OpenFileCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return (unsigned) m_impl->files.size();
}

void LocalFsd::UseHostXattrs(bool use)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->xattrs = use;
}

unsigned LocalFsd::OpenFindCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return (unsigned) m_impl->finds.size();
}

} // namespace machine
