// The table of FUSE operations: each entry binds the worker thread to the bridge's process on the
// machine (once per thread) and calls the bridge. Links, symbolic links and special files do not
// exist on the drive and are refused as Linux's FAT refuses them.
#include "fuse/Bridge.h"

#include <cerrno>

namespace bridge
{

namespace
{

// The cast holds only if the session was created with the CBridge pointer itself as its user data.
CBridge& Of(fuse_req_t req)
{
    return *static_cast<CBridge*>(fuse_req_userdata(req));
}

// Binds the thread; a request that cannot reach the machine is answered EIO.
bool Enter(fuse_req_t req)
{
    if (EnterMachine(Of(req).Options()))
    {
        return true;
    }
    // This is the request's one reply and ends its life, so after false an operation must neither
    // answer nor use req again.
    fuse_reply_err(req, EIO);
    return false;
}

// There is no request here, so nothing can be answered and the bridge comes straight from the user
// data.
void OpInit(void* pUserData, struct fuse_conn_info* pConn)
{
    static_cast<CBridge*>(pUserData)->Init(pConn);
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* pszName)
{
    if (Enter(req))
        Of(req).Lookup(req, parent, pszName);
}

// The kernel awaits no answer to a forget, and fuse_reply_none only frees the request. Enter is
// left out because its EIO would be an answer.
void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nLookups)
{
    Of(req).Forget(ino, nLookups);
    fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t nCount, struct fuse_forget_data* pForgets)
{
    for (size_t i = 0; i < nCount; i++)
    {
        Of(req).Forget(pForgets[i].ino, pForgets[i].nlookup);
    }
    // One reply covers the whole batch. It comes after the loop because it frees req, which Of
    // still reads on each pass.
    fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Getattr(req, ino, pfi);
}

// nToSet is a set of FUSE_SET_ATTR bits telling which fields of pAttr count; the others hold
// nothing to go by. pfi can be null when the change comes by path and not through an open file.
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* pAttr, int nToSet,
               struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Setattr(req, ino, pAttr, nToSet, pfi);
}

void OpAccess(fuse_req_t req, fuse_ino_t ino, int nMask)
{
    if (Enter(req))
        Of(req).Access(req, ino, nMask);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* pszName, mode_t mode)
{
    if (Enter(req))
        Of(req).Mkdir(req, parent, pszName, mode);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* pszName)
{
    if (Enter(req))
        Of(req).Unlink(req, parent, pszName);
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* pszName)
{
    if (Enter(req))
        Of(req).Rmdir(req, parent, pszName);
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* pszName, fuse_ino_t newParent,
              const char* pszNewName, unsigned int nFlags)
{
    if (Enter(req))
        Of(req).Rename(req, parent, pszName, newParent, pszNewName, nFlags);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Open(req, ino, pfi);
}

// Makes and opens the file in one request. It is the only way a new file is made here, since mknod
// is refused.
void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* pszName, mode_t mode,
              struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Create(req, parent, pszName, mode, pfi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t cbSize, off_t off, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Read(req, ino, cbSize, off, pfi);
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* pData, size_t cbSize, off_t off,
             struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Write(req, ino, pData, cbSize, off, pfi);
}

// Comes at each close of a descriptor, so one open file can be flushed several times, after dup or
// fork for example.
void OpFlush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Flush(req, ino, pfi);
}

// Comes once for each open, when the last descriptor and mapping are gone. The program's close
// does not wait for it, so an error given here reaches nobody.
void OpRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Release(req, ino, pfi);
}

// A nonzero nDataSync asks for the file's data only, without its other attributes.
void OpFsync(fuse_req_t req, fuse_ino_t ino, int nDataSync, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Fsync(req, ino, nDataSync, pfi);
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Opendir(req, ino, pfi);
}

// off is 0 for the start of the listing, or the offset that came with an entry of an earlier
// reply; cbSize limits the reply's bytes. Both kinds of listing share Readdir, and the last
// argument tells them apart.
void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t cbSize, off_t off, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Readdir(req, ino, cbSize, off, pfi, false);
}

// Entries carry their attributes here, and the kernel counts a lookup for each one except "." and
// "..", to be given back later by forgets.
void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t cbSize, off_t off,
                   struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Readdir(req, ino, cbSize, off, pfi, true);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pfi)
{
    if (Enter(req))
        Of(req).Releasedir(req, ino, pfi);
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*)
{
    // A folder's entries are on the machine once each request has been answered.
    fuse_reply_err(req, 0);
}

void OpStatfs(fuse_req_t req, fuse_ino_t ino)
{
    if (Enter(req))
        Of(req).Statfs(req, ino);
}

// The refusals skip Enter: they need nothing from the machine and give the same answer when it
// cannot be reached.
void OpRefuseLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*)
{
    fuse_reply_err(req, EPERM);
}

void OpRefuseSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*)
{
    fuse_reply_err(req, EPERM);
}

// The mode is not looked at, so a regular file is refused here as well as a device or a pipe.
void OpRefuseMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t)
{
    fuse_reply_err(req, EPERM);
}

fuse_lowlevel_ops MakeOperations()
{
    // Entries not set below stay null, and libfuse answers ENOSYS for those, setxattr for example.
    fuse_lowlevel_ops ops = {};
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.forget = OpForget;
    ops.forget_multi = OpForgetMulti;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.access = OpAccess;
    ops.mknod = OpRefuseMknod;
    ops.mkdir = OpMkdir;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.symlink = OpRefuseSymlink;
    ops.rename = OpRename;
    ops.link = OpRefuseLink;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.fsyncdir = OpFsyncdir;
    ops.statfs = OpStatfs;
    ops.create = OpCreate;
    // With readdir set as well, the kernel may ask for either kind of listing.
    ops.readdirplus = OpReaddirplus;
    return ops;
}

} // namespace

// Built on the first call, which C++ makes once even with several threads; the reference stays
// good until the program ends.
const fuse_lowlevel_ops& CBridge::Operations()
{
    static const fuse_lowlevel_ops s_ops = MakeOperations();
    return s_ops;
}

} // namespace bridge
