// The scripted client: its thread's life (open, register, wait alertably, unregister, close), the
// signal routine that logs and answers each command, and the work the test hands to its thread.
// Not responsible for the machine (the test boots it) nor for checking what the driver sent.
#include "ScriptedClient.h"

#include "driver/w32io.h"
#include "machine/machine.h"
#include "win32/win32.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace
{

// The client whose thread this is: APC routines run on the thread they were queued to.
thread_local ScriptedClient* t_pClient = nullptr;

// Bounds WaitForCommands, which returns false after it; the waits in Start and RunOnClientThread
// have no bound.
const std::chrono::seconds COMMAND_WAIT_BOUND(30);

} // namespace

ScriptedClient::ScriptedClient(const std::u16string& folder, const std::string& processName)
    : m_folder(folder), m_processName(processName)
{
}

ScriptedClient::~ScriptedClient()
{
    // The thread must be joined first: it still uses m_pRecords while unregistering, and
    // destroying a joinable std::thread ends the program. The records are freed only while a
    // machine is booted, as a test may have dropped the machine before its client.
    Stop();
    if (m_pRecords && machine::Machine::IsBooted())
        machine::Machine::Current().FreeProcessMemory(m_pProcess, m_pRecords);
}

// Blocks until the client thread has tried to open the device and register, and returns that
// outcome. After a failure the thread still runs and waits for Stop or Vanish.
DWORD ScriptedClient::Start()
{
    machine::Machine& m = machine::Machine::Current();
    m_pProcess = m.CreateProcess(m_processName);
    // The command block the driver is given lies in these records, so they come from the process's
    // own memory and must exist before the thread starts.
    m_pRecords =
        static_cast<CLIENT_RECORDS*>(m.AllocateProcessMemory(m_pProcess, sizeof(CLIENT_RECORDS)));
    m_thread = std::thread(&ScriptedClient::ThreadMain, this);
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_bStarted; });
    return m_dwInitResult;
}

// Returns the result of the unregistration. A second call, or one after Vanish, finds no joinable
// thread and returns the stored result.
DWORD ScriptedClient::Stop()
{
    if (!m_thread.joinable())
        return m_dwUnInitResult;
    {
        // The flag is set before the APC is queued. The other way round the thread could wake,
        // find no request and go back to an endless sleep, and the join would hang.
        std::lock_guard<std::mutex> guard(m_lock);
        m_bStopRequested = true;
    }
    // Reaches a thread whose process has ended: that one waits on m_changed, not alertably.
    m_changed.notify_all();
    // The thread may be waiting alertably: an APC ends the wait so it sees the request.
    if (m_pThread && !machine::Machine::Current().HasThreadEnded(m_pThread))
        machine::Machine::Current().QueueApc(m_pThread, (DWORD) &ScriptedClient::WorkRoutine, 0);
    m_thread.join();
    return m_dwUnInitResult;
}

// Ends the thread as Stop does, but m_bVanish makes ThreadMain skip the unregistration and both
// CloseHandle calls, so the driver is told nothing.
void ScriptedClient::Vanish()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bVanish = true;
    }
    m_changed.notify_all();
    machine::Machine& m = machine::Machine::Current();
    // A thread of an ended process wakes by itself; a live one is woken by an APC.
    if (m_pThread && !m.HasThreadEnded(m_pThread))
        m.QueueApc(m_pThread, (DWORD) &ScriptedClient::WorkRoutine, 0);
    m_thread.join();
}

void ScriptedClient::CloseDevice()
{
    RunOnClientThread(
        [this]
        {
            if (m_hDevice != INVALID_HANDLE_VALUE)
                CloseHandle(m_hDevice);
            // Marks the handle as gone so that ThreadMain does not close it a second time when it
            // ends.
            m_hDevice = INVALID_HANDLE_VALUE;
        });
}

// The answer holds for each later command with this code until it is set again. An answerer set
// with SetAnswerer takes precedence over it.
void ScriptedClient::SetAnswer(DWORD dwCommand, DWORD dwStatus, FieldWriter fields)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[dwCommand] = std::make_pair(dwStatus, fields);
}

void ScriptedClient::SetAnswerer(Answerer answerer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answerer = answerer;
}

void ScriptedClient::SetAnswerDelay(DWORD dwMilliseconds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_dwDelay = dwMilliseconds;
}

// Turning the hold off here affects later commands only; one already held is answered by
// ReleaseHeld.
void ScriptedClient::SetHoldAnswers(bool bHold)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bHold = bHold;
}

void ScriptedClient::ReleaseHeld()
{
    RunOnClientThread(
        [this]
        {
            bool bAnswer = false;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_bHold = false;
                // The pending mark is read and cleared in one step, so a held command is answered
                // once and a second release sends nothing. Answer takes m_lock itself, so it must
                // be called after this block has ended.
                bAnswer = m_bHeldPending;
                m_bHeldPending = false;
            }
            if (bAnswer)
                Answer();
        });
}

void ScriptedClient::SetKeepLog(bool bKeep)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bKeepLog = bKeep;
}

size_t ScriptedClient::CommandCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nCommands;
}

FSCOMMAND ScriptedClient::Command(size_t n) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Throws std::out_of_range when n was not logged, which can happen for a counted command if
    // the log was switched off.
    return m_log.at(n);
}

// Here n is the total since the client began, not a number of further commands: after 3 commands,
// waiting for 4 waits for one more.
bool ScriptedClient::WaitForCommands(size_t n) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, COMMAND_WAIT_BOUND, [&] { return m_nCommands >= n; });
}

// Hands fn to the client thread and blocks until it has run. It needs a started client whose
// thread still waits alertably, and it must not be called from that thread, which would then wait
// for itself.
void ScriptedClient::RunOnClientThread(std::function<void()> fn)
{
    bool bDone = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // bDone is captured by reference, which works because this method does not return before
        // it is set. fn runs before the lock is taken, as work such as that of ReleaseHeld locks
        // m_lock itself.
        m_work.push_back(
            [&, fn]
            {
                fn();
                std::lock_guard<std::mutex> inner(m_lock);
                bDone = true;
                m_changed.notify_all();
            });
    }
    machine::Machine::Current().QueueApc(m_pThread, (DWORD) &ScriptedClient::WorkRoutine, 0);
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return bDone; });
}

DWORD ScriptedClient::SendNotify(DWORD dwType, DWORD dwIdentity)
{
    DWORD dwResult = 0;
    // GetLastError is kept per thread, so it has to be read in the same piece of work as the call
    // that failed.
    RunOnClientThread(
        [&]
        {
            FSNOTIFY notification;
            std::memset(&notification, 0, sizeof(notification));
            notification.dwType = dwType;
            notification.dwIdentity = dwIdentity;
            DWORD dwReturned = 0;
            dwResult = DeviceIoControl(m_hDevice, QUILLDRV_IOCTL_NOTIFY, &notification,
                                       sizeof(notification), nullptr, 0, &dwReturned, nullptr)
                           ? NO_ERROR
                           : GetLastError();
        });
    return dwResult;
}

DWORD ScriptedClient::ProcessId() const
{
    return m_pProcess ? m_pProcess->id : 0;
}

// The identity is the address of the driver's record as a number, or 0 if there is none for
// exactly this folder.
DWORD ScriptedClient::RecordIdentity() const
{
    CDriveInfo* pInfo = g_W32IO.FindMonitoredInfoByPath(m_folder.c_str());
    if (!pInfo)
        return 0;
    // The lookup may yield a record for another path, hence the comparison. The record is released
    // either way, so the returned number does not keep it alive.
    DWORD dwIdentity = pInfo->GetMonitorPath().Compare(m_folder.c_str()) == 0 ? (DWORD) pInfo : 0;
    pInfo->Release();
    return dwIdentity;
}

// ---------------------------------------------------------------------------------------------
// On the client thread

void ScriptedClient::SignalRoutine(DWORD)
{
    // The routine is a plain function without a client argument, so the thread-local pointer tells
    // which client was signalled. It is null once ThreadMain is done, and the signal is then
    // ignored.
    if (t_pClient)
        t_pClient->Serve();
}

void ScriptedClient::WorkRoutine(DWORD)
{
    ScriptedClient* pClient = t_pClient;
    if (!pClient)
        return;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> guard(pClient->m_lock);
        // Takes the whole list at once and runs it without the lock. With two pieces queued the
        // first APC may run both and the second finds nothing; the APC of Stop may find an empty
        // list too and serves only to end the wait.
        work.swap(pClient->m_work);
    }
    for (auto& fn : work)
        fn();
}

void ScriptedClient::ThreadMain()
{
    machine::Machine& m = machine::Machine::Current();
    // m_pThread is written before m_bStarted is set under the lock, so a caller back from Start
    // can queue APCs to it.
    m_pThread = m.BindThread(m_pProcess);
    m_hThread = (THREADHANDLE) m_pThread;
    t_pClient = this;

    DWORD dwResult = NO_ERROR;
    HANDLE hCommandEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hDevice = CreateFileW(u"\\\\.\\QUILLDRV", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hDevice == INVALID_HANDLE_VALUE)
        dwResult = GetLastError();
    else
    {
        FSIOCTL& ioctl = m_pRecords->ioctl;
        ioctl.wVersionMajor = FSIOCTL_VERSION_MAJOR;
        ioctl.wVersionMinor = FSIOCTL_VERSION_MINOR;
        // A longer folder is cut so that the last unit of the array is left for a terminator.
        size_t nUnits = std::min(m_folder.size(), (size_t) FSIOCTL_PATH_UNITS - 1);
        std::memcpy(ioctl.wszMonitorPath, m_folder.data(), nUnits * sizeof(WCHAR));
        ioctl.hCommandEvent = (DWORD) hCommandEvent;
        ioctl.pfnSignal = (DWORD) &ScriptedClient::SignalRoutine;
        ioctl.lpCommandBlock = (DWORD) &m_pRecords->block;
        DWORD dwReturned = 0;
        if (!DeviceIoControl(m_hDevice, QUILLDRV_IOCTL_INIT, &ioctl, sizeof(ioctl), nullptr, 0,
                             &dwReturned, nullptr))
            dwResult = GetLastError();
    }
    bool bRegistered = dwResult == NO_ERROR;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_dwInitResult = dwResult;
        // Set after a failure too, or Start would wait forever.
        m_bStarted = true;
    }
    m_changed.notify_all();

    bool bVanish = false;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            bVanish = m_bVanish;
            if (m_bStopRequested || m_bVanish)
                break;
        }
        // The thread's process has ended: it waits for nothing any more, and nothing of the
        // process is left to close.
        if (m.HasThreadEnded(m_pThread))
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait(lock, [&] { return m_bStopRequested || m_bVanish; });
            bVanish = true;
            break;
        }
        // Returns after an APC has run, and the loop then looks at the flags again. An APC queued
        // between that look and this call stays pending and ends the sleep at once, so no request
        // is lost.
        SleepEx(INFINITE, TRUE);
    }
    if (bVanish)
    {
        // Gone without a word: what it registered and opened stays as it was.
        std::lock_guard<std::mutex> guard(m_lock);
        m_dwUnInitResult = ERROR_PATH_NOT_FOUND;
        m_bStopped = true;
        t_pClient = nullptr;
        return;
    }

    // Stays the result if the client never registered, so Stop after a failed Start returns this
    // error.
    DWORD dwUnInit = ERROR_PATH_NOT_FOUND;
    if (bRegistered)
    {
        // The unregistration goes through the device handle and so must come before it is closed.
        DWORD dwReturned = 0;
        dwUnInit = DeviceIoControl(m_hDevice, QUILLDRV_IOCTL_UNINIT, &m_pRecords->ioctl,
                                   sizeof(FSIOCTL), nullptr, 0, &dwReturned, nullptr)
                       ? NO_ERROR
                       : GetLastError();
    }
    if (m_hDevice != INVALID_HANDLE_VALUE)
        CloseHandle(m_hDevice);
    if (hCommandEvent)
        CloseHandle(hCommandEvent);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_dwUnInitResult = dwUnInit;
        m_bStopped = true;
    }
    t_pClient = nullptr;
    // Comes last, after the final calls made as a thread of the machine's process.
    m.UnbindThread();
}

void ScriptedClient::Serve()
{
    bool bHold = false;
    DWORD dwDelay = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The command is copied because the client has a single block, which the answer is written
        // into as well.
        if (m_bKeepLog)
            m_log.push_back(*Block());
        // Counted before the answer, so WaitForCommands can return while the command is still held
        // or delayed.
        m_nCommands++;
        bHold = m_bHold;
        m_bHeldPending = bHold;
        dwDelay = m_dwDelay;
    }
    m_changed.notify_all();
    // Leaves the command unanswered and lets the thread return to its alertable wait, where the
    // work of ReleaseHeld can reach it.
    if (bHold)
        return;
    // Sleep is not alertable, so work and stop requests queued meanwhile wait until the delay is
    // over.
    if (dwDelay)
        Sleep(dwDelay);
    Answer();
}

void ScriptedClient::Answer()
{
    FSCOMMAND* pBlock = Block();
    Answerer answerer;
    // A command without a set answer gets success and no fields.
    std::pair<DWORD, FieldWriter> answer(FSSTATUS_SUCCESS, FieldWriter());
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The callbacks are copied under the lock and called outside it, so an answerer may itself
        // call SetAnswer or CommandCount without blocking on m_lock.
        answerer = m_answerer;
        auto it = m_answers.find(pBlock->Header.dwCommand);
        if (it != m_answers.end())
            answer = it->second;
    }
    // The fields first and the status last, as the driver may read the block once the status
    // is written and the notification sent.
    DWORD dwStatus = answer.first;
    // With an answerer, both the status and the field writer from SetAnswer are passed over.
    if (answerer)
        dwStatus = answerer(*pBlock);
    else if (answer.second)
        answer.second(*pBlock);
    pBlock->Header.dwStatus = dwStatus;

    FSNOTIFY notification;
    std::memset(&notification, 0, sizeof(notification));
    notification.dwType = FSNOTIFY_ANSWERED;
    // Taken from the block, so the driver can tell which request this answer belongs to.
    notification.dwIdentity = pBlock->Header.dwIdentity;
    DWORD dwReturned = 0;
    DeviceIoControl(m_hDevice, QUILLDRV_IOCTL_NOTIFY, &notification, sizeof(notification), nullptr,
                    0, &dwReturned, nullptr);
}
