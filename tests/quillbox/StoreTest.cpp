// The store on its own: created on first run in WAL mode with a schema version, durable across
// reopening, and consistent after a crash (orphaned data files swept, sizes taken from files).
#include "QuillboxFixture.h"

#include <set>
#include <sqlite3.h>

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

void WriteMachineFile(const std::u16string& strPath, const std::string& strContents)
{
    HANDLE hFile =
        CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << Narrow(strPath);
    DWORD dwWritten = 0;
    ASSERT_TRUE(
        WriteFile(hFile, strContents.data(), DWORD(strContents.size()), &dwWritten, nullptr));
    ASSERT_TRUE(CloseHandle(hFile));
}

} // namespace

TEST_F(QuillboxTest, StoreIsCreatedOnFirstRunWithItsSchemaVersionInWalMode)
{
    EXPECT_EQ(QueryText(m_strDatabase, "PRAGMA user_version"),
              std::to_string(STORE_SCHEMA_VERSION));
    EXPECT_EQ(QueryText(m_strDatabase, "PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(MachineFileExists(u"C:\\QUILLBOX\\DATA"));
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

TEST_F(QuillboxTest, DataFileWithoutAnItemIsSweptOnStart)
{
    MakeFile(u"KEEP.TXT", "kept");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\QUILLBOX\\DATA\\SUBDIR", nullptr));
    // What a crash between making a data file and committing its item leaves behind, and two
    // files the store never names, which it must not touch.
    WriteMachineFile(u"C:\\QUILLBOX\\DATA\\0000BEEF.DAT", "orphan");
    WriteMachineFile(u"C:\\QUILLBOX\\DATA\\NOTES.TXT", "not ours");

    Reopen();

    EXPECT_EQ(m_pStore->SweptFiles(), 1u);
    EXPECT_FALSE(MachineFileExists(u"C:\\QUILLBOX\\DATA\\0000BEEF.DAT"));
    EXPECT_TRUE(MachineFileExists(u"C:\\QUILLBOX\\DATA\\NOTES.TXT"));
    EXPECT_TRUE(MachineFileExists(u"C:\\QUILLBOX\\DATA\\SUBDIR"));
    FSINFO info;
    ASSERT_EQ(GetInfo(u"KEEP.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 4u);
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
    WriteMachineFile(m_pStore->DataFilePath(grown.qwId), "written before the crash");
    ASSERT_TRUE(DeleteFileW(m_pStore->DataFilePath(lost.qwId).c_str()));

    Reopen();

    FSINFO info;
    ASSERT_EQ(GetInfo(u"GROWN.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 24u);
    ASSERT_EQ(GetInfo(u"LOST.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 0u);
    EXPECT_TRUE(MachineFileExists(m_pStore->DataFilePath(lost.qwId)));
}

TEST_F(QuillboxTest, DataFilesAreNamedFromItemNumbersAndGoWithTheirItems)
{
    DWORD dwHandle = 0;
    std::u16string strReal;
    ASSERT_EQ(OpenFile(u"..NAME", FSDISP_CREATE_NEW, FSACCESS_READWRITE, FSSHARE_NONE, 0,
                       &dwHandle, &strReal),
              0u);
    ASSERT_EQ(CloseFile(dwHandle), 0u);
    QWORD qwFolder = 0;
    ITEM item;
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ASSERT_EQ(m_pStore->Lookup(qwFolder, ROOT_ITEM, u"..name", &item), 0u);
    char szExpected[64];
    snprintf(szExpected, sizeof(szExpected), "C:\\QUILLBOX\\DATA\\%08llX.DAT",
             (unsigned long long) item.qwId);
    EXPECT_EQ(Narrow(strReal), szExpected);
    EXPECT_TRUE(MachineFileExists(strReal));
    ASSERT_EQ(Delete(u"..NAME"), 0u);
    EXPECT_FALSE(MachineFileExists(strReal));
    // Directories have no data file.
    ASSERT_EQ(OpenDir(u"DIR", FSDISP_CREATE_NEW), 0u);
    std::vector<CDataFiles::ENTRY> entries;
    ASSERT_EQ(m_pStore->DataFiles().List(&entries), 0u);
    EXPECT_TRUE(entries.empty());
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
}
