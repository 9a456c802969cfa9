// Opening and closing in the local FSD: the open action on a host file or directory (create,
// replace, open always), the read-only and sharing checks between this FSD's handles, and the
// close that frees a handle with its locks. Not responsible for what is done on an open handle.
#include "LocalFsdImpl.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace machine
{

namespace fsd
{

namespace
{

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

int HostOpenFlags(unsigned access)
{
    return O_CLOEXEC | (access == ACCESS_READONLY    ? O_RDONLY
                        : access == ACCESS_WRITEONLY ? O_WRONLY
                                                     : O_RDWR);
}

BYTE NewFileBits(DWORD attrs)
{
    return (BYTE) ((attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) |
                   FILE_ATTRIBUTE_ARCHIVE);
}

// Whether a file whose memo knows its stored bits answers as if it held these: one without any
// answers the archive bit alone.
bool HoldsBits(const StoredMemo& memo, BYTE bits)
{
    return memo.haveBits ? memo.bits == bits : bits == FILE_ATTRIBUTE_ARCHIVE;
}

// The stored bits of a file that an open created or replaced; read-only is the host's write bit.
// bStored: the file already holds those bits.
void SetNewFileAttributes(LocalFsd::Impl& instance, const std::string& host, const ItemStat& st,
                          DWORD attrs, int fd, bool bStored = false)
{
    if (!bStored)
    {
        instance.StoreBits(host, st.key, NewFileBits(attrs));
    }
    if (attrs & FILE_ATTRIBUTE_READONLY)
    {
        ::fchmod(fd, (st.mode & 07777) & ~0222u);
    }
}

// Empties a file that an open replaces. A file that is empty already only has its write and
// change times moved, as the cut would move them (a cut of an empty file costs the host several
// times as much); where the host refuses that, it is cut all the same. A writable descriptor is
// cut directly; a replace with read-only access cuts by name, which its descriptor cannot.
int EmptyReplacedFile(const std::string& host, int fd, const ItemStat& st, unsigned access)
{
    if (st.size == 0)
    {
        const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        if (::futimens(fd, times) == 0)
        {
            return 0;
        }
    }
    int rc = access == ACCESS_READONLY ? ::truncate(host.c_str(), 0) : ::ftruncate(fd, 0);
    return rc == 0 ? 0 : ErrnoToDos(errno);
}

// The checks of an open that need no look at the disk.
int CheckOpenRequest(pioreq pir, const PathRequest& request)
{
    unsigned access = pir->ir_flags & ACCESS_MODE_MASK;
    unsigned share = pir->ir_flags & SHARE_MODE_MASK;
    unsigned action = pir->ir_options & 0xFF;
    // 0x80 (not inherited) means nothing here; 0x08 is reserved.
    if (access > 3 || (pir->ir_flags & 0x08) != 0 || share > SHARE_DENYNONE)
    {
        return ERROR_INVALID_ACCESS;
    }
    if (action != ACTION_OPENEXISTING && action != ACTION_REPLACEEXISTING &&
        action != ACTION_CREATENEW && action != ACTION_OPENALWAYS && action != ACTION_CREATEALWAYS)
    {
        return ERROR_INVALID_PARAMETER;
    }
    for (const auto& e : request.elems)
    {
        if (HasWildcard(e))
        {
            return ERROR_INVALID_NAME;
        }
    }
    return 0;
}

} // namespace

int Open(pioreq pir)
{
    PathRequest request;
    std::unique_lock<std::mutex> guard;
    Resolved item;
    int err = BeginPathRequest(pir, &request, &guard, &item,
                               [pir](const PathRequest& p) { return CheckOpenRequest(pir, p); });
    if (err != 0)
    {
        return Done(pir, err);
    }
    LocalFsd::Impl& instance = *request.impl;
    unsigned access = pir->ir_flags & ACCESS_MODE_MASK;
    unsigned share = pir->ir_flags & SHARE_MODE_MASK;
    unsigned action = pir->ir_options & 0xFF;
    DWORD attrs = pir->ir_attr & ~(DWORD) FILE_FLAG_IS_LFN;
    bool wantDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (access == 3)
    {
        access = ACCESS_READONLY; // execute is a read
    }
    bool createAction = (action & 0x10) != 0;
    bool replace = action == ACTION_REPLACEEXISTING || action == ACTION_CREATEALWAYS;
    BYTE taken = ACTION_OPENED;
    HostFd fd;
    ItemStat st;
    if (item.exists && item.st.IsDir())
    {
        if (!wantDir || (action != ACTION_OPENEXISTING && action != ACTION_OPENALWAYS))
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        fd = HostFd(::open(item.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.Valid())
        {
            return Done(pir, ErrnoToDos(errno));
        }
        st = item.st;
    }
    else if (wantDir)
    {
        return Done(pir, ERROR_PATH_NOT_FOUND); // a directory open of a file or of nothing
    }
    else if (item.exists)
    {
        if (!S_ISREG(item.st.mode))
        {
            return Done(pir, ERROR_ACCESS_DENIED); // a pipe or device of the host: never opened
        }
        if (action == ACTION_CREATENEW)
        {
            return Done(pir, ERROR_FILE_EXISTS);
        }
        // A file's read-only attribute is the host's write bit alone: no stored bits are read.
        bool writes = access != ACCESS_READONLY || replace;
        if (writes && !(item.st.mode & S_IWUSR))
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        auto node = instance.m_nodes.find(item.st.key);
        if (node != instance.m_nodes.end())
        {
            for (const OpenFile* o : node->second.opens)
            {
                if (!o->isDir && ShareConflict(*o, access, share))
                {
                    return Done(pir, ERROR_SHARING_VIOLATION);
                }
            }
        }
        fd = HostFd(::open(item.host.c_str(), HostOpenFlags(access)));
        if (!fd.Valid())
        {
            return Done(pir, ErrnoToDos(errno));
        }
        if (!StatItem(item.host, fd.Get(), &st))
        {
            return Done(pir, ErrnoToDos(errno));
        }
        if (replace)
        {
            // The stored bits as of the stat just taken, before the file is emptied (which
            // leaves them as they are): a file that holds those it is to get (a data file the
            // store made a moment ago) is not written to, and one this FSD created and knows
            // needs no look at all. None of the writes below moves what st is used for but its
            // size, which is 0 from here.
            StoredMemo& memo = instance.MemoOf(st);
            instance.Attributes(item.host, st, memo);
            bool stored = HoldsBits(memo, NewFileBits(attrs));
            err = EmptyReplacedFile(item.host, fd.Get(), st, access);
            if (err != 0)
            {
                return Done(pir, err);
            }
            st.size = 0;
            SetNewFileAttributes(instance, item.host, st, attrs, fd.Get(), stored);
            taken = ACTION_REPLACED;
        }
    }
    else
    {
        if (!createAction)
        {
            return Done(pir, ERROR_FILE_NOT_FOUND);
        }
        if (!dosnames::IsValidLongName(item.leaf))
        {
            return Done(pir, ERROR_INVALID_NAME);
        }
        fd = HostFd(::open(item.host.c_str(), HostOpenFlags(access) | O_CREAT | O_EXCL, 0666));
        if (!fd.Valid())
        {
            return Done(pir, ErrnoToDos(errno));
        }
        instance.NoteChange(item.parent, item.hostLeaf, true);
        if (!StatItem(item.host, fd.Get(), &st))
        {
            return Done(pir, ErrnoToDos(errno));
        }
        instance.Forget(st.key);
        // A new file holds no stored bits, which answers the archive bit alone.
        bool bDefaultBits = NewFileBits(attrs) == FILE_ATTRIBUTE_ARCHIVE;
        SetNewFileAttributes(instance, item.host, st, attrs, fd.Get(), bDefaultBits);
        if (bDefaultBits && !(attrs & FILE_ATTRIBUTE_READONLY))
        {
            // Nothing was written to it: as of this stat, it is known to hold nothing.
            instance.KnowNewFile(st);
        }
        taken = ACTION_CREATED;
    }
    auto f = std::make_shared<OpenFile>();
    f->id = instance.NewId();
    f->fd = std::move(fd);
    f->isDir = st.IsDir();
    f->access = access;
    f->share = share;
    f->key = st.key;
    f->hostPath = item.host;
    // A created or replaced file already carries the archive bit.
    f->archiveMarked = taken != ACTION_OPENED;
    instance.m_files[f->id] = f;
    instance.m_nodes[f->key].opens.push_back(f.get());
    pir->ir_fh = f->id;
    pir->ir_options = taken;
    pir->ir_pos = f->isDir ? 0 : (st.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD) st.size);
    return Done(pir, 0);
}

int Close(pioreq pir)
{
    std::shared_ptr<OpenFile> f;
    {
        std::unique_lock<std::mutex> guard;
        LocalFsd::Impl* impl = nullptr;
        f = LockedFileOfRequest(pir, &guard, &impl);
        if (!f)
        {
            return Done(pir, ERROR_INVALID_HANDLE);
        }
        impl->m_files.erase(pir->ir_fh);
        auto node = impl->m_nodes.find(f->key);
        if (node != impl->m_nodes.end())
        {
            auto& opens = node->second.opens;
            opens.erase(std::remove(opens.begin(), opens.end(), f.get()), opens.end());
            auto& locks = node->second.locks;
            locks.erase(std::remove_if(locks.begin(), locks.end(),
                                       [&](const RangeLock& l) { return l.owner == f->id; }),
                        locks.end());
            if (opens.empty())
            {
                impl->m_nodes.erase(node);
            }
        }
    }
    // The descriptor closes when the last user lets go (a read may still be in progress).
    return Done(pir, 0);
}

} // namespace fsd

} // namespace machine
