// The character set services: Windows code page 1252 (BCS_WANSI) to and from Unicode, parsed
// paths to ANSI text with unmappable characters reported, and Unicode upper-casing; the tables
// are the name rules' (dosnames).
// Not responsible for OEM code pages: a request for one is reported and converts nothing.
#include "MachineCore.h"

#include "../dosnames/DosNames.h"
#include "../platform/ifs.h"

namespace machine
{

namespace
{

const BYTE UNMAPPABLE_BYTE = '_';

bool IsHighSurrogate(WCHAR wc)
{
    return wc >= 0xD800 && wc <= 0xDBFF;
}

bool IsLowSurrogate(WCHAR wc)
{
    return wc >= 0xDC00 && wc <= 0xDFFF;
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
        int b = dosnames::AnsiFromUnicode(wc);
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
        if (dosnames::AnsiFromUnicode(dosnames::UnicodeFromAnsi((BYTE) b)) != b)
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
        pUni[i] = dosnames::UnicodeFromAnsi(pStr[i]);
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
        pUniUp[i] = dosnames::UpperChar(pUni[i]);
    return nUnits * 2;
}
