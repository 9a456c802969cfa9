// The path string: its two forms, buffer management on the ring-0 heap, assignment, the two
// comparisons that match monitored paths, the 1-based substring and the character-set conversions.
// Not responsible for locking (one thread at a time) or for case folding (paths arrive
// upper-cased).
#include "MyString.h"

#include "../platform/ifs.h"
#include "../platform/kit/bytes.h"
#include "../platform/kit/debug.h"
#include "../platform/kit/kitnew.h"
#include "../platform/vmm.h"

KIT_UNIT(".\\MyString");

MyString::MyString(const MyString& other)
    : m_lpBuffer(NULL), m_dwBufferLength(0), m_bIsUnicode(FALSE)
{
    *this = other;
}

BOOL MyString::Allocate(DWORD dwLength)
{
    ASSERT(dwLength);
    Free();
    if (dwLength == 0)
        return FALSE;

    m_lpBuffer = _HeapAllocate(dwLength, HEAPZEROINIT | HEAPLOCKEDIFDP);
    ASSERT(m_lpBuffer);
    m_dwBufferLength = m_lpBuffer ? dwLength : 0;
    return m_lpBuffer != NULL;
}

void MyString::Free()
{
    if (!m_lpBuffer)
        return;
    ASSERT(m_dwBufferLength);
    _HeapFree(m_lpBuffer, 0);
    m_lpBuffer = NULL;
    m_dwBufferLength = 0;
}

BOOL MyString::AssignText(const void* pText, DWORD cbText, DWORD cbBuffer)
{
    // The copy is built before the old buffer goes, so a string may be assigned a text that lies
    // in its own buffer. The zero fill supplies the terminator.
    MyString strNew;
    BOOL bResult = strNew.Allocate(cbBuffer);
    if (bResult)
        KitCopyBytes(strNew.m_lpBuffer, pText, cbText);
    Free();
    if (bResult)
    {
        m_lpBuffer = strNew.m_lpBuffer;
        m_dwBufferLength = strNew.m_dwBufferLength;
        strNew.m_lpBuffer = NULL;
        strNew.m_dwBufferLength = 0;
    }
    else
        ASSERT(0);
    return bResult;
}

const MyString& MyString::operator=(PCSTR szText)
{
    if (!szText || !*szText)
        Empty();
    else
    {
        DWORD nBytes = KitTextLength(szText);
        AssignText(szText, nBytes, nBytes + 1);
    }
    m_bIsUnicode = FALSE;
    return *this;
}

const MyString& MyString::operator=(PCWSTR wszText)
{
    if (!wszText)
    {
        Empty();
        m_bIsUnicode = FALSE;
    }
    else
    {
        DWORD nUnits = KitTextLength(wszText);
        AssignText(wszText, 2 * nUnits, 2 * nUnits + 2);
        m_bIsUnicode = TRUE;
    }
    return *this;
}

const MyString& MyString::operator=(const MyString& other)
{
    if (this == &other)
        return *this;

    // A buffer sized by Allocate need not hold a terminator where its form expects one: only
    // what lies inside it is read, up to the first 0.
    if (!other.m_lpBuffer)
        *this = (PCSTR) NULL;
    else if (other.m_bIsUnicode)
    {
        PCWSTR pwsz = (PCWSTR) other.m_lpBuffer;
        DWORD nMaxUnits = other.m_dwBufferLength / 2;
        DWORD nUnits = 0;
        while (nUnits < nMaxUnits && pwsz[nUnits])
            nUnits++;
        AssignText(pwsz, 2 * nUnits, 2 * nUnits + 2);
        m_bIsUnicode = TRUE;
    }
    else
    {
        PCSTR psz = (PCSTR) other.m_lpBuffer;
        DWORD nBytes = 0;
        while (nBytes < other.m_dwBufferLength && psz[nBytes])
            nBytes++;
        if (nBytes == 0)
            Empty();
        else
            AssignText(psz, nBytes, nBytes + 1);
        m_bIsUnicode = FALSE;
    }
    return *this;
}

PCSTR MyString::GetANSI() const
{
    ASSERT(!m_bIsUnicode);
    return (PCSTR) m_lpBuffer;
}

PCWSTR MyString::GetUnicode() const
{
    ASSERT(m_bIsUnicode);
    return (PCWSTR) m_lpBuffer;
}

DWORD MyString::GetLength() const
{
    if (m_dwBufferLength == 0)
        return 0;
    return m_bIsUnicode ? (m_dwBufferLength - 1) / 2 : m_dwBufferLength - 1;
}

int MyString::Compare(PCWSTR lpsz) const
{
    ASSERT(m_bIsUnicode);
    ASSERT(lpsz);
    if (!lpsz)
        return 1;

    DWORD nUnits = KitTextLength(lpsz);
    // An ANSI buffer can be shorter than the bytes a Unicode text of that length occupies.
    if (nUnits != GetLength() || 2 * nUnits > m_dwBufferLength)
        return 1;
    return KitEqualBytes(lpsz, m_lpBuffer, 2 * nUnits) ? 0 : 1;
}

BOOL MyString::IsPrefixOf(PCWSTR lpsz) const
{
    ASSERT(lpsz);
    if (!lpsz)
        return FALSE;

    // Unsigned on purpose: a string without a buffer gives 0xFFFFFFFE and so begins no text, the
    // empty Unicode text gives 0 and so begins every text.
    DWORD cbPrefix = m_dwBufferLength - 2;
    if (2 * KitTextLength(lpsz) < cbPrefix)
        return FALSE;
    return KitEqualBytes(lpsz, m_lpBuffer, cbPrefix);
}

MyString MyString::Mid(DWORD nFirst, DWORD nCount) const
{
    ASSERT(nFirst < m_dwBufferLength);

    MyString strResult;
    BOOL bEmpty =
        nFirst == 0 || (m_bIsUnicode ? 2 * nFirst >= m_dwBufferLength : nFirst >= m_dwBufferLength);
    if (!bEmpty)
    {
        DWORD nLeft = GetLength() - nFirst + 1;
        if (nCount > nLeft)
            nCount = nLeft;

        // A Unicode buffer of odd size ends in a lone byte: the copy gets a whole last unit, so
        // the piece's terminator always falls within it.
        DWORD cbTemp = m_dwBufferLength;
        if (m_bIsUnicode && (cbTemp & 1))
            cbTemp++;
        BYTE* lpTempBuffer = (BYTE*) KitNew(cbTemp);
        ASSERT(lpTempBuffer);
        if (lpTempBuffer)
        {
            KitCopyBytes(lpTempBuffer, m_lpBuffer, m_dwBufferLength);
            if (cbTemp > m_dwBufferLength)
                lpTempBuffer[m_dwBufferLength] = 0;
            if (m_bIsUnicode)
            {
                WCHAR* pwszPiece = (WCHAR*) lpTempBuffer + (nFirst - 1);
                pwszPiece[nCount] = 0;
                strResult = (PCWSTR) pwszPiece;
            }
            else
            {
                char* pszPiece = (char*) lpTempBuffer + (nFirst - 1);
                pszPiece[nCount] = 0;
                strResult = (PCSTR) pszPiece;
            }
            KitDelete(lpTempBuffer);
        }
    }
    return strResult;
}

MyString MyString::Mid(DWORD nFirst) const
{
    ASSERT(nFirst < m_dwBufferLength);
    // Past the end the result is empty; going through the other Mid would report the check twice.
    if (nFirst >= m_dwBufferLength)
        return MyString();
    return Mid(nFirst, GetLength() + 1 - nFirst);
}

void MyString::ConvertUnicodeToANSI(PCWSTR wszUnicode, MyString& strTarget)
{
    ASSERT(wszUnicode);
    if (!wszUnicode)
    {
        strTarget = (PCSTR) NULL;
        return;
    }

    DWORD nUnits = KitTextLength(wszUnicode);
    DWORD dwNewLength = nUnits + 1;
    ASSERT(dwNewLength != 0);
    BYTE* pBuffer = dwNewLength ? (BYTE*) KitNew(dwNewLength) : NULL;
    if (pBuffer)
    {
        // The zero fill supplies the terminator; the service writes at most nUnits bytes.
        KitZeroBytes(pBuffer, dwNewLength);
        UniToBCS(pBuffer, wszUnicode, 2 * nUnits, nUnits, BCS_WANSI);
        strTarget = (PCSTR) pBuffer;
        KitDelete(pBuffer);
    }
    else
        strTarget = (PCSTR) NULL;
}

void MyString::ConvertANSIToUnicode(PCSTR szANSI, MyString& strTarget)
{
    ASSERT(szANSI);
    if (!szANSI)
    {
        strTarget.Free();
        strTarget.m_bIsUnicode = TRUE;
        return;
    }

    DWORD nBytes = KitTextLength(szANSI);
    DWORD dwNewLength = 2 * nBytes + 2;
    ASSERT(dwNewLength != 0);
    WCHAR* pBuffer = dwNewLength ? (WCHAR*) KitNew(dwNewLength) : NULL;
    ASSERT(pBuffer);
    if (pBuffer)
    {
        // Each Windows ANSI byte gives one unit, so nBytes units fit before the terminator.
        KitZeroBytes(pBuffer, dwNewLength);
        BCSToUni(pBuffer, (const BYTE*) szANSI, nBytes, BCS_WANSI);
        strTarget = (PCWSTR) pBuffer;
        KitDelete(pBuffer);
    }
    else
    {
        strTarget.Free();
        strTarget.m_bIsUnicode = TRUE;
    }
}
