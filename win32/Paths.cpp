// Path resolution of the ring-3 API: relative, root-relative and drive-relative paths against
// the process's current directory, "." and ".." taken out, separators made uniform; and the
// current directory itself. Whether a path names anything is for the file system to say.
#include "Win32Internal.h"

namespace win32
{

namespace
{

bool IsSeparator(WCHAR c)
{
    return c == u'\\' || c == u'/';
}

WCHAR UpperAscii(WCHAR c)
{
    return (c >= u'a' && c <= u'z') ? (WCHAR) (c - u'a' + u'A') : c;
}

bool IsDriveLetter(WCHAR c)
{
    c = UpperAscii(c);
    return c >= u'A' && c <= u'Z';
}

// Appends the components of text to the list, resolving "." and ".."; ".." at the root stays at
// the root, as it does on Windows.
void AddComponents(const std::u16string& text, std::vector<std::u16string>* pComponents)
{
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && IsSeparator(text[i]))
            i++;
        size_t start = i;
        while (i < text.size() && !IsSeparator(text[i]))
            i++;
        if (i == start)
            break;
        std::u16string component = text.substr(start, i - start);
        if (component == u".")
            continue;
        if (component == u"..")
        {
            if (!pComponents->empty())
                pComponents->pop_back();
            continue;
        }
        pComponents->push_back(component);
    }
}

// Splits a full path (as the current directory holds it) into root and rest.
DWORD SplitRoot(const std::u16string& path, std::u16string* pRoot, std::u16string* pRest)
{
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
    {
        // \\SERVER\SHARE: both names are part of the root.
        size_t i = 2;
        size_t server = i;
        while (i < path.size() && !IsSeparator(path[i]))
            i++;
        if (i == server || i == path.size())
            return ERROR_BAD_PATHNAME;
        size_t share = ++i;
        while (i < path.size() && !IsSeparator(path[i]))
            i++;
        if (i == share)
            return ERROR_BAD_PATHNAME;
        *pRoot = u"\\\\" + path.substr(server, share - 1 - server) + u"\\" +
                 path.substr(share, i - share);
        *pRest = path.substr(i);
        return NO_ERROR;
    }
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':')
    {
        *pRoot = std::u16string(1, UpperAscii(path[0])) + u":";
        *pRest = path.substr(2);
        return NO_ERROR;
    }
    return ERROR_BAD_PATHNAME;
}

} // namespace

std::u16string CFullPath::Text() const
{
    std::u16string text = m_strRoot;
    for (const std::u16string& component : m_components)
        text += u"\\" + component;
    if (m_components.empty())
        text += u"\\";
    return text;
}

bool IsDevicePath(LPCWSTR lpPath)
{
    return lpPath && IsSeparator(lpPath[0]) && IsSeparator(lpPath[1]) && lpPath[2] == u'.' &&
           IsSeparator(lpPath[3]);
}

DWORD ResolvePath(CWin32Context* pContext, LPCWSTR lpPath, CFullPath* pOut)
{
    if (!lpPath)
        return ERROR_INVALID_PARAMETER;
    std::u16string path(lpPath);
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
        (path[2] == u'.' || path[2] == u'?') && IsSeparator(path[3]))
        return ERROR_INVALID_NAME;

    CFullPath result;
    std::u16string rest;
    std::u16string current = pContext->CurrentDirectory();
    std::u16string currentRoot, currentRest;
    SplitRoot(current, &currentRoot, &currentRest);

    if (IsSeparator(path[0]) && path.size() >= 2 && IsSeparator(path[1]))
    {
        DWORD dwError = SplitRoot(path, &result.m_strRoot, &rest);
        if (dwError != NO_ERROR)
            return dwError;
    }
    else if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':')
    {
        result.m_strRoot = std::u16string(1, UpperAscii(path[0])) + u":";
        rest = path.substr(2);
        // "D:NAME" is relative to the current directory when it is on D:, else to D:'s root.
        if (rest.empty() || !IsSeparator(rest[0]))
        {
            if (result.m_strRoot == currentRoot)
                AddComponents(currentRest, &result.m_components);
        }
    }
    else
    {
        result.m_strRoot = currentRoot;
        rest = path;
        if (!IsSeparator(path[0]))
            AddComponents(currentRest, &result.m_components);
    }
    AddComponents(rest, &result.m_components);
    result.m_bTrailingSeparator =
        !result.m_components.empty() && !rest.empty() && IsSeparator(rest.back());
    *pOut = std::move(result);
    return NO_ERROR;
}

DWORD CopyStringOut(const std::u16string& str, LPWSTR lpBuffer, DWORD cchBuffer)
{
    if (!lpBuffer || cchBuffer <= str.size())
        return (DWORD) str.size() + 1;
    str.copy(lpBuffer, str.size());
    lpBuffer[str.size()] = 0;
    return (DWORD) str.size();
}

} // namespace win32

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    using namespace win32;
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    DWORD dwResult = 0;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    if (pContext)
        dwResult = CopyStringOut(pContext->CurrentDirectory(), lpBuffer, nBufferLength);
    return Finish<DWORD>(dwError, dwResult, 0);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName)
{
    using namespace win32;
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    CFullPath full;
    if (pContext)
        dwError = ResolvePath(pContext, lpPathName, &full);
    if (pContext && dwError == NO_ERROR)
    {
        std::u16string text = full.Text();
        // Only a directory that exists may become current; the root of a drive is checked by
        // its attributes, as it has no name of its own to check.
        if (full.m_components.empty())
        {
            DWORD dwAttributes = 0;
            dwError = Win32ErrorFromIfs(IfsCall::Attributes,
                                        pMachine->Ifs().GetAttributes(text.c_str(), &dwAttributes));
        }
        else
        {
            WCHAR szUnused[MAX_PATH] = {};
            dwError = Win32ErrorFromIfs(IfsCall::Dir,
                                        pMachine->Ifs().Dir(CHECK_DIR, text.c_str(), szUnused));
        }
        if (dwError == NO_ERROR)
            pContext->SetCurrentDirectory(text);
    }
    return Finish<BOOL>(dwError, TRUE, FALSE);
}
