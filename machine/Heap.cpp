// The ring-0 heap: _HeapAllocate/_HeapFree over the host allocator, with the accounting tests
// check (live blocks and bytes, total allocations), fault injection (the n-th allocation, or
// all after n, is refused) and a guard behind every block that catches writes past its end.
// Not responsible for the kit's new/delete, which sit on top of it.
#include "MachineCore.h"

#include "../platform/vmm.h"

#include <cstdlib>
#include <cstring>

namespace machine
{

// Blocks not zero-filled on request are filled with this, so code that relies on zero memory it
// never asked for shows up.
static const int HEAP_POISON = 0xCD;
// Every block is followed by this many bytes of this value; a free that finds one changed reports
// a write past the block's end.
static const size_t HEAP_GUARD_BYTES = 8;
static const BYTE HEAP_GUARD = 0xFD;

namespace
{

// True when the fault plan refuses this allocation. Called with the heap lock held.
bool RefuseAllocation(Machine::Impl& core)
{
    bool bRefuse = false;
    if (core.failNthAllocation)
    {
        if (--core.failNthAllocation == 0)
            bRefuse = true;
    }
    if (core.failAfter >= 0)
    {
        if (core.failAfter == 0)
            bRefuse = true;
        else
            core.failAfter--;
    }
    return bRefuse;
}

} // namespace

void HeapTeardown(Machine::Impl& core)
{
    // What is still live is freed so leak checkers stay quiet; a test has already had its look
    // at the accounting before teardown.
    std::lock_guard<std::mutex> guard(core.heapLock);
    for (auto& block : core.blocks)
        std::free(block.first);
    core.blocks.clear();
}

HeapStats Machine::Heap() const
{
    std::lock_guard<std::mutex> guard(m_impl->heapLock);
    return m_impl->heap;
}

void Machine::FailNthAllocation(unsigned n)
{
    std::lock_guard<std::mutex> guard(m_impl->heapLock);
    m_impl->failNthAllocation = n;
}

void Machine::FailAllocationsAfter(unsigned n)
{
    std::lock_guard<std::mutex> guard(m_impl->heapLock);
    m_impl->failAfter = (long) n;
}

unsigned Machine::HeapOverruns() const
{
    std::lock_guard<std::mutex> guard(m_impl->heapLock);
    return m_impl->overruns;
}

void Machine::ClearAllocationFaults()
{
    std::lock_guard<std::mutex> guard(m_impl->heapLock);
    m_impl->failNthAllocation = 0;
    m_impl->failAfter = -1;
}

} // namespace machine

using machine::Machine;

extern "C" PVOID _HeapAllocate(ULONG nBytes, ULONG flags)
{
    Machine::Impl& core = Machine::Current().Core();
    {
        std::lock_guard<std::mutex> guard(core.heapLock);
        if (machine::RefuseAllocation(core))
        {
            core.heap.refusedAllocations++;
            return nullptr;
        }
    }
    void* pBlock = std::malloc(nBytes + machine::HEAP_GUARD_BYTES);
    if (!pBlock)
        return nullptr;
    std::memset(pBlock, (flags & HEAPZEROINIT) ? 0 : machine::HEAP_POISON, nBytes);
    std::memset(static_cast<BYTE*>(pBlock) + nBytes, machine::HEAP_GUARD,
                machine::HEAP_GUARD_BYTES);
    std::lock_guard<std::mutex> guard(core.heapLock);
    core.blocks[pBlock] = nBytes;
    core.heap.liveBlocks++;
    core.heap.liveBytes += (long) nBytes;
    core.heap.totalAllocations++;
    return pBlock;
}

extern "C" ULONG _HeapFree(PVOID pBlock, ULONG)
{
    Machine::Impl& core = Machine::Current().Core();
    size_t nBytes = 0;
    {
        std::lock_guard<std::mutex> guard(core.heapLock);
        auto it = core.blocks.find(pBlock);
        if (it == core.blocks.end())
        {
            // Freeing what the heap never gave out would corrupt the host heap: refuse it.
            machine::ConsolePrintf("_HeapFree: %p is not a live heap block; ignored\n", pBlock);
            return 0;
        }
        nBytes = it->second;
        core.blocks.erase(it);
        core.heap.liveBlocks--;
        core.heap.liveBytes -= (long) nBytes;
        const BYTE* pGuard = static_cast<const BYTE*>(pBlock) + nBytes;
        for (size_t i = 0; i < machine::HEAP_GUARD_BYTES; i++)
            if (pGuard[i] != machine::HEAP_GUARD)
            {
                core.overruns++;
                machine::ConsolePrintf("_HeapFree: block of %lu bytes was written past its end\n",
                                       (unsigned long) nBytes);
                break;
            }
    }
    std::free(pBlock);
    return 1;
}
