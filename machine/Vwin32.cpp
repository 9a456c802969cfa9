// VWIN32 of the machine: user APCs queued to a thread and run in its alertable waits, event
// objects and waits, and the dynamic devices (install, load, unload, DeviceIoControl).
// Not responsible for the Win32 handle layer: win32/ maps handles to these objects.
#include "MachineCore.h"

#include "../platform/errors.h"
#include "../platform/vwin32.h"

#include <cctype>
#include <chrono>

namespace machine
{

using Clock = std::chrono::steady_clock;

bool IsLiveThread(Machine::Impl& core, const Thread* pThread);

namespace
{

// Only a thread whose last wait ended soon (a client between two commands of a busy sender)
// spins before it sleeps; for how long, it learns from its recent waits (SpinFor).
const long long WAIT_SPIN_AFTER_MICROSECONDS = SPIN_FORGET_AFTER_MICROSECONDS;

std::string DeviceKey(const std::string& name)
{
    std::string key;
    for (char c : name)
        key += (char) std::toupper((unsigned char) c);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\0'))
        key.pop_back();
    return key;
}

DeviceEntry* FindDevice(Machine::Impl& core, const std::string& name)
{
    std::lock_guard<std::mutex> guard(core.devicesLock);
    auto it = core.devices.find(DeviceKey(name));
    return it == core.devices.end() ? nullptr : it->second.get();
}

DWORD CallDevice(Machine::Impl& core, DeviceEntry* pDevice, DWORD dwMessage, DWORD dwParam)
{
    return pDevice->ddb->DDB_Control_Proc(dwMessage, (VMHANDLE) (uintptr_t) &core.systemVm,
                                          dwParam);
}

// True when the event's state lets a wait end, consuming the signal of an auto-reset event.
bool TakeEvent(EventObject* pEvent)
{
    if (pEvent->manualReset)
        return pEvent->signaled.load();
    bool bExpected = true;
    return pEvent->signaled.compare_exchange_strong(bExpected, false);
}

} // namespace

void SendToLoadedDevices(Machine::Impl& core, DWORD dwMessage, DWORD dwParam)
{
    // No load or unload meanwhile; calls of the devices go on beside it.
    std::lock_guard<std::mutex> loadGuard(core.loadLock);
    std::vector<DeviceEntry*> devices;
    {
        std::lock_guard<std::mutex> guard(core.devicesLock);
        for (auto& entry : core.devices)
            devices.push_back(entry.second.get());
    }
    for (DeviceEntry* pDevice : devices)
    {
        std::shared_lock<std::shared_mutex> shared(pDevice->calls);
        if (pDevice->loaded)
            CallDevice(core, pDevice, dwMessage, dwParam);
    }
}

void DevicesTeardown(Machine::Impl& core)
{
    // Power-off: loaded devices hear System_Exit and are then forgotten with the heap they live on.
    std::lock_guard<std::mutex> loadGuard(core.loadLock);
    for (auto& entry : core.devices)
        if (entry.second->loaded)
        {
            std::unique_lock<std::shared_mutex> exclusive(entry.second->calls);
            CallDevice(core, entry.second.get(), System_Exit, 0);
            entry.second->loaded = false;
        }
    KitPowerOff();
}

void Machine::QueueApc(Thread* thread, DWORD pfnRoutine, DWORD dwParam)
{
    if (!thread || !IsLiveThread(*m_impl, thread))
    {
        ConsolePrintf("_VWIN32_QueueUserApc: %08lX is not a thread; APC dropped\n",
                      (DWORD) (uintptr_t) thread);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(thread->lock);
        if (thread->exited)
        {
            ConsolePrintf("_VWIN32_QueueUserApc: thread %08lX has ended; APC dropped\n",
                          (DWORD) (uintptr_t) thread);
            return;
        }
        thread->apcs.push_back(std::make_pair(pfnRoutine, dwParam));
        thread->wakeGeneration++;
    }
    thread->wake.notify_all();
}

WaitResult Machine::Wait(EventObject* pEvent, DWORD ms, bool alertable)
{
    Thread* pSelf = CurrentThread();
    const bool bForever = ms == 0xFFFFFFFF;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(bForever ? 0 : ms);
    {
        std::lock_guard<std::mutex> guard(m_impl->waitersLock);
        m_impl->waiters.insert(pSelf);
    }
    std::deque<std::pair<DWORD, DWORD>> apcs;
    WaitResult result = WAIT_RESULT_TIMEOUT;
    bool bSpun = false;
    {
        std::unique_lock<std::mutex> lock(pSelf->lock);
        pSelf->waitEvent = pEvent;
        for (;;)
        {
            // An ended thread (its process ended) waits for nothing any more.
            if (pSelf->exited)
            {
                result = WAIT_RESULT_FAILED;
                break;
            }
            // A signalled object ends the wait before pending APCs are looked at.
            if (pEvent && TakeEvent(pEvent))
            {
                result = WAIT_RESULT_OBJECT;
                break;
            }
            if (alertable && !pSelf->apcs.empty())
            {
                apcs.swap(pSelf->apcs);
                result = WAIT_RESULT_IO_COMPLETION;
                break;
            }
            // Once per wait, a wait that something can end (an APC, its event) spins before it
            // sleeps: a client between two commands of a busy sender gets the next one without
            // a sleep and a wake-up, at the cost of that time of a core. The spin is about as
            // long as the thread's recent gaps between commands, so a sender that does work of
            // its own between them (a FUSE request's round trip through the kernel) is waited
            // for too; a client left without commands spins once and then sleeps.
            if (!bSpun && ms != 0 && (alertable || pEvent) &&
                pSelf->lastWaitMicroseconds < WAIT_SPIN_AFTER_MICROSECONDS)
            {
                bSpun = true;
                unsigned nGeneration = pSelf->wakeGeneration.load(std::memory_order_acquire);
                lock.unlock();
                Clock::time_point spinEnd = Clock::now() + SpinFor(pSelf->waitSpinBasis);
                if (!bForever && deadline < spinEnd)
                    spinEnd = deadline;
                SpinUntil(spinEnd,
                          [&]
                          {
                              return pSelf->wakeGeneration.load(std::memory_order_acquire) !=
                                         nGeneration ||
                                     (pEvent && pEvent->signaled.load(std::memory_order_relaxed));
                          });
                lock.lock();
                continue;
            }
            if (bForever)
                pSelf->wake.wait(lock);
            else if (pSelf->wake.wait_until(lock, deadline) == std::cv_status::timeout &&
                     !(pEvent && pEvent->signaled.load()) && !(alertable && !pSelf->apcs.empty()) &&
                     !pSelf->exited)
                break;
        }
        pSelf->waitEvent = nullptr;
        pSelf->lastWaitMicroseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        // Only a wait that something ended says how long the gaps are; one that ran out or was
        // not to wait at all says nothing of them.
        if (result == WAIT_RESULT_OBJECT || result == WAIT_RESULT_IO_COMPLETION)
            pSelf->waitSpinBasis = LearnSpin(pSelf->waitSpinBasis, pSelf->lastWaitMicroseconds);
    }
    {
        std::lock_guard<std::mutex> guard(m_impl->waitersLock);
        m_impl->waiters.erase(pSelf);
    }
    // Run outside every lock: a routine may wait, queue APCs or call the device itself.
    for (auto& apc : apcs)
    {
        if (apc.first)
            ((PAPCFUNC_R3) (uintptr_t) apc.first)(apc.second);
        else
            ConsolePrintf("APC with a null routine skipped\n");
    }
    return result;
}

void Machine::SetEvent(EventObject* pEvent)
{
    if (!pEvent)
        return;
    pEvent->signaled.store(true);
    std::lock_guard<std::mutex> guard(m_impl->waitersLock);
    for (Thread* pThread : m_impl->waiters)
    {
        std::lock_guard<std::mutex> threadGuard(pThread->lock);
        if (pThread->waitEvent == pEvent)
        {
            pThread->wakeGeneration++;
            pThread->wake.notify_all();
        }
    }
}

void Machine::ResetEvent(EventObject* pEvent)
{
    if (pEvent)
        pEvent->signaled.store(false);
}

void Machine::InstallVxD(VXD_DDB* pDDB)
{
    if (!pDDB || !pDDB->DDB_Control_Proc)
    {
        ConsolePrintf("InstallVxD: no description block or no control procedure; ignored\n");
        return;
    }
    std::string name = DeviceKey(std::string(pDDB->DDB_Name, sizeof pDDB->DDB_Name));
    std::lock_guard<std::mutex> loadGuard(m_impl->loadLock);
    std::lock_guard<std::mutex> guard(m_impl->devicesLock);
    auto& slot = m_impl->devices[name];
    if (slot && slot->loaded)
    {
        ConsolePrintf("InstallVxD: %s is loaded; not replaced\n", name.c_str());
        return;
    }
    slot.reset(new DeviceEntry);
    slot->ddb = pDDB;
    slot->name = name;
}

bool Machine::LoadVxD(const std::string& name)
{
    std::lock_guard<std::mutex> loadGuard(m_impl->loadLock);
    DeviceEntry* pDevice = FindDevice(*m_impl, name);
    if (!pDevice)
    {
        ConsolePrintf("LoadVxD: no device %s is installed\n", name.c_str());
        return false;
    }
    std::unique_lock<std::shared_mutex> exclusive(pDevice->calls);
    if (!pDevice->loaded)
    {
        pDevice->loaded = CallDevice(*m_impl, pDevice, Sys_Dynamic_Device_Init, 0) != FALSE;
        if (!pDevice->loaded)
            ConsolePrintf("LoadVxD: %s refused to load\n", pDevice->name.c_str());
    }
    return pDevice->loaded;
}

bool Machine::UnloadVxD(const std::string& name)
{
    std::lock_guard<std::mutex> loadGuard(m_impl->loadLock);
    DeviceEntry* pDevice = FindDevice(*m_impl, name);
    if (!pDevice)
        return false;
    std::unique_lock<std::shared_mutex> exclusive(pDevice->calls);
    if (!pDevice->loaded)
        return false;
    if (CallDevice(*m_impl, pDevice, Sys_Dynamic_Device_Exit, 0) == FALSE)
    {
        ConsolePrintf("UnloadVxD: %s refused to unload; it stays loaded\n", pDevice->name.c_str());
        return false;
    }
    pDevice->loaded = false;
    return true;
}

bool Machine::IsVxDLoaded(const std::string& name) const
{
    DeviceEntry* pDevice = FindDevice(*m_impl, name);
    if (!pDevice)
        return false;
    std::shared_lock<std::shared_mutex> shared(pDevice->calls);
    return pDevice->loaded;
}

DWORD Machine::DeviceIoControl(const std::string& name, DIOCPARAMETERS* pParams)
{
    DeviceEntry* pDevice = FindDevice(*m_impl, name);
    DWORD dwResult = ERROR_INVALID_HANDLE;
    bool bCalled = false;
    if (pDevice)
    {
        std::shared_lock<std::shared_mutex> shared(pDevice->calls);
        if (pDevice->loaded)
        {
            dwResult =
                CallDevice(*m_impl, pDevice, W32_DeviceIoControl, (DWORD) (uintptr_t) pParams);
            bCalled = true;
        }
    }
    if (!bCalled)
        ConsolePrintf("DeviceIoControl: device %s is not loaded\n", name.c_str());
    AdvanceProgress();
    return dwResult;
}

} // namespace machine

extern "C" VOID _VWIN32_QueueUserApc(DWORD pfnRing3, DWORD dwParam, THREADHANDLE hThread)
{
    machine::Machine& m = machine::Machine::Current();
    m.QueueApc((machine::Thread*) (uintptr_t) hThread, pfnRing3, dwParam);
}
