// The client requests Init, UnInit and Notify, the page locking of client memory they use, and
// the installation and removal of the file system hook with the first and last registration.
// Not responsible for the registry's own locking (CDriveInfo.cpp) nor for what the hook does.
#include "../foundation/MutexMonitor.h"
#include "../platform/kit/bytes.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

#define PAGE_OFFSET_MASK (PAGESIZE - 1)

PVOID LockClientBuffer(DWORD dwAddress, DWORD dwSize)
{
    // No address, an empty range, or one that wraps around the address space names no client
    // memory to lock.
    if (dwAddress == 0 || dwSize == 0 || dwAddress + dwSize < dwAddress)
        return NULL;
    ULONG ulFirstPage = dwAddress >> PAGESHIFT;
    ULONG ulPageCount = ((dwAddress + dwSize) >> PAGESHIFT) - ulFirstPage + 1;
    ULONG ulLinear = _LinPageLock(ulFirstPage, ulPageCount, PAGEMAPGLOBAL);
    if (!ulLinear)
        return NULL;
    return (PVOID) (ulLinear + (dwAddress & PAGE_OFFSET_MASK));
}

void UnlockClientBuffer(PVOID pRing0Address, DWORD dwSize)
{
    DWORD dwAddress = (DWORD) pRing0Address;
    ULONG ulFirstPage = dwAddress >> PAGESHIFT;
    ULONG ulPageCount = ((dwAddress + dwSize) >> PAGESHIFT) - ulFirstPage + 1;
    _LinPageUnLock(ulFirstPage, ulPageCount, PAGEMAPGLOBAL);
}

// The parameter record and its input buffer must be there and hold a whole FSIOCTL before anything
// of the client's is touched.
static BOOL CheckIoctlBuffer(PDIOCPARAMETERS p)
{
    if (!p || !p->dioc_InBuf)
    {
        ASSERT_AS(FALSE, "p");
        return FALSE;
    }
    if (p->dioc_cbInBuf < sizeof(FSIOCTL))
    {
        ASSERT_AS(FALSE, "p->dioc_cbInBuf >= sizeof (FSIOCTL)");
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Init

DWORD W32IO::Init(PDIOCPARAMETERS p)
{
    if (!p)
    {
        ASSERT(p);
        return ERROR_INVALID_PARAMETER;
    }
    DebugPrint("Data address from client: %lX  Data size: %u\n", p->dioc_InBuf, p->dioc_cbInBuf);
    // The record keeps its own lock on the command block; the FSIOCTL itself is not kept.
    return WithClientIoctl(p, &W32IO::RegisterPath);
}

DWORD W32IO::WithClientIoctl(PDIOCPARAMETERS p, DWORD (W32IO::*pfnBody)(DWORD, FSIOCTL*))
{
    if (!CheckIoctlBuffer(p))
        return ERROR_INVALID_PARAMETER;

    GUARD_MUTEX(m_hInitMutex);
    // Locked with a global mapping so the record can be read and upper-cased from any context.
    FSIOCTL* pIoctl = (FSIOCTL*) LockClientBuffer(p->dioc_InBuf, sizeof(FSIOCTL));
    if (!pIoctl)
    {
        ASSERT(0);
        return ERROR_INVALID_PARAMETER;
    }
    // A client's record may lie at any address, but its fields are read as the record's types:
    // one that is not aligned for them is read from an aligned copy, and what the request
    // changes in it (Init's upper-cased path) goes back into the client's record.
    FSIOCTL alignedCopy;
    BOOL bAligned = ((DWORD) pIoctl & (alignof(FSIOCTL) - 1)) == 0;
    if (!bAligned)
        KitCopyBytes(&alignedCopy, pIoctl, sizeof(FSIOCTL));
    DWORD dwResult = (this->*pfnBody)(p->dioc_ppdb, bAligned ? pIoctl : &alignedCopy);
    if (!bAligned)
        KitCopyBytes(pIoctl, &alignedCopy, sizeof(FSIOCTL));
    UnlockClientBuffer(pIoctl, sizeof(FSIOCTL));
    return dwResult;
}

DWORD W32IO::RegisterPath(DWORD dwProcess, FSIOCTL* pIoctl)
{
    DWORD nUnits = FsIoctlPathUnits(pIoctl);
    if (nUnits >= FSIOCTL_PATH_UNITS)
    {
        ASSERT(0);
        DebugPrint("The file path passed in to Init is not terminated.\n");
        return ERROR_INVALID_PARAMETER;
    }

    // In place: the client sees the stored form of its path in its own buffer.
    UniToUpper(pIoctl->wszMonitorPath, pIoctl->wszMonitorPath, nUnits * sizeof(WCHAR));
    // Requests reach the driver with their paths in the ANSI character set: a folder whose path
    // holds a character without a form there would never be matched, and what programs write
    // into it would land in the drive's folder beneath, unserved.
    BYTE abAnsi[FSIOCTL_PATH_UNITS];
    QWORD qwConverted =
        UniToBCS(abAnsi, pIoctl->wszMonitorPath, nUnits * sizeof(WCHAR), sizeof(abAnsi), BCS_WANSI);
    if ((DWORD) (qwConverted >> 32) & MAPPING_UNMAPPABLE)
    {
        ASSERT(0);
        DebugPrint("The file path %U cannot be carried in the ANSI character set.\n",
                   pIoctl->wszMonitorPath);
        return ERROR_INVALID_NAME;
    }
    MyString strMonitorPath;
    strMonitorPath = (PCWSTR) pIoctl->wszMonitorPath;
    if (strMonitorPath.IsEmpty())
        return ERROR_NOT_ENOUGH_MEMORY;
    PCWSTR wszMonitorPath = strMonitorPath.GetUnicode();

    CDriveInfo* pExisting = FindMonitoredInfoByPath(wszMonitorPath);
    if (pExisting)
    {
        pExisting->Release();
        ASSERT(0);
        DebugPrint("The file path %U is already being used.\n", wszMonitorPath);
        return ERROR_FILE_EXISTS;
    }

    CDriveInfo* pMonitoredInfo = new CDriveInfo(pIoctl);
    if (!pMonitoredInfo)
    {
        ASSERT(pMonitoredInfo);
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    DWORD dwResult = 0;
    if (!pMonitoredInfo->IsInitialized())
    {
        // The record has reported the version mismatch.
        dwResult = ERROR_INVALID_PARAMETER;
    }
    else if (!pMonitoredInfo->GetMutex() || pMonitoredInfo->GetMonitorPath().IsEmpty())
    {
        ASSERT_AS(FALSE, "pMonitoredInfo");
        dwResult = ERROR_NOT_ENOUGH_MEMORY;
    }
    else if (!pMonitoredInfo->IsCommandBlockLocked())
    {
        // Every command for the path would have to be written through this block: a path whose
        // block cannot be locked is never registered.
        ASSERT(0);
        DebugPrint("The command block for file path %U cannot be locked.\n", wszMonitorPath);
        dwResult = ERROR_INVALID_PARAMETER;
    }
    else
    {
        pMonitoredInfo->SetClientProcess(dwProcess);
        if (!AddMonitoredInfo(pMonitoredInfo))
        {
            ASSERT_AS(FALSE, "AddMonitoredInfo (pMonitoredInfo)");
            dwResult = ERROR_NOT_ENOUGH_MEMORY;
        }
        else
        {
            // From here the registry holds the record's creation reference.
            if (!m_bHookInstalled && !InstallHook())
            {
                ASSERT_AS(FALSE, "g_ppPrevHook");
                CDriveInfo* pRemoved = RemoveMonitoredInfo(wszMonitorPath);
                ASSERT(pRemoved == pMonitoredInfo);
                dwResult = ERROR_NOT_ENOUGH_MEMORY;
            }
            else
            {
                DebugPrint("Now monitoring file path %U.\n", wszMonitorPath);
                pMonitoredInfo = NULL;
            }
        }
    }

    // A record that did not make it into the registry is destroyed here, its block unlocked.
    if (pMonitoredInfo)
        pMonitoredInfo->Release();
    return dwResult;
}

// ---------------------------------------------------------------------------------------------
// UnInit

DWORD W32IO::UnInit(PDIOCPARAMETERS p)
{
    GUARD_MUTEX(m_hInitMutex);
    DWORD dwResult = WithClientIoctl(p, &W32IO::UnregisterPath);
    RemoveHookIfIdle();
    return dwResult;
}

DWORD W32IO::UnregisterPath(DWORD dwProcess, FSIOCTL* pIoctl)
{
    if (FsIoctlPathUnits(pIoctl) >= FSIOCTL_PATH_UNITS)
    {
        ASSERT(0);
        DebugPrint("The file path passed in to UnInit is not terminated.\n");
        return ERROR_INVALID_PARAMETER;
    }

    // Not upper-cased: the path must be given in the form Init stored. Copied once, onto the
    // stack rather than the heap: an UnInit refused for want of memory would leave the folder
    // registered for good once its client has gone, and the client's own buffer may change while
    // the registry is searched.
    WCHAR wszMonitorPath[FSIOCTL_PATH_UNITS];
    for (DWORD i = 0; i < FSIOCTL_PATH_UNITS; i++)
    {
        wszMonitorPath[i] = pIoctl->wszMonitorPath[i];
        if (wszMonitorPath[i] == 0)
            break;
    }
    wszMonitorPath[FSIOCTL_PATH_UNITS - 1] = 0;

    // A path that only lies under a registered one is not a registration of its own: removing the
    // enclosing path in its stead would end a registration the client never asked to end.
    CDriveInfo* pMonitoredInfo = FindMonitoredInfoByPath(wszMonitorPath);
    if (pMonitoredInfo && pMonitoredInfo->GetMonitorPath().Compare(wszMonitorPath) != 0)
    {
        pMonitoredInfo->Release();
        pMonitoredInfo = NULL;
    }
    if (!pMonitoredInfo)
    {
        ASSERT(0);
        DebugPrint("A file path %U was passed in to UnInit that isn't being monitored.\n",
                   wszMonitorPath);
        return ERROR_PATH_NOT_FOUND;
    }

    DWORD dwResult = 0;
    if (pMonitoredInfo->GetClientProcess() != dwProcess)
    {
        ASSERT(0);
        DebugPrint("The file path %U was registered by another process.\n", wszMonitorPath);
        dwResult = ERROR_ACCESS_DENIED;
    }
    else
    {
        DebugPrint("Now removing the monitored file path %U.\n", wszMonitorPath);
        CDriveInfo* pRemoved = RemoveMonitoredInfo(wszMonitorPath);
        ASSERT(pRemoved == pMonitoredInfo);
        // The registry's reference; the record itself goes with the last reference, which is ours
        // unless a request or a handle still uses it.
        if (pRemoved)
            pRemoved->Release();
    }
    pMonitoredInfo->Release();
    return dwResult;
}

// ---------------------------------------------------------------------------------------------
// The end of a client's thread

void W32IO::ClientThreadEnded(THREADHANDLE hThread)
{
    // Nobody will answer the folders of a thread that is gone: without this, every request for
    // them would wait for good, and the folders could never be served again.
    GUARD_MUTEX(m_hInitMutex);
    for (;;)
    {
        CDriveInfo* pRemoved = RemoveMonitoredInfoOfThread(hThread);
        if (!pRemoved)
            break;
        DebugPrint("Thread %lX ended: removing the monitored file path %U.\n", (DWORD) hThread,
                   RequestPathText(pRemoved->GetMonitorPath()));
        // The registry's reference: the record goes once the requests still waiting for its
        // client have seen it leave the registry and ended.
        pRemoved->Release();
    }
    RemoveHookIfIdle();
}

// ---------------------------------------------------------------------------------------------
// Notify

DWORD W32IO::Notify(PDIOCPARAMETERS p)
{
    if (!p)
    {
        ASSERT(p);
        return ERROR_INVALID_PARAMETER;
    }
    // Read in place: the request runs in the client's memory context.
    const FSNOTIFY* pNotification = (const FSNOTIFY*) p->dioc_InBuf;
    if (!pNotification)
    {
        ASSERT(pNotification);
        return ERROR_INVALID_PARAMETER;
    }
    if (p->dioc_cbInBuf < sizeof(FSNOTIFY))
    {
        ASSERT_AS(FALSE, "p->dioc_cbInBuf >= sizeof (FSNOTIFY)");
        return ERROR_INVALID_PARAMETER;
    }

    if (pNotification->dwType != FSNOTIFY_ANSWERED)
        return 0;

    CDriveInfo* pInfo = FindMonitoredInfoById(pNotification->dwIdentity);
    if (!pInfo)
    {
        ASSERT(pInfo);
        return 0;
    }
    // Only the process that registered the path answers its commands; anyone else's word would
    // release a sender before the client has written its answer.
    if (pInfo->GetClientProcess() == p->dioc_ppdb)
        pInfo->SetState(0);
    else
        ASSERT_AS(FALSE, "pInfo->GetClientProcess () == p->dioc_ppdb");
    pInfo->Release();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Hook installation and unloading

BOOL W32IO::InstallHook()
{
    ppIFSFileHookFunc ppPrevHook = IFSMgr_InstallFileSystemApiHook(FileSystemApiHook);
    if (!ppPrevHook)
        return FALSE;
    __atomic_store_n(&g_ppPrevHook, ppPrevHook, __ATOMIC_RELEASE);
    m_bHookInstalled = TRUE;
    return TRUE;
}

void W32IO::RemoveHook()
{
    IFSMgr_RemoveFileSystemApiHook(FileSystemApiHook);
    // A request that entered the hook just before its removal finds no stale cell: the hook then
    // hands it straight to the file system it was meant for.
    __atomic_store_n(&g_ppPrevHook, (ppIFSFileHookFunc) NULL, __ATOMIC_RELEASE);
    m_bHookInstalled = FALSE;
}

void W32IO::RemoveHookIfIdle()
{
    GUARD_MUTEX(m_hInitMutex);
    if (m_bHookInstalled && IsRegistryEmpty() && m_FileHandles.IsEmpty())
        RemoveHook();
}

BOOL W32IO::CanUnload()
{
    GUARD_MUTEX(m_hInitMutex);
    return !m_bHookInstalled && IsRegistryEmpty();
}
