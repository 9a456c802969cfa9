// Name rules of the machine's file system: the 8.3 test, short-name generation, DOS wildcard
// matching, and the conversions between host (UTF-8) names and the machine's UTF-16 names.
// It knows nothing of directories or handles: callers hand it names.
#pragma once
#include "../platform/basetypes.h"

#include <string>
#include <vector>

namespace machine
{

// Upper-cases with the machine's case table.
std::u16string UpperName(const std::u16string& name);
// A component (already upper-cased) that is a valid 8.3 name. Wildcards count as name
// characters, so "*.TXT" is 8.3.
bool IsValid83(const std::u16string& upper);
// A character DOS forbids in any file name (long or short), wildcards included.
bool IsForbiddenNameChar(WCHAR ch);
bool HasWildcard(const std::u16string& name);
// The 8.3 form of a long name with the tail number n ("REPORT~1.TXT"); upper case.
std::u16string MakeShortName(const std::u16string& longName, unsigned n);
// Assigns short names to the names of one directory: for a name that is valid 8.3 once
// upper-cased, the upper-cased name; for the others NAME~N.EXT, unique in the directory. The
// result depends only on the set of names, not on their order.
std::vector<std::u16string> AssignShortNames(const std::vector<std::u16string>& names);
// DOS wildcard match of an upper-cased pattern against an upper-cased name: * and ?, "*.*" also
// matching names without a dot, "NAME.*" matching "NAME", a trailing "." matching only names
// without an extension.
bool WildcardMatch(const std::u16string& pattern, const std::u16string& name);

// UTF-8 to UTF-16; false for malformed UTF-8.
bool Utf8ToUtf16(const std::string& in, std::u16string* pOut);
std::string Utf16ToUtf8(const std::u16string& in);

} // namespace machine
