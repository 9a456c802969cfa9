// The ring-3 command exchange: the one sequence by which every operation sends a command to the
// client of a monitored path and waits for its answer, the clearing of the block before it (only
// what the record's last command may have left), the signal that wakes the client, and the
// critical-section query of the closing trace. Not responsible for the fields of any command: the
// operations write and read those through CCommandFields.
#include "../foundation/MutexMonitor.h"
#include "../platform/kit/bytes.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"
#include "../platform/vwin32.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

#include <stddef.h>

KIT_UNIT(".\\W32IO");

// m_dwState while a command waits for the client.
#define EXCHANGE_STATE_WAITING 10
#define EXCHANGE_EVENT_PRIORITY 0x40

namespace
{

// What a sender hands to the IFS manager: the event record first, so that the manager's pointer
// to it is a pointer to the whole, followed by the record whose client is to be woken. It lives on
// the sender's stack; several senders may have one scheduled at the same time.
struct RING3_SIGNAL
{
    IFSMGR_EVENT Event;
    CDriveInfo* pInfo;
    // Set by SignalRing3 as its last touch of this record: until then the sender must not leave,
    // even when an early Notify has already ended the wait for the answer.
    LONG lDelivered;
};
static_assert(offsetof(RING3_SIGNAL, Event) == 0, "the event record heads the signal record");

// The bytes from the start of the block that a command and its answer may write: the header and
// the fields of its command, rounded up to whole DWORDs. A search and its close use the whole
// block (the close's state handle is its last field); a code unknown here is given all of it.
DWORD CommandExtent(DWORD dwCommand)
{
    DWORD dwFields;
    switch (dwCommand)
    {
    case FSCMD_GETINFO:
    case FSCMD_SETINFO:
        dwFields = sizeof(FSCMD_INFO_FIELDS);
        break;
    case FSCMD_OPENDIR:
    case FSCMD_OPENFILE:
        dwFields = sizeof(FSCMD_OPEN_FIELDS);
        break;
    case FSCMD_CLOSE:
        dwFields = sizeof(FSCMD_CLOSE_FIELDS);
        break;
    case FSCMD_RENAMEDIR:
    case FSCMD_RENAMEFILE:
        dwFields = sizeof(FSCMD_RENAME_FIELDS);
        break;
    case FSCMD_DELETE:
    case FSCMD_REMOVEDIR:
        dwFields = sizeof(FSCMD_DELETE_FIELDS);
        break;
    default:
        return FSCOMMAND_SIZE;
    }
    return (sizeof(FSCOMMAND_HEADER) + dwFields + sizeof(DWORD) - 1) & ~(sizeof(DWORD) - 1);
}

// Leaves every byte of the block that the coming command dwCommand does not write at zero, as the
// client expects: the fields of that command and of the record's last one while the block still
// holds that, else all of it. Sequence numbers are given once, so a header that carries the
// record's identity and its last command's number still holds that command; the first command
// of a registration and a header the client has rewritten fail the comparison. The client writes
// only the answer fields of each command; one that writes elsewhere in its block and leaves the
// header as it was finds its own bytes there.
void ClearCommandBlock(CDriveInfo* pInfo, FSCOMMAND* pFSCommand, DWORD dwCommand)
{
    DWORD dwEnd = FSCOMMAND_SIZE;
    const FSCOMMAND_HEADER& header = pFSCommand->Header;
    if (pInfo->GetLastSequence() != 0 && header.dwIdentity == (DWORD) pInfo &&
        header.dwSequence == pInfo->GetLastSequence())
    {
        DWORD dwPrevious = pInfo->GetLastExtent();
        DWORD dwOwn = CommandExtent(dwCommand);
        dwEnd = dwPrevious > dwOwn ? dwPrevious : dwOwn;
    }
    KitZeroBytes(pFSCommand, dwEnd);
}

} // namespace

BOOL IsInCriticalSection()
{
    ULONG ulClaims = 0;
    VMHANDLE hOwner = 0;
    Get_Crit_Status_No_Block(&ulClaims, &hOwner);
    return ulClaims != 0 && Test_Cur_VM_Handle(hOwner);
}

DWORD SignalRing3(IFSMGR_EVENT* pEvent)
{
    RING3_SIGNAL* pSignal = (RING3_SIGNAL*) pEvent;
    CDriveInfo* pInfo = pSignal->pInfo;
    DebugPrint("\nThread %lX: Signalling ring 3 that it has a waiting command.",
               Get_Cur_Thread_Handle());
    _VWIN32_QueueUserApc(pInfo->GetRing3Signal(), pInfo->GetCommandEvent(),
                         pInfo->GetClientThread());
    __atomic_store_n(&pSignal->lDelivered, 1, __ATOMIC_RELEASE);
    return 0;
}

BOOL W32IO::CallRing3(CDriveInfo* pMonitorInfo)
{
    ASSERT(pMonitorInfo);
    if (!pMonitorInfo)
        return FALSE;
    ASSERT_AS(_GetMutexOwner(pMonitorInfo->GetMutex()) == Get_Cur_Thread_Handle(),
              "GetMutexOwner ( pMonitorInfo->GetMutex() ) == Get_Cur_Thread_Handle()");
    FSCOMMAND* pFSCommand = pMonitorInfo->GetCommandBlock();
    ASSERT(pFSCommand);
    if (!pFSCommand)
        return FALSE;

    pFSCommand->Header.dwIdentity = (DWORD) pMonitorInfo;

    RING3_SIGNAL signal;
    KitZeroBytes(&signal, sizeof(signal));
    signal.Event.ev_handler = SignalRing3;
    signal.Event.ev_flags = 0;
    signal.Event.ev_priority = EXCHANGE_EVENT_PRIORITY;
    signal.pInfo = pMonitorInfo;

    pMonitorInfo->SetState(EXCHANGE_STATE_WAITING);
    IFSMgr_SchedEvent(&signal.Event, 0);
    DebugPrint("Thread %lX: Now waiting for a response from ring 3.", Get_Cur_Thread_Handle());

    // The state is read afresh on every round (GetState is an atomic load). A path unregistered
    // while its command waits will never be answered: its Notify can no longer find the record.
    BOOL bAnswered = TRUE;
    for (;;)
    {
        if (__atomic_load_n(&signal.lDelivered, __ATOMIC_ACQUIRE))
        {
            if (pMonitorInfo->GetState() != EXCHANGE_STATE_WAITING)
                break;
            if (!pMonitorInfo->IsRegistered())
            {
                bAnswered = FALSE;
                break;
            }
        }
        IFSMgr_Yield();
    }

    if (!bAnswered)
    {
        DebugPrint("Thread %lX: The file path %U was removed while its command waited.\n",
                   Get_Cur_Thread_Handle(), RequestPathText(pMonitorInfo->GetMonitorPath()));
        return FALSE;
    }
    DebugPrint("Thread %lX: Returned back from ring 3 %s critical section.\n",
               Get_Cur_Thread_Handle(), IsInCriticalSection() ? "in" : "not in");
    return TRUE;
}

BOOL W32IO::SendCommand(CDriveInfo* pInfo, DWORD dwCommand, CCommandFields& fields,
                        DWORD* pdwStatus)
{
    ASSERT(pInfo);
    ASSERT(pdwStatus);
    if (!pInfo || !pdwStatus)
        return FALSE;

    // The registering thread answers every command of its path; waiting on it from that very
    // thread would never end.
    if (Get_Cur_Thread_Handle() == pInfo->GetClientThread())
    {
        DebugPrint("Thread %lX: A command for %U from the thread that answers it was refused.\n",
                   Get_Cur_Thread_Handle(), RequestPathText(pInfo->GetMonitorPath()));
        return FALSE;
    }
    // Without its mutex the block could carry two commands at once.
    ASSERT(pInfo->GetMutex());
    if (!pInfo->GetMutex() || !pInfo->IsRegistered())
        return FALSE;

    BOOL bAnswered = FALSE;
    {
        GUARD_MUTEX(pInfo->GetMutex());
        // A sender that waited for the mutex may find the path unregistered meanwhile (by UnInit,
        // or because its client's thread ended): nobody would answer, and the block is no longer
        // the client's to be written.
        FSCOMMAND* pFSCommand = pInfo->IsRegistered() ? pInfo->GetCommandBlock() : NULL;
        if (pFSCommand)
        {
            ClearCommandBlock(pInfo, pFSCommand, dwCommand);
            fields.WriteRequest(pFSCommand);
            pFSCommand->Header.dwCommand = dwCommand;
            pFSCommand->Header.dwSequence =
                __atomic_add_fetch(&m_dwCommandSequence, 1, __ATOMIC_RELAXED);
            pFSCommand->Header.dwStatus = FSSTATUS_PENDING;
            pInfo->SetLastCommand(pFSCommand->Header.dwSequence, CommandExtent(dwCommand));

            bAnswered = CallRing3(pInfo);
            if (bAnswered)
            {
                *pdwStatus = pFSCommand->Header.dwStatus;
                fields.ReadAnswer(pFSCommand);
            }
        }
    }
    return bAnswered;
}

BOOL W32IO::SendRequestCommand(CFSRequest* pRequest, DWORD dwCommand, CCommandFields& fields,
                               DWORD* pdwStatus, PCSTR pszFailure)
{
    if (SendCommand(pRequest->GetMonitoredInfo(), dwCommand, fields, pdwStatus))
        return TRUE;
    ASSERT(0);
    if (pszFailure)
        DebugPrint("%s", pszFailure);
    pRequest->SetError(ERROR_NOT_READY);
    return FALSE;
}
