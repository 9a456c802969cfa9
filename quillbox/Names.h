// Names as Quillbox sees them: the checks every path component of a command must pass, the
// splitting of a command's relative path, and the copies between command fields and strings.
// The DOS name rules themselves (case, wildcards, 8.3 names, UTF-8) are dosnames'; the client's
// spellings of them are below. Nothing here knows about the store or the command block.
#pragma once
#include "dosnames/DosNames.h"
#include "protocol/quillproto.h"

#include <functional>
#include <string>
#include <vector>

namespace quillbox
{

typedef std::u16string WString;

// The longest component a command may name.
constexpr size_t MAX_COMPONENT_UNITS = dosnames::MAX_LONG_NAME;

// The canonical case of a text: what lookups without regard to case compare.
inline WString FoldCase(const WString& str)
{
    return dosnames::UpperName(str);
}

inline BOOL HasWildcards(const WString& str)
{
    return dosnames::HasWildcard(str);
}

// A component is refused when it is no valid long name: empty, "." or "..", longer than
// MAX_COMPONENT_UNITS, a control character or one of < > : " / \ | ? *, a trailing dot or space,
// a reserved device name. With bAllowWildcards, a search pattern (* and ?, a trailing dot) is
// accepted instead (the last component of a search).
BOOL IsValidComponent(const WString& str, BOOL bAllowWildcards);

// Splits a relative path field (at most cchField units, terminated within them) into checked
// components. An empty path gives no components: the served folder itself. Returns 0, or
// ERROR_FILENAME_EXCED_RANGE for a field without a terminator, or ERROR_INVALID_NAME for a bad
// component. With bWildcardsInLast, the last component may be a search pattern.
DWORD SplitRelativePath(const WCHAR* pwszField, size_t cchField, BOOL bWildcardsInLast,
                        std::vector<WString>* pComponents);

inline BOOL MatchDosPattern(const WString& strPattern, const WString& strName)
{
    return dosnames::MatchPattern(strPattern, strName);
}

// A name that is already a valid 8.3 name (upper-cased, it is its own short name).
inline BOOL IsValidShortName(const WString& str)
{
    return dosnames::IsShortName(str);
}

// The short name for a long name within one directory (dosnames::GenerateShortName); empty only
// when every number is taken.
inline WString MakeShortName(const WString& strLongName,
                             const std::function<bool(const WString&)>& isFree)
{
    return dosnames::GenerateShortName(strLongName, isFree);
}

// Conversions for messages, typed text and the command line. Malformed UTF-8 shows as U+FFFD.
inline std::string ToUtf8(const WString& str)
{
    return dosnames::Utf16ToUtf8(str);
}
WString FromUtf8(const std::string& str);
WString FromField(const WCHAR* pwszField, size_t cchField);
// Copies with a terminator; FALSE (and an empty field) when the text does not fit.
BOOL CopyToField(WCHAR* pwszField, size_t cchField, const WString& str);

} // namespace quillbox
