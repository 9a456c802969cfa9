// Tests of the object list and the block allocator under it: nodes carved from blocks of ten,
// reuse of freed nodes, every block given back when the list empties, searching from a position,
// and refused blocks; and of the object base class's virtual destruction.
#include "FoundationFixture.h"
#include "foundation/MemBlock.h"
#include "foundation/Object.h"

#include <vector>

namespace
{

// One link word and ten 12-byte nodes.
const long kBlockBytes = 124;

// A record that can tell a test when it dies: its destructor adds one to the caller's counter, and
// a record made without a counter goes uncounted.
class CRecord : public CObject
{
public:
    explicit CRecord(int* pnDestroyed = NULL) : m_pnDestroyed(pnDestroyed) {}
    // The override compiles only because the base destructor is virtual, which lets a delete
    // through CObject* reach the counter.
    ~CRecord() override
    {
        if (m_pnDestroyed)
            (*m_pnDestroyed)++;
    }

private:
    // Not owned, and shared by copies of the record, so the counter must outlive them all.
    int* m_pnDestroyed;
};

// Walks from head to tail. GetNext returns the object at pos and moves pos on, leaving it null
// after the last node, which ends the loop; an empty list gives an empty vector.
std::vector<CObject*> Contents(const CObjectList& list)
{
    std::vector<CObject*> result;
    for (POSITION pos = list.GetHeadPosition(); pos;)
        result.push_back(list.GetNext(pos));
    return result;
}

class ObjectListTest : public FoundationTest
{
};

TEST_F(ObjectListTest, ElevenRecordsTakeTwoBlocksAndBothAreFreed)
{
    CRecord records[11];
    CObjectList list(10);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(NULL, list.GetHeadPosition());
    // Building a list asks the heap for nothing; the first block comes with the first AddTail.
    EXPECT_EQ(0, Allocations());

    std::vector<CObject*> expected;
    for (int i = 0; i < 10; i++)
    {
        POSITION pos = list.AddTail(&records[i]);
        ASSERT_NE(nullptr, pos);
        EXPECT_EQ(&records[i], list.GetAt(pos));
        expected.push_back(&records[i]);
    }
    EXPECT_EQ(1, LiveBlocks());
    EXPECT_EQ(kBlockBytes, LiveBytes());
    // The eleventh node no longer fits the first block, so a second one of the same size is taken:
    // 2 * 124 = 248 bytes live.
    ASSERT_NE(nullptr, list.AddTail(&records[10]));
    expected.push_back(&records[10]);
    EXPECT_EQ(2, LiveBlocks());
    EXPECT_EQ(2 * kBlockBytes, LiveBytes());
    EXPECT_EQ(11, list.GetCount());
    EXPECT_EQ(expected, Contents(list));

    // Taking them out from the head frees both blocks with the last one.
    for (int i = 0; i < 11; i++)
    {
        // Checked before each removal, so even with a single node left both blocks are still held.
        // Blocks are not given back one by one as their nodes fall free.
        EXPECT_EQ(2, LiveBlocks());
        list.RemoveAt(list.GetHeadPosition());
    }
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(0, LiveBlocks());
    EXPECT_EQ(NULL, list.GetHeadPosition());
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(ObjectListTest, NodesComeFromABlockInOrderAndFreedOnesAreReused)
{
    CRecord a, b, c, d;
    CObjectList list(10);
    POSITION posA = list.AddTail(&a);
    POSITION posB = list.AddTail(&b);
    POSITION posC = list.AddTail(&c);
    // The block's first node first, then the next ones, 12 bytes apart.
    EXPECT_EQ(12, (BYTE*) posB - (BYTE*) posA);
    EXPECT_EQ(12, (BYTE*) posC - (BYTE*) posB);

    long allocations = Allocations();
    list.RemoveAt(posB);
    EXPECT_EQ((std::vector<CObject*>{&a, &c}), Contents(list));
    POSITION posD = list.AddTail(&d);
    // The freed node goes out before the seven nodes of the block that were never used.
    EXPECT_EQ(posB, posD) << "the freed node is used again";
    EXPECT_EQ(allocations, Allocations());
    // Order follows the links and not the addresses: d lies between a and c in memory but comes
    // last in the list.
    EXPECT_EQ((std::vector<CObject*>{&a, &c, &d}), Contents(list));
}

TEST_F(ObjectListTest, RemovalAtEachPlaceKeepsBothLinks)
{
    struct REMOVAL_CASE
    {
        int nRemove; // index into the list a, b, c
        std::vector<int> remaining;
    };
    // Removing index 0 moves the head, 1 joins two neighbours, and 2 moves the tail back.
    const REMOVAL_CASE cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    for (const REMOVAL_CASE& rc : cases)
    {
        SCOPED_TRACE(rc.nRemove);
        CRecord records[4];
        CObjectList list(10);
        POSITION positions[3];
        for (int i = 0; i < 3; i++)
            positions[i] = list.AddTail(&records[i]);
        list.RemoveAt(positions[rc.nRemove]);
        // Appending afterwards goes through the tail and its backward link.
        list.AddTail(&records[3]);
        std::vector<CObject*> expected;
        for (int i : rc.remaining)
            expected.push_back(&records[i]);
        expected.push_back(&records[3]);
        EXPECT_EQ(expected, Contents(list));
        // Removing the rest from the tail end walks the backward links.
        while (!list.IsEmpty())
        {
            // GetNext leaves pos null after the tail, so last trails one step behind and ends on
            // the tail node.
            POSITION pos = list.GetHeadPosition(), last = pos;
            while (pos)
            {
                last = pos;
                list.GetNext(pos);
            }
            list.RemoveAt(last);
        }
        EXPECT_EQ(0, LiveBlocks());
    }
}

TEST_F(ObjectListTest, FindFromAStartPosition)
{
    CRecord a, b, c, x;
    CObjectList list(10);
    POSITION pos0 = list.AddTail(&a);
    list.AddTail(&b);
    // The same object is added twice, so only the positions tell its two nodes apart.
    POSITION pos2 = list.AddTail(&a);
    POSITION pos3 = list.AddTail(&c);

    EXPECT_EQ(pos0, list.Find(&a));
    EXPECT_EQ(pos2, list.Find(&a, pos0)) << "the start position itself is skipped";
    EXPECT_EQ(NULL, list.Find(&a, pos2));
    EXPECT_EQ(pos3, list.Find(&c, pos0));
    EXPECT_EQ(NULL, list.Find(&c, pos3));
    EXPECT_EQ(NULL, list.Find(&x));
    EXPECT_EQ(NULL, list.Find(NULL));
}

TEST_F(ObjectListTest, RemoveAllFreesEverythingAndDestroysNoObject)
{
    // Declared before records, because their destructors still write to it when the test ends.
    int nDestroyed = 0;
    std::vector<CRecord> records(15, CRecord(&nDestroyed));
    // The temporary that the fifteen copies were made from has already counted its own
    // destruction, so the count starts again here.
    nDestroyed = 0;
    {
        CObjectList list(10);
        for (CRecord& r : records)
            ASSERT_NE(nullptr, list.AddTail(&r));
        EXPECT_EQ(2, LiveBlocks());
        list.RemoveAll();
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(0, LiveBlocks());
        // Fills the emptied list again, so that the end of the scope destroys a list that still
        // holds nodes.
        for (CRecord& r : records)
            ASSERT_NE(nullptr, list.AddTail(&r));
    }
    EXPECT_EQ(0, LiveBlocks()) << "the destructor frees the blocks";
    EXPECT_EQ(0, nDestroyed) << "the list never destroys what it points to";
}

TEST_F(ObjectListTest, RefusedBlockLeavesTheListUnchanged)
{
    CRecord records[11];
    CObjectList list(10);

    // Refuses the next allocation, and that one only: the ten adds below succeed without the fault
    // being cleared.
    machine::Machine::Current().FailNthAllocation(1);
    EXPECT_EQ(NULL, list.AddTail(&records[0]));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(NULL, list.GetHeadPosition());
    EXPECT_EQ(0, LiveBlocks());

    std::vector<CObject*> expected;
    for (int i = 0; i < 10; i++)
    {
        ASSERT_NE(nullptr, list.AddTail(&records[i]));
        expected.push_back(&records[i]);
    }
    // Set once the first block is full, since only the eleventh node needs the heap again.
    machine::Machine::Current().FailNthAllocation(1);
    EXPECT_EQ(NULL, list.AddTail(&records[10]));
    machine::Machine::Current().ClearAllocationFaults();
    EXPECT_EQ(10, list.GetCount());
    EXPECT_EQ(expected, Contents(list));
    EXPECT_EQ(1, LiveBlocks());

    ASSERT_NE(nullptr, list.AddTail(&records[10]));
    EXPECT_EQ(11, list.GetCount());
}

TEST_F(ObjectListTest, NullPositionsReportAndChangeNothing)
{
    CRecord a;
    CObjectList list(10);
    list.AddTail(&a);
    POSITION pos = NULL;
    EXPECT_EQ(NULL, list.GetNext(pos));
    EXPECT_EQ(NULL, list.GetAt(NULL));
    list.RemoveAt(NULL);
    EXPECT_EQ(1, list.GetCount());
    // One report for each of the three null calls above. The two wordings are added up, so the
    // test does not fix which call gives which.
    EXPECT_EQ(3, Count(Console(), "Assertion failure (pNode != NULL) in .\\ObjectList") +
                     Count(Console(), "Assertion failure (pOld != NULL) in .\\ObjectList"))
        << Console();
    EXPECT_EQ(&a, list.GetAt(list.GetHeadPosition()));
}

TEST_F(ObjectListTest, ObjectsAreDestroyedThroughTheBaseAndComeFromTheKitHeap)
{
    int nDestroyed = 0;
    CObject* pObject = new CRecord(&nDestroyed);
    ASSERT_NE(nullptr, pObject);
    EXPECT_EQ(1, LiveBlocks());
    delete pObject;
    EXPECT_EQ(1, nDestroyed);
    EXPECT_EQ(0, LiveBlocks());
}

TEST_F(ObjectListTest, MemBlockChainsNewestFirstAndFreesTheWholeChain)
{
    CMemBlock* pHead = NULL;
    CMemBlock* pFirst = CMemBlock::Create(pHead, 10, 12);
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(pFirst, pHead);
    EXPECT_EQ(NULL, pFirst->pNext);
    EXPECT_EQ(kBlockBytes, LiveBytes());
    // The nodes start right after the 4-byte link word: 4 + 10 * 12 = 124 bytes in all.
    EXPECT_EQ((BYTE*) pFirst + 4, (BYTE*) pFirst->data());

    CMemBlock* pSecond = CMemBlock::Create(pHead, 3, 8);
    ASSERT_NE(nullptr, pSecond);
    EXPECT_EQ(pSecond, pHead);
    EXPECT_EQ(pFirst, pSecond->pNext);
    // The second block takes 4 + 3 * 8 = 28 bytes.
    EXPECT_EQ(kBlockBytes + 28, LiveBytes());

    machine::Machine::Current().FailNthAllocation(1);
    EXPECT_EQ(NULL, CMemBlock::Create(pHead, 10, 12));
    EXPECT_EQ(pSecond, pHead) << "a refused block leaves the chain as it was";
    // A size that wraps around is refused without asking the heap.
    long allocations = Allocations();
    // 0x40000000 * 8 is 2 to the power 33, which is 0 in 32 bits; unchecked, the request would
    // shrink to the link word alone.
    EXPECT_EQ(NULL, CMemBlock::Create(pHead, 0x40000000, 8));
    EXPECT_EQ(allocations, Allocations());
    EXPECT_EQ(pSecond, pHead);

    // Freeing starts at the newest block, because pNext leads only to older ones. pHead dangles
    // afterwards.
    pHead->FreeChain();
    EXPECT_EQ(0, LiveBlocks());
}

} // namespace
