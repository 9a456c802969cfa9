// The client's checks of the path components a command names, and the splitting of its
// relative paths. The name rules themselves have their reference in tests/dosnames.
#include "platform/errors.h"
#include "quillbox/Names.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillbox;

TEST(QuillboxNames, RelativePathsAreSplitOrRefused)
{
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
        {std::u16string(255, u'x'), FALSE, 0, 1},
        {std::u16string(256, u'x'), FALSE, ERROR_INVALID_NAME, 0}, // longer than a long name
        {u"A.", FALSE, ERROR_INVALID_NAME, 0}, // trailing dots and spaces never reach us
        {u"A ", FALSE, ERROR_INVALID_NAME, 0},
        {u"SUB\\CON", FALSE, ERROR_INVALID_NAME, 0}, // a device, not an item of ours
        {u"nul.txt", FALSE, ERROR_INVALID_NAME, 0},
        {u"SUB\\*.", TRUE, 0, 2}, // a pattern keeps its "no extension" dot
    };
    for (const auto& c : cases)
    {
        WCHAR wszField[FSCMD_PATH_UNITS] = {};
        std::copy(c.strPath.begin(), c.strPath.end(), wszField);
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
    EXPECT_EQ(SplitRelativePath(wszFull, FSCMD_PATH_UNITS, FALSE, &components),
              DWORD(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(components.empty());
}
