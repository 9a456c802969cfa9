// The debug console: kept in memory (bounded, repeated text read back as it came) unless told
// not to, copied to a log file when asked, and a log file that cannot be opened reported without
// stopping the boot.
#include "tests/support/MachineFixture.h"

#include "platform/vmm.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

class ConsoleTest : public MachineTest
{
protected:
    void Configure(machine::MachineOptions& options) override
    {
        options.consoleLogFile = DriveC() + "/console.log";
        options.consoleMemoryLimit = 1000;
    }

    // The log is buffered: what it holds so far, written out.
    std::string LogText()
    {
        M().FlushConsole();
        std::ifstream in(DriveC() + "/console.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(ConsoleTest, TextGoesToMemoryAndToTheLog)
{
    Out_Debug_String("first line\n\r");
    Out_Debug_String(nullptr); // nothing
    M().AppendConsole("second line\n");
    EXPECT_EQ(M().Console(), "first line\n\rsecond line\n");
    EXPECT_EQ(LogText(), "first line\n\rsecond line\n");
    M().ClearConsole(); // clears memory, not the log
    EXPECT_EQ(M().Console(), "");
    Out_Debug_String("third\n");
    EXPECT_EQ(M().Console(), "third\n");
    EXPECT_EQ(LogText(), "first line\n\rsecond line\nthird\n");
}

TEST_F(ConsoleTest, MemoryKeepsTheNewestTextWithinItsLimit)
{
    for (int i = 0; i < 100; i++)
        Out_Debug_String((std::string(19, 'a' + i % 26) + "\n").c_str()); // 20 bytes each
    std::string console = M().Console();
    EXPECT_LE(console.size(), 1000u);
    EXPECT_EQ(console.rfind("[older console text dropped]\n", 0), 0u);
    EXPECT_NE(console.find(std::string(19, 'a' + 99 % 26) + "\n"), std::string::npos);
    EXPECT_EQ(LogText().size(), 2000u); // the log keeps everything
}

// What the console must give after a sequence of appends: all of it within the ring's room (the
// limit less the mark), else the mark and the newest text that fits.
std::string ExpectedConsole(const std::string& strAll)
{
    const std::string strMark = "[older console text dropped]\n";
    const size_t nRoom = 1000 - strMark.size();
    return strAll.size() <= nRoom ? strAll : strMark + strAll.substr(strAll.size() - nRoom);
}

// The same text appended again and again is counted rather than copied into the ring: whatever
// the runs, the console gives exactly the text that came, read in the middle of a run or after
// it, cleared in the middle of one, and with runs far longer than the ring.
TEST_F(ConsoleTest, RepeatedTextReadsBackAsItCame)
{
    const std::string strLong(300, 'L'); // too long to be counted: copied every time
    const struct
    {
        const char* pszCase;
        std::vector<std::pair<std::string, int>> appends; // text, times
    } cases[] = {
        {"one run", {{"Thread 1:  IFS: Call 0 (Read)\n", 5}}},
        {"runs in turn", {{"a\n", 3}, {"b\n", 1}, {"a\n", 4}, {"bb\n", 2}}},
        {"a run longer than the ring", {{"start\n", 1}, {"repeat me\n", 1000}}},
        {"a run that fills the ring exactly", {{"0123456789", 97}, {"z", 1}}},
        {"a text too long to count", {{strLong, 3}, {"x\n", 2}, {strLong, 2}}},
        {"text that ends like the run", {{"ab", 2}, {"b", 2}, {"ab", 1}}},
        // The run's text is compared up to its terminator: a longer or shorter text is not it.
        {"text that starts like the run", {{"ab", 2}, {"abc", 2}, {"ab", 2}, {"a", 1}}},
        // Texts of one length that differ in a single byte, in the middle or at the end.
        {"texts of one length",
         {{std::string(40, 'S'), 2},
          {std::string(20, 'S') + "T" + std::string(19, 'S'), 2},
          {std::string(39, 'S') + "T", 2},
          {std::string(40, 'S'), 1}}},
        {"the longest text counted and one longer",
         {{std::string(127, 'M'), 3}, {std::string(128, 'N'), 3}, {std::string(127, 'M'), 2}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszCase);
        M().ClearConsole();
        std::string strAll;
        for (const auto& append : c.appends)
            for (int i = 0; i < append.second; i++)
            {
                Out_Debug_String(append.first.c_str());
                strAll += append.first;
                // Read in the middle of the run now and then: it goes on afterwards.
                if (i == append.second / 2)
                {
                    EXPECT_EQ(M().Console(), ExpectedConsole(strAll));
                }
            }
        EXPECT_EQ(M().Console(), ExpectedConsole(strAll));
    }

    // Cleared in the middle of a run: the copies counted before are gone, the run goes on.
    M().ClearConsole();
    Out_Debug_String("r\n");
    Out_Debug_String("r\n");
    M().ClearConsole();
    Out_Debug_String("r\n");
    EXPECT_EQ(M().Console(), "r\n");
    // Every copy is in the log, whatever the memory counted.
    std::string strLog = LogText();
    EXPECT_EQ(strLog.substr(strLog.size() - 6), "r\nr\nr\n");
}

TEST(ConsoleLogTest, UnopenableLogIsReportedAndTheMachineRuns)
{
    machine::MachineOptions options;
    options.consoleLogFile = "/nonexistent-folder-for-sure/x/console.log";
    machine::Machine m(options);
    EXPECT_NE(m.Console().find("cannot open console log"), std::string::npos);
    Out_Debug_String("still here\n");
    EXPECT_NE(m.Console().find("still here\n"), std::string::npos);
}

// A machine whose console is read back only from its log (the quillbox command's) keeps none of
// it in memory: the log has every line, the memory nothing.
TEST(ConsoleLogTest, AConsoleKeptOnlyInItsLogHoldsNothingInMemory)
{
    char szDir[] = "/tmp/quill-console-log-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strPath = std::string(szDir) + "/console.log";
    {
        machine::MachineOptions options;
        options.consoleLogFile = strPath;
        options.consoleInMemory = false;
        machine::Machine m(options);
        Out_Debug_String("first line\n\r");
        Out_Debug_String("first line\n\r");
        m.AppendConsole("second line\n");
        EXPECT_EQ(m.Console(), "");
    }
    std::ifstream in(strPath);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first line\n\rfirst line\n\rsecond line\n");
    std::remove(strPath.c_str());
    rmdir(szDir);
}

// A long trace goes to the log in blocks written by a thread of the log's own: read after a flush
// and after the machine's teardown, the log holds every line, each writer's lines in their order.
TEST(ConsoleLogTest, LongTraceReachesTheLogWholeAndInOrder)
{
    char szDir[] = "/tmp/quill-console-log-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strPath = std::string(szDir) + "/console.log";
    auto readLog = [&strPath]
    {
        std::ifstream in(strPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const int nWriters = 4, nLines = 20000; // about 1.5 MiB: many blocks
    auto lineOf = [](int nWriter, int nLine)
    { return "writer " + std::to_string(nWriter) + " line " + std::to_string(nLine) + "\n"; };
    size_t cbAll = 0;
    {
        machine::MachineOptions options;
        options.consoleLogFile = strPath;
        options.consoleMemoryLimit = 1000;
        machine::Machine m(options);
        std::vector<std::thread> writers;
        for (int w = 0; w < nWriters; w++)
            writers.emplace_back(
                [&m, w, &lineOf]
                {
                    for (int i = 0; i < nLines; i++)
                        m.AppendConsole(lineOf(w, i).c_str());
                });
        for (std::thread& writer : writers)
            writer.join();
        m.FlushConsole();
        cbAll = readLog().size();
        m.AppendConsole("last\n"); // written by the teardown alone
    }
    std::string strLog = readLog();
    EXPECT_EQ(strLog.size(), cbAll + 5);
    EXPECT_EQ(strLog.substr(strLog.size() - 5), "last\n");
    std::vector<int> anNext(nWriters, 0);
    std::istringstream lines(strLog.substr(0, cbAll));
    std::string strLine;
    int nWriter = 0, nLine = 0;
    while (std::getline(lines, strLine))
    {
        ASSERT_EQ(std::sscanf(strLine.c_str(), "writer %d line %d", &nWriter, &nLine), 2)
            << strLine;
        ASSERT_TRUE(nWriter >= 0 && nWriter < nWriters) << strLine;
        ASSERT_EQ(nLine, anNext[nWriter]) << strLine;
        anNext[nWriter]++;
    }
    EXPECT_EQ(anNext, std::vector<int>(nWriters, nLines));
    std::remove(strPath.c_str());
    rmdir(szDir);
}

} // namespace
