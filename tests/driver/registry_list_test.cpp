// The registry and its records on their own: prefix finds in list order, exact removal, finds by
// identity that never follow the value, the node blocks of the list, the empty path, the record's
// reference count outliving its removal, and the internal checks.
#include "RegistryFixture.h"

namespace
{

class RegistryListTest : public RegistryTest
{
protected:
    // A record as Init would build it, from a client registration kept by the test.
    CDriveInfo* NewRecord(const std::u16string& path)
    {
        m_clients.emplace_back(new ClientPath(path));
        CDriveInfo* pInfo = new CDriveInfo(&m_clients.back()->ioctl);
        EXPECT_NE(pInfo, nullptr);
        EXPECT_TRUE(pInfo->IsInitialized());
        return pInfo;
    }
    std::vector<std::unique_ptr<ClientPath>> m_clients;
};

TEST_F(RegistryListTest, FindByPathIsAPlainPrefixTestInListOrder)
{
    {
        CDriveInfoList list;
        CDriveInfo* pDocs = NewRecord(u"C:\\DOCS");
        ASSERT_TRUE(list.AddMonitoredInfo(pDocs));
        struct Case
        {
            const char16_t* path;
            bool bFound;
        };
        const Case cases[] = {
            {u"C:\\DOCS", true},         {u"C:\\DOCS\\A.TXT", true},  {u"C:\\DOCSX\\A.TXT", true},
            {u"C:\\DOC", false},         {u"c:\\docs\\a.txt", false}, {u"", false},
            {u"D:\\DOCS\\A.TXT", false},
        };
        for (const Case& c : cases)
        {
            CDriveInfo* pFound = list.FindMonitoredInfoByPath(c.path);
            EXPECT_EQ(pFound, c.bFound ? pDocs : nullptr);
            if (pFound)
                pFound->Release();
        }

        // Removal wants the very path: one under it, or a prefix of it, removes nothing.
        EXPECT_EQ(list.RemoveMonitoredInfo(u"C:\\DOCS\\SUB"), nullptr);
        EXPECT_EQ(list.RemoveMonitoredInfo(u"C:\\DOC"), nullptr);
        EXPECT_EQ(list.RemoveMonitoredInfo(u"c:\\docs"), nullptr);
        EXPECT_EQ(list.GetMonitoredCount(), 1);
        // The destructor releases what is still registered.
    }
    ExpectNothingHeld();
}

TEST_F(RegistryListTest, AnEmptyPathMatchesEveryPath)
{
    {
        CDriveInfoList list;
        CDriveInfo* pAll = NewRecord(u"");
        ASSERT_FALSE(pAll->GetMonitorPath().IsEmpty());
        ASSERT_TRUE(list.AddMonitoredInfo(pAll));
        for (const char16_t* path : {u"", u"C:\\", u"Z:\\ANY\\THING.TXT"})
        {
            CDriveInfo* pFound = list.FindMonitoredInfoByPath(path);
            EXPECT_EQ(pFound, pAll);
            if (pFound)
                pFound->Release();
        }
        CDriveInfo* pRemoved = list.RemoveMonitoredInfo(u"");
        EXPECT_EQ(pRemoved, pAll);
        pRemoved->Release();
        EXPECT_TRUE(list.IsRegistryEmpty());
    }
    ExpectNothingHeld();
}

TEST_F(RegistryListTest, FindByIdentityComparesAndNeverFollows)
{
    {
        CDriveInfoList list;
        CDriveInfo* pA = NewRecord(u"C:\\A");
        CDriveInfo* pB = NewRecord(u"C:\\B");
        ASSERT_TRUE(list.AddMonitoredInfo(pA));
        ASSERT_TRUE(list.AddMonitoredInfo(pB));

        CDriveInfo* pFound = list.FindMonitoredInfoById((DWORD) pB);
        EXPECT_EQ(pFound, pB);
        EXPECT_EQ(pB->GetReferenceCount(), 2);
        pFound->Release();

        int nOnStack = 0;
        for (DWORD dw :
             {(DWORD) 0, (DWORD) 1, (DWORD) pA + 1, (DWORD) &nOnStack, (DWORD) 0xFFFFFFFF})
            EXPECT_EQ(list.FindMonitoredInfoById(dw), nullptr) << std::hex << dw;

        // A removed record is no longer known by its address, though it is still alive.
        CDriveInfo* pRemoved = list.RemoveMonitoredInfo(u"C:\\A");
        ASSERT_EQ(pRemoved, pA);
        EXPECT_EQ(list.FindMonitoredInfoById((DWORD) pA), nullptr);
        pRemoved->Release();
    }
    ExpectNothingHeld();
}

TEST_F(RegistryListTest, EleventhRecordTakesASecondBlockOfNodesAndEmptyingFreesBoth)
{
    {
        CDriveInfoList list;
        std::vector<CDriveInfo*> records;
        for (int i = 0; i < 11; i++)
            records.push_back(NewRecord(u"C:\\F" + std::u16string(1, (char16_t) (u'A' + i))));

        std::vector<long> blocksAdded;
        for (CDriveInfo* pInfo : records)
        {
            long lBefore = M().Heap().liveBlocks;
            ASSERT_TRUE(list.AddMonitoredInfo(pInfo));
            blocksAdded.push_back(M().Heap().liveBlocks - lBefore);
        }
        // The first and the eleventh node each come with a new block of ten.
        std::vector<long> expected(11, 0);
        expected[0] = expected[10] = 1;
        EXPECT_EQ(blocksAdded, expected);

        long lBefore = M().Heap().liveBlocks;
        for (int i = 0; i < 11; i++)
        {
            CDriveInfo* pRemoved =
                list.RemoveMonitoredInfo(records[i]->GetMonitorPath().GetUnicode());
            ASSERT_EQ(pRemoved, records[i]);
            pRemoved->Release();
        }
        // Eleven records and both node blocks.
        EXPECT_EQ(lBefore - M().Heap().liveBlocks, 11 * 2 + 2);
        EXPECT_TRUE(list.IsRegistryEmpty());
    }
    ExpectNothingHeld();
}

TEST_F(RegistryListTest, ARecordFoundOutlivesItsRemoval)
{
    {
        CDriveInfoList list;
        CDriveInfo* pDocs = NewRecord(u"C:\\DOCS");
        ASSERT_TRUE(list.AddMonitoredInfo(pDocs));
        CDriveInfo* pUser = list.FindMonitoredInfoByPath(u"C:\\DOCS\\A.TXT");
        ASSERT_EQ(pUser, pDocs);

        CDriveInfo* pRemoved = list.RemoveMonitoredInfo(u"C:\\DOCS");
        ASSERT_EQ(pRemoved, pDocs);
        EXPECT_EQ(pRemoved->Release(), 1);
        // Still whole for its user: the block locked, the path and mutex there.
        EXPECT_EQ(M().LockedRanges().size(), 1u);
        EXPECT_NE(pUser->GetCommandBlock(), nullptr);
        EXPECT_EQ(pUser->GetMonitorPath().Compare(u"C:\\DOCS"), 0);
        EXPECT_NE(pUser->GetMutex(), 0u);
        EXPECT_EQ(list.FindMonitoredInfoByPath(u"C:\\DOCS"), nullptr);

        // The last release destroys it and unlocks the block.
        EXPECT_EQ(pUser->Release(), 0);
        EXPECT_TRUE(M().LockedRanges().empty());
    }
    ExpectNothingHeld();
}

TEST_F(RegistryListTest, BlockThatCouldNotBeLockedIsTriedAgainOnUse)
{
    {
        M().FailNthPageLock(1);
        CDriveInfo* pInfo = NewRecord(u"C:\\DOCS");
        EXPECT_FALSE(pInfo->IsCommandBlockLocked());
        EXPECT_TRUE(M().LockedRanges().empty());
        // A second refusal: still nothing to write through, and the check says so.
        M().FailNthPageLock(1);
        M().ClearConsole();
        EXPECT_EQ(pInfo->GetCommandBlock(), nullptr);
        EXPECT_EQ(Console(), Report("m_lpPhysicalDataAddress", ".\\CDriveInfo"));
        // Then it succeeds, once.
        EXPECT_EQ((void*) pInfo->GetCommandBlock(), (void*) m_clients.back()->block.data());
        EXPECT_EQ((void*) pInfo->GetCommandBlock(), (void*) m_clients.back()->block.data());
        EXPECT_EQ(M().LockedRanges().size(), 1u);
        pInfo->Release();
    }
    ExpectNothingHeld();
}

TEST_F(RegistryListTest, InternalChecksReportAndChangeNothing)
{
    {
        CDriveInfoList list;
        M().ClearConsole();
        EXPECT_FALSE(list.AddMonitoredInfo(nullptr));
        EXPECT_EQ(list.FindMonitoredInfoByPath(nullptr), nullptr);
        EXPECT_EQ(list.RemoveMonitoredInfo(nullptr), nullptr);
        EXPECT_EQ(Console(), Report("pInfo", ".\\CDriveInfo") +
                                 Report("wszMonitorPath", ".\\CDriveInfo") +
                                 Report("wszMonitorPath", ".\\CDriveInfo"));
        EXPECT_TRUE(list.IsRegistryEmpty());
    }
    ExpectNothingHeld();
}

TEST_F(RegistryListTest, ReInitialisingARecordReleasesItsFormerBlock)
{
    {
        CDriveInfo* pInfo = NewRecord(u"C:\\ONE");
        ClientPath other(u"C:\\TWO");
        ASSERT_TRUE(pInfo->InitFromIoctl(&other.ioctl));
        std::vector<machine::LockedRange> ranges = M().LockedRanges();
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].page, (DWORD) other.block.data() >> 12);
        EXPECT_EQ(pInfo->GetMonitorPath().Compare(u"C:\\TWO"), 0);

        // A mismatch leaves the record as it was.
        ClientPath old(u"C:\\OLD", 2, 0);
        EXPECT_FALSE(pInfo->InitFromIoctl(&old.ioctl));
        EXPECT_EQ(pInfo->GetMonitorPath().Compare(u"C:\\TWO"), 0);
        EXPECT_EQ(M().LockedRanges().size(), 1u);
        pInfo->Release();
    }
    ExpectNothingHeld();
}

} // namespace
