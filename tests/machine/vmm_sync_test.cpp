// Mutexes (owned, re-entrant for their owner, one owner at a time across threads), semaphores,
// the critical section, per-VM areas and thread data slots, and thread handles.
#include "tests/support/MachineFixture.h"

#include "platform/vmm.h"

#include <atomic>
#include <thread>

namespace
{

// The tests share the booted machine that M() gives. Threads they start write their results to
// locals captured by reference, and the test thread reads plain (non-atomic) ones only after join.
class SyncTest : public MachineTest
{
};

// Two enters need two leaves: the owner still reads as this thread at depth one and becomes 0 only
// at depth zero. The empty console at the end shows that correct use reports nothing.
TEST_F(SyncTest, MutexIsReentrantForItsOwner)
{
    MUTEXHANDLE hMutex = _CreateMutex(0, 0);
    ASSERT_NE(hMutex, 0u);
    EXPECT_EQ(M().LiveMutexes(), 1u);
    EXPECT_EQ(_GetMutexOwner(hMutex), 0u);
    _EnterMutex(hMutex, BLOCK_SVC_INTS | BLOCK_THREAD_IDLE);
    _EnterMutex(hMutex, BLOCK_SVC_INTS | BLOCK_THREAD_IDLE);
    EXPECT_EQ(_GetMutexOwner(hMutex), Get_Cur_Thread_Handle());
    _LeaveMutex(hMutex);
    EXPECT_EQ(_GetMutexOwner(hMutex), Get_Cur_Thread_Handle()); // still held once
    _LeaveMutex(hMutex);
    EXPECT_EQ(_GetMutexOwner(hMutex), 0u);
    EXPECT_TRUE(_DestroyMutex(hMutex));
    EXPECT_EQ(M().LiveMutexes(), 0u);
    EXPECT_EQ(M().Console(), "");
}

TEST_F(SyncTest, SecondThreadSeesTheOwnerAndWaitsForTheRelease)
{
    MUTEXHANDLE hMutex = _CreateMutex(0, 0);
    // Starts at 1, which is neither "no owner" (0) nor the main thread's handle, so the check
    // below passes only if the second thread really stored what it read.
    std::atomic<THREADHANDLE> hOwnerSeen{1};
    std::atomic<bool> bTrying{false}, bEntered{false};
    _EnterMutex(hMutex, BLOCK_SVC_INTS | BLOCK_THREAD_IDLE);
    const THREADHANDLE hMain = Get_Cur_Thread_Handle();
    THREADHANDLE hSecond = 0;
    std::thread second(
        [&]
        {
            hSecond = Get_Cur_Thread_Handle();
            hOwnerSeen = _GetMutexOwner(hMutex);
            // Set after the owner is stored and before the enter that blocks: once the main thread
            // sees this flag, hOwnerSeen is final, and the flag cannot be held up by the mutex.
            bTrying = true;
            _EnterMutex(hMutex, BLOCK_SVC_INTS | BLOCK_THREAD_IDLE);
            bEntered = true;
            EXPECT_EQ(_GetMutexOwner(hMutex), Get_Cur_Thread_Handle());
            _LeaveMutex(hMutex);
        });
    while (!bTrying)
        std::this_thread::yield();
    EXPECT_EQ(hOwnerSeen.load(), hMain);
    // However long the second thread has been trying, it is not in while this one owns it.
    EXPECT_FALSE(bEntered.load());
    EXPECT_EQ(_GetMutexOwner(hMutex), hMain);
    // Must come before the join: the second thread cannot finish until it gets the mutex.
    _LeaveMutex(hMutex);
    second.join();
    EXPECT_TRUE(bEntered.load());
    EXPECT_NE(hSecond, hMain);
    EXPECT_EQ(_GetMutexOwner(hMutex), 0u);
    _DestroyMutex(hMutex);
}

TEST_F(SyncTest, ManyThreadsAreExcludedFromEachOther)
{
    MUTEXHANDLE hMutex = _CreateMutex(0, 0);
    // Plain ints guarded only by the mutex. If two threads were ever inside together, nInside
    // could reach 2 and nMaxInside would keep that value, or increments of nTotal could be lost
    // and leave it below 4000.
    int nInside = 0, nMaxInside = 0, nTotal = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 500; i++)
                {
                    _EnterMutex(hMutex, BLOCK_SVC_INTS | BLOCK_THREAD_IDLE);
                    // Each pass holds the mutex twice, so nesting is also tried under contention;
                    // the others may enter only after the second leave.
                    _EnterMutex(hMutex, BLOCK_SVC_INTS | BLOCK_THREAD_IDLE);
                    nInside++;
                    nMaxInside = std::max(nMaxInside, nInside);
                    nTotal++;
                    nInside--;
                    _LeaveMutex(hMutex);
                    _LeaveMutex(hMutex);
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(nMaxInside, 1);
    EXPECT_EQ(nTotal, 8 * 500);
    _DestroyMutex(hMutex);
}

// Each wrong call must leave a console message and the state as it was: a leave by a non-owner, a
// leave of a free mutex, a second destroy, and an enter after the destroy.
TEST_F(SyncTest, MisuseIsReportedAndChangesNothing)
{
    MUTEXHANDLE hMutex = _CreateMutex(0, 0);
    _EnterMutex(hMutex, 0);
    std::thread other([&] { _LeaveMutex(hMutex); }); // not the owner
    other.join();
    EXPECT_EQ(_GetMutexOwner(hMutex), Get_Cur_Thread_Handle());
    EXPECT_TRUE(ConsoleHas("_LeaveMutex: "));
    _LeaveMutex(hMutex);
    // Empties the console so that the next search can only match the report of the leave that
    // follows.
    M().ClearConsole();
    _LeaveMutex(hMutex); // not held at all
    EXPECT_TRUE(ConsoleHas("is not owned by thread"));
    EXPECT_TRUE(_DestroyMutex(hMutex));
    EXPECT_FALSE(_DestroyMutex(hMutex));
    _EnterMutex(hMutex, 0); // destroyed: ignored, does not block
    EXPECT_EQ(_GetMutexOwner(hMutex), 0u);
    EXPECT_TRUE(ConsoleHas("is not a mutex"));
    EXPECT_EQ(M().LiveMutexes(), 0u);
}

// Signals are counted, so it does not matter whether the waiter is already waiting when they come:
// the count starts at 0, two signals are used up by two waits, and nPassed ends at 2.
TEST_F(SyncTest, SemaphoreHandsTokensToWaiters)
{
    SEMHANDLE hSem = Create_Semaphore(0);
    ASSERT_NE(hSem, 0u);
    EXPECT_EQ(M().LiveSemaphores(), 1u);
    std::atomic<int> nPassed{0};
    std::thread waiter(
        [&]
        {
            Wait_Semaphore(hSem, BLOCK_SVC_INTS);
            nPassed++;
            Wait_Semaphore(hSem, BLOCK_SVC_INTS);
            nPassed++;
        });
    Signal_Semaphore(hSem);
    Signal_Semaphore(hSem);
    waiter.join();
    EXPECT_EQ(nPassed.load(), 2);
    Signal_Semaphore(hSem);
    Wait_Semaphore(hSem, 0); // a token is there: does not block
    Destroy_Semaphore(hSem);
    EXPECT_EQ(M().LiveSemaphores(), 0u);
    // A second destroy is reported and otherwise ignored.
    Destroy_Semaphore(hSem);
    EXPECT_TRUE(ConsoleHas("is not a semaphore"));
}

TEST_F(SyncTest, CriticalSectionReportsClaimsAndTheSystemVm)
{
    // Both start at 99 so that the zeros checked below must have been written by the call.
    ULONG nClaims = 99;
    VMHANDLE hOwner = 99;
    Get_Crit_Status_No_Block(&nClaims, &hOwner);
    EXPECT_EQ(nClaims, 0u);
    EXPECT_EQ(hOwner, 0u);
    VMHANDLE hSys = Get_Sys_VM_Handle();
    EXPECT_NE(hSys, 0u);
    EXPECT_EQ(Get_Cur_VM_Handle(), hSys);
    EXPECT_TRUE(Test_Cur_VM_Handle(hSys));
    EXPECT_FALSE(Test_Cur_VM_Handle(hSys + 4));
    // The machine's own claim and the service's claim add up in one count: this makes it 1,
    // Begin_Critical_Section makes it 2. Each needs its own release.
    M().ClaimCriticalSection();
    Begin_Critical_Section(0); // re-entrant for its owner
    Get_Crit_Status_No_Block(&nClaims, &hOwner);
    EXPECT_EQ(nClaims, 2u);
    EXPECT_EQ(hOwner, hSys);
    std::atomic<bool> bClaimed{false};
    std::thread other(
        [&]
        {
            Begin_Critical_Section(0);
            bClaimed = true;
            End_Critical_Section();
        });
    End_Critical_Section();
    EXPECT_FALSE(bClaimed.load()); // still claimed once by this thread
    // Drops the last claim, which lets the other thread in; joining before this would never
    // return.
    M().ReleaseCriticalSection();
    other.join();
    EXPECT_TRUE(bClaimed.load());
    Get_Crit_Status_No_Block(&nClaims, &hOwner);
    EXPECT_EQ(nClaims, 0u);
    End_Critical_Section(); // not claimed
    EXPECT_TRUE(ConsoleHas("End_Critical_Section: not claimed"));
}

// The live counts follow each allocation and release. A repeated release is reported and does not
// take the count below 0.
TEST_F(SyncTest, AreasAndSlotsAreCountedUntilGivenBack)
{
    ULONG a = _Allocate_Device_CB_Area(4, 0);
    ULONG b = _Allocate_Device_CB_Area(10, 0);
    ULONG s = _AllocateThreadDataSlot();
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(s, 0u);
    EXPECT_EQ(M().LiveDeviceCBAreas(), 2u);
    EXPECT_EQ(M().LiveThreadDataSlots(), 1u);
    // A size of zero yields no area, and it adds nothing to the count, which is back at 0 once a
    // and b are released.
    EXPECT_EQ(_Allocate_Device_CB_Area(0, 0), 0u);
    _Deallocate_Device_CB_Area(a, 0);
    _Deallocate_Device_CB_Area(b, 0);
    _Deallocate_Device_CB_Area(b, 0);
    _FreeThreadDataSlot(s);
    _FreeThreadDataSlot(s);
    EXPECT_EQ(M().LiveDeviceCBAreas(), 0u);
    EXPECT_EQ(M().LiveThreadDataSlots(), 0u);
    EXPECT_TRUE(ConsoleHas("is not an area"));
    EXPECT_TRUE(ConsoleHas("is not a slot"));
}

// A thread handle is the address of its machine::Thread, cast to THREADHANDLE. Binding changes
// only the process that thread belongs to, so the handle stays the same before and after
// UnbindThread.
TEST_F(SyncTest, ThreadHandlesAndProcesses)
{
    machine::Thread* pMain = M().CurrentThread();
    EXPECT_EQ(Get_Cur_Thread_Handle(), (THREADHANDLE) (uintptr_t) pMain);
    EXPECT_EQ(M().CurrentThread(), pMain);          // stable
    EXPECT_EQ(pMain->process, M().SystemProcess()); // unbound threads are the system's
    machine::Process* pClient = M().CreateProcess("client");
    EXPECT_NE(pClient->id, M().SystemProcess()->id);
    THREADHANDLE hWorker = 0;
    machine::Process* pWorkerProcess = nullptr;
    std::thread worker(
        [&]
        {
            machine::Thread* pThread = M().BindThread(pClient);
            hWorker = Get_Cur_Thread_Handle();
            EXPECT_EQ(hWorker, (THREADHANDLE) (uintptr_t) pThread);
            // Read while still bound, since after UnbindThread the thread counts as the system's
            // again.
            pWorkerProcess = M().CurrentThread()->process;
            M().UnbindThread();
            EXPECT_EQ(M().CurrentThread()->process, M().SystemProcess());
            EXPECT_EQ(Get_Cur_Thread_Handle(), hWorker); // the same thread all along
        });
    worker.join();
    EXPECT_NE(hWorker, 0u);
    EXPECT_NE(hWorker, Get_Cur_Thread_Handle());
    EXPECT_EQ(pWorkerProcess, pClient);
    std::vector<machine::Process*> processes = M().Processes();
    // The system process comes first and the created one follows, hence index 1 for "client".
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[1]->name, "client");
}

// Uses TEST without the fixture because no machine may be booted when it starts. The inner block
// ends the first machine's life before another is constructed.
TEST(MachineBootTest, OneMachineAtATime)
{
    EXPECT_FALSE(machine::Machine::IsBooted());
    {
        machine::Machine first{machine::MachineOptions()};
        EXPECT_TRUE(machine::Machine::IsBooted());
        EXPECT_EQ(&machine::Machine::Current(), &first);
        // The refused second construction must not disturb the first, which stays the current one.
        EXPECT_THROW(machine::Machine second{machine::MachineOptions()}, std::logic_error);
        EXPECT_EQ(&machine::Machine::Current(), &first);
        void* pLeft = _HeapAllocate(100, 0); // teardown gives it back
        EXPECT_NE(pLeft, nullptr);
    }
    EXPECT_FALSE(machine::Machine::IsBooted());
    // Booting again after teardown starts with an empty heap: the 100 bytes left allocated above
    // are not counted here.
    machine::Machine again{machine::MachineOptions()};
    EXPECT_EQ(again.Heap().liveBlocks, 0);
    // A thread handle of the earlier machine is not carried into this one.
    EXPECT_EQ(again.CurrentThread()->process, again.SystemProcess());
}

} // namespace
