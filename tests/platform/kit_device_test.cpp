// The kit's control procedure on a small test device: globals constructed in table order on the
// first control message (not before), fresh globals after an accepted unload, a refused unload
// keeping the device, DeviceIoControl reaching the device with the caller's record, and a boot
// after teardown loading the device afresh.
#include "tests/support/MachineFixture.h"

#include "machine/ifsmgr.h"
#include "platform/errors.h"
#include "platform/kit/vdevice.h"
#include "platform/vmm.h"
#include "win32/win32.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <cstring>
#include <string>

namespace
{

std::string s_strConstructed; // the order in which globals were built
BOOL s_bAllowExit = TRUE;
BOOL s_bAllowInit = TRUE;
PDIOCPARAMETERS s_pLastParams = nullptr;
DIOCPARAMETERS s_lastParams;

BOOL s_bFailCreate = FALSE;

// The second global holds what a driver's globals hold (a mutex, a heap block), so a global
// left behind shows in the machine's counts.
struct CFirstGlobal
{
    CFirstGlobal() : m_dwMagic(0x600DF00D) { s_strConstructed += "1"; }
    ~CFirstGlobal() { s_strConstructed += "~1"; }
    DWORD m_dwMagic;
};

struct CSecondGlobal
{
    CSecondGlobal() : m_nCalls(0), m_hMutex(_CreateMutex(0, 0)), m_pBlock(_HeapAllocate(16, 0))
    {
        s_strConstructed += "2";
    }
    ~CSecondGlobal()
    {
        _DestroyMutex(m_hMutex);
        _HeapFree(m_pBlock, 0);
        s_strConstructed += "~2";
    }
    int m_nCalls;
    MUTEXHANDLE m_hMutex;
    PVOID m_pBlock;
};

} // namespace

KIT_GLOBAL_OBJECT(CFirstGlobal, g_First)
KIT_GLOBAL_OBJECT(CSecondGlobal, g_Second)

namespace
{

const KIT_GLOBAL s_aGlobals[] = {KIT_GLOBAL_ENTRY(g_First), KIT_GLOBAL_ENTRY(g_Second),
                                 KIT_GLOBAL_END};

// The threads whose end the test device heard of, in order.
std::vector<THREADHANDLE> s_destroyed;

class CTestDevice : public VDevice
{
public:
    BOOL OnDestroyThread(THREADHANDLE hThread) override
    {
        s_destroyed.push_back(hThread);
        return TRUE;
    }
    BOOL OnSysDynamicDeviceInit() override { return s_bAllowInit; }
    BOOL OnSysDynamicDeviceExit() override { return s_bAllowExit; }
    DWORD OnW32DeviceIoControl(PDIOCPARAMETERS p) override
    {
        s_pLastParams = p;
        if (p)
            s_lastParams = *p;
        g_Second.m_nCalls++;
        return p ? p->dioc_IOCtlCode + 1 : 0xFFFF;
    }
};

VDevice* CreateTestDevice()
{
    return s_bFailCreate ? nullptr : new CTestDevice;
}

} // namespace

KIT_DEVICE(TESTVXD1, 1, 0, Undefined_Device_ID, Undefined_Init_Order, CreateTestDevice, s_aGlobals)

namespace
{

class KitDeviceTest : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        s_strConstructed.clear();
        s_bAllowExit = TRUE;
        s_bAllowInit = TRUE;
        s_bFailCreate = FALSE;
        s_pLastParams = nullptr;
        s_destroyed.clear();
        M().InstallVxD(&TESTVXD1_DDB);
        m_nBaseMutexes = M().LiveMutexes();
    }
    unsigned m_nBaseMutexes = 0;
    // Nothing of the device's is left: no global, no mutex, no heap block, no reservation.
    void ExpectNothingLeft()
    {
        EXPECT_EQ(M().LiveMutexes(), m_nBaseMutexes);
        EXPECT_EQ(M().LiveDeviceCBAreas(), 0u);
        EXPECT_EQ(M().LiveThreadDataSlots(), 0u);
        ExpectBaseline();
    }
};

TEST_F(KitDeviceTest, DescriptionBlockCarriesTheDeviceIdentity)
{
    EXPECT_EQ(std::string(TESTVXD1_DDB.DDB_Name, 8), "TESTVXD1");
    EXPECT_EQ(TESTVXD1_DDB.DDB_SDK_Version, 0x400);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Dev_Major_Version, 1);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Dev_Minor_Version, 0);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Req_Device_Number, Undefined_Device_ID);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Init_Order, (DWORD) Undefined_Init_Order);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Flags, 0);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Service_Table_Size, 0u);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Service_Table_Ptr, 0u);
    EXPECT_EQ(TESTVXD1_DDB.DDB_Win32_Service_Table, 0u);
    EXPECT_NE(TESTVXD1_DDB.DDB_Control_Proc, nullptr);
}

TEST_F(KitDeviceTest, GlobalsAreBuiltOnTheFirstMessageInTableOrder)
{
    EXPECT_EQ(s_strConstructed, ""); // installing loads nothing
    EXPECT_FALSE(M().IsVxDLoaded("TESTVXD1"));
    ASSERT_TRUE(M().LoadVxD("testvxd1")); // device names are not case sensitive
    EXPECT_EQ(s_strConstructed, "12");
    EXPECT_EQ(g_First.m_dwMagic, 0x600DF00Du);
    EXPECT_TRUE(M().IsVxDLoaded("TESTVXD1"));
    // The kit reserved a control block area and a thread data slot for the device.
    EXPECT_EQ(M().LiveDeviceCBAreas(), 1u);
    EXPECT_EQ(M().LiveThreadDataSlots(), 1u);
    ASSERT_TRUE(M().LoadVxD("TESTVXD1")); // already loaded: nothing is built again
    EXPECT_EQ(s_strConstructed, "12");
}

TEST_F(KitDeviceTest, AcceptedUnloadThenReloadBuildsFreshGlobals)
{
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    DIOCPARAMETERS params = {};
    M().DeviceIoControl("TESTVXD1", &params);
    EXPECT_EQ(g_Second.m_nCalls, 1);
    EXPECT_TRUE(M().UnloadVxD("TESTVXD1"));
    EXPECT_FALSE(M().IsVxDLoaded("TESTVXD1"));
    EXPECT_EQ(M().LiveDeviceCBAreas(), 0u);
    EXPECT_EQ(M().LiveThreadDataSlots(), 0u);
    EXPECT_FALSE(M().UnloadVxD("TESTVXD1")); // not loaded any more
    // The device object and the globals, in reverse order, went back.
    EXPECT_EQ(s_strConstructed, "12~2~1");
    ExpectNothingLeft();
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    EXPECT_EQ(s_strConstructed, "12~2~112");
    EXPECT_EQ(g_Second.m_nCalls, 0); // a fresh global, not the old one
}

TEST_F(KitDeviceTest, RefusedUnloadKeepsTheDeviceLoaded)
{
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    s_bAllowExit = FALSE;
    EXPECT_FALSE(M().UnloadVxD("TESTVXD1"));
    EXPECT_TRUE(M().IsVxDLoaded("TESTVXD1"));
    DIOCPARAMETERS params = {};
    params.dioc_IOCtlCode = 41;
    EXPECT_EQ(M().DeviceIoControl("TESTVXD1", &params), 42u);
    EXPECT_EQ(s_strConstructed, "12");
    s_bAllowExit = TRUE;
    EXPECT_TRUE(M().UnloadVxD("TESTVXD1"));
}

TEST_F(KitDeviceTest, RefusedLoadLeavesNothingAndTheNextLoadStartsAfresh)
{
    s_bAllowInit = FALSE;
    EXPECT_FALSE(M().LoadVxD("TESTVXD1"));
    EXPECT_FALSE(M().IsVxDLoaded("TESTVXD1"));
    EXPECT_EQ(s_strConstructed, "12~2~1");
    ExpectNothingLeft();
    s_bAllowInit = TRUE;
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    EXPECT_EQ(s_strConstructed, "12~2~112");
}

// A device object that cannot be made fails the first message, and the globals built for it go
// again: the next attempt builds fresh ones instead of building over live ones.
TEST_F(KitDeviceTest, DeviceThatCannotBeMadeLeavesNoGlobalsBehind)
{
    s_bFailCreate = TRUE;
    EXPECT_FALSE(M().LoadVxD("TESTVXD1"));
    EXPECT_FALSE(M().IsVxDLoaded("TESTVXD1"));
    EXPECT_EQ(s_strConstructed, "12~2~1");
    ExpectNothingLeft();
    s_bFailCreate = FALSE;
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    EXPECT_EQ(s_strConstructed, "12~2~112");
    EXPECT_TRUE(M().UnloadVxD("TESTVXD1"));
    ExpectNothingLeft();
}

TEST_F(KitDeviceTest, DeviceIoControlHandsTheCallersRecordToTheDevice)
{
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    BYTE abIn[16] = {1, 2, 3};
    DIOCPARAMETERS params;
    std::memset(&params, 0xA5, sizeof params);
    params.dioc_IOCtlCode = 0x222000;
    params.dioc_InBuf = (DWORD) (uintptr_t) abIn;
    params.dioc_cbInBuf = sizeof abIn;
    DIOCPARAMETERS copy = params;
    EXPECT_EQ(M().DeviceIoControl("TESTVXD1", &params), 0x222001u);
    EXPECT_EQ(s_pLastParams, &params);
    EXPECT_EQ(std::memcmp(&s_lastParams, &copy, sizeof copy), 0);
    EXPECT_EQ(std::memcmp(&params, &copy, sizeof copy), 0); // the machine wrote nothing in it
    // A null record reaches the device as it is: checking it is the device's job.
    EXPECT_EQ(M().DeviceIoControl("TESTVXD1", nullptr), 0xFFFFu);
    EXPECT_EQ(s_pLastParams, nullptr);
}

TEST_F(KitDeviceTest, UnknownOrUnloadedDevicesAreRefused)
{
    DIOCPARAMETERS params = {};
    EXPECT_EQ(M().DeviceIoControl("TESTVXD1", &params), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_EQ(M().DeviceIoControl("NOSUCHDV", &params), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_EQ(s_strConstructed, "");
    EXPECT_FALSE(M().LoadVxD("NOSUCHDV"));
    EXPECT_FALSE(M().UnloadVxD("NOSUCHDV"));
    EXPECT_TRUE(ConsoleHas("DeviceIoControl: device TESTVXD1 is not loaded"));
    EXPECT_TRUE(ConsoleHas("LoadVxD: no device NOSUCHDV is installed"));
}

// A device without a handler of its own answers the message with success, as every message it
// does not handle.
class CPlainDevice : public VDevice
{
};

TEST_F(KitDeviceTest, DestroyThreadReachesTheDevicesHandlerAndDefaultsToSuccess)
{
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    THREADHANDLE hSelf = Get_Cur_Thread_Handle();
    EXPECT_EQ(TESTVXD1_DDB.DDB_Control_Proc(Destroy_Thread, Get_Sys_VM_Handle(), hSelf),
              (DWORD) TRUE);
    EXPECT_EQ(s_destroyed, std::vector<THREADHANDLE>{hSelf});
    CPlainDevice plain;
    EXPECT_TRUE(plain.OnDestroyThread(hSelf));
}

// A thread that entered the machine ends: every loaded device hears of it, by the thread's handle,
// from another thread (the ended one runs nothing any more).
TEST_F(KitDeviceTest, EveryThreadThatEndsIsAnnouncedToTheLoadedDevices)
{
    // Not loaded: nothing to tell.
    std::thread([&] { M().CurrentThread(); }).join();
    M().FlushDeviceMessages();
    EXPECT_TRUE(s_destroyed.empty());

    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    THREADHANDLE hEnded = 0;
    machine::Process* pProcess = M().CreateProcess("worker");
    std::thread(
        [&]
        {
            M().BindThread(pProcess);
            hEnded = Get_Cur_Thread_Handle();
        })
        .join();
    M().FlushDeviceMessages();
    EXPECT_EQ(s_destroyed, std::vector<THREADHANDLE>{hEnded});
    EXPECT_TRUE(M().HasThreadEnded((machine::Thread*) hEnded));
    // A thread that never entered the machine is no thread of it.
    std::thread([] {}).join();
    M().FlushDeviceMessages();
    EXPECT_EQ(s_destroyed.size(), 1u);
}

// A process ends: each of its threads is announced before EndProcess returns, waits of its
// threads end at once, and what it held open is closed; other processes' threads go on.
TEST_F(KitDeviceTest, AProcessThatEndsEndsItsThreadsAndClosesWhatItHeld)
{
    ASSERT_TRUE(M().LoadVxD("TESTVXD1"));
    machine::Process* pEnding = M().CreateProcess("ending");
    machine::Process* pOther = M().CreateProcess("other");
    std::ofstream(HostPath("HELD.TXT")) << "held";
    unsigned nOpenBefore = M().Ifs().OpenFileCount();

    std::atomic<int> nReady{0};
    std::atomic<bool> bWaitEnded{false};
    machine::WaitResult waitResult = machine::WAIT_RESULT_OBJECT;
    THREADHANDLE hWaiter = 0, hOpener = 0, hOther = 0;
    std::thread waiter(
        [&]
        {
            M().BindThread(pEnding);
            hWaiter = Get_Cur_Thread_Handle();
            nReady++;
            waitResult = M().Wait(nullptr, 0xFFFFFFFF, true);
            bWaitEnded = true;
            // Its waits return at once from now on.
            M().Wait(nullptr, 0xFFFFFFFF, false);
        });
    std::atomic<bool> bRelease{false};
    std::thread opener(
        [&]
        {
            M().BindThread(pEnding);
            hOpener = Get_Cur_Thread_Handle();
            // A file held open through the process's handles, and one the IFS manager holds for it.
            CreateFileW(u"C:\\HELD.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
            WORD wSfn = 0;
            M().Ifs().Open(u"C:\\HELD.TXT", ACCESS_READONLY | SHARE_DENYNONE, ACTION_OPENEXISTING,
                           0, &wSfn, nullptr);
            nReady++;
            while (!bRelease.load())
                std::this_thread::yield();
        });
    std::thread other(
        [&]
        {
            M().BindThread(pOther);
            hOther = Get_Cur_Thread_Handle();
            nReady++;
            while (!bRelease.load())
                std::this_thread::yield();
            M().UnbindThread();
        });
    while (nReady.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(M().Ifs().OpenFileCount(), nOpenBefore + 2);

    M().EndProcess(pEnding);
    std::vector<THREADHANDLE> heard = s_destroyed;
    std::sort(heard.begin(), heard.end());
    std::vector<THREADHANDLE> expected = {hWaiter, hOpener};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(M().HasThreadEnded((machine::Thread*) hOther));
    EXPECT_EQ(M().Ifs().OpenFileCount(), nOpenBefore);
    waiter.join();
    EXPECT_TRUE(bWaitEnded.load());
    EXPECT_EQ(waitResult, machine::WAIT_RESULT_FAILED);

    // Ending it again, or its host threads exiting now, announces nothing more.
    M().EndProcess(pEnding);
    bRelease = true;
    opener.join();
    other.join();
    M().FlushDeviceMessages();
    EXPECT_EQ(s_destroyed.size(), 3u);
    EXPECT_EQ(s_destroyed.back(), hOther);
}

TEST(KitPowerOffTest, NextBootLoadsTheDeviceAfresh)
{
    s_strConstructed.clear();
    s_bAllowInit = TRUE;
    machine::MachineOptions options;
    for (int nBoot = 1; nBoot <= 2; nBoot++)
    {
        machine::Machine m(options);
        m.InstallVxD(&TESTVXD1_DDB);
        ASSERT_TRUE(m.LoadVxD("TESTVXD1"));
        // Torn down while loaded: the device's memory goes with the heap.
    }
    EXPECT_EQ(s_strConstructed, "1212");
}

} // namespace
