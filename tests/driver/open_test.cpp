// Opens and creates under a served folder: every open action against files and directories that
// the client knows or not and opens or refuses, the mappings of the open mode, the kind checks,
// a refused handle allocation, and a real file that cannot be opened or used, undone on both sides.
#include "OpenFixture.h"

namespace
{

class OpenTest : public ServedFileTest
{
};

const DWORD POS_POISON = 4242; // what Request() leaves in ir_pos

TEST_F(OpenTest, ActionsKindsAndAnswers)
{
    // Names for the rows' flags. The client's item is a file or a directory (and the request asks
    // for that kind); the client knows it (GETINFO status 0) or not (2); it accepts the open
    // (status 0) or refuses it (5).
    const bool FILE_ITEM = false, DIR_ITEM = true;
    const bool KNOWN = true, MISSING = false;
    const bool ACCEPTS = true, REFUSES = false;
    const DWORD NO_OPEN = 0; // no open command is sent
    struct Case
    {
        const char* name;
        BYTE bAction;
        bool bDirectory;
        bool bExists;
        bool bAccepts;
        // expected
        SHORT nError;
        DWORD dwOpenCommand;
        DWORD dwDisposition;
        WORD wOptions;       // ir_options afterwards: the action taken, or the request's own
        DWORD dwPos;         // ir_pos afterwards
        DWORD dwState;       // state handle kept (and traced)
        const char* pszReal; // the real file afterwards, null when it must not exist
    };
    // Each real file that exists beforehand holds ten bytes; the client reports seven, so a size
    // of ten shows it came from the real file.
    const Case cases[] = {
        {"open existing file", ACTION_OPENEXISTING, FILE_ITEM, KNOWN, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_OPEN_EXISTING, ACTION_OPENED, 10, STATE, "0123456789"},
        // The client's own error reaches the program: a missing file is file not found.
        {"open missing file", ACTION_OPENEXISTING, FILE_ITEM, MISSING, ACCEPTS,
         ERROR_FILE_NOT_FOUND, NO_OPEN, FSDISP_NONE, ACTION_OPENEXISTING, POS_POISON, 0, nullptr},
        {"open existing file, refused", ACTION_OPENEXISTING, FILE_ITEM, KNOWN, REFUSES,
         ERROR_ACCESS_DENIED, FSCMD_OPENFILE, FSDISP_OPEN_EXISTING, ACTION_OPENEXISTING, POS_POISON,
         0, "0123456789"},
        // The real file follows the client's emptied item.
        {"replace existing file", ACTION_REPLACEEXISTING, FILE_ITEM, KNOWN, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_CREATE_ALWAYS, ACTION_OPENED, 0, STATE, ""},
        {"replace missing file", ACTION_REPLACEEXISTING, FILE_ITEM, MISSING, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_CREATE_ALWAYS, ACTION_OPENED, 0, STATE, ""},
        {"replace, refused", ACTION_REPLACEEXISTING, FILE_ITEM, KNOWN, REFUSES, ERROR_ACCESS_DENIED,
         FSCMD_OPENFILE, FSDISP_CREATE_ALWAYS, ACTION_REPLACEEXISTING, POS_POISON, 0, "0123456789"},
        {"create new file", ACTION_CREATENEW, FILE_ITEM, MISSING, ACCEPTS, NO_ERROR, FSCMD_OPENFILE,
         FSDISP_CREATE_NEW, ACTION_CREATED, 0, STATE, ""},
        {"create new, refused", ACTION_CREATENEW, FILE_ITEM, KNOWN, REFUSES, ERROR_ACCESS_DENIED,
         FSCMD_OPENFILE, FSDISP_CREATE_NEW, ACTION_CREATENEW, POS_POISON, 0, "0123456789"},
        // Kept with its contents, and the action actually taken reported.
        {"open always, present", ACTION_OPENALWAYS, FILE_ITEM, KNOWN, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_OPEN_ALWAYS, ACTION_OPENED, 10, STATE, "0123456789"},
        {"open always, missing", ACTION_OPENALWAYS, FILE_ITEM, MISSING, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_OPEN_ALWAYS, ACTION_CREATED, 0, STATE, ""},
        {"open always, refused", ACTION_OPENALWAYS, FILE_ITEM, MISSING, REFUSES,
         ERROR_ACCESS_DENIED, FSCMD_OPENFILE, FSDISP_OPEN_ALWAYS, ACTION_OPENALWAYS, POS_POISON, 0,
         nullptr},
        {"create always, present", ACTION_CREATEALWAYS, FILE_ITEM, KNOWN, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_CREATE_ALWAYS, ACTION_CREATED, 0, STATE, ""},
        {"create always, missing", ACTION_CREATEALWAYS, FILE_ITEM, MISSING, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_CREATE_ALWAYS, ACTION_CREATED, 0, STATE, ""},
        {"create always, refused", ACTION_CREATEALWAYS, FILE_ITEM, MISSING, REFUSES,
         ERROR_ACCESS_DENIED, FSCMD_OPENFILE, FSDISP_CREATE_ALWAYS, ACTION_CREATEALWAYS, POS_POISON,
         0, nullptr},
        // A directory has no real file and no state handle; nothing more is written back.
        {"open existing directory", ACTION_OPENEXISTING, DIR_ITEM, KNOWN, ACCEPTS, NO_ERROR,
         FSCMD_OPENDIR, FSDISP_OPEN_EXISTING, ACTION_OPENEXISTING, POS_POISON, 0, nullptr},
        // ... but a directory open of nothing is a path not found, as in any folder.
        {"open missing directory", ACTION_OPENEXISTING, DIR_ITEM, MISSING, ACCEPTS,
         ERROR_PATH_NOT_FOUND, NO_OPEN, FSDISP_NONE, ACTION_OPENEXISTING, POS_POISON, 0, nullptr},
        {"open existing directory, refused", ACTION_OPENEXISTING, DIR_ITEM, KNOWN, REFUSES,
         ERROR_ACCESS_DENIED, FSCMD_OPENDIR, FSDISP_OPEN_EXISTING, ACTION_OPENEXISTING, POS_POISON,
         0, nullptr},
        // A create never looks at what the item is: it is sent as a file open.
        {"create always on a directory", ACTION_CREATEALWAYS, DIR_ITEM, KNOWN, ACCEPTS, NO_ERROR,
         FSCMD_OPENFILE, FSDISP_CREATE_ALWAYS, ACTION_CREATED, 0, STATE, ""},
        // An unknown action is sent with disposition 0; the client refuses it.
        {"unknown action", 0x05, FILE_ITEM, KNOWN, REFUSES, ERROR_ACCESS_DENIED, FSCMD_OPENFILE,
         FSDISP_NONE, 0x05, POS_POISON, 0, "0123456789"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(HostPath("REAL/A.DAT"));
        if (c.bExists && !c.bDirectory)
            WriteReal("A.DAT", "0123456789");
        AnswerInfo(c.bExists ? 0 : 2, c.bDirectory, c.bDirectory ? 0x10 : 0x20, 7);
        AnswerOpen(c.bAccepts ? 0 : 5, u"C:\\REAL\\A.DAT");
        M().ClearConsole();
        size_t nBefore = Docs().CommandCount();

        std::unique_ptr<PathRequest> p =
            Open(u"C:\\DOCS\\A.TXT", c.bAction, ACCESS_READWRITE | SHARE_DENYNONE,
                 c.bDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
        const ioreq& ir = p->ir;

        EXPECT_EQ(ir.ir_error, c.nError);
        std::vector<DWORD> expected = {FSCMD_GETINFO};
        if (c.dwOpenCommand)
            expected.push_back(c.dwOpenCommand);
        EXPECT_EQ(CommandsSince(nBefore), expected);
        if (c.dwOpenCommand)
        {
            FSCOMMAND open = Docs().Command(nBefore + 1);
            EXPECT_EQ(open.Open.dwCreationDisposition, c.dwDisposition);
            EXPECT_EQ(std::u16string(open.Open.wszPath), u"A.TXT");
        }
        EXPECT_EQ(ir.ir_options, c.wOptions);
        EXPECT_EQ(ir.ir_pos, c.dwPos);
        if (c.nError == 0)
        {
            ASSERT_TRUE(Registered(ir.ir_fh));
            CFileHandle* pHandle = Handle(ir.ir_fh);
            EXPECT_EQ(pHandle->GetHandleType(), (DWORD) FILEHANDLE);
            EXPECT_EQ(pHandle->GetStateHandle(), c.dwState);
            EXPECT_EQ(std::u16string(pHandle->GetRelativePath()), u"A.TXT");
            EXPECT_TRUE(ConsoleHas("Opening file handle " + Hex(ir.ir_fh) + " with state handle " +
                                   std::to_string(c.dwState) + "\n\n\r"));
        }
        else
        {
            EXPECT_EQ(ir.ir_fh, 0u);
            EXPECT_FALSE(ConsoleHas("Opening file handle"));
        }
        if (c.pszReal)
        {
            EXPECT_TRUE(RealExists("A.DAT"));
            EXPECT_EQ(ReadReal("A.DAT"), c.pszReal);
        }
        else
            EXPECT_FALSE(RealExists("A.DAT"));

        if (c.nError == 0)
        {
            Docs().SetAnswer(FSCMD_CLOSE, 0);
            EXPECT_EQ(Close(ir.ir_fh).ir_error, 0);
            EXPECT_FALSE(Registered(ir.ir_fh));
        }
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    }
    ExpectAllGiven();
}

TEST_F(OpenTest, MessagesOfTheRefusals)
{
    struct Case
    {
        const char* name;
        bool bDirectory; // what the client knows
        bool bExists;
        DWORD dwAttribute; // what the request asks for
        SHORT nError;
        std::string message;
    };
    const Case cases[] = {
        {"missing", false, false, 0, 2, "Failed to locate the file path C:\\DOCS\\A.TXT.\n"},
        {"directory as a file", true, true, 0, 110,
         "Attempting to access a directory as if it were a file.\n"},
        {"file as a directory", false, true, FILE_ATTRIBUTE_DIRECTORY, 110,
         "Attempting to access a file as if it were a directory.\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AnswerInfo(c.bExists ? 0 : 2, c.bDirectory, c.bDirectory ? 0x10 : 0x20, 7);
        M().ClearConsole();
        size_t nBefore = Docs().CommandCount();
        std::unique_ptr<PathRequest> p =
            Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING, ACCESS_READWRITE, c.dwAttribute);
        EXPECT_EQ(p->ir.ir_error, c.nError);
        EXPECT_EQ(p->ir.ir_fh, 0u);
        EXPECT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_GETINFO});
        EXPECT_NE(Console().find(Report("0") + c.message + "\n\r"), std::string::npos) << Console();
    }

    // A client that refuses the open, for a reason of its own (no error a program acts on).
    AnswerInfo(0, false, 0x20, 7);
    AnswerOpen(0x4001, u"C:\\REAL\\A.DAT");
    M().ClearConsole();
    std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING);
    EXPECT_EQ(p->ir.ir_error, 110);
    EXPECT_NE(Console().find(Report("0") + "Failed to create the file or directory.\n\n\r"),
              std::string::npos);
    ExpectAllGiven();
}

TEST_F(OpenTest, ModeAndAttributesAsTheClientSeesThem)
{
    struct Case
    {
        BYTE bMode;
        DWORD dwAccess;
        DWORD dwShare;
    };
    const Case cases[] = {
        // Read-only and open-for-execution are reads: a read-only item must open for reading.
        {ACCESS_READONLY | SHARE_DENYNONE, FSACCESS_READ, FSSHARE_READWRITE},
        {3 | SHARE_DENYWRITE, FSACCESS_READ, FSSHARE_READ},
        {ACCESS_WRITEONLY | SHARE_DENYREAD, FSACCESS_WRITE, FSSHARE_WRITE},
        {ACCESS_READWRITE | SHARE_DENYREADWRITE, FSACCESS_READWRITE, FSSHARE_NONE},
        {ACCESS_READWRITE | SHARE_COMPATIBILITY, FSACCESS_READWRITE, FSSHARE_NONE},
        {5 | 0x50, FSACCESS_READWRITE, FSSHARE_NONE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE((int) c.bMode);
        WriteReal("A.DAT", "x");
        // Only read-only, hidden and system travel; the long-name flag goes to its own field.
        std::unique_ptr<PathRequest> p =
            Open(u"C:\\DOCS\\A.TXT", ACTION_CREATEALWAYS, c.bMode, 0x27 | FILE_FLAG_IS_LFN);
        ASSERT_EQ(p->ir.ir_error, 0);
        FSCOMMAND open = Docs().Command(Docs().CommandCount() - 1);
        EXPECT_EQ(open.Header.dwCommand, (DWORD) FSCMD_OPENFILE);
        EXPECT_EQ(open.Open.dwDesiredAccess, c.dwAccess);
        EXPECT_EQ(open.Open.dwShareMode, c.dwShare);
        EXPECT_EQ(open.Open.dwAttributes, 0x07u);
        EXPECT_EQ(open.Open.wLongPath, 1);
        CFileHandle* pHandle = Handle(p->ir.ir_fh);
        ASSERT_NE(pHandle, nullptr);
        EXPECT_EQ(Close(p->ir.ir_fh).ir_error, 0);
    }

    // Without the long-name flag the field is 0.
    std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING);
    ASSERT_EQ(p->ir.ir_error, 0);
    EXPECT_EQ(LastCommand().Open.wLongPath, 0);
    EXPECT_EQ(LastCommand().Open.dwAttributes, 0u);
    EXPECT_EQ(Close(p->ir.ir_fh).ir_error, 0);
    ExpectAllGiven();
}

TEST_F(OpenTest, NoAnswerToTheLookUpOrTheOpen)
{
    // From the thread that answers the folder's commands nothing can be sent.
    std::unique_ptr<PathRequest> p = ForPath(u"C:\\DOCS\\A.TXT");
    p->ir.ir_options = ACTION_OPENEXISTING;
    Docs().RunOnClientThread([&] { Submit(IFSFN_OPEN, 3, p->ir); });
    EXPECT_EQ(p->ir.ir_error, ERROR_NOT_READY);
    EXPECT_NE(Console().find(Report("0") + "Failed to call Quillbox to get file info.\n\n\r" +
                             Report("0") + "Failed to obtain the file info from Quillbox.\n\n\r"),
              std::string::npos);

    // A create goes on without the look-up, and fails on the open command the same way.
    p = ForPath(u"C:\\DOCS\\A.TXT");
    p->ir.ir_options = ACTION_CREATEALWAYS;
    M().ClearConsole();
    Docs().RunOnClientThread([&] { Submit(IFSFN_OPEN, 3, p->ir); });
    EXPECT_EQ(p->ir.ir_error, 110);
    EXPECT_EQ(p->ir.ir_fh, 0u);
    EXPECT_NE(Console().find(Report("0") +
                             "Failed to call Quillbox to open or create a file.\n\n\r" +
                             Report("0") + "Failed to create the file or directory.\n\n\r"),
              std::string::npos);
    ExpectAllGiven();
}

TEST_F(OpenTest, RefusedAllocationsLeaveNothingBehind)
{
    WriteReal("A.DAT", "0123456789");
    Docs().SetAnswer(FSCMD_CLOSE, 0);
    bool bSawHandleRefused = false;
    // Every allocation an open makes, refused in turn: each gives a clear error or succeeds, and
    // a failed one leaves nothing of itself.
    for (unsigned n = 1; n <= 40; n++)
    {
        SCOPED_TRACE(n);
        machine::HeapStats before = M().Heap();
        M().ClearConsole();
        BelowHook::Calls().clear();
        M().FailNthAllocation(n);
        std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING);
        M().ClearAllocationFaults();
        // Never handed to the file system below, whichever allocation was refused.
        EXPECT_FALSE(ReachedBelow(IFSFN_OPEN));
        if (p->ir.ir_error == 0)
        {
            ASSERT_TRUE(Registered(p->ir.ir_fh));
            EXPECT_EQ(Close(p->ir.ir_fh).ir_error, 0);
        }
        else
        {
            EXPECT_EQ(p->ir.ir_fh, 0u);
            EXPECT_TRUE(p->ir.ir_error == ERROR_NOT_ENOUGH_MEMORY || p->ir.ir_error == 110)
                << p->ir.ir_error;
            if (ConsoleHas("Failed to create a Quillbox file handle object!\n"))
            {
                EXPECT_EQ(p->ir.ir_error, ERROR_NOT_ENOUGH_MEMORY);
                bSawHandleRefused = true;
            }
        }
        EXPECT_EQ(M().Heap().liveBlocks, before.liveBlocks);
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    }
    EXPECT_TRUE(bSawHandleRefused);
    ExpectAllGiven();
}

TEST_F(OpenTest, RealFileThatCannotBeUsedIsUndoneOnBothSides)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        SHORT nError;
    };
    const Case cases[] = {
        {"the ring-0 open fails",
         [&] { M().Ifs().FailRing0(R0_OPENCREATFILE, ERROR_ACCESS_DENIED); }, 110},
        {"the real file is missing", [&] { std::filesystem::remove(HostPath("REAL/A.DAT")); }, 110},
        // Its size cannot be had: the query's own error is reported.
        {"the size query fails", [&] { M().Ifs().FailRing0(R0_GETFILESIZE, ERROR_READ_FAULT); },
         ERROR_READ_FAULT},
        {"a real path without a terminator in its field",
         [&]
         {
             Docs().SetAnswer(FSCMD_OPENFILE, 0,
                              [](FSCOMMAND& block)
                              {
                                  for (int i = 0; i < FSCMD_PATH_UNITS; i++)
                                      block.Open.wszRealPath[i] = u'A';
                                  block.Open.dwStateHandle = STATE;
                              });
         },
         110},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteReal("A.DAT", "0123456789");
        AnswerOpen(0, u"C:\\REAL\\A.DAT");
        Docs().SetAnswer(FSCMD_CLOSE, 0);
        c.arrange();
        M().ClearConsole();
        size_t nBefore = Docs().CommandCount();
        std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING);
        M().Ifs().ClearRing0Faults();

        EXPECT_EQ(p->ir.ir_error, c.nError);
        EXPECT_EQ(p->ir.ir_fh, 0u);
        // The client's open is given back with its state handle.
        EXPECT_EQ(CommandsSince(nBefore),
                  (std::vector<DWORD>{FSCMD_GETINFO, FSCMD_OPENFILE, FSCMD_CLOSE}));
        FSCOMMAND close = LastCommand();
        EXPECT_EQ(close.Close.wOne, 1);
        EXPECT_EQ(close.Close.dwStateHandle, STATE);
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
        EXPECT_NE(Console().find(Report("0") + "Failed to create the file or directory.\n\n\r"),
                  std::string::npos);
        EXPECT_FALSE(ConsoleHas("Opening file handle"));
    }
    ExpectAllGiven();
}

// The recorded size is what the ring-0 open left: an empty file for every action that opens the
// real file with create-always, which needs no question; the file's size, asked of its handle,
// for the others, which fail with that question's error when it cannot be answered.
TEST_F(OpenTest, RecordedSizeIsWhatTheRealOpenLeft)
{
    const struct
    {
        const char* name;
        BYTE bAction;
        bool bAsks; // the size is asked of the real file's handle
    } cases[] = {
        {"create new", ACTION_CREATENEW, false},
        {"create always", ACTION_CREATEALWAYS, false},
        {"replace existing", ACTION_REPLACEEXISTING, false},
        {"open always", ACTION_OPENALWAYS, true},
        {"open existing", ACTION_OPENEXISTING, true},
    };
    Docs().SetAnswer(FSCMD_CLOSE, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool bSizeFails : {false, true})
        {
            WriteReal("A.DAT", "0123456789");
            if (bSizeFails)
                M().Ifs().FailRing0(R0_GETFILESIZE, ERROR_READ_FAULT);
            std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\A.TXT", c.bAction);
            M().Ifs().ClearRing0Faults();
            if (bSizeFails && c.bAsks)
            {
                EXPECT_EQ(p->ir.ir_error, ERROR_READ_FAULT);
                EXPECT_EQ(p->ir.ir_fh, 0u);
                continue;
            }
            ASSERT_EQ(p->ir.ir_error, 0);
            EXPECT_EQ(p->ir.ir_pos, c.bAsks ? 10u : 0u);
            EXPECT_EQ(Handle(p->ir.ir_fh)->GetFileSize(), c.bAsks ? 10u : 0u);
            EXPECT_EQ(ReadReal("A.DAT"), c.bAsks ? "0123456789" : "");
            EXPECT_EQ(Close(p->ir.ir_fh).ir_error, 0);
        }
    }
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    ExpectAllGiven();
}

// The facts of an item the driver already holds open come from its real file, not the client.
TEST_F(OpenTest, SecondOpenOfAnOpenFileLooksAtTheRealFile)
{
    WriteReal("A.DAT", "0123456789");
    DWORD dwFirst = OpenExisting();
    size_t nBefore = Docs().CommandCount();
    std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\a.txt", ACTION_OPENEXISTING);
    EXPECT_EQ(p->ir.ir_error, 0);
    EXPECT_EQ(p->ir.ir_pos, 10u);
    EXPECT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_OPENFILE});
    EXPECT_EQ(Close(p->ir.ir_fh).ir_error, 0);
    EXPECT_EQ(Close(dwFirst).ir_error, 0);
    ExpectAllGiven();
}

} // namespace
