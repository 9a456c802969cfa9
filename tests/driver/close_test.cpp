// Closing the driver's handles: the close command with its state handle, the real file closed
// before the client sees the command, a close the client refuses, one that cannot be sent, a
// handle that is not the driver's, and the end of a search.
#include "OpenFixture.h"

#include "win32/win32.h"

#include <thread>

namespace
{

class CloseTest : public ServedFileTest
{
};

TEST_F(CloseTest, FileAndDirectory)
{
    struct Case
    {
        const char* name;
        bool bDirectory;
        DWORD dwState;
    };
    for (const Case& c : {Case{"file", false, STATE}, Case{"directory", true, 0}})
    {
        SCOPED_TRACE(c.name);
        WriteReal("A.DAT", "0123456789");
        AnswerInfo(0, c.bDirectory, c.bDirectory ? 0x10 : 0x20, 10);
        std::unique_ptr<PathRequest> p =
            Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING, ACCESS_READWRITE,
                 c.bDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
        ASSERT_EQ(p->ir.ir_error, 0);
        DWORD dwHandle = p->ir.ir_fh;
        EXPECT_EQ(M().Ifs().OpenFileCount(), c.bDirectory ? 0u : 1u);

        unsigned nOpenWhenSeen = 99;
        Docs().SetAnswer(FSCMD_CLOSE, 0,
                         [&](FSCOMMAND&) { nOpenWhenSeen = M().Ifs().OpenFileCount(); });
        M().ClearConsole();
        size_t nBefore = Docs().CommandCount();
        ioreq ir = Close(dwHandle);
        EXPECT_EQ(ir.ir_error, 0);
        ASSERT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_CLOSE});
        FSCOMMAND close = LastCommand();
        EXPECT_EQ(close.Close.wOne, 1);
        EXPECT_EQ(close.Close.dwStateHandle, c.dwState);
        // No path travels with a close.
        for (size_t i = 24; i < 600; i++)
            ASSERT_EQ(close.abRaw[i], 0) << i;
        EXPECT_EQ(nOpenWhenSeen, 0u);
        EXPECT_FALSE(Registered(dwHandle));
        EXPECT_TRUE(ConsoleHas("Closing file handle " + Hex(dwHandle) + " with state handle " +
                               std::to_string(c.dwState) + "\n\n\r"));
        EXPECT_FALSE(ReachedBelow(IFSFN_CLOSE));
    }
    ExpectAllGiven();
}

TEST_F(CloseTest, RefusedOrUnsentCloseKeepsTheHandle)
{
    WriteReal("A.DAT", "0123456789");
    DWORD dwHandle = OpenExisting();

    // Refused: the caller sees success, the handle stays, its real file is closed all the same.
    Docs().SetAnswer(FSCMD_CLOSE, 5);
    ioreq ir = Close(dwHandle);
    EXPECT_EQ(ir.ir_error, 0);
    EXPECT_TRUE(Registered(dwHandle));
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    // The handle still serves: its real file opens again on the next read.
    std::string data;
    EXPECT_EQ(Read(dwHandle, 0, 4, &data).ir_error, 0);
    EXPECT_EQ(data, "0123");

    // Not sent: from the client's own thread.
    M().ClearConsole();
    Docs().RunOnClientThread([&] { ir = Close(dwHandle); });
    EXPECT_EQ(ir.ir_error, ERROR_NOT_READY);
    EXPECT_TRUE(Registered(dwHandle));
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    EXPECT_NE(Console().find(Report("0") + "Failed to call Quillbox to close a file.\n\n\r"),
              std::string::npos);

    Docs().SetAnswer(FSCMD_CLOSE, 0);
    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    EXPECT_FALSE(Registered(dwHandle));
    ExpectAllGiven();
}

// A real file that will not close is not forgotten: the program's close gets the error, the
// client is not told (its item is still open), and the handle keeps its ring-0 file so that the
// next close of the same handle closes it, or the end of the folder frees it.
TEST_F(CloseTest, FailedRing0CloseIsReportedAndRetried)
{
    WriteReal("A.DAT", "0123456789");
    for (bool bUnregisterFirst : {false, true})
    {
        SCOPED_TRACE(bUnregisterFirst ? "the folder ends before the retry" : "closed again");
        DWORD dwHandle = OpenExisting();
        ASSERT_EQ(M().Ifs().OpenFileCount(), 1u);

        M().Ifs().FailNthRing0Call(machine::Ring0Kind::Close, 1, ERROR_WRITE_FAULT);
        size_t nBefore = Docs().CommandCount();
        ioreq ir = Close(dwHandle);
        EXPECT_EQ(ir.ir_error, ERROR_WRITE_FAULT);
        EXPECT_EQ(CommandsSince(nBefore), std::vector<DWORD>{}) << "the client heard of a close";
        EXPECT_TRUE(Registered(dwHandle));
        EXPECT_EQ(M().Ifs().OpenFileCount(), 1u);

        if (bUnregisterFirst)
        {
            // The close of a handle whose folder is gone frees it, real file and all.
            m_clients.clear();
            EXPECT_EQ(Close(dwHandle).ir_error, 0);
        }
        else
        {
            EXPECT_EQ(Close(dwHandle).ir_error, 0);
            ASSERT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_CLOSE});
            EXPECT_EQ(LastCommand().Close.dwStateHandle, STATE);
        }
        EXPECT_FALSE(Registered(dwHandle));
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    }
    ExpectAllGiven();
}

// A program whose close failed has no handle left to close again with; its end frees the file.
TEST_F(CloseTest, FailedRing0CloseIsFreedWhenTheProgramEnds)
{
    WriteReal("A.DAT", "0123456789");
    machine::Process* pEditor = M().CreateProcess("editor");
    size_t nBefore = Docs().CommandCount();
    std::thread(
        [&]
        {
            M().BindThread(pEditor);
            HANDLE hFile = CreateFileW(u"C:\\DOCS\\A.TXT", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
            M().Ifs().FailNthRing0Call(machine::Ring0Kind::Close, 1, ERROR_WRITE_FAULT);
            SetLastError(0);
            EXPECT_FALSE(CloseHandle(hFile));
            EXPECT_EQ(GetLastError(), (DWORD) ERROR_WRITE_FAULT);
            M().UnbindThread();
        })
        .join();
    EXPECT_EQ(M().Ifs().OpenFileCount(), 1u);
    EXPECT_FALSE(g_W32IO.m_FileHandles.IsEmpty());

    M().EndProcess(pEditor);
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    EXPECT_TRUE(g_W32IO.m_FileHandles.IsEmpty());
    std::vector<DWORD> commands = CommandsSince(nBefore);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), (DWORD) FSCMD_CLOSE);
    ExpectAllGiven();
}

TEST_F(CloseTest, ForeignHandleIsPassedOn)
{
    BelowHook::Swallow() = true;
    size_t nBefore = Docs().CommandCount();
    ioreq ir = OnHandle(0x00C0FFEE);
    Submit(IFSFN_CLOSE, 3, ir);
    EXPECT_TRUE(ReachedBelow(IFSFN_CLOSE));
    EXPECT_EQ(Docs().CommandCount(), nBefore);
    EXPECT_FALSE(ConsoleHas("Closing file handle"));
    ExpectAllGiven();
}

TEST_F(CloseTest, EndOfASearch)
{
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    ASSERT_NE(pDocs, nullptr);
    for (DWORD dwStatus : {5u, 0u})
    {
        SCOPED_TRACE(dwStatus);
        CFileHandle* pSearch = MakeHandle(pDocs);
        pSearch->SetHandleType(FINDFIRSTHANDLE);
        pSearch->SetStateHandle(31);
        Docs().SetAnswer(FSCMD_FINDCLOSE, dwStatus);
        size_t nBefore = Docs().CommandCount();

        ioreq ir = OnHandle((DWORD) pSearch);
        ir.ir_error = 0; // as the dispatcher leaves it
        CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_FINDCLOSE, &ir);
        ASSERT_TRUE(g_W32IO.ResolveRequest(&request));
        EXPECT_TRUE(g_W32IO.CloseFindContext(&request, pSearch));
        EXPECT_EQ(ir.ir_error, 0);
        ASSERT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_FINDCLOSE});
        EXPECT_EQ(LastCommand().Find.dwStateHandle, 31u);
        // A search the client will not end stays; one it ends is gone.
        EXPECT_EQ(Registered((DWORD) pSearch), dwStatus != 0);
        if (dwStatus != 0)
        {
            EXPECT_TRUE(g_W32IO.m_FileHandles.RemoveFileHandle(pSearch));
        }
    }

    // A search closed as if it were a file is still ended as a search.
    CFileHandle* pClosed = MakeHandle(pDocs);
    pClosed->SetHandleType(FINDFIRSTHANDLE);
    pClosed->SetStateHandle(32);
    size_t nBefore = Docs().CommandCount();
    EXPECT_EQ(Close((DWORD) pClosed).ir_error, 0);
    ASSERT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_FINDCLOSE});
    EXPECT_EQ(LastCommand().Find.dwStateHandle, 32u);
    EXPECT_FALSE(Registered((DWORD) pClosed));

    // Not sent: from the client's own thread.
    CFileHandle* pSearch = MakeHandle(pDocs);
    pSearch->SetHandleType(FINDFIRSTHANDLE);
    ioreq ir = OnHandle((DWORD) pSearch);
    ir.ir_error = 0;
    BOOL bSent = TRUE;
    Docs().RunOnClientThread(
        [&]
        {
            CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_FINDCLOSE, &ir);
            g_W32IO.ResolveRequest(&request);
            bSent = g_W32IO.CloseFindContext(&request, pSearch);
        });
    EXPECT_FALSE(bSent);
    EXPECT_EQ(ir.ir_error, ERROR_NOT_READY);
    EXPECT_TRUE(Registered((DWORD) pSearch));
    EXPECT_TRUE(g_W32IO.m_FileHandles.RemoveFileHandle(pSearch));
    ExpectAllGiven();
}

} // namespace
