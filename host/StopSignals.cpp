// The stop signals' thread and the interruptible reading of standard input.
#include "host/StopSignals.h"

#include "quillbox/Transfer.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace quillbox
{

namespace
{

// How long a read of standard input waits before it looks for an interrupt again.
constexpr int INTERRUPT_POLL_MS = 50;

} // namespace

CStopSignals::~CStopSignals()
{
    Finish();
}

void CStopSignals::Block()
{
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    sigaddset(&m_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_bBlocked = TRUE;
}

void CStopSignals::Start()
{
    if (!m_bBlocked)
    {
        Block();
    }
    if (!m_bRunning)
    {
        m_bFinishing.store(false);
        m_bRunning = pthread_create(&m_thread, nullptr, &CStopSignals::ThreadMain, this) == 0;
    }
}

void CStopSignals::Finish()
{
    if (!m_bRunning)
    {
        return;
    }
    // The thread takes this signal from its own queue (it is blocked everywhere) and, seeing
    // the flag, ends instead of taking it for the user's.
    m_bFinishing.store(true);
    pthread_kill(m_thread, SIGTERM);
    pthread_join(m_thread, nullptr);
    m_bRunning = FALSE;
}

int CStopSignals::Wait()
{
    if (!m_bBlocked)
    {
        Block();
    }
    int nSignal = 0;
    while (sigwait(&m_signals, &nSignal) != 0)
    {
    }
    m_nSignal.store(nSignal);
    m_nEndSignal.store(nSignal);
    return nSignal;
}

void* CStopSignals::ThreadMain(void* pvSelf)
{
    CStopSignals* pSelf = static_cast<CStopSignals*>(pvSelf);
    for (;;)
    {
        int nSignal = 0;
        if (sigwait(&pSelf->m_signals, &nSignal) != 0)
        {
            continue;
        }
        if (pSelf->m_bFinishing.load())
        {
            return nullptr;
        }
        pSelf->m_nSignal.store(nSignal);
        if (nSignal != SIGINT)
        {
            pSelf->m_nEndSignal.store(nSignal);
        }
        RequestInterrupt(nSignal != SIGINT);
    }
}

const char* CStopSignals::NameOf(int nSignal)
{
    switch (nSignal)
    {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

CInterruptibleInput::int_type CInterruptibleInput::underflow()
{
    while (!InterruptRequested())
    {
        struct pollfd wait = {m_fd, POLLIN, 0};
        int nReady = ::poll(&wait, 1, INTERRUPT_POLL_MS);
        if (nReady < 0 && errno != EINTR)
        {
            break;
        }
        if (nReady <= 0)
        {
            continue;
        }
        ssize_t cb = ::read(m_fd, m_achBuffer, sizeof(m_achBuffer));
        if (cb < 0 && errno == EINTR)
        {
            continue;
        }
        if (cb <= 0)
        {
            break;
        }
        setg(m_achBuffer, m_achBuffer, m_achBuffer + cb);
        return traits_type::to_int_type(m_achBuffer[0]);
    }
    return traits_type::eof();
}

} // namespace quillbox
