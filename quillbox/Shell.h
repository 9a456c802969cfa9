// The DOS-like shell: a program on the machine that reads command lines (dir, type, copy, ren,
// del, md, rd, attrib, cd, echo) and carries them out through the ring-3 file API, so a person
// sees a served folder behave like any folder. It knows nothing of the store or the driver.
#pragma once
#include "quillbox/ErrorText.h"
#include "quillbox/Names.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillbox
{

// A host path in a copy is written with this prefix ("host:/tmp/notes.txt").
constexpr const char* HOST_PREFIX = "host:";

// Copies between the host and the machine through the ring-3 file API. Each returns 0 or the
// Win32 error; a failed copy leaves no partial target behind.
DWORD CopyHostToMachine(const std::string& strHostPath, const WString& strMachinePath);
DWORD CopyMachineToHost(const WString& strMachinePath, const std::string& strHostPath);
DWORD CopyMachineToMachine(const WString& strFrom, const WString& strTo);

class CShell
{
public:
    CShell(std::ostream& out, std::ostream& err);

    // Runs one command line; FALSE when it asked to leave (exit).
    BOOL Execute(const std::string& strLine);
    // Runs every line of the input, each echoed after its prompt (as a batch with echo on, so a
    // transcript shows what was typed); stops at exit or the end. Returns the failed commands.
    unsigned Run(std::istream& in, BOOL bEcho);
    std::string Prompt();
    unsigned Failures() const { return m_nFailures; }

private:
    typedef std::vector<std::string> ARGS;
    BOOL Fail(const std::string& strCommand, const std::string& strWhat, DWORD dwError);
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
};

// Splits a command line into words; double quotes keep spaces inside one word.
std::vector<std::string> SplitCommandLine(const std::string& strLine);

} // namespace quillbox
