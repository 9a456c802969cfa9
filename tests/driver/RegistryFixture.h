// What the registry and client-request tests share: a machine with QUILLDRV installed and loaded,
// a client process bound to the test thread, client registrations with their own command blocks,
// the three requests sent through the machine's DeviceIoControl, and the console and ledger
// checks every scenario ends with. Not responsible for the machine itself (the machine fixture).
#pragma once
#include "driver/CDriveInfo.h"
#include "driver/QuillDevice.h"
#include "driver/w32io.h"
#include "machine/ifsmgr.h"
#include "machine/machine.h"
#include "platform/errors.h"
#include "protocol/quillproto.h"
#include "tests/support/MachineFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

// One client registration: the FSIOCTL and the command block it names, both in memory of the
// process of the thread that makes it (a page lock in another context refuses them).
struct ClientPath
{
    struct RECORDS
    {
        FSIOCTL ioctl;
        BYTE block[FSCOMMAND_SIZE];
    };
    // The block, as tests name it.
    struct BLOCK
    {
        BYTE* p;
        BYTE* data() const { return p; }
    };
    machine::Process* pProcess;
    RECORDS* pRecords;
    FSIOCTL& ioctl;
    BLOCK block;

    explicit ClientPath(const std::u16string& path, WORD wMajor = FSIOCTL_VERSION_MAJOR,
                        WORD wMinor = FSIOCTL_VERSION_MINOR)
        : pProcess(machine::Machine::Current().CurrentThread()->process),
          pRecords(static_cast<RECORDS*>(
              machine::Machine::Current().AllocateProcessMemory(pProcess, sizeof(RECORDS)))),
          ioctl(pRecords->ioctl), block{pRecords->block}
    {
        std::memset(&ioctl, 0, sizeof(ioctl));
        ioctl.wVersionMajor = wMajor;
        ioctl.wVersionMinor = wMinor;
        for (int i = 0; i < 16; i++)
            ioctl.abClientData[i] = (BYTE) (0xA0 + i);
        SetPath(path);
        ioctl.hShutDownEvent = 0x1111;
        ioctl.hCommandEvent = 0x2222;
        ioctl.hDataEvent = 0x3333;
        ioctl.pfnSignal = 0x4444;
        ioctl.lpCommandBlock = (DWORD) block.data();
    }
    void SetPath(const std::u16string& path)
    {
        std::memset(ioctl.wszMonitorPath, 0, sizeof(ioctl.wszMonitorPath));
        std::memcpy(ioctl.wszMonitorPath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    }
    std::u16string Path() const { return std::u16string(ioctl.wszMonitorPath); }
    ~ClientPath()
    {
        if (machine::Machine::IsBooted())
            machine::Machine::Current().FreeProcessMemory(pProcess, pRecords);
    }
    ClientPath(const ClientPath&) = delete;
    ClientPath& operator=(const ClientPath&) = delete;
};

class RegistryTest : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        M().InstallVxD(&QUILLDRV_DDB);
        m_pClient = M().CreateProcess("client");
        M().BindThread(m_pClient);
        m_heapBeforeLoad = M().Heap();
        m_nMutexesBeforeLoad = M().LiveMutexes();
        ASSERT_TRUE(M().LoadVxD("QUILLDRV"));
        // Every scenario must give back what it takes from here on.
        m_heapLoaded = M().Heap();
        m_nMutexesLoaded = M().LiveMutexes();
    }
    void TearDown() override
    {
        M().UnbindThread();
        MachineTest::TearDown();
    }

    machine::Machine& M() { return machine::Machine::Current(); }
    // A process is known to devices by the address of its process database, as VWIN32 fills
    // dioc_ppdb for a ring-3 DeviceIoControl.
    static DWORD ProcessWord(const machine::Process* pProcess) { return (DWORD) pProcess; }

    // A request from the calling thread, as VWIN32 would hand it to the device.
    DWORD Request(DWORD dwCode, const void* pIn, DWORD cbIn)
    {
        DIOCPARAMETERS params;
        std::memset(&params, 0, sizeof(params));
        params.dioc_IOCtlCode = dwCode;
        params.dioc_InBuf = (DWORD) pIn;
        params.dioc_cbInBuf = cbIn;
        params.dioc_ppdb = ProcessWord(M().CurrentThread()->process);
        return M().DeviceIoControl("QUILLDRV", &params);
    }
    DWORD Init(ClientPath& path)
    {
        return Request(QUILLDRV_IOCTL_INIT, &path.ioctl, sizeof(FSIOCTL));
    }
    DWORD UnInit(ClientPath& path)
    {
        return Request(QUILLDRV_IOCTL_UNINIT, &path.ioctl, sizeof(FSIOCTL));
    }
    DWORD Notify(DWORD dwType, DWORD dwIdentity)
    {
        FSNOTIFY notification;
        std::memset(&notification, 0xCD, sizeof(notification));
        notification.dwType = dwType;
        notification.dwIdentity = dwIdentity;
        return Request(QUILLDRV_IOCTL_NOTIFY, &notification, sizeof(notification));
    }

    // The record registered under exactly this path, or null. The reference the registry hands
    // out is given back at once: the tests only look at the record while it is registered.
    CDriveInfo* Registered(const std::u16string& path)
    {
        CDriveInfo* pInfo = g_W32IO.FindMonitoredInfoByPath(path.c_str());
        if (!pInfo)
            return nullptr;
        pInfo->Release();
        return pInfo->GetMonitorPath().Compare(path.c_str()) == 0 ? pInfo : nullptr;
    }
    int RegisteredCount() { return g_W32IO.GetMonitoredCount(); }

    // The console with the line numbers of assertion reports masked, which move with the code.
    std::string Console()
    {
        static const std::regex line("line 0x[0-9a-f]{4}");
        return std::regex_replace(M().Console(), line, "line 0x####");
    }
    static std::string Report(const std::string& check, const std::string& unit = ".\\W32IO")
    {
        return "Assertion failure (" + check + ") in " + unit + ", line 0x####\n\r";
    }
    static std::string Print(const std::string& text) { return text + "\n\r"; }
    static std::string DataLine(const void* pIn, DWORD cb)
    {
        char sz[80];
        std::snprintf(sz, sizeof(sz), "Data address from client: %lX  Data size: %lu\n",
                      (unsigned long) (DWORD) pIn, (unsigned long) cb);
        return Print(sz);
    }

    // Heap, page locks and mutexes are where they were once the driver had loaded.
    void ExpectNothingHeld()
    {
        machine::HeapStats heap = M().Heap();
        EXPECT_EQ(heap.liveBlocks, m_heapLoaded.liveBlocks);
        EXPECT_EQ(heap.liveBytes, m_heapLoaded.liveBytes);
        EXPECT_TRUE(M().LockedRanges().empty());
        EXPECT_EQ(M().UnpairedUnlocks(), 0u);
        EXPECT_EQ(M().LiveMutexes(), m_nMutexesLoaded);
    }

    machine::Process* m_pClient = nullptr;
    machine::HeapStats m_heapBeforeLoad;
    machine::HeapStats m_heapLoaded;
    unsigned m_nMutexesBeforeLoad = 0;
    unsigned m_nMutexesLoaded = 0;
};
