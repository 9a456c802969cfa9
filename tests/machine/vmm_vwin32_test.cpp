// APCs and waits: an APC runs only in an alertable wait of the thread it was queued to; events
// end waits (auto-reset ones reset by the wait they end); timeouts.
#include "tests/support/MachineFixture.h"

#include "platform/vwin32.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace
{

std::mutex s_runLock;
std::vector<std::pair<DWORD, THREADHANDLE>> s_runs; // (parameter, thread it ran on)

void RecordingApc(DWORD dwParam)
{
    std::lock_guard<std::mutex> guard(s_runLock);
    s_runs.push_back(std::make_pair(dwParam, Get_Cur_Thread_Handle()));
}

DWORD RoutineAddress()
{
    return (DWORD) (uintptr_t) &RecordingApc;
}

size_t Runs()
{
    std::lock_guard<std::mutex> guard(s_runLock);
    return s_runs.size();
}

// Whether the host thread sleeps in the kernel (its state in /proc is S), as a wait does once its
// spin is over; a thread that spins runs (R).
bool IsSleeping(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t nEnd = line.rfind(')');
    return nEnd != std::string::npos && nEnd + 2 < line.size() && line[nEnd + 2] == 'S';
}

class Vwin32Test : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        std::lock_guard<std::mutex> guard(s_runLock);
        s_runs.clear();
    }
};

TEST_F(Vwin32Test, ApcRunsOnlyInAnAlertableWaitOfItsThread)
{
    std::promise<THREADHANDLE> workerHandle;
    std::promise<void> queued, mainChecked;
    machine::WaitResult nonAlertable = machine::WAIT_RESULT_OBJECT;
    machine::WaitResult alertable = machine::WAIT_RESULT_OBJECT;
    size_t nRunsAfterNonAlertable = 99;
    machine::Process* pClient = M().CreateProcess("client");
    std::thread worker(
        [&]
        {
            M().BindThread(pClient);
            workerHandle.set_value(Get_Cur_Thread_Handle());
            queued.get_future().wait();
            nonAlertable = M().Wait(nullptr, 0, false);
            nRunsAfterNonAlertable = Runs();
            mainChecked.get_future().wait();
            alertable = M().Wait(nullptr, 0xFFFFFFFF, true);
        });
    THREADHANDLE hWorker = workerHandle.get_future().get();
    _VWIN32_QueueUserApc(RoutineAddress(), 0x1234, hWorker);
    _VWIN32_QueueUserApc(RoutineAddress(), 0x5678, hWorker);
    queued.set_value();
    // Another thread's alertable wait does not run the worker's APCs.
    EXPECT_EQ(M().Wait(nullptr, 0, true), machine::WAIT_RESULT_TIMEOUT);
    EXPECT_EQ(Runs(), 0u);
    mainChecked.set_value();
    worker.join();
    EXPECT_EQ(nonAlertable, machine::WAIT_RESULT_TIMEOUT);
    EXPECT_EQ(nRunsAfterNonAlertable, 0u);
    EXPECT_EQ(alertable, machine::WAIT_RESULT_IO_COMPLETION);
    std::lock_guard<std::mutex> guard(s_runLock);
    ASSERT_EQ(s_runs.size(), 2u); // both, in the order queued
    EXPECT_EQ(s_runs[0], std::make_pair(DWORD(0x1234), hWorker));
    EXPECT_EQ(s_runs[1], std::make_pair(DWORD(0x5678), hWorker));
}

TEST_F(Vwin32Test, ApcQueuedToAWaitingThreadWakesIt)
{
    std::promise<THREADHANDLE> workerHandle;
    std::atomic<bool> bWaiting{false};
    machine::WaitResult result = machine::WAIT_RESULT_TIMEOUT;
    std::thread worker(
        [&]
        {
            workerHandle.set_value(Get_Cur_Thread_Handle());
            bWaiting = true;
            result = M().Wait(nullptr, 0xFFFFFFFF, true);
        });
    THREADHANDLE hWorker = workerHandle.get_future().get();
    while (!bWaiting)
        std::this_thread::yield();
    _VWIN32_QueueUserApc(RoutineAddress(), 7, hWorker);
    worker.join();
    EXPECT_EQ(result, machine::WAIT_RESULT_IO_COMPLETION);
    EXPECT_EQ(Runs(), 1u);
}

TEST_F(Vwin32Test, ApcToAnUnknownOrEndedThreadIsDropped)
{
    _VWIN32_QueueUserApc(RoutineAddress(), 1, 0x1000);
    EXPECT_TRUE(ConsoleHas("is not a thread; APC dropped"));
    THREADHANDLE hEnded = 0;
    std::thread([&] { hEnded = Get_Cur_Thread_Handle(); }).join();
    _VWIN32_QueueUserApc(RoutineAddress(), 2, hEnded);
    EXPECT_TRUE(ConsoleHas("has ended; APC dropped"));
    EXPECT_EQ(Runs(), 0u);
}

TEST_F(Vwin32Test, EventsEndWaitsAndAutoResetOnesResetThemselves)
{
    machine::EventObject autoReset;
    machine::EventObject manual;
    manual.manualReset = true;
    EXPECT_EQ(M().Wait(&autoReset, 0, false), machine::WAIT_RESULT_TIMEOUT);
    M().SetEvent(&autoReset);
    EXPECT_EQ(M().Wait(&autoReset, 0, false), machine::WAIT_RESULT_OBJECT);
    EXPECT_EQ(M().Wait(&autoReset, 0, false), machine::WAIT_RESULT_TIMEOUT);
    M().SetEvent(&manual);
    EXPECT_EQ(M().Wait(&manual, 0, true), machine::WAIT_RESULT_OBJECT);
    EXPECT_EQ(M().Wait(&manual, 0, false), machine::WAIT_RESULT_OBJECT);
    M().ResetEvent(&manual);
    EXPECT_EQ(M().Wait(&manual, 0, false), machine::WAIT_RESULT_TIMEOUT);
    // A signalled event ends the wait before queued APCs are run; they stay queued.
    M().SetEvent(&autoReset);
    _VWIN32_QueueUserApc(RoutineAddress(), 3, Get_Cur_Thread_Handle());
    EXPECT_EQ(M().Wait(&autoReset, 0, true), machine::WAIT_RESULT_OBJECT);
    EXPECT_EQ(Runs(), 0u);
    EXPECT_EQ(M().Wait(&autoReset, 0, true), machine::WAIT_RESULT_IO_COMPLETION);
    EXPECT_EQ(Runs(), 1u);
}

TEST_F(Vwin32Test, SetEventFromAnotherThreadWakesTheWaiterOnce)
{
    machine::EventObject event;
    std::atomic<int> nWaiting{0};
    std::atomic<int> nObject{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back(
            [&]
            {
                nWaiting++;
                if (M().Wait(&event, 0xFFFFFFFF, false) == machine::WAIT_RESULT_OBJECT)
                    nObject++;
            });
    while (nWaiting < 3)
        std::this_thread::yield();
    // Each signal of an auto-reset event releases exactly one waiter.
    for (int i = 1; i <= 3; i++)
    {
        M().SetEvent(&event);
        while (nObject < i)
            std::this_thread::yield();
    }
    for (auto& thread : waiters)
        thread.join();
    EXPECT_EQ(nObject.load(), 3);
    EXPECT_FALSE(event.signaled.load());
}

// A wait that something can end spins briefly before it sleeps; what ends it once it sleeps
// must still wake it: an APC, its event, its thread's end, for a wait without a time limit and
// for one with a limit far away.
TEST_F(Vwin32Test, AWaitThatSpunAndThenSleptIsStillWoken)
{
    enum WAKER
    {
        BY_APC,
        BY_EVENT,
        BY_END_OF_ITS_PROCESS,
    };
    struct CASE
    {
        WAKER waker;
        DWORD ms;
        bool alertable;
        machine::WaitResult expected;
    } cases[] = {
        {BY_APC, 0xFFFFFFFF, true, machine::WAIT_RESULT_IO_COMPLETION},
        {BY_APC, 600000, true, machine::WAIT_RESULT_IO_COMPLETION},
        {BY_EVENT, 0xFFFFFFFF, false, machine::WAIT_RESULT_OBJECT},
        {BY_EVENT, 600000, true, machine::WAIT_RESULT_OBJECT},
        {BY_END_OF_ITS_PROCESS, 0xFFFFFFFF, true, machine::WAIT_RESULT_FAILED},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "waker " << c.waker << ", " << c.ms << " ms");
        {
            std::lock_guard<std::mutex> guard(s_runLock);
            s_runs.clear();
        }
        machine::EventObject event;
        machine::Process* pProcess = M().CreateProcess("waiter");
        std::atomic<long> tid{0};
        std::atomic<THREADHANDLE> hWaiter{0};
        machine::WaitResult result = machine::WAIT_RESULT_TIMEOUT;
        std::thread waiter(
            [&]
            {
                M().BindThread(pProcess);
                // A wait that ended at once: the next one is of a thread that spins first.
                M().Wait(nullptr, 0, true);
                hWaiter = Get_Cur_Thread_Handle();
                tid = syscall(SYS_gettid);
                result = M().Wait(c.waker == BY_APC ? nullptr : &event, c.ms, c.alertable);
            });
        // Once it sleeps it has spun in vain; a bound that is no measurement.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((tid == 0 || !IsSleeping(tid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(IsSleeping(tid));
        switch (c.waker)
        {
        case BY_APC:
            _VWIN32_QueueUserApc(RoutineAddress(), 9, hWaiter);
            break;
        case BY_EVENT:
            M().SetEvent(&event);
            break;
        case BY_END_OF_ITS_PROCESS:
            M().EndProcess(pProcess);
            break;
        }
        waiter.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(Runs(), c.waker == BY_APC ? 1u : 0u);
        EXPECT_EQ(event.signaled.load(), false) << "the auto-reset event is the wait's";
    }
}

TEST_F(Vwin32Test, TimedWaitWithNothingToWaitForTimesOut)
{
    EXPECT_EQ(M().Wait(nullptr, 1, true), machine::WAIT_RESULT_TIMEOUT);
    machine::EventObject event;
    EXPECT_EQ(M().Wait(&event, 1, false), machine::WAIT_RESULT_TIMEOUT);
}

} // namespace
