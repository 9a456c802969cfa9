// The data-directory lock file: taken with flock before anything of the directory is opened, the
// holder's process id, command and mount point written into it for the next one to read.
#include "host/DataLock.h"

#include "platform/errors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace quillbox
{

namespace
{

LOCK_HOLDER ReadHolder(int fd)
{
    LOCK_HOLDER holder;
    char szText[4096];
    ssize_t cb = pread(fd, szText, sizeof(szText) - 1, 0);
    if (cb <= 0)
    {
        return holder;
    }
    szText[cb] = 0;
    // Three lines: the process id, the command, the mount point (possibly empty).
    std::string strText(szText);
    size_t nFirst = strText.find('\n');
    size_t nSecond = nFirst == std::string::npos ? nFirst : strText.find('\n', nFirst + 1);
    if (nSecond == std::string::npos)
    {
        return holder;
    }
    holder.nPid = std::strtol(strText.c_str(), nullptr, 10);
    holder.strCommand = strText.substr(nFirst + 1, nSecond - nFirst - 1);
    std::string strRest = strText.substr(nSecond + 1);
    if (!strRest.empty() && strRest.back() == '\n')
    {
        strRest.pop_back();
    }
    holder.strMountPoint = strRest;
    return holder;
}

// The lock file only informs the next process; a text that cannot be written leaves the lock held
// all the same.
void WriteHolderText(int fd, const std::string& strText)
{
    if (ftruncate(fd, 0) == 0)
    {
        ssize_t cbWritten = pwrite(fd, strText.data(), strText.size(), 0);
        (void) cbWritten;
    }
}

} // namespace

std::string LockFileOf(const std::string& strDataDir)
{
    return (std::filesystem::path(strDataDir) / "quillbox.lock").string();
}

CDataLock::~CDataLock()
{
    Release();
}

DWORD CDataLock::Acquire(const std::string& strDataDir, const LOCK_HOLDER& self,
                         LOCK_HOLDER* pHolder)
{
    Release();
    int fd = open(LockFileOf(strDataDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return ERROR_ACCESS_DENIED;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        DWORD dwError = errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : ERROR_ACCESS_DENIED;
        if (dwError == ERROR_LOCK_VIOLATION && pHolder)
        {
            *pHolder = ReadHolder(fd);
        }
        close(fd);
        return dwError;
    }
    std::string strText =
        std::to_string((long) getpid()) + "\n" + self.strCommand + "\n" + self.strMountPoint + "\n";
    WriteHolderText(fd, strText);
    m_fd = fd;
    return NO_ERROR;
}

void CDataLock::Release()
{
    if (m_fd >= 0)
    {
        // Emptied first, so nobody reads a departed holder; the close drops the flock.
        WriteHolderText(m_fd, std::string());
        close(m_fd);
        m_fd = -1;
    }
}

std::string InUseMessage(const std::string& strDataDir, const LOCK_HOLDER& holder)
{
    std::string strWho = holder.nPid ? "Quillbox process " + std::to_string(holder.nPid)
                                     : "another Quillbox process";
    if (holder.strCommand == "mount")
    {
        return strDataDir + ": the data directory is mounted on " + holder.strMountPoint + " by " +
               strWho + ": use its files through the mount with ordinary tools, or unmount it " +
               "first (fusermount3 -u " + holder.strMountPoint + ")";
    }
    return strDataDir + ": the data directory is in use by " + strWho +
           (holder.strCommand.empty() ? std::string() : " (quillbox " + holder.strCommand + ")");
}

} // namespace quillbox
