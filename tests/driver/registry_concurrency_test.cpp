// The requests from several client threads at once, through the ring-3 device interface: each
// thread's own paths come and go, racing registrations of one path admit exactly one, and answers
// racing the removal of their record never touch it once it is gone. Nothing is left behind.
#include "RegistryFixture.h"

#include "win32/win32.h"

#include <atomic>
#include <thread>

namespace
{

class RegistryConcurrencyTest : public RegistryTest
{
protected:
    // A client thread's own handle of the device.
    static HANDLE OpenDevice()
    {
        return CreateFileW(u"\\\\.\\QUILLDRV", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // The request's result as the client sees it: 0, or the error its call failed with.
    static DWORD Call(HANDLE hDevice, DWORD dwCode, void* pIn, DWORD cbIn)
    {
        DWORD dwReturned = 0xDEADBEEF;
        SetLastError(0xC0FFEE);
        if (DeviceIoControl(hDevice, dwCode, pIn, cbIn, nullptr, 0, &dwReturned, nullptr))
            return 0;
        return GetLastError();
    }
};

TEST_F(RegistryConcurrencyTest, ClientThreadsRegisterAndRemoveTheirOwnPathsAtOnce)
{
    const int kThreads = 8, kRounds = 40;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(
            [&, t]
            {
                M().BindThread(m_pClient);
                HANDLE hDevice = OpenDevice();
                if (hDevice == INVALID_HANDLE_VALUE)
                {
                    nFailures++;
                    M().UnbindThread();
                    return;
                }
                std::u16string path = u"C:\\T" + std::u16string(1, (char16_t) (u'A' + t));
                for (int round = 0; round < kRounds; round++)
                {
                    ClientPath own(path);
                    // Lower case on odd rounds: Init upper-cases it, so UnInit sees the stored
                    // form.
                    if (round % 2)
                        own.ioctl.wszMonitorPath[3] = u't';
                    if (Call(hDevice, QUILLDRV_IOCTL_INIT, &own.ioctl, sizeof(FSIOCTL)) != 0)
                        nFailures++;
                    FSNOTIFY answer;
                    std::memset(&answer, 0, sizeof(answer));
                    answer.dwType = FSNOTIFY_ANSWERED;
                    answer.dwIdentity = (DWORD) &own; // nobody's record: ignored
                    if (Call(hDevice, QUILLDRV_IOCTL_NOTIFY, &answer, sizeof(answer)) != 0)
                        nFailures++;
                    if (Call(hDevice, QUILLDRV_IOCTL_INIT, &own.ioctl, sizeof(FSIOCTL)) !=
                        ERROR_FILE_EXISTS)
                        nFailures++;
                    if (Call(hDevice, QUILLDRV_IOCTL_UNINIT, &own.ioctl, sizeof(FSIOCTL)) != 0)
                        nFailures++;
                }
                CloseHandle(hDevice);
                M().UnbindThread();
            });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_EQ(RegisteredCount(), 0);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(M().Ifs().RemoveHook(FileSystemApiHook), -1);
    ExpectNothingHeld();
}

TEST_F(RegistryConcurrencyTest, RacingRegistrationsOfOnePathAdmitExactlyOne)
{
    const int kThreads = 8;
    std::vector<DWORD> results(kThreads, 0xFFFF);
    std::vector<std::unique_ptr<ClientPath>> paths;
    for (int t = 0; t < kThreads; t++)
        paths.emplace_back(new ClientPath(u"c:\\shared"));
    std::atomic<int> nReady{0}, nDone{0};
    std::atomic<bool> bChecked{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(
            [&, t]
            {
                M().BindThread(m_pClient);
                HANDLE hDevice = OpenDevice();
                nReady++;
                while (nReady.load() < kThreads)
                    std::this_thread::yield();
                results[t] = Call(hDevice, QUILLDRV_IOCTL_INIT, &paths[t]->ioctl, sizeof(FSIOCTL));
                CloseHandle(hDevice);
                // The registering thread stays until the registry has been looked at: its end
                // would unregister what it registered.
                nDone++;
                while (!bChecked.load())
                    std::this_thread::yield();
                M().UnbindThread();
            });
    while (nDone.load() < kThreads)
        std::this_thread::yield();

    int nAdmitted = 0;
    for (DWORD dwResult : results)
    {
        if (dwResult == 0)
            nAdmitted++;
        else
            EXPECT_EQ(dwResult, (DWORD) ERROR_FILE_EXISTS);
    }
    EXPECT_EQ(nAdmitted, 1);
    EXPECT_EQ(RegisteredCount(), 1);
    EXPECT_NE(Registered(u"C:\\SHARED"), nullptr);
    EXPECT_EQ(UnInit(*paths[0]), 0u);
    bChecked = true;
    for (std::thread& thread : threads)
        thread.join();
    ExpectNothingHeld();
}

TEST_F(RegistryConcurrencyTest, AnswersRacingTheRemovalOfTheirRecordAreHarmless)
{
    const int kRounds = 60;
    for (int round = 0; round < kRounds; round++)
    {
        ClientPath docs(u"C:\\DOCS");
        ASSERT_EQ(Init(docs), 0u);
        CDriveInfo* pInfo = Registered(u"C:\\DOCS");
        ASSERT_NE(pInfo, nullptr);
        DWORD dwId = (DWORD) pInfo;

        std::atomic<bool> bStop{false};
        std::atomic<int> nNonZero{0};
        std::vector<std::thread> answerers;
        for (int t = 0; t < 3; t++)
            answerers.emplace_back(
                [&]
                {
                    M().BindThread(m_pClient);
                    // Poison: a use of the freed record would show under the sanitizers.
                    while (!bStop.load())
                        if (Notify(FSNOTIFY_ANSWERED, dwId) != 0)
                            nNonZero++;
                    M().UnbindThread();
                });
        EXPECT_EQ(UnInit(docs), 0u);
        bStop = true;
        for (std::thread& thread : answerers)
            thread.join();
        EXPECT_EQ(nNonZero.load(), 0);
    }
    EXPECT_EQ(RegisteredCount(), 0);
    ExpectNothingHeld();
}

} // namespace
