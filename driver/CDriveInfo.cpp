// The monitored path record and the registry of records. Not responsible for the client requests
// that create and remove records, nor for the command exchange that uses a record's block.
#include "CDriveInfo.h"

#include "../foundation/MutexMonitor.h"
#include "../platform/ifs.h"
#include "../platform/kit/bytes.h"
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
    : m_bInitialized(FALSE), m_dwState(0), m_dwLastSequence(0), m_dwLastExtent(0), m_hMutex(0),
      m_dwClientProcess(0), m_bRegistered(FALSE)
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
    m_dwLastSequence = 0;
    m_dwLastExtent = 0;
    m_dwDataSize = 0;
    m_hRing0DataEvent = 0;
    m_hRing0CommandEvent = 0;
    m_hRing0ShutDownEvent = 0;
    m_bInitialized = FALSE;
    KitZeroBytes(m_abClientData, sizeof(m_abClientData));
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

    KitCopyBytes(m_abClientData, pIoctl->abClientData, sizeof(m_abClientData));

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

CDriveInfoList::CDriveInfoList() : m_listMonitoredDrives(10), m_hRegistryMutex(0), m_dwQuickKeys(0)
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
            {
                pInfo->SetRegistered(FALSE);
                pInfo->Release();
            }
        }
        m_listMonitoredDrives.RemoveAll();
        UpdateQuickKeys();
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
    if (!m_listMonitoredDrives.AddTail(pInfo))
        return FALSE;
    pInfo->SetRegistered(TRUE);
    UpdateQuickKeys();
    return TRUE;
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

namespace
{

// The characters of a request's full path as the conversion writes them, one at a time, without
// converting: the drive letter and colon, then a separator and the units of each element.
class CRequestPathText
{
public:
    CRequestPathText(int nDrive, const ParsedPath* pPath)
        : m_pPath(pPath), m_pElement(pPath ? IFSFirstElement(pPath) : NULL), m_nUnit(0),
          m_nPrefix(0), m_bSeparator(TRUE)
    {
        if (nDrive != 255)
        {
            m_awcPrefix[0] = (WCHAR) (nDrive + 64);
            m_awcPrefix[1] = u':';
            m_nPrefix = 2;
        }
        m_nPrefixUsed = 0;
    }
    // The next character; 0 at the end of the text.
    WCHAR Next()
    {
        if (m_nPrefixUsed < m_nPrefix)
            return m_awcPrefix[m_nPrefixUsed++];
        if (!m_pElement)
            return 0;
        // The zero word after the last element ends the path, as does a malformed length.
        if (m_pElement->pe_length < sizeof(WORD) || (m_pElement->pe_length & 1))
            return 0;
        if (m_bSeparator)
        {
            m_bSeparator = FALSE;
            return u'\\';
        }
        if (m_nUnit < IFSElementUnits(m_pElement))
            return IFSElementText(m_pElement)[m_nUnit++];
        m_pElement = IFSNextElement(m_pElement);
        m_nUnit = 0;
        m_bSeparator = TRUE;
        return Next();
    }

private:
    const ParsedPath* m_pPath;
    const PathElement* m_pElement;
    DWORD m_nUnit;
    WCHAR m_awcPrefix[2];
    DWORD m_nPrefix;
    DWORD m_nPrefixUsed;
    BOOL m_bSeparator;
};

// Characters the conversion is known to keep unchanged, so that the text is known without it.
inline BOOL IsPlainCharacter(WCHAR wc)
{
    return wc >= 0x20 && wc < 0x7F;
}

// The conversion keeps at most this many characters behind the drive prefix; a comparison that
// would reach further is left to the conversion.
#define PATH_QUICK_LIMIT 254

// The quick key bit of a drive letter and the first character after its "X:\".
inline DWORD QuickKey(WCHAR wcDrive, WCHAR wcFirst)
{
    return 1u << ((wcDrive * 7u + wcFirst) & 31);
}

} // namespace

void CDriveInfoList::UpdateQuickKeys()
{
    DWORD dwKeys = 0;
    POSITION pos = m_listMonitoredDrives.GetHeadPosition();
    while (pos)
    {
        CDriveInfo* pInfo = static_cast<CDriveInfo*>(m_listMonitoredDrives.GetNext(pos));
        const MyString* pPath = pInfo ? &pInfo->GetMonitorPath() : NULL;
        DWORD nLength = pPath ? pPath->GetLength() : 0;
        PCWSTR wszPath = nLength ? pPath->GetUnicode() : NULL;
        // Only a path "X:\" and a plain character, within the length the scan compares, has a
        // key: any other (a drive's root, a path without a drive letter) may be a prefix of
        // requests of every key.
        if (wszPath && nLength >= 4 && nLength <= PATH_QUICK_LIMIT && wszPath[1] == u':' &&
            wszPath[2] == u'\\' && IsPlainCharacter(wszPath[0]) && IsPlainCharacter(wszPath[3]))
            dwKeys |= QuickKey(wszPath[0], wszPath[3]);
        else
            dwKeys = 0xFFFFFFFF;
    }
    // Atomic, as the handle table's counts of held handles are: read without the mutex.
    __atomic_exchange_n(&m_dwQuickKeys, dwKeys, __ATOMIC_ACQ_REL);
}

BOOL CDriveInfoList::MayBeUnderMonitoredPath(int nDrive, const ParsedPath* pPath)
{
    // Told without the mutex when the request's key is no record's. A record added meanwhile is
    // as if added just after the request looked, as with the mutex; one removed meanwhile only
    // sends the request on to the full lookup, which holds the mutex.
    DWORD dwKeys = __atomic_load_n(&m_dwQuickKeys, __ATOMIC_ACQUIRE);
    if (dwKeys == 0)
        return FALSE;
    const PathElement* pFirst = pPath ? IFSFirstElement(pPath) : NULL;
    if (dwKeys != 0xFFFFFFFF && nDrive != 255 && pFirst &&
        (const BYTE*) pFirst + sizeof(WORD) <= (const BYTE*) IFSEndElement(pPath))
    {
        // The fourth character of the text the scan below compares: the first element's first
        // unit, the separator after an empty element, or none when the path holds no element
        // ("X:" is no keyed record's: every keyed path is longer).
        WORD wLength = pFirst->pe_length;
        WCHAR wcFirst = wLength < sizeof(WORD) || (wLength & 1) ? 0
                        : wLength == sizeof(WORD)               ? u'\\'
                                                                : IFSElementText(pFirst)[0];
        if (wcFirst == 0 ||
            (IsPlainCharacter(wcFirst) && !(dwKeys & QuickKey((WCHAR) (nDrive + 64), wcFirst))))
            return FALSE;
    }

    GUARD_MUTEX(m_hRegistryMutex);
    POSITION pos = m_listMonitoredDrives.GetHeadPosition();
    while (pos)
    {
        CDriveInfo* pInfo = static_cast<CDriveInfo*>(m_listMonitoredDrives.GetNext(pos));
        if (!pInfo)
            return TRUE;
        const MyString& strPath = pInfo->GetMonitorPath();
        DWORD nLength = strPath.GetLength();
        PCWSTR wszPath = nLength ? strPath.GetUnicode() : NULL;
        if (nLength > PATH_QUICK_LIMIT)
            return TRUE;
        CRequestPathText text(nDrive, pPath);
        DWORD i = 0;
        for (; i < nLength; i++)
        {
            WCHAR wc = text.Next();
            // The text ended before the record's path: it cannot begin with it.
            if (wc == 0)
                break;
            if (!IsPlainCharacter(wc))
                return TRUE;
            if (wc != wszPath[i])
                break;
        }
        if (i == nLength)
            return TRUE;
    }
    return FALSE;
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
            pInfo->SetRegistered(FALSE);
            UpdateQuickKeys();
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
            pInfo->SetRegistered(FALSE);
            UpdateQuickKeys();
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
