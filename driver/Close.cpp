// Closing the driver's handles: a file or directory handle (its real file closed at ring 0 before
// the client hears of it) and a search handle, each destroyed once the client confirms. Not
// responsible for handles of an unregistered path: the resolution frees those itself.
#include "../platform/errors.h"
#include "../platform/kit/debug.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

namespace
{

class CCloseFields : public CCommandFields
{
public:
    explicit CCloseFields(DWORD dwStateHandle) : m_dwStateHandle(dwStateHandle) {}
    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pFSCommand->Close.wOne = 1;
        pFSCommand->Close.dwStateHandle = m_dwStateHandle;
    }

private:
    DWORD m_dwStateHandle;
};

class CFindCloseFields : public CCommandFields
{
public:
    explicit CFindCloseFields(DWORD dwStateHandle) : m_dwStateHandle(dwStateHandle) {}
    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pFSCommand->Find.dwStateHandle = m_dwStateHandle;
    }

private:
    DWORD m_dwStateHandle;
};

} // namespace

BOOL W32IO::SendCloseCommand(CDriveInfo* pInfo, DWORD dwStateHandle, DWORD* pdwStatus)
{
    CCloseFields fields(dwStateHandle);
    return SendCommand(pInfo, FSCMD_CLOSE, fields, pdwStatus);
}

BOOL W32IO::SendFindCloseCommand(CDriveInfo* pInfo, DWORD dwStateHandle, DWORD* pdwStatus)
{
    CFindCloseFields fields(dwStateHandle);
    return SendCommand(pInfo, FSCMD_FINDCLOSE, fields, pdwStatus);
}

static const char s_szCloseNotSent[] = "Failed to call Quillbox to close a file.\n";

// A close the client refuses leaves the handle registered, and the caller still sees success.
BOOL W32IO::CloseFileHandle(CFSRequest* pRequest, CFileHandle* pHandle)
{
    ASSERT(pHandle->GetHandleType() == FILEHANDLE || pHandle->GetHandleType() == DIRHANDLE);

    // Before the client is signalled: it may want to move or remove the real file when it sees
    // the close, and must find it closed. A real file that will not close stays open on both
    // sides: the program hears of it, and the handle keeps the file for the next close.
    WORD wError = pHandle->Close();
    if (wError != NO_ERROR)
    {
        FAIL_REQUEST(pRequest, (SHORT) wError,
                     "Failed to close the real file of handle %lX.  Error code %u\n",
                     (DWORD) pHandle, (unsigned) wError);
        return FALSE;
    }

    CCloseFields fields(pHandle->GetStateHandle());
    DWORD dwStatus = 0;
    BOOL bAnswered = SendRequestCommand(pRequest, FSCMD_CLOSE, fields, &dwStatus, s_szCloseNotSent);
    if (bAnswered && dwStatus == FSSTATUS_SUCCESS)
        m_FileHandles.RemoveFileHandle(pHandle);
    return bAnswered;
}

BOOL W32IO::CloseFindContext(CFSRequest* pRequest, CFileHandle* pHandle)
{
    ASSERT(pHandle->GetHandleType() == FINDFIRSTHANDLE);

    CFindCloseFields fields(pHandle->GetStateHandle());
    DWORD dwStatus = 0;
    BOOL bAnswered =
        SendRequestCommand(pRequest, FSCMD_FINDCLOSE, fields, &dwStatus, s_szCloseNotSent);
    if (bAnswered && dwStatus == FSSTATUS_SUCCESS)
        m_FileHandles.RemoveFileHandle(pHandle);
    return bAnswered;
}

BOOL W32IO::ProcessCloseFile(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;

    CFileHandle* pHandle =
        RequestHandle(pRequest, "Invalid file handle passed to Quillbox Close file.\n");
    if (!pHandle)
        return FALSE;

    DebugPrint("Closing file handle %lX with state handle %u\n", (DWORD) pHandle,
               pHandle->GetStateHandle());
    // A search's state handle means nothing to the client's close of a file: a search that
    // arrives here is ended as a search.
    if (pHandle->GetHandleType() == FINDFIRSTHANDLE)
        CloseFindContext(pRequest, pHandle);
    else
        CloseFileHandle(pRequest, pHandle);
    return TRUE;
}
