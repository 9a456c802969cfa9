// Path component checks, DOS wildcard matching and short names of the client.
#include "quillbox/Names.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

using namespace quillbox;

// Checks the client's name functions against tables of cases: splitting a relative path into
// components, matching DOS wildcards, making short names and validating them. Each test walks its
// table and prints the offending name as UTF-8 on failure. The tests share no state; the
// short-name test also passes each name it makes to the validator, so the two functions must
// agree.
TEST(QuillboxNames, RelativePathsAreSplitOrRefused)
{
    // An expected 0 means success. A refused path must leave no components at all, even when its
    // first ones were good, as in SUB\. with its valid SUB.
    struct Case
    {
        std::u16string strPath;
        BOOL bWildcards;
        DWORD dwExpected;
        size_t nComponents;
    } cases[] = {
        {u"A.TXT", FALSE, 0, 1},
        {u"SUB\\Long name.txt", FALSE, 0, 2},
        {u"", FALSE, 0, 0}, // the served folder itself
        {u"SUB\\*.*", TRUE, 0, 2},
        {u"A\\\\B", FALSE, ERROR_INVALID_NAME, 0}, // empty component
        {u"\\A", FALSE, ERROR_INVALID_NAME, 0},
        {u"A\\", FALSE, ERROR_INVALID_NAME, 0},
        {u"..\\OUTSIDE.TXT", FALSE, ERROR_INVALID_NAME, 0},
        {u"SUB\\..\\..\\X", FALSE, ERROR_INVALID_NAME, 0},
        {u"SUB\\.", FALSE, ERROR_INVALID_NAME, 0},
        {u"C:X", FALSE, ERROR_INVALID_NAME, 0},
        {u"A<B", FALSE, ERROR_INVALID_NAME, 0},
        {u"A>B", FALSE, ERROR_INVALID_NAME, 0},
        {u"A\"B", FALSE, ERROR_INVALID_NAME, 0},
        {u"A/B", FALSE, ERROR_INVALID_NAME, 0},
        {u"A|B", FALSE, ERROR_INVALID_NAME, 0},
        {u"A\x01"
         u"B",
         FALSE, ERROR_INVALID_NAME, 0},
        {u"A*B", FALSE, ERROR_INVALID_NAME, 0}, // wildcards only where a search allows them
        {u"A?B", FALSE, ERROR_INVALID_NAME, 0},
        {u"A*\\B", TRUE, ERROR_INVALID_NAME, 0}, // ... and only in the last component
        {u"..", TRUE, ERROR_INVALID_NAME, 0},
        {std::u16string(259, u'x'), FALSE, 0, 1},
    };
    for (const auto& c : cases)
    {
        // Zeroed, so a path shorter than the field is terminated by what std::copy leaves
        // untouched.
        WCHAR wszField[FSCMD_PATH_UNITS] = {};
        std::copy(c.strPath.begin(), c.strPath.end(), wszField);
        // The stale element shows that the call replaces the list: had it appended, A.TXT would
        // give 2 components instead of 1, and a refused path 1 instead of 0.
        std::vector<WString> components{u"poison"};
        EXPECT_EQ(SplitRelativePath(wszField, FSCMD_PATH_UNITS, c.bWildcards, &components),
                  c.dwExpected)
            << ToUtf8(c.strPath);
        EXPECT_EQ(components.size(), c.nComponents) << ToUtf8(c.strPath);
    }
    // A field without a terminator is never read past its end.
    WCHAR wszFull[FSCMD_PATH_UNITS];
    std::fill(std::begin(wszFull), std::end(wszFull), u'A');
    std::vector<WString> components;
    // A full field has its own error, distinct from ERROR_INVALID_NAME for a badly formed path.
    EXPECT_EQ(SplitRelativePath(wszFull, FSCMD_PATH_UNITS, FALSE, &components),
              DWORD(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(components.empty());
}

TEST(QuillboxNames, DosWildcardsMatchWithoutRegardToCase)
{
    // The pattern must use up the whole name: R*T matches REPORT but not REPORTS. Each ? before
    // the dot stands for one character, so five of them take notes and refuse note. The name
    // banana has three a's, enough for the two in *A*A* but not for the four in the longer
    // pattern.
    struct Case
    {
        const char16_t* pszPattern;
        const char16_t* pszName;
        BOOL bMatch;
    } cases[] = {
        {u"*.*", u"README", TRUE}, // "*.*" is every name, with or without an extension
        {u"*.*", u"a.b.c", TRUE},
        {u"*", u"Report.txt", TRUE},
        {u"*.TXT", u"report.txt", TRUE},
        {u"*.TXT", u"report.txt.bak", FALSE},
        {u"*.TXT", u"README", FALSE},
        {u"R*", u"readme", TRUE},
        {u"R*T", u"REPORT", TRUE},
        {u"R*T", u"REPORTS", FALSE},
        {u"?????.DOC", u"notes.doc", TRUE},
        {u"?????.DOC", u"note.doc", FALSE},
        {u"README.*", u"README", TRUE}, // a trailing ".*" also finds the name without extension
        {u"README.*", u"README.TXT", TRUE},
        {u"*.", u"README", TRUE}, // a trailing "." asks for names without an extension
        {u"*.", u"README.TXT", FALSE},
        {u"*A*A*", u"banana", TRUE},
        {u"*A*A*A*A*", u"banana", FALSE},
        {u"\u00e9t\u00e9.*", u"\u00c9T\u00c9.TXT", TRUE}, // case folding beyond ASCII
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(MatchDosPattern(c.pszPattern, c.pszName), c.bMatch)
            << ToUtf8(c.pszPattern) << " vs " << ToUtf8(c.pszName);
    }
}

TEST(QuillboxNames, ShortNamesAreValid83AndUnique)
{
    // A name that is not valid 8.3, or is taken, gets a numeric tail. For "Long name.txt" the
    // space is dropped and six characters are kept, giving LONGNA~1.TXT; when ~1 to ~9 are taken,
    // the stem shrinks to LONGN so that LONGN~10 still has eight. Only the last dot starts an
    // extension, so a.b.c.txt becomes ABC~1.TXT, while the leading dot of .profile starts none.
    // Extensions are cut to three characters, and + and = turn into underscores.
    struct Case
    {
        const char16_t* pszLong;
        std::vector<std::u16string> taken;
        const char16_t* pszShort;
    } cases[] = {
        {u"REPORT.TXT", {}, u"REPORT.TXT"},
        {u"readme.txt", {}, u"README.TXT"}, // a valid 8.3 name upper-cased is its own
        {u"Makefile", {}, u"MAKEFILE"},
        {u"Long name.txt", {}, u"LONGNA~1.TXT"},
        {u"Long name.txt", {u"LONGNA~1.TXT"}, u"LONGNA~2.TXT"},
        {u"page.html", {}, u"PAGE~1.HTM"},
        {u"a.b.c.txt", {}, u"ABC~1.TXT"},
        {u".profile", {}, u"PROFIL~1"},
        {u"x+y=z", {}, u"X_Y_Z~1"},
        {u"README.TXT", {u"README.TXT"}, u"README~1.TXT"},
        {u"Long name.txt",
         {u"LONGNA~1.TXT", u"LONGNA~2.TXT", u"LONGNA~3.TXT", u"LONGNA~4.TXT", u"LONGNA~5.TXT",
          u"LONGNA~6.TXT", u"LONGNA~7.TXT", u"LONGNA~8.TXT", u"LONGNA~9.TXT"},
         u"LONGN~10.TXT"},
    };
    for (const auto& c : cases)
    {
        // The comparison is exact, so the taken names are listed in upper case, the form in which
        // short names are made.
        auto isFree = [&](const WString& str) -> BOOL
        { return std::find(c.taken.begin(), c.taken.end(), str) == c.taken.end(); };
        WString strShort = MakeShortName(c.pszLong, isFree);
        EXPECT_EQ(ToUtf8(strShort), ToUtf8(c.pszShort)) << ToUtf8(c.pszLong);
        EXPECT_TRUE(IsValidShortName(strShort)) << ToUtf8(strShort);
    }
}

// The base holds at most eight characters and the extension three, with a single dot that neither
// starts nor ends the name. Spaces and + are refused, but lower case passes: abc.txt is valid as
// it stands, although MakeShortName gives its names in upper case.
TEST(QuillboxNames, ValidShortNames)
{
    struct Case
    {
        const char16_t* pszName;
        BOOL bValid;
    } cases[] = {
        {u"A", TRUE},       {u"ABCDEFGH.TXT", TRUE}, {u"abc.txt", TRUE}, {u"ABCDEFGHI", FALSE},
        {u"A.TEXT", FALSE}, {u"A B", FALSE},         {u"A.B.C", FALSE},  {u".A", FALSE},
        {u"A.", FALSE},     {u"A+B", FALSE},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(IsValidShortName(c.pszName), c.bValid) << ToUtf8(c.pszName);
    }
}
