// Scheduled events and yield: an event's handler runs on the next thread that yields (its next
// event-processing point), or on the machine's event thread when no thread yields soon; and a
// sender that yields until the handler's work is done gets to see it.
#include "tests/support/MachineFixture.h"

#include "platform/ifs.h"
#include "platform/vwin32.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

// A sender's record with the event at its start, as the driver embeds it.
struct SIGNAL_EVENT
{
    IFSMGR_EVENT event;
    std::atomic<int> nRuns{0};
    THREADHANDLE hRanOn = 0;
    std::atomic<bool> bDone{false};
};

DWORD SignalHandler(IFSMGR_EVENT* pEvent)
{
    SIGNAL_EVENT* pSignal = reinterpret_cast<SIGNAL_EVENT*>(pEvent);
    pSignal->hRanOn = Get_Cur_Thread_Handle();
    pSignal->nRuns++;
    pSignal->bDone = true;
    return 0;
}

class EventsTest : public MachineTest
{
};

TEST_F(EventsTest, HandlerRunsOnTheThreadThatYieldsNext)
{
    SIGNAL_EVENT signal;
    signal.event = IFSMGR_EVENT();
    signal.event.ev_handler = SignalHandler;
    IFSMgr_SchedEvent(&signal.event, 0);
    // The first yield is the sender's event-processing point: the handler has run when it returns.
    IFSMgr_Yield();
    EXPECT_TRUE(signal.bDone.load());
    EXPECT_EQ(signal.nRuns.load(), 1);
    EXPECT_EQ(signal.hRanOn, Get_Cur_Thread_Handle());
    // The same record may be scheduled again once its handler has run.
    signal.bDone = false;
    IFSMgr_SchedEvent(&signal.event, 0);
    while (!signal.bDone)
        IFSMgr_Yield();
    EXPECT_EQ(signal.nRuns.load(), 2);
}

TEST_F(EventsTest, AnEventNoThreadYieldsForRunsOnTheEventThread)
{
    SIGNAL_EVENT signal;
    signal.event = IFSMGR_EVENT();
    signal.event.ev_handler = SignalHandler;
    IFSMgr_SchedEvent(&signal.event, 0);
    // No yield here: the handler must run all the same, within a bound that is no measurement.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!signal.bDone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(signal.bDone.load());
    EXPECT_EQ(signal.nRuns.load(), 1);
    EXPECT_NE(signal.hRanOn, Get_Cur_Thread_Handle());
    // The event thread is a thread of the system process.
    EXPECT_EQ(((machine::Thread*) (uintptr_t) signal.hRanOn)->process, M().SystemProcess());
}

TEST_F(EventsTest, YieldReturnsToASenderWhoseClientMadeProgress)
{
    // A client thread answers after the sender started yielding, as Notify does: it writes the
    // state word and completes a DeviceIoControl, which advances progress.
    std::atomic<DWORD> dwState{10};
    std::atomic<bool> bSenderYielding{false};
    std::thread client(
        [&]
        {
            while (!bSenderYielding)
                std::this_thread::yield();
            dwState = 0;
            DIOCPARAMETERS params = {};
            M().DeviceIoControl("NOSUCHDV", &params); // completes (refused) and advances progress
        });
    int nYields = 0;
    while (dwState != 0)
    {
        bSenderYielding = true;
        IFSMgr_Yield();
        nYields++;
    }
    client.join();
    EXPECT_GE(nYields, 1);
}

TEST_F(EventsTest, EveryDeviceIoControlAndDeliveredEventAdvancesProgress)
{
    unsigned long long before = M().ProgressCount();
    DIOCPARAMETERS params = {};
    M().DeviceIoControl("NOSUCHDV", &params); // refused calls complete too
    EXPECT_EQ(M().ProgressCount(), before + 1);
    SIGNAL_EVENT signal;
    signal.event = IFSMGR_EVENT();
    signal.event.ev_handler = SignalHandler;
    IFSMgr_SchedEvent(&signal.event, 0);
    while (M().ProgressCount() < before + 2)
        IFSMgr_Yield();
    EXPECT_TRUE(signal.bDone.load()); // progress comes after the handler has run
}

TEST_F(EventsTest, NullEventOrHandlerIsReported)
{
    IFSMgr_SchedEvent(nullptr, 0);
    EXPECT_TRUE(ConsoleHas("IFSMgr_SchedEvent: null event record; ignored"));
    SIGNAL_EVENT noHandler;
    noHandler.event = IFSMGR_EVENT();
    IFSMgr_SchedEvent(&noHandler.event, 0);
    SIGNAL_EVENT after;
    after.event = IFSMGR_EVENT();
    after.event.ev_handler = SignalHandler;
    IFSMgr_SchedEvent(&after.event, 0); // events run in order: this one runs after the bad one
    while (!after.bDone)
        IFSMgr_Yield();
    EXPECT_TRUE(ConsoleHas("has no handler; skipped"));
}

} // namespace
