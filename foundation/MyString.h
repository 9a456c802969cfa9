// One path or name in Unicode or ANSI form, on the ring-0 heap: assignment, the two comparisons
// used to match monitored paths, the 1-based substring, and conversion between the forms in the
// Windows ANSI character set. Not responsible for locking: one thread at a time.
#pragma once
#include "../platform/basetypes.h"

class MyString
{
public:
    // Empty: nothing is allocated until a text is assigned, so a string that is never given
    // one (most of a request's paths) costs nothing to make or to destroy.
    MyString() : m_lpBuffer(NULL), m_dwBufferLength(0), m_bIsUnicode(FALSE) {}
    MyString(const MyString& other);
    ~MyString()
    {
        if (m_lpBuffer)
            Free();
    }

    // Frees, then allocates dwLength zero-filled bytes. FALSE when the heap refuses them.
    BOOL Allocate(DWORD dwLength);
    void Free();
    void Empty() { Free(); }

    const MyString& operator=(PCSTR szText);
    const MyString& operator=(PCWSTR wszText);
    const MyString& operator=(const MyString& other);

    PCSTR GetANSI() const;
    PCWSTR GetUnicode() const;
    BOOL IsUnicode() const { return m_bIsUnicode; }
    BOOL IsEmpty() const { return m_dwBufferLength == 0; }
    DWORD GetBufferLength() const { return m_dwBufferLength; }
    // Characters without the terminator; 0 for a string without a buffer.
    DWORD GetLength() const;

    // 0 when equal, 1 when different; exact code units.
    int Compare(PCWSTR lpsz) const;
    // TRUE when this string's text begins lpsz (byte comparison; see the class notes).
    BOOL IsPrefixOf(PCWSTR lpsz) const;

    // At most nCount characters from the 1-based position nFirst.
    MyString Mid(DWORD nFirst, DWORD nCount) const;
    // From the 1-based position nFirst to the end.
    MyString Mid(DWORD nFirst) const;

    static void ConvertUnicodeToANSI(PCWSTR wszUnicode, MyString& strTarget);
    static void ConvertANSIToUnicode(PCSTR szANSI, MyString& strTarget);

private:
    // Replaces the text with cbText bytes of pText in a zero-filled buffer of cbBuffer bytes.
    // FALSE, with the string left empty, when the heap refuses the buffer.
    BOOL AssignText(const void* pText, DWORD cbText, DWORD cbBuffer);

    PVOID m_lpBuffer;
    DWORD m_dwBufferLength;
    BOOL m_bIsUnicode;
};
