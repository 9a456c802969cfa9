// The record of one monitored path (its page-locked command block, the client's signal data, its
// own mutex and exchange state) and the registry of all records under the registry mutex.
// Not responsible for deciding what may be registered: the client requests do that.
#pragma once
#include "../foundation/MyString.h"
#include "../foundation/Object.h"
#include "../foundation/RefObject.h"
#include "../platform/basetypes.h"
#include "../platform/kit/kitnew.h"
#include "../protocol/quillproto.h"

// Client memory is used only page-locked with a global mapping, so that any thread in any memory
// context can reach it. LockClientBuffer returns the ring-0 address of the bytes at dwAddress, or
// 0 when the pages cannot be locked (or the address is 0, or the range is empty or wraps around
// the address space);
// UnlockClientBuffer takes that ring-0 address and the same size.
PVOID LockClientBuffer(DWORD dwAddress, DWORD dwSize);
void UnlockClientBuffer(PVOID pRing0Address, DWORD dwSize);

// Number of units of the path in the record before its terminator, or FSIOCTL_PATH_UNITS when the
// field holds no terminator (such a record must be refused before anything reads the path).
DWORD FsIoctlPathUnits(const FSIOCTL* pIoctl);

// A monitored path. Reference counted: the registry holds the creation reference; whoever finds a
// record gets a reference of its own and releases it when done, so a record that UnInit takes out
// of the registry lives on until its last user lets go. Its address is its identity in the
// protocol.
class CDriveInfo : public CRefObject
{
public:
    // Builds the record from a client record whose path is known to be terminated within its field
    // (ring-0 address). IsInitialized tells whether it was filled: FALSE on a version mismatch.
    explicit CDriveInfo(const FSIOCTL* pIoctl);
    virtual ~CDriveInfo();

    // TRUE when filled; FALSE on a version mismatch, the record then left as it was.
    BOOL InitFromIoctl(const FSIOCTL* pIoctl);
    void Reset();
    // Unlocks the command block if it is locked, then Reset.
    void ReleaseData();

    BOOL IsInitialized() const { return m_bInitialized; }
    BOOL IsCommandBlockLocked() const { return m_lpPhysicalDataAddress != 0; }
    // The ring-0 address of the command block; locks it again when it is not locked (null if that
    // fails too: nothing may then be written to it).
    FSCOMMAND* GetCommandBlock();

    MUTEXHANDLE GetMutex() const { return m_hMutex; }
    // The exchange state is written by the sender and by Notify on different threads without a
    // lock; atomic access keeps a waiting reader from caching it.
    DWORD GetState() const { return __atomic_load_n(&m_dwState, __ATOMIC_ACQUIRE); }
    void SetState(DWORD dwState) { __atomic_store_n(&m_dwState, dwState, __ATOMIC_RELEASE); }
    const MyString& GetMonitorPath() const { return m_strMonitorPath; }
    // The sequence number of the last command presented in the block (0 when none has been since
    // the block was registered) and how many bytes from the block's start that command and its
    // answer may have used. Read and written by the sender under the record's mutex.
    DWORD GetLastSequence() const { return m_dwLastSequence; }
    DWORD GetLastExtent() const { return m_dwLastExtent; }
    void SetLastCommand(DWORD dwSequence, DWORD dwExtent)
    {
        m_dwLastSequence = dwSequence;
        m_dwLastExtent = dwExtent;
    }

    DWORD GetCommandEvent() const { return m_hRing0CommandEvent; }
    DWORD GetRing3Signal() const { return m_pfnRing3Signal; }
    THREADHANDLE GetClientThread() const { return m_hClientThread; }
    const BYTE* GetClientData() const { return m_abClientData; }

    // TRUE while the registry holds the record: set when it is added, cleared (under the registry
    // mutex) when it is taken out. A holder of a reference asks this instead of walking the
    // registry; the record's address can never be a newer record's while the reference lasts.
    BOOL IsRegistered() const { return __atomic_load_n(&m_bRegistered, __ATOMIC_ACQUIRE); }

    // The process that registered the path: only its threads may remove it or answer its commands.
    DWORD GetClientProcess() const { return m_dwClientProcess; }
    void SetClientProcess(DWORD dwProcess) { m_dwClientProcess = dwProcess; }

private:
    CDriveInfo(const CDriveInfo&);
    CDriveInfo& operator=(const CDriveInfo&);

    friend class CDriveInfoList;
    void SetRegistered(BOOL bRegistered)
    {
        __atomic_store_n(&m_bRegistered, bRegistered, __ATOMIC_RELEASE);
    }

    DWORD m_lpClientDataAddress;
    PVOID m_lpPhysicalDataAddress;
    DWORD m_dwDataSize;
    DWORD m_hRing0DataEvent;
    DWORD m_hRing0CommandEvent;
    DWORD m_hRing0ShutDownEvent;
    BOOL m_bInitialized;
    BYTE m_abClientData[16];
    MyString m_strMonitorPath;
    DWORD m_dwState;
    DWORD m_dwLastSequence;
    DWORD m_dwLastExtent;
    MUTEXHANDLE m_hMutex;
    DWORD m_pfnRing3Signal;
    THREADHANDLE m_hClientThread;
    DWORD m_dwClientProcess;
    BOOL m_bRegistered;
};

// The registry of monitored paths, in registration order. Every operation holds the registry
// mutex from start to end and takes no other lock. Records found are returned with a reference
// added for the caller.
class CDriveInfoList
{
public:
    KIT_HEAP_OPERATORS
    // The monitor object built on the registry is a global the kit constructs in place; the class
    // operators above would otherwise hide the kit's placement form.
    static void* operator new(size_t, KitPlacement where) noexcept { return where.p; }

    CDriveInfoList();
    virtual ~CDriveInfoList();

    // Appends pInfo, whose creation reference the registry then holds. FALSE when no list node
    // could be had: the registry is unchanged and the reference stays with the caller.
    BOOL AddMonitoredInfo(CDriveInfo* pInfo);
    // The first record whose path is a prefix of wszMonitorPath or equal to it, referenced for the
    // caller; null if none.
    CDriveInfo* FindMonitoredInfoByPath(PCWSTR wszMonitorPath);
    // The first record under which wszPath lies: its path equals wszPath or is followed in it by a
    // separator (C:\DOCSX is no part of C:\DOCS), referenced for the caller; null if none. The
    // lookup of a request's item; registration keeps the plain prefix test above.
    CDriveInfo* FindMonitoredInfoContaining(PCWSTR wszPath);
    // FALSE when no record's path can be a prefix of the full path that the conversion of the
    // request would give (the drive prefix, then each element after a separator): decided on the
    // parsed path itself while its characters are plain ASCII, which the conversion keeps as they
    // are. TRUE whenever that cannot be told without converting.
    BOOL MayBeUnderMonitoredPath(int nDrive, const struct ParsedPath* pPath);
    // Takes the first record whose path equals wszMonitorPath out of the registry and hands the
    // registry's reference to the caller; null if none.
    CDriveInfo* RemoveMonitoredInfo(PCWSTR wszMonitorPath);
    // Takes the first record registered by hThread out of the registry and hands the registry's
    // reference to the caller; null if none.
    CDriveInfo* RemoveMonitoredInfoOfThread(THREADHANDLE hThread);
    // The record whose address is dwIdentity, referenced for the caller; null when the registry
    // does not hold it. The value is compared, never followed.
    CDriveInfo* FindMonitoredInfoById(DWORD dwIdentity);

    BOOL IsRegistryEmpty();
    int GetMonitoredCount();

private:
    // The lookup behind both finds by path; bWholeComponents asks for FindMonitoredInfoContaining's
    // rule.
    CDriveInfo* FindMonitoredInfo(PCWSTR wszPath, BOOL bWholeComponents);

    CDriveInfoList(const CDriveInfoList&);
    CDriveInfoList& operator=(const CDriveInfoList&);

    // Recomputes m_dwQuickKeys from the records held; the caller holds the registry mutex.
    void UpdateQuickKeys();

    CObjectList m_listMonitoredDrives;
    MUTEXHANDLE m_hRegistryMutex;
    // A bit per key of a drive letter and the first character of a path's first element, set for
    // every record's path (all bits for a path without such a key), 0 for an empty registry:
    // nearly every request of the system is told from it alone, without the registry mutex,
    // that it lies under no monitored path. Written under the mutex, read without it.
    DWORD m_dwQuickKeys;
};
