// The shell's commands over the ring-3 file API: the lines they read (from a script, a pipe or a
// terminal), their output as DOS's, their wildcards, and the errorlevel they leave. Paths resolve
// against the shell process's current directory, as a DOS prompt's do; copies are the transfers'.
#include "quillbox/Shell.h"

#include "platform/errors.h"
#include "quillbox/Progress.h"
#include "win32/win32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace quillbox
{

namespace fs = std::filesystem;

namespace
{

// How long a terminal read waits before it looks for Ctrl-C again.
constexpr int INTERRUPT_POLL_MS = 50;
// Either bit is enough to keep an entry out of a plain listing or a wildcard's matches.
constexpr DWORD HIDDEN_OR_SYSTEM = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool IsHostPath(const std::string& str)
{
    // A string shorter than the prefix compares unequal, so short words need no length check of
    // their own. The comparison is case-sensitive.
    return str.compare(0, std::char_traits<char>::length(HOST_PREFIX), HOST_PREFIX) == 0;
}

// Call it only after IsHostPath has said yes: substr throws when the string is shorter than the
// prefix.
std::string HostPart(const std::string& str)
{
    return str.substr(std::char_traits<char>::length(HOST_PREFIX));
}

// The result is never empty, and FullPath relies on that when it takes the drive from the first
// two characters and looks at the last one.
WString CurrentDirectory()
{
    WCHAR wszBuffer[MAX_PATH];
    DWORD cch = GetCurrentDirectoryW(MAX_PATH, wszBuffer);
    // GetCurrentDirectoryW returns 0 on failure and the size it needs when the buffer is too
    // small. Both cases fall back to the root of C:.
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
    // At a drive's root the current directory already ends with a backslash, and a second one must
    // not be added.
    if (strCurrent.back() != u'\\')
    {
        strCurrent.push_back(u'\\');
    }
    return strCurrent + str;
}

WString BaseName(const WString& str)
{
    // The colon counts as a separator too, so C:A.TXT gives A.TXT. A path that ends with a
    // backslash gives an empty name.
    size_t nSlash = str.find_last_of(u"\\/:");
    return nSlash == WString::npos ? str : str.substr(nSlash + 1);
}

WString ParentOf(const WString& str)
{
    size_t nSlash = str.find_last_of(u'\\');
    // A backslash at index 2 or before is the root's own and has to stay: C:\A.TXT gives C:\,
    // while C:\DOCS\A.TXT gives C:\DOCS. So only a root comes back with a backslash at its end,
    // and callers that append a name must check for it.
    if (nSlash == WString::npos || nSlash <= 2)
    {
        return str.substr(0, std::min<size_t>(str.size(), 2)) + u"\\";
    }
    return str.substr(0, nSlash);
}

bool IsMachineDirectory(const WString& str)
{
    DWORD dwAttributes = GetFileAttributesW(str.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit among them, so it must be ruled
    // out first. A path that cannot be queried counts as no directory.
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Upper(std::string str)
{
    for (char& c : str)
    {
        // Only ASCII letters change. The bytes of a multi-byte UTF-8 character lie outside a to z
        // and pass through intact, whatever the locale.
        c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    return str;
}

QWORD JoinTime(const DWORD adwTime[2])
{
    // The low half comes first in the array. The high half is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    return (QWORD(adwTime[1]) << 32) | adwTime[0];
}

// What a wildcard names: the folder it is in, and the names there that match, files only (and
// without the hidden and system ones unless asked), in the order the folder gives them. Read
// whole before anything is done to them: a listing is not walked while it changes.
struct MATCHES
{
    WString strFolder; // ends with a backslash
    // Bare names without a path: a caller puts strFolder in front of each to reach the file.
    std::vector<WString> names;
};

// On NO_ERROR there is at least one name. A pattern that matches only folders or left-out hidden
// files reports ERROR_FILE_NOT_FOUND, just as one that matches nothing.
DWORD ExpandPattern(const WString& strPattern, BOOL bHiddenToo, MATCHES* pMatches)
{
    pMatches->names.clear();
    pMatches->strFolder = ParentOf(strPattern);
    if (pMatches->strFolder.back() != u'\\')
    {
        pMatches->strFolder.push_back(u'\\');
    }
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        // An empty search is reported under one code, so that callers show the same message
        // however the search put it.
        return dwError == ERROR_NO_MORE_FILES ? DWORD(ERROR_FILE_NOT_FOUND) : dwError;
    }
    do
    {
        // The directory test also drops the "." and ".." entries.
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            (bHiddenToo || !(fd.dwFileAttributes & HIDDEN_OR_SYSTEM)))
        {
            pMatches->names.push_back(FromField(fd.cFileName, MAX_PATH));
        }
    } while (FindNextFileW(hFind, &fd));
    ::FindClose(hFind);
    return pMatches->names.empty() ? DWORD(ERROR_FILE_NOT_FOUND) : DWORD(NO_ERROR);
}

// What a typed path names: the matches of a wildcard, or the one item (a folder as well as a
// file) it names.
DWORD NamedBy(const WString& strPath, BOOL bHiddenToo, MATCHES* pMatches)
{
    // Only the last component is looked at for wildcards; the folder part is taken literally.
    if (HasWildcards(BaseName(strPath)))
    {
        return ExpandPattern(strPath, bHiddenToo, pMatches);
    }
    pMatches->strFolder = ParentOf(strPath);
    if (pMatches->strFolder.back() != u'\\')
    {
        pMatches->strFolder.push_back(u'\\');
    }
    // Nothing checks here that the item exists, nor whether it is hidden. A missing file comes to
    // light when the caller's own operation on it fails, and a hidden file named outright is still
    // acted on.
    pMatches->names.assign(1, BaseName(strPath));
    return NO_ERROR;
}

// A command's switches (/A, /Q), taken out of its words; FALSE with the unknown one in *pstrBad.
BOOL TakeSwitches(std::vector<std::string>* pArgs, const std::string& strKnown,
                  std::string* pstrFound, std::string* pstrBad)
{
    std::vector<std::string> rest;
    for (const auto& strArg : *pArgs)
    {
        // Exactly two characters make a switch, so /docs stays a path, but a one-letter item in
        // the root has to be typed with a backslash or a drive.
        if (strArg.size() == 2 && strArg[0] == '/')
        {
            // The cast matters because toupper is undefined for negative values, which a plain
            // char can hold for bytes above 127. strKnown must list its letters in upper case to
            // match.
            char c = char(std::toupper((unsigned char) strArg[1]));
            if (strKnown.find(c) == std::string::npos)
            {
                *pstrBad = strArg;
                // The caller's words are left as they were, since the shortened list is stored
                // only on success.
                return FALSE;
            }
            pstrFound->push_back(c);
            continue;
        }
        rest.push_back(strArg);
    }
    *pArgs = rest;
    return TRUE;
}

BOOL Has(const std::string& strSwitches, char c)
{
    return strSwitches.find(c) != std::string::npos;
}

// The short name in dir's two columns: "MEETIN~1 TXT".
std::string DirName(const WString& strShort)
{
    std::string str = ToUtf8(strShort);
    size_t nDot = str.rfind('.');
    std::string strBase = nDot == std::string::npos ? str : str.substr(0, nDot);
    std::string strExt = nDot == std::string::npos ? "" : str.substr(nDot + 1);
    // The split at the last dot would leave these two names with an empty base, so they are put
    // back whole.
    if (str == "." || str == "..")
    {
        strBase = str;
        strExt.clear();
    }
    // Padding only ever lengthens: README becomes eight columns with a blank extension of three,
    // and a part that is already longer is kept uncut.
    strBase.resize(std::max<size_t>(strBase.size(), 8), ' ');
    strExt.resize(std::max<size_t>(strExt.size(), 3), ' ');
    return strBase + " " + strExt;
}

// Ctrl-C and the end of input are kept apart because RunTerminal answers the first with a new
// prompt and the second by ending the session.
enum LINE_READ
{
    LINE_READ_LINE,
    LINE_READ_INTERRUPTED,
    LINE_READ_END,
};

// One line from a terminal, or Ctrl-C, or its end. The terminal itself already shows what is
// typed (and drops a cancelled line).
LINE_READ ReadTerminalLine(int fd, std::string* pstrLine)
{
    pstrLine->clear();
    for (;;)
    {
        // Checked before every wait, so a Ctrl-C is noticed within about one poll interval even
        // when no key follows it. The request is not cleared here; RunTerminal does that before
        // its next prompt.
        if (InterruptRequested())
        {
            return LINE_READ_INTERRUPTED;
        }
        struct pollfd wait = {fd, POLLIN, 0};
        int nReady = ::poll(&wait, 1, INTERRUPT_POLL_MS);
        // A signal that interrupts the poll is no error: the loop goes round and looks at the
        // interrupt request at once.
        if (nReady < 0 && errno != EINTR)
        {
            return LINE_READ_END;
        }
        if (nReady <= 0)
        {
            continue;
        }
        char c = 0;
        // One byte at a time, so nothing past the newline is taken from the descriptor. Lines
        // typed ahead stay there for the next call, whether that comes from RunTerminal or from
        // Confirm.
        ssize_t cb = ::read(fd, &c, 1);
        if (cb < 0 && errno == EINTR)
        {
            continue;
        }
        if (cb <= 0)
        {
            // A last line without a newline is still delivered. The next call then starts with an
            // empty line, meets the end again and reports it.
            return pstrLine->empty() ? LINE_READ_END : LINE_READ_LINE;
        }
        if (c == '\n')
        {
            if (!pstrLine->empty() && pstrLine->back() == '\r')
            {
                pstrLine->pop_back();
            }
            return LINE_READ_LINE;
        }
        pstrLine->push_back(c);
    }
}

} // namespace

WString ApplyTargetPattern(const WString& strName, const WString& strPattern)
{
    if (!HasWildcards(strPattern))
    {
        // A pattern without wildcards is the new name itself, whatever the source is called.
        return strPattern;
    }
    auto apply = [](const WString& strSource, const WString& strPart)
    {
        WString strOut;
        // The position in the source moves on with each pattern character, literals included, so
        // that a question mark copies the character at its own place in the name.
        size_t i = 0;
        for (WCHAR wc : strPart)
        {
            if (wc == u'*')
            {
                // The star takes all that is left of the source, so a question mark after it adds
                // nothing.
                strOut += i < strSource.size() ? strSource.substr(i) : WString();
                i = strSource.size();
            }
            else if (wc == u'?')
            {
                if (i < strSource.size())
                {
                    strOut.push_back(strSource[i]);
                }
                i++;
            }
            else
            {
                strOut.push_back(wc);
                i++;
            }
        }
        return strOut;
    };
    size_t nPatternDot = strPattern.rfind(u'.');
    if (nPatternDot == WString::npos)
    {
        // No extension in the target: it stands for the whole name.
        return apply(strName, strPattern);
    }
    size_t nDot = strName.rfind(u'.');
    WString strBase = nDot == WString::npos ? strName : strName.substr(0, nDot);
    WString strExt = nDot == WString::npos ? WString() : strName.substr(nDot + 1);
    WString strNewBase = apply(strBase, strPattern.substr(0, nPatternDot));
    WString strNewExt = apply(strExt, strPattern.substr(nPatternDot + 1));
    // An empty extension drops the dot as well: README with *.* stays README.
    return strNewExt.empty() ? strNewBase : strNewBase + u"." + strNewExt;
}

std::string DirDate(QWORD qwFileTime)
{
    // A FILETIME counts 100-nanosecond steps from 1601. Taking off the steps up to 1970 and
    // dividing by ten million gives Unix seconds.
    time_t t = time_t((qwFileTime - 116444736000000000ull) / 10000000ull);
    struct tm local = {};
    // The date is shown in the host's local time zone. The _r form writes to the caller's own
    // structure rather than to a shared one.
    localtime_r(&t, &local);
    char szDate[32];
    // Month, day and two-digit year: 5 March 2024 reads 03-05-24.
    std::snprintf(szDate, sizeof(szDate), "%02d-%02d-%02d", local.tm_mon + 1, local.tm_mday,
                  (local.tm_year + 1900) % 100);
    return szDate;
}

std::string DirTime(QWORD qwFileTime)
{
    time_t t = time_t((qwFileTime - 116444736000000000ull) / 10000000ull);
    struct tm local = {};
    localtime_r(&t, &local);
    // Hours 0 and 12 both show as 12, and the letter tells them apart: 00:07 reads 12:07a, 12:00
    // reads 12:00p and 13:05 reads " 1:05p".
    int nHour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char szTime[32];
    std::snprintf(szTime, sizeof(szTime), "%2d:%02d%c", nHour, local.tm_min,
                  local.tm_hour < 12 ? 'a' : 'p');
    return szTime;
}

// Quotes group blanks into a word and are themselves removed; they may open in mid-word, so a" b"c
// gives one word, a bc. There is no escape for a quote, and one left open runs to the end of the
// line.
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
            // Marks a word even if nothing stands between the quotes, so that "" yields an empty
            // argument instead of vanishing.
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

// Both streams are held by reference and must outlive the shell.
CShell::CShell(std::ostream& out, std::ostream& err) : m_out(out), m_err(err)
{
}

std::string CShell::Prompt()
{
    return ToUtf8(CurrentDirectory()) + ">";
}

// Runs lines until the input ends, exit is given or Ctrl-C is requested. m_nFailures adds up over
// the shell's life, so the return value is the difference made by this run alone.
unsigned CShell::Run(std::istream& in, BOOL bEcho)
{
    unsigned nBefore = m_nFailures;
    std::string strLine;
    // Ctrl-C stops a script between its lines, after the command under way has stopped.
    while (!InterruptRequested())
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
        // SplitCommandLine treats a carriage return as a blank, but ECHO prints from the raw line
        // and would send it to the output.
        if (!strLine.empty() && strLine.back() == '\r')
        {
            strLine.pop_back();
        }
        // The text of a script is not on the screen by itself, so it is written after the prompt
        // as though typed.
        if (bEcho)
        {
            m_out << strLine << "\n";
        }
        // Only a valid exit returns FALSE. A command that fails returns TRUE, and the script goes
        // on with its next line.
        if (!Execute(strLine))
        {
            break;
        }
    }
    m_out.flush();
    return m_nFailures - nBefore;
}

unsigned CShell::RunTerminal(int fdIn)
{
    unsigned nBefore = m_nFailures;
    // While this is set, Confirm really asks, reading its answer from the same descriptor. It is
    // reset on the way out, so that a later Run is not stopped by questions.
    m_fdTerminal = fdIn;
    for (;;)
    {
        // A Ctrl-C that stopped the last command is spent; a request to end is not.
        if (EndRequested())
        {
            break;
        }
        // Must come before the read: a request still set would make ReadTerminalLine return at
        // once, time after time, without a key being read.
        ClearInterrupt();
        m_out << Prompt() << std::flush;
        std::string strLine;
        LINE_READ read = ReadTerminalLine(fdIn, &strLine);
        if (read == LINE_READ_INTERRUPTED)
        {
            // The cancelled line left the cursor where it was, so the next prompt needs a new
            // line.
            m_out << "\n";
            continue;
        }
        if (read == LINE_READ_END)
        {
            m_out << "\n";
            break;
        }
        if (!Execute(strLine))
        {
            break;
        }
        m_out.flush();
    }
    m_fdTerminal = -1;
    m_out.flush();
    return m_nFailures - nBefore;
}

BOOL CShell::Confirm(const std::string& strQuestion)
{
    if (m_fdTerminal < 0)
    {
        // With no terminal there is nobody to ask, and the answer is yes: a script's del *.* goes
        // ahead without a question.
        return TRUE;
    }
    m_out << strQuestion << std::flush;
    std::string strAnswer;
    LINE_READ read = ReadTerminalLine(m_fdTerminal, &strAnswer);
    if (read == LINE_READ_INTERRUPTED)
    {
        m_out << "\n";
    }
    // Only a line that starts with y or Y agrees. An empty line, Ctrl-C and the end of input all
    // count as no.
    return read == LINE_READ_LINE && !strAnswer.empty() &&
           (strAnswer[0] == 'y' || strAnswer[0] == 'Y');
}

// The one place where a failure is counted and the errorlevel raised. It returns TRUE, meaning
// that the shell goes on, so a command can end with "return Fail(...)". Pass NO_ERROR for usage
// mistakes, which have no system error text to add.
BOOL CShell::Fail(const std::string& strCommand, const std::string& strWhat, DWORD dwError)
{
    m_nFailures++;
    m_nErrorLevel = 1;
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
    // REM, EXIT and empty lines are dealt with before the errorlevel is reset, so they leave the
    // previous command's result standing.
    if (strCommand == "REM")
    {
        return TRUE;
    }
    if (strCommand == "EXIT")
    {
        return Exit(args);
    }
    // Each command sets the errorlevel afresh, as DOS's do.
    m_nErrorLevel = 0;
    if (strCommand == "ECHO")
    {
        // ECHO works on the raw line, not on the split words, so quotes and inner blanks survive.
        // In "echo  a  b" the command starts at 0, the search from 4 finds the text at 6, and "a
        // b" is printed. With no text it prints an empty line.
        size_t nStart = strLine.find_first_not_of(" \t");
        size_t nText = strLine.find_first_not_of(" \t", nStart + 4);
        m_out << (nText == std::string::npos ? "" : strLine.substr(nText)) << "\n";
        return TRUE;
    }
    // Names are in upper case to match strCommand, and aliases share one handler. Each handler
    // gets all the words, with the command itself as args[0], which is why their argument counts
    // are one higher than their usage lines suggest.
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

BOOL CShell::Exit(const ARGS& args)
{
    if (args.size() == 1)
    {
        // The exit code keeps the value it had; the last command's errorlevel is not copied into
        // it here.
        return FALSE;
    }
    const std::string& strCode = args[1];
    // The order of the tests protects stoi: by the time it runs, the word is one to three digits,
    // so it can neither throw nor overflow. 007 is accepted as 7 and 256 is refused.
    if (args.size() > 2 || strCode.empty() || strCode.size() > 3 ||
        strCode.find_first_not_of("0123456789") != std::string::npos || std::stoi(strCode) > 255)
    {
        Fail("exit", "usage: exit [code from 0 to 255]", NO_ERROR);
        return TRUE;
    }
    m_nExitCode = std::stoi(strCode);
    return FALSE;
}

BOOL CShell::Help()
{
    // This text is not built from the table in Execute, so a new command or switch has to be added
    // here by hand.
    m_out << "dir [/a] [path]          list a folder (wildcards * and ?; /a shows hidden and system"
             " items)\n"
             "type file                show a file\n"
             "copy from to             copy files (wildcards allowed); host:/path names a file of"
             " the host\n"
             "ren file newname         rename within its folder (wildcards allowed)\n"
             "del [/q] file            delete files (wildcards allowed; /q does not ask)\n"
             "md folder / rd folder    make or remove a folder\n"
             "attrib [+r|-r|+h|-h|+s|-s|+a|-a] [file]   show or change attributes\n"
             "cd [folder]              show or change the current folder\n"
             "echo text / rem text / exit [code]\n";
    return TRUE;
}

BOOL CShell::Dir(const ARGS& argsGiven)
{
    ARGS args = argsGiven;
    std::string strSwitches, strBad;
    if (!TakeSwitches(&args, "A", &strSwitches, &strBad))
    {
        return Fail("dir", "unknown switch " + strBad, NO_ERROR);
    }
    if (args.size() > 2)
    {
        return Fail("dir", "usage: dir [/a] [path]", NO_ERROR);
    }
    BOOL bAll = Has(strSwitches, 'A');
    // Without a path the listing covers the current directory.
    WString strPattern = FullPath(args.size() == 2 ? args[1] : "*.*");
    if (!HasWildcards(strPattern) && IsMachineDirectory(strPattern))
    {
        strPattern += strPattern.back() == u'\\' ? u"*.*" : u"\\*.*";
    }
    WString strFolder = ParentOf(strPattern);
    m_out << " Directory of " << ToUtf8(strFolder) << "\n\n";
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        // An empty result is an answer and not a failure, so the errorlevel stays 0 and nothing is
        // counted.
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
        WString strLong = FromField(fd.cFileName, MAX_PATH);
        WString strShort = FromField(fd.cAlternateFileName, 14);
        if (strLong == u"." || strLong == u".." ||
            (!bAll && (fd.dwFileAttributes & HIDDEN_OR_SYSTEM)))
        {
            // In a do-while loop, continue goes to the condition, so the next entry is still
            // fetched.
            continue;
        }
        std::string strSize;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        {
            // Fourteen characters wide, the same as the padded size below, so that the dates line
            // up.
            strSize = "   <DIR>      ";
            nDirs++;
        }
        else
        {
            unsigned long long qwSize =
                ((unsigned long long) fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
            strSize = GroupDigits(qwSize);
            // The size is pushed right to 14 columns. The test guards the unsigned subtraction,
            // which would wrap for a longer text.
            strSize.insert(0, strSize.size() < 14 ? 14 - strSize.size() : 0, ' ');
            nFiles++;
            qwBytes += qwSize;
        }
        QWORD qwWrite = JoinTime(fd.ftLastWriteTime);
        // An entry without a short name shows its folded long name in the first column.
        m_out << DirName(strShort.empty() ? FoldCase(strLong) : strShort) << strSize << "  "
              << DirDate(qwWrite) << " " << DirTime(qwWrite) << " " << ToUtf8(strLong) << "\n";
    } while (FindNextFileW(hFind, &fd));
    ::FindClose(hFind);
    char szTotal[96];
    std::snprintf(szTotal, sizeof(szTotal), "%9u file(s) %14s bytes\n%9u dir(s)\n", nFiles,
                  GroupDigits(qwBytes).c_str(), nDirs);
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
    // Others may go on reading the file, but the share mode lets nobody open it for writing while
    // it is shown.
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        return Fail("type", ToUtf8(strPath), GetLastError());
    }
    char buffer[4096];
    DWORD cbRead = 0;
    // Starts as true so that an empty file prints nothing at all, not even a newline.
    bool bEndsWithNewline = true;
    DWORD dwError = NO_ERROR;
    for (;;)
    {
        if (!ReadFile(hFile, buffer, sizeof(buffer), &cbRead, nullptr))
        {
            // The error is kept until the handle is closed, as CloseHandle could change the last
            // error. What was read before it has already been shown.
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
        // cbRead is at least 1 here, since the zero case has left the loop. Only the last block's
        // value counts in the end.
        bEndsWithNewline = buffer[cbRead - 1] == '\n';
    }
    CloseHandle(hFile);
    if (!bEndsWithNewline)
    {
        m_out << "\n";
    }
    return dwError == NO_ERROR ? TRUE : Fail("type", ToUtf8(strPath), dwError);
}

// Copies from host to machine, machine to host, or within the machine. A host source is one file
// and its wildcards are not expanded; a machine source goes through NamedBy and may name many.
// Each file is tried by itself, so one failure does not undo or prevent the others.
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
    if (IsHostPath(strFrom))
    {
        WString strTarget = FullPath(strTo);
        if (IsMachineDirectory(strTarget))
        {
            // A folder as target keeps the source's file name: only the last component of the host
            // path is added.
            strTarget += u"\\" + FromUtf8(fs::path(HostPart(strFrom)).filename().string());
        }
        CProgressLine progress(m_out, m_bShowProgress);
        DWORD dwError = CopyHostToMachine(HostPart(strFrom), strTarget, progress.Callback());
        // The progress line is erased before the error or the summary is written, as either would
        // otherwise land on the same terminal line.
        progress.Clear();
        if (dwError != NO_ERROR)
        {
            return Fail("copy", strFrom + " to " + ToUtf8(strTarget), dwError);
        }
        m_out << "        1 file(s) copied\n";
        return TRUE;
    }
    WString strSource = FullPath(strFrom);
    MATCHES sources;
    // Wildcards pass over hidden and system files, yet such a file can still be copied by its full
    // name.
    DWORD dwNamed = NamedBy(strSource, FALSE, &sources);
    if (dwNamed != NO_ERROR)
    {
        return Fail("copy", ToUtf8(strSource), dwNamed);
    }
    BOOL bMany = HasWildcards(BaseName(strSource));
    std::string strHostTarget = IsHostPath(strTo) ? HostPart(strTo) : std::string();
    WString strTarget = IsHostPath(strTo) ? WString() : FullPath(strTo);
    std::error_code ec;
    // The error_code overload makes a missing host target plain false instead of an exception.
    BOOL bTargetFolder =
        IsHostPath(strTo) ? fs::is_directory(strHostTarget, ec) : IsMachineDirectory(strTarget);
    BOOL bTargetPattern = !IsHostPath(strTo) && HasWildcards(BaseName(strTarget));
    // Without this check, every match would be written to the same single target, each over the
    // one before. A pattern counts only for machine targets, so many files going to the host need
    // an existing folder.
    if (bMany && !bTargetFolder && !bTargetPattern)
    {
        return Fail("copy", "many files go to a folder or to a pattern such as *.bak", NO_ERROR);
    }
    unsigned nCopied = 0;
    for (const WString& strName : sources.names)
    {
        WString strOne = sources.strFolder + strName;
        DWORD dwError;
        std::string strShown;
        // A new line for each file starts the clock again, so the rate and the delay before the
        // first drawing are per file.
        CProgressLine progress(m_out, m_bShowProgress);
        if (IsHostPath(strTo))
        {
            std::string strHost = bTargetFolder
                                      ? (fs::path(strHostTarget) / ToUtf8(strName)).string()
                                      : strHostTarget;
            strShown = strHost;
            dwError = CopyMachineToHost(strOne, strHost, progress.Callback());
        }
        else
        {
            // An existing folder takes the name unchanged, a pattern reshapes it within the
            // pattern's folder, and anything else is the target as typed.
            WString strOneTarget =
                bTargetFolder ? strTarget + u"\\" + strName
                : bTargetPattern
                    ? ParentOf(strTarget) + u"\\" + ApplyTargetPattern(strName, BaseName(strTarget))
                    : strTarget;
            strShown = ToUtf8(strOneTarget);
            dwError = CopyMachineToMachine(strOne, strOneTarget, progress.Callback());
        }
        progress.Clear();
        if (dwError != NO_ERROR)
        {
            Fail("copy", ToUtf8(strOne) + " to " + strShown, dwError);
            // An aborted copy ends the whole command, while after any other error the next file is
            // tried.
            if (dwError == ERROR_OPERATION_ABORTED)
            {
                break;
            }
            continue;
        }
        if (bMany)
        {
            m_out << ToUtf8(strName) << "\n";
        }
        nCopied++;
    }
    // A single file that failed still gets its "0 file(s) copied"; a wildcard of which nothing was
    // copied leaves only the error lines.
    if (nCopied != 0 || !bMany)
    {
        m_out << "        " << nCopied << " file(s) copied\n";
    }
    return TRUE;
}

BOOL CShell::Ren(const ARGS& args)
{
    if (args.size() != 3)
    {
        return Fail("ren", "usage: ren file newname", NO_ERROR);
    }
    // The new name is joined to the source's own folder below, so a separator or drive in it would
    // turn the rename into a move.
    if (args[2].find_first_of("\\/:") != std::string::npos)
    {
        return Fail("ren", "the new name is a name, not a path", NO_ERROR);
    }
    WString strFrom = FullPath(args[1]);
    WString strNewName = FromUtf8(args[2]);
    MATCHES matches;
    DWORD dwNamed = NamedBy(strFrom, FALSE, &matches);
    if (dwNamed != NO_ERROR)
    {
        return Fail("ren", ToUtf8(strFrom), dwNamed);
    }
    // The names were all gathered beforehand, so a file that has just been renamed cannot turn up
    // again as a new match.
    for (const WString& strName : matches.names)
    {
        WString strOne = matches.strFolder + strName;
        WString strTo = matches.strFolder + ApplyTargetPattern(strName, strNewName);
        if (!MoveFileW(strOne.c_str(), strTo.c_str()))
        {
            Fail("ren", ToUtf8(strOne), GetLastError());
        }
    }
    return TRUE;
}

BOOL CShell::Del(const ARGS& argsGiven)
{
    ARGS args = argsGiven;
    std::string strSwitches, strBad;
    if (!TakeSwitches(&args, "Q", &strSwitches, &strBad))
    {
        return Fail("del", "unknown switch " + strBad, NO_ERROR);
    }
    if (args.size() != 2)
    {
        return Fail("del", "usage: del [/q] file", NO_ERROR);
    }
    WString strPath = FullPath(args[1]);
    WString strName = BaseName(strPath);
    // Only * and *.* lead to the question; a narrower pattern such as *.txt is deleted unasked. /q
    // is tested before Confirm, so nothing is printed when it is given.
    if ((strName == u"*.*" || strName == u"*") && !Has(strSwitches, 'Q') &&
        !Confirm("All files in directory will be deleted!\nAre you sure (Y/N)?"))
    {
        // Declining is not a failure: the errorlevel stays 0.
        return TRUE;
    }
    MATCHES matches;
    // Hidden and system files, and folders, are not among a wildcard's matches, so they remain
    // even after del *.*.
    DWORD dwError = NamedBy(strPath, FALSE, &matches);
    if (dwError != NO_ERROR)
    {
        return Fail("del", ToUtf8(strPath), dwError);
    }
    for (const auto& strOne : matches.names)
    {
        WString strFull = matches.strFolder + strOne;
        if (!DeleteFileW(strFull.c_str()))
        {
            // The failure is reported for this file and the loop goes on with the rest.
            Fail("del", ToUtf8(strFull), GetLastError());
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
    // RemoveDirectoryW takes only an empty folder; one with contents is reported as a failure and
    // left alone.
    return RemoveDirectoryW(strPath.c_str()) ? TRUE : Fail("rd", ToUtf8(strPath), GetLastError());
}

// Shows attributes when no change is given and otherwise applies it to each match. Changes and the
// file name may come in any order, as the words are sorted by their first character and length.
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
            // The word as typed is kept, not its upper-case copy, so messages show the user's own
            // spelling.
            strFile = args[i];
        }
        else
        {
            return Fail("attrib", "usage: attrib [+r|-r|+h|-h|+s|-s|+a|-a] [file]", NO_ERROR);
        }
    }
    // A change needs a file named outright, so a bare "attrib +r" cannot alter the whole folder;
    // only the plain listing falls back to *.*.
    if (strFile.empty() && (dwSet || dwClear))
    {
        return Fail("attrib", "usage: attrib [+r|-r|+h|-h|+s|-s|+a|-a] [file]", NO_ERROR);
    }
    WString strPath = FullPath(strFile.empty() ? "*.*" : strFile);
    MATCHES matches;
    // Hidden and system files are shown and changed too, as DOS's attrib does.
    DWORD dwNamed = NamedBy(strPath, TRUE, &matches);
    if (dwNamed != NO_ERROR)
    {
        return Fail("attrib", ToUtf8(strPath), dwNamed);
    }
    for (const WString& strName : matches.names)
    {
        WString strOne = matches.strFolder + strName;
        DWORD dwAttributes = GetFileAttributesW(strOne.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        {
            Fail("attrib", ToUtf8(strOne), GetLastError());
            continue;
        }
        if (dwSet || dwClear)
        {
            // Clearing is done last, so it wins when the same letter is both set and cleared. With
            // read-only and archive (0x21), "+h -r" gives 0x23 and then 0x22. The mask keeps just
            // the four bits this command handles.
            DWORD dwNew = ((dwAttributes | dwSet) & ~dwClear) &
                          (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE);
            // When none of the four bits is left, FILE_ATTRIBUTE_NORMAL is passed, which is how
            // Win32 expresses a file without attributes.
            if (!SetFileAttributesW(strOne.c_str(), dwNew ? dwNew : FILE_ATTRIBUTE_NORMAL))
            {
                Fail("attrib", ToUtf8(strOne), GetLastError());
            }
            continue;
        }
        // Six characters and the terminating zero fit in the eight bytes.
        char szFlags[8];
        std::snprintf(szFlags, sizeof(szFlags), "%c  %c%c%c",
                      (dwAttributes & FILE_ATTRIBUTE_ARCHIVE) ? 'A' : ' ',
                      (dwAttributes & FILE_ATTRIBUTE_SYSTEM) ? 'S' : ' ',
                      (dwAttributes & FILE_ATTRIBUTE_HIDDEN) ? 'H' : ' ',
                      (dwAttributes & FILE_ATTRIBUTE_READONLY) ? 'R' : ' ');
        m_out << szFlags << "     " << ToUtf8(strOne) << "\n";
    }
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
