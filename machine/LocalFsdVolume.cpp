// The local FSD's answer about a volume as a whole: its size and free space, from the host file
// system its folder is on, in clusters of the host's fragment size.
#include "LocalFsdImpl.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace machine
{

namespace fsd
{

int GetDiskInfo(pioreq pir)
{
    const Volume* pVolume = nullptr;
    if (ImplOf(pir->ir_rh, &pVolume) == nullptr)
    {
        return Done(pir, ERROR_INVALID_DRIVE);
    }
    struct statvfs vfs;
    if (statvfs(pVolume->root.c_str(), &vfs) != 0)
    {
        return Done(pir, ErrnoToDos(errno, ERROR_PATH_NOT_FOUND));
    }
    unsigned long cbCluster = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    DWORD cbSector = cbCluster >= 512 ? 512 : (DWORD) cbCluster;
    // Counts that do not fit a DWORD say as much as fits.
    auto clamp = [](unsigned long long n) { return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD) n; };
    pir->ir_length = cbSector;
    pir->ir_options = (WORD) (cbCluster / cbSector);
    pir->ir_pos = clamp(vfs.f_blocks);
    pir->ir_aux2 = clamp(vfs.f_bavail);
    return Done(pir, 0);
}

} // namespace fsd

} // namespace machine
