// Byte ranges and texts for ring-0 code, which has no C library: zero-filling a record or buffer,
// copying and comparing bytes, the length of a terminated text. Not responsible for overlapping
// copies (callers never overlap).
#pragma once
#include "../basetypes.h"

// Sets cb bytes at pTarget to zero.
void KitZeroBytes(void* pTarget, DWORD cb);
// Copies cb bytes from pSource to pTarget; the two ranges do not overlap.
void KitCopyBytes(void* pTarget, const void* pSource, DWORD cb);
// TRUE when the cb bytes at the two addresses are the same.
BOOL KitEqualBytes(const void* pFirst, const void* pSecond, DWORD cb);

// Copies a Unicode text into a field of nUnits units (nUnits > 0), up to its terminator or the
// field's last unit, whichever comes first: the field is always terminated, and a source left
// unterminated within as many units is cut there.
void KitCopyTextWithin(WCHAR* pwszTarget, PCWSTR pwszSource, DWORD nUnits);

// The length of a terminated text: bytes of an ANSI text, units of a Unicode one. Inline, as the
// trace lines measure every format and argument.
inline DWORD KitTextLength(PCSTR psz)
{
    DWORD n = 0;
    while (psz[n])
        n++;
    return n;
}
inline DWORD KitTextLength(PCWSTR pwsz)
{
    DWORD n = 0;
    while (pwsz[n])
        n++;
    return n;
}
