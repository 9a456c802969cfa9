// Opening and creating files and directories under a monitored path: the checks against what the
// client knows of the item, the handle object, the open command with its mappings of the IFS open
// mode and action, and the ring-0 open of the real file the client names. Not responsible for
// reading, writing or closing: those have files of their own.
#include "../platform/errors.h"
#include "../platform/ifs.h"
#include "../platform/kit/debug.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

namespace
{

BYTE OpenAction(CFSRequest* pRequest)
{
    return (BYTE) (pRequest->GetIoreq()->ir_options & 0xFF);
}

// What the open command carries to the client, and what its answer gives back. The answer is
// copied out while the block is still the driver's: once the mutex is released the next command
// overwrites it.
class COpenFields : public CCommandFields
{
public:
    COpenFields(CFSRequest* pRequest, PCWSTR wszRelativePath)
        : m_pRequest(pRequest), m_wszRelativePath(wszRelativePath), m_bRealPathTerminated(FALSE),
          m_dwStateHandle(0)
    {
        m_wszRealPath[0] = 0;
    }
    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pioreq pir = m_pRequest->GetIoreq();
        pFSCommand->Open.wLongPath = (pir->ir_attr & FILE_FLAG_IS_LFN) ? 1 : 0;
        pFSCommand->Open.dwCreationDisposition = W32IO::MapCreateDisposition(pir->ir_options);
        pFSCommand->Open.dwDesiredAccess = W32IO::MapDesiredAccess(pir->ir_flags);
        pFSCommand->Open.dwShareMode = W32IO::MapShareMode(pir->ir_flags);
        pFSCommand->Open.dwAttributes = W32IO::MapAttributes(pir->ir_attr);
        W32IO::CopyCommandPath(pFSCommand->Open.wszPath, m_wszRelativePath);
    }
    void ReadAnswer(const FSCOMMAND* pFSCommand) override
    {
        // Only within its field: a path without a terminator there is refused, never read on.
        for (DWORD i = 0; i < FSCMD_PATH_UNITS; i++)
        {
            m_wszRealPath[i] = pFSCommand->Open.wszRealPath[i];
            if (m_wszRealPath[i] == 0)
            {
                m_bRealPathTerminated = TRUE;
                break;
            }
        }
        if (!m_bRealPathTerminated)
            m_wszRealPath[0] = 0;
        m_dwStateHandle = pFSCommand->Open.dwStateHandle;
    }

    BOOL IsRealPathTerminated() const { return m_bRealPathTerminated; }
    PCWSTR GetRealPath() const { return m_wszRealPath; }
    DWORD GetStateHandle() const { return m_dwStateHandle; }

private:
    CFSRequest* m_pRequest;
    PCWSTR m_wszRelativePath;
    BOOL m_bRealPathTerminated;
    WCHAR m_wszRealPath[FSCMD_PATH_UNITS];
    DWORD m_dwStateHandle;
};

// The ring-0 action for the real file of a file open the client agreed to, by the request's
// action; 0 for an action that opens no real file.
BYTE RealFileAction(BYTE bAction)
{
    switch (bAction)
    {
    case ACTION_OPENEXISTING:
        return ACTION_OPENEXISTING;
    case ACTION_CREATENEW:
    case ACTION_CREATEALWAYS:
        return ACTION_CREATEALWAYS;
    case ACTION_REPLACEEXISTING:
        // The client has emptied the item: the real file follows it, so the writes that come
        // next land in a file of the size the program expects.
        return ACTION_CREATEALWAYS;
    case ACTION_OPENALWAYS:
        // Created when missing, kept with its contents when present.
        return ACTION_OPENALWAYS;
    default:
        return 0;
    }
}

} // namespace

BOOL W32IO::IsCreateAction(CFSRequest* pRequest)
{
    BYTE bAction = OpenAction(pRequest);
    return (bAction & 0x10) || (bAction & 0x02);
}

DWORD W32IO::MapCreateDisposition(WORD wOptions)
{
    switch (wOptions & 0xFF)
    {
    case ACTION_CREATENEW:
        return FSDISP_CREATE_NEW;
    case ACTION_CREATEALWAYS:
        return FSDISP_CREATE_ALWAYS;
    case ACTION_OPENEXISTING:
        return FSDISP_OPEN_EXISTING;
    case ACTION_OPENALWAYS:
        return FSDISP_OPEN_ALWAYS;
    case ACTION_REPLACEEXISTING:
        return FSDISP_CREATE_ALWAYS;
    default:
        return FSDISP_NONE;
    }
}

DWORD W32IO::MapDesiredAccess(BYTE bOpenMode)
{
    switch (bOpenMode & ACCESS_MODE_MASK)
    {
    case ACCESS_READONLY:
    case 3: // open for execution: a read
        return FSACCESS_READ;
    case ACCESS_WRITEONLY:
        return FSACCESS_WRITE;
    default:
        return FSACCESS_READWRITE;
    }
}

DWORD W32IO::MapShareMode(BYTE bOpenMode)
{
    switch (bOpenMode & SHARE_MODE_MASK)
    {
    case SHARE_DENYNONE:
        return FSSHARE_READWRITE;
    case SHARE_DENYWRITE:
        return FSSHARE_READ;
    case SHARE_DENYREAD:
        return FSSHARE_WRITE;
    case SHARE_DENYREADWRITE:
    default:
        return FSSHARE_NONE;
    }
}

DWORD W32IO::MapAttributes(DWORD dwAttributes)
{
    return dwAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

BOOL W32IO::OpenOrCreate(CFSRequest* pRequest, DWORD* pdwStatus, BOOL bIsFile)
{
    pioreq pir = pRequest->GetIoreq();
    CDriveInfo* pInfo = pRequest->GetMonitoredInfo();
    PCWSTR wszRelativePath = RequestPathText(pRequest->GetRelativePath());

    // An item that may be created here gets the name as the program spelled it; the client
    // finds an existing one without regard to case all the same.
    MyString strSpelled;
    PCWSTR wszCommandPath = wszRelativePath;
    if (IsCreateAction(pRequest) || pRequest->GetFunction() == IFSFN_DIR)
    {
        if (!pRequest->GetSpelledRelativePath(TRUE, strSpelled))
        {
            pRequest->SetError(ERROR_NOT_ENOUGH_MEMORY);
            *pdwStatus = FSSTATUS_OPENFAILED;
            return TRUE;
        }
        wszCommandPath = RequestPathText(strSpelled);
    }

    COpenFields fields(pRequest, wszCommandPath);
    if (!SendRequestCommand(pRequest, bIsFile ? FSCMD_OPENFILE : FSCMD_OPENDIR, fields, pdwStatus,
                            "Failed to call Quillbox to open or create a file.\n"))
        return FALSE;

    BYTE bRealAction = RealFileAction(OpenAction(pRequest));
    if (*pdwStatus != FSSTATUS_SUCCESS || !bIsFile || bRealAction == 0)
        return TRUE;

    CFileHandle* pHandle = pRequest->GetHandle();
    ASSERT(pHandle);
    if (!pHandle)
    {
        // Nothing of ours holds the client's open: give it back at once.
        DWORD dwCloseStatus = 0;
        SendCloseCommand(pInfo, fields.GetStateHandle(), &dwCloseStatus);
        pRequest->SetError(ERROR_OPEN_FAILED);
        *pdwStatus = FSSTATUS_OPENFAILED;
        return TRUE;
    }

    // From here the client holds the item open: every failure below gives that back.
    pHandle->SetStateHandle(fields.GetStateHandle());
    WORD wError = NO_ERROR;
    if (!fields.IsRealPathTerminated() || !pHandle->SetPath(fields.GetRealPath()))
    {
        ASSERT(0);
        DebugPrint("The real file path of %U is not usable.\n", wszRelativePath);
        wError = ERROR_OPEN_FAILED;
    }
    else
    {
        BYTE bActionTaken = 0;
        wError = pHandle->OpenWithAction(bRealAction, &bActionTaken);
        if (wError == NO_ERROR)
        {
            // Of the real file's facts only its size is wanted here: a real file opened with
            // create-always is empty by that open, any other has it asked of its open handle
            // (no search of the file by its path).
            DWORD dwRealSize = 0;
            if (bRealAction != ACTION_CREATEALWAYS)
                wError = pHandle->GetRealFileSize(&dwRealSize);
            ASSERT_AS(wError == NO_ERROR, "0");
            if (wError == NO_ERROR)
            {
                BYTE bAction = OpenAction(pRequest);
                if (bAction == ACTION_OPENALWAYS)
                    pir->ir_options =
                        bActionTaken == ACTION_CREATED ? ACTION_CREATED : ACTION_OPENED;
                else
                    pir->ir_options = (bAction & 0x10) ? ACTION_CREATED : ACTION_OPENED;
                // The real file is what reads and end-relative seeks see from now on.
                pHandle->SetFileSize(dwRealSize);
                pir->ir_pos = dwRealSize;
            }
        }
        else
            wError = ERROR_OPEN_FAILED;
    }

    if (wError != NO_ERROR)
    {
        // Nothing stays open on either side: the real file, then the client's state.
        pHandle->Close();
        DWORD dwCloseStatus = 0;
        SendCloseCommand(pInfo, pHandle->GetStateHandle(), &dwCloseStatus);
        pHandle->SetStateHandle(0);
        pRequest->SetError((SHORT) wError);
        *pdwStatus = FSSTATUS_OPENFAILED;
    }
    return TRUE;
}

BOOL W32IO::ProcessOpenFile(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;
    DumpRequest(pRequest);

    pioreq pir = pRequest->GetIoreq();
    DWORD dwStatus = 0;
    BOOL bIsDirectory = FALSE;
    BOOL bIsCreate = IsCreateAction(pRequest);

    FSINFO info;
    BYTE* pb = (BYTE*) &info;
    for (DWORD i = 0; i < sizeof(info); i++)
        pb[i] = 0;
    BOOL bGotInfo = GetFileInfo(pRequest, &info, &dwStatus);

    if (!bIsCreate)
    {
        if (!bGotInfo)
        {
            FAIL_REQUEST(pRequest, ERROR_NOT_READY,
                         "Failed to obtain the file info from Quillbox.\n");
            return TRUE;
        }
        if (dwStatus != FSSTATUS_SUCCESS)
        {
            // A directory open of nothing is a path not found, whatever the client calls it.
            BOOL bWantsDirectory = (pir->ir_attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
            FAIL_REQUEST(pRequest,
                         bWantsDirectory ? ERROR_PATH_NOT_FOUND
                                         : ErrorFromStatus(dwStatus, ERROR_PATH_NOT_FOUND),
                         "Failed to locate the file path %U.\n",
                         RequestPathText(pRequest->GetPath(TRUE)));
            return TRUE;
        }
        bIsDirectory = info.wIsDirectory == 1;
        if (bIsDirectory && !(pir->ir_attr & FILE_ATTRIBUTE_DIRECTORY))
        {
            FAIL_REQUEST(pRequest, ERROR_OPEN_FAILED,
                         "Attempting to access a directory as if it were a file.\n");
            return TRUE;
        }
        if (!bIsDirectory && (pir->ir_attr & FILE_ATTRIBUTE_DIRECTORY))
        {
            FAIL_REQUEST(pRequest, ERROR_OPEN_FAILED,
                         "Attempting to access a file as if it were a directory.\n");
            return TRUE;
        }
    }
    else
    {
        // A create goes on whatever the look-up found; what it set must not stand beside a
        // successful open.
        pRequest->SetError(NO_ERROR);
    }

    // Directories get their relative path too: later requests on the handle name the item by it.
    CFileHandle* pHandle = CreateRequestHandle(pRequest, FILEHANDLE, !bIsDirectory,
                                               "Failed to create a Quillbox file handle object!\n");
    if (!pHandle)
        return TRUE;
    pRequest->SetHandle(pHandle);
    pHandle->SetFileSize(bIsCreate ? 0 : info.dwSizeLow);
    pir->ir_fh = (DWORD) pHandle;

    DWORD dwOpenStatus = 0;
    BOOL bAnswered = OpenOrCreate(pRequest, &dwOpenStatus, !bIsDirectory);
    if (!bAnswered || dwOpenStatus != FSSTATUS_SUCCESS)
    {
        ASSERT(0);
        DebugPrint("Failed to create the file or directory.\n");
        // An open that OpenOrCreate undid after the client agreed carries the error it chose.
        BOOL bKeepError =
            bAnswered && dwOpenStatus == FSSTATUS_OPENFAILED && pir->ir_error != NO_ERROR;
        if (!bKeepError)
            pRequest->SetError(bAnswered ? ErrorFromStatus(dwOpenStatus, ERROR_OPEN_FAILED)
                                         : ERROR_OPEN_FAILED);
        pir->ir_fh = 0;
        m_FileHandles.RemoveFileHandle(pHandle);
        return TRUE;
    }

    DebugPrint("Opening file handle %lX with state handle %u\n", (DWORD) pHandle,
               pHandle->GetStateHandle());
    return TRUE;
}

CFileHandle* W32IO::CreateRequestHandle(CFSRequest* pRequest, DWORD dwHandleType, BOOL bIsFile,
                                        PCSTR pszFailure)
{
    // Filled in before it enters the table, where another request's search by path may meet it.
    CFileHandle* pHandle = m_FileHandles.AllocateFileHandle();
    // A search's handle holds its batch from the start, so no answer can find it without room.
    if (pHandle && dwHandleType == FINDFIRSTHANDLE && !pHandle->AllocateFindBuffer())
    {
        pHandle->Release();
        pHandle = NULL;
    }
    if (pHandle)
    {
        FillRequestHandle(pRequest, pHandle, dwHandleType, bIsFile);
        if (!m_FileHandles.AddFileHandle(pHandle))
            pHandle = NULL;
    }
    if (!pHandle)
    {
        FAIL_REQUEST(pRequest, ERROR_NOT_ENOUGH_MEMORY, "%s", pszFailure);
        return NULL;
    }
    return pHandle;
}

void W32IO::FillRequestHandle(CFSRequest* pRequest, CFileHandle* pHandle, DWORD dwHandleType,
                              BOOL bIsFile)
{
    pioreq pir = pRequest->GetIoreq();
    CDriveInfo* pInfo = pRequest->GetMonitoredInfo();
    pHandle->SetAttributes(pir->ir_attr);
    pHandle->SetOptions(pir->ir_options);
    pHandle->SetAccessMode(pir->ir_flags);
    pHandle->SetMonitoredInfo(pInfo, pInfo);
    pHandle->SetIsFile(bIsFile);
    pHandle->SetHandleType(dwHandleType);
    // Resolution refuses paths too long for the field, so the copy always fits.
    BOOL bKept = pHandle->SetRelativePath(RequestPathText(pRequest->GetRelativePath()));
    ASSERT(bKept);
}
