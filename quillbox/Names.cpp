// The client's checks of the names in a command and the splitting of its relative paths, by the
// DOS name rules (dosnames); and the copies between fields and strings. Storage of the names is
// the store's business.
#include "quillbox/Names.h"

#include "platform/errors.h"

namespace quillbox
{

BOOL IsValidComponent(const WString& str, BOOL bAllowWildcards)
{
    if (bAllowWildcards && dosnames::HasWildcard(str))
    {
        return dosnames::IsValidPattern(str);
    }
    return dosnames::IsValidLongName(str);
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
    // Most paths are a folder or two and a name: room for them is made once.
    pComponents->reserve(4);
    size_t nStart = 0;
    for (;;)
    {
        size_t nEnd = nStart;
        while (nEnd < cch && pwszField[nEnd] != u'\\')
        {
            nEnd++;
        }
        BOOL bLast = nEnd == cch;
        pComponents->emplace_back(pwszField + nStart, nEnd - nStart);
        if (!IsValidComponent(pComponents->back(), bLast && bWildcardsInLast))
        {
            pComponents->clear();
            return ERROR_INVALID_NAME;
        }
        if (bLast)
        {
            break;
        }
        nStart = nEnd + 1;
    }
    return NO_ERROR;
}

WString FromUtf8(const std::string& str)
{
    WString strOut;
    dosnames::Utf8ToUtf16(str, &strOut);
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
