// The words of a quillbox command line: options and operands as a command declares them ("--name
// VALUE", "--name=VALUE", flags, "--" ending the options), and the paths of the machine's drive as
// a person types them. What a command does with them is the command's.
#pragma once
#include "quillbox/Names.h"

#include <string>
#include <utility>
#include <vector>

namespace quillbox
{

// The exit codes of every command.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct OPTION_KIND
{
    const char* pszName; // "--data"
    BOOL bTakesValue;
};

struct PARSED_ARGS
{
    std::vector<std::string> operands;
    // Every option given, in order, with its value ("" for a flag).
    std::vector<std::pair<std::string, std::string>> options;

    BOOL Has(const std::string& strName) const;
    // The last value given (an option given twice takes the later one).
    std::string Value(const std::string& strName) const;
    std::vector<std::string> Values(const std::string& strName) const;
};

// Sorts the words into the options the command declares and operands. FALSE, with the mistake
// in *pstrProblem ("unknown option --frobnicate", "--data needs a value"), for an option it does
// not declare, a value missing or given to a flag. After "--" every word is an operand; "-" alone
// is one.
BOOL ParseArguments(const std::vector<std::string>& args, const std::vector<OPTION_KIND>& kinds,
                    PARSED_ARGS* pParsed, std::string* pstrProblem);

// Whether the words ask for help (-h or --help before any "--").
BOOL AsksForHelp(const std::vector<std::string>& args);

// A full path of drive C: as typed ("c:/docs/", "C:\DOCS\Letters"): separators become
// backslashes, the drive letter upper case, trailing separators go (the root keeps its own).
// FALSE, with why in *pstrWhy, for anything else: no drive, another drive, an empty component
// or one the drive cannot hold (wildcards among them).
BOOL ParseMachinePath(const std::string& strTyped, WString* pstrPath, std::string* pstrWhy);

} // namespace quillbox
