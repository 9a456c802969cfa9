// Names as Quillbox sees them: the checks every path component of a command must pass, case
// folding, DOS wildcard matching and 8.3 short names. Pure functions over UTF-16 text; nothing
// here knows about the store or the command block.
#pragma once
#include "protocol/quillproto.h"

#include <functional>
#include <string>
#include <vector>

namespace quillbox
{

typedef std::u16string WString;

// The longest component (and the longest relative path) a command field can carry.
constexpr size_t MAX_COMPONENT_UNITS = 259;

// The canonical case of a character and of a text: what lookups without regard to case compare.
WCHAR FoldChar(WCHAR wc);
WString FoldCase(const WString& str);

BOOL HasWildcards(const WString& str);

// A component is refused when it is empty, "." or "..", longer than MAX_COMPONENT_UNITS, or holds
// a control character or one of < > : " / \ | ? *. With bAllowWildcards, * and ? are accepted
// (the last component of a search pattern).
BOOL IsValidComponent(const WString& str, BOOL bAllowWildcards);

// Splits a relative path field (at most cchField units, terminated within them) into checked
// components. An empty path gives no components: the served folder itself. Returns 0, or
// ERROR_FILENAME_EXCED_RANGE for a field without a terminator, or ERROR_INVALID_NAME for a bad
// component. With bWildcardsInLast, the last component may hold * and ?.
DWORD SplitRelativePath(const WCHAR* pwszField, size_t cchField, BOOL bWildcardsInLast,
                        std::vector<WString>* pComponents);

// DOS wildcard rules, without regard to case: * any run, ? any one character, "*" and "*.*"
// every name, a trailing ".*" also matches a name without an extension, a trailing "." matches
// only names without one.
BOOL MatchDosPattern(const WString& strPattern, const WString& strName);

// A name that is already a valid 8.3 name (upper-cased, it is its own short name).
BOOL IsValidShortName(const WString& str);

// The short name for a long name within one directory: the upper-cased name when it is a valid
// 8.3 name and free, else NAME~N.EXT with the smallest N whose name isFree accepts. Returns an
// empty string only when every N up to 999999 is taken.
WString MakeShortName(const WString& strLongName,
                      const std::function<BOOL(const WString&)>& isFree);

// Conversions for the store and for messages.
std::string ToUtf8(const WString& str);
WString FromUtf8(const std::string& str);
WString FromField(const WCHAR* pwszField, size_t cchField);
// Copies with a terminator; FALSE (and an empty field) when the text does not fit.
BOOL CopyToField(WCHAR* pwszField, size_t cchField, const WString& str);

} // namespace quillbox
