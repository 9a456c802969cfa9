// Tests of the path string: representation after each kind of assignment, the comparisons that
// match monitored paths, the 1-based substring, the Windows ANSI conversions and the behaviour
// when the heap refuses a buffer.
#include "FoundationFixture.h"
#include "foundation/MyString.h"

#include <functional>
#include <string>
#include <vector>

namespace
{

// The unit name as it appears in the assertion reports; Report puts it into the text that the
// tests search for.
const char kUnit[] = ".\\MyString";

// Asks for the form first, because GetUnicode on an ANSI string would add a report and upset the
// counts. ANSI strings and strings without a buffer both give an empty result, so tests that must
// tell those from an empty text check IsEmpty or IsUnicode as well.
std::u16string UnicodeOf(const MyString& str)
{
    PCWSTR pwsz = (PCWSTR) (str.IsUnicode() ? str.GetUnicode() : NULL);
    return pwsz ? std::u16string(pwsz) : std::u16string();
}

// The buffer without a form report.
const void* BufferOf(const MyString& str)
{
    return str.IsUnicode() ? (const void*) str.GetUnicode() : (const void*) str.GetANSI();
}

class MyStringTest : public FoundationTest
{
};

// One assignment and the state it must leave. bEmpty means that no buffer is held, not that the
// text has no characters. The buffer length is in bytes with the terminator, the length in
// characters without it: u"ABC" has 8 and 3, "ABC" has 4 and 3.
struct REPRESENTATION_CASE
{
    const char* pszWhat;
    std::function<void(MyString&)> assign;
    BOOL bEmpty;
    BOOL bUnicode;
    DWORD dwBufferLength;
    DWORD dwLength;
    std::u16string text; // Unicode form
    std::string ansi;    // ANSI form
};

TEST_F(MyStringTest, RepresentationAfterEachAssignment)
{
    // The sources are made before the cases count live blocks, so their buffers do not enter the
    // per-case counts.
    MyString strUnicode;
    strUnicode = u"C:\\DOCS";
    MyString strEmptyUnicode;
    strEmptyUnicode = u"";
    MyString strAnsi;
    strAnsi = "REPORT.TXT";
    MyString strNone;
    MyString strNoneUnicode; // no buffer, but the Unicode form
    strNoneUnicode = u"X";
    strNoneUnicode.Free();

    // The length follows from the buffer size and not from a search for the terminator:
    // Allocate(5) gives a length of 2 although the zeroed buffer reads as an empty text.
    const std::vector<REPRESENTATION_CASE> cases = {
        {"ANSI text", [](MyString& s) { s = "ABC"; }, FALSE, FALSE, 4, 3, u"", "ABC"},
        {"empty ANSI text is never stored", [](MyString& s) { s = ""; }, TRUE, FALSE, 0, 0, u"",
         ""},
        {"null ANSI text", [](MyString& s) { s = (PCSTR) NULL; }, TRUE, FALSE, 0, 0, u"", ""},
        {"Unicode text", [](MyString& s) { s = u"ABC"; }, FALSE, TRUE, 8, 3, u"ABC", ""},
        {"empty Unicode text holds its terminator", [](MyString& s) { s = u""; }, FALSE, TRUE, 2, 0,
         u"", ""},
        {"null Unicode text gives the ANSI form", [](MyString& s) { s = (PCWSTR) NULL; }, TRUE,
         FALSE, 0, 0, u"", ""},
        {"copy of a Unicode string", [&](MyString& s) { s = strUnicode; }, FALSE, TRUE, 16, 7,
         u"C:\\DOCS", ""},
        {"copy of the empty Unicode text", [&](MyString& s) { s = strEmptyUnicode; }, FALSE, TRUE,
         2, 0, u"", ""},
        {"copy of an ANSI string", [&](MyString& s) { s = strAnsi; }, FALSE, FALSE, 11, 10, u"",
         "REPORT.TXT"},
        {"copy of a string without a buffer", [&](MyString& s) { s = strNone; }, TRUE, FALSE, 0, 0,
         u"", ""},
        {"copy of a Unicode string without a buffer gives the ANSI form",
         [&](MyString& s) { s = strNoneUnicode; }, TRUE, FALSE, 0, 0, u"", ""},
        {"Free keeps the form", [](MyString& s) { s.Free(); }, TRUE, TRUE, 0, 0, u"", ""},
        {"Allocate gives zeroed bytes of the size asked", [](MyString& s) { s.Allocate(5); }, FALSE,
         TRUE, 5, 2, u"", ""},
    };

    for (const REPRESENTATION_CASE& c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        long liveBefore = LiveBlocks();
        {
            // Starts with a text of the other size and form, so a stale buffer or flag shows.
            MyString str;
            str = u"POISONED TEXT";
            c.assign(str);
            EXPECT_EQ(c.bEmpty, str.IsEmpty());
            // The double negation turns any nonzero flag into 1, so it can be compared with TRUE.
            EXPECT_EQ(c.bUnicode, !!str.IsUnicode());
            EXPECT_EQ(c.dwBufferLength, str.GetBufferLength());
            EXPECT_EQ(c.dwLength, str.GetLength());
            // A string holds at most one buffer. A count of 2 would mean that the poisoned text
            // was not freed before the new buffer was kept.
            EXPECT_EQ(c.bEmpty ? 0 : 1, LiveBlocks() - liveBefore);
            // Only a string that has a buffer in the Unicode form is read this way; the wrong
            // getter would report and break the check for zero reports at the end.
            if (c.bUnicode && !c.bEmpty)
            {
                EXPECT_EQ(c.text, std::u16string(str.GetUnicode()));
                // Zero-filled and terminated to the last byte.
                const BYTE* pb = (const BYTE*) str.GetUnicode();
                // For Allocate(5) this is byte 4, which lies outside the two whole characters and
                // still has to be zero.
                EXPECT_EQ(0, pb[str.GetBufferLength() - 1]);
            }
            if (!c.bUnicode && !c.bEmpty)
            {
                EXPECT_EQ(c.ansi, std::string(str.GetANSI()));
            }
            // Copies are deep and carry the text in its form (an empty source gives ANSI).
            MyString strCopy(str);
            EXPECT_EQ(c.bEmpty, strCopy.IsEmpty());
            // The form is copied only together with a buffer. After Free the source is still
            // Unicode, but its copy is an ANSI string.
            EXPECT_EQ(c.bUnicode && !c.bEmpty, !!strCopy.IsUnicode());
            if (c.bUnicode && !c.bEmpty)
            {
                EXPECT_EQ(c.text, UnicodeOf(strCopy));
            }
            if (!c.bUnicode && !c.bEmpty)
            {
                EXPECT_EQ(c.ansi, std::string(strCopy.GetANSI()));
            }
            if (!str.IsEmpty())
            {
                // Checked only when a buffer exists, since two strings without one both return
                // null and would compare equal.
                EXPECT_NE(BufferOf(str), BufferOf(strCopy));
            }
        }
        EXPECT_EQ(liveBefore, LiveBlocks()) << "the string's buffers are given back";
    }
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MyStringTest, AssigningItsOwnTextKeepsIt)
{
    MyString str;
    str = u"C:\\DOCS\\A";
    // The argument points into the string's own buffer, so the text has to be copied before that
    // buffer is freed.
    str = str.GetUnicode();
    EXPECT_EQ(u"C:\\DOCS\\A", UnicodeOf(str));
    str = str;
    EXPECT_EQ(u"C:\\DOCS\\A", UnicodeOf(str));

    MyString strAnsi;
    strAnsi = "ABC";
    strAnsi = strAnsi.GetANSI();
    EXPECT_STREQ("ABC", strAnsi.GetANSI());
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MyStringTest, FormChecksReportAndStillReturnTheBuffer)
{
    MyString strAnsi;
    strAnsi = "ABC";
    // Only the getter of the wrong form reports: GetANSI is right for this string, so the one
    // report counted below comes from GetUnicode.
    EXPECT_EQ((const void*) strAnsi.GetANSI(), (const void*) strAnsi.GetUnicode());
    EXPECT_EQ(1, Count(Console(), Report("m_bIsUnicode", kUnit)));

    ClearConsole();
    MyString strUnicode;
    strUnicode = u"ABC";
    EXPECT_EQ((const void*) strUnicode.GetUnicode(), (const void*) strUnicode.GetANSI());
    // The searched text includes the opening bracket before the condition, so "m_bIsUnicode" and
    // "!m_bIsUnicode" are told apart even though one contains the other.
    EXPECT_EQ(1, Count(Console(), Report("!m_bIsUnicode", kUnit)));

    // A null Unicode text leaves an ANSI string, and asking for its Unicode text reports.
    ClearConsole();
    MyString strNull;
    strNull = (PCWSTR) NULL;
    // There is no buffer to return, so the result is null in addition to the report.
    EXPECT_EQ(NULL, strNull.GetUnicode());
    EXPECT_EQ(1, Count(Console(), Report("m_bIsUnicode", kUnit)));
    EXPECT_EQ(1, ReportCount());
}

TEST_F(MyStringTest, AllocateOfNothingReportsAndHoldsNothing)
{
    MyString str;
    str = u"ABC";
    // The refused request still drops the old text: the string ends up without a buffer instead of
    // keeping "ABC".
    EXPECT_FALSE(str.Allocate(0));
    EXPECT_TRUE(str.IsEmpty());
    EXPECT_EQ(0, LiveBlocks());
    EXPECT_EQ(1, Count(Console(), Report("dwLength", kUnit))) << Console();
}

// Compare tells only equal (0) from different (1) and gives no order: A against B is 1, not a
// negative number. bIsPrefix says whether the string begins the other text, not the reverse.
struct COMPARE_CASE
{
    const char16_t* pwszString; // null: a string without a buffer
    const char16_t* pwszOther;
    int nCompare;
    BOOL bIsPrefix;
};

TEST_F(MyStringTest, CompareAndIsPrefixOf)
{
    const COMPARE_CASE cases[] = {
        {u"C:\\DOCS\\A", u"C:\\DOCS\\B", 1, FALSE},
        {u"C:\\DOCS\\A", u"C:\\DOCS\\A", 0, TRUE},
        {u"C:\\DOCS\\A", u"c:\\docs\\a", 1, FALSE}, // exact: no case folding
        {u"C:\\DOCS\\A", u"C:\\DOCS", 1, FALSE},
        {u"C:\\DOCS", u"C:\\DOCS", 0, TRUE},
        {u"C:\\DOCS", u"C:\\DOCS\\A", 1, TRUE},
        {u"C:\\DOCS", u"C:\\DOCSX", 1, TRUE}, // a plain prefix, no rule about separators
        {u"C:\\DOCS", u"C:\\DOC", 1, FALSE},
        {u"C:\\DOCS", u"c:\\docs\\a", 1, FALSE},
        {u"", u"C:\\ANY", 1, TRUE}, // the empty text begins every text
        {u"", u"", 0, TRUE},
        {NULL, u"C:\\ANY", 1, FALSE}, // no buffer: a prefix of none
        {NULL, u"", 0, FALSE},
    };
    for (const COMPARE_CASE& c : cases)
    {
        std::string what = c.pwszString ? "string with text" : "string without a buffer";
        // The loop variable is a reference into the array, so its address minus the start of the
        // array is the case number. A copy would break this.
        SCOPED_TRACE(what + " against the other text, case " + std::to_string(&c - cases));
        MyString str;
        // Gives the string the Unicode form first. Free keeps that form, so the cases without a
        // buffer can be compared without a form report.
        str = u"X";
        if (c.pwszString)
            str = (PCWSTR) c.pwszString;
        else
            str.Free();
        // Without a buffer the two methods differ on the empty text: Compare treats the string as
        // equal to it, while IsPrefixOf still says no.
        EXPECT_EQ(c.nCompare, str.Compare((PCWSTR) c.pwszOther));
        EXPECT_EQ(c.bIsPrefix, str.IsPrefixOf((PCWSTR) c.pwszOther));
    }
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MyStringTest, ComparisonsOfBadInputReport)
{
    MyString str;
    str = u"C:\\DOCS";
    EXPECT_FALSE(str.IsPrefixOf(NULL));
    EXPECT_EQ(1, Count(Console(), Report("lpsz", kUnit)));
    EXPECT_EQ(1, str.Compare(NULL));
    // The console is not cleared between the two calls, so the count includes the report of
    // IsPrefixOf.
    EXPECT_EQ(2, Count(Console(), Report("lpsz", kUnit)));

    // Compare wants the Unicode form, reports, and still compares without reading past the
    // shorter ANSI buffer.
    ClearConsole();
    MyString strAnsi;
    strAnsi = "ABCD";
    // The ANSI buffer has 5 bytes and the Unicode text 10. The characters look the same, but the
    // stored bytes differ, so the result is 1.
    EXPECT_EQ(1, strAnsi.Compare(u"ABCD"));
    EXPECT_EQ(1, Count(Console(), Report("m_bIsUnicode", kUnit)));
    EXPECT_EQ(u"C:\\DOCS", UnicodeOf(str)) << "the string is untouched";
}

// One call of Mid on a Unicode text, with the piece it must return and whether it reports a
// position that is out of range.
struct MID_CASE
{
    const char16_t* pwszText;
    DWORD nFirst;
    DWORD nCount; // ~0: the one-argument form
    BOOL bEmpty;  // no buffer
    const char16_t* pwszResult;
    BOOL bReport; // "nFirst < m_dwBufferLength"
};

// Marks the rows that call Mid with one argument. The tests only use it to choose the overload and
// never pass it on as a count.
const DWORD kToEnd = ~(DWORD) 0;

TEST_F(MyStringTest, MidOfUnicodeText)
{
    // Two limits apply. The check that reports compares the position with the buffer size in
    // bytes, while the piece ends with the text in characters. For u"ABC", with 3 characters in 8
    // bytes, position 4 passes the check and quietly gives nothing, and position 8 is the first to
    // report.
    const MID_CASE cases[] = {
        // With the monitored path C:\DOCS (7 characters) the relative path starts at 9.
        {u"C:\\DOCS\\A", 9, kToEnd, FALSE, u"A", FALSE},
        {u"C:\\DOCS\\", 9, kToEnd, TRUE, u"", FALSE},
        {u"C:\\DOCS", 9, kToEnd, TRUE, u"", FALSE},
        {u"ABC", 1, kToEnd, FALSE, u"ABC", FALSE},
        {u"ABC", 3, kToEnd, FALSE, u"C", FALSE},
        {u"ABC", 1, 100, FALSE, u"ABC", FALSE},
        {u"ABC", 2, 1, FALSE, u"B", FALSE},
        {u"ABC", 2, 0, FALSE, u"", FALSE}, // a Unicode piece of nothing holds the empty text
        {u"ABC", 0, 5, TRUE, u"", FALSE},  // positions are 1-based
        {u"ABC", 0, kToEnd, TRUE, u"", FALSE},
        {u"ABC", 4, kToEnd, TRUE, u"", FALSE}, // just past the text
        {u"ABC", 8, kToEnd, TRUE, u"", TRUE},  // not below the buffer size of 8 bytes
        {u"ABC", 1000, 2, TRUE, u"", TRUE},
    };
    for (const MID_CASE& c : cases)
    {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        // Each case counts its own reports, so those of the case before must be gone.
        ClearConsole();
        MyString str;
        str = (PCWSTR) c.pwszText;
        long liveBefore = LiveBlocks();
        {
            MyString strPiece =
                c.nCount == kToEnd ? str.Mid(c.nFirst) : str.Mid(c.nFirst, c.nCount);
            EXPECT_EQ(c.bEmpty, strPiece.IsEmpty());
            if (!c.bEmpty)
            {
                EXPECT_EQ(std::u16string(c.pwszResult), UnicodeOf(strPiece));
            }
            // The piece may hold one buffer; a second live block would be the working copy made
            // inside Mid.
            EXPECT_EQ(c.bEmpty ? 0 : 1, LiveBlocks() - liveBefore) << "the temporary is given back";
        }
        EXPECT_EQ(c.bReport ? 1 : 0, Count(Console(), Report("nFirst < m_dwBufferLength", kUnit)));
        EXPECT_EQ(c.bReport ? 1 : 0, ReportCount()) << Console();
        EXPECT_EQ(std::u16string(c.pwszText), UnicodeOf(str)) << "the source is untouched";
    }
}

// A Unicode string may hold a buffer of an odd size (Allocate keeps the form); its last unit is
// then a lone byte, and the piece's terminator must still fall within the copy of the buffer.
TEST_F(MyStringTest, MidOfAnOddSizedUnicodeBufferStaysWithinIt)
{
    // Each odd size leaves one byte after the whole characters: 3, 5 and 9 bytes hold 1, 2 and 4
    // characters. With 5 bytes, A and B fill bytes 0 to 3, and a two-byte terminator at offset 4
    // would run one byte past the end.
    for (DWORD dwSize : {3u, 5u, 9u})
    {
        SCOPED_TRACE(dwSize);
        MyString str;
        str = u"WXYZ";
        ASSERT_TRUE(str.Allocate(dwSize));
        ASSERT_TRUE(str.IsUnicode());
        // Casts the const away to fill the buffer in place, because an ordinary assignment would
        // replace it with one of an even size.
        WCHAR* pwsz = (WCHAR*) str.GetUnicode();
        for (DWORD i = 0; i < (dwSize - 1) / 2; i++)
            pwsz[i] = (WCHAR) (u'A' + i);
        std::u16string expected;
        for (DWORD i = 0; i < (dwSize - 1) / 2; i++)
            expected += (char16_t) (u'A' + i);
        {
            MyString strPiece = str.Mid(1);
            EXPECT_EQ(UnicodeOf(strPiece), expected);
        }
        EXPECT_EQ(machine::Machine::Current().HeapOverruns(), 0u)
            << "a block was written past its end";
    }
}

TEST_F(MyStringTest, MidOfAnsiText)
{
    MyString str;
    str = "REPORT.TXT";
    // Positions count from 1: REPORT takes 1 to 6, the dot is 7, and TXT starts at 8.
    MyString strPiece = str.Mid(8);
    EXPECT_STREQ("TXT", strPiece.GetANSI());
    strPiece = str.Mid(1, 6);
    EXPECT_STREQ("REPORT", strPiece.GetANSI());
    // An ANSI piece of nothing is never stored.
    strPiece = str.Mid(3, 0);
    // The Unicode case u"ABC" with a count of 0 holds a terminator instead, so whether an empty
    // piece has a buffer depends on its form.
    EXPECT_TRUE(strPiece.IsEmpty());
    EXPECT_FALSE(strPiece.IsUnicode());
    // The buffer has 10 characters and a terminator, 11 bytes. In ANSI the position just past the
    // text already equals the buffer size and reports, whereas in Unicode it does not.
    strPiece = str.Mid(11);
    EXPECT_TRUE(strPiece.IsEmpty());
    EXPECT_EQ(1, Count(Console(), Report("nFirst < m_dwBufferLength", kUnit)));
}

// A text in both forms; the two conversion tests read it in opposite directions.
struct TO_ANSI_CASE
{
    std::u16string unicode;
    std::string ansi;
};

TEST_F(MyStringTest, ConvertUnicodeToAnsiInWindowsAnsi)
{
    const std::vector<TO_ANSI_CASE> cases = {
        {u"C:\\DOCS\\REPORT.TXT", "C:\\DOCS\\REPORT.TXT"},
        {u"\u20AC", "\x80"},                     // euro sign
        {u"\u0161\u0178\u00E9", "\x9A\x9F\xE9"}, // CP1252 extras and Latin-1
        {u"A\u4E2DB", "A_B"},                    // outside the character set
        {u"", ""},
    };
    for (const TO_ANSI_CASE& c : cases)
    {
        SCOPED_TRACE(c.ansi);
        MyString strTarget;
        // The target starts in the other form and with a text, so a conversion that forgot to
        // replace the flag or the buffer would be noticed.
        strTarget = u"POISON";
        MyString::ConvertUnicodeToANSI((PCWSTR) c.unicode.c_str(), strTarget);
        EXPECT_FALSE(strTarget.IsUnicode());
        // An empty ANSI text is never stored, so converting the empty text leaves the target
        // without a buffer.
        EXPECT_EQ(c.ansi.empty(), !!strTarget.IsEmpty());
        if (!c.ansi.empty())
        {
            EXPECT_EQ(c.ansi, std::string(strTarget.GetANSI()));
        }
    }
    EXPECT_EQ(0, LiveBlocks()) << "temporaries are given back";
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MyStringTest, ConvertAnsiToUnicodeInWindowsAnsi)
{
    // Every row here converts without loss. The underscore row of the other test has no place,
    // since an underscore would come back as an underscore and not as the character it replaced.
    const std::vector<TO_ANSI_CASE> cases = {
        {u"C:\\DOCS", "C:\\DOCS"},
        {u"\u20AC", "\x80"},
        {u"\u0161\u0178\u00E9", "\x9A\x9F\xE9"},
        {u"", ""}, // the Unicode form holds the empty text
    };
    for (const TO_ANSI_CASE& c : cases)
    {
        SCOPED_TRACE(c.ansi);
        MyString strTarget;
        strTarget = "POISON";
        MyString::ConvertANSIToUnicode(c.ansi.c_str(), strTarget);
        EXPECT_TRUE(strTarget.IsUnicode());
        EXPECT_FALSE(strTarget.IsEmpty());
        EXPECT_EQ(c.unicode, UnicodeOf(strTarget));
        // Each ANSI byte becomes one two-byte unit, followed by a two-byte terminator: "C:\DOCS"
        // gives 2 * 7 + 2 = 16 bytes and the empty text gives 2.
        EXPECT_EQ(2 * c.unicode.size() + 2, strTarget.GetBufferLength());
    }
    EXPECT_EQ(0, LiveBlocks());
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MyStringTest, ConversionsOfNullReportAndLeaveTheTargetEmpty)
{
    MyString strTarget;
    strTarget = u"POISON";
    // A null source still clears the target and sets the form the conversion would have produced:
    // ANSI here, Unicode in the second half.
    MyString::ConvertUnicodeToANSI(NULL, strTarget);
    EXPECT_TRUE(strTarget.IsEmpty());
    EXPECT_FALSE(strTarget.IsUnicode());
    EXPECT_EQ(1, Count(Console(), Report("wszUnicode", kUnit)));

    // Gives the target an ANSI text again, so the Unicode flag checked below has to come from the
    // conversion.
    strTarget = "POISON";
    MyString::ConvertANSIToUnicode(NULL, strTarget);
    EXPECT_TRUE(strTarget.IsEmpty());
    EXPECT_TRUE(strTarget.IsUnicode());
    EXPECT_EQ(1, Count(Console(), Report("szANSI", kUnit)));
    EXPECT_EQ(2, ReportCount()) << Console();
    EXPECT_EQ(0, LiveBlocks());
}

TEST_F(MyStringTest, RefusedBufferLeavesTheStringEmptyWithBothReports)
{
    struct REFUSAL_CASE
    {
        const char* pszWhat;
        std::function<void(MyString&)> assign;
        BOOL bUnicode;
    };
    // Allocated before a fault is armed, so the refused allocation is the one made by the
    // assignment.
    MyString strSource;
    strSource = u"C:\\SOURCE";
    const std::vector<REFUSAL_CASE> cases = {
        {"Unicode text", [](MyString& s) { s = u"C:\\DOCS"; }, TRUE},
        {"ANSI text", [](MyString& s) { s = "C:\\DOCS"; }, FALSE},
        {"another string", [&](MyString& s) { s = strSource; }, TRUE},
    };
    for (const REFUSAL_CASE& c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        MyString str;
        str = u"OLD TEXT";
        ClearConsole();
        // Counted while the old text is held. The assignment frees it and gets nothing new, which
        // is why the expected count is one lower.
        long liveBefore = LiveBlocks();
        machine::Machine::Current().FailNthAllocation(1);
        c.assign(str);
        machine::Machine::Current().ClearAllocationFaults();

        EXPECT_TRUE(str.IsEmpty());
        EXPECT_EQ(0u, str.GetLength());
        // The form changes even though the text could not be stored: the failed ANSI assignment
        // leaves an ANSI string where a Unicode one stood.
        EXPECT_EQ(c.bUnicode, !!str.IsUnicode());
        EXPECT_EQ(liveBefore - 1, LiveBlocks()) << "the old text is given back, nothing new held";
        std::string console = Console();
        size_t atBuffer = console.find(Report("m_lpBuffer", kUnit));
        size_t atZero = console.find(Report("0", kUnit));
        ASSERT_NE(std::string::npos, atBuffer) << console;
        ASSERT_NE(std::string::npos, atZero) << console;
        // One refusal gives two reports in a fixed order: first the one about the missing buffer,
        // then the one with the condition 0.
        EXPECT_LT(atBuffer, atZero);
        EXPECT_EQ(2, ReportCount()) << console;

        // The string is usable again once memory is back.
        str = u"NEW";
        EXPECT_EQ(u"NEW", UnicodeOf(str));
    }
}

TEST_F(MyStringTest, RefusedTemporariesReportAndGiveEmptyResults)
{
    MyString str;
    str = u"C:\\DOCS\\A";
    long liveBefore = LiveBlocks();

    // The first allocation inside Mid is its working copy, so the call fails before a piece exists
    // and returns an empty string.
    machine::Machine::Current().FailNthAllocation(1);
    MyString strPiece = str.Mid(9);
    EXPECT_TRUE(strPiece.IsEmpty());
    EXPECT_EQ(1, Count(Console(), Report("lpTempBuffer", kUnit))) << Console();

    ClearConsole();
    MyString strTarget;
    strTarget = u"POISON";
    // Armed only after the target has its text, because that assignment allocates too and would
    // use up the fault.
    machine::Machine::Current().FailNthAllocation(1);
    MyString::ConvertANSIToUnicode("C:\\DOCS", strTarget);
    EXPECT_TRUE(strTarget.IsEmpty());
    EXPECT_EQ(1, Count(Console(), Report("pBuffer", kUnit))) << Console();

    machine::Machine::Current().FailNthAllocation(1);
    // The target enters in the Unicode form left by the previous conversion, so the ANSI form
    // checked below is set even when the temporary is refused.
    MyString::ConvertUnicodeToANSI(u"C:\\DOCS", strTarget);
    EXPECT_TRUE(strTarget.IsEmpty());
    EXPECT_FALSE(strTarget.IsUnicode());
    machine::Machine::Current().ClearAllocationFaults();

    // The piece and the target hold no buffer and the temporaries are gone, which leaves only the
    // source string's own block.
    EXPECT_EQ(liveBefore, LiveBlocks());
    EXPECT_EQ(u"C:\\DOCS\\A", UnicodeOf(str));
}

} // namespace
