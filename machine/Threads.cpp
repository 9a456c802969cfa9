// Emulated processes and ring-0 thread control blocks: which host thread is which machine thread
// (a thread-local binding), Get_Cur_Thread_Handle and the one system VM.
// Not responsible for APCs and waits (Vwin32.cpp), which use the control blocks made here.
#include "MachineCore.h"

#include "../platform/vmm.h"

namespace machine
{

std::mutex& BootLock();

namespace
{

// A host thread's control block in the machine that was booted when it entered. The boot serial
// tells a binding left over from an earlier machine from a live one.
struct ThreadBinding
{
    unsigned bootSerial = 0;
    Thread* thread = nullptr;

    ~ThreadBinding()
    {
        // The host thread ends: APCs queued to it from now on have nobody to run them.
        std::lock_guard<std::mutex> guard(BootLock());
        if (!thread || !Machine::IsBooted())
            return;
        Machine::Impl& core = Machine::Current().Core();
        if (core.bootSerial != bootSerial)
            return;
        std::lock_guard<std::mutex> threadsGuard(core.threadsLock);
        std::lock_guard<std::mutex> threadGuard(thread->lock);
        thread->exited = true;
        thread->apcs.clear();
    }
};

thread_local ThreadBinding t_binding;

Thread* EnterThread(Machine::Impl& core, Process* process)
{
    std::unique_ptr<Thread> thread(new Thread);
    Thread* pThread = thread.get();
    {
        std::lock_guard<std::mutex> guard(core.threadsLock);
        pThread->process = process;
        pThread->id = core.nextThreadId++;
        core.liveThreads.insert(pThread);
        core.threads.push_back(std::move(thread));
    }
    t_binding.bootSerial = core.bootSerial;
    t_binding.thread = pThread;
    return pThread;
}

Thread* BoundThread(Machine::Impl& core)
{
    return t_binding.bootSerial == core.bootSerial ? t_binding.thread : nullptr;
}

} // namespace

void ThreadsBoot(Machine::Impl& core)
{
    std::unique_ptr<Process> process(new Process);
    process->id = core.nextProcessId++;
    process->name = "SYSTEM";
    core.systemProcess = process.get();
    core.processes.push_back(std::move(process));
}

bool IsLiveThread(Machine::Impl& core, const Thread* pThread)
{
    std::lock_guard<std::mutex> guard(core.threadsLock);
    return core.liveThreads.count(pThread) != 0;
}

Process* Machine::CreateProcess(const std::string& name)
{
    std::unique_ptr<Process> process(new Process);
    process->name = name;
    Process* pProcess = process.get();
    std::lock_guard<std::mutex> guard(m_impl->threadsLock);
    process->id = m_impl->nextProcessId++;
    m_impl->processes.push_back(std::move(process));
    return pProcess;
}

Process* Machine::SystemProcess()
{
    return m_impl->systemProcess;
}

std::vector<Process*> Machine::Processes() const
{
    std::lock_guard<std::mutex> guard(m_impl->threadsLock);
    std::vector<Process*> result;
    for (auto& process : m_impl->processes)
        result.push_back(process.get());
    return result;
}

Thread* Machine::CurrentThread()
{
    Thread* pThread = BoundThread(*m_impl);
    return pThread ? pThread : EnterThread(*m_impl, m_impl->systemProcess);
}

Thread* Machine::BindThread(Process* process)
{
    if (!process)
        process = m_impl->systemProcess;
    Thread* pThread = BoundThread(*m_impl);
    if (!pThread)
        return EnterThread(*m_impl, process);
    std::lock_guard<std::mutex> guard(m_impl->threadsLock);
    pThread->process = process;
    return pThread;
}

void Machine::UnbindThread()
{
    Thread* pThread = BoundThread(*m_impl);
    if (!pThread)
        return;
    std::lock_guard<std::mutex> guard(m_impl->threadsLock);
    pThread->process = m_impl->systemProcess;
}

} // namespace machine

using machine::Machine;

extern "C" THREADHANDLE Get_Cur_Thread_Handle(void)
{
    return (THREADHANDLE) (uintptr_t) Machine::Current().CurrentThread();
}

extern "C" VMHANDLE Get_Cur_VM_Handle(void)
{
    return (VMHANDLE) (uintptr_t) &Machine::Current().Core().systemVm;
}

extern "C" VMHANDLE Get_Sys_VM_Handle(void)
{
    return (VMHANDLE) (uintptr_t) &Machine::Current().Core().systemVm;
}

extern "C" BOOL Test_Cur_VM_Handle(VMHANDLE hVM)
{
    return hVM == Get_Cur_VM_Handle();
}
