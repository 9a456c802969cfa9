// The command-line fixture: a temporary folder by mkdtemp, the binary spawned with its stdin and
// outputs on files, waits with a time bound, and the teardown that kills what still runs.
#include "CommandLineFixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the quillbox binary as a child process and collects its exit code and output. Start records
// the pid in m_running and the base path of its output files in m_outputs; Finish reaps the child,
// drops it from m_running and reads those files; Quillbox chains the two. A pid stays in m_running
// until it is reaped, so TearDown kills only what the test left behind.
extern char** environ;

namespace fs = std::filesystem;

namespace
{

// A command that takes longer than this is taken to hang.
constexpr std::chrono::seconds RUN_BOUND(60);

} // namespace

void CommandLineTest::SetUp()
{
    std::string pattern = (fs::temp_directory_path() / "quill-cli-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, so it needs a writable buffer. m_strTemp is set only
    // after it succeeds; on failure it stays empty and TearDown removes nothing.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << "cannot make a temporary folder";
    m_strTemp = pattern;
}

void CommandLineTest::TearDown()
{
    for (pid_t pid : m_running)
    {
        // SIGKILL cannot be caught, so the blocking waitpid that follows returns. Children are
        // reaped before the folder goes, so none is still writing into it.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    m_running.clear();
    std::error_code ec;
    if (!m_strTemp.empty())
    {
        fs::remove_all(m_strTemp, ec);
    }
}

pid_t CommandLineTest::Start(const std::vector<std::string>& args, const std::string& strStdin)
{
    // The counter gives each start its own files: the first writes run1.out and run1.err.
    std::string strBase = Temp("run" + std::to_string(++m_nRuns));
    std::vector<std::string> words{QUILLBOX_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, so words must be complete before they are
    // taken and must outlive the spawn.
    std::vector<char*> argv;
    for (auto& strWord : words)
    {
        argv.push_back(&strWord[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the temporary folder, so that a relative path names something of the test's.
    posix_spawn_file_actions_addchdir_np(&actions, m_strTemp.c_str());
    // File actions run in the order they were added, so a relative strStdin is looked up in the
    // temporary folder.
    posix_spawn_file_actions_addopen(&actions, 0, strStdin.empty() ? "/dev/null" : strStdin.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (strBase + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (strBase + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Its own process group, so that a signal meant for it reaches nothing of the test.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn returns the error number itself. On failure no pid is recorded and the caller
    // gets -1.
    int nError = posix_spawn(&pid, QUILLBOX_BINARY, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(nError, 0) << "cannot start " QUILLBOX_BINARY;
    if (nError == 0)
    {
        m_running.push_back(pid);
        m_outputs[pid] = strBase;
    }
    return nError == 0 ? pid : -1;
}

// Takes a pid from Start, and only once, because the child is reaped here.
CommandLineTest::RESULT CommandLineTest::Finish(pid_t pid)
{
    RESULT result;
    auto deadline = std::chrono::steady_clock::now() + RUN_BOUND;
    int nStatus = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    while (waitpid(pid, &nStatus, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << "quillbox did not end in time";
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the pid may be reused by the system, so TearDown must no longer find it.
    m_running.erase(std::remove(m_running.begin(), m_running.end(), pid), m_running.end());
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    result.strOut = ReadHost(m_outputs[pid] + ".out");
    result.strErr = ReadHost(m_outputs[pid] + ".err");
    return result;
}

CommandLineTest::RESULT CommandLineTest::Quillbox(const std::vector<std::string>& args,
                                                  const std::string& strInput)
{
    // Start raises m_nRuns itself, so adding one here pairs input3 with run3.out.
    std::string strIn = Temp("input" + std::to_string(m_nRuns + 1));
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the child opens it.
    std::ofstream(strIn, std::ios::binary) << strInput;
    pid_t pid = Start(args, strIn);
    return pid < 0 ? RESULT() : Finish(pid);
}

bool CommandLineTest::WaitUntil(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + RUN_BOUND;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void CommandLineTest::WriteHost(const std::string& strPath, const std::string& strContents) const
{
    fs::create_directories(fs::path(strPath).parent_path());
    std::ofstream(strPath, std::ios::binary) << strContents;
}

std::string CommandLineTest::ReadHost(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves in failed, which tells it from an empty file: that one
    // gives an empty string.
    return in ? text.str() : "<missing>";
}

std::string CommandLineTest::Masked(const std::string& str) const
{
    std::string strOut = str;
    // Stepping by one passes the T just written, and the search goes on behind it.
    for (size_t n = 0; (n = strOut.find(m_strTemp, n)) != std::string::npos; n += 1)
    {
        strOut.replace(n, m_strTemp.size(), "T");
    }
    return strOut;
}

unsigned CommandLineTest::DataFileCount() const
{
    unsigned nCount = 0;
    std::error_code ec;
    // With ec, a folder that does not exist gives an empty iteration and a count of 0 instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(DriveC() + "/QUILLBOX/DATA", ec))
    {
        nCount += entry.path().extension() == ".DAT";
    }
    return nCount;
}
