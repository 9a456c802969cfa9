// Events and waits of the ring-3 API: auto and manual reset, named events shared between
// processes, APCs run only in alertable waits and only on the thread they were queued to, and an
// event that outlives a closed handle while a thread waits for it.
#include "Win32Fixture.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace win32test
{
namespace
{

// Drives events, waits and APCs through the API and checks both the returned codes and the last
// error. Threads that a test starts call BindThread before their first API call and UnbindThread
// before they end, and that binding decides whose handles they use. The APC tests share the log
// s_ran: each clears it, queues RecordApc with a number, and then reads which number ran on which
// thread. Several waits have no time limit, so a lost signal shows as a hang rather than a failed
// check.
class SyncTest : public Win32Test
{
};

// Guards s_ran, since an APC may append on a waiting thread while the test thread polls RanCount.
// Tests touch s_ran without it only where no APC can be running: before one is queued, after a
// join, or when the test thread itself ran the APC.
std::mutex s_ranLock;
std::vector<std::pair<DWORD, DWORD>> s_ran; // (parameter, thread id)

// Takes the thread id inside the callback, so the entry shows where the APC ran and not where it
// was queued.
void RecordApc(DWORD dwParam)
{
    std::lock_guard<std::mutex> guard(s_ranLock);
    s_ran.emplace_back(dwParam, GetCurrentThreadId());
}

size_t RanCount()
{
    std::lock_guard<std::mutex> guard(s_ranLock);
    return s_ran.size();
}

// QueueApc takes the callback as a 32-bit value, so the cast keeps the whole address only where
// code lies below 4 GiB, as in a 32-bit build.
DWORD ApcAddress()
{
    return (DWORD) (uintptr_t) &RecordApc;
}

TEST_F(SyncTest, AutoAndManualResetEvents)
{
    // Unnamed events leave the last error alone, so the marker must survive both calls.
    SetLastError(MARKER);
    HANDLE hAuto = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE hManual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(hAuto, nullptr);
    ASSERT_NE(hManual, nullptr);
    EXPECT_EQ(GetLastError(), MARKER);
    // The order matters: each row relies on the state the rows before it left. The second wait on
    // hAuto takes the signal, which is why the third times out.
    struct
    {
        const char* what;
        HANDLE h;
        int action; // 0 wait, 1 set, 2 reset
        DWORD result;
    } steps[] = {
        {"auto starts clear", hAuto, 0, WAIT_TIMEOUT},
        {"auto set", hAuto, 1, TRUE},
        {"auto wait takes the signal", hAuto, 0, WAIT_OBJECT_0},
        {"auto is clear again", hAuto, 0, WAIT_TIMEOUT},
        {"manual starts set", hManual, 0, WAIT_OBJECT_0},
        {"manual stays set", hManual, 0, WAIT_OBJECT_0},
        {"manual reset", hManual, 2, TRUE},
        {"manual is clear", hManual, 0, WAIT_TIMEOUT},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.what);
        SetLastError(MARKER);
        DWORD result = s.action == 0   ? WaitForSingleObjectEx(s.h, 0, FALSE)
                       : s.action == 1 ? (DWORD) SetEvent(s.h)
                                       : (DWORD) ResetEvent(s.h);
        EXPECT_EQ(result, s.result);
        EXPECT_EQ(GetLastError(), MARKER);
    }
    // Another thread's SetEvent ends a wait without a time limit.
    std::thread setter(
        [&]
        {
            M().BindThread(m_process);
            SetEvent(hAuto);
            M().UnbindThread();
        });
    // The table left hAuto clear, so only the setter can end this wait. The signal stays until a
    // wait takes it, so SetEvent may just as well run first.
    EXPECT_EQ(WaitForSingleObject(hAuto, INFINITE), WAIT_OBJECT_0);
    setter.join();

    // Only events are waited for.
    MakeFile(u"C:\\f.txt", "f");
    HANDLE hFile = CreateFileW(u"C:\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Three kinds of bad handle: an open one of another kind, null, and a number that no call here
    // returned.
    for (HANDLE h : {hFile, (HANDLE) nullptr, (HANDLE) 0x4321})
    {
        SetLastError(MARKER);
        EXPECT_EQ(WaitForSingleObjectEx(h, 0, TRUE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    }
    EXPECT_TRUE(CloseHandle(hFile));
    EXPECT_TRUE(CloseHandle(hAuto));
    EXPECT_TRUE(CloseHandle(hManual));
}

TEST_F(SyncTest, NamedEventsAreSharedBetweenProcesses)
{
    SetLastError(MARKER);
    HANDLE hMine = CreateEventW(nullptr, TRUE, FALSE, u"Quill.Test.Event");
    ASSERT_NE(hMine, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) NO_ERROR);
    machine::Process* pOther = M().CreateProcess("other");
    DWORD otherError = 0;
    std::thread other(
        [&]
        {
            // Binding to pOther makes hTheirs a handle of the other process, so only the name
            // connects it with hMine.
            M().BindThread(pOther);
            HANDLE hTheirs = CreateEventW(nullptr, TRUE, FALSE, u"Quill.Test.Event");
            // Read at once, before SetEvent and CloseHandle get a chance to change it.
            otherError = GetLastError();
            SetEvent(hTheirs);
            CloseHandle(hTheirs);
            M().UnbindThread();
        });
    other.join();
    EXPECT_EQ(otherError, (DWORD) ERROR_ALREADY_EXISTS);
    // Manual reset keeps the signal after the other process has closed its handle.
    EXPECT_EQ(WaitForSingleObjectEx(hMine, 0, FALSE), WAIT_OBJECT_0);
    // Names are case-sensitive: this is another event.
    HANDLE hOtherName = CreateEventW(nullptr, TRUE, FALSE, u"quill.test.event");
    EXPECT_EQ(GetLastError(), (DWORD) NO_ERROR);
    EXPECT_EQ(WaitForSingleObjectEx(hOtherName, 0, FALSE), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(hOtherName));
    EXPECT_TRUE(CloseHandle(hMine));
    // With every handle closed the name is free for a new event.
    HANDLE hNew = CreateEventW(nullptr, TRUE, FALSE, u"Quill.Test.Event");
    EXPECT_EQ(GetLastError(), (DWORD) NO_ERROR);
    // The old event was left set, so a timeout proves that this one is a new object.
    EXPECT_EQ(WaitForSingleObjectEx(hNew, 0, FALSE), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(hNew));
}

TEST_F(SyncTest, ApcsRunOnlyInAlertableWaits)
{
    s_ran.clear();
    machine::Thread* pSelf = M().CurrentThread();
    HANDLE hSet = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE hClear = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The APC stays pending through the five calls below, none of which is alertable, whether they
    // time out, succeed or just sleep.
    M().QueueApc(pSelf, ApcAddress(), 7);
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(WaitForSingleObjectEx(hSet, 0, FALSE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObjectEx(hClear, 0, FALSE), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(hClear, 0), WAIT_TIMEOUT);
    Sleep(0);
    EXPECT_EQ(RanCount(), 0u);

    // Even a sleep of zero length runs the pending APC, and reports that instead of 0.
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    ASSERT_EQ(RanCount(), 1u);
    EXPECT_EQ(s_ran[0].first, 7u);
    EXPECT_EQ(s_ran[0].second, GetCurrentThreadId());
    // Nothing is left to run.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);

    M().QueueApc(pSelf, ApcAddress(), 8);
    // hClear is never set, so only the APC can end this wait.
    EXPECT_EQ(WaitForSingleObjectEx(hClear, INFINITE, TRUE), WAIT_IO_COMPLETION);
    ASSERT_EQ(RanCount(), 2u);
    EXPECT_EQ(s_ran[1].first, 8u);
    EXPECT_TRUE(CloseHandle(hSet));
    EXPECT_TRUE(CloseHandle(hClear));
}

TEST_F(SyncTest, ApcsRunOnTheThreadTheyWereQueuedTo)
{
    s_ran.clear();
    // Manual reset, so that one SetEvent releases both waiters.
    HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Waiter
    {
        std::thread thread;
        // Atomic because the test thread polls it while the waiter starts. The plain fields below
        // are read only after the join.
        std::atomic<machine::Thread*> pThread{nullptr};
        DWORD id = 0;
        std::vector<DWORD> results;
    } waiters[2];
    for (Waiter& w : waiters)
    {
        w.thread = std::thread(
            [&]
            {
                w.pThread = M().BindThread(m_process);
                w.id = GetCurrentThreadId();
                for (;;)
                {
                    // An APC ends the wait without the event being set, so the thread waits again
                    // until hStop itself is signalled.
                    DWORD result = WaitForSingleObjectEx(hStop, INFINITE, TRUE);
                    w.results.push_back(result);
                    if (result != WAIT_IO_COMPLETION)
                        break;
                }
                M().UnbindThread();
            });
    }
    while (!waiters[0].pThread || !waiters[1].pThread)
        std::this_thread::yield();
    M().QueueApc(waiters[0].pThread, ApcAddress(), 42);
    // hStop must not be set before the APC has run, or waiter 0 could leave its loop without
    // WAIT_IO_COMPLETION.
    while (RanCount() == 0)
        std::this_thread::yield();
    SetEvent(hStop);
    for (Waiter& w : waiters)
        w.thread.join();
    ASSERT_EQ(s_ran.size(), 1u);
    EXPECT_EQ(s_ran[0].first, 42u);
    EXPECT_EQ(s_ran[0].second, waiters[0].id);
    EXPECT_EQ(waiters[0].results, (std::vector<DWORD>{WAIT_IO_COMPLETION, WAIT_OBJECT_0}));
    EXPECT_EQ(waiters[1].results, (std::vector<DWORD>{WAIT_OBJECT_0}));
    EXPECT_TRUE(CloseHandle(hStop));
}

TEST_F(SyncTest, AWaitOutlivesTheClosedHandle)
{
    HANDLE hWaited = CreateEventW(nullptr, TRUE, FALSE, u"Quill.Test.Outlive");
    // A second handle to the same event, found by its name, so that it can still be set once
    // hWaited is closed.
    HANDLE hSetter = CreateEventW(nullptr, TRUE, FALSE, u"Quill.Test.Outlive");
    std::atomic<machine::Thread*> pWaiter{nullptr};
    DWORD result = 0;
    std::thread waiter(
        [&]
        {
            pWaiter = M().BindThread(m_process);
            result = WaitForSingleObjectEx(hWaited, INFINITE, FALSE);
            M().UnbindThread();
        });
    // Close the handle only once the thread waits on its event.
    for (;;)
    {
        machine::Thread* p = pWaiter;
        if (p)
        {
            // The waiting thread's fields are read under its own lock. A waitEvent that is not
            // null means the thread has entered its wait and no longer needs the handle.
            std::lock_guard<std::mutex> guard(p->lock);
            if (p->waitEvent)
                break;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(CloseHandle(hWaited));
    EXPECT_TRUE(SetEvent(hSetter));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(hSetter));
}

} // namespace
} // namespace win32test
