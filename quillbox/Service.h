// One served folder at run time: the service thread in Quillbox's own process that registers the
// folder with QUILLDRV, waits alertably, serves each command in the APC the driver queues and
// answers with Notify, and unregisters on stop. What a command does is the command server's.
#pragma once
#include "protocol/quillproto.h"
#include "quillbox/CommandServer.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace quillbox
{

#define QUILLDRV_DEVICE_PATH u"\\\\.\\QUILLDRV"

class CService
{
public:
    // dwProcessId is Quillbox's own process on the machine: the service thread joins it. A guard
    // service registers the store's data folder and refuses every request in it.
    CService(CStore& store, const WString& strMonitorPath, DWORD dwProcessId,
             SERVER_ROLE role = SERVER_SERVES);
    ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    // Starts the thread and returns once the folder is registered (0) or could not be (the
    // error; the thread has ended then).
    DWORD Start();
    // Unregisters the folder and ends the thread; returns UnInit's result (0 when not running):
    // the error of the last attempt when the driver kept refusing it.
    DWORD Stop();
    BOOL IsRunning() const { return m_bRunning; }

    CCommandServer& Server() { return m_server; }
    const WString& MonitorPath() const { return m_strMonitorPath; }
    // Commands served since Start.
    unsigned long ServedCount() const { return m_nServed.load(); }
    // The host thread that serves the folder (a benchmark places it on a processor of its choice).
    std::thread::native_handle_type HostThread() { return m_thread.native_handle(); }

private:
    static void SignalRoutine(DWORD dwParam);
    // The registration's outcome, handed from the service thread to Start.
    struct STARTED;
    void ThreadMain(STARTED* pStarted);
    DWORD Register();
    // UnInit, tried again while the driver refuses it for a passing shortage; its last result.
    DWORD UnRegister();
    void Serve();
    void Release();

    CStore& m_store;
    WString m_strMonitorPath;
    DWORD m_dwProcessId;
    CCommandServer m_server;
    std::thread m_thread;
    BOOL m_bRunning = FALSE;
    std::atomic<unsigned long> m_nServed{0};
    DWORD m_dwUnInitResult = 0;
    WString m_strStopEventName;
    // Owned by the service thread while it runs.
    void* m_hDevice = nullptr;
    void* m_hShutDownEvent = nullptr;
    void* m_hCommandEvent = nullptr;
    void* m_hDataEvent = nullptr;
    BOOL m_bRegistered = FALSE;
    // The records the driver locks: Init's and UnInit's, and the command block, which the driver
    // keeps page-locked while the folder is registered (and while a request that resolved to it is
    // under way). Memory of Quillbox's process on the machine (a page lock refuses any other),
    // made by the first service thread; it lives as long as this object, not just the thread.
    struct CLIENT_RECORDS
    {
        FSIOCTL ioctl;
        FSCOMMAND block;
    };
    CLIENT_RECORDS* m_pRecords = nullptr;
};

} // namespace quillbox
