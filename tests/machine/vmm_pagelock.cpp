// Page locks: the page arithmetic a client buffer lock uses, recorded in the ledger; pairing of
// locks with unlocks of the same range; injected and refused locks.
#include "tests/support/MachineFixture.h"

#include "platform/vmm.h"

#include <vector>

namespace
{

class PageLockTest : public MachineTest
{
protected:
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
    std::vector<BYTE> memory(20 * PAGESIZE);
    ULONG base = ((ULONG) (uintptr_t) memory.data() + PAGESIZE - 1) & ~(ULONG) (PAGESIZE - 1);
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
    ULONG page = 0x12345;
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
    unsigned nCalled = M().PageLocksCalled();
    M().FailNthPageLock(2);
    ULONG first = _LinPageLock(0x100, 1, PAGEMAPGLOBAL);
    ULONG second = _LinPageLock(0x200, 1, PAGEMAPGLOBAL);
    ULONG third = _LinPageLock(0x300, 1, PAGEMAPGLOBAL);
    EXPECT_EQ(first, 0x100000u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(third, 0x300000u);
    EXPECT_EQ(M().PageLocksCalled(), nCalled + 3);
    std::vector<machine::LockedRange> ranges = M().LockedRanges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].page, 0x100u);
    EXPECT_EQ(ranges[1].page, 0x300u);
    _LinPageUnLock(0x100, 1, PAGEMAPGLOBAL);
    _LinPageUnLock(0x300, 1, PAGEMAPGLOBAL);
    ExpectBaseline();

    // Every lock after the next one, until cleared.
    M().FailPageLocksAfter(1);
    EXPECT_EQ(_LinPageLock(0x100, 1, PAGEMAPGLOBAL), 0x100000u);
    EXPECT_EQ(_LinPageLock(0x200, 1, PAGEMAPGLOBAL), 0u);
    EXPECT_EQ(_LinPageLock(0x300, 1, PAGEMAPGLOBAL), 0u);
    M().ClearPageLockFaults();
    EXPECT_EQ(_LinPageLock(0x300, 1, PAGEMAPGLOBAL), 0x300000u);
    _LinPageUnLock(0x100, 1, PAGEMAPGLOBAL);
    _LinPageUnLock(0x300, 1, PAGEMAPGLOBAL);
    ExpectBaseline();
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
