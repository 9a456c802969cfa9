// What a program sees of the served namespace through the ring-3 calls: listing, creating and
// removing directories, deleting and renaming, and the errors of refusals and searches that find
// nothing, with the commands the client received.
#include "InterceptFixture.h"

#include "win32/win32.h"

namespace
{

class NamespaceProgramTest : public DriverTest
{
protected:
    // The client lists three entries for every search and answers everything else with 0.
    ScriptedClient& ServeThree()
    {
        ScriptedClient& docs = StartClient(u"C:\\DOCS");
        docs.SetAnswer(
            FSCMD_FIND, 0,
            [](FSCOMMAND& block)
            {
                if (!block.Find.wFirstRequest)
                {
                    block.Find.dwEntryCount = 0;
                    block.Find.dwStateHandle = 8;
                    return;
                }
                const char16_t* names[] = {u"Letter.doc", u"Budget 1998.xls", u"Archive"};
                for (int i = 0; i < 3; i++)
                {
                    FSINFO& e = block.Find.Entries[i];
                    std::u16string name(names[i]);
                    std::memcpy(e.wszLongName, name.c_str(), (name.size() + 1) * 2);
                    e.dwAttributes = i == 2 ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
                    e.dwSizeLow = 100 * (DWORD) i;
                }
                block.Find.dwEntryCount = 3;
                block.Find.dwStateHandle = 7;
            });
        return docs;
    }
    std::vector<DWORD> Codes(const ScriptedClient& client) const
    {
        std::vector<DWORD> codes;
        for (size_t i = 0; i < client.CommandCount(); i++)
            codes.push_back(client.Command(i).Header.dwCommand);
        return codes;
    }
};

TEST_F(NamespaceProgramTest, ListingAServedFolder)
{
    ScriptedClient& docs = ServeThree();
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(u"C:\\DOCS\\*", &data);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names{data.cFileName};
    while (FindNextFileW(hFind, &data))
        names.push_back(data.cFileName);
    // A follow-up batch of status 0 without entries ends the listing like status 2.
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(hFind));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Letter.doc", u"Budget 1998.xls", u"Archive"}));
    EXPECT_EQ(Codes(docs), (std::vector<DWORD>{FSCMD_FIND, FSCMD_FIND, FSCMD_FINDCLOSE}));
    EXPECT_EQ(docs.Command(2).Find.dwStateHandle, 8u);

    // Nothing matches: the program gets "file not found" and holds no search; the client's
    // search is ended at once.
    docs.SetAnswer(FSCMD_FIND, FSSTATUS_NOMOREFILES,
                   [](FSCOMMAND& block) { block.Find.dwStateHandle = 9; });
    EXPECT_EQ(FindFirstFileW(u"C:\\DOCS\\*.BAK", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(docs.CommandCount(), 5u);
    EXPECT_EQ(std::u16string(docs.Command(3).Find.wszPattern), u"*.BAK");
    EXPECT_EQ(docs.Command(4).Header.dwCommand, (DWORD) FSCMD_FINDCLOSE);
    EXPECT_EQ(docs.Command(4).Find.dwStateHandle, 9u);

    m_clients.clear();
    ExpectBaseline();
}

TEST_F(NamespaceProgramTest, ChangingTheNamespace)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    EXPECT_TRUE(CreateDirectoryW(u"C:\\DOCS\\Drafts", nullptr));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\DOCS\\Drafts"));
    EXPECT_TRUE(DeleteFileW(u"C:\\DOCS\\Old letter.doc"));
    EXPECT_TRUE(MoveFileW(u"C:\\DOCS\\A.TXT", u"C:\\DOCS\\Renamed file.txt"));
    std::vector<DWORD> codes = Codes(docs);
    // The move asks for the source's attributes first, to tell a directory from a file.
    EXPECT_EQ(codes, (std::vector<DWORD>{FSCMD_OPENDIR, FSCMD_REMOVEDIR, FSCMD_DELETE,
                                         FSCMD_GETINFO, FSCMD_RENAMEFILE}));
    ASSERT_EQ(codes.size(), 5u);
    // A new name goes as the program spelled it; a name that only finds an item goes as parsed.
    EXPECT_EQ(std::u16string(docs.Command(0).Open.wszPath), u"Drafts");
    EXPECT_EQ(std::u16string(docs.Command(2).Delete.wszPath), u"OLD LETTER.DOC");
    EXPECT_EQ(docs.Command(2).Delete.wLongPath, 1);
    EXPECT_EQ(std::u16string(docs.Command(4).Rename.wszPath), u"A.TXT");
    EXPECT_EQ(docs.Command(4).Rename.wLongPath, 0);
    EXPECT_EQ(std::u16string(docs.Command(4).Rename.wszTargetPath), u"Renamed file.txt");
    EXPECT_EQ(docs.Command(4).Rename.wTargetLongPath, 1);

    // Refusals reach the program as access denied.
    size_t n = docs.CommandCount();
    for (DWORD dwCommand : {FSCMD_OPENDIR, FSCMD_REMOVEDIR, FSCMD_DELETE, FSCMD_RENAMEFILE})
        docs.SetAnswer(dwCommand, 5);
    SetLastError(0x1234);
    EXPECT_FALSE(CreateDirectoryW(u"C:\\DOCS\\Drafts", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(u"C:\\DOCS\\B.TXT"));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileW(u"C:\\DOCS\\B.TXT", u"C:\\DOCS\\C.TXT"));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_EQ(docs.CommandCount(), n + 4);

    m_clients.clear();
    ExpectBaseline();
}

} // namespace
