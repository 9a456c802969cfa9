// The mount fixture: temporary folders by mkdtemp, quillbox mount spawned under timeout, the wait
// for the mount to appear, scripts run under timeout, and the teardown that stops the mount (a
// signal, then a kill and a lazy unmount if it does not stop) and removes everything.
#include "MountFixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace
{

std::string ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The exit status of a finished child, or -1 when it is still running after the wait.
int WaitFor(pid_t pid, std::chrono::milliseconds wait)
{
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;)
    {
        int nStatus = 0;
        pid_t done = waitpid(pid, &nStatus, WNOHANG);
        if (done == pid)
        {
            return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        }
        if (std::chrono::steady_clock::now() >= end)
        {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

void MountTest::SetUp()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0 || geteuid() != 0)
    {
        GTEST_SKIP() << "the mount's tests need /dev/fuse and root";
    }
    std::string pattern = (fs::temp_directory_path() / "quill-mount-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << "cannot make a temporary folder";
    m_strTemp = pattern;
    m_strMount = m_strTemp + "/mnt";
    m_strData = m_strTemp + "/data";
    m_strFolder = m_strMount;
    fs::create_directory(m_strMount);
}

void MountTest::TearDown()
{
    if (m_pid > 0)
    {
        Unmount(SIGTERM);
    }
    if (HasFailure() && !m_strTemp.empty())
    {
        std::cout << "---- quillbox mount said\n" << MountLog() << "----\n";
    }
    if (!m_strTemp.empty())
    {
        // Never remove what a mount still shows: that would delete its documents.
        if (IsMounted())
        {
            std::system(("fusermount3 -u -z '" + m_strMount + "' 2>/dev/null").c_str());
        }
        std::error_code ec;
        if (!IsMounted())
        {
            fs::remove_all(m_strTemp, ec);
        }
    }
}

bool MountTest::IsMounted() const
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string strLine;
    while (std::getline(mounts, strLine))
    {
        if (strLine.find(" " + m_strMount + " ") != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

std::string MountTest::MountLog() const
{
    return ReadFile(m_strTemp + "/mount.log");
}

void MountTest::Mount(const std::string& strExtra)
{
    std::string strCommand = "exec timeout -k 10 600 '" QUILLBOX_BINARY "' --data '" + m_strData +
                             "' mount '" + m_strMount + "' " + strExtra + " >>'" + m_strTemp +
                             "/mount.log' 2>&1";
    const char* apszArgs[] = {"/bin/sh", "-c", strCommand.c_str(), nullptr};
    ASSERT_EQ(
        posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(apszArgs), environ), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!IsMounted())
    {
        int nStatus = WaitFor(m_pid, std::chrono::milliseconds(0));
        if (nStatus >= 0)
        {
            m_pid = -1;
            FAIL() << "quillbox mount ended with " << nStatus << ":\n" << MountLog();
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the mount did not appear";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int MountTest::Unmount(int nSignal)
{
    if (m_pid <= 0)
    {
        return -1;
    }
    // timeout passes a signal on to quillbox; a kill cannot be passed on, so it goes to quillbox
    // itself (the child of timeout), and timeout then ends with it.
    pid_t target = m_pid;
    if (nSignal == SIGKILL)
    {
        std::ifstream children("/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(m_pid) +
                               "/children");
        children >> target;
    }
    if (nSignal)
    {
        kill(target, nSignal);
    }
    int nStatus = WaitFor(m_pid, std::chrono::seconds(30));
    if (nStatus < 0)
    {
        kill(m_pid, SIGKILL);
        WaitFor(m_pid, std::chrono::seconds(10));
    }
    m_pid = -1;
    return nStatus;
}

int MountTest::Sh(const std::string& strScript, std::string* pstrOutput)
{
    std::string strFile = m_strTemp + "/script" + std::to_string(++m_nScripts) + ".sh";
    std::string strOut = strFile + ".out";
    {
        std::ofstream script(strFile);
        script << "set -euo pipefail\n"
               << "M='" << m_strMount << "'; T='" << m_strTemp << "'; D='" << m_strData << "'; F='"
               << m_strFolder << "'; Q='" QUILLBOX_BINARY "'\n"
               << strScript << "\n";
    }
    std::string strCommand =
        "timeout -k 5 120 /bin/bash '" + strFile + "' >'" + strOut + "' 2>&1 </dev/null";
    int nStatus = std::system(strCommand.c_str());
    std::string strOutput = ReadFile(strOut);
    if (pstrOutput)
    {
        *pstrOutput = strOutput;
    }
    int nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    if (nExit != 0)
    {
        std::cout << "---- script " << strFile << " exited " << nExit << ":\n"
                  << strOutput << "----\n";
    }
    return nExit;
}

void FolderTest::SetUp()
{
    MountTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
    {
        return;
    }
    Mount();
    if (HasFatalFailure())
    {
        return;
    }
    m_strFolder = m_strMount + "/" + GetParam();
    // The served folder exists (Quillbox made it); an ordinary one is made through the mount.
    ASSERT_EQ(Sh("mkdir -p \"$F\""), 0);
}
