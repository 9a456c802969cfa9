// Emulated processes and ring-0 thread control blocks: which host thread is which machine thread
// (a thread-local binding), the end of a thread or of a process (the devices hear Destroy_Thread),
// Get_Cur_Thread_Handle and the one system VM.
// Not responsible for APCs and waits (Vwin32.cpp), which use the control blocks made here.
#include "MachineCore.h"

#include "../platform/vmm.h"
#include "ifsmgr.h"

#include <pthread.h>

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
        // The host thread ends: APCs queued to it from now on have nobody to run them, and the
        // devices hear of it. Other thread-local state may be gone already, so nothing of the
        // devices runs here: the machine's event thread delivers the message.
        std::lock_guard<std::mutex> guard(BootLock());
        if (!thread || !Machine::IsBooted())
            return;
        Machine::Impl& core = Machine::Current().Core();
        if (core.bootSerial != bootSerial)
            return;
        EndThread(core, thread);
    }
};

thread_local ThreadBinding t_binding;

Thread* EnterThread(Machine::Impl& core, Process* process)
{
    std::unique_ptr<Thread> thread(new Thread);
    Thread* pThread = thread.get();
    MACHINE_ATOMIC_WORD(pThread->wakeGeneration);
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0)
    {
        void* pStack = nullptr;
        size_t nStack = 0;
        if (pthread_attr_getstack(&attributes, &pStack, &nStack) == 0)
        {
            pThread->stackLow = (uintptr_t) pStack;
            pThread->stackHigh = (uintptr_t) pStack + nStack;
        }
        pthread_attr_destroy(&attributes);
    }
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

void EndThread(Machine::Impl& core, Thread* pThread)
{
    {
        std::lock_guard<std::mutex> guard(pThread->lock);
        if (pThread->exited)
            return;
        pThread->exited = true;
        pThread->apcs.clear();
        pThread->wakeGeneration++;
    }
    pThread->wake.notify_all();
    {
        std::lock_guard<std::mutex> guard(core.eventLock);
        if (core.stopEvents)
            return;
        core.endedThreads.push_back(pThread);
        core.endsQueued++;
    }
    core.eventQueued.notify_one();
}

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

void Machine::EndProcess(Process* process)
{
    if (!process || process == m_impl->systemProcess)
    {
        ConsolePrintf("EndProcess: no process, or the system's; ignored\n");
        return;
    }
    if (process->ended.exchange(true))
        return;
    std::vector<Thread*> threads;
    {
        std::lock_guard<std::mutex> guard(m_impl->threadsLock);
        for (auto& thread : m_impl->threads)
            if (thread->process == process)
                threads.push_back(thread.get());
    }
    // Its threads first, as Windows ends a process: the devices let go of what those threads
    // held (a folder's registration), so that closing the process's handles below waits for none
    // of them.
    for (Thread* pThread : threads)
        EndThread(*m_impl, pThread);
    FlushDeviceMessages();
    if (process->pfnCloseWin32Context && process->win32Context)
        process->pfnCloseWin32Context(process->win32Context);
    Ifs().CloseProcessFiles(process->id);
}

bool Machine::HasThreadEnded(const Thread* thread) const
{
    if (!thread)
        return false;
    std::lock_guard<std::mutex> guard(const_cast<Thread*>(thread)->lock);
    return thread->exited;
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
