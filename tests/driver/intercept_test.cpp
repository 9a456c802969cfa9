// Interception: which requests the driver claims (by path, by its own handles, never the
// swapper's, never flush or disk information), the full and relative paths it computes, what the
// hook passes on and returns, commit and locks claimed without work, handles of a folder that is
// gone, paths too long to convert, and the trace, failure and dump lines.
#include "InterceptFixture.h"

namespace
{

class InterceptTest : public DriverTest
{
};

TEST_F(InterceptTest, ResolutionByPathAndByHandle)
{
    StartClient(u"C:\\DOCS");
    // Registered in the form a request without a drive letter converts to.
    StartClient(u"\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    CDriveInfo* pNoDrive = Record(u"\\DOCS");
    ASSERT_NE(pDocs, nullptr);
    ASSERT_NE(pNoDrive, nullptr);
    CFileHandle* pHandle = MakeHandle(pDocs);

    struct Case
    {
        const char* name;
        int nFunction;
        int nDrive;
        std::vector<std::u16string> elements;
        DWORD dwHandle;
        WORD wOptions;
        bool bClaimed;
        CDriveInfo* pRecord;     // the record the request holds afterwards
        const char16_t* wszPath; // full path, or null when it must not have been converted
        const char16_t* wszRelative;
    };
    const DWORD dwOurs = (DWORD) pHandle;
    const Case cases[] = {
        {"a file in the folder",
         IFSFN_OPEN,
         3,
         {u"DOCS", u"A.TXT"},
         0,
         0,
         true,
         pDocs,
         u"C:\\DOCS\\A.TXT",
         u"A.TXT"},
        // The folder itself is the real file system's.
        {"the folder itself", IFSFN_FILEATTRIB, 3, {u"DOCS"}, 0, 0, false, pDocs, u"C:\\DOCS", u""},
        // A sibling whose name begins with the folder's is an ordinary folder: claimed, its items
        // would reach the client as "\A.TXT", which names nothing there, and the folder would be
        // unusable while the other is served.
        {"a sibling sharing the prefix",
         IFSFN_DELETE,
         3,
         {u"DOCSX", u"A.TXT"},
         0,
         0,
         false,
         nullptr,
         u"C:\\DOCSX\\A.TXT",
         nullptr},
        {"another folder",
         IFSFN_OPEN,
         3,
         {u"PICS", u"A.TXT"},
         0,
         0,
         false,
         nullptr,
         u"C:\\PICS\\A.TXT",
         nullptr},
        {"another drive",
         IFSFN_OPEN,
         4,
         {u"DOCS", u"A.TXT"},
         0,
         0,
         false,
         nullptr,
         u"D:\\DOCS\\A.TXT",
         nullptr},
        {"no drive letter",
         IFSFN_FINDOPEN,
         255,
         {u"DOCS", u"A.TXT"},
         0,
         0,
         true,
         pNoDrive,
         u"\\DOCS\\A.TXT",
         u"A.TXT"},
        {"the root", IFSFN_DIR, 3, {}, 0, 0, false, nullptr, u"C:", nullptr},
        {"flush names a path but is never ours",
         IFSFN_FLUSH,
         3,
         {u"DOCS", u"A.TXT"},
         0,
         0,
         false,
         nullptr,
         nullptr,
         nullptr},
        {"disk information likewise",
         IFSFN_GETDISKINFO,
         3,
         {u"DOCS", u"A.TXT"},
         0,
         0,
         false,
         nullptr,
         nullptr,
         nullptr},
        // The handle decides; the path (here another folder's) is never converted.
        {"a read on our handle",
         IFSFN_READ,
         3,
         {u"PICS", u"B.TXT"},
         dwOurs,
         0,
         true,
         pDocs,
         nullptr,
         nullptr},
        {"a seek on our handle", IFSFN_SEEK, 3, {}, dwOurs, 0, true, pDocs, nullptr, nullptr},
        {"a read on another handle",
         IFSFN_READ,
         3,
         {u"DOCS", u"A.TXT"},
         0x1234,
         0,
         false,
         nullptr,
         nullptr,
         nullptr},
        {"a read without a handle", IFSFN_READ, 3, {}, 0, 0, false, nullptr, nullptr, nullptr},
        // The path rule does not look at handles, even ours.
        {"an open carrying our handle",
         IFSFN_OPEN,
         3,
         {u"PICS", u"A.TXT"},
         dwOurs,
         0,
         false,
         nullptr,
         u"C:\\PICS\\A.TXT",
         nullptr},
        {"the swapper on our handle",
         IFSFN_READ,
         3,
         {},
         dwOurs,
         R0_SWAPPER_CALL,
         false,
         nullptr,
         nullptr,
         nullptr},
        {"the swapper in the folder",
         IFSFN_OPEN,
         3,
         {u"DOCS", u"A.TXT"},
         0,
         R0_SWAPPER_CALL,
         false,
         nullptr,
         nullptr,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestPath path = TestPath::FromElements(c.nDrive, c.elements);
        ioreq ir = Request(path.Get(), c.dwHandle);
        ir.ir_options = c.wOptions;
        M().ClearConsole();
        {
            CFSRequest request(c.nDrive, IFS_RESFLAG_LOCAL, c.nFunction, &ir);
            EXPECT_EQ(g_W32IO.ResolveRequest(&request) != FALSE, c.bClaimed);
            EXPECT_EQ(request.IsAnswered(), FALSE);
            if (c.pRecord)
            {
                EXPECT_EQ(request.GetMonitoredInfo(), c.pRecord);
            }
            // The handle rule converts nothing; a path outside every folder is told so from its
            // parsed form, and its text is converted only when asked for.
            if (!c.wszPath || c.bClaimed)
            {
                EXPECT_EQ(request.IsPathConverted() != FALSE, c.wszPath != nullptr);
            }
            if (c.wszPath)
            {
                EXPECT_EQ(std::u16string(RequestPathText(request.GetPath(TRUE))), c.wszPath);
            }
            if (c.wszRelative)
            {
                EXPECT_EQ(std::u16string(RequestPathText(request.GetRelativePath())),
                          c.wszRelative);
            }
            // Claimed requests, and only they, are traced.
            std::string trace =
                "Thread " + Hex(Self(), false) + ":  IFS: Call " + std::to_string(c.nFunction);
            EXPECT_EQ(Console().find(trace) != std::string::npos, c.bClaimed) << Console();
            // Asking again changes nothing and traces nothing more.
            std::string before = Console();
            EXPECT_EQ(g_W32IO.ResolveRequest(&request) != FALSE, c.bClaimed);
            EXPECT_EQ(Console(), before);
        }
        EXPECT_EQ(ir.ir_error, 0x7777) << "resolution must not answer these requests";
    }

    // The handle learnt the relative path of the request that carried it.
    {
        TestPath path = TestPath::FromElements(3, {u"DOCS", u"SUB", u"C.TXT"});
        ioreq ir = Request(path.Get(), dwOurs);
        CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_FILEATTRIB, &ir);
        ASSERT_TRUE(g_W32IO.ResolveRequest(&request));
        EXPECT_EQ(std::u16string(pHandle->GetRelativePath()), u"SUB\\C.TXT");
    }

    EXPECT_TRUE(g_W32IO.m_FileHandles.RemoveFileHandle(pHandle));
    m_clients.clear();
    ExpectBaseline();
}

// The test on the parsed path that spares a request outside every folder its conversion must
// never rule out a path that the conversion would put under a folder: it says no only for plain
// characters that differ from the folder's, or a path that ends before the folder's does.
TEST_F(InterceptTest, TheQuickTestOnTheParsedPathNeverRulesOutAServedPath)
{
    StartClient(u"C:\\DOCS");
    StartClient(u"D:\\A_B");
    struct Case
    {
        const char* name;
        int nDrive;
        std::vector<std::u16string> elements;
        bool bMay;
    };
    const Case cases[] = {
        {"in the folder", 3, {u"DOCS", u"A.TXT"}, true},
        {"the folder itself", 3, {u"DOCS"}, true},
        // The match is on characters, as the registry's own.
        {"a longer name", 3, {u"DOCSX", u"A.TXT"}, true},
        {"another folder", 3, {u"PICS", u"A.TXT"}, false},
        {"a shorter name", 3, {u"DOC"}, false},
        {"the root", 3, {}, false},
        {"another drive", 4, {u"DOCS", u"A.TXT"}, false},
        {"no drive letter", 255, {u"SERVER", u"DOCS"}, false},
        // A character outside plain ASCII is left to the conversion.
        {"a character of the code page", 3, {u"D\u00D6CS"}, true},
        // It would become "_", the very character of D:\A_B.
        {"an unmappable character", 4, {u"A\u4E2DB", u"X"}, true},
        {"a control character", 3, {u"D\u0001"}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestPath path = TestPath::FromElements(c.nDrive, c.elements);
        EXPECT_EQ(g_W32IO.MayBeUnderMonitoredPath(c.nDrive, path.Get()) != FALSE, c.bMay);
        // Where it says no, the conversion finds no folder either.
        ioreq ir = Request(path.Get());
        CFSRequest request(c.nDrive, IFS_RESFLAG_LOCAL, IFSFN_FILEATTRIB, &ir);
        CDriveInfo* pInfo = g_W32IO.FindMonitoredInfoByPath(RequestPathText(request.GetPath(TRUE)));
        if (!c.bMay)
        {
            EXPECT_EQ(pInfo, nullptr);
        }
        if (pInfo)
            pInfo->Release();
    }
    m_clients.clear();
    ExpectBaseline();
}

// Most requests are ruled out by a key of their drive and first character alone, which follows
// the registry as folders come and go; a folder without such a key (a drive's root, here E:) may
// hold requests of every key, which are then left to the full test.
TEST_F(InterceptTest, TheQuickTestFollowsTheFoldersAsTheyComeAndGo)
{
    auto may = [](int nDrive, std::vector<std::u16string> elements)
    {
        TestPath path = TestPath::FromElements(nDrive, elements);
        return g_W32IO.MayBeUnderMonitoredPath(nDrive, path.Get()) != FALSE;
    };
    EXPECT_FALSE(may(3, {u"DOCS", u"A.TXT"})) << "no folder registered";
    StartClient(u"C:\\DOCS");
    EXPECT_TRUE(may(3, {u"DOCS", u"A.TXT"}));
    EXPECT_FALSE(may(3, {u"PICS", u"A.TXT"}));
    EXPECT_FALSE(may(5, {u"PICS", u"A.TXT"}));
    // An empty first element puts a separator where the key's character would be.
    EXPECT_FALSE(may(3, {u"", u"DOCS"}));

    StartClient(u"E:");
    EXPECT_TRUE(may(5, {u"PICS", u"A.TXT"})) << "under the root of E:";
    EXPECT_TRUE(may(5, {}));
    EXPECT_FALSE(may(3, {u"PICS", u"A.TXT"})) << "left to the full test, which rules it out";

    // E: goes: its requests are ruled out by the key again; C:\DOCS stays.
    m_clients.pop_back();
    EXPECT_FALSE(may(5, {u"PICS", u"A.TXT"}));
    EXPECT_TRUE(may(3, {u"DOCS", u"A.TXT"}));
    m_clients.clear();
    EXPECT_FALSE(may(3, {u"DOCS", u"A.TXT"})) << "every folder gone";
    ExpectBaseline();
}

TEST_F(InterceptTest, SecondPathOfARenameIsRelativeToTheFirstPathsFolder)
{
    StartClient(u"C:\\DOCS");
    TestPath from = TestPath::Parse(u"C:\\DOCS\\OLD.TXT");
    TestPath to = TestPath::Parse(u"C:\\DOCS\\SUB\\NEW.TXT");
    ioreq ir = Request(from.Get());
    ir.ir_aux1 = to.Get();
    CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_RENAME, &ir);
    ASSERT_TRUE(g_W32IO.ResolveRequest(&request));
    EXPECT_EQ(std::u16string(RequestPathText(request.GetRelativePath())), u"OLD.TXT");
    EXPECT_EQ(std::u16string(RequestPathText(request.GetRelativePath2())), u"SUB\\NEW.TXT");
    EXPECT_EQ(std::u16string(RequestPathText(request.GetPath(FALSE))), u"C:\\DOCS\\SUB\\NEW.TXT");
    // The second path's relative path has replaced the first's.
    EXPECT_EQ(std::u16string(RequestPathText(request.GetRelativePath())), u"SUB\\NEW.TXT");
}

TEST_F(InterceptTest, PassedOnWithTheSixArgumentsAndThePreviousResultUnchanged)
{
    StartClient(u"C:\\DOCS");
    BelowHook::Swallow() = true;
    pIFSFunc pfnSentinel = reinterpret_cast<pIFSFunc>(0x00C0FFEE);

    struct Case
    {
        const char* name;
        int nFunction;
        std::u16string path;
        DWORD dwHandle;
    };
    const Case cases[] = {
        {"a read on a handle nobody here opened", IFSFN_READ, u"", 0x4321},
        {"an open outside every folder", IFSFN_OPEN, u"C:\\PICS\\A.TXT", 0},
        {"the folder itself", IFSFN_FILEATTRIB, u"C:\\DOCS", 0},
        // These three name a monitored path and still go on.
        {"a search", IFSFN_SEARCH, u"C:\\DOCS\\A.TXT", 0},
        {"a flush", IFSFN_FLUSH, u"C:\\DOCS\\A.TXT", 0},
        {"disk information", IFSFN_GETDISKINFO, u"C:\\DOCS\\A.TXT", 0},
        {"a function without a handler", IFSFN_QUERY, u"C:\\DOCS\\A.TXT", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestPath path = c.path.empty() ? TestPath::FromElements(3, {}) : TestPath::Parse(c.path);
        ioreq ir = Request(path.Get(), c.dwHandle);
        BelowHook::Calls().clear();
        M().ClearConsole();
        int nResult = FileSystemApiHook(pfnSentinel, c.nFunction, 3, 0x10, 0x77, &ir);
        EXPECT_EQ(nResult, BelowHook::MARK);
        ASSERT_EQ(BelowHook::Calls().size(), 1u);
        const BelowHook::Call& call = BelowHook::Calls()[0];
        EXPECT_EQ(call.pfnFSD, pfnSentinel);
        EXPECT_EQ(call.nFunction, c.nFunction);
        EXPECT_EQ(call.nDrive, 3);
        EXPECT_EQ(call.nResFlags, 0x10);
        EXPECT_EQ(call.nCodePage, 0x77);
        EXPECT_EQ(call.pir, &ir);
        // Every request has ir_error cleared, also one that goes on.
        EXPECT_EQ(ir.ir_error, 0);
        EXPECT_EQ(Console(), "");
    }
}

TEST_F(InterceptTest, NumbersWithoutAnEntryAreReportedAndPassedOn)
{
    StartClient(u"C:\\DOCS");
    for (int nFunction : {4, 9, 20, 29, 46, 200, -1})
    {
        SCOPED_TRACE(nFunction);
        TestPath path = TestPath::Parse(u"C:\\DOCS\\A.TXT");
        ioreq ir = Request(path.Get());
        BelowHook::Calls().clear();
        M().ClearConsole();
        Submit(nFunction, 3, ir);
        EXPECT_TRUE(ReachedBelow(nFunction));
        EXPECT_EQ(Console(), Report("0"));
    }
}

TEST_F(InterceptTest, FunctionNames)
{
    const std::pair<int, const char*> names[] = {
        {0, "Read"},        {1, "Write"},        {2, "Findnext"},      {3, "Fcnnext"},
        {10, "Seek"},       {11, "Close"},       {12, "Commit"},       {13, "Filelocks"},
        {14, "Filetimes"},  {15, "Piperequest"}, {16, "Handleinfo"},   {17, "Enumhandle"},
        {18, "Findclose"},  {19, "Fcnclose"},    {30, "Connect"},      {31, "Delete"},
        {32, "Dir"},        {33, "Fileattrib"},  {34, "Flush"},        {35, "Getdiskinfo"},
        {36, "Open"},       {37, "Rename"},      {38, "Search"},       {39, "Query"},
        {40, "Disconnect"}, {41, "Uncpipereq"},  {42, "Ioctl16drive"}, {43, "Getdiskparms"},
        {44, "Findopen"},   {45, "Dasdio"},      {7, "Unknown"},       {46, "Unknown"},
        {-1, "Unknown"},    {20, "Unknown"},
    };
    for (const auto& name : names)
        EXPECT_STREQ(GetIFSFunctionName(name.first), name.second) << name.first;
}

// The trace line is made without the general formatter, so it is held against what DebugPrint
// prints for the same format and arguments: every function number's name, the extreme thread
// handles and function numbers, and the drive letters (a request without one is drive 255).
TEST_F(InterceptTest, TraceLineIsTheOneDebugPrintWouldPrint)
{
    std::vector<int> functions;
    for (int nFunction = -1; nFunction <= IFSFN_DASDIO + 1; nFunction++)
        functions.push_back(nFunction);
    functions.push_back(0x7FFFFFFF);
    functions.push_back((int) 0x80000000);
    const DWORD threads[] = {0, 0x9, 0xA, 0x10, 0xABCDEF01, 0xFFFFFFFF, (DWORD) Self()};
    const int drives[] = {1, 3, 26, REQUEST_DRIVE_NONE, 0};
    for (DWORD dwThread : threads)
        for (int nFunction : functions)
            for (int nDrive : drives)
            {
                SCOPED_TRACE(Hex(dwThread) + " " + std::to_string(nFunction) + " " +
                             std::to_string(nDrive));
                M().ClearConsole();
                DebugPrint("Thread %lx:  IFS: Call %d (%s)\tDrive: %c:\n", dwThread, nFunction,
                           GetIFSFunctionName(nFunction), nDrive + 64);
                char szLine[TRACE_LINE_SIZE + 8];
                std::memset(szLine, 0x55, sizeof(szLine));
                W32IO::FormatTraceLine(szLine, dwThread, nFunction, nDrive);
                EXPECT_EQ(std::string(szLine), M().Console());
                // Within its buffer: nothing beyond it written.
                EXPECT_LT(std::strlen(szLine), (size_t) TRACE_LINE_SIZE);
                EXPECT_EQ(szLine[TRACE_LINE_SIZE], 0x55);
            }

    // A claimed request prints it once, on its own thread, for its function and drive.
    StartClient(u"C:\\DOCS");
    TestPath path = TestPath::Parse(u"C:\\DOCS\\A.TXT");
    ioreq ir = Request(path.Get(), 0);
    CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_FILEATTRIB, &ir);
    M().ClearConsole();
    ASSERT_TRUE(g_W32IO.ResolveRequest(&request));
    EXPECT_EQ(Console(),
              "Thread " + Hex(Self(), false) + ":  IFS: Call 33 (Fileattrib)\tDrive: C:\n\n\r");

    // A thread's line is made once and kept while its requests ask for the same one: a request
    // of another function or drive prints its own line, and the first line comes back after it.
    const struct
    {
        int nFunction;
        int nDrive;
        const char* pszLine;
    } sequence[] = {
        {IFSFN_FILEATTRIB, 3, "Call 33 (Fileattrib)\tDrive: C:"},
        {IFSFN_DELETE, 3, "Call 31 (Delete)\tDrive: C:"},
        {IFSFN_DELETE, 3, "Call 31 (Delete)\tDrive: C:"},
        {IFSFN_DELETE, 4, "Call 31 (Delete)\tDrive: D:"},
        {IFSFN_READ, 4, "Call 0 (Read)\tDrive: D:"},
        {IFSFN_FILEATTRIB, 3, "Call 33 (Fileattrib)\tDrive: C:"},
    };
    M().ClearConsole();
    std::string strExpected;
    for (const auto& step : sequence)
    {
        ioreq irStep = Request(path.Get(), 0);
        CFSRequest stepRequest(step.nDrive, IFS_RESFLAG_LOCAL, step.nFunction, &irStep);
        g_W32IO.TraceRequest(&stepRequest);
        strExpected += "Thread " + Hex(Self(), false) + ":  IFS: " + step.pszLine + "\n\n\r";
    }
    EXPECT_EQ(Console(), strExpected);
}

TEST_F(InterceptTest, CommitAndLocksOnOurHandleAreClaimedWithoutWork)
{
    StartClient(u"C:\\DOCS");
    CFileHandle* pHandle = MakeHandle(Record(u"C:\\DOCS"));
    for (int nFunction : {IFSFN_COMMIT, IFSFN_FILELOCKS})
    {
        SCOPED_TRACE(nFunction);
        ioreq ours = Request(nullptr, (DWORD) pHandle);
        BelowHook::Calls().clear();
        M().ClearConsole();
        EXPECT_EQ(FileSystemApiHook(nullptr, nFunction, 3, IFS_RESFLAG_LOCAL, 0, &ours), 0);
        EXPECT_EQ(ours.ir_error, 0);
        EXPECT_TRUE(BelowHook::Calls().empty());
        EXPECT_EQ(ours.ir_pos, 4242u);
        // A served request that succeeded prints the trace line and no failure line.
        std::string trace = "Thread " + Hex(Self(), false) + ":  IFS: Call " +
                            std::to_string(nFunction) + " (" + GetIFSFunctionName(nFunction) +
                            ")\tDrive: C:\n\n\r";
        EXPECT_EQ(Console(), trace);

        ioreq other = Request(nullptr, 0x4321);
        BelowHook::Swallow() = true;
        EXPECT_EQ(FileSystemApiHook(nullptr, nFunction, 3, IFS_RESFLAG_LOCAL, 0, &other),
                  BelowHook::MARK);
        BelowHook::Swallow() = false;
        EXPECT_TRUE(ReachedBelow(nFunction));
    }
    EXPECT_TRUE(g_W32IO.m_FileHandles.RemoveFileHandle(pHandle));
}

// Reads and writes of the swapper are never ours, even on our handle: they go on below, traced
// by nothing and unchanged, as the resolution tells them apart.
TEST_F(InterceptTest, TheSwappersReadsAndWritesOnOurHandleGoOn)
{
    StartClient(u"C:\\DOCS");
    CFileHandle* pHandle = MakeHandle(Record(u"C:\\DOCS"));
    for (int nFunction : {IFSFN_READ, IFSFN_WRITE})
    {
        SCOPED_TRACE(nFunction);
        ioreq ir = Request(nullptr, (DWORD) pHandle);
        ir.ir_options = R0_SWAPPER_CALL;
        ir.ir_length = 16;
        BelowHook::Calls().clear();
        M().ClearConsole();
        BelowHook::Swallow() = true;
        EXPECT_EQ(FileSystemApiHook(nullptr, nFunction, 3, IFS_RESFLAG_LOCAL, 0, &ir),
                  BelowHook::MARK);
        BelowHook::Swallow() = false;
        EXPECT_TRUE(ReachedBelow(nFunction));
        EXPECT_EQ(ir.ir_pos, 4242u);
        EXPECT_EQ(ir.ir_length, 16u);
        EXPECT_EQ(Console(), "");
    }
    EXPECT_TRUE(g_W32IO.m_FileHandles.RemoveFileHandle(pHandle));
}

TEST_F(InterceptTest, HandlesOfAnUnregisteredFolderAreRefusedOrFreed)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    // A second folder keeps the hook installed once DOCS is gone.
    StartClient(u"C:\\PICS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    CFileHandle* pCommitted = MakeHandle(pDocs);
    CFileHandle* pClosed = MakeHandle(pDocs);
    CFileHandle* pFindClosed = MakeHandle(pDocs);
    ASSERT_EQ(docs.Stop(), 0u);
    ASSERT_EQ(Record(u"C:\\DOCS"), nullptr);

    BelowHook::Calls().clear();
    M().ClearConsole();
    for (int nFunction : {IFSFN_COMMIT, IFSFN_FILELOCKS, IFSFN_READ, IFSFN_WRITE, IFSFN_SEEK,
                          IFSFN_FILETIMES, IFSFN_FINDNEXT})
    {
        SCOPED_TRACE(nFunction);
        ioreq ir = Request(nullptr, (DWORD) pCommitted);
        EXPECT_EQ(FileSystemApiHook(nullptr, nFunction, 3, IFS_RESFLAG_LOCAL, 0, &ir), 0);
        EXPECT_EQ(ir.ir_error, ERROR_NOT_READY);
    }
    EXPECT_TRUE(BelowHook::Calls().empty());
    EXPECT_TRUE(
        ConsoleHas("Thread " + Hex(Self()) + ": I/O request failed.  Last error was 21.\n\n\r"));
    EXPECT_NE(Console().find(
                  Report("m_listMonitoredDrives.Find ( (CObject *) pMonitoredInfo, NULL) != NULL")),
              std::string::npos);
    EXPECT_TRUE(g_W32IO.m_FileHandles.Holds((DWORD) pCommitted));

    // Nothing would ever free these handles otherwise: closing them succeeds and frees them.
    ioreq close = Request(nullptr, (DWORD) pClosed);
    EXPECT_EQ(FileSystemApiHook(nullptr, IFSFN_CLOSE, 3, IFS_RESFLAG_LOCAL, 0, &close), 0);
    EXPECT_EQ(close.ir_error, 0);
    EXPECT_FALSE(g_W32IO.m_FileHandles.Holds((DWORD) pClosed));
    ioreq findClose = Request(nullptr, (DWORD) pFindClosed);
    EXPECT_EQ(FileSystemApiHook(nullptr, IFSFN_FINDCLOSE, 3, IFS_RESFLAG_LOCAL, 0, &findClose), 0);
    EXPECT_EQ(findClose.ir_error, 0);
    EXPECT_FALSE(g_W32IO.m_FileHandles.Holds((DWORD) pFindClosed));
    EXPECT_TRUE(BelowHook::Calls().empty());

    // The last handle lets go of the record: everything the folder held is given back.
    EXPECT_TRUE(g_W32IO.m_FileHandles.RemoveFileHandle(pCommitted));
    m_clients.clear();
    ExpectBaseline();
}

TEST_F(InterceptTest, TheHookStaysUntilTheLastHandleOfAnUnregisteredFolderIsClosed)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    CFileHandle* pOpen = MakeHandle(Record(u"C:\\DOCS"));
    ASSERT_EQ(docs.Stop(), 0u);

    // The last path is gone but a handle of it is still open: without the hook its close would
    // never reach the driver, and the handle and its record would stay until the system stops.
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    EXPECT_FALSE(M().UnloadVxD("QUILLDRV"));

    ioreq close = Request(nullptr, (DWORD) pOpen);
    Submit(IFSFN_CLOSE, 3, close);
    EXPECT_EQ(close.ir_error, 0);
    EXPECT_FALSE(ReachedBelow(IFSFN_CLOSE));
    EXPECT_FALSE(g_W32IO.m_FileHandles.Holds((DWORD) pOpen));
    EXPECT_FALSE(g_W32IO.IsHookInstalled());

    // With the hook gone, requests go straight on again, and the driver may leave.
    BelowHook::Calls().clear();
    ioreq read = Request(nullptr, (DWORD) pOpen);
    Submit(IFSFN_READ, 3, read);
    EXPECT_TRUE(ReachedBelow(IFSFN_READ));
    m_clients.clear();
    ExpectBaseline();
    EXPECT_TRUE(M().UnloadVxD("QUILLDRV"));
}

TEST_F(InterceptTest, PathsTooLongToConvertAreNeverServedFromACut)
{
    StartClient(u"C:\\DOCS");
    // 254 ANSI bytes fit behind "C:": "\DOCS" and "\" with a name of 248 characters fit exactly,
    // one more does not (the machine takes paths of up to 259 characters).
    struct Case
    {
        const char* name;
        std::u16string path;
        bool bClaimed;
        bool bAnswered;
    };
    const Case cases[] = {
        {"fits exactly", u"C:\\DOCS\\" + std::u16string(248, u'N'), true, false},
        {"one byte over", u"C:\\DOCS\\" + std::u16string(249, u'N'), true, true},
        {"deep and long",
         u"C:\\DOCS\\" + std::u16string(120, u'D') + u"\\" + std::u16string(130, u'F'), true, true},
        // Outside every folder the request is the file system's, however long.
        {"long outside", u"C:\\PICS\\" + std::u16string(249, u'N'), false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestPath path = TestPath::Parse(c.path);
        ioreq ir = Request(path.Get());
        CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_OPEN, &ir);
        EXPECT_EQ(g_W32IO.ResolveRequest(&request) != FALSE, c.bClaimed);
        EXPECT_EQ(request.IsAnswered() != FALSE, c.bAnswered);
        EXPECT_EQ(ir.ir_error, c.bAnswered ? ERROR_FILENAME_EXCED_RANGE : 0x7777);
        if (c.bClaimed && !c.bAnswered)
        {
            EXPECT_EQ(std::u16string(RequestPathText(request.GetRelativePath())), c.path.substr(8));
        }
        // The context keeps the cut text for the trace, never more than fits.
        EXPECT_EQ(request.GetPath(TRUE).GetLength(), std::min<size_t>(c.path.size(), 256));
        EXPECT_EQ(request.IsPathTruncated(TRUE) != FALSE, c.path.size() > 256);
    }

    // Through the hook: answered here, never reaching the file system, with the failure line.
    BelowHook::Calls().clear();
    M().ClearConsole();
    TestPath path = TestPath::Parse(u"C:\\DOCS\\" + std::u16string(249, u'N'));
    ioreq ir = Request(path.Get());
    EXPECT_EQ(FileSystemApiHook(nullptr, IFSFN_OPEN, 3, IFS_RESFLAG_LOCAL, 0, &ir), 0);
    EXPECT_EQ(ir.ir_error, ERROR_FILENAME_EXCED_RANGE);
    EXPECT_TRUE(BelowHook::Calls().empty());
    EXPECT_TRUE(
        ConsoleHas("Thread " + Hex(Self()) + ": I/O request failed.  Last error was 206.\n\n\r"));
}

TEST_F(InterceptTest, APathLostToExhaustedMemoryIsRefusedNotPassedOn)
{
    // Without its path nobody can tell whether the request is a folder's: it is refused rather
    // than handed to the file system that does not hold the folder's items.
    StartClient(u"C:\\DOCS");
    TestPath path = TestPath::Parse(u"C:\\DOCS\\A.TXT");
    ioreq ir = Request(path.Get());
    BelowHook::Calls().clear();
    M().FailNthAllocation(1);
    EXPECT_EQ(FileSystemApiHook(nullptr, IFSFN_OPEN, 3, IFS_RESFLAG_LOCAL, 0, &ir), 0);
    M().ClearAllocationFaults();
    EXPECT_EQ(ir.ir_error, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(BelowHook::Calls().empty());

    // With memory back, the same request is resolved as usual.
    CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_OPEN, &ir);
    EXPECT_TRUE(g_W32IO.ResolveRequest(&request));
    EXPECT_FALSE(request.IsAnswered());
}

TEST_F(InterceptTest, DumpLines)
{
    StartClient(u"C:\\DOCS");
    TestPath path = TestPath::Parse(u"C:\\DOCS\\A.TXT");
    ioreq ir = Request(path.Get(), 0xABCD);
    CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_OPEN, &ir);
    M().ClearConsole();
    EXPECT_TRUE(g_W32IO.DumpRequest(&request));
    EXPECT_EQ(Console(), "\nCurrent thread handle: " + Hex(Self()) +
                             "\n\rSystem File Number for file handle: 291\n\r"
                             "Unicode pathname: C:\\DOCS\\A.TXT\n\r"
                             "File or find handle: ABCD\n\r"
                             "File position: 4242\n\n\r");
}

} // namespace
