// The mount's session: the mount point's checks, libfuse's session over the bridge's operations,
// the multi-threaded loop with its signals, and the orderly end (handles closed on the machine,
// the kernel's notifications stopped, the folder unmounted).
#include "fuse/Bridge.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

namespace bridge
{

namespace
{

// What libfuse says while mounting, kept for the one line the command prints.
std::string g_strLibraryMessage;

void KeepMessage(enum fuse_log_level level, const char* pszFormat, va_list args)
{
    char szLine[512];
    std::vsnprintf(szLine, sizeof(szLine), pszFormat, args);
    std::string strLine = szLine;
    while (!strLine.empty() && (strLine.back() == '\n' || strLine.back() == '\r'))
    {
        strLine.pop_back();
    }
    if (g_strLibraryMessage.empty() && level <= FUSE_LOG_ERR)
    {
        g_strLibraryMessage = strLine;
    }
}

bool IsEmptyDirectory(const std::string& strPath, int* pnError)
{
    DIR* pDir = opendir(strPath.c_str());
    if (!pDir)
    {
        *pnError = errno;
        return false;
    }
    bool bEmpty = true;
    while (struct dirent* pEntry = readdir(pDir))
    {
        if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0)
        {
            bEmpty = false;
            break;
        }
    }
    closedir(pDir);
    *pnError = 0;
    return bEmpty;
}

void SetSignals(int nHow)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(nHow, &signals, nullptr);
}

} // namespace

std::string CheckMountPoint(const std::string& strMountPoint)
{
    struct stat st;
    if (stat(strMountPoint.c_str(), &st) != 0)
    {
        int nError = errno;
        if (nError == ENOTCONN)
        {
            return "the mount point " + strMountPoint +
                   " is a mount whose program has ended; unmount it with fusermount3 -u " +
                   strMountPoint;
        }
        if (nError == ENOENT)
        {
            return "the mount point " + strMountPoint + " does not exist";
        }
        return "cannot use the mount point " + strMountPoint + ": " + std::strerror(nError);
    }
    if (!S_ISDIR(st.st_mode))
    {
        return "the mount point " + strMountPoint + " is not a folder";
    }
    int nError = 0;
    if (!IsEmptyDirectory(strMountPoint, &nError))
    {
        return nError
                   ? "cannot read the mount point " + strMountPoint + ": " + std::strerror(nError)
                   : "the mount point " + strMountPoint + " is not empty";
    }
    return std::string();
}

CMount::CMount() = default;

CMount::~CMount()
{
    Unmount();
}

int CMount::Mount(const MOUNT_OPTIONS& options, std::string* pstrError)
{
    std::string strProblem = CheckMountPoint(options.strMountPoint);
    if (!strProblem.empty())
    {
        *pstrError = strProblem;
        return EINVAL;
    }
    m_pBridge.reset(new CBridge(options));
    // The machine guards what the mode bits say (a read-only file refuses a write), and access()
    // is answered from them; the mount is the mounting user's, as a FAT stick is. The kernel's
    // own check of the bits would ask for a folder's attributes again after every change in it.
    const char* apszArgs[] = {"quillbox", "-o", "fsname=quillbox,subtype=quillbox", nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(apszArgs));
    g_strLibraryMessage.clear();
    fuse_set_log_func(KeepMessage);
    m_pSession =
        fuse_session_new(&args, &CBridge::Operations(), sizeof(fuse_lowlevel_ops), m_pBridge.get());
    // The session keeps what it parsed; what it added to the arguments is ours to free.
    fuse_opt_free_args(&args);
    int nError = 0;
    if (!m_pSession)
    {
        nError = EIO;
        *pstrError = "cannot start the mount: " + g_strLibraryMessage;
    }
    else if (fuse_session_mount(m_pSession, options.strMountPoint.c_str()) != 0)
    {
        nError = EIO;
        *pstrError = "cannot mount on " + options.strMountPoint +
                     (g_strLibraryMessage.empty() ? std::string() : ": " + g_strLibraryMessage);
        fuse_session_destroy(m_pSession);
        m_pSession = nullptr;
    }
    if (nError)
    {
        m_pBridge.reset();
        return nError;
    }
    m_bMounted = true;
    m_pBridge->Invalidator().Start(m_pSession);
    return 0;
}

int CMount::Run()
{
    if (!m_pSession)
    {
        return EINVAL;
    }
    if (fuse_set_signal_handlers(m_pSession) != 0)
    {
        return EIO;
    }
    struct fuse_loop_config* pConfig = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(pConfig, m_pBridge->Options().nMaxThreads);
    // Idle workers stay: each is bound to the machine once, and binding again costs.
    fuse_loop_cfg_set_idle_threads(pConfig, m_pBridge->Options().nMaxThreads);
    // The signals end the loop in this thread only; every other thread keeps them blocked.
    SetSignals(SIG_UNBLOCK);
    int nResult = fuse_session_loop_mt(m_pSession, pConfig);
    SetSignals(SIG_BLOCK);
    fuse_loop_cfg_destroy(pConfig);
    fuse_remove_signal_handlers(m_pSession);
    return nResult < 0 ? -nResult : 0;
}

void CMount::Unmount()
{
    if (!m_pSession)
    {
        return;
    }
    m_pBridge->Invalidator().Stop();
    if (EnterMachine(m_pBridge->Options()))
    {
        m_pBridge->CloseAll();
        LeaveMachine();
    }
    if (m_bMounted)
    {
        fuse_session_unmount(m_pSession);
        m_bMounted = false;
    }
    m_pBridge->Invalidator().Join();
    fuse_session_destroy(m_pSession);
    m_pSession = nullptr;
    m_pBridge.reset();
}

} // namespace bridge
