// Tests of the pointer map: memory held only while it has entries, bucket sharing, replacement,
// block-wise growth and reuse of freed associations, iteration order, and refused allocations.
#include "FoundationFixture.h"
#include "foundation/MapPtrToPtr.h"

#include <utility>
#include <vector>

namespace
{

// The bucket array of 17 heads and one block of ten three-word associations behind a link word.
const long kBucketBytes = 17 * 4;
const long kBlockBytes = 4 + 10 * 12;

// Turns a number into a pointer that is only stored and compared, never dereferenced. The tests
// use it for keys and values alike.
void* Key(DWORD dw)
{
    return (void*) dw;
}

// A key in the given bucket, the n-th of several there.
void* KeyInBucket(UINT nBucket, UINT n)
{
    // Undoes the map's hash, which drops the low four bits of a key and takes the rest modulo the
    // bucket count. KeyInBucket(3, 1) is (3 + 17) << 4 = 0x140; the map shifts it back to 20, and
    // 20 % 17 is bucket 3. This holds only while the map has 17 buckets.
    return Key((nBucket + 17 * n) << 4);
}

// Lists the entries in the order the map walks them, so comparing the result with an expected
// vector checks order as well as content.
std::vector<std::pair<void*, void*>> Entries(const CMapPtrToPtr& map)
{
    std::vector<std::pair<void*, void*>> entries;
    POSITION pos = map.GetStartPosition();
    // GetNext returns the entry at pos and moves pos on; pos becomes null with the last entry,
    // which ends the loop.
    while (pos)
    {
        void* key = NULL;
        void* value = NULL;
        map.GetNext(pos, key, value);
        entries.push_back({key, value});
    }
    return entries;
}

// The association of each entry, as the positions name them while iterating.
std::vector<std::pair<void*, POSITION>> Associations(const CMapPtrToPtr& map)
{
    // GetNext hands out a key and moves the position past it, so the position of an entry is the
    // value pos had before the call. It is kept in current for one round. The start position
    // itself is not recorded, which leaves the first entry of the walk out of the result; callers
    // must look for entries further on.
    std::vector<std::pair<void*, POSITION>> result;
    POSITION pos = map.GetStartPosition();
    POSITION current = NULL;
    while (pos)
    {
        void* key = NULL;
        void* value = NULL;
        map.GetNext(pos, key, value);
        if (current)
            result.push_back({key, current});
        current = pos;
    }
    return result;
}

class MapPtrToPtrTest : public FoundationTest
{
};

TEST_F(MapPtrToPtrTest, NewMapHoldsNothingUntilTheFirstSet)
{
    // The constructor argument is the number of associations per block, so ten entries fit before
    // the map needs another block.
    CMapPtrToPtr map(10);
    // A marker value that no entry has: if it is still there after a failed lookup, Find did not
    // write to its out parameter.
    void* value = Key(0xBAD);
    EXPECT_FALSE(map.Find(Key(0x1000), value));
    EXPECT_EQ(Key(0xBAD), value) << "the out parameter is untouched";
    EXPECT_FALSE(map.Remove(Key(0x1000)));
    EXPECT_EQ(NULL, map.GetStartPosition());
    map.RemoveAll();
    // Allocations counts every allocation since the test began, so even a buffer taken and given
    // back at once would show here, which LiveBlocks would miss.
    EXPECT_EQ(0, Allocations());

    ASSERT_TRUE(map.Set(Key(0x1000), Key(1)));
    // The first Set takes the bucket array and one block of associations: 68 + 124 = 192 bytes.
    EXPECT_EQ(2, LiveBlocks());
    EXPECT_EQ(kBucketBytes + kBlockBytes, LiveBytes());
    EXPECT_EQ(1, map.GetCount());
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MapPtrToPtrTest, KeysDifferingInTheLowBitsShareABucket)
{
    // The three keys differ only in their low four bits. Each becomes 0x100 = 256 after the shift,
    // and 256 % 17 is bucket 1, so lookup has to compare whole keys along the chain.
    CMapPtrToPtr map(10);
    ASSERT_TRUE(map.Set(Key(0x1000), Key(1)));
    ASSERT_TRUE(map.Set(Key(0x1008), Key(2)));
    ASSERT_TRUE(map.Set(Key(0x100F), Key(3)));
    EXPECT_EQ(3, map.GetCount());
    void* value = NULL;
    EXPECT_TRUE(map.Find(Key(0x1000), value));
    EXPECT_EQ(Key(1), value);
    EXPECT_TRUE(map.Find(Key(0x1008), value));
    EXPECT_EQ(Key(2), value);
    EXPECT_TRUE(map.Find(Key(0x100F), value));
    EXPECT_EQ(Key(3), value);
    EXPECT_FALSE(map.Find(Key(0x1004), value)) << "same bucket, absent key";

    // One bucket: newest first.
    std::vector<std::pair<void*, void*>> expected = {
        {Key(0x100F), Key(3)}, {Key(0x1008), Key(2)}, {Key(0x1000), Key(1)}};
    EXPECT_EQ(expected, Entries(map));

    // Removing from the middle of a chain keeps the others.
    EXPECT_TRUE(map.Remove(Key(0x1008)));
    EXPECT_FALSE(map.Remove(Key(0x1008)));
    expected = {{Key(0x100F), Key(3)}, {Key(0x1000), Key(1)}};
    EXPECT_EQ(expected, Entries(map));
}

TEST_F(MapPtrToPtrTest, SetOnAPresentKeyReplacesTheValue)
{
    CMapPtrToPtr map(10);
    ASSERT_TRUE(map.Set(Key(0x2000), Key(1)));
    ASSERT_TRUE(map.Set(Key(0x3000), Key(2)));
    // Taken after both insertions, so the comparison below covers the replacing Set alone.
    long allocations = Allocations();
    ASSERT_TRUE(map.Set(Key(0x2000), Key(7)));
    EXPECT_EQ(2, map.GetCount());
    EXPECT_EQ(allocations, Allocations());
    void* value = NULL;
    EXPECT_TRUE(map.Find(Key(0x2000), value));
    EXPECT_EQ(Key(7), value);
}

TEST_F(MapPtrToPtrTest, EleventhEntryTakesASecondBlockAndFreedAssociationsAreReusedNewestFirst)
{
    CMapPtrToPtr map(10);
    // Ten entries, one per bucket, fill the first block exactly. For i = 0 both key and value are
    // null pointers, so a null key counts as an ordinary key.
    for (DWORD i = 0; i < 10; i++)
        ASSERT_TRUE(map.Set(KeyInBucket(i, 0), Key(i)));
    EXPECT_EQ(2, LiveBlocks());
    ASSERT_TRUE(map.Set(KeyInBucket(10, 0), Key(10)));
    EXPECT_EQ(3, LiveBlocks());
    // 68 bytes of buckets and two blocks of 124 make 316 bytes.
    EXPECT_EQ(kBucketBytes + 2 * kBlockBytes, LiveBytes());
    EXPECT_EQ(11, map.GetCount());

    // Free two associations, the second one last.
    std::vector<std::pair<void*, POSITION>> before = Associations(map);
    POSITION first = NULL, second = NULL;
    for (auto& entry : before)
    {
        if (entry.first == KeyInBucket(3, 0))
            first = entry.second;
        if (entry.first == KeyInBucket(6, 0))
            second = entry.second;
    }
    // Stops here if either association was not found, since the comparisons below would otherwise
    // be made against null.
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(map.Remove(KeyInBucket(3, 0)));
    EXPECT_TRUE(map.Remove(KeyInBucket(6, 0)));
    EXPECT_EQ(3, LiveBlocks()) << "blocks stay while the map has entries";

    long allocations = Allocations();
    // Freed associations come back last in, first out: key 3 was removed before key 6, so key 12
    // takes the place of 6 and key 13 the place of 3.
    ASSERT_TRUE(map.Set(KeyInBucket(12, 0), Key(12)));
    ASSERT_TRUE(map.Set(KeyInBucket(13, 0), Key(13)));
    EXPECT_EQ(allocations, Allocations()) << "insertions into freed associations allocate nothing";
    for (auto& entry : Associations(map))
    {
        if (entry.first == KeyInBucket(12, 0))
        {
            EXPECT_EQ(second, entry.second) << "the most recently freed is reused first";
        }
        if (entry.first == KeyInBucket(13, 0))
        {
            EXPECT_EQ(first, entry.second);
        }
    }
}

TEST_F(MapPtrToPtrTest, IteratesBucketsInOrderNewestFirstWithinABucket)
{
    CMapPtrToPtr map(10);
    // Bucket 9 is filled before bucket 3, so a walk in order of insertion would give a different
    // result from the expected walk in order of buckets.
    ASSERT_TRUE(map.Set(KeyInBucket(9, 0), Key(90)));
    ASSERT_TRUE(map.Set(KeyInBucket(3, 0), Key(30)));
    ASSERT_TRUE(map.Set(KeyInBucket(3, 1), Key(31)));
    std::vector<std::pair<void*, void*>> expected = {
        {KeyInBucket(3, 1), Key(31)}, {KeyInBucket(3, 0), Key(30)}, {KeyInBucket(9, 0), Key(90)}};
    EXPECT_EQ(expected, Entries(map));

    // The first and the last bucket.
    ASSERT_TRUE(map.Set(KeyInBucket(0, 0), Key(0)));
    ASSERT_TRUE(map.Set(KeyInBucket(16, 0), Key(160)));
    std::vector<std::pair<void*, void*>> entries = Entries(map);
    // An assertion rather than an expectation, because front and back below need a vector that is
    // not empty.
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ(KeyInBucket(0, 0), entries.front().first);
    EXPECT_EQ(KeyInBucket(16, 0), entries.back().first);
}

TEST_F(MapPtrToPtrTest, RemovingTheLastEntryGivesAllMemoryBack)
{
    {
        // The inner scope ends the map's life before the final checks, so these see what the
        // destructor left.
        CMapPtrToPtr map(10);
        for (DWORD i = 0; i < 25; i++)
            ASSERT_TRUE(map.Set(Key(0x10000 + 0x40 * i), Key(i)));
        // 25 entries need three blocks of ten, and the bucket array is the fourth allocation.
        EXPECT_EQ(4, LiveBlocks());
        for (DWORD i = 0; i < 25; i++)
            ASSERT_TRUE(map.Remove(Key(0x10000 + 0x40 * i)));
        EXPECT_EQ(0, LiveBlocks());
        EXPECT_EQ(0, map.GetCount());
        // The bucket array is gone, but its size is remembered, and the next Set allocates it anew
        // with 17 heads.
        EXPECT_EQ(17u, map.GetHashTableSize());
        EXPECT_EQ(NULL, map.GetStartPosition());

        // Usable again, and RemoveAll gives everything back too.
        ASSERT_TRUE(map.Set(Key(0x5000), Key(5)));
        map.RemoveAll();
        EXPECT_EQ(0, LiveBlocks());
        EXPECT_EQ(17u, map.GetHashTableSize());

        // The destructor frees what a map still holds.
        ASSERT_TRUE(map.Set(Key(0x6000), Key(6)));
    }
    EXPECT_EQ(0, LiveBlocks());
    EXPECT_EQ(0, LiveBytes());
}

// One refused insertion: how many entries the map has beforehand and which allocation of the next
// Set fails.
struct REFUSAL_CASE
{
    const char* pszWhat;
    DWORD nEntriesBefore;
    unsigned nFailingAllocation; // counted from the Set that is refused
};

TEST_F(MapPtrToPtrTest, RefusedAllocationInSetLeavesTheMapUnchanged)
{
    // On an empty map Set allocates the bucket array first and the block second, so failing number
    // 1 or 2 selects between them. With ten entries the buckets exist and the block is full, which
    // makes the second block the first allocation.
    const REFUSAL_CASE cases[] = {
        {"bucket array of the first entry", 0, 1},
        {"first block, bucket array given back", 0, 2},
        {"second block", 10, 1},
    };
    for (const REFUSAL_CASE& c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        {
            CMapPtrToPtr map(10);
            for (DWORD i = 0; i < c.nEntriesBefore; i++)
                ASSERT_TRUE(map.Set(KeyInBucket(i, 0), Key(i + 1)));
            std::vector<std::pair<void*, void*>> before = Entries(map);
            long liveBefore = LiveBlocks();

            // Armed directly before the Set, because the count starts here, and cleared directly
            // after it, so that the retry below can succeed.
            machine::Machine::Current().FailNthAllocation(c.nFailingAllocation);
            // 0xABC0 hashes to 2748 % 17 = bucket 11, which the keys of buckets 0 to 9 leave free,
            // so this is an insertion and not a replacement.
            EXPECT_FALSE(map.Set(Key(0xABC0), Key(0xABC)));
            machine::Machine::Current().ClearAllocationFaults();

            EXPECT_EQ((int) c.nEntriesBefore, map.GetCount());
            // When the block is refused for an empty map, the bucket array allocated just before
            // must be given back, or this count would be one higher.
            EXPECT_EQ(liveBefore, LiveBlocks());
            EXPECT_EQ(before, Entries(map));
            void* value = Key(0xBAD);
            EXPECT_FALSE(map.Find(Key(0xABC0), value));
            EXPECT_EQ(Key(0xBAD), value);

            // Once memory is back the same insertion succeeds.
            EXPECT_TRUE(map.Set(Key(0xABC0), Key(0xABC)));
            EXPECT_TRUE(map.Find(Key(0xABC0), value));
            EXPECT_EQ(Key(0xABC), value);
        }
        EXPECT_EQ(0, LiveBlocks());
    }
}

TEST_F(MapPtrToPtrTest, BadArgumentsReportAndChangeNothing)
{
    CMapPtrToPtr map(10);
    ASSERT_TRUE(map.Set(Key(0x1000), Key(1)));
    long liveBefore = LiveBlocks();

    // The buckets of a map with entries are not dropped, and a size of 0 is refused.
    EXPECT_FALSE(map.InitBuckets(31, TRUE));
    EXPECT_EQ(1, Count(Console(), Report("m_nCount == 0", ".\\MapPtrToPtr")));
    EXPECT_EQ(17u, map.GetHashTableSize());
    // Empties the map first, so the next refusal comes from the size of 0 and not from the entry
    // count.
    map.RemoveAll();
    EXPECT_FALSE(map.InitBuckets(0, FALSE));
    EXPECT_EQ(1, Count(Console(), Report("nHashSize > 0", ".\\MapPtrToPtr")));
    EXPECT_EQ(17u, map.GetHashTableSize());

    // A null position returns nothing.
    POSITION pos = NULL;
    void* key = Key(0xBAD);
    void* value = Key(0xBAD);
    map.GetNext(pos, key, value);
    EXPECT_EQ(NULL, pos);
    EXPECT_EQ(Key(0xBAD), key);
    EXPECT_EQ(Key(0xBAD), value);
    EXPECT_EQ(1, Count(Console(), Report("rNextPosition != NULL", ".\\MapPtrToPtr")));

    // RemoveAll gave back the bucket array and the block, and neither refused InitBuckets call
    // took anything in their place.
    EXPECT_EQ(liveBefore - 2, LiveBlocks());
}

TEST_F(MapPtrToPtrTest, InitBucketsChangesTheSizeOfAnEmptyMap)
{
    CMapPtrToPtr map(4);
    EXPECT_TRUE(map.InitBuckets(5, TRUE));
    EXPECT_EQ(5u, map.GetHashTableSize());
    // TRUE makes InitBuckets allocate the bucket array at once, before there is any entry.
    EXPECT_EQ(1, LiveBlocks());
    // Keys 0x00 and 0x50 share bucket 0 of 5 (hash 0 and 5).
    ASSERT_TRUE(map.Set(Key(0x00), Key(1)));
    ASSERT_TRUE(map.Set(Key(0x50), Key(2)));
    // Key 0x10 hashes to 1 and lands in bucket 1, so it comes after both entries of bucket 0
    // although it was added last.
    ASSERT_TRUE(map.Set(Key(0x10), Key(3)));
    std::vector<std::pair<void*, void*>> expected = {
        {Key(0x50), Key(2)}, {Key(0x00), Key(1)}, {Key(0x10), Key(3)}};
    EXPECT_EQ(expected, Entries(map));
    map.RemoveAll();
    EXPECT_EQ(0, LiveBlocks());
    // RemoveAll frees the buckets but keeps the size chosen with InitBuckets, and does not fall
    // back to 17.
    EXPECT_EQ(5u, map.GetHashTableSize());
}

} // namespace
