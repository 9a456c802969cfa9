// Folders: a listing is one search (FindFirstFileW, FindNextFileW, FindClose) read whole when the
// kernel starts or rewinds it, with "." and ".." added and served from there in the kernel's
// pieces; the entries carry their attributes when the kernel asks for them (readdirplus), and
// only their inodes and kinds otherwise. mkdir and rmdir are CreateDirectoryW and
// RemoveDirectoryW.
#include "fuse/Bridge.h"

#include "fuse/Errors.h"
#include "fuse/Names.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/stat.h>

namespace bridge
{

namespace
{

// The inode number of an entry the kernel has not looked up (a plain readdir names no inode).
constexpr INODE UNKNOWN_INODE = 0xFFFFFFFF;

} // namespace

// One entry of a listing, with its name in both forms (the kernel's pieces of a long listing
// each take their entries' names again).
struct LISTED
{
    std::u16string name;
    std::string strName;
    ITEM_STATE state;
};

// One opendir of the kernel: the folder's listing, read whole at the start or a rewind.
struct LISTING : KERNEL_OPEN
{
    LISTING() : KERNEL_OPEN(true) {}
    std::mutex lock;
    bool bLoaded = false;
    // Without "." and "..", which every listing starts with. In pieces rather than one block
    // that grows: a long listing's block would be fresh host pages at every step of its growth.
    std::deque<LISTED> entries;
};

namespace
{

LISTING& ListingOf(struct fuse_file_info* pfi)
{
    return *static_cast<LISTING*>(reinterpret_cast<KERNEL_OPEN*>(pfi->fh));
}

} // namespace

bool CBridge::IsEmptyFolder(const std::u16string& strPath)
{
    std::u16string strPattern;
    if (JoinPath(strPath, u"*", &strPattern))
    {
        return false;
    }
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_NO_MORE_FILES;
    }
    FindClose(hFind);
    return false;
}

void CBridge::Opendir(fuse_req_t req, INODE ino, struct fuse_file_info* pfi)
{
    pfi->fh = KeepOpen(new LISTING);
    if (fuse_reply_open(req, pfi) != 0)
    {
        ReleaseOpen(&ListingOf(pfi));
    }
}

void CBridge::Releasedir(fuse_req_t req, INODE ino, struct fuse_file_info* pfi)
{
    ReleaseOpen(&ListingOf(pfi));
    fuse_reply_err(req, 0);
}

void CBridge::Readdir(fuse_req_t req, INODE ino, size_t cbSize, off_t off,
                      struct fuse_file_info* pfi, bool bPlus)
{
    LISTING& listing = ListingOf(pfi);
    std::vector<char> buffer(cbSize);
    size_t cbUsed = 0;
    int nError = FillListing(req, ino, listing, off, bPlus, &buffer, &cbUsed);
    // The listing is not touched after the reply: the kernel may release it at once, from
    // another thread.
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    fuse_reply_buf(req, buffer.data(), cbUsed);
}

int CBridge::FillListing(fuse_req_t req, INODE ino, LISTING& listing, off_t off, bool bPlus,
                         std::vector<char>* pBuffer, size_t* pcbUsed)
{
    std::lock_guard<std::mutex> guard(listing.lock);
    int nError = 0;
    if (off == 0 || !listing.bLoaded)
    {
        listing.entries.clear();
        listing.bLoaded = false;
        std::u16string strFolder, strPattern;
        nError = m_nodes.PathOf(ino, &strFolder);
        if (!nError)
        {
            nError = JoinPath(strFolder, u"*", &strPattern);
        }
        WIN32_FIND_DATAW data;
        HANDLE hFind = INVALID_HANDLE_VALUE;
        if (!nError)
        {
            hFind = FindFirstFileW(strPattern.c_str(), &data);
            // An empty folder gives no first entry; a missing one says so.
            if (hFind == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND &&
                GetLastError() != ERROR_NO_MORE_FILES)
            {
                nError = LastErrno();
            }
        }
        if (hFind != INVALID_HANDLE_VALUE)
        {
            bool bMayHide = HidesIn(strFolder);
            do
            {
                std::u16string strPath;
                if (!bMayHide ||
                    (!JoinPath(strFolder, data.cFileName, &strPath) && !IsHidden(strPath)))
                {
                    listing.entries.emplace_back();
                    LISTED& entry = listing.entries.back();
                    entry.name = data.cFileName;
                    entry.strName = LinuxName(entry.name);
                    entry.state = StateOf(data);
                }
            } while (FindNextFileW(hFind, &data));
            if (GetLastError() != ERROR_NO_MORE_FILES)
            {
                nError = LastErrno();
            }
            FindClose(hFind);
        }
        listing.bLoaded = !nError;
    }
    if (nError)
    {
        return nError;
    }
    std::vector<char>& buffer = *pBuffer;
    size_t cbSize = buffer.size();
    size_t& cbUsed = *pcbUsed;
    INODE parent = ino == ROOT_INODE ? ROOT_INODE : m_nodes.ParentOf(ino);
    size_t nTotal = listing.entries.size() + 2;
    size_t i = (size_t) off;
    for (; i < 2 && i < nTotal; i++)
    {
        // "." and ".." are not lookups: the kernel knows both already.
        struct fuse_entry_param dots;
        std::memset(&dots, 0, sizeof(dots));
        dots.ino = i == 0 ? ino : (parent ? parent : ROOT_INODE);
        dots.attr.st_ino = dots.ino;
        dots.attr.st_mode = S_IFDIR;
        const char* pszDots = i == 0 ? "." : "..";
        char* pSlot = buffer.data() + cbUsed;
        size_t cbRoom = cbSize - cbUsed;
        size_t cbEntry =
            bPlus ? fuse_add_direntry_plus(req, pSlot, cbRoom, pszDots, &dots, (off_t) i + 1)
                  : fuse_add_direntry(req, pSlot, cbRoom, pszDots, &dots.attr, (off_t) i + 1);
        if (cbEntry > cbRoom)
        {
            return 0;
        }
        cbUsed += cbEntry;
    }
    if (!bPlus)
    {
        // A plain entry gives the kernel its inode and its kind, all that the entry takes of a
        // stat: the rest of one (times, size, owner) is readdirplus's. The entries that fit are
        // counted first, so that their inodes are found in one look at the nodes.
        size_t iEnd = i;
        size_t cbRoom = cbSize - cbUsed;
        for (; iEnd < nTotal; iEnd++)
        {
            size_t cbEntry = fuse_add_direntry(
                req, nullptr, 0, listing.entries[iEnd - 2].strName.c_str(), nullptr, 0);
            if (cbEntry > cbRoom)
            {
                break;
            }
            cbRoom -= cbEntry;
        }
        std::vector<INODE> known(iEnd - i);
        size_t iFirst = i - 2;
        m_nodes.FindEach(
            ino, known.size(),
            [&listing, iFirst](size_t k) -> const std::u16string&
            { return listing.entries[iFirst + k].name; },
            known.data());
        for (; i < iEnd; i++)
        {
            const LISTED& listed = listing.entries[i - 2];
            struct stat kind;
            INODE node = known[i - 2 - iFirst];
            kind.st_ino = node ? node : UNKNOWN_INODE;
            kind.st_mode =
                (listed.state.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? S_IFDIR : S_IFREG;
            cbUsed += fuse_add_direntry(req, buffer.data() + cbUsed, cbSize - cbUsed,
                                        listed.strName.c_str(), &kind, (off_t) i + 1);
        }
        return 0;
    }
    for (; i < nTotal; i++)
    {
        char* pSlot = buffer.data() + cbUsed;
        size_t cbRoom = cbSize - cbUsed;
        const LISTED& listed = listing.entries[i - 2];
        const std::u16string& name = listed.name;
        const char* pszName = listed.strName.c_str();
        // Sized first: an entry that does not fit is not counted as a lookup.
        size_t cbEntry = fuse_add_direntry_plus(req, nullptr, 0, pszName, nullptr, 0);
        if (cbEntry > cbRoom)
        {
            break;
        }
        struct fuse_entry_param entry;
        std::memset(&entry, 0, sizeof(entry));
        bool bAlias = false;
        entry.ino = m_nodes.Remember(ino, name, name, listed.state.dwAttributes, &bAlias);
        FillStat(listed.state, entry.ino, &entry.attr);
        entry.attr_timeout = Timeout(false);
        entry.entry_timeout = Timeout(false);
        cbUsed += fuse_add_direntry_plus(req, pSlot, cbRoom, pszName, &entry, (off_t) i + 1);
    }
    return 0;
}

void CBridge::Mkdir(fuse_req_t req, INODE parent, const char* pszName, mode_t mode)
{
    std::u16string name, strPath;
    int nError = NewChildPath(parent, pszName, &name, &strPath);
    if (!nError && !CreateDirectoryW(strPath.c_str(), nullptr))
    {
        nError = LastErrno();
    }
    Changing();
    struct fuse_entry_param entry;
    if (!nError)
    {
        nError = Entry(parent, name, &entry);
    }
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    fuse_reply_entry(req, &entry);
}

void CBridge::Rmdir(fuse_req_t req, INODE parent, const char* pszName)
{
    Remove(req, parent, pszName, true);
}

} // namespace bridge
