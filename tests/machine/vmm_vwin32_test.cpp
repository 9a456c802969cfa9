// APCs and waits: an APC runs only in an alertable wait of the thread it was queued to; events
// end waits (auto-reset ones reset by the wait they end); timeouts.
#include "tests/support/MachineFixture.h"

#include "platform/vwin32.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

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

TEST_F(Vwin32Test, TimedWaitWithNothingToWaitForTimesOut)
{
    EXPECT_EQ(M().Wait(nullptr, 1, true), machine::WAIT_RESULT_TIMEOUT);
    machine::EventObject event;
    EXPECT_EQ(M().Wait(&event, 1, false), machine::WAIT_RESULT_TIMEOUT);
}

} // namespace
