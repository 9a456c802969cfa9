// Attributes and times of the local FSD's items: the read-only bit in the host's write bit, the
// hidden, system and archive bits (and set creation times) in a user xattr or in memory where the
// host has none, FILETIMEs from host times; and the attribute request. Not responsible for the
// times of an open file's request (LocalFsdData.cpp).
#include "LocalFsdImpl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>

namespace machine
{

namespace fsd
{

namespace
{

// The value is one byte of attribute bits; LoadBits treats a value of another length as not
// stored.
const char ATTRIBUTES_XATTR[] = "user.machine.dosattr";
// The value is the eight bytes of a FILETIME as they lie in memory; BirthTime ignores a value of
// another length.
const char BIRTH_XATTR[] = "user.machine.created";
const DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

} // namespace

// FILETIMEs count 100 ns units from 1601, so second 0 of 1970 becomes 116444736000000000. Times
// before 1601 become 0.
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
    // Division truncates toward zero, but tv_nsec must not be negative, so a second is borrowed.
    // One unit before 1970 gives sec 0 and rem -1, which becomes second -1 with 999999900 ns.
    if (rem < 0)
    {
        rem += 10000000LL;
        sec--;
    }
    ts.tv_sec = (time_t) sec;
    ts.tv_nsec = (long) (rem * 100);
    return ts;
}

namespace
{

const size_t MAX_MEMOS = 100000;

bool FromStatx(const struct statx& sx, ItemStat* pOut)
{
    pOut->key.dev = ((unsigned long long) sx.stx_dev_major << 32) | sx.stx_dev_minor;
    pOut->key.ino = sx.stx_ino;
    pOut->mode = sx.stx_mode;
    pOut->size = sx.stx_size;
    pOut->atime = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    pOut->mtime = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Not every host file system reports a creation time; the mask tells, and the modification
    // time stands in when it is absent.
    pOut->btime = (sx.stx_mask & STATX_BTIME)
                      ? ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                      : pOut->mtime;
    pOut->ctime = ToFileTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    // The host's own seconds and nanoseconds are kept as well, because the FILETIME drops
    // everything below 100 ns.
    pOut->mtimeSec = sx.stx_mtime.tv_sec;
    pOut->mtimeNsec = (long) sx.stx_mtime.tv_nsec;
    pOut->nlink = sx.stx_nlink;
    return true;
}

} // namespace

bool StatItem(const std::string& path, int fd, ItemStat* pOut)
{
    struct statx sx;
    // With a descriptor the path is not used, so an open file is still found after a rename or
    // delete. By path, symbolic links are followed.
    int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                     : statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
    return rc == 0 && FromStatx(sx, pOut);
}

bool StatItemAt(int dirFd, const std::string& name, ItemStat* pOut)
{
    struct statx sx;
    return statx(dirFd, name.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 &&
           FromStatx(sx, pOut);
}

} // namespace fsd

using namespace fsd;

// Returns false when no bits are stored, leaving the default to the caller. A missing xattr ends
// the search there; the in-memory map is read only when xattrs are off.
bool LocalFsd::Impl::LoadBits(const std::string& host, const FileKey& key, BYTE* pBits)
{
    if (m_bXattrs)
    {
        BYTE b = 0;
        ssize_t n = ::getxattr(host.c_str(), ATTRIBUTES_XATTR, &b, 1);
        if (n == 1)
        {
            *pBits = b;
            return true;
        }
        if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
        {
            // One refusal switches the whole instance to the in-memory map, and this call goes on
            // to look there.
            m_bXattrs = false;
        }
        else
        {
            return false;
        }
    }
    auto it = m_memAttrs.find(key);
    if (it == m_memAttrs.end())
    {
        return false;
    }
    *pBits = it->second;
    return true;
}

// The memo is good only for the ctime it was made with: a chmod or xattr change on the host moves
// ctime, and the memo starts afresh. References from earlier calls die when the map is cleared
// here or the entry is erased.
StoredMemo& LocalFsd::Impl::MemoOf(const ItemStat& st)
{
    if (m_memos.size() >= MAX_MEMOS && m_memos.find(st.key) == m_memos.end())
    {
        m_memos.clear();
    }
    StoredMemo& memo = m_memos[st.key];
    if (memo.ctime != st.ctime)
    {
        memo = StoredMemo();
        memo.ctime = st.ctime;
    }
    return memo;
}

void LocalFsd::Impl::StoreBits(const std::string& host, const FileKey& key, BYTE bits)
{
    // Bits kept in memory do not touch the host's ctime, so MemoOf would not notice the change;
    // the memo has to be erased by hand.
    m_memos.erase(key);
    if (m_bXattrs)
    {
        if (::setxattr(host.c_str(), ATTRIBUTES_XATTR, &bits, 1, 0) == 0)
        {
            return;
        }
        if (errno != ENOTSUP && errno != EOPNOTSUPP)
        {
            return;
        }
        m_bXattrs = false;
    }
    m_memAttrs[key] = bits;
}

DWORD LocalFsd::Impl::Attributes(const std::string& host, const ItemStat& st)
{
    return Attributes(host, st, MemoOf(st));
}

// The memo must be the one MemoOf gives for this st. The first call fills its bits, later ones
// skip the host.
DWORD LocalFsd::Impl::Attributes(const std::string& host, const ItemStat& st, StoredMemo& memo)
{
    if (!memo.bitsKnown)
    {
        memo.haveBits = LoadBits(host, st.key, &memo.bits);
        memo.bitsKnown = true;
    }
    BYTE bits = memo.bits;
    bool dir = st.IsDir();
    DWORD a = 0;
    if (memo.haveBits)
    {
        // A folder's read-only bit comes from the stored byte, as SetAttributes leaves a folder's
        // host mode alone. For a file it comes from the mode below: stored 0x02 with mode 0444
        // gives 0x03.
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
int LocalFsd::Impl::SetAttributes(const std::string& host, const ItemStat& st, DWORD attrs)
{
    attrs &= SETTABLE_ATTRIBUTES;
    if (!st.IsDir())
    {
        unsigned mode = st.mode & 07777;
        // Setting read-only removes all three write bits, clearing it gives back the owner's
        // alone: 0664 becomes 0444, then 0644.
        unsigned want = (attrs & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222u) : (mode | S_IWUSR);
        // The chmod comes first, so when it fails the stored bits are still the old ones.
        if (want != mode && ::chmod(host.c_str(), want) != 0)
        {
            return ErrnoToDos(errno);
        }
        attrs &= ~(DWORD) FILE_ATTRIBUTE_READONLY;
    }
    StoreBits(host, st.key, (BYTE) attrs);
    return 0;
}

void LocalFsd::Impl::MarkArchive(OpenFile& f)
{
    if (f.archiveMarked)
    {
        return;
    }
    // Set before the work, so an open file gets one attempt even if the stat fails, and later
    // calls cost nothing.
    f.archiveMarked = true;
    ItemStat st;
    if (!StatItem(f.hostPath, f.fd.Get(), &st))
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

// One listing of xattr names can replace two separate reads. Names not listed are settled in the
// memo here; listed ones stay unknown, and Attributes and BirthTime read them when asked.
void LocalFsd::Impl::LoadStored(const std::string& host, const ItemStat& st, StoredMemo& memo)
{
    if (memo.bitsKnown || memo.birthKnown || !m_bXattrs)
    {
        return;
    }
    char names[1024];
    ssize_t n = ::listxattr(host.c_str(), names, sizeof(names));
    if (n < 0)
    {
        return; // too many names, or none to be had: each is read on its own
    }
    bool listsBits = false, listsBirth = false;
    // The names lie one after another, each ended by a zero byte, so each step is the name's
    // length plus one.
    for (ssize_t at = 0; at < n; at += (ssize_t) std::strlen(names + at) + 1)
    {
        listsBits |= std::strcmp(names + at, ATTRIBUTES_XATTR) == 0;
        listsBirth |= std::strcmp(names + at, BIRTH_XATTR) == 0;
    }
    if (!listsBits)
    {
        memo.bitsKnown = true;
        memo.haveBits = false;
    }
    if (!listsBirth)
    {
        // As BirthTime has it when the xattr is not there.
        auto it = m_memBirth.find(st.key);
        memo.birth = it != m_memBirth.end() ? it->second : st.btime;
        memo.birthKnown = true;
    }
}

QWORD LocalFsd::Impl::BirthTime(const std::string& host, const ItemStat& st)
{
    return BirthTime(host, st, MemoOf(st));
}

QWORD LocalFsd::Impl::BirthTime(const std::string& host, const ItemStat& st, StoredMemo& memo)
{
    if (memo.birthKnown)
    {
        return memo.birth;
    }
    QWORD t = 0;
    // A set creation time is looked for in the xattr, then in memory; without either, the host's
    // own time is the answer.
    if (!m_bXattrs || ::getxattr(host.c_str(), BIRTH_XATTR, &t, sizeof(t)) != (ssize_t) sizeof(t))
    {
        auto it = m_memBirth.find(st.key);
        t = it != m_memBirth.end() ? it->second : st.btime;
    }
    memo.birth = t;
    memo.birthKnown = true;
    return t;
}

void LocalFsd::Impl::SetBirthTime(const std::string& host, const ItemStat& st, QWORD t)
{
    // As in StoreBits, a time kept in memory leaves ctime alone, so the memo must go. Here a
    // setxattr failure of whatever kind falls back to memory.
    m_memos.erase(st.key);
    if (m_bXattrs && ::setxattr(host.c_str(), BIRTH_XATTR, &t, sizeof(t), 0) == 0)
    {
        return;
    }
    m_memBirth[st.key] = t;
}

// Hosts reuse inode numbers, so without this a new file could inherit the attributes and creation
// time of a deleted one.
void LocalFsd::Impl::Forget(const FileKey& key)
{
    m_memos.erase(key);
    m_memAttrs.erase(key);
    m_memBirth.erase(key);
}

void LocalFsd::Impl::KnowNewFile(const ItemStat& st)
{
    // Forget has dropped whatever an earlier file of this identity left in memory, so the
    // answers are those of BirthTime and LoadBits for a file without xattrs.
    StoredMemo& memo = MemoOf(st);
    // This saves the xattr reads for a file just made, and lasts until its ctime changes.
    memo.bitsKnown = true;
    memo.haveBits = false;
    memo.bits = 0;
    memo.birthKnown = true;
    memo.birth = st.btime;
}

int fsd::FileAttrib(pioreq pir)
{
    PathRequest request;
    std::unique_lock<std::mutex> guard;
    Resolved item;
    int err = BeginPathRequest(pir, &request, &guard, &item, NoChecks);
    if (err != 0)
    {
        return Done(pir, err);
    }
    // BeginPathRequest can succeed for a name that does not exist, so that is checked here.
    if (!item.exists)
    {
        return Done(pir, ERROR_FILE_NOT_FOUND);
    }
    LocalFsd::Impl& instance = *request.impl;
    if (pir->ir_flags == GET_ATTRIBUTES)
    {
        pir->ir_attr = instance.Attributes(item.host, item.st);
        // The size is cut to its low 32 bits: 4294967301 bytes are reported as 5. Folders report
        // 0.
        pir->ir_pos = item.st.IsDir() ? 0 : (DWORD) item.st.size;
        return Done(pir, 0);
    }
    if (pir->ir_flags == SET_ATTRIBUTES)
    {
        // The root's attributes can be read but not set.
        if (item.isRoot)
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        return Done(pir, instance.SetAttributes(item.host, item.st,
                                                pir->ir_attr & ~(DWORD) FILE_FLAG_IS_LFN));
    }
    return Done(pir, ERROR_INVALID_PARAMETER);
}

} // namespace machine
