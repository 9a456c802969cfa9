// Many threads of many processes doing file work through the ring-3 API at once: each its own
// files (create, write, seek, read back, search, delete) and all of them reading one shared
// file; afterwards nothing is left open and every byte is where it belongs.
#include "Win32Fixture.h"

#include <atomic>
#include <string>
#include <vector>

namespace win32test
{
namespace
{

// Puts many threads of several processes to work on one machine and then checks that no file or
// directory is left over. Work is the body of each stress thread and reports trouble as text
// instead of asserting, so the test thread does the checking after the joins. The threads share
// one file that they only read, and otherwise keep to a directory of their own. The second test
// lets a plain thread enter the program's process by id and leaves it a handle to use.
class ThreadsTest : public Win32Test
{
};

// Together 4 * 3 = 12 threads, each making 40 files in turn, so 480 files in all.
constexpr int PROCESSES = 4;
constexpr int THREADS_PER_PROCESS = 3;
constexpr int ROUNDS = 40;

// Widens char by char, which is right only for ASCII; the callers pass nothing else.
std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// One thread's work; returns a description of the first thing that went wrong, or "".
std::string Work(int process, int thread, const std::string& shared)
{
    // Process 2, thread 1 works in C:\P2T1. The numbers keep the directories apart, as all
    // processes see the same drive.
    std::string prefix = "P" + std::to_string(process) + "T" + std::to_string(thread);
    std::u16string dir = Wide("C:\\" + prefix);
    if (!CreateDirectoryW(dir.c_str(), nullptr))
        return prefix + ": mkdir " + std::to_string(GetLastError());
    for (int round = 0; round < ROUNDS; round++)
    {
        // Length and letter change with the round, so stale data from another round shows up:
        // round 0 writes 1000 times 'a', round 39 writes 2443 times 'n'.
        std::string content(1000 + round * 37, (char) ('a' + round % 26));
        std::u16string path = dir + Wide("\\File " + std::to_string(round) + ".dat");
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return prefix + ": create " + std::to_string(GetLastError());
        DWORD count = 0;
        if (!WriteFile(h, content.data(), (DWORD) content.size(), &count, nullptr) ||
            count != content.size())
            return prefix + ": write";
        // The write left the position at the end. Going back by the full length must land on 0,
        // which also tests a negative distance.
        if (SetFilePointer(h, -(LONG) content.size(), nullptr, FILE_END) != 0)
            return prefix + ": seek";
        std::string back(content.size(), 0);
        // A short read is caught too, because the rest of the buffer stays zero and differs from
        // the content.
        if (!ReadFile(h, &back[0], (DWORD) back.size(), &count, nullptr) || back != content)
            return prefix + ": read back";
        if (!CloseHandle(h))
            return prefix + ": close";

        // Every thread must grant FILE_SHARE_READ, or one thread's open would shut out the others.
        HANDLE hShared = CreateFileW(u"C:\\shared.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (hShared == INVALID_HANDLE_VALUE)
            return prefix + ": open shared " + std::to_string(GetLastError());
        std::string text(shared.size(), 0);
        if (!ReadFile(hShared, &text[0], (DWORD) text.size(), &count, nullptr) || text != shared)
            return prefix + ": read shared";
        CloseHandle(hShared);

        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW((dir + u"\\*.dat").c_str(), &data);
        if (hFind == INVALID_HANDLE_VALUE)
            return prefix + ": find";
        // FindFirstFileW has already delivered one match. There must be no second, since each
        // earlier round deleted its file.
        int found = 1;
        while (FindNextFileW(hFind, &data))
            found++;
        FindClose(hFind);
        if (found != 1)
            return prefix + ": found " + std::to_string(found);
        if (!DeleteFileW(path.c_str()))
            return prefix + ": delete " + std::to_string(GetLastError());
    }
    // Works only on an empty directory, so a file left by any round is reported here.
    if (!RemoveDirectoryW(dir.c_str()))
        return prefix + ": rmdir " + std::to_string(GetLastError());
    return "";
}

TEST_F(ThreadsTest, ManyThreadsOfManyProcessesAtOnce)
{
    std::string shared(5000, 's');
    // A period of 23 fits no power-of-two block size: data misplaced by 512 bytes would be off by
    // six letters.
    for (size_t i = 0; i < shared.size(); i++)
        shared[i] = (char) ('A' + i % 23);
    MakeFile(u"C:\\shared.txt", shared);

    std::vector<machine::Process*> processes;
    for (int p = 0; p < PROCESSES; p++)
        processes.push_back(M().CreateProcess("worker" + std::to_string(p)));
    // One slot per thread, sized before the threads start, so they can write without a lock.
    // Process 2, thread 1 uses slot 2 * 3 + 1 = 7.
    std::vector<std::string> failures(PROCESSES * THREADS_PER_PROCESS);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int p = 0; p < PROCESSES; p++)
    {
        for (int t = 0; t < THREADS_PER_PROCESS; t++)
        {
            threads.emplace_back(
                [&, p, t]
                {
                    M().BindThread(processes[p]);
                    // Start together, so that the first calls of a process race for its context.
                    ready++;
                    while (ready < PROCESSES * THREADS_PER_PROCESS)
                        std::this_thread::yield();
                    failures[p * THREADS_PER_PROCESS + t] = Work(p, t, shared);
                    M().UnbindThread();
                });
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_EQ(ReadHost("shared.txt"), shared);
    EXPECT_TRUE(DeleteFileW(u"C:\\shared.txt"));
    // Holds only if every thread removed its files and its directory.
    EXPECT_TRUE(std::filesystem::is_empty(m_root));
}

// A thread the program starts itself joins the program's process by id: a handle it opens is the
// program's (the test thread can use and close it), and an unknown id joins nothing.
TEST_F(ThreadsTest, AThreadJoinsTheProgramsProcessByItsId)
{
    MakeFile(u"C:\\joined.txt", "joined");
    DWORD dwProgram = GetCurrentProcessId();
    HANDLE hOpened = INVALID_HANDLE_VALUE;
    DWORD dwJoined = 0, dwUnknownError = 0, dwAfterLeaving = 0;
    // Starts as TRUE, so the check for FALSE below proves that the call refused.
    BOOL bUnknown = TRUE;
    std::thread worker(
        [&]
        {
            SetLastError(MARKER);
            bUnknown = AttachThreadToProcess(0xDEAD);
            dwUnknownError = GetLastError();
            if (AttachThreadToProcess(dwProgram))
            {
                dwJoined = GetCurrentProcessId();
                hOpened = CreateFileW(u"C:\\joined.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
                // Leaving does not close hOpened: the handle belongs to the process, and the test
                // thread reads through it below.
                DetachThreadFromProcess();
                dwAfterLeaving = GetCurrentProcessId();
            }
        });
    worker.join();
    EXPECT_FALSE(bUnknown);
    EXPECT_EQ(dwUnknownError, (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(dwJoined, dwProgram);
    EXPECT_NE(dwAfterLeaving, dwProgram);
    ASSERT_NE(hOpened, INVALID_HANDLE_VALUE);
    char text[16] = {};
    DWORD count = 0;
    // The file is shorter than the buffer, so the read succeeds with a count of 6.
    EXPECT_TRUE(ReadFile(hOpened, text, sizeof(text), &count, nullptr));
    EXPECT_EQ(std::string(text, count), "joined");
    EXPECT_TRUE(CloseHandle(hOpened));
    EXPECT_TRUE(DeleteFileW(u"C:\\joined.txt"));
}

} // namespace
} // namespace win32test
