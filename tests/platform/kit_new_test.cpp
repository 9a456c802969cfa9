// The kit's new and delete over the machine's heap: a refused allocation makes new return null
// after the out-of-memory message, and a handler that asks for a retry gets one.
#include "tests/support/MachineFixture.h"

#include "platform/kit/kitnew.h"

namespace
{

struct CWidget
{
    KIT_HEAP_OPERATORS
    DWORD m_adwWords[10];
};

class KitNewTest : public MachineTest
{
protected:
    void TearDown() override
    {
        KitSetNewHandler(nullptr);
        MachineTest::TearDown();
    }
};

int s_nHandlerCalls = 0;
int RetryOnce(size_t)
{
    return s_nHandlerCalls++ == 0;
}

TEST_F(KitNewTest, NewAndDeleteGoThroughTheHeap)
{
    machine::HeapStats before = M().Heap();
    CWidget* pWidget = new CWidget;
    ASSERT_NE(pWidget, nullptr);
    EXPECT_EQ(M().Heap().liveBlocks, before.liveBlocks + 1);
    EXPECT_EQ(M().Heap().liveBytes, before.liveBytes + (long) sizeof(CWidget));
    delete pWidget;
    CWidget* pArray = new CWidget[3];
    ASSERT_NE(pArray, nullptr);
    delete[] pArray;
    delete (CWidget*) nullptr; // frees nothing, reports nothing
    KitDelete(nullptr);
    EXPECT_EQ(M().Console(), "");
    ExpectBaseline();
}

TEST_F(KitNewTest, RefusedAllocationReportsAndReturnsNull)
{
    M().FailNthAllocation(1);
    M().ClearConsole();
    CWidget* pWidget = new CWidget;
    EXPECT_EQ(pWidget, nullptr);
    EXPECT_EQ(M().Console(), "out of memory in operator new\n\r");
    void* pNext = KitNew(16); // the fault was for one allocation only
    EXPECT_NE(pNext, nullptr);
    KitDelete(pNext);
    ExpectBaseline();
}

TEST_F(KitNewTest, HandlerAskingForRetryGetsOne)
{
    s_nHandlerCalls = 0;
    KIT_NEW_HANDLER pfnPrevious = KitSetNewHandler(RetryOnce);
    EXPECT_NE(pfnPrevious, nullptr);
    M().FailNthAllocation(1);
    M().ClearConsole();
    CWidget* pWidget = new CWidget;
    EXPECT_NE(pWidget, nullptr);
    EXPECT_EQ(s_nHandlerCalls, 1);
    EXPECT_EQ(M().Console(), ""); // the default handler's message is not written
    delete pWidget;

    // While the heap refuses everything, the handler is asked again after each refusal until it
    // gives up.
    s_nHandlerCalls = 0;
    M().FailAllocationsAfter(0);
    EXPECT_EQ(new CWidget, nullptr);
    EXPECT_EQ(s_nHandlerCalls, 2);
    M().ClearAllocationFaults();

    // Null restores the default handler.
    KitSetNewHandler(nullptr);
    M().FailNthAllocation(1);
    EXPECT_EQ(new CWidget, nullptr);
    EXPECT_TRUE(ConsoleHas("out of memory in operator new"));
    ExpectBaseline();
}

} // namespace
