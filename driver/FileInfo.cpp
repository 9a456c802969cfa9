// File information and attributes of items under a monitored path: asking the client for the facts
// about an item (or the real file, while the driver holds the item open), sending changed facts
// back, and the attribute requests built on both. Not responsible for opening anything.
#include "../foundation/MyString.h"
#include "../platform/errors.h"
#include "../platform/ifs.h"
#include "../platform/kit/bytes.h"
#include "../platform/kit/debug.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

namespace
{

WORD LongPathFlag(CFSRequest* pRequest)
{
    return (pRequest->GetAttributes() & FILE_FLAG_IS_LFN) ? 1 : 0;
}

// Converts at most nBytes bytes of an ANSI text (up to its terminator) into a field of nUnits
// units, always terminated within the field.
void AnsiFieldToUnicode(WCHAR* pwszField, DWORD nUnits, const char* pszText, DWORD nBytes)
{
    DWORD nLength = 0;
    while (nLength < nBytes && nLength + 1 < nUnits && pszText[nLength] != 0)
        nLength++;
    QWORD qwResult = BCSToUni(pwszField, (const BYTE*) pszText, nLength, BCS_WANSI);
    DWORD nWritten = (DWORD) qwResult / sizeof(WCHAR);
    if (nWritten > nUnits - 1)
        nWritten = nUnits - 1;
    for (DWORD i = nWritten; i < nUnits; i++)
        pwszField[i] = 0;
}

class CInfoFields : public CCommandFields
{
public:
    CInfoFields(WORD wLongPath, WORD wSetFlags, PCWSTR wszPath, const FSINFO* pRequestInfo,
                FSINFO* pAnswerInfo)
        : m_wLongPath(wLongPath), m_wSetFlags(wSetFlags), m_wszPath(wszPath),
          m_pRequestInfo(pRequestInfo), m_pAnswerInfo(pAnswerInfo)
    {
    }
    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pFSCommand->Info.wLongPath = m_wLongPath;
        pFSCommand->Info.wSetFlags = m_wSetFlags;
        W32IO::CopyCommandPath(pFSCommand->Info.wszPath, m_wszPath);
        if (m_pRequestInfo)
            pFSCommand->Info.Info = *m_pRequestInfo;
    }
    void ReadAnswer(const FSCOMMAND* pFSCommand) override
    {
        // The record is taken whatever the status: a client that leaves it alone presents zeros.
        if (m_pAnswerInfo)
            *m_pAnswerInfo = pFSCommand->Info.Info;
    }

private:
    WORD m_wLongPath;
    WORD m_wSetFlags;
    PCWSTR m_wszPath;
    const FSINFO* m_pRequestInfo;
    FSINFO* m_pAnswerInfo;
};

} // namespace

BOOL W32IO::CopyCommandPath(WCHAR* pwszField, PCWSTR wszText)
{
    DWORD nLength = 0;
    while (wszText && nLength < FSCMD_PATH_UNITS && wszText[nLength] != 0)
        nLength++;
    // A cut path would name another item than the one asked for.
    BOOL bFits = wszText && nLength < FSCMD_PATH_UNITS;
    ASSERT(bFits);
    DWORD nCopied = bFits ? nLength : 0;
    for (DWORD i = 0; i < nCopied; i++)
        pwszField[i] = wszText[i];
    KitZeroBytes(pwszField + nCopied, (FSCMD_PATH_UNITS - nCopied) * sizeof(WCHAR));
    return bFits;
}

void W32IO::ConvertRing0FindData(FSINFO* pInfo, const WIN32_FIND_DATA_R0* pFindData)
{
    // Every byte gets a defined value: the record may travel on to the client (set attributes),
    // and nothing of the caller's stack may go with it.
    KitZeroBytes(pInfo, sizeof(FSINFO));
    pInfo->dwAttributes = pFindData->dwFileAttributes;
    pInfo->ftCreationTime[0] = pFindData->ftCreationTime[0];
    pInfo->ftCreationTime[1] = pFindData->ftCreationTime[1];
    pInfo->ftLastAccessTime[0] = pFindData->ftLastAccessTime[0];
    pInfo->ftLastAccessTime[1] = pFindData->ftLastAccessTime[1];
    pInfo->ftLastWriteTime[0] = pFindData->ftLastWriteTime[0];
    pInfo->ftLastWriteTime[1] = pFindData->ftLastWriteTime[1];
    pInfo->dwSizeHigh = pFindData->nFileSizeHigh;
    pInfo->dwSizeLow = pFindData->nFileSizeLow;
    AnsiFieldToUnicode(pInfo->wszLongName, FSINFO_NAME_UNITS, pFindData->cFileName,
                       sizeof(pFindData->cFileName));
    AnsiFieldToUnicode(pInfo->wszShortName, FSINFO_SHORTNAME_UNITS, pFindData->cAlternateFileName,
                       sizeof(pFindData->cAlternateFileName));
    pInfo->wIsDirectory = (pFindData->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

BOOL W32IO::GetOpenFileInfo(CFSRequest* pRequest, CFileHandle* pHandle, FSINFO* pInfo,
                            DWORD* pdwStatus)
{
    *pdwStatus = FSSTATUS_SUCCESS;

    MyString strAnsiPath;
    MyString::ConvertUnicodeToANSI(pHandle->GetPath(), strAnsiPath);
    PCSTR pszAnsiPath = strAnsiPath.GetANSI();
    if (!pszAnsiPath)
    {
        ASSERT(0);
        pRequest->SetError(pHandle->GetPath()[0] ? ERROR_NOT_ENOUGH_MEMORY : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }

    WIN32_FIND_DATA_R0 findData;
    KitZeroBytes(&findData, sizeof(findData));

    RING0_FILEIO args = {};
    args.r0_func = R0_FINDFIRSTFILE;
    args.r0_path = pszAnsiPath;
    args.r0_attributes = 0;
    args.r0_buffer = &findData;
    WORD wError = IFSMgr_Ring0_FileIO(&args);
    if (wError != NO_ERROR || args.r0_handle == 0)
    {
        ASSERT(0);
        // A search without a handle found nothing, whatever the service said.
        pRequest->SetError((SHORT) (wError != NO_ERROR ? wError : ERROR_FILE_NOT_FOUND));
        return FALSE;
    }

    ConvertRing0FindData(pInfo, &findData);

    RING0_FILEIO closeArgs = {};
    closeArgs.r0_func = R0_FINDCLOSEFILE;
    closeArgs.r0_handle = args.r0_handle;
    wError = IFSMgr_Ring0_FileIO(&closeArgs);
    if (wError != NO_ERROR)
    {
        pRequest->SetError((SHORT) wError);
        return FALSE;
    }
    return TRUE;
}

BOOL W32IO::GetFileInfo(CFSRequest* pRequest, FSINFO* pInfo, DWORD* pdwStatus, BOOL bItemFacts)
{
    // Both kinds of handle are referenced while they are used here: another thread may close the
    // one found by its path at any moment.
    CFileHandle* pHandle = pRequest->GetHandle();
    CFileHandleRef found(
        pHandle ? NULL
                : m_FileHandles.FindByRelativePath(RequestPathText(pRequest->GetRelativePath()),
                                                   pRequest->GetMonitoredInfo()));
    if (!pHandle)
        pHandle = found.Get();

    // Only a handle with a real file can answer from it: a directory opened through the driver
    // has none, and its facts stay with the client. A handle found by its path may still be in
    // its open on another thread, writing its real path: it answers once the path is whole.
    BOOL bOpenFile = pHandle && pHandle->GetHandleType() == FILEHANDLE && pHandle->HasPath();
    FSINFO realInfo;
    if (bOpenFile)
    {
        if (!GetOpenFileInfo(pRequest, pHandle, bItemFacts ? &realInfo : pInfo, pdwStatus))
            return FALSE;
        if (!bItemFacts)
            return TRUE;
    }

    PCWSTR wszPath =
        pHandle ? pHandle->GetRelativePath() : RequestPathText(pRequest->GetRelativePath());
    CInfoFields fields(LongPathFlag(pRequest), 0, wszPath, NULL, pInfo);
    BOOL bAnswered = SendRequestCommand(pRequest, FSCMD_GETINFO, fields, pdwStatus,
                                        "Failed to call Quillbox to get file info.\n");
    if (bAnswered && bOpenFile && *pdwStatus == FSSTATUS_SUCCESS)
    {
        // The data file's attributes are not the item's (the client keeps those), but what the
        // program has written is in its size and times, which the client learns only at the close.
        pInfo->ftCreationTime[0] = realInfo.ftCreationTime[0];
        pInfo->ftCreationTime[1] = realInfo.ftCreationTime[1];
        pInfo->ftLastAccessTime[0] = realInfo.ftLastAccessTime[0];
        pInfo->ftLastAccessTime[1] = realInfo.ftLastAccessTime[1];
        pInfo->ftLastWriteTime[0] = realInfo.ftLastWriteTime[0];
        pInfo->ftLastWriteTime[1] = realInfo.ftLastWriteTime[1];
        pInfo->dwSizeHigh = realInfo.dwSizeHigh;
        pInfo->dwSizeLow = realInfo.dwSizeLow;
    }
    return bAnswered;
}

BOOL W32IO::SetFileInfo(CFSRequest* pRequest, const FSINFO* pInfo, DWORD* pdwStatus, WORD wSetFlags)
{
    CFileHandle* pHandle = pRequest->GetHandle();
    PCWSTR wszPath =
        pHandle ? pHandle->GetRelativePath() : RequestPathText(pRequest->GetRelativePath());

    CInfoFields fields(LongPathFlag(pRequest), wSetFlags, wszPath, pInfo, NULL);
    return SendRequestCommand(pRequest, FSCMD_SETINFO, fields, pdwStatus,
                              "Failed to call Quillbox to set file info.\n");
}

BOOL W32IO::ProcessFileAttributes(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;
    DumpRequest(pRequest);

    pioreq pir = pRequest->GetIoreq();
    FSINFO info;
    KitZeroBytes(&info, sizeof(info));
    DWORD dwStatus = 0;
    if (!GetFileInfo(pRequest, &info, &dwStatus, TRUE))
    {
        FAIL_REQUEST(pRequest, ERROR_NOT_READY, "Failed to obtain the file info from Quillbox.\n");
        return TRUE;
    }
    if (dwStatus != FSSTATUS_SUCCESS)
    {
        FAIL_REQUEST(pRequest, ErrorFromStatus(dwStatus, ERROR_PATH_NOT_FOUND),
                     "Failed to determine the file attributes.\n");
        return TRUE;
    }

    if (pir->ir_flags != SET_ATTRIBUTES)
    {
        pir->ir_attr = info.dwAttributes;
        pir->ir_pos = info.dwSizeLow;
        return TRUE;
    }

    // The record the client just gave, with only what the request sets replaced.
    info.dwAttributes = pir->ir_attr;
    info.dwSizeLow = pir->ir_pos;
    info.dwSizeHigh = 0;
    DWORD dwSetStatus = 0;
    if (!SetFileInfo(pRequest, &info, &dwSetStatus, 0))
    {
        FAIL_REQUEST(pRequest, ERROR_NOT_READY, "Failed to set the file info from Quillbox.\n");
    }
    else if (dwSetStatus != FSSTATUS_SUCCESS)
        pRequest->SetError(ErrorFromStatus(dwSetStatus, ERROR_ACCESS_DENIED));
    return TRUE;
}
