// The names a served request carries to the client: a new item (a create, a directory creation,
// a rename's target) as the program spelled it, every other name as the IFS manager parsed it;
// and the refusal, with 123, of a name the ANSI channel cannot carry, which would otherwise
// become another item's name.
#include "OpenFixture.h"

#include "win32/win32.h"

#include <fstream>

namespace
{

class RequestNamesTest : public ServedFileTest
{
protected:
    std::u16string LastPath()
    {
        FSCOMMAND c = LastCommand();
        switch (c.Header.dwCommand)
        {
        case FSCMD_OPENFILE:
        case FSCMD_OPENDIR:
            return c.Open.wszPath;
        case FSCMD_DELETE:
        case FSCMD_REMOVEDIR:
            return c.Delete.wszPath;
        case FSCMD_RENAMEFILE:
        case FSCMD_RENAMEDIR:
            return std::u16string(c.Rename.wszPath) + u" -> " + c.Rename.wszTargetPath;
        case FSCMD_FIND:
            return c.Find.wszPattern;
        default:
            return c.Info.wszPath;
        }
    }
    bool Create(const std::u16string& strPath, DWORD dwDisposition)
    {
        HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               dwDisposition, 0, nullptr);
        return h != INVALID_HANDLE_VALUE && CloseHandle(h);
    }
};

} // namespace

TEST_F(RequestNamesTest, NewNamesGoAsSpelledAndOthersAsParsed)
{
    struct Case
    {
        const char* name;
        std::function<bool()> call;
        DWORD dwCommand;
        std::u16string strPath;
    };
    const Case cases[] = {
        {"create new", [&] { return Create(u"C:\\DOCS\\Readme.txt", CREATE_NEW); }, FSCMD_OPENFILE,
         u"Readme.txt"},
        {"open always, the folders on the way too",
         [&] { return Create(u"C:\\DOCS\\Sub Dir\\Notes.Txt", OPEN_ALWAYS); }, FSCMD_OPENFILE,
         u"Sub Dir\\Notes.Txt"},
        {"create always", [&] { return Create(u"C:\\DOCS\\makefile", CREATE_ALWAYS); },
         FSCMD_OPENFILE, u"makefile"},
        // Only finds an item: the parsed form, as every other request.
        {"open existing", [&] { return Create(u"C:\\DOCS\\Sub Dir\\Notes.Txt", OPEN_EXISTING); },
         FSCMD_OPENFILE, u"SUB DIR\\NOTES.TXT"},
        {"directory creation", [&] { return CreateDirectoryW(u"C:\\DOCS\\My Folder", nullptr); },
         FSCMD_OPENDIR, u"My Folder"},
        {"rename, the case only",
         [&] { return MoveFileW(u"C:\\DOCS\\Welcome.txt", u"C:\\DOCS\\welcome.TXT"); },
         FSCMD_RENAMEFILE, u"WELCOME.TXT -> welcome.TXT"},
        {"delete", [&] { return DeleteFileW(u"C:\\DOCS\\Readme.txt"); }, FSCMD_DELETE,
         u"README.TXT"},
        {"directory removal", [&] { return RemoveDirectoryW(u"C:\\DOCS\\My Folder"); },
         FSCMD_REMOVEDIR, u"MY FOLDER"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Docs().SetAnswer(FSCMD_DELETE, 0);
        Docs().SetAnswer(FSCMD_REMOVEDIR, 0);
        Docs().SetAnswer(FSCMD_RENAMEFILE, 0);
        Docs().SetAnswer(FSCMD_CLOSE, 0);
        EXPECT_TRUE(c.call()) << GetLastError();
        // The close comes after the open: look for the command itself.
        size_t i = Docs().CommandCount();
        while (i > 0 && Docs().Command(i - 1).Header.dwCommand != c.dwCommand)
            i--;
        ASSERT_GT(i, 0u);
        FSCOMMAND command = Docs().Command(i - 1);
        std::u16string strSent =
            c.dwCommand == FSCMD_RENAMEFILE
                ? std::u16string(command.Rename.wszPath) + u" -> " + command.Rename.wszTargetPath
            : c.dwCommand == FSCMD_DELETE ? command.Delete.wszPath
                                          : command.Open.wszPath;
        EXPECT_EQ(strSent, c.strPath);
    }
    ExpectAllGiven();
}

TEST_F(RequestNamesTest, ACaseRecordThatIsAbsentOrNamesAnotherItemIsNotUsed)
{
    TestPath other = TestPath::Parse(u"C:\\DOCS\\B.TXT");
    for (int nKind = 0; nKind < 2; nKind++)
    {
        SCOPED_TRACE(nKind == 0 ? "no case record" : "a record of another item");
        std::unique_ptr<PathRequest> p = ForPath(u"C:\\DOCS\\A.TXT");
        IFS_CASE_PATHS cp = {other.Get(), nullptr};
        p->ir.ir_aux3 = nKind == 0 ? 0 : (DWORD) (uintptr_t) &cp;
        p->ir.ir_options = ACTION_CREATENEW;
        p->ir.ir_flags = ACCESS_READWRITE;
        p->ir.ir_fh = 0;
        Submit(IFSFN_OPEN, 3, p->ir);
        EXPECT_EQ(p->ir.ir_error, 0);
        EXPECT_EQ(LastPath(), u"A.TXT");
        Docs().SetAnswer(FSCMD_CLOSE, 0);
        EXPECT_EQ(Close(p->ir.ir_fh).ir_error, 0);
    }
    ExpectAllGiven();
}

TEST_F(RequestNamesTest, NamesTheChannelCannotCarryAreRefusedNeverMerged)
{
    std::filesystem::create_directories(HostPath("OTHER"));
    struct Case
    {
        const char* name;
        std::function<bool()> call;
    };
    WIN32_FIND_DATAW data;
    const Case cases[] = {
        {"create", [&] { return Create(u"C:\\DOCS\\\u65e5\u672c\u8a9e.txt", CREATE_NEW); }},
        // Would have become ___.TXT as well, and the same item as the first.
        {"create another", [&] { return Create(u"C:\\DOCS\\\u4e2d\u6587\u5b57.txt", CREATE_NEW); }},
        {"an emoji", [&] { return Create(u"C:\\DOCS\\\xd83d\xde00.txt", CREATE_ALWAYS); }},
        {"open in a folder of such a name",
         [&] { return Create(u"C:\\DOCS\\\u65e5\\A.TXT", OPEN_EXISTING); }},
        {"attributes", [&] { return GetFileAttributesW(u"C:\\DOCS\\\u65e5.txt") != 0xFFFFFFFF; }},
        {"delete", [&] { return DeleteFileW(u"C:\\DOCS\\\u65e5.txt") != FALSE; }},
        {"directory creation",
         [&] { return CreateDirectoryW(u"C:\\DOCS\\\u65e5", nullptr) != FALSE; }},
        {"search",
         [&] { return FindFirstFileW(u"C:\\DOCS\\\u65e5*", &data) != INVALID_HANDLE_VALUE; }},
        {"rename to such a name",
         [&] { return MoveFileW(u"C:\\DOCS\\A.TXT", u"C:\\DOCS\\\u65e5.txt") != FALSE; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t nBefore = Docs().CommandCount();
        SetLastError(0xBAD);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_NAME);
        // Nothing but the rename's look at its source reached the client.
        for (size_t i = nBefore; i < Docs().CommandCount(); i++)
            EXPECT_EQ(Docs().Command(i).Header.dwCommand, (DWORD) FSCMD_GETINFO);
        EXPECT_FALSE(ReachedBelow(IFSFN_OPEN));
    }
    EXPECT_TRUE(ConsoleHas("holds a character the ANSI character set cannot carry."));

    // An ordinary folder keeps such names, as the drive's own file system does.
    EXPECT_TRUE(Create(u"C:\\OTHER\\\u65e5\u672c\u8a9e.txt", CREATE_NEW)) << GetLastError();
    EXPECT_TRUE(
        std::filesystem::exists(HostPath("OTHER/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt")));
    ExpectAllGiven();
}

TEST_F(RequestNamesTest, AFolderThatOnlyLooksMonitoredOnceConvertedIsNotServed)
{
    // C:\__ is served; C:\日本 becomes C:\__ in the ANSI set, but is another folder.
    ScriptedClient& lookalike = StartClient(u"C:\\__");
    std::filesystem::create_directories(HostPath("\xe6\x97\xa5\xe6\x9c\xac"));
    HANDLE h =
        CreateFileW(u"C:\\\u65e5\u672c\\A.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(lookalike.CommandCount(), 0u);
    EXPECT_TRUE(std::filesystem::exists(HostPath("\xe6\x97\xa5\xe6\x9c\xac/A.TXT")));
    ExpectAllGiven();
}

TEST_F(RequestNamesTest, AFolderWhosePathTheChannelCannotCarryIsNotRegistered)
{
    // No request could ever be matched to it: what programs wrote there would go unserved.
    ScriptedClient unicode(u"C:\\\u65e5\u672c");
    EXPECT_EQ(unicode.Start(), (DWORD) ERROR_INVALID_NAME);
    EXPECT_TRUE(ConsoleHas("cannot be carried in the ANSI character set."));
    // A path of the ANSI set's own characters beyond ASCII is served as any other.
    ScriptedClient latin(u"C:\\Caf\u00e9");
    EXPECT_EQ(latin.Start(), 0u);
    latin.SetAnswer(FSCMD_OPENFILE, 5);
    HANDLE h =
        CreateFileW(u"C:\\CAF\u00c9\\A.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED) << "the request reached the client";
}
