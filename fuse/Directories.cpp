// Folders: a listing is one search (FindFirstFileW, FindNextFileW, FindClose), started when the
// kernel starts or rewinds it, with "." and ".." added, and served in the kernel's pieces; the
// entries carry their attributes when the kernel asks for them (readdirplus), and only their
// inodes and kinds otherwise. mkdir and rmdir are CreateDirectoryW and RemoveDirectoryW.
//
// The thread of the request that starts a listing reads the search. It replies as soon as its
// piece is full and reads on to the end after that, while the kernel and the program take in the
// first pieces; the kernel's next pieces are filled from what it has read, waiting for it where
// they catch up. A long listing then costs about the longer of the two, reading the folder and
// taking it in, rather than their sum.
#include "fuse/Bridge.h"

#include "fuse/Errors.h"
#include "fuse/Names.h"

#include <algorithm>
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

// How many entries the reader of a search takes from it before it hands them on: few enough that
// the first piece goes out early, enough that the pieces waiting for them are woken seldom.
constexpr size_t READ_BATCH = 64;

} // namespace

// One entry of a listing, with its name in both forms (the kernel's pieces of a long listing
// each take their entries' names again).
struct LISTED
{
    std::u16string name;
    std::string strName;
    ITEM_STATE state;
};

// One opendir of the kernel: the folder's listing, as far as its reader has read it.
struct LISTING : KERNEL_OPEN
{
    LISTING() : KERNEL_OPEN(true) {}
    std::mutex lock;
    // Signalled when entries are added and when a read stops.
    std::condition_variable grown;
    // Without "." and "..", which every listing starts with. In pieces rather than one block
    // that grows: a long listing's block would be fresh host pages at every step of its growth.
    std::deque<LISTED> entries;
    // Which read the entries come from: a rewind starts the next one, and a read that is no
    // longer the listing's own stops at its next batch without adding it.
    uint64_t nRead = 0;
    bool bReading = false;
    // The read came to the end of the search, or to the error nError.
    bool bEnded = false;
    int nError = 0;
    // The kernel released the listing while a read went on: the reader frees it when it stops.
    bool bReleased = false;
    // Pieces being filled from the entries without the lock (see FillPiece).
    size_t nFilling = 0;
    // The count of entries at which the piece waiting for more can be filled: its request is
    // woken then (or when the read stops), not at every batch.
    size_t nWakeAt = 0;
};

// One of the kernel's requests for a piece of a listing, filled as the entries come in.
struct LISTING_PIECE
{
    LISTING_PIECE(fuse_req_t r, INODE i, size_t cbSize, off_t off, bool b)
        : req(r), ino(i), bPlus(b),
          cbLeast(b ? fuse_add_direntry_plus(r, nullptr, 0, "x", nullptr, 0)
                    : fuse_add_direntry(r, nullptr, 0, "x", nullptr, 0)),
          iNext((size_t) off), buffer(cbSize)
    {
    }
    fuse_req_t req;
    INODE ino;
    bool bPlus;
    // No entry takes less room in the piece than one with a name of one character.
    size_t cbLeast;
    // The listing's index of the next entry to add, "." and ".." being 0 and 1.
    size_t iNext;
    std::vector<char> buffer;
    size_t cbUsed = 0;
    // Entries of the folder added (not "." or "..").
    size_t nAdded = 0;
    // The next entry did not fit.
    bool bFull = false;
};

namespace
{

LISTING& ListingOf(struct fuse_file_info* pfi)
{
    return *static_cast<LISTING*>(reinterpret_cast<KERNEL_OPEN*>(pfi->fh));
}

// A piece is answered with its entries, or with the read's error when it holds none of the
// folder's entries (a folder that cannot be searched fails its first piece, as before any
// entry was given).
void ReplyPiece(const LISTING_PIECE& piece, int nError)
{
    if (nError && !piece.nAdded)
    {
        fuse_reply_err(piece.req, nError);
        return;
    }
    fuse_reply_buf(piece.req, piece.buffer.data(), piece.cbUsed);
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
    LISTING& listing = ListingOf(pfi);
    bool bFree;
    {
        std::lock_guard<std::mutex> guard(listing.lock);
        listing.bReleased = true;
        bFree = !listing.bReading;
    }
    if (bFree)
    {
        ReleaseOpen(&listing);
    }
    fuse_reply_err(req, 0);
}

void CBridge::Readdir(fuse_req_t req, INODE ino, size_t cbSize, off_t off,
                      struct fuse_file_info* pfi, bool bPlus)
{
    LISTING& listing = ListingOf(pfi);
    LISTING_PIECE piece(req, ino, cbSize, off, bPlus);
    std::unique_lock<std::mutex> guard(listing.lock);
    if (off == 0 || (!listing.bReading && !listing.bEnded))
    {
        // The start or a rewind: the read before (if it goes on) stops at its next batch, and
        // this request's thread reads the search again.
        uint64_t nRead = ++listing.nRead;
        listing.grown.wait(guard, [&listing] { return !listing.bReading && !listing.nFilling; });
        listing.entries.clear();
        listing.bEnded = false;
        listing.nError = 0;
        listing.bReading = true;
        guard.unlock();
        ReadListing(listing, nRead, &piece);
        return;
    }
    for (;;)
    {
        FillPiece(listing, &piece, guard);
        if (piece.bFull || listing.bEnded || !listing.bReading)
        {
            break;
        }
        // The reader may have added entries while the piece was filled without the lock.
        listing.nWakeAt =
            (piece.iNext - 2) + std::max<size_t>(1, (cbSize - piece.cbUsed) / piece.cbLeast);
        listing.grown.wait(guard,
                           [&listing] {
                               return listing.entries.size() >= listing.nWakeAt || listing.bEnded ||
                                      !listing.bReading;
                           });
    }
    int nError = listing.bEnded ? listing.nError : 0;
    // The listing is not touched after the reply: the kernel may release it at once, from
    // another thread.
    guard.unlock();
    ReplyPiece(piece, nError);
}

void CBridge::ReadListing(LISTING& listing, uint64_t nRead, LISTING_PIECE* pPiece)
{
    std::u16string strFolder, strPattern;
    int nError = m_nodes.PathOf(pPiece->ino, &strFolder);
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
    bool bMore = hFind != INVALID_HANDLE_VALUE;
    bool bMayHide = bMore && HidesIn(strFolder);
    bool bOwed = true;
    bool bFree = false;
    std::vector<LISTED> batch;
    for (;;)
    {
        batch.clear();
        while (bMore && batch.size() < READ_BATCH)
        {
            std::u16string strPath;
            if (!bMayHide || (!JoinPath(strFolder, data.cFileName, &strPath) && !IsHidden(strPath)))
            {
                batch.emplace_back();
                LISTED& entry = batch.back();
                entry.name = data.cFileName;
                entry.strName = LinuxName(entry.name);
                entry.state = StateOf(data);
            }
            if (!FindNextFileW(hFind, &data))
            {
                bMore = false;
                if (GetLastError() != ERROR_NO_MORE_FILES)
                {
                    nError = LastErrno();
                }
            }
        }
        bool bReply = false;
        bool bGoOn = false;
        {
            std::unique_lock<std::mutex> guard(listing.lock);
            if (listing.nRead == nRead && !listing.bReleased)
            {
                for (LISTED& entry : batch)
                {
                    listing.entries.push_back(std::move(entry));
                }
                listing.bEnded = !bMore;
                listing.nError = nError;
                bGoOn = bMore;
                if (bOwed)
                {
                    FillPiece(listing, pPiece, guard);
                    bReply = pPiece->bFull;
                }
            }
            if (!bGoOn)
            {
                listing.bReading = false;
                bFree = listing.bReleased;
                // At the end, or when the kernel released or rewound the listing under this
                // read, a piece it still owes gets what it holds.
                bReply = bOwed;
            }
            if (!bGoOn || listing.entries.size() >= listing.nWakeAt)
            {
                listing.grown.notify_all();
            }
        }
        if (bReply)
        {
            // The reply goes out of this thread, which reads on: the kernel and the program
            // take in this piece meanwhile.
            ReplyPiece(*pPiece, bMore ? 0 : nError);
            bOwed = false;
        }
        if (!bGoOn)
        {
            break;
        }
    }
    if (hFind != INVALID_HANDLE_VALUE)
    {
        FindClose(hFind);
    }
    if (bFree)
    {
        ReleaseOpen(&listing);
    }
}

void CBridge::FillPiece(LISTING& listing, LISTING_PIECE* pPiece,
                        std::unique_lock<std::mutex>& guard)
{
    LISTING_PIECE& piece = *pPiece;
    if (piece.bFull)
    {
        return;
    }
    fuse_req_t req = piece.req;
    INODE ino = piece.ino;
    std::vector<char>& buffer = piece.buffer;
    size_t cbSize = buffer.size();
    size_t& cbUsed = piece.cbUsed;
    size_t& i = piece.iNext;
    size_t nTotal = listing.entries.size() + 2;
    INODE parent = i >= 2 || ino == ROOT_INODE ? ROOT_INODE : m_nodes.ParentOf(ino);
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
            piece.bPlus ? fuse_add_direntry_plus(req, pSlot, cbRoom, pszDots, &dots, (off_t) i + 1)
                        : fuse_add_direntry(req, pSlot, cbRoom, pszDots, &dots.attr, (off_t) i + 1);
        if (cbEntry > cbRoom)
        {
            piece.bFull = true;
            return;
        }
        cbUsed += cbEntry;
    }
    // The entries that may fit, by address, one more than can fit at the least (so that a piece
    // that cannot take the next entry is found full). The reader only ever appends to the
    // listing, and a deque keeps its elements where they are: they are read below without the
    // lock, while the reader adds its next batches. A rewind, which clears them, waits until no
    // piece is being filled.
    if (i >= nTotal)
    {
        // A piece asked from further on than the reader has come.
        return;
    }
    size_t nTaken = std::min(nTotal - i, (cbSize - cbUsed) / piece.cbLeast + 1);
    std::vector<const LISTED*> taken(nTaken);
    for (size_t k = 0; k < nTaken; k++)
    {
        taken[k] = &listing.entries[i - 2 + k];
    }
    listing.nFilling++;
    guard.unlock();
    if (piece.bPlus)
    {
        AddEntriesPlus(taken, &piece);
    }
    else
    {
        AddEntries(taken, &piece);
    }
    guard.lock();
    if (--listing.nFilling == 0)
    {
        listing.grown.notify_all();
    }
}

void CBridge::AddEntries(const std::vector<const LISTED*>& taken, LISTING_PIECE* pPiece)
{
    // A plain entry gives the kernel its inode and its kind, all that the entry takes of a stat:
    // the rest of one (times, size, owner) is readdirplus's. The entries that fit are counted
    // first, so that their inodes are found in one look at the nodes.
    LISTING_PIECE& piece = *pPiece;
    std::vector<char>& buffer = piece.buffer;
    size_t cbSize = buffer.size();
    size_t nFit = 0;
    size_t cbRoom = cbSize - piece.cbUsed;
    for (; nFit < taken.size(); nFit++)
    {
        size_t cbEntry =
            fuse_add_direntry(piece.req, nullptr, 0, taken[nFit]->strName.c_str(), nullptr, 0);
        if (cbEntry > cbRoom)
        {
            piece.bFull = true;
            break;
        }
        cbRoom -= cbEntry;
    }
    if (!nFit)
    {
        return;
    }
    std::vector<INODE> known(nFit);
    m_nodes.FindEach(
        piece.ino, nFit, [&taken](size_t k) -> const std::u16string& { return taken[k]->name; },
        known.data());
    for (size_t k = 0; k < nFit; k++, piece.iNext++)
    {
        const LISTED& listed = *taken[k];
        struct stat kind;
        kind.st_ino = known[k] ? known[k] : UNKNOWN_INODE;
        kind.st_mode = (listed.state.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? S_IFDIR : S_IFREG;
        piece.cbUsed +=
            fuse_add_direntry(piece.req, buffer.data() + piece.cbUsed, cbSize - piece.cbUsed,
                              listed.strName.c_str(), &kind, (off_t) piece.iNext + 1);
        piece.nAdded++;
    }
}

void CBridge::AddEntriesPlus(const std::vector<const LISTED*>& taken, LISTING_PIECE* pPiece)
{
    LISTING_PIECE& piece = *pPiece;
    std::vector<char>& buffer = piece.buffer;
    size_t cbSize = buffer.size();
    for (const LISTED* pListed : taken)
    {
        char* pSlot = buffer.data() + piece.cbUsed;
        size_t cbRoom = cbSize - piece.cbUsed;
        const std::u16string& name = pListed->name;
        const char* pszName = pListed->strName.c_str();
        // Sized first: an entry that does not fit is not counted as a lookup.
        size_t cbEntry = fuse_add_direntry_plus(piece.req, nullptr, 0, pszName, nullptr, 0);
        if (cbEntry > cbRoom)
        {
            piece.bFull = true;
            break;
        }
        struct fuse_entry_param entry;
        std::memset(&entry, 0, sizeof(entry));
        bool bAlias = false;
        entry.ino = m_nodes.Remember(piece.ino, name, name, pListed->state.dwAttributes, &bAlias);
        FillStat(pListed->state, entry.ino, &entry.attr);
        entry.attr_timeout = Timeout(false);
        entry.entry_timeout = Timeout(false);
        piece.cbUsed += fuse_add_direntry_plus(piece.req, pSlot, cbRoom, pszName, &entry,
                                               (off_t) piece.iNext + 1);
        piece.iNext++;
        piece.nAdded++;
    }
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
