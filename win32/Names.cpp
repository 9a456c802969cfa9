// Requests on names of the ring-3 API: attributes, delete, move, directory create and remove,
// and short and long forms of a path. Each is one IFS path request (or one per component for the
// path forms); opening and searching are elsewhere.
#include "Win32Internal.h"

namespace win32
{

namespace
{

// Attributes a program can set; FILE_ATTRIBUTE_NORMAL alone means none of them.
constexpr DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// FindFirstFileW's search: everything but volume labels.
constexpr DWORD FIND_ALL = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

// Resolves the path and runs the request on it.
template <class Body> DWORD OnPath(LPCWSTR lpPath, Body body)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    if (!pContext)
        return dwError;
    CFullPath full;
    dwError = ResolvePath(pContext, lpPath, &full);
    if (dwError != NO_ERROR)
        return dwError;
    return body(pMachine->Ifs(), full);
}

bool HasWildcard(const std::u16string& text)
{
    return text.find_first_of(u"*?") != std::u16string::npos;
}

// A name field of a record, read only within the field.
std::u16string FieldText(const WCHAR* pField, size_t cchField)
{
    size_t n = 0;
    while (n < cchField && pField[n])
        n++;
    return std::u16string(pField, n);
}

// The short or long form of every component of the path: the file system names each directory
// prefix, and a search on its exact name gives the last component, which may be a file.
DWORD PathForm(bool bShort, LPCWSTR lpIn, std::u16string* pOut)
{
    bool bTrailing = false;
    std::u16string result;
    DWORD dwError =
        OnPath(lpIn,
               [&](machine::IfsManager& ifs, CFullPath& full) -> DWORD
               {
                   for (const std::u16string& component : full.m_components)
                   {
                       if (HasWildcard(component))
                           return ERROR_INVALID_NAME;
                   }
                   CFullPath prefix;
                   prefix.m_strRoot = full.m_strRoot;
                   result = full.m_strRoot;
                   size_t n = full.m_components.size();
                   for (size_t i = 0; i + 1 < n; i++)
                   {
                       prefix.m_components.push_back(full.m_components[i]);
                       WCHAR szName[MAX_PATH + 1] = {};
                       int ifsError = ifs.Dir(bShort ? QUERY83_DIR : QUERYLONG_DIR,
                                              prefix.Text().c_str(), szName);
                       if (ifsError)
                           return Win32ErrorFromIfs(IfsCall::Dir, ifsError);
                       result += u"\\" + FieldText(szName, MAX_PATH);
                   }
                   if (n)
                   {
                       prefix.m_components.push_back(full.m_components[n - 1]);
                       WIN32_FIND_DATAW data = {};
                       DWORD dwFind = 0;
                       int ifsError = ifs.FindOpen(prefix.Text().c_str(), FIND_ALL, &data, &dwFind);
                       if (ifsError)
                           return Win32ErrorFromIfs(IfsCall::FindOpen, ifsError);
                       ifs.FindClose(dwFind);
                       std::u16string name = FieldText(data.cFileName, 260);
                       std::u16string alternate = FieldText(data.cAlternateFileName, 14);
                       // A name that is already 8.3 has no alternate form.
                       result += u"\\" + (bShort && !alternate.empty() ? alternate : name);
                   }
                   bTrailing = n == 0 || full.m_bTrailingSeparator;
                   return NO_ERROR;
               });
    if (dwError == NO_ERROR)
        *pOut = result + (bTrailing ? u"\\" : u"");
    return dwError;
}

} // namespace

} // namespace win32

using namespace win32;

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    DWORD dwAttributes = INVALID_FILE_ATTRIBUTES;
    DWORD dwError = OnPath(lpFileName,
                           [&](machine::IfsManager& ifs, CFullPath& full)
                           {
                               DWORD dwFound = 0;
                               int ifsError = ifs.GetAttributes(full.Text().c_str(), &dwFound);
                               if (!ifsError)
                                   dwAttributes = dwFound & ~(DWORD) FILE_FLAG_IS_LFN;
                               return Win32ErrorFromIfs(IfsCall::Attributes, ifsError);
                           });
    return Finish<DWORD>(dwError, dwAttributes, INVALID_FILE_ATTRIBUTES);
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    // The directory bit and the others that only the file system sets are ignored, as Windows
    // does; the settable ones are passed exactly.
    DWORD dwError = OnPath(
        lpFileName,
        [&](machine::IfsManager& ifs, CFullPath& full)
        {
            return Win32ErrorFromIfs(
                IfsCall::Attributes,
                ifs.SetAttributes(full.Text().c_str(), dwFileAttributes & SETTABLE_ATTRIBUTES));
        });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    DWORD dwError =
        OnPath(lpFileName, [&](machine::IfsManager& ifs, CFullPath& full)
               { return Win32ErrorFromIfs(IfsCall::Delete, ifs.Delete(full.Text().c_str())); });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName)
{
    DWORD dwError =
        OnPath(lpExistingFileName,
               [&](machine::IfsManager& ifs, CFullPath& from)
               {
                   return OnPath(lpNewFileName,
                                 [&](machine::IfsManager&, CFullPath& to) {
                                     return Win32ErrorFromIfs(
                                         IfsCall::Rename,
                                         ifs.Rename(from.Text().c_str(), to.Text().c_str()));
                                 });
               });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    DWORD dwError =
        OnPath(lpPathName,
               [&](machine::IfsManager& ifs, CFullPath& full)
               {
                   WCHAR szUnused[MAX_PATH] = {};
                   return Win32ErrorFromIfs(IfsCall::Dir,
                                            ifs.Dir(CREATE_DIR, full.Text().c_str(), szUnused));
               });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName)
{
    DWORD dwError =
        OnPath(lpPathName,
               [&](machine::IfsManager& ifs, CFullPath& full)
               {
                   WCHAR szUnused[MAX_PATH] = {};
                   return Win32ErrorFromIfs(IfsCall::Dir,
                                            ifs.Dir(DELETE_DIR, full.Text().c_str(), szUnused));
               });
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer)
{
    std::u16string result;
    DWORD dwError = PathForm(true, lpszLongPath, &result);
    DWORD dwLength = dwError == NO_ERROR ? CopyStringOut(result, lpszShortPath, cchBuffer) : 0;
    return Finish<DWORD>(dwError, dwLength, 0);
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer)
{
    std::u16string result;
    DWORD dwError = PathForm(false, lpszShortPath, &result);
    DWORD dwLength = dwError == NO_ERROR ? CopyStringOut(result, lpszLongPath, cchBuffer) : 0;
    return Finish<DWORD>(dwError, dwLength, 0);
}
