// Names between the Linux side of the mount and drive C: of the machine: a Linux name (UTF-8) is
// checked against what the drive can hold and converted to UTF-16, and the machine's names are
// given back in UTF-8. Nothing here calls the machine; matching names is the machine's business.
#pragma once
#include <string>

namespace bridge
{

// The longest full path ("C:\..." included) the driver carries.
constexpr size_t MAX_PATH_UNITS = 259;

// A Linux name as the drive names it: 0, or ENAMETOOLONG for a name longer than a long name can
// be, or EINVAL for a name the drive cannot hold as it is (not UTF-8, a character Windows 95
// refuses, a reserved device name, or a trailing dot or space, which Windows would drop and so
// name another item).
int MachineName(const char* pszName, std::u16string* pName);

// A machine name in UTF-8; machine names are well-formed UTF-16.
std::string LinuxName(const std::u16string& name);

// The machine path of a component under a folder ("C:\" for the root): 0 or ENAMETOOLONG.
int JoinPath(const std::u16string& folder, const std::u16string& name, std::u16string* pPath);

} // namespace bridge
