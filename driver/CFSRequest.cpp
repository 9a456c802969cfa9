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

// Bytes the ANSI form of one element takes: one per character, as the Windows ANSI set has one
// byte per character (a surrogate pair is one character).
DWORD ElementAnsiBytes(const PathElement* pElement)
{
    const WCHAR* pwc = IFSElementText(pElement);
    DWORD nUnits = IFSElementUnits(pElement);
    DWORD dwBytes = 0;
    for (DWORD i = 0; i < nUnits; i++, dwBytes++)
        if (pwc[i] >= 0xD800 && pwc[i] < 0xDC00 && i + 1 < nUnits && pwc[i + 1] >= 0xDC00 &&
            pwc[i + 1] < 0xE000)
            i++;
    return dwBytes;
}

// The walk over a path's elements that the conversion makes: it stays within the path's total
// length and ends where the conversion ends, at the zero word after the last element or at a
// malformed length.
BOOL IsConvertedElement(const ParsedPath* pPath, const PathElement* pElement)
{
    const BYTE* pbEnd = (const BYTE*) IFSEndElement(pPath);
    return (const BYTE*) pElement + sizeof(WORD) <= pbEnd && pElement->pe_length >= sizeof(WORD) &&
           !(pElement->pe_length & 1);
}

// Bytes the ANSI form of the elements from pPath's first one to its end takes, a separator and
// the characters of each.
DWORD PathAnsiBytes(const ParsedPath* pPath)
{
    DWORD dwBytes = 0;
    for (const PathElement* pElement = IFSFirstElement(pPath); IsConvertedElement(pPath, pElement);
         pElement = IFSNextElement(pElement))
        dwBytes += 1 + ElementAnsiBytes(pElement);
    return dwBytes;
}

// The position of the separator before the first element holding a character without an ANSI
// form, counted from nPrefix; the conversion of the whole path says only that there is one.
DWORD FirstUnmappableElement(const ParsedPath* pPath, DWORD nPrefix)
{
    DWORD nAt = nPrefix;
    BYTE abScratch[REQUEST_PATH_ANSI_LIMIT + 2];
    for (const PathElement* pElement = IFSFirstElement(pPath); IsConvertedElement(pPath, pElement);
         pElement = IFSNextElement(pElement))
    {
        QWORD qwResult =
            UniToBCS(abScratch, IFSElementText(pElement), IFSElementUnits(pElement) * sizeof(WCHAR),
                     sizeof(abScratch), BCS_WANSI);
        if ((DWORD) (qwResult >> 32) & MAPPING_UNMAPPABLE)
            break;
        nAt += 1 + ElementAnsiBytes(pElement);
    }
    return nAt;
}

// TRUE when the two texts are the same but for case (the second is upper case already).
BOOL SameButForCase(const MyString& strSpelled, const MyString& strUpper)
{
    DWORD nLength = strSpelled.GetLength();
    if (nLength != strUpper.GetLength())
        return FALSE;
    WCHAR wszUpper[2 + REQUEST_PATH_ANSI_LIMIT + 1];
    if (nLength >= sizeof(wszUpper) / sizeof(WCHAR))
        return FALSE;
    UniToUpper(wszUpper, strSpelled.GetUnicode(), nLength * sizeof(WCHAR));
    PCWSTR wszOther = strUpper.GetUnicode();
    for (DWORD i = 0; i < nLength; i++)
        if (wszUpper[i] != wszOther[i])
            return FALSE;
    return TRUE;
}

} // namespace

void CFSRequest::ReleaseMonitoredInfo()
{
    CDriveInfo* pInfo = m_pMonitoredInfo;
    m_pMonitoredInfo = NULL;
    pInfo->Release();
}

CDriveInfo* CFSRequest::GetMonitoredInfo() const
{
    ASSERT(m_pMonitoredInfo);
    return m_pMonitoredInfo;
}

void CFSRequest::SetMonitoredInfo(CDriveInfo* pInfo)
{
    CDriveInfo* pPrevious = m_bMonitoredInfoBorrowed ? NULL : m_pMonitoredInfo;
    m_pMonitoredInfo = pInfo;
    m_bMonitoredInfoBorrowed = FALSE;
    if (pPrevious)
        pPrevious->Release();
}

CFileHandle* CFSRequest::LookUpHandle()
{
    m_bHandleLooked = TRUE;
    if (!m_pHandle && m_pIoreq->ir_fh != 0)
        m_pHandle = g_W32IO.m_FileHandles.Lookup(m_pIoreq->ir_fh);
    return m_pHandle;
}

void CFSRequest::SetHandle(CFileHandle* pHandle)
{
    // A record borrowed from the handle given up becomes the request's own.
    if (m_bMonitoredInfoBorrowed && pHandle != m_pHandle)
    {
        m_pMonitoredInfo->AddRef();
        m_bMonitoredInfoBorrowed = FALSE;
    }
    CFileHandle* pPrevious = m_pHandle;
    m_pHandle = pHandle;
    m_bHandleLooked = TRUE;
    if (pPrevious)
        pPrevious->Release();
}

void CFSRequest::ConvertPath(const ParsedPath* pPath, MyString& strTarget,
                             PATH_CONVERSION* pConversion)
{
    pConversion->bTruncated = FALSE;
    pConversion->bLost = FALSE;
    pConversion->bUnmappable = FALSE;
    pConversion->nUnmappableAt = 0;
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
    pConversion->bTruncated = PathAnsiBytes(pPath) > nConverted;
    // So would one whose character became "_": two such names would be one item.
    pConversion->bUnmappable = ((DWORD) (qwResult >> 32) & MAPPING_UNMAPPABLE) != 0;
    if (pConversion->bUnmappable)
        pConversion->nUnmappableAt = FirstUnmappableElement(pPath, nPrefix);

    MyString::ConvertANSIToUnicode(szBuffer, strTarget);
    // A non-empty text that comes back empty was refused memory on its way.
    pConversion->bLost = szBuffer[0] != 0 && strTarget.GetLength() == 0;
}

const MyString& CFSRequest::GetPath(BOOL bFirstPath)
{
    PATH_CONVERSION conversion;
    if (bFirstPath)
    {
        if (!m_bPathConverted)
        {
            ConvertPath(m_pIoreq->ir_ppath, m_strPath, &conversion);
            m_bPathTruncated = conversion.bTruncated;
            m_bPathLost = conversion.bLost;
            m_bPathUnmappable = conversion.bUnmappable;
            m_nUnmappableAt = conversion.nUnmappableAt;
            m_bPathConverted = TRUE;
        }
        return m_strPath;
    }

    ConvertPath((const ParsedPath*) m_pIoreq->ir_aux1, m_strPath2, &conversion);
    m_bPath2Truncated = conversion.bTruncated;
    m_bPath2Lost = conversion.bLost;
    m_bPath2Unmappable = conversion.bUnmappable;
    m_nUnmappable2At = conversion.nUnmappableAt;
    return m_strPath2;
}

BOOL CFSRequest::CutMonitoredPath(const MyString& strFullPath, MyString& strTarget)
{
    DWORD nMonitored = GetMonitoredInfo() ? GetMonitoredInfo()->GetMonitorPath().GetLength() : 0;
    // Positions count from 1: skip the monitored path and the separator behind it.
    DWORD nFirst = nMonitored + 2;
    if (strFullPath.GetLength() < nFirst)
    {
        strTarget.Empty();
        return TRUE;
    }
    // The tail is taken in place: one copy, where a piece by Mid is made twice and then copied.
    if (strFullPath.IsUnicode())
        strTarget = strFullPath.GetUnicode() + (nFirst - 1);
    else
        strTarget = strFullPath.Mid(nFirst);
    // Shorter than the part behind the folder: the heap refused the piece on its way, and an empty
    // or cut path would name the folder itself, or another item.
    return strTarget.GetLength() == strFullPath.GetLength() + 1 - nFirst;
}

const MyString& CFSRequest::GetRelativePath()
{
    if (m_bRelativePathSet)
        return m_strRelativePath;

    m_bRelativePathLost = !CutMonitoredPath(GetPath(TRUE), m_strRelativePath) || m_bPathLost;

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
    // The second path is converted afresh on every call, so it can be lost on this very one.
    m_bRelativePathLost = !CutMonitoredPath(GetPath(FALSE), m_strRelativePath) || m_bPath2Lost;
    return m_strRelativePath;
}

BOOL CFSRequest::GetSpelledRelativePath(BOOL bFirstPath, MyString& strTarget)
{
    const MyString& strParsed = bFirstPath ? GetPath(TRUE) : m_strPath2;
    const IFS_CASE_PATHS* pCase = (const IFS_CASE_PATHS*) m_pIoreq->ir_aux3;
    const ParsedPath* pSpelled = pCase ? (bFirstPath ? pCase->cp_source : pCase->cp_target) : NULL;
    MyString strSpelled;
    if (pSpelled)
    {
        PATH_CONVERSION conversion;
        ConvertPath(pSpelled, strSpelled, &conversion);
        if (conversion.bLost)
            return FALSE;
        // A record that names another item than the parsed path is not used.
        if (conversion.bTruncated || !SameButForCase(strSpelled, strParsed))
            strSpelled.Empty();
    }
    const MyString& strFull = strSpelled.GetLength() ? strSpelled : strParsed;
    return CutMonitoredPath(strFull, strTarget);
}
