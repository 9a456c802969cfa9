// The data files of Quillbox's file items, reached through the ring-3 file API. Which item a
// file belongs to and when it is made or removed is decided by the store, not here.
#include "quillbox/DataFiles.h"

#include "win32/win32.h"

namespace quillbox
{

CDataFiles::CDataFiles(const WString& strFolder) : m_strFolder(strFolder)
{
    while (!m_strFolder.empty() && m_strFolder.back() == u'\\')
    {
        m_strFolder.pop_back();
    }
}

WString CDataFiles::PathOf(QWORD qwItem) const
{
    static const char szHex[] = "0123456789ABCDEF";
    WString strPath = m_strFolder + u"\\";
    for (int nShift = 28; nShift >= 0; nShift -= 4)
    {
        strPath.push_back(WCHAR(szHex[(qwItem >> nShift) & 0xF]));
    }
    return strPath + u".DAT";
}

BOOL CDataFiles::ParseName(const WString& strName, QWORD* pqwItem)
{
    WString strUpper = FoldCase(strName);
    if (strUpper.size() != 12 || strUpper.compare(8, 4, u".DAT") != 0)
    {
        return FALSE;
    }
    QWORD qwItem = 0;
    for (size_t i = 0; i < 8; i++)
    {
        WCHAR wc = strUpper[i];
        int nDigit = (wc >= u'0' && wc <= u'9')   ? wc - u'0'
                     : (wc >= u'A' && wc <= u'F') ? wc - u'A' + 10
                                                  : -1;
        if (nDigit < 0)
        {
            return FALSE;
        }
        qwItem = (qwItem << 4) | QWORD(nDigit);
    }
    *pqwItem = qwItem;
    return TRUE;
}

DWORD EnsureMachineFolder(const WString& strPath)
{
    if (strPath.size() < 3 || strPath[1] != u':' || strPath[2] != u'\\')
    {
        return ERROR_PATH_NOT_FOUND;
    }
    // Every ancestor below the drive, so that a first run on an empty drive works.
    for (size_t nPos = strPath.find(u'\\', 3);; nPos = strPath.find(u'\\', nPos + 1))
    {
        WString strPart = nPos == WString::npos ? strPath : strPath.substr(0, nPos);
        DWORD dwAttributes = GetFileAttributesW(strPart.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        {
            if (!CreateDirectoryW(strPart.c_str(), nullptr))
            {
                return GetLastError();
            }
        }
        else if (!(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            return ERROR_PATH_NOT_FOUND;
        }
        if (nPos == WString::npos)
        {
            return NO_ERROR;
        }
    }
}

DWORD CDataFiles::EnsureFolder()
{
    return EnsureMachineFolder(m_strFolder);
}

DWORD CDataFiles::Create(QWORD qwItem, BOOL bTruncate, BOOL* pbCreated)
{
    WString strPath = PathOf(qwItem);
    BOOL bCreated = FALSE;
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_ARCHIVE, nullptr);
    DWORD dwError = NO_ERROR;
    if (hFile != INVALID_HANDLE_VALUE)
    {
        bCreated = TRUE;
    }
    else
    {
        dwError = GetLastError();
        if ((dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS) && bTruncate)
        {
            hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_ARCHIVE, nullptr);
            dwError = hFile == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
        }
        else if (dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS)
        {
            dwError = NO_ERROR;
        }
    }
    if (hFile != INVALID_HANDLE_VALUE && !CloseHandle(hFile) && dwError == NO_ERROR)
    {
        dwError = GetLastError();
    }
    if (pbCreated)
    {
        *pbCreated = dwError == NO_ERROR && bCreated;
    }
    return dwError;
}

DWORD CDataFiles::Remove(QWORD qwItem)
{
    WString strPath = PathOf(qwItem);
    if (DeleteFileW(strPath.c_str()))
    {
        return NO_ERROR;
    }
    DWORD dwError = GetLastError();
    return dwError == ERROR_FILE_NOT_FOUND ? NO_ERROR : dwError;
}

DWORD CDataFiles::Query(QWORD qwItem, QWORD* pqwSize, QWORD* pqwLastWrite)
{
    WString strPath = PathOf(qwItem);
    WIN32_FIND_DATAW fd = {};
    HANDLE hFind = FindFirstFileW(strPath.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        return GetLastError();
    }
    *pqwSize = (QWORD(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    *pqwLastWrite = (QWORD(fd.ftLastWriteTime[1]) << 32) | fd.ftLastWriteTime[0];
    FindClose(hFind);
    return NO_ERROR;
}

DWORD CDataFiles::List(std::vector<ENTRY>* pEntries)
{
    pEntries->clear();
    WString strPattern = m_strFolder + u"\\*.*";
    WIN32_FIND_DATAW fd = {};
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        return (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_NO_MORE_FILES) ? NO_ERROR
                                                                                   : dwError;
    }
    DWORD dwError = NO_ERROR;
    do
    {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            pEntries->push_back({FromField(fd.cFileName, MAX_PATH),
                                 (QWORD(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                                 (QWORD(fd.ftLastWriteTime[1]) << 32) | fd.ftLastWriteTime[0]});
        }
    } while (FindNextFileW(hFind, &fd));
    if (GetLastError() != ERROR_NO_MORE_FILES)
    {
        dwError = GetLastError();
    }
    FindClose(hFind);
    return dwError;
}

} // namespace quillbox
