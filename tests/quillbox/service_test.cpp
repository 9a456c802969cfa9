// The service thread against the real driver: registration from its own thread in Quillbox's
// process, commands served in its APC, parallel folders, refused folders, and a clean stop.
#include "QuillboxFixture.h"
#include "driver/QuillDevice.h"
#include "driver/w32io.h"
#include "machine/ifsmgr.h"
#include "quillbox/Service.h"

using namespace quillbox;

namespace
{

class QuillboxServiceTest : public QuillboxTest
{
protected:
    void SetUp() override
    {
        QuillboxTest::SetUp();
        M().InstallVxD(&QUILLDRV_DDB);
        ASSERT_TRUE(M().LoadVxD("QUILLDRV"));
        m_pProgram = M().CreateProcess("PROGRAM");
        TakeBaseline();
    }
    void TearDown() override
    {
        M().BindThread(m_pProcess);
        QuillboxTest::TearDown();
    }
    // The test thread acts as an ordinary program on the machine.
    void AsProgram() { M().BindThread(m_pProgram); }
    machine::Process* m_pProgram = nullptr;
};

} // namespace

TEST_F(QuillboxServiceTest, RegistersFromItsOwnThreadAndStopsCleanly)
{
    {
        CService service(*m_pStore, u"C:\\Docs\\Served", m_pProcess->id);
        ASSERT_EQ(service.Start(), 0u);
        EXPECT_TRUE(service.IsRunning());
        EXPECT_TRUE(ConsoleHas("Now monitoring file path C:\\DOCS\\SERVED."));
        // The folder itself is the file system's: it was made there.
        AsProgram();
        DWORD dwAttributes = GetFileAttributesW(u"C:\\DOCS\\SERVED");
        EXPECT_NE(dwAttributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
        M().BindThread(m_pProcess);
        EXPECT_EQ(service.Stop(), 0u);
        EXPECT_FALSE(service.IsRunning());
        EXPECT_TRUE(ConsoleHas("Now removing the monitored file path C:\\DOCS\\SERVED."));
        // A stopped service starts again.
        ASSERT_EQ(service.Start(), 0u);
    }
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    ExpectBaseline();
}

TEST_F(QuillboxServiceTest, RefusedFoldersEndTheThreadAndRegisterNothing)
{
    CService first(*m_pStore, u"C:\\DOCS", m_pProcess->id);
    ASSERT_EQ(first.Start(), 0u);
    struct Case
    {
        const char16_t* pszFolder;
        DWORD dwError;
    } cases[] = {
        {u"C:\\DOCS\\INNER", ERROR_FILE_EXISTS},  // under a served folder
        {u"C:\\DOCS\\..\\X", ERROR_INVALID_NAME}, // never followed
        {u"DOCS", ERROR_INVALID_NAME},            // not a full path
        {u"C:\\A|B", ERROR_INVALID_NAME},
        {u"C:\\QUILLBOX", ERROR_INVALID_PARAMETER}, // would hold the data files
        {u"C:\\QUILL", ERROR_INVALID_PARAMETER},    // the driver's prefix test would catch them
        {u"C:\\QUILLBOX\\DATA", ERROR_INVALID_PARAMETER},      // the data files themselves
        {u"C:\\QUILLBOX\\DATA\\SUB", ERROR_INVALID_PARAMETER}, // inside them
    };
    for (const auto& c : cases)
    {
        CService service(*m_pStore, c.pszFolder, m_pProcess->id);
        EXPECT_EQ(service.Start(), c.dwError) << Narrow(c.pszFolder);
        EXPECT_FALSE(service.IsRunning());
    }
    EXPECT_FALSE(MachineFileExists(u"C:\\X"));
    EXPECT_EQ(first.Stop(), 0u);
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
}

TEST_F(QuillboxServiceTest, ServesCommandsInItsApcAndAnswersWithNotify)
{
    CService docs(*m_pStore, u"C:\\DOCS", m_pProcess->id);
    CService mail(*m_pStore, u"C:\\MAIL", m_pProcess->id);
    ASSERT_EQ(docs.Start(), 0u);
    ASSERT_EQ(mail.Start(), 0u);
    MakeFile(u"Served report.txt", "served contents");

    AsProgram();
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(u"C:\\DOCS\\*.*", &fd);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Narrow(fd.cFileName), "Served report.txt");
    EXPECT_EQ(Narrow(fd.cAlternateFileName), "SERVED~1.TXT");
    EXPECT_EQ(fd.nFileSizeLow, 15u);
    EXPECT_FALSE(FindNextFileW(hFind, &fd));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(::FindClose(hFind));
    // The other folder is served by its own thread, from its own (empty) tree.
    EXPECT_EQ(FindFirstFileW(u"C:\\MAIL\\*.*", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_GE(docs.ServedCount(), 3u);
    EXPECT_GE(mail.ServedCount(), 1u);

    M().BindThread(m_pProcess);
    EXPECT_EQ(docs.Stop(), 0u);
    EXPECT_EQ(mail.Stop(), 0u);
    EXPECT_EQ(docs.Server().SearchCount(), 0u);
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    ExpectBaseline();
}

// An UnInit the driver refuses for a passing shortage (its record cannot be locked) is tried again
// while the thread stays at its post: the folder is not left registered by a service that is gone.
// One that keeps failing is reported through Stop, within a bounded time.
TEST_F(QuillboxServiceTest, RefusedUnInitIsTriedAgainThenReported)
{
    CService service(*m_pStore, u"C:\\DOCS", m_pProcess->id);
    ASSERT_EQ(service.Start(), 0u);
    M().FailNthPageLock(1);
    EXPECT_EQ(service.Stop(), 0u);
    EXPECT_TRUE(ConsoleHas("Now removing the monitored file path C:\\DOCS."));
    EXPECT_EQ(g_W32IO.GetMonitoredCount(), 0);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());

    ASSERT_EQ(service.Start(), 0u);
    M().FailPageLocksAfter(0);
    EXPECT_EQ(service.Stop(), DWORD(ERROR_INVALID_PARAMETER));
    M().ClearPageLockFaults();
    EXPECT_FALSE(service.IsRunning());
    // Its thread has ended all the same, and with it the registration.
    M().FlushDeviceMessages();
    EXPECT_EQ(g_W32IO.GetMonitoredCount(), 0);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    ASSERT_EQ(service.Start(), 0u);
    EXPECT_EQ(service.Stop(), 0u);
}

// Quillbox's process ends while it serves a folder, a program's file of it open: the folder is
// unregistered (nothing would answer it), the program's requests fail instead of waiting, its
// close succeeds, and a new Quillbox serves the folder again.
TEST_F(QuillboxServiceTest, FolderOfAnEndedClientProcessCanBeServedAgain)
{
    machine::Process* pEnding = M().CreateProcess("QUILLBOX2");
    CService service(*m_pStore, u"C:\\DOCS", pEnding->id);
    ASSERT_EQ(service.Start(), 0u);
    MakeFile(u"Report.txt", "contents");
    AsProgram();
    HANDLE hFile = CreateFileW(u"C:\\DOCS\\REPORT.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << GetLastError();

    M().EndProcess(pEnding);
    EXPECT_EQ(g_W32IO.GetMonitoredCount(), 0);
    EXPECT_EQ(GetFileAttributesW(u"C:\\DOCS\\REPORT.TXT"), INVALID_FILE_ATTRIBUTES);
    DWORD dwRead = 0;
    char buffer[8];
    EXPECT_FALSE(ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    EXPECT_TRUE(CloseHandle(hFile));
    M().BindThread(m_pProcess);
    service.Stop();
    EXPECT_FALSE(g_W32IO.IsHookInstalled());

    CService again(*m_pStore, u"C:\\DOCS", m_pProcess->id);
    ASSERT_EQ(again.Start(), 0u);
    AsProgram();
    EXPECT_NE(GetFileAttributesW(u"C:\\DOCS\\REPORT.TXT"), INVALID_FILE_ATTRIBUTES);
    M().BindThread(m_pProcess);
    EXPECT_EQ(again.Stop(), 0u);
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
}
