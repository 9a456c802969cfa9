// Scheduled events and yielding: IFSMgr_SchedEvent queues an event record, and the next thread
// that yields runs it (Windows 95 runs events at its next event-processing point); the machine's
// event thread runs one that no thread took within a moment, and tells the devices of every
// thread that ends. IFSMgr_Yield spins briefly, then waits without burning a core for the
// machine-wide progress counter that every delivered event and DeviceIoControl advances.
#include "MachineCore.h"

#include "../platform/ifs.h"
#include "../platform/vmm.h"

namespace machine
{

namespace
{

using Clock = std::chrono::steady_clock;

// How long a yield may sleep before it looks again: short, because the thing waited for (a
// state word written by another thread) does not always advance the progress counter.
const std::chrono::milliseconds YIELD_SLEEP(2);
// A yield spins on the counter before it sleeps, about as long as the thread's recent yields
// waited (SpinFor): an answer that comes within it (a client that serves a command from its
// store) is seen without a sleep and a wake-up. A yield that follows one that slept in vain
// spins only briefly, so a sender whose client takes long spends little of each sleep's length
// awake.
const std::chrono::microseconds YIELD_SPIN_AFTER_SLEEP(5);
// An event that no yielding thread has taken after this long is run by the event thread. Every
// sender yields right after it schedules its event, so only a sender kept from running (a loaded
// host preempts threads for milliseconds) leaves one this long: its event then still runs at its
// own next yield, as on Windows 95, unless the pause is longer than this.
const std::chrono::milliseconds EVENT_GRACE(20);
// While events keep coming the event thread looks at the queue this often, instead of being
// woken for each one; after this long without an event it sleeps until the next. An event it
// finds still waits out its grace from when it was queued, so any watch shorter than the grace
// runs a left event as early; a longer one wakes the thread (and its core) less often.
const std::chrono::milliseconds EVENT_WATCH(5);
const std::chrono::milliseconds EVENT_WATCH_IDLE(20);

// Runs one event and counts it as progress.
void RunEvent(Machine& m, IFSMGR_EVENT* pEvent)
{
    if (pEvent->ev_handler)
        pEvent->ev_handler(pEvent);
    else
        ConsolePrintf("IFSMgr_SchedEvent: event %p has no handler; skipped\n", (void*) pEvent);
    m.AdvanceProgress();
}

// Takes the oldest event off the queue; null when none is there.
IFSMGR_EVENT* TakeEvent(Machine::Impl& core)
{
    std::lock_guard<std::mutex> guard(core.eventLock);
    if (core.events.empty() || core.stopEvents)
        return nullptr;
    IFSMGR_EVENT* pEvent = core.events.front().pEvent;
    core.events.pop_front();
    core.eventsPending.fetch_sub(1, std::memory_order_relaxed);
    return pEvent;
}

void EventLoop(Machine::Impl* pCore)
{
    Machine& m = Machine::Current();
    m.CurrentThread(); // the event thread is a thread of the system process
    for (;;)
    {
        IFSMGR_EVENT* pEvent = nullptr;
        Thread* pEnded = nullptr;
        {
            std::unique_lock<std::mutex> lock(pCore->eventLock);
            for (;;)
            {
                if (pCore->stopEvents)
                    return;
                // The end of a thread goes first: an event queued after it may be for that thread.
                if (!pCore->endedThreads.empty())
                {
                    pEnded = pCore->endedThreads.front();
                    pCore->endedThreads.pop_front();
                    break;
                }
                Clock::time_point now = Clock::now();
                if (!pCore->events.empty())
                {
                    Clock::time_point due = pCore->events.front().queued + EVENT_GRACE;
                    if (now >= due)
                    {
                        pEvent = pCore->events.front().pEvent;
                        pCore->events.pop_front();
                        pCore->eventsPending.fetch_sub(1, std::memory_order_relaxed);
                        break;
                    }
                    pCore->eventThreadWatching = true;
                    pCore->eventQueued.wait_until(lock, due);
                }
                else if (pCore->eventThreadWatching &&
                         now - pCore->lastEventQueued < EVENT_WATCH_IDLE)
                    pCore->eventQueued.wait_for(lock, EVENT_WATCH);
                else
                {
                    pCore->eventThreadWatching = false;
                    pCore->eventQueued.wait(lock);
                }
            }
        }
        if (pEnded)
        {
            SendToLoadedDevices(*pCore, Destroy_Thread, (DWORD) (uintptr_t) pEnded);
            {
                std::lock_guard<std::mutex> guard(pCore->eventLock);
                pCore->endsDelivered++;
            }
            pCore->endsDone.notify_all();
            m.AdvanceProgress();
        }
        else
            RunEvent(m, pEvent);
    }
}

} // namespace

void EventsBoot(Machine::Impl& core)
{
    MACHINE_ATOMIC_WORD(core.eventsPending);
    core.eventThread = std::thread(EventLoop, &core);
}

void EventsTeardown(Machine::Impl& core)
{
    {
        std::lock_guard<std::mutex> guard(core.eventLock);
        core.stopEvents = true;
        // Events still queued are dropped: their senders are gone with the machine; so are the
        // ends of threads, which the devices hear of as the system stops.
        core.events.clear();
        core.eventsPending.store(0);
        core.endedThreads.clear();
    }
    core.eventQueued.notify_all();
    core.endsDone.notify_all();
    if (core.eventThread.joinable())
        core.eventThread.join();
}

void Machine::ScheduleEvent(IFSMGR_EVENT* pEvent)
{
    if (!pEvent)
    {
        ConsolePrintf("IFSMgr_SchedEvent: null event record; ignored\n");
        return;
    }
    bool bWake = false;
    {
        std::lock_guard<std::mutex> guard(m_impl->eventLock);
        if (m_impl->stopEvents)
            return;
        Clock::time_point now = Clock::now();
        m_impl->events.push_back(QueuedEvent{pEvent, now});
        m_impl->eventsPending.fetch_add(1, std::memory_order_release);
        m_impl->lastEventQueued = now;
        // A watching event thread will look by itself; a sleeping one must learn of the event in
        // case no thread yields to run it.
        bWake = !m_impl->eventThreadWatching;
        m_impl->eventThreadWatching = true;
    }
    if (bWake)
        m_impl->eventQueued.notify_one();
}

void Machine::AdvanceProgress()
{
    Impl& core = *m_impl;
    // What was done before the advance is seen by a yield that sees the advance, whether it
    // spun on the counter or slept for it.
    MACHINE_HAPPENS_BEFORE(&core.progress);
    core.progress.fetch_add(1);
    if (core.progressWaiters.load() > 0)
    {
        // Taking the lock orders this against a waiter between its check and its sleep.
        {
            std::lock_guard<std::mutex> guard(core.progressLock);
        }
        core.progressMade.notify_all();
    }
}

void Machine::FlushDeviceMessages()
{
    Impl& core = *m_impl;
    std::unique_lock<std::mutex> lock(core.eventLock);
    unsigned long long target = core.endsQueued;
    core.endsDone.wait(lock, [&] { return core.stopEvents || core.endsDelivered >= target; });
}

unsigned long long Machine::ProgressCount() const
{
    return m_impl->progress.load();
}

void Machine::WaitForProgress()
{
    Impl& core = *m_impl;
    Thread* pSelf = CurrentThread();
    // This is an event-processing point: what is queued runs here, in order, before the wait.
    while (core.eventsPending.load(std::memory_order_acquire) != 0)
    {
        IFSMGR_EVENT* pEvent = TakeEvent(core);
        if (!pEvent)
            break;
        RunEvent(*this, pEvent);
    }
    // Progress since this thread's last yield means the caller has something new to look at.
    unsigned long long seen = pSelf->progressSeen;
    unsigned long long now = core.progress.load();
    Clock::time_point start;
    if (now == seen)
    {
        start = Clock::now();
        Clock::time_point spinEnd =
            start +
            (pSelf->lastYieldSlept ? YIELD_SPIN_AFTER_SLEEP : SpinFor(pSelf->yieldSpinBasis));
        SpinUntil(spinEnd,
                  [&]
                  {
                      now = core.progress.load();
                      return now != seen;
                  });
    }
    pSelf->lastYieldSlept = false;
    if (now == seen)
    {
        core.progressWaiters.fetch_add(1);
        {
            std::unique_lock<std::mutex> lock(core.progressLock);
            core.progressMade.wait_for(lock, YIELD_SLEEP,
                                       [&] { return core.progress.load() != seen; });
        }
        core.progressWaiters.fetch_sub(1);
        now = core.progress.load();
        pSelf->lastYieldSlept = now == seen;
    }
    if (now != seen)
    {
        MACHINE_HAPPENS_AFTER(&core.progress);
        // Progress at once says nothing of how long answers take; a yield that waited for it
        // does, and one that slept in vain has its successor's short spin instead.
        if (start != Clock::time_point())
            pSelf->yieldSpinBasis = LearnSpin(
                pSelf->yieldSpinBasis,
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                    .count());
    }
    pSelf->progressSeen = now;
}

} // namespace machine

extern "C" VOID IFSMgr_SchedEvent(IFSMGR_EVENT* pEvent, DWORD)
{
    // The time is always 0 for the callers of this system: run as soon as possible.
    machine::Machine::Current().ScheduleEvent(pEvent);
}

extern "C" VOID IFSMgr_Yield(void)
{
    machine::Machine::Current().WaitForProgress();
}
