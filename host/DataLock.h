// The data-directory lock: one Quillbox process per data directory, so that two machines never
// run over one store and one drive folder (each would cache listings the other changes). The
// lock is an flock on a file in the directory, which says who holds it; the kernel drops it when
// the holder ends, however it ends.
#pragma once
#include "platform/basetypes.h"

#include <string>

namespace quillbox
{

struct LOCK_HOLDER
{
    long nPid = 0;
    // What the holder does: "serve", "shell", "import", "export", "mount".
    std::string strCommand;
    // Where a mount holding the lock is mounted; empty for the other commands.
    std::string strMountPoint;
};

class CDataLock
{
public:
    CDataLock() = default;
    ~CDataLock();
    CDataLock(const CDataLock&) = delete;
    CDataLock& operator=(const CDataLock&) = delete;

    // 0 once held; ERROR_LOCK_VIOLATION when another process holds it (who, in *pHolder), or
    // another error when the lock file cannot be made.
    DWORD Acquire(const std::string& strDataDir, const LOCK_HOLDER& self, LOCK_HOLDER* pHolder);
    void Release();

private:
    int m_fd = -1;
};

// The one line that says why a data directory in use refuses a command.
std::string InUseMessage(const std::string& strDataDir, const LOCK_HOLDER& holder);
std::string LockFileOf(const std::string& strDataDir);

} // namespace quillbox
