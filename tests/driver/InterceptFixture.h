// What the interception and exchange tests share: a machine with QUILLDRV loaded, scripted clients
// for monitored folders, a recording hook below the driver's, requests built by hand (parsed
// paths, handles of the driver's table) and sent through the hook chain, and senders on threads
// of their own process. Not responsible for the machine or the client (their fixtures are).
#pragma once
#include "driver/CDriveInfo.h"
#include "driver/CFSRequest.h"
#include "driver/QuillDevice.h"
#include "driver/w32io.h"
#include "machine/ifsmgr.h"
#include "machine/machine.h"
#include "platform/errors.h"
#include "protocol/quillproto.h"
#include "tests/support/MachineFixture.h"
#include "tests/support/ScriptedClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// A parsed path in a buffer of its own: from a full path through the machine's parser, or from
// elements given one by one (for the forms the parser does not make).
struct TestPath
{
    std::vector<BYTE> bytes;
    int drive = 0;

    static TestPath Parse(const std::u16string& fullPath)
    {
        machine::ParsedPathBuffer buffer;
        EXPECT_TRUE(machine::IfsManager::ParsePath(fullPath.c_str(), &buffer));
        TestPath path;
        path.bytes = buffer.bytes;
        path.drive = buffer.drive;
        return path;
    }
    static TestPath FromElements(int drive, const std::vector<std::u16string>& elements)
    {
        TestPath path;
        path.drive = drive;
        path.bytes.resize(4);
        WORD wPrefix = 4;
        for (const std::u16string& element : elements)
        {
            wPrefix = (WORD) path.bytes.size();
            WORD wLength = (WORD) (2 + 2 * element.size());
            path.bytes.push_back((BYTE) wLength);
            path.bytes.push_back((BYTE) (wLength >> 8));
            for (char16_t c : element)
            {
                path.bytes.push_back((BYTE) c);
                path.bytes.push_back((BYTE) (c >> 8));
            }
        }
        WORD wTotal = (WORD) path.bytes.size();
        path.bytes.push_back(0);
        path.bytes.push_back(0);
        std::memcpy(&path.bytes[0], &wTotal, 2);
        std::memcpy(&path.bytes[2], &wPrefix, 2);
        return path;
    }
    path_t Get() { return reinterpret_cast<path_t>(bytes.data()); }
};

// The hook below the driver's: records what reaches it and answers with a mark of its own, or
// passes the request on to the file system.
struct BelowHook
{
    struct Call
    {
        pIFSFunc pfnFSD;
        int nFunction, nDrive, nResFlags, nCodePage;
        pioreq pir;
    };
    static constexpr int MARK = 0x5A17;
    static std::vector<Call>& Calls()
    {
        static std::vector<Call> calls;
        return calls;
    }
    static bool& Swallow()
    {
        static bool bSwallow = false;
        return bSwallow;
    }
    static ppIFSFileHookFunc& Prev()
    {
        static ppIFSFileHookFunc pp = nullptr;
        return pp;
    }
    static int Hook(pIFSFunc pfnFSD, int nFunction, int nDrive, int nResFlags, int nCodePage,
                    pioreq pir)
    {
        Calls().push_back({pfnFSD, nFunction, nDrive, nResFlags, nCodePage, pir});
        if (Swallow())
            return MARK;
        return (*Prev())(pfnFSD, nFunction, nDrive, nResFlags, nCodePage, pir);
    }
};

class DriverTest : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        BelowHook::Calls().clear();
        BelowHook::Swallow() = false;
        BelowHook::Prev() = M().Ifs().InstallHook(&BelowHook::Hook);
        M().InstallVxD(&QUILLDRV_DDB);
        m_pProgram = M().CreateProcess("program");
        M().BindThread(m_pProgram);
        ASSERT_TRUE(M().LoadVxD("QUILLDRV"));
        TakeBaseline();
    }
    void TearDown() override
    {
        m_clients.clear();
        M().UnbindThread();
        MachineTest::TearDown();
    }

    // A client serving folder, registered.
    ScriptedClient& StartClient(const std::u16string& folder)
    {
        m_clients.emplace_back(new ScriptedClient(folder));
        EXPECT_EQ(m_clients.back()->Start(), 0u) << "registering the folder";
        return *m_clients.back();
    }

    // The record registered under exactly this path (the lookup's reference given back).
    CDriveInfo* Record(const std::u16string& path)
    {
        CDriveInfo* pInfo = g_W32IO.FindMonitoredInfoByPath(path.c_str());
        if (!pInfo)
            return nullptr;
        pInfo->Release();
        return pInfo->GetMonitorPath().Compare(path.c_str()) == 0 ? pInfo : nullptr;
    }

    // A handle of the driver's table belonging to the record (null: to none). The test holds no
    // reference of its own: the table's keeps the handle until it is removed.
    CFileHandle* MakeHandle(CDriveInfo* pInfo)
    {
        CFileHandle* pHandle = g_W32IO.m_FileHandles.CreateFileHandle();
        EXPECT_NE(pHandle, nullptr);
        if (pHandle && pInfo)
        {
            pHandle->SetHandleType(FILEHANDLE);
            pHandle->SetMonitoredInfo(pInfo, pInfo);
        }
        if (pHandle)
            pHandle->Release();
        return pHandle;
    }

    // An ioreq poisoned in the fields no request here sets.
    static ioreq Request(path_t ppath = nullptr, DWORD dwHandle = 0)
    {
        ioreq ir;
        std::memset(&ir, 0, sizeof(ir));
        ir.ir_error = 0x7777;
        ir.ir_ppath = ppath;
        ir.ir_fh = dwHandle;
        ir.ir_sfn = 0x0123;
        ir.ir_pos = 4242;
        return ir;
    }

    // Through the hook chain, as the IFS manager hands a request on; returns ir_error.
    int Submit(int nFunction, int nDrive, ioreq& ir)
    {
        return M().Ifs().Submit(nFunction, nDrive, IFS_RESFLAG_LOCAL, &ir);
    }
    bool ReachedBelow(int nFunction) const
    {
        for (const BelowHook::Call& call : BelowHook::Calls())
            if (call.nFunction == nFunction)
                return true;
        return false;
    }

    // Runs fn on a thread of a process of its own and waits for it.
    void OnOtherThread(std::function<void()> fn, const std::string& processName = "sender")
    {
        machine::Process* pProcess = M().CreateProcess(processName);
        std::thread thread(
            [&]
            {
                M().BindThread(pProcess);
                fn();
                M().UnbindThread();
            });
        thread.join();
    }

    // The console with assertion line numbers masked (they move with the code) and the thread
    // handles of trace lines replaced by a word.
    std::string Console()
    {
        static const std::regex line("line 0x[0-9a-f]{4}");
        return std::regex_replace(M().Console(), line, "line 0x####");
    }
    static std::string Hex(DWORD dw, bool bUpper = true)
    {
        char sz[16];
        std::snprintf(sz, sizeof(sz), bUpper ? "%lX" : "%lx", (unsigned long) dw);
        return sz;
    }
    static std::string Report(const std::string& check)
    {
        return "Assertion failure (" + check + ") in .\\W32IO, line 0x####\n\r";
    }
    static THREADHANDLE Self()
    {
        return (THREADHANDLE) machine::Machine::Current().CurrentThread();
    }

    machine::Process* m_pProgram = nullptr;
    std::vector<std::unique_ptr<ScriptedClient>> m_clients;
};
