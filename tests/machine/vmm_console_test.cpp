// The debug console: kept in memory (bounded), copied to a log file when asked, and a log file
// that cannot be opened reported without stopping the boot.
#include "tests/support/MachineFixture.h"

#include "platform/vmm.h"

#include <fstream>
#include <sstream>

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

TEST(ConsoleLogTest, UnopenableLogIsReportedAndTheMachineRuns)
{
    machine::MachineOptions options;
    options.consoleLogFile = "/nonexistent-folder-for-sure/x/console.log";
    machine::Machine m(options);
    EXPECT_NE(m.Console().find("cannot open console log"), std::string::npos);
    Out_Debug_String("still here\n");
    EXPECT_NE(m.Console().find("still here\n"), std::string::npos);
}

} // namespace
