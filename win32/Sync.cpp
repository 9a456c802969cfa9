// Events and waits of the ring-3 API: event handles over the machine's event objects (named
// ones shared by name within the machine), waits on one event, and sleeps; alertable waits are
// where queued APCs run. The queueing of APCs is VWIN32's.
#include "Win32Internal.h"

#include <new>

namespace win32
{

namespace
{

// Named events: the same name gives the same object while any handle holds it.
std::mutex s_namedLock;
std::map<std::u16string, std::weak_ptr<machine::EventObject>> s_namedEvents;

DWORD WaitResultOf(machine::WaitResult result)
{
    switch (result)
    {
    case machine::WAIT_RESULT_OBJECT:
        return WAIT_OBJECT_0;
    case machine::WAIT_RESULT_IO_COMPLETION:
        return WAIT_IO_COMPLETION;
    case machine::WAIT_RESULT_FAILED:
        return WAIT_FAILED;
    default:
        return WAIT_TIMEOUT;
    }
}

DWORD CreateEvent(BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName, HANDLE* phEvent,
                  DWORD* pdwSuccessError)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    if (!pContext)
        return dwError;
    HandleEntryPtr pEntry;
    try
    {
        pEntry = std::make_shared<CHandleEntry>(HandleKind::Event);
        if (lpName)
        {
            std::lock_guard<std::mutex> guard(s_namedLock);
            std::weak_ptr<machine::EventObject>& named = s_namedEvents[lpName];
            pEntry->m_pEvent = named.lock();
            *pdwSuccessError = pEntry->m_pEvent ? ERROR_ALREADY_EXISTS : NO_ERROR;
            if (!pEntry->m_pEvent)
            {
                pEntry->m_pEvent = std::make_shared<machine::EventObject>();
                pEntry->m_pEvent->manualReset = bManualReset != FALSE;
                if (bInitialState)
                    pMachine->SetEvent(pEntry->m_pEvent.get());
                named = pEntry->m_pEvent;
            }
            // Names whose objects are gone are dropped as others are made.
            for (auto it = s_namedEvents.begin(); it != s_namedEvents.end();)
                it = it->second.expired() ? s_namedEvents.erase(it) : std::next(it);
        }
        else
        {
            pEntry->m_pEvent = std::make_shared<machine::EventObject>();
            pEntry->m_pEvent->manualReset = bManualReset != FALSE;
            if (bInitialState)
                pMachine->SetEvent(pEntry->m_pEvent.get());
        }
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *phEvent = pContext->Insert(pEntry);
    return *phEvent ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

// The event of a handle, held by the caller so that a close during a wait cannot free it.
std::shared_ptr<machine::EventObject> EventOf(HANDLE hEvent, machine::Machine** ppMachine,
                                              DWORD* pdwError)
{
    CWin32Context* pContext = CurrentContext(ppMachine, pdwError);
    if (!pContext)
        return nullptr;
    HandleEntryPtr pEntry = pContext->Lookup(hEvent, HandleKind::Event, pdwError);
    return pEntry ? pEntry->m_pEvent : nullptr;
}

} // namespace

} // namespace win32

using namespace win32;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    HANDLE hEvent = nullptr;
    DWORD dwSuccessError = KEEP_LAST_ERROR;
    DWORD dwError = CreateEvent(bManualReset, bInitialState, lpName, &hEvent, &dwSuccessError);
    return Finish<HANDLE>(dwError, hEvent, nullptr, dwSuccessError);
}

BOOL SetEvent(HANDLE hEvent)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    std::shared_ptr<machine::EventObject> pEvent = EventOf(hEvent, &pMachine, &dwError);
    if (pEvent)
        pMachine->SetEvent(pEvent.get());
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL ResetEvent(HANDLE hEvent)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    std::shared_ptr<machine::EventObject> pEvent = EventOf(hEvent, &pMachine, &dwError);
    if (pEvent)
        pMachine->ResetEvent(pEvent.get());
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    DWORD dwResult = WAIT_FAILED;
    // Only events are waitable here; files and searches are not objects one waits for.
    std::shared_ptr<machine::EventObject> pEvent = EventOf(hHandle, &pMachine, &dwError);
    if (pEvent)
        dwResult = WaitResultOf(pMachine->Wait(pEvent.get(), dwMilliseconds, bAlertable != FALSE));
    return Finish<DWORD>(dwError, dwResult, WAIT_FAILED);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable)
{
    if (!machine::Machine::IsBooted())
        return Finish<DWORD>(ERROR_NOT_READY, 0, 0);
    machine::WaitResult result =
        machine::Machine::Current().Wait(nullptr, dwMilliseconds, bAlertable != FALSE);
    return Finish<DWORD>(NO_ERROR,
                         result == machine::WAIT_RESULT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0, 0);
}

VOID Sleep(DWORD dwMilliseconds)
{
    SleepEx(dwMilliseconds, FALSE);
}
