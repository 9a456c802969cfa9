// The words of the command line without running it: machine paths as a person types them, and
// the progress line's text.
#include "host/CommandLine.h"
#include "quillbox/Progress.h"

#include <gtest/gtest.h>

using namespace quillbox;

namespace
{

// Feeds the parsing and text functions tables of cases and compares the exact results, so each
// wording is part of what is fixed here. ParseMachinePath is checked for both the path it gives
// and the reason it refuses with. ParseArguments is checked first on one line that mixes each form
// it takes, then on lines it must refuse. DescribeProgress is checked on counts and seconds handed
// in as plain numbers, so no clock is involved.
TEST(CommandWordsTest, MachinePathsAreTakenAsTypedOrRefusedWithTheReason)
{
    struct CASE
    {
        const char* pszTyped;
        const char* pszPath; // nullptr: refused with this reason
        const char* pszWhy;
    } cases[] = {
        {"C:\\DOCS", "C:\\DOCS", ""},
        {"c:/docs/", "C:\\docs", ""},
        {"C:\\DOCS\\\\\\", "C:\\DOCS", ""},
        {"C:\\", "C:\\", ""},
        {"c:/", "C:\\", ""},
        {"C:\\My Documents\\Letters", "C:\\My Documents\\Letters", ""},
        {"C:", nullptr, "not a full path of the machine's drive, such as C:\\DOCS"},
        // A drive-relative path names nothing the command line could know.
        {"C:DOCS", nullptr, "not a full path of the machine's drive, such as C:\\DOCS"},
        {"\\DOCS", nullptr, "not a full path of the machine's drive, such as C:\\DOCS"},
        {"A:\\DOCS", nullptr, "the machine has no drive A:, only C:"},
        {"C:\\\\DOCS", nullptr, "the path has an empty name between two separators"},
        {"C:\\DOCS\\..\\X", nullptr, "\"..\" is not a name the drive can hold"},
        {"C:\\DOCS\\*.txt", nullptr, "\"*.txt\" is not a name the drive can hold"},
        {"C:\\DOCS\\NUL", nullptr, "\"NUL\" is not a name the drive can hold"},
        {"C:\\a|b", nullptr, "\"a|b\" is not a name the drive can hold"},
    };
    for (const auto& c : cases)
    {
        // The output starts out filled so that a refusal that wrote to it would show: after a
        // refused path it must still read "poison".
        WString strPath = u"poison";
        std::string strWhy;
        BOOL bTaken = ParseMachinePath(c.pszTyped, &strPath, &strWhy);
        EXPECT_EQ(bTaken, c.pszPath != nullptr) << c.pszTyped;
        // One comparison serves both outcomes: the normalised path for a row that is taken, the
        // reason for a row that is refused.
        EXPECT_EQ(c.pszPath ? ToUtf8(strPath) : strWhy, c.pszPath ? c.pszPath : c.pszWhy)
            << c.pszTyped;
        if (!c.pszPath)
        {
            EXPECT_EQ(ToUtf8(strPath), "poison") << c.pszTyped;
        }
    }
}

TEST(CommandWordsTest, OptionsAndOperandsAreSortedAsDeclared)
{
    const std::vector<OPTION_KIND> kinds = {{"--data", TRUE}, {"--create", FALSE}};
    PARSED_ARGS parsed;
    std::string strProblem;
    // The word after "--data" is its value, a lone "-" is an operand, and "--" ends the options,
    // so "--x" after it is an operand although it looks like an option.
    ASSERT_TRUE(ParseArguments({"a", "--data", "one", "--create", "-", "--data=two", "--", "--x"},
                               kinds, &parsed, &strProblem));
    EXPECT_EQ(parsed.operands, (std::vector<std::string>{"a", "-", "--x"}));
    // For a repeated option Value gives the last one, while Values keeps them all in the order
    // typed.
    EXPECT_EQ(parsed.Value("--data"), "two");
    EXPECT_EQ(parsed.Values("--data"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(parsed.Has("--create"));
    struct CASE
    {
        std::vector<std::string> args;
        const char* pszProblem;
    } cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"-x"}, "unknown option -x"},
        {{"--data"}, "--data needs a value"},
        {{"--data="}, "--data needs a value"},
        {{"--create=1"}, "--create takes no value"},
    };
    for (const auto& c : cases)
    {
        EXPECT_FALSE(ParseArguments(c.args, kinds, &parsed, &strProblem)) << c.args[0];
        EXPECT_EQ(strProblem, c.pszProblem);
    }
    EXPECT_TRUE(AsksForHelp({"x", "-h"}));
    EXPECT_FALSE(AsksForHelp({"--", "--help"}));
}

TEST(CommandWordsTest, TheProgressLineSaysFilesBytesAndRate)
{
    struct CASE
    {
        // In order: files done, files in all, bytes done, bytes in all. The last row moves 3 GiB
        // in 2 seconds, hence 1.5 GiB/s; at 0 and 0.05 seconds no rate is expected.
        TRANSFER_PROGRESS progress;
        double dSeconds;
        const char* pszText;
    } cases[] = {
        {{0, 0, 0, 512}, 0, "0 bytes of 512 bytes"},
        {{0, 0, 1, 1}, 0.05, "1 byte of 1 byte"},
        // One file: no count of files.
        {{0, 1, 1536, 4 << 20}, 1, "1.5 KiB of 4.0 MiB, 1.5 KiB/s"},
        {{3, 12, 3ull << 30, 5ull << 30}, 2, "3/12 files, 3.0 GiB of 5.0 GiB, 1.5 GiB/s"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(DescribeProgress(c.progress, c.dSeconds), c.pszText);
    }
}

} // namespace
