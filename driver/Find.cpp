// Directory searches under a monitored path: find-open, find-next and find-close served from
// batches of up to FIND_BATCH_MAX entries that the client sends for FSCMD_FIND, and the conversion
// of an entry into the caller's find data. Not responsible for telling the client that a search
// has ended on a find-close (CloseFindContext, with the other closes) nor for the exchange itself.
#include "../platform/errors.h"
#include "../platform/kit/bytes.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"
#include "CDriveInfo.h"
#include "CFSRequest.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

namespace
{

// The request fields of one FSCMD_FIND, and the answer taken into the search handle while the
// record's mutex is still held: entries, their count and the state handle.
class CFindCommand : public CCommandFields
{
public:
    CFindCommand(CFileHandle* pHandle, PCWSTR wszPattern, BOOL bLongPath, BOOL bIsFirstRequest)
        : m_pHandle(pHandle), m_wszPattern(wszPattern), m_bLongPath(bLongPath),
          m_bIsFirstRequest(bIsFirstRequest), m_dwCount(0)
    {
    }

    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pFSCommand->Find.wFirstRequest = m_bIsFirstRequest ? 1 : 0;
        pFSCommand->Find.dwBatchLimit = FIND_BATCH_MAX;
        pFSCommand->Find.wLongPath = m_bLongPath ? 1 : 0;
        KitCopyTextWithin(pFSCommand->Find.wszPattern, m_wszPattern, FSCMD_PATH_UNITS);
        pFSCommand->Find.dwStateHandle = m_bIsFirstRequest ? 0 : m_pHandle->GetStateHandle();
    }

    void ReadAnswer(const FSCOMMAND* pFSCommand) override
    {
        DWORD dwStatus = pFSCommand->Header.dwStatus;
        if (dwStatus == FSSTATUS_SUCCESS)
        {
            DWORD dwCount = pFSCommand->Find.dwEntryCount;
            // The block has room for no more; whatever a client claims beyond it is not there.
            ASSERT_AS(dwCount <= FIND_BATCH_MAX, "dwCount <= FIND_BATCH_MAX");
            if (dwCount > FIND_BATCH_MAX)
                dwCount = FIND_BATCH_MAX;
            m_pHandle->ResetFindCursor();
            FSINFO* pBuffer = m_pHandle->GetFindBuffer();
            for (DWORD i = 0; i < dwCount; i++)
                CopyEntry(&pBuffer[i], &pFSCommand->Find.Entries[i]);
            m_pHandle->SetFindCount(dwCount);
            m_dwCount = dwCount;
        }
        else if (dwStatus == FSSTATUS_NOMOREFILES)
        {
            m_pHandle->ResetFindCursor();
            m_pHandle->SetFindCount(0);
        }
        // The client may replace the search's identity with any answer, a failed one included.
        m_pHandle->SetStateHandle(pFSCommand->Find.dwStateHandle);
    }

    DWORD GetCount() const { return m_dwCount; }

private:
    // An entry into the search's batch: its numbers, and its names up to their terminators
    // (an unterminated one to the end of its field). What lies beyond a terminator is never
    // read from the batch, and copying all of both fields took more than the rest of an entry's
    // way to the program.
    static void CopyEntry(FSINFO* pTo, const FSINFO* pFrom)
    {
        CopyName(pTo->wszLongName, pFrom->wszLongName, FSINFO_NAME_UNITS);
        CopyName(pTo->wszShortName, pFrom->wszShortName, FSINFO_SHORTNAME_UNITS);
        pTo->wIsDirectory = pFrom->wIsDirectory;
        pTo->wUnused = pFrom->wUnused;
        pTo->ftCreationTime[0] = pFrom->ftCreationTime[0];
        pTo->ftCreationTime[1] = pFrom->ftCreationTime[1];
        pTo->ftLastAccessTime[0] = pFrom->ftLastAccessTime[0];
        pTo->ftLastAccessTime[1] = pFrom->ftLastAccessTime[1];
        pTo->ftLastWriteTime[0] = pFrom->ftLastWriteTime[0];
        pTo->ftLastWriteTime[1] = pFrom->ftLastWriteTime[1];
        pTo->dwAttributes = pFrom->dwAttributes;
        pTo->dwSizeHigh = pFrom->dwSizeHigh;
        pTo->dwSizeLow = pFrom->dwSizeLow;
        pTo->dwUnused = pFrom->dwUnused;
    }
    static void CopyName(WCHAR* pwszTo, const WCHAR* pwszFrom, DWORD nUnits)
    {
        for (DWORD i = 0; i < nUnits; i++)
        {
            pwszTo[i] = pwszFrom[i];
            if (pwszFrom[i] == 0)
                break;
        }
    }

    CFileHandle* m_pHandle;
    PCWSTR m_wszPattern;
    BOOL m_bLongPath;
    BOOL m_bIsFirstRequest;
    DWORD m_dwCount;
};

} // namespace

BOOL W32IO::FindFirst(CFSRequest* pRequest, FSINFO** ppFindData, DWORD* pdwStatus,
                      BOOL bIsFirstRequest)
{
    CFileHandle* pHandle = pRequest->GetHandle();
    ASSERT(pHandle);
    if (!pHandle)
        return FALSE;

    // A find-next carries no pattern of its own: the search goes on with the one it was opened
    // with, which find-open kept in the handle.
    PCWSTR wszPattern =
        bIsFirstRequest ? RequestPathText(pRequest->GetRelativePath()) : pHandle->GetRelativePath();
    // A find-next carries no attributes of its own either: its batches keep the flag of the first.
    DWORD dwAttributes = bIsFirstRequest ? pRequest->GetAttributes() : pHandle->GetAttributes();
    BOOL bLongPath = (dwAttributes & FILE_FLAG_IS_LFN) != 0;
    CFindCommand command(pHandle, wszPattern, bLongPath, bIsFirstRequest);

    DWORD dwStatus = FSSTATUS_PENDING;
    if (!SendRequestCommand(pRequest, FSCMD_FIND, command, &dwStatus,
                            "Failed to call Quillbox to get file info.\n"))
        return FALSE;

    *pdwStatus = dwStatus;
    if (dwStatus == FSSTATUS_SUCCESS && ppFindData)
        *ppFindData = pHandle->GetFindBuffer();
    return dwStatus == FSSTATUS_SUCCESS || dwStatus == FSSTATUS_NOMOREFILES;
}

void W32IO::ConvertFindData(WIN32_FIND_DATAW* pFindData, const FSINFO* pFSInfo)
{
    pFindData->dwFileAttributes = pFSInfo->dwAttributes;
    pFindData->ftCreationTime[0] = pFSInfo->ftCreationTime[0];
    pFindData->ftCreationTime[1] = pFSInfo->ftCreationTime[1];
    pFindData->ftLastAccessTime[0] = pFSInfo->ftLastAccessTime[0];
    pFindData->ftLastAccessTime[1] = pFSInfo->ftLastAccessTime[1];
    pFindData->ftLastWriteTime[0] = pFSInfo->ftLastWriteTime[0];
    pFindData->ftLastWriteTime[1] = pFSInfo->ftLastWriteTime[1];
    pFindData->nFileSizeHigh = pFSInfo->dwSizeHigh;
    pFindData->nFileSizeLow = pFSInfo->dwSizeLow;
    KitCopyTextWithin(pFindData->cFileName, pFSInfo->wszLongName, FSINFO_NAME_UNITS);
    KitCopyTextWithin(pFindData->cAlternateFileName, pFSInfo->wszShortName, FSINFO_SHORTNAME_UNITS);
}

namespace
{

// The trace of an entry, line by line, as DebugPrint prints each line: its text cut at
// FIND_TRACE_LINE_CHARS characters, then "\n\r". Numbers are plain decimal, names are converted
// to code page 1252 as its %U conversion does, but into the line itself instead of a buffer taken
// from the heap for every name. Only a name can reach the end of a line (the longest line without
// one, five words of text and two numbers, is 49 characters), so only a name is measured.
class CFindTrace
{
public:
    explicit CFindTrace(char* pszText) : m_p(pszText), m_pLine(pszText) {}

    // A literal text; its length is known when compiled.
    template <unsigned N> void Text(const char (&szText)[N])
    {
        __builtin_memcpy(m_p, szText, N - 1);
        m_p += N - 1;
    }
    void Number(DWORD dwValue)
    {
        // The digits are counted first (from the value's bits, then one comparison), so that
        // they are filled from the end, two at a time, straight into the line.
        static const char s_szPairs[] = "00010203040506070809101112131415161718192021222324"
                                        "25262728293031323334353637383940414243444546474849"
                                        "50515253545556575859606162636465666768697071727374"
                                        "75767778798081828384858687888990919293949596979899";
        static const DWORD s_adwPowers[] = {1,      10,      100,      1000,      10000,
                                            100000, 1000000, 10000000, 100000000, 1000000000};
        DWORD dwAtLeastOne = dwValue | 1;
        unsigned nGuess = ((32 - __builtin_clz(dwAtLeastOne)) * 1233) >> 12;
        unsigned nDigits = nGuess + (dwAtLeastOne >= s_adwPowers[nGuess] ? 1 : 0);
        char* pEnd = m_p + nDigits;
        char* p = pEnd;
        while (dwValue >= 100)
        {
            DWORD dwPair = dwValue % 100;
            dwValue /= 100;
            p -= 2;
            __builtin_memcpy(p, &s_szPairs[2 * dwPair], 2);
        }
        if (dwValue >= 10)
            __builtin_memcpy(p - 2, &s_szPairs[2 * dwValue], 2);
        else
            p[-1] = (char) ('0' + dwValue);
        m_p = pEnd;
    }
    // Upper-case digits without leading zeros, as %lX gives them.
    void Hex(DWORD dwValue)
    {
        int nDigits = dwValue ? (32 - __builtin_clz(dwValue) + 3) / 4 : 1;
        for (int i = nDigits - 1; i >= 0; i--)
            *m_p++ = "0123456789ABCDEF"[(dwValue >> (4 * i)) & 15];
    }
    // A name read within its field of nUnits units.
    void Name(PCWSTR pwszName, DWORD nUnits)
    {
        DWORD nRoom = FIND_TRACE_LINE_CHARS - (DWORD) (m_p - m_pLine);
        // Code page 1252 keeps ASCII as it is, one byte a unit: those are copied, and the rest
        // from the first other unit on is converted. A unit (or a surrogate pair) becomes one
        // byte, in order, so converting into the room left gives exactly the part of the whole
        // conversion that the line keeps.
        DWORD i = 0;
        for (; i < nUnits && pwszName[i] && pwszName[i] < 0x80 && nRoom; i++, nRoom--)
            *m_p++ = (char) pwszName[i];
        if (i == nUnits || !pwszName[i] || !nRoom)
            return;
        DWORD nLength = i;
        while (nLength < nUnits && pwszName[nLength])
            nLength++;
        QWORD qResult = UniToBCS((PBYTE) m_p, pwszName + i, (nLength - i) * 2, nRoom, BCS_WANSI);
        m_p += (DWORD) (qResult & 0xFFFFFFFF);
    }
    void EndLine()
    {
        *m_p++ = '\n';
        *m_p++ = '\r';
        m_pLine = m_p;
    }
    // A line of a label and a 64-bit value as its high and low words: "label: H High, L Low".
    template <unsigned N> void HighLowLine(const char (&szLabel)[N], DWORD dwHigh, DWORD dwLow)
    {
        Text(szLabel);
        Number(dwHigh);
        Text(" High, ");
        Number(dwLow);
        Text(" Low");
        EndLine();
    }
    // The terminator, and where it is.
    char* End()
    {
        *m_p = 0;
        return m_p;
    }

private:
    char* m_p;
    char* m_pLine;
};

} // namespace

char* W32IO::FormatFindTrace(char* pszText, const WIN32_FIND_DATAW& findData)
{
    CFindTrace trace(pszText);
    trace.Text("\nFind attributes ");
    trace.Number(findData.dwFileAttributes);
    trace.EndLine();
    trace.HighLowLine("File Size: ", findData.nFileSizeHigh, findData.nFileSizeLow);
    trace.HighLowLine("Creation time: ", findData.ftCreationTime[1], findData.ftCreationTime[0]);
    trace.HighLowLine("Last access time: ", findData.ftLastAccessTime[1],
                      findData.ftLastAccessTime[0]);
    trace.HighLowLine("Last write time: ", findData.ftLastWriteTime[1],
                      findData.ftLastWriteTime[0]);
    trace.Text("Long filename: ");
    trace.Name(findData.cFileName, sizeof(findData.cFileName) / sizeof(WCHAR));
    trace.EndLine();
    trace.Text("Short filename: ");
    trace.Name(findData.cAlternateFileName, sizeof(findData.cAlternateFileName) / sizeof(WCHAR));
    trace.EndLine();
    return trace.End();
}

char* W32IO::FormatFindNextLine(char* pszLine, DWORD dwHandle, DWORD dwStateHandle)
{
    CFindTrace trace(pszLine);
    trace.Text("Processing FindNext on find context handle ");
    trace.Hex(dwHandle);
    trace.Text(" with state handle ");
    trace.Number(dwStateHandle);
    trace.Text("\n");
    trace.EndLine();
    return trace.End();
}

void W32IO::PrintFindData(const WIN32_FIND_DATAW& findData, PCSTR pszLead)
{
    // Every entry a program is handed prints these lines: made here and written in one piece
    // with the line before them, they cost a fraction of trips through the general formatter
    // and the console for each.
    char szText[FIND_NEXT_LINE_SIZE + FIND_TRACE_SIZE];
    char* p = szText;
    for (PCSTR pszFrom = pszLead; pszFrom && *pszFrom; pszFrom++)
        *p++ = *pszFrom;
    FormatFindTrace(p, findData);
    Out_Debug_String(szText);
}

namespace
{

// Hands the next entry of the search's batch to the caller; FALSE, with nothing written, when the
// batch holds none. Its trace goes out after the line at pszText, which ends at pszLeadEnd, in one
// piece (pszText has room for that line and the trace); without one, by itself.
BOOL ReturnNextFindData(CFSRequest* pRequest, CFileHandle* pHandle, char* pszText = NULL,
                        char* pszLeadEnd = NULL)
{
    FSINFO* pFSInfo = pHandle->GetNextFindData();
    if (!pFSInfo)
        return FALSE;
    WIN32_FIND_DATAW* pFindData = (WIN32_FIND_DATAW*) pRequest->GetIoreq()->ir_data;
    W32IO::ConvertFindData(pFindData, pFSInfo);
    if (pszText)
    {
        W32IO::FormatFindTrace(pszLeadEnd, *pFindData);
        Out_Debug_String(pszText);
    }
    else
        W32IO::PrintFindData(*pFindData, NULL);
    return TRUE;
}

// A search that found nothing is never handed to the program, which could then never close it:
// the client is told it has ended and the handle goes, whatever the client answers.
void DiscardSearch(W32IO* pMonitor, CFSRequest* pRequest, CFileHandle* pHandle)
{
    DWORD dwStatus = FSSTATUS_PENDING;
    if (!pMonitor->SendFindCloseCommand(pRequest->GetMonitoredInfo(), pHandle->GetStateHandle(),
                                        &dwStatus))
    {
        ASSERT(0);
        DebugPrint("Failed to call Quillbox to close a file.\n");
    }
    pRequest->GetIoreq()->ir_fh = 0;
    pMonitor->m_FileHandles.RemoveFileHandle(pHandle);
}

} // namespace

BOOL W32IO::ProcessFindOpen(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;
    DumpRequest(pRequest);

    pioreq pir = pRequest->GetIoreq();
    // Without a buffer the first entry would be lost, and the search with it.
    if (!pir->ir_data)
    {
        FAIL_REQUEST(pRequest, ERROR_INVALID_PARAMETER, "Find request without a find buffer.\n");
        return TRUE;
    }

    // The handle keeps the pattern for the follow-up batches.
    CFileHandle* pHandle = CreateRequestHandle(
        pRequest, FINDFIRSTHANDLE, FALSE, "Failed to create a Quillbox file find handle object!\n");
    if (!pHandle)
        return TRUE;
    pRequest->SetHandle(pHandle);
    pir->ir_fh = (DWORD) pHandle;

    FSINFO* pFindData = NULL;
    DWORD dwStatus = FSSTATUS_PENDING;
    if (!FindFirst(pRequest, &pFindData, &dwStatus, TRUE))
    {
        // A search in a folder that is not there says so, as it does in any other folder.
        FAIL_REQUEST(pRequest, ErrorFromStatus(dwStatus, ERROR_FILE_NOT_FOUND),
                     "Failed to execute the FindFirst operation.\n");
        pir->ir_fh = 0;
        m_FileHandles.RemoveFileHandle(pHandle);
        return TRUE;
    }

    if (dwStatus == FSSTATUS_SUCCESS)
    {
        DebugPrint("Processing FindFirst results on find context handle %lX with state handle %u\n",
                   (DWORD) pHandle, pHandle->GetStateHandle());
        if (ReturnNextFindData(pRequest, pHandle))
            return TRUE;
    }

    // Nothing matches: status 2, or a batch without entries.
    DiscardSearch(this, pRequest, pHandle);
    pRequest->SetError(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL W32IO::ProcessFindNext(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;

    pioreq pir = pRequest->GetIoreq();
    CFileHandle* pHandle =
        RequestHandle(pRequest, "Invalid file handle passed to Quillbox FindNext.\n");
    if (!pHandle)
        return FALSE;
    // An open file's handle has no batch, and its state handle must not be replaced by a search's.
    if (pHandle->GetHandleType() != FINDFIRSTHANDLE)
    {
        FAIL_REQUEST(pRequest, ERROR_INVALID_HANDLE,
                     "File handle %lX passed to Quillbox FindNext is not a find context.\n",
                     (DWORD) pHandle);
        return TRUE;
    }
    // Refused before an entry is taken, so that none is lost.
    if (!pir->ir_data)
    {
        FAIL_REQUEST(pRequest, ERROR_INVALID_PARAMETER, "Find request without a find buffer.\n");
        return TRUE;
    }

    // The line goes out with the entry's trace when the batch still holds one, and by itself
    // before the command that asks for the next batch.
    char szText[FIND_NEXT_LINE_SIZE + FIND_TRACE_SIZE];
    char* pszLeadEnd = FormatFindNextLine(szText, (DWORD) pHandle, pHandle->GetStateHandle());
    if (pHandle->GetFindCount() > (DWORD) pHandle->GetFindIndex() &&
        ReturnNextFindData(pRequest, pHandle, szText, pszLeadEnd))
        return TRUE;
    Out_Debug_String(szText);

    DWORD dwStatus = FSSTATUS_PENDING;
    if (!FindFirst(pRequest, NULL, &dwStatus, FALSE))
    {
        FAIL_REQUEST(pRequest, ERROR_FILE_NOT_FOUND,
                     "Failed to execute the FindFirst operation.\n");
        return TRUE;
    }
    // Status 2, or a batch without entries.
    if (dwStatus != FSSTATUS_SUCCESS || !ReturnNextFindData(pRequest, pHandle))
        pRequest->SetError(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL W32IO::DispatchFindNext(int nDrive, int nResFlags, pioreq pir)
{
    BOOL bClaimed = FALSE;
    CFileHandle* pHandle = LookUpDispatchedHandle(pir, &bClaimed);
    if (!pHandle)
        return FALSE;
    // A claimed search whose batch holds the next entry: answered at once, without a request
    // context, its lines written in one piece (the request's, the find-next's, the entry's).
    // Anything else (the next batch to ask for, a handle that is not a search's, no buffer, a path
    // unregistered since the open) takes the general way.
    FSINFO* pFSInfo = NULL;
    char szText[TRACE_LINE_SIZE + FIND_NEXT_LINE_SIZE + FIND_TRACE_SIZE];
    char* pszLeadEnd = NULL;
    if (bClaimed && pHandle->GetHandleType() == FINDFIRSTHANDLE && pir->ir_data &&
        pHandle->GetFindCount() > (DWORD) pHandle->GetFindIndex())
    {
        // The lines are made before the entry is taken: the state handle in the find-next's is
        // the one the search has before it.
        char* p = szText;
        for (PCSTR pszFrom = TraceLine(IFSFN_FINDNEXT, nDrive); *pszFrom; pszFrom++)
            *p++ = *pszFrom;
        pszLeadEnd = FormatFindNextLine(p, (DWORD) pHandle, pHandle->GetStateHandle());
        pFSInfo = pHandle->GetNextFindData();
    }
    if (!pFSInfo)
        return ServeWithHandle(nDrive, nResFlags, IFSFN_FINDNEXT, pir, pHandle);
    WIN32_FIND_DATAW* pFindData = (WIN32_FIND_DATAW*) pir->ir_data;
    ConvertFindData(pFindData, pFSInfo);
    FormatFindTrace(pszLeadEnd, *pFindData);
    Out_Debug_String(szText);
    pHandle->Release();
    return TRUE;
}

BOOL W32IO::ProcessFindClose(CFSRequest* pRequest)
{
    if (!ResolveRequest(pRequest))
        return FALSE;

    CFileHandle* pHandle =
        RequestHandle(pRequest, "Invalid file handle passed to Quillbox Close file.\n");
    if (!pHandle)
        return FALSE;
    // Ending a search on an open file's handle would drop the file without closing it.
    if (pHandle->GetHandleType() != FINDFIRSTHANDLE)
    {
        FAIL_REQUEST(pRequest, ERROR_INVALID_HANDLE,
                     "File handle %lX passed to Quillbox FindClose is not a find context.\n",
                     (DWORD) pHandle);
        return TRUE;
    }

    DebugPrint("Closing find context handle %lX and state %u\n", (DWORD) pHandle,
               pHandle->GetStateHandle());
    CloseFindContext(pRequest, pHandle);
    return TRUE;
}
