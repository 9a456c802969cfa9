// Directory searches served from the client's batches: batch boundaries and the state handle
// carried from answer to answer, entries converted field by field, searches that match nothing,
// client failures and odd answers (count 0, count 101, unterminated names), find-close, handles
// that are not ours or not searches, folders that went away, and the trace of an entry.
#include "InterceptFixture.h"

#include <cstdio>

namespace
{

const BYTE POISON = 0xCD;
const DWORD POISON_WORD = 0xCDCDCDCD;
// The state handle the client returns with its k-th answer (from 0).
DWORD StateOf(size_t k)
{
    return 0x5000 + (DWORD) k;
}

std::u16string Utf16(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// The entry with number i, every field different from its neighbours' and from each other.
FSINFO Entry(size_t i)
{
    FSINFO info;
    std::memset(&info, 0xAB, sizeof(info)); // the unused words must not matter
    char sz[32];
    std::snprintf(sz, sizeof(sz), "Entry number %03u.text", (unsigned) i);
    std::u16string name = Utf16(sz);
    std::memcpy(info.wszLongName, name.c_str(), (name.size() + 1) * 2);
    std::snprintf(sz, sizeof(sz), "ENTRY%03u.TXT", (unsigned) i);
    name = Utf16(sz);
    std::memcpy(info.wszShortName, name.c_str(), (name.size() + 1) * 2);
    info.wIsDirectory = (i % 7 == 0) ? 1 : 0;
    DWORD base = (DWORD) i * 16;
    info.ftCreationTime[0] = base + 1;
    info.ftCreationTime[1] = base + 2;
    info.ftLastAccessTime[0] = base + 3;
    info.ftLastAccessTime[1] = base + 4;
    info.ftLastWriteTime[0] = base + 5;
    info.ftLastWriteTime[1] = base + 6;
    info.dwAttributes = (i % 7 == 0) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    info.dwSizeHigh = base + 7;
    info.dwSizeLow = base + 8;
    return info;
}

class FindTest : public DriverTest
{
protected:
    // A client that serves nEntries entries in batches as large as the driver allows, then status
    // 2; every answer carries a new state handle. Find-close is answered with dwCloseStatus.
    ScriptedClient& ServeEntries(size_t nEntries, DWORD dwCloseStatus = 0)
    {
        ScriptedClient& docs = StartClient(u"C:\\DOCS");
        m_nEntries = nEntries;
        m_nNext = 0;
        m_nAnswers = 0;
        docs.SetAnswerer(
            [this, dwCloseStatus](FSCOMMAND& block) -> DWORD
            {
                if (block.Header.dwCommand == FSCMD_FINDCLOSE)
                    return dwCloseStatus;
                if (block.Header.dwCommand != FSCMD_FIND)
                    return 0;
                block.Find.dwStateHandle = StateOf(m_nAnswers++);
                size_t nCount = std::min<size_t>(m_nEntries - m_nNext, block.Find.dwBatchLimit);
                if (nCount == 0)
                    return FSSTATUS_NOMOREFILES;
                for (size_t i = 0; i < nCount; i++)
                    block.Find.Entries[i] = Entry(m_nNext + i);
                block.Find.dwEntryCount = (DWORD) nCount;
                m_nNext += nCount;
                return 0;
            });
        return docs;
    }

    // A find-open of the pattern C:\DOCS\SUB\*.TXT (long-path flag set) into m_data.
    int FindOpen(ioreq& ir)
    {
        ir = Request(m_pattern.Get());
        ir.ir_attr = 0x16 | FILE_FLAG_IS_LFN;
        ir.ir_data = &m_data;
        std::memset(&m_data, POISON, sizeof(m_data));
        return Submit(IFSFN_FINDOPEN, 3, ir);
    }
    int FindNext(DWORD dwHandle, void* pData = nullptr)
    {
        ioreq ir = Request(nullptr, dwHandle);
        ir.ir_data = pData ? pData : &m_data;
        std::memset(&m_data, POISON, sizeof(m_data));
        return Submit(IFSFN_FINDNEXT, 3, ir);
    }
    int FindClose(DWORD dwHandle)
    {
        ioreq ir = Request(nullptr, dwHandle);
        return Submit(IFSFN_FINDCLOSE, 3, ir);
    }

    // m_data holds entry i, converted field by field, with the reserved words untouched.
    ::testing::AssertionResult HoldsEntry(size_t i) const
    {
        FSINFO e = Entry(i);
        const WIN32_FIND_DATAW& d = m_data;
        if (d.dwFileAttributes != e.dwAttributes || d.ftCreationTime[0] != e.ftCreationTime[0] ||
            d.ftCreationTime[1] != e.ftCreationTime[1] ||
            d.ftLastAccessTime[0] != e.ftLastAccessTime[0] ||
            d.ftLastAccessTime[1] != e.ftLastAccessTime[1] ||
            d.ftLastWriteTime[0] != e.ftLastWriteTime[0] ||
            d.ftLastWriteTime[1] != e.ftLastWriteTime[1] || d.nFileSizeHigh != e.dwSizeHigh ||
            d.nFileSizeLow != e.dwSizeLow)
            return ::testing::AssertionFailure() << "entry " << i << ": a number differs";
        if (std::u16string(d.cFileName) != std::u16string(e.wszLongName) ||
            std::u16string(d.cAlternateFileName) != std::u16string(e.wszShortName))
            return ::testing::AssertionFailure() << "entry " << i << ": a name differs";
        if (d.dwReserved0 != POISON_WORD || d.dwReserved1 != POISON_WORD)
            return ::testing::AssertionFailure() << "entry " << i << ": reserved words written";
        return ::testing::AssertionSuccess();
    }

    TestPath m_pattern = TestPath::FromElements(3, {u"DOCS", u"SUB", u"*.TXT"});
    WIN32_FIND_DATAW m_data;
    size_t m_nEntries = 0;
    size_t m_nNext = 0;
    size_t m_nAnswers = 0;
};

TEST_F(FindTest, TwoHundredFiftyEntriesInFourBatches)
{
    ScriptedClient& docs = ServeEntries(250);
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    DWORD dwHandle = ir.ir_fh;
    ASSERT_TRUE(g_W32IO.m_FileHandles.Holds(dwHandle));
    EXPECT_EQ(ir.ir_pos, 4242u) << "a find-open writes no position";
    EXPECT_TRUE(HoldsEntry(0));
    EXPECT_EQ(docs.CommandCount(), 1u);

    for (size_t i = 1; i < 250; i++)
    {
        ASSERT_EQ(FindNext(dwHandle), 0) << "entry " << i;
        ASSERT_TRUE(HoldsEntry(i));
        // A batch is asked for only when the one before is used up.
        ASSERT_EQ(docs.CommandCount(), i / 100 + 1) << "after entry " << i;
    }
    EXPECT_EQ(FindNext(dwHandle), ERROR_NO_MORE_FILES);
    ASSERT_EQ(docs.CommandCount(), 4u);
    EXPECT_FALSE(ReachedBelow(IFSFN_FINDOPEN));
    EXPECT_FALSE(ReachedBelow(IFSFN_FINDNEXT));

    for (size_t k = 0; k < 4; k++)
    {
        SCOPED_TRACE("FIND command " + std::to_string(k));
        FSCOMMAND c = docs.Command(k);
        EXPECT_EQ(c.Header.dwCommand, (DWORD) FSCMD_FIND);
        EXPECT_EQ(c.Find.wFirstRequest, k == 0 ? 1 : 0);
        EXPECT_EQ(c.Find.dwBatchLimit, 100u);
        // The pattern of the search goes with every batch.
        EXPECT_EQ(std::u16string(c.Find.wszPattern), u"SUB\\*.TXT");
        EXPECT_EQ(c.Find.dwStateHandle, k == 0 ? 0u : StateOf(k - 1));
        // ... and so does its long-name flag, though a find-next carries no attributes.
        EXPECT_EQ(c.Find.wLongPath, 1);
    }

    // The status-2 answer's state handle replaced the one before it.
    EXPECT_EQ(FindClose(dwHandle), 0);
    ASSERT_EQ(docs.CommandCount(), 5u);
    EXPECT_EQ(docs.Command(4).Header.dwCommand, (DWORD) FSCMD_FINDCLOSE);
    EXPECT_EQ(docs.Command(4).Find.dwStateHandle, StateOf(3));
    EXPECT_FALSE(g_W32IO.m_FileHandles.Holds(dwHandle));

    m_clients.clear();
    ExpectBaseline();
}

TEST_F(FindTest, ExhaustedSearchAsksTheClientAgainOnEveryFindNext)
{
    ScriptedClient& docs = ServeEntries(1);
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    EXPECT_EQ(FindNext(ir.ir_fh), ERROR_NO_MORE_FILES);
    EXPECT_EQ(FindNext(ir.ir_fh), ERROR_NO_MORE_FILES);
    ASSERT_EQ(docs.CommandCount(), 3u);
    EXPECT_EQ(docs.Command(2).Find.dwStateHandle, StateOf(1));
    EXPECT_EQ(FindClose(ir.ir_fh), 0);
}

TEST_F(FindTest, NothingMatchesEndsTheSearchAtOnce)
{
    struct Case
    {
        const char* name;
        DWORD dwStatus;
        DWORD dwCount;
        DWORD dwCloseStatus;
    };
    const Case cases[] = {
        {"status 2", FSSTATUS_NOMOREFILES, 0, 0},
        {"status 2 claiming entries", FSSTATUS_NOMOREFILES, 5, 0},
        // A batch that says success but holds nothing is no entry either.
        {"status 0, count 0", 0, 0, 0},
        // The handle goes even when the client does not confirm the close.
        {"close refused", FSSTATUS_NOMOREFILES, 0, 5},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t nBefore = docs.CommandCount();
        docs.SetAnswer(FSCMD_FIND, c.dwStatus,
                       [&](FSCOMMAND& block)
                       {
                           block.Find.dwEntryCount = c.dwCount;
                           block.Find.dwStateHandle = 0x77;
                       });
        docs.SetAnswer(FSCMD_FINDCLOSE, c.dwCloseStatus);
        ioreq ir;
        EXPECT_EQ(FindOpen(ir), ERROR_NO_MORE_FILES);
        EXPECT_EQ(ir.ir_fh, 0u);
        EXPECT_EQ(m_data.dwFileAttributes, POISON_WORD) << "no entry written";
        ASSERT_EQ(docs.CommandCount(), nBefore + 2);
        EXPECT_EQ(docs.Command(nBefore + 1).Header.dwCommand, (DWORD) FSCMD_FINDCLOSE);
        EXPECT_EQ(docs.Command(nBefore + 1).Find.dwStateHandle, 0x77u);
        EXPECT_FALSE(ReachedBelow(IFSFN_FINDOPEN));
    }
    m_clients.clear();
    ExpectBaseline();
}

TEST_F(FindTest, FailedFirstBatchLeavesNoHandle)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    const std::string failed = Report("0") + "Failed to execute the FindFirst operation.\n\n\r";

    // The client refuses: the search is dropped without a find-close (the client dropped it too).
    // Its reason is its own, so the program gets the search's own error.
    docs.SetAnswer(FSCMD_FIND, 0x4001, [](FSCOMMAND& block) { block.Find.dwStateHandle = 0x99; });
    M().ClearConsole();
    ioreq ir;
    EXPECT_EQ(FindOpen(ir), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ir.ir_fh, 0u);
    EXPECT_EQ(docs.CommandCount(), 1u);
    EXPECT_EQ(m_data.dwFileAttributes, POISON_WORD);
    EXPECT_NE(Console().find(failed), std::string::npos) << Console();

    // No answer can be had: the request comes from the very thread that must answer it.
    M().ClearConsole();
    int nError = 0;
    docs.RunOnClientThread([&] { nError = FindOpen(ir); });
    EXPECT_EQ(nError, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ir.ir_fh, 0u);
    EXPECT_EQ(docs.CommandCount(), 1u);
    EXPECT_NE(
        Console().find(Report("0") + "Failed to call Quillbox to get file info.\n\n\r" + failed),
        std::string::npos)
        << Console();

    m_clients.clear();
    ExpectBaseline();
}

// Every allocation a find-open makes, refused in turn (the request's, the handle, its batch, the
// table's room): each gives a clear error before the client is asked, or the search works and
// has its batch; a failed one leaves nothing of itself.
TEST_F(FindTest, RefusedAllocationsOfAFindOpenLeaveNothingBehind)
{
    ScriptedClient& docs = ServeEntries(3, 0);
    bool bSawHandleRefused = false;
    for (unsigned n = 1; n <= 12; n++)
    {
        SCOPED_TRACE(n);
        machine::HeapStats before = M().Heap();
        size_t nCommands = docs.CommandCount();
        m_nNext = 0;
        M().ClearConsole();
        M().FailNthAllocation(n);
        ioreq ir;
        int nError = FindOpen(ir);
        M().ClearAllocationFaults();
        if (nError == 0)
        {
            ASSERT_TRUE(g_W32IO.m_FileHandles.Holds(ir.ir_fh));
            {
                CFileHandleRef handle(g_W32IO.m_FileHandles.Lookup(ir.ir_fh));
                ASSERT_NE(handle.Get(), nullptr);
                EXPECT_NE(handle.Get()->GetFindBuffer(), nullptr);
            }
            EXPECT_EQ(FindClose(ir.ir_fh), 0);
        }
        else
        {
            EXPECT_EQ(nError, ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(ir.ir_fh, 0u);
            EXPECT_EQ(docs.CommandCount(), nCommands);
            bSawHandleRefused |= ConsoleHas("Failed to create a Quillbox file find "
                                            "handle object!\n");
        }
        machine::HeapStats after = M().Heap();
        EXPECT_EQ(after.liveBlocks, before.liveBlocks);
        EXPECT_EQ(after.liveBytes, before.liveBytes);
    }
    EXPECT_TRUE(bSawHandleRefused);
    m_clients.clear();
    ExpectBaseline();
}

TEST_F(FindTest, FailedFollowUpBatchKeepsTheSearch)
{
    ScriptedClient& docs = ServeEntries(150);
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    DWORD dwHandle = ir.ir_fh;
    for (size_t i = 1; i < 100; i++)
        ASSERT_EQ(FindNext(dwHandle), 0);

    // One refusal, then the client serves again: nothing is skipped.
    DWORD dwRefusals = 1;
    docs.SetAnswerer(
        [&](FSCOMMAND& block) -> DWORD
        {
            if (block.Header.dwCommand == FSCMD_FIND && dwRefusals)
            {
                dwRefusals--;
                block.Find.dwStateHandle = 0x4444;
                return 31;
            }
            if (block.Header.dwCommand != FSCMD_FIND)
                return 0;
            block.Find.dwStateHandle = 0x4445;
            for (size_t i = 0; i < 50; i++)
                block.Find.Entries[i] = Entry(100 + i);
            block.Find.dwEntryCount = 50;
            return 0;
        });
    M().ClearConsole();
    EXPECT_EQ(FindNext(dwHandle), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(Console().find(Report("0") + "Failed to execute the FindFirst operation.\n\n\r"),
              std::string::npos);
    ASSERT_TRUE(g_W32IO.m_FileHandles.Holds(dwHandle)) << "the search stays";

    // Even the failed answer's state handle is the one to quote from now on.
    ASSERT_EQ(FindNext(dwHandle), 0);
    EXPECT_TRUE(HoldsEntry(100));
    ASSERT_EQ(docs.CommandCount(), 3u);
    EXPECT_EQ(docs.Command(2).Find.dwStateHandle, 0x4444u);

    // No answer for a follow-up: the same error, the search still there.
    for (size_t i = 101; i < 150; i++)
        ASSERT_EQ(FindNext(dwHandle), 0);
    int nError = 0;
    docs.RunOnClientThread([&] { nError = FindNext(dwHandle); });
    EXPECT_EQ(nError, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(g_W32IO.m_FileHandles.Holds(dwHandle));
    EXPECT_EQ(FindClose(dwHandle), 0);
}

TEST_F(FindTest, CountAboveTheBatchLimitIsClamped)
{
    ScriptedClient& docs = ServeEntries(100);
    // The first answer claims one entry more than the block can hold.
    bool bFirst = true;
    docs.SetAnswerer(
        [&](FSCOMMAND& block) -> DWORD
        {
            if (block.Header.dwCommand != FSCMD_FIND)
                return 0;
            if (!bFirst)
                return FSSTATUS_NOMOREFILES;
            bFirst = false;
            for (size_t i = 0; i < 100; i++)
                block.Find.Entries[i] = Entry(i);
            block.Find.dwEntryCount = 101;
            block.Find.dwStateHandle = 0x1001;
            return 0;
        });
    M().ClearConsole();
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    EXPECT_NE(Console().find(Report("dwCount <= FIND_BATCH_MAX")), std::string::npos);
    for (size_t i = 1; i < 100; i++)
    {
        ASSERT_EQ(FindNext(ir.ir_fh), 0);
        ASSERT_TRUE(HoldsEntry(i));
    }
    // The state handle at the end of the block was not taken for an entry.
    EXPECT_EQ(FindNext(ir.ir_fh), ERROR_NO_MORE_FILES);
    ASSERT_EQ(docs.CommandCount(), 2u);
    EXPECT_EQ(docs.Command(1).Find.dwStateHandle, 0x1001u);
    EXPECT_EQ(FindClose(ir.ir_fh), 0);
}

TEST_F(FindTest, UnterminatedNamesAreCutAtTheirFields)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    docs.SetAnswer(FSCMD_FIND, 0,
                   [](FSCOMMAND& block)
                   {
                       FSINFO& e = block.Find.Entries[0];
                       e = Entry(1);
                       for (WCHAR& c : e.wszLongName)
                           c = u'L';
                       for (WCHAR& c : e.wszShortName)
                           c = u'S';
                       block.Find.dwEntryCount = 1;
                   });
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    EXPECT_EQ(std::u16string(m_data.cFileName, 260), std::u16string(259, u'L') + u'\0');
    EXPECT_EQ(std::u16string(m_data.cAlternateFileName, 14), std::u16string(13, u'S') + u'\0');
    EXPECT_EQ(m_data.nFileSizeLow, Entry(1).dwSizeLow);
    EXPECT_EQ(FindClose(ir.ir_fh), 0);
}

// A batch takes the place of the one before in the same search: shorter names, and names left
// unterminated after terminated ones, come out as the client sent them, with nothing of the
// earlier batch's names after them.
TEST_F(FindTest, ALaterBatchKeepsNothingOfTheNamesBefore)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    size_t nAnswers = 0;
    // Entry i of answer k: long names of 200 - 40k units, short names of 12 - 3k, the last
    // answer's unterminated.
    auto name = [](size_t k, size_t i, size_t nUnits)
    { return std::u16string(nUnits, (char16_t) (u'A' + (k * 7 + i) % 26)); };
    docs.SetAnswerer(
        [&](FSCOMMAND& block) -> DWORD
        {
            if (block.Header.dwCommand != FSCMD_FIND)
                return 0;
            size_t k = nAnswers++;
            if (k == 4)
                return FSSTATUS_NOMOREFILES;
            for (size_t i = 0; i < 3; i++)
            {
                FSINFO& e = block.Find.Entries[i];
                e = Entry(k * 3 + i);
                std::memset(e.wszLongName, 0, sizeof(e.wszLongName));
                std::memset(e.wszShortName, 0, sizeof(e.wszShortName));
                std::u16string strLong = k == 3 ? name(k, i, 260) : name(k, i, 200 - 40 * k);
                std::u16string strShort = k == 3 ? name(k, i, 14) : name(k, i, 12 - 3 * k);
                std::memcpy(e.wszLongName, strLong.data(), strLong.size() * 2);
                std::memcpy(e.wszShortName, strShort.data(), strShort.size() * 2);
            }
            block.Find.dwEntryCount = 3;
            block.Find.dwStateHandle = 9;
            return 0;
        });
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    for (size_t n = 0; n < 12; n++)
    {
        SCOPED_TRACE(n);
        if (n > 0)
        {
            ASSERT_EQ(FindNext(ir.ir_fh), 0);
        }
        size_t k = n / 3, i = n % 3;
        std::u16string strLong = k == 3 ? name(k, i, 259) : name(k, i, 200 - 40 * k);
        std::u16string strShort = k == 3 ? name(k, i, 13) : name(k, i, 12 - 3 * k);
        EXPECT_EQ(std::u16string(m_data.cFileName), strLong);
        EXPECT_EQ(std::u16string(m_data.cAlternateFileName), strShort);
        EXPECT_EQ(m_data.ftLastWriteTime[1], Entry(n).ftLastWriteTime[1]);
    }
    EXPECT_EQ(FindNext(ir.ir_fh), ERROR_NO_MORE_FILES);
    EXPECT_EQ(FindClose(ir.ir_fh), 0);
}

TEST_F(FindTest, FindCloseConfirmedAndRefused)
{
    ScriptedClient& docs = ServeEntries(3, 5);
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    DWORD dwHandle = ir.ir_fh;
    M().ClearConsole();

    // Refused: the program's close still succeeds, and the search stays for another try.
    EXPECT_EQ(FindClose(dwHandle), 0);
    ASSERT_EQ(docs.CommandCount(), 2u);
    EXPECT_EQ(docs.Command(1).Header.dwCommand, (DWORD) FSCMD_FINDCLOSE);
    EXPECT_EQ(docs.Command(1).Find.dwStateHandle, StateOf(0));
    EXPECT_NE(Console().find("Closing find context handle " + Hex(dwHandle) + " and state " +
                             std::to_string(StateOf(0)) + "\n\n\r"),
              std::string::npos)
        << Console();
    EXPECT_TRUE(g_W32IO.m_FileHandles.Holds(dwHandle));
    // It still serves its entries.
    EXPECT_EQ(FindNext(dwHandle), 0);
    EXPECT_TRUE(HoldsEntry(1));

    docs.SetAnswer(FSCMD_FINDCLOSE, 0);
    docs.SetAnswerer(nullptr);
    EXPECT_EQ(FindClose(dwHandle), 0);
    EXPECT_FALSE(g_W32IO.m_FileHandles.Holds(dwHandle));
    EXPECT_FALSE(ReachedBelow(IFSFN_FINDCLOSE));

    m_clients.clear();
    ExpectBaseline();
}

TEST_F(FindTest, HandlesThatAreNotOurSearches)
{
    ScriptedClient& docs = ServeEntries(3);
    BelowHook::Swallow() = true;
    // A handle of another file system goes on to it, for find-next and find-close alike.
    EXPECT_EQ(FindNext(0x1234), 0);
    EXPECT_TRUE(ReachedBelow(IFSFN_FINDNEXT));
    EXPECT_EQ(FindClose(0x1234), 0);
    EXPECT_TRUE(ReachedBelow(IFSFN_FINDCLOSE));
    BelowHook::Calls().clear();

    // An open file of ours is no search: refused, nothing sent, the file's handle untouched.
    CFileHandle* pFile = MakeHandle(Record(u"C:\\DOCS"));
    pFile->SetStateHandle(0x2222);
    EXPECT_EQ(FindNext((DWORD) pFile), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FindClose((DWORD) pFile), ERROR_INVALID_HANDLE);
    EXPECT_EQ(m_data.dwFileAttributes, POISON_WORD);
    EXPECT_EQ(docs.CommandCount(), 0u);
    EXPECT_TRUE(g_W32IO.m_FileHandles.Holds((DWORD) pFile));
    EXPECT_EQ(pFile->GetStateHandle(), 0x2222u);
    EXPECT_TRUE(BelowHook::Calls().empty());
    g_W32IO.m_FileHandles.RemoveFileHandle(pFile);
}

TEST_F(FindTest, MissingFindBufferLosesNoEntry)
{
    ScriptedClient& docs = ServeEntries(3);
    ioreq ir = Request(m_pattern.Get());
    ir.ir_data = nullptr;
    EXPECT_EQ(Submit(IFSFN_FINDOPEN, 3, ir), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ir.ir_fh, 0u);
    EXPECT_EQ(docs.CommandCount(), 0u);

    ASSERT_EQ(FindOpen(ir), 0);
    ioreq next = Request(nullptr, ir.ir_fh);
    next.ir_data = nullptr;
    EXPECT_EQ(Submit(IFSFN_FINDNEXT, 3, next), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(FindNext(ir.ir_fh), 0);
    EXPECT_TRUE(HoldsEntry(1));
    EXPECT_EQ(FindClose(ir.ir_fh), 0);
}

TEST_F(FindTest, SearchOfAFolderThatWentAway)
{
    // A batch for each of the two searches.
    ScriptedClient& docs = ServeEntries(200);
    // A second folder keeps the hook in place.
    StartClient(u"C:\\PICS");
    ioreq first, second;
    ASSERT_EQ(FindOpen(first), 0);
    ASSERT_EQ(FindOpen(second), 0);
    ASSERT_EQ(docs.Stop(), 0u);
    size_t nCommands = docs.CommandCount();

    EXPECT_EQ(FindNext(first.ir_fh), ERROR_NOT_READY);
    EXPECT_EQ(FindClose(first.ir_fh), 0);
    EXPECT_EQ(FindClose(second.ir_fh), 0);
    EXPECT_FALSE(g_W32IO.m_FileHandles.Holds(first.ir_fh));
    EXPECT_FALSE(g_W32IO.m_FileHandles.Holds(second.ir_fh));
    EXPECT_EQ(docs.CommandCount(), nCommands);
    EXPECT_FALSE(ReachedBelow(IFSFN_FINDNEXT));
    EXPECT_FALSE(ReachedBelow(IFSFN_FINDCLOSE));

    m_clients.clear();
    ExpectBaseline();
}

TEST_F(FindTest, EveryReturnedEntryIsTraced)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    docs.SetAnswer(FSCMD_FIND, 0,
                   [](FSCOMMAND& block)
                   {
                       FSINFO& e = block.Find.Entries[0];
                       e = Entry(3);
                       std::memcpy(e.wszLongName, u"Report 1997.doc", 32);
                       std::memcpy(e.wszShortName, u"REPORT~1.DOC", 26);
                       block.Find.dwEntryCount = 1;
                       block.Find.dwStateHandle = 17;
                   });
    M().ClearConsole();
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    const std::string expected = "Processing FindFirst results on find context handle " +
                                 Hex(ir.ir_fh) +
                                 " with state handle 17\n\n\r"
                                 "\nFind attributes 32\n\r"
                                 "File Size: 55 High, 56 Low\n\r"
                                 "Creation time: 50 High, 49 Low\n\r"
                                 "Last access time: 52 High, 51 Low\n\r"
                                 "Last write time: 54 High, 53 Low\n\r"
                                 "Long filename: Report 1997.doc\n\r"
                                 "Short filename: REPORT~1.DOC\n\r";
    EXPECT_NE(Console().find(expected), std::string::npos) << Console();

    docs.SetAnswer(FSCMD_FIND, FSSTATUS_NOMOREFILES,
                   [](FSCOMMAND& block) { block.Find.dwStateHandle = 17; });
    M().ClearConsole();
    EXPECT_EQ(FindNext(ir.ir_fh), ERROR_NO_MORE_FILES);
    EXPECT_NE(Console().find("Processing FindNext on find context handle " + Hex(ir.ir_fh) +
                             " with state handle 17\n\n\r"),
              std::string::npos)
        << Console();
    EXPECT_EQ(Console().find("Find attributes"), std::string::npos);
    EXPECT_EQ(FindClose(ir.ir_fh), 0);
}

// The entry's trace is made without the general formatter, so it is held against what DebugPrint
// prints for the same seven formats: extreme numbers, names at and around the length a line keeps,
// names filling or left unterminated in their fields, and characters that code page 1252 maps to
// other bytes or cannot map at all (a surrogate pair is one character).
TEST_F(FindTest, EntryTraceIsTheOneDebugPrintWouldPrint)
{
    struct NAMES
    {
        std::u16string longName;
        std::u16string shortName;
    };
    const NAMES names[] = {
        {u"", u""},
        {u"A", u"A"},
        {u"Report 1997.doc", u"REPORT~1.DOC"},
        // Around what a line keeps after "Long filename: " (112 characters).
        {std::u16string(111, u'x'), u"X"},
        {std::u16string(112, u'y'), u"Y"},
        {std::u16string(113, u'z') + u"tail", u"Z"},
        // A full field, left unterminated: read up to its end.
        {std::u16string(260, u'w'), std::u16string(14, u'S')},
        {u"caf\u00E9 \u20AC \u0152uvre \u4E00 \U0001F600 end", u"CAF_~1"},
        // Conversions that cross the end of the line kept.
        {std::u16string(110, u'q') + u"\U0001F600\U0001F600\u00E9", u"Q"},
        {u"\xD800 lone \xDC00 surrogates", u"\xD800"},
    };
    // Numbers on both sides of several boundaries of their count of digits.
    const DWORD numbers[] = {0,          1,           9,           10,         99,
                             100,        65535,       99999999,    100000000,  536870912u,
                             999999999u, 1000000000u, 4294967295u, 1234567890u};
    for (const NAMES& n : names)
        for (DWORD dwNumber : numbers)
        {
            SCOPED_TRACE(std::to_string(n.longName.size()) + " " + std::to_string(dwNumber));
            WIN32_FIND_DATAW data;
            std::memset(&data, 0, sizeof(data));
            data.dwFileAttributes = dwNumber;
            data.nFileSizeHigh = dwNumber / 3;
            data.nFileSizeLow = ~dwNumber;
            data.ftCreationTime[0] = dwNumber + 1;
            data.ftCreationTime[1] = dwNumber * 7;
            data.ftLastAccessTime[0] = dwNumber ^ 0x55555555;
            data.ftLastAccessTime[1] = dwNumber >> 4;
            data.ftLastWriteTime[0] = dwNumber - 1;
            data.ftLastWriteTime[1] = dwNumber << 3;
            std::memcpy(data.cFileName, n.longName.data(),
                        std::min<size_t>(n.longName.size() + 1, 260) * 2);
            std::memcpy(data.cAlternateFileName, n.shortName.data(),
                        std::min<size_t>(n.shortName.size() + 1, 14) * 2);

            // DebugPrint reads a name up to its terminator: give it terminated copies.
            std::u16string longName(data.cFileName, std::min<size_t>(n.longName.size(), 260));
            std::u16string shortName(data.cAlternateFileName,
                                     std::min<size_t>(n.shortName.size(), 14));
            M().ClearConsole();
            DebugPrint("\nFind attributes %u", data.dwFileAttributes);
            DebugPrint("File Size: %u High, %u Low", data.nFileSizeHigh, data.nFileSizeLow);
            DebugPrint("Creation time: %u High, %u Low", data.ftCreationTime[1],
                       data.ftCreationTime[0]);
            DebugPrint("Last access time: %u High, %u Low", data.ftLastAccessTime[1],
                       data.ftLastAccessTime[0]);
            DebugPrint("Last write time: %u High, %u Low", data.ftLastWriteTime[1],
                       data.ftLastWriteTime[0]);
            DebugPrint("Long filename: %U", longName.c_str());
            DebugPrint("Short filename: %U", shortName.c_str());
            std::string expected = M().Console();

            char szText[FIND_TRACE_SIZE + 8];
            std::memset(szText, POISON, sizeof(szText));
            char* pszEnd = W32IO::FormatFindTrace(szText, data);
            EXPECT_EQ(std::string(szText), expected);
            EXPECT_EQ(pszEnd, szText + std::strlen(szText));
            // Within its buffer: nothing beyond it written.
            EXPECT_LT(std::strlen(szText), (size_t) FIND_TRACE_SIZE);
            EXPECT_EQ((BYTE) szText[FIND_TRACE_SIZE], POISON);

            // Printed, it is one write of the same text, after the line it is given.
            M().ClearConsole();
            W32IO::PrintFindData(data, NULL);
            EXPECT_EQ(M().Console(), expected);
            M().ClearConsole();
            W32IO::PrintFindData(data, "Lead line\n\r");
            EXPECT_EQ(M().Console(), "Lead line\n\r" + expected);
        }
}

// So is a find-next's line, for handles and state handles of every length.
TEST_F(FindTest, FindNextLineIsTheOneDebugPrintWouldPrint)
{
    const DWORD values[] = {0,    1,          9,          10,         0xF,
                            0x10, 0xABCDEF01, 0x7FFFFFFF, 0xFFFFFFFF, 4000000000u};
    for (DWORD dwHandle : values)
        for (DWORD dwState : values)
        {
            SCOPED_TRACE(Hex(dwHandle) + " " + std::to_string(dwState));
            M().ClearConsole();
            DebugPrint("Processing FindNext on find context handle %lX with state handle %u\n",
                       dwHandle, dwState);
            char szLine[FIND_NEXT_LINE_SIZE + 8];
            std::memset(szLine, POISON, sizeof(szLine));
            char* pszEnd = W32IO::FormatFindNextLine(szLine, dwHandle, dwState);
            EXPECT_EQ(std::string(szLine), M().Console());
            EXPECT_EQ(pszEnd, szLine + std::strlen(szLine));
            EXPECT_LT(std::strlen(szLine), (size_t) FIND_NEXT_LINE_SIZE);
            EXPECT_EQ((BYTE) szLine[FIND_NEXT_LINE_SIZE], POISON);
        }
}

// A find-next prints its line, then the trace of the entry it returns, whether the entry was in
// the batch it had or came in a new one (whose command's lines come between them).
TEST_F(FindTest, FindNextTracesItsLineThenItsEntry)
{
    ServeEntries(FIND_BATCH_MAX + 1);
    ioreq ir;
    ASSERT_EQ(FindOpen(ir), 0);
    for (size_t i = 1; i <= FIND_BATCH_MAX; i++)
    {
        SCOPED_TRACE(i);
        M().ClearConsole();
        ASSERT_EQ(FindNext(ir.ir_fh), 0);
        ASSERT_TRUE(HoldsEntry(i));
        char szTrace[FIND_TRACE_SIZE];
        W32IO::FormatFindTrace(szTrace, m_data);
        // The state handle in the line is the one the search had before the find-next: the
        // first answer's, also for the find-next that asks for the second batch.
        char szLine[FIND_NEXT_LINE_SIZE];
        W32IO::FormatFindNextLine(szLine, ir.ir_fh, StateOf(0));
        std::string console = Console();
        size_t nLine = console.find(szLine);
        ASSERT_NE(nLine, std::string::npos) << console;
        if (i < FIND_BATCH_MAX)
        {
            // Straight after it, and the request's own line before it: nothing else.
            char szRequest[TRACE_LINE_SIZE];
            W32IO::FormatTraceLine(szRequest, (DWORD) Get_Cur_Thread_Handle(), IFSFN_FINDNEXT, 3);
            EXPECT_EQ(console, std::string(szRequest) + szLine + szTrace);
        }
        else
        {
            // After the command that brought the batch, which printed lines of its own.
            size_t nTrace = console.find(szTrace);
            ASSERT_NE(nTrace, std::string::npos) << console;
            EXPECT_GT(nTrace, nLine + std::strlen(szLine)) << console;
        }
    }
    EXPECT_EQ(FindClose(ir.ir_fh), 0);
}

} // namespace
