// How Ctrl-C, SIGTERM and SIGHUP reach a command's work: blocked in every thread, waited for by
// one thread of their own that asks the work to stop at its next safe point; and standard input
// read so that a read waiting for a line gives way to them. What stopping means is the work's.
#pragma once
#include "platform/basetypes.h"

#include <atomic>
#include <istream>
#include <pthread.h>
#include <signal.h>
#include <streambuf>

namespace quillbox
{

class CStopSignals
{
public:
    CStopSignals() = default;
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    // Blocks the signals in the calling thread, before any other thread starts, so that every
    // thread inherits the mask.
    void Block();
    // Starts the thread that waits for them: SIGINT interrupts the work under way
    // (RequestInterrupt), SIGTERM and SIGHUP ask the program to end as well.
    void Start();
    // Ends the thread (the signals stay blocked).
    void Finish();
    // Waits in the calling thread for the first of them instead (a command that does nothing
    // else until it is stopped); returns it.
    int Wait();

    // The signal that asked the program to end, else the last SIGINT; 0 when none came.
    int Signal() const { return m_nEndSignal.load() ? m_nEndSignal.load() : m_nSignal.load(); }
    // What the process exits with after it: 128 and its number (130 for SIGINT, 143 for
    // SIGTERM).
    int ExitCode() const { return 128 + Signal(); }
    // "SIGINT", ... for messages.
    static const char* NameOf(int nSignal);

private:
    static void* ThreadMain(void* pvSelf);

    sigset_t m_signals;
    BOOL m_bBlocked = FALSE;
    pthread_t m_thread;
    BOOL m_bRunning = FALSE;
    std::atomic<bool> m_bFinishing{false};
    std::atomic<int> m_nSignal{0};
    std::atomic<int> m_nEndSignal{0};
};

// A stream buffer over a file descriptor whose reads wait in short polls and end the input as
// soon as an interrupt is requested, so that a line that never comes (a pipe left open) does not
// hold up Ctrl-C.
class CInterruptibleInput : public std::streambuf
{
public:
    explicit CInterruptibleInput(int fd) : m_fd(fd) {}

protected:
    int_type underflow() override;

private:
    int m_fd;
    char m_achBuffer[4096];
};

} // namespace quillbox
