// The machine's private state, shared by the machine's own source files (heap, locks, threads,
// console, VWIN32, events). Nothing outside machine/ includes this header; programs and tests
// go through machine.h (the spin's own test reads Spin.h).
#pragma once
#include "Spin.h"
#include "machine.h"

#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The machine's own synchronisation (its mutexes, its atomics) told to valgrind's race detector,
// which follows only POSIX threads' objects: an order made by an atomic release and acquire, and
// a word that threads read and write atomically. Nothing outside valgrind.
#if __has_include(<valgrind/drd.h>)
#include <valgrind/drd.h>
#define MACHINE_HAPPENS_BEFORE(p) ANNOTATE_HAPPENS_BEFORE(p)
#define MACHINE_HAPPENS_AFTER(p) ANNOTATE_HAPPENS_AFTER(p)
#define MACHINE_ATOMIC_WORD(v) DRD_IGNORE_VAR(v)
#else
#define MACHINE_HAPPENS_BEFORE(p)
#define MACHINE_HAPPENS_AFTER(p)
#define MACHINE_ATOMIC_WORD(v)
#endif

namespace machine
{

// An uncontended enter is one compare-and-swap of the owner and a leave one exchange; only a
// thread that finds the mutex owned goes to the host lock and sleeps on the condition.
struct MutexObject
{
    MutexObject()
    {
        MACHINE_ATOMIC_WORD(owner);
        MACHINE_ATOMIC_WORD(waiters);
    }
    std::atomic<Thread*> owner{nullptr};
    unsigned depth = 0;               // re-entries of the owner; only the owner touches it
    std::atomic<unsigned> waiters{0}; // threads blocked for it (the owner not counted)
    std::mutex lock;                  // orders a waiter's last look against the leave's wake-up
    std::condition_variable released;
};

// The console's lock. Every trace line of every thread takes it, for the count or the copy of
// the line (and the line's write to the log or stderr when asked): entering is one exchange and
// leaving one store, where the host's mutex takes an atomic operation for each and a call of its
// own. A thread that finds it held spins briefly, then yields its processor until it is free.
class ConsoleLock
{
public:
    ConsoleLock() { MACHINE_ATOMIC_WORD(m_bHeld); }
    void lock()
    {
        unsigned nSpins = 0;
        while (m_bHeld.exchange(true, std::memory_order_acquire))
        {
            do
            {
                if (++nSpins < 64)
                    __builtin_ia32_pause();
                else
                    std::this_thread::yield();
            } while (m_bHeld.load(std::memory_order_relaxed));
        }
        MACHINE_HAPPENS_AFTER(this);
    }
    void unlock()
    {
        MACHINE_HAPPENS_BEFORE(this);
        m_bHeld.store(false, std::memory_order_release);
    }

private:
    std::atomic<bool> m_bHeld{false};
};

// The console's log file and the thread that writes it. Text is gathered under the console lock
// into the filling block; a full block, or any on a flush, is handed to the thread, which writes
// them while the next fills: a long run of trace (every entry of a long listing prints several
// lines) does not wait for the file system, nor for the thread to be given a processor on a busy
// machine. A caller waits only when LOG_BLOCKS_QUEUED blocks are still to be written.
struct ConsoleLogWriter
{
    FILE* file = nullptr;
    std::vector<char> filling; // under the console lock
    std::mutex lock;           // what follows
    std::condition_variable changed;
    std::deque<std::vector<char>> queued; // handed over, oldest first
    std::vector<std::vector<char>> spare; // written, for the next blocks to fill
    bool bWriting = false;                // the thread holds a block it took from the queue
    bool bStop = false;
    std::thread thread;
};

// The spin of waits and yields (SpinFor, LearnSpin, SpinUntil) is in Spin.h.

// A scheduled event and when it was queued.
struct QueuedEvent
{
    IFSMGR_EVENT* pEvent;
    std::chrono::steady_clock::time_point queued;
};

struct SemaphoreObject
{
    std::mutex lock;
    std::condition_variable signaled;
    long tokens = 0;
};

// The one virtual machine of this system; its address is the VM handle.
struct VirtualMachine
{
    DWORD id = 1;
};

struct DeviceEntry
{
    VXD_DDB* ddb = nullptr;
    std::string name;
    bool loaded = false;
    // Calls into the device share it; load and unload take it alone, so a device is never
    // unloaded under a running DeviceIoControl.
    std::shared_mutex calls;
};

struct Machine::Impl
{
    MachineOptions options;
    unsigned bootSerial = 0;

    // processes and threads
    mutable std::mutex threadsLock;
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::unique_ptr<Thread>> threads;
    std::unordered_set<const Thread*> liveThreads; // every control block, for handle checks
    Process* systemProcess = nullptr;
    DWORD nextProcessId = 1;
    DWORD nextThreadId = 1;

    // heap
    mutable std::mutex heapLock;
    std::map<void*, size_t> blocks; // in address order, for the page locks' look-ups
    HeapStats heap;
    unsigned failNthAllocation = 0; // countdown; 0 is off
    long failAfter = -1;            // allocations still allowed; -1 is off
    unsigned overruns = 0;          // blocks found written past their end when freed

    // page locks
    mutable std::mutex pageLock;
    std::vector<LockedRange> ledger;
    unsigned unpairedUnlocks = 0;
    unsigned pageLockCalls = 0;
    unsigned failNthPageLock = 0;
    // memory of each process, also under pageLock: first byte -> end
    std::map<const Process*, std::map<uintptr_t, uintptr_t>> processMemory;
    long failPageLocksAfter = -1; // locks still allowed; -1 is off

    // mutexes and semaphores (handle = address)
    mutable std::mutex syncLock;
    std::unordered_map<DWORD, std::unique_ptr<MutexObject>> mutexes;
    std::unordered_map<DWORD, std::unique_ptr<SemaphoreObject>> semaphores;

    // the critical section
    std::mutex critLock;
    std::condition_variable critFree;
    Thread* critOwner = nullptr;
    ULONG critClaims = 0;
    VirtualMachine systemVm;

    // per-VM control block areas and thread data slots
    mutable std::mutex slotsLock;
    std::map<ULONG, ULONG> cbAreas; // offset -> size
    ULONG nextCbOffset = 0x1000;
    std::unordered_set<ULONG> threadSlots;
    ULONG nextThreadSlot = 4;

    // debug console: the text in memory, up to the limit, in a ring whose oldest byte is at
    // consoleStart, so that keeping the newest text moves nothing (without a limit, a string)
    mutable ConsoleLock consoleLock;
    std::string console;
    std::unique_ptr<char[]> consoleRing;
    size_t consoleStart = 0;
    size_t consoleUsed = 0;
    bool consoleDropped = false;
    // The last text the ring took when it is short, how many more times the same text came
    // since, counted but not yet copied in, and the most copies that are counted: as many as
    // fill the ring (Console.cpp)
    char consoleRunText[128];
    size_t consoleRunLength = 0;
    size_t consoleRunCount = 0;
    size_t consoleRunMax = 0;
    std::unique_ptr<ConsoleLogWriter> consoleLog;

    // progress
    std::atomic<unsigned long long> progress{0};
    std::atomic<int> progressWaiters{0};
    std::mutex progressLock;
    std::condition_variable progressMade;

    // scheduled events, and the threads whose end the devices are still to hear of. An event
    // runs on the next thread that yields; the event thread runs one that nobody took in time.
    std::mutex eventLock;
    std::condition_variable eventQueued;
    std::deque<QueuedEvent> events;
    std::atomic<unsigned> eventsPending{0}; // events.size(), for a yield's look without the lock
    bool eventThreadWatching = false;       // in timed waits: a new event needs no wake-up
    std::chrono::steady_clock::time_point lastEventQueued;
    std::deque<Thread*> endedThreads;
    unsigned long long endsQueued = 0;    // Destroy_Thread messages queued, ever
    unsigned long long endsDelivered = 0; // and delivered
    std::condition_variable endsDone;
    bool stopEvents = false;
    std::thread eventThread;

    // threads in Machine::Wait, for SetEvent to wake
    std::mutex waitersLock;
    std::unordered_set<Thread*> waiters;

    // devices
    std::mutex loadLock;    // one load or unload at a time
    std::mutex devicesLock; // the table itself
    std::map<std::string, std::unique_ptr<DeviceEntry>> devices;

    // the IFS manager, made on first use
    std::mutex ifsLock;
    std::atomic<void*> ifs{nullptr};
    void (*destroyIfs)(void*) = nullptr;
};

// Boot and teardown steps of each part, called by Machine's constructor and destructor in order.
void ThreadsBoot(Machine::Impl& core);
void ConsoleBoot(Machine::Impl& core);
void ConsoleTeardown(Machine::Impl& core);
void EventsBoot(Machine::Impl& core);
void EventsTeardown(Machine::Impl& core);
void DevicesTeardown(Machine::Impl& core);
void IfsTeardown(Machine::Impl& core);
void HeapTeardown(Machine::Impl& core);
void SyncTeardown(Machine::Impl& core);
void ProcessMemoryTeardown(Machine::Impl& core);
// Whether the page at that address is mapped in the process. Called with pageLock held.
bool PageMappedIn(Machine::Impl& core, const Process* process, uintptr_t page);
// Checks that the code page tables are each other's inverse; reports a fault on the console.
bool CharsetSelfCheck();

// Ends a thread (APCs dropped, waits woken) and queues Destroy_Thread for the devices; nothing
// when it has ended already.
void EndThread(Machine::Impl& core, Thread* pThread);
// Sends a control message to every loaded device; returns when all have answered.
void SendToLoadedDevices(Machine::Impl& core, DWORD dwMessage, DWORD dwParam);

// Console text formatted printf-style, for the machine's own reports.
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace machine
