// The kit's debug output: DebugStream, DebugPrint with its own formatter (no C library),
// DebugMessage and the assertion report. Everything ends up in Out_Debug_String.
#include "debug.h"
#include "bytes.h"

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
    void PutText(PCSTR psz) { Put(psz, KitTextLength(psz)); }
    // Copies the text up to the next conversion (or the end) and returns where it stopped; once
    // the buffer is full nothing more can show, and the rest of the text is not looked at.
    PCSTR PutUpToConversion(PCSTR psz)
    {
        PCSTR pEnd = psz;
        while (*pEnd && *pEnd != '%')
            pEnd++;
        unsigned nRun = (unsigned) (pEnd - psz);
        unsigned nRoom = CAPACITY - m_nLength;
        if (nRun >= nRoom)
        {
            __builtin_memcpy(m_szText + m_nLength, psz, nRoom);
            m_nLength = CAPACITY;
            return "";
        }
        __builtin_memcpy(m_szText + m_nLength, psz, nRun);
        m_nLength += nRun;
        return pEnd;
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
    unsigned nPrefix = KitTextLength(pszPrefix);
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
        unsigned n = KitTextLength(psz);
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

// What a conversion letter does with the arguments.
enum CONVERSION_KIND
{
    CONVERSION_WORD,    // d u x X c: one 32-bit argument
    CONVERSION_TEXT,    // s: an ANSI text
    CONVERSION_UNICODE, // U: a Unicode text
    CONVERSION_FLOAT,   // e f g E G: a double, which is not supported
    CONVERSION_END,     // the format ends inside the conversion
    CONVERSION_BAD,     // any other letter: no argument
};

CONVERSION_KIND ConversionOf(char c)
{
    switch (c)
    {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
        return CONVERSION_WORD;
    case 's':
        return CONVERSION_TEXT;
    case 'U':
        return CONVERSION_UNICODE;
    case 'e':
    case 'f':
    case 'g':
    case 'E':
    case 'G':
        return CONVERSION_FLOAT;
    case 0:
        return CONVERSION_END;
    default:
        return CONVERSION_BAD;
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
        switch (ConversionOf(*p))
        {
        case CONVERSION_FLOAT:
            (void) va_arg(args, double);
            out.PutText("<float format not supported>");
            break;
        case CONVERSION_END:
            return;
        case CONVERSION_WORD:
        case CONVERSION_TEXT:
        case CONVERSION_UNICODE:
            PutFieldConversion(out, field, *p, &args);
            break;
        default:
            out.PutText("<bad format character>");
            break;
        }
    }
}

char s_szDeviceName[9] = "";

// ---------------------------------------------------------------------------------------------
// The last line each thread printed in each of a few formats, kept with what it was made of: the
// format's text and every argument (a text argument by its characters). A thread that prints the
// same format with the same arguments again gets the very same text without formatting it again:
// every request of a stream of reads prints its trace line, and every command a thread sends
// prints the same waiting and returning lines between the lines of its request. Formats with %U
// (converted in a heap buffer every time), floating-point or '*' conversions, and long texts are
// never kept.

#define MEMO_FORMAT_CHARS 128
#define MEMO_ARGS 8
#define MEMO_TEXT_CHARS 32

enum MEMO_ARG_KIND
{
    MEMO_ARG_WORD, // d u x X c: the argument's 32 bits
    MEMO_ARG_TEXT, // s: the characters it points at (or null)
};

struct PRINT_MEMO
{
    PCSTR pszFormat;
    char szFormat[MEMO_FORMAT_CHARS + 4];
    unsigned nArgs;
    BYTE abKinds[MEMO_ARGS];
    DWORD adwWords[MEMO_ARGS];
    BOOL abNullText[MEMO_ARGS];
    char aszTexts[MEMO_ARGS][MEMO_TEXT_CHARS];
    char szLine[CFormatBuffer::CAPACITY + 3];
};

// A format has at most one slot; a format that is new to the thread takes the slot kept longest.
#define MEMO_SLOTS 16

struct PRINT_MEMOS
{
    // The formats of the slots side by side, so that finding a format's slot reads one line.
    PCSTR apszFormats[MEMO_SLOTS];
    unsigned nNextSlot;
    PRINT_MEMO aSlots[MEMO_SLOTS];
};

// The thread's own: no other thread reads or writes it.
thread_local PRINT_MEMOS t_memos;

// The kinds of the format's arguments, in order; FALSE when the format is not one to keep.
BOOL MemoSignature(PCSTR pszFormat, BYTE* pbKinds, unsigned* pnArgs)
{
    unsigned n = 0;
    for (PCSTR p = pszFormat; *p; p++)
    {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '.' ||
               (*p >= '0' && *p <= '9'))
            p++;
        while (*p == 'h' || *p == 'l')
            p++;
        if (*p == '*')
            return FALSE;
        switch (ConversionOf(*p))
        {
        case CONVERSION_WORD:
        case CONVERSION_TEXT:
            if (n == MEMO_ARGS)
                return FALSE;
            pbKinds[n++] = *p == 's' ? MEMO_ARG_TEXT : MEMO_ARG_WORD;
            break;
        case CONVERSION_END:
            *pnArgs = n;
            return TRUE;
        case CONVERSION_UNICODE:
        case CONVERSION_FLOAT:
            return FALSE;
        default:
            // An unknown letter takes no argument.
            break;
        }
    }
    *pnArgs = n;
    return TRUE;
}

// TRUE when the text is exactly the kept one (which is always terminated within its field).
BOOL SameText(PCSTR pszGiven, const char* pszKept)
{
    return __builtin_strcmp(pszGiven, pszKept) == 0;
}

// TRUE when the memo holds this format with these arguments.
BOOL MemoMatches(const PRINT_MEMO& memo, PCSTR pszFormat, va_list args)
{
    if (memo.pszFormat != pszFormat || !SameText(pszFormat, memo.szFormat))
        return FALSE;
    va_list copy;
    va_copy(copy, args);
    BOOL bSame = TRUE;
    for (unsigned i = 0; i < memo.nArgs && bSame; i++)
    {
        if (memo.abKinds[i] == MEMO_ARG_WORD)
            bSame = (DWORD) va_arg(copy, unsigned) == memo.adwWords[i];
        else
        {
            PCSTR psz = va_arg(copy, PCSTR);
            bSame =
                psz ? !memo.abNullText[i] && SameText(psz, memo.aszTexts[i]) : memo.abNullText[i];
        }
    }
    va_end(copy);
    return bSame;
}

// Keeps the line just formatted, when the format is one to keep.
void KeepLine(PRINT_MEMO& memo, PCSTR pszFormat, va_list args, PCSTR pszLine)
{
    memo.pszFormat = NULL;
    unsigned nFormat = KitTextLength(pszFormat);
    BYTE abKinds[MEMO_ARGS];
    unsigned nArgs = 0;
    if (nFormat >= MEMO_FORMAT_CHARS || !MemoSignature(pszFormat, abKinds, &nArgs))
        return;
    va_list copy;
    va_copy(copy, args);
    BOOL bKeep = TRUE;
    for (unsigned i = 0; i < nArgs && bKeep; i++)
    {
        memo.abKinds[i] = abKinds[i];
        if (abKinds[i] == MEMO_ARG_WORD)
            memo.adwWords[i] = (DWORD) va_arg(copy, unsigned);
        else
        {
            PCSTR psz = va_arg(copy, PCSTR);
            memo.abNullText[i] = psz == NULL;
            unsigned nText = psz ? KitTextLength(psz) : 0;
            bKeep = nText < MEMO_TEXT_CHARS;
            if (bKeep && psz)
                __builtin_memcpy(memo.aszTexts[i], psz, nText + 1);
        }
    }
    va_end(copy);
    if (!bKeep)
        return;
    memo.nArgs = nArgs;
    __builtin_memcpy(memo.szFormat, pszFormat, nFormat + 1);
    __builtin_memcpy(memo.szLine, pszLine, KitTextLength(pszLine) + 1);
    memo.pszFormat = pszFormat;
}

// The slot that keeps this format's line; null when none does.
PRINT_MEMO* SlotOf(PRINT_MEMOS& memos, PCSTR pszFormat)
{
    for (unsigned i = 0; i < MEMO_SLOTS; i++)
        if (memos.apszFormats[i] == pszFormat)
            return &memos.aSlots[i];
    return NULL;
}

// Keeps the line just formatted in the format's slot, or in a slot of its own when the format is
// one to keep: a format that is not (every %U line of a request) must not push out one that is.
void KeepInSlot(PRINT_MEMOS& memos, PRINT_MEMO* pSlot, PCSTR pszFormat, va_list args, PCSTR pszLine)
{
    if (!pSlot)
    {
        BYTE abKinds[MEMO_ARGS];
        unsigned nArgs = 0;
        if (KitTextLength(pszFormat) >= MEMO_FORMAT_CHARS ||
            !MemoSignature(pszFormat, abKinds, &nArgs))
            return;
        pSlot = &memos.aSlots[memos.nNextSlot];
        memos.nNextSlot = (memos.nNextSlot + 1) % MEMO_SLOTS;
    }
    KeepLine(*pSlot, pszFormat, args, pszLine);
    memos.apszFormats[pSlot - memos.aSlots] = pSlot->pszFormat;
}

} // namespace

void DebugPrint(PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    PRINT_MEMOS& memos = t_memos;
    PRINT_MEMO* pSlot = pszFormat ? SlotOf(memos, pszFormat) : NULL;
    if (pSlot && MemoMatches(*pSlot, pszFormat, args))
    {
        // One write per line: the console is shared by every thread of the machine.
        Out_Debug_String(pSlot->szLine);
    }
    else
    {
        CFormatBuffer out;
        va_list formatArgs;
        va_copy(formatArgs, args);
        Format(out, pszFormat, formatArgs);
        va_end(formatArgs);
        PCSTR pszLine = out.Line();
        if (pszFormat)
            KeepInSlot(memos, pSlot, pszFormat, args, pszLine);
        Out_Debug_String(pszLine);
    }
    va_end(args);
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
