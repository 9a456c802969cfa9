// A scripted stand-in for the client: in its own emulated process, on its own thread, it opens
// \\.\QUILLDRV, registers one folder with a command block of its own, and waits alertably. Each
// command signal copies the whole block into a log, writes the answer the test chose (fields, then
// status) and sends Notify. Not responsible for serving anything for real: Quillbox does that.
#pragma once
#include "platform/basetypes.h"
#include "protocol/quillproto.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace machine
{
struct Process;
struct Thread;
} // namespace machine

class ScriptedClient
{
public:
    // Writes the answer fields of a command into the block; the status is written after it.
    typedef std::function<void(FSCOMMAND& block)> FieldWriter;
    // Decides the whole answer of a command: its fields and its status (which it returns).
    typedef std::function<DWORD(FSCOMMAND& block)> Answerer;

    // folder: the path to register, e.g. u"C:\\DOCS".
    explicit ScriptedClient(const std::u16string& folder,
                            const std::string& processName = "client");
    ~ScriptedClient();
    ScriptedClient(const ScriptedClient&) = delete;
    ScriptedClient& operator=(const ScriptedClient&) = delete;

    // Starts the client thread, which opens the device and registers the folder. Returns the
    // result of Init (0 registered), or the last error when the device could not be opened.
    DWORD Start();
    // UnInit from the client thread, then the device is closed and the thread ends. Returns the
    // result of UnInit (0 when it was registered). Safe to call twice.
    DWORD Stop();
    // The client thread ends at once, as a thread that dies: no UnInit, nothing closed. Returns
    // once its host thread has gone (the machine then tells the devices). Also ends the thread
    // of a client whose process has ended. Stop afterwards does nothing.
    void Vanish();
    // Closes the client's handle of the device from the client thread; the thread goes on.
    void CloseDevice();

    // ---- the answers. A command without an answer of its own gets status 0 and no fields.
    void SetAnswer(DWORD dwCommand, DWORD dwStatus, FieldWriter fields = FieldWriter());
    // Overrides the table for every command.
    void SetAnswerer(Answerer answerer);
    // The client takes this long before it answers (it does not wait alertably meanwhile).
    void SetAnswerDelay(DWORD dwMilliseconds);
    // The client logs each command but answers none until ReleaseHeld.
    void SetHoldAnswers(bool bHold);
    // Answers the command held (as the table or answerer says), if there is one, and stops holding.
    void ReleaseHeld();

    // ---- what it saw
    // Off, the client only counts the commands (a long benchmark would not keep every block).
    void SetKeepLog(bool bKeep);
    size_t CommandCount() const;
    // A copy of the block as the n-th command (from 0) presented it, while the log is kept.
    FSCOMMAND Command(size_t n) const;
    // Waits until at least n commands have arrived; false when they do not come within a generous
    // bound (a guard against a hang, not a measurement).
    bool WaitForCommands(size_t n) const;

    // Runs fn on the client thread (through an APC) and waits for it to finish.
    void RunOnClientThread(std::function<void()> fn);
    // Sends Notify from the client thread with that type and identity; the request's result.
    DWORD SendNotify(DWORD dwType, DWORD dwIdentity);

    // ---- identity
    machine::Process* Process() const { return m_pProcess; }
    DWORD ProcessId() const;
    // The ring-0 handle of the registering thread.
    THREADHANDLE ThreadHandle() const { return m_hThread; }
    // The registered folder's record, from the registry (0 while not registered).
    DWORD RecordIdentity() const;
    FSCOMMAND* Block() { return m_pRecords ? &m_pRecords->block : nullptr; }
    const std::u16string& Folder() const { return m_folder; }
    // The host thread of the client (a benchmark places it on a processor of its choice).
    std::thread::native_handle_type HostThread() { return m_thread.native_handle(); }

private:
    static void SignalRoutine(DWORD dwParam);
    static void WorkRoutine(DWORD dwParam);
    void ThreadMain();
    void Serve();
    void Answer();

    std::u16string m_folder;
    std::string m_processName;
    machine::Process* m_pProcess = nullptr;
    machine::Thread* m_pThread = nullptr;
    THREADHANDLE m_hThread = 0;
    // What the driver locks, in memory of the client's process (a page lock refuses any other).
    struct CLIENT_RECORDS
    {
        FSIOCTL ioctl;
        FSCOMMAND block;
    };
    CLIENT_RECORDS* m_pRecords = nullptr;
    void* m_hDevice = nullptr;
    std::thread m_thread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_bStarted = false;
    bool m_bStopRequested = false;
    bool m_bVanish = false;
    bool m_bStopped = false;
    DWORD m_dwInitResult = 0;
    DWORD m_dwUnInitResult = 0;

    std::map<DWORD, std::pair<DWORD, FieldWriter>> m_answers;
    Answerer m_answerer;
    DWORD m_dwDelay = 0;
    bool m_bHold = false;
    bool m_bHeldPending = false;
    std::vector<FSCOMMAND> m_log;
    bool m_bKeepLog = true;
    size_t m_nCommands = 0;

    std::vector<std::function<void()>> m_work;
};
