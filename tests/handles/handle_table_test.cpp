// The open handle table: membership (lookups of anything, removal once), the search by relative
// path within one record, iteration order between equal paths, memory given back when empty,
// RemoveAll and destruction closing real files, allocation failures, and use from many threads.
#include "HandlesFixture.h"

#include "foundation/MapPtrToPtr.h"
#include "platform/errors.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace
{

class HandleTableTest : public HandlesTest
{
};

// Every handle the table hands out carries a reference for the caller. Most tests here look at
// membership only: they give that reference back at once and keep the pointer as a name (the
// table's own reference keeps the handle alive while it is held).
CFileHandle* Create(CFileHandleTable& table)
{
    CFileHandle* pHandle = table.CreateFileHandle();
    if (pHandle)
        pHandle->Release();
    return pHandle;
}
CFileHandle* Found(CFileHandle* pHandle)
{
    if (pHandle)
        pHandle->Release();
    return pHandle;
}

TEST_F(HandleTableTest, LookupAnswersOnlyForHeldHandles)
{
    CFileHandleTable table;
    CFileHandle* pHandle = Create(table);
    ASSERT_NE(pHandle, nullptr);
    EXPECT_EQ(pHandle->GetHandleType(), 0u);
    EXPECT_EQ(Found(table.Lookup((DWORD) pHandle)), pHandle);

    int nOnStack = 0;
    // Values that are not handles of the table; the last ones would fault if followed.
    DWORD never[] = {0,
                     1,
                     (DWORD) pHandle + 4, // inside a held object, not its address
                     (DWORD) &nOnStack,
                     0xFFFFFFF0,
                     0xFFFFFFFF};
    for (DWORD dw : never)
        EXPECT_EQ(Found(table.Lookup(dw)), nullptr) << std::hex << dw;

    EXPECT_TRUE(table.RemoveFileHandle(pHandle));
    EXPECT_EQ(Found(table.Lookup((DWORD) pHandle)), nullptr);
    // Already gone: nothing is touched (the address is freed memory now).
    EXPECT_FALSE(table.RemoveFileHandle(pHandle));
    // Not one of the table's, and alive: it stays alive and usable.
    CFileHandle outsider;
    outsider.SetStateHandle(77);
    EXPECT_FALSE(table.RemoveFileHandle(&outsider));
    EXPECT_EQ(outsider.GetStateHandle(), 77u);

    M().ClearConsole();
    EXPECT_FALSE(table.RemoveFileHandle(nullptr));
    EXPECT_TRUE(ConsoleHas("Assertion failure (pFileHandle) in .\\CFileHandle"));
}

// The lock-free test that spares a lookup of another file system's handle must never rule out a
// held handle, however many share its slot; a slot whose handles have all gone rules values out
// again, after single removals as after RemoveAll.
TEST_F(HandleTableTest, MayHoldNeverRulesOutAHeldHandle)
{
    CFileHandleTable table;
    const DWORD never[] = {0, 1, 0x10, 0x1000, 0xFFFFFFF0, 0xFFFFFFFF};
    for (DWORD dw : never)
        EXPECT_FALSE(table.MayHold(dw)) << std::hex << dw;

    // More handles than slots, so that many share one.
    std::vector<CFileHandle*> handles;
    for (int i = 0; i < 600; i++)
    {
        CFileHandle* pHandle = Create(table);
        ASSERT_NE(pHandle, nullptr);
        handles.push_back(pHandle);
    }
    for (CFileHandle* pHandle : handles)
    {
        EXPECT_TRUE(table.MayHold((DWORD) pHandle));
        EXPECT_EQ(Found(table.Lookup((DWORD) pHandle)), pHandle);
    }
    // Every other one goes: those left are still held and found.
    std::vector<CFileHandle*> kept;
    for (size_t i = 0; i < handles.size(); i++)
    {
        if (i % 2)
            kept.push_back(handles[i]);
        else
            EXPECT_TRUE(table.RemoveFileHandle(handles[i]));
    }
    for (CFileHandle* pHandle : kept)
    {
        EXPECT_TRUE(table.MayHold((DWORD) pHandle));
        EXPECT_EQ(Found(table.Lookup((DWORD) pHandle)), pHandle);
    }
    for (size_t i = 0; i + 1 < kept.size(); i++)
        EXPECT_TRUE(table.RemoveFileHandle(kept[i]));
    // One left: values of other slots are ruled out once more.
    EXPECT_TRUE(table.MayHold((DWORD) kept.back()));
    int nRuledOut = 0;
    for (CFileHandle* pHandle : handles)
        nRuledOut += !table.MayHold((DWORD) pHandle);
    EXPECT_GT(nRuledOut, 0);
    EXPECT_TRUE(table.RemoveFileHandle(kept.back()));
    for (CFileHandle* pHandle : handles)
        EXPECT_FALSE(table.MayHold((DWORD) pHandle));

    for (int i = 0; i < 40; i++)
        ASSERT_NE(Create(table), nullptr);
    table.RemoveAll();
    EXPECT_TRUE(table.IsEmpty());
    for (CFileHandle* pHandle : handles)
        EXPECT_FALSE(table.MayHold((DWORD) pHandle));
}

// A handle someone found stays whole, real file and record included, after another thread takes
// it out of the table; it goes with the last reference. Membership alone references nothing.
TEST_F(HandleTableTest, FoundHandlesOutliveTheirRemoval)
{
    WriteHostFile("F.TXT", "f");
    unsigned nOpenBefore = Ifs().OpenFileCount();
    int nDestroyed = 0;
    TestRecord* pRecord = new TestRecord(&nDestroyed);
    CFileHandleTable table;

    CFileHandle* pHandle = table.CreateFileHandle();
    ASSERT_NE(pHandle, nullptr);
    EXPECT_EQ(pHandle->GetReferenceCount(), 2) << "the table's and the creator's";
    MakeFileHandle(*pHandle, u"F.TXT");
    pHandle->SetRelativePath(u"F.TXT");
    pHandle->SetMonitoredInfo(pRecord->Identity(), pRecord);
    ASSERT_EQ(pHandle->Open(FALSE), NO_ERROR);
    pHandle->Release();
    EXPECT_EQ(pHandle->GetReferenceCount(), 1);

    EXPECT_TRUE(table.Holds((DWORD) pHandle));
    EXPECT_EQ(pHandle->GetReferenceCount(), 1) << "a membership test references nothing";
    CFileHandle* pByAddress = table.Lookup((DWORD) pHandle);
    CFileHandle* pByPath = table.FindByRelativePath(u"f.txt", pRecord->Identity());
    ASSERT_EQ(pByAddress, pHandle);
    ASSERT_EQ(pByPath, pHandle);
    EXPECT_EQ(pHandle->GetReferenceCount(), 3);

    // Closed elsewhere: out of the table at once, alive for those who found it.
    EXPECT_TRUE(table.RemoveFileHandle(pHandle));
    EXPECT_FALSE(table.Holds((DWORD) pHandle));
    EXPECT_FALSE(table.RemoveFileHandle(pHandle));
    EXPECT_EQ(pByAddress->GetRing0File() != 0, true);
    EXPECT_EQ(std::u16string(pByPath->GetRelativePath()), u"F.TXT");
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore + 1);
    pByAddress->Release();
    EXPECT_EQ(nDestroyed, 0);
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore + 1);
    // The last reference destroys it, closing the real file and letting the record go.
    pByPath->Release();
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
    EXPECT_EQ(pRecord->GetReferenceCount(), 1);
    pRecord->Release();
    EXPECT_EQ(nDestroyed, 1);
}

TEST_F(HandleTableTest, FindByRelativePathMatchesAtoZCaseOnly)
{
    struct Case
    {
        const char16_t* wszHeld;
        const char16_t* wszQuery;
        bool bMatch;
    } cases[] = {
        {u"DOCS\\REPORT.TXT", u"DOCS\\REPORT.TXT", true},
        {u"DOCS\\REPORT.TXT", u"docs\\Report.txt", true},
        {u"docs\\report.txt", u"DOCS\\REPORT.TXT", true},
        {u"DOCS\\REPORT.TXT", u"DOCS\\REPORT.TX", false},   // one unit shorter
        {u"DOCS\\REPORT.TXT", u"DOCS\\REPORT.TXTS", false}, // one unit longer
        {u"\u00C4RGER.TXT", u"\u00E4RGER.TXT", false},      // a case pair outside A-Z
        {u"A[B", u"A{B", false},                            // 0x5B and 0x7B are not letters
        {u"A@B", u"A`B", false},
        {u"A\u0178", u"A\u00FF", false},
    };
    for (const Case& c : cases)
    {
        CFileHandleTable table;
        CFileHandle* pHandle = Create(table);
        ASSERT_NE(pHandle, nullptr);
        ASSERT_TRUE(pHandle->SetRelativePath(c.wszHeld));
        EXPECT_EQ(Found(table.FindByRelativePath(c.wszQuery, nullptr)),
                  c.bMatch ? pHandle : nullptr)
            << std::u16string(c.wszHeld).size() << " vs " << std::u16string(c.wszQuery).size();
    }
}

TEST_F(HandleTableTest, FindByRelativePathRefusesEmptyAndMissingPaths)
{
    CFileHandleTable table;
    // A handle with an empty relative path (a fresh one) is never found by an empty query.
    ASSERT_NE(Create(table), nullptr);
    EXPECT_EQ(Found(table.FindByRelativePath(u"", nullptr)), nullptr);
    M().ClearConsole();
    EXPECT_EQ(Found(table.FindByRelativePath(nullptr, nullptr)), nullptr);
    EXPECT_TRUE(ConsoleHas("Assertion failure (wszRelativePath) in .\\CFileHandle"));
    // Longer than any handle can hold: no match, and the scan stops at the limit.
    std::u16string tooLong(400, u'Q');
    EXPECT_EQ(Found(table.FindByRelativePath(tooLong.c_str(), nullptr)), nullptr);
}

TEST_F(HandleTableTest, FindByRelativePathStaysWithinTheRecord)
{
    TestRecord* pFirst = new TestRecord;
    TestRecord* pSecond = new TestRecord;
    {
        CFileHandleTable table;
        CFileHandle* pHandle = Create(table);
        pHandle->SetMonitoredInfo(pFirst->Identity(), pFirst);
        pHandle->SetRelativePath(u"SAME.TXT");
        EXPECT_EQ(Found(table.FindByRelativePath(u"same.txt", pFirst->Identity())), pHandle);
        EXPECT_EQ(Found(table.FindByRelativePath(u"same.txt", pSecond->Identity())), nullptr);
        EXPECT_EQ(Found(table.FindByRelativePath(u"same.txt", nullptr)), nullptr);

        CFileHandle* pOther = Create(table);
        pOther->SetMonitoredInfo(pSecond->Identity(), pSecond);
        pOther->SetRelativePath(u"SAME.TXT");
        EXPECT_EQ(Found(table.FindByRelativePath(u"SAME.TXT", pSecond->Identity())), pOther);
        EXPECT_EQ(Found(table.FindByRelativePath(u"SAME.TXT", pFirst->Identity())), pHandle);
        EXPECT_EQ(pFirst->GetReferenceCount(), 2);
    }
    // The table's destruction destroyed the handles, and with them their references.
    EXPECT_EQ(pFirst->GetReferenceCount(), 1);
    EXPECT_EQ(pSecond->GetReferenceCount(), 1);
    pFirst->Release();
    pSecond->Release();
}

// The table's iteration order: ascending bucket of (address >> 4) % 17, newest first within one.
bool ComesFirst(CFileHandle* pOlder, CFileHandle* pNewer)
{
    DWORD dwOld = ((DWORD) pOlder >> 4) % 17, dwNew = ((DWORD) pNewer >> 4) % 17;
    return dwOld < dwNew;
}

// A search whose pattern is a file's name is never what a search by path finds: only open items
// answer for a path, so the file's handle is found whichever of the two comes first.
TEST_F(HandleTableTest, FindByRelativePathNeverFindsASearch)
{
    CFileHandleTable table;
    for (int nRound = 0; nRound < 4; nRound++)
    {
        CFileHandle* pSearch = Create(table);
        pSearch->SetHandleType(FINDFIRSTHANDLE);
        pSearch->SetRelativePath(u"A.TXT");
        EXPECT_EQ(Found(table.FindByRelativePath(u"A.TXT", nullptr)), nullptr);
        CFileHandle* pFile = Create(table);
        pFile->SetHandleType(FILEHANDLE);
        pFile->SetRelativePath(u"a.txt");
        EXPECT_EQ(Found(table.FindByRelativePath(u"A.TXT", nullptr)), pFile);
        CFileHandle* pLaterSearch = Create(table);
        pLaterSearch->SetHandleType(FINDFIRSTHANDLE);
        pLaterSearch->SetRelativePath(u"A.TXT");
        EXPECT_EQ(Found(table.FindByRelativePath(u"A.TXT", nullptr)), pFile);
        // Directories opened through the driver are open items as well.
        EXPECT_TRUE(table.RemoveFileHandle(pFile));
        CFileHandle* pDirectory = Create(table);
        pDirectory->SetHandleType(DIRHANDLE);
        pDirectory->SetRelativePath(u"A.TXT");
        EXPECT_EQ(Found(table.FindByRelativePath(u"A.TXT", nullptr)), pDirectory);
        table.RemoveAll();
    }
}

TEST_F(HandleTableTest, SamePathTwiceGivesTheFirstInIterationOrder)
{
    CFileHandleTable table;
    std::vector<CFileHandle*> handles;
    for (int i = 0; i < 6; i++)
    {
        CFileHandle* pHandle = Create(table);
        ASSERT_NE(pHandle, nullptr);
        handles.push_back(pHandle);
    }
    // Every pair of two handles, both holding the same path (the file opened twice).
    for (size_t i = 0; i < handles.size(); i++)
        for (size_t j = i + 1; j < handles.size(); j++)
        {
            for (CFileHandle* p : handles)
                p->SetRelativePath(u"OTHER");
            handles[i]->SetRelativePath(u"TWICE.TXT");
            handles[j]->SetRelativePath(u"twice.txt");
            CFileHandle* pExpected = ComesFirst(handles[i], handles[j]) ? handles[i] : handles[j];
            EXPECT_EQ(Found(table.FindByRelativePath(u"Twice.Txt", nullptr)), pExpected)
                << i << "," << j;
        }
}

TEST_F(HandleTableTest, LastRemovalGivesEveryByteBack)
{
    machine::HeapStats baseline = M().Heap();
    CFileHandleTable table;
    // An idle table holds nothing.
    EXPECT_EQ(M().Heap().liveBlocks, baseline.liveBlocks);

    std::vector<CFileHandle*> handles;
    for (int i = 0; i < 12; i++) // past one block of ten entries
        handles.push_back(Create(table));
    std::reverse(handles.begin(), handles.end());
    for (CFileHandle* p : handles)
        EXPECT_TRUE(table.RemoveFileHandle(p));
    EXPECT_EQ(M().Heap().liveBlocks, baseline.liveBlocks);
    EXPECT_EQ(M().Heap().liveBytes, baseline.liveBytes);

    // The next handle builds the map again: bucket array, one block, the handle.
    long lAllocations = M().Heap().totalAllocations;
    CFileHandle* pHandle = Create(table);
    ASSERT_NE(pHandle, nullptr);
    EXPECT_EQ(M().Heap().totalAllocations - lAllocations, 3);
    EXPECT_EQ(M().Heap().liveBlocks - baseline.liveBlocks, 3);
    EXPECT_TRUE(table.RemoveFileHandle(pHandle));
    EXPECT_EQ(M().Heap().liveBlocks, baseline.liveBlocks);
}

TEST_F(HandleTableTest, RemoveAllAndDestructionCloseEverything)
{
    WriteHostFile("R.TXT", "r");
    machine::HeapStats baseline = M().Heap();
    unsigned nOpenBefore = Ifs().OpenFileCount();
    unsigned nMutexesBefore = M().LiveMutexes();
    int nDestroyed = 0;
    TestRecord* pRecord = new TestRecord(&nDestroyed);
    {
        CFileHandleTable table;
        EXPECT_EQ(M().LiveMutexes(), nMutexesBefore + 1);
        // On an empty table it changes nothing.
        long lAllocations = M().Heap().totalAllocations;
        table.RemoveAll();
        EXPECT_EQ(M().Heap().totalAllocations, lAllocations);

        for (int round = 0; round < 2; round++)
        {
            std::vector<DWORD> held;
            for (int i = 0; i < 11; i++)
            {
                CFileHandle* pHandle = Create(table);
                ASSERT_NE(pHandle, nullptr);
                pHandle->SetHandleType(i % 2 ? FILEHANDLE : FINDFIRSTHANDLE);
                pHandle->SetMonitoredInfo(pRecord->Identity(), pRecord);
                if (i % 2)
                {
                    ASSERT_TRUE(pHandle->SetPath(u"C:\\R.TXT"));
                    ASSERT_EQ(pHandle->Open(FALSE), NO_ERROR);
                }
                held.push_back((DWORD) pHandle);
            }
            EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore + 5);
            EXPECT_EQ(pRecord->GetReferenceCount(), 12);
            if (round == 1)
                break; // the table's destruction cleans this round up
            table.RemoveAll();
            for (DWORD dw : held)
                EXPECT_EQ(Found(table.Lookup(dw)), nullptr);
            EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
            EXPECT_EQ(pRecord->GetReferenceCount(), 1);
        }
    }
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
    EXPECT_EQ(M().LiveMutexes(), nMutexesBefore);
    EXPECT_EQ(pRecord->GetReferenceCount(), 1);
    pRecord->Release();
    EXPECT_EQ(nDestroyed, 1);
    EXPECT_EQ(M().Heap().liveBlocks, baseline.liveBlocks);
}

TEST_F(HandleTableTest, AllocationFailureLeavesTheTableUnchanged)
{
    CFileHandleTable table;
    // Which allocation of a CreateFileHandle fails, and how many handles the table already holds:
    // the handle itself; the map's bucket array (empty table); a new block of entries (full block).
    struct Case
    {
        const char* pszWhy;
        int nHeldBefore;
        unsigned nFailing;
        const char* pszReport;
    } cases[] = {
        {"the handle", 0, 1, "Assertion failure (pFileHandle) in .\\CFileHandle"},
        {"the bucket array", 0, 2, nullptr},
        {"the handle, table in use", 3, 1, "Assertion failure (pFileHandle) in .\\CFileHandle"},
        {"a second block", 10, 2, nullptr},
        {"the first block", 0, 3, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszWhy);
        table.RemoveAll();
        std::vector<CFileHandle*> held;
        for (int i = 0; i < c.nHeldBefore; i++)
            held.push_back(Create(table));
        machine::HeapStats before = M().Heap();
        M().ClearConsole();
        M().FailNthAllocation(c.nFailing);
        EXPECT_EQ(Create(table), nullptr);
        M().ClearAllocationFaults();
        EXPECT_EQ(M().Heap().liveBlocks, before.liveBlocks);
        EXPECT_EQ(M().Heap().liveBytes, before.liveBytes);
        if (c.pszReport)
        {
            EXPECT_TRUE(ConsoleHas(c.pszReport)) << M().Console();
        }
        for (CFileHandle* p : held)
            EXPECT_EQ(Found(table.Lookup((DWORD) p)), p);
        // And it works again once memory is there.
        CFileHandle* pHandle = Create(table);
        ASSERT_NE(pHandle, nullptr);
        EXPECT_EQ(Found(table.Lookup((DWORD) pHandle)), pHandle);
    }
}

TEST_F(HandleTableTest, ManyThreadsShareOneTable)
{
    WriteHostFile("T.TXT", "0123456789");
    machine::HeapStats baseline = M().Heap();
    unsigned nOpenBefore = Ifs().OpenFileCount();
    TestRecord* pRecord = new TestRecord;
    std::atomic<int> nFailures{0};
    {
        CFileHandleTable table;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back(
                [&, t]
                {
                    char16_t wszName[16];
                    for (int i = 0; i < 40; i++)
                    {
                        CFileHandle* pHandle = Create(table);
                        if (!pHandle)
                        {
                            nFailures++;
                            continue;
                        }
                        std::u16string name = u"T" + std::u16string(1, (char16_t) (u'A' + t)) +
                                              std::u16string(1, (char16_t) (u'A' + i % 26));
                        std::copy(name.begin(), name.end(), wszName);
                        wszName[name.size()] = 0;
                        pHandle->SetHandleType(FILEHANDLE);
                        pHandle->SetRelativePath(wszName);
                        pHandle->SetPath(u"C:\\T.TXT");
                        pHandle->SetFileSize(10);
                        pHandle->SetMonitoredInfo(pRecord->Identity(), pRecord);
                        char buffer[10];
                        DWORD dwRead = 0;
                        if (pHandle->Read(0, buffer, 10, &dwRead) != NO_ERROR || dwRead != 10)
                            nFailures++;
                        if (Found(table.Lookup((DWORD) pHandle)) != pHandle)
                            nFailures++;
                        // Lower case finds it; names are per thread, so nobody else's matches.
                        for (char16_t* p = wszName; *p; p++)
                            *p = (char16_t) (*p | 0x20);
                        if (Found(table.FindByRelativePath(wszName, pRecord->Identity())) ==
                            nullptr)
                            nFailures++;
                        if (i % 3 != 0 && !table.RemoveFileHandle(pHandle))
                            nFailures++;
                    }
                });
        for (std::thread& th : threads)
            th.join();
        EXPECT_EQ(nFailures.load(), 0);
    }
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
    EXPECT_EQ(pRecord->GetReferenceCount(), 1);
    pRecord->Release();
    EXPECT_EQ(M().Heap().liveBlocks, baseline.liveBlocks);
    // No guard found the mutex in another thread's hands.
    EXPECT_FALSE(ConsoleHas("Assertion failure"));
}

} // namespace
