// What the parts of the ring-3 file API share and programs do not see: the per-process handle
// table, path resolution against the current directory, and the one way every call returns
// (result, last error) with IFS errors turned into Win32 errors.
#pragma once
#include "win32.h"

#include "../machine/ifsmgr.h"
#include "../machine/machine.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace win32
{

// ---------------------------------------------------------------------------------------------
// The last error and the way out of every call (LastError.cpp).

// The request an IFS error came from; the few errors whose Win32 meaning depends on the call are
// told apart by it.
enum class IfsCall
{
    Any,
    Open,
    Close,
    Read,
    Write,
    Seek,
    Commit,
    Lock,
    FileTimes,
    Attributes,
    FindOpen,
    FindNext,
    FindClose,
    Delete,
    Rename,
    Dir,
};

DWORD Win32ErrorFromIfs(IfsCall call, int ifsError);

// No last error is set by a successful call unless the call defines one for success.
constexpr DWORD KEEP_LAST_ERROR = 0xFFFFFFFF;

void StoreLastError(DWORD dwError);

// Every call returns through here: the failure value and the error when there is one, else the
// result and, only when the call defines it, the error of a success.
template <class T>
inline T Finish(DWORD dwError, T success, T failure, DWORD dwSuccessError = KEEP_LAST_ERROR)
{
    if (dwError != NO_ERROR)
    {
        StoreLastError(dwError);
        return failure;
    }
    if (dwSuccessError != KEEP_LAST_ERROR)
        StoreLastError(dwSuccessError);
    return success;
}

// ---------------------------------------------------------------------------------------------
// Handles (Handles.cpp).

enum class HandleKind
{
    File,
    Find,
    Event,
    Device,
};

struct CHandleEntry
{
    explicit CHandleEntry(HandleKind kind) : m_kind(kind) {}

    HandleKind m_kind;
    // Held shared by a call that may overlap others on the handle, exclusively by one that may
    // not (file requests share the handle's position); a close takes it exclusively, so it waits
    // for calls in flight and the SFN is never reused under them.
    std::shared_mutex m_lock;
    bool m_bClosed = false;

    // File
    WORD m_wSfn = 0;
    bool m_bCanRead = false;
    bool m_bCanWrite = false;
    // Find
    DWORD m_dwFindHandle = 0;
    // Event
    std::shared_ptr<machine::EventObject> m_pEvent;
    // Device
    std::string m_strDevice;
};

typedef std::shared_ptr<CHandleEntry> HandleEntryPtr;

class CWin32Context
{
public:
    CWin32Context() : m_strCurrentDirectory(u"C:\\") {}

    // The handle of a new entry, or null when the table cannot grow.
    HANDLE Insert(const HandleEntryPtr& pEntry);
    // The entry of the handle if it is of the kind (ERROR_INVALID_HANDLE otherwise).
    HandleEntryPtr Lookup(HANDLE h, HandleKind kind, DWORD* pdwError);
    // Takes the entry out of the table; kinds is a bit set of (1 << HandleKind).
    HandleEntryPtr Remove(HANDLE h, unsigned kinds, DWORD* pdwError);
    // Puts an entry taken out back under its own handle (a close that failed left it open).
    void Restore(HANDLE h, const HandleEntryPtr& pEntry);

    // Closes every handle still open (the process ends).
    void CloseAll(machine::Machine& m);

    std::u16string CurrentDirectory();
    void SetCurrentDirectory(const std::u16string& strPath);

private:
    std::mutex m_lock;
    std::map<DWORD, HandleEntryPtr> m_handles;
    DWORD m_dwNextHandle = 0x100;
    std::u16string m_strCurrentDirectory;
};

inline unsigned KindBit(HandleKind kind)
{
    return 1u << (unsigned) kind;
}

// The booted machine and the calling process's context; null with the error when no machine is
// booted or the context cannot be made.
CWin32Context* CurrentContext(machine::Machine** ppMachine, DWORD* pdwError);

// ---------------------------------------------------------------------------------------------
// Paths (Paths.cpp).

// A full path split into its root ("C:" or "\\SERVER\SHARE") and components, "." and ".."
// resolved.
struct CFullPath
{
    std::u16string m_strRoot;
    std::vector<std::u16string> m_components;
    // The caller wrote a separator after the last component; requests never carry it.
    bool m_bTrailingSeparator = false;

    // The path as requests take it: "C:\" for a root, else without a final separator.
    std::u16string Text() const;
};

// Resolves a path against the context's current directory. Fails with ERROR_INVALID_PARAMETER
// for null, ERROR_PATH_NOT_FOUND for an empty path, ERROR_BAD_PATHNAME for a malformed root, and
// ERROR_INVALID_NAME for the device and long-path prefixes, which only CreateFileW knows.
DWORD ResolvePath(CWin32Context* pContext, LPCWSTR lpPath, CFullPath* pOut);

bool IsDevicePath(LPCWSTR lpPath);

// Writes a result string the Win32 way: its length when it fits with its terminator, else the
// size needed, writing nothing.
DWORD CopyStringOut(const std::u16string& str, LPWSTR lpBuffer, DWORD cchBuffer);

// ---------------------------------------------------------------------------------------------
// Devices (Device.cpp).

DWORD OpenDevice(machine::Machine* pMachine, CWin32Context* pContext, LPCWSTR lpFileName,
                 HANDLE* phDevice);
DWORD CloseDevice(machine::Machine* pMachine, const HandleEntryPtr& pEntry, HANDLE hDevice);

} // namespace win32
