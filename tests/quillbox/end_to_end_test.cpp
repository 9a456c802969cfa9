// Programs on the machine using a served folder through the ring-3 file API, with the real
// Quillbox service answering through QUILLDRV: data round trips between programs, listings,
// renames and deletes, refusals, a machine restart, and many threads at once.
#include "QuillboxFixture.h"
#include "driver/QuillDevice.h"
#include "machine/ifsmgr.h"
#include "quillbox/Service.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

using namespace quillbox;

namespace
{

// Boots a machine with the driver loaded, starts a service on C:\DOCS, and then acts as a program
// that knows only the file API. Two processes share the test's thread: m_pProcess owns the
// services and m_pProgram makes the file calls, so the helpers rebind the thread whenever they
// cross from one to the other. Boot takes a baseline of what is held, and a scenario ends with
// StopAndCheck, which compares against it. The free functions below write, read and list through
// the same API and report failure by return value, which lets worker threads use them too.
class QuillboxEndToEndTest : public QuillboxTest
{
protected:
    void SetUp() override
    {
        QuillboxTest::SetUp();
        Boot();
    }
    void TearDown() override
    {
        // A scenario leaves the thread bound to a program, so it goes back to the services'
        // process first. The services are dropped before the base fixture is torn down because
        // each was built on its store.
        M().BindThread(m_pProcess);
        m_pServices.clear();
        QuillboxTest::TearDown();
    }
    void Boot()
    {
        M().InstallVxD(&QUILLDRV_DDB);
        ASSERT_TRUE(M().LoadVxD("QUILLDRV"));
        m_pProgram = M().CreateProcess("PROGRAM");
        // Taken after the driver is loaded and the program's process exists, but before a service
        // starts: what the services and the scenario take then counts against the baseline.
        TakeBaseline();
        Serve(u"C:\\DOCS");
        M().BindThread(m_pProgram);
    }
    // Starts the service in the process whose id it is given, then leaves the thread bound to the
    // program. The reference stays good when more folders are served, since the vector holds
    // pointers, and ends when m_pServices is cleared.
    CService& Serve(const std::u16string& strFolder)
    {
        M().BindThread(m_pProcess);
        m_pServices.emplace_back(new CService(*m_pStore, strFolder, m_pProcess->id));
        EXPECT_EQ(m_pServices.back()->Start(), 0u) << Narrow(strFolder);
        M().BindThread(m_pProgram);
        return *m_pServices.back();
    }
    // Checks that nothing the scenario took is still held (state handles, open files, heap,
    // page locks), then stops every service and checks again.
    void StopAndCheck()
    {
        // Counted while the services still run, so that something stopping would release cannot
        // hide.
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
        for (auto& pService : m_pServices)
        {
            EXPECT_EQ(pService->Server().OpenFileCount(), 0u) << Narrow(pService->MonitorPath());
            EXPECT_EQ(pService->Server().SearchCount(), 0u) << Narrow(pService->MonitorPath());
        }
        // Stop is called from the process that Start was called from.
        M().BindThread(m_pProcess);
        for (auto& pService : m_pServices)
        {
            EXPECT_EQ(pService->Stop(), 0u);
        }
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
        ExpectBaseline();
        M().BindThread(m_pProgram);
    }

    std::vector<std::unique_ptr<CService>> m_pServices;
    machine::Process* m_pProgram = nullptr;
};

// With the default CREATE_NEW an existing file makes this fail, so a scenario that means to write
// over one must pass another disposition. A short write counts as failure.
bool WriteWhole(const std::u16string& strPath, const std::string& strData,
                DWORD dwDisposition = CREATE_NEW)
{
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, dwDisposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD dwWritten = 0;
    bool bOk = WriteFile(hFile, strData.data(), DWORD(strData.size()), &dwWritten, nullptr) &&
               dwWritten == strData.size();
    // CloseHandle stands first so that the handle is closed even when the write failed; the other
    // way round, && would skip it and leave an open file for StopAndCheck to find.
    return CloseHandle(hFile) && bOk;
}

// Shares the file for reading only, so the open is refused while another handle has it open for
// writing.
bool ReadWhole(const std::u16string& strPath, std::string* pData)
{
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    pData->clear();
    char buffer[4096];
    DWORD dwRead = 0;
    bool bOk = true;
    // A read that succeeds with no bytes is the end of the file, while one that fails ends the
    // loop with bOk false. A file of 5000 bytes takes three reads: 4096, 904 and 0.
    while ((bOk = ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr) != FALSE) && dwRead)
        pData->append(buffer, dwRead);
    return CloseHandle(hFile) && bOk;
}

// Returns the names in the order the search gives them. When nothing matches the list is empty and
// the error is that of FindFirstFileW; otherwise it is the error that ended the search.
std::vector<std::string> List(const std::u16string& strPattern, DWORD* pdwError = nullptr)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        if (pdwError)
            *pdwError = GetLastError();
        return names;
    }
    do
        names.push_back(Narrow(fd.cFileName));
    while (FindNextFileW(hFind, &fd));
    // Read before FindClose, which may change the last error.
    if (pdwError)
        *pdwError = GetLastError();
    ::FindClose(hFind);
    return names;
}

} // namespace

TEST_F(QuillboxEndToEndTest, ProgramWritesAFileAndAnotherReadsItBack)
{
    std::string strLetter = "Dear reader,\r\nthis travelled through the driver.\r\n";
    ASSERT_TRUE(WriteWhole(u"C:\\DOCS\\Letter to a reader.txt", strLetter)) << GetLastError();
    machine::Process* pOther = M().CreateProcess("READER");
    M().BindThread(pOther);
    std::string strRead;
    // Opened by the short name made from the long one, from another process, so the two names must
    // lead to the same item.
    ASSERT_TRUE(ReadWhole(u"C:\\DOCS\\LETTER~1.TXT", &strRead)) << GetLastError();
    EXPECT_EQ(strRead, strLetter);
    DWORD dwAttributes = GetFileAttributesW(u"C:\\DOCS\\letter to a reader.txt");
    // The file was created with FILE_ATTRIBUTE_NORMAL, yet a newly written file is expected to
    // carry the archive bit. The query also spells the name in another case.
    EXPECT_EQ(dwAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(u"C:\\DOCS\\Letter*", &fd);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeLow, strLetter.size());
    ::FindClose(hFind);
    // The contents are in the store's data file, not in the folder on the drive.
    EXPECT_EQ(List(u"C:\\DOCS\\*.*").size(), 1u);
    M().BindThread(m_pProgram);
    StopAndCheck();
    std::error_code ec;
    // Looked at on the host after the service has stopped. With an error code passed, is_empty
    // answers false on an error instead of throwing, so a missing folder fails here too.
    EXPECT_TRUE(std::filesystem::is_empty(HostPath("DOCS"), ec));
}

TEST_F(QuillboxEndToEndTest, ListsAFolderOf250Items)
{
    ASSERT_TRUE(CreateDirectoryW(u"C:\\DOCS\\Many", nullptr)) << GetLastError();
    std::set<std::string> made;
    for (int i = 0; i < 250; i++)
    {
        std::string strName = "Entry number " + std::to_string(i) + ".txt";
        ASSERT_TRUE(WriteWhole(u"C:\\DOCS\\Many\\" + FromUtf8(strName), std::to_string(i)));
        made.insert(strName); // as the program spelled it
    }
    DWORD dwError = 0;
    std::vector<std::string> names = List(u"C:\\DOCS\\Many\\*.*", &dwError);
    // Tells a search that ran to its end from one that broke off part way.
    EXPECT_EQ(dwError, DWORD(ERROR_NO_MORE_FILES));
    EXPECT_EQ(names.size(), 250u);
    // Together with the count this proves that each name came exactly once: a repeated name would
    // leave the set short of the 250 made.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), made);
    StopAndCheck();
}

TEST_F(QuillboxEndToEndTest, RenamesAndDeletesShowInListings)
{
    ASSERT_TRUE(WriteWhole(u"C:\\DOCS\\draft.txt", "draft"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\DOCS\\Archive", nullptr));
    ASSERT_TRUE(MoveFileW(u"C:\\DOCS\\draft.txt", u"C:\\DOCS\\Final version.txt"))
        << GetLastError();
    // Compares order as well as names, and leaves no room for "." or ".." entries.
    EXPECT_EQ(List(u"C:\\DOCS\\*.*"), (std::vector<std::string>{"Archive", "Final version.txt"}));
    ASSERT_TRUE(MoveFileW(u"C:\\DOCS\\Final version.txt", u"C:\\DOCS\\Archive\\Final.txt"))
        << GetLastError();
    EXPECT_EQ(List(u"C:\\DOCS\\Archive\\*.*"), (std::vector<std::string>{"Final.txt"}));
    // Renames a folder that is not empty; its file must then be found under the new path.
    ASSERT_TRUE(MoveFileW(u"C:\\DOCS\\Archive", u"C:\\DOCS\\Old")) << GetLastError();
    std::string strRead;
    ASSERT_TRUE(ReadWhole(u"C:\\DOCS\\Old\\Final.txt", &strRead));
    EXPECT_EQ(strRead, "draft");
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\DOCS\\Old")); // not empty
    ASSERT_TRUE(DeleteFileW(u"C:\\DOCS\\Old\\Final.txt")) << GetLastError();
    ASSERT_TRUE(RemoveDirectoryW(u"C:\\DOCS\\Old")) << GetLastError();
    DWORD dwError = 0;
    EXPECT_TRUE(List(u"C:\\DOCS\\*.*", &dwError).empty());
    // An empty folder gives no entry at all, so the error comes from FindFirstFileW and is not
    // ERROR_NO_MORE_FILES.
    EXPECT_EQ(dwError, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(u"C:\\DOCS\\Old\\Final.txt"));
    StopAndCheck();
}

TEST_F(QuillboxEndToEndTest, ReadOnlyAndSharingRefusalsLoseNothing)
{
    ASSERT_TRUE(WriteWhole(u"C:\\DOCS\\Locked.txt", "precious"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\DOCS\\Locked.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\DOCS\\Locked.txt"), DWORD(FILE_ATTRIBUTE_READONLY));
    // OPEN_EXISTING matters here: CREATE_NEW would fail merely because the file exists and would
    // say nothing about the read-only attribute.
    EXPECT_FALSE(WriteWhole(u"C:\\DOCS\\Locked.txt", "overwritten", OPEN_EXISTING));
    EXPECT_FALSE(DeleteFileW(u"C:\\DOCS\\Locked.txt"));
    std::string strRead;
    ASSERT_TRUE(ReadWhole(u"C:\\DOCS\\Locked.txt", &strRead)) << GetLastError();
    EXPECT_EQ(strRead, "precious");

    ASSERT_TRUE(WriteWhole(u"C:\\DOCS\\Busy.txt", "busy"));
    // A share mode of 0 shuts out every other open and the delete until this handle is closed; the
    // same read succeeds afterwards.
    HANDLE hHeld = CreateFileW(u"C:\\DOCS\\Busy.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(ReadWhole(u"C:\\DOCS\\Busy.txt", &strRead));
    EXPECT_FALSE(DeleteFileW(u"C:\\DOCS\\Busy.txt"));
    ASSERT_TRUE(CloseHandle(hHeld));
    ASSERT_TRUE(ReadWhole(u"C:\\DOCS\\Busy.txt", &strRead));
    EXPECT_EQ(strRead, "busy");
    StopAndCheck();
}

// The attributes of a file a program holds open are the item's, as in an ordinary folder of the
// drive: set while it is open, they are what a query answers then and after the close.
TEST_F(QuillboxEndToEndTest, AttributesSetOnAnOpenFileAreThoseAQueryAnswers)
{
    // C:\PLAIN has no service, so the first pass shows what the drive itself does, and the second
    // holds the served folder to the same answers.
    for (const char16_t* pszFolder : {u"C:\\PLAIN", u"C:\\DOCS"})
    {
        std::u16string strFolder = pszFolder;
        SCOPED_TRACE(Narrow(strFolder));
        // The result is not checked, because C:\DOCS is already served when its turn comes.
        CreateDirectoryW(strFolder.c_str(), nullptr);
        std::u16string strPath = strFolder + u"\\Open.txt";
        HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD dwWritten = 0;
        ASSERT_TRUE(WriteFile(hFile, "twelve bytes", 12, &dwWritten, nullptr));
        ASSERT_TRUE(SetFileAttributesW(strPath.c_str(), FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(GetFileAttributesW(strPath.c_str()), DWORD(FILE_ATTRIBUTE_HIDDEN));
        WIN32_FIND_DATAW fd;
        HANDLE hFind = FindFirstFileW(strPath.c_str(), &fd);
        ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
        EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_HIDDEN));
        ::FindClose(hFind);
        ASSERT_TRUE(CloseHandle(hFile));
        // The handle has written to the file, so its close must not bring back the archive bit or
        // the attributes from the creation.
        EXPECT_EQ(GetFileAttributesW(strPath.c_str()), DWORD(FILE_ATTRIBUTE_HIDDEN));
    }
    StopAndCheck();
}

TEST_F(QuillboxEndToEndTest, ContentsSurviveARestartOfTheMachine)
{
    ASSERT_TRUE(CreateDirectoryW(u"C:\\DOCS\\Kept", nullptr));
    ASSERT_TRUE(WriteWhole(u"C:\\DOCS\\Kept\\Notes for later.txt", "remember this"));
    StopAndCheck();
    // Shut everything down and boot a new machine on the same drive and store.
    m_pServices.clear();
    // The thread is released and the store and server are dropped while the old machine still
    // exists.
    M().UnbindThread();
    m_pStore.reset();
    m_pServer.reset();
    machine::MachineOptions options;
    options.drives['C'] = DriveC();
    // Destroys the old machine first; the reset below alone would construct the new one while the
    // old one was still alive.
    m_pMachine.reset();
    m_pMachine.reset(new machine::Machine(options));
    // The old process pointer went with its machine, and Boot needs a new one, since Serve binds
    // to it and passes its id.
    m_pProcess = M().CreateProcess("QUILLBOX");
    M().BindThread(m_pProcess);
    Reopen();
    Boot();
    std::string strRead;
    // The short name must still lead to the file after the restart.
    ASSERT_TRUE(ReadWhole(u"C:\\DOCS\\KEPT\\NOTESF~1.TXT", &strRead)) << GetLastError();
    EXPECT_EQ(strRead, "remember this");
    StopAndCheck();
}

TEST_F(QuillboxEndToEndTest, TwoFoldersAndEightThreadsAtOnce)
{
    Serve(u"C:\\MAIL");
    // Workers only count their failures, and the test's own thread checks the sum once they have
    // all been joined.
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
    {
        threads.emplace_back(
            [&, t]
            {
                // Each worker is a process of its own, bound to its thread before the first file
                // call and unbound before the thread ends.
                M().BindThread(M().CreateProcess("WORKER" + std::to_string(t)));
                // Half the threads on each folder would not show that one folder's commands wait in
                // turn; all eight work on DOCS, and one more on MAIL beside them.
                for (int i = 0; i < 20; i++)
                {
                    // The thread's number keeps the names apart, so CREATE_NEW never meets another
                    // worker's file.
                    std::u16string strPath = FromUtf8("C:\\DOCS\\Worker " + std::to_string(t) +
                                                      " file " + std::to_string(i) + ".txt");
                    std::string strData =
                        "thread " + std::to_string(t) + " item " + std::to_string(i);
                    std::string strRead;
                    if (!WriteWhole(strPath, strData) || !ReadWhole(strPath, &strRead) ||
                        strRead != strData)
                        nFailures++;
                    // Deletes the files with even numbers, 0 to 18, so each worker leaves 10 of
                    // its 20 and the eight leave the 80 listed below.
                    if (i % 2 == 0 && !DeleteFileW(strPath.c_str()))
                        nFailures++;
                }
                // Worker 0 writes this after its own twenty files, when others may still be busy
                // on DOCS.
                if (t == 0 && !WriteWhole(u"C:\\MAIL\\Inbox.txt", "mail"))
                    nFailures++;
                M().UnbindThread();
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_EQ(List(u"C:\\DOCS\\*.*").size(), 80u);
    EXPECT_EQ(List(u"C:\\MAIL\\*.*"), (std::vector<std::string>{"Inbox.txt"}));
    StopAndCheck();
}
