// The shell and the runtime as a person uses them: Quillbox boots on a fresh data directory with
// its sample documents, and a script of the shell's main commands gives the golden transcript.
#include "quillbox/Shell.h"
#include "driver/QuillDevice.h"
#include "host/Runtime.h"
#include "win32/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace quillbox;
namespace fs = std::filesystem;

namespace
{

// Runs the runtime and its shell together, on a fresh host folder for each test. SetUp just
// prepares the options; a test plants host files if it needs them, calls Start to boot the
// runtime, and feeds scripts to RunScript, which gives back the transcript and the count of failed
// commands. Stop followed by Start on the same data directory acts as a restart. Some tests also
// read the files on the host, to see from outside the machine what the commands did.
class QuillboxShellTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "quill-shell-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_strDir = pattern;
        // The data sits one level down, so a test can put its own host folder beside it and
        // TearDown removes both together.
        m_options.strDataDir = m_strDir + "/data";
        m_options.pDriver = &QUILLDRV_DDB;
    }
    void TearDown() override
    {
        m_runtime.Stop();
        std::error_code ec;
        fs::remove_all(m_strDir, ec);
    }
    // A test calls this itself, after any change to m_options, as the recovery test does. Relative
    // names in the scripts count from C:\DOCS, which is set last.
    std::string Start()
    {
        std::string strError;
        EXPECT_EQ(m_runtime.Start(m_options, &strError), 0u) << strError;
        m_runtime.EnterAsProgram("SHELL");
        SetCurrentDirectoryW(u"C:\\DOCS");
        return strError;
    }
    std::string RunScript(const std::string& strScript, unsigned* pnFailed)
    {
        std::istringstream in(strScript);
        std::ostringstream out;
        CShell shell(out, out);
        *pnFailed = shell.Run(in, TRUE);
        return out.str();
    }

    std::string m_strDir;
    RUNTIME_OPTIONS m_options;
    CRuntime m_runtime;
};

// HOSTDIR is replaced by the test's host folder. The order matters: Note.txt is read-only when del
// meets it, and Drafts still holds a file at the first rd, so both are refused. The second rd goes
// through because COPY.TXT was deleted just before.
const char g_szScript[] = R"(dir
type "Meeting notes.txt"
copy host:HOSTDIR/note.txt Note.txt
copy Note.txt "Second note.txt"
ren "Second note.txt" Copy.txt
md Drafts
copy Copy.txt Drafts
cd Drafts
dir
cd ..
del Copy.txt
attrib +r Note.txt
attrib Note.txt
del Note.txt
attrib -r Note.txt
copy Note.txt host:HOSTDIR
rd Drafts
del Drafts\COPY.TXT
rd Drafts
type Missing.txt
dir *.txt
exit
)";

// Compared character for character, so spacing and sizes count. The listings add up: 81 + 216 =
// 297 at the start, and the 20 bytes of Note.txt make it 317 at the end. New sample texts change
// these numbers.
const char g_szTranscript[] = R"(C:\DOCS>dir
 Directory of C:\DOCS\*.*

MEETIN~1.TXT           81  Meeting notes.txt
RECIPES             <DIR>  Recipes
WELCOME.TXT           216  Welcome.txt
        2 file(s)          297 bytes
        1 dir(s)
C:\DOCS>type "Meeting notes.txt"
Monday: agree on the agenda.
Tuesday: write it down.
Wednesday: file it here.
C:\DOCS>copy host:HOSTDIR/note.txt Note.txt
        1 file(s) copied
C:\DOCS>copy Note.txt "Second note.txt"
        1 file(s) copied
C:\DOCS>ren "Second note.txt" Copy.txt
C:\DOCS>md Drafts
C:\DOCS>copy Copy.txt Drafts
        1 file(s) copied
C:\DOCS>cd Drafts
C:\DOCS\Drafts>dir
 Directory of C:\DOCS\Drafts\*.*

COPY.TXT               20  Copy.txt
        1 file(s)           20 bytes
        0 dir(s)
C:\DOCS\Drafts>cd ..
C:\DOCS>del Copy.txt
C:\DOCS>attrib +r Note.txt
C:\DOCS>attrib Note.txt
A    R     C:\DOCS\Note.txt
C:\DOCS>del Note.txt
del: C:\DOCS\Note.txt: access denied (5)
C:\DOCS>attrib -r Note.txt
C:\DOCS>copy Note.txt host:HOSTDIR
        1 file(s) copied
C:\DOCS>rd Drafts
rd: C:\DOCS\Drafts: the folder is not empty (145)
C:\DOCS>del Drafts\COPY.TXT
C:\DOCS>rd Drafts
C:\DOCS>type Missing.txt
type: C:\DOCS\Missing.txt: file not found (2)
C:\DOCS>dir *.txt
 Directory of C:\DOCS\*.txt

MEETIN~1.TXT           81  Meeting notes.txt
NOTE.TXT               20  Note.txt
WELCOME.TXT           216  Welcome.txt
        3 file(s)          317 bytes
        0 dir(s)
C:\DOCS>exit
)";

std::string ReplaceAll(std::string str, const std::string& strFrom, const std::string& strTo)
{
    // The search goes on behind the inserted text, so a replacement that contains strFrom is not
    // replaced again: a to aa turns ba into baa and stops. strFrom must not be empty, or the loop
    // would not end.
    for (size_t n = str.find(strFrom); n != std::string::npos;
         n = str.find(strFrom, n + strTo.size()))
        str.replace(n, strFrom.size(), strTo);
    return str;
}

} // namespace

TEST_F(QuillboxShellTest, MainCommandsGiveTheGoldenTranscript)
{
    std::string strHost = m_strDir + "/host";
    fs::create_directories(strHost);
    // The temporary stream closes at the end of the statement, so the 20 bytes are written out
    // before the script copies them.
    std::ofstream(strHost + "/note.txt", std::ios::binary) << "a note from the host";
    Start();
    EXPECT_TRUE(m_runtime.IsFirstRun());
    unsigned nFailed = 0;
    std::string strOut = RunScript(ReplaceAll(g_szScript, "HOSTDIR", strHost), &nFailed);
    EXPECT_EQ(strOut, ReplaceAll(g_szTranscript, "HOSTDIR", strHost));
    // The three are del on the read-only file, rd on the folder that is not empty, and type of the
    // missing file.
    EXPECT_EQ(nFailed, 3u);
    // The copy out reached the host whole, under the name it was asked for by.
    std::ifstream back(strHost + "/Note.txt", std::ios::binary);
    std::stringstream text;
    text << back.rdbuf();
    EXPECT_EQ(text.str(), "a note from the host");
    EXPECT_FALSE(fs::exists(strHost + "/Note.txt.part"));
}

TEST_F(QuillboxShellTest, DocumentsSurviveARestartWithoutNewSamples)
{
    Start();
    unsigned nFailed = 0;
    RunScript("ren Welcome.txt Hello.txt\n", &nFailed);
    EXPECT_EQ(nFailed, 0u);
    m_runtime.Stop();
    Start();
    EXPECT_FALSE(m_runtime.IsFirstRun());
    std::string strOut = RunScript("dir\n", &nFailed);
    EXPECT_NE(strOut.find("HELLO.TXT"), std::string::npos) << strOut;
    // A second seeding would bring Welcome.txt back. The two files counted are the meeting notes
    // and the renamed one; Recipes counts as a folder.
    EXPECT_EQ(strOut.find("Welcome.txt"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("2 file(s)"), std::string::npos) << strOut;
}

TEST_F(QuillboxShellTest, BadCommandsAndArgumentsSayWhatWentWrong)
{
    Start();
    unsigned nFailed = 0;
    std::string strOut = RunScript("frobnicate\ncopy onlyone\nren a.txt sub\\b.txt\nattrib +q x\n"
                                   "copy host:/a host:/b\n",
                                   &nFailed);
    // Each of the five lines fails in its own way, and the count shows that a failure does not
    // stop the script.
    EXPECT_EQ(nFailed, 5u);
    for (const char* psz :
         {"frobnicate: unknown command", "copy: usage: copy from to",
          "ren: the new name is a name, not a path", "attrib: unknown attribute +q",
          "copy: one side must be on the machine"})
        EXPECT_NE(strOut.find(psz), std::string::npos) << psz << "\n" << strOut;
}

namespace
{

// What the host holds in a folder: each file's name and contents (the data folder, seen from
// outside the machine).
std::map<std::string, std::string> HostFiles(const std::string& strFolder)
{
    // The map sorts by name, so two snapshots compare equal whatever order the host lists the
    // files in. With the error code, a folder that cannot be opened gives an empty map and no
    // exception.
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(strFolder, ec))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        files[entry.path().filename().string()] = text.str();
    }
    return files;
}

} // namespace

TEST_F(QuillboxShellTest, TheDataFolderIsRefusedToEveryProgram)
{
    std::string strHost = m_strDir + "/host";
    fs::create_directories(strHost);
    std::ofstream(strHost + "/evil.txt", std::ios::binary) << "planted";
    Start();
    std::string strDataHost = DriveFolderOf(m_options.strDataDir) + "/QUILLBOX/DATA";
    std::map<std::string, std::string> before = HostFiles(strDataHost);
    ASSERT_EQ(before.size(), 4u); // three samples and the marker
    // The sample's data file is found by how its text begins, since its name does not tell the
    // document. Without a match strData would stay empty and the commands below would fail for the
    // wrong reason.
    std::string strData;
    for (const auto& file : before)
        if (file.second.rfind("Welcome", 0) == 0)
            strData = "C:\\QUILLBOX\\DATA\\" + file.first;
    ASSERT_FALSE(strData.empty());
    // Each line an attack on the data files or their folder; every one is refused.
    const std::string astrAttacks[] = {
        "del " + strData,
        "del C:\\QUILLBOX\\DATA\\*.*",
        "type " + strData,
        "copy " + strData + " C:\\DOCS\\Stolen.txt",
        "copy host:" + strHost + "/evil.txt " + strData,
        "copy host:" + strHost + "/evil.txt C:\\QUILLBOX\\DATA\\00000099.DAT",
        "ren " + strData + " RENAMED.DAT",
        "attrib +r " + strData,
        "md C:\\QUILLBOX\\DATA\\SUB",
        "rd C:\\QUILLBOX\\DATA",
        "ren C:\\QUILLBOX\\DATA DATA2",
        "ren C:\\QUILLBOX QB2",
        "rd C:\\QUILLBOX",
    };
    std::string strScript;
    for (const auto& strAttack : astrAttacks)
        strScript += strAttack + "\n";
    unsigned nFailed = 0;
    std::string strOut = RunScript(strScript, &nFailed);
    // Thirteen lines must give thirteen failures; a single command let through makes the count 12.
    // Taking the number from the array keeps this right when a line is added.
    EXPECT_EQ(nFailed, sizeof(astrAttacks) / sizeof(astrAttacks[0])) << strOut;
    // Listing it shows nothing that could be harmed; the served documents are as they were.
    strOut = RunScript("dir C:\\QUILLBOX\\DATA\ntype Welcome.txt\n", &nFailed);
    EXPECT_EQ(nFailed, 0u) << strOut;
    EXPECT_NE(strOut.find("File not found"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("Welcome to Quillbox."), std::string::npos) << strOut;
    EXPECT_EQ(HostFiles(strDataHost), before);
    EXPECT_FALSE(fs::exists(DriveFolderOf(m_options.strDataDir) + "/DOCS/Stolen.txt"));
}

TEST_F(QuillboxShellTest, DataDirectoryWithoutItsStoreIsRefusedUntilRecovered)
{
    Start();
    unsigned nFailed = 0;
    RunScript("copy Welcome.txt \"Kept copy.txt\"\n", &nFailed);
    ASSERT_EQ(nFailed, 0u);
    m_runtime.Stop();
    std::string strDataHost = DriveFolderOf(m_options.strDataDir) + "/QUILLBOX/DATA";
    std::map<std::string, std::string> before = HostFiles(strDataHost);
    // SQLite keeps -wal and -shm files beside a database in WAL mode, so all three go; remove does
    // not fail on one that is not there.
    for (const char* pszSuffix : {"", "-wal", "-shm"})
        fs::remove(DatabaseOf(m_options.strDataDir) + pszSuffix);

    std::string strError;
    EXPECT_EQ(m_runtime.Start(m_options, &strError), DWORD(STORE_ERROR_NO_STORE));
    EXPECT_EQ(strError.find('\n'), std::string::npos) << strError;
    // The four are the three samples and the kept copy; the marker lies in the same folder but is
    // not counted.
    EXPECT_NE(strError.find("holds 4 data file(s)"), std::string::npos) << strError;
    EXPECT_NE(strError.find("quillbox recover"), std::string::npos) << strError;
    // The refusal must leave things alone: the data files unchanged, marker included, and no new
    // database made in passing.
    EXPECT_EQ(HostFiles(strDataHost), before);
    EXPECT_FALSE(fs::exists(DatabaseOf(m_options.strDataDir)));

    m_options.bRecover = TRUE;
    Start();
    EXPECT_EQ(m_runtime.RecoveredCount(), 4u);
    // The documents are back (under their data files' names), and no sample was seeded over
    // them.
    std::string strOut = RunScript("dir Recovered\ndir\n", &nFailed);
    EXPECT_EQ(nFailed, 0u) << strOut;
    EXPECT_NE(strOut.find("4 file(s)"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("Welcome.txt"), std::string::npos) << strOut;
    std::map<std::string, std::string> after = HostFiles(strDataHost);
    // The same documents; only the marker names the store that holds them now.
    before.erase("QUILLBOX.ID");
    after.erase("QUILLBOX.ID");
    EXPECT_EQ(after, before);
}
