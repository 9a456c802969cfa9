// The DOS name rules of the whole system, written down once: upper case, which names are valid,
// reserved device names, trailing dots and spaces, wildcard matching against long and short
// names, 8.3 short names with ~N tails, and the character sets (Windows code page 1252, UTF-8).
// Pure functions over names; nothing here knows of directories, handles, stores or requests.
#pragma once
#include "platform/basetypes.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// =============================================================================================
// THE RULES, as Windows 95 applies them to long names (every user of names follows them: the
// IFS manager's path parser, the local FSD, Quillbox, the mount).
//
// Case. Names are kept as they were spelled and compared without regard to case. Upper case is
// UpperChar: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; every other character
// is its own upper case.
//
// Long names. 1 to 255 UTF-16 units; none of the control characters 0x00-0x1F nor
// < > : " / \ | * ?; never "." or ".."; no trailing dot or space (a path component loses its
// trailing dots and spaces before anything looks it up: "Report.txt. " names "Report.txt");
// never a reserved device name.
//
// Reserved device names. CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, in any case, alone or
// with an extension ("nul.txt", "Com1.log"): they name the machine's devices on every drive and
// in every folder, so no file or folder can have them.
//
// Short (8.3) names. A base of 1 to 8 and an extension of 0 to 3 characters, at most one dot,
// each character a letter, a digit or one of ! # $ % & ' ( ) - @ ^ _ ` { } ~ (compared upper-
// cased: "readme.txt" is its own 8.3 name, README.TXT). Any other name gets one made for it in its
// directory: BASE~N.EXT, where BASE and EXT come from the name upper-cased with spaces and dots
// dropped (leading dots belong to the name, the extension follows the last dot), characters an
// 8.3 name cannot hold become "_", an empty base becomes "_"; EXT is cut to 3, BASE to leave room
// for "~N" within 8 (NAME~1 .. NAME~9, then NAM~10); N is the smallest number whose name is free
// in the directory. Numbers are handed out in name order, so the same contents give the same
// short names whatever order they are listed in.
//
// Wildcards. A pattern is matched against the long name and against the short name, without
// regard to case, and an item is listed when either matches.
//   *   matches any run of characters, dots included (also none);
//   ?   matches one character, or nothing at the end of the name or before a dot;
//   .   matches a dot, or the end of the name when the rest of the pattern can match nothing:
//       "*.*" matches every name, with or without a dot; "NAME.*" matches NAME;
//   a trailing "." in a pattern matches only names without an extension ("*." lists NOEXT, not
//       A.TXT).
// Any other character matches itself, without regard to case.
//
// Character sets. The machine's ANSI set is Windows code page 1252: bytes 0x00-0x7F and
// 0xA0-0xFF are the Unicode characters of the same value; 0x80-0x9F follow the code page, its
// five undefined bytes mapping to the C1 control of the same value (so every byte survives a
// round trip). A Unicode character without a byte there is unmappable: a name holding one cannot
// travel through the ANSI channel. Host names are UTF-8; malformed UTF-8 is no name at all.
// =============================================================================================

namespace dosnames
{

// The longest long name, in UTF-16 units.
constexpr size_t MAX_LONG_NAME = 255;
// The largest ~N tail.
constexpr unsigned MAX_SHORT_NAME_NUMBER = 999999;

// ---- case
WCHAR UpperChar(WCHAR wc);
std::u16string UpperName(const std::u16string& str);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);

// ---- characters and valid names
// A character no name may hold: the controls and < > : " / \ | * ?.
bool IsForbiddenChar(WCHAR wc);
bool HasWildcard(const std::u16string& str);
bool HasWildcard(const WCHAR* pwc, size_t cch);
// CON, PRN, AUX, NUL, COMn, LPTn, with or without an extension (trailing spaces of the base
// ignored).
bool IsReservedDeviceName(const std::u16string& str);
bool IsReservedDeviceName(const WCHAR* pwc, size_t cch);
// The component as a path lookup sees it: its trailing dots and spaces taken off.
std::u16string StripTrailingDotsAndSpaces(const std::u16string& str);
// The length of the same, for a name held elsewhere.
size_t LengthWithoutTrailingDotsAndSpaces(const WCHAR* pwc, size_t cch);
// A name a program may give an item: everything the rules above ask of a long name.
bool IsValidLongName(const std::u16string& str);
// A search pattern a program may give: 1 to 255 units, no forbidden character but * and ?.
bool IsValidPattern(const std::u16string& str);
// A valid 8.3 name once upper-cased. With bWildcards, * and ? count as name characters and an
// empty extension after the dot is allowed, so "*.TXT", "A?" and "*." are 8.3 patterns.
bool IsShortName(const std::u16string& str, bool bWildcards = false);
// The same for a name held elsewhere.
bool IsShortNameSpan(const WCHAR* pwc, size_t cch, bool bWildcards = false);
// A name that is its own 8.3 name as spelled (upper case already): a listing then gives no
// alternate name for it.
bool IsOwnShortName(const std::u16string& str);

// ---- wildcards
bool MatchPattern(const std::u16string& strPattern, const std::u16string& strName);
// The pattern against an item's long name and its short name.
bool MatchItem(const std::u16string& strPattern, const std::u16string& strLongName,
               const std::u16string& strShortName);

// ---- short names
// The parts of a long name that every ~N candidate of it shares.
struct SHORT_NAME_STEM
{
    std::u16string strBase; // 1 to 8 characters
    std::u16string strExt;  // 0 to 3 characters
    bool operator<(const SHORT_NAME_STEM& o) const
    {
        return strBase != o.strBase ? strBase < o.strBase : strExt < o.strExt;
    }
};
SHORT_NAME_STEM ShortNameStem(const std::u16string& strLongName);
// BASE~N.EXT of the stem into *pOut (one buffer serves a whole run of candidates).
void ShortNameCandidate(const SHORT_NAME_STEM& stem, unsigned n, std::u16string* pOut);
// The short name of a long name in a directory whose names isFree knows: the name upper-cased
// when it is a valid 8.3 name and free; else BASE~N.EXT with the smallest N from nFirst on that
// isFree accepts (a caller that knows every number below nFirst is taken says so). *pnUsed gets N
// (0 for the name itself). Empty when no number up to MAX_SHORT_NAME_NUMBER is free.
std::u16string GenerateShortName(const std::u16string& strLongName,
                                 const std::function<bool(const std::u16string&)>& isFree,
                                 unsigned nFirst = 1, unsigned* pnUsed = nullptr);
// What numbering a directory's names leaves behind: enough to number one more name that sorts
// after all of them without numbering the whole set again.
struct SHORT_NAME_NUMBERING
{
    bool bAnyNumbered = false;
    std::u16string strLastNumbered;                 // the greatest name numbered, in name order
    std::map<SHORT_NAME_STEM, unsigned> nextOfStem; // the last number each stem was given
};
// Short names for all the names of one directory, each unique there: the names that are valid
// 8.3 names keep their own; the others are numbered in name order. Depends only on the set.
std::vector<std::u16string> AssignShortNames(const std::vector<std::u16string>& names,
                                             SHORT_NAME_NUMBERING* pNumbering = nullptr);
// The short name that AssignShortNames of the set with strName added would give strName, when
// no other name's changes: strName is no valid 8.3 name and sorts after every name numbered, so it
// takes the next free number of its stem (isFree knows the set's short names). pNumbering is kept
// up to date. Empty when the whole set must be numbered again.
std::u16string AppendShortName(SHORT_NAME_NUMBERING* pNumbering, const std::u16string& strName,
                               const std::function<bool(const std::u16string&)>& isFree);

// ---- character sets
// The code page 1252 byte of a character, or -1 when it has none.
int AnsiFromUnicode(WCHAR wc);
WCHAR UnicodeFromAnsi(BYTE b);
// Every character of the text has a code page 1252 byte (a surrogate pair never has).
bool IsAnsiMappable(const std::u16string& str);
// UTF-8 to UTF-16. False for malformed UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut sequences); *pOut then holds U+FFFD in place of each malformed sequence, a text
// to show, never a name to use.
bool Utf8ToUtf16(const std::string& str, std::u16string* pOut);
// UTF-16 to UTF-8; a lone surrogate, which has no UTF-8 form, becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& str);

} // namespace dosnames
