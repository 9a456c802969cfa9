// The requests that change or probe the namespace under a monitored path: delete, rename, and the
// directory operations (create, remove, check, 8.3 and long name queries). Not responsible for
// what the client does with them, nor for file information and opens, whose routines are used.
#include "../platform/errors.h"
#include "../platform/kit/bytes.h"
#include "../platform/kit/debug.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

namespace
{

WORD LongPathFlag(DWORD dwAttributes)
{
    return (dwAttributes & FILE_FLAG_IS_LFN) ? 1 : 0;
}

class CDeleteCommand : public CCommandFields
{
public:
    CDeleteCommand(PCWSTR wszPath, WORD wLongPath) : m_wszPath(wszPath), m_wLongPath(wLongPath) {}
    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pFSCommand->Delete.wLongPath = m_wLongPath;
        KitCopyTextWithin(pFSCommand->Delete.wszPath, m_wszPath, FSCMD_PATH_UNITS);
    }

private:
    PCWSTR m_wszPath;
    WORD m_wLongPath;
};

class CRenameCommand : public CCommandFields
{
public:
    CRenameCommand(PCWSTR wszSource, WORD wSourceLongPath, PCWSTR wszTarget, WORD wTargetLongPath)
        : m_wszSource(wszSource), m_wSourceLongPath(wSourceLongPath), m_wszTarget(wszTarget),
          m_wTargetLongPath(wTargetLongPath)
    {
    }
    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pFSCommand->Rename.wLongPath = m_wSourceLongPath;
        pFSCommand->Rename.wTargetLongPath = m_wTargetLongPath;
        KitCopyTextWithin(pFSCommand->Rename.wszPath, m_wszSource, FSCMD_PATH_UNITS);
        KitCopyTextWithin(pFSCommand->Rename.wszTargetPath, m_wszTarget, FSCMD_PATH_UNITS);
    }

private:
    PCWSTR m_wszSource;
    WORD m_wSourceLongPath;
    PCWSTR m_wszTarget;
    WORD m_wTargetLongPath;
};

} // namespace

BOOL W32IO::DeleteItem(CFSRequest* pRequest, DWORD dwCommand, DWORD* pdwStatus)
{
    CDeleteCommand command(RequestPathText(pRequest->GetRelativePath()),
                           LongPathFlag(pRequest->GetAttributes()));
    DWORD dwStatus = FSSTATUS_PENDING;
    if (!SendRequestCommand(pRequest, dwCommand, command, &dwStatus,
                            "Failed to call Quillbox to delete a file or directory.\n"))
        return FALSE;
    *pdwStatus = dwStatus;
    return TRUE;
}

BOOL W32IO::ProcessDelete(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;
    DumpRequest(pRequest);

    DWORD dwStatus = FSSTATUS_PENDING;
    if (!DeleteItem(pRequest, FSCMD_DELETE, &dwStatus))
        pRequest->SetError(ERROR_NOT_READY);
    else if (dwStatus != FSSTATUS_SUCCESS)
        pRequest->SetError(ErrorFromStatus(dwStatus, ERROR_ACCESS_DENIED));
    return TRUE;
}

BOOL W32IO::ProcessRename(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;
    DumpRequest(pRequest);

    pioreq pir = pRequest->GetIoreq();
    if (!pir->ir_aux1)
    {
        FAIL_REQUEST(pRequest, ERROR_INVALID_PARAMETER, "Rename request without a target path.\n");
        return TRUE;
    }

    // The target's relative path replaces the source's in the request: keep the source first.
    MyString strSource(pRequest->GetRelativePath());
    const MyString& strTargetPath = pRequest->GetPath(FALSE);
    if (strSource.GetLength() != pRequest->GetRelativePath().GetLength() ||
        pRequest->IsPathLost(FALSE))
    {
        FAIL_REQUEST(pRequest, ERROR_NOT_ENOUGH_MEMORY, "Failed to keep the paths of a rename.\n");
        return TRUE;
    }
    if (pRequest->IsPathTruncated(FALSE))
    {
        // Only the leading part of the target is known: renaming to it would name another item.
        pRequest->SetError(ERROR_FILENAME_EXCED_RANGE);
        return TRUE;
    }

    // The target must lie under the source's folder: cut against that folder, any other place
    // would reach the client as a path that does not name it.
    CDriveInfo* pInfo = pRequest->GetMonitoredInfo();
    DWORD nFolder = pInfo->GetMonitorPath().GetLength();
    CDriveInfo* pTargetInfo =
        strTargetPath.GetLength() ? FindMonitoredInfoContaining(strTargetPath.GetUnicode()) : NULL;
    BOOL bSameFolder = pTargetInfo == pInfo && strTargetPath.GetLength() > nFolder + 1;
    if (pTargetInfo)
        pTargetInfo->Release();
    if (pRequest->IsPathUnmappable(FALSE))
    {
        // A character that became "_" in the folder's own part: the target only looks like a
        // place under it. One below it: a new name the channel cannot carry, which would become
        // another item's name.
        if (pRequest->UnmappableAt(FALSE) < nFolder)
            bSameFolder = FALSE;
        else if (bSameFolder)
        {
            DebugPrint("The path %U holds a character the ANSI character set cannot carry.\n",
                       RequestPathText(strTargetPath));
            pRequest->SetError(ERROR_INVALID_NAME);
            return TRUE;
        }
    }
    const MyString& strTarget = pRequest->GetRelativePath2();
    if (pRequest->IsRelativePathLost())
    {
        FAIL_REQUEST(pRequest, ERROR_NOT_ENOUGH_MEMORY, "Failed to keep the paths of a rename.\n");
        return TRUE;
    }
    if (!bSameFolder || strTarget.GetLength() == 0)
    {
        DebugPrint("Rename target %U does not lie under %U.\n", RequestPathText(strTargetPath),
                   RequestPathText(pInfo->GetMonitorPath()));
        pRequest->SetError(ERROR_NOT_SAME_DEVICE);
        return TRUE;
    }

    // The new name as the program spelled it: a rename may change no more than the case.
    MyString strSpelledTarget;
    if (!pRequest->GetSpelledRelativePath(FALSE, strSpelledTarget))
    {
        pRequest->SetError(ERROR_NOT_ENOUGH_MEMORY);
        return TRUE;
    }

    DWORD dwCommand =
        (pRequest->GetAttributes() & FILE_ATTRIBUTE_DIRECTORY) ? FSCMD_RENAMEDIR : FSCMD_RENAMEFILE;
    CRenameCommand command(RequestPathText(strSource), LongPathFlag(pRequest->GetAttributes()),
                           RequestPathText(strSpelledTarget), LongPathFlag(pir->ir_pos));
    DWORD dwStatus = FSSTATUS_PENDING;
    // A rename that cannot be sent has no message of its own, only the check.
    if (SendRequestCommand(pRequest, dwCommand, command, &dwStatus, NULL) &&
        dwStatus != FSSTATUS_SUCCESS)
        pRequest->SetError(ErrorFromStatus(dwStatus, ERROR_ACCESS_DENIED));
    return TRUE;
}

BOOL W32IO::CheckDirectory(CFSRequest* pRequest, MyString& strName)
{
    FSINFO info;
    KitZeroBytes(&info, sizeof(info));
    DWORD dwStatus = FSSTATUS_PENDING;
    if (!GetFileInfo(pRequest, &info, &dwStatus))
    {
        FAIL_REQUEST(pRequest, ERROR_NOT_READY, "Failed to obtain the file info from Quillbox.\n");
        return FALSE;
    }
    if (dwStatus != FSSTATUS_SUCCESS || info.wIsDirectory != 1)
    {
        pRequest->SetError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }

    BYTE bSubfunction = pRequest->GetFlags();
    if (bSubfunction != QUERY83_DIR && bSubfunction != QUERYLONG_DIR)
        return TRUE;

    // The client's names are read within their fields.
    WCHAR wszName[FSINFO_NAME_UNITS];
    if (bSubfunction == QUERY83_DIR)
        KitCopyTextWithin(wszName, info.wszShortName, FSINFO_SHORTNAME_UNITS);
    else
        KitCopyTextWithin(wszName, info.wszLongName, FSINFO_NAME_UNITS);
    strName = (PCWSTR) wszName;
    // An empty string where a name was given means the heap refused it: no name is no answer.
    if (wszName[0] != 0 && strName.GetLength() == 0)
    {
        pRequest->SetError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL W32IO::ProcessDirectoryOperation(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;

    pioreq pir = pRequest->GetIoreq();
    MyString strName;
    DWORD dwStatus = FSSTATUS_PENDING;
    switch (pRequest->GetFlags())
    {
    case CREATE_DIR:
    {
        // ir_flags holds the subfunction here, not an open mode: the client is asked for the
        // access a creation needs, read and write without sharing, and the request is given its
        // own flags back afterwards.
        BYTE bSubfunction = pir->ir_flags;
        pir->ir_flags = ACCESS_READWRITE | SHARE_COMPATIBILITY;
        BOOL bAnswered = OpenOrCreate(pRequest, &dwStatus, FALSE);
        pir->ir_flags = bSubfunction;
        if (!bAnswered)
            pRequest->SetError(ERROR_NOT_READY);
        else if (dwStatus == FSSTATUS_OPENFAILED && pir->ir_error != NO_ERROR)
        {
            // Not sent at all (the name to create was lost to a refused allocation): the error
            // the open chose stands.
        }
        else if (dwStatus != FSSTATUS_SUCCESS)
            pRequest->SetError(ErrorFromStatus(dwStatus, ERROR_ACCESS_DENIED));
        break;
    }

    case DELETE_DIR:
        // Told apart from a file's deletion: a removal of a folder that names a file must leave
        // the file where it is.
        if (!DeleteItem(pRequest, FSCMD_REMOVEDIR, &dwStatus))
            pRequest->SetError(ERROR_NOT_READY);
        else if (dwStatus != FSSTATUS_SUCCESS)
            pRequest->SetError(ErrorFromStatus(dwStatus, ERROR_ACCESS_DENIED));
        break;

    case CHECK_DIR:
        CheckDirectory(pRequest, strName);
        break;

    case QUERY83_DIR:
    case QUERYLONG_DIR:
        // Nowhere to put the name: refused before the client is asked.
        if (!pir->ir_aux1)
        {
            FAIL_REQUEST(pRequest, ERROR_INVALID_PARAMETER,
                         "Name query without a result buffer.\n");
        }
        else if (CheckDirectory(pRequest, strName))
            KitCopyTextWithin((WCHAR*) pir->ir_aux1, RequestPathText(strName), FSINFO_NAME_UNITS);
        break;

    default:
        FAIL_REQUEST(pRequest, ERROR_INVALID_PARAMETER,
                     "Invalid flags to ProcessDirectoryOperation\n");
        break;
    }
    return TRUE;
}
