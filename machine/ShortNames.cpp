// Name rules of the machine's file system: 8.3 test, short names, DOS wildcards, UTF-8/UTF-16.
// Pure functions over names; the local FSD and the IFS manager's path parser use them.
#include "ShortNames.h"

#include "../platform/ifs.h"

#include <algorithm>
#include <set>

namespace machine
{

// Applies DOS naming rules to UTF-16 names and converts names to and from UTF-8. AssignShortNames
// drives the short-name half: it upper-cases each name, asks IsValid83 whether the result can
// stand as it is, and otherwise tries MakeShortName with rising numbers until a candidate is free.
// The character tests underneath decide both what IsValid83 refuses and what ShortChars replaces,
// so a change to them shifts both. WildcardMatch folds no case, so its callers upper-case both
// arguments first.
std::u16string UpperName(const std::u16string& name)
{
    std::u16string out(name);
    if (!out.empty())
    {
        // The length goes in as bytes, not characters. Source and destination are the same buffer,
        // so the result keeps the length of the input.
        UniToUpper(reinterpret_cast<PWCHAR>(&out[0]), reinterpret_cast<PCWSTR>(out.data()),
                   (UINT) (out.size() * sizeof(WCHAR)));
    }
    return out;
}

bool IsForbiddenNameChar(WCHAR ch)
{
    // Control characters are refused here, before the printable ones are looked at.
    if (ch < 0x20)
    {
        return true;
    }
    switch (ch)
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

bool HasWildcard(const std::u16string& name)
{
    return name.find_first_of(u"*?") != std::u16string::npos;
}

// Characters a long name may hold that an 8.3 name may not.
static bool IsLongOnlyChar(WCHAR ch)
{
    switch (ch)
    {
    case u' ':
    case u'+':
    case u',':
    case u';':
    case u'=':
    case u'[':
    case u']':
        return true;
    default:
        // Everything outside ASCII counts as long-only, so a name with an accented letter gets a
        // generated short name with '_' in that place.
        return ch >= 0x80;
    }
}

bool IsValid83(const std::u16string& upper)
{
    if (upper.empty() || upper == u"." || upper == u"..")
    {
        return false;
    }
    size_t dot = upper.find(u'.');
    // A second dot rules the name out: "A.B.C" needs a generated name.
    if (dot != std::u16string::npos && upper.find(u'.', dot + 1) != std::u16string::npos)
    {
        return false;
    }
    size_t baseLen = dot == std::u16string::npos ? upper.size() : dot;
    size_t extLen = dot == std::u16string::npos ? 0 : upper.size() - dot - 1;
    // An empty base refuses ".TXT", while an empty extension passes.
    if (baseLen == 0 || baseLen > 8 || extLen > 3)
    {
        return false;
    }
    for (WCHAR ch : upper)
    {
        // The wildcards must be skipped before the test below, since IsForbiddenNameChar refuses
        // them and a search pattern would then fail.
        if (ch == u'*' || ch == u'?' || ch == u'.')
        {
            continue;
        }
        if (IsLongOnlyChar(ch) || IsForbiddenNameChar(ch))
        {
            return false;
        }
        // A lower-case letter means the caller did not upper-case the name first.
        if (ch >= u'a' && ch <= u'z')
        {
            return false;
        }
    }
    return true;
}

// The characters of a long name that survive into its short form: upper-cased, spaces and
// dots dropped, the other long-only characters replaced by '_'.
static std::u16string ShortChars(const std::u16string& part)
{
    std::u16string out;
    for (WCHAR ch : UpperName(part))
    {
        // This comes before the replacement because a space is also a long-only character and
        // would otherwise become '_'.
        if (ch == u' ' || ch == u'.')
        {
            continue;
        }
        out += (IsLongOnlyChar(ch) || IsForbiddenNameChar(ch)) ? u'_' : ch;
    }
    return out;
}

std::u16string MakeShortName(const std::u16string& longName, unsigned n)
{
    // Leading dots belong to the name, not to an extension (".profile").
    size_t start = longName.find_first_not_of(u'.');
    std::u16string name = start == std::u16string::npos ? std::u16string() : longName.substr(start);
    // The last dot starts the extension; earlier ones vanish in ShortChars. "archive.tar.gz" with
    // n = 1 has the base ARCHIVETAR and becomes "ARCHIV~1.GZ".
    size_t dot = name.rfind(u'.');
    std::u16string base = ShortChars(dot == std::u16string::npos ? name : name.substr(0, dot));
    std::u16string ext =
        dot == std::u16string::npos ? std::u16string() : ShortChars(name.substr(dot + 1));
    if (base.empty())
    {
        // A name made only of dots or spaces leaves no base, and '_' stands in for it.
        base.assign(1, u'_');
    }
    std::string digits = std::to_string(n);
    // Base, '~' and digits share eight characters: n = 1 keeps six of the base, n = 10 keeps five.
    // The subtraction is unsigned, so n may have at most seven digits; AssignShortNames stops at
    // six.
    size_t keep = 8 - 1 - digits.size();
    if (base.size() > keep)
    {
        base.resize(keep);
    }
    std::u16string out = base + u'~';
    for (char c : digits)
    {
        out += (WCHAR) c;
    }
    if (ext.size() > 3)
    {
        ext.resize(3);
    }
    if (!ext.empty())
    {
        out += u'.';
        out += ext;
    }
    return out;
}

std::vector<std::u16string> AssignShortNames(const std::vector<std::u16string>& names)
{
    std::vector<std::u16string> result(names.size());
    std::vector<std::u16string> taken;
    // Indices rather than names are kept, so that sorting them leaves each result in the slot of
    // its input.
    std::vector<size_t> longOnes;
    for (size_t i = 0; i < names.size(); i++)
    {
        std::u16string upper = UpperName(names[i]);
        if (IsValid83(upper))
        {
            result[i] = upper;
            taken.push_back(upper);
        }
        else
        {
            longOnes.push_back(i);
        }
    }
    // The binary search below needs this order. All real 8.3 names are collected before any number
    // is given out, so a generated name cannot take one that appears later in the list.
    std::sort(taken.begin(), taken.end());
    // Numbers are handed out in name order so that the same contents give the same short names
    // whatever order the host lists them in.
    std::sort(longOnes.begin(), longOnes.end(),
              [&](size_t a, size_t b) { return names[a] < names[b]; });
    std::set<std::u16string> assigned;
    for (size_t i : longOnes)
    {
        for (unsigned n = 1; n < 1000000; n++)
        {
            std::u16string candidate = MakeShortName(names[i], n);
            if (std::binary_search(taken.begin(), taken.end(), candidate))
            {
                continue;
            }
            // Two long names may shorten alike: "Report 2024.txt" takes REPORT~1.TXT, and "Report
            // 2025.txt" fails to insert it and goes on to REPORT~2.TXT.
            if (!assigned.insert(candidate).second)
            {
                continue;
            }
            result[i] = candidate;
            break;
        }
    }
    return result;
}

static bool OnlyStars(const std::u16string& p, size_t from)
{
    for (size_t i = from; i < p.size(); i++)
    {
        // '?' counts too, since it may match nothing at the end of a name.
        if (p[i] != u'*' && p[i] != u'?')
        {
            return false;
        }
    }
    return true;
}

bool WildcardMatch(const std::u16string& patternIn, const std::u16string& nameIn)
{
    std::u16string pattern = patternIn;
    std::u16string name = nameIn;
    if (pattern == u"*.*" || pattern == u"*")
    {
        return true;
    }
    if (pattern.size() > 1 && pattern.back() == u'.' && pattern.find(u'.') == pattern.size() - 1)
    {
        // "NAME." and "*." match names without an extension only.
        if (name.find(u'.') != std::u16string::npos)
        {
            return false;
        }
        // With the dot gone, "*." goes on as "*" and "NAME." as "NAME"; the name is already known
        // to hold no dot.
        pattern.pop_back();
    }
    const size_t P = pattern.size();
    const size_t N = name.size();
    // can[i][j]: pattern from i matches name from j.
    std::vector<char> can((P + 1) * (N + 1), 0);
    auto at = [&](size_t i, size_t j) -> char& { return can[i * (N + 1) + j]; };
    // A used-up pattern matches only a used-up name, so the rest of this last row stays 0.
    at(P, N) = 1;
    // Both loops run backwards because each cell reads the row below it and, for '*', the cell to
    // its right.
    for (size_t ii = P; ii-- > 0;)
    {
        for (size_t jj = N + 1; jj-- > 0;)
        {
            WCHAR pc = pattern[ii];
            bool m = false;
            if (pc == u'*')
            {
                // The star either ends here or swallows one more character, dots included.
                m = at(ii + 1, jj) || (jj < N && at(ii, jj + 1));
            }
            else if (pc == u'?')
            {
                // '?' takes one character, or none at the end of the name or before a dot.
                m = (jj < N && at(ii + 1, jj + 1)) ||
                    ((jj == N || name[jj] == u'.') && at(ii + 1, jj));
            }
            else if (pc == u'.')
            {
                // A dot past the end of the name matches if only wildcards follow, which is how
                // "NAME.*" finds "NAME".
                m = (jj < N && name[jj] == u'.' && at(ii + 1, jj + 1)) ||
                    (jj == N && OnlyStars(pattern, ii + 1));
            }
            else
            {
                m = jj < N && name[jj] == pc && at(ii + 1, jj + 1);
            }
            at(ii, jj) = m ? 1 : 0;
        }
    }
    return at(0, 0) != 0;
}

bool Utf8ToUtf16(const std::string& in, std::u16string* pOut)
{
    // The result is built locally, so a malformed input leaves the caller's string untouched.
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size())
    {
        unsigned char c = (unsigned char) in[i];
        unsigned cp = 0;
        size_t extra = 0;
        if (c < 0x80)
        {
            cp = c;
        }
        else if ((c & 0xE0) == 0xC0)
        {
            cp = c & 0x1F;
            extra = 1;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            cp = c & 0x0F;
            extra = 2;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            cp = c & 0x07;
            extra = 3;
        }
        else
        {
            return false;
        }
        // i + extra is the index of the last byte of the sequence and must lie inside the string.
        if (extra != 0 && i + extra >= in.size())
        {
            return false;
        }
        for (size_t k = 1; k <= extra; k++)
        {
            unsigned char cc = (unsigned char) in[i + k];
            if ((cc & 0xC0) != 0x80)
            {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point for each count of extra bytes. A longer encoding than needed is
        // refused: C0 80 decodes to 0, below 0x80.
        static const unsigned kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        {
            return false;
        }
        if (cp >= 0x10000)
        {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            cp -= 0x10000;
            out += (WCHAR) (0xD800 + (cp >> 10));
            out += (WCHAR) (0xDC00 + (cp & 0x3FF));
        }
        else
        {
            out += (WCHAR) cp;
        }
        i += extra + 1;
    }
    *pOut = out;
    return true;
}

std::string Utf16ToUtf8(const std::u16string& in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++)
    {
        unsigned cp = in[i];
        // A high surrogate is joined only with a low one right after it, and the extra step of i
        // then skips that second unit.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            i++;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
        {
            cp = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        if (cp < 0x80)
        {
            out += (char) cp;
        }
        else if (cp < 0x800)
        {
            // The lead byte's top bits tell the sequence length, and each following byte carries
            // six bits under 10; the longer forms below work alike.
            out += (char) (0xC0 | (cp >> 6));
            out += (char) (0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += (char) (0xE0 | (cp >> 12));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        }
        else
        {
            out += (char) (0xF0 | (cp >> 18));
            out += (char) (0x80 | ((cp >> 12) & 0x3F));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace machine
