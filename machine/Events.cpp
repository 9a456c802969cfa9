// Scheduled events and yielding: IFSMgr_SchedEvent queues an event record for the machine's
// event thread, which runs its handler promptly (and tells the devices of every thread that ends);
// IFSMgr_Yield waits, without burning a core, for the machine-wide progress counter that every
// delivered event and DeviceIoControl advances.
#include "MachineCore.h"

#include "../platform/ifs.h"
#include "../platform/vmm.h"

#include <chrono>

namespace machine
{

namespace
{

// How long a yield may sleep before it looks again: short, because the thing waited for (a
// state word written by another thread) does not always advance the progress counter.
const std::chrono::milliseconds YIELD_SLEEP(2);
// Polls of the counter before a yield goes to sleep: a quick answer is caught without a sleep.
const int YIELD_SPINS = 200;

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
            pCore->eventQueued.wait(lock,
                                    [&] {
                                        return pCore->stopEvents || !pCore->events.empty() ||
                                               !pCore->endedThreads.empty();
                                    });
            if (pCore->stopEvents)
                return;
            // The end of a thread goes first: an event queued after it may be for that thread.
            if (!pCore->endedThreads.empty())
            {
                pEnded = pCore->endedThreads.front();
                pCore->endedThreads.pop_front();
            }
            else
            {
                pEvent = pCore->events.front();
                pCore->events.pop_front();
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
        }
        else if (pEvent->ev_handler)
            pEvent->ev_handler(pEvent);
        else
            ConsolePrintf("IFSMgr_SchedEvent: event %p has no handler; skipped\n", (void*) pEvent);
        m.AdvanceProgress();
    }
}

} // namespace

void EventsBoot(Machine::Impl& core)
{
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
    {
        std::lock_guard<std::mutex> guard(m_impl->eventLock);
        if (m_impl->stopEvents)
            return;
        m_impl->events.push_back(pEvent);
    }
    m_impl->eventQueued.notify_one();
}

void Machine::AdvanceProgress()
{
    Impl& core = *m_impl;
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
    // Progress since this thread's last yield means the caller has something new to look at.
    unsigned long long seen = pSelf->progressSeen;
    unsigned long long now = core.progress.load();
    for (int i = 0; now == seen && i < YIELD_SPINS; i++)
    {
        __builtin_ia32_pause();
        now = core.progress.load();
    }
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
