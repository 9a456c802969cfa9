// The store on its own: created on first run in WAL mode with a schema version, durable across
// reopening, and consistent after a crash (what its own unfinished changes left is swept, what
// it did not make is never touched, sizes are taken from files); data folders it did not make
// refused; an earlier schema brought up; recovery; the background flush.
#include "QuillboxFixture.h"
#include "machine/ifsmgr.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sqlite3.h>
#include <thread>

using namespace quillbox;

namespace
{

// Runs one query on the database file from outside the store and gives its first column.
std::string QueryText(const std::string& strDatabase, const char* pszSql)
{
    sqlite3* pDb = nullptr;
    std::string strResult = "<error>";
    if (sqlite3_open_v2(strDatabase.c_str(), &pDb, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
    {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(pDb, pszSql, -1, &pStmt, nullptr) == SQLITE_OK)
        {
            int nResult = sqlite3_step(pStmt);
            if (nResult == SQLITE_ROW)
                strResult = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0));
            else if (nResult == SQLITE_DONE)
                strResult = "";
        }
        sqlite3_finalize(pStmt);
    }
    sqlite3_close(pDb);
    return strResult;
}

} // namespace

TEST_F(QuillboxTest, StoreIsCreatedOnFirstRunWithItsSchemaVersionInWalMode)
{
    EXPECT_TRUE(MachineFileExists(u"C:\\QUILLBOX\\DATA"));
    m_pServer.reset();
    m_pStore.reset();
    EXPECT_EQ(QueryText(m_strDatabase, "PRAGMA user_version"),
              std::to_string(STORE_SCHEMA_VERSION));
    EXPECT_EQ(QueryText(m_strDatabase, "PRAGMA journal_mode"), "wal");
}

// While the store is open its database is its own: another connection is refused it, and every
// commit reaches the database file itself at the next flush (the flush checkpoints on the
// store's connection). Once closed, it is anyone's.
TEST_F(QuillboxTest, OpenStoreKeepsItsDatabaseAndFlushesCheckpointIt)
{
    EXPECT_EQ(QueryText(m_strDatabase, "SELECT count(*) FROM item"), "<error>");
    MakeFile(u"Checkpointed.txt", "x");
    ASSERT_EQ(m_pStore->Flush(), 0u);
    // The database file alone, without its log, holds the item.
    std::string strCopy = m_strDatabase + ".copy";
    std::filesystem::copy_file(m_strDatabase, strCopy,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(QueryText(strCopy, "SELECT count(*) FROM item WHERE long_name = 'Checkpointed.txt'"),
              "1");
    std::filesystem::remove(strCopy);
    m_pServer.reset();
    m_pStore.reset();
    EXPECT_EQ(QueryText(m_strDatabase, "SELECT count(*) FROM item WHERE long_name ="
                                       " 'Checkpointed.txt'"),
              "1");
}

TEST_F(QuillboxTest, StoreFromANewerVersionIsRefusedAndLeftAlone)
{
    m_pServer.reset();
    m_pStore.reset();
    QueryText(m_strDatabase, "PRAGMA user_version = 7");
    CStore store;
    EXPECT_EQ(store.Open(m_strDatabase, u"C:\\QUILLBOX\\DATA"), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(QueryText(m_strDatabase, "PRAGMA user_version"), "7");
}

TEST_F(QuillboxTest, ItemsSurviveReopeningTheStore)
{
    ASSERT_EQ(OpenDir(u"Projects", FSDISP_CREATE_NEW), 0u);
    MakeFile(u"Projects\\Quarterly report.txt", "twelve bytes");
    ASSERT_EQ(SetAttributes(u"Projects\\Quarterly report.txt", FILE_ATTRIBUTE_HIDDEN), 0u);
    FSINFO before;
    ASSERT_EQ(GetInfo(u"Projects\\Quarterly report.txt", &before), 0u);

    Reopen();

    FSINFO after;
    ASSERT_EQ(GetInfo(u"PROJECTS\\QUARTE~1.TXT", &after), 0u);
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(FSINFO)));
    EXPECT_EQ(Narrow(after.wszLongName), "Quarterly report.txt");
    EXPECT_EQ(after.dwSizeLow, 12u);
    EXPECT_EQ(after.dwAttributes, DWORD(FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(m_pStore->SweptFiles(), 0u);
}

TEST_F(QuillboxTest, OnlyWhatUnfinishedChangesLeftIsSweptOnStart)
{
    MakeFile(u"KEEP.TXT", "kept");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\QUILLBOX\\DATA\\SUBDIR", nullptr));
    // Three files the store never made, which it must not touch: one named as its data files
    // are (another store's, or one a crash of an earlier version left), and two others.
    WriteMachineFile(u"C:\\QUILLBOX\\DATA\\0000BEEF.DAT", "not ours either");
    WriteMachineFile(u"C:\\QUILLBOX\\DATA\\NOTES.TXT", "not ours");
    // What a crash leaves of three unfinished changes: contents made for a switch that never
    // came, an open that made an item and never closed, one that replaced KEEP.TXT and never
    // closed.
    QWORD qwHalf = 0;
    ASSERT_EQ(m_pStore->NewDataFile(&qwHalf, "half"), 0u);
    DWORD dwNew = 0, dwReplace = 0;
    std::u16string strNewReal, strReplaceReal;
    ASSERT_EQ(OpenFile(u"NEW.TXT", FSDISP_CREATE_NEW, FSACCESS_READWRITE, FSSHARE_NONE, 0, &dwNew,
                       &strNewReal),
              0u);
    WriteMachineFile(strNewReal, "never closed");
    ASSERT_EQ(OpenFile(u"KEEP.TXT", FSDISP_CREATE_ALWAYS, FSACCESS_READWRITE, FSSHARE_NONE, 0,
                       &dwReplace, &strReplaceReal),
              0u);
    WriteMachineFile(strReplaceReal, "the new version, never closed");

    Reopen();

    EXPECT_EQ(m_pStore->SweptFiles(), 3u);
    EXPECT_EQ(m_pStore->LastOpen().nDiscardedItems, 1u);
    EXPECT_EQ(m_pStore->LastOpen().nOrphans, 1u);
    for (const std::u16string& strGone :
         {m_pStore->DataFilePath(qwHalf), strNewReal, strReplaceReal})
    {
        EXPECT_FALSE(MachineFileExists(strGone)) << Narrow(strGone);
    }
    EXPECT_EQ(GetInfo(u"NEW.TXT"), DWORD(ERROR_FILE_NOT_FOUND));
    for (const char16_t* pszKept :
         {u"C:\\QUILLBOX\\DATA\\0000BEEF.DAT", u"C:\\QUILLBOX\\DATA\\NOTES.TXT",
          u"C:\\QUILLBOX\\DATA\\SUBDIR"})
    {
        EXPECT_TRUE(MachineFileExists(pszKept)) << Narrow(pszKept);
    }
    FSINFO info;
    ASSERT_EQ(GetInfo(u"KEEP.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 4u);
    EXPECT_EQ(ReadMachineFile(RealPathOf(u"KEEP.TXT")), "kept");
}

TEST_F(QuillboxTest, ReopeningTakesSizesFromTheDataFilesAndRemakesMissingOnes)
{
    MakeFile(u"GROWN.TXT");
    MakeFile(u"LOST.TXT", "contents that a crash lost");
    ITEM grown, lost;
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"GROWN.TXT", &grown), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"LOST.TXT", &lost), 0u);
    // A crash after a program wrote but before the close reached the store; and a data file gone.
    WriteMachineFile(m_pStore->DataFilePath(grown.qwData), "written before the crash");
    ASSERT_TRUE(DeleteFileW(m_pStore->DataFilePath(lost.qwData).c_str()));

    Reopen();

    FSINFO info;
    ASSERT_EQ(GetInfo(u"GROWN.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 24u);
    ASSERT_EQ(GetInfo(u"LOST.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 0u);
    EXPECT_TRUE(MachineFileExists(m_pStore->DataFilePath(lost.qwData)));
    EXPECT_EQ(m_pStore->LastOpen().nRemade, 1u);
}

TEST_F(QuillboxTest, DataFilesAreNamedFromTheirNumbersAndGoWithTheirItems)
{
    DWORD dwHandle = 0;
    std::u16string strReal;
    ASSERT_EQ(OpenFile(u"..NAME", FSDISP_CREATE_NEW, FSACCESS_READWRITE, FSSHARE_NONE, 0, &dwHandle,
                       &strReal),
              0u);
    ASSERT_EQ(CloseFile(dwHandle), 0u);
    QWORD qwFolder = 0;
    ITEM item;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"..name", &item), 0u);
    char szExpected[64];
    snprintf(szExpected, sizeof(szExpected), "C:\\QUILLBOX\\DATA\\%08llX.DAT",
             (unsigned long long) item.qwData);
    EXPECT_EQ(Narrow(strReal), szExpected);
    EXPECT_TRUE(MachineFileExists(strReal));
    // The path goes into a field that holds it with its terminator, and into no shorter one.
    std::vector<WCHAR> field(strReal.size() + 1, u'#');
    EXPECT_TRUE(m_pStore->DataFiles().CopyPathTo(item.qwData, field.data(), field.size()));
    EXPECT_EQ(Narrow(field.data()), szExpected);
    EXPECT_FALSE(m_pStore->DataFiles().CopyPathTo(item.qwData, field.data(), field.size() - 1));
    EXPECT_EQ(field[0], 0);
    ASSERT_EQ(Delete(u"..NAME"), 0u);
    EXPECT_FALSE(MachineFileExists(strReal));
    // Directories have no data file: the folder holds only the marker that names the store.
    ASSERT_EQ(OpenDir(u"DIR", FSDISP_CREATE_NEW), 0u);
    std::vector<CDataFiles::ENTRY> entries;
    ASSERT_EQ(m_pStore->DataFiles().List(&entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Narrow(entries[0].strName), Narrow(DATA_MARKER_NAME));
}

// A ring-0 close or find-close that fails leaves the file or search open; the data files' own
// handles are scoped, so each close is tried again before the handle goes.
TEST_F(QuillboxTest, DataFileClosesThatFailAreTriedAgain)
{
    CDataFiles& files = m_pStore->DataFiles();
    std::string strContents;
    QWORD qwSize = 0, qwLastWrite = 0;
    std::vector<CDataFiles::ENTRY> entries;
    struct Case
    {
        const char* pszWhat;
        machine::Ring0Kind kind;
        std::function<DWORD()> call;
    } cases[] = {
        {"create", machine::Ring0Kind::Close,
         [&] { return files.CreateWith(0x71, "seventy-one"); }},
        {"query", machine::Ring0Kind::FindClose,
         [&] { return files.Query(0x71, &qwSize, &qwLastWrite); }},
        {"list", machine::Ring0Kind::FindClose, [&] { return files.List(&entries); }},
        {"read the marker", machine::Ring0Kind::Close,
         [&] { return files.ReadMarker(&strContents); }},
    };
    for (const auto& c : cases)
    {
        unsigned nOpen = M().Ifs().OpenFileCount();
        M().Ifs().FailNthRing0Call(c.kind, 1, ERROR_GEN_FAILURE);
        EXPECT_EQ(c.call(), 0u) << c.pszWhat;
        M().Ifs().ClearRing0Faults();
        EXPECT_EQ(M().Ifs().OpenFileCount(), nOpen) << c.pszWhat;
    }
    EXPECT_EQ(qwSize, 11u);
}

TEST_F(QuillboxTest, TwoFoldersKeepSeparateTrees)
{
    CCommandServer other(*m_pStore, u"C:\\OTHER");
    ASSERT_EQ(other.Start(), 0u);
    MakeFile(u"SAME.TXT", "docs");
    FSCOMMAND& block = Begin(FSCMD_GETINFO);
    std::u16string strName = u"SAME.TXT";
    std::copy(strName.begin(), strName.end(), block.Info.wszPath);
    other.Serve(&block);
    EXPECT_EQ(block.Header.dwStatus, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetInfo(u"SAME.TXT"), 0u);
}

// A name looked up again after a change finds the change, whatever the change was, and whether
// the first lookup found the item or found it missing.
TEST_F(QuillboxTest, LookupsAfterAChangeSeeIt)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ITEM item, seen;
    EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Notes.txt", &seen), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Notes.txt", FALSE, 0, &item), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"NOTES.TXT", &seen), 0u);
    EXPECT_EQ(seen.qwId, item.qwId);
    ASSERT_EQ(m_pStore->SetAttributes(item.qwId, FILE_ATTRIBUTE_READONLY), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"notes.txt", &seen), 0u);
    EXPECT_EQ(seen.dwAttributes, (DWORD) FILE_ATTRIBUTE_READONLY);
    ASSERT_EQ(m_pStore->SetSizeAndWriteTime(item.qwId, item.qwData, 1234, 5678, TRUE), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Notes.txt", &seen), 0u);
    EXPECT_EQ(seen.qwSize, 1234u);
    EXPECT_EQ(seen.qwLastWriteTime, 5678u);
    ASSERT_EQ(m_pStore->Rename(item.qwId, ROOT_ITEM, u"Old notes.txt", &item), 0u);
    EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Notes.txt", &seen), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Old notes.txt", &seen), 0u);
    ASSERT_EQ(m_pStore->DeleteItem(item.qwId), 0u);
    EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Old notes.txt", &seen), ERROR_FILE_NOT_FOUND);
    // A create that is refused changes nothing: the name stays missing, as it was found.
    ITEM dir;
    ASSERT_EQ(
        m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Folder", TRUE, FILE_ATTRIBUTE_DIRECTORY, &dir),
        0u);
    EXPECT_NE(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"FOLDER", FALSE, 0, &item), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"folder", &seen), 0u);
    EXPECT_TRUE(seen.bIsDirectory);
}

// Names are read from the database without SQLite's UTF-16 copy for the forms it writes, and by
// SQLite for any other: each text is held against SQLite's own conversion of the same bytes.
TEST_F(QuillboxTest, StoredTextIsDecodedAsSQLiteConvertsIt)
{
    struct Case
    {
        std::string strBytes;
        bool bTaken; // decoded here rather than left to SQLite
    } cases[] = {
        {"", true},
        {"Report 1997.doc", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xC5\x92uvre", true}, // two and three bytes
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD", true}, // the edges
        {"\xF0\x9F\x98\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},               // pairs
        {"\xC0\x80", false},                                                        // overlong
        {"\xE0\x80\xAF", false},                                                    // overlong
        {"\xF0\x80\x80\xAF", false},                                                // overlong
        {"\xED\xA0\x80 x", false}, // a surrogate written on its own
        {"\xEF\xBF\xBE \xEF\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", false}, // five bytes
        {"a\x80z", false},               // a continuation on its own
        {"a\xC3", false},                // cut short
        {"a\xE2\x82", false},
        {"\xE2\x82z", false},
        {"\xFF\xFE", false},
    };
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &pDb), SQLITE_OK);
    sqlite3_stmt* pStmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(pDb, "SELECT ?1", -1, &pStmt, nullptr), SQLITE_OK);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.strBytes);
        sqlite3_reset(pStmt);
        sqlite3_bind_text(pStmt, 1, c.strBytes.data(), int(c.strBytes.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
        const void* pv = sqlite3_column_text16(pStmt, 0);
        ASSERT_NE(pv, nullptr);
        WString strSqlite(static_cast<const WCHAR*>(pv),
                          size_t(sqlite3_column_bytes16(pStmt, 0)) / sizeof(WCHAR));
        // Poisoned, and longer than any result: nothing of it may be left.
        WString strDecoded(40, u'#');
        BOOL bTaken = DecodeStoredText(reinterpret_cast<const unsigned char*>(c.strBytes.data()),
                                       c.strBytes.size(), &strDecoded);
        EXPECT_EQ(bool(bTaken), c.bTaken);
        if (bTaken)
        {
            EXPECT_EQ(strDecoded, strSqlite);
        }
    }
    sqlite3_finalize(pStmt);
    sqlite3_close(pDb);
}

// A listing's batches are read into the items the caller passes (their storage kept): a batch of
// names shorter than the last one's, a batch whose rows are mostly not accepted and one that
// ends on a row not accepted all give exactly their items, and every name as it was stored.
TEST_F(QuillboxTest, ListingBatchesReadOverTheItemsTheyAreGiven)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    std::vector<WString> names;
    for (int i = 0; i < 40; i++)
    {
        // Long names first in key order, then short ones; every fifth name has characters
        // outside ASCII.
        WString strName = (i < 20 ? u"A long name of a document, number " : u"N") +
                          FromUtf8(std::to_string(100 + i)) +
                          (i % 5 == 0 ? WString(u" caf\u00E9 \u20AC \U0001F600") : WString()) +
                          u".txt";
        ITEM item;
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, strName, FALSE, 0, &item), 0u);
        names.push_back(strName);
    }
    std::sort(names.begin(), names.end(),
              [](const WString& a, const WString& b) { return FoldCase(a) < FoldCase(b); });
    struct Case
    {
        const char* pszWhat;
        size_t nLimit;
        std::function<BOOL(const ITEM&)> accept;
    } cases[] = {
        {"all, in batches of 7", 7, [](const ITEM&) -> BOOL { return TRUE; }},
        {"one in ten accepted", 4,
         [](const ITEM& item) -> BOOL { return item.strLongName.find(u"5") != WString::npos; }},
        {"the last row not accepted", 3,
         [](const ITEM& item) -> BOOL { return item.strLongName.find(u"139") == WString::npos; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        std::vector<WString> expected;
        for (const WString& strName : names)
        {
            ITEM probe;
            probe.strLongName = strName;
            if (c.accept(probe))
                expected.push_back(strName);
        }
        ASSERT_FALSE(expected.empty());
        // Stale items the first batch must read over or drop.
        std::vector<ITEM> items(12);
        for (ITEM& item : items)
            item.strLongName = WString(200, u'#');
        std::vector<WString> seen;
        WString strKey;
        BOOL bEnd = FALSE;
        int nBatches = 0;
        while (!bEnd && nBatches++ < 100)
        {
            WString strNext;
            ASSERT_EQ(m_pStore->ListBatch(qwFolder, ROOT_ITEM, strKey, c.accept, c.nLimit, &items,
                                          &strNext, &bEnd),
                      0u);
            EXPECT_LE(items.size(), c.nLimit);
            if (!bEnd)
            {
                // A batch ends before the limit only at the end of the listing.
                EXPECT_EQ(items.size(), c.nLimit);
            }
            for (const ITEM& item : items)
            {
                seen.push_back(item.strLongName);
                ITEM stored;
                ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, item.strLongName, &stored), 0u);
                EXPECT_EQ(item.qwId, stored.qwId);
                EXPECT_EQ(item.strShortName, stored.strShortName);
            }
            strKey = strNext;
        }
        EXPECT_TRUE(bEnd);
        EXPECT_EQ(seen, expected);
    }
}

namespace
{

// Every item of a directory's listing, walked in batches of nLimit from the first.
std::vector<ITEM> ListInBatches(CStore& store, QWORD qwFolder, QWORD qwParent, size_t nLimit,
                                const std::function<BOOL(const ITEM&)>& accept)
{
    std::vector<ITEM> all, items;
    WString strKey;
    BOOL bEnd = FALSE;
    for (int nBatches = 0; !bEnd && nBatches < 1000; nBatches++)
    {
        WString strNext;
        EXPECT_EQ(
            store.ListBatch(qwFolder, qwParent, strKey, accept, nLimit, &items, &strNext, &bEnd),
            0u);
        all.insert(all.end(), items.begin(), items.end());
        strKey = strNext;
    }
    EXPECT_TRUE(bEnd);
    return all;
}

// The listing as the rows say: what a lookup of each name answers, in the order of the keys'
// code points (the order of their UTF-8 bytes).
::testing::AssertionResult ListsAsTheRowsSay(CStore& store, QWORD qwFolder, QWORD qwParent,
                                             const std::set<WString>& names,
                                             const std::vector<ITEM>& listed)
{
    std::vector<std::pair<std::string, ITEM>> expected;
    for (const WString& strName : names)
    {
        ITEM item;
        if (store.Lookup(qwFolder, qwParent, strName, &item) != 0)
            return ::testing::AssertionFailure() << Narrow(strName) << " is not found";
        expected.emplace_back(ToUtf8(FoldCase(strName)), item);
    }
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (listed.size() != expected.size())
        return ::testing::AssertionFailure()
               << listed.size() << " listed, " << expected.size() << " expected";
    for (size_t i = 0; i < listed.size(); i++)
    {
        const ITEM& a = listed[i];
        const ITEM& b = expected[i].second;
        if (a.qwId != b.qwId || a.strLongName != b.strLongName ||
            a.strShortName != b.strShortName || a.dwAttributes != b.dwAttributes ||
            a.qwSize != b.qwSize || a.qwLastWriteTime != b.qwLastWriteTime ||
            a.qwParent != b.qwParent || a.bIsDirectory != b.bIsDirectory)
            return ::testing::AssertionFailure()
                   << "entry " << i << ": " << Narrow(a.strLongName) << " listed, "
                   << Narrow(b.strLongName) << " expected";
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// A listing walked again, while nothing changed, answers as the first walk did, in batches of
// any size, with searches at different places of it at once; after each kind of write it answers
// as the rows now are. Names with characters above U+FFFF sort as their UTF-8 bytes do (a pair of
// surrogates after U+E000 and U+FFFD), whatever walks them.
TEST_F(QuillboxTest, ListingsWalkedAgainAnswerAsTheRowsDo)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ITEM sub;
    ASSERT_EQ(
        m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Sub", TRUE, FILE_ATTRIBUTE_DIRECTORY, &sub),
        0u);
    std::set<WString> names = {u"Sub"};
    for (int i = 0; i < 30; i++)
        names.insert(u"Doc " + FromUtf8(std::to_string(100 + i)) + u".txt");
    for (const char16_t* psz : {u"x\uE000.txt", u"x\uFFFD.txt", u"x\U0001F600.txt", u"xz.txt"})
        names.insert(psz);
    for (const WString& strName : names)
    {
        ITEM item;
        if (strName != u"Sub")
        {
            ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, strName, FALSE, 0, &item), 0u);
        }
    }
    auto all = [](const ITEM&) -> BOOL { return TRUE; };
    auto odd = [](const ITEM& item) -> BOOL { return item.qwId % 2 == 1; };

    std::vector<ITEM> first = ListInBatches(*m_pStore, qwFolder, ROOT_ITEM, 100, all);
    EXPECT_TRUE(ListsAsTheRowsSay(*m_pStore, qwFolder, ROOT_ITEM, names, first));
    for (size_t nLimit : {1u, 3u, 7u, 100u})
    {
        SCOPED_TRACE(nLimit);
        std::vector<ITEM> again = ListInBatches(*m_pStore, qwFolder, ROOT_ITEM, nLimit, all);
        EXPECT_TRUE(ListsAsTheRowsSay(*m_pStore, qwFolder, ROOT_ITEM, names, again));
        std::vector<ITEM> some = ListInBatches(*m_pStore, qwFolder, ROOT_ITEM, nLimit, odd);
        std::vector<ITEM> expected;
        std::copy_if(first.begin(), first.end(), std::back_inserter(expected), odd);
        ASSERT_EQ(some.size(), expected.size());
        for (size_t i = 0; i < some.size(); i++)
            EXPECT_EQ(some[i].qwId, expected[i].qwId) << i;
    }

    // Two searches at different places, one ahead of the other, each going on from its key.
    std::vector<ITEM> items;
    WString strKeyA, strKeyB, strNext;
    BOOL bEnd = FALSE;
    std::vector<QWORD> seenA, seenB;
    // One batch of a search: from its key on, nItems at most, and the key to go on from.
    auto step = [&](WString& strKey, DWORD nItems, std::vector<QWORD>& seen)
    {
        ASSERT_EQ(
            m_pStore->ListBatch(qwFolder, ROOT_ITEM, strKey, all, nItems, &items, &strNext, &bEnd),
            0u);
        for (const ITEM& item : items)
            seen.push_back(item.qwId);
        strKey = strNext;
    };
    for (int k = 0; k < 40 && (seenA.size() < first.size() || seenB.size() < first.size()); k++)
    {
        if (seenA.size() < first.size())
            step(strKeyA, 2, seenA);
        if (k % 3 == 2 && seenB.size() < first.size())
            step(strKeyB, 5, seenB);
        if (HasFatalFailure())
            return;
    }
    std::vector<QWORD> ids;
    for (const ITEM& item : first)
        ids.push_back(item.qwId);
    EXPECT_EQ(seenA, ids);
    EXPECT_EQ(seenB, ids);

    // Each write, then the listing walked twice (the second walk after one that read the rows).
    ITEM item;
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Doc 105.txt", &item), 0u);
    ITEM other;
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Doc 106.txt", &other), 0u);
    ITEM moved;
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Doc 107.txt", &moved), 0u);
    struct Write
    {
        const char* pszWhat;
        std::function<DWORD()> run;
        std::function<void()> model;
    } writes[] = {
        {"create",
         [&] { return m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Doc 099.txt", FALSE, 0, &item); },
         [&] { names.insert(u"Doc 099.txt"); }},
        {"attributes", [&] { return m_pStore->SetAttributes(other.qwId, FILE_ATTRIBUTE_READONLY); },
         [] {}},
        {"size",
         [&] { return m_pStore->SetSizeAndWriteTime(other.qwId, other.qwData, 77, 88, TRUE); },
         [] {}},
        {"rename", [&] { return m_pStore->Rename(item.qwId, ROOT_ITEM, u"A first.txt", &item); },
         [&]
         {
             names.erase(u"Doc 099.txt");
             names.insert(u"A first.txt");
         }},
        {"move away", [&] { return m_pStore->Rename(moved.qwId, sub.qwId, u"Moved.txt", &moved); },
         [&] { names.erase(u"Doc 107.txt"); }},
        {"delete", [&] { return m_pStore->DeleteItem(item.qwId); },
         [&] { names.erase(u"A first.txt"); }},
    };
    for (const Write& w : writes)
    {
        SCOPED_TRACE(w.pszWhat);
        ASSERT_EQ(w.run(), 0u);
        w.model();
        for (size_t nLimit : {100u, 4u})
            EXPECT_TRUE(
                ListsAsTheRowsSay(*m_pStore, qwFolder, ROOT_ITEM, names,
                                  ListInBatches(*m_pStore, qwFolder, ROOT_ITEM, nLimit, all)));
    }
    std::vector<ITEM> inSub = ListInBatches(*m_pStore, qwFolder, sub.qwId, 100, all);
    ASSERT_EQ(inSub.size(), 1u);
    EXPECT_EQ(inSub[0].strLongName, u"Moved.txt");

    // The same store closed and opened again lists what its rows hold then.
    m_pStore->Close();
    ASSERT_EQ(m_pStore->Open(m_strDatabase, u"C:\\QUILLBOX\\DATA"), 0u);
    ITEM late;
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Late.txt", FALSE, 0, &late), 0u);
    names.insert(u"Late.txt");
    EXPECT_TRUE(ListsAsTheRowsSay(*m_pStore, qwFolder, ROOT_ITEM, names,
                                  ListInBatches(*m_pStore, qwFolder, ROOT_ITEM, 100, all)));
}

// The store's own writes keep the lookups made before them, updated as the rows are: what a
// lookup answers after each write is what the rows say, by either name, and a lookup the write
// did not touch still answers as before.
TEST_F(QuillboxTest, LookupsKeptAcrossWritesAnswerAsTheRowsDo)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ITEM other, item, seen, row;
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Other.txt", FALSE, 0, &other), 0u);
    auto expectAsRow = [&](const WString& strName, const ITEM& expected)
    {
        ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, strName, &seen), 0u) << ToUtf8(strName);
        ASSERT_EQ(m_pStore->Get(expected.qwId, &row), 0u);
        EXPECT_EQ(seen.qwId, row.qwId);
        EXPECT_EQ(seen.qwFolder, row.qwFolder);
        EXPECT_EQ(seen.qwParent, row.qwParent);
        EXPECT_EQ(ToUtf8(seen.strLongName), ToUtf8(row.strLongName));
        EXPECT_EQ(ToUtf8(seen.strShortName), ToUtf8(row.strShortName));
        EXPECT_EQ(seen.bIsDirectory, row.bIsDirectory);
        EXPECT_EQ(seen.dwAttributes, row.dwAttributes);
        EXPECT_EQ(seen.qwCreationTime, row.qwCreationTime);
        EXPECT_EQ(seen.qwLastAccessTime, row.qwLastAccessTime);
        EXPECT_EQ(seen.qwLastWriteTime, row.qwLastWriteTime);
        EXPECT_EQ(seen.qwSize, row.qwSize);
        EXPECT_EQ(seen.qwData, row.qwData);
        EXPECT_EQ(seen.bIncomplete, row.bIncomplete);
    };
    expectAsRow(u"OTHER.TXT", other);
    // Both names of the new item looked up missing first.
    EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"A long report.txt", &seen),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"ALONGR~1.TXT", &seen), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"A long report.txt", FALSE,
                                   FILE_ATTRIBUTE_ARCHIVE, &item, TRUE),
              0u);
    ASSERT_EQ(ToUtf8(item.strShortName), "ALONGR~1.TXT");
    for (const WString& strName : {WString(u"a long REPORT.txt"), WString(u"alongr~1.txt")})
    {
        expectAsRow(strName, item);
    }
    EXPECT_TRUE(seen.bIncomplete);
    expectAsRow(u"Other.txt", other);
    for (BOOL bComplete : {FALSE, TRUE})
    {
        ASSERT_EQ(
            m_pStore->SetSizeAndWriteTime(item.qwId, item.qwData, 77 + bComplete, 5678, bComplete),
            0u);
        expectAsRow(u"A LONG REPORT.TXT", item);
        expectAsRow(u"ALONGR~1.TXT", item);
        EXPECT_EQ(seen.qwSize, 77u + bComplete);
        EXPECT_EQ(seen.bIncomplete, !bComplete);
    }
    expectAsRow(u"other.txt", other);
    ASSERT_EQ(m_pStore->DeleteItem(item.qwId), 0u);
    EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"A long report.txt", &seen),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"ALONGR~1.TXT", &seen), ERROR_FILE_NOT_FOUND);
    expectAsRow(u"Other.txt", other);
    // The name is free again, and a new item under it is found, not the deleted one.
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"A long report.txt", FALSE, 0, &item), 0u);
    expectAsRow(u"A long report.txt", item);
    expectAsRow(u"ALONGR~1.TXT", item);
}

// A directory whose names were all read answers a lookup of a name it does not hold without the
// database: after each kind of write, every name asked for answers as the items say, including
// a name that one item has as its long name and another as its short name.
TEST_F(QuillboxTest, LookupsOfMissingNamesAnswerAsTheItemsSay)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ITEM dir, found;
    ASSERT_EQ(
        m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Work", TRUE, FILE_ATTRIBUTE_DIRECTORY, &dir),
        0u);
    // A directory too big for its names to be read: lookups of names missing there are kept
    // one by one, and enough of them push out every lookup kept, so that what a lookup in Work
    // answers then comes from the rows or from Work's names.
    ITEM big;
    ASSERT_EQ(
        m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Big", TRUE, FILE_ATTRIBUTE_DIRECTORY, &big),
        0u);
    for (unsigned i = 0; i < 1100; i++)
    {
        ITEM sub;
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, big.qwId, FromUtf8("Sub " + std::to_string(i)),
                                       TRUE, FILE_ATTRIBUTE_DIRECTORY, &sub),
                  0u);
    }
    // A write the lookups do not follow: Big's names, followed since it was empty, are read
    // again at its next lookup, and there are too many of them.
    ASSERT_EQ(m_pStore->SetAttributes(big.qwId, FILE_ATTRIBUTE_DIRECTORY), 0u);
    unsigned nGap = 0;
    auto forgetLookups = [&]
    {
        for (unsigned i = 0; i < 4200; i++)
        {
            ASSERT_EQ(m_pStore->Lookup(qwFolder, big.qwId,
                                       FromUtf8("Gap " + std::to_string(nGap++)), &found),
                      DWORD(ERROR_FILE_NOT_FOUND));
        }
    };
    // What each name should find: the item's id, or 0 for nothing.
    std::map<WString, QWORD> model;
    const WString aProbes[] = {u"Report.txt",   u"REPORT.TXT",   u"A long name.txt",
                               u"ALONGN~1.TXT", u"ALONGN~2.TXT", u"Renamed.txt",
                               u"RENAMED.TXT",  u"Added.txt",    u"Never there.txt"};
    auto expectAsModel = [&](const char* pszAfter)
    {
        SCOPED_TRACE(pszAfter);
        for (int nRound = 0; nRound < 2; nRound++)
        {
            // Asked once with the lookups kept, once without them.
            if (nRound == 1)
            {
                forgetLookups();
            }
            for (const WString& strName : aProbes)
            {
                auto it = model.find(FoldCase(strName));
                QWORD qwExpected = it == model.end() ? 0 : it->second;
                DWORD dwError = m_pStore->Lookup(qwFolder, dir.qwId, strName, &found);
                EXPECT_EQ(dwError, qwExpected ? 0u : DWORD(ERROR_FILE_NOT_FOUND))
                    << ToUtf8(strName);
                if (dwError == 0)
                {
                    EXPECT_EQ(found.qwId, qwExpected) << ToUtf8(strName);
                }
            }
        }
    };
    auto create = [&](const WString& strName, ITEM* pItem)
    {
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, strName, FALSE, 0, pItem), 0u);
        model[FoldCase(strName)] = pItem->qwId;
        model[pItem->strShortName] = pItem->qwId;
    };
    expectAsModel("nothing made");
    ITEM report, longName, other;
    create(u"Report.txt", &report);
    create(u"A long name.txt", &longName);
    ASSERT_EQ(Narrow(longName.strShortName), "ALONGN~1.TXT");
    expectAsModel("creates");
    // Made without a lookup: its long name is the other's short name (a lookup of it finds it,
    // long names coming first).
    create(u"alongn~1.txt", &other);
    ASSERT_EQ(Narrow(other.strShortName), "ALONGN~2.TXT");
    expectAsModel("a long name that is another's short name");
    ASSERT_EQ(m_pStore->DeleteItem(longName.qwId), 0u);
    model.erase(u"A LONG NAME.TXT");
    expectAsModel("a delete that leaves one of its names to another");
    ASSERT_EQ(m_pStore->Rename(other.qwId, dir.qwId, u"Renamed.txt", &other), 0u);
    model.erase(u"ALONGN~1.TXT");
    model.erase(u"ALONGN~2.TXT");
    model[u"RENAMED.TXT"] = other.qwId;
    expectAsModel("a rename");
    ASSERT_EQ(m_pStore->SetAttributes(report.qwId, FILE_ATTRIBUTE_HIDDEN), 0u);
    expectAsModel("a change of attributes");
    ITEM refused;
    EXPECT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"report.TXT", FALSE, 0, &refused),
              DWORD(ERROR_FILE_EXISTS));
    expectAsModel("a refused create");
    QWORD qwData = 0;
    ASSERT_EQ(m_pStore->NewDataFile(&qwData, "added"), 0u);
    ASSERT_EQ(m_pStore->AddFiles(qwFolder, {{u"Work\\Added.txt", qwData, 0}}, FALSE), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, dir.qwId, u"ADDED.TXT", &found), 0u);
    model[u"ADDED.TXT"] = found.qwId;
    expectAsModel("files added");
    ASSERT_EQ(m_pStore->DeleteItem(report.qwId), 0u);
    model.erase(u"REPORT.TXT");
    expectAsModel("the last delete");
}

// Data file numbers are taken from the counter in blocks: across refused creates (whose
// transaction gave its block back), reopenings and a close, no number is given twice, each is
// above those before it, and the counter stays past every number given.
TEST_F(QuillboxTest, DataFileNumbersAreNeverGivenTwice)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ITEM item;
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Taken.txt", FALSE, 0, &item), 0u);
    std::vector<QWORD> given = {item.qwData};
    for (int nRound = 0; nRound < 3; nRound++)
    {
        // The first create of a round (after a reopening, the one that takes a block) refused.
        EXPECT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"TAKEN.TXT", FALSE, 0, &item),
                  DWORD(ERROR_FILE_EXISTS));
        for (int i = 0; i < 3; i++)
        {
            std::u16string strName = u"File " + FromUtf8(std::to_string(nRound * 10 + i));
            ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, strName, FALSE, 0, &item), 0u);
            EXPECT_GT(item.qwData, given.back()) << nRound << " " << i;
            given.push_back(item.qwData);
        }
        Reopen();
    }
    ASSERT_EQ(m_pStore->NewDataFile(&item.qwData), 0u);
    EXPECT_GT(item.qwData, given.back());
    given.push_back(item.qwData);
    EXPECT_EQ(std::set<QWORD>(given.begin(), given.end()).size(), given.size());
    m_pServer.reset();
    m_pStore.reset();
    EXPECT_GT(
        std::stoull(QueryText(m_strDatabase, "SELECT value FROM meta WHERE key = 'next_data'")),
        given.back());
}

// A deleted item's data file goes at once; its record in loose goes with the next transaction
// or at close, whichever comes first; one left by a crash only makes the next start drop the
// record (there is no file to remove).
TEST_F(QuillboxTest, DeletedItemsLeaveNeitherFilesNorRecords)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    auto looseRecords = [&]
    {
        m_pServer.reset();
        m_pStore.reset();
        std::string strCount = QueryText(m_strDatabase, "SELECT count(*) FROM loose");
        Reopen();
        return strCount;
    };
    for (BOOL bChangeAfter : {FALSE, TRUE})
    {
        ITEM item, other;
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Gone.txt", FALSE, 0, &item), 0u);
        std::u16string strReal = m_pStore->DataFilePath(item.qwData);
        ASSERT_TRUE(MachineFileExists(strReal));
        ASSERT_EQ(m_pStore->DeleteItem(item.qwId), 0u);
        EXPECT_FALSE(MachineFileExists(strReal));
        if (bChangeAfter)
        {
            ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Next.txt", FALSE, 0, &other), 0u);
        }
        EXPECT_EQ(looseRecords(), "0") << bChangeAfter;
        EXPECT_EQ(m_pStore->SweptFiles(), 0u);
        EXPECT_EQ(m_pStore->LastOpen().nOrphans, 0u);
        EXPECT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"Gone.txt", &item), ERROR_FILE_NOT_FOUND);
    }
    // What a crash between the removal and the record's going leaves: the record alone.
    m_pServer.reset();
    m_pStore.reset();
    EXPECT_EQ(QueryText(m_strDatabase, "INSERT INTO loose (data) VALUES (4000)"), "");
    Reopen();
    EXPECT_EQ(m_pStore->SweptFiles(), 0u);
    EXPECT_EQ(looseRecords(), "0");
}

TEST_F(QuillboxTest, ManyNamesSharingAStemGetDistinctShortNamesThatShortenTheStem)
{
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ITEM dir, other;
    ASSERT_EQ(
        m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Reports", TRUE, FILE_ATTRIBUTE_DIRECTORY, &dir),
        0u);
    // Names already there that the numbering must step over: a short name given in lower case
    // (stored upper case), a long name spelling a later short name, a sibling in another
    // directory and one with another extension, which take nothing from the run.
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"docume~3.txt", FALSE, 0, &other), 0u);
    ASSERT_EQ(Narrow(other.strShortName), "DOCUME~3.TXT");
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"Docum~12.txt", FALSE, 0, &other), 0u);
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Document 1.txt", FALSE, 0, &other), 0u);
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"Document 1.doc", FALSE, 0, &other), 0u);
    ASSERT_EQ(Narrow(other.strShortName), "DOCUME~1.DOC");

    std::set<std::string> shortNames{"DOCUME~3.TXT", "DOCUM~12.TXT", "DOCUME~1.DOC"};
    std::vector<std::string> expected;
    for (unsigned n = 1; expected.size() < 150; n++)
    {
        if (n != 3 && n != 12)
        {
            std::string strTail = "~" + std::to_string(n);
            expected.push_back(std::string("DOCUMENT").substr(0, 8 - strTail.size()) + strTail +
                               ".TXT");
        }
    }
    for (unsigned i = 0; i < 150; i++)
    {
        char szName[32];
        snprintf(szName, sizeof(szName), "Document %03u.txt", i);
        ITEM item;
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, std::u16string(szName, szName + 16),
                                       FALSE, 0, &item),
                  0u)
            << szName;
        EXPECT_EQ(Narrow(item.strShortName), expected[i]) << szName;
        EXPECT_TRUE(IsValidShortName(item.strShortName)) << szName;
        EXPECT_TRUE(shortNames.insert(Narrow(item.strShortName)).second) << szName;
    }
    // The run goes through one, two and three digits, the stem giving way each time.
    EXPECT_EQ(expected[7], "DOCUME~9.TXT");
    EXPECT_EQ(expected[8], "DOCUM~10.TXT");
    EXPECT_EQ(expected[149], "DOCU~152.TXT");

    // A freed number is the next one given; renaming an item keeps a short name it already has.
    ITEM item;
    ASSERT_EQ(m_pStore->Lookup(qwFolder, dir.qwId, u"DOCUM~45.TXT", &item), 0u);
    ASSERT_EQ(m_pStore->DeleteItem(item.qwId), 0u);
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"Document again.txt", FALSE, 0, &item), 0u);
    EXPECT_EQ(Narrow(item.strShortName), "DOCUM~45.TXT");
    ASSERT_EQ(m_pStore->Rename(item.qwId, dir.qwId, u"Document renamed.txt", &item), 0u);
    EXPECT_EQ(Narrow(item.strShortName), "DOCUM~45.TXT");
    // Moved to another directory, it frees its number here for the next one made here.
    ASSERT_EQ(m_pStore->Lookup(qwFolder, dir.qwId, u"DOCUM~20.TXT", &item), 0u);
    ASSERT_EQ(m_pStore->Rename(item.qwId, ROOT_ITEM, u"Document moved.txt", &item), 0u);
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"Document later.txt", FALSE, 0, &item), 0u);
    EXPECT_EQ(Narrow(item.strShortName), "DOCUM~20.TXT");
    ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"Document last.txt", FALSE, 0, &item), 0u);
    EXPECT_EQ(Narrow(item.strShortName), "DOCU~153.TXT");
}

TEST_F(QuillboxTest, ShortNamesTakenWithoutAskingStillStepOverEveryTakenName)
{
    // A create whose name is free takes the first number of its stem not known to be taken
    // without asking the database, as long as no long name of the directory holds a tilde. Each
    // row brings in, after the directory's first create, a name that makes that number taken.
    struct CASE
    {
        const char* pszWay;
        // Puts the taker in: A ("Document 1.txt", DOCUME~1.TXT) is there, elsewhere is another
        // directory of the folder.
        std::function<void(QWORD qwFolder, QWORD qwDir, QWORD qwElsewhere, const ITEM& a)> bringIn;
        const char* pszHolderShort; // the short name of what DOCUME~1.TXT names afterwards
    };
    const CASE aCases[] = {
        // A's number freed is taken again by a long name: a rename brings it in.
        {"renamed in",
         [this](QWORD, QWORD qwDir, QWORD qwElsewhere, const ITEM& a)
         {
             ITEM b;
             ASSERT_EQ(m_pStore->CreateItem(a.qwFolder, qwElsewhere, u"Notes.txt", FALSE, 0, &b),
                       0u);
             ASSERT_EQ(m_pStore->Rename(b.qwId, qwDir, u"docume~1.txt", &b), 0u);
             ASSERT_EQ(m_pStore->DeleteItem(a.qwId), 0u);
         },
         "DOCUME~2.TXT"},
        // The same long name made in place (its short name being A's, it gets a number).
        {"made",
         [this](QWORD qwFolder, QWORD qwDir, QWORD, const ITEM& a)
         {
             ITEM b;
             ASSERT_EQ(m_pStore->CreateItem(qwFolder, qwDir, u"docume~1.txt", FALSE, 0, &b), 0u);
             ASSERT_EQ(m_pStore->DeleteItem(a.qwId), 0u);
         },
         "DOCUME~2.TXT"},
        // A stays, and the number known to be next is forgotten (a delete elsewhere): the
        // first number is A's short name.
        {"short name kept",
         [this](QWORD qwFolder, QWORD qwDir, QWORD, const ITEM&)
         {
             ITEM b, c;
             ASSERT_EQ(m_pStore->CreateItem(qwFolder, qwDir, u"Document 2.txt", FALSE, 0, &b), 0u);
             ASSERT_EQ(Narrow(b.strShortName), "DOCUME~2.TXT");
             ASSERT_EQ(m_pStore->CreateItem(qwFolder, qwDir, u"Other.txt", FALSE, 0, &c), 0u);
             ASSERT_EQ(m_pStore->DeleteItem(c.qwId), 0u);
         },
         "DOCUME~1.TXT"},
    };
    for (const CASE& test : aCases)
    {
        SCOPED_TRACE(test.pszWay);
        QWORD qwFolder = 0;
        ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
        ITEM dir, elsewhere, a, c, found;
        std::string strWay = test.pszWay;
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, FromUtf8(strWay), TRUE,
                                       FILE_ATTRIBUTE_DIRECTORY, &dir),
                  0u);
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, FromUtf8(strWay + " elsewhere"), TRUE,
                                       FILE_ATTRIBUTE_DIRECTORY, &elsewhere),
                  0u);
        // Looked up first, as every program's create is.
        ASSERT_EQ(m_pStore->Lookup(qwFolder, dir.qwId, u"Document 1.txt", &found),
                  ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"Document 1.txt", FALSE, 0, &a), 0u);
        ASSERT_EQ(Narrow(a.strShortName), "DOCUME~1.TXT");
        test.bringIn(qwFolder, dir.qwId, elsewhere.qwId, a);
        ASSERT_EQ(m_pStore->Lookup(qwFolder, dir.qwId, u"Document 3.txt", &found),
                  ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"Document 3.txt", FALSE, 0, &c), 0u);
        EXPECT_EQ(Narrow(c.strShortName), "DOCUME~3.TXT");
        // DOCUME~1.TXT names the one item that holds it.
        ASSERT_EQ(m_pStore->Lookup(qwFolder, dir.qwId, u"DOCUME~1.TXT", &found), 0u);
        EXPECT_EQ(Narrow(found.strShortName), test.pszHolderShort);
        // A valid 8.3 name is its own short name, upper-cased.
        ASSERT_EQ(m_pStore->Lookup(qwFolder, dir.qwId, u"readme.txt", &found),
                  ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, dir.qwId, u"readme.txt", FALSE, 0, &c), 0u);
        EXPECT_EQ(Narrow(c.strShortName), "README.TXT");
    }
}

namespace
{

// A machine path's data-file entries: the names in the data folder that the store could own.
std::set<std::string> DataFileNames(CStore& store)
{
    std::vector<CDataFiles::ENTRY> entries;
    EXPECT_EQ(store.DataFiles().List(&entries), 0u);
    std::set<std::string> names;
    for (const auto& entry : entries)
    {
        QWORD qwData;
        if (CDataFiles::ParseName(entry.strName, &qwData))
            names.insert(Narrow(entry.strName));
    }
    return names;
}

} // namespace

TEST_F(QuillboxTest, DataFolderWithoutItsStoreIsRefusedUntouchedAndCanBeRecovered)
{
    MakeFile(u"Letter.txt", "dear reader");
    MakeFile(u"Empty.txt");
    std::set<std::string> before = DataFileNames(*m_pStore);
    ASSERT_EQ(before.size(), 2u);
    m_pServer.reset();
    m_pStore.reset();
    // The store goes missing (moved, or a wrong data directory given).
    for (const char* pszSuffix : {"", "-wal", "-shm"})
        std::remove((m_strDatabase + pszSuffix).c_str());

    CStore store;
    EXPECT_EQ(store.Open(m_strDatabase, u"C:\\QUILLBOX\\DATA"), DWORD(STORE_ERROR_NO_STORE));
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(store.LastOpen().nDataFiles, 2u);
    EXPECT_FALSE(std::ifstream(m_strDatabase).good()) << "no store may be made for them";
    EXPECT_EQ(DataFileNames(store), before);
    std::string strLine = DescribeStoreRefusal(STORE_ERROR_NO_STORE, store.LastOpen(),
                                               m_strDatabase, u"C:\\QUILLBOX\\DATA");
    EXPECT_EQ(strLine.find('\n'), std::string::npos);
    for (const char* psz : {"C:\\QUILLBOX\\DATA holds 2 data file(s)", "quillbox recover", "--data",
                            "C:\\DOCS\\Recovered"})
        EXPECT_NE(strLine.find(psz), std::string::npos) << psz << " in " << strLine;

    // Recovering takes the folder on and makes documents of the files, contents whole.
    ASSERT_EQ(store.Open(m_strDatabase, u"C:\\QUILLBOX\\DATA", TRUE), 0u);
    QWORD qwFolder = 0;
    unsigned nRecovered = 0;
    ASSERT_EQ(store.GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ASSERT_EQ(store.RecoverOrphans(qwFolder, &nRecovered), 0u);
    EXPECT_EQ(nRecovered, 2u);
    ITEM folder, item;
    ASSERT_EQ(store.Lookup(qwFolder, ROOT_ITEM, u"Recovered", &folder), 0u);
    EXPECT_TRUE(folder.bIsDirectory);
    std::multiset<std::string> contents;
    for (const std::string& strName : before)
    {
        ASSERT_EQ(store.Lookup(qwFolder, folder.qwId, FromUtf8(strName), &item), 0u) << strName;
        EXPECT_EQ(Narrow(store.DataFilePath(item.qwData)), "C:\\QUILLBOX\\DATA\\" + strName);
        EXPECT_EQ(item.qwSize, ReadMachineFile(store.DataFilePath(item.qwData)).size());
        contents.insert(ReadMachineFile(store.DataFilePath(item.qwData)));
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"", "dear reader"}));
    // Once re-attached they are this store's: a second recovery finds nothing, a normal start
    // accepts the folder.
    ASSERT_EQ(store.RecoverOrphans(qwFolder, &nRecovered), 0u);
    EXPECT_EQ(nRecovered, 0u);
    store.Close();
    ASSERT_EQ(store.Open(m_strDatabase, u"C:\\QUILLBOX\\DATA"), 0u);
    EXPECT_EQ(store.LastOpen().nOrphans, 0u);
}

TEST_F(QuillboxTest, DataFolderOfAnotherStoreIsRefusedUntouched)
{
    MakeFile(u"Mine.txt", "mine");
    std::set<std::string> before = DataFileNames(*m_pStore);
    m_pServer.reset();
    m_pStore.reset();
    // Another store, made over another (empty) data folder, put where this one was.
    std::string strOther = m_strStoreDir + "/other.db";
    {
        CStore other;
        ASSERT_EQ(other.Open(strOther, u"C:\\OTHER\\DATA"), 0u);
    }
    for (const char* pszSuffix : {"", "-wal", "-shm"})
        std::remove((m_strDatabase + pszSuffix).c_str());
    ASSERT_EQ(std::rename(strOther.c_str(), m_strDatabase.c_str()), 0);

    CStore store;
    EXPECT_EQ(store.Open(m_strDatabase, u"C:\\QUILLBOX\\DATA"), DWORD(STORE_ERROR_FOREIGN_DATA));
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(DataFileNames(store), before);
    EXPECT_EQ(ReadMachineFile(u"C:\\QUILLBOX\\DATA\\" + FromUtf8(*before.begin())), "mine");
}

// Makes a database of the given statements in place of the store's: a store as an earlier
// version of Quillbox left it.
template <size_t N>
void WriteDatabase(const std::string& strDatabase, const char* const (&apszSql)[N])
{
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open(strDatabase.c_str(), &pDb), SQLITE_OK);
    for (const char* pszSql : apszSql)
        EXPECT_EQ(sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr), SQLITE_OK) << pszSql;
    sqlite3_close(pDb);
}

TEST_F(QuillboxTest, StoreOfTheFirstSchemaIsBroughtUpWithItsDataFiles)
{
    m_pServer.reset();
    m_pStore.reset();
    for (const char* pszSuffix : {"", "-wal", "-shm"})
        std::remove((m_strDatabase + pszSuffix).c_str());
    ASSERT_TRUE(DeleteFileW(u"C:\\QUILLBOX\\DATA\\QUILLBOX.ID"));
    // A store as the first version left it: data files named after item numbers, no marker;
    // item 7 was deleted once, so number 7 must never come back.
    const char* const apszVersion1[] = {
        "CREATE TABLE folder (id INTEGER PRIMARY KEY, path_key TEXT NOT NULL UNIQUE,"
        " ft_creation INTEGER NOT NULL)",
        "CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, folder INTEGER NOT NULL"
        " REFERENCES folder (id), parent INTEGER NOT NULL, long_name TEXT NOT NULL, long_key TEXT"
        " NOT NULL, short_name TEXT NOT NULL, is_dir INTEGER NOT NULL, attributes INTEGER NOT"
        " NULL, ft_creation INTEGER NOT NULL, ft_access INTEGER NOT NULL, ft_write INTEGER NOT"
        " NULL, size INTEGER NOT NULL, UNIQUE (folder, parent, long_key), UNIQUE (folder, parent,"
        " short_name))",
        "INSERT INTO folder VALUES (1, 'C:\\DOCS', 0)",
        "INSERT INTO item VALUES (5, 1, 0, 'Old.txt', 'OLD.TXT', 'OLD.TXT', 0, 32, 0, 0, 0, 3)",
        "INSERT INTO item VALUES (6, 1, 0, 'Dir', 'DIR', 'DIR', 1, 16, 0, 0, 0, 0)",
        "UPDATE sqlite_sequence SET seq = 7 WHERE name = 'item'",
        "PRAGMA user_version = 1",
    };
    WriteDatabase(m_strDatabase, apszVersion1);
    WriteMachineFile(u"C:\\QUILLBOX\\DATA\\00000005.DAT", "abc");

    Reopen();

    EXPECT_TRUE(m_pStore->LastOpen().bMigrated);
    FSINFO info;
    ASSERT_EQ(GetInfo(u"OLD.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 3u);
    EXPECT_EQ(Narrow(RealPathOf(u"Old.txt")), "C:\\QUILLBOX\\DATA\\00000005.DAT");
    MakeFile(u"New.txt", "new");
    EXPECT_GT(Narrow(RealPathOf(u"New.txt")), std::string("C:\\QUILLBOX\\DATA\\00000007.DAT"));
    // The folder is this store's now: it opens again as its own, without samples.
    Reopen();
    EXPECT_FALSE(m_pStore->LastOpen().bMigrated);
    BOOL bDue = TRUE;
    ASSERT_EQ(m_pStore->SamplesDue(&bDue), 0u);
    EXPECT_FALSE(bDue);
    m_pServer.reset();
    m_pStore.reset();
    EXPECT_EQ(QueryText(m_strDatabase, "PRAGMA user_version"),
              std::to_string(STORE_SCHEMA_VERSION));
}

// The second schema numbered items with AUTOINCREMENT, whose counter every insert read and wrote;
// the store now gives item numbers from a counter of its own. Bringing a store up keeps its
// items, its data files and its identity, and no number it ever gave comes back; a data folder
// that is not the store's is refused as before.
TEST_F(QuillboxTest, StoreOfTheSecondSchemaIsBroughtUpKeepingItsItemsAndNumbers)
{
    m_pServer.reset();
    m_pStore.reset();
    for (const char* pszSuffix : {"", "-wal", "-shm"})
        std::remove((m_strDatabase + pszSuffix).c_str());
    // Items 7 and 8 were deleted once; data files were numbered up to 9.
    const char* const apszVersion2[] = {
        "CREATE TABLE folder (id INTEGER PRIMARY KEY, path_key TEXT NOT NULL UNIQUE,"
        " ft_creation INTEGER NOT NULL)",
        "CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, folder INTEGER NOT NULL"
        " REFERENCES folder (id), parent INTEGER NOT NULL, long_name TEXT NOT NULL, long_key TEXT"
        " NOT NULL, short_name TEXT NOT NULL, is_dir INTEGER NOT NULL, attributes INTEGER NOT"
        " NULL, ft_creation INTEGER NOT NULL, ft_access INTEGER NOT NULL, ft_write INTEGER NOT"
        " NULL, size INTEGER NOT NULL, data INTEGER NOT NULL DEFAULT 0, incomplete INTEGER NOT"
        " NULL DEFAULT 0, UNIQUE (folder, parent, long_key), UNIQUE (folder, parent,"
        " short_name))",
        "CREATE TABLE loose (data INTEGER PRIMARY KEY)",
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
        "INSERT INTO meta (key, value) VALUES ('next_data', 10), ('samples_due', 0),"
        " ('store_id', 4660)",
        "INSERT INTO folder VALUES (1, 'C:\\DOCS', 0)",
        "INSERT INTO item VALUES (5, 1, 0, 'Old.txt', 'OLD.TXT', 'OLD.TXT', 0, 32, 0, 0, 0, 3, 9,"
        " 0)",
        "INSERT INTO item VALUES (6, 1, 0, 'Dir', 'DIR', 'DIR', 1, 16, 0, 0, 0, 0, 0, 0)",
        "UPDATE sqlite_sequence SET seq = 8 WHERE name = 'item'",
        "PRAGMA user_version = 2",
    };
    WriteDatabase(m_strDatabase, apszVersion2);
    WriteMachineFile(u"C:\\QUILLBOX\\DATA\\00000009.DAT", "abc");
    {
        // The marker names another store: refused, the data file left alone (the database is
        // brought up all the same: that loses nothing, and the refusal is the data folder's).
        WriteMachineFile(u"C:\\QUILLBOX\\DATA\\QUILLBOX.ID", "QUILLBOX STORE 0000000000004321\r\n");
        CStore store;
        EXPECT_EQ(store.Open(m_strDatabase, u"C:\\QUILLBOX\\DATA"),
                  DWORD(STORE_ERROR_FOREIGN_DATA));
        EXPECT_TRUE(store.LastOpen().bMigrated);
        EXPECT_EQ(ReadMachineFile(u"C:\\QUILLBOX\\DATA\\00000009.DAT"), "abc");
    }
    WriteMachineFile(u"C:\\QUILLBOX\\DATA\\QUILLBOX.ID", "QUILLBOX STORE 0000000000001234\r\n");

    Reopen();

    EXPECT_EQ(m_pStore->SweptFiles(), 0u);
    EXPECT_EQ(m_pStore->LastOpen().nOrphans, 0u);
    FSINFO info;
    ASSERT_EQ(GetInfo(u"OLD.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 3u);
    EXPECT_EQ(Narrow(RealPathOf(u"Old.txt")), "C:\\QUILLBOX\\DATA\\00000009.DAT");
    ASSERT_EQ(GetInfo(u"DIR", &info), 0u);
    EXPECT_EQ(info.wIsDirectory, 1);
    MakeFile(u"DIR\\New.txt", "new");
    EXPECT_GT(Narrow(RealPathOf(u"DIR\\New.txt")), std::string("C:\\QUILLBOX\\DATA\\00000009.DAT"));
    Reopen();
    EXPECT_FALSE(m_pStore->LastOpen().bMigrated);
    EXPECT_EQ(ReadMachineFile(RealPathOf(u"DIR\\New.txt")), "new");
    m_pServer.reset();
    m_pStore.reset();
    EXPECT_EQ(QueryText(m_strDatabase, "PRAGMA user_version"),
              std::to_string(STORE_SCHEMA_VERSION));
    EXPECT_EQ(QueryText(m_strDatabase, "SELECT min(id) > 8 FROM item WHERE long_name = 'New.txt'"),
              "1");
    EXPECT_EQ(QueryText(m_strDatabase, "SELECT count(*) FROM sqlite_master WHERE sql LIKE"
                                       " '%AUTOINCREMENT%'"),
              "0");
    EXPECT_EQ(QueryText(m_strDatabase, "SELECT value FROM meta WHERE key = 'store_id'"), "4660");
    Reopen();
}

TEST_F(QuillboxTest, OwnFilesArePlacedInOneTransactionAndSamplesOnce)
{
    BOOL bDue = FALSE;
    ASSERT_EQ(m_pStore->SamplesDue(&bDue), 0u);
    EXPECT_TRUE(bDue);
    MakeFile(u"Taken.txt", "the user's");
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    std::vector<CStore::NEW_FILE> files;
    for (const char* pszText : {"one", "two", "three"})
    {
        QWORD qwData = 0;
        ASSERT_EQ(m_pStore->NewDataFile(&qwData, pszText), 0u);
        files.push_back({u"", qwData, FILE_ATTRIBUTE_ARCHIVE});
    }
    files[0].strPath = u"Sub\\Deeper\\One.txt";
    files[1].strPath = u"Two.txt";
    files[2].strPath = u"taken.TXT";
    ASSERT_EQ(m_pStore->AddFiles(qwFolder, files, TRUE), 0u);
    EXPECT_EQ(ReadMachineFile(RealPathOf(u"SUB\\DEEPER\\ONE.TXT")), "one");
    FSINFO info;
    ASSERT_EQ(GetInfo(u"Two.txt", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 3u);
    EXPECT_EQ(Narrow(info.wszLongName), "Two.txt");
    // A name that is taken keeps what it holds, and the file made for it goes.
    EXPECT_EQ(ReadMachineFile(RealPathOf(u"Taken.txt")), "the user's");
    EXPECT_FALSE(MachineFileExists(m_pStore->DataFilePath(files[2].qwData)));
    ASSERT_EQ(m_pStore->SamplesDue(&bDue), 0u);
    EXPECT_FALSE(bDue);
    Reopen();
    EXPECT_EQ(m_pStore->SweptFiles(), 0u);
    EXPECT_EQ(m_pStore->LastOpen().nOrphans, 0u);
}

// A store that pauses after its flush empties its log file, so that the commits after the pause
// append to it instead of writing over pages of it that the system may since have dropped from
// memory. The bound only keeps a broken flusher from hanging the test.
TEST_F(QuillboxTest, StoreLeftIdleEmptiesItsLog)
{
    m_pStore->SetFlushInterval(10);
    std::string strLog = m_strDatabase + "-wal";
    unsigned long nBefore = m_pStore->FlushCount();
    MakeFile(u"Logged.txt", "x");
    ASSERT_NE(std::filesystem::file_size(strLog), 0u);
    for (int i = 0; i < 500 && std::filesystem::file_size(strLog) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::filesystem::file_size(strLog), 0u);
    EXPECT_GT(m_pStore->FlushCount(), nBefore);
    // What the log held is in the database file itself.
    m_pServer.reset();
    m_pStore.reset();
    EXPECT_EQ(QueryText(m_strDatabase, "SELECT count(*) FROM item WHERE long_name = 'Logged.txt'"),
              "1");
}

// Commits that come faster than the flush interval grow the log; once it is long, the flush
// comes at once instead of at the interval's end. The bound on the wait only keeps a broken
// flusher from hanging the test: the interval is a minute.
TEST_F(QuillboxTest, ALongLogBringsTheFlushForward)
{
    m_pStore->SetFlushInterval(60000);
    ASSERT_EQ(m_pStore->Flush(), 0u);
    unsigned long nBefore = m_pStore->FlushCount();
    QWORD qwFolder = 0;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    for (int i = 0; i < 3000 && m_pStore->FlushCount() == nBefore; i++)
    {
        ITEM item;
        ASSERT_EQ(m_pStore->CreateItem(qwFolder, ROOT_ITEM, u"Item " + FromUtf8(std::to_string(i)),
                                       FALSE, 0, &item),
                  0u);
    }
    for (int i = 0; i < 500 && m_pStore->FlushCount() == nBefore; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(m_pStore->FlushCount(), nBefore);
}

TEST_F(QuillboxTest, FlushesComeAfterCommitsAndOnDemand)
{
    unsigned long nBefore = m_pStore->FlushCount();
    ASSERT_EQ(m_pStore->Flush(), 0u);
    EXPECT_EQ(m_pStore->FlushCount(), nBefore + 1);
    m_pStore->SetFlushInterval(10);
    // The background flush follows the commit, and the first commit after a flush wakes the
    // flusher again; the bound only keeps a broken flusher from hanging the test.
    for (const char16_t* pszName : {u"Flushed.txt", u"Flushed again.txt"})
    {
        nBefore = m_pStore->FlushCount();
        MakeFile(pszName, "x");
        for (int i = 0; i < 500 && m_pStore->FlushCount() == nBefore; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(m_pStore->FlushCount(), nBefore);
    }
}
