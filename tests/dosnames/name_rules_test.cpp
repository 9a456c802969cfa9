// The reference of the DOS name rules: patterns against a set of names (long and short), the
// short names a directory's names get, which names are valid or reserved, trailing dots and
// spaces, and the character sets. The local FSD and Quillbox both answer by these rules.
#include "dosnames/DosNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace dosnames;

namespace
{

std::string U8(const std::u16string& str)
{
    return Utf16ToUtf8(str);
}

struct NAME_COLUMN
{
    const char16_t* pszLong;
    const char16_t* pszShort;
};

// The columns of the reference table, each a long name with the short name its directory gives
// it (checked below against AssignShortNames).
const NAME_COLUMN s_columns[] = {
    {u"README", u"README"},                                         // 0
    {u"README.TXT", u"README.TXT"},                                 // 1
    {u"readme.txt.bak", u"README~1.BAK"},                           // 2
    {u"A", u"A"},                                                   // 3
    {u"AB", u"AB"},                                                 // 4
    {u"ABC.TXT", u"ABC.TXT"},                                       // 5
    {u"a.b", u"A.B"},                                               // 6
    {u"a.b.c", u"AB~1.C"},                                          // 7
    {u"Long File Name.text", u"LONGFI~1.TEX"},                      // 8
    {u".profile", u"PROFIL~1"},                                     // 9
    {u"\u00c9t\u00e9.txt", u"_T_~1.TXT"},                           // 10  Été.txt
    {u"\u043f\u0440\u0438\u0432\u0435\u0442.txt", u"______~1.TXT"}, // 11  привет.txt
};
constexpr size_t kColumns = sizeof(s_columns) / sizeof(s_columns[0]);

} // namespace

TEST(NameRules, PatternsAgainstLongAndShortNames)
{
    struct ROW
    {
        const char16_t* pszPattern;
        const char* pszMarks; // one mark per column: x listed, - not
    } rows[] = {
        {u"*", "xxxxxxxxxxxx"},
        {u"*.*", "xxxxxxxxxxxx"},   // every name, with or without a dot
        {u"*.*.*", "xxxxxxxxxxxx"}, // each "." may match the end, so this is "*.*" again
        {u"*.TXT", "-x---x----xx"},
        {u"*.tex", "--------x---"},     // only the short name LONGFI~1.TEX has it
        {u"*.", "x--xx----x--"},        // no extension; .profile's short name PROFIL~1 has none
        {u"README.*", "xxx---------"},  // README without a dot too; * takes "txt.bak" whole
        {u"A?", "---xx-------"},        // ? may match nothing at the end
        {u"A?.*", "---xx-xx----"},      // ... and before a dot
        {u"???????.*", "xxxxxxxx-xxx"}, // a base of at most seven, or a dot-less name as short
        {u"a.b.*", "------xx----"},
        {u"*E", "x--------x--"},
        {u"readme", "x-----------"},          // no wildcard: the name itself, in any case
        {u"longfi~1.tex", "--------x---"},    // ... or by its short name
        {u"*~1*", "--x----xxxxx"},            // the short names with a tail
        {u"*.b*", "--x---xx----"},            // * runs over dots
        {u".*", "---------x--"},              // a leading dot is a character like any other
        {u"\u00c9T\u00c9.*", "----------x-"}, // ÉTÉ.*: case beyond ASCII
        {u"\u041f\u0420\u0418\u0412\u0415\u0422.*", "-----------x"}, // ПРИВЕТ.*: Cyrillic case
    };
    for (const ROW& row : rows)
    {
        ASSERT_EQ(std::string(row.pszMarks).size(), kColumns) << U8(row.pszPattern);
        for (size_t i = 0; i < kColumns; i++)
        {
            bool bExpected = row.pszMarks[i] == 'x';
            EXPECT_EQ(MatchItem(row.pszPattern, s_columns[i].pszLong, s_columns[i].pszShort),
                      bExpected)
                << U8(row.pszPattern) << " against " << U8(s_columns[i].pszLong);
        }
    }
}

TEST(NameRules, PatternsAgainstSingleNames)
{
    struct ROW
    {
        const char16_t* pszPattern;
        const char16_t* pszName;
        bool bMatch;
    } rows[] = {
        {u"*", u"ANY.TXT", true},
        {u"*.*", u"NOEXT", true},
        {u"*.*", u"A.B.C", true},
        {u"*.TXT", u"A.TXT", true},
        {u"*.TXT", u"A.TXTX", false},
        {u"*.TXT", u"report.txt.bak", false},
        {u"*.", u"NOEXT", true},
        {u"*.", u"A.TXT", false},
        {u"NAME.", u"NAME", true},
        {u"A?C", u"ABC", true},
        {u"A?C", u"AC", false}, // ? matches nothing only at the end or before a dot
        {u"A??.TXT", u"A.TXT", true},
        {u"?????.DOC", u"notes.doc", true},
        {u"?????.DOC", u"note.doc", true},
        {u"?????.DOC", u"notess.doc", false},
        {u"NAME.*", u"NAME", true},
        {u"B*", u"BETA.TXT", true},
        {u"*A", u"BETA", true},
        {u"*A", u"BETAB", false},
        {u"?ETA.TXT", u"BETA.TXT", true},
        {u"R*T", u"REPORT", true},
        {u"R*T", u"REPORTS", false},
        {u"*A*A*", u"banana", true},
        {u"*A*A*A*A*", u"banana", false},
        {u"A.B.", u"A.B", false}, // a trailing dot asks for no extension, and A.B has one
        {u"", u"A", false},
    };
    for (const ROW& row : rows)
    {
        EXPECT_EQ(MatchPattern(row.pszPattern, row.pszName), row.bMatch)
            << U8(row.pszPattern) << " against " << U8(row.pszName);
    }
}

TEST(NameRules, ShortNamesOfADirectory)
{
    std::vector<std::u16string> columns;
    for (const NAME_COLUMN& c : s_columns)
    {
        columns.push_back(c.pszLong);
    }
    std::vector<std::u16string> shorts = AssignShortNames(columns);
    for (size_t i = 0; i < kColumns; i++)
    {
        EXPECT_EQ(U8(shorts[i]), U8(s_columns[i].pszShort)) << U8(s_columns[i].pszLong);
    }
    struct ROW
    {
        std::vector<std::u16string> names;
        std::vector<std::u16string> shorts;
    } rows[] = {
        {{u"readme.txt"}, {u"README.TXT"}}, // a valid 8.3 name upper-cased is its own
        {{u"Makefile"}, {u"MAKEFILE"}},
        {{u"Long File Name.text"}, {u"LONGFI~1.TEX"}},
        {{u"Report 2.doc", u"Report 1.doc"}, {u"REPORT~2.DOC", u"REPORT~1.DOC"}}, // by name
        {{u"a+b.txt"}, {u"A_B~1.TXT"}},
        {{u"x+y=z"}, {u"X_Y_Z~1"}},
        {{u"page.html"}, {u"PAGE~1.HTM"}},
        {{u"x.tar.gz"}, {u"XTAR~1.GZ"}},
        {{u"..."}, {u"_~1"}}, // nothing of the base survives
        {{u"LONGFI~1.TEX", u"Long File Name.text"}, {u"LONGFI~1.TEX", u"LONGFI~2.TEX"}}, // taken
    };
    for (const ROW& row : rows)
    {
        EXPECT_EQ(AssignShortNames(row.names), row.shorts) << U8(row.names[0]);
    }
    std::vector<std::u16string> many;
    for (int i = 0; i < 12; i++)
    {
        many.push_back(u"Document number " + std::u16string(1, u'A' + i) + u".txt");
    }
    std::vector<std::u16string> s = AssignShortNames(many);
    EXPECT_EQ(U8(s[0]), "DOCUME~1.TXT");
    EXPECT_EQ(U8(s[8]), "DOCUME~9.TXT");
    EXPECT_EQ(U8(s[9]), "DOCUM~10.TXT"); // the stem gives way to the number
    EXPECT_EQ(std::set<std::u16string>(s.begin(), s.end()).size(), 12u);
}

// A directory that grows one name at a time, each after the others in name order, numbers the
// newcomer as numbering the whole set again would, changing no other name; a name that is a
// valid 8.3 name, or sorts before a numbered one, is refused, for the whole set to be numbered.
TEST(NameRules, ANameAddedAfterAllOthersIsNumberedAsTheWholeSet)
{
    // A crowded stem across NAME~9 to NAM~10 and on to a second stem (REPORT10, then REPORT11)
    // whose candidates are the first one's, and an 8.3 name that holds one of them.
    std::vector<std::u16string> names = {u"REPORT~3.TXT", u"other.doc"};
    SHORT_NAME_NUMBERING numbering;
    std::vector<std::u16string> shorts = AssignShortNames(names, &numbering);
    for (int i = 0; i < 120; i++)
    {
        std::u16string name = u"Report ";
        for (char c : std::to_string(1000 + i))
            name.push_back(char16_t(c));
        name += u".txt";
        std::u16string strShort =
            AppendShortName(&numbering, name,
                            [&](const std::u16string& c)
                            { return std::find(shorts.begin(), shorts.end(), c) == shorts.end(); });
        names.push_back(name);
        std::vector<std::u16string> whole = AssignShortNames(names);
        ASSERT_FALSE(strShort.empty()) << U8(name);
        EXPECT_EQ(U8(strShort), U8(whole.back())) << U8(name);
        shorts.push_back(strShort);
        EXPECT_EQ(shorts, whole) << U8(name);
    }
    struct ROW
    {
        const char16_t* pszName;
        const char* pszWhy;
    } refused[] = {
        {u"Report 0999.txt", "sorts before a numbered name"},
        {u"README.TXT", "a valid 8.3 name"},
        {u"REPORT~9.TXT", "a valid 8.3 name that a numbered name may hold"},
    };
    for (const ROW& row : refused)
    {
        SHORT_NAME_NUMBERING copy = numbering;
        EXPECT_EQ(
            U8(AppendShortName(&copy, row.pszName, [](const std::u16string&) { return true; })), "")
            << row.pszWhy;
    }
}

TEST(NameRules, ShortNameGenerationInAGivenDirectory)
{
    struct ROW
    {
        const char16_t* pszLong;
        std::vector<std::u16string> taken;
        unsigned nFirst;
        const char16_t* pszShort;
        unsigned nUsed;
    } rows[] = {
        {u"REPORT.TXT", {}, 1, u"REPORT.TXT", 0},
        {u"Long name.txt", {}, 1, u"LONGNA~1.TXT", 1},
        {u"Long name.txt", {u"LONGNA~1.TXT"}, 1, u"LONGNA~2.TXT", 2},
        {u"README.TXT", {u"README.TXT"}, 1, u"README~1.TXT", 1}, // its own name is taken
        {u"Long name.txt",
         {u"LONGNA~1.TXT", u"LONGNA~2.TXT", u"LONGNA~3.TXT", u"LONGNA~4.TXT", u"LONGNA~5.TXT",
          u"LONGNA~6.TXT", u"LONGNA~7.TXT", u"LONGNA~8.TXT", u"LONGNA~9.TXT"},
         1,
         u"LONGN~10.TXT",
         10},
        // A caller that knows the numbers below nFirst are taken starts there.
        {u"Long name.txt", {}, 57, u"LONGN~57.TXT", 57},
        {u"Long name.txt", {u"LONGN~57.TXT"}, 57, u"LONGN~58.TXT", 58},
        {u"x y", {}, 999999, u"X~999999", 999999},
    };
    for (const ROW& row : rows)
    {
        unsigned nUsed = 12345;
        auto isFree = [&](const std::u16string& str)
        { return std::find(row.taken.begin(), row.taken.end(), str) == row.taken.end(); };
        std::u16string strShort = GenerateShortName(row.pszLong, isFree, row.nFirst, &nUsed);
        EXPECT_EQ(U8(strShort), U8(row.pszShort)) << U8(row.pszLong);
        EXPECT_EQ(nUsed, row.nUsed) << U8(row.pszLong);
        EXPECT_TRUE(IsShortName(strShort)) << U8(strShort);
    }
    // Every number taken: no name, and nothing claims one was found.
    unsigned nUsed = 7;
    EXPECT_EQ(GenerateShortName(
                  u"Long name", [](const std::u16string&) { return false; }, 999990, &nUsed),
              u"");
    EXPECT_EQ(nUsed, 7u);
}

TEST(NameRules, ValidShortAndLongNames)
{
    struct ROW
    {
        const char16_t* pszName;
        bool bShort;
        bool bLong;
    } rows[] = {
        {u"A", true, true},
        {u"ABCDEFGH.TXT", true, true},
        {u"abc.txt", true, true},
        {u"ABCDEFGHI", false, true},
        {u"A.TEXT", false, true},
        {u"A B", false, true},
        {u"A.B.C", false, true},
        {u".A", false, true},
        {u"A+B", false, true},
        {u"\u00c9T\u00c9", false, true}, // an 8.3 name is ASCII
        {u"A.", false, false},           // a trailing dot never survives a lookup
        {u"A ", false, false},
        {u".", false, false},
        {u"..", false, false},
        {u"", false, false},
        {u"A*", false, false},
        {u"A:B", false, false},
        {u"A\x01", false, false},
        {u"CON", true, false}, // reserved device names, with or without an extension
        {u"nul.txt", true, false},
        {u"Com1.log", true, false},
        {u"LPT9", true, false},
        {u"AUX .c", false, false},
        {u"COM0", true, true}, // only 1 to 9 are devices
        {u"CONSOLE", true, true},
        {u"LPT10", true, true},
        {u"xCON", true, true},
    };
    for (const ROW& row : rows)
    {
        EXPECT_EQ(IsShortName(row.pszName), row.bShort) << U8(row.pszName);
        EXPECT_EQ(IsValidLongName(row.pszName), row.bLong) << U8(row.pszName);
    }
    EXPECT_TRUE(IsValidLongName(std::u16string(MAX_LONG_NAME, u'x')));
    EXPECT_FALSE(IsValidLongName(std::u16string(MAX_LONG_NAME + 1, u'x')));
    // Patterns: wildcards count as name characters; a trailing dot is the "no extension" mark.
    EXPECT_TRUE(IsShortName(u"*.TXT", true));
    EXPECT_TRUE(IsShortName(u"*.", true));
    EXPECT_FALSE(IsShortName(u"*.TEXT", true));
    EXPECT_TRUE(IsValidPattern(u"*.*"));
    EXPECT_FALSE(IsValidPattern(u"*|*"));
    EXPECT_TRUE(IsOwnShortName(u"README.TXT"));
    EXPECT_FALSE(IsOwnShortName(u"readme.txt")); // listed with its 8.3 form as alternate
}

TEST(NameRules, TrailingDotsAndSpacesAreTakenOff)
{
    EXPECT_EQ(StripTrailingDotsAndSpaces(u"Report.txt. "), u"Report.txt");
    EXPECT_EQ(StripTrailingDotsAndSpaces(u"A . . "), u"A");
    EXPECT_EQ(StripTrailingDotsAndSpaces(u" A"), u" A"); // leading spaces stay
    EXPECT_EQ(StripTrailingDotsAndSpaces(u"..."), u"");
}

TEST(NameRules, CaseIsOneTable)
{
    EXPECT_EQ(UpperName(u"abc\u00e9\u00ff\u0161\u03b1\u0430\u0451"),
              u"ABC\u00c9\u0178\u0160\u0391\u0410\u0401");
    EXPECT_EQ(UpperChar(u'\u00f7'), u'\u00f7'); // the division sign has no case
    EXPECT_EQ(UpperChar(u'\u03c2'), u'\u03c2'); // nor the final sigma
    EXPECT_EQ(UpperChar(u'\u00df'), u'\u00df');
    EXPECT_TRUE(EqualNoCase(u"Readme.TXT", u"README.txt"));
    EXPECT_FALSE(EqualNoCase(u"Readme", u"Readme2"));
}

TEST(NameRules, CodePage1252)
{
    for (int b = 0; b < 256; b++)
    {
        EXPECT_EQ(AnsiFromUnicode(UnicodeFromAnsi((BYTE) b)), b) << b;
    }
    EXPECT_EQ(AnsiFromUnicode(0x20AC), 0x80); // the euro sign
    EXPECT_EQ(AnsiFromUnicode(0x0100), -1);
    EXPECT_EQ(AnsiFromUnicode(0x65E5), -1);
    EXPECT_TRUE(IsAnsiMappable(u"Caf\u00e9 \u20ac.txt"));
    EXPECT_FALSE(IsAnsiMappable(u"\u65e5\u672c\u8a9e.txt")); // 日本語.txt
    EXPECT_FALSE(IsAnsiMappable(u"\xd83d\xde00"));           // an emoji: a surrogate pair
}

TEST(NameRules, Utf8)
{
    struct ROW
    {
        const char* what;
        std::string strIn;
        bool bWellFormed;
        std::u16string strOut;
    } rows[] = {
        {"ascii", "Readme.txt", true, u"Readme.txt"},
        {"two-byte", "\xc3\xa9", true, u"\u00e9"},
        {"three-byte", "\xe6\x97\xa5", true, u"\u65e5"},
        {"four-byte", "\xf0\x9f\x98\x80", true, u"\xd83d\xde00"},
        {"lone continuation",
         "a\x80"
         "b",
         false, u"a\ufffdb"},
        {"overlong", "\xc0\xaf", false, u"\ufffd"},
        {"surrogate", "\xed\xa0\x80", false, u"\ufffd"},
        {"cut short", "a\xe6\x97", false, u"a\ufffd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, u"\ufffd"},
    };
    for (const ROW& row : rows)
    {
        std::u16string strOut = u"poison";
        EXPECT_EQ(Utf8ToUtf16(row.strIn, &strOut), row.bWellFormed) << row.what;
        EXPECT_EQ(strOut, row.strOut) << row.what;
    }
    EXPECT_EQ(Utf16ToUtf8(u"\u00e9\xd83d\xde00"), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(Utf16ToUtf8(u"a\xd800"), "a\xef\xbf\xbd"); // a lone surrogate
}
