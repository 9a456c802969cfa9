// Boot and teardown of the emulated machine, and which machine is the booted one.
// Each service lives in the file of its part (Heap, Sync, Threads, PageLock, Console, Charset,
// Vwin32, Events); this file only orders their boot and teardown steps.
#include "MachineCore.h"
#include "ifsmgr.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace machine
{

namespace
{
std::mutex s_bootLock;
unsigned s_lastBootSerial = 0;
} // namespace

std::atomic<Machine*> Machine::s_current{nullptr};

// Serialises a host thread's exit against teardown (see Threads.cpp).
std::mutex& BootLock()
{
    return s_bootLock;
}

void IfsTeardown(Machine::Impl& core)
{
    std::lock_guard<std::mutex> guard(core.ifsLock);
    void* pIfs = core.ifs.exchange(nullptr);
    if (pIfs && core.destroyIfs)
        core.destroyIfs(pIfs);
}

Machine::Machine(const MachineOptions& options) : m_impl(new Impl)
{
    m_impl->options = options;
    {
        std::lock_guard<std::mutex> guard(s_bootLock);
        if (s_current.load())
            throw std::logic_error("a machine is already booted: tear it down first");
        m_impl->bootSerial = ++s_lastBootSerial;
        s_current.store(this);
    }
    ConsoleBoot(*m_impl);
    ThreadsBoot(*m_impl);
    CharsetSelfCheck();
    EventsBoot(*m_impl);
    Ifs(); // the drive map is served from boot on
}

Machine::~Machine()
{
    // Order matters: nothing may run in the machine once its memory goes. The processes go
    // first, so what they still hold open is closed through a file system and devices that
    // still answer; then the event thread stops, the devices power off, the IFS manager goes.
    for (auto& process : m_impl->processes)
        if (process->pfnDestroyWin32Context && process->win32Context)
        {
            process->pfnDestroyWin32Context(process->win32Context);
            process->win32Context = nullptr;
        }
    // What the IFS manager still holds for a process (a file whose close failed) is closed too,
    // so that nothing stays open behind the processes.
    for (auto& process : m_impl->processes)
        Ifs().CloseProcessFiles(process->id);
    EventsTeardown(*m_impl);
    DevicesTeardown(*m_impl);
    IfsTeardown(*m_impl);
    {
        std::lock_guard<std::mutex> guard(s_bootLock);
        s_current.store(nullptr);
    }
    SyncTeardown(*m_impl);
    ProcessMemoryTeardown(*m_impl);
    HeapTeardown(*m_impl);
    ConsoleTeardown(*m_impl);
}

void Machine::NoneBooted()
{
    std::fputs("machine: a ring-0 service was called while no machine is booted\n", stderr);
    std::abort();
}

bool Machine::IsBooted()
{
    return s_current.load() != nullptr;
}

} // namespace machine
