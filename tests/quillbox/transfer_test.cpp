// The transfers as the shell and the command line use them, on a running Quillbox: a copy that
// is interrupted leaves what its target held, and an import of a host tree skips, with its
// reason, what the drive cannot take (links, devices, FIFOs, bad names, names that would be one
// item) and goes on with the rest.
#include "QuillboxFixture.h"
#include "RuntimeFixture.h"
#include "quillbox/Transfer.h"

#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillbox;
namespace fs = std::filesystem;

namespace
{

class QuillboxTransferTest : public QuillboxRuntimeTest
{
protected:
    void TearDown() override
    {
        ClearInterrupt();
        QuillboxRuntimeTest::TearDown();
    }
    std::string Host(const std::string& strPath) { return m_strDir + "/host/" + strPath; }
    void Write(const std::string& strPath, const std::string& strContents)
    {
        fs::create_directories(fs::path(Host(strPath)).parent_path());
        std::ofstream(Host(strPath), std::ios::binary) << strContents;
    }
};

} // namespace

TEST_F(QuillboxTransferTest, AnInterruptedCopyLeavesWhatItsTargetHeld)
{
    Start();
    ASSERT_TRUE(CreateDirectoryW(u"C:\\PLAIN", nullptr));
    Write("big.bin", std::string(200000, 'b'));
    std::string strWelcome = ReadMachineFile(u"C:\\DOCS\\Welcome.txt");
    ASSERT_NE(strWelcome, "<missing>");
    struct Case
    {
        const char16_t* pszTarget;
        const char* pszLeft; // what the target holds afterwards
    } cases[] = {
        {u"C:\\DOCS\\Welcome.txt", strWelcome.c_str()}, // served, replaced: the old version
        {u"C:\\DOCS\\New.bin", "<missing>"},            // served, new: nothing
        {u"C:\\PLAIN\\New.bin", "<missing>"},           // an ordinary folder: nothing either
    };
    for (const auto& c : cases)
    {
        RequestInterrupt();
        EXPECT_EQ(CopyHostToMachine(Host("big.bin"), c.pszTarget), DWORD(ERROR_OPERATION_ABORTED))
            << ToUtf8(c.pszTarget);
        EXPECT_EQ(ReadMachineFile(c.pszTarget), c.pszLeft) << ToUtf8(c.pszTarget);
        EXPECT_EQ(CopyMachineToMachine(u"C:\\DOCS\\Meeting notes.txt", c.pszTarget),
                  DWORD(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(ReadMachineFile(c.pszTarget), c.pszLeft) << ToUtf8(c.pszTarget);
        ClearInterrupt();
    }
    // Uninterrupted, the same copy replaces the document whole, and says how far it came.
    unsigned long long qwLast = 0;
    EXPECT_EQ(CopyHostToMachine(Host("big.bin"), u"C:\\DOCS\\Welcome.txt",
                                [&](const TRANSFER_PROGRESS& done)
                                {
                                    EXPECT_EQ(done.qwBytes, 200000u);
                                    qwLast = done.qwBytesDone;
                                }),
              0u);
    EXPECT_EQ(qwLast, 200000u);
    EXPECT_EQ(ReadMachineFile(u"C:\\DOCS\\Welcome.txt"), std::string(200000, 'b'));
    EXPECT_EQ(GroupDigits(1234567), "1,234,567");
    EXPECT_EQ(GroupDigits(999), "999");
}

// A copy out is written under a scratch name and renamed over its target: a document beside it
// whose name is the target's with ".part" added is neither overwritten nor removed, and no
// scratch file stays, whether the copy ends or is interrupted.
TEST_F(QuillboxTransferTest, ACopyOutLeavesItsTargetsNeighboursAlone)
{
    Start();
    Write("out/Welcome.txt.part", "a document of its own");
    std::string strWelcome = ReadMachineFile(u"C:\\DOCS\\Welcome.txt");
    RequestInterrupt();
    EXPECT_EQ(CopyMachineToHost(u"C:\\DOCS\\Welcome.txt", Host("out/Welcome.txt")),
              DWORD(ERROR_OPERATION_ABORTED));
    ClearInterrupt();
    EXPECT_FALSE(fs::exists(Host("out/Welcome.txt")));
    EXPECT_EQ(CopyMachineToHost(u"C:\\DOCS\\Welcome.txt", Host("out/Welcome.txt")), 0u);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Host("out")))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"Welcome.txt", strWelcome},
                         {"Welcome.txt.part", "a document of its own"},
                     }));
}

TEST_F(QuillboxTransferTest, AnImportSkipsWhatTheDriveCannotTakeAndGoesOn)
{
    Start();
    Write("tree/A.TXT", "upper");
    Write("tree/a.txt", "lower");
    Write("tree/sub/b.txt", "bee");
    Write("tree/\xE2\x82\xAC"
          "uro.txt",
          "euro"); // the euro sign is in code page 1252
    Write("tree/bad|name.txt", "x");
    Write("tree/trailing.", "x");
    Write("tree/CON", "x");
    Write("tree/caf\xE9.txt", "x");          // not UTF-8
    Write("tree/snow\xE2\x98\x83.txt", "x"); // a snowman has no byte in code page 1252
    ASSERT_EQ(::symlink("..", Host("tree/sub/loop").c_str()), 0);
    ASSERT_EQ(::symlink("A.TXT", Host("tree/link.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo(Host("tree/fifo").c_str(), 0600), 0);

    IMPORT_PLAN plan;
    ASSERT_EQ(PlanImport(Host("tree"), u"C:\\DOCS", &plan), 0u);
    std::map<std::string, std::string> skipped;
    for (const auto& skip : plan.skipped)
        skipped[skip.strHostPath.substr(Host("tree/").size())] = skip.strReason;
    const std::map<std::string, std::string> expected = {
        {"a.txt", "the drive holds it and A.TXT as one item (the names differ only in case)"},
        {"bad|name.txt",
         "the name has a character the drive forbids (< > : \" / \\ | ? * or a control)"},
        {"trailing.", "the name ends with a dot or a space, which the drive drops"},
        {"CON", "the name is a device name the drive reserves"},
        {"caf\xE9.txt", "the name is not valid UTF-8"},
        {"snow\xE2\x98\x83.txt", "the name has a character the drive cannot hold"},
        {"sub/loop", "a symbolic link (links are not followed)"},
        {"link.txt", "a symbolic link (links are not followed)"},
        {"fifo", "a FIFO"},
    };
    EXPECT_EQ(skipped, expected);
    std::vector<std::string> made;
    for (const auto& item : plan.items)
        made.push_back(ToUtf8(item.strMachinePath) + (item.bDirectory ? "\\" : ""));
    EXPECT_EQ(made, (std::vector<std::string>{"C:\\DOCS\\tree\\", "C:\\DOCS\\tree\\A.TXT",
                                              "C:\\DOCS\\tree\\sub\\", "C:\\DOCS\\tree\\sub\\b.txt",
                                              "C:\\DOCS\\tree\\\xE2\x82\xAC"
                                              "uro.txt"}));

    IMPORT_TOTALS totals;
    TRANSFER_PROGRESS last;
    RunImport(plan, &totals, [&](const TRANSFER_PROGRESS& done) { last = done; });
    EXPECT_EQ(totals.nFiles, 3u);
    EXPECT_EQ(totals.nFolders, 2u);
    EXPECT_EQ(totals.qwBytes, 12u);
    EXPECT_TRUE(totals.failed.empty());
    EXPECT_FALSE(totals.bInterrupted);
    EXPECT_EQ(last.nFilesDone, 3u);
    EXPECT_EQ(last.qwBytesDone, 12u);
    EXPECT_EQ(ReadMachineFile(u"C:\\DOCS\\tree\\a.txt"), "upper");
    EXPECT_EQ(ReadMachineFile(u"C:\\DOCS\\tree\\sub\\b.txt"), "bee");
    EXPECT_EQ(ReadMachineFile(u"C:\\DOCS\\tree\\\x20AC"
                              u"uro.txt"),
              "euro");
    EXPECT_EQ(GetFileAttributesW(u"C:\\DOCS\\tree\\sub\\loop"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(DescribeImport(plan, totals, u"C:\\DOCS"),
              "imported 3 file(s) into C:\\DOCS (2 new folder(s), 12 bytes); skipped 9");

    // The path given may itself be a link: it is followed, once, and lands under its own name.
    ASSERT_EQ(::symlink(Host("tree/sub").c_str(), Host("shortcut").c_str()), 0);
    ASSERT_EQ(PlanImport(Host("shortcut"), u"C:\\DOCS", &plan), 0u);
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(ToUtf8(plan.items[1].strMachinePath), "C:\\DOCS\\shortcut\\b.txt");
    EXPECT_EQ(PlanImport(Host("nothing-here"), u"C:\\DOCS", &plan), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(QuillboxTransferTest, AnImportGoesOnPastWhatFailsAndStopsAtCtrlC)
{
    Start();
    Write("tree/one.txt", "1");
    Write("tree/two.txt", "2");
    Write("tree/sub/three.txt", "3");
    IMPORT_PLAN plan;
    ASSERT_EQ(PlanImport(Host("tree"), u"C:\\DOCS", &plan), 0u);
    // A file where the folder sub must go, and a read-only document where one.txt must go.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\DOCS\\tree", nullptr));
    HANDLE hFile = CreateFileW(u"C:\\DOCS\\tree\\sub", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    CloseHandle(hFile);
    hFile = CreateFileW(u"C:\\DOCS\\tree\\one.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    CloseHandle(hFile);
    IMPORT_TOTALS totals;
    RunImport(plan, &totals);
    EXPECT_EQ(totals.nFiles, 1u);
    ASSERT_EQ(totals.failed.size(), 3u);
    EXPECT_EQ(totals.failed[0].strHostPath, Host("tree/one.txt"));
    EXPECT_EQ(totals.failed[0].strReason, "access denied (5)");
    EXPECT_EQ(totals.failed[1].strHostPath, Host("tree/sub"));
    EXPECT_EQ(totals.failed[2].strReason, "its folder could not be made");
    EXPECT_EQ(ReadMachineFile(u"C:\\DOCS\\tree\\two.txt"), "2");
    EXPECT_EQ(DescribeImport(plan, totals, u"C:\\DOCS"),
              "imported 1 file(s) into C:\\DOCS (0 new folder(s), 1 bytes); skipped 0; failed 3");

    RequestInterrupt();
    RunImport(plan, &totals);
    EXPECT_TRUE(totals.bInterrupted);
    EXPECT_EQ(totals.nFiles, 0u);
    EXPECT_EQ(DescribeImport(plan, totals, u"C:\\DOCS").rfind("interrupted: imported 0 file(s)", 0),
              0u);
}
