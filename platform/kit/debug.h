// The device kit's debug output: DebugStream (texts and four-digit hex numbers), DebugPrint
// (formatted, at most 127 characters, followed by "\n\r"), DebugMessage (prefixed by the device
// name) and the assertion report, which never stops anything.
#pragma once
#include "../basetypes.h"

class CDebugStream
{
public:
    CDebugStream& operator<<(PCSTR pszText);
    // A 16-bit number as four lowercase hexadecimal digits.
    CDebugStream& operator<<(WORD wNumber);
};
extern CDebugStream DebugStream;

// Conversions: %d %u %lX %lx %X %x %s %c, %U (a Unicode text, converted with UniToBCS in
// BCS_WANSI), %% ; flags "-+ #0", width and precision as digits or '*'; 'h' and 'l' are skipped.
// e f g E G write "<float format not supported>", any other letter "<bad format character>".
// The result is cut to 127 characters, then "\n\r" follows.
void DebugPrint(PCSTR pszFormat, ...);

// The device name, ": ", the text and "\n\r". Only level 0 is used.
void DebugMessage(int nLevel, PCSTR pszText);

// "Assertion failure (" condition ") in " unit ", line 0x" four hex digits "\n\r".
void KitAssertionReport(PCSTR pszCondition, PCSTR pszUnit, unsigned nLine);

// The device name DebugMessage prefixes; the kit sets it when a device starts.
void KitSetDeviceName(PCSTR pszName);

// Each source file names its unit once, as the build names it (for example ".\W32IO").
#define KIT_UNIT(name) [[maybe_unused]] static const char s_szKitUnit[] = name

#define ASSERT(cond)                                                                               \
    do                                                                                             \
    {                                                                                              \
        if (!(cond))                                                                               \
            KitAssertionReport(#cond, s_szKitUnit, __LINE__);                                      \
    } while (0)

// For a check whose reported text is not the code's own spelling.
#define ASSERT_AS(cond, text)                                                                      \
    do                                                                                             \
    {                                                                                              \
        if (!(cond))                                                                               \
            KitAssertionReport(text, s_szKitUnit, __LINE__);                                       \
    } while (0)
