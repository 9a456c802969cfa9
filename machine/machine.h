// The emulated Windows 95 machine: one Machine object is one booted machine in this host
// process. It provides every ring-0 service declared in platform/ and lets tests and programs
// look inside (heap accounting, page-lock ledger, debug console, fault injection). Machines are
// booted one at a time; a test boots a fresh one and tears it down at its end.
#pragma once
#include "../platform/basetypes.h"
#include "../platform/ifs.h"
#include "../platform/kit/vdevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace machine
{

class IfsManager;
class Vwin32;
struct Thread;
struct EventObject;

// An emulated ring-3 process: the client, the FUSE bridge, a test program.
struct Process
{
    DWORD id;
    std::string name;
    void* win32Context = nullptr; // owned by win32/: the process's handle table
    void (*pfnDestroyWin32Context)(void*) = nullptr;
    // Closes every handle of the context, which stays (empty) until the machine goes: the
    // process's threads may still be running when their process ends.
    void (*pfnCloseWin32Context)(void*) = nullptr;
    std::atomic<bool> ended{false}; // EndProcess has ended it
};

// The ring-0 thread control block of a host thread that entered the machine. Its address is the
// thread's THREADHANDLE.
struct Thread
{
    Process* process = nullptr;
    DWORD id = 0;
    // Queued APCs (routine, parameter), run when the thread waits alertably.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<DWORD, DWORD>> apcs;
    // Advanced (under lock) by SetEvent, APC queueing and the thread's end, so that a wait that
    // spins before it sleeps sees a reason to look again without taking the lock.
    std::atomic<unsigned> wakeGeneration{0};
    EventObject* waitEvent = nullptr; // the event this thread waits for, guarded by lock
    // The thread has ended (its host thread exited, or its process ended): APCs to it are
    // dropped, its waits return at once, and the devices have been told (Destroy_Thread).
    bool exited = false;
    unsigned long long progressSeen = 0; // progress count at this thread's last yield
    // How this thread's recent yields and waits went, for how long the next one spins (see
    // SpinFor in MachineCore.h): a thread whose answers come quickly spins for about as long as
    // they have been taking, one that waits long does not.
    bool lastYieldSlept = false;
    long long lastWaitMicroseconds = 0;
    long long waitSpinBasis = 0;  // microseconds
    long long yieldSpinBasis = 0; // microseconds
    // Its host thread's stack, which is memory of the thread's process (page locks accept it).
    uintptr_t stackLow = 0;
    uintptr_t stackHigh = 0;
};

struct MachineOptions
{
    // Drive letter (upper case) -> host folder that the local FSD serves for it.
    std::map<char, std::string> drives;
    // Where the debug console goes besides memory: a log file, and/or stderr.
    std::string consoleLogFile;
    bool consoleToStderr = false;
    // The in-memory console keeps at most this many bytes; older text is dropped first.
    size_t consoleMemoryLimit = 16u << 20;
    // Whether the console keeps its text in memory at all, for Console() to give back (tests
    // read it there). A machine whose console goes to a log and is never read back does without:
    // every line would otherwise be copied once more, into a ring far larger than the caches.
    bool consoleInMemory = true;
};

struct HeapStats
{
    long liveBlocks = 0;
    long liveBytes = 0;
    long totalAllocations = 0;
    long refusedAllocations = 0; // refused by the fault plan
};

struct LockedRange
{
    ULONG page;
    ULONG count;
};

// Where a wait ended.
enum WaitResult : DWORD
{
    WAIT_RESULT_OBJECT = 0, // WAIT_OBJECT_0
    WAIT_RESULT_IO_COMPLETION = 0xC0,
    WAIT_RESULT_TIMEOUT = 0x102,
    WAIT_RESULT_FAILED = 0xFFFFFFFF, // the waiting thread has ended (its process ended)
};

// A Win32 event object, kept by the machine so that alertable waits can wait for it and for
// APCs at once.
struct EventObject
{
    bool manualReset = false;
    std::atomic<bool> signaled{false};
};

class Machine
{
public:
    explicit Machine(const MachineOptions& options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The booted machine. Calling a service with none booted is a fault of the caller.
    // Inline: every ring-0 service a driver calls starts here.
    static Machine& Current()
    {
        Machine* pMachine = s_current.load(std::memory_order_acquire);
        if (!pMachine)
            NoneBooted();
        return *pMachine;
    }
    static bool IsBooted();

    // ---- processes and threads
    Process* CreateProcess(const std::string& name);
    Process* SystemProcess();
    std::vector<Process*> Processes() const;
    // The calling host thread's control block; a host thread that has not entered yet enters
    // the system process.
    Thread* CurrentThread();
    // Binds the calling host thread to a process until UnbindThread (or host thread exit).
    Thread* BindThread(Process* process);
    void UnbindThread();
    // Ends the process as Windows ends one: each of its threads ends (every loaded device hears
    // Destroy_Thread for it, delivered before this returns), then what the process held open is
    // closed: its handles, and any file or search the IFS manager still holds for it. Host threads
    // of its threads may go on running; each of their waits returns at once with
    // WAIT_RESULT_FAILED, and their handles are gone.
    void EndProcess(Process* process);
    // The thread has ended: its host thread exited, or its process ended.
    bool HasThreadEnded(const Thread* thread) const;
    // Waits until every Destroy_Thread queued so far has been delivered. A host thread that
    // exits queues its own; the machine's event thread delivers it to every loaded device.
    void FlushDeviceMessages();

    // ---- heap (accounting and fault injection)
    HeapStats Heap() const;
    // The n-th allocation from now fails (1 is the next one).
    void FailNthAllocation(unsigned n);
    // After the next n allocations, every one fails.
    void FailAllocationsAfter(unsigned n);
    void ClearAllocationFaults();
    // Blocks found written past their end when they were freed.
    unsigned HeapOverruns() const;

    // ---- what each process has mapped: all a page lock made in its context accepts (as the
    // real VMM refuses pages that are not committed). A process has its own memory from here
    // (VirtualAlloc's), the stacks of its threads, and the ring-0 heap, mapped in every context.
    // Page-aligned, zero-filled memory of the process; null when refused.
    void* AllocateProcessMemory(Process* process, size_t nBytes);
    // FALSE, with nothing freed, when p is no allocation of that process.
    bool FreeProcessMemory(Process* process, void* p);
    // Every page that [p, p + nBytes) touches is mapped in the process.
    bool IsMappedIn(const Process* process, const void* p, size_t nBytes) const;

    // ---- page locks
    std::vector<LockedRange> LockedRanges() const;
    // Unlocks that matched no lock (a pairing fault).
    unsigned UnpairedUnlocks() const;
    // The n-th page lock from now fails (1 is the next one).
    void FailNthPageLock(unsigned n);
    // After the next n page locks, every one fails until cleared.
    void FailPageLocksAfter(unsigned n);
    void ClearPageLockFaults();
    unsigned PageLocksCalled() const;

    // ---- mutexes, semaphores, data slots: counts of live objects (pairing checks)
    unsigned LiveMutexes() const;
    // Threads blocked in _EnterMutex for the mutex (its owner not counted).
    unsigned MutexWaiters(MUTEXHANDLE hMutex) const;
    unsigned LiveSemaphores() const;
    unsigned LiveDeviceCBAreas() const;
    unsigned LiveThreadDataSlots() const;

    // ---- critical section (tests claim it to see what the driver reports)
    void ClaimCriticalSection();
    void ReleaseCriticalSection();

    // ---- debug console
    std::string Console() const;
    void ClearConsole();
    void AppendConsole(const char* text);
    // Writes out what the log file's buffer holds (teardown does so as well).
    void FlushConsole();

    // ---- the IFS manager, local FSD and ring-0 file I/O
    IfsManager& Ifs();

    // ---- VWIN32: devices, DeviceIoControl, APCs, alertable waits
    // Makes a device loadable by name (its file is "installed" on the machine).
    void InstallVxD(VXD_DDB* pDDB);
    // Loads the device if not loaded (first message Sys_Dynamic_Device_Init). FALSE if refused.
    bool LoadVxD(const std::string& name);
    // Sends Sys_Dynamic_Device_Exit; the device stays loaded when it refuses.
    bool UnloadVxD(const std::string& name);
    bool IsVxDLoaded(const std::string& name) const;
    // Calls the loaded device's control procedure with W32_DeviceIoControl and the record.
    // Returns the device's result (0 is success), ERROR_INVALID_HANDLE when the device is not
    // loaded. Advances the progress counter.
    DWORD DeviceIoControl(const std::string& name, DIOCPARAMETERS* pParams);

    void QueueApc(Thread* thread, DWORD pfnRoutine, DWORD dwParam);
    // Waits for the event (or only for the time when pEvent is null) up to ms milliseconds
    // (0xFFFFFFFF forever). When alertable, queued APCs run on this thread and end the wait.
    WaitResult Wait(EventObject* pEvent, DWORD ms, bool alertable);
    void SetEvent(EventObject* pEvent);
    void ResetEvent(EventObject* pEvent);

    // ---- progress: advanced by every completed DeviceIoControl and every delivered event;
    // IFSMgr_Yield waits for it.
    void AdvanceProgress();
    void WaitForProgress();
    unsigned long long ProgressCount() const;

    // ---- scheduled events
    void ScheduleEvent(IFSMGR_EVENT* pEvent);

    // The machine's own state, for the machine's source files only.
    struct Impl;
    Impl& Core() { return *m_impl; }

private:
    // Reports a service called with no machine booted, and aborts.
    [[noreturn]] static void NoneBooted();

    static std::atomic<Machine*> s_current;
    std::unique_ptr<Impl> m_impl;
};

} // namespace machine
