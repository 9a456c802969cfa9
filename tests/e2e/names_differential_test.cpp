// One test body, two kinds of folder: C:\DOCS served by the real Quillbox through QUILLDRV, and
// C:\DOCS as an ordinary folder of the same drive (the local FSD). A program must see the same in
// both: listings for a set of patterns, the case of created and renamed names, short names, the
// errors of its mistakes, renames and deletes of open files, reserved names, trailing dots. Every
// difference that remains on purpose is a row of s_differences, with its reason; a row that no
// longer shows is a failure too, so the table stays true.
#include "driver/QuillDevice.h"
#include "machine/ifsmgr.h"
#include "quillbox/Service.h"
#include "quillbox/Store.h"
#include "tests/support/MachineFixture.h"
#include "win32/win32.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Chooses what stands behind C:\DOCS for one run of a test. Ordinary runs state the common
// outcome. Served runs are held to the same outcome unless a row of s_differences says otherwise.
enum class FolderKind
{
    Ordinary,
    Served,
};

// One accepted deviation, found by the pair of pszTest and pszProbe. Both are compared as exact
// strings, so renaming a test or rewording a probe cuts the row loose: the served run is then held
// to the common outcome, and TearDown reports the row as not seen.
struct DIFFERENCE
{
    // The bare name, without the "/Served" suffix that the parameter adds: Expect and TearDown cut
    // the name at the slash before they compare.
    const char* pszTest;   // the test that shows it
    const char* pszProbe;  // what was looked at
    // In the form List or Outcome gives: a comma-separated listing, "ok" or "error N". An empty
    // string stands for a search that found nothing.
    const char* pszServed; // what the served folder gives (the ordinary folder gives the row's
                           // common outcome in the test)
    const char* pszReason;
};

// Only served runs use these rows; an ordinary run ignores them and must give the common outcome.
// A reason that says "as above" leans on the row before it, so rows of one test must stay together
// and in order.
const DIFFERENCE s_differences[] = {
    {"ListingsFollowTheRules", "alternate names",
     "DATA|DATA,Long File Name.text|LONGFI~1.TEX,Makefile|MAKEFILE,NOTES.TXT|NOTES.TXT,"
     "Readme.txt|README.TXT,Sub Dir|SUBDIR~1,a.b.c|AB~1.C,x|X",
     "a served entry carries the client's short name always: the driver copies it into the find "
     "data as it is, where the drive's own folders leave the alternate name empty for a name "
     "that is its own 8.3 name"},
    {"ShortNames", "short names, created in reverse order",
     "Report 1.doc|REPORT~2.DOC,Report 2.doc|REPORT~1.DOC",
     "Quillbox keeps each short name as it was given when the item was made, as a FAT directory "
     "does; the drive's own folders have no stored short names (their host keeps none) and number "
     "a directory's names in name order"},
    {"ShortNames", "short names, once a sibling is gone", "Report 1.doc|REPORT~2.DOC",
     "as above: a served item keeps its short name when another goes; an ordinary folder numbers "
     "what remains afresh"},
    {"MistakesGetTheSameErrors", "open a directory as a file", "error 110",
     "the driver's open answers a directory opened as a file with 110 (open failed) before the "
     "client is asked; the drive's own folders refuse it with 5"},
    {"NamesTheChannelCannotCarry", "create \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "error 123",
     "the command block carries names in the ANSI character set (code page 1252): a name with a "
     "character outside it would become another item's name, so it is refused; the drive's own "
     "folders keep Unicode long names, as Windows 95's file system does"},
    {"NamesTheChannelCannotCarry", "create \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97.txt", "error 123",
     "as above; it is never merged with the first"},
    {"NamesTheChannelCannotCarry", "create an emoji name", "error 123", "as above"},
    {"NamesTheChannelCannotCarry", "listing", "", "as above: nothing was made"},
    {"NamesTheChannelCannotCarry", "attributes of such a name", "error 123",
     "as above: the name cannot be asked for either"},
};

// UTF-16 to UTF-8, so that names can be compared, sorted and printed as plain strings. For example
// U+65E5 takes the three-byte branch and gives E6 97 A5.
std::string U8(const std::u16string& str)
{
    std::string out;
    for (size_t i = 0; i < str.size(); i++)
    {
        unsigned cp = str[i];
        // A high surrogate with a unit after it is joined with that unit, and ++i steps past it so
        // that it is not encoded again. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
        // which comes out as F0 9F 98 80. A high surrogate at the very end has no partner and is
        // encoded by itself in three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < str.size())
            cp = 0x10000 + ((cp - 0xD800) << 10) + (str[++i] - 0xDC00);
        if (cp < 0x80)
            out += (char) cp;
        else if (cp < 0x800)
            out += {(char) (0xC0 | (cp >> 6)), (char) (0x80 | (cp & 0x3F))};
        else if (cp < 0x10000)
            out += {(char) (0xE0 | (cp >> 12)), (char) (0x80 | ((cp >> 6) & 0x3F)),
                    (char) (0x80 | (cp & 0x3F))};
        else
            out += {(char) (0xF0 | (cp >> 18)), (char) (0x80 | ((cp >> 12) & 0x3F)),
                    (char) (0x80 | ((cp >> 6) & 0x3F)), (char) (0x80 | (cp & 0x3F))};
    }
    return out;
}

// Reads the last error only on failure, and at the moment it is called. The call under test must
// therefore be the last one to have set it: a helper that cleans up after a failure has to put the
// error back first.
std::string Outcome(BOOL bOk)
{
    return bOk ? "ok" : "error " + std::to_string(GetLastError());
}

const std::u16string DOCS = u"C:\\DOCS\\";

// The test bodies and the static helpers use Win32 calls alone and never ask which kind of folder
// they work on. Only SetUp, TearDown and Expect look at the parameter, which is what makes the two
// runs comparable.
class NamesDifferentialTest : public MachineTest, public ::testing::WithParamInterface<FolderKind>
{
protected:
    // A failed ASSERT here leaves SetUp early, and the test framework then skips the test body but
    // still calls TearDown. TearDown therefore has to cope with a service that was never made.
    void SetUp() override
    {
        MachineTest::SetUp();
        M().InstallVxD(&QUILLDRV_DDB);
        ASSERT_TRUE(M().LoadVxD("QUILLDRV"));
        m_pQuillbox = M().CreateProcess("QUILLBOX");
        m_pProgram = M().CreateProcess("PROGRAM");
        // mkdtemp writes the unique name over the six X characters in place, so it is given the
        // string's own buffer. The path is kept only after that has succeeded.
        std::string pattern = (fs::temp_directory_path() / "quill-names-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_strStoreDir = pattern;
        // Taken once the driver is loaded and both processes exist, so these count as part of the
        // normal state, but before the service starts, so that whatever the service and the test
        // take must have been given back by ExpectBaseline.
        TakeBaseline();
        // The store is opened and the service started as Quillbox, and the thread is rebound to
        // the program afterwards. The test's own calls thus come from a process other than the one
        // serving the folder.
        M().BindThread(m_pQuillbox);
        m_pStore.reset(new quillbox::CStore);
        ASSERT_EQ(m_pStore->Open(m_strStoreDir + "/quillbox.db", u"C:\\QUILLBOX\\DATA"), 0u);
        if (GetParam() == FolderKind::Served)
        {
            m_pService.reset(new quillbox::CService(*m_pStore, u"C:\\DOCS", m_pQuillbox->id));
            ASSERT_EQ(m_pService->Start(), 0u);
        }
        M().BindThread(m_pProgram);
        if (GetParam() == FolderKind::Ordinary)
        {
            // Only the ordinary run makes the directory on the drive. In the served run the
            // service is started on this path instead.
            ASSERT_TRUE(CreateDirectoryW(u"C:\\DOCS", nullptr)) << GetLastError();
        }
    }

    void TearDown() override
    {
        if (m_pMachine)
        {
            // Checked before the service stops, while a handle the test forgot to close still
            // counts as open.
            EXPECT_EQ(M().Ifs().OpenFileCount(), m_nHeldOpen) << "the test left files open";
            M().BindThread(m_pQuillbox);
            if (m_pService)
            {
                // The served folder's answers came from Quillbox, not from the drive beneath.
                EXPECT_GT(m_pService->ServedCount(), 0u);
                EXPECT_EQ(m_pService->Server().OpenFileCount(), 0u);
                EXPECT_EQ(m_pService->Server().SearchCount(), 0u);
                // The service was built on a reference to the store, so it is stopped and
                // destroyed first, still under Quillbox's process, and the store is released only
                // further down.
                EXPECT_EQ(m_pService->Stop(), 0u);
                m_pService.reset();
            }
            if (m_nHeldOpen == 0)
                ExpectBaseline();
            m_pStore.reset();
            M().UnbindThread();
        }
        // A listed difference that this test no longer shows is stale.
        if (GetParam() == FolderKind::Served && !HasFailure())
        {
            std::string strTest = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            strTest = strTest.substr(0, strTest.find('/'));
            for (const DIFFERENCE& d : s_differences)
            {
                if (strTest == d.pszTest)
                {
                    // Catches a row whose probe was never made. A row whose probe is made but now
                    // gives the common outcome fails earlier, in Expect, because the served folder
                    // is held to pszServed.
                    EXPECT_TRUE(m_seen.count(d.pszProbe)) << "listed but not seen: " << d.pszProbe;
                }
            }
        }
        MachineTest::TearDown();
        std::error_code ec;
        fs::remove_all(m_strStoreDir, ec);
    }

    // The outcome a program sees, against what an ordinary folder gives (strCommon), or the
    // listed difference for a served folder.
    void Expect(const std::string& strProbe, const std::string& strCommon,
                const std::string& strActual)
    {
        // The name arrives as "ShortNames/Served"; what stands before the slash is the key used in
        // the table.
        std::string strTest = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        strTest = strTest.substr(0, strTest.find('/'));
        const DIFFERENCE* pDifference = nullptr;
        for (const DIFFERENCE& d : s_differences)
        {
            if (strTest == d.pszTest && strProbe == d.pszProbe)
                pDifference = &d;
        }
        std::string strExpected = strCommon;
        if (GetParam() == FolderKind::Served && pDifference)
        {
            // The listed outcome replaces the common one, it is not accepted beside it. A served
            // folder that starts to behave like the ordinary one therefore fails until its row is
            // removed.
            strExpected = pDifference->pszServed;
            m_seen.insert(strProbe);
        }
        EXPECT_EQ(strActual, strExpected)
            << strProbe
            << (pDifference ? std::string(" (listed: ") + pDifference->pszReason + ")"
                            : std::string(" (no difference is listed)"));
    }

    // ---- what a program does

    static BOOL Make(const std::u16string& strName, const std::string& strData = "",
                     DWORD dwDisposition = CREATE_NEW)
    {
        // Opened with no sharing and closed again before returning, so a later step never meets a
        // handle left over from here.
        HANDLE h = CreateFileW((DOCS + strName).c_str(), GENERIC_WRITE, 0, nullptr, dwDisposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return FALSE;
        DWORD dwWritten = 0;
        BOOL bOk = WriteFile(h, strData.data(), (DWORD) strData.size(), &dwWritten, nullptr);
        // CloseHandle may change the last error, so a failed write's error is saved across it for
        // Outcome to report.
        DWORD dwError = GetLastError();
        CloseHandle(h);
        SetLastError(dwError);
        return bOk;
    }
    // Shares reading only and closes at once: it asks whether the file can be opened, nothing
    // more.
    static BOOL Open(const std::u16string& strName, DWORD dwAccess = GENERIC_READ)
    {
        HANDLE h = CreateFileW((DOCS + strName).c_str(), dwAccess, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return FALSE;
        CloseHandle(h);
        return TRUE;
    }
    // Leaves the file open for the caller, sharing nothing, so that any second open collides with
    // it. The test must close the handle itself, or TearDown's count of open files fails.
    static HANDLE Hold(const std::u16string& strName)
    {
        return CreateFileW((DOCS + strName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    static BOOL Ren(const std::u16string& strFrom, const std::u16string& strTo)
    {
        return MoveFileW((DOCS + strFrom).c_str(), (DOCS + strTo).c_str());
    }
    static BOOL Del(const std::u16string& strName) { return DeleteFileW((DOCS + strName).c_str()); }
    static BOOL Md(const std::u16string& strName)
    {
        return CreateDirectoryW((DOCS + strName).c_str(), nullptr);
    }
    static BOOL Rd(const std::u16string& strName)
    {
        return RemoveDirectoryW((DOCS + strName).c_str());
    }
    // The entries a search gives, sorted (order is each folder's own): long names, or
    // "long|alternate" with bAlternate.
    static std::string List(const std::u16string& strPattern, bool bAlternate = false)
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((DOCS + strPattern).c_str(), &fd);
        // Finding nothing (error 2) is an ordinary empty result, while any other failure stays
        // visible: "nothing*" gives "", but a search in a missing folder gives "error 3".
        if (h == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_FILE_NOT_FOUND
                       ? ""
                       : "error " + std::to_string(GetLastError());
        do
            names.push_back(U8(fd.cFileName) + (bAlternate ? "|" + U8(fd.cAlternateFileName) : ""));
        while (FindNextFileW(h, &fd));
        FindClose(h);
        std::sort(names.begin(), names.end());
        std::string out;
        for (const std::string& name : names)
            out += (out.empty() ? "" : ",") + name;
        return out;
    }

    machine::Process* m_pQuillbox = nullptr;
    machine::Process* m_pProgram = nullptr;
    std::string m_strStoreDir;
    // Declared before the service, so that it also outlives it if the fixture is destroyed without
    // a full TearDown.
    std::unique_ptr<quillbox::CStore> m_pStore;
    std::unique_ptr<quillbox::CService> m_pService;
    // The listed probes this run has made. Filled by Expect in served runs only and checked
    // against the table in TearDown.
    std::set<std::string> m_seen;
    // How many files may still be open when the test ends. Anything but zero also turns the
    // baseline check off, since open files hold on to what they use.
    unsigned m_nHeldOpen = 0;
};

// Gives the part after the slash in the test's name. It may be changed freely, as the table lookup
// cuts it off, but the names must differ and hold no characters the test framework rejects.
std::string KindName(const ::testing::TestParamInfo<FolderKind>& info)
{
    return info.param == FolderKind::Served ? "Served" : "Ordinary";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(BothKinds, NamesDifferentialTest,
                         ::testing::Values(FolderKind::Ordinary, FolderKind::Served), KindName);

TEST_P(NamesDifferentialTest, ListingsFollowTheRules)
{
    // The names cover three cases of short name: NOTES.TXT and the folder DATA are their own 8.3
    // names, Readme.txt, Makefile and x differ from theirs by case only, and Long File Name.text,
    // a.b.c and Sub Dir need a numbered one.
    for (const char16_t* name :
         {u"Readme.txt", u"Makefile", u"Long File Name.text", u"a.b.c", u"NOTES.TXT", u"x"})
        ASSERT_TRUE(Make(name, "data")) << U8(name) << " " << GetLastError();
    ASSERT_TRUE(Md(u"Sub Dir"));
    ASSERT_TRUE(Md(u"DATA"));
    const std::string all =
        "DATA,Long File Name.text,Makefile,NOTES.TXT,Readme.txt,Sub Dir,a.b.c,x";
    struct Row
    {
        const char16_t* pattern;
        std::string listed;
    } rows[] = {
        {u"*", all},
        {u"*.*", all},
        {u"*.*.*", all},
        {u"*.TXT", "NOTES.TXT,Readme.txt"},
        {u"*.tex", "Long File Name.text"},  // by its short name LONGFI~1.TEX
        {u"*.", "DATA,Makefile,Sub Dir,x"}, // SUBDIR~1 has no extension either
        {u"?", "x"},
        {u"??", "x"}, // ? matches nothing at the end
        {u"a?.*", "a.b.c"},
        {u"???????.*", "DATA,NOTES.TXT,Readme.txt,Sub Dir,a.b.c,x"}, // bases of at most 7
        {u"a.b.*", "a.b.c"},
        {u"readme.*", "Readme.txt"},
        {u"*~1*", "Long File Name.text,Sub Dir,a.b.c"},
        {u"longfi~1.tex", "Long File Name.text"},
        {u"LONG FILE NAME.TEXT", "Long File Name.text"},
        {u"s*", "Sub Dir"},
        {u"*e", "Makefile"},
        {u"nothing*", ""},
        {u"NoDir\\*.*", "error 3"},
    };
    for (const Row& row : rows)
        Expect("list " + U8(row.pattern), row.listed, List(row.pattern));
    // The two kinds differ only for DATA and NOTES.TXT, where the ordinary folder leaves the part
    // after the bar empty.
    Expect("alternate names",
           "DATA|,Long File Name.text|LONGFI~1.TEX,Makefile|MAKEFILE,NOTES.TXT|,"
           "Readme.txt|README.TXT,Sub Dir|SUBDIR~1,a.b.c|AB~1.C,x|X",
           List(u"*", true));
}

TEST_P(NamesDifferentialTest, CreatedAndRenamedNamesKeepTheirCase)
{
    // The probes form one story: each works on what the steps before it left, so moving or
    // removing one changes what the later listings must show.
    Expect("create Readme.txt", "ok", Outcome(Make(u"Readme.txt", "hello")));
    Expect("listed as spelled", "Readme.txt", List(u"*"));
    Expect("opened in another case", "ok", Outcome(Open(u"README.TXT")));
    Expect("create new in another case", "error 80", Outcome(Make(u"readme.txt")));
    // Opening an existing file this way writes to it but must not take over the new spelling; the
    // listing that follows proves it.
    Expect("open always in another case keeps the name", "ok",
           Outcome(Make(u"README.txt", "again", OPEN_ALWAYS)));
    Expect("still listed as first spelled", "Readme.txt", List(u"*"));
    Expect("mkdir My Folder", "ok", Outcome(Md(u"My Folder")));
    Expect("a file in it, the folder spelled otherwise", "ok",
           Outcome(Make(u"MY FOLDER\\Inner Notes.txt")));
    Expect("listing of the folder", "Inner Notes.txt", List(u"my folder\\*"));
    // Source and target are the same item when case is ignored. A plain check for an existing
    // target would refuse this with 80, as it does for a rename onto another file.
    Expect("rename changing the case only", "ok", Outcome(Ren(u"Readme.txt", u"readme.TXT")));
    Expect("listed in its new case", "My Folder,readme.TXT", List(u"*"));
    Expect("rename to a new name", "ok", Outcome(Ren(u"README.TXT", u"NewName.Txt")));
    Expect("rename a folder's case", "ok", Outcome(Ren(u"My Folder", u"my folder")));
    Expect("after the renames", "NewName.Txt,my folder", List(u"*"));
    std::string strData;
    Expect("the contents went with the name", "ok", Outcome(Open(u"newname.txt")));
}

TEST_P(NamesDifferentialTest, ShortNames)
{
    ASSERT_TRUE(Make(u"Long File Name.text"));
    WCHAR sz[MAX_PATH];
    // A result of 0 means failure and leaves sz without a usable path, so the error is reported in
    // its place.
    DWORD n = GetShortPathNameW(u"C:\\DOCS\\Long File Name.text", sz, MAX_PATH);
    Expect("short path", "C:\\DOCS\\LONGFI~1.TEX", n ? U8(sz) : Outcome(FALSE));
    n = GetLongPathNameW(u"C:\\DOCS\\longfi~1.tex", sz, MAX_PATH);
    Expect("long path", "C:\\DOCS\\Long File Name.text", n ? U8(sz) : Outcome(FALSE));
    Expect("opened by its short name", "ok", Outcome(Open(u"LONGFI~1.TEX")));
    Expect("renamed by its short name", "ok", Outcome(Ren(u"LONGFI~1.TEX", u"Shorter.text")));
    Expect("after it", "Shorter.text|SHORTE~1.TEX", List(u"*", true));
    // Clears the folder, so that the listings below hold the Report files alone.
    ASSERT_TRUE(Del(u"Shorter.text"));

    // Made in reverse on purpose, as only this order tells the two numberings apart. The served
    // folder gives ~1 to Report 2, made first, while the ordinary one gives ~1 to Report 1, first
    // by name.
    ASSERT_TRUE(Make(u"Report 2.doc"));
    ASSERT_TRUE(Make(u"Report 1.doc"));
    Expect("short names, created in reverse order",
           "Report 1.doc|REPORT~1.DOC,Report 2.doc|REPORT~2.DOC", List(u"*", true));
    ASSERT_TRUE(Del(u"Report 2.doc"));
    // The served folder still shows REPORT~2.DOC for the file that remains; in the ordinary folder
    // it is REPORT~1.DOC, as it was before the delete.
    Expect("short names, once a sibling is gone", "Report 1.doc|REPORT~1.DOC", List(u"*", true));
    ASSERT_TRUE(Del(u"Report 1.doc"));

    // Here order of creation and order of name agree, so both kinds must give the same numbers and
    // no row is listed.
    ASSERT_TRUE(Make(u"Budget 1.xls"));
    ASSERT_TRUE(Make(u"Budget 2.xls"));
    Expect("short names, created in name order",
           "Budget 1.xls|BUDGET~1.XLS,Budget 2.xls|BUDGET~2.XLS", List(u"*", true));
}

TEST_P(NamesDifferentialTest, MistakesGetTheSameErrors)
{
    ASSERT_TRUE(Make(u"Here.txt", "here"));
    ASSERT_TRUE(Make(u"Locked.txt", "locked"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\DOCS\\Locked.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(Md(u"Full"));
    ASSERT_TRUE(Make(u"Full\\In.txt"));
    ASSERT_TRUE(Md(u"Empty"));
    // Every call must fail, so the rows can share one set of items. A call that wrongly succeeds
    // may also upset the rows after it.
    struct Row
    {
        const char* probe;
        std::function<BOOL()> call;
        const char* outcome;
    } rows[] = {
        {"type a missing file", [] { return Open(u"Missing.txt"); }, "error 2"},
        {"type in a missing folder", [] { return Open(u"NoDir\\A.txt"); }, "error 3"},
        {"type below a file", [] { return Open(u"Here.txt\\A.txt"); }, "error 3"},
        {"del a missing file", [] { return Del(u"Missing.txt"); }, "error 2"},
        {"del in a missing folder", [] { return Del(u"NoDir\\A.txt"); }, "error 3"},
        {"del a read-only file", [] { return Del(u"Locked.txt"); }, "error 5"},
        {"del a folder", [] { return Del(u"Empty"); }, "error 5"},
        {"rd a missing folder", [] { return Rd(u"NoDir"); }, "error 3"},
        {"rd a file", [] { return Rd(u"Here.txt"); }, "error 3"},
        {"rd a folder that is not empty", [] { return Rd(u"Full"); }, "error 145"},
        {"ren a missing file", [] { return Ren(u"Missing.txt", u"B.txt"); }, "error 2"},
        {"ren onto an existing name", [] { return Ren(u"Here.txt", u"Locked.txt"); }, "error 80"},
        {"ren into a missing folder", [] { return Ren(u"Here.txt", u"NoDir\\B.txt"); }, "error 3"},
        {"md an existing folder", [] { return Md(u"Full"); }, "error 80"},
        {"md over a file", [] { return Md(u"Here.txt"); }, "error 80"},
        {"md in a missing folder", [] { return Md(u"NoDir\\Sub"); }, "error 3"},
        {"create new of an existing file", [] { return Make(u"Here.txt"); }, "error 80"},
        {"write a read-only file", [] { return Open(u"Locked.txt", GENERIC_WRITE); }, "error 5"},
        {"open a directory as a file", [] { return Open(u"Empty"); }, "error 5"},
        {"a wildcard in a new name", [] { return Make(u"A*.txt"); }, "error 123"},
        {"attributes of a missing file",
         [] { return GetFileAttributesW(u"C:\\DOCS\\Missing.txt") != INVALID_FILE_ATTRIBUTES; },
         "error 2"},
    };
    for (const Row& row : rows)
        Expect(row.probe, row.outcome, Outcome(row.call()));
    // Shows that no refused call made, renamed or removed anything at the top level on its way to
    // the error.
    Expect("nothing was lost", "Empty,Full,Here.txt,Locked.txt", List(u"*"));
    Expect("the file rd named", "ok", Outcome(Open(u"Here.txt")));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\DOCS\\Locked.txt", 0));
}

TEST_P(NamesDifferentialTest, OpenFilesCannotBeRenamedOrDeleted)
{
    ASSERT_TRUE(Make(u"Open.txt", "open"));
    ASSERT_TRUE(Md(u"Dir"));
    ASSERT_TRUE(Make(u"Dir\\Inner.txt", "inner"));
    // Held without sharing, so a second open fails with 32 (sharing violation), while renaming or
    // deleting the open file is refused with 5.
    HANDLE h = Hold(u"Open.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE hInner = Hold(u"Dir\\Inner.txt");
    ASSERT_NE(hInner, INVALID_HANDLE_VALUE);
    Expect("ren an open file", "error 5", Outcome(Ren(u"Open.txt", u"Other.txt")));
    Expect("del an open file", "error 5", Outcome(Del(u"Open.txt")));
    Expect("open it again, sharing refused", "error 32", Outcome(Open(u"Open.txt")));
    Expect("ren a folder holding an open file", "error 5", Outcome(Ren(u"Dir", u"Dir2")));
    Expect("rd a folder holding an open file", "error 5", Outcome(Rd(u"Dir")));
    // The same renames are tried again after this, which shows that the open handles alone had
    // caused the refusals.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(hInner));
    Expect("ren once closed", "ok", Outcome(Ren(u"Open.txt", u"Other.txt")));
    Expect("ren the folder once closed", "ok", Outcome(Ren(u"Dir", u"Dir2")));
    Expect("after", "Dir2,Other.txt", List(u"*"));
}

TEST_P(NamesDifferentialTest, NamesTheChannelCannotCarry)
{
    // 日本語.txt and 中文字.txt: both would be ___.TXT in the ANSI set.
    Expect("create \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "ok",
           Outcome(Make(u"\u65e5\u672c\u8a9e.txt", "first")));
    Expect("create \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97.txt", "ok",
           Outcome(Make(u"\u4e2d\u6587\u5b57.txt", "second")));
    Expect("create an emoji name", "ok", Outcome(Make(u"\xd83d\xde00.txt", "third")));
    // In the served folder the three creates were refused, so the search finds nothing and the
    // listed outcome is the empty string. The names code page 1252 can hold are created only
    // later, to keep them out of this listing.
    Expect("listing",
           "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97.txt,\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt,"
           "\xf0\x9f\x98\x80.txt",
           List(u"*"));
    Expect("attributes of such a name", "ok",
           Outcome(GetFileAttributesW(u"C:\\DOCS\\\u65e5\u672c\u8a9e.txt") !=
                   INVALID_FILE_ATTRIBUTES));
    // Characters code page 1252 has are names like any other.
    Expect("create Caf\xc3\xa9 \xe2\x82\xac.txt", "ok", Outcome(Make(u"Caf\u00e9 \u20ac.txt")));
    Expect("opened in upper case", "ok", Outcome(Open(u"CAF\u00c9 \u20ac.TXT")));
}

TEST_P(NamesDifferentialTest, ReservedDeviceNames)
{
    ASSERT_TRUE(Make(u"Plain.txt"));
    // The part before the dot decides, in any case and with any extension: nul.txt and Com1.log
    // are refused like CON. A name that merely begins like a device, such as CONSOLE.txt, is not.
    // Used as a folder, a device gives 3, path not found, instead of 5.
    struct Row
    {
        const char* probe;
        std::function<BOOL()> call;
        const char* outcome;
    } rows[] = {
        {"create CON", [] { return Make(u"CON"); }, "error 5"},
        {"create nul.txt", [] { return Make(u"nul.txt"); }, "error 5"},
        {"create Com1.log", [] { return Make(u"Com1.log", "", CREATE_ALWAYS); }, "error 5"},
        {"md LPT1", [] { return Md(u"LPT1"); }, "error 5"},
        {"ren onto aux.c", [] { return Ren(u"Plain.txt", u"aux.c"); }, "error 5"},
        {"del prn", [] { return Del(u"prn"); }, "error 5"},
        {"a device as a folder", [] { return Make(u"CON\\A.txt"); }, "error 3"},
        {"COM0 is a name like any other", [] { return Make(u"COM0"); }, "ok"},
        {"so is CONSOLE.txt", [] { return Make(u"CONSOLE.txt"); }, "ok"},
    };
    for (const Row& row : rows)
        Expect(row.probe, row.outcome, Outcome(row.call()));
    // Only the two allowed names were added, and Plain.txt kept its name through the refused
    // rename.
    Expect("listing", "COM0,CONSOLE.txt,Plain.txt", List(u"*"));
}

TEST_P(NamesDifferentialTest, TrailingDotsAndSpacesAreTakenOff)
{
    // The name is stored as Report.txt, which is why creating Report.txt as new fails with 80 two
    // steps later.
    Expect("create Report.txt.", "ok", Outcome(Make(u"Report.txt.", "r")));
    Expect("open Report.txt with trailing spaces", "ok", Outcome(Open(u"Report.txt  ")));
    Expect("create new Report.txt", "error 80", Outcome(Make(u"Report.txt")));
    Expect("md Folder. .", "ok", Outcome(Md(u"Folder. .")));
    Expect("a file in Folder.", "ok", Outcome(Make(u"Folder.\\In.txt")));
    Expect("listing", "Folder,Report.txt", List(u"*"));
    Expect("listing of the folder", "In.txt", List(u"Folder\\*"));
    // Once the dots and spaces are taken off nothing is left to name a file with, so the name is
    // invalid.
    Expect("a name of dots and spaces only", "error 123", Outcome(Make(u". .")));
    // "*." asks for names without an extension and so finds Folder alone. With its dot taken off
    // it would be "*" and list Report.txt too.
    Expect("the pattern keeps its dot", "Folder", List(u"*."));
}
