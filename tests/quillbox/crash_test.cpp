// Quillbox killed (kill -9) at chosen points of an overwrite, of a first run and of an import,
// and at random points of a create, write and rename loop: each time the next start finds every
// document whole, in one version, and everything reported done before the last second there.
// Each run is a child process; the test's own process never boots a machine, so it forks clean.
#include "QuillboxFixture.h"
#include "driver/QuillDevice.h"
#include "host/Runtime.h"
#include "quillbox/Transfer.h"
#include "win32/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quillbox;
namespace fs = std::filesystem;

namespace
{

// The point the child dies at (set in the child before it runs).
const char* g_pszKillPoint = nullptr;

void KillAtPoint(const char* pszPoint)
{
    if (g_pszKillPoint && std::strcmp(pszPoint, g_pszKillPoint) == 0)
    {
        ::raise(SIGKILL);
    }
}

long long MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ReadHost(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<missing>";
}

class QuillboxCrashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "quill-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_strDir = pattern;
        fs::create_directories(m_strDir + "/host");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_strDir, ec);
    }
    std::string Host(const std::string& strName) const { return m_strDir + "/host/" + strName; }
    std::string DataHost() const { return DriveFolderOf(m_strDir + "/data") + "/QUILLBOX/DATA"; }

    // Runs the body in a child process with Quillbox started on the data directory and the
    // calling thread a program in C:\DOCS; returns how the child ended (waitpid's status). A
    // child that outlives the bound is killed, so a hang fails the test instead of stopping it.
    int RunQuillbox(const std::function<void(CRuntime&)>& body, const char* pszKillPoint = nullptr,
                    pid_t* pChild = nullptr, int nReportFd = -1)
    {
        pid_t pid = ::fork();
        if (pid == 0)
        {
            g_pszKillPoint = pszKillPoint;
            SetCrashProbe(&KillAtPoint);
            RUNTIME_OPTIONS options;
            options.strDataDir = m_strDir + "/data";
            options.pDriver = &QUILLDRV_DDB;
            CRuntime runtime;
            std::string strError;
            if (runtime.Start(options, &strError) != NO_ERROR)
            {
                std::fprintf(stderr, "child: %s\n", strError.c_str());
                ::_exit(3);
            }
            runtime.EnterAsProgram("CRASHER");
            SetCurrentDirectoryW(u"C:\\DOCS");
            body(runtime);
            runtime.Stop();
            ::_exit(0);
        }
        if (pChild)
        {
            *pChild = pid;
            return 0;
        }
        (void) nReportFd;
        return Wait(pid);
    }
    static int Wait(pid_t pid)
    {
        int nStatus = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid, &nStatus, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &nStatus, 0);
                ADD_FAILURE() << "the child did not end in time";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nStatus;
    }
    static bool Killed(int nStatus) { return WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL; }
    static bool Ended(int nStatus) { return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0; }

    // What the served C:\DOCS holds, read by a fresh start: each file's path and contents.
    std::map<std::string, std::string> Documents()
    {
        std::string strOut = Host("documents.txt");
        fs::remove(strOut);
        int nStatus = RunQuillbox(
            [&](CRuntime&)
            {
                std::ofstream out(strOut, std::ios::binary);
                std::vector<WString> folders{u"C:\\DOCS"};
                while (!folders.empty())
                {
                    WString strFolder = folders.back();
                    folders.pop_back();
                    WIN32_FIND_DATAW fd;
                    HANDLE hFind = FindFirstFileW((strFolder + u"\\*.*").c_str(), &fd);
                    if (hFind == INVALID_HANDLE_VALUE)
                        continue;
                    do
                    {
                        WString strPath = strFolder + u"\\" + FromField(fd.cFileName, MAX_PATH);
                        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                        {
                            folders.push_back(strPath);
                            continue;
                        }
                        std::string strContents = ReadMachineFile(strPath);
                        out << ToUtf8(strPath) << '\0' << strContents.size() << '\0' << strContents;
                    } while (FindNextFileW(hFind, &fd));
                    ::FindClose(hFind);
                }
            });
        EXPECT_TRUE(Ended(nStatus)) << nStatus;
        std::map<std::string, std::string> documents;
        std::string strAll = ReadHost(strOut);
        for (size_t n = 0; n < strAll.size();)
        {
            size_t nName = strAll.find('\0', n);
            size_t nSize = strAll.find('\0', nName + 1);
            if (nName == std::string::npos || nSize == std::string::npos)
                break;
            size_t cb = std::stoul(strAll.substr(nName + 1, nSize - nName - 1));
            documents[strAll.substr(n, nName - n)] = strAll.substr(nSize + 1, cb);
            n = nSize + 1 + cb;
        }
        return documents;
    }

    // The files in the data folder: no more than the documents' own and the marker.
    size_t DataFiles() const
    {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(DataHost()))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    }

    std::string IntegrityOfTheStore() const
    {
        sqlite3* pDb = nullptr;
        std::string strResult = "<cannot open>";
        if (sqlite3_open_v2(DatabaseOf(m_strDir + "/data").c_str(), &pDb, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK)
        {
            sqlite3_stmt* pStmt = nullptr;
            if (sqlite3_prepare_v2(pDb, "PRAGMA integrity_check", -1, &pStmt, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(pStmt) == SQLITE_ROW)
                strResult = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0));
            sqlite3_finalize(pStmt);
        }
        sqlite3_close(pDb);
        return strResult;
    }

    std::string m_strDir;
};

} // namespace

TEST_F(QuillboxCrashTest, KillDuringAnOverwriteLeavesOneWholeVersion)
{
    const std::string strOld = "the old version, whole";
    const std::string strNew(100000, 'n'); // four chunks of a copy
    std::ofstream(Host("old.txt"), std::ios::binary) << strOld;
    std::ofstream(Host("new.bin"), std::ios::binary) << strNew;
    ASSERT_TRUE(Ended(
        RunQuillbox([&](CRuntime&) { CopyHostToMachine(Host("old.txt"), u"C:\\DOCS\\Doc.txt"); })));
    ASSERT_EQ(Documents()["C:\\DOCS\\Doc.txt"], strOld);
    const struct
    {
        const char* pszPoint;
        bool bNewAfter;
    } cases[] = {
        {"replace-opened", false},  // the new data file made, nothing copied yet
        {"copy-chunk", false},      // a quarter copied
        {"switch-commit", false},   // copied and closed, the switch not yet committed
        {"switch-committed", true}, // committed, the old data file not yet removed
    };
    size_t nDataFiles = DataFiles();
    for (const auto& c : cases)
    {
        int nStatus = RunQuillbox([&](CRuntime&)
                                  { CopyHostToMachine(Host("new.bin"), u"C:\\DOCS\\Doc.txt"); },
                                  c.pszPoint);
        ASSERT_TRUE(Killed(nStatus)) << c.pszPoint << " was never reached";
        std::map<std::string, std::string> documents = Documents();
        EXPECT_EQ(documents["C:\\DOCS\\Doc.txt"], c.bNewAfter ? strNew : strOld) << c.pszPoint;
        EXPECT_EQ(documents.size(), 4u) << c.pszPoint; // the three samples besides
        EXPECT_EQ(DataFiles(), nDataFiles) << c.pszPoint << ": what the crash left is gone";
        EXPECT_EQ(IntegrityOfTheStore(), "ok") << c.pszPoint;
        if (c.bNewAfter)
        {
            // Put the old one back for the next point.
            ASSERT_TRUE(Ended(RunQuillbox(
                [&](CRuntime&) { CopyHostToMachine(Host("old.txt"), u"C:\\DOCS\\Doc.txt"); })));
        }
    }
}

TEST_F(QuillboxCrashTest, KillDuringAFirstRunOrAnImportLeavesNothingHalfWritten)
{
    // A first run killed as its samples are being placed: the next start places them all.
    ASSERT_TRUE(Killed(RunQuillbox([](CRuntime&) {}, "add-files-commit")));
    std::map<std::string, std::string> documents = Documents();
    ASSERT_EQ(documents.size(), 3u);
    for (const auto& document : documents)
        EXPECT_GT(document.second.size(), 40u) << document.first << " is not whole";
    EXPECT_EQ(documents["C:\\DOCS\\Recipes\\Pancakes.txt"].rfind("2 eggs", 0), 0u);

    // An import killed part way through a new file: the file is not there, rather than a part.
    std::ofstream(Host("new.bin"), std::ios::binary) << std::string(100000, 'n');
    ASSERT_TRUE(Killed(RunQuillbox(
        [&](CRuntime&) { CopyHostToMachine(Host("new.bin"), u"C:\\DOCS\\Imported.bin"); },
        "copy-chunk")));
    documents = Documents();
    EXPECT_EQ(documents.count("C:\\DOCS\\Imported.bin"), 0u);
    EXPECT_EQ(documents.size(), 3u);
    EXPECT_EQ(IntegrityOfTheStore(), "ok");
}

TEST_F(QuillboxCrashTest, RandomKillsOfACreateWriteRenameLoopLoseNothingReportedDone)
{
    // Reported through a pipe: the kind of step, the file's number, the version written, and
    // when (monotonic nanoseconds) it was done.
    struct STEP
    {
        // 'C' created F<n> whole, 'R' renamed it to G<n>, 'W' rewrote G<n>; 'E' a step failed
        // (nVersion holds the error)
        char cKind;
        int nFile;
        int nVersion;
        long long llWhen;
    };
    auto contents = [](int nFile, int nVersion)
    { return "file " + std::to_string(nFile) + " version " + std::to_string(nVersion) + "\r\n"; };
    std::mt19937 random(20240917);
    // Two rounds, each killed at a random moment well past its first second (the seed is fixed, so
    // a failure comes back the same way).
    for (int nRound = 0; nRound < 2; nRound++)
    {
        int afd[2];
        ASSERT_EQ(::pipe(afd), 0);
        pid_t pid = 0;
        RunQuillbox(
            [&](CRuntime&)
            {
                ::close(afd[0]);
                auto report = [&](char cKind, int nFile, int nVersion)
                {
                    STEP step = {cKind, nFile, nVersion, MonotonicNs()};
                    if (::write(afd[1], &step, sizeof(step)) != ssize_t(sizeof(step)))
                        ::_exit(4);
                };
                auto write = [&](const WString& strPath, const std::string& strText, DWORD dwHow)
                {
                    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, dwHow,
                                               FILE_ATTRIBUTE_NORMAL, nullptr);
                    DWORD cb = 0;
                    bool bOk =
                        hFile != INVALID_HANDLE_VALUE &&
                        WriteFile(hFile, strText.data(), DWORD(strText.size()), &cb, nullptr) &&
                        cb == strText.size();
                    return CloseHandle(hFile) && bOk;
                };
                for (int n = nRound * 100000;; n++)
                {
                    WString strF = u"C:\\DOCS\\F" + FromUtf8(std::to_string(n)) + u".TXT";
                    WString strG = u"C:\\DOCS\\G" + FromUtf8(std::to_string(n)) + u".TXT";
                    auto fail = [&]
                    {
                        report('E', n, int(GetLastError()));
                        ::_exit(5);
                    };
                    if (!write(strF, contents(n, 1), CREATE_NEW))
                        fail();
                    report('C', n, 1);
                    if (!MoveFileW(strF.c_str(), strG.c_str()))
                        fail();
                    report('R', n, 1);
                    if (n % 3 == 0)
                    {
                        if (!write(strG, contents(n, 2), CREATE_ALWAYS))
                            fail();
                        report('W', n, 2);
                    }
                }
            },
            nullptr, &pid);
        ::close(afd[1]);
        // Timed from the first step, however long the start took.
        std::vector<STEP> steps;
        long long llStart = MonotonicNs();
        while (steps.empty() && MonotonicNs() - llStart < 30000000000ll)
        {
            struct pollfd wait = {afd[0], POLLIN, 0};
            STEP step;
            if (::poll(&wait, 1, 5) == 1 &&
                ::read(afd[0], &step, sizeof(step)) == ssize_t(sizeof(step)))
                steps.push_back(step);
        }
        ASSERT_FALSE(steps.empty()) << "round " << nRound << ": no step was ever done";
        llStart = steps[0].llWhen;
        int nDelayMs = std::uniform_int_distribution<int>(1150, 1450)(random);
        // Read the reports until the moment of the kill, then kill: what is reported by then
        // was done by then.
        while (MonotonicNs() - llStart < nDelayMs * 1000000ll)
        {
            struct pollfd wait = {afd[0], POLLIN, 0};
            if (::poll(&wait, 1, 5) == 1)
            {
                STEP step;
                if (::read(afd[0], &step, sizeof(step)) == ssize_t(sizeof(step)))
                    steps.push_back(step);
            }
        }
        long long llKill = MonotonicNs();
        ::kill(pid, SIGKILL);
        int nStatus = Wait(pid);
        for (const STEP& step : steps)
            ASSERT_NE(step.cKind, 'E') << "round " << nRound << ": a step on file " << step.nFile
                                       << " failed: " << ErrorText(DWORD(step.nVersion));
        ASSERT_TRUE(Killed(nStatus)) << "round " << nRound << ": the loop ended early";
        ::close(afd[0]);

        std::map<std::string, std::string> documents = Documents();
        EXPECT_EQ(IntegrityOfTheStore(), "ok") << "round " << nRound;
        // What must be there: the state after every step done a second before the kill.
        std::map<int, std::pair<char, int>> settled; // file -> (last kind, version)
        for (const STEP& step : steps)
            if (step.llWhen < llKill - 1000000000ll)
                settled[step.nFile] = {step.cKind, step.nVersion};
        ASSERT_FALSE(settled.empty()) << "round " << nRound << ": nothing older than a second";
        for (const auto& file : settled)
        {
            std::string strG = "C:\\DOCS\\G" + std::to_string(file.first) + ".TXT";
            std::string strF = "C:\\DOCS\\F" + std::to_string(file.first) + ".TXT";
            if (file.second.first == 'C')
            {
                // Created: there, under one of its two names (the rename may have come after,
                // and the rewrite of every third file after the rename).
                std::string strWhere = documents.count(strF) ? strF : strG;
                bool bRewritten = strWhere == strG && file.first % 3 == 0 &&
                                  documents[strWhere] == contents(file.first, 2);
                if (!bRewritten)
                {
                    EXPECT_EQ(documents[strWhere], contents(file.first, 1)) << strWhere;
                }
                continue;
            }
            EXPECT_EQ(documents.count(strF), 0u) << strF << " was renamed";
            if (file.second.first == 'W')
            {
                EXPECT_EQ(documents[strG], contents(file.first, 2)) << strG;
            }
            else
            {
                EXPECT_TRUE(documents[strG] == contents(file.first, 1) ||
                            documents[strG] == contents(file.first, 2))
                    << strG << ": " << documents[strG];
            }
        }
        // And whatever else is there is whole: one of the versions written.
        for (const auto& document : documents)
        {
            if (document.first.rfind("C:\\DOCS\\F", 0) != 0 &&
                document.first.rfind("C:\\DOCS\\G", 0) != 0)
                continue;
            int nFile = std::stoi(document.first.substr(9));
            EXPECT_TRUE(document.second == contents(nFile, 1) ||
                        document.second == contents(nFile, 2))
                << document.first << " holds " << document.second;
        }
    }
}
