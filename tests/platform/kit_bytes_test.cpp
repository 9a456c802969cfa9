// The kit's byte-range helpers: each touches exactly the bytes it is given (the bytes around are
// poisoned and must keep the pattern), at any alignment and length, zero included; and the
// lengths of terminated texts.
#include "platform/kit/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

const BYTE POISON = 0xA5;

struct RANGE
{
    DWORD dwOffset; // where the range starts in the buffer (alignment)
    DWORD cb;       // its length
};
const RANGE g_aRanges[] = {
    {0, 0}, {3, 0}, {0, 1}, {1, 3}, {0, 4}, {2, 7}, {4, 64}, {1, 259},
};

TEST(KitBytesTest, ZeroFillsOnlyTheRange)
{
    for (const RANGE& range : g_aRanges)
    {
        BYTE ab[300];
        std::memset(ab, POISON, sizeof(ab));
        KitZeroBytes(ab + range.dwOffset, range.cb);
        for (DWORD i = 0; i < sizeof(ab); i++)
        {
            BOOL bInside = i >= range.dwOffset && i < range.dwOffset + range.cb;
            ASSERT_EQ(ab[i], bInside ? 0 : POISON)
                << "byte " << i << " of range " << range.dwOffset << "+" << range.cb;
        }
    }
}

TEST(KitBytesTest, CopiesOnlyTheRange)
{
    BYTE abSource[300];
    for (DWORD i = 0; i < sizeof(abSource); i++)
        abSource[i] = BYTE(i * 7 + 1);
    for (const RANGE& range : g_aRanges)
    {
        BYTE ab[300];
        std::memset(ab, POISON, sizeof(ab));
        KitCopyBytes(ab + range.dwOffset, abSource, range.cb);
        for (DWORD i = 0; i < sizeof(ab); i++)
        {
            BOOL bInside = i >= range.dwOffset && i < range.dwOffset + range.cb;
            ASSERT_EQ(ab[i], bInside ? abSource[i - range.dwOffset] : POISON)
                << "byte " << i << " of range " << range.dwOffset << "+" << range.cb;
        }
    }
}

TEST(KitBytesTest, EqualComparesEveryByteOfTheRangeAndNoMore)
{
    BYTE abFirst[16];
    BYTE abSecond[16];
    std::memset(abFirst, POISON, sizeof(abFirst));
    std::memset(abSecond, POISON, sizeof(abSecond));
    EXPECT_TRUE(KitEqualBytes(abFirst, abSecond, sizeof(abFirst)));
    EXPECT_TRUE(KitEqualBytes(abFirst, abSecond, 0));
    for (DWORD i = 0; i < sizeof(abSecond); i++)
    {
        abSecond[i] = 0;
        // The differing byte counts when it is inside the range, never when it is just past it.
        EXPECT_FALSE(KitEqualBytes(abFirst, abSecond, sizeof(abFirst))) << "byte " << i;
        EXPECT_FALSE(KitEqualBytes(abFirst, abSecond, i + 1)) << "byte " << i;
        EXPECT_TRUE(KitEqualBytes(abFirst, abSecond, i)) << "byte " << i;
        abSecond[i] = POISON;
    }
}

// A text copied into a field stops at its terminator or at the field's last unit, which is then
// the terminator; nothing past the field is written.
TEST(KitBytesTest, TextCopiedIntoAFieldIsAlwaysTerminatedWithinIt)
{
    const WCHAR POISON_UNIT = 0xA5A5;
    struct CASE
    {
        const char16_t* pszSource;
        DWORD nUnits;
        const char16_t* pszExpected;
    } cases[] = {
        {u"", 4, u""},         // empty
        {u"abc", 4, u"abc"},   // fits with its terminator
        {u"abcd", 4, u"abc"},  // one unit too long: cut
        {u"abcdefgh", 1, u""}, // a field of one unit holds the terminator alone
        {u"ab\0cd", 8, u"ab"}, // the first terminator ends it
    };
    for (const CASE& c : cases)
    {
        WCHAR awc[10];
        for (WCHAR& wc : awc)
            wc = POISON_UNIT;
        KitCopyTextWithin(awc, (PCWSTR) c.pszSource, c.nUnits);
        std::u16string strGot((const char16_t*) awc);
        EXPECT_EQ(strGot, std::u16string(c.pszExpected)) << c.nUnits;
        for (DWORD i = c.nUnits; i < 10; i++)
            EXPECT_EQ(awc[i], POISON_UNIT) << "unit " << i << " past a field of " << c.nUnits;
    }
    // A source left unterminated is read no further than the field.
    WCHAR awcSource[3] = {'x', 'y', 'z'};
    WCHAR awcField[3];
    KitCopyTextWithin(awcField, awcSource, 3);
    EXPECT_EQ(std::u16string((const char16_t*) awcField), u"xy");
}

TEST(KitBytesTest, TextLengthCountsUpToTheFirstTerminator)
{
    EXPECT_EQ(KitTextLength(""), 0u);
    EXPECT_EQ(KitTextLength("A"), 1u);
    EXPECT_EQ(KitTextLength("C:\\DOCS\0AFTER"), 7u);
    EXPECT_EQ(KitTextLength(u""), 0u);
    // Units, not bytes: a character past Latin-1 is one unit.
    EXPECT_EQ(KitTextLength(u"\u20ACuro"), 4u);
    EXPECT_EQ(KitTextLength(u"AB\0CD"), 2u);
}

} // namespace
