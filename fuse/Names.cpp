// Names crossing the mount: strict UTF-8 in, UTF-16 out and back, and the names drive C: cannot
// hold, by the DOS name rules. The errors are those a Linux program gets for a name its file
// system refuses.
#include "fuse/Names.h"

#include "dosnames/DosNames.h"

#include <cerrno>

namespace bridge
{

int MachineName(const char* pszName, std::u16string* pName)
{
    std::u16string name;
    if (!dosnames::Utf8ToUtf16(pszName, &name))
    {
        return EINVAL;
    }
    if (name.size() > dosnames::MAX_LONG_NAME)
    {
        return ENAMETOOLONG;
    }
    if (!dosnames::IsValidLongName(name))
    {
        return EINVAL;
    }
    *pName = name;
    return 0;
}

std::string LinuxName(const std::u16string& name)
{
    // Nearly every name is ASCII, which UTF-8 keeps one byte a unit: those are narrowed as they
    // are, and the rest converted whole. A long listing takes every entry's name this way.
    size_t nUnits = name.size();
    std::string strName(nUnits, '\0');
    for (size_t i = 0; i < nUnits; i++)
    {
        if (name[i] >= 0x80)
        {
            return dosnames::Utf16ToUtf8(name);
        }
        strName[i] = (char) name[i];
    }
    return strName;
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
