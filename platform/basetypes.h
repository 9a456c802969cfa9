// Base types of the platform, as a 32-bit Windows 95 driver and its client see them.
// This header is the only one the protocol shared with the client may include: it holds
// nothing but sizes and names of plain words.
#pragma once

typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned long DWORD;
typedef unsigned long long QWORD;
typedef signed char CHAR;
typedef short SHORT;
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned int UINT;
typedef int INT;
typedef int BOOL;
typedef void VOID;
typedef void* PVOID;
typedef BYTE* PBYTE;
typedef WORD* PWORD;
typedef DWORD* PDWORD;
typedef char* PCHAR;
typedef const char* PCSTR;

// Unicode text is 16-bit code units in processor byte order; u"..." literals are of this type.
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef const WCHAR* PCWSTR;

// Ring-0 handles are 32-bit words: the address of the object the platform keeps for them.
typedef DWORD VMHANDLE;
typedef DWORD THREADHANDLE;
typedef DWORD MUTEXHANDLE;
typedef DWORD SEMHANDLE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

static_assert(sizeof(void*) == 4, "the platform is 32-bit: build with -m32");
static_assert(sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(QWORD) == 8, "base type sizes");
static_assert(sizeof(WCHAR) == 2, "Unicode code units are 16 bits");
