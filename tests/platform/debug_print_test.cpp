// The kit's debug output: DebugPrint's conversions against exact text, its 127-character limit,
// the lines it keeps per format and thread, the assertion report and DebugMessage's device-name
// prefix.
#include "tests/support/MachineFixture.h"

#include "platform/kit/debug.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

KIT_UNIT(".\\DEBUGTEST");

namespace
{

class DebugPrintTest : public MachineTest
{
protected:
    std::string Printed(const std::function<void()>& print)
    {
        M().ClearConsole();
        print();
        return M().Console();
    }
};

struct PrintCase
{
    const char* name;
    std::function<void()> print;
    std::string expected; // without the "\n\r" every line ends with
};

const std::string s_strLong(200, 'a');

const PrintCase s_aCases[] = {
    {"upper hex", [] { DebugPrint("%lX", 0xDEADBEEFul); }, "DEADBEEF"},
    {"lower hex", [] { DebugPrint("%lx", 0xDEADBEEFul); }, "deadbeef"},
    {"hex zero padded", [] { DebugPrint("%08lX", 0xBEEFul); }, "0000BEEF"},
    {"alternate hex", [] { DebugPrint("%#x", 255u); }, "0xff"},
    {"unsigned", [] { DebugPrint("%u", 4294967295u); }, "4294967295"},
    {"signed", [] { DebugPrint("%d|%d", -42, 0); }, "-42|0"},
    {"plus sign", [] { DebugPrint("%+d", 5); }, "+5"},
    {"text", [] { DebugPrint("[%s]", "abc"); }, "[abc]"},
    {"null text", [] { DebugPrint("%s", (const char*) nullptr); }, "(null)"},
    {"character", [] { DebugPrint("%c%c", 'Q', 'x'); }, "Qx"},
    {"unicode path", [] { DebugPrint("%U", u"C:\\DOCS\\REPORT.TXT"); }, "C:\\DOCS\\REPORT.TXT"},
    // Code page 1252: the euro sign is 0x80, s with caron 0x9A, y with diaeresis 0xFF.
    {"unicode 1252", [] { DebugPrint("%U", u"\u20AC\u0161\u00FF"); }, "\x80\x9A\xFF"},
    {"unicode unmappable", [] { DebugPrint("<%U>", u"A\u4E2DB"); }, "<A_B>"},
    {"width", [] { DebugPrint("[%5d]", 42); }, "[   42]"},
    {"left aligned", [] { DebugPrint("[%-5d]", 42); }, "[42   ]"},
    {"zero padded", [] { DebugPrint("[%05d]", -42); }, "[-0042]"},
    {"precision", [] { DebugPrint("[%.3d]", 7); }, "[007]"},
    {"star width", [] { DebugPrint("[%*d]", 6, 42); }, "[    42]"},
    {"negative star width", [] { DebugPrint("[%*d]", -4, 1); }, "[1   ]"},
    {"star precision", [] { DebugPrint("[%.*s]", 2, "abcdef"); }, "[ab]"},
    {"width and precision", [] { DebugPrint("[%8.3s]", "abcdef"); }, "[     abc]"},
    {"unicode width", [] { DebugPrint("[%-6U]", u"AB"); }, "[AB    ]"},
    {"percent", [] { DebugPrint("100%% sure %%"); }, "100% sure %"},
    {"h and l skipped", [] { DebugPrint("%hd %hu %ld %lu %hhx", 7, 8u, 9l, 10ul, 11u); },
     "7 8 9 10 b"},
    {"float f", [] { DebugPrint("%f", 1.5); }, "<float format not supported>"},
    {"float others", [] { DebugPrint("%e%g%E%G", 1.0, 2.0, 3.0, 4.0); },
     "<float format not supported><float format not supported><float format not supported>"
     "<float format not supported>"},
    {"float then more", [] { DebugPrint("%f=%d", 2.5, 3); }, "<float format not supported>=3"},
    {"bad letter", [] { DebugPrint("%q %d", 5); }, "<bad format character> 5"},
    // %i is not one of the conversions: a bad letter like any other, taking no argument.
    {"i is no conversion", [] { DebugPrint("%i %d", 6); }, "<bad format character> 6"},
    // The most negative value has no positive counterpart of its own type.
    {"signed minimum", [] { DebugPrint("%d", INT_MIN); }, "-2147483648"},
    {"signed minimum padded", [] { DebugPrint("[%12d]", INT_MIN); }, "[ -2147483648]"},
    {"truncated", [] { DebugPrint(s_strLong.c_str()); }, std::string(127, 'a')},
    {"truncated argument", [] { DebugPrint("%s%s", "0123456789", s_strLong.c_str()); },
     "0123456789" + std::string(117, 'a')},
    {"truncated exactly", [] { DebugPrint("%s", std::string(127, 'b').c_str()); },
     std::string(127, 'b')},
    {"empty", [] { DebugPrint(""); }, ""},
};

TEST_F(DebugPrintTest, ConversionsGiveExactText)
{
    for (const PrintCase& test : s_aCases)
        EXPECT_EQ(Printed(test.print), test.expected + "\n\r") << test.name;
    // %U converts in a temporary heap buffer and gives it back.
    ExpectBaseline();
}

// A line printed again with the same format and the same arguments is the same text; any change
// shows: another argument, other characters behind the same text pointer, another text in the
// same format buffer, and a %U that has no heap this time.
TEST_F(DebugPrintTest, RepeatedLinesShowEveryChange)
{
    const char* const pszFormat = "Thread %lx:  IFS: Call %d (%s)\tDrive: %c:\n";
    char szName[8] = "Read";
    EXPECT_EQ(Printed([&] { DebugPrint(pszFormat, 0x1234ul, 0, szName, 'C'); }),
              "Thread 1234:  IFS: Call 0 (Read)\tDrive: C:\n\n\r");
    EXPECT_EQ(Printed([&] { DebugPrint(pszFormat, 0x1234ul, 0, szName, 'C'); }),
              "Thread 1234:  IFS: Call 0 (Read)\tDrive: C:\n\n\r");
    EXPECT_EQ(Printed([&] { DebugPrint(pszFormat, 0x1234ul, 1, szName, 'C'); }),
              "Thread 1234:  IFS: Call 1 (Read)\tDrive: C:\n\n\r");
    std::memcpy(szName, "Write", 6);
    EXPECT_EQ(Printed([&] { DebugPrint(pszFormat, 0x1234ul, 1, szName, 'C'); }),
              "Thread 1234:  IFS: Call 1 (Write)\tDrive: C:\n\n\r");
    EXPECT_EQ(Printed([&] { DebugPrint(pszFormat, 0x1234ul, 1, (const char*) nullptr, 'D'); }),
              "Thread 1234:  IFS: Call 1 ((null))\tDrive: D:\n\n\r");
    char szFormat[32] = "[%d]";
    EXPECT_EQ(Printed([&] { DebugPrint(szFormat, 7); }), "[7]\n\r");
    std::memcpy(szFormat, "<%d>", 5);
    EXPECT_EQ(Printed([&] { DebugPrint(szFormat, 7); }), "<7>\n\r");
    EXPECT_EQ(Printed([] { DebugPrint("[%U]", u"ABC"); }), "[ABC]\n\r");
    M().FailAllocationsAfter(0);
    EXPECT_EQ(Printed([] { DebugPrint("[%U]", u"ABC"); }), "[]\n\r");
    M().ClearAllocationFaults();
}

// Lines of several formats in turn, as a request's dump and its command's waiting lines come, are
// each their own exact text: one format's line never shows in another's place, a changed argument
// or format text shows at once, and more formats than a thread keeps at a time change nothing.
TEST_F(DebugPrintTest, LinesOfFormatsInTurnShowEveryChange)
{
    char aszFormats[12][16];
    for (int i = 0; i < 12; i++)
        std::snprintf(aszFormats[i], sizeof(aszFormats[i]), "%c%%u|%%s", 'a' + i);
    for (int nRound = 0; nRound < 4; nRound++)
    {
        // The first two rounds use two, then all twelve formats; the last changes every argument.
        int nFormats = nRound < 2 ? 2 : 12;
        for (int i = 0; i < nFormats; i++)
        {
            unsigned nValue = nRound == 3 ? 100u + i : (unsigned) i;
            std::string expected = std::string(1, (char) ('a' + i)) + std::to_string(nValue) + "|" +
                                   (i % 2 ? "odd" : "even") + "\n\r";
            EXPECT_EQ(Printed([&] { DebugPrint(aszFormats[i], nValue, i % 2 ? "odd" : "even"); }),
                      expected)
                << nRound << " " << i;
            // A line that is never kept between two that are.
            EXPECT_EQ(Printed([&] { DebugPrint("<%U>", u"AB"); }), "<AB>\n\r");
        }
    }
    // Another text in the buffer of a format printed two lines before.
    EXPECT_EQ(Printed([&] { DebugPrint(aszFormats[0], 1u, "x"); }), "a1|x\n\r");
    EXPECT_EQ(Printed([&] { DebugPrint(aszFormats[1], 1u, "x"); }), "b1|x\n\r");
    std::memcpy(aszFormats[0], "z%u/%s", 7);
    EXPECT_EQ(Printed([&] { DebugPrint(aszFormats[0], 1u, "x"); }), "z1/x\n\r");
    EXPECT_EQ(Printed([&] { DebugPrint(aszFormats[1], 1u, "x"); }), "b1|x\n\r");
    // Other threads keep their own lines.
    machine::Process* pOther = M().CreateProcess("other");
    std::thread other(
        [&]
        {
            M().BindThread(pOther);
            DebugPrint(aszFormats[1], 2u, "y");
            M().UnbindThread();
        });
    other.join();
    EXPECT_NE(M().Console().find("b2|y\n\r"), std::string::npos);
    EXPECT_EQ(Printed([&] { DebugPrint(aszFormats[1], 1u, "x"); }), "b1|x\n\r");
}

TEST_F(DebugPrintTest, UnicodeWithoutHeapPrintsNothingForIt)
{
    M().FailAllocationsAfter(0);
    EXPECT_EQ(Printed([] { DebugPrint("[%U]", u"ABC"); }), "[]\n\r");
    M().ClearAllocationFaults();
}

TEST_F(DebugPrintTest, AssertionReportHasTheExactForm)
{
    struct
    {
        const char* condition;
        const char* unit;
        unsigned line;
        const char* expected;
    } const aCases[] = {
        {"p", ".\\W32IO", 0x1A, "Assertion failure (p) in .\\W32IO, line 0x001a\n\r"},
        {"0", ".\\CDriveInfo", 0xBEEF, "Assertion failure (0) in .\\CDriveInfo, line 0xbeef\n\r"},
        {"p->dioc_cbInBuf >= sizeof (FSIOCTL)", ".\\W32IO", 7,
         "Assertion failure (p->dioc_cbInBuf >= sizeof (FSIOCTL)) in .\\W32IO, line 0x0007\n\r"},
    };
    for (const auto& test : aCases)
        EXPECT_EQ(Printed([&] { KitAssertionReport(test.condition, test.unit, test.line); }),
                  test.expected);
}

TEST_F(DebugPrintTest, AssertMacroReportsFailedChecksOnlyAndGoesOn)
{
    int nAfter = 0;
    unsigned nLine = 0;
    std::string text = Printed(
        [&]
        {
            ASSERT(1 + 1 == 2);
            nLine = __LINE__ + 1;
            ASSERT(nAfter == 1);
            ASSERT_AS(false, "GetMutexOwner (m_hMutex) == Get_Cur_Thread_Handle()");
            nAfter++;
        });
    char szLine[8];
    std::snprintf(szLine, sizeof szLine, "%04x", nLine);
    char szNext[8];
    std::snprintf(szNext, sizeof szNext, "%04x", nLine + 1);
    EXPECT_EQ(text, std::string("Assertion failure (nAfter == 1) in .\\DEBUGTEST, line 0x") +
                        szLine +
                        "\n\rAssertion failure (GetMutexOwner (m_hMutex) == "
                        "Get_Cur_Thread_Handle()) in .\\DEBUGTEST, line 0x" +
                        szNext + "\n\r");
    EXPECT_EQ(nAfter, 1);
}

TEST_F(DebugPrintTest, DebugMessageAndStream)
{
    KitSetDeviceName("QUILLDRV");
    EXPECT_EQ(Printed([] { DebugMessage(0, "Version mismatch!\n"); }),
              "QUILLDRV: Version mismatch!\n\n\r");
    // Only eight characters of a device name count.
    KitSetDeviceName("LONGERNAME");
    EXPECT_EQ(Printed([] { DebugMessage(0, "x"); }), "LONGERNA: x\n\r");
    EXPECT_EQ(Printed([] { DebugStream << "line 0x" << (WORD) 0x2f << (PCSTR) nullptr << "."; }),
              "line 0x002f.");
}

} // namespace
