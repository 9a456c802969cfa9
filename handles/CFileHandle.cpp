// The driver's handle object (its real file at ring 0, recorded size, search batch, the reference
// on its monitored path record and its own reference count) and the table that holds every
// handle handed out.
// Not responsible for talking to the client or for deciding what a request means: the driver's
// operations do that and only use these objects.
#include "CFileHandle.h"

#include "../foundation/MutexMonitor.h"
#include "../foundation/MyString.h"
#include "../platform/errors.h"
#include "../platform/ifs.h"
#include "../platform/kit/bytes.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"

KIT_UNIT(".\\CFileHandle");

// Read/write, deny none: the client and other handles of the same item may have it open too.
#define HANDLE_RING0_OPEN_MODE (OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE)

// ---------------------------------------------------------------------------------------------
// CFileHandle

CFileHandle::CFileHandle() : m_lReferences(1), m_bInTable(FALSE)
{
    // Reset gives back what the handle holds, so start from holding nothing.
    m_hRing0File = 0;
    m_pMonitoredRef = NULL;
    m_pFindBuffer = NULL;
    Reset();
}

CFileHandle::~CFileHandle()
{
    // Reset closes the real file before it lets go of the record, so the record outlives every
    // ring-0 call made for it.
    Reset();
}

void CFileHandle::Reset()
{
    // A handle is never cleared while it still holds a real file or a reference: either would be
    // lost for good. A close that fails once is tried again: this is its last chance.
    if (m_hRing0File != 0 && Close() != NO_ERROR)
    {
        WORD wError = Close();
        if (wError != NO_ERROR)
        {
            ASSERT_AS(FALSE, "0");
            DebugPrint("Failed to close the real file of handle %lX.  Error code %u\n",
                       (DWORD) this, (unsigned) wError);
        }
    }
    if (m_pMonitoredRef)
    {
        CRefObject* pRef = m_pMonitoredRef;
        m_pMonitoredRef = NULL;
        pRef->Release();
    }

    m_bIsFile = FALSE;
    m_hRing0File = 0;
    m_dwHandleType = 0;
    m_dwAccessMode = 0;
    m_dwAttributes = 0;
    m_dwStateHandle = 0;
    m_nFindIndex = 0;
    m_dwFindCount = 0;
    m_dwFileSize = 0;
    m_wOptions = 0;
    m_bPathSet = FALSE;
    KitZeroBytes(m_wszPath, sizeof(m_wszPath));
    KitZeroBytes(m_wszRelativePath, sizeof(m_wszRelativePath));
    m_pNextFindData = NULL;
    m_pMonitoredInfo = NULL;
    KitDelete(m_pFindBuffer);
    m_pFindBuffer = NULL;
}

BOOL CFileHandle::AllocateFindBuffer()
{
    if (!m_pFindBuffer)
        m_pFindBuffer = (FSINFO*) KitNew(sizeof(FSINFO) * FIND_BATCH_MAX);
    return m_pFindBuffer != NULL;
}

void CFileHandle::SetMonitoredInfo(CDriveInfo* pInfo, CRefObject* pRef)
{
    // Take the new reference before dropping the old one: they may be the same record.
    if (pRef)
        pRef->AddRef();
    CRefObject* pPrevious = m_pMonitoredRef;
    m_pMonitoredRef = pRef;
    m_pMonitoredInfo = pInfo;
    if (pPrevious)
        pPrevious->Release();
}

// Copies a zero-terminated path into a field of HANDLE_PATH_UNITS units; a path that does not
// fit (or no path at all) leaves the field as it was.
static BOOL CopyHandlePath(WCHAR* pwszField, PCWSTR wszSource)
{
    if (!wszSource)
        return FALSE;
    int nLength = 0;
    while (nLength < HANDLE_PATH_UNITS && wszSource[nLength] != 0)
        nLength++;
    if (nLength >= HANDLE_PATH_UNITS)
        return FALSE;
    // Clear the tail too, so no part of a longer earlier path survives behind the terminator.
    for (int i = 0; i < nLength; i++)
        pwszField[i] = wszSource[i];
    KitZeroBytes(pwszField + nLength, (HANDLE_PATH_UNITS - nLength) * sizeof(WCHAR));
    return TRUE;
}

BOOL CFileHandle::SetPath(PCWSTR wszPath)
{
    // Published whole: a thread that met the handle by its relative path reads the field only
    // once HasPath says so. The driver sets it once, while it opens the item.
    if (!CopyHandlePath(m_wszPath, wszPath))
        return FALSE;
    __atomic_store_n(&m_bPathSet, wszPath[0] != 0, __ATOMIC_RELEASE);
    return TRUE;
}

BOOL CFileHandle::SetRelativePath(PCWSTR wszRelativePath)
{
    return CopyHandlePath(m_wszRelativePath, wszRelativePath);
}

WORD CFileHandle::Open(BOOL bCreate)
{
    return OpenWithAction(bCreate ? ACTION_CREATEALWAYS : ACTION_OPENEXISTING, NULL);
}

WORD CFileHandle::OpenWithAction(BYTE bAction, BYTE* pActionTaken)
{
    ASSERT(m_dwHandleType == FILEHANDLE);
    // Only a file handle may hold a real file; a search or directory handle opening one would
    // keep it open behind every other rule.
    if (m_dwHandleType != FILEHANDLE)
        return ERROR_INVALID_HANDLE;

    if (m_hRing0File != 0)
    {
        if (pActionTaken)
            *pActionTaken = ACTION_OPENED;
        return NO_ERROR;
    }

    MyString strAnsiPath;
    MyString::ConvertUnicodeToANSI(m_wszPath, strAnsiPath);
    PCSTR pszAnsiPath = strAnsiPath.GetANSI();
    DWORD dwUnits = 0;
    while (m_wszPath[dwUnits] != 0)
        dwUnits++;
    DWORD dwAnsiLength = 0;
    while (pszAnsiPath && pszAnsiPath[dwAnsiLength] != 0)
        dwAnsiLength++;

    WORD wError = NO_ERROR;
    RING0_FILEIO args = {};
    if (!pszAnsiPath && dwUnits != 0)
    {
        // The conversion had no memory for the text: nothing to open.
        wError = ERROR_NOT_ENOUGH_MEMORY;
        pszAnsiPath = "";
    }
    else if (dwAnsiLength != dwUnits)
    {
        // Each unit has a one-byte ANSI form; a shorter text is a cut copy, and opening it could
        // reach another file.
        wError = ERROR_FILENAME_EXCED_RANGE;
    }
    else
    {
        if (!pszAnsiPath)
            pszAnsiPath = "";
        args.r0_func = R0_OPENCREATFILE;
        args.r0_path = pszAnsiPath;
        args.r0_mode = HANDLE_RING0_OPEN_MODE;
        args.r0_attributes = 0;
        args.r0_action = bAction;
        args.r0_flags = 0;
        wError = IFSMgr_Ring0_FileIO(&args);
        // A handle of 0 is no open file, whatever the service said about it.
        if (wError == NO_ERROR && args.r0_handle == 0)
            wError = ERROR_OPEN_FAILED;
    }

    if (wError != NO_ERROR)
    {
        ASSERT_AS(FALSE, "0");
        DebugPrint("Failed to open the file %s.  Error code %u\n", pszAnsiPath, (unsigned) wError);
    }
    else
    {
        m_hRing0File = args.r0_handle;
        if (pActionTaken)
            *pActionTaken = args.r0_action;
    }
    return wError;
}

WORD CFileHandle::Close()
{
    if (m_hRing0File == 0)
        return NO_ERROR;

    RING0_FILEIO args = {};
    args.r0_func = R0_CLOSEFILE;
    args.r0_handle = m_hRing0File;
    WORD wError = IFSMgr_Ring0_FileIO(&args);
    // A close that failed left the file open: the handle is kept so that the next close (or the
    // handle's destruction) frees it, instead of leaving it open for good.
    if (wError == NO_ERROR)
        m_hRing0File = 0;
    return wError;
}

WORD CFileHandle::GetRealFileSize(DWORD* pdwSize) const
{
    if (m_hRing0File == 0)
        return ERROR_INVALID_HANDLE;
    RING0_FILEIO args = {};
    args.r0_func = R0_GETFILESIZE;
    args.r0_handle = m_hRing0File;
    WORD wError = IFSMgr_Ring0_FileIO(&args);
    if (wError == NO_ERROR)
        *pdwSize = args.r0_count;
    return wError;
}

WORD CFileHandle::PrepareTransfer(const void* pBuffer, DWORD dwCount)
{
    ASSERT(pBuffer);
    // Reported as the check on the handle's own member, which is what it is.
    ASSERT_AS(m_dwHandleType == FILEHANDLE, "m_dwHandleType == FILEHANDLE");
    if (!pBuffer && dwCount != 0)
        return ERROR_INVALID_PARAMETER;
    if (m_dwHandleType != FILEHANDLE)
        return ERROR_INVALID_HANDLE;
    if (m_hRing0File == 0)
        return Open(FALSE);
    return NO_ERROR;
}

void CFileHandle::ResetFindCursor()
{
    m_pNextFindData = m_pFindBuffer;
    m_nFindIndex = 0;
}

FSINFO* CFileHandle::GetNextFindData()
{
    // Hand out only records of the current batch, and never a record outside the buffer.
    DWORD dwAvailable = m_dwFindCount < FIND_BATCH_MAX ? m_dwFindCount : FIND_BATCH_MAX;
    if (!m_pNextFindData || m_nFindIndex < 0 || (DWORD) m_nFindIndex >= dwAvailable)
        return NULL;
    m_nFindIndex++;
    FSINFO* pData = m_pNextFindData;
    m_pNextFindData++;
    return pData;
}

// ---------------------------------------------------------------------------------------------
// CFileHandleTable

// Handles are created a few at a time; ten associations per block keeps an idle table small.
#define HANDLE_TABLE_BLOCK_SIZE 10

CFileHandleTable::CFileHandleTable()
    : m_Map(HANDLE_TABLE_BLOCK_SIZE), m_alHeldInSlot(), m_apAloneInSlot(), m_alReadersOfSlot()
{
    m_hMutex = _CreateMutex(0, 0);
    ASSERT(m_hMutex);
}

CFileHandleTable::~CFileHandleTable()
{
    RemoveAll();
    if (m_hMutex)
        _DestroyMutex(m_hMutex);
    m_hMutex = 0;
}

CFileHandle* CFileHandleTable::AllocateFileHandle()
{
    // Allocated before the mutex is taken: the heap may be slow, the table must not wait for it.
    CFileHandle* pFileHandle = new CFileHandle;
    ASSERT(pFileHandle);
    return pFileHandle;
}

BOOL CFileHandleTable::AddFileHandle(CFileHandle* pFileHandle)
{
    BOOL bAdded;
    {
        GUARD_MUTEX(m_hMutex);
        bAdded = m_Map.Set(pFileHandle, pFileHandle);
        // The creation reference is the table's; the caller gets one more before any other
        // thread can reach the handle.
        if (bAdded)
        {
            CountHeld(pFileHandle, 1);
            pFileHandle->SetInTable(TRUE);
            pFileHandle->AddRef();
        }
    }
    if (!bAdded)
    {
        // The map could not grow: the caller sees the same out-of-memory result and the table
        // holds nothing new.
        ASSERT(bAdded);
        pFileHandle->Release();
    }
    return bAdded;
}

CFileHandle* CFileHandleTable::CreateFileHandle()
{
    CFileHandle* pFileHandle = AllocateFileHandle();
    return pFileHandle && AddFileHandle(pFileHandle) ? pFileHandle : NULL;
}

void CFileHandleTable::CountHeld(const void* pKey, LONG lChange)
{
    DWORD dwSlot = HeldSlot((DWORD) pKey);
    LONG lHeld = __atomic_add_fetch(&m_alHeldInSlot[dwSlot], lChange, __ATOMIC_RELEASE);
    CFileHandle* pAlone = lChange > 0 && lHeld == 1 ? (CFileHandle*) pKey : NULL;
    __atomic_store_n(&m_apAloneInSlot[dwSlot], pAlone, __ATOMIC_SEQ_CST);
}

void CFileHandleTable::WaitForSlotReaders(const void* pKey) const
{
    // A reader holds its slot for a few instructions and takes no lock meanwhile; one whose
    // thread was preempted there is waited for without burning the processor.
    const LONG* plReaders = &m_alReadersOfSlot[HeldSlot((DWORD) pKey)];
    for (int nSpins = 0; __atomic_load_n(plReaders, __ATOMIC_SEQ_CST) != 0; nSpins++)
    {
        if (nSpins < 64)
            __builtin_ia32_pause();
        else
            IFSMgr_Yield();
    }
}

CFileHandle* CFileHandleTable::Lookup(DWORD dwHandle) const
{
    // Any value may arrive here (another file system's handle, garbage): it is only a key.
    if (!MayHold(dwHandle))
        return NULL;

    // A handle alone in its slot is referenced without the mutex. The reader counts itself
    // before it reads the slot, and a removal clears the slot before it reads the count (both in
    // one total order): either the reader sees the slot cleared, or the removal waits for its
    // reference before the table gives up its own.
    DWORD dwSlot = HeldSlot(dwHandle);
    __atomic_add_fetch(&m_alReadersOfSlot[dwSlot], 1, __ATOMIC_SEQ_CST);
    CFileHandle* pAlone = __atomic_load_n(&m_apAloneInSlot[dwSlot], __ATOMIC_SEQ_CST);
    BOOL bAlone = pAlone && (DWORD) pAlone == dwHandle;
    if (bAlone)
        pAlone->AddRef();
    __atomic_sub_fetch(&m_alReadersOfSlot[dwSlot], 1, __ATOMIC_RELEASE);
    if (bAlone)
        return pAlone;
    void* pValue = NULL;
    BOOL bFound;
    {
        GUARD_MUTEX(m_hMutex);
        bFound = m_Map.Find((void*) dwHandle, pValue);
        // Referenced while the table still holds it, so a removal right after this cannot
        // destroy it under the caller.
        if (bFound)
            ((CFileHandle*) pValue)->AddRef();
    }
    return bFound ? (CFileHandle*) pValue : NULL;
}

BOOL CFileHandleTable::Holds(DWORD dwHandle) const
{
    void* pValue = NULL;
    GUARD_MUTEX(m_hMutex);
    return m_Map.Find((void*) dwHandle, pValue);
}

BOOL CFileHandleTable::IsEmpty() const
{
    GUARD_MUTEX(m_hMutex);
    return m_Map.IsEmpty();
}

// A-Z match their lower-case forms; every other unit must be equal as it is.
static BOOL EqualRelativePaths(PCWSTR wszHeld, PCWSTR wszWanted, int nLength)
{
    for (int i = 0; i < nLength; i++)
    {
        WCHAR wHeld = wszHeld[i];
        WCHAR wWanted = wszWanted[i];
        if (wHeld >= u'A' && wHeld <= u'Z')
            wHeld = (WCHAR) (wHeld + (u'a' - u'A'));
        if (wWanted >= u'A' && wWanted <= u'Z')
            wWanted = (WCHAR) (wWanted + (u'a' - u'A'));
        if (wHeld != wWanted)
            return FALSE;
    }
    return TRUE;
}

CFileHandle* CFileHandleTable::FindByRelativePath(PCWSTR wszRelativePath,
                                                  const CDriveInfo* pMonitoredInfo) const
{
    ASSERT(wszRelativePath);
    if (!wszRelativePath)
        return NULL;

    // Measured before the mutex is taken. A path of HANDLE_PATH_UNITS units or more cannot be
    // held by any handle, so the scan stops there.
    int nLength = 0;
    while (nLength < HANDLE_PATH_UNITS && wszRelativePath[nLength] != 0)
        nLength++;
    if (nLength == 0 || nLength >= HANDLE_PATH_UNITS)
        return NULL;

    CFileHandle* pMatch = NULL;
    {
        GUARD_MUTEX(m_hMutex);
        POSITION position = m_Map.GetStartPosition();
        while (position && !pMatch)
        {
            void* lpKey = NULL;
            void* lpValue = NULL;
            m_Map.GetNext(position, lpKey, lpValue);
            ASSERT(lpKey);
            ASSERT(lpValue);
            CFileHandle* pFileHandle = (CFileHandle*) lpValue;
            // A search keeps its pattern as its relative path, but it is no open item: only open
            // files and directories answer for a path.
            if (!pFileHandle || pFileHandle->GetMonitoredInfo() != pMonitoredInfo ||
                pFileHandle->GetHandleType() == FINDFIRSTHANDLE)
                continue;
            PCWSTR wszHeld = pFileHandle->GetRelativePath();
            // The held path is terminated within its field, so its unit at nLength exists.
            if (wszHeld[nLength] == 0 && EqualRelativePaths(wszHeld, wszRelativePath, nLength))
                pMatch = pFileHandle;
        }
        if (pMatch)
            pMatch->AddRef();
    }
    return pMatch;
}

BOOL CFileHandleTable::RemoveFileHandle(CFileHandle* pFileHandle)
{
    ASSERT(pFileHandle);
    if (!pFileHandle)
        return FALSE;

    void* lpValue = NULL;
    BOOL bFound;
    {
        GUARD_MUTEX(m_hMutex);
        bFound = m_Map.Find(pFileHandle, lpValue);
        if (bFound)
        {
            void* lpKey = pFileHandle;
            ASSERT(lpKey == lpValue);
            m_Map.Remove(lpKey);
            CountHeld(lpKey, -1);
            ((CFileHandle*) lpValue)->SetInTable(FALSE);
        }
    }
    // The table's reference goes once out of the table and outside its mutex: the destruction
    // closes the real file and may drop the last reference on the monitored path record, whose
    // own teardown must not run under the table's lock (a record's lock is taken before the
    // table's, never after).
    if (bFound)
    {
        WaitForSlotReaders(lpValue);
        ((CFileHandle*) lpValue)->Release();
    }
    return bFound;
}

void CFileHandleTable::RemoveAll()
{
    // One entry at a time, each destroyed outside the mutex for the same reason as in
    // RemoveFileHandle. Removing entries allocates nothing, so this cannot fail half-way.
    BOOL bDone = FALSE;
    while (!bDone)
    {
        void* lpKey = NULL;
        void* lpValue = NULL;
        {
            GUARD_MUTEX(m_hMutex);
            POSITION position = m_Map.GetStartPosition();
            if (position)
            {
                m_Map.GetNext(position, lpKey, lpValue);
                ASSERT(lpKey);
                ASSERT(lpValue);
                // An entry that iteration shows but removal cannot find would repeat forever.
                if (!m_Map.Remove(lpKey))
                    bDone = TRUE;
                else
                    CountHeld(lpKey, -1);
                if (lpValue)
                    ((CFileHandle*) lpValue)->SetInTable(FALSE);
            }
            else
                bDone = TRUE;
            if (bDone)
            {
                // Gives back the bucket array and blocks, whatever state the map was left in; it
                // holds nothing more.
                m_Map.RemoveAll();
                for (DWORD i = 0; i < HELD_SLOTS; i++)
                {
                    __atomic_store_n(&m_alHeldInSlot[i], 0, __ATOMIC_RELEASE);
                    __atomic_store_n(&m_apAloneInSlot[i], (CFileHandle*) NULL, __ATOMIC_SEQ_CST);
                }
            }
        }
        if (lpValue)
        {
            WaitForSlotReaders(lpValue);
            ((CFileHandle*) lpValue)->Release();
        }
    }
}
