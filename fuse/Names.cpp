// Checks and conversions of names crossing the mount: strict UTF-8 in, UTF-16 out and back, and
// the characters and forms that drive C: cannot hold. The errors are those a Linux program gets
// for a name its file system refuses.
#include "fuse/Names.h"

#include <cerrno>

namespace bridge
{

namespace
{

bool RefusedByWindows(char32_t cp)
{
    if (cp < 0x20)
    {
        return true;
    }
    switch (cp)
    {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
        return true;
    default:
        return false;
    }
}

// One code point from well-formed UTF-8 (shortest form, no surrogates); false for anything else.
bool DecodeOne(const unsigned char*& p, char32_t* pcp)
{
    unsigned char c = *p++;
    if (c < 0x80)
    {
        *pcp = c;
        return true;
    }
    int nMore = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (nMore < 0)
    {
        return false;
    }
    char32_t cp = c & (0x3F >> nMore);
    for (int i = 0; i < nMore; i++)
    {
        if ((*p & 0xC0) != 0x80)
        {
            return false;
        }
        cp = (cp << 6) | (*p++ & 0x3F);
    }
    static const char32_t s_aSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < s_aSmallest[nMore] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        return false;
    }
    *pcp = cp;
    return true;
}

} // namespace

int MachineName(const char* pszName, std::u16string* pName)
{
    std::u16string name;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pszName);
    bool bRefused = false;
    while (*p && !bRefused)
    {
        char32_t cp = 0;
        bRefused = !DecodeOne(p, &cp) || RefusedByWindows(cp);
        if (!bRefused && cp >= 0x10000)
        {
            name.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            name.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        else if (!bRefused)
        {
            name.push_back(char16_t(cp));
        }
    }
    if (bRefused || name.empty() || name.back() == u'.' || name.back() == u' ')
    {
        return EINVAL;
    }
    if (name.size() > MAX_COMPONENT_UNITS)
    {
        return ENAMETOOLONG;
    }
    *pName = name;
    return 0;
}

std::string LinuxName(const std::u16string& name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); i++)
    {
        char32_t cp = name[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
            name[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name[++i] - 0xDC00);
        }
        if (cp < 0x80)
        {
            out.push_back(char(cp));
        }
        else if (cp < 0x800)
        {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

int JoinPath(const std::u16string& folder, const std::u16string& name, std::u16string* pPath)
{
    std::u16string path = folder;
    if (path.empty() || path.back() != u'\\')
    {
        path.push_back(u'\\');
    }
    path += name;
    if (path.size() > MAX_PATH_UNITS)
    {
        return ENAMETOOLONG;
    }
    *pPath = path;
    return 0;
}

} // namespace bridge
