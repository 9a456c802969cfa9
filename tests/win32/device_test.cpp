// Devices through the ring-3 API, against a small test VxD: "\\.\NAME" loads it and sends
// DIOC_OPEN, DeviceIoControl hands it the right DIOCPARAMETERS, its failures become the last
// error, and the close sends DIOC_CLOSEHANDLE.
#include "Win32Fixture.h"

#include "platform/kit/vdevice.h"

#include <cstring>
#include <vector>

namespace win32test
{
namespace
{

// A small device logs each control call it receives, and the tests open, call and close it through
// the Win32 API, then compare that log with what the caller passed. Globals shared by device and
// tests carry the log one way and the wanted behaviour the other: refuse to load, or refuse an
// open. The fixture resets them and installs the device before each test, and unloads it
// afterwards if the machine still exists. Tests clear the log again wherever they index it from a
// later point.
constexpr DWORD IOCTL_PING = 0x100; // answers "pong" and its count
constexpr DWORD IOCTL_FAIL = 0x200; // fails with FAIL_RESULT
constexpr DWORD FAIL_RESULT = 1234;

// Holds copies of the records, so a test can inspect a call after it has returned, and even after
// the machine has gone.
std::vector<DIOCPARAMETERS> s_calls;
// Nonzero makes the device's init return FALSE, so the load itself fails before a DIOC_OPEN can
// arrive.
BOOL s_bRefuseInit = FALSE;
// What the device returns to DIOC_OPEN: 0 accepts the open, and another value is the error the
// opener should find as its last error.
DWORD s_dwOpenResult = 0;

class CTestDevice : public VDevice
{
public:
    BOOL OnSysDynamicDeviceInit() override { return !s_bRefuseInit; }
    DWORD OnW32DeviceIoControl(PDIOCPARAMETERS p) override
    {
        // Logged before the code is looked at, so refused opens and failed controls are counted
        // too.
        s_calls.push_back(*p);
        switch (p->dioc_IOCtlCode)
        {
        case DIOC_OPEN:
            return s_dwOpenResult;
        case IOCTL_PING:
            // Four bytes go out without a terminator. The caller must therefore build its string
            // with a length of 4, and the fifth byte of its buffer must stay as it was.
            memcpy((void*) p->dioc_OutBuf, "pong", 4);
            *(DWORD*) p->dioc_bytesret = 4;
            return 0;
        case IOCTL_FAIL:
            return FAIL_RESULT;
        // DIOC_CLOSEHANDLE ends up here: it succeeds, and the entry in the log is its only trace.
        default:
            return 0;
        }
    }
};

VDevice* CreateTestDevice()
{
    return new CTestDevice;
}

const KIT_GLOBAL s_globals[] = {KIT_GLOBAL_END};

} // namespace
} // namespace win32test

using win32test::CreateTestDevice;
using win32test::s_globals;
// Stands at global scope, between two openings of the namespace, so the using declarations above
// must bring in the two names it takes. The fixture installs the result as W32TESTD_DDB.
KIT_DEVICE(W32TESTD, 1, 0, Undefined_Device_ID, Undefined_Init_Order, CreateTestDevice, s_globals)

namespace win32test
{
namespace
{

class DeviceTest : public Win32Test
{
protected:
    // The globals outlive a test, so they are reset here. Installing only makes the device
    // available: it is not loaded until a test opens it.
    void SetUp() override
    {
        Win32Test::SetUp();
        s_calls.clear();
        s_bRefuseInit = FALSE;
        s_dwOpenResult = 0;
        M().InstallVxD(&W32TESTD_DDB);
    }
    void TearDown() override
    {
        // The test that ends the machine itself leaves m_pMachine null, and then there is nothing
        // to unload. Otherwise the device must go before the base class takes the machine down.
        if (m_pMachine && M().IsVxDLoaded("W32TESTD"))
            M().UnloadVxD("W32TESTD");
        Win32Test::TearDown();
    }
    DWORD Ppdb() const { return (DWORD) (uintptr_t) m_process; }
};

TEST_F(DeviceTest, OpenLoadsTheDeviceAndCloseTellsIt)
{
    ASSERT_FALSE(M().IsVxDLoaded("W32TESTD"));
    SetLastError(MARKER);
    HANDLE h = CreateFileW(u"\\\\.\\W32TESTD", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(GetLastError(), MARKER);
    EXPECT_TRUE(M().IsVxDLoaded("W32TESTD"));
    // Loading goes through OnSysDynamicDeviceInit, which does not log, so the first open leaves
    // exactly one entry.
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].dioc_IOCtlCode, (DWORD) DIOC_OPEN);
    EXPECT_EQ(s_calls[0].dioc_hDevice, (DWORD) (uintptr_t) h);
    EXPECT_EQ(s_calls[0].dioc_ppdb, Ppdb());

    // Another spelling of the same device: the loaded one answers, as a second handle.
    HANDLE h2 = CreateFileW(u"\\\\.\\w32testd.vxd", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h2, INVALID_HANDLE_VALUE);
    EXPECT_NE(h2, h);
    // The second open sends a DIOC_OPEN of its own although the device is already loaded.
    ASSERT_EQ(s_calls.size(), 2u);
    EXPECT_EQ(s_calls[1].dioc_hDevice, (DWORD) (uintptr_t) h2);

    EXPECT_TRUE(CloseHandle(h));
    ASSERT_EQ(s_calls.size(), 3u);
    EXPECT_EQ(s_calls[2].dioc_IOCtlCode, (DWORD) DIOC_CLOSEHANDLE);
    EXPECT_EQ(s_calls[2].dioc_hDevice, (DWORD) (uintptr_t) h);
    // Still the marker set before the first open: two opens and a close have succeeded without
    // touching the last error.
    EXPECT_EQ(GetLastError(), MARKER);
    // The closed handle reaches the device no more.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_PING, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(s_calls.size(), 3u);
    EXPECT_TRUE(CloseHandle(h2));
}

TEST_F(DeviceTest, DeviceIoControlHandsTheDeviceTheCallersRecord)
{
    HANDLE h = CreateFileW(u"\\\\.\\W32TESTD", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Drops the DIOC_OPEN entry, so that index 0 is the ping below.
    s_calls.clear();
    char in[3] = {'a', 'b', 'c'};
    char out[10];
    memset(out, POISON, sizeof(out));
    DWORD returned = 0xDEAD;
    OVERLAPPED overlapped = {};
    SetLastError(MARKER);
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_PING, in, sizeof(in), out, sizeof(out), &returned, &overlapped));
    EXPECT_EQ(GetLastError(), MARKER);
    ASSERT_EQ(s_calls.size(), 1u);
    // Refers into the vector. The next call to the device appends to it and may move its storage,
    // so p must not be used after that.
    const DIOCPARAMETERS& p = s_calls[0];
    EXPECT_EQ(p.dioc_IOCtlCode, IOCTL_PING);
    EXPECT_EQ(p.dioc_InBuf, (DWORD) (uintptr_t) in);
    EXPECT_EQ(p.dioc_cbInBuf, 3u);
    EXPECT_EQ(p.dioc_OutBuf, (DWORD) (uintptr_t) out);
    EXPECT_EQ(p.dioc_cbOutBuf, 10u);
    EXPECT_EQ(p.dioc_bytesret, (DWORD) (uintptr_t) &returned);
    EXPECT_EQ(p.dioc_ovrlp, (DWORD) (uintptr_t) &overlapped);
    EXPECT_EQ(p.dioc_hDevice, (DWORD) (uintptr_t) h);
    EXPECT_EQ(p.dioc_ppdb, Ppdb());
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(out, 4), "pong");
    EXPECT_EQ((BYTE) out[4], POISON);

    // Without a count word of the caller's the device still has one to write.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_PING, nullptr, 0, out, sizeof(out), nullptr, nullptr));
    EXPECT_NE(s_calls[1].dioc_bytesret, 0u);
    EXPECT_EQ(s_calls[1].dioc_ovrlp, 0u);

    // The device's failure is the caller's last error; the count starts at zero.
    returned = 0xDEAD;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_FAIL, in, 3, out, 10, &returned, nullptr));
    EXPECT_EQ(GetLastError(), FAIL_RESULT);
    // The device does not write the count for IOCTL_FAIL, so the zero has to come from the API
    // layer.
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceTest, OpenFailuresLeaveNoHandle)
{
    // W32TESTDEVICE begins with the eight letters of W32TESTD, so a lookup that cut the name to
    // eight characters would open the wrong device.
    struct
    {
        const char* what;
        const char16_t* name;
        BOOL refuseInit;
        DWORD openResult;
        DWORD error;
        bool loaded; // afterwards
    } cases[] = {
        {"no such device", u"\\\\.\\NOSUCHDV", FALSE, 0, ERROR_FILE_NOT_FOUND, false},
        {"name too long for a device", u"\\\\.\\W32TESTDEVICE", FALSE, 0, ERROR_FILE_NOT_FOUND,
         false},
        {"empty name", u"\\\\.\\", FALSE, 0, ERROR_FILE_NOT_FOUND, false},
        {"device refuses to load", u"\\\\.\\W32TESTD", TRUE, 0, ERROR_FILE_NOT_FOUND, false},
        // A refused open keeps the device loaded, like any device that was loaded.
        {"device refuses the open", u"\\\\.\\W32TESTD", FALSE, ERROR_NOT_SUPPORTED,
         ERROR_NOT_SUPPORTED, true},
    };
    // The order of the rows matters. Nothing unloads the device between them, so the row that
    // leaves it loaded must come last, or the rows expecting it absent would fail.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        s_calls.clear();
        s_bRefuseInit = c.refuseInit;
        s_dwOpenResult = c.openResult;
        SetLastError(MARKER);
        EXPECT_EQ(CreateFileW(c.name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(M().IsVxDLoaded("W32TESTD"), c.loaded);
        for (const DIOCPARAMETERS& p : s_calls)
            EXPECT_NE(p.dioc_IOCtlCode, (DWORD) DIOC_CLOSEHANDLE);
    }
    // Devices and files do not take each other's calls.
    s_dwOpenResult = 0;
    MakeFile(u"C:\\f.txt", "f");
    HANDLE hFile = CreateFileW(u"C:\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE hDevice = CreateFileW(u"\\\\.\\W32TESTD", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeviceIoControl(hFile, IOCTL_PING, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    char buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(hDevice, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(hFile));
    EXPECT_TRUE(CloseHandle(hDevice));
}

} // namespace
} // namespace win32test

namespace win32test
{
namespace
{

TEST_F(DeviceTest, HandlesLeftOpenAreClosedWhenTheProcessEnds)
{
    HANDLE h = CreateFileW(u"\\\\.\\W32TESTD", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    MakeFile(u"C:\\left.txt", "left open");
    HANDLE hFile =
        CreateFileW(u"C:\\left.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    WIN32_FIND_DATAW data;
    // The search handle is not kept, so nothing but the end of the process can close it.
    ASSERT_NE(FindFirstFileW(u"C:\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(M().Ifs().SftCount(), 1u);
    EXPECT_EQ(M().Ifs().FindCount(), 1u);
    s_calls.clear();
    // Must be done here, before the machine goes: TearDown skips its own unbinding once m_pMachine
    // is null.
    M().UnbindThread();
    m_pMachine.reset();
    // The one entry is the close of the handle left open, sent while the machine was torn down.
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].dioc_IOCtlCode, (DWORD) DIOC_CLOSEHANDLE);
    EXPECT_EQ(s_calls[0].dioc_hDevice, (DWORD) (uintptr_t) h);
}

} // namespace
} // namespace win32test
