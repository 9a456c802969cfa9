// Requests on names of the ring-3 API: attributes, delete, move, directory create and remove,
// and short and long forms of a path. Each is one IFS path request (or one per component for the
// path forms); opening and searching are elsewhere.
#include "Win32Internal.h"

#include <vector>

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

// Windows moves a file to another drive by copying it and deleting the original; a directory does
// not move across drives. Whatever fails, the original stays and no partial copy is left.
DWORD MoveAcrossDrives(machine::IfsManager& ifs, const std::u16string& from,
                       const std::u16string& to)
{
    DWORD dwAttributes = 0;
    int ifsError = ifs.GetAttributes(from.c_str(), &dwAttributes);
    if (ifsError)
        return Win32ErrorFromIfs(IfsCall::Attributes, ifsError);
    if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return ERROR_NOT_SAME_DEVICE;
    WORD wSource = 0, wTarget = 0;
    BYTE actionTaken = 0;
    ifsError = ifs.Open(from.c_str(), ACCESS_READONLY | SHARE_DENYWRITE, ACTION_OPENEXISTING, 0,
                        &wSource, &actionTaken);
    if (ifsError)
        return Win32ErrorFromIfs(IfsCall::Open, ifsError);
    ifsError = ifs.Open(to.c_str(), ACCESS_WRITEONLY | SHARE_DENYREADWRITE, ACTION_CREATENEW, 0,
                        &wTarget, &actionTaken);
    if (ifsError)
    {
        ifs.Close(wSource);
        return Win32ErrorFromIfs(IfsCall::Open, ifsError);
    }

    DWORD dwError = NO_ERROR;
    std::vector<BYTE> buffer(64 * 1024);
    for (;;)
    {
        DWORD dwRead = 0, dwWritten = 0;
        dwError = Win32ErrorFromIfs(
            IfsCall::Read, ifs.Read(wSource, buffer.data(), (DWORD) buffer.size(), &dwRead));
        if (dwError != NO_ERROR || dwRead == 0)
            break;
        dwError = Win32ErrorFromIfs(IfsCall::Write,
                                    ifs.Write(wTarget, buffer.data(), dwRead, &dwWritten));
        if (dwError == NO_ERROR && dwWritten != dwRead)
            dwError = ERROR_DISK_FULL;
        if (dwError != NO_ERROR)
            break;
    }
    DWORD dwDosDateTime = 0;
    if (dwError == NO_ERROR)
        dwError = Win32ErrorFromIfs(IfsCall::FileTimes,
                                    ifs.FileTimes(wSource, GET_MODIFY_DATETIME, &dwDosDateTime));
    if (dwError == NO_ERROR)
        dwError = Win32ErrorFromIfs(IfsCall::FileTimes,
                                    ifs.FileTimes(wTarget, SET_MODIFY_DATETIME, &dwDosDateTime));
    DWORD dwCloseError = Win32ErrorFromIfs(IfsCall::Close, ifs.Close(wTarget));
    ifs.Close(wSource);
    if (dwError == NO_ERROR)
        dwError = dwCloseError;
    // The copy takes the original's attributes only now: a read-only copy could not be written.
    if (dwError == NO_ERROR)
        dwError = Win32ErrorFromIfs(
            IfsCall::Attributes, ifs.SetAttributes(to.c_str(), dwAttributes & SETTABLE_ATTRIBUTES));
    if (dwError == NO_ERROR)
        dwError = Win32ErrorFromIfs(IfsCall::Delete, ifs.Delete(from.c_str()));
    if (dwError != NO_ERROR)
    {
        ifs.SetAttributes(to.c_str(), 0);
        ifs.Delete(to.c_str());
    }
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
    auto remove = [&](machine::IfsManager& ifs, CFullPath& full) -> DWORD
    {
        // A file's name cannot end in a separator; the file without it is not what was named.
        if (full.m_bTrailingSeparator)
            return ERROR_INVALID_NAME;
        return Win32ErrorFromIfs(IfsCall::Delete, ifs.Delete(full.Text().c_str()));
    };
    DWORD dwError = OnPath(lpFileName, remove);
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    auto move = [&](machine::IfsManager& ifs, CFullPath& from)
    {
        return OnPath(lpNewFileName,
                      [&](machine::IfsManager&, CFullPath& to)
                      {
                          DWORD dwError = Win32ErrorFromIfs(
                              IfsCall::Rename, ifs.Rename(from.Text().c_str(), to.Text().c_str()));
                          if (dwError == ERROR_NOT_SAME_DEVICE && (dwFlags & MOVEFILE_COPY_ALLOWED))
                              dwError = MoveAcrossDrives(ifs, from.Text(), to.Text());
                          return dwError;
                      });
    };
    DWORD dwError = (dwFlags & ~(DWORD) MOVEFILE_COPY_ALLOWED) ? (DWORD) ERROR_INVALID_PARAMETER
                                                               : OnPath(lpExistingFileName, move);
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName)
{
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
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
