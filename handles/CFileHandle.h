// The driver's own handle objects (an open file or directory, or a directory search under a
// monitored path) and the table of all of them. A handle carries the client's state handle, the
// real file it reads and writes at ring 0, the recorded size and a batch of search results.
// Not responsible for talking to the client: the driver's operations do that.
#pragma once
#include "../foundation/MapPtrToPtr.h"
#include "../foundation/RefObject.h"
#include "../platform/basetypes.h"
#include "../platform/errors.h"
#include "../platform/ifs.h"
#include "../platform/kit/kitnew.h"
#include "../protocol/quillproto.h"

class CDriveInfo;

#define FINDFIRSTHANDLE 1
#define FILEHANDLE 2
#define DIRHANDLE 3

#define HANDLE_PATH_UNITS 260

// A handle is reference counted: the table holds one reference for as long as it holds the
// handle, and whoever gets a handle from the table gets a reference of its own, which it gives
// back with Release when done. So a handle that one thread closes stays whole for another thread
// that found it a moment before, and goes with the last reference.
class CFileHandle
{
public:
    KIT_HEAP_OPERATORS

    // Starts with one reference, its creator's.
    CFileHandle();
    ~CFileHandle();

    void AddRef() { __atomic_add_fetch(&m_lReferences, 1, __ATOMIC_ACQ_REL); }
    // Destroys the handle (closing its real file) when the last reference goes.
    void Release()
    {
        if (__atomic_sub_fetch(&m_lReferences, 1, __ATOMIC_ACQ_REL) == 0)
            delete this;
    }
    LONG GetReferenceCount() const { return __atomic_load_n(&m_lReferences, __ATOMIC_ACQUIRE); }

    void Reset();

    // TRUE while the open handle table holds the handle: set as it enters, cleared (under the
    // table's mutex) as it leaves. A holder of a reference asks this instead of the table.
    BOOL IsInTable() const { return __atomic_load_n(&m_bInTable, __ATOMIC_ACQUIRE); }
    void SetInTable(BOOL bInTable) { __atomic_store_n(&m_bInTable, bInTable, __ATOMIC_RELEASE); }

    DWORD GetHandleType() const { return m_dwHandleType; }
    void SetHandleType(DWORD dwType) { m_dwHandleType = dwType; }
    DWORD GetStateHandle() const { return m_dwStateHandle; }
    void SetStateHandle(DWORD dwStateHandle) { m_dwStateHandle = dwStateHandle; }
    DWORD GetFileSize() const { return m_dwFileSize; }
    void SetFileSize(DWORD dwFileSize) { m_dwFileSize = dwFileSize; }
    DWORD GetFindCount() const { return m_dwFindCount; }
    void SetFindCount(DWORD dwFindCount) { m_dwFindCount = dwFindCount; }
    int GetFindIndex() const { return m_nFindIndex; }
    DWORD GetRing0File() const { return m_hRing0File; }
    void SetIsFile(BOOL bIsFile) { m_bIsFile = bIsFile; }
    void SetAccessMode(DWORD dwAccessMode) { m_dwAccessMode = dwAccessMode; }
    DWORD GetAttributes() const { return m_dwAttributes; }
    void SetAttributes(DWORD dwAttributes) { m_dwAttributes = dwAttributes; }
    void SetOptions(WORD wOptions) { m_wOptions = wOptions; }

    // The monitored path record the handle belongs to. The handle holds a reference on it (pRef is
    // the same record seen as a reference-counted object) from here until it is destroyed.
    CDriveInfo* GetMonitoredInfo() const { return m_pMonitoredInfo; }
    void SetMonitoredInfo(CDriveInfo* pInfo, CRefObject* pRef);

    // Copy a zero-terminated path of at most 259 units; FALSE (field unchanged) when longer.
    // The driver sets the real file's path once, on the thread that opens the item; HasPath
    // tells another thread (one that met the handle by its relative path) that there is one and
    // that it is whole.
    BOOL SetPath(PCWSTR wszPath);
    PCWSTR GetPath() const { return m_wszPath; }
    BOOL HasPath() const { return __atomic_load_n(&m_bPathSet, __ATOMIC_ACQUIRE); }
    BOOL SetRelativePath(PCWSTR wszRelativePath);
    PCWSTR GetRelativePath() const { return m_wszRelativePath; }

    // Opens the real file at ring 0 (read/write, deny none): with bCreate ACTION_CREATEALWAYS,
    // else ACTION_OPENEXISTING. 0 or the ring-0 error code; 0 at once when already open.
    WORD Open(BOOL bCreate);
    // The same with any ring-0 action (ACTION_*); the action taken (ACTION_OPENED, ...) is
    // reported through pActionTaken when it is not null.
    WORD OpenWithAction(BYTE bAction, BYTE* pActionTaken);
    WORD Close();
    // The size of the open real file, asked of its ring-0 handle: 0 or the ring-0 error code
    // (*pdwSize untouched then); ERROR_INVALID_HANDLE while no real file is open.
    WORD GetRealFileSize(DWORD* pdwSize) const;
    // Reads never pass the recorded size; a closed real file is opened first (without create).
    // Made here, so that the handler that reads calls the ring-0 service itself: every read of a
    // served file comes this way, and each frame between the request and the file costs it.
    WORD Read(DWORD dwPosition, PVOID pBuffer, DWORD dwCount, DWORD* pdwRead)
    {
        WORD wError = ReadyForTransfer(pBuffer, dwCount);
        if (wError != NO_ERROR)
            return wError;
        // Never past the recorded size. Compare by difference: position + count may not fit in
        // 32 bits.
        if (dwPosition > m_dwFileSize)
            dwPosition = m_dwFileSize;
        if (dwCount > m_dwFileSize - dwPosition)
            dwCount = m_dwFileSize - dwPosition;
        RING0_FILEIO args = {};
        args.r0_func = R0_READFILE;
        args.r0_handle = m_hRing0File;
        args.r0_count = dwCount;
        args.r0_position = dwPosition;
        args.r0_buffer = pBuffer;
        wError = IFSMgr_Ring0_FileIO(&args);
        if (pdwRead)
            *pdwRead = wError == NO_ERROR ? args.r0_count : 0;
        return wError;
    }
    // A write that ends past the recorded size raises it; a write of 0 bytes sets the real file's
    // size, and the recorded size, to the position. Made here for the reason Read is.
    WORD Write(DWORD dwPosition, const void* pBuffer, DWORD dwCount, DWORD* pdwWritten)
    {
        WORD wError = ReadyForTransfer(pBuffer, dwCount);
        if (wError != NO_ERROR)
            return wError;
        RING0_FILEIO args = {};
        args.r0_func = R0_WRITEFILE;
        args.r0_handle = m_hRing0File;
        args.r0_count = dwCount;
        args.r0_position = dwPosition;
        args.r0_buffer = (PVOID) pBuffer;
        wError = IFSMgr_Ring0_FileIO(&args);
        DWORD dwWritten = wError == NO_ERROR ? args.r0_count : 0;
        if (pdwWritten)
            *pdwWritten = dwWritten;
        // Keep the recorded size where the real file now ends, so reads and end-relative seeks
        // through this handle see what was written.
        if (wError == NO_ERROR)
            RecordWrite(dwPosition, dwCount, dwWritten);
        return wError;
    }

    // Gives a search's handle room for one batch, once; FALSE when the heap refuses it. Only a
    // search's handle has one: an open file's handle goes without those 59 KB.
    BOOL AllocateFindBuffer();
    // The batch's room; NULL on a handle that has none.
    FSINFO* GetFindBuffer() { return m_pFindBuffer; }
    void ResetFindCursor();
    FSINFO* GetNextFindData();

private:
    // What a read or write needs before it reaches the real file: a buffer when there is
    // anything to move, a file handle, and the real file open (opened on demand, without
    // create). NO_ERROR at once for a file handle that has its real file and a buffer.
    WORD ReadyForTransfer(const void* pBuffer, DWORD dwCount)
    {
        if (pBuffer && m_dwHandleType == FILEHANDLE && m_hRing0File != 0)
            return NO_ERROR;
        return PrepareTransfer(pBuffer, dwCount);
    }
    WORD PrepareTransfer(const void* pBuffer, DWORD dwCount);
    // The recorded size after a write of dwCount bytes at dwPosition that wrote dwWritten.
    void RecordWrite(DWORD dwPosition, DWORD dwCount, DWORD dwWritten)
    {
        if (dwCount == 0)
            m_dwFileSize = dwPosition;
        else
        {
            DWORD dwEnd = dwPosition + dwWritten;
            if (dwEnd < dwPosition)
                dwEnd = 0xFFFFFFFF;
            if (dwEnd > m_dwFileSize)
                m_dwFileSize = dwEnd;
        }
    }

    // What every read and write of the handle looks at (its references, its place in the table,
    // its record, its real file and size) comes first, side by side: the handle is some sixty
    // kilobytes with its search batch, and these would otherwise lie pages apart.
    LONG m_lReferences;
    BOOL m_bInTable;
    CDriveInfo* m_pMonitoredInfo;
    DWORD m_dwHandleType;
    DWORD m_hRing0File;
    DWORD m_dwFileSize;
    CRefObject* m_pMonitoredRef;
    BOOL m_bIsFile;
    DWORD m_dwAccessMode;
    DWORD m_dwAttributes;
    DWORD m_dwStateHandle;
    int m_nFindIndex;
    DWORD m_dwFindCount;
    WORD m_wOptions;
    BOOL m_bPathSet;
    WCHAR m_wszPath[HANDLE_PATH_UNITS];
    WCHAR m_wszRelativePath[HANDLE_PATH_UNITS];
    FSINFO* m_pFindBuffer;
    FSINFO* m_pNextFindData;
};

// One reference on a handle, given back when the holder goes out of scope.
class CFileHandleRef
{
public:
    // Takes over a reference the caller holds on pHandle (null for none).
    explicit CFileHandleRef(CFileHandle* pHandle = NULL) : m_pHandle(pHandle) {}
    ~CFileHandleRef()
    {
        if (m_pHandle)
            m_pHandle->Release();
    }
    CFileHandle* Get() const { return m_pHandle; }

private:
    CFileHandleRef(const CFileHandleRef&);
    CFileHandleRef& operator=(const CFileHandleRef&);

    CFileHandle* m_pHandle;
};

class CFileHandleTable
{
public:
    CFileHandleTable();
    ~CFileHandleTable();

    // Every handle these return carries a reference for the caller, who gives it back with
    // Release (or a CFileHandleRef).

    // A new, empty handle already in the table; null when memory is exhausted.
    CFileHandle* CreateFileHandle();
    // The same in two steps, so that a handle is filled in before any other thread can find it:
    // a new, empty handle that the table does not hold yet (null when memory is exhausted; the
    // caller owns its one reference), then the handle added. AddFileHandle takes over that
    // reference, and gives the caller one of its own when it is added; when the table cannot
    // grow it gives the handle up (FALSE).
    CFileHandle* AllocateFileHandle();
    BOOL AddFileHandle(CFileHandle* pFileHandle);
    // The handle when the table holds that value (any value may be passed; never followed).
    // A value MayHold rules out costs no lock, nor does a handle alone in its slot.
    CFileHandle* Lookup(DWORD dwHandle) const;
    // FALSE when the table certainly does not hold that value, told without its lock from a count
    // of held handles per slot of values: every request on an ordinary file of the drive brings
    // another file system's handle through the driver's hook. TRUE when it may.
    BOOL MayHold(DWORD dwHandle) const
    {
        return __atomic_load_n(&m_alHeldInSlot[HeldSlot(dwHandle)], __ATOMIC_ACQUIRE) != 0;
    }
    // The first handle of the record whose relative path matches (A-Z case-insensitive); searches
    // are never found, whatever their pattern.
    CFileHandle* FindByRelativePath(PCWSTR wszRelativePath, const CDriveInfo* pMonitoredInfo) const;
    // TRUE when the table holds that value; nothing is referenced.
    BOOL Holds(DWORD dwHandle) const;
    // TRUE when it was held: it is then out of the table, which gives up its reference (the
    // handle is destroyed when no one else holds one).
    BOOL RemoveFileHandle(CFileHandle* pFileHandle);
    void RemoveAll();
    // TRUE when the table holds no handle.
    BOOL IsEmpty() const;

private:
    // Handles are heap addresses: the bits above the allocation granule pick the slot.
    enum
    {
        HELD_SLOTS = 256
    };
    static DWORD HeldSlot(DWORD dwHandle)
    {
        return ((dwHandle >> 4) ^ (dwHandle >> 12)) % HELD_SLOTS;
    }
    // Under the mutex, as a handle enters (+1) or leaves (-1) the map: its slot's count, and the
    // slot's lone handle, which is the handle entering an empty slot and none after any other
    // change. Both rise before the handle's value can reach anyone, so a held handle is never
    // ruled out.
    void CountHeld(const void* pKey, LONG lChange);
    // Before the table gives up its reference on a handle it no longer shows as its slot's lone
    // handle: waits for the lookups that may have read it there to reference it.
    void WaitForSlotReaders(const void* pKey) const;

    CMapPtrToPtr m_Map;
    MUTEXHANDLE m_hMutex;
    LONG m_alHeldInSlot[HELD_SLOTS];
    CFileHandle* m_apAloneInSlot[HELD_SLOTS];
    // Lookups between their reading of a slot's lone handle and their reference on it.
    mutable LONG m_alReadersOfSlot[HELD_SLOTS];
};
