// The decision whether a hooked request belongs to a monitored path: by the driver's own handle it
// carries, or by its path; and the short description of a request on the debug console. Not
// responsible for serving what it claims: the handlers do that.
#include "../platform/errors.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

namespace
{

// Flush and disk information name a path but are never served, whatever it is.
BOOL IsNeverClaimed(int nFunction)
{
    return nFunction == IFSFN_FLUSH || nFunction == IFSFN_GETDISKINFO;
}

} // namespace

BOOL W32IO::ResolveRequest(CFSRequest* pRequest)
{
    if (pRequest->IsResolved())
        return pRequest->IsClaimed();

    pioreq pir = pRequest->GetIoreq();
    int nFunction = pRequest->GetFunction();
    BOOL bClaimed = FALSE;
    BOOL bAnswered = FALSE;

    if (pir->ir_options & R0_SWAPPER_CALL)
    {
        // The swapper's own paging I/O is never ours, and tracing it would flood the console.
    }
    else if (!IsPathFunction(nFunction))
    {
        // Referenced by the request: a close on another thread cannot destroy it under us.
        CFileHandle* pHandle = pRequest->GetHandle();
        if (pHandle)
        {
            CDriveInfo* pHandleInfo = pHandle->GetMonitoredInfo();
            ASSERT_AS(pHandleInfo, "pMonitoredInfo");
            // The handle's own reference keeps its record alive for as long as the request keeps
            // the handle, so the request borrows it, and only while the record is still
            // registered. One that UnInit took out is never used.
            CDriveInfo* pInfo = pHandleInfo && pHandleInfo->IsRegistered() ? pHandleInfo : NULL;
            ASSERT_AS(pInfo || !pHandleInfo,
                      "m_listMonitoredDrives.Find ( (CObject *) pMonitoredInfo, NULL) != NULL");
            pRequest->BorrowMonitoredInfo(pInfo);
            bClaimed = TRUE;

            if (!pInfo)
            {
                bAnswered = TRUE;
                if (nFunction == IFSFN_CLOSE || nFunction == IFSFN_FINDCLOSE)
                {
                    // Nothing would ever free a handle of a path that is gone: closing it succeeds,
                    // unless its real file will not close, which the next close tries again.
                    WORD wError = pHandle->Close();
                    if (wError == NO_ERROR)
                        m_FileHandles.RemoveFileHandle(pHandle);
                    pRequest->SetError((SHORT) wError);
                }
                else
                    pRequest->SetError(ERROR_NOT_READY);
            }
        }
    }
    else if (IsNeverClaimed(nFunction))
    {
    }
    else if (!MayBeUnderMonitoredPath(pRequest->GetDrive(), pir->ir_ppath))
    {
        // Certainly under no monitored path, told from the parsed path itself: nearly every
        // request of the system is one, and goes on without a conversion.
    }
    else
    {
        const MyString& strPath = pRequest->GetPath(TRUE);
        CDriveInfo* pInfo = NULL;
        if (pRequest->IsPathLost(TRUE))
        {
            // The path is unknown, so it may well lie under a monitored path: it is not passed on.
            bClaimed = TRUE;
            bAnswered = TRUE;
            pRequest->SetError(ERROR_NOT_ENOUGH_MEMORY);
        }
        else if (strPath.GetLength() != 0)
            pInfo = FindMonitoredInfoContaining(strPath.GetUnicode());
        pRequest->SetMonitoredInfo(pInfo);

        if (pInfo && pRequest->IsPathUnmappable(TRUE) &&
            pRequest->UnmappableAt(TRUE) < pInfo->GetMonitorPath().GetLength())
        {
            // The character that became "_" lies in the monitored path's own part: the path only
            // looks like one under it, and is some other folder's.
            pRequest->SetMonitoredInfo(NULL);
            pInfo = NULL;
        }
        if (pInfo && pRequest->IsPathUnmappable(TRUE))
        {
            // A name below the folder that the channel cannot carry: served from its ANSI form it
            // would be another item's name, and two such names one item.
            bClaimed = TRUE;
            bAnswered = TRUE;
            DebugPrint("The path %U holds a character the ANSI character set cannot carry.\n",
                       RequestPathText(strPath));
            pRequest->SetError(ERROR_INVALID_NAME);
        }
        else if (pInfo && pRequest->IsPathTruncated(TRUE))
        {
            // Even its leading part lies under the monitored path, so the whole does too; but the
            // item it names cannot be told from the part.
            bClaimed = TRUE;
            bAnswered = TRUE;
            pRequest->SetError(ERROR_FILENAME_EXCED_RANGE);
        }
        else if (pInfo)
        {
            bClaimed = pRequest->GetRelativePath().GetLength() != 0;
            if (pRequest->IsRelativePathLost())
            {
                // The request lies under the folder, but which item it names was lost with the
                // memory: refused, never passed on to the folder the file system holds below.
                bClaimed = TRUE;
                bAnswered = TRUE;
                pRequest->SetError(ERROR_NOT_ENOUGH_MEMORY);
            }
        }
    }

    if (!bClaimed && nFunction == IFSFN_RENAME && !(pir->ir_options & R0_SWAPPER_CALL) &&
        RenamesIntoMonitoredPath(pRequest))
    {
        // From outside every served folder into one: passed on, the item would land in the
        // drive's folder beneath the served one, where no program sees it. Refused as a move to
        // another device, as a rename out of a served folder is, so that a program copies instead.
        bClaimed = TRUE;
        bAnswered = TRUE;
        pRequest->SetError(pRequest->IsPathLost(FALSE) ? ERROR_NOT_ENOUGH_MEMORY
                                                       : ERROR_NOT_SAME_DEVICE);
    }

    pRequest->SetResolution(bClaimed, bAnswered);
    if (bClaimed)
        TraceRequest(pRequest);
    return bClaimed;
}

BOOL W32IO::RenamesIntoMonitoredPath(CFSRequest* pRequest)
{
    if (!pRequest->GetIoreq()->ir_aux1)
        return FALSE;
    const MyString& strTarget = pRequest->GetPath(FALSE);
    // A target that could not be converted may well lie under a served folder.
    if (pRequest->IsPathLost(FALSE))
        return TRUE;
    if (strTarget.GetLength() == 0)
        return FALSE;
    CDriveInfo* pInfo = FindMonitoredInfoContaining(strTarget.GetUnicode());
    if (!pInfo)
        return FALSE;
    DWORD nFolder = pInfo->GetMonitorPath().GetLength();
    pInfo->Release();
    // Below the folder, not the folder itself, and not a path that only looks like one under it
    // because a character of the folder's own part had no ANSI byte.
    return strTarget.GetLength() > nFolder + 1 &&
           !(pRequest->IsPathUnmappable(FALSE) && pRequest->UnmappableAt(FALSE) < nFolder);
}

CFileHandle* W32IO::RequestHandle(CFSRequest* pRequest, PCSTR pszInvalidMessage)
{
    // The request's own reference keeps the object whole; whether it is still the driver's
    // handle (not closed by another thread since the request was resolved) is the table's word,
    // which the handle carries.
    CFileHandle* pHandle = pRequest->GetHandle();
    if (!pHandle || !pHandle->IsInTable())
    {
        ASSERT(0);
        DebugPrint("%s", pszInvalidMessage);
        return NULL;
    }
    return pHandle;
}

BOOL W32IO::DumpRequest(CFSRequest* pRequest)
{
    pioreq pir = pRequest->GetIoreq();
    DebugPrint("\nCurrent thread handle: %lX", Get_Cur_Thread_Handle());
    DebugPrint("System File Number for file handle: %u", (UINT) pir->ir_sfn);
    DebugPrint("Unicode pathname: %U", RequestPathText(pRequest->GetPath(TRUE)));
    DebugPrint("File or find handle: %lX", pir->ir_fh);
    DebugPrint("File position: %u\n", pir->ir_pos);
    return TRUE;
}
