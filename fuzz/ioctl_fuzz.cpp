// DeviceIoControl inputs to the driver: a sequence of calls on an open device handle, each with a
// control code (the three requests, DIOC_OPEN, DIOC_CLOSEHANDLE or any other), an input buffer
// that is absent, an FSIOCTL, an FSNOTIFY or raw bytes, a stated size from none to more than
// the record, and record contents from the input: versions, monitored paths (nested, empty,
// unterminated, any units), the command block's address (absent, or anywhere in the client's
// memory a whole block fits) and Notify's identities (a registered record's or any value).
// Afterwards everything registered is unregistered, and the heap, the page ledger and the client's
// command blocks (which no request reached, so which the driver must never have written) are
// back as they were. Not responsible for what the hook does with requests.
#include "FuzzSupport.h"

#include "driver/w32io.h"
#include "win32/win32.h"

#include <cstring>
#include <vector>

namespace
{

constexpr BYTE BLOCK_POISON = 0x5A;

void SignalRoutine(DWORD)
{
}

// Client memory where command blocks may lie: room for two whole blocks, so a block can start
// anywhere in the first one.
struct CLIENT_MEMORY
{
    std::vector<BYTE> arena = std::vector<BYTE>(2 * FSCOMMAND_SIZE, BLOCK_POISON);
};

struct REGISTERED
{
    std::vector<BYTE> ioctl; // the record as Init left it (its path upper-cased)
};

std::u16string DrawMonitorPath(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 5))
    {
    case 0:
        return u"C:\\DOCS";
    case 1:
        return u"c:\\docs\\sub";
    case 2:
        return u"C:\\DOCS2";
    case 3:
        return u"";
    case 4:
        return u"C:\\";
    default:
        return u"C:\\" + fuzz::DrawRelativePath(input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    FuzzedDataProvider input(pData, cbData);
    fuzz::CFuzzMachine machine(true);
    machine.M().BindThread(machine.M().CreateProcess("CLIENT"));
    HANDLE hDevice = CreateFileW(u"\\\\.\\QUILLDRV", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FUZZ_CHECK(hDevice != INVALID_HANDLE_VALUE, "the device did not open");
    machine.TakeBaseline();

    CLIENT_MEMORY memory;
    std::vector<REGISTERED> registered;
    for (unsigned nCall = 0; nCall < 12 && input.remaining_bytes() > 0; nCall++)
    {
        DWORD dwCode = fuzz::DrawOneOf(input, {QUILLDRV_IOCTL_INIT, QUILLDRV_IOCTL_UNINIT,
                                               QUILLDRV_IOCTL_NOTIFY, DIOC_OPEN, DIOC_CLOSEHANDLE});
        int nShape = input.ConsumeIntegralInRange<int>(0, 3);
        size_t cbRecord = nShape == 1 ? sizeof(FSIOCTL) : nShape == 2 ? sizeof(FSNOTIFY) : 0;
        DWORD cbStated = DWORD(cbRecord);
        switch (input.ConsumeIntegralInRange<int>(0, 4))
        {
        case 0:
            cbStated = 0;
            break;
        case 1:
            cbStated = cbRecord ? DWORD(cbRecord - 1) : 1;
            break;
        case 2:
            cbStated = DWORD(cbRecord + input.ConsumeIntegralInRange<size_t>(1, 64));
            break;
        default:
            break;
        }
        // The buffer holds at least what is stated: a caller cannot state more than it has.
        std::vector<BYTE> buffer(std::max<size_t>(std::max<size_t>(cbRecord, cbStated), 1), 0);
        if (nShape == 1)
        {
            FSIOCTL ioctl;
            std::memset(&ioctl, 0, sizeof(ioctl));
            ioctl.wVersionMajor = WORD(fuzz::DrawOneOf(input, {FSIOCTL_VERSION_MAJOR, 0, 2}));
            ioctl.wVersionMinor = WORD(fuzz::DrawOneOf(input, {FSIOCTL_VERSION_MINOR, 1}));
            std::vector<uint8_t> client = input.ConsumeBytes<uint8_t>(sizeof(ioctl.abClientData));
            if (!client.empty())
            {
                std::memcpy(ioctl.abClientData, client.data(), client.size());
            }
            std::u16string strPath = DrawMonitorPath(input);
            bool bTerminated = input.ConsumeIntegralInRange<int>(0, 7) != 0;
            for (size_t i = 0; i < FSIOCTL_PATH_UNITS; i++)
            {
                ioctl.wszMonitorPath[i] =
                    i < strPath.size() ? strPath[i] : (bTerminated ? 0 : u'Q');
            }
            ioctl.hShutDownEvent = input.ConsumeIntegral<DWORD>();
            ioctl.hCommandEvent = input.ConsumeIntegral<DWORD>();
            ioctl.hDataEvent = input.ConsumeIntegral<DWORD>();
            ioctl.pfnSignal = DWORD(uintptr_t(&SignalRoutine));
            if (input.ConsumeIntegralInRange<int>(0, 5) != 0)
            {
                size_t nOffset = input.ConsumeIntegralInRange<size_t>(0, FSCOMMAND_SIZE);
                ioctl.lpCommandBlock = DWORD(uintptr_t(memory.arena.data() + nOffset));
            }
            std::memcpy(buffer.data(), &ioctl, sizeof(ioctl));
        }
        else if (nShape == 2)
        {
            FSNOTIFY notify;
            std::memset(&notify, 0, sizeof(notify));
            notify.dwType = fuzz::DrawOneOf(input, {FSNOTIFY_ANSWERED, 0});
            if (!registered.empty() && input.ConsumeBool())
            {
                const FSIOCTL* pIoctl = reinterpret_cast<const FSIOCTL*>(
                    registered[input.ConsumeIntegralInRange<size_t>(0, registered.size() - 1)]
                        .ioctl.data());
                CDriveInfo* pInfo = g_W32IO.FindMonitoredInfoByPath(pIoctl->wszMonitorPath);
                notify.dwIdentity = DWORD(uintptr_t(pInfo));
                if (pInfo)
                {
                    pInfo->Release();
                }
            }
            else
            {
                notify.dwIdentity = input.ConsumeIntegral<DWORD>();
            }
            std::memcpy(buffer.data(), &notify, sizeof(notify));
        }
        else if (nShape == 3)
        {
            std::vector<uint8_t> raw = input.ConsumeBytes<uint8_t>(buffer.size());
            if (!raw.empty())
            {
                std::memcpy(buffer.data(), raw.data(), raw.size());
            }
        }
        BYTE abOut[16];
        DWORD cbReturned = 0xDEADBEEF;
        BOOL bOk = DeviceIoControl(hDevice, dwCode, nShape == 0 ? nullptr : buffer.data(), cbStated,
                                   input.ConsumeBool() ? abOut : nullptr, sizeof(abOut),
                                   &cbReturned, nullptr);
        if (bOk && dwCode == QUILLDRV_IOCTL_INIT)
        {
            FUZZ_CHECK(nShape != 0 && cbStated >= sizeof(FSIOCTL),
                       "Init succeeded without a whole FSIOCTL");
            registered.push_back(
                REGISTERED{std::vector<BYTE>(buffer.begin(), buffer.begin() + sizeof(FSIOCTL))});
        }
    }

    // Everything the calls registered goes again, in the stored form of its path.
    for (auto& entry : registered)
    {
        DWORD cbReturned = 0;
        DeviceIoControl(hDevice, QUILLDRV_IOCTL_UNINIT, entry.ioctl.data(), sizeof(FSIOCTL),
                        nullptr, 0, &cbReturned, nullptr);
    }
    FUZZ_CHECK(g_W32IO.IsRegistryEmpty(), "paths stay registered\n" + machine.ConsoleTail());
    FUZZ_CHECK(!g_W32IO.IsHookInstalled(), "the hook stays installed");
    // No file request reached a monitored path, so no command was ever written.
    for (size_t i = 0; i < memory.arena.size(); i++)
    {
        FUZZ_CHECK(memory.arena[i] == BLOCK_POISON,
                   "the client's memory was written at " + std::to_string(i));
    }
    machine.CheckBaseline("after the calls");
    FUZZ_CHECK(CloseHandle(hDevice), "the device did not close");
    return 0;
}
