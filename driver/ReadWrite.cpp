// Seeks on an open served file, done without the client, and the file time requests (queries
// through the file information, sets accepted). Not responsible for reads and writes
// (ReadWrite.h) nor for opening the real file in the first place: the open does that.
#include "../platform/errors.h"
#include "../platform/ifs.h"
#include "../platform/kit/debug.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

BOOL W32IO::ProcessSeek(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;
    CFileHandle* pHandle =
        RequestHandle(pRequest, "Invalid file handle passed to Quillbox file seek.\n");
    if (!pHandle)
        return FALSE;

    pioreq pir = pRequest->GetIoreq();
    DWORD dwPosition = pir->ir_pos;
    switch (pir->ir_flags)
    {
    case FILE_BEGIN:
        break;
    case FILE_END:
    {
        // The offset is signed: a seek to before the start of the file is refused rather than
        // wrapped to a position some four gigabytes on.
        long long llPosition = (long long) pHandle->GetFileSize() + (LONG) dwPosition;
        if (llPosition < 0)
        {
            pRequest->SetError(ERROR_NEGATIVE_SEEK);
            return TRUE;
        }
        if (llPosition > 0xFFFFFFFFll)
        {
            pRequest->SetError(ERROR_INVALID_PARAMETER);
            return TRUE;
        }
        dwPosition = (DWORD) llPosition;
        break;
    }
    default:
        ASSERT(0);
        DebugPrint("Invalid Seek position!\n");
        break;
    }
    pir->ir_pos = dwPosition;
    return TRUE;
}

BOOL W32IO::ProcessFileTimes(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;
    CFileHandle* pHandle =
        RequestHandle(pRequest, "Invalid file handle passed to Quillbox file time.\n");
    if (!pHandle)
        return FALSE;

    pioreq pir = pRequest->GetIoreq();
    // Which of the record's times a query asks for; sets are accepted and change nothing.
    int nTime = -1;
    switch (pir->ir_flags)
    {
    case GET_MODIFY_DATETIME:
        nTime = 2;
        break;
    case GET_LAST_ACCESS_DATETIME:
        nTime = 1;
        break;
    case GET_CREATION_DATETIME:
        nTime = 0;
        break;
    case SET_MODIFY_DATETIME:
    case SET_LAST_ACCESS_DATETIME:
    case SET_CREATION_DATETIME:
        return TRUE;
    default:
        FAIL_REQUEST(pRequest, ERROR_INVALID_PARAMETER,
                     "Invalid flags %u passed to Quillbox file time.\n", (UINT) pir->ir_flags);
        return TRUE;
    }

    FSINFO info;
    BYTE* pb = (BYTE*) &info;
    for (DWORD i = 0; i < sizeof(info); i++)
        pb[i] = 0;
    DWORD dwStatus = 0;
    if (!GetFileInfo(pRequest, &info, &dwStatus))
    {
        pRequest->SetError(ERROR_NOT_READY);
        return TRUE;
    }
    if (dwStatus != FSSTATUS_SUCCESS)
    {
        pRequest->SetError(ERROR_ACCESS_DENIED);
        return TRUE;
    }

    const DWORD* pdwTime = nTime == 0   ? info.ftCreationTime
                           : nTime == 1 ? info.ftLastAccessTime
                                        : info.ftLastWriteTime;
    QWORD qwFileTime = ((QWORD) pdwTime[1] << 32) | pdwTime[0];
    pir->ir_aux2 = IFSMgr_Win32ToDosTime(qwFileTime);
    return TRUE;
}
