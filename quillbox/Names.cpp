// Component checks, case folding, DOS wildcard matching and short-name generation for the
// client. The rules are those a Windows 95 program expects of a FAT directory; storage of the
// names is the store's business.
#include "quillbox/Names.h"

#include "platform/errors.h"

namespace quillbox
{

WCHAR FoldChar(WCHAR wc)
{
    if (wc < 0x80)
    {
        return (wc >= u'a' && wc <= u'z') ? WCHAR(wc - 32) : wc;
    }
    if (wc >= 0xE0 && wc <= 0xFE && wc != 0xF7)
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
        return WCHAR(wc & ~1u);
    }
    if ((wc >= 0x139 && wc <= 0x148) || (wc >= 0x179 && wc <= 0x17E))
    {
        return (wc & 1) ? wc : WCHAR(wc - 1);
    }
    if (wc >= 0x3B1 && wc <= 0x3C9 && wc != 0x3C2)
    {
        return WCHAR(wc - 32);
    }
    if (wc >= 0x430 && wc <= 0x44F)
    {
        return WCHAR(wc - 32);
    }
    if (wc >= 0x450 && wc <= 0x45F)
    {
        return WCHAR(wc - 80);
    }
    return wc;
}

WString FoldCase(const WString& str)
{
    WString strOut(str);
    for (auto& wc : strOut)
    {
        wc = FoldChar(wc);
    }
    return strOut;
}

BOOL HasWildcards(const WString& str)
{
    return str.find_first_of(u"*?") != WString::npos;
}

BOOL IsValidComponent(const WString& str, BOOL bAllowWildcards)
{
    if (str.empty() || str == u"." || str == u".." || str.size() > MAX_COMPONENT_UNITS)
    {
        return FALSE;
    }
    for (WCHAR wc : str)
    {
        if (wc < 0x20 || wc == 0x7F)
        {
            return FALSE;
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
            return FALSE;
        case u'*':
        case u'?':
            if (!bAllowWildcards)
            {
                return FALSE;
            }
            break;
        default:
            break;
        }
    }
    return TRUE;
}

DWORD SplitRelativePath(const WCHAR* pwszField, size_t cchField, BOOL bWildcardsInLast,
                        std::vector<WString>* pComponents)
{
    pComponents->clear();
    size_t cch = 0;
    while (cch < cchField && pwszField[cch] != 0)
    {
        cch++;
    }
    if (cch == cchField)
    {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (cch == 0)
    {
        return NO_ERROR;
    }
    WString strPath(pwszField, cch);
    size_t nStart = 0;
    for (;;)
    {
        size_t nEnd = strPath.find(u'\\', nStart);
        BOOL bLast = nEnd == WString::npos;
        WString strPart = strPath.substr(nStart, bLast ? WString::npos : nEnd - nStart);
        if (!IsValidComponent(strPart, bLast && bWildcardsInLast))
        {
            pComponents->clear();
            return ERROR_INVALID_NAME;
        }
        pComponents->push_back(strPart);
        if (bLast)
        {
            break;
        }
        nStart = nEnd + 1;
    }
    return NO_ERROR;
}

namespace
{

// Plain glob over folded texts: * any run (backtracking to the last star), ? any one unit.
BOOL Glob(const WString& p, const WString& s)
{
    size_t ip = 0, is = 0, nStar = WString::npos, nMark = 0;
    while (is < s.size())
    {
        if (ip < p.size() && (p[ip] == u'?' || p[ip] == s[is]))
        {
            ip++;
            is++;
        }
        else if (ip < p.size() && p[ip] == u'*')
        {
            nStar = ip++;
            nMark = is;
        }
        else if (nStar != WString::npos)
        {
            ip = nStar + 1;
            is = ++nMark;
        }
        else
        {
            return FALSE;
        }
    }
    while (ip < p.size() && p[ip] == u'*')
    {
        ip++;
    }
    return ip == p.size();
}

} // namespace

BOOL MatchDosPattern(const WString& strPattern, const WString& strName)
{
    WString p = FoldCase(strPattern);
    WString s = FoldCase(strName);
    if (p == u"*" || p == u"*.*")
    {
        return TRUE;
    }
    BOOL bNameHasDot = s.find(u'.') != WString::npos;
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, u".*") == 0 && !bNameHasDot)
    {
        // "README.*" finds README as well, as DOS does.
        if (Glob(p.substr(0, p.size() - 2), s))
        {
            return TRUE;
        }
    }
    if (p.size() >= 2 && p.back() == u'.')
    {
        // "*." asks for the names without an extension.
        return !bNameHasDot && Glob(p.substr(0, p.size() - 1), s);
    }
    return Glob(p, s);
}

namespace
{

BOOL IsShortNameChar(WCHAR wc)
{
    if ((wc >= u'A' && wc <= u'Z') || (wc >= u'a' && wc <= u'z') || (wc >= u'0' && wc <= u'9'))
    {
        return TRUE;
    }
    return WString(u"!#$%&'()-@^_`{}~").find(wc) != WString::npos;
}

WString UpperAscii(const WString& str)
{
    WString strOut(str);
    for (auto& wc : strOut)
    {
        if (wc >= u'a' && wc <= u'z')
        {
            wc = WCHAR(wc - 32);
        }
    }
    return strOut;
}

} // namespace

BOOL IsValidShortName(const WString& str)
{
    size_t nDot = str.find(u'.');
    WString strBase = str.substr(0, nDot);
    WString strExt = nDot == WString::npos ? WString() : str.substr(nDot + 1);
    if (strBase.empty() || strBase.size() > 8 || strExt.size() > 3)
    {
        return FALSE;
    }
    if (nDot != WString::npos && (strExt.empty() || strExt.find(u'.') != WString::npos))
    {
        return FALSE;
    }
    for (WCHAR wc : strBase + strExt)
    {
        if (!IsShortNameChar(wc))
        {
            return FALSE;
        }
    }
    return TRUE;
}

WString MakeShortName(const WString& strLongName, const std::function<BOOL(const WString&)>& isFree)
{
    if (IsValidShortName(strLongName))
    {
        WString strUpper = UpperAscii(strLongName);
        if (isFree(strUpper))
        {
            return strUpper;
        }
    }
    // The extension is what follows the last dot; leading dots do not start one.
    size_t nFirst = strLongName.find_first_not_of(u'.');
    WString strBody = nFirst == WString::npos ? WString() : strLongName.substr(nFirst);
    size_t nDot = strBody.rfind(u'.');
    WString strRawBase = nDot == WString::npos ? strBody : strBody.substr(0, nDot);
    WString strRawExt = nDot == WString::npos ? WString() : strBody.substr(nDot + 1);
    auto clean = [](const WString& strIn, size_t cchMax)
    {
        WString strOut;
        for (WCHAR wc : strIn)
        {
            if (strOut.size() == cchMax)
            {
                break;
            }
            if (wc == u' ' || wc == u'.')
            {
                continue;
            }
            strOut.push_back(IsShortNameChar(wc) ? (wc >= u'a' && wc <= u'z' ? WCHAR(wc - 32) : wc)
                                                 : u'_');
        }
        return strOut;
    };
    WString strBase = clean(strRawBase, 8);
    WString strExt = clean(strRawExt, 3);
    if (strBase.empty())
    {
        strBase = u"_";
    }
    // One buffer for every candidate: a directory of many same-stem names asks about thousands.
    WString strCandidate;
    for (unsigned n = 1; n <= 999999; n++)
    {
        WCHAR awcDigits[6];
        size_t cchDigits = 0;
        for (unsigned nLeft = n; nLeft != 0; nLeft /= 10)
        {
            awcDigits[cchDigits++] = WCHAR(u'0' + nLeft % 10);
        }
        // The stem gives way to the number: NAME~1 to NAME~9, then NAM~10, and so on.
        strCandidate.assign(strBase, 0, 7 - cchDigits);
        strCandidate.push_back(u'~');
        while (cchDigits != 0)
        {
            strCandidate.push_back(awcDigits[--cchDigits]);
        }
        if (!strExt.empty())
        {
            strCandidate.push_back(u'.');
            strCandidate.append(strExt);
        }
        if (isFree(strCandidate))
        {
            return strCandidate;
        }
    }
    return WString();
}

std::string ToUtf8(const WString& str)
{
    std::string strOut;
    for (size_t i = 0; i < str.size(); i++)
    {
        unsigned long cp = str[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < str.size() && str[i + 1] >= 0xDC00 &&
            str[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (str[i + 1] - 0xDC00);
            i++;
        }
        if (cp < 0x80)
        {
            strOut.push_back(char(cp));
        }
        else if (cp < 0x800)
        {
            strOut.push_back(char(0xC0 | (cp >> 6)));
            strOut.push_back(char(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            strOut.push_back(char(0xE0 | (cp >> 12)));
            strOut.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            strOut.push_back(char(0x80 | (cp & 0x3F)));
        }
        else
        {
            strOut.push_back(char(0xF0 | (cp >> 18)));
            strOut.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            strOut.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            strOut.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return strOut;
}

WString FromUtf8(const std::string& str)
{
    WString strOut;
    for (size_t i = 0; i < str.size();)
    {
        unsigned char c = (unsigned char) str[i];
        unsigned long cp;
        size_t n;
        if (c < 0x80)
        {
            cp = c;
            n = 1;
        }
        else if ((c & 0xE0) == 0xC0)
        {
            cp = c & 0x1F;
            n = 2;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            cp = c & 0x0F;
            n = 3;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            cp = c & 0x07;
            n = 4;
        }
        else
        {
            strOut.push_back(0xFFFD);
            i++;
            continue;
        }
        if (i + n > str.size())
        {
            strOut.push_back(0xFFFD);
            break;
        }
        for (size_t k = 1; k < n; k++)
        {
            cp = (cp << 6) | ((unsigned char) str[i + k] & 0x3F);
        }
        i += n;
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            strOut.push_back(WCHAR(0xD800 + (cp >> 10)));
            strOut.push_back(WCHAR(0xDC00 + (cp & 0x3FF)));
        }
        else
        {
            strOut.push_back(WCHAR(cp));
        }
    }
    return strOut;
}

WString FromField(const WCHAR* pwszField, size_t cchField)
{
    size_t cch = 0;
    while (cch < cchField && pwszField[cch] != 0)
    {
        cch++;
    }
    return WString(pwszField, cch);
}

BOOL CopyToField(WCHAR* pwszField, size_t cchField, const WString& str)
{
    if (str.size() >= cchField)
    {
        pwszField[0] = 0;
        return FALSE;
    }
    for (size_t i = 0; i < str.size(); i++)
    {
        pwszField[i] = str[i];
    }
    pwszField[str.size()] = 0;
    return TRUE;
}

} // namespace quillbox
