// The file system API hook and the dispatcher: every request of every process comes through here,
// is routed by its IFS function number, and is either answered in its ioreq or passed on unchanged
// to the hook below; and the trace line of a claimed request. Not responsible for serving
// anything beyond commit and locks, which are claimed without work: the handlers do that.
#include "../platform/errors.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "ReadWrite.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

ppIFSFileHookFunc g_ppPrevHook = NULL;

// ---------------------------------------------------------------------------------------------
// Function names, for the trace line only.

struct IFS_FUNCTION_NAME
{
    DWORD dwFunction;
    PCSTR pszName;
};

static const IFS_FUNCTION_NAME IFSFunctionNames[] = {
    {IFSFN_READ, "Read"},
    {IFSFN_WRITE, "Write"},
    {IFSFN_FINDNEXT, "Findnext"},
    {IFSFN_FCNNEXT, "Fcnnext"},
    {IFSFN_SEEK, "Seek"},
    {IFSFN_CLOSE, "Close"},
    {IFSFN_COMMIT, "Commit"},
    {IFSFN_FILELOCKS, "Filelocks"},
    {IFSFN_FILETIMES, "Filetimes"},
    {IFSFN_PIPEREQUEST, "Piperequest"},
    {IFSFN_HANDLEINFO, "Handleinfo"},
    {IFSFN_ENUMHANDLE, "Enumhandle"},
    {IFSFN_FINDCLOSE, "Findclose"},
    {IFSFN_FCNCLOSE, "Fcnclose"},
    {IFSFN_CONNECT, "Connect"},
    {IFSFN_DELETE, "Delete"},
    {IFSFN_DIR, "Dir"},
    {IFSFN_FILEATTRIB, "Fileattrib"},
    {IFSFN_FLUSH, "Flush"},
    {IFSFN_GETDISKINFO, "Getdiskinfo"},
    {IFSFN_OPEN, "Open"},
    {IFSFN_RENAME, "Rename"},
    {IFSFN_SEARCH, "Search"},
    {IFSFN_QUERY, "Query"},
    {IFSFN_DISCONNECT, "Disconnect"},
    {IFSFN_UNCPIPEREQ, "Uncpipereq"},
    {IFSFN_IOCTL16DRIVE, "Ioctl16drive"},
    {IFSFN_GETDISKPARMS, "Getdiskparms"},
    {IFSFN_FINDOPEN, "Findopen"},
    {IFSFN_DASDIO, "Dasdio"},
};
static_assert(sizeof(IFSFunctionNames) / sizeof(IFSFunctionNames[0]) == 30,
              "one name per function of the dispatch table");

PCSTR GetIFSFunctionName(int nFunction)
{
    for (DWORD i = 0; i < sizeof(IFSFunctionNames) / sizeof(IFSFunctionNames[0]); i++)
        if (IFSFunctionNames[i].dwFunction == (DWORD) nFunction)
            return IFSFunctionNames[i].pszName;
    return "Unknown";
}

namespace
{

// Copies a literal text to p and returns the end of the copy; its length is known when compiled.
template <unsigned N> char* PutLiteral(char* p, const char (&szText)[N])
{
    __builtin_memcpy(p, szText, N - 1);
    return p + N - 1;
}

} // namespace

void W32IO::FormatTraceLine(char* pszLine, DWORD dwThread, int nFunction, int nDrive)
{
    // As DebugPrint's plain conversions write them: %lx in lower-case digits without leading
    // zeros, %d with its sign, %s and %c as they are.
    char* p = PutLiteral(pszLine, "Thread ");
    int nDigits = dwThread ? (32 - __builtin_clz(dwThread) + 3) / 4 : 1;
    for (int i = nDigits - 1; i >= 0; i--)
        *p++ = "0123456789abcdef"[(dwThread >> (4 * i)) & 15];
    p = PutLiteral(p, ":  IFS: Call ");
    if (nFunction < 0)
        *p++ = '-';
    DWORD dwFunction = nFunction < 0 ? 0u - (DWORD) nFunction : (DWORD) nFunction;
    char szDecimal[10];
    int nDecimal = 0;
    do
    {
        szDecimal[nDecimal++] = (char) ('0' + dwFunction % 10);
        dwFunction /= 10;
    } while (dwFunction);
    while (nDecimal)
        *p++ = szDecimal[--nDecimal];
    p = PutLiteral(p, " (");
    for (PCSTR pszName = GetIFSFunctionName(nFunction); *pszName; pszName++)
        *p++ = *pszName;
    p = PutLiteral(p, ")\tDrive: ");
    *p++ = (char) (nDrive + 64);
    p = PutLiteral(p, ":\n\n\r");
    *p = 0;
}

namespace
{

// The trace line a thread printed last and what it was made from. A program reading or writing a
// served file asks for the same line request after request: it is made once, not per request.
struct TRACE_MEMO
{
    DWORD dwThread;
    int nFunction;
    int nDrive;
    // Empty until the first line is made.
    char szLine[TRACE_LINE_SIZE];
};
thread_local TRACE_MEMO t_traceMemo;

} // namespace

void W32IO::TraceRequest(CFSRequest* pRequest)
{
    TraceRequest(pRequest->GetFunction(), pRequest->GetDrive());
}

void W32IO::TraceRequest(int nFunction, int nDrive)
{
    Out_Debug_String(TraceLine(nFunction, nDrive));
}

PCSTR W32IO::TraceLine(int nFunction, int nDrive)
{
    // Every served request prints this line, each read and write of a served file among them:
    // made here, it costs a fraction of what the general formatter spends on it.
    DWORD dwThread = (DWORD) Get_Cur_Thread_Handle();
    TRACE_MEMO& memo = t_traceMemo;
    if (memo.szLine[0] == 0 || memo.dwThread != dwThread || memo.nFunction != nFunction ||
        memo.nDrive != nDrive)
    {
        FormatTraceLine(memo.szLine, dwThread, nFunction, nDrive);
        memo.dwThread = dwThread;
        memo.nFunction = nFunction;
        memo.nDrive = nDrive;
    }
    return memo.szLine;
}

// ---------------------------------------------------------------------------------------------
// The dispatch table, indexed by function number.

typedef BOOL (W32IO::*PREQUEST_HANDLER)(CFSRequest* pRequest);

enum REQUEST_HANDLING
{
    HANDLING_NONE,    // no such function: passed on, and reported
    HANDLING_PASS_ON, // passed on without a look at the request
    HANDLING_SERVE,   // resolved, then served by its handler when claimed
};

struct DISPATCH_ENTRY
{
    REQUEST_HANDLING handling;
    PREQUEST_HANDLER pfnHandler;
};

#define DISPATCH_NONE                                                                              \
    {                                                                                              \
        HANDLING_NONE, NULL                                                                        \
    }
#define DISPATCH_PASS                                                                              \
    {                                                                                              \
        HANDLING_PASS_ON, NULL                                                                     \
    }
#define DISPATCH_SERVE(handler)                                                                    \
    {                                                                                              \
        HANDLING_SERVE, &W32IO::handler                                                            \
    }

static const DISPATCH_ENTRY s_DispatchTable[] = {
    DISPATCH_SERVE(ProcessReadFile),           // 0 IFSFN_READ
    DISPATCH_SERVE(ProcessWriteFile),          // 1 IFSFN_WRITE
    DISPATCH_SERVE(ProcessFindNext),           // 2 IFSFN_FINDNEXT
    DISPATCH_PASS,                             // 3 IFSFN_FCNNEXT
    DISPATCH_NONE,                             // 4
    DISPATCH_NONE,                             // 5
    DISPATCH_NONE,                             // 6
    DISPATCH_NONE,                             // 7
    DISPATCH_NONE,                             // 8
    DISPATCH_NONE,                             // 9
    DISPATCH_SERVE(ProcessSeek),               // 10 IFSFN_SEEK
    DISPATCH_SERVE(ProcessCloseFile),          // 11 IFSFN_CLOSE
    DISPATCH_SERVE(ProcessClaimOnly),          // 12 IFSFN_COMMIT
    DISPATCH_SERVE(ProcessClaimOnly),          // 13 IFSFN_FILELOCKS
    DISPATCH_SERVE(ProcessFileTimes),          // 14 IFSFN_FILETIMES
    DISPATCH_PASS,                             // 15 IFSFN_PIPEREQUEST
    DISPATCH_PASS,                             // 16 IFSFN_HANDLEINFO
    DISPATCH_PASS,                             // 17 IFSFN_ENUMHANDLE
    DISPATCH_SERVE(ProcessFindClose),          // 18 IFSFN_FINDCLOSE
    DISPATCH_PASS,                             // 19 IFSFN_FCNCLOSE
    DISPATCH_NONE,                             // 20
    DISPATCH_NONE,                             // 21
    DISPATCH_NONE,                             // 22
    DISPATCH_NONE,                             // 23
    DISPATCH_NONE,                             // 24
    DISPATCH_NONE,                             // 25
    DISPATCH_NONE,                             // 26
    DISPATCH_NONE,                             // 27
    DISPATCH_NONE,                             // 28
    DISPATCH_NONE,                             // 29
    DISPATCH_PASS,                             // 30 IFSFN_CONNECT
    DISPATCH_SERVE(ProcessDelete),             // 31 IFSFN_DELETE
    DISPATCH_SERVE(ProcessDirectoryOperation), // 32 IFSFN_DIR
    DISPATCH_SERVE(ProcessFileAttributes),     // 33 IFSFN_FILEATTRIB
    DISPATCH_PASS,                             // 34 IFSFN_FLUSH
    DISPATCH_PASS,                             // 35 IFSFN_GETDISKINFO
    DISPATCH_SERVE(ProcessOpenFile),           // 36 IFSFN_OPEN
    DISPATCH_SERVE(ProcessRename),             // 37 IFSFN_RENAME
    DISPATCH_PASS,                             // 38 IFSFN_SEARCH
    DISPATCH_PASS,                             // 39 IFSFN_QUERY
    DISPATCH_PASS,                             // 40 IFSFN_DISCONNECT
    DISPATCH_PASS,                             // 41 IFSFN_UNCPIPEREQ
    DISPATCH_PASS,                             // 42 IFSFN_IOCTL16DRIVE
    DISPATCH_PASS,                             // 43 IFSFN_GETDISKPARMS
    DISPATCH_SERVE(ProcessFindOpen),           // 44 IFSFN_FINDOPEN
    DISPATCH_PASS,                             // 45 IFSFN_DASDIO
};
static_assert(sizeof(s_DispatchTable) / sizeof(s_DispatchTable[0]) == IFSFN_DASDIO + 1,
              "one entry per function number up to the last one");

// ---------------------------------------------------------------------------------------------
// Commit and locks of a served item have nothing to do: the real file is the driver's own, and no
// other program shares it through the file system.
BOOL W32IO::ProcessClaimOnly(CFSRequest* pRequest)
{
    return ResolveRequest(pRequest);
}

// ---------------------------------------------------------------------------------------------

inline BOOL W32IO::DispatchRequest(int nFunction, int nDrive, int nResFlags, pioreq pir)
{
    pir->ir_error = 0;

    const DISPATCH_ENTRY* pEntry =
        nFunction >= 0 && nFunction <= IFSFN_DASDIO ? &s_DispatchTable[nFunction] : NULL;
    if (!pEntry || pEntry->handling == HANDLING_NONE)
    {
        ASSERT(0);
        return FALSE;
    }
    if (pEntry->handling != HANDLING_SERVE)
        return FALSE;
    // Nearly every handle-based request of the system carries another file system's handle: told
    // so without the table's lock, it goes on without a request context.
    if (!IsPathFunction(nFunction) && !m_FileHandles.MayHold(pir->ir_fh))
        return FALSE;

    // Reads and writes are called by name, so that they run here rather than in a frame of their
    // own; nearly all of them are served without a request context (ReadWrite.h).
    if (nFunction == IFSFN_READ)
        return DispatchTransfer<IFSFN_READ, &CFileHandle::Read>(nDrive, nResFlags, pir);
    if (nFunction == IFSFN_WRITE)
        return DispatchTransfer<IFSFN_WRITE, &CFileHandle::Write>(nDrive, nResFlags, pir);
    // So is a find-next whose entry is in its search's batch: every entry of a listing is one.
    if (nFunction == IFSFN_FINDNEXT)
        return DispatchFindNext(nDrive, nResFlags, pir);
    CFSRequest request(nDrive, nResFlags, nFunction, pir);
    return ServeRequest(&request);
}

BOOL W32IO::ServeWithHandle(int nDrive, int nResFlags, int nFunction, pioreq pir,
                            CFileHandle* pHandle)
{
    CFSRequest request(nDrive, nResFlags, nFunction, pir);
    request.SetHandle(pHandle);
    return ServeRequest(&request);
}

BOOL W32IO::ServeRequest(CFSRequest* pRequest)
{
    int nFunction = pRequest->GetFunction();
    BOOL bServed = FALSE;
    // Resolving here, once for every handler, keeps the requests that the resolution answers
    // itself (a handle of a path that is gone, a path too long to convert) away from them.
    if (ResolveRequest(pRequest))
    {
        if (pRequest->IsAnswered())
            bServed = TRUE;
        else
        {
            const DISPATCH_ENTRY* pEntry = &s_DispatchTable[nFunction];
            bServed = (this->*(pEntry->pfnHandler))(pRequest);
        }
    }
    // The close of the last handle of a path already unregistered lets the hook go; it stayed
    // in place for that close alone.
    if (bServed && (nFunction == IFSFN_CLOSE || nFunction == IFSFN_FINDCLOSE) && IsRegistryEmpty())
        RemoveHookIfIdle();
    return bServed;
}

int FileSystemApiHook(pIFSFunc pfnFSD, int nFunction, int nDrive, int nResFlags, int nCodePage,
                      pioreq pir)
{
    if (pir && g_W32IO.DispatchRequest(nFunction, nDrive, nResFlags, pir))
    {
        if (pir->ir_error != 0)
            DebugPrint("Thread %lX: I/O request failed.  Last error was %u.\n",
                       Get_Cur_Thread_Handle(), (UINT) (WORD) pir->ir_error);
        return 0;
    }

    ppIFSFileHookFunc ppPrevHook = __atomic_load_n(&g_ppPrevHook, __ATOMIC_ACQUIRE);
    if (ppPrevHook && *ppPrevHook)
        return (*ppPrevHook)(pfnFSD, nFunction, nDrive, nResFlags, nCodePage, pir);
    // Only in the moment between the IFS manager adding this hook and the driver recording the
    // cell: the request goes to the file system it was meant for.
    return pfnFSD(pir);
}
