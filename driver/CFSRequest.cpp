// The request context: conversion of the request's parsed paths into full paths with their drive
// letter (through the Windows ANSI character set), the path relative to the monitored path, and
// the reference on the record the request resolved to. Not responsible for finding that record.
#include "CFSRequest.h"

#include "../platform/kit/debug.h"
#include "CDriveInfo.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

namespace
{

// Bytes the ANSI form of the elements from pPath's first one to its end takes: a separator and
// one byte per character for each element, as the Windows ANSI set has one byte per character (a
// surrogate pair is one character). The walk stays within the path's total length and ends where
// the conversion ends: at the zero word after the last element, or at a malformed length.
DWORD PathAnsiBytes(const ParsedPath* pPath)
{
    DWORD dwBytes = 0;
    const BYTE* pbEnd = (const BYTE*) IFSEndElement(pPath);
    const PathElement* pElement = IFSFirstElement(pPath);
    while ((const BYTE*) pElement + sizeof(WORD) <= pbEnd && pElement->pe_length >= sizeof(WORD) &&
           !(pElement->pe_length & 1))
    {
        const WCHAR* pwc = IFSElementText(pElement);
        DWORD nUnits = IFSElementUnits(pElement);
        dwBytes++;
        for (DWORD i = 0; i < nUnits; i++, dwBytes++)
            if (pwc[i] >= 0xD800 && pwc[i] < 0xDC00 && i + 1 < nUnits && pwc[i + 1] >= 0xDC00 &&
                pwc[i + 1] < 0xE000)
                i++;
        pElement = IFSNextElement(pElement);
    }
    return dwBytes;
}

} // namespace

CFSRequest::CFSRequest(int nDrive, int nResourceFlags, int nFunction, pioreq pir)
    : m_nDrive((DWORD) nDrive), m_nResourceFlags((DWORD) nResourceFlags),
      m_nFunction((DWORD) nFunction), m_pIoreq(pir), m_bPathConverted(FALSE),
      m_bRelativePathSet(FALSE), m_pMonitoredInfo(NULL), m_pHandle(NULL), m_bHandleLooked(FALSE),
      m_bPathTruncated(FALSE), m_bPath2Truncated(FALSE), m_bPathLost(FALSE), m_bPath2Lost(FALSE),
      m_bResolved(FALSE), m_bClaimed(FALSE), m_bAnswered(FALSE)
{
}

CFSRequest::~CFSRequest()
{
    SetHandle(NULL);
    SetMonitoredInfo(NULL);
}

CDriveInfo* CFSRequest::GetMonitoredInfo() const
{
    ASSERT(m_pMonitoredInfo);
    return m_pMonitoredInfo;
}

void CFSRequest::SetMonitoredInfo(CDriveInfo* pInfo)
{
    CDriveInfo* pPrevious = m_pMonitoredInfo;
    m_pMonitoredInfo = pInfo;
    if (pPrevious)
        pPrevious->Release();
}

CFileHandle* CFSRequest::GetHandle()
{
    if (!m_bHandleLooked)
    {
        m_bHandleLooked = TRUE;
        if (!m_pHandle && m_pIoreq->ir_fh != 0)
            m_pHandle = g_W32IO.m_FileHandles.Lookup(m_pIoreq->ir_fh);
    }
    return m_pHandle;
}

void CFSRequest::SetHandle(CFileHandle* pHandle)
{
    CFileHandle* pPrevious = m_pHandle;
    m_pHandle = pHandle;
    m_bHandleLooked = TRUE;
    if (pPrevious)
        pPrevious->Release();
}

void CFSRequest::ConvertPath(const ParsedPath* pPath, MyString& strTarget, BOOL* pbTruncated,
                             BOOL* pbLost)
{
    *pbTruncated = FALSE;
    *pbLost = FALSE;
    if (!pPath)
    {
        strTarget.Empty();
        return;
    }

    // Room for the drive prefix, the converted bytes and the terminator.
    char szBuffer[2 + REQUEST_PATH_ANSI_LIMIT + 1];
    DWORD nPrefix = 0;
    if (m_nDrive != REQUEST_DRIVE_NONE)
    {
        szBuffer[0] = (char) (m_nDrive + 64);
        szBuffer[1] = ':';
        nPrefix = 2;
    }

    QWORD qwResult = UniToBCSPath((PBYTE) szBuffer + nPrefix, IFSFirstElement(pPath),
                                  REQUEST_PATH_ANSI_LIMIT, BCS_WANSI);
    DWORD nConverted = (DWORD) qwResult;
    if (nConverted > REQUEST_PATH_ANSI_LIMIT)
        nConverted = REQUEST_PATH_ANSI_LIMIT;
    szBuffer[nPrefix + nConverted] = 0;

    // A path cut at the limit would name another item than the one asked for.
    *pbTruncated = PathAnsiBytes(pPath) > nConverted;

    MyString::ConvertANSIToUnicode(szBuffer, strTarget);
    // A non-empty text that comes back empty was refused memory on its way.
    *pbLost = szBuffer[0] != 0 && strTarget.GetLength() == 0;
}

const MyString& CFSRequest::GetPath(BOOL bFirstPath)
{
    if (bFirstPath)
    {
        if (!m_bPathConverted)
        {
            ConvertPath(m_pIoreq->ir_ppath, m_strPath, &m_bPathTruncated, &m_bPathLost);
            m_bPathConverted = TRUE;
        }
        return m_strPath;
    }

    ConvertPath((const ParsedPath*) m_pIoreq->ir_aux1, m_strPath2, &m_bPath2Truncated,
                &m_bPath2Lost);
    return m_strPath2;
}

void CFSRequest::CutMonitoredPath(const MyString& strFullPath)
{
    DWORD nMonitored = GetMonitoredInfo() ? GetMonitoredInfo()->GetMonitorPath().GetLength() : 0;
    // Positions count from 1: skip the monitored path and the separator behind it.
    DWORD nFirst = nMonitored + 2;
    if (strFullPath.GetLength() < nFirst)
        m_strRelativePath.Empty();
    else
        m_strRelativePath = strFullPath.Mid(nFirst);
}

const MyString& CFSRequest::GetRelativePath()
{
    if (m_bRelativePathSet)
        return m_strRelativePath;

    CutMonitoredPath(GetPath(TRUE));

    CFileHandle* pHandle = GetHandle();
    if (pHandle)
    {
        BOOL bCopied = pHandle->SetRelativePath(RequestPathText(m_strRelativePath));
        ASSERT(bCopied);
    }
    m_bRelativePathSet = TRUE;
    return m_strRelativePath;
}

const MyString& CFSRequest::GetRelativePath2()
{
    CutMonitoredPath(GetPath(FALSE));
    return m_strRelativePath;
}
