// VMM synchronisation and per-device reservations: owned re-entrant mutexes, semaphores, the
// critical section (claim count and owning VM), per-VM control block areas and thread data
// slots, each counted so a test can check that every creation is paired with a destruction.
#include "MachineCore.h"

#include "../platform/vmm.h"

#include <atomic>

namespace machine
{

namespace
{

// Rounds of a short spin for a mutex held by another thread before the enter sleeps.
const int MUTEX_SPINS = 100;

// Every guarded operation of the driver enters, checks and leaves a mutex, and each of those
// looks the handle up: a few lookups per file request. A small per-thread cache answers repeated
// lookups without the machine-wide lock; it is only trusted while no mutex has been destroyed and
// no machine booted or torn down since it was filled (the generation).
std::atomic<unsigned> g_mutexGeneration{1};

struct MUTEX_CACHE_ENTRY
{
    MUTEXHANDLE hMutex;
    MutexObject* pMutex;
    unsigned generation;
};
thread_local MUTEX_CACHE_ENTRY t_mutexCache[8];

MutexObject* FindMutex(Machine::Impl& core, MUTEXHANDLE hMutex)
{
    unsigned generation = g_mutexGeneration.load(std::memory_order_acquire);
    MUTEX_CACHE_ENTRY& entry = t_mutexCache[(hMutex >> 4) & 7];
    if (hMutex && entry.hMutex == hMutex && entry.generation == generation)
        return entry.pMutex;

    std::lock_guard<std::mutex> guard(core.syncLock);
    auto it = core.mutexes.find(hMutex);
    MutexObject* pMutex = it == core.mutexes.end() ? nullptr : it->second.get();
    if (pMutex)
        entry = {hMutex, pMutex, generation};
    return pMutex;
}

SemaphoreObject* FindSemaphore(Machine::Impl& core, SEMHANDLE hSem)
{
    std::lock_guard<std::mutex> guard(core.syncLock);
    auto it = core.semaphores.find(hSem);
    return it == core.semaphores.end() ? nullptr : it->second.get();
}

} // namespace

void SyncTeardown(Machine::Impl& core)
{
    std::lock_guard<std::mutex> guard(core.syncLock);
    g_mutexGeneration.fetch_add(1, std::memory_order_acq_rel);
    core.mutexes.clear();
    core.semaphores.clear();
}

unsigned Machine::LiveMutexes() const
{
    std::lock_guard<std::mutex> guard(m_impl->syncLock);
    return (unsigned) m_impl->mutexes.size();
}

unsigned Machine::MutexWaiters(MUTEXHANDLE hMutex) const
{
    MutexObject* pMutex = FindMutex(*m_impl, hMutex);
    return pMutex ? pMutex->waiters.load() : 0;
}

unsigned Machine::LiveSemaphores() const
{
    std::lock_guard<std::mutex> guard(m_impl->syncLock);
    return (unsigned) m_impl->semaphores.size();
}

unsigned Machine::LiveDeviceCBAreas() const
{
    std::lock_guard<std::mutex> guard(m_impl->slotsLock);
    return (unsigned) m_impl->cbAreas.size();
}

unsigned Machine::LiveThreadDataSlots() const
{
    std::lock_guard<std::mutex> guard(m_impl->slotsLock);
    return (unsigned) m_impl->threadSlots.size();
}

void Machine::ClaimCriticalSection()
{
    Begin_Critical_Section(0);
}

void Machine::ReleaseCriticalSection()
{
    End_Critical_Section();
}

} // namespace machine

using machine::Machine;
using machine::MutexObject;
using machine::SemaphoreObject;

extern "C" MUTEXHANDLE _CreateMutex(LONG, ULONG)
{
    Machine::Impl& core = Machine::Current().Core();
    std::unique_ptr<MutexObject> mutex(new MutexObject);
    MUTEXHANDLE hMutex = (MUTEXHANDLE) (uintptr_t) mutex.get();
    std::lock_guard<std::mutex> guard(core.syncLock);
    core.mutexes[hMutex] = std::move(mutex);
    return hMutex;
}

extern "C" BOOL _DestroyMutex(MUTEXHANDLE hMutex)
{
    Machine::Impl& core = Machine::Current().Core();
    std::unique_ptr<MutexObject> mutex;
    {
        std::lock_guard<std::mutex> guard(core.syncLock);
        auto it = core.mutexes.find(hMutex);
        if (it != core.mutexes.end())
        {
            mutex = std::move(it->second);
            core.mutexes.erase(it);
            machine::g_mutexGeneration.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    if (!mutex)
    {
        machine::ConsolePrintf("_DestroyMutex: %08lX is not a mutex; ignored\n", hMutex);
        return FALSE;
    }
    if (machine::Thread* pOwner = mutex->owner.load())
        machine::ConsolePrintf("_DestroyMutex: %08lX destroyed while owned by thread %08lX\n",
                               hMutex, (DWORD) (uintptr_t) pOwner);
    return TRUE;
}

extern "C" VOID _EnterMutex(MUTEXHANDLE hMutex, ULONG)
{
    Machine& m = Machine::Current();
    MutexObject* pMutex = machine::FindMutex(m.Core(), hMutex);
    if (!pMutex)
    {
        machine::ConsolePrintf("_EnterMutex: %08lX is not a mutex; ignored\n", hMutex);
        return;
    }
    machine::Thread* pSelf = m.CurrentThread();
    // Only the owner itself can have stored its own address there.
    if (pMutex->owner.load(std::memory_order_relaxed) == pSelf)
    {
        pMutex->depth++;
        return;
    }
    machine::Thread* pFree = nullptr;
    if (!pMutex->owner.compare_exchange_strong(pFree, pSelf, std::memory_order_seq_cst))
    {
        // Held for a moment, as a guarded table lookup is: a short spin takes it without a sleep.
        bool bTaken = false;
        for (int i = 0; i < machine::MUTEX_SPINS && !bTaken; i++)
        {
            __builtin_ia32_pause();
            pFree = nullptr;
            bTaken = pMutex->owner.load(std::memory_order_relaxed) == nullptr &&
                     pMutex->owner.compare_exchange_strong(pFree, pSelf, std::memory_order_seq_cst);
        }
        if (!bTaken)
        {
            std::unique_lock<std::mutex> lock(pMutex->lock);
            // Counted before the last look: a leave that follows it sees the waiter and wakes it.
            pMutex->waiters.fetch_add(1, std::memory_order_seq_cst);
            for (;;)
            {
                pFree = nullptr;
                if (pMutex->owner.compare_exchange_strong(pFree, pSelf, std::memory_order_seq_cst))
                    break;
                pMutex->released.wait(lock);
            }
            pMutex->waiters.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    MACHINE_HAPPENS_AFTER(pMutex);
    pMutex->depth = 1;
}

extern "C" VOID _LeaveMutex(MUTEXHANDLE hMutex)
{
    Machine& m = Machine::Current();
    MutexObject* pMutex = machine::FindMutex(m.Core(), hMutex);
    if (!pMutex)
    {
        machine::ConsolePrintf("_LeaveMutex: %08lX is not a mutex; ignored\n", hMutex);
        return;
    }
    machine::Thread* pSelf = m.CurrentThread();
    if (pMutex->owner.load(std::memory_order_relaxed) != pSelf)
    {
        // Releasing a mutex another thread holds would let two threads in at once.
        machine::ConsolePrintf("_LeaveMutex: %08lX is not owned by thread %08lX; ignored\n", hMutex,
                               (DWORD) (uintptr_t) pSelf);
        return;
    }
    if (--pMutex->depth != 0)
        return;
    MACHINE_HAPPENS_BEFORE(pMutex);
    pMutex->owner.store(nullptr, std::memory_order_seq_cst);
    // A waiter counts itself before its last look at the owner, so one that is about to sleep is
    // seen here; the host lock makes sure it sleeps before it is woken.
    if (pMutex->waiters.load(std::memory_order_seq_cst) != 0)
    {
        {
            std::lock_guard<std::mutex> guard(pMutex->lock);
        }
        pMutex->released.notify_one();
    }
}

extern "C" THREADHANDLE _GetMutexOwner(MUTEXHANDLE hMutex)
{
    MutexObject* pMutex = machine::FindMutex(Machine::Current().Core(), hMutex);
    if (!pMutex)
    {
        machine::ConsolePrintf("_GetMutexOwner: %08lX is not a mutex\n", hMutex);
        return 0;
    }
    return (THREADHANDLE) (uintptr_t) pMutex->owner.load(std::memory_order_acquire);
}

extern "C" SEMHANDLE Create_Semaphore(LONG tokenCount)
{
    Machine::Impl& core = Machine::Current().Core();
    std::unique_ptr<SemaphoreObject> sem(new SemaphoreObject);
    sem->tokens = tokenCount;
    SEMHANDLE hSem = (SEMHANDLE) (uintptr_t) sem.get();
    std::lock_guard<std::mutex> guard(core.syncLock);
    core.semaphores[hSem] = std::move(sem);
    return hSem;
}

extern "C" VOID Destroy_Semaphore(SEMHANDLE hSem)
{
    Machine::Impl& core = Machine::Current().Core();
    std::lock_guard<std::mutex> guard(core.syncLock);
    if (!core.semaphores.erase(hSem))
        machine::ConsolePrintf("Destroy_Semaphore: %08lX is not a semaphore; ignored\n", hSem);
}

extern "C" VOID Wait_Semaphore(SEMHANDLE hSem, ULONG)
{
    SemaphoreObject* pSem = machine::FindSemaphore(Machine::Current().Core(), hSem);
    if (!pSem)
    {
        machine::ConsolePrintf("Wait_Semaphore: %08lX is not a semaphore; ignored\n", hSem);
        return;
    }
    std::unique_lock<std::mutex> lock(pSem->lock);
    pSem->signaled.wait(lock, [&] { return pSem->tokens > 0; });
    pSem->tokens--;
}

extern "C" VOID Signal_Semaphore(SEMHANDLE hSem)
{
    SemaphoreObject* pSem = machine::FindSemaphore(Machine::Current().Core(), hSem);
    if (!pSem)
    {
        machine::ConsolePrintf("Signal_Semaphore: %08lX is not a semaphore; ignored\n", hSem);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(pSem->lock);
        pSem->tokens++;
    }
    pSem->signaled.notify_one();
}

extern "C" VOID Get_Crit_Status_No_Block(ULONG* pClaimCount, VMHANDLE* pOwner)
{
    Machine::Impl& core = Machine::Current().Core();
    std::lock_guard<std::mutex> guard(core.critLock);
    if (pClaimCount)
        *pClaimCount = core.critClaims;
    if (pOwner)
        *pOwner = core.critClaims ? (VMHANDLE) (uintptr_t) &core.systemVm : 0;
}

extern "C" VOID Begin_Critical_Section(ULONG)
{
    Machine& m = Machine::Current();
    Machine::Impl& core = m.Core();
    machine::Thread* pSelf = m.CurrentThread();
    std::unique_lock<std::mutex> lock(core.critLock);
    if (core.critOwner != pSelf)
    {
        core.critFree.wait(lock, [&] { return core.critClaims == 0; });
        core.critOwner = pSelf;
    }
    core.critClaims++;
}

extern "C" VOID End_Critical_Section(void)
{
    Machine& m = Machine::Current();
    Machine::Impl& core = m.Core();
    machine::Thread* pSelf = m.CurrentThread();
    std::unique_lock<std::mutex> lock(core.critLock);
    if (core.critOwner != pSelf || core.critClaims == 0)
    {
        machine::ConsolePrintf("End_Critical_Section: not claimed by thread %08lX; ignored\n",
                               (DWORD) (uintptr_t) pSelf);
        return;
    }
    if (--core.critClaims == 0)
    {
        core.critOwner = nullptr;
        lock.unlock();
        core.critFree.notify_one();
    }
}

extern "C" ULONG _Allocate_Device_CB_Area(ULONG nBytes, ULONG)
{
    Machine::Impl& core = Machine::Current().Core();
    if (nBytes == 0 || nBytes > 0x10000)
    {
        machine::ConsolePrintf("_Allocate_Device_CB_Area: %lu bytes refused\n", nBytes);
        return 0;
    }
    std::lock_guard<std::mutex> guard(core.slotsLock);
    ULONG offset = core.nextCbOffset;
    core.nextCbOffset += (nBytes + 3) & ~3UL;
    core.cbAreas[offset] = nBytes;
    return offset;
}

extern "C" VOID _Deallocate_Device_CB_Area(ULONG offset, ULONG)
{
    Machine::Impl& core = Machine::Current().Core();
    std::lock_guard<std::mutex> guard(core.slotsLock);
    if (!core.cbAreas.erase(offset))
        machine::ConsolePrintf("_Deallocate_Device_CB_Area: %08lX is not an area; ignored\n",
                               offset);
}

extern "C" ULONG _AllocateThreadDataSlot(void)
{
    Machine::Impl& core = Machine::Current().Core();
    std::lock_guard<std::mutex> guard(core.slotsLock);
    ULONG slot = core.nextThreadSlot;
    core.nextThreadSlot += 4;
    core.threadSlots.insert(slot);
    return slot;
}

extern "C" VOID _FreeThreadDataSlot(ULONG slot)
{
    Machine::Impl& core = Machine::Current().Core();
    std::lock_guard<std::mutex> guard(core.slotsLock);
    if (!core.threadSlots.erase(slot))
        machine::ConsolePrintf("_FreeThreadDataSlot: %08lX is not a slot; ignored\n", slot);
}
