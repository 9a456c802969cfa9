// DeviceIoControl inputs to the driver: a sequence of calls on an open device handle, each with a
// control code (the three requests, DIOC_OPEN, DIOC_CLOSEHANDLE or any other), an input buffer
// that is absent, an FSIOCTL, an FSNOTIFY or raw bytes, a stated size from none to more than
// the record, and record contents from the input: versions, monitored paths (nested, empty,
// unterminated, any units), the command block's address (absent, anywhere in the client's
// memory a whole block fits, memory the client's process never mapped, or any value) and
// Notify's identities (a registered record's or any value). The records of Init and UnInit, which
// the driver locks before it reads them, may lie where the client never mapped anything too;
// Notify's is read in place in the client's context, so it lies in the client's memory.
// Afterwards everything registered is unregistered, and the heap, the page ledger and the client's
// memory (which no file request reached, so which the driver must never have written) are back
// as they were. Not responsible for what the hook does with requests.
#include "FuzzSupport.h"

#include "driver/w32io.h"
#include "win32/win32.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

constexpr BYTE BLOCK_POISON = 0x5A;

void SignalRoutine(DWORD)
{
}

// The client's own memory (what the machine maps for its process), poisoned.
class CClientMemory
{
public:
    explicit CClientMemory(size_t cb) : m_cb(cb)
    {
        m_pb = static_cast<BYTE*>(VirtualAlloc(nullptr, DWORD(cb), MEM_COMMIT, PAGE_READWRITE));
        FUZZ_CHECK(m_pb != nullptr, "no client memory");
        std::memset(m_pb, BLOCK_POISON, cb);
    }
    ~CClientMemory() { VirtualFree(m_pb, 0, MEM_RELEASE); }
    CClientMemory(const CClientMemory&) = delete;
    CClientMemory& operator=(const CClientMemory&) = delete;
    BYTE* Get() const { return m_pb; }
    size_t Size() const { return m_cb; }

private:
    BYTE* m_pb;
    size_t m_cb;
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

// Room for two whole command blocks, so that a block can start anywhere in the first one.
struct BLOCK_PLACES
{
    CClientMemory mapped{2 * FSCOMMAND_SIZE};
    // Host memory the machine never mapped for the client: a lock of it must be refused.
    std::vector<BYTE> unmapped = std::vector<BYTE>(2 * FSCOMMAND_SIZE, BLOCK_POISON);

    DWORD Draw(FuzzedDataProvider& input)
    {
        switch (input.ConsumeIntegralInRange<int>(0, 7))
        {
        case 0:
            return 0;
        case 1:
            return DWORD(uintptr_t(unmapped.data() +
                                   input.ConsumeIntegralInRange<size_t>(0, FSCOMMAND_SIZE)));
        case 2:
            return input.ConsumeIntegral<DWORD>();
        default:
            return DWORD(
                uintptr_t(mapped.Get() + input.ConsumeIntegralInRange<size_t>(0, FSCOMMAND_SIZE)));
        }
    }
    // No file request reached a monitored path, so no command was ever written.
    void CheckUntouched() const
    {
        for (size_t i = 0; i < mapped.Size(); i++)
        {
            FUZZ_CHECK(mapped.Get()[i] == BLOCK_POISON,
                       "the client's memory was written at " + std::to_string(i));
            FUZZ_CHECK(unmapped[i] == BLOCK_POISON,
                       "memory the client never mapped was written at " + std::to_string(i));
        }
    }
};

// The record of one call, as the input makes it.
std::vector<BYTE> DrawRecord(FuzzedDataProvider& input, int nShape, size_t cbBuffer,
                             BLOCK_PLACES& places, const std::vector<std::vector<BYTE>>& registered)
{
    std::vector<BYTE> buffer(cbBuffer, 0);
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
            ioctl.wszMonitorPath[i] = i < strPath.size() ? strPath[i] : (bTerminated ? 0 : u'Q');
        }
        ioctl.hShutDownEvent = input.ConsumeIntegral<DWORD>();
        ioctl.hCommandEvent = input.ConsumeIntegral<DWORD>();
        ioctl.hDataEvent = input.ConsumeIntegral<DWORD>();
        ioctl.pfnSignal = DWORD(uintptr_t(&SignalRoutine));
        ioctl.lpCommandBlock = places.Draw(input);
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
                registered[input.ConsumeIntegralInRange<size_t>(0, registered.size() - 1)].data());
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
    else
    {
        std::vector<uint8_t> raw = input.ConsumeBytes<uint8_t>(buffer.size());
        if (!raw.empty())
        {
            std::memcpy(buffer.data(), raw.data(), raw.size());
        }
    }
    return buffer;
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

    BLOCK_PLACES places;
    // The records of the registrations that succeeded, as Init left them (paths upper-cased).
    std::vector<std::vector<BYTE>> registered;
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
        size_t cbBuffer = std::max<size_t>(std::max<size_t>(cbRecord, cbStated), 1);
        std::vector<BYTE> record = DrawRecord(input, nShape, cbBuffer, places, registered);
        CClientMemory memory(cbBuffer);
        std::memcpy(memory.Get(), record.data(), cbBuffer);
        // Where the record lies: the client's own memory, or (for the requests that lock it
        // before they read it) memory the client never mapped, or any address at all.
        void* pvIn = nShape == 0 ? nullptr : memory.Get();
        bool bLocksFirst = dwCode == QUILLDRV_IOCTL_INIT || dwCode == QUILLDRV_IOCTL_UNINIT;
        int nWhere = nShape != 0 && bLocksFirst ? input.ConsumeIntegralInRange<int>(0, 5) : 0;
        if (nWhere == 1)
        {
            pvIn = record.data();
        }
        else if (nWhere == 2)
        {
            pvIn = reinterpret_cast<void*>(uintptr_t(input.ConsumeIntegral<DWORD>()));
        }
        BYTE abOut[16];
        DWORD cbReturned = 0xDEADBEEF;
        BOOL bOk =
            DeviceIoControl(hDevice, dwCode, pvIn, cbStated, input.ConsumeBool() ? abOut : nullptr,
                            sizeof(abOut), &cbReturned, nullptr);
        if (bOk && dwCode == QUILLDRV_IOCTL_INIT)
        {
            FUZZ_CHECK(nShape != 0 && cbStated >= sizeof(FSIOCTL),
                       "Init succeeded without a whole FSIOCTL");
            FUZZ_CHECK(pvIn == memory.Get(),
                       "Init succeeded with a record the client never mapped");
            registered.emplace_back(memory.Get(), memory.Get() + sizeof(FSIOCTL));
        }
    }

    // Everything the calls registered goes again, in the stored form of its path.
    for (const auto& ioctl : registered)
    {
        CClientMemory record(sizeof(FSIOCTL));
        std::memcpy(record.Get(), ioctl.data(), sizeof(FSIOCTL));
        DWORD cbReturned = 0;
        DeviceIoControl(hDevice, QUILLDRV_IOCTL_UNINIT, record.Get(), sizeof(FSIOCTL), nullptr, 0,
                        &cbReturned, nullptr);
    }
    FUZZ_CHECK(g_W32IO.IsRegistryEmpty(), "paths stay registered\n" + machine.ConsoleTail());
    FUZZ_CHECK(!g_W32IO.IsHookInstalled(), "the hook stays installed");
    places.CheckUntouched();
    machine.CheckBaseline("after the calls");
    FUZZ_CHECK(CloseHandle(hDevice), "the device did not close");
    return 0;
}
