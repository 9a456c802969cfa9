// The requests on an open handle of the local FSD: read and write (with byte-range locks between
// its handles, and a zero-byte write setting the size), seek, commit, lock and unlock, and the
// file times. Not responsible for opening or closing the handle.
#include "LocalFsdImpl.h"

#include "ifsmgr.h"

#include <cerrno>
#include <fcntl.h>

namespace machine
{

namespace fsd
{

namespace
{

// Checks run under the FSD's lock, the transfer after it is released. Every result but the
// bad-handle one reports in ir_length the bytes moved, so the refusals set it to 0 before
// returning.
int ReadWrite(pioreq pir, bool write)
{
    DWORD count = pir->ir_length;
    unsigned long long pos = pir->ir_pos;
    // Declared outside the locked block: this reference keeps the OpenFile, and with it the
    // descriptor, alive for the host calls below even if the handle is closed once the lock is
    // dropped.
    std::shared_ptr<OpenFile> f;
    {
        std::unique_lock<std::mutex> guard;
        LocalFsd::Impl* impl = nullptr;
        f = LockedFileOfRequest(pir, &guard, &impl);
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
            // Done here because MarkArchive needs the lock held, which the transfer below no
            // longer has.
            impl->MarkArchive(*f);
        }
    }
    if (write && count == 0)
    {
        // A zero-byte write sets the size to the position, shortening or extending the file.
        pir->ir_length = 0;
        if (::ftruncate(f->fd.Get(), (off_t) pos) != 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        return Done(pir, 0);
    }
    // Keeps the file's size within 32 bits. At pos 0xFFFFFFF0 a write of 0x20 bytes is cut to 0xF,
    // so the last byte lands at 0xFFFFFFFE and the size becomes 0xFFFFFFFF.
    if (write && pos + count > 0xFFFFFFFFull)
    {
        count = (DWORD) (0xFFFFFFFFull - pos);
    }
    DWORD done = 0;
    int err = 0;
    BYTE* p = static_cast<BYTE*>(pir->ir_data);
    // The host may move fewer bytes than asked, so the rest is requested again from where it
    // stopped. The calls carry their own position and leave the descriptor's shared offset alone.
    while (done < count)
    {
        ssize_t n = write ? ::pwrite(f->fd.Get(), p + done, count - done, (off_t) (pos + done))
                          : ::pread(f->fd.Get(), p + done, count - done, (off_t) (pos + done));
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            err = write ? ErrnoToDos(errno) : ERROR_READ_FAULT;
            break;
        }
        // For a read this is the end of the file: a short or even zero count with no error. A
        // write that makes no progress is reported as a full disk instead of looping forever.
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

// The open file a handle-based request names, or null when the volume or handle is not ours.
std::shared_ptr<OpenFile> FileOfRequest(pioreq pir)
{
    // The guard goes at the return, so callers work on the file without the FSD's lock; a slow
    // fsync does not hold up other requests.
    std::unique_lock<std::mutex> guard;
    return LockedFileOfRequest(pir, &guard);
}

} // namespace

int Read(pioreq pir)
{
    return ReadWrite(pir, false);
}

int Write(pioreq pir)
{
    return ReadWrite(pir, true);
}

// Moves nothing: OpenFile has no position, and reads and writes bring their own in ir_pos. This
// only turns an origin and an offset into an absolute position, handed back in ir_pos.
int Seek(pioreq pir)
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
        if (::fstat(f->fd.Get(), &st) != 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        // The offset is signed: with ir_pos 0xFFFFFFF0 (-16) a 100-byte file gives 84. A result
        // past the end is accepted and does not extend the file.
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
    // Without this check the cast below would wrap, turning 0x100000005 into 5.
    if (result > 0xFFFFFFFFll)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    pir->ir_pos = (DWORD) result;
    return Done(pir, 0);
}

int Commit(pioreq pir)
{
    std::shared_ptr<OpenFile> f = FileOfRequest(pir);
    if (!f)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    // A directory handle has nothing to flush here and succeeds.
    if (!f->isDir && ::fsync(f->fd.Get()) != 0)
    {
        return Done(pir, ErrnoToDos(errno));
    }
    return Done(pir, 0);
}

int FileLocks(pioreq pir)
{
    std::unique_lock<std::mutex> guard;
    LocalFsd::Impl* impl = nullptr;
    std::shared_ptr<OpenFile> f = LockedFileOfRequest(pir, &guard, &impl);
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
    // Locks hang on the file's identity, not on the handle, so handles opened separately on one
    // file see each other's. The reference is used only while the guard is held.
    auto& locks = impl->m_nodes[f->key].locks;
    if (pir->ir_flags == LOCK_REGION)
    {
        for (const RangeLock& l : locks)
        {
            // Ranges are half-open: 0 to 10 and 10 to 15 touch without overlapping. The owner is
            // not looked at, so a handle cannot lock over its own range either.
            bool overlap =
                len != 0 && l.length != 0 && off < l.offset + l.length && l.offset < off + len;
            // Zero-length locks overlap nothing; one is refused only when the same handle already
            // holds one at that offset.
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
            // Only the exact range this handle locked is released: after locking 100 bytes at 0,
            // unlocking 50 at 0 fails.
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

int FileTimes(pioreq pir)
{
    std::unique_lock<std::mutex> guard;
    LocalFsd::Impl* impl = nullptr;
    std::shared_ptr<OpenFile> f = LockedFileOfRequest(pir, &guard, &impl);
    if (!f)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    ItemStat st;
    if (!StatItem(f->hostPath, f->fd.Get(), &st))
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
        // Slot 0 is the access time and slot 1 the write time; UTIME_OMIT makes the host leave the
        // one not being set as it is.
        timespec ts[2];
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_nsec = UTIME_OMIT;
        ts[pir->ir_flags == SET_MODIFY_DATETIME ? 1 : 0] =
            FromFileTime(IFSMgr_DosToWin32Time(pir->ir_aux2));
        if (::futimens(f->fd.Get(), ts) != 0)
        {
            return Done(pir, ErrnoToDos(errno));
        }
        return Done(pir, 0);
    }
    case SET_CREATION_DATETIME:
        // futimens has no slot for a creation time, so this one goes through the FSD's own record,
        // which BirthTime reads.
        impl->SetBirthTime(f->hostPath, st, IFSMgr_DosToWin32Time(pir->ir_aux2));
        return Done(pir, 0);
    default:
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
}

} // namespace fsd

using namespace fsd;

// Callers hold the lock; the returned reference stays good after it is released.
std::shared_ptr<OpenFile> LocalFsd::Impl::File(DWORD fh)
{
    auto it = m_files.find(fh);
    return it == m_files.end() ? nullptr : it->second;
}

bool LocalFsd::Impl::LockedByOther(const OpenFile& f, unsigned long long off,
                                   unsigned long long len)
{
    // Needed because the overlap test below would otherwise match an empty range lying inside a
    // lock: offset 5 in a lock of 0 to 10.
    if (len == 0)
    {
        return false;
    }
    // Looked up with find, so that a mere check does not add an empty node for the file.
    auto it = m_nodes.find(f.key);
    if (it == m_nodes.end())
    {
        return false;
    }
    for (const RangeLock& l : it->second.locks)
    {
        // The owner is a handle's id, so a handle passes its own locks. Another's lock of 50 bytes
        // at 100 stops an access at 149 but not one at 150.
        if (l.owner != f.id && l.length != 0 && off < l.offset + l.length && l.offset < off + len)
        {
            return true;
        }
    }
    return false;
}

} // namespace machine
