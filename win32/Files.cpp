// Open files of the ring-3 API: CreateFileW/A and the calls on a file handle (read, write, seek,
// size, flush, locks, times), each one IFS request on the handle's SFN. Devices opened by name
// are in Device.cpp; names without a handle in Names.cpp.
#include "Win32Internal.h"

#include <new>
#include <vector>

namespace win32
{

namespace
{

// The DOS date and time range: 1980-01-01 up to (not including) 2108-01-01, as FILETIMEs.
constexpr QWORD DOS_TIME_FIRST = 0x01A8E79FE1D58000ull;
// A DOS date counts its years from 1980 in seven bits, so 2107 is the last year it can hold.
// SetFileTime refuses this value and everything after it.
constexpr QWORD DOS_TIME_END = 0x023868B86803C000ull;

// Any one of these bits makes a handle readable. The same test decides the access mode asked of
// the file system and the m_bCanRead that ReadFile checks.
constexpr DWORD READ_RIGHTS = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD WRITE_RIGHTS = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// The attributes a caller may give a new file. Other bits of dwFlagsAndAttributes are dropped
// before the request and do not cause an error.
constexpr DWORD CREATE_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Returns 0 for an unknown disposition, which OpenFile turns into ERROR_INVALID_PARAMETER before
// it touches the path.
BYTE ActionOfDisposition(DWORD dwDisposition)
{
    switch (dwDisposition)
    {
    case CREATE_NEW:
        return ACTION_CREATENEW;
    case CREATE_ALWAYS:
        return ACTION_CREATEALWAYS;
    case OPEN_EXISTING:
        return ACTION_OPENEXISTING;
    case OPEN_ALWAYS:
        return ACTION_OPENALWAYS;
    case TRUNCATE_EXISTING:
        return ACTION_REPLACEEXISTING;
    default:
        return 0;
    }
}

// Turns the meaning around: Win32 names what others may do, the file system what they may not.
// FILE_SHARE_READ alone therefore becomes SHARE_DENYWRITE. FILE_SHARE_DELETE is masked off, so it
// has no effect on the result.
BYTE ShareOfShareMode(DWORD dwShareMode)
{
    switch (dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE))
    {
    case 0:
        return SHARE_DENYREADWRITE;
    case FILE_SHARE_READ:
        return SHARE_DENYWRITE;
    case FILE_SHARE_WRITE:
        return SHARE_DENYREAD;
    default:
        return SHARE_DENYNONE;
    }
}

// Checks the arguments, resolves the path, opens the file and only then makes a handle for it. The
// result is an error code; *phFile is meaningful only with NO_ERROR, and *pdwSuccessError is
// written only for the two dispositions that report whether the file existed.
DWORD OpenFile(machine::Machine* pMachine, CWin32Context* pContext, LPCWSTR lpFileName,
               DWORD dwAccess, DWORD dwShareMode, DWORD dwDisposition, DWORD dwFlags,
               HANDLE* phFile, DWORD* pdwSuccessError)
{
    BYTE action = ActionOfDisposition(dwDisposition);
    if (!action || (dwShareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)))
        return ERROR_INVALID_PARAMETER;
    CFullPath full;
    DWORD dwError = ResolvePath(pContext, lpFileName, &full);
    if (dwError != NO_ERROR)
        return dwError;
    // A file's name cannot end in a separator.
    if (full.m_bTrailingSeparator)
        return ERROR_INVALID_NAME;

    bool bRead = (dwAccess & READ_RIGHTS) != 0;
    bool bWrite = (dwAccess & WRITE_RIGHTS) != 0;
    // An open with neither right, such as access 0, still goes to the file system as read-only.
    // The handle then has both m_bCanRead and m_bCanWrite false, so it serves for size, times or
    // seeks but not for data.
    BYTE access = bRead && bWrite ? ACCESS_READWRITE : bWrite ? ACCESS_WRITEONLY : ACCESS_READONLY;
    BYTE mode = (BYTE) (access | ShareOfShareMode(dwShareMode));

    HandleEntryPtr pEntry;
    try
    {
        // Allocated before the open, so that a lack of memory here is noticed while the file is
        // still untouched; the open itself may create or truncate it.
        pEntry = std::make_shared<CHandleEntry>(HandleKind::File);
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    std::u16string text = full.Text();
    WORD wSfn = 0;
    BYTE actionTaken = 0;
    dwError = Win32ErrorFromIfs(IfsCall::Open, pMachine->Ifs().Open(text.c_str(), mode, action,
                                                                    dwFlags & CREATE_ATTRIBUTES,
                                                                    &wSfn, &actionTaken));
    if (dwError != NO_ERROR)
        return dwError;

    pEntry->m_wSfn = wSfn;
    pEntry->m_bCanRead = bRead;
    pEntry->m_bCanWrite = bWrite;
    *phFile = pContext->Insert(pEntry);
    if (!*phFile)
    {
        // No handle refers to the SFN, so nothing else would ever close it.
        pMachine->Ifs().Close(wSfn);
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    // These two say whether the file was there before; the others leave the last error alone.
    if (dwDisposition == CREATE_ALWAYS || dwDisposition == OPEN_ALWAYS)
        *pdwSuccessError = actionTaken == ACTION_CREATED ? NO_ERROR : ERROR_ALREADY_EXISTS;
    return NO_ERROR;
}

// Runs a request on an open file, holding the handle so that a close waits for it.
template <class Body> DWORD OnFile(HANDLE hFile, Body body)
{
    // Shared by all calls on a file handle. Context, lookup and closed check come first, so the
    // body runs only with a live entry of kind File, and its return value becomes the Win32 error.
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    if (!pContext)
        return dwError;
    HandleEntryPtr pEntry = pContext->Lookup(hFile, HandleKind::File, &dwError);
    if (!pEntry)
        return dwError;
    // Exclusive, unlike the shared lock in DeviceIoControl: requests on one handle run one after
    // another, so two threads cannot mix their use of the file position.
    std::unique_lock<std::shared_mutex> guard(pEntry->m_lock);
    // Another thread may close the handle between the lookup and the lock. The entry is still in
    // memory through pEntry, but its SFN must not be used any more.
    if (pEntry->m_bClosed)
        return ERROR_INVALID_HANDLE;
    return body(pMachine->Ifs(), *pEntry);
}

DWORD ClipRegion(DWORD dwOffsetLow, DWORD dwOffsetHigh, DWORD dwLengthLow, DWORD dwLengthHigh,
                 DWORD* pdwLength)
{
    // Files here end below 4 GiB, so a region reaching past that covers the same bytes when cut
    // there; lock and unlock cut it alike.
    if (dwOffsetHigh)
        return ERROR_INVALID_PARAMETER;
    QWORD length = ((QWORD) dwLengthHigh << 32) | dwLengthLow;
    // The bytes from the offset up to 4 GiB. Offset 0xFFFFFFF0 with length 0x20 leaves room for
    // 0x10, so the length becomes 0x10.
    QWORD room = 0x100000000ull - dwOffsetLow;
    if (length > room)
        length = room;
    // Only offset 0 with a length of 4 GiB or more gets here, because the room is then
    // 0x100000000, one more than a DWORD holds.
    if (length > 0xFFFFFFFFull)
        length = 0xFFFFFFFFull;
    *pdwLength = (DWORD) length;
    return NO_ERROR;
}

// Both directions go through the same clipping, so an unlock with the caller's original numbers
// names exactly the region that was locked.
DWORD LockOrUnlock(HANDLE hFile, DWORD dwOffsetLow, DWORD dwOffsetHigh, DWORD dwLengthLow,
                   DWORD dwLengthHigh, bool bUnlock)
{
    DWORD dwLength = 0;
    DWORD dwError = ClipRegion(dwOffsetLow, dwOffsetHigh, dwLengthLow, dwLengthHigh, &dwLength);
    if (dwError != NO_ERROR)
        return dwError;
    return OnFile(hFile,
                  [&](machine::IfsManager& ifs, CHandleEntry& file)
                  {
                      return Win32ErrorFromIfs(
                          IfsCall::Lock, ifs.Lock(file.m_wSfn, dwOffsetLow, dwLength, bUnlock));
                  });
}

// Splits the 64-bit count into its halves; ValueOf puts them together again. Working on the halves
// avoids treating a FILETIME, which is aligned for DWORDs only, as a QWORD.
FILETIME FileTimeOf(QWORD value)
{
    FILETIME ft;
    ft.dwLowDateTime = (DWORD) value;
    ft.dwHighDateTime = (DWORD) (value >> 32);
    return ft;
}

QWORD ValueOf(const FILETIME& ft)
{
    return ((QWORD) ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

} // namespace

} // namespace win32

using namespace win32;

// The security attributes and the template handle are ignored. Device paths are sorted out first,
// because they go to OpenDevice and never through path resolution or the share and disposition
// checks.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    // Stays like this for devices and for the dispositions that do not report an existing file, so
    // a successful open leaves the caller's last error as it was.
    DWORD dwSuccessError = KEEP_LAST_ERROR;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    if (pContext)
    {
        if (!lpFileName)
            dwError = ERROR_INVALID_PARAMETER;
        else if (IsDevicePath(lpFileName))
            dwError = OpenDevice(pMachine, pContext, lpFileName, &hFile);
        else
            dwError =
                OpenFile(pMachine, pContext, lpFileName, dwDesiredAccess, dwShareMode,
                         dwCreationDisposition, dwFlagsAndAttributes, &hFile, &dwSuccessError);
    }
    return Finish<HANDLE>(dwError, hFile, INVALID_HANDLE_VALUE, dwSuccessError);
}

// Converts the name and leaves the rest to CreateFileW. Failures before that call must go through
// Finish as well, so that the caller finds INVALID_HANDLE_VALUE and a last error.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (!lpFileName)
        return Finish<HANDLE>(ERROR_INVALID_PARAMETER, nullptr, INVALID_HANDLE_VALUE);
    // Checked here because the name is converted before CreateFileW gets to look for a context.
    if (!machine::Machine::IsBooted())
        return Finish<HANDLE>(ERROR_NOT_READY, nullptr, INVALID_HANDLE_VALUE);
    size_t length = 0;
    while (lpFileName[length])
        length++;
    std::vector<WCHAR> wide;
    try
    {
        // One unit more than the name, for the terminator. The exception is caught so that it does
        // not leave an API call.
        wide.assign(length + 1, 0);
    }
    catch (const std::bad_alloc&)
    {
        return Finish<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr, INVALID_HANDLE_VALUE);
    }
    // Every code page 1252 byte has one UTF-16 unit, so the terminator stays in place.
    BCSToUni(wide.data(), (const BYTE*) lpFileName, (UINT) length, BCS_WANSI);
    wide[length] = 0;
    return CreateFileW(wide.data(), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    // Cleared before any check, so a failed call reports zero bytes and not what the variable held
    // before.
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    DWORD dwError = NO_ERROR;
    // Files on Windows 95 have no overlapped I/O.
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead))
        dwError = ERROR_INVALID_PARAMETER;
    else
        dwError = OnFile(hFile,
                         [&](machine::IfsManager& ifs, CHandleEntry& file) -> DWORD
                         {
                             // Comes before the test for zero bytes, so even an empty read needs a
                             // readable handle.
                             if (!file.m_bCanRead)
                                 return ERROR_ACCESS_DENIED;
                             if (!nNumberOfBytesToRead)
                                 return NO_ERROR;
                             DWORD dwRead = 0;
                             DWORD dwIfsError = Win32ErrorFromIfs(
                                 IfsCall::Read,
                                 ifs.Read(file.m_wSfn, lpBuffer, nNumberOfBytesToRead, &dwRead));
                             // The count is passed on only with success; a read that fails leaves
                             // the zero from above.
                             if (dwIfsError == NO_ERROR && lpNumberOfBytesRead)
                                 *lpNumberOfBytesRead = dwRead;
                             return dwIfsError;
                         });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    DWORD dwError = NO_ERROR;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite))
        dwError = ERROR_INVALID_PARAMETER;
    else
        dwError = OnFile(hFile,
                         [&](machine::IfsManager& ifs, CHandleEntry& file) -> DWORD
                         {
                             // Tested before the empty write is let through, so a write of no
                             // bytes on a read-only handle is still refused.
                             if (!file.m_bCanWrite)
                                 return ERROR_ACCESS_DENIED;
                             // The file system takes a write of no bytes as "set the size here"; a
                             // program's empty WriteFile must not cut its file, so it goes no
                             // further.
                             if (!nNumberOfBytesToWrite)
                                 return NO_ERROR;
                             DWORD dwWritten = 0;
                             DWORD dwIfsError = Win32ErrorFromIfs(
                                 IfsCall::Write, ifs.Write(file.m_wSfn, lpBuffer,
                                                           nNumberOfBytesToWrite, &dwWritten));
                             if (dwIfsError == NO_ERROR && lpNumberOfBytesWritten)
                                 *lpNumberOfBytesWritten = dwWritten;
                             return dwIfsError;
                         });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod)
{
    // With a high part the two halves form one signed 64-bit distance: high -1 and low -100 give
    // -100. The low half goes through DWORD first, because sign extension would overwrite the high
    // half. Without a high part the LONG itself is signed, so moves beyond 2 GiB cannot be
    // expressed.
    long long distance =
        lpDistanceToMoveHigh
            ? (long long) (((QWORD) (DWORD) *lpDistanceToMoveHigh << 32) | (DWORD) lDistanceToMove)
            : (long long) lDistanceToMove;
    DWORD dwPosition = INVALID_SET_FILE_POINTER;
    DWORD dwError = NO_ERROR;
    if (dwMoveMethod != FILE_BEGIN && dwMoveMethod != FILE_CURRENT && dwMoveMethod != FILE_END)
        dwError = ERROR_INVALID_PARAMETER;
    else if (dwMoveMethod == FILE_BEGIN && distance < 0)
        dwError = ERROR_NEGATIVE_SEEK;
    // The file system takes 32-bit signed offsets.
    else if (distance > 0x7FFFFFFFll || distance < -0x80000000ll)
        dwError = ERROR_INVALID_PARAMETER;
    else
        dwError = OnFile(hFile,
                         [&](machine::IfsManager& ifs, CHandleEntry& file)
                         {
                             // The method is handed on unchanged, which is why values other than
                             // the three FILE_ constants are refused above.
                             return Win32ErrorFromIfs(IfsCall::Seek,
                                                      ifs.Seek(file.m_wSfn, (LONG) distance,
                                                               (int) dwMoveMethod, &dwPosition));
                         });
    // Positions fit in 32 bits, so the high half is always zero. On failure the caller's value
    // stays.
    if (dwError == NO_ERROR && lpDistanceToMoveHigh)
        *lpDistanceToMoveHigh = 0;
    // A position that reads as the failure value is told apart by a cleared last error.
    return Finish<DWORD>(dwError, dwPosition, INVALID_SET_FILE_POINTER,
                         dwPosition == INVALID_SET_FILE_POINTER ? NO_ERROR : KEEP_LAST_ERROR);
}

// Cuts or extends the file at the current position, using the very request that WriteFile holds
// back: a write of zero bytes.
BOOL SetEndOfFile(HANDLE hFile)
{
    DWORD dwError = OnFile(hFile,
                           [&](machine::IfsManager& ifs, CHandleEntry& file) -> DWORD
                           {
                               if (!file.m_bCanWrite)
                                   return ERROR_ACCESS_DENIED;
                               // Gives the request a valid address; with a length of zero no byte
                               // of it is written.
                               BYTE unused = 0;
                               DWORD dwWritten = 0;
                               return Win32ErrorFromIfs(
                                   IfsCall::Write, ifs.Write(file.m_wSfn, &unused, 0, &dwWritten));
                           });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

// Needs neither read nor write right. A size equal to INVALID_FILE_SIZE is told from a failure by
// the last error, which is then set to NO_ERROR, as in SetFilePointer.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    DWORD dwSize = INVALID_FILE_SIZE;
    DWORD dwError =
        OnFile(hFile, [&](machine::IfsManager& ifs, CHandleEntry& file)
               { return Win32ErrorFromIfs(IfsCall::Seek, ifs.GetSize(file.m_wSfn, &dwSize)); });
    if (dwError == NO_ERROR && lpFileSizeHigh)
        *lpFileSizeHigh = 0;
    return Finish<DWORD>(dwError, dwSize, INVALID_FILE_SIZE,
                         dwSize == INVALID_FILE_SIZE ? NO_ERROR : KEEP_LAST_ERROR);
}

// Runs under the handle's lock, so a write in progress on the same handle is finished before the
// commit starts.
BOOL FlushFileBuffers(HANDLE hFile)
{
    DWORD dwError = OnFile(hFile, [&](machine::IfsManager& ifs, CHandleEntry& file)
                           { return Win32ErrorFromIfs(IfsCall::Commit, ifs.Commit(file.m_wSfn)); });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

// Differs from UnlockFile only in the last argument to LockOrUnlock. A nonzero high offset is
// refused there, while a nonzero high length is merely clipped.
BOOL LockFile(HANDLE hFile, DWORD dwFileOffsetLow, DWORD dwFileOffsetHigh,
              DWORD nNumberOfBytesToLockLow, DWORD nNumberOfBytesToLockHigh)
{
    DWORD dwError = LockOrUnlock(hFile, dwFileOffsetLow, dwFileOffsetHigh, nNumberOfBytesToLockLow,
                                 nNumberOfBytesToLockHigh, false);
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL UnlockFile(HANDLE hFile, DWORD dwFileOffsetLow, DWORD dwFileOffsetHigh,
                DWORD nNumberOfBytesToUnlockLow, DWORD nNumberOfBytesToUnlockHigh)
{
    DWORD dwError = LockOrUnlock(hFile, dwFileOffsetLow, dwFileOffsetHigh,
                                 nNumberOfBytesToUnlockLow, nNumberOfBytesToUnlockHigh, true);
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime)
{
    // Pairs each output pointer with the request that reads it, so one loop serves all three. A
    // null pointer means the time is not wanted and costs no request.
    struct
    {
        LPFILETIME pTime;
        BYTE subfunction;
    } wanted[] = {{lpCreationTime, GET_CREATION_DATETIME},
                  {lpLastAccessTime, GET_LAST_ACCESS_DATETIME},
                  {lpLastWriteTime, GET_MODIFY_DATETIME}};
    FILETIME results[3] = {};
    DWORD dwError =
        OnFile(hFile,
               [&](machine::IfsManager& ifs, CHandleEntry& file) -> DWORD
               {
                   for (int i = 0; i < 3; i++)
                   {
                       if (!wanted[i].pTime)
                           continue;
                       DWORD dwDosDateTime = 0;
                       DWORD dwIfsError = Win32ErrorFromIfs(
                           IfsCall::FileTimes,
                           ifs.FileTimes(file.m_wSfn, wanted[i].subfunction, &dwDosDateTime));
                       if (dwIfsError != NO_ERROR)
                           return dwIfsError;
                       // Kept in a local array first, because a later request may still fail.
                       results[i] = FileTimeOf(IFSMgr_DosToWin32Time(dwDosDateTime));
                   }
                   return NO_ERROR;
               });
    // Nothing is written unless every time asked for was read.
    if (dwError == NO_ERROR)
    {
        for (int i = 0; i < 3; i++)
        {
            if (wanted[i].pTime)
                *wanted[i].pTime = results[i];
        }
    }
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime)
{
    struct
    {
        const FILETIME* pTime;
        BYTE subfunction;
    } given[] = {{lpCreationTime, SET_CREATION_DATETIME},
                 {lpLastAccessTime, SET_LAST_ACCESS_DATETIME},
                 {lpLastWriteTime, SET_MODIFY_DATETIME}};
    DWORD dwError = NO_ERROR;
    // A time DOS cannot hold is refused before anything is set, so no time is half-changed.
    for (const auto& time : given)
    {
        // The upper bound is exclusive. An all-zero FILETIME stands for the year 1601 and falls
        // below the lower bound, so it is refused and not taken as "leave unchanged"; only a null
        // pointer means that.
        if (time.pTime &&
            (ValueOf(*time.pTime) < DOS_TIME_FIRST || ValueOf(*time.pTime) >= DOS_TIME_END))
            dwError = ERROR_INVALID_PARAMETER;
    }
    if (dwError == NO_ERROR)
        dwError = OnFile(hFile,
                         [&](machine::IfsManager& ifs, CHandleEntry& file) -> DWORD
                         {
                             // Sets creation, access and write time in this order, all under one
                             // hold of the handle's lock. The first request that fails ends the
                             // loop and gives the call its error.
                             for (const auto& time : given)
                             {
                                 if (!time.pTime)
                                     continue;
                                 // DOS times count seconds in twos, so a time read back with
                                 // GetFileTime can differ slightly from the one given.
                                 DWORD dwDosDateTime = IFSMgr_Win32ToDosTime(ValueOf(*time.pTime));
                                 DWORD dwIfsError = Win32ErrorFromIfs(
                                     IfsCall::FileTimes,
                                     ifs.FileTimes(file.m_wSfn, time.subfunction, &dwDosDateTime));
                                 if (dwIfsError != NO_ERROR)
                                     return dwIfsError;
                             }
                             return NO_ERROR;
                         });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}
