// The shell and the runtime as a person uses them: Quillbox boots on a fresh data directory with
// its sample documents, and a script of the shell's main commands gives the golden transcript.
#include "quillbox/Shell.h"
#include "driver/QuillDevice.h"
#include "host/Runtime.h"
#include "win32/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quillbox;
namespace fs = std::filesystem;

namespace
{

class QuillboxShellTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "quill-shell-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_strDir = pattern;
        m_options.strDataDir = m_strDir + "/data";
        m_options.pDriver = &QUILLDRV_DDB;
    }
    void TearDown() override
    {
        m_runtime.Stop();
        std::error_code ec;
        fs::remove_all(m_strDir, ec);
    }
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

COPY.TXT               20  COPY.TXT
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
rd: C:\DOCS\Drafts: access denied (5)
C:\DOCS>del Drafts\COPY.TXT
C:\DOCS>rd Drafts
C:\DOCS>type Missing.txt
type: C:\DOCS\Missing.txt: path not found (3)
C:\DOCS>dir *.txt
 Directory of C:\DOCS\*.txt

MEETIN~1.TXT           81  Meeting notes.txt
NOTE.TXT               20  NOTE.TXT
WELCOME.TXT           216  Welcome.txt
        3 file(s)          317 bytes
        0 dir(s)
C:\DOCS>exit
)";

std::string ReplaceAll(std::string str, const std::string& strFrom, const std::string& strTo)
{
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
    std::ofstream(strHost + "/note.txt", std::ios::binary) << "a note from the host";
    Start();
    EXPECT_TRUE(m_runtime.IsFirstRun());
    unsigned nFailed = 0;
    std::string strOut = RunScript(ReplaceAll(g_szScript, "HOSTDIR", strHost), &nFailed);
    EXPECT_EQ(strOut, ReplaceAll(g_szTranscript, "HOSTDIR", strHost));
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
    EXPECT_EQ(nFailed, 5u);
    for (const char* psz :
         {"frobnicate: unknown command", "copy: usage: copy from to",
          "ren: the new name is a name, not a path", "attrib: unknown attribute +q",
          "copy: one side must be on the machine"})
        EXPECT_NE(strOut.find(psz), std::string::npos) << psz << "\n" << strOut;
}
