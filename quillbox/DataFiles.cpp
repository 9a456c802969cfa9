// The data files of Quillbox's file items and the folder's marker, reached through the machine's
// ring-0 file I/O (the folder itself through the ring-3 file API). Which item a file belongs to
// and when it is made or removed is decided by the store, not here.
#include "quillbox/DataFiles.h"

#include "platform/errors.h"
#include "platform/ifs.h"
#include "win32/win32.h"

#include <cstring>

namespace quillbox
{

namespace
{

// Reads, writes and opens of Quillbox's own: nobody else may be refused because of them.
constexpr WORD DATA_OPEN_MODE = ACCESS_READWRITE | SHARE_DENYNONE;
constexpr WORD MARKER_PIN_MODE = ACCESS_READONLY | SHARE_DENYNONE;
constexpr DWORD FIND_EVERYTHING =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
// A marker is a line; anything longer is not one of ours.
constexpr DWORD MARKER_MAX_BYTES = 256;

QWORD JoinTime(const DWORD adwTime[2])
{
    return (QWORD(adwTime[1]) << 32) | adwTime[0];
}

// A close or find-close that fails leaves its file or search open, and nothing that holds the
// handle gets another chance: the close is tried again before the handle is given up.
constexpr unsigned CLOSE_ATTEMPTS = 3;

WORD CloseRing0(DWORD dwFunc, DWORD hHandle)
{
    WORD wError = NO_ERROR;
    for (unsigned nAttempt = 0; nAttempt < CLOSE_ATTEMPTS; nAttempt++)
    {
        RING0_FILEIO args = {};
        args.r0_func = dwFunc;
        args.r0_handle = hHandle;
        wError = IFSMgr_Ring0_FileIO(&args);
        if (wError == NO_ERROR || wError == ERROR_INVALID_HANDLE)
        {
            break;
        }
    }
    return wError;
}

// One ring-0 file handle, closed when the scope ends.
class CRing0File
{
public:
    CRing0File() = default;
    ~CRing0File() { Close(); }
    CRing0File(const CRing0File&) = delete;
    CRing0File& operator=(const CRing0File&) = delete;

    DWORD Open(const std::string& strPath, WORD wMode, BYTE bAction)
    {
        RING0_FILEIO args = {};
        args.r0_func = R0_OPENCREATFILE;
        args.r0_path = strPath.c_str();
        args.r0_mode = wMode;
        args.r0_action = bAction;
        args.r0_attributes = FILE_ATTRIBUTE_ARCHIVE;
        WORD wError = IFSMgr_Ring0_FileIO(&args);
        if (wError == NO_ERROR && args.r0_handle == 0)
        {
            wError = ERROR_OPEN_FAILED;
        }
        if (wError == NO_ERROR)
        {
            m_hFile = args.r0_handle;
        }
        return wError;
    }
    DWORD Transfer(DWORD dwFunc, DWORD dwPosition, void* pv, DWORD cb, DWORD* pcbDone)
    {
        RING0_FILEIO args = {};
        args.r0_func = dwFunc;
        args.r0_handle = m_hFile;
        args.r0_position = dwPosition;
        args.r0_count = cb;
        args.r0_buffer = pv;
        WORD wError = IFSMgr_Ring0_FileIO(&args);
        *pcbDone = args.r0_count;
        return wError;
    }
    DWORD Close()
    {
        WORD wError = NO_ERROR;
        if (m_hFile != 0)
        {
            wError = CloseRing0(R0_CLOSEFILE, m_hFile);
            m_hFile = 0;
        }
        return wError;
    }
    DWORD Release()
    {
        DWORD hFile = m_hFile;
        m_hFile = 0;
        return hFile;
    }

private:
    DWORD m_hFile = 0;
};

// Ring-0 find-first of a path or pattern, with every kind of entry; find-next and the close of
// the search.
WORD FindFirst(const std::string& strPattern, WIN32_FIND_DATA_R0* pfd, DWORD* phFind)
{
    RING0_FILEIO args = {};
    args.r0_func = R0_FINDFIRSTFILE;
    args.r0_path = strPattern.c_str();
    args.r0_attributes = FIND_EVERYTHING;
    args.r0_buffer = pfd;
    WORD wError = IFSMgr_Ring0_FileIO(&args);
    *phFind = wError == NO_ERROR ? args.r0_handle : 0;
    return wError;
}

WORD FindNext(DWORD hFind, WIN32_FIND_DATA_R0* pfd)
{
    RING0_FILEIO args = {};
    args.r0_func = R0_FINDNEXTFILE;
    args.r0_handle = hFind;
    args.r0_buffer = pfd;
    return IFSMgr_Ring0_FileIO(&args);
}

void FindClose(DWORD hFind)
{
    CloseRing0(R0_FINDCLOSEFILE, hFind);
}

} // namespace

CDataFiles::CDataFiles(const WString& strFolder)
{
    Reset(strFolder);
}

void CDataFiles::Reset(const WString& strFolder)
{
    Unpin();
    m_strFolder = strFolder;
    while (!m_strFolder.empty() && m_strFolder.back() == u'\\')
    {
        m_strFolder.pop_back();
    }
}

std::string CDataFiles::AnsiPathOf(QWORD qwData) const
{
    static const char szHex[] = "0123456789ABCDEF";
    std::string strPath;
    strPath.reserve(m_strFolder.size() + 14);
    // The folder is checked to be printable ASCII: the text is its own ANSI form.
    for (WCHAR wc : m_strFolder)
    {
        strPath.push_back(char(wc));
    }
    strPath.push_back('\\');
    for (int nShift = 28; nShift >= 0; nShift -= 4)
    {
        strPath.push_back(szHex[(qwData >> nShift) & 0xF]);
    }
    return strPath.append(".DAT");
}

BOOL CDataFiles::CopyPathTo(QWORD qwData, WCHAR* pwszField, size_t cchField) const
{
    // The folder, a backslash, eight digits and ".DAT", and the terminator.
    const size_t cchPath = m_strFolder.size() + 13;
    if (cchPath >= cchField)
    {
        pwszField[0] = 0;
        return FALSE;
    }
    std::string strAnsi = AnsiPathOf(qwData);
    for (size_t i = 0; i < strAnsi.size(); i++)
    {
        pwszField[i] = WCHAR((unsigned char) strAnsi[i]);
    }
    pwszField[strAnsi.size()] = 0;
    return TRUE;
}

WString CDataFiles::PathOf(QWORD qwData) const
{
    static const char szHex[] = "0123456789ABCDEF";
    WString strPath = m_strFolder + u"\\";
    for (int nShift = 28; nShift >= 0; nShift -= 4)
    {
        strPath.push_back(WCHAR(szHex[(qwData >> nShift) & 0xF]));
    }
    return strPath + u".DAT";
}

BOOL CDataFiles::ParseName(const WString& strName, QWORD* pqwData)
{
    WString strUpper = FoldCase(strName);
    if (strUpper.size() != 12 || strUpper.compare(8, 4, u".DAT") != 0)
    {
        return FALSE;
    }
    QWORD qwData = 0;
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
        qwData = (qwData << 4) | QWORD(nDigit);
    }
    *pqwData = qwData;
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

std::string CDataFiles::Ansi(const WString& str) const
{
    // The folder is checked to be printable ASCII and the names are ours: the text is its own
    // ANSI form.
    std::string strAnsi;
    for (WCHAR wc : str)
    {
        strAnsi.push_back(char(wc));
    }
    return strAnsi;
}

DWORD CDataFiles::EnsureFolder()
{
    for (WCHAR wc : m_strFolder)
    {
        if (wc < 0x20 || wc > 0x7E)
        {
            return ERROR_INVALID_NAME;
        }
    }
    return EnsureMachineFolder(m_strFolder);
}

DWORD CDataFiles::Write(const std::string& strAnsiPath, BYTE bAction,
                        const std::string& strContents)
{
    CRing0File file;
    DWORD dwError = file.Open(strAnsiPath, DATA_OPEN_MODE, bAction);
    DWORD cbDone = 0;
    if (dwError == NO_ERROR && !strContents.empty())
    {
        dwError = file.Transfer(R0_WRITEFILE, 0, const_cast<char*>(strContents.data()),
                                DWORD(strContents.size()), &cbDone);
        if (dwError == NO_ERROR && cbDone != strContents.size())
        {
            dwError = ERROR_DISK_FULL;
        }
    }
    DWORD dwClose = file.Close();
    return dwError != NO_ERROR ? dwError : dwClose;
}

DWORD CDataFiles::CreateNew(QWORD qwData)
{
    return CreateWith(qwData, std::string());
}

DWORD CDataFiles::CreateWith(QWORD qwData, const std::string& strContents)
{
    DWORD dwError = Write(AnsiPathOf(qwData), ACTION_CREATENEW, strContents);
    if (dwError == ERROR_ALREADY_EXISTS)
    {
        dwError = ERROR_FILE_EXISTS;
    }
    if (dwError != NO_ERROR && dwError != ERROR_FILE_EXISTS)
    {
        // What a failed write made is ours and holds nothing anyone was told of.
        Remove(qwData);
    }
    return dwError;
}

DWORD CDataFiles::Remove(QWORD qwData)
{
    std::string strPath = AnsiPathOf(qwData);
    RING0_FILEIO args = {};
    args.r0_func = R0_DELETEFILE;
    args.r0_path = strPath.c_str();
    WORD wError = IFSMgr_Ring0_FileIO(&args);
    return (wError == ERROR_FILE_NOT_FOUND) ? NO_ERROR : wError;
}

DWORD CDataFiles::Query(QWORD qwData, QWORD* pqwSize, QWORD* pqwLastWrite)
{
    WIN32_FIND_DATA_R0 fd;
    DWORD hFind = 0;
    WORD wError = FindFirst(AnsiPathOf(qwData), &fd, &hFind);
    if (wError == ERROR_NO_MORE_FILES)
    {
        return ERROR_FILE_NOT_FOUND;
    }
    if (wError != NO_ERROR)
    {
        return wError;
    }
    *pqwSize = (QWORD(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    *pqwLastWrite = JoinTime(fd.ftLastWriteTime);
    FindClose(hFind);
    return NO_ERROR;
}

DWORD CDataFiles::List(std::vector<ENTRY>* pEntries)
{
    pEntries->clear();
    WIN32_FIND_DATA_R0 fd;
    DWORD hFind = 0;
    WORD wError = FindFirst(Ansi(m_strFolder + u"\\*.*"), &fd, &hFind);
    if (wError == ERROR_FILE_NOT_FOUND || wError == ERROR_NO_MORE_FILES)
    {
        return NO_ERROR;
    }
    while (wError == NO_ERROR)
    {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            fd.cFileName[sizeof(fd.cFileName) - 1] = 0;
            WString strName;
            for (const char* pch = fd.cFileName; *pch; pch++)
            {
                strName.push_back(WCHAR((unsigned char) *pch));
            }
            pEntries->push_back({strName, (QWORD(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                                 JoinTime(fd.ftLastWriteTime)});
        }
        wError = FindNext(hFind, &fd);
    }
    if (hFind != 0)
    {
        FindClose(hFind);
    }
    return wError == ERROR_NO_MORE_FILES ? NO_ERROR : wError;
}

DWORD CDataFiles::ReadMarker(std::string* pstrText)
{
    CRing0File file;
    DWORD dwError = file.Open(Ansi(m_strFolder + u"\\" + DATA_MARKER_NAME), MARKER_PIN_MODE,
                              ACTION_OPENEXISTING);
    char szText[MARKER_MAX_BYTES];
    DWORD cbRead = 0;
    if (dwError == NO_ERROR)
    {
        dwError = file.Transfer(R0_READFILE, 0, szText, sizeof(szText), &cbRead);
    }
    if (dwError == NO_ERROR)
    {
        pstrText->assign(szText, cbRead);
    }
    return dwError;
}

DWORD CDataFiles::WriteMarker(const std::string& strText)
{
    return Write(Ansi(m_strFolder + u"\\" + DATA_MARKER_NAME), ACTION_CREATEALWAYS, strText);
}

DWORD CDataFiles::Pin()
{
    if (m_hPin != 0)
    {
        return NO_ERROR;
    }
    CRing0File file;
    DWORD dwError = file.Open(Ansi(m_strFolder + u"\\" + DATA_MARKER_NAME), MARKER_PIN_MODE,
                              ACTION_OPENEXISTING);
    if (dwError == NO_ERROR)
    {
        m_hPin = file.Release();
    }
    return dwError;
}

void CDataFiles::Unpin()
{
    if (m_hPin != 0)
    {
        CloseRing0(R0_CLOSEFILE, m_hPin);
        m_hPin = 0;
    }
}

} // namespace quillbox
