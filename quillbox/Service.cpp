// The service thread of one served folder: registration with QUILLDRV from its own thread, the
// alertable wait, the APC that serves a command and sends Notify, and the orderly stop. The
// thread joins Quillbox's process on the machine, so its handles are the client's.
#include "quillbox/Service.h"

#include "win32/win32.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace quillbox
{

namespace
{

// The service whose thread this is: the APC routine runs on that very thread.
thread_local CService* t_pCurrent = nullptr;
std::atomic<unsigned> g_nServiceSerial{0};

// A folder the driver can register: a drive letter, a colon, and checked components.
DWORD CheckMonitorPath(const WString& strPath)
{
    if (strPath.size() < 4 || strPath.size() >= FSIOCTL_PATH_UNITS / 2 || strPath[1] != u':' ||
        strPath[2] != u'\\' ||
        !((strPath[0] >= u'A' && strPath[0] <= u'Z') || (strPath[0] >= u'a' && strPath[0] <= u'z')))
    {
        return ERROR_INVALID_NAME;
    }
    WString strRest = strPath.substr(3);
    std::vector<WString> components;
    strRest.push_back(0);
    return SplitRelativePath(strRest.data(), strRest.size(), FALSE, &components);
}

} // namespace

// A mutex and a condition variable rather than a promise: a race detector follows their
// hand-off, and so sees everything the registration did ordered before what Start does next.
struct CService::STARTED
{
    std::mutex lock;
    std::condition_variable done;
    bool bDone = false;
    DWORD dwError = NO_ERROR;
};

CService::CService(CStore& store, const WString& strMonitorPath, DWORD dwProcessId,
                   SERVER_ROLE role)
    : m_store(store), m_strMonitorPath(strMonitorPath), m_dwProcessId(dwProcessId),
      m_server(store, strMonitorPath, role)
{
}

CService::~CService()
{
    Stop();
    // From a thread of another process the machine keeps it until it stops.
    if (m_pRecords)
    {
        VirtualFree(m_pRecords, 0, MEM_RELEASE);
    }
}

DWORD CService::Start()
{
    if (m_bRunning)
    {
        return ERROR_INVALID_FUNCTION;
    }
    std::string strName = "QUILLBOX.STOP." + std::to_string(g_nServiceSerial.fetch_add(1) + 1) +
                          "." + std::to_string(reinterpret_cast<uintptr_t>(this));
    m_strStopEventName = FromUtf8(strName);
    m_nServed = 0;
    STARTED started;
    m_thread = std::thread(&CService::ThreadMain, this, &started);
    DWORD dwError = NO_ERROR;
    {
        std::unique_lock<std::mutex> lock(started.lock);
        started.done.wait(lock, [&started] { return started.bDone; });
        dwError = started.dwError;
    }
    if (dwError != NO_ERROR)
    {
        m_thread.join();
        return dwError;
    }
    m_bRunning = TRUE;
    return NO_ERROR;
}

DWORD CService::Stop()
{
    if (!m_bRunning)
    {
        return NO_ERROR;
    }
    // The event is named so that any thread, of any process, can end the wait.
    HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, m_strStopEventName.c_str());
    if (hStop)
    {
        SetEvent(hStop);
        CloseHandle(hStop);
    }
    m_thread.join();
    m_bRunning = FALSE;
    return m_dwUnInitResult;
}

void CService::SignalRoutine(DWORD dwParam)
{
    CService* pService = t_pCurrent;
    if (pService && dwParam == DWORD(reinterpret_cast<uintptr_t>(pService->m_hCommandEvent)))
    {
        pService->Serve();
    }
}

void CService::Serve()
{
    DWORD dwIdentity = m_server.Serve(&m_pRecords->block);
    m_nServed++;
    // From here on the block is the driver's: only the identity read before the answer is used.
    FSNOTIFY notify;
    std::memset(&notify, 0, sizeof(notify));
    notify.dwType = FSNOTIFY_ANSWERED;
    notify.dwIdentity = dwIdentity;
    DWORD cbReturned = 0;
    DeviceIoControl(m_hDevice, QUILLDRV_IOCTL_NOTIFY, &notify, sizeof(notify), nullptr, 0,
                    &cbReturned, nullptr);
}

DWORD CService::Register()
{
    DWORD dwError = CheckMonitorPath(m_strMonitorPath);
    // The driver claims every path that begins with the folder's characters: the data files
    // must never be served as documents (nor be among them, or the client would wait for
    // itself). Only the guard registers their folder, to keep every program out of it.
    WString strData = FoldCase(m_store.DataFiles().Folder());
    WString strFolder = FoldCase(m_strMonitorPath);
    BOOL bOverData = strData.compare(0, strFolder.size(), strFolder) == 0 ||
                     strFolder.compare(0, strData.size(), strData) == 0;
    if (dwError == NO_ERROR && bOverData && m_server.Role() != SERVER_GUARDS)
    {
        dwError = ERROR_INVALID_PARAMETER;
    }
    // The folder itself is passed on to the file system by the driver: it must exist there.
    if (dwError == NO_ERROR)
    {
        dwError = EnsureMachineFolder(m_strMonitorPath);
    }
    if (dwError == NO_ERROR)
    {
        dwError = m_server.Start();
    }
    if (dwError == NO_ERROR)
    {
        m_hDevice = CreateFileW(QUILLDRV_DEVICE_PATH, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_hDevice == INVALID_HANDLE_VALUE)
        {
            m_hDevice = nullptr;
            dwError = GetLastError();
        }
    }
    if (dwError == NO_ERROR)
    {
        m_hShutDownEvent = CreateEventW(nullptr, TRUE, FALSE, m_strStopEventName.c_str());
        m_hCommandEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_hDataEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_hShutDownEvent || !m_hCommandEvent || !m_hDataEvent)
        {
            dwError = GetLastError();
        }
    }
    if (dwError == NO_ERROR)
    {
        FSIOCTL& ioctl = m_pRecords->ioctl;
        std::memset(&ioctl, 0, sizeof(ioctl));
        ioctl.wVersionMajor = FSIOCTL_VERSION_MAJOR;
        ioctl.wVersionMinor = FSIOCTL_VERSION_MINOR;
        CopyToField(ioctl.wszMonitorPath, FSIOCTL_PATH_UNITS, m_strMonitorPath);
        ioctl.hShutDownEvent = DWORD(reinterpret_cast<uintptr_t>(m_hShutDownEvent));
        ioctl.hCommandEvent = DWORD(reinterpret_cast<uintptr_t>(m_hCommandEvent));
        ioctl.hDataEvent = DWORD(reinterpret_cast<uintptr_t>(m_hDataEvent));
        ioctl.pfnSignal = DWORD(reinterpret_cast<uintptr_t>(&CService::SignalRoutine));
        ioctl.lpCommandBlock = DWORD(reinterpret_cast<uintptr_t>(&m_pRecords->block));
        DWORD cbReturned = 0;
        if (DeviceIoControl(m_hDevice, QUILLDRV_IOCTL_INIT, &ioctl, sizeof(ioctl), nullptr, 0,
                            &cbReturned, nullptr))
        {
            m_bRegistered = TRUE;
        }
        else
        {
            dwError = GetLastError();
        }
    }
    return dwError;
}

DWORD CService::UnRegister()
{
    // The driver refuses an UnInit only when it cannot lock this record (or, in an older driver,
    // find memory): a passing shortage. The folder stays registered until UnInit succeeds, so the
    // thread tries again, alertable all the while so that the folder's commands are still
    // served, before it gives up and reports the failure through Stop.
    const int UNINIT_ATTEMPTS = 100;
    const DWORD UNINIT_RETRY_MS = 10;
    DWORD dwError = NO_ERROR;
    for (int nAttempt = 0; nAttempt < UNINIT_ATTEMPTS; nAttempt++)
    {
        if (nAttempt > 0)
        {
            SleepEx(UNINIT_RETRY_MS, TRUE);
        }
        // Init upper-cased the path in this very record, which is the form UnInit needs.
        DWORD cbReturned = 0;
        dwError = DeviceIoControl(m_hDevice, QUILLDRV_IOCTL_UNINIT, &m_pRecords->ioctl,
                                  sizeof(FSIOCTL), nullptr, 0, &cbReturned, nullptr)
                      ? NO_ERROR
                      : GetLastError();
        if (dwError != ERROR_NOT_ENOUGH_MEMORY && dwError != ERROR_INVALID_PARAMETER)
        {
            break;
        }
    }
    return dwError;
}

void CService::Release()
{
    for (void** ph : {&m_hDataEvent, &m_hCommandEvent, &m_hShutDownEvent, &m_hDevice})
    {
        if (*ph)
        {
            CloseHandle(*ph);
            *ph = nullptr;
        }
    }
}

void CService::ThreadMain(STARTED* pStarted)
{
    t_pCurrent = this;
    m_bRegistered = FALSE;
    m_dwUnInitResult = NO_ERROR;
    DWORD dwError = AttachThreadToProcess(m_dwProcessId) ? NO_ERROR : GetLastError();
    if (dwError == NO_ERROR && !m_pRecords)
    {
        m_pRecords = static_cast<CLIENT_RECORDS*>(VirtualAlloc(
            nullptr, sizeof(CLIENT_RECORDS), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        dwError = m_pRecords ? NO_ERROR : GetLastError();
    }
    if (dwError == NO_ERROR)
    {
        std::memset(m_pRecords, 0, sizeof(CLIENT_RECORDS));
        dwError = Register();
    }
    if (dwError != NO_ERROR)
    {
        Release();
    }
    // After this Start returns and the record is gone: nothing more is said through it.
    {
        std::lock_guard<std::mutex> guard(pStarted->lock);
        pStarted->dwError = dwError;
        pStarted->bDone = true;
        pStarted->done.notify_one();
    }
    if (dwError == NO_ERROR)
    {
        // Commands arrive as APCs, which run inside this wait and end it; the stop event ends
        // the loop.
        while (WaitForSingleObjectEx(m_hShutDownEvent, INFINITE, TRUE) == WAIT_IO_COMPLETION)
        {
        }
        m_dwUnInitResult = UnRegister();
        m_bRegistered = FALSE;
        // A command sent just before the folder left the registry still has its signal on the
        // way; a sender waits for its answer, so the thread stays alertable until none comes.
        for (int nRound = 0; nRound < 100 && SleepEx(20, TRUE) == WAIT_IO_COMPLETION; nRound++)
        {
        }
        Release();
    }
    m_server.CloseAll();
    t_pCurrent = nullptr;
    DetachThreadFromProcess();
}

} // namespace quillbox
