// The machine's heap: zero fill on request, accounting back to zero, fault injection, and the
// refusal of frees of blocks the heap never gave out.
#include "tests/support/MachineFixture.h"

#include "platform/vmm.h"

#include <vector>

namespace
{

class HeapTest : public MachineTest
{
};

TEST_F(HeapTest, ZeroFillOnRequestAndPoisonOtherwise)
{
    BYTE* pZeroed = (BYTE*) _HeapAllocate(300, HEAPZEROINIT | HEAPLOCKEDIFDP);
    BYTE* pPlain = (BYTE*) _HeapAllocate(300, 0);
    ASSERT_NE(pZeroed, nullptr);
    ASSERT_NE(pPlain, nullptr);
    for (int i = 0; i < 300; i++)
    {
        ASSERT_EQ(pZeroed[i], 0) << "byte " << i;
        // Memory not asked to be zeroed is not zero, so code that relies on it shows up.
        ASSERT_NE(pPlain[i], 0) << "byte " << i;
    }
    EXPECT_EQ(_HeapFree(pZeroed, 0), 1u);
    EXPECT_EQ(_HeapFree(pPlain, 0), 1u);
    ExpectBaseline();
}

TEST_F(HeapTest, AccountingFollowsEveryBlockBackToZero)
{
    machine::HeapStats before = M().Heap();
    std::vector<void*> blocks;
    for (ULONG n : {1ul, 16ul, 4096ul, 0ul})
        blocks.push_back(_HeapAllocate(n, 0));
    machine::HeapStats during = M().Heap();
    EXPECT_EQ(during.liveBlocks, before.liveBlocks + 4);
    EXPECT_EQ(during.liveBytes, before.liveBytes + 1 + 16 + 4096);
    EXPECT_EQ(during.totalAllocations, before.totalAllocations + 4);
    for (void* p : blocks)
        _HeapFree(p, 0);
    machine::HeapStats after = M().Heap();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.totalAllocations, before.totalAllocations + 4);
    ExpectBaseline();
}

// A write past the end of a block shows when the block is freed, in every build: the heap keeps a
// guard behind each block, and a guard found changed is reported and counted.
TEST_F(HeapTest, WritesPastTheEndOfABlockAreCaught)
{
    EXPECT_EQ(M().HeapOverruns(), 0u);
    for (ULONG n : {0ul, 1ul, 7ul, 300ul})
    {
        BYTE* pBlock = (BYTE*) _HeapAllocate(n, HEAPZEROINIT);
        ASSERT_NE(pBlock, nullptr);
        for (ULONG i = 0; i < n; i++)
            pBlock[i] = 0xEE; // every byte of the block itself is the caller's
        EXPECT_EQ(_HeapFree(pBlock, 0), 1u);
    }
    EXPECT_EQ(M().HeapOverruns(), 0u);
    EXPECT_FALSE(ConsoleHas("past its end"));

    BYTE* pBlock = (BYTE*) _HeapAllocate(5, 0);
    ASSERT_NE(pBlock, nullptr);
    pBlock[5] = 0;
    EXPECT_EQ(_HeapFree(pBlock, 0), 1u);
    EXPECT_EQ(M().HeapOverruns(), 1u);
    EXPECT_TRUE(ConsoleHas("_HeapFree: block of 5 bytes was written past its end"));
    EXPECT_EQ(M().Heap().liveBlocks, m_baseHeap.liveBlocks) << "the block was freed all the same";
}

struct FaultCase
{
    const char* name;
    void (*plan)(machine::Machine&);
    const char* outcomes; // one letter per allocation from now: 'o' granted, 'x' refused
};

const FaultCase s_aFaultCases[] = {
    {"first", [](machine::Machine& m) { m.FailNthAllocation(1); }, "xooo"},
    {"third", [](machine::Machine& m) { m.FailNthAllocation(3); }, "ooxoo"},
    {"all after two", [](machine::Machine& m) { m.FailAllocationsAfter(2); }, "ooxxxx"},
    {"all", [](machine::Machine& m) { m.FailAllocationsAfter(0); }, "xxx"},
    {"cleared",
     [](machine::Machine& m)
     {
         m.FailNthAllocation(1);
         m.FailAllocationsAfter(0);
         m.ClearAllocationFaults();
     },
     "ooo"},
};

TEST_F(HeapTest, InjectedFaultsRefuseExactlyThePlannedAllocations)
{
    for (const FaultCase& test : s_aFaultCases)
    {
        SCOPED_TRACE(test.name);
        test.plan(M());
        machine::HeapStats before = M().Heap();
        std::string outcomes;
        std::vector<void*> granted;
        for (const char* p = test.outcomes; *p; p++)
        {
            void* pBlock = _HeapAllocate(8, HEAPZEROINIT);
            outcomes += pBlock ? 'o' : 'x';
            if (pBlock)
                granted.push_back(pBlock);
        }
        EXPECT_EQ(outcomes, test.outcomes);
        EXPECT_EQ(M().Heap().totalAllocations, before.totalAllocations + (long) granted.size());
        EXPECT_EQ(M().Heap().refusedAllocations,
                  before.refusedAllocations +
                      (long) (std::string(test.outcomes).size() - granted.size()));
        for (void* p : granted)
            _HeapFree(p, 0);
        M().ClearAllocationFaults();
    }
    ExpectBaseline();
}

TEST_F(HeapTest, FreeOfUnknownOrFreedBlockIsReportedAndIgnored)
{
    int iNotHeap = 0;
    void* pBlock = _HeapAllocate(32, 0);
    ASSERT_NE(pBlock, nullptr);
    ASSERT_EQ(_HeapFree(pBlock, 0), 1u);
    machine::HeapStats before = M().Heap();
    M().ClearConsole();
    EXPECT_EQ(_HeapFree(&iNotHeap, 0), 0u);
    EXPECT_EQ(_HeapFree(pBlock, 0), 0u); // twice
    machine::HeapStats after = M().Heap();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_NE(M().Console().find("is not a live heap block; ignored"), std::string::npos);
    ExpectBaseline();
}

TEST_F(HeapTest, BaselineCheckSeesALeakAndTeardownFreesIt)
{
    void* pLeak = _HeapAllocate(24, 0);
    ASSERT_NE(pLeak, nullptr);
    ::testing::AssertionResult result = AtBaseline();
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("live blocks 1 (baseline 0)"), std::string::npos)
        << result.message();
    // Left live on purpose: teardown frees it, and the sanitizer build's leak check stays quiet.
}

} // namespace
