// The kit's byte-range helpers: zero-fill, copy and compare, and the copy of a text into a field,
// written out because ring-0 code
// links no C library. Not responsible for overlapping ranges.
#include "bytes.h"

void KitZeroBytes(void* pTarget, DWORD cb)
{
    BYTE* pbTarget = (BYTE*) pTarget;
    for (DWORD i = 0; i < cb; i++)
        pbTarget[i] = 0;
}

void KitCopyBytes(void* pTarget, const void* pSource, DWORD cb)
{
    BYTE* pbTarget = (BYTE*) pTarget;
    const BYTE* pbSource = (const BYTE*) pSource;
    for (DWORD i = 0; i < cb; i++)
        pbTarget[i] = pbSource[i];
}

void KitCopyTextWithin(WCHAR* pwszTarget, PCWSTR pwszSource, DWORD nUnits)
{
    DWORD i = 0;
    for (; i + 1 < nUnits && pwszSource[i] != 0; i++)
        pwszTarget[i] = pwszSource[i];
    pwszTarget[i] = 0;
}

BOOL KitEqualBytes(const void* pFirst, const void* pSecond, DWORD cb)
{
    const BYTE* pbFirst = (const BYTE*) pFirst;
    const BYTE* pbSecond = (const BYTE*) pSecond;
    for (DWORD i = 0; i < cb; i++)
        if (pbFirst[i] != pbSecond[i])
            return FALSE;
    return TRUE;
}
