// Win32 error to errno, in one table: every operation of the mount reports through it.
#include "fuse/Errors.h"

#include "win32/win32.h"

#include <cerrno>

namespace bridge
{

namespace
{

const struct
{
    DWORD dwWin32;
    int nErrno;
} s_aErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    // mv falls back to copy and delete on EXDEV: a rename out of a served folder.
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
};

} // namespace

int ErrnoFromWin32(DWORD dwError)
{
    for (const auto& row : s_aErrors)
    {
        if (row.dwWin32 == dwError)
        {
            return row.nErrno;
        }
    }
    return EIO;
}

} // namespace bridge
