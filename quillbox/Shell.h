// The DOS-like shell: a program on the machine that reads command lines (dir, type, copy, ren,
// del, md, rd, attrib, cd, echo, exit) and carries them out through the ring-3 file API, so a
// person sees a served folder behave like any folder. It knows nothing of the store or the
// driver; its copies are the transfers'.
#pragma once
#include "quillbox/ErrorText.h"
#include "quillbox/Names.h"
#include "quillbox/Transfer.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillbox
{

// A host path in a copy is written with this prefix ("host:/tmp/notes.txt").
constexpr const char* HOST_PREFIX = "host:";

class CShell
{
public:
    // Output goes to out, every error line to err.
    CShell(std::ostream& out, std::ostream& err);

    // Runs one command line; FALSE when it asked to leave (exit).
    BOOL Execute(const std::string& strLine);
    // Runs every line of the input, each echoed after its prompt when bEcho (as a batch with echo
    // on, so a transcript shows what was typed); stops at exit, the end, or Ctrl-C. Returns the
    // failed commands.
    unsigned Run(std::istream& in, BOOL bEcho);
    // The shell on a terminal: the prompt, but no echo of what the terminal already shows;
    // Ctrl-C (RequestInterrupt) at the prompt cancels the line, during a command stops the
    // command; a request to end (SIGTERM) leaves; del *.* asks first. Reads the file descriptor
    // itself. Returns the failed commands.
    unsigned RunTerminal(int fdIn);
    std::string Prompt();
    unsigned Failures() const { return m_nFailures; }
    // Copies draw a progress line on the output while they take long (for a terminal).
    void ShowProgress(BOOL bShow) { m_bShowProgress = bShow; }
    // The exit code a DOS batch would leave: the number exit gave, else the errorlevel of the
    // last command (0 when it succeeded, 1 when it failed).
    int ExitCode() const { return m_nExitCode >= 0 ? m_nExitCode : m_nErrorLevel; }

private:
    typedef std::vector<std::string> ARGS;
    BOOL Fail(const std::string& strCommand, const std::string& strWhat, DWORD dwError);
    // Asks a yes-or-no question on a terminal; elsewhere the answer is yes.
    BOOL Confirm(const std::string& strQuestion);
    BOOL Exit(const ARGS& args);
    BOOL Dir(const ARGS& args);
    BOOL Type(const ARGS& args);
    BOOL Copy(const ARGS& args);
    BOOL Ren(const ARGS& args);
    BOOL Del(const ARGS& args);
    BOOL Md(const ARGS& args);
    BOOL Rd(const ARGS& args);
    BOOL Attrib(const ARGS& args);
    BOOL Cd(const ARGS& args);
    BOOL Help();

    std::ostream& m_out;
    std::ostream& m_err;
    unsigned m_nFailures = 0;
    int m_nErrorLevel = 0;
    int m_nExitCode = -1;
    // Set while RunTerminal reads from a terminal.
    int m_fdTerminal = -1;
    BOOL m_bShowProgress = FALSE;
};

// Splits a command line into words; double quotes keep spaces inside one word.
std::vector<std::string> SplitCommandLine(const std::string& strLine);

// DOS's rule for a wildcard target of ren and copy: in the target's name and extension, a ? keeps
// the source's character at its place, a * keeps the rest of the source's part, any other
// character replaces the one at its place ("*.bak" makes "Report 1.txt" "Report 1.bak").
WString ApplyTargetPattern(const WString& strName, const WString& strPattern);

// A FILETIME (UTC) as Windows 95's dir shows it, in local time: "03-14-98" and " 9:05a".
std::string DirDate(QWORD qwFileTime);
std::string DirTime(QWORD qwFileTime);

} // namespace quillbox
