// The DOS name rules (see the header for the rules themselves): case table, validity, reserved
// names, wildcard matching, short-name generation, code page 1252 and UTF-8. Pure functions;
// nothing here allocates beyond the strings it returns.
#include "DosNames.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace dosnames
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

// Letters count in either case, so "readme.txt" passes as an 8.3 name and callers upper-case it
// themselves. Dot, space and everything beyond ASCII are refused here, which is what makes the
// span check reject spaces and a second dot.
bool IsShortNameChar(WCHAR wc)
{
    if ((wc >= u'A' && wc <= u'Z') || (wc >= u'a' && wc <= u'z') || (wc >= u'0' && wc <= u'9'))
    {
        return true;
    }
    switch (wc)
    {
    case u'!':
    case u'#':
    case u'$':
    case u'%':
    case u'&':
    case u'\'':
    case u'(':
    case u')':
    case u'-':
    case u'@':
    case u'^':
    case u'_':
    case u'`':
    case u'{':
    case u'}':
    case u'~':
        return true;
    default:
        return false;
    }
}

bool IsDotOrSpace(WCHAR wc)
{
    return wc == u'.' || wc == u' ';
}

// Upper-cased, spaces and dots dropped, other characters an 8.3 name cannot hold as "_"; at most
// cchMax characters, from the units [nFrom, nTo) of the name.
void AppendShortChars(const std::u16string& str, size_t nFrom, size_t nTo, size_t cchMax,
                      std::u16string* pOut)
{
    // The limit is on the whole length of *pOut, so dropped spaces and dots do not use it up. The
    // base of "00042 Document.txt" becomes "00042DOC": the space vanishes and the rest is cut at
    // eight.
    for (size_t i = nFrom; i < nTo && pOut->size() < cchMax; i++)
    {
        WCHAR wc = str[i];
        if (!IsDotOrSpace(wc))
        {
            pOut->push_back(IsShortNameChar(wc) ? UpperChar(wc) : u'_');
        }
    }
}

// The matcher proper: can[i][j] says that the pattern from i matches the name from j; rows are
// computed from the end of the pattern, two at a time.
bool MatchRows(const std::u16string& p, const std::u16string& s, bool* pNext, bool* pCur)
{
    const size_t P = p.size();
    const size_t N = s.size();
    for (size_t j = 0; j <= N; j++)
    {
        // The row past the end of the pattern: an empty pattern matches only an empty rest of the
        // name. Both buffers need N + 1 entries, because j = N stands for the end of the name.
        pNext[j] = j == N;
    }
    for (size_t i = P; i-- > 0;)
    {
        WCHAR pc = p[i];
        WCHAR pcUpper = UpperChar(pc);
        // Runs from the end of the name down, because "*" reads pCur[j + 1], which must already
        // belong to this row.
        for (size_t j = N + 1; j-- > 0;)
        {
            bool bEnd = j == N;
            bool m;
            if (pc == u'*')
            {
                // Either the star takes nothing and the rest of the pattern goes on from j, or it
                // takes one unit and stays in force.
                m = pNext[j] || (!bEnd && pCur[j + 1]);
            }
            else if (pc == u'?')
            {
                m = (!bEnd && pNext[j + 1]) || ((bEnd || s[j] == u'.') && pNext[j]);
            }
            else if (pc == u'.')
            {
                // At the end of the name a dot in the pattern matches nothing, which lets "NAME.*"
                // match "NAME".
                m = bEnd ? pNext[j] : (s[j] == u'.' && pNext[j + 1]);
            }
            else
            {
                m = !bEnd && UpperChar(s[j]) == pcUpper && pNext[j + 1];
            }
            pCur[j] = m;
        }
        // The finished row becomes the next one for the pattern unit before it. The answer is
        // therefore in pNext after the loop, also when the pattern is empty and the loop never
        // ran.
        std::swap(pNext, pCur);
    }
    return pNext[0];
}

} // namespace

// ---- case

WCHAR UpperChar(WCHAR wc)
{
    // Each unit maps to exactly one unit, with no locale involved, so upper-casing never changes a
    // length. Units no range covers, such as 0xDF or surrogates, come back as they are.
    if (wc < 0x80)
    {
        return (wc >= u'a' && wc <= u'z') ? WCHAR(wc - 32) : wc;
    }
    if (wc >= 0xE0 && wc <= 0xFE && wc != 0xF7) // Latin-1 letters; 0xF7 is the division sign
    {
        return WCHAR(wc - 32);
    }
    if (wc == 0xFF)
    {
        return 0x178;
    }
    // Latin Extended-A pairs its cases upper-then-lower, with the parity flipping twice.
    if ((wc >= 0x100 && wc <= 0x137) || (wc >= 0x14A && wc <= 0x177))
    {
        // In these ranges the capital is even, so clearing the low bit gives it: 0x101 becomes
        // 0x100.
        return WCHAR(wc & ~1u);
    }
    if ((wc >= 0x139 && wc <= 0x148) || (wc >= 0x179 && wc <= 0x17E))
    {
        // Here the capital is odd and the small letter is the even one after it: 0x13A becomes
        // 0x139. 0x178 lies in neither parity range, and so stays the capital it is.
        return (wc & 1) ? wc : WCHAR(wc - 1);
    }
    if (wc >= 0x3B1 && wc <= 0x3C9 && wc != 0x3C2) // Greek; the final sigma has no capital
    {
        return WCHAR(wc - 32);
    }
    if (wc >= 0x430 && wc <= 0x44F)
    {
        return WCHAR(wc - 32);
    }
    if (wc >= 0x450 && wc <= 0x45F)
    {
        // This Cyrillic block lies 80 above its capitals, not 32: 0x450 becomes 0x400.
        return WCHAR(wc - 80);
    }
    return wc;
}

std::u16string UpperName(const std::u16string& str)
{
    std::u16string strOut(str);
    for (WCHAR& wc : strOut)
    {
        wc = UpperChar(wc);
    }
    return strOut;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b)
{
    // Comparing lengths first is sound because the case table maps unit to unit.
    if (a.size() != b.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++)
    {
        if (UpperChar(a[i]) != UpperChar(b[i]))
        {
            return false;
        }
    }
    return true;
}

// ---- characters and valid names

bool IsForbiddenChar(WCHAR wc)
{
    if (wc < 0x20)
    {
        return true;
    }
    switch (wc)
    {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'*':
    case u'?':
        return true;
    default:
        return false;
    }
}

bool HasWildcard(const std::u16string& str)
{
    return HasWildcard(str.data(), str.size());
}

bool HasWildcard(const WCHAR* pwc, size_t cch)
{
    for (size_t i = 0; i < cch; i++)
    {
        if (pwc[i] == u'*' || pwc[i] == u'?')
        {
            return true;
        }
    }
    return false;
}

bool IsReservedDeviceName(const std::u16string& str)
{
    return IsReservedDeviceName(str.data(), str.size());
}

bool IsReservedDeviceName(const WCHAR* pwc, size_t cch)
{
    size_t cchBase = 0;
    // Only the part before the first dot counts, without its trailing spaces, so "nul .txt" is
    // reserved just as "NUL" is.
    while (cchBase < cch && pwc[cchBase] != u'.')
    {
        cchBase++;
    }
    while (cchBase > 0 && pwc[cchBase - 1] == u' ')
    {
        cchBase--;
    }
    // Also keeps the copy below within awcBase. "COM10" has five characters and is an ordinary
    // name.
    if (cchBase != 3 && cchBase != 4)
    {
        return false;
    }
    WCHAR awcBase[4];
    for (size_t i = 0; i < cchBase; i++)
    {
        awcBase[i] = UpperChar(pwc[i]);
    }
    auto is = [&](const char16_t* pszName)
    { return awcBase[0] == pszName[0] && awcBase[1] == pszName[1] && awcBase[2] == pszName[2]; };
    // The lambda compares three characters only, so the length has to decide which list applies;
    // otherwise "CONS" would pass for "CON".
    if (cchBase == 3)
    {
        return is(u"CON") || is(u"PRN") || is(u"AUX") || is(u"NUL");
    }
    return (is(u"COM") || is(u"LPT")) && awcBase[3] >= u'1' && awcBase[3] <= u'9';
}

std::u16string StripTrailingDotsAndSpaces(const std::u16string& str)
{
    return str.substr(0, LengthWithoutTrailingDotsAndSpaces(str.data(), str.size()));
}

// A name made only of dots and spaces comes down to length 0, so a caller can be left with an
// empty name.
size_t LengthWithoutTrailingDotsAndSpaces(const WCHAR* pwc, size_t cch)
{
    while (cch > 0 && IsDotOrSpace(pwc[cch - 1]))
    {
        cch--;
    }
    return cch;
}

bool IsValidLongName(const std::u16string& str)
{
    if (str.empty() || str.size() > MAX_LONG_NAME || IsDotOrSpace(str.back()))
    {
        return false; // also "." and "..", which end in a dot
    }
    for (WCHAR wc : str)
    {
        if (IsForbiddenChar(wc))
        {
            return false;
        }
    }
    return !IsReservedDeviceName(str);
}

// Looser than a long name's check: a trailing dot is allowed because MatchPattern gives it a
// meaning, and device names are not refused.
bool IsValidPattern(const std::u16string& str)
{
    if (str.empty() || str.size() > MAX_LONG_NAME)
    {
        return false;
    }
    for (WCHAR wc : str)
    {
        if (IsForbiddenChar(wc) && wc != u'*' && wc != u'?')
        {
            return false;
        }
    }
    return true;
}

bool IsShortName(const std::u16string& str, bool bWildcards)
{
    return IsShortNameSpan(str.data(), str.size(), bWildcards);
}

bool IsShortNameSpan(const WCHAR* pwc, size_t cch, bool bWildcards)
{
    // Splits at the first dot. Without one, nDot equals cch, the extension is empty and the loop
    // below skips nothing. A leading dot leaves an empty base, which is refused.
    size_t nDot = 0;
    while (nDot < cch && pwc[nDot] != u'.')
    {
        nDot++;
    }
    bool bDot = nDot < cch;
    size_t cchBase = nDot;
    size_t cchExt = bDot ? cch - nDot - 1 : 0;
    if (cchBase == 0 || cchBase > 8 || cchExt > 3)
    {
        return false;
    }
    // "NAME." is no short name, but as a pattern its trailing dot means something, so it is let
    // through when wildcards are allowed. A wildcard counts as one character towards the 8 and 3.
    if (bDot && cchExt == 0 && !bWildcards)
    {
        return false;
    }
    for (size_t i = 0; i < cch; i++)
    {
        WCHAR wc = pwc[i];
        if (i == nDot)
        {
            continue;
        }
        if (!(IsShortNameChar(wc) || (bWildcards && (wc == u'*' || wc == u'?'))))
        {
            return false; // a second dot lands here too
        }
    }
    return true;
}

bool IsOwnShortName(const std::u16string& str)
{
    return IsShortName(str) && UpperName(str) == str;
}

// ---- wildcards

bool MatchPattern(const std::u16string& strPattern, const std::u16string& strName)
{
    // The matcher would give the same answer, as a dot matches nothing at the end of a name; this
    // only saves computing the rows.
    if (strPattern == u"*" || strPattern == u"*.*")
    {
        return true;
    }
    if (!strPattern.empty() && strPattern.back() == u'.' &&
        strName.find(u'.') != std::u16string::npos)
    {
        // Without this test "*." would match "A.TXT": the star would take the whole name and the
        // dot would match its end.
        return false; // "NAME." and "*." ask for names without an extension
    }
    // Names are at most 255 units: the rows fit on the stack; anything longer gets the heap.
    const size_t kRows = 512;
    // Strictly less, because a row has one entry more than the name has units.
    if (strName.size() < kRows)
    {
        bool abNext[kRows], abCur[kRows];
        return MatchRows(strPattern, strName, abNext, abCur);
    }
    std::unique_ptr<bool[]> pNext(new bool[strName.size() + 1]);
    std::unique_ptr<bool[]> pCur(new bool[strName.size() + 1]);
    return MatchRows(strPattern, strName, pNext.get(), pCur.get());
}

bool MatchItem(const std::u16string& strPattern, const std::u16string& strLongName,
               const std::u16string& strShortName)
{
    // An empty short name stands for none and must not be matched: "?" matches an empty string, so
    // it would select every item without a short name.
    return MatchPattern(strPattern, strLongName) ||
           (!strShortName.empty() && MatchPattern(strPattern, strShortName));
}

// ---- short names

SHORT_NAME_STEM ShortNameStem(const std::u16string& strLongName)
{
    // Leading dots belong to the name; the extension follows the last dot after them.
    size_t nFirst = strLongName.find_first_not_of(u'.');
    SHORT_NAME_STEM stem;
    if (nFirst != std::u16string::npos)
    {
        size_t nDot = strLongName.rfind(u'.');
        // The dot must come after the first character that is no dot: ".profile" has no extension
        // and gives the base "PROFILE", while "a.b.txt" gives "AB" and "TXT".
        bool bExt = nDot != std::u16string::npos && nDot > nFirst;
        size_t nBaseEnd = bExt ? nDot : strLongName.size();
        stem.strBase.reserve(8);
        AppendShortChars(strLongName, nFirst, nBaseEnd, 8, &stem.strBase);
        if (bExt)
        {
            AppendShortChars(strLongName, nDot + 1, strLongName.size(), 3, &stem.strExt);
        }
    }
    // Reached by names with nothing usable in the base, such as one of dots only, or " .txt",
    // which becomes "_" with the extension "TXT".
    if (stem.strBase.empty())
    {
        stem.strBase = u"_";
    }
    return stem;
}

void ShortNameCandidate(const SHORT_NAME_STEM& stem, unsigned n, std::u16string* pOut)
{
    WCHAR awcDigits[10];
    size_t cchDigits = 0;
    // Collects the digits lowest first, so they are written out backwards below. A number of 0
    // would yield no digits; GenerateShortName starts at 1.
    for (unsigned nLeft = n; nLeft != 0; nLeft /= 10)
    {
        awcDigits[cchDigits++] = WCHAR(u'0' + nLeft % 10);
    }
    // The stem gives way to the number: NAME~1 to NAME~9, then NAM~10, and so on.
    size_t cchKeep = cchDigits < 7 ? 7 - cchDigits : 1;
    // Base, tilde and number fill at most eight characters for numbers of up to six digits. From
    // the base "00042DOC", 1 gives "00042D~1" and 12 gives "00042~12".
    pOut->assign(stem.strBase, 0, cchKeep);
    pOut->push_back(u'~');
    while (cchDigits != 0)
    {
        pOut->push_back(awcDigits[--cchDigits]);
    }
    if (!stem.strExt.empty())
    {
        pOut->push_back(u'.');
        pOut->append(stem.strExt);
    }
}

// Returns the first candidate isFree accepts, or an empty string when the numbers run out, in
// which case *pnUsed is left untouched. A *pnUsed of 0 means the name itself was free in upper
// case. A valid 8.3 name that is taken gets a number like any other: "readme.txt" becomes
// "README~1.TXT".
std::u16string GenerateShortName(const std::u16string& strLongName,
                                 const std::function<bool(const std::u16string&)>& isFree,
                                 unsigned nFirst, unsigned* pnUsed)
{
    if (IsShortName(strLongName))
    {
        std::u16string strUpper = UpperName(strLongName);
        if (isFree(strUpper))
        {
            if (pnUsed)
            {
                *pnUsed = 0;
            }
            return strUpper;
        }
    }
    SHORT_NAME_STEM stem = ShortNameStem(strLongName);
    std::u16string strCandidate;
    for (unsigned n = nFirst < 1 ? 1 : nFirst; n <= MAX_SHORT_NAME_NUMBER; n++)
    {
        ShortNameCandidate(stem, n, &strCandidate);
        if (isFree(strCandidate))
        {
            if (pnUsed)
            {
                *pnUsed = n;
            }
            return strCandidate;
        }
    }
    return std::u16string();
}

std::vector<std::u16string> AssignShortNames(const std::vector<std::u16string>& names,
                                             SHORT_NAME_NUMBERING* pNumbering)
{
    std::vector<std::u16string> result(names.size());
    std::set<std::u16string> taken;
    std::vector<size_t> longOnes;
    // All 8.3 names claim their own upper-cased form before any number is given out, so a numbered
    // name cannot take "REPORT~1.TXT" from an item really called that.
    for (size_t i = 0; i < names.size(); i++)
    {
        if (IsShortName(names[i]))
        {
            result[i] = UpperName(names[i]);
            taken.insert(result[i]);
        }
        else
        {
            longOnes.push_back(i);
        }
    }
    // Numbers follow the sorted order, so they depend on which names there are and not on the
    // order they arrive in. The results still go back to the original positions.
    std::sort(longOnes.begin(), longOnes.end(),
              [&](size_t a, size_t b) { return names[a] < names[b]; });
    // Every number below a stem's next one is taken already: a crowded stem costs one candidate
    // per name, not one per name before it.
    std::map<SHORT_NAME_STEM, unsigned> nextOfStem;
    auto isFree = [&](const std::u16string& str) { return taken.count(str) == 0; };
    for (size_t i : longOnes)
    {
        SHORT_NAME_STEM stem = ShortNameStem(names[i]);
        // Holds the last number given for the stem, 0 for a new one, so the search starts one
        // above it. "Report 00000.txt" and "Report 00001.txt" share the stem "REPORT00" and get
        // "REPORT~1.TXT" and "REPORT~2.TXT". "Report 01000.txt" has another stem that shortens to
        // the same text, so it starts at 1 again and isFree steers it past the taken ones.
        unsigned& nNext = nextOfStem[stem];
        unsigned nUsed = 0;
        result[i] = GenerateShortName(names[i], isFree, nNext + 1, &nUsed);
        nNext = nUsed;
        taken.insert(result[i]);
    }
    if (pNumbering)
    {
        pNumbering->bAnyNumbered = !longOnes.empty();
        // The list is sorted by now, so its last entry is the greatest numbered name, the one
        // AppendShortName compares new names with.
        pNumbering->strLastNumbered = longOnes.empty() ? std::u16string() : names[longOnes.back()];
        pNumbering->nextOfStem = std::move(nextOfStem);
    }
    return result;
}

// Numbers one added name from the state AssignShortNames left, without renumbering the others.
// This works only for a name sorting strictly after the last numbered one; an empty result means
// that no name was assigned here.
std::u16string AppendShortName(SHORT_NAME_NUMBERING* pNumbering, const std::u16string& strName,
                               const std::function<bool(const std::u16string&)>& isFree)
{
    // A valid 8.3 name keeps its own, ahead of every number, and may take one a numbered name
    // had; a name that sorts before a numbered one takes its number from the names after it.
    if (IsShortName(strName) ||
        (pNumbering->bAnyNumbered && !(pNumbering->strLastNumbered < strName)))
    {
        return std::u16string();
    }
    SHORT_NAME_STEM stem = ShortNameStem(strName);
    unsigned& nNext = pNumbering->nextOfStem[stem];
    unsigned nUsed = 0;
    std::u16string strShort = GenerateShortName(strName, isFree, nNext + 1, &nUsed);
    if (strShort.empty())
    {
        return strShort;
    }
    // The state moves on only after success. With "Report 00001.txt" last and its stem at 2,
    // "Report 00002.txt" gets "REPORT~3.TXT" and becomes the last name.
    nNext = nUsed;
    pNumbering->bAnyNumbered = true;
    pNumbering->strLastNumbered = strName;
    return strShort;
}

// ---- character sets

int AnsiFromUnicode(WCHAR wc)
{
    // 0x80 to 0x9F are left to the table: 0x81 is found there as itself, but 0x80 is not and
    // yields -1, since byte 0x80 stands for 0x20AC.
    if (wc < 0x80 || (wc >= 0xA0 && wc <= 0xFF))
    {
        return wc;
    }
    for (int i = 0; i < 32; i++)
    {
        if (s_awc1252High[i] == wc)
        {
            return 0x80 + i;
        }
    }
    return -1;
}

WCHAR UnicodeFromAnsi(BYTE b)
{
    return (b >= 0x80 && b < 0xA0) ? s_awc1252High[b - 0x80] : (WCHAR) b;
}

bool IsAnsiMappable(const std::u16string& str)
{
    for (WCHAR wc : str)
    {
        if (AnsiFromUnicode(wc) < 0)
        {
            return false;
        }
    }
    return true;
}

bool Utf8ToUtf16(const std::string& str, std::u16string* pOut)
{
    // The smallest code point that needs each number of extra bytes. Anything below it is an
    // overlong form and is refused, such as C0 80 for 0.
    static const unsigned kMin[4] = {0, 0x80, 0x800, 0x10000};
    std::u16string strOut;
    strOut.reserve(str.size());
    bool bWellFormed = true;
    size_t i = 0;
    while (i < str.size())
    {
        unsigned char c = (unsigned char) str[i];
        unsigned cp = 0;
        size_t cExtra = 0;
        if (c < 0x80)
        {
            cp = c;
        }
        else if ((c & 0xE0) == 0xC0)
        {
            cp = c & 0x1F;
            cExtra = 1;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            cp = c & 0x0F;
            cExtra = 2;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            cp = c & 0x07;
            cExtra = 3;
        }
        else
        {
            cExtra = 4; // a continuation byte or 0xF8..0xFF: no sequence starts here
        }
        size_t k = 1;
        bool bGood = cExtra < 4;
        for (; bGood && k <= cExtra; k++)
        {
            if (i + k >= str.size() || ((unsigned char) str[i + k] & 0xC0) != 0x80)
            {
                bGood = false;
                break;
            }
            cp = (cp << 6) | ((unsigned char) str[i + k] & 0x3F);
        }
        // A sequence with correct bytes can still be bad: overlong, above the last code point, or
        // a surrogate, which UTF-8 may not carry.
        if (bGood && (cp < kMin[cExtra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
        {
            bGood = false;
        }
        if (!bGood)
        {
            // One replacement for the bytes read so far of the broken sequence.
            bWellFormed = false;
            strOut.push_back(0xFFFD);
            // k stops at the byte that broke the sequence, so that byte is read again as a start:
            // E2 82 41 gives one 0xFFFD and then "A". A complete but refused sequence is skipped
            // whole, and a byte that starts nothing counts as one.
            i += cExtra < 4 ? k : 1;
            continue;
        }
        if (cp >= 0x10000)
        {
            // Splits the 20 bits left into two halves of ten: 0x1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            strOut.push_back(WCHAR(0xD800 + (cp >> 10)));
            strOut.push_back(WCHAR(0xDC00 + (cp & 0x3FF)));
        }
        else
        {
            strOut.push_back(WCHAR(cp));
        }
        i += cExtra + 1;
    }
    *pOut = std::move(strOut);
    // *pOut is filled even when this is false, with the replacements in place.
    return bWellFormed;
}

std::string Utf16ToUtf8(const std::u16string& str)
{
    std::string strOut;
    strOut.reserve(str.size());
    for (size_t i = 0; i < str.size(); i++)
    {
        unsigned cp = str[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < str.size() && str[i + 1] >= 0xDC00 &&
            str[i + 1] <= 0xDFFF)
        {
            // Undoes the split made in Utf8ToUtf16: 0xD83D and 0xDE00 give 0x1F600 again. The low
            // half is then stepped over so that it is not taken for a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (str[i + 1] - 0xDC00);
            i++;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
        {
            // Half a pair on its own has no UTF-8 form. The replacement means such a name does not
            // survive a round trip.
            cp = 0xFFFD;
        }
        if (cp < 0x80)
        {
            strOut += (char) cp;
        }
        else if (cp < 0x800)
        {
            strOut += (char) (0xC0 | (cp >> 6));
            strOut += (char) (0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            // Four, six and six bits: 0x20AC becomes E2 82 AC.
            strOut += (char) (0xE0 | (cp >> 12));
            strOut += (char) (0x80 | ((cp >> 6) & 0x3F));
            strOut += (char) (0x80 | (cp & 0x3F));
        }
        else
        {
            strOut += (char) (0xF0 | (cp >> 18));
            strOut += (char) (0x80 | ((cp >> 12) & 0x3F));
            strOut += (char) (0x80 | ((cp >> 6) & 0x3F));
            strOut += (char) (0x80 | (cp & 0x3F));
        }
    }
    return strOut;
}

} // namespace dosnames
