// The driver's monitor object: the registry of monitored paths (its base), the open handle table,
// the command sequence counter and the hook state, with the device-control entry and the client
// requests. Not responsible for the device's control messages: QuillDevice hands them in.
#pragma once
#include "../handles/CFileHandle.h"
#include "../platform/basetypes.h"
#include "../platform/errors.h"
#include "../platform/ifs.h"
#include "../platform/kit/kitnew.h"
#include "../platform/vwin32.h"
#include "../protocol/quillproto.h"
#include "CDriveInfo.h"

class CFSRequest;

// The fields of one command, as the operation that sends it writes them into the zero-filled
// block and reads its answer back (W32IO::SendCommand). Both default to doing nothing, so a
// command without request fields or without an answer overrides only the one it needs.
class CCommandFields
{
public:
    // The virtual destructor's deleting form must free through the kit, never the host's heap.
    KIT_HEAP_OPERATORS

    virtual ~CCommandFields() {}
    virtual void WriteRequest(FSCOMMAND* pFSCommand) {}
    virtual void ReadAnswer(const FSCOMMAND* pFSCommand) {}
};

class W32IO : public CDriveInfoList
{
public:
    W32IO();
    ~W32IO();

    // The device-control entry: the client's request codes, DIOC_OPEN and DIOC_CLOSEHANDLE. The
    // result is a Win32 error code, 0 for success.
    DWORD DeviceIoControl(PDIOCPARAMETERS p);

    // The client requests, each with the caller's parameter record.
    DWORD Init(PDIOCPARAMETERS p);
    DWORD UnInit(PDIOCPARAMETERS p);
    DWORD Notify(PDIOCPARAMETERS p);

    // A thread has ended: every folder it registered leaves the registry as by UnInit (the
    // commands waiting for its client end with error 21, the records go with their last user),
    // and the hook goes once nothing needs it.
    void ClientThreadEnded(THREADHANDLE hThread);

    // Asked by the device before it lets itself be unloaded: TRUE when nothing is registered and
    // the hook is out, so nothing can call into the driver once it is gone.
    BOOL CanUnload();

    BOOL IsHookInstalled() const { return m_bHookInstalled; }

    // ---- interception (Dispatch.cpp, Resolve.cpp)

    // Routes one hooked request by its function number: TRUE when it was served here (its outcome
    // in the ioreq), FALSE to pass it on. Sets ir_error to 0 first, for every request.
    BOOL DispatchRequest(int nFunction, int nDrive, int nResFlags, pioreq pir);
    // A read or write (nFunction, with the handle's transfer CFileHandle::Read or Write) that may
    // carry one of the driver's handles; the same answer as ServeRequest gives for it.
    template <int nFunction, auto pfnTransfer>
    BOOL DispatchTransfer(int nDrive, int nResFlags, pioreq pir);
    // A find-next that may carry one of the driver's search handles; the same answer and the same
    // console text as ServeRequest gives for it (Find.cpp).
    BOOL DispatchFindNext(int nDrive, int nResFlags, pioreq pir);
    // The dispatcher's look at a request that may carry one of the driver's handles, by
    // ResolveRequest's first rules: NULL when the request is not ours (the swapper's own paging
    // I/O, no handle of the table), else the handle with a reference, and *pbClaimed TRUE when it
    // is claimed as ResolveRequest claims it (a registered path's, still in the table).
    CFileHandle* LookUpDispatchedHandle(pioreq pir, BOOL* pbClaimed)
    {
        if (pir->ir_options & R0_SWAPPER_CALL)
            return NULL;
        CFileHandle* pHandle = pir->ir_fh != 0 ? m_FileHandles.Lookup(pir->ir_fh) : NULL;
        if (pHandle)
        {
            CDriveInfo* pInfo = pHandle->GetMonitoredInfo();
            *pbClaimed = pInfo && pInfo->IsRegistered() && pHandle->IsInTable();
        }
        return pHandle;
    }
    // The general way for a request the dispatcher looked up but does not answer at once: it
    // does or reports it; the request takes over the handle's reference.
    BOOL ServeWithHandle(int nDrive, int nResFlags, int nFunction, pioreq pir,
                         CFileHandle* pHandle);
    // Resolves the request and has its handler serve it when claimed; TRUE when served here.
    BOOL ServeRequest(CFSRequest* pRequest);
    // TRUE when the request lies under a monitored path (by its handle or by its path) and is to
    // be served here; the request then holds the record (by a request's path, a reference of its
    // own; by its handle, borrowed from the handle it holds). Asked again for the same
    // request, it gives the same answer without tracing it twice. A request it claims may already
    // be answered (IsAnswered: a handle of an unregistered path, a path too long to convert): no
    // handler serves such a request.
    BOOL ResolveRequest(CFSRequest* pRequest);
    // TRUE for the functions that name a path; every other function is recognised by its handle.
    // Inline: the hook asks it of every request of the system.
    static BOOL IsPathFunction(int nFunction)
    {
        return (nFunction >= IFSFN_DELETE && nFunction <= IFSFN_SEARCH) ||
               nFunction == IFSFN_FINDOPEN;
    }
    // TRUE when a rename's target lies below a monitored path (or could not be converted, so
    // might): the resolution refuses such a rename when its source lies outside.
    BOOL RenamesIntoMonitoredPath(CFSRequest* pRequest);
    // Prints a short description of the request; TRUE.
    BOOL DumpRequest(CFSRequest* pRequest);
    // The handle of a claimed handle-based request, as long as the open handle table still holds
    // it (the request holds the reference); null, after the check "0" and pszInvalidMessage, when
    // another thread has closed it meanwhile.
    CFileHandle* RequestHandle(CFSRequest* pRequest, PCSTR pszInvalidMessage);
    // The trace line of a claimed request, "Thread %lx:  IFS: Call %d (%s)\tDrive: %c:\n" as
    // DebugPrint would print it, written to the console at once.
    void TraceRequest(CFSRequest* pRequest);
    // The same for a request of that function and drive on the current thread.
    void TraceRequest(int nFunction, int nDrive);
    // That line, not yet written: kept per thread, valid until the thread's next line is made.
    static PCSTR TraceLine(int nFunction, int nDrive);
    // That line for a thread, function number and drive number, with the "\n\r" DebugPrint adds
    // and a terminator, into a buffer of TRACE_LINE_SIZE bytes.
    static void FormatTraceLine(char* pszLine, DWORD dwThread, int nFunction, int nDrive);

    // ---- the served operations, each with a request that ResolveRequest has claimed and not
    // answered (each asks again, which repeats nothing). TRUE with the outcome in the ioreq;
    // FALSE passes the request on, which happens only when its handle was closed by another
    // thread since the resolution.
    // Reads and writes are defined inline in ReadWrite.h.
    BOOL ProcessReadFile(CFSRequest* pRequest);
    BOOL ProcessWriteFile(CFSRequest* pRequest);
    // Either of them: the handle's transfer (CFileHandle::Read or Write) at the request's place.
    template <auto pfnTransfer> BOOL ProcessTransfer(CFSRequest* pRequest, PCSTR pszInvalidMessage);
    BOOL ProcessFindNext(CFSRequest* pRequest);
    BOOL ProcessSeek(CFSRequest* pRequest);
    BOOL ProcessCloseFile(CFSRequest* pRequest);
    BOOL ProcessFileTimes(CFSRequest* pRequest);
    BOOL ProcessFindClose(CFSRequest* pRequest);
    BOOL ProcessDelete(CFSRequest* pRequest);
    BOOL ProcessDirectoryOperation(CFSRequest* pRequest);
    BOOL ProcessFileAttributes(CFSRequest* pRequest);
    BOOL ProcessOpenFile(CFSRequest* pRequest);
    BOOL ProcessRename(CFSRequest* pRequest);
    BOOL ProcessFindOpen(CFSRequest* pRequest);
    // Commit and file locks on a served item: claimed without work.
    BOOL ProcessClaimOnly(CFSRequest* pRequest);

    // ---- file information (FileInfo.cpp)

    // The facts about the request's item: from the real file when the driver holds the item open
    // as a file (the request's own handle, else one found by its relative path), otherwise from
    // the client with FSCMD_GETINFO. TRUE when an answer was obtained (*pdwStatus then says
    // whether the item exists); FALSE, with ir_error set, when none could be had.
    // With bItemFacts, an item held open is answered as the client knows it (its attributes and
    // names, which its real file does not carry), with the size and times of the real file.
    BOOL GetFileInfo(CFSRequest* pRequest, FSINFO* pInfo, DWORD* pdwStatus,
                     BOOL bItemFacts = FALSE);
    // The facts about a handle's real file, from the ring-0 find services. *pdwStatus is always 0;
    // FALSE, with the ring-0 error in ir_error, when the file cannot be found or its search does
    // not close cleanly.
    BOOL GetOpenFileInfo(CFSRequest* pRequest, CFileHandle* pHandle, FSINFO* pInfo,
                         DWORD* pdwStatus);
    // Sends FSCMD_SETINFO with the record; TRUE when the client answered (its status through
    // pdwStatus), FALSE with ir_error 21 when it could not be asked.
    BOOL SetFileInfo(CFSRequest* pRequest, const FSINFO* pInfo, DWORD* pdwStatus, WORD wSetFlags);
    // An FSINFO from ring-0 find data; every field is written, the directory flag is 1 exactly
    // when the directory attribute is set.
    static void ConvertRing0FindData(FSINFO* pInfo, const WIN32_FIND_DATA_R0* pFindData);
    // Copies a terminated text into a command block path field of FSCMD_PATH_UNITS units; FALSE,
    // with the field left empty, when it does not fit.
    static BOOL CopyCommandPath(WCHAR* pwszField, PCWSTR wszText);

    // ---- open and create (Open.cpp)

    // A new handle in the table for the request's item, filled from the request (attributes,
    // options, mode byte, record with its reference, type, relative path), with a reference for
    // the caller. Null, with the failure reported under pszFailure and error 8, when it cannot be
    // allocated.
    CFileHandle* CreateRequestHandle(CFSRequest* pRequest, DWORD dwHandleType, BOOL bIsFile,
                                     PCSTR pszFailure);
    // The fields of such a handle, from the request.
    void FillRequestHandle(CFSRequest* pRequest, CFileHandle* pHandle, DWORD dwHandleType,
                           BOOL bIsFile);
    // Sends FSCMD_OPENFILE (bIsFile) or FSCMD_OPENDIR for the request's item. For a file the
    // caller has given the request its new handle (SetHandle) and stored it in ir_fh; on the
    // client's success its real file is opened at ring 0 and its size recorded. TRUE when the
    // client answered (the outcome through pdwStatus: FSSTATUS_OPENFAILED when the client agreed
    // but the real file could not be opened, everything then undone on both sides); FALSE with
    // ir_error 21 when not sent.
    BOOL OpenOrCreate(CFSRequest* pRequest, DWORD* pdwStatus, BOOL bIsFile);
    // TRUE for every open action that may create or replace the item (bit 0x10 or 0x02).
    static BOOL IsCreateAction(CFSRequest* pRequest);
    // The command's creation disposition, desired access, share mode and attributes for the
    // request's action (ir_options), open mode (ir_flags) and attributes (ir_attr).
    static DWORD MapCreateDisposition(WORD wOptions);
    static DWORD MapDesiredAccess(BYTE bOpenMode);
    static DWORD MapShareMode(BYTE bOpenMode);
    static DWORD MapAttributes(DWORD dwAttributes);

    // ---- close (Close.cpp)

    // Closes a file handle's real file, then sends FSCMD_CLOSE; the handle is destroyed when the
    // client confirms. TRUE when the client answered, FALSE with ir_error 21 when not sent, or
    // with the ring-0 error when the real file would not close (nothing sent then: the handle
    // keeps its real file for the next close).
    BOOL CloseFileHandle(CFSRequest* pRequest, CFileHandle* pHandle);
    // Sends FSCMD_FINDCLOSE for a search handle; the handle is destroyed when the client
    // confirms. TRUE when the client answered, FALSE with ir_error 21 when not sent.
    BOOL CloseFindContext(CFSRequest* pRequest, CFileHandle* pHandle);
    // FSCMD_CLOSE for a state handle of the record; TRUE when the client answered.
    BOOL SendCloseCommand(CDriveInfo* pInfo, DWORD dwStateHandle, DWORD* pdwStatus);
    // FSCMD_FINDCLOSE for a search's state handle; TRUE when the client answered.
    BOOL SendFindCloseCommand(CDriveInfo* pInfo, DWORD dwStateHandle, DWORD* pdwStatus);

    // ---- directory search (Find.cpp)

    // Asks the client for one batch of the search whose handle is in ir_fh: the first batch
    // (bIsFirstRequest, with the request's pattern) or the next one (with the search's state
    // handle). The batch, its count and the state handle the client returns go into the handle;
    // on status 0 *ppFindData (when given) points at its entries. TRUE for status 0 or 2 (nothing
    // more), FALSE for a failed status, or with ir_error 21 when the client could not be asked.
    BOOL FindFirst(CFSRequest* pRequest, FSINFO** ppFindData, DWORD* pdwStatus,
                   BOOL bIsFirstRequest);
    // A search entry into the caller's find data; the reserved words are left as they are, and
    // the names are read within their fields.
    static void ConvertFindData(WIN32_FIND_DATAW* pFindData, const FSINFO* pFSInfo);
    // The seven trace lines of a converted entry, written to the console at once after the line
    // pszLead (a terminated text of less than FIND_NEXT_LINE_SIZE bytes, or NULL).
    static void PrintFindData(const WIN32_FIND_DATAW& findData, PCSTR pszLead);
    // "Processing FindNext on find context handle %lX with state handle %u\n" as DebugPrint
    // would print it, with the "\n\r" it adds and a terminator, into FIND_NEXT_LINE_SIZE bytes
    // (the terminator's place returned).
    static char* FormatFindNextLine(char* pszLine, DWORD dwHandle, DWORD dwStateHandle);
    // Those lines as DebugPrint would print them, each with the "\n\r" it adds, and a
    // terminator, into a buffer of FIND_TRACE_SIZE bytes (the terminator's place returned):
    // "\nFind attributes %u",
    // "File Size: %u High, %u Low", the creation, last access and last write times in that form,
    // "Long filename: %U" and "Short filename: %U".
    static char* FormatFindTrace(char* pszText, const WIN32_FIND_DATAW& findData);

    // ---- namespace operations (Namespace.cpp)

    // Sends FSCMD_DELETE (a file) or FSCMD_REMOVEDIR (a directory) for the request's item; TRUE
    // when the client answered (its status through pdwStatus), FALSE with ir_error 21 when not.
    BOOL DeleteItem(CFSRequest* pRequest, DWORD dwCommand, DWORD* pdwStatus);
    // TRUE when the request's item is a directory; for the 8.3 and long name queries strName then
    // holds its name. FALSE with ir_error set (3: missing or not a directory), strName untouched.
    BOOL CheckDirectory(CFSRequest* pRequest, MyString& strName);

    // ---- the command exchange (Exchange.cpp)

    // Sends one command for the record and waits for the client's answer: takes the record's
    // mutex, zero-fills the block, lets fields write the request, writes the code, the next
    // sequence number and FSSTATUS_PENDING, exchanges, gives the status through pdwStatus and lets
    // fields read the answer. FALSE, with nothing read and *pdwStatus untouched, when the command
    // could not be sent or answered: no command block, the sender is the very thread that must
    // answer, or the path was unregistered while the command waited.
    BOOL SendCommand(CDriveInfo* pInfo, DWORD dwCommand, CCommandFields& fields, DWORD* pdwStatus);
    // SendCommand for the request's record; a command that could not be sent reports the check
    // "0", then pszFailure (unless null), and sets error 21. TRUE when the client answered.
    BOOL SendRequestCommand(CFSRequest* pRequest, DWORD dwCommand, CCommandFields& fields,
                            DWORD* pdwStatus, PCSTR pszFailure);
    // The error of a client's failure status: the status itself where a program tells its mistake
    // by it (FSStatusIsProgramError), else the operation's own error.
    static SHORT ErrorFromStatus(DWORD dwStatus, SHORT nOwnError)
    {
        return FSStatusIsProgramError(dwStatus) ? (SHORT) dwStatus : nOwnError;
    }
    // Signals the record's client that its block holds a complete command and yields until the
    // client has answered (TRUE) or the record has left the registry (FALSE). The caller holds the
    // record's mutex.
    BOOL CallRing3(CDriveInfo* pMonitorInfo);

    // The open handle table.
    CFileHandleTable m_FileHandles;
    // Advanced by every command sent to the client; shared by all monitored paths.
    DWORD m_dwCommandSequence;

private:
    W32IO(const W32IO&);
    W32IO& operator=(const W32IO&);

    // Runs the body of Init or UnInit on the client's FSIOCTL, checked and page-locked for the
    // call (an aligned copy when the client's is not aligned), under the Init/UnInit lock.
    DWORD WithClientIoctl(PDIOCPARAMETERS p, DWORD (W32IO::*pfnBody)(DWORD, FSIOCTL*));
    // The bodies of Init and UnInit, with the calling process and its record; each returns the
    // request's result.
    DWORD RegisterPath(DWORD dwProcess, FSIOCTL* pIoctl);
    DWORD UnregisterPath(DWORD dwProcess, FSIOCTL* pIoctl);

    // Both run under m_hInitMutex. InstallHook is FALSE when the IFS manager refuses the hook.
    BOOL InstallHook();
    void RemoveHook();
    // Removes the hook once nothing needs it: no path registered and no handle of the driver's
    // left open (a handle of an unregistered path still has to reach the driver to be closed).
    void RemoveHookIfIdle();

    BOOL m_bHookInstalled;
    // Serialises Init, UnInit and the unload check, so that the test of m_bHookInstalled and the
    // installation or removal of the hook never interleave.
    MUTEXHANDLE m_hInitMutex;
};

extern W32IO& g_W32IO;

// The cell through which the hook passes a request on to the hook below it.
extern ppIFSFileHookFunc g_ppPrevHook;

// The file system API hook.
int FileSystemApiHook(pIFSFunc pfnFSD, int nFunction, int nDrive, int nResFlags, int nCodePage,
                      pioreq pir);

// The name of an IFS function number for the trace, "Unknown" for a number without one.
PCSTR GetIFSFunctionName(int nFunction);

// Room for the longest trace line of a request: the thread's eight digits, a function number,
// the longest function name (twelve characters), the line end and the terminator.
#define TRACE_LINE_SIZE 96

// What DebugPrint keeps of a line, and room for the seven trace lines of a search entry, each
// with its line end, and the terminator.
#define FIND_TRACE_LINE_CHARS 127
#define FIND_TRACE_SIZE (7 * (FIND_TRACE_LINE_CHARS + 2) + 1)
// Room for the line of a find-next: two numbers of ten characters at most, its text, its line
// end and the terminator.
#define FIND_NEXT_LINE_SIZE 96

// The IFS event handler that queues the client's signal routine to its registering thread; the
// event is the head of the sender's signal record, which names the record to signal.
DWORD SignalRing3(IFSMGR_EVENT* pEvent);

// TRUE when the current virtual machine holds the VMM critical section.
BOOL IsInCriticalSection();
