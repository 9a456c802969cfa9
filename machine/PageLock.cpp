// Page locks of ring-3 memory. Ring-3 memory is host memory in this process, so a lock returns
// the page's own address (with or without PAGEMAPGLOBAL); the point is the ledger of locked
// ranges, which lets a test check that every lock is paired with an unlock of the same range,
// the refusal of pages the caller's process has not mapped (ProcessMemory.cpp), and the
// injectable failure of a lock.
#include "MachineCore.h"

#include "../platform/vmm.h"

namespace machine
{

std::vector<LockedRange> Machine::LockedRanges() const
{
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    return m_impl->ledger;
}

unsigned Machine::UnpairedUnlocks() const
{
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    return m_impl->unpairedUnlocks;
}

void Machine::FailNthPageLock(unsigned n)
{
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    m_impl->failNthPageLock = n;
}

void Machine::FailPageLocksAfter(unsigned n)
{
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    m_impl->failPageLocksAfter = (long) n;
}

void Machine::ClearPageLockFaults()
{
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    m_impl->failNthPageLock = 0;
    m_impl->failPageLocksAfter = -1;
}

unsigned Machine::PageLocksCalled() const
{
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    return m_impl->pageLockCalls;
}

} // namespace machine

using machine::Machine;

// Pages above this do not exist in a 32-bit address space.
static const ULONG PAGE_LIMIT = 0x100000;

extern "C" ULONG _LinPageLock(ULONG pageNumber, ULONG pageCount, ULONG)
{
    Machine::Impl& core = Machine::Current().Core();
    std::lock_guard<std::mutex> guard(core.pageLock);
    core.pageLockCalls++;
    bool bRefuse = core.failNthPageLock && --core.failNthPageLock == 0;
    if (core.failPageLocksAfter == 0)
        bRefuse = true;
    else if (core.failPageLocksAfter > 0)
        core.failPageLocksAfter--;
    if (bRefuse)
        return 0;
    // Page 0 is never valid memory, and its address would read as the failure result.
    if (pageNumber == 0 || pageCount == 0 || pageNumber >= PAGE_LIMIT ||
        pageCount > PAGE_LIMIT - pageNumber)
    {
        machine::ConsolePrintf("_LinPageLock: pages %05lX+%lu refused\n", pageNumber, pageCount);
        return 0;
    }
    // Only what the caller's process has mapped: a wild pointer is refused here rather than
    // faulting whoever writes through the lock.
    const machine::Process* pProcess = Machine::Current().CurrentThread()->process;
    for (ULONG page = pageNumber; page < pageNumber + pageCount; page++)
        if (!machine::PageMappedIn(core, pProcess, page))
        {
            machine::ConsolePrintf("_LinPageLock: page %05lX of pages %05lX+%lu is not mapped in "
                                   "process %s; refused\n",
                                   page, pageNumber, pageCount, pProcess->name.c_str());
            return 0;
        }
    core.ledger.push_back(machine::LockedRange{pageNumber, pageCount});
    return pageNumber << PAGESHIFT;
}

extern "C" ULONG _LinPageUnLock(ULONG pageNumber, ULONG pageCount, ULONG)
{
    Machine::Impl& core = Machine::Current().Core();
    std::lock_guard<std::mutex> guard(core.pageLock);
    for (auto it = core.ledger.begin(); it != core.ledger.end(); ++it)
        if (it->page == pageNumber && it->count == pageCount)
        {
            core.ledger.erase(it);
            return 1;
        }
    core.unpairedUnlocks++;
    machine::ConsolePrintf("_LinPageUnLock: pages %05lX+%lu were not locked\n", pageNumber,
                           pageCount);
    return 0;
}
