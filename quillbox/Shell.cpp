// The shell's commands over the ring-3 file API, and the copies between the host and the machine
// that the shell and the command line share. Paths resolve against the shell process's current
// directory, as a DOS prompt's do.
#include "quillbox/Shell.h"

#include "platform/errors.h"
#include "win32/win32.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace quillbox
{

namespace fs = std::filesystem;

namespace
{

constexpr DWORD COPY_CHUNK = 32768;

bool IsHostPath(const std::string& str)
{
    return str.compare(0, std::char_traits<char>::length(HOST_PREFIX), HOST_PREFIX) == 0;
}

std::string HostPart(const std::string& str)
{
    return str.substr(std::char_traits<char>::length(HOST_PREFIX));
}

WString CurrentDirectory()
{
    WCHAR wszBuffer[MAX_PATH];
    DWORD cch = GetCurrentDirectoryW(MAX_PATH, wszBuffer);
    return cch && cch < MAX_PATH ? WString(wszBuffer, cch) : WString(u"C:\\");
}

// A full machine path for what the user typed: as given with a drive, from the drive's root with
// a leading backslash, else below the current directory.
WString FullPath(const std::string& strTyped)
{
    WString str = FromUtf8(strTyped);
    std::replace(str.begin(), str.end(), u'/', u'\\');
    if (str.size() >= 2 && str[1] == u':')
    {
        return str;
    }
    WString strCurrent = CurrentDirectory();
    if (!str.empty() && str[0] == u'\\')
    {
        return strCurrent.substr(0, 2) + str;
    }
    if (strCurrent.back() != u'\\')
    {
        strCurrent.push_back(u'\\');
    }
    return strCurrent + str;
}

WString BaseName(const WString& str)
{
    size_t nSlash = str.find_last_of(u"\\/:");
    return nSlash == WString::npos ? str : str.substr(nSlash + 1);
}

WString ParentOf(const WString& str)
{
    size_t nSlash = str.find_last_of(u'\\');
    if (nSlash == WString::npos || nSlash <= 2)
    {
        return str.substr(0, std::min<size_t>(str.size(), 2)) + u"\\";
    }
    return str.substr(0, nSlash);
}

bool IsMachineDirectory(const WString& str)
{
    DWORD dwAttributes = GetFileAttributesW(str.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Upper(std::string str)
{
    for (char& c : str)
    {
        c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    return str;
}

} // namespace

DWORD CopyHostToMachine(const std::string& strHostPath, const WString& strMachinePath)
{
    std::ifstream in(strHostPath, std::ios::binary);
    if (!in)
    {
        return ERROR_FILE_NOT_FOUND;
    }
    HANDLE hFile = CreateFileW(strMachinePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        return GetLastError();
    }
    DWORD dwError = NO_ERROR;
    std::vector<char> buffer(COPY_CHUNK);
    while (dwError == NO_ERROR && in)
    {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        DWORD cbRead = DWORD(in.gcount());
        DWORD cbWritten = 0;
        if (cbRead &&
            (!WriteFile(hFile, buffer.data(), cbRead, &cbWritten, nullptr) || cbWritten != cbRead))
        {
            dwError = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        }
    }
    if (dwError == NO_ERROR && in.bad())
    {
        dwError = ERROR_READ_FAULT;
    }
    if (!CloseHandle(hFile) && dwError == NO_ERROR)
    {
        dwError = GetLastError();
    }
    if (dwError != NO_ERROR)
    {
        DeleteFileW(strMachinePath.c_str());
    }
    return dwError;
}

DWORD CopyMachineToHost(const WString& strMachinePath, const std::string& strHostPath)
{
    HANDLE hFile = CreateFileW(strMachinePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        return GetLastError();
    }
    // Written beside the target and renamed over it at the end: never a half-written target.
    std::string strPart = strHostPath + ".part";
    DWORD dwError = NO_ERROR;
    {
        std::ofstream out(strPart, std::ios::binary | std::ios::trunc);
        if (!out)
        {
            dwError = ERROR_PATH_NOT_FOUND;
        }
        std::vector<char> buffer(COPY_CHUNK);
        while (dwError == NO_ERROR)
        {
            DWORD cbRead = 0;
            if (!ReadFile(hFile, buffer.data(), COPY_CHUNK, &cbRead, nullptr))
            {
                dwError = GetLastError();
                break;
            }
            if (cbRead == 0)
            {
                break;
            }
            if (!out.write(buffer.data(), cbRead))
            {
                dwError = ERROR_WRITE_FAULT;
            }
        }
        if (dwError == NO_ERROR && !out.flush())
        {
            dwError = ERROR_WRITE_FAULT;
        }
    }
    CloseHandle(hFile);
    std::error_code ec;
    if (dwError == NO_ERROR)
    {
        fs::rename(strPart, strHostPath, ec);
        if (ec)
        {
            dwError = ERROR_ACCESS_DENIED;
        }
    }
    if (dwError != NO_ERROR)
    {
        fs::remove(strPart, ec);
    }
    return dwError;
}

DWORD CopyMachineToMachine(const WString& strFrom, const WString& strTo)
{
    HANDLE hIn = CreateFileW(strFrom.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             0, nullptr);
    if (hIn == INVALID_HANDLE_VALUE)
    {
        return GetLastError();
    }
    HANDLE hOut = CreateFileW(strTo.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        CloseHandle(hIn);
        return dwError;
    }
    DWORD dwError = NO_ERROR;
    std::vector<char> buffer(COPY_CHUNK);
    for (;;)
    {
        DWORD cbRead = 0, cbWritten = 0;
        if (!ReadFile(hIn, buffer.data(), COPY_CHUNK, &cbRead, nullptr))
        {
            dwError = GetLastError();
            break;
        }
        if (cbRead == 0)
        {
            break;
        }
        if (!WriteFile(hOut, buffer.data(), cbRead, &cbWritten, nullptr) || cbWritten != cbRead)
        {
            dwError = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
    }
    CloseHandle(hIn);
    if (!CloseHandle(hOut) && dwError == NO_ERROR)
    {
        dwError = GetLastError();
    }
    if (dwError != NO_ERROR)
    {
        DeleteFileW(strTo.c_str());
    }
    return dwError;
}

std::vector<std::string> SplitCommandLine(const std::string& strLine)
{
    std::vector<std::string> words;
    std::string strWord;
    bool bInQuotes = false, bHaveWord = false;
    for (char c : strLine)
    {
        if (c == '"')
        {
            bInQuotes = !bInQuotes;
            bHaveWord = true;
        }
        else if ((c == ' ' || c == '\t' || c == '\r') && !bInQuotes)
        {
            if (bHaveWord)
            {
                words.push_back(strWord);
            }
            strWord.clear();
            bHaveWord = false;
        }
        else
        {
            strWord.push_back(c);
            bHaveWord = true;
        }
    }
    if (bHaveWord)
    {
        words.push_back(strWord);
    }
    return words;
}

CShell::CShell(std::ostream& out, std::ostream& err) : m_out(out), m_err(err)
{
}

std::string CShell::Prompt()
{
    return ToUtf8(CurrentDirectory()) + ">";
}

unsigned CShell::Run(std::istream& in, BOOL bEcho)
{
    unsigned nBefore = m_nFailures;
    std::string strLine;
    for (;;)
    {
        if (bEcho)
        {
            m_out << Prompt();
        }
        if (!std::getline(in, strLine))
        {
            if (bEcho)
            {
                m_out << "\n";
            }
            break;
        }
        if (!strLine.empty() && strLine.back() == '\r')
        {
            strLine.pop_back();
        }
        if (bEcho)
        {
            m_out << strLine << "\n";
        }
        if (!Execute(strLine))
        {
            break;
        }
    }
    m_out.flush();
    return m_nFailures - nBefore;
}

BOOL CShell::Fail(const std::string& strCommand, const std::string& strWhat, DWORD dwError)
{
    m_nFailures++;
    m_err << strCommand << ": " << strWhat;
    if (dwError != NO_ERROR)
    {
        m_err << ": " << ErrorText(dwError);
    }
    m_err << std::endl;
    return TRUE;
}

BOOL CShell::Execute(const std::string& strLine)
{
    ARGS args = SplitCommandLine(strLine);
    if (args.empty())
    {
        return TRUE;
    }
    std::string strCommand = Upper(args[0]);
    if (strCommand == "REM")
    {
        return TRUE;
    }
    if (strCommand == "EXIT")
    {
        return FALSE;
    }
    if (strCommand == "ECHO")
    {
        size_t nStart = strLine.find_first_not_of(" \t");
        size_t nText = strLine.find_first_not_of(" \t", nStart + 4);
        m_out << (nText == std::string::npos ? "" : strLine.substr(nText)) << "\n";
        return TRUE;
    }
    static const struct
    {
        const char* pszName;
        BOOL (CShell::*pfn)(const ARGS&);
    } s_commands[] = {
        {"DIR", &CShell::Dir},   {"TYPE", &CShell::Type},  {"COPY", &CShell::Copy},
        {"REN", &CShell::Ren},   {"RENAME", &CShell::Ren}, {"DEL", &CShell::Del},
        {"ERASE", &CShell::Del}, {"MD", &CShell::Md},      {"MKDIR", &CShell::Md},
        {"RD", &CShell::Rd},     {"RMDIR", &CShell::Rd},   {"ATTRIB", &CShell::Attrib},
        {"CD", &CShell::Cd},     {"CHDIR", &CShell::Cd},
    };
    for (const auto& command : s_commands)
    {
        if (strCommand == command.pszName)
        {
            return (this->*command.pfn)(args);
        }
    }
    if (strCommand == "HELP")
    {
        return Help();
    }
    return Fail(args[0], "unknown command (try help)", NO_ERROR);
}

BOOL CShell::Help()
{
    m_out << "dir [path]               list a folder (wildcards * and ? allowed)\n"
             "type file                show a file\n"
             "copy from to             copy a file; host:/path names a file of the host\n"
             "ren file newname         rename within its folder\n"
             "del file                 delete files (wildcards allowed)\n"
             "md folder / rd folder    make or remove a folder\n"
             "attrib [+r|-r|+h|-h|+s|-s|+a|-a] file   show or change attributes\n"
             "cd [folder]              show or change the current folder\n"
             "echo text / rem text / exit\n";
    return TRUE;
}

BOOL CShell::Dir(const ARGS& args)
{
    if (args.size() > 2)
    {
        return Fail("dir", "usage: dir [path]", NO_ERROR);
    }
    WString strPattern = FullPath(args.size() == 2 ? args[1] : "*.*");
    if (!HasWildcards(strPattern) && IsMachineDirectory(strPattern))
    {
        strPattern += strPattern.back() == u'\\' ? u"*.*" : u"\\*.*";
    }
    m_out << " Directory of " << ToUtf8(strPattern) << "\n\n";
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_NO_MORE_FILES)
        {
            m_out << "File not found\n";
            return TRUE;
        }
        return Fail("dir", ToUtf8(strPattern), dwError);
    }
    unsigned nFiles = 0, nDirs = 0;
    unsigned long long qwBytes = 0;
    do
    {
        std::string strLong = ToUtf8(FromField(fd.cFileName, MAX_PATH));
        std::string strShort = ToUtf8(FromField(fd.cAlternateFileName, 14));
        if (strLong == "." || strLong == "..")
        {
            continue;
        }
        char szLine[96];
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        {
            std::snprintf(szLine, sizeof(szLine), "%-12s %12s  ",
                          (strShort.empty() ? strLong : strShort).c_str(), "<DIR>");
            nDirs++;
        }
        else
        {
            unsigned long long qwSize =
                ((unsigned long long) fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
            std::snprintf(szLine, sizeof(szLine), "%-12s %12llu  ",
                          (strShort.empty() ? strLong : strShort).c_str(), qwSize);
            nFiles++;
            qwBytes += qwSize;
        }
        m_out << szLine << strLong << "\n";
    } while (FindNextFileW(hFind, &fd));
    ::FindClose(hFind);
    char szTotal[96];
    std::snprintf(szTotal, sizeof(szTotal), "%9u file(s) %12llu bytes\n%9u dir(s)\n", nFiles,
                  qwBytes, nDirs);
    m_out << szTotal;
    return TRUE;
}

BOOL CShell::Type(const ARGS& args)
{
    if (args.size() != 2)
    {
        return Fail("type", "usage: type file", NO_ERROR);
    }
    WString strPath = FullPath(args[1]);
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        return Fail("type", ToUtf8(strPath), GetLastError());
    }
    char buffer[4096];
    DWORD cbRead = 0;
    bool bEndsWithNewline = true;
    DWORD dwError = NO_ERROR;
    for (;;)
    {
        if (!ReadFile(hFile, buffer, sizeof(buffer), &cbRead, nullptr))
        {
            dwError = GetLastError();
            break;
        }
        if (cbRead == 0)
        {
            break;
        }
        for (DWORD i = 0; i < cbRead; i++)
        {
            if (buffer[i] != '\r') // DOS line ends show as the terminal's
            {
                m_out << buffer[i];
            }
        }
        bEndsWithNewline = buffer[cbRead - 1] == '\n';
    }
    CloseHandle(hFile);
    if (!bEndsWithNewline)
    {
        m_out << "\n";
    }
    return dwError == NO_ERROR ? TRUE : Fail("type", ToUtf8(strPath), dwError);
}

BOOL CShell::Copy(const ARGS& args)
{
    if (args.size() != 3)
    {
        return Fail("copy", "usage: copy from to (host:/path for a file of the host)", NO_ERROR);
    }
    const std::string& strFrom = args[1];
    const std::string& strTo = args[2];
    if (IsHostPath(strFrom) && IsHostPath(strTo))
    {
        return Fail("copy", "one side must be on the machine", NO_ERROR);
    }
    DWORD dwError;
    std::string strShownTarget;
    if (IsHostPath(strFrom))
    {
        WString strTarget = FullPath(strTo);
        if (IsMachineDirectory(strTarget))
        {
            strTarget += u"\\" + FromUtf8(fs::path(HostPart(strFrom)).filename().string());
        }
        strShownTarget = ToUtf8(strTarget);
        dwError = CopyHostToMachine(HostPart(strFrom), strTarget);
    }
    else if (IsHostPath(strTo))
    {
        WString strSource = FullPath(strFrom);
        std::string strTarget = HostPart(strTo);
        std::error_code ec;
        if (fs::is_directory(strTarget, ec))
        {
            strTarget = (fs::path(strTarget) / ToUtf8(BaseName(strSource))).string();
        }
        strShownTarget = strTarget;
        dwError = CopyMachineToHost(strSource, strTarget);
    }
    else
    {
        WString strSource = FullPath(strFrom);
        WString strTarget = FullPath(strTo);
        if (IsMachineDirectory(strTarget))
        {
            strTarget += u"\\" + BaseName(strSource);
        }
        strShownTarget = ToUtf8(strTarget);
        dwError = CopyMachineToMachine(strSource, strTarget);
    }
    if (dwError != NO_ERROR)
    {
        return Fail("copy", strFrom + " to " + strShownTarget, dwError);
    }
    m_out << "        1 file(s) copied\n";
    return TRUE;
}

BOOL CShell::Ren(const ARGS& args)
{
    if (args.size() != 3)
    {
        return Fail("ren", "usage: ren file newname", NO_ERROR);
    }
    if (args[2].find_first_of("\\/:") != std::string::npos)
    {
        return Fail("ren", "the new name is a name, not a path", NO_ERROR);
    }
    WString strFrom = FullPath(args[1]);
    WString strTo = ParentOf(strFrom);
    if (strTo.back() != u'\\')
    {
        strTo.push_back(u'\\');
    }
    strTo += FromUtf8(args[2]);
    if (!MoveFileW(strFrom.c_str(), strTo.c_str()))
    {
        return Fail("ren", ToUtf8(strFrom), GetLastError());
    }
    return TRUE;
}

BOOL CShell::Del(const ARGS& args)
{
    if (args.size() != 2)
    {
        return Fail("del", "usage: del file", NO_ERROR);
    }
    WString strPath = FullPath(args[1]);
    if (!HasWildcards(strPath))
    {
        return DeleteFileW(strPath.c_str()) ? TRUE : Fail("del", ToUtf8(strPath), GetLastError());
    }
    // The names first, then the deletes: a listing is not walked while it changes.
    std::vector<WString> names;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(strPath.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        return Fail("del", ToUtf8(strPath), GetLastError());
    }
    do
    {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            names.push_back(FromField(fd.cFileName, MAX_PATH));
        }
    } while (FindNextFileW(hFind, &fd));
    ::FindClose(hFind);
    WString strFolder = ParentOf(strPath);
    if (strFolder.back() != u'\\')
    {
        strFolder.push_back(u'\\');
    }
    for (const auto& strName : names)
    {
        WString strOne = strFolder + strName;
        if (!DeleteFileW(strOne.c_str()))
        {
            Fail("del", ToUtf8(strOne), GetLastError());
        }
    }
    return TRUE;
}

BOOL CShell::Md(const ARGS& args)
{
    if (args.size() != 2)
    {
        return Fail("md", "usage: md folder", NO_ERROR);
    }
    WString strPath = FullPath(args[1]);
    return CreateDirectoryW(strPath.c_str(), nullptr) ? TRUE
                                                      : Fail("md", ToUtf8(strPath), GetLastError());
}

BOOL CShell::Rd(const ARGS& args)
{
    if (args.size() != 2)
    {
        return Fail("rd", "usage: rd folder", NO_ERROR);
    }
    WString strPath = FullPath(args[1]);
    return RemoveDirectoryW(strPath.c_str()) ? TRUE : Fail("rd", ToUtf8(strPath), GetLastError());
}

BOOL CShell::Attrib(const ARGS& args)
{
    DWORD dwSet = 0, dwClear = 0;
    std::string strFile;
    for (size_t i = 1; i < args.size(); i++)
    {
        std::string strArg = Upper(args[i]);
        if (strArg.size() == 2 && (strArg[0] == '+' || strArg[0] == '-'))
        {
            DWORD dwBit = strArg[1] == 'R'   ? FILE_ATTRIBUTE_READONLY
                          : strArg[1] == 'H' ? FILE_ATTRIBUTE_HIDDEN
                          : strArg[1] == 'S' ? FILE_ATTRIBUTE_SYSTEM
                          : strArg[1] == 'A' ? FILE_ATTRIBUTE_ARCHIVE
                                             : 0;
            if (!dwBit)
            {
                return Fail("attrib", "unknown attribute " + args[i], NO_ERROR);
            }
            (strArg[0] == '+' ? dwSet : dwClear) |= dwBit;
        }
        else if (strFile.empty())
        {
            strFile = args[i];
        }
        else
        {
            return Fail("attrib", "usage: attrib [+r|-r|+h|-h|+s|-s|+a|-a] file", NO_ERROR);
        }
    }
    if (strFile.empty())
    {
        return Fail("attrib", "usage: attrib [+r|-r|+h|-h|+s|-s|+a|-a] file", NO_ERROR);
    }
    WString strPath = FullPath(strFile);
    DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
    {
        return Fail("attrib", ToUtf8(strPath), GetLastError());
    }
    if (dwSet || dwClear)
    {
        DWORD dwNew =
            ((dwAttributes | dwSet) & ~dwClear) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                   FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        if (!SetFileAttributesW(strPath.c_str(), dwNew ? dwNew : FILE_ATTRIBUTE_NORMAL))
        {
            return Fail("attrib", ToUtf8(strPath), GetLastError());
        }
        return TRUE;
    }
    char szFlags[8];
    std::snprintf(szFlags, sizeof(szFlags), "%c  %c%c%c",
                  (dwAttributes & FILE_ATTRIBUTE_ARCHIVE) ? 'A' : ' ',
                  (dwAttributes & FILE_ATTRIBUTE_SYSTEM) ? 'S' : ' ',
                  (dwAttributes & FILE_ATTRIBUTE_HIDDEN) ? 'H' : ' ',
                  (dwAttributes & FILE_ATTRIBUTE_READONLY) ? 'R' : ' ');
    m_out << szFlags << "     " << ToUtf8(strPath) << "\n";
    return TRUE;
}

BOOL CShell::Cd(const ARGS& args)
{
    if (args.size() == 1)
    {
        m_out << ToUtf8(CurrentDirectory()) << "\n";
        return TRUE;
    }
    if (args.size() != 2)
    {
        return Fail("cd", "usage: cd [folder]", NO_ERROR);
    }
    WString strPath = args[1] == ".." ? ParentOf(CurrentDirectory()) : FullPath(args[1]);
    if (strPath.size() > 3 && strPath.back() == u'\\')
    {
        strPath.pop_back();
    }
    return SetCurrentDirectoryW(strPath.c_str()) ? TRUE
                                                 : Fail("cd", ToUtf8(strPath), GetLastError());
}

} // namespace quillbox
