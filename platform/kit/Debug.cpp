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

// Fills a fixed buffer; what does not fit is dropped.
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
        for (unsigned i = 0; i < nCount; i++)
            Put(psz[i]);
    }
    void PutText(PCSTR psz)
    {
        while (*psz)
            Put(*psz++);
    }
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

unsigned StringLength(PCSTR psz)
{
    unsigned n = 0;
    while (psz[n])
        n++;
    return n;
}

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
        for (unsigned i = 0; i < nPad; i++)
            out.Put(' ');
    out.PutText(pszPrefix);
    if (bZeroPad)
        nZeros += nPad;
    for (unsigned i = 0; i < nZeros; i++)
        out.Put('0');
    out.Put(pszBody, nBody);
    if (field.bLeft)
        for (unsigned i = 0; i < nPad; i++)
            out.Put(' ');
}

void PutNumber(CFormatBuffer& out, const FORMAT_SPEC& field, DWORD dwValue, BOOL bSigned,
               unsigned nBase, BOOL bUpper)
{
    char szDigits[12];
    unsigned n = 0;
    BOOL bNegative = bSigned && (LONG) dwValue < 0;
    // Negated as unsigned: the most negative value has no positive counterpart as a LONG.
    DWORD dwMagnitude = bNegative ? 0u - dwValue : dwValue;
    const char* pszSet = bUpper ? s_szHexUpper : s_szHexLower;
    char szReversed[12];
    do
    {
        szReversed[n++] = pszSet[dwMagnitude % nBase];
        dwMagnitude /= nBase;
    } while (dwMagnitude);
    if (field.nPrecision == 0 && dwValue == 0)
        n = 0;
    for (unsigned i = 0; i < n; i++)
        szDigits[i] = szReversed[n - 1 - i];
    PCSTR pszPrefix = "";
    if (bSigned)
        pszPrefix = bNegative ? "-" : field.bPlus ? "+" : field.bSpace ? " " : "";
    else if (field.bAlternate && nBase == 16 && dwValue != 0)
        pszPrefix = bUpper ? "0X" : "0x";
    PutPadded(out, field, pszPrefix, szDigits, n, TRUE);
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

void Format(CFormatBuffer& out, PCSTR pszFormat, va_list args)
{
    for (PCSTR p = pszFormat; *p; p++)
    {
        if (*p != '%')
        {
            out.Put(*p);
            continue;
        }
        p++;
        if (*p == 0)
            break;
        if (*p == '%')
        {
            out.Put('%');
            continue;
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
        case 'd':
            PutNumber(out, field, (DWORD) va_arg(args, int), TRUE, 10, FALSE);
            break;
        case 'u':
            PutNumber(out, field, (DWORD) va_arg(args, unsigned), FALSE, 10, FALSE);
            break;
        case 'x':
            PutNumber(out, field, (DWORD) va_arg(args, unsigned), FALSE, 16, FALSE);
            break;
        case 'X':
            PutNumber(out, field, (DWORD) va_arg(args, unsigned), FALSE, 16, TRUE);
            break;
        case 'c':
        {
            char c = (char) va_arg(args, int);
            PutPadded(out, field, "", &c, 1, FALSE);
            break;
        }
        case 's':
        {
            PCSTR psz = va_arg(args, PCSTR);
            if (!psz)
                psz = "(null)";
            unsigned n = StringLength(psz);
            if (field.nPrecision >= 0 && (unsigned) field.nPrecision < n)
                n = (unsigned) field.nPrecision;
            PutPadded(out, field, "", psz, n, FALSE);
            break;
        }
        case 'U':
            PutUnicode(out, field, va_arg(args, PCWSTR));
            break;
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
        default:
            out.PutText("<bad format character>");
            break;
        }
        if (*p == 0)
            return;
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
