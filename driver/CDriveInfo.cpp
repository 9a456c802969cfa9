// The monitored path record and the registry of records. Not responsible for the client requests
// that create and remove records, nor for the command exchange that uses a record's block.
#include "CDriveInfo.h"

#include "../foundation/MutexMonitor.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"

KIT_UNIT(".\\CDriveInfo");

DWORD FsIoctlPathUnits(const FSIOCTL* pIoctl)
{
    DWORD nUnits = 0;
    while (nUnits < FSIOCTL_PATH_UNITS && pIoctl->wszMonitorPath[nUnits] != 0)
        nUnits++;
    return nUnits;
}

// ---------------------------------------------------------------------------------------------
// CDriveInfo

CDriveInfo::CDriveInfo(const FSIOCTL* pIoctl)
    : m_bInitialized(FALSE), m_dwState(0), m_hMutex(0), m_dwClientProcess(0)
{
    m_strMonitorPath.Empty();
    m_hMutex = _CreateMutex(0, 0);
    Reset();
    InitFromIoctl(pIoctl);
}

CDriveInfo::~CDriveInfo()
{
    ReleaseData();
    if (m_hMutex)
        _DestroyMutex(m_hMutex);
    m_hMutex = 0;
}

void CDriveInfo::Reset()
{
    m_lpPhysicalDataAddress = 0;
    m_lpClientDataAddress = 0;
    m_pfnRing3Signal = 0;
    m_hClientThread = 0;
    m_dwDataSize = 0;
    m_hRing0DataEvent = 0;
    m_hRing0CommandEvent = 0;
    m_hRing0ShutDownEvent = 0;
    m_bInitialized = FALSE;
    for (int i = 0; i < (int) sizeof(m_abClientData); i++)
        m_abClientData[i] = 0;
}

void CDriveInfo::ReleaseData()
{
    if (m_lpPhysicalDataAddress)
        UnlockClientBuffer(m_lpPhysicalDataAddress, m_dwDataSize);
    Reset();
}

BOOL CDriveInfo::InitFromIoctl(const FSIOCTL* pIoctl)
{
    if (pIoctl->wVersionMajor != FSIOCTL_VERSION_MAJOR ||
        pIoctl->wVersionMinor != FSIOCTL_VERSION_MINOR)
    {
        ASSERT(0);
        DebugMessage(0, "Version mismatch!\n");
        return FALSE;
    }

    if (m_bInitialized)
        ReleaseData();

    m_lpClientDataAddress = pIoctl->lpCommandBlock;
    m_dwDataSize = FSCOMMAND_SIZE;
    m_lpPhysicalDataAddress = LockClientBuffer(m_lpClientDataAddress, m_dwDataSize);

    m_hRing0DataEvent = pIoctl->hDataEvent;
    m_hRing0CommandEvent = pIoctl->hCommandEvent;
    m_hRing0ShutDownEvent = pIoctl->hShutDownEvent;
    m_pfnRing3Signal = pIoctl->pfnSignal;
    // The thread making the Init call is the one every command signal for this path goes to.
    m_hClientThread = Get_Cur_Thread_Handle();

    for (int i = 0; i < (int) sizeof(m_abClientData); i++)
        m_abClientData[i] = pIoctl->abClientData[i];

    m_strMonitorPath = pIoctl->wszMonitorPath;
    m_bInitialized = TRUE;
    return TRUE;
}

FSCOMMAND* CDriveInfo::GetCommandBlock()
{
    if (!m_lpPhysicalDataAddress && m_lpClientDataAddress)
        m_lpPhysicalDataAddress = LockClientBuffer(m_lpClientDataAddress, m_dwDataSize);
    ASSERT(m_lpPhysicalDataAddress);
    return (FSCOMMAND*) m_lpPhysicalDataAddress;
}

// ---------------------------------------------------------------------------------------------
// CDriveInfoList

CDriveInfoList::CDriveInfoList() : m_listMonitoredDrives(10), m_hRegistryMutex(0)
{
    m_hRegistryMutex = _CreateMutex(0, 0);
    ASSERT(m_hRegistryMutex);
}

CDriveInfoList::~CDriveInfoList()
{
    {
        GUARD_MUTEX(m_hRegistryMutex);
        POSITION pos = m_listMonitoredDrives.GetHeadPosition();
        while (pos)
        {
            CDriveInfo* pInfo = static_cast<CDriveInfo*>(m_listMonitoredDrives.GetNext(pos));
            if (pInfo)
                pInfo->Release();
        }
        m_listMonitoredDrives.RemoveAll();
    }
    if (m_hRegistryMutex)
        _DestroyMutex(m_hRegistryMutex);
    m_hRegistryMutex = 0;
}

BOOL CDriveInfoList::AddMonitoredInfo(CDriveInfo* pInfo)
{
    GUARD_MUTEX(m_hRegistryMutex);
    ASSERT(pInfo);
    if (!pInfo)
        return FALSE;
    return m_listMonitoredDrives.AddTail(pInfo) != NULL;
}

namespace
{

// TRUE when the monitored path, a prefix of wszPath, ends where one of wszPath's components does:
// wszPath ends there, goes on with a separator, or the monitored path itself ends with one (a
// drive's root). The empty path is the prefix of everything.
BOOL EndsAtComponent(const MyString& strMonitorPath, PCWSTR wszPath)
{
    DWORD nLength = strMonitorPath.GetLength();
    if (nLength == 0)
        return TRUE;
    WCHAR wcNext = wszPath[nLength];
    return wcNext == 0 || wcNext == '\\' || strMonitorPath.GetUnicode()[nLength - 1] == '\\';
}

} // namespace

CDriveInfo* CDriveInfoList::FindMonitoredInfo(PCWSTR wszMonitorPath, BOOL bWholeComponents)
{
    GUARD_MUTEX(m_hRegistryMutex);
    ASSERT(wszMonitorPath);
    if (!wszMonitorPath)
        return NULL;

    CDriveInfo* pFound = NULL;
    POSITION pos = m_listMonitoredDrives.GetHeadPosition();
    while (pos)
    {
        CDriveInfo* pInfo = static_cast<CDriveInfo*>(m_listMonitoredDrives.GetNext(pos));
        ASSERT(pInfo);
        if (pInfo && pInfo->GetMonitorPath().IsPrefixOf(wszMonitorPath) &&
            (!bWholeComponents || EndsAtComponent(pInfo->GetMonitorPath(), wszMonitorPath)))
        {
            pFound = pInfo;
            break;
        }
    }
    // The reference is taken before the registry lets go, so an UnInit racing with this caller
    // can never destroy the record under it.
    if (pFound)
        pFound->AddRef();
    return pFound;
}

CDriveInfo* CDriveInfoList::FindMonitoredInfoByPath(PCWSTR wszMonitorPath)
{
    return FindMonitoredInfo(wszMonitorPath, FALSE);
}

CDriveInfo* CDriveInfoList::FindMonitoredInfoContaining(PCWSTR wszPath)
{
    return FindMonitoredInfo(wszPath, TRUE);
}

CDriveInfo* CDriveInfoList::RemoveMonitoredInfo(PCWSTR wszMonitorPath)
{
    GUARD_MUTEX(m_hRegistryMutex);
    ASSERT(wszMonitorPath);
    if (!wszMonitorPath)
        return NULL;

    POSITION pos = m_listMonitoredDrives.GetHeadPosition();
    while (pos)
    {
        POSITION posCurrent = pos;
        CDriveInfo* pInfo = static_cast<CDriveInfo*>(m_listMonitoredDrives.GetNext(pos));
        ASSERT(pInfo);
        if (pInfo && pInfo->GetMonitorPath().Compare(wszMonitorPath) == 0)
        {
            m_listMonitoredDrives.RemoveAt(posCurrent);
            return pInfo;
        }
    }
    return NULL;
}

CDriveInfo* CDriveInfoList::RemoveMonitoredInfoOfThread(THREADHANDLE hThread)
{
    GUARD_MUTEX(m_hRegistryMutex);
    POSITION pos = m_listMonitoredDrives.GetHeadPosition();
    while (pos)
    {
        POSITION posCurrent = pos;
        CDriveInfo* pInfo = static_cast<CDriveInfo*>(m_listMonitoredDrives.GetNext(pos));
        if (pInfo && pInfo->GetClientThread() == hThread)
        {
            m_listMonitoredDrives.RemoveAt(posCurrent);
            return pInfo;
        }
    }
    return NULL;
}

CDriveInfo* CDriveInfoList::FindMonitoredInfoById(DWORD dwIdentity)
{
    GUARD_MUTEX(m_hRegistryMutex);
    // The identity comes from the client: it is only compared with the records held, never turned
    // into a pointer before a match.
    CDriveInfo* pFound = NULL;
    POSITION pos = m_listMonitoredDrives.GetHeadPosition();
    while (pos)
    {
        CDriveInfo* pInfo = static_cast<CDriveInfo*>(m_listMonitoredDrives.GetNext(pos));
        if (pInfo && (DWORD) pInfo == dwIdentity)
        {
            pFound = pInfo;
            break;
        }
    }
    if (pFound)
        pFound->AddRef();
    return pFound;
}

BOOL CDriveInfoList::IsRegistryEmpty()
{
    GUARD_MUTEX(m_hRegistryMutex);
    return m_listMonitoredDrives.IsEmpty();
}

int CDriveInfoList::GetMonitoredCount()
{
    GUARD_MUTEX(m_hRegistryMutex);
    return m_listMonitoredDrives.GetCount();
}
