// Delete, rename and the directory operations under a served folder: the commands and their
// fields, renames kept within their folder, directory creation, checks and name queries answered
// from the client's file information, bad subfunctions and buffers, refusals and missing answers.
#include "InterceptFixture.h"

namespace
{

// Filler for the result buffer. It is not zero, so a stray terminator or a cleared buffer shows up
// as clearly as copied text.
const BYTE POISON = 0xCD;

// Builds one request at a time for drive 3 (C:) and keeps the buffer that directory operations
// answer into. A test starts a scripted client for a folder, sets its answers, passes a request to
// Submit, then compares the returned error, the command the client recorded, the fields of the
// request and whether the call reached the file system below. Clients last for the whole test, so
// loops over rows compare command counts taken before and after each Submit.
class NamespaceTest : public DriverTest
{
protected:
    // A request for a path under drive C: given by its elements.
    struct Req
    {
        // The request refers to these paths through what Get() returned, so all three live in one
        // heap object that must be kept until Submit has returned.
        TestPath path;
        TestPath target;
        ioreq ir;
    };
    // The elements start at the root, so {DOCS, SUB} is C:\DOCS\SUB. bFlags goes into ir_flags,
    // which carries the subfunction when the request is sent as IFSFN_DIR; other functions leave
    // it 0.
    static std::unique_ptr<Req> Make(const std::vector<std::u16string>& elements, DWORD dwAttr,
                                     BYTE bFlags = 0)
    {
        std::unique_ptr<Req> p(new Req);
        p->path = TestPath::FromElements(3, elements);
        // The path has to be assigned first: the request is built from its pointer.
        p->ir = Request(p->path.Get());
        p->ir.ir_attr = dwAttr;
        p->ir.ir_flags = bFlags;
        return p;
    }
    // A rename carries its second path in ir_aux1 and the attributes of the target in ir_pos. The
    // value that Request() left in ir_pos is therefore overwritten here, unlike in requests that
    // come straight from Make.
    static std::unique_ptr<Req> Rename(const std::vector<std::u16string>& from,
                                       const std::vector<std::u16string>& to, DWORD dwAttr,
                                       DWORD dwTargetAttr)
    {
        std::unique_ptr<Req> p = Make(from, dwAttr);
        p->target = TestPath::FromElements(3, to);
        p->ir.ir_aux1 = p->target.Get();
        p->ir.ir_pos = dwTargetAttr;
        return p;
    }
    // A directory operation with a poisoned result buffer.
    std::unique_ptr<Req> Dir(BYTE bSubfunction, const std::vector<std::u16string>& elements)
    {
        std::unique_ptr<Req> p =
            Make(elements, FILE_ATTRIBUTE_DIRECTORY | FILE_FLAG_IS_LFN, bSubfunction);
        // The buffer belongs to the fixture and is shared by every request made here, so it is
        // filled again each time. Build a second request only after the first one's result has
        // been checked, or that result is lost.
        std::memset(m_result, POISON, sizeof(m_result));
        p->ir.ir_aux1 = m_result;
        return p;
    }
    // Compares all bytes of the buffer, not just the first character, so a write further in is
    // noticed too. It only means something after Dir has filled the buffer.
    bool ResultUntouched() const
    {
        for (size_t i = 0; i < sizeof(m_result); i++)
            if (((const BYTE*) m_result)[i] != POISON)
                return false;
        return true;
    }
    // The client's file information for the item: a directory exactly when wIsDirectory is 1.
    static void AnswerInfo(ScriptedClient& client, DWORD dwStatus, WORD wIsDirectory,
                           const std::u16string& longName = u"Quarterly Reports",
                           const std::u16string& shortName = u"QUARTE~1")
    {
        // The lambda runs later, while a request is being answered, when the default name
        // arguments are long gone. Capturing by value gives it its own copies of both strings.
        client.SetAnswer(
            FSCMD_GETINFO, dwStatus,
            [=](FSCOMMAND& block)
            {
                FSINFO& info = block.Info.Info;
                // Sizes are in bytes and include the terminator: the 17 characters of "Quarterly
                // Reports" take 18 units, or 36 bytes. Nothing is capped here, so a caller's names
                // must fit their fields with the terminator.
                std::memcpy(info.wszLongName, longName.c_str(), (longName.size() + 1) * 2);
                std::memcpy(info.wszShortName, shortName.c_str(), (shortName.size() + 1) * 2);
                // Stored as given rather than reduced to 0 or 1, so that a test can send a value
                // such as 2.
                info.wIsDirectory = wIsDirectory;
                info.dwAttributes = wIsDirectory == 1 ? FILE_ATTRIBUTE_DIRECTORY : 0;
            });
    }
    // Offsets are bytes from the start of the whole block, and the end is exclusive. Used to show
    // that the unused tail of a command is cleared and carries no leftover memory to the client.
    static bool ZeroFrom(const FSCOMMAND& block, size_t from, size_t to = 4096)
    {
        for (size_t i = from; i < to; i++)
            if (block.abRaw[i] != 0)
                return false;
        return true;
    }

    WCHAR m_result[260];
};

// The client is told a file's deletion from a directory's removal, so that removing a folder
// that turns out to be a file never deletes the file.
TEST_F(NamespaceTest, DeleteSendsTheDeleteCommandAndDirectoryRemovalTheRemoveCommand)
{
    struct Case
    {
        const char* name;
        int nFunction;
        BYTE bFlags;
        DWORD dwAttr;
        // Expected to follow FILE_FLAG_IS_LFN in the request's attributes, not the look of the
        // name: every row sends the same path, with its space, and two of them still expect 0.
        WORD wLongPath;
        DWORD dwCommand;
    };
    const Case cases[] = {
        {"delete a file", IFSFN_DELETE, 0, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_IS_LFN, 1,
         FSCMD_DELETE},
        {"delete an 8.3 name", IFSFN_DELETE, 0, FILE_ATTRIBUTE_NORMAL, 0, FSCMD_DELETE},
        {"remove a directory", IFSFN_DIR, DELETE_DIR, FILE_ATTRIBUTE_DIRECTORY | FILE_FLAG_IS_LFN,
         1, FSCMD_REMOVEDIR},
        {"remove an 8.3 directory", IFSFN_DIR, DELETE_DIR, FILE_ATTRIBUTE_DIRECTORY, 0,
         FSCMD_REMOVEDIR},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The client keeps the commands of earlier rows, so this row's command is the one at index
        // n.
        size_t n = docs.CommandCount();
        std::unique_ptr<Req> p = Make({u"DOCS", u"SUB", u"OLD NOTES.TXT"}, c.dwAttr, c.bFlags);
        EXPECT_EQ(Submit(c.nFunction, 3, p->ir), 0);
        // Stops the test here when nothing arrived, since the next line reads the command at index
        // n.
        ASSERT_EQ(docs.CommandCount(), n + 1);
        FSCOMMAND cmd = docs.Command(n);
        EXPECT_EQ(cmd.Header.dwCommand, c.dwCommand);
        EXPECT_EQ(cmd.Delete.wLongPath, c.wLongPath);
        EXPECT_EQ(std::u16string(cmd.Delete.wszPath), u"SUB\\OLD NOTES.TXT");
        // The path starts at byte 18. "SUB\OLD NOTES.TXT" has 17 characters, 18 units with its
        // terminator, so everything from byte 18 + 36 = 54 on must be zero.
        EXPECT_TRUE(ZeroFrom(cmd, 18 + 2 * 18));
        // 4242 is what Request() put there: a delete or a removal writes nothing back into this
        // field.
        EXPECT_EQ(p->ir.ir_pos, 4242u);
        // A served request must not also go to the file system below, which would then act on the
        // drive's own folder of that name.
        EXPECT_FALSE(ReachedBelow(c.nFunction));
    }
}

TEST_F(NamespaceTest, RenameCodesAndLongPathFlags)
{
    struct Case
    {
        const char* name;
        DWORD dwAttr;       // the source's
        DWORD dwTargetAttr; // ir_pos
        DWORD dwCommand;
        WORD wLongPath;
        WORD wTargetLongPath;
    };
    // The directory bit of the source alone picks the command, and each path has its own long-name
    // flag. The two rows with only one flag set would catch a driver that swaps them or copies one
    // to the other.
    const Case cases[] = {
        {"a file", 0, 0, FSCMD_RENAMEFILE, 0, 0},
        // The target's flag comes from ir_pos, never from the source's attributes.
        {"a file to a long name", 0, FILE_FLAG_IS_LFN, FSCMD_RENAMEFILE, 0, 1},
        {"a long-named file to an 8.3 name", FILE_FLAG_IS_LFN, 0, FSCMD_RENAMEFILE, 1, 0},
        {"a directory", FILE_ATTRIBUTE_DIRECTORY, 0, FSCMD_RENAMEDIR, 0, 0},
        {"a long-named directory", FILE_ATTRIBUTE_DIRECTORY | FILE_FLAG_IS_LFN, FILE_FLAG_IS_LFN,
         FSCMD_RENAMEDIR, 1, 1},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t n = docs.CommandCount();
        // The target lies one level deeper than the source, so the expected texts show that both
        // paths are sent relative to the served folder, without "DOCS".
        std::unique_ptr<Req> p = Rename({u"DOCS", u"OLD.TXT"}, {u"DOCS", u"SUB", u"NEW NAME.TXT"},
                                        c.dwAttr, c.dwTargetAttr);
        EXPECT_EQ(Submit(IFSFN_RENAME, 3, p->ir), 0);
        ASSERT_EQ(docs.CommandCount(), n + 1);
        FSCOMMAND cmd = docs.Command(n);
        EXPECT_EQ(cmd.Header.dwCommand, c.dwCommand);
        EXPECT_EQ(cmd.Rename.wLongPath, c.wLongPath);
        EXPECT_EQ(std::u16string(cmd.Rename.wszPath), u"OLD.TXT");
        EXPECT_EQ(cmd.Rename.wTargetLongPath, c.wTargetLongPath);
        EXPECT_EQ(std::u16string(cmd.Rename.wszTargetPath), u"SUB\\NEW NAME.TXT");
        // The target path starts at byte 540. "SUB\NEW NAME.TXT" has 16 characters, 17 units with
        // its terminator, so the block must be zero from 540 + 34 = 574 on.
        EXPECT_TRUE(ZeroFrom(cmd, 540 + 2 * 17));
        EXPECT_FALSE(ReachedBelow(IFSFN_RENAME));
    }
}

TEST_F(NamespaceTest, RenameOutOfTheFolderIsRefusedWithoutACommand)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    // Served as well, so that the first row crosses between two clients. Neither of them may be
    // told of the attempt.
    ScriptedClient& pics = StartClient(u"C:\\PICS");
    struct Case
    {
        const char* name;
        std::vector<std::u16string> target;
    };
    const Case cases[] = {
        {"into another served folder", {u"PICS", u"A.TXT"}},
        {"into an ordinary folder", {u"OTHER", u"A.TXT"}},
        {"onto the served folder itself", {u"DOCS"}},
        {"to the root", {}},
        // A prefix of characters is not a folder.
        {"into a sibling sharing the prefix", {u"DOCSX", u"A.TXT"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Req> p = Rename({u"DOCS", u"A.TXT"}, c.target, 0, 0);
        EXPECT_EQ(Submit(IFSFN_RENAME, 3, p->ir), ERROR_NOT_SAME_DEVICE);
    }
    EXPECT_EQ(docs.CommandCount(), 0u);
    EXPECT_EQ(pics.CommandCount(), 0u);
    // Calls are never cleared in this test, so one check after the loop covers all the rows.
    EXPECT_FALSE(ReachedBelow(IFSFN_RENAME));

    // Without a target there is nothing to rename to.
    std::unique_ptr<Req> p = Make({u"DOCS", u"A.TXT"}, 0);
    // The source is inside the served folder, so the driver has to deal with the missing target
    // itself; the error differs from that of a target outside the folder.
    p->ir.ir_aux1 = nullptr;
    EXPECT_EQ(Submit(IFSFN_RENAME, 3, p->ir), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(docs.CommandCount(), 0u);
}

// A rename from outside every served folder into one would put the item in the drive's folder
// beneath the served one, where no program could see it: refused like a move to another device,
// so that a program copies instead. Targets that are no place below a served folder go on.
TEST_F(NamespaceTest, RenameIntoAServedFolderFromOutsideIsRefused)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    struct Case
    {
        const char* name;
        std::vector<std::u16string> target;
        int nError; // -1: passed on to the file system below
    };
    const Case cases[] = {
        {"into the folder", {u"DOCS", u"A.TXT"}, ERROR_NOT_SAME_DEVICE},
        {"into a folder below it", {u"DOCS", u"SUB", u"A.TXT"}, ERROR_NOT_SAME_DEVICE},
        {"onto the served folder itself", {u"DOCS"}, -1},
        {"into a sibling sharing the prefix", {u"DOCSX", u"A.TXT"}, -1},
        {"into another ordinary folder", {u"OTHER", u"A.TXT"}, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Calls pile up until cleared. Without this, a row that was passed on would make a later
        // refused row look as if it had been passed on too.
        BelowHook::Calls().clear();
        std::unique_ptr<Req> p = Rename({u"ELSEWHERE", u"A.TXT"}, c.target, 0, 0);
        // For rows that are passed on, this is the answer of the file system below and is not
        // checked; only the fact that the call got there matters.
        int nError = Submit(IFSFN_RENAME, 3, p->ir);
        if (c.nError < 0)
            EXPECT_TRUE(ReachedBelow(IFSFN_RENAME));
        else
        {
            EXPECT_EQ(nError, c.nError);
            EXPECT_FALSE(ReachedBelow(IFSFN_RENAME));
        }
    }
    EXPECT_EQ(docs.CommandCount(), 0u);
}

TEST_F(NamespaceTest, CreateDirectoryAsksTheClientToOpenADirectory)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    std::unique_ptr<Req> p = Dir(CREATE_DIR, {u"DOCS", u"PROJECTS 1998"});
    EXPECT_EQ(Submit(IFSFN_DIR, 3, p->ir), 0);
    // Exactly one command: the client is not asked for the item's information before the creation.
    ASSERT_EQ(docs.CommandCount(), 1u);
    FSCOMMAND cmd = docs.Command(0);
    EXPECT_EQ(cmd.Header.dwCommand, (DWORD) FSCMD_OPENDIR);
    EXPECT_EQ(cmd.Open.wLongPath, 1);
    EXPECT_EQ(std::u16string(cmd.Open.wszPath), u"PROJECTS 1998");
    EXPECT_EQ(cmd.Open.dwDesiredAccess, 0xC0000000u);
    EXPECT_EQ(cmd.Open.dwShareMode, 0u);
    // The request did carry FILE_ATTRIBUTE_DIRECTORY, but it is not forwarded; the command itself
    // says that a directory is meant.
    EXPECT_EQ(cmd.Open.dwAttributes, 0u);
    EXPECT_TRUE(ResultUntouched());
    EXPECT_EQ(p->ir.ir_fh, 0u) << "no handle for a directory creation";
    EXPECT_FALSE(ReachedBelow(IFSFN_DIR));

    // The clients go first, so that what they hold is not counted as left over by the baseline
    // check. The reference docs must not be used from here on.
    m_clients.clear();
    ExpectBaseline();
}

TEST_F(NamespaceTest, CheckDirectoryFromTheClientsFileInformation)
{
    struct Case
    {
        const char* name;
        DWORD dwStatus;
        WORD wIsDirectory;
        int nError;
    };
    // The missing item is answered with a directory flag of 1 on purpose: the status has to be
    // judged before the flag, or this row would succeed.
    const Case cases[] = {
        {"a directory", 0, 1, 0},
        {"a file", 0, 0, ERROR_PATH_NOT_FOUND},
        // Only exactly 1 marks a directory.
        {"a flag of 2", 0, 2, ERROR_PATH_NOT_FOUND},
        {"missing", 2, 1, ERROR_PATH_NOT_FOUND},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Replaces the previous row's answer, so it must come before Submit.
        AnswerInfo(docs, c.dwStatus, c.wIsDirectory);
        size_t n = docs.CommandCount();
        std::unique_ptr<Req> p = Dir(CHECK_DIR, {u"DOCS", u"SUB"});
        EXPECT_EQ(Submit(IFSFN_DIR, 3, p->ir), c.nError);
        ASSERT_EQ(docs.CommandCount(), n + 1);
        EXPECT_EQ(docs.Command(n).Header.dwCommand, (DWORD) FSCMD_GETINFO);
        EXPECT_EQ(std::u16string(docs.Command(n).Info.wszPath), u"SUB");
        EXPECT_TRUE(ResultUntouched()) << "a check returns no data";
        EXPECT_FALSE(ReachedBelow(IFSFN_DIR));
    }
}

TEST_F(NamespaceTest, NameQueriesCopyTheClientsNames)
{
    struct Case
    {
        const char* name;
        BYTE bSubfunction;
        DWORD dwStatus;
        WORD wIsDirectory;
        std::u16string shortName;
        int nError;
        const char16_t* wszResult; // null: buffer untouched
    };
    // Both queries need a successful status and a directory flag of 1. Anything else is a path not
    // found, and the caller's buffer keeps its contents.
    const Case cases[] = {
        {"8.3 name", QUERY83_DIR, 0, 1, u"QUARTE~1", 0, u"QUARTE~1"},
        {"long name", QUERYLONG_DIR, 0, 1, u"QUARTE~1", 0, u"Quarterly Reports"},
        // A name without its terminator is cut at the end of its field.
        {"unterminated 8.3 name", QUERY83_DIR, 0, 1, u"ABCDEFGHIJKLMN", 0, u"ABCDEFGHIJKLM"},
        {"8.3 name of a missing item", QUERY83_DIR, 2, 1, u"QUARTE~1", ERROR_PATH_NOT_FOUND,
         nullptr},
        {"long name of a missing item", QUERYLONG_DIR, 2, 1, u"QUARTE~1", ERROR_PATH_NOT_FOUND,
         nullptr},
        {"long name of a file", QUERYLONG_DIR, 0, 0, u"QUARTE~1", ERROR_PATH_NOT_FOUND, nullptr},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The short name field holds 14 units: one of 14 characters has no room for its end.
        docs.SetAnswer(FSCMD_GETINFO, c.dwStatus,
                       [&](FSCOMMAND& block)
                       {
                           FSINFO& info = block.Info.Info;
                           std::memcpy(info.wszLongName, u"Quarterly Reports", 36);
                           // "QUARTE~1" is copied as 9 units with its terminator. The 14 letters
                           // of the unterminated row would need 15 and are capped at 14, filling
                           // the field without an end; the driver must then deliver only the first
                           // 13. AnswerInfo has no such cap, so it cannot be used here.
                           std::memcpy(info.wszShortName, c.shortName.data(),
                                       std::min<size_t>(c.shortName.size() + 1, 14) * 2);
                           info.wIsDirectory = c.wIsDirectory;
                       });
        std::unique_ptr<Req> p = Dir(c.bSubfunction, {u"DOCS", u"QUARTERLY REPORTS"});
        EXPECT_EQ(Submit(IFSFN_DIR, 3, p->ir), c.nError);
        if (c.wszResult)
        {
            std::u16string expected(c.wszResult);
            EXPECT_EQ(std::u16string(m_result), expected);
            // The terminator is copied, and nothing beyond it.
            EXPECT_EQ(((const BYTE*) m_result)[(expected.size() + 1) * 2], POISON);
        }
        else
            EXPECT_TRUE(ResultUntouched());
    }

    // Nowhere to put the name: refused before the client is asked.
    size_t n = docs.CommandCount();
    std::unique_ptr<Req> p = Dir(QUERYLONG_DIR, {u"DOCS", u"QUARTERLY REPORTS"});
    // Dir has pointed this at the fixture's buffer, so it is cleared afterwards.
    p->ir.ir_aux1 = nullptr;
    EXPECT_EQ(Submit(IFSFN_DIR, 3, p->ir), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(docs.CommandCount(), n);
}

TEST_F(NamespaceTest, UnknownDirectorySubfunctionIsInvalid)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    for (BYTE bSubfunction : {(BYTE) 5, (BYTE) 0xFF})
    {
        SCOPED_TRACE((int) bSubfunction);
        // Both rows expect the same message; text left from the first would satisfy the second.
        M().ClearConsole();
        std::unique_ptr<Req> p = Dir(bSubfunction, {u"DOCS", u"SUB"});
        EXPECT_EQ(Submit(IFSFN_DIR, 3, p->ir), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(ResultUntouched());
        EXPECT_NE(Console().find(Report("0") + "Invalid flags to ProcessDirectoryOperation\n\n\r"),
                  std::string::npos)
            << Console();
    }
    EXPECT_EQ(docs.CommandCount(), 0u);
    EXPECT_FALSE(ReachedBelow(IFSFN_DIR));
}

TEST_F(NamespaceTest, RefusalsAreAccessDenied)
{
    struct Case
    {
        const char* name;
        int nFunction;
        DWORD dwCommand;
        // Builds the request when its row runs, so each row submits a fresh one.
        std::function<std::unique_ptr<Req>()> make;
    };
    // The directory rows use Make instead of Dir, since neither removal nor creation returns
    // anything in a result buffer.
    const Case cases[] = {
        {"delete", IFSFN_DELETE, FSCMD_DELETE,
         [] {
             return Make({u"DOCS", u"A.TXT"}, FILE_ATTRIBUTE_NORMAL);
         }},
        {"remove directory", IFSFN_DIR, FSCMD_REMOVEDIR,
         [] {
             return Make({u"DOCS", u"SUB"}, FILE_ATTRIBUTE_DIRECTORY, DELETE_DIR);
         }},
        {"create directory", IFSFN_DIR, FSCMD_OPENDIR,
         [] {
             return Make({u"DOCS", u"SUB"}, FILE_ATTRIBUTE_DIRECTORY, CREATE_DIR);
         }},
        {"rename a file", IFSFN_RENAME, FSCMD_RENAMEFILE,
         [] {
             return Rename({u"DOCS", u"A.TXT"}, {u"DOCS", u"B.TXT"}, 0, 0);
         }},
        {"rename a directory", IFSFN_RENAME, FSCMD_RENAMEDIR,
         [] {
             return Rename({u"DOCS", u"SUB"}, {u"DOCS", u"SUB2"}, FILE_ATTRIBUTE_DIRECTORY, 0);
         }},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    // Status 5 is the system's code for access denied. It is set for all five commands at once,
    // and each row then shows which of them its request was turned into.
    for (DWORD dwCommand :
         {FSCMD_DELETE, FSCMD_REMOVEDIR, FSCMD_OPENDIR, FSCMD_RENAMEFILE, FSCMD_RENAMEDIR})
        docs.SetAnswer(dwCommand, 5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t n = docs.CommandCount();
        std::unique_ptr<Req> p = c.make();
        EXPECT_EQ(Submit(c.nFunction, 3, p->ir), ERROR_ACCESS_DENIED);
        // The command did arrive, so the refusal is the client's answer and not a decision of the
        // driver.
        ASSERT_EQ(docs.CommandCount(), n + 1);
        EXPECT_EQ(docs.Command(n).Header.dwCommand, c.dwCommand);
        EXPECT_FALSE(ReachedBelow(c.nFunction));
    }
    m_clients.clear();
    ExpectBaseline();
}

TEST_F(NamespaceTest, MissingAnswersAreNotReady)
{
    struct Case
    {
        const char* name;
        int nFunction;
        std::function<std::unique_ptr<Req>()> make;
        // Null when only the report prefix is looked for, without a particular text.
        const char* message; // the failure line after the report "0"
    };
    const Case cases[] = {
        {"delete", IFSFN_DELETE,
         [] {
             return Make({u"DOCS", u"A.TXT"}, FILE_ATTRIBUTE_NORMAL);
         },
         "Failed to call Quillbox to delete a file or directory.\n"},
        {"remove directory", IFSFN_DIR,
         [] {
             return Make({u"DOCS", u"SUB"}, FILE_ATTRIBUTE_DIRECTORY, DELETE_DIR);
         },
         "Failed to call Quillbox to delete a file or directory.\n"},
        {"create directory", IFSFN_DIR,
         [] {
             return Make({u"DOCS", u"SUB"}, FILE_ATTRIBUTE_DIRECTORY, CREATE_DIR);
         },
         "Failed to call Quillbox to open or create a file.\n"},
        {"check directory", IFSFN_DIR,
         [] {
             return Make({u"DOCS", u"SUB"}, FILE_ATTRIBUTE_DIRECTORY, CHECK_DIR);
         },
         "Failed to obtain the file info from Quillbox.\n"},
        {"rename", IFSFN_RENAME,
         [] {
             return Rename({u"DOCS", u"A.TXT"}, {u"DOCS", u"B.TXT"}, 0, 0);
         },
         nullptr},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Req> p = c.make();
        M().ClearConsole();
        // The request comes from the very thread that must answer it: no answer can be had.
        int nError = -1;
        // nError and the request are captured by reference and read straight afterwards, so this
        // depends on the call returning only once the lambda has run.
        docs.RunOnClientThread([&] { nError = Submit(c.nFunction, 3, p->ir); });
        // No answer is kept apart from a bad one: checking a directory gives not ready here, while
        // an item the client reports as missing gives path not found.
        EXPECT_EQ(nError, ERROR_NOT_READY);
        if (c.message)
            EXPECT_NE(Console().find(Report("0") + c.message + "\n\r"), std::string::npos)
                << Console();
        else
            EXPECT_NE(Console().find(Report("0")), std::string::npos) << Console();
        EXPECT_FALSE(ReachedBelow(c.nFunction));
    }
    // Holds for all rows together: not one request was recorded by the client.
    EXPECT_EQ(docs.CommandCount(), 0u);

    // The 8.3 and long name queries leave the buffer as it was.
    std::unique_ptr<Req> p = Dir(QUERY83_DIR, {u"DOCS", u"SUB"});
    int nError = -1;
    docs.RunOnClientThread([&] { nError = Submit(IFSFN_DIR, 3, p->ir); });
    EXPECT_EQ(nError, ERROR_NOT_READY);
    EXPECT_TRUE(ResultUntouched());
}

TEST_F(NamespaceTest, FolderUnregisteredWhileADeleteWaits)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    // A second folder keeps the hook in place.
    StartClient(u"C:\\PICS");
    // Keeps the delete unanswered, so that its sender is still waiting when the folder is taken
    // away.
    docs.SetHoldAnswers(true);
    int nError = -1;
    machine::Process* pProcess = M().CreateProcess("sender");
    std::thread sender(
        [&]
        {
            // The new thread is bound to its own process of the simulated machine before it
            // submits, and unbound before it ends.
            M().BindThread(pProcess);
            std::unique_ptr<Req> p = Make({u"DOCS", u"A.TXT"}, FILE_ATTRIBUTE_NORMAL);
            nError = Submit(IFSFN_DELETE, 3, p->ir);
            M().UnbindThread();
        });
    // The delete must have reached the client before the folder goes. If Stop came first, the
    // request would meet a folder that is no longer served, which is a different case.
    ASSERT_TRUE(docs.WaitForCommands(1));
    ASSERT_EQ(docs.Stop(), 0u);
    // The sender writes nError without a lock, so it may be read only after the join. The join
    // also shows that unregistering the folder released the waiting request.
    sender.join();
    EXPECT_EQ(nError, ERROR_NOT_READY);
    // Although the folder is no longer served by now, the interrupted delete is not handed down,
    // where it could remove a file of the same name from the drive.
    EXPECT_FALSE(ReachedBelow(IFSFN_DELETE));

    m_clients.clear();
    ExpectBaseline();
}

} // namespace
