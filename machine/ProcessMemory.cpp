// What each emulated process has mapped: its own memory (handed out here, page-aligned, as
// VirtualAlloc gives it), the stacks of its threads, and the ring-0 heap, mapped in every
// context. Page locks accept these and refuse any other address, as the real VMM refuses pages
// that are not committed. Not responsible for the locks themselves (PageLock.cpp).
#include "MachineCore.h"

#include "../platform/vmm.h"

#include <cstdlib>
#include <cstring>

namespace machine
{

namespace
{

// Whether [low, high) meets a region of the map (first byte -> end), the regions not overlapping.
bool Touches(const std::map<uintptr_t, uintptr_t>& regions, uintptr_t low, uintptr_t high)
{
    auto it = regions.upper_bound(low);
    if (it != regions.end() && it->first < high)
        return true;
    return it != regions.begin() && std::prev(it)->second > low;
}

} // namespace

bool PageMappedIn(Machine::Impl& core, const Process* process, uintptr_t page)
{
    uintptr_t low = page << PAGESHIFT, high = low + PAGESIZE;
    auto memory = core.processMemory.find(process);
    if (memory != core.processMemory.end() && Touches(memory->second, low, high))
        return true;
    {
        std::lock_guard<std::mutex> guard(core.threadsLock);
        for (auto& thread : core.threads)
            if (thread->process == process && thread->stackLow < high && thread->stackHigh > low)
                return true;
    }
    std::lock_guard<std::mutex> guard(core.heapLock);
    auto it = core.blocks.upper_bound((void*) low);
    if (it != core.blocks.end() && (uintptr_t) it->first < high)
        return true;
    if (it == core.blocks.begin())
        return false;
    --it;
    // A block of 0 bytes still holds its one byte of the page it lies in.
    uintptr_t begin = (uintptr_t) it->first;
    return begin + (it->second ? it->second : 1) > low;
}

void ProcessMemoryTeardown(Machine::Impl& core)
{
    std::lock_guard<std::mutex> guard(core.pageLock);
    for (auto& process : core.processMemory)
        for (auto& region : process.second)
            std::free((void*) region.first);
    core.processMemory.clear();
}

void* Machine::AllocateProcessMemory(Process* process, size_t nBytes)
{
    if (!process || nBytes == 0 || nBytes > 0x40000000)
        return nullptr;
    size_t nSize = (nBytes + PAGESIZE - 1) & ~(size_t) (PAGESIZE - 1);
    void* p = std::aligned_alloc(PAGESIZE, nSize);
    if (!p)
        return nullptr;
    std::memset(p, 0, nSize);
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    m_impl->processMemory[process][(uintptr_t) p] = (uintptr_t) p + nSize;
    return p;
}

bool Machine::FreeProcessMemory(Process* process, void* p)
{
    {
        std::lock_guard<std::mutex> guard(m_impl->pageLock);
        auto memory = m_impl->processMemory.find(process);
        if (memory == m_impl->processMemory.end() || !memory->second.erase((uintptr_t) p))
            return false;
    }
    std::free(p);
    return true;
}

bool Machine::IsMappedIn(const Process* process, const void* p, size_t nBytes) const
{
    uintptr_t first = (uintptr_t) p >> PAGESHIFT;
    uintptr_t last = ((uintptr_t) p + (nBytes ? nBytes - 1 : 0)) >> PAGESHIFT;
    std::lock_guard<std::mutex> guard(m_impl->pageLock);
    for (uintptr_t page = first; page <= last; page++)
        if (!PageMappedIn(*m_impl, process, page))
            return false;
    return true;
}

} // namespace machine
