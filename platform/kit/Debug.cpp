// The kit's debug output: DebugStream, DebugPrint with its own formatter (no C library),
// DebugMessage and the assertion report. Everything ends up in Out_Debug_String.
#include "debug.h"

#include "../ifs.h"
#include "../vmm.h"

#include <stdarg.h>

CDebugStream DebugStream;

static const char s_szHexLower[] = "0123456789abcdef";
static const char s_szHexUpper[] = "0123456789ABCDEF";

CDebugStream& CDebugStream::operator<<(PCSTR pszText)
{
    if (pszText)
        Out_Debug_String(pszText);
    return *this;
}

CDebugStream& CDebugStream::operator<<(WORD wNumber)
{
    char szDigits[5];
    for (int i = 3; i >= 0; i--)
    {
        szDigits[i] = s_szHexLower[wNumber & 0xF];
        wNumber = (WORD) (wNumber >> 4);
    }
    szDigits[4] = 0;
    Out_Debug_String(szDigits);
    return *this;
}

namespace
{

unsigned StringLength(PCSTR psz)
{
    unsigned n = 0;
    while (psz[n])
        n++;
    return n;
}

// Fills a fixed buffer; what does not fit is dropped. Every trace line of a served request is
// formatted here, so text is copied in runs and numbers are converted without division by a
// variable base.
class CFormatBuffer
{
public:
    enum
    {
        CAPACITY = 127
    };
    CFormatBuffer() : m_nLength(0) { m_szText[0] = 0; }
    void Put(char c)
    {
        if (m_nLength < CAPACITY)
            m_szText[m_nLength++] = c;
    }
    void Put(PCSTR psz, unsigned nCount)
    {
        unsigned nRoom = CAPACITY - m_nLength;
        if (nCount > nRoom)
            nCount = nRoom;
        __builtin_memcpy(m_szText + m_nLength, psz, nCount);
        m_nLength += nCount;
    }
    void PutRepeated(char c, unsigned nCount)
    {
        unsigned nRoom = CAPACITY - m_nLength;
        if (nCount > nRoom)
            nCount = nRoom;
        for (unsigned i = 0; i < nCount; i++)
            m_szText[m_nLength + i] = c;
        m_nLength += nCount;
    }
    void PutText(PCSTR psz) { Put(psz, StringLength(psz)); }
    // Copies the text up to the next conversion (or the end) and returns where it stopped; once
    // the buffer is full nothing more can show, and the rest of the text is not looked at. The
    // text is looked at a word at a time: an aligned word never reaches into the next page, so
    // reading the bytes behind the terminator within it is harmless (and unchecked by the
    // address sanitizer, which would count them as past the text).
    __attribute__((no_sanitize_address)) PCSTR PutUpToConversion(PCSTR psz)
    {
        unsigned n = m_nLength;
        char c;
        while (((DWORD) psz & 3) != 0 && n < CAPACITY && (c = *psz) != 0 && c != '%')
        {
            m_szText[n++] = c;
            psz++;
        }
        if (((DWORD) psz & 3) == 0)
            while (n + 4 <= CAPACITY)
            {
                DWORD dwWord;
                __builtin_memcpy(&dwWord, psz, 4);
                DWORD dwPercent = dwWord ^ 0x25252525;
                // A byte of 0 in either word (a terminator, or a '%') ends the run of whole words.
                if (((dwWord - 0x01010101) & ~dwWord & 0x80808080) |
                    ((dwPercent - 0x01010101) & ~dwPercent & 0x80808080))
                    break;
                __builtin_memcpy(m_szText + n, &dwWord, 4);
                n += 4;
                psz += 4;
            }
        while (n < CAPACITY && (c = *psz) != 0 && c != '%')
        {
            m_szText[n++] = c;
            psz++;
        }
        m_nLength = n;
        return n < CAPACITY ? psz : "";
    }
    BOOL IsFull() const { return m_nLength >= CAPACITY; }
    // The formatted text followed by the line end, which never counts against the capacity.
    PCSTR Line()
    {
        m_szText[m_nLength] = '\n';
        m_szText[m_nLength + 1] = '\r';
        m_szText[m_nLength + 2] = 0;
        return m_szText;
    }

private:
    char m_szText[CAPACITY + 3];
    unsigned m_nLength;
};

struct FORMAT_SPEC
{
    BOOL bLeft;
    BOOL bPlus;
    BOOL bSpace;
    BOOL bAlternate;
    BOOL bZero;
    int nWidth;
    int nPrecision; // -1 when none was given
};

void PutPadded(CFormatBuffer& out, const FORMAT_SPEC& field, PCSTR pszPrefix, PCSTR pszBody,
               unsigned nBody, BOOL bNumeric)
{
    unsigned nPrefix = StringLength(pszPrefix);
    unsigned nZeros = 0;
    if (bNumeric && field.nPrecision >= 0 && (unsigned) field.nPrecision > nBody)
        nZeros = (unsigned) field.nPrecision - nBody;
    unsigned nTotal = nPrefix + nZeros + nBody;
    unsigned nPad =
        field.nWidth > 0 && (unsigned) field.nWidth > nTotal ? field.nWidth - nTotal : 0;
    BOOL bZeroPad = bNumeric && field.bZero && !field.bLeft && field.nPrecision < 0;
    if (!field.bLeft && !bZeroPad)
        out.PutRepeated(' ', nPad);
    out.Put(pszPrefix, nPrefix);
    if (bZeroPad)
        nZeros += nPad;
    out.PutRepeated('0', nZeros);
    out.Put(pszBody, nBody);
    if (field.bLeft)
        out.PutRepeated(' ', nPad);
}

void PutNumber(CFormatBuffer& out, const FORMAT_SPEC& field, DWORD dwValue, BOOL bSigned,
               unsigned nBase, BOOL bUpper)
{
    BOOL bNegative = bSigned && (LONG) dwValue < 0;
    // Negated as unsigned: the most negative value has no positive counterpart as a LONG.
    DWORD dwMagnitude = bNegative ? 0u - dwValue : dwValue;
    const char* pszSet = bUpper ? s_szHexUpper : s_szHexLower;
    // Filled from the end, so the digits come out in their order without a second pass.
    char szDigits[12];
    unsigned nFirst = sizeof(szDigits);
    if (nBase == 16)
        do
        {
            szDigits[--nFirst] = pszSet[dwMagnitude & 0xF];
            dwMagnitude >>= 4;
        } while (dwMagnitude);
    else
        do
        {
            szDigits[--nFirst] = (char) ('0' + dwMagnitude % 10);
            dwMagnitude /= 10;
        } while (dwMagnitude);
    unsigned n = sizeof(szDigits) - nFirst;
    if (field.nPrecision == 0 && dwValue == 0)
        n = 0;
    PCSTR pszPrefix = "";
    if (bSigned)
        pszPrefix = bNegative ? "-" : field.bPlus ? "+" : field.bSpace ? " " : "";
    else if (field.bAlternate && nBase == 16 && dwValue != 0)
        pszPrefix = bUpper ? "0X" : "0x";
    PutPadded(out, field, pszPrefix, szDigits + sizeof(szDigits) - n, n, TRUE);
}

void PutUnicode(CFormatBuffer& out, const FORMAT_SPEC& field, PCWSTR pwsz)
{
    if (!pwsz)
    {
        PutPadded(out, field, "", "(null)", 6, FALSE);
        return;
    }
    unsigned nUnits = 0;
    while (pwsz[nUnits])
        nUnits++;
    BYTE* pTemp = (BYTE*) _HeapAllocate(nUnits + 1, HEAPZEROINIT);
    if (!pTemp)
        return;
    QWORD qResult = UniToBCS(pTemp, pwsz, nUnits * 2, nUnits, BCS_WANSI);
    unsigned nBytes = (unsigned) (qResult & 0xFFFFFFFF);
    if (field.nPrecision >= 0 && (unsigned) field.nPrecision < nBytes)
        nBytes = (unsigned) field.nPrecision;
    PutPadded(out, field, "", (PCSTR) pTemp, nBytes, FALSE);
    _HeapFree(pTemp, 0);
}

// The digits of a number without sign, prefix or padding.
void PutPlainNumber(CFormatBuffer& out, DWORD dwValue, unsigned nBase, BOOL bUpper)
{
    const char* pszSet = bUpper ? s_szHexUpper : s_szHexLower;
    char szDigits[10];
    unsigned nFirst = sizeof(szDigits);
    if (nBase == 16)
        do
        {
            szDigits[--nFirst] = pszSet[dwValue & 0xF];
            dwValue >>= 4;
        } while (dwValue);
    else
        do
        {
            szDigits[--nFirst] = (char) ('0' + dwValue % 10);
            dwValue /= 10;
        } while (dwValue);
    out.Put(szDigits + nFirst, sizeof(szDigits) - nFirst);
}

// A conversion without flags, width or precision, as nearly every trace line has: written
// directly. FALSE for any other letter.
BOOL PutPlainConversion(CFormatBuffer& out, char cConversion, va_list* pArgs)
{
    switch (cConversion)
    {
    case 'd':
    {
        LONG lValue = va_arg(*pArgs, int);
        if (lValue < 0)
            out.Put('-');
        // Negated as unsigned: the most negative value has no positive counterpart as a LONG.
        PutPlainNumber(out, lValue < 0 ? 0u - (DWORD) lValue : (DWORD) lValue, 10, FALSE);
        return TRUE;
    }
    case 'u':
        PutPlainNumber(out, (DWORD) va_arg(*pArgs, unsigned), 10, FALSE);
        return TRUE;
    case 'x':
        PutPlainNumber(out, (DWORD) va_arg(*pArgs, unsigned), 16, FALSE);
        return TRUE;
    case 'X':
        PutPlainNumber(out, (DWORD) va_arg(*pArgs, unsigned), 16, TRUE);
        return TRUE;
    case 'c':
        out.Put((char) va_arg(*pArgs, int));
        return TRUE;
    case 's':
    {
        PCSTR psz = va_arg(*pArgs, PCSTR);
        out.PutText(psz ? psz : "(null)");
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// A conversion with its field (flags, width, precision).
void PutFieldConversion(CFormatBuffer& out, const FORMAT_SPEC& field, char cConversion,
                        va_list* pArgs)
{
    switch (cConversion)
    {
    case 'd':
        PutNumber(out, field, (DWORD) va_arg(*pArgs, int), TRUE, 10, FALSE);
        break;
    case 'u':
        PutNumber(out, field, (DWORD) va_arg(*pArgs, unsigned), FALSE, 10, FALSE);
        break;
    case 'x':
        PutNumber(out, field, (DWORD) va_arg(*pArgs, unsigned), FALSE, 16, FALSE);
        break;
    case 'X':
        PutNumber(out, field, (DWORD) va_arg(*pArgs, unsigned), FALSE, 16, TRUE);
        break;
    case 'c':
    {
        char c = (char) va_arg(*pArgs, int);
        PutPadded(out, field, "", &c, 1, FALSE);
        break;
    }
    case 's':
    {
        PCSTR psz = va_arg(*pArgs, PCSTR);
        if (!psz)
            psz = "(null)";
        unsigned n = StringLength(psz);
        if (field.nPrecision >= 0 && (unsigned) field.nPrecision < n)
            n = (unsigned) field.nPrecision;
        PutPadded(out, field, "", psz, n, FALSE);
        break;
    }
    case 'U':
        PutUnicode(out, field, va_arg(*pArgs, PCWSTR));
        break;
    default:
        break;
    }
}

// TRUE for the characters that begin flags, a width or a precision.
BOOL IsFieldCharacter(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '*' || c == '.' ||
           (c >= '0' && c <= '9');
}

void Format(CFormatBuffer& out, PCSTR pszFormat, va_list args)
{
    for (PCSTR p = pszFormat; *p; p++)
    {
        if (*p != '%')
        {
            // The text up to the next conversion, in one run.
            p = out.PutUpToConversion(p);
            if (*p == 0)
                break;
        }
        p++;
        if (*p == 0)
            break;
        if (*p == '%')
        {
            out.Put('%');
            continue;
        }
        if (!IsFieldCharacter(*p))
        {
            PCSTR pLetter = p;
            while (*pLetter == 'h' || *pLetter == 'l')
                pLetter++;
            if (PutPlainConversion(out, *pLetter, &args))
            {
                p = pLetter;
                continue;
            }
        }
        FORMAT_SPEC field = {FALSE, FALSE, FALSE, FALSE, FALSE, 0, -1};
        for (;; p++)
        {
            if (*p == '-')
                field.bLeft = TRUE;
            else if (*p == '+')
                field.bPlus = TRUE;
            else if (*p == ' ')
                field.bSpace = TRUE;
            else if (*p == '#')
                field.bAlternate = TRUE;
            else if (*p == '0')
                field.bZero = TRUE;
            else
                break;
        }
        if (*p == '*')
        {
            field.nWidth = va_arg(args, int);
            if (field.nWidth < 0)
            {
                field.bLeft = TRUE;
                field.nWidth = -field.nWidth;
            }
            p++;
        }
        else
            while (*p >= '0' && *p <= '9')
                field.nWidth = field.nWidth * 10 + (*p++ - '0');
        if (*p == '.')
        {
            p++;
            field.nPrecision = 0;
            if (*p == '*')
            {
                field.nPrecision = va_arg(args, int);
                p++;
            }
            else
                while (*p >= '0' && *p <= '9')
                    field.nPrecision = field.nPrecision * 10 + (*p++ - '0');
        }
        while (*p == 'h' || *p == 'l')
            p++;
        switch (*p)
        {
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G':
            (void) va_arg(args, double);
            out.PutText("<float format not supported>");
            break;
        case 0:
            return;
        case 'd':
        case 'u':
        case 'x':
        case 'X':
        case 'c':
        case 's':
        case 'U':
            PutFieldConversion(out, field, *p, &args);
            break;
        default:
            out.PutText("<bad format character>");
            break;
        }
    }
}

char s_szDeviceName[9] = "";

} // namespace

void DebugPrint(PCSTR pszFormat, ...)
{
    CFormatBuffer out;
    va_list args;
    va_start(args, pszFormat);
    Format(out, pszFormat, args);
    va_end(args);
    // One write per line: the console is shared by every thread of the machine.
    Out_Debug_String(out.Line());
}

void KitSetDeviceName(PCSTR pszName)
{
    unsigned i = 0;
    for (; pszName && pszName[i] && i < 8; i++)
        s_szDeviceName[i] = pszName[i];
    s_szDeviceName[i] = 0;
}

void DebugMessage(int, PCSTR pszText)
{
    DebugStream << s_szDeviceName << ": " << pszText << "\n\r";
}

void KitAssertionReport(PCSTR pszCondition, PCSTR pszUnit, unsigned nLine)
{
    DebugStream << "Assertion failure (" << pszCondition << ") in " << pszUnit << ", line 0x"
                << (WORD) nLine << "\n\r";
}
