// Page locks: the page arithmetic a client buffer lock uses, recorded in the ledger; pairing of
// locks with unlocks of the same range; injected and refused locks; and what each process has
// mapped, which is all a lock in its context accepts.
#include "tests/support/MachineFixture.h"

#include "platform/vmm.h"

#include <thread>
#include <vector>

namespace
{

class PageLockTest : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_pProcess = M().CreateProcess("program");
        M().BindThread(m_pProcess);
        // Twenty pages of the test's process, for the locks below.
        m_pMemory = static_cast<BYTE*>(M().AllocateProcessMemory(m_pProcess, 20 * PAGESIZE));
        ASSERT_NE(m_pMemory, nullptr);
        m_ulPage = FirstPage((ULONG) (uintptr_t) m_pMemory);
    }
    void TearDown() override
    {
        M().UnbindThread();
        MachineTest::TearDown();
    }
    machine::Process* m_pProcess = nullptr;
    BYTE* m_pMemory = nullptr;
    ULONG m_ulPage = 0; // the first page of m_pMemory

    // The arithmetic of a client buffer lock: first page, and pages up to the one holding the
    // byte just past the end.
    static ULONG FirstPage(ULONG address) { return address >> PAGESHIFT; }
    static ULONG PageCount(ULONG address, ULONG size)
    {
        return ((address + size) >> PAGESHIFT) - (address >> PAGESHIFT) + 1;
    }
};

struct RangeCase
{
    ULONG offset; // within the first page
    ULONG size;
    ULONG pages;
};

const RangeCase s_aRanges[] = {
    {0x010, 100, 1},
    {0x000, 4096, 2},  // ends exactly on a page boundary: the next page is locked as well
    {0xF00, 0x100, 2}, // the same, from inside the page
    {0xFF0, 0x20, 2},  // crosses into the next page
    {0x000, 0, 1},
    {0x004, 59760, 15}, // a command block
    {0x000, 1080, 1},   // a client's request record
};

TEST_F(PageLockTest, ClientBufferArithmeticIsRecordedAndPaired)
{
    ULONG base = (ULONG) (uintptr_t) m_pMemory;
    for (const RangeCase& test : s_aRanges)
    {
        SCOPED_TRACE(::testing::Message() << "offset " << test.offset << " size " << test.size);
        ULONG address = base + test.offset;
        ASSERT_EQ(PageCount(address, test.size), test.pages);
        ULONG pageAddress = _LinPageLock(FirstPage(address), test.pages, PAGEMAPGLOBAL);
        ASSERT_NE(pageAddress, 0u);
        // Ring-3 memory is host memory: the global mapping is the same address.
        EXPECT_EQ(pageAddress + (address & 0xFFF), address);
        std::vector<machine::LockedRange> ranges = M().LockedRanges();
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].page, FirstPage(address));
        EXPECT_EQ(ranges[0].count, test.pages);
        EXPECT_EQ(_LinPageUnLock(pageAddress >> PAGESHIFT, test.pages, PAGEMAPGLOBAL), 1u);
        EXPECT_TRUE(M().LockedRanges().empty());
    }
    ExpectBaseline();
}

TEST_F(PageLockTest, UnlockOfAnotherRangeIsCountedAndKeepsTheLock)
{
    ULONG page = m_ulPage + 3;
    ASSERT_NE(_LinPageLock(page, 2, PAGEMAPGLOBAL), 0u);
    ASSERT_NE(_LinPageLock(page, 2, PAGEMAPGLOBAL), 0u); // locks nest
    EXPECT_EQ(_LinPageUnLock(page, 1, PAGEMAPGLOBAL), 0u);
    EXPECT_EQ(_LinPageUnLock(page + 1, 2, PAGEMAPGLOBAL), 0u);
    EXPECT_EQ(M().UnpairedUnlocks(), 2u);
    EXPECT_EQ(M().LockedRanges().size(), 2u);
    EXPECT_FALSE(AtBaseline());
    EXPECT_TRUE(ConsoleHas("were not locked"));
    EXPECT_EQ(_LinPageUnLock(page, 2, PAGEMAPGLOBAL), 1u);
    EXPECT_EQ(_LinPageUnLock(page, 2, PAGEMAPGLOBAL), 1u);
    EXPECT_EQ(_LinPageUnLock(page, 2, PAGEMAPGLOBAL), 0u); // one unlock too many
    EXPECT_TRUE(M().LockedRanges().empty());
    EXPECT_EQ(M().UnpairedUnlocks(), 3u);
}

TEST_F(PageLockTest, InjectedFailureRefusesOnlyThatLock)
{
    const ULONG a = m_ulPage, b = m_ulPage + 4, c = m_ulPage + 8;
    unsigned nCalled = M().PageLocksCalled();
    M().FailNthPageLock(2);
    ULONG first = _LinPageLock(a, 1, PAGEMAPGLOBAL);
    ULONG second = _LinPageLock(b, 1, PAGEMAPGLOBAL);
    ULONG third = _LinPageLock(c, 1, PAGEMAPGLOBAL);
    EXPECT_EQ(first, a << PAGESHIFT);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(third, c << PAGESHIFT);
    EXPECT_EQ(M().PageLocksCalled(), nCalled + 3);
    std::vector<machine::LockedRange> ranges = M().LockedRanges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].page, a);
    EXPECT_EQ(ranges[1].page, c);
    _LinPageUnLock(a, 1, PAGEMAPGLOBAL);
    _LinPageUnLock(c, 1, PAGEMAPGLOBAL);
    ExpectBaseline();

    // Every lock after the next one, until cleared.
    M().FailPageLocksAfter(1);
    EXPECT_EQ(_LinPageLock(a, 1, PAGEMAPGLOBAL), a << PAGESHIFT);
    EXPECT_EQ(_LinPageLock(b, 1, PAGEMAPGLOBAL), 0u);
    EXPECT_EQ(_LinPageLock(c, 1, PAGEMAPGLOBAL), 0u);
    M().ClearPageLockFaults();
    EXPECT_EQ(_LinPageLock(c, 1, PAGEMAPGLOBAL), c << PAGESHIFT);
    _LinPageUnLock(a, 1, PAGEMAPGLOBAL);
    _LinPageUnLock(c, 1, PAGEMAPGLOBAL);
    ExpectBaseline();
}

// A lock accepts only pages the calling thread's process has mapped: its own memory, the stacks
// of its threads, and the ring-0 heap, which every context maps. Anything else (a wild pointer,
// another process's memory, memory freed) is refused, so that nobody writes through it.
TEST_F(PageLockTest, OnlyPagesTheCallersProcessHasMappedAreLocked)
{
    machine::Process* pOther = M().CreateProcess("other");
    BYTE* pOthers = static_cast<BYTE*>(M().AllocateProcessMemory(pOther, 3000));
    ASSERT_NE(pOthers, nullptr);
    EXPECT_EQ((uintptr_t) pOthers % PAGESIZE, 0u) << "memory of a process is page-aligned";
    EXPECT_EQ(pOthers[2999], 0) << "and zero-filled";
    void* pHeap = _HeapAllocate(100, 0);
    ASSERT_NE(pHeap, nullptr);
    BYTE abStack[16];
    BYTE* pFreed = static_cast<BYTE*>(M().AllocateProcessMemory(m_pProcess, PAGESIZE));
    ASSERT_TRUE(M().FreeProcessMemory(m_pProcess, pFreed));
    EXPECT_FALSE(M().FreeProcessMemory(m_pProcess, pFreed)) << "freed twice";
    EXPECT_FALSE(M().FreeProcessMemory(m_pProcess, pOthers)) << "freed by another process";
    // The page behind a block of the process may hold a block of the ring-0 heap (every process
    // has that mapped) when the allocator placed one there: the case of the page behind takes
    // the first of some blocks of twenty pages whose next page holds nothing.
    std::vector<BYTE*> blocks{m_pMemory};
    while (blocks.size() < 16 &&
           M().IsMappedIn(m_pProcess, blocks.back() + 20 * PAGESIZE, PAGESIZE))
        blocks.push_back(static_cast<BYTE*>(M().AllocateProcessMemory(m_pProcess, 20 * PAGESIZE)));
    BYTE* pBounded = blocks.back();
    ASSERT_FALSE(M().IsMappedIn(m_pProcess, pBounded + 20 * PAGESIZE, PAGESIZE));

    struct Case
    {
        const char* pszWhat;
        const void* p;
        ULONG ulPages;
        bool bLocked;
    } cases[] = {
        {"its own memory", m_pMemory, 20, true},
        {"its own memory and the page behind it", pBounded, 21, false},
        {"its thread's stack", abStack, 1, true},
        {"the ring-0 heap", pHeap, 1, true},
        {"another process's memory", pOthers, 1, false},
        {"memory it has freed", pFreed, 1, false},
        {"a wild pointer", (const void*) (uintptr_t) 0x00001000, 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        M().ClearConsole();
        ULONG ulPage = FirstPage((ULONG) (uintptr_t) c.p);
        ULONG ulLinear = _LinPageLock(ulPage, c.ulPages, PAGEMAPGLOBAL);
        EXPECT_EQ(ulLinear != 0, c.bLocked);
        EXPECT_EQ(M().IsMappedIn(m_pProcess, c.p, c.ulPages * PAGESIZE - ((uintptr_t) c.p & 0xFFF)),
                  c.bLocked);
        if (ulLinear)
            EXPECT_EQ(_LinPageUnLock(ulPage, c.ulPages, PAGEMAPGLOBAL), 1u);
        else
            EXPECT_TRUE(ConsoleHas("is not mapped in process program; refused")) << M().Console();
    }
    // The other process's own thread locks its memory.
    std::thread(
        [&]
        {
            M().BindThread(pOther);
            ULONG ulPage = FirstPage((ULONG) (uintptr_t) pOthers);
            EXPECT_NE(_LinPageLock(ulPage, 1, PAGEMAPGLOBAL), 0u);
            EXPECT_EQ(_LinPageUnLock(ulPage, 1, PAGEMAPGLOBAL), 1u);
            M().UnbindThread();
        })
        .join();
    _HeapFree(pHeap, 0);
    for (size_t i = 1; i < blocks.size(); i++)
        EXPECT_TRUE(M().FreeProcessMemory(m_pProcess, blocks[i]));
    EXPECT_TRUE(M().LockedRanges().empty());
    EXPECT_EQ(M().UnpairedUnlocks(), 0u);
}

TEST_F(PageLockTest, ImpossibleRangesAreRefused)
{
    struct
    {
        ULONG page, count;
    } const aBad[] = {{0, 1}, {0x100, 0}, {0xFFFFF, 2}, {0x100000, 1}};
    for (const auto& bad : aBad)
        EXPECT_EQ(_LinPageLock(bad.page, bad.count, PAGEMAPGLOBAL), 0u)
            << bad.page << "+" << bad.count;
    EXPECT_TRUE(M().LockedRanges().empty());
    EXPECT_TRUE(ConsoleHas("_LinPageLock: pages"));
    ExpectBaseline();
}

} // namespace
