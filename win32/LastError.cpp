// The calling thread's last error, the one table that turns IFS errors into Win32 errors, and
// the identity calls of the calling program. Which call sets which error is the callers' business.
#include "Win32Internal.h"

namespace win32
{

namespace
{

// Host threads are the machine's threads, so a host thread-local is the Win32 thread's word.
thread_local DWORD t_dwLastError = NO_ERROR;

struct IFS_ERROR_ROW
{
    IfsCall call;
    int ifsError;
    DWORD dwWin32Error;
};

// Most IFS errors are DOS errors that Win32 reports as they are; only these differ. Rows for a
// particular call come before the rows for any call.
const IFS_ERROR_ROW s_errorTable[] = {
    // A search that matches nothing in an existing directory: the file system says "no more
    // files", a program's FindFirstFileW says "file not found".
    {IfsCall::FindOpen, ERROR_NO_MORE_FILES, ERROR_FILE_NOT_FOUND},
};

} // namespace

DWORD Win32ErrorFromIfs(IfsCall call, int ifsError)
{
    if (ifsError == 0)
        return NO_ERROR;
    for (const IFS_ERROR_ROW& row : s_errorTable)
    {
        if ((row.call == call || row.call == IfsCall::Any) && row.ifsError == ifsError)
            return row.dwWin32Error;
    }
    // An error word outside the DOS range (a negative or mangled result) would read as success
    // or as nonsense to a program: report a general failure instead.
    if (ifsError < 0 || ifsError > 0xFFFF)
        return ERROR_GEN_FAILURE;
    return (DWORD) ifsError;
}

void StoreLastError(DWORD dwError)
{
    t_dwLastError = dwError;
}

} // namespace win32

DWORD GetLastError(void)
{
    return win32::t_dwLastError;
}

VOID SetLastError(DWORD dwErrCode)
{
    win32::t_dwLastError = dwErrCode;
}

DWORD GetCurrentProcessId(void)
{
    if (!machine::Machine::IsBooted())
        return 0;
    machine::Thread* pThread = machine::Machine::Current().CurrentThread();
    return pThread && pThread->process ? pThread->process->id : 0;
}

DWORD GetCurrentThreadId(void)
{
    if (!machine::Machine::IsBooted())
        return 0;
    machine::Thread* pThread = machine::Machine::Current().CurrentThread();
    return pThread ? pThread->id : 0;
}
