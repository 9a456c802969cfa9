// Parsed paths built by the IFS manager: upper-casing, "." and "..", the long-name flag, the
// length limit and malformed paths.
#include "IfsFixture.h"

#include <vector>

using namespace ifstest;
using machine::IfsManager;
using machine::ParsedPathBuffer;

namespace
{

std::vector<std::string> ElementsOf(ParsedPathBuffer& b)
{
    std::vector<std::string> out;
    const ParsedPath* pp = b.Get();
    for (const PathElement* pe = IFSFirstElement(pp); pe < IFSEndElement(pp);
         pe = IFSNextElement(pe))
    {
        std::string e;
        for (WORD i = 0; i < IFSElementUnits(pe); i++)
        {
            e += (char) IFSElementText(pe)[i];
        }
        out.push_back(e);
    }
    return out;
}

std::string Joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& e : v)
    {
        s += "\\" + e;
    }
    return s;
}

struct ParseCase
{
    const char* path;
    bool ok;
    int drive;
    const char* elements; // "\A\B" form; "" for the root
    bool longName;
};

} // namespace

TEST(IfsParsePath, Table)
{
    const ParseCase cases[] = {
        {"C:\\DOCS\\A.TXT", true, 3, "\\DOCS\\A.TXT", false},
        {"c:\\docs\\a.txt", true, 3, "\\DOCS\\A.TXT", false}, // lower case is still 8.3
        {"C:\\", true, 3, "", false},
        {"C:", true, 3, "", false},
        {"A:\\X", true, 1, "\\X", false},
        {"C:\\A\\.\\B", true, 3, "\\A\\B", false},
        {"C:\\A\\..\\B", true, 3, "\\B", false},
        {"C:\\..\\B", true, 3, "\\B", false}, // ".." at the root stays there
        {"C:/A/B", true, 3, "\\A\\B", false},
        {"C:\\Long File Name.txt", true, 3, "\\LONG FILE NAME.TXT", true},
        {"C:\\ABCDEFGHI", true, 3, "\\ABCDEFGHI", true},         // 9 characters
        {"C:\\ABCDEFGH.TXTX", true, 3, "\\ABCDEFGH.TXTX", true}, // 4-character extension
        {"C:\\A.B.C", true, 3, "\\A.B.C", true},                 // two dots
        {"C:\\A+B", true, 3, "\\A+B", true},
        {"C:\\A[1]", true, 3, "\\A[1]", true},
        {"C:\\LONGDIRNAME\\A.TXT", true, 3, "\\LONGDIRNAME\\A.TXT", true}, // any component counts
        {"C:\\*.TXT", true, 3, "\\*.TXT", false},              // wildcards are name characters
        {"C:\\Report.txt. .", true, 3, "\\REPORT.TXT", false}, // trailing dots and spaces go
        {"C:\\A*.", true, 3, "\\A*.", false},                  // a pattern keeps its dot
        {"C:\\Long Name\\..\\A", true, 3, "\\A", false},       // what ".." takes away counts not
        {"C:\\...", false, 0, "", false},                      // dots only: nothing left
        {"\\\\SERVER\\SHARE\\F", true, 255, "\\SERVER\\SHARE\\F", false},
        {"C:\\A\\\\B", false, 0, "", false}, // empty component
        {"C:\\A\\", false, 0, "", false},    // trailing separator
        {"C:A", false, 0, "", false},        // relative to a current directory
        {"\\A\\B", false, 0, "", false},     // no drive
        {"A.TXT", false, 0, "", false},
        {"", false, 0, "", false},
        {"C:\\A<B", false, 0, "", false},
        {"C:\\A|B", false, 0, "", false},
        {"C:\\A:B", false, 0, "", false},
        {"1:\\A", false, 0, "", false},
    };
    for (const ParseCase& c : cases)
    {
        ParsedPathBuffer b;
        bool ok = IfsManager::ParsePath(W(c.path).c_str(), &b);
        ASSERT_EQ(c.ok, ok) << c.path;
        if (!ok)
        {
            continue;
        }
        EXPECT_EQ(c.drive, b.drive) << c.path;
        EXPECT_EQ(c.elements, Joined(ElementsOf(b))) << c.path;
        EXPECT_EQ(c.longName, b.longName) << c.path;
    }
}

TEST(IfsParsePath, RecordLayout)
{
    ParsedPathBuffer b;
    ASSERT_TRUE(IfsManager::ParsePath(u"C:\\AB\\CDE", &b));
    const ParsedPath* pp = b.Get();
    // header 4, "AB" element 2+4, "CDE" element 2+6
    EXPECT_EQ(4 + 6 + 8, pp->pp_totalLength);
    EXPECT_EQ(4 + 6, pp->pp_prefixLength);
    WORD terminator;
    std::memcpy(&terminator, b.bytes.data() + pp->pp_totalLength, 2);
    EXPECT_EQ(0, terminator);
    EXPECT_EQ(2u, b.Elements());

    ParsedPathBuffer cased;
    ASSERT_TRUE(IfsManager::ParsePath(u"C:\\Ab\\cDe", &cased, true));
    std::vector<std::string> e = ElementsOf(cased);
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ("Ab", e[0]);
    EXPECT_EQ("cDe", e[1]);

    // Both forms of one parse: the same record but for the case of the elements.
    ParsedPathBuffer upper, spelled;
    ASSERT_TRUE(IfsManager::ParsePaths(u"c:\\Long Name\\..\\Ab.\\cDe", &upper, &spelled));
    EXPECT_EQ("\\AB\\CDE", Joined(ElementsOf(upper)));
    EXPECT_EQ("\\Ab\\cDe", Joined(ElementsOf(spelled)));
    EXPECT_EQ(b.bytes.size(), upper.bytes.size());
    EXPECT_EQ(0, std::memcmp(b.bytes.data(), upper.bytes.data(), b.bytes.size()));
    EXPECT_EQ(3, spelled.drive);
    EXPECT_FALSE(upper.longName || spelled.longName); // the long name went with ".."
    // A bad path fills neither form; no form to fill is no parse.
    ParsedPathBuffer untouched;
    untouched.drive = 7;
    EXPECT_FALSE(IfsManager::ParsePaths(u"C:\\A|B", &untouched, &spelled));
    EXPECT_EQ(7, untouched.drive);
    EXPECT_EQ("\\Ab\\cDe", Joined(ElementsOf(spelled)));
    EXPECT_FALSE(IfsManager::ParsePaths(u"C:\\A", nullptr, nullptr));
    EXPECT_FALSE(IfsManager::ParsePaths(nullptr, &upper, &spelled));
}

TEST(IfsParsePath, LengthLimit)
{
    std::string p259 = "C:\\" + std::string(256, 'A'); // 259 characters
    std::string p260 = p259 + "B";
    ParsedPathBuffer b;
    EXPECT_TRUE(IfsManager::ParsePath(W(p259).c_str(), &b));
    EXPECT_FALSE(IfsManager::ParsePath(W(p260).c_str(), &b));
}
