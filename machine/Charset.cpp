// Character sets: Windows code page 1252 (BCS_WANSI) to and from Unicode, parsed paths to ANSI
// text, and Unicode upper-casing for the characters that code page can hold. Our own tables.
// Not responsible for OEM code pages: a request for one is reported and converts nothing.
#include "MachineCore.h"

#include "../platform/ifs.h"

namespace machine
{

namespace
{

// Bytes 0x80..0x9F of code page 1252. The five bytes the code page leaves undefined map to the
// C1 control of the same value, so that every byte survives a round trip.
const WCHAR s_awc1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98
};

const BYTE UNMAPPABLE_BYTE = '_';

WCHAR ByteToUnicode(BYTE b)
{
    return (b >= 0x80 && b < 0xA0) ? s_awc1252High[b - 0x80] : (WCHAR) b;
}

// The byte for a code unit, or -1 when code page 1252 has none.
int UnicodeToByte(WCHAR wc)
{
    if (wc < 0x80 || (wc >= 0xA0 && wc <= 0xFF))
        return wc;
    for (int i = 0; i < 32; i++)
        if (s_awc1252High[i] == wc)
            return 0x80 + i;
    return -1;
}

bool IsHighSurrogate(WCHAR wc)
{
    return wc >= 0xD800 && wc <= 0xDBFF;
}

bool IsLowSurrogate(WCHAR wc)
{
    return wc >= 0xDC00 && wc <= 0xDFFF;
}

WCHAR UpperCase(WCHAR wc)
{
    if (wc >= 'a' && wc <= 'z')
        return (WCHAR) (wc - 0x20);
    if (wc >= 0xE0 && wc <= 0xFE && wc != 0xF7) // Latin-1 letters; 0xF7 is the division sign
        return (WCHAR) (wc - 0x20);
    switch (wc)
    {
    case 0x00FF:
        return 0x0178;
    case 0x0161:
        return 0x0160;
    case 0x0153:
        return 0x0152;
    case 0x017E:
        return 0x017D;
    default:
        return wc;
    }
}

bool CharSetSupported(UINT charSet, const char* pszService)
{
    if (charSet == BCS_WANSI)
        return true;
    ConsolePrintf("%s: character set %u is not supported; nothing converted\n", pszService,
                  charSet);
    return false;
}

QWORD Result(UINT nWritten, DWORD dwFlags)
{
    return ((QWORD) dwFlags << 32) | nWritten;
}

// Converts up to nUnits code units into at most nRoom bytes. Returns the bytes written; the units
// used and the flags come back through the pointers.
UINT ConvertUnits(PBYTE pOut, UINT nRoom, PCWSTR pUni, UINT nUnits, UINT* pUsed, DWORD* pFlags)
{
    UINT nWritten = 0;
    UINT i = 0;
    while (i < nUnits && nWritten < nRoom)
    {
        WCHAR wc = pUni[i++];
        int b = UnicodeToByte(wc);
        if (b < 0)
        {
            *pFlags |= MAPPING_UNMAPPABLE;
            b = UNMAPPABLE_BYTE;
            // A surrogate pair is one character: one replacement for it.
            if (IsHighSurrogate(wc) && i < nUnits && IsLowSurrogate(pUni[i]))
                i++;
        }
        pOut[nWritten++] = (BYTE) b;
    }
    *pUsed = i;
    return nWritten;
}

} // namespace

bool CharsetSelfCheck()
{
    for (int b = 0; b < 256; b++)
        if (UnicodeToByte(ByteToUnicode((BYTE) b)) != b)
        {
            ConsolePrintf("charset: code page 1252 table does not round-trip byte %02X\n", b);
            return false;
        }
    return true;
}

} // namespace machine

using namespace machine;

extern "C" QWORD UniToBCS(PBYTE pStr, PCWSTR pUni, UINT length, UINT maxLength, UINT charSet)
{
    if (!CharSetSupported(charSet, "UniToBCS"))
        return Result(0, MAPPING_UNMAPPABLE);
    if ((!pStr && maxLength) || (!pUni && length))
    {
        ConsolePrintf("UniToBCS: null buffer; nothing converted\n");
        return Result(0, MAPPING_UNMAPPABLE);
    }
    DWORD dwFlags = 0;
    UINT nUsed = 0;
    UINT nWritten = ConvertUnits(pStr, maxLength, pUni, length / 2, &nUsed, &dwFlags);
    return Result(nWritten, dwFlags);
}

extern "C" QWORD BCSToUni(PWCHAR pUni, const BYTE* pStr, UINT length, UINT charSet)
{
    if (!CharSetSupported(charSet, "BCSToUni"))
        return Result(0, MAPPING_UNMAPPABLE);
    if (length && (!pUni || !pStr))
    {
        ConsolePrintf("BCSToUni: null buffer; nothing converted\n");
        return Result(0, MAPPING_UNMAPPABLE);
    }
    for (UINT i = 0; i < length; i++)
        pUni[i] = ByteToUnicode(pStr[i]);
    return Result(length * 2, 0);
}

extern "C" QWORD UniToBCSPath(PBYTE pStr, const PathElement* pElement, UINT maxLength, UINT charSet)
{
    if (!CharSetSupported(charSet, "UniToBCSPath"))
        return Result(0, MAPPING_UNMAPPABLE);
    if (!pElement || (!pStr && maxLength))
    {
        ConsolePrintf("UniToBCSPath: null buffer or path; nothing converted\n");
        return Result(0, MAPPING_UNMAPPABLE);
    }
    DWORD dwFlags = 0;
    UINT nWritten = 0;
    // The zero word after the last element ends the path; a malformed length ends it too.
    for (; pElement->pe_length >= sizeof(WORD) && !(pElement->pe_length & 1);
         pElement = IFSNextElement(pElement))
    {
        if (nWritten >= maxLength)
            break;
        pStr[nWritten++] = '\\';
        UINT nUsed = 0;
        UINT nUnits = IFSElementUnits(pElement);
        nWritten += ConvertUnits(pStr + nWritten, maxLength - nWritten, IFSElementText(pElement),
                                 nUnits, &nUsed, &dwFlags);
        if (nUsed < nUnits)
            break;
    }
    return Result(nWritten, dwFlags);
}

extern "C" UINT UniToUpper(PWCHAR pUniUp, PCWSTR pUni, UINT length)
{
    UINT nUnits = length / 2;
    if (nUnits && (!pUniUp || !pUni))
    {
        ConsolePrintf("UniToUpper: null buffer; nothing converted\n");
        return 0;
    }
    for (UINT i = 0; i < nUnits; i++)
        pUniUp[i] = UpperCase(pUni[i]);
    return nUnits * 2;
}
