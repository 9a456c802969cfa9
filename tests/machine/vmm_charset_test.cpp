// Code page 1252 conversions: round trips of every byte, the characters outside the code page,
// the output limit, parsed paths to ANSI text and upper-casing.
#include "tests/support/MachineFixture.h"

#include "platform/ifs.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

class CharsetTest : public MachineTest
{
protected:
    // Converts with UniToBCS into a poisoned buffer; the bytes past the result must stay poisoned.
    std::string ToAnsi(const std::u16string& text, UINT maxLength, DWORD* pFlags)
    {
        // Eight bytes more than the limit, so a write past it lands in the buffer and is seen.
        std::vector<BYTE> out(maxLength + 8, 0xEE);
        // The input length is in bytes, two for each UTF-16 unit, while the limit counts output
        // bytes.
        QWORD result = UniToBCS(out.data(), (PCWSTR) text.data(), (UINT) text.size() * 2, maxLength,
                                BCS_WANSI);
        // The result packs two values: the number of bytes written in the low half and the mapping
        // flags in the high half.
        UINT n = (UINT) result;
        *pFlags = (DWORD) (result >> 32);
        for (size_t i = n; i < out.size(); i++)
            EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written past the result";
        return std::string((const char*) out.data(), n);
    }
};

TEST_F(CharsetTest, EveryByteRoundTrips)
{
    for (int b = 0; b < 256; b++)
    {
        BYTE byte = (BYTE) b;
        WCHAR wc = 0;
        // Returns the size of the output in bytes, so one character gives 2.
        ASSERT_EQ((UINT) BCSToUni(&wc, &byte, 1, BCS_WANSI), 2u);
        BYTE back = 0;
        QWORD result = UniToBCS(&back, &wc, 2, 1, BCS_WANSI);
        EXPECT_EQ((UINT) result, 1u);
        EXPECT_EQ(result >> 32, 0u) << "byte " << b;
        EXPECT_EQ(back, byte) << "byte " << b;
    }
}

TEST_F(CharsetTest, CodePage1252Characters)
{
    // The bytes from 0x80 to 0x9F are where the code page departs from Latin-1: 0x80 is the euro
    // sign, U+20AC. 0x81 has no character of its own and keeps its value, which is what lets every
    // byte make the round trip.
    struct
    {
        BYTE b;
        WCHAR wc;
    } const aCases[] = {
        {'A', u'A'},    {0x80, 0x20AC}, {0x8A, 0x0160}, {0x9A, 0x0161},
        {0x9F, 0x0178}, {0x92, 0x2019}, {0x99, 0x2122}, {0x81, 0x0081},
        {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}, {0x00, 0x0000},
    };
    for (const auto& test : aCases)
    {
        WCHAR wc = 0;
        BCSToUni(&wc, &test.b, 1, BCS_WANSI);
        EXPECT_EQ(wc, test.wc) << "byte " << (int) test.b;
    }
}

TEST_F(CharsetTest, UnmappableCharactersBecomeUnderscoresAndAreFlagged)
{
    // A surrogate pair is two units but gives one underscore, and a lone surrogate also gives one.
    // Cutting the text at the limit is not an unmappable character, so those rows expect no flag.
    struct
    {
        const char* name;
        std::u16string text;
        UINT maxLength;
        std::string expected;
        bool unmappable;
    } const aCases[] = {
        {"plain", u"REPORT.TXT", 100, "REPORT.TXT", false},
        {"1252 extras", u"\u20AC\u0152\u2122", 100, "\x80\x8C\x99", false},
        {"cjk", u"A\u4E2D\u6587B", 100, "A__B", true},
        {"greek", u"\u03A9", 100, "_", true},
        {"surrogate pair is one character", u"x\U0001F600y", 100, "x_y", true},
        {"lone surrogate", u"x\xD800y", 100, "x_y", true},
        {"limit", u"ABCDEF", 4, "ABCD", false},
        {"zero limit", u"ABC", 0, "", false},
        {"empty", u"", 10, "", false},
    };
    for (const auto& test : aCases)
    {
        DWORD dwFlags = 0;
        EXPECT_EQ(ToAnsi(test.text, test.maxLength, &dwFlags), test.expected) << test.name;
        EXPECT_EQ((dwFlags & MAPPING_UNMAPPABLE) != 0, test.unmappable) << test.name;
    }
}

// Failure shows in three ways: a count of 0, a non-zero high half and a console message. The
// output buffer is left untouched.
TEST_F(CharsetTest, UnsupportedCharacterSetConvertsNothing)
{
    BYTE out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    QWORD result = UniToBCS(out, (PCWSTR) u"AB", 4, 4, BCS_OEM);
    EXPECT_EQ((UINT) result, 0u);
    EXPECT_NE(result >> 32, 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_TRUE(ConsoleHas("character set 1 is not supported"));
}

// Builds a parsed path of the given components (already upper-cased).
std::vector<BYTE> ParsedPathOf(const std::vector<std::u16string>& components)
{
    // Starts with the 4-byte header, filled in at the end when the lengths are known. For DOCS and
    // REPORT.TXT the elements take 10 and 22 bytes, so the last one starts at 14 and the total is
    // 36.
    std::vector<BYTE> bytes(4, 0);
    WORD wLast = 4;
    for (const std::u16string& component : components)
    {
        wLast = (WORD) bytes.size();
        // The length word counts itself as well as the text: 2 + 8 for DOCS.
        WORD wLength = (WORD) (2 + component.size() * 2);
        bytes.push_back((BYTE) wLength);
        bytes.push_back((BYTE) (wLength >> 8));
        const BYTE* p = (const BYTE*) component.data();
        bytes.insert(bytes.end(), p, p + component.size() * 2);
    }
    // Taken before the zero word is added, so the total leaves it out.
    WORD wTotal = (WORD) bytes.size();
    bytes[0] = (BYTE) wTotal;
    bytes[1] = (BYTE) (wTotal >> 8);
    bytes[2] = (BYTE) wLast;
    bytes[3] = (BYTE) (wLast >> 8);
    bytes.push_back(0); // the zero word after the last element
    bytes.push_back(0);
    return bytes;
}

TEST_F(CharsetTest, ParsedPathsBecomeBackslashSeparatedText)
{
    // The limit counts separators too. Of \DOCS\REPORT.TXT, 5 bytes give \DOCS, 6 add the next
    // backslash and 7 the R.
    struct
    {
        const char* name;
        std::vector<std::u16string> components;
        UINT maxLength;
        std::string expected;
        bool unmappable;
    } const aCases[] = {
        {"two elements", {u"DOCS", u"REPORT.TXT"}, 254, "\\DOCS\\REPORT.TXT", false},
        {"root", {}, 254, "", false},
        {"one element", {u"A"}, 254, "\\A", false},
        {"limit after an element", {u"DOCS", u"REPORT.TXT"}, 5, "\\DOCS", false},
        {"limit inside an element", {u"DOCS", u"REPORT.TXT"}, 7, "\\DOCS\\R", false},
        {"limit on a separator", {u"DOCS", u"REPORT.TXT"}, 6, "\\DOCS\\", false},
        {"1252 and unmappable", {u"\u20AC", u"\u4E2D"}, 254, "\\\x80\\_", true},
    };
    for (const auto& test : aCases)
    {
        std::vector<BYTE> path = ParsedPathOf(test.components);
        const ParsedPath* pPath = (const ParsedPath*) path.data();
        std::vector<BYTE> out(test.maxLength + 8, 0xEE);
        // The call gets the first element and no path length, so the zero word after the last
        // element is what ends the walk. For the root the first element is that word, and the text
        // is empty.
        QWORD result = UniToBCSPath(out.data(), IFSFirstElement(pPath), test.maxLength, BCS_WANSI);
        UINT n = (UINT) result;
        EXPECT_EQ(std::string((const char*) out.data(), n), test.expected) << test.name;
        EXPECT_EQ(((result >> 32) & MAPPING_UNMAPPABLE) != 0, test.unmappable) << test.name;
        for (size_t i = n; i < out.size(); i++)
            EXPECT_EQ(out[i], 0xEE) << test.name << ": byte " << i << " written past the result";
    }
}

TEST_F(CharsetTest, UpperCaseCoversAsciiLatin1AndTheCodePageExtras)
{
    // Covers letters whose capitals lie elsewhere, such as U+00FF, which goes to U+0178. The
    // division sign U+00F7 sits among the lower-case letters but has no capital, and U+00B5 and
    // U+00DF stay as they are.
    const std::u16string lower = u"abcxyz019 \u00E0\u00E9\u00FE\u00F7\u00FF\u0161\u0153\u017E"
                                 u"\u00B5\u00DF\u4E2D\u20AC";
    const std::u16string upper = u"ABCXYZ019 \u00C0\u00C9\u00DE\u00F7\u0178\u0160\u0152\u017D"
                                 u"\u00B5\u00DF\u4E2D\u20AC";
    // One unit longer than the text, to catch a write past the end.
    std::u16string out(lower.size() + 1, u'#');
    UINT n = UniToUpper((PWCHAR) out.data(), (PCWSTR) lower.data(), (UINT) lower.size() * 2);
    EXPECT_EQ(n, lower.size() * 2);
    EXPECT_EQ(out.substr(0, lower.size()), upper);
    EXPECT_EQ(out.back(), u'#'); // nothing past the length
    // In place, as the driver upper-cases a client's path.
    std::u16string path = u"c:\\docs\\r\u00E9sum\u00E9";
    // Source and target are the same buffer. This works because each character is replaced by one
    // of the same size.
    UniToUpper((PWCHAR) path.data(), (PCWSTR) path.data(), (UINT) path.size() * 2);
    EXPECT_EQ(path, u"C:\\DOCS\\R\u00C9SUM\u00C9");
}

} // namespace
