// Mounting and counting libfuse's passthrough example. The example runs in the foreground as a
// child process so that the benchmark can end it with a signal; every wait for it is bounded.
#include "FuseReference.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench
{

// Runs the passthrough example on a temporary folder and turns its debug log into request counts.
// The constructor lays out a mount point, a backing folder with one small file and a log path,
// forks the example and polls until the mount appears. Requests parses the log the child writes,
// and CountRequestsPerCall compares two such readings around a series of calls. The destructor
// ends the child, then unmounts, then deletes the folder, and it copes with a constructor that
// stopped at any step.
CPassthroughMount::CPassthroughMount(bool bCountRequests)
{
#ifndef QUILL_FUSE_PASSTHROUGH
    (void) bCountRequests;
    m_strFailure = "libfuse's passthrough example was not found at build time";
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-fuse-XXXXXX").string();
    if (!mkdtemp(&pattern[0]))
    {
        m_strFailure = "cannot make a temporary folder";
        return;
    }
    m_strFolder = pattern;
    m_strMount = m_strFolder + "/mnt";
    const std::string strRoot = m_strFolder + "/root";
    m_strLog = m_strFolder + "/requests.log";
    std::error_code ec;
    std::filesystem::create_directory(m_strMount, ec);
    std::filesystem::create_directory(strRoot, ec);
    std::ofstream(strRoot + "/STAT.TXT") << "0123456789abcdef";
    struct stat before;
    // The device number from before the mount is what the wait loop compares against.
    if (stat(m_strMount.c_str(), &before) != 0)
    {
        m_strFailure = "cannot make the mount point";
        return;
    }
    const std::string strSubdir = "modules=subdir,subdir=" + strRoot;
    m_pid = fork();
    if (m_pid == 0)
    {
        int fd = open(m_strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
        {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        // Both -d and -f keep the example in the foreground, so m_pid remains the process that
        // serves the mount; -d also writes the debug lines that Requests reads.
        execl(QUILL_FUSE_PASSTHROUGH, QUILL_FUSE_PASSTHROUGH, bCountRequests ? "-d" : "-f", "-o",
              strSubdir.c_str(), m_strMount.c_str(), (char*) nullptr);
        // Reached only if execl failed; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (m_pid < 0)
    {
        m_strFailure = "cannot start the passthrough example";
        return;
    }
    // Mounted once the mount point is another device.
    for (int i = 0; i < 500 && !m_bMounted; i++)
    {
        struct stat now;
        if (stat(m_strMount.c_str(), &now) == 0 && now.st_dev != before.st_dev)
        {
            m_bMounted = true;
            break;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            // The child has exited and been reaped, so its number may be reused; -1 keeps the
            // destructor from signalling it.
            m_pid = -1;
            break;
        }
        usleep(10000);
    }
    if (!m_bMounted)
        m_strFailure = "the passthrough example did not mount (is /dev/fuse usable?)";
    m_strFile = m_strMount + "/STAT.TXT";
#endif
}

CPassthroughMount::~CPassthroughMount()
{
    if (m_pid > 0)
    {
        kill(m_pid, SIGTERM);
        int status = 0;
        bool bEnded = false;
        // Up to 300 waits of 10 ms give the example about 3 seconds to unmount by itself; SIGKILL
        // cannot be ignored, so the wait after it blocks.
        for (int i = 0; i < 300 && !bEnded; i++)
        {
            bEnded = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!bEnded)
                usleep(10000);
        }
        if (!bEnded)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    // Must come before the folder is deleted, or remove_all would descend into a mount that is
    // still live.
    if (m_bMounted)
    {
        // Normally gone with the process; a lazy unmount leaves nothing behind otherwise.
        std::string strCommand = "fusermount3 -u -z '" + m_strMount + "' >/dev/null 2>&1";
        int nIgnored = system(strCommand.c_str());
        (void) nIgnored;
    }
    if (!m_strFolder.empty())
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strFolder, ec);
    }
}

std::map<std::string, unsigned> CPassthroughMount::Requests() const
{
    // The example's debug output starts each request with this line; its answers are indented.
    static const std::regex s_request("^unique: [0-9]+, opcode: ([^ ]+) \\(([0-9]+)\\)");
    std::map<std::string, unsigned> requests;
    // The log is read from its start each time, so the counts are totals since the mount.
    std::ifstream in(m_strLog);
    std::string strLine;
    std::smatch match;
    while (std::getline(in, strLine))
    {
        if (std::regex_search(strLine, match, s_request))
        {
            std::string strOp = match[1].str() == "???" ? "#" + match[2].str() : match[1].str();
            requests[strOp]++;
        }
    }
    return requests;
}

bool CountRequestsPerCall(const CPassthroughMount& mount, const std::function<bool()>& fn,
                          unsigned nCalls, std::map<std::string, double>* pPerCall)
{
    if (!mount.Mounted() || !fn() || !fn())
        return false;
    // Taken after the two warm-up calls, so their requests are left out.
    std::map<std::string, unsigned> before = mount.Requests();
    for (unsigned i = 0; i < nCalls; i++)
    {
        if (!fn())
            return false;
    }
    pPerCall->clear();
    for (const auto& request : mount.Requests())
    {
        // An opcode first seen during the calls starts from 0. With 100 calls, a count going from
        // 12 to 212 gives 2 per call; opcodes that did not grow are omitted.
        unsigned nNew = request.second - before[request.first];
        if (nNew)
            (*pPerCall)[request.first] = (double) nNew / nCalls;
    }
    return true;
}

} // namespace bench
