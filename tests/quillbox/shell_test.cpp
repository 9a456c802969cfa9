// The shell and the runtime as a person uses them: Quillbox boots on a fresh data directory with
// its sample documents, and a script of the shell's main commands gives the golden transcript.
#include "RuntimeFixture.h"
#include "quillbox/Shell.h"
#include "win32/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace quillbox;
namespace fs = std::filesystem;

namespace
{

// The shell's tests run on the runtime's fixture.
class QuillboxShellTest : public QuillboxRuntimeTest
{
};

// Later lines build on earlier ones: Copy.txt goes into Drafts before it is deleted outside, so
// Drafts is still full when rd first meets it. Three lines fail on purpose: del of the read-only
// Note.txt, rd of the full Drafts, and type of Missing.txt. HOSTDIR is replaced by the test's own
// host folder before the run.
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

// The expected text holds the echoed commands and the error lines as well as the normal output, in
// the order they appear. The sums can be checked by hand: 81 + 216 = 297 bytes in the first
// listing, and 81 + 20 + 216 = 317 in the last, where 20 is the length of the host's note.
const char g_szTranscript[] = R"(C:\DOCS>dir
 Directory of C:\DOCS

MEETIN~1 TXT            81  mm-dd-yy hh:mmx Meeting notes.txt
RECIPES        <DIR>        mm-dd-yy hh:mmx Recipes
WELCOME  TXT           216  mm-dd-yy hh:mmx Welcome.txt
        2 file(s)            297 bytes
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
 Directory of C:\DOCS\Drafts

COPY     TXT            20  mm-dd-yy hh:mmx Copy.txt
        1 file(s)             20 bytes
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
 Directory of C:\DOCS

MEETIN~1 TXT            81  mm-dd-yy hh:mmx Meeting notes.txt
NOTE     TXT            20  mm-dd-yy hh:mmx Note.txt
WELCOME  TXT           216  mm-dd-yy hh:mmx Welcome.txt
        3 file(s)            317 bytes
        0 dir(s)
C:\DOCS>exit
)";

// dir's dates and times vary from run to run: the transcript shows where they stand.
std::string MaskDates(const std::string& str)
{
    // The hour may start with a space, as in " 5:10p", so the pattern accepts a space or a digit
    // there. A match is 15 characters long, as is the mask, so the columns of the listing stay
    // where they were.
    static const std::regex dateTime("[0-9]{2}-[0-9]{2}-[0-9]{2} [ 0-9][0-9]:[0-9]{2}[ap]");
    return std::regex_replace(str, dateTime, "mm-dd-yy hh:mmx");
}

std::string ReplaceAll(std::string str, const std::string& strFrom, const std::string& strTo)
{
    // The search resumes after the inserted text, so a replacement that contains strFrom is not
    // replaced again: X to XX in "aXb" gives "aXXb" and goes on from position 3. strFrom must not
    // be empty, since an empty text is found at every position and the loop would not end.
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
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the script copies it.
    std::ofstream(strHost + "/note.txt", std::ios::binary) << "a note from the host";
    Start();
    EXPECT_TRUE(m_runtime.IsFirstRun());
    unsigned nFailed = 0;
    // The same host path goes into the script and into the expected text, because the echoed copy
    // commands show it. Dates are masked in the real output only; the expected text already has
    // the mask.
    std::string strOut = RunScript(ReplaceAll(g_szScript, "HOSTDIR", strHost), &nFailed);
    EXPECT_EQ(MaskDates(strOut), ReplaceAll(g_szTranscript, "HOSTDIR", strHost));
    // Access denied (5), folder not empty (145) and file not found (2).
    EXPECT_EQ(nFailed, 3u);
    // The copy out reached the host whole, under the name it was asked for by.
    std::ifstream back(strHost + "/Note.txt", std::ios::binary);
    std::stringstream text;
    // If the copy is missing, nothing is inserted and the comparison below fails on an empty text.
    text << back.rdbuf();
    EXPECT_EQ(text.str(), "a note from the host");
    // And nothing else: no scratch file of the copy stays beside it.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(strHost))
    {
        names.insert(entry.path().filename().string());
    }
    // The two names differ only in case, so this relies on a host file system that tells them
    // apart. A set makes the order of the directory entries irrelevant.
    EXPECT_EQ(names, (std::set<std::string>{"Note.txt", "note.txt"}));
}

// Renaming a sample makes a second seeding visible: Welcome.txt would be back beside Hello.txt and
// the count would be three files instead of two.
TEST_F(QuillboxShellTest, DocumentsSurviveARestartWithoutNewSamples)
{
    Start();
    unsigned nFailed = 0;
    RunScript("ren Welcome.txt Hello.txt\n", &nFailed);
    EXPECT_EQ(nFailed, 0u);
    // The first run has to end before the second one opens the same data directory.
    m_runtime.Stop();
    Start();
    EXPECT_FALSE(m_runtime.IsFirstRun());
    std::string strOut = RunScript("dir\n", &nFailed);
    // This is the short-name column, the base padded to eight characters and then the extension,
    // so the short name must have followed the rename too.
    EXPECT_NE(strOut.find("HELLO    TXT"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("Welcome.txt"), std::string::npos) << strOut;
    // Hello.txt and Meeting notes.txt; the Recipes folder is counted under dir(s).
    EXPECT_NE(strOut.find("2 file(s)"), std::string::npos) << strOut;
}

TEST_F(QuillboxShellTest, BadCommandsAndArgumentsSayWhatWentWrong)
{
    Start();
    unsigned nFailed = 0;
    // One bad line for each message below. There is no a.txt, yet ren must complain about the path
    // in the new name, so the argument is judged before the file is looked for.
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

namespace
{

// What the host holds in a folder: each file's name and contents (the data folder, seen from
// outside the machine).
std::map<std::string, std::string> HostFiles(const std::string& strFolder)
{
    std::map<std::string, std::string> files;
    // With an error code the iterator of a folder that cannot be opened equals the end iterator,
    // so the result is an empty map instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(strFolder, ec))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Comparing two such maps compares names and contents at once, so a file added, removed,
        // renamed or changed between two snapshots shows up.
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
    // The same folder as C:\QUILLBOX\DATA, reached through the host, so the checks do not depend
    // on what the machine lets a program see.
    std::string strDataHost = DriveFolderOf(m_options.strDataDir) + "/QUILLBOX/DATA";
    std::map<std::string, std::string> before = HostFiles(strDataHost);
    ASSERT_EQ(before.size(), 4u); // three samples and the marker
    std::string strData;
    // Data files do not carry their documents' names, so the one behind Welcome.txt is found by
    // its contents; rfind with position 0 tests only whether the text starts with the word.
    for (const auto& file : before)
        if (file.second.rfind("Welcome", 0) == 0)
            strData = "C:\\QUILLBOX\\DATA\\" + file.first;
    // With an empty name, commands such as "del " would fail merely for want of an argument, and
    // the count below would prove nothing.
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
    // The expected count comes from the array's size, so a line added to the list is counted
    // without further change.
    EXPECT_EQ(nFailed, sizeof(astrAttacks) / sizeof(astrAttacks[0])) << strOut;
    // Listing it shows nothing that could be harmed; the served documents are as they were.
    strOut = RunScript("dir C:\\QUILLBOX\\DATA\ntype Welcome.txt\n", &nFailed);
    EXPECT_EQ(nFailed, 0u) << strOut;
    // A listing that finds nothing still counts as a success: the line above expects no failures.
    EXPECT_NE(strOut.find("File not found"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("Welcome to Quillbox."), std::string::npos) << strOut;
    // Taken from the host again: a refusal message alone would not show that the files are
    // untouched.
    EXPECT_EQ(HostFiles(strDataHost), before);
    EXPECT_FALSE(fs::exists(DriveFolderOf(m_options.strDataDir) + "/DOCS/Stolen.txt"));
}

TEST_F(QuillboxShellTest, DataDirectoryWithoutItsStoreIsRefusedUntilRecovered)
{
    Start();
    unsigned nFailed = 0;
    // A fourth document that is no sample, so the recovery is tested on something a new seeding
    // could not bring back.
    RunScript("copy Welcome.txt \"Kept copy.txt\"\n", &nFailed);
    ASSERT_EQ(nFailed, 0u);
    m_runtime.Stop();
    std::string strDataHost = DriveFolderOf(m_options.strDataDir) + "/QUILLBOX/DATA";
    std::map<std::string, std::string> before = HostFiles(strDataHost);
    // The database's write-ahead log and shared-memory file go with it. fs::remove just returns
    // false for one that is not there.
    for (const char* pszSuffix : {"", "-wal", "-shm"})
        fs::remove(DatabaseOf(m_options.strDataDir) + pszSuffix);

    std::string strError;
    // The runtime is started directly here, because the error code and its text are what is being
    // checked.
    EXPECT_EQ(m_runtime.Start(m_options, &strError), DWORD(STORE_ERROR_NO_STORE));
    EXPECT_EQ(strError.find('\n'), std::string::npos) << strError;
    // Three samples and the copy; the marker file is in the folder too but is not counted as a
    // data file.
    EXPECT_NE(strError.find("holds 4 data file(s)"), std::string::npos) << strError;
    EXPECT_NE(strError.find("quillbox recover"), std::string::npos) << strError;
    EXPECT_EQ(HostFiles(strDataHost), before);
    // A refused start must not leave a new database behind, just as it must not touch the data
    // files.
    EXPECT_FALSE(fs::exists(DatabaseOf(m_options.strDataDir)));

    m_options.bRecover = TRUE;
    Start();
    EXPECT_EQ(m_runtime.RecoveredCount(), 4u);
    // The documents are back (under their data files' names), and no sample was seeded over
    // them.
    std::string strOut = RunScript("dir Recovered\ndir\n", &nFailed);
    EXPECT_EQ(nFailed, 0u) << strOut;
    EXPECT_NE(strOut.find("4 file(s)"), std::string::npos) << strOut;
    // The listing covers both Recovered and the current folder. The long names were lost with the
    // store, so Welcome.txt in either would mean a sample was seeded.
    EXPECT_EQ(strOut.find("Welcome.txt"), std::string::npos) << strOut;
    std::map<std::string, std::string> after = HostFiles(strDataHost);
    // The same documents; only the marker names the store that holds them now.
    before.erase("QUILLBOX.ID");
    after.erase("QUILLBOX.ID");
    EXPECT_EQ(after, before);
}

TEST_F(QuillboxShellTest, ErrorsGoToTheirOwnStreamAndTheExitCodeIsTheErrorlevel)
{
    Start();
    // The rows fix what sets the exit code: a remark, an empty line and a bare exit keep the last
    // errorlevel. A refused exit sets 1 by itself, as "exit three" shows; after "exit 300" it is
    // the dir that follows which brings it back to 0.
    struct Case
    {
        const char* pszScript;
        int nExitCode;
        bool bErrors; // something was said on the error stream
    } cases[] = {
        {"dir\n", 0, false},
        {"type Missing.txt\n", 1, true},
        // As a batch: the last command's errorlevel, not whether anything failed before.
        {"type Missing.txt\ndir\n", 0, true},
        {"type Missing.txt\nrem a remark keeps it\n\n", 1, true},
        {"dir\nexit 3\ntype Missing.txt\n", 3, false},
        {"type Missing.txt\nexit\n", 1, true},
        {"exit 0\n", 0, false},
        {"exit 300\ndir\n", 0, true}, // refused: the script goes on
        {"exit three\n", 1, true},
        {"frobnicate\n", 1, true},
    };
    // The cases share one running system, which works because no script changes a document. The
    // shell is new for each case, so no errorlevel carries over.
    for (const auto& c : cases)
    {
        std::istringstream in(c.pszScript);
        std::ostringstream out, err;
        CShell shell(out, err);
        shell.Run(in, FALSE);
        EXPECT_EQ(shell.ExitCode(), c.nExitCode) << c.pszScript;
        EXPECT_EQ(!err.str().empty(), c.bErrors) << c.pszScript << err.str();
        // The lower-case text belongs to the error message, which must not appear on the output
        // stream as well. The check on err alone would miss a message sent to both.
        EXPECT_EQ(out.str().find(": file not found"), std::string::npos) << c.pszScript;
    }
}

TEST_F(QuillboxShellTest, DirHidesHiddenAndSystemItemsUnlessAsked)
{
    Start();
    unsigned nFailed = 0;
    RunScript("copy Welcome.txt Secret.txt\nattrib +h Secret.txt\ncopy Welcome.txt Sys.txt\n"
              "attrib +s Sys.txt\n",
              &nFailed);
    ASSERT_EQ(nFailed, 0u);
    std::string strPlain = RunScript("dir\n", &nFailed);
    // Both spellings of the switch must work, with and without a pattern. The two hidden items and
    // the two visible samples all end in .txt, so either listing has four files.
    std::string strAll = RunScript("dir /a\ndir /A *.txt\n", &nFailed);
    EXPECT_EQ(nFailed, 0u) << strAll;
    EXPECT_EQ(strPlain.find("Secret.txt"), std::string::npos) << strPlain;
    EXPECT_EQ(strPlain.find("Sys.txt"), std::string::npos) << strPlain;
    EXPECT_NE(strPlain.find("2 file(s)"), std::string::npos) << strPlain;
    EXPECT_NE(strAll.find("Secret.txt"), std::string::npos) << strAll;
    EXPECT_NE(strAll.find("Sys.txt"), std::string::npos) << strAll;
    EXPECT_NE(strAll.find("4 file(s)"), std::string::npos) << strAll;
    // An unknown switch is an error, not a pattern or something to ignore.
    RunScript("dir /x\n", &nFailed);
    EXPECT_EQ(nFailed, 1u);
}

TEST_F(QuillboxShellTest, CopyRenDelAndAttribTakeWildcardsAsDosDoes)
{
    Start();
    // The two .txt samples are copied and become .bak files. W*.bak then picks only Welcome.bak,
    // whose W fills the ? and gives WELCOME.OLD. The first del meets read-only files and fails;
    // the second, after attrib -r, removes them, so WELCOME.OLD alone is left for dir.
    const char szScript[] = "md Drafts\n"
                            "copy *.txt Drafts\n"
                            "cd Drafts\n"
                            "ren *.txt *.bak\n"
                            "copy W*.bak ?ELCOME.OLD\n"
                            "attrib +r *.bak\n"
                            "attrib\n"
                            "del *.bak\n"
                            "attrib -r *.bak\n"
                            "del *.bak\n"
                            "dir\n";
    unsigned nFailed = 0;
    // Failures are counted per file here, not per command: one del line accounts for both.
    std::string strOut = RunScript(szScript, &nFailed);
    // Each read-only file refuses the first del.
    EXPECT_EQ(nFailed, 2u) << strOut;
    for (const char* psz : {"Meeting notes.txt\nWelcome.txt\n        2 file(s) copied",
                            "A    R     C:\\DOCS\\Drafts\\Meeting notes.bak",
                            "A    R     C:\\DOCS\\Drafts\\Welcome.bak", "Welcome.bak\n",
                            "WELCOME  OLD           216", "1 file(s)"})
        EXPECT_NE(strOut.find(psz), std::string::npos) << psz << "\n" << strOut;
    // Earlier output names the .bak files rightly, so only the text from the last dir command on
    // is searched.
    std::string strLastDir = strOut.substr(strOut.rfind(">dir\n"));
    EXPECT_EQ(strLastDir.find(".bak"), std::string::npos) << strLastDir;
    EXPECT_NE(strLastDir.find(" WELCOME.OLD"), std::string::npos) << strLastDir;
    // Two sources cannot share the single name One.txt, and no file matches Nothing*.txt: one
    // failure each.
    strOut = RunScript("cd ..\ncopy *.txt One.txt\nren Nothing*.txt *.doc\n", &nFailed);
    EXPECT_EQ(nFailed, 2u) << strOut;
    EXPECT_NE(strOut.find("many files go to a folder or to a pattern"), std::string::npos);
}

TEST(ShellNamesTest, TargetPatternsFollowTheDosRule)
{
    const struct
    {
        const char16_t* pszName;
        const char16_t* pszPattern;
        const char16_t* pszResult;
    } cases[] = {
        {u"Report 1.txt", u"*.bak", u"Report 1.bak"},
        {u"apple.txt", u"b*.txt", u"bpple.txt"}, // a letter takes the place of one
        {u"apple.txt", u"?x*.*", u"axple.txt"},  // ? keeps the letter at its place
        {u"README", u"*.txt", u"README.txt"},    // a name without an extension gets one
        {u"notes.txt", u"*.", u"notes"},         // an empty extension drops it
        {u"notes.txt", u"*", u"notes.txt"},      // no dot: the whole name
        {u"a.tar.gz", u"*.tgz", u"a.tar.tgz"},   // the extension is after the last dot
        {u"letter.doc", u"new.doc", u"new.doc"}, // no wildcard: the name itself
        {u"ab.txt", u"????.txt", u"ab.txt"},     // ? past the end adds nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToUtf8(ApplyTargetPattern(c.pszName, c.pszPattern)), ToUtf8(c.pszResult))
            << ToUtf8(c.pszName) << " " << ToUtf8(c.pszPattern);
}

TEST(ShellNamesTest, DatesAndTimesAreShownAsWindows95Shows)
{
    const char* pszOld = std::getenv("TZ");
    // The value is copied now because setenv below may invalidate the pointer getenv returned.
    // Later pszOld is only tested for null, never read through.
    std::string strOld = pszOld ? pszOld : "";
    // The expected texts are in UTC, so the zone is fixed; tzset makes the C library take up the
    // change.
    setenv("TZ", "UTC", 1);
    tzset();
    const struct
    {
        // Counted in units of 100 nanoseconds since 1601. The first row is 12524519400 seconds,
        // which is 880045800 after the start of 1970: 20 November 1997, 17:10.
        QWORD qwFileTime;
        const char* pszDate;
        const char* pszTime;
    } cases[] = {
        {125245194000000000ull, "11-20-97", " 5:10p"}, // 1997-11-20 17:10
        {125245518000000000ull, "11-21-97", " 2:10a"}, // past midnight
        {125247606000000000ull, "11-23-97", "12:10p"}, // noon is 12, p
        {125247174000000000ull, "11-23-97", "12:10a"}, // after midnight is 12, a
        {132223104000000000ull, "01-01-20", "12:00a"}, // the year in two digits
    };
    for (const auto& c : cases)
    {
        // EXPECT, not ASSERT: a failure must not leave the test before the time zone is put back.
        EXPECT_EQ(DirDate(c.qwFileTime), c.pszDate) << c.qwFileTime;
        EXPECT_EQ(DirTime(c.qwFileTime), c.pszTime) << c.qwFileTime;
    }
    // A variable that was not set is removed again, because an empty TZ is not the same as none.
    if (pszOld)
        setenv("TZ", strOld.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace
{

// An unbuffered stream onto a file descriptor, so that what the shell writes can be waited for.
class CFdBuffer : public std::streambuf
{
public:
    // No buffer is ever set up, so single characters go straight to overflow and longer texts to
    // xsputn, and nothing waits for a flush. The descriptor is borrowed: the test closes it.
    explicit CFdBuffer(int fd) : m_fd(fd) {}

protected:
    int overflow(int c) override
    {
        char ch = char(c);
        return c == EOF || ::write(m_fd, &ch, 1) == 1 ? c : EOF;
    }
    std::streamsize xsputn(const char* pch, std::streamsize cb) override
    {
        // A short or failed write returns a count other than cb, which the stream's inserters turn
        // into an error state.
        return ::write(m_fd, pch, size_t(cb));
    }

private:
    int m_fd;
};

// The other end of a terminal: reads what the shell shows until a text appears (within a bound,
// so a shell that never shows it fails the test instead of hanging it).
class CTerminalPeer
{
public:
    CTerminalPeer(int fdFromShell, int fdToShell) : m_fdFrom(fdFromShell), m_fdTo(fdToShell) {}
    bool WaitFor(const std::string& strText)
    {
        // One limit for the whole call, however many reads it takes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // All text read is kept and searched from m_nConsumed on, so a match split over two reads
        // is still found and an earlier prompt cannot satisfy a later wait.
        while (m_strSeen.find(strText, m_nConsumed) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            struct pollfd wait = {m_fdFrom, POLLIN, 0};
            char buffer[256];
            // The short timeout brings the loop back to the deadline check when the shell is
            // silent; a poll that times out or fails is simply tried again.
            if (::poll(&wait, 1, 50) == 1)
            {
                ssize_t cb = ::read(m_fdFrom, buffer, sizeof(buffer));
                // Zero means the writing end is closed: the text can no longer come.
                if (cb <= 0)
                    return false;
                m_strSeen.append(buffer, size_t(cb));
            }
        }
        // The next wait starts right after this match. Anything read beyond it stays available, so
        // output that arrived early is not lost.
        m_nConsumed = m_strSeen.find(strText, m_nConsumed) + strText.size();
        return true;
    }
    void Type(const std::string& strKeys)
    {
        // A fatal assertion needs a function returning void, and it leaves only Type, not the
        // calling thread's work.
        ASSERT_EQ(::write(m_fdTo, strKeys.data(), strKeys.size()), ssize_t(strKeys.size()));
    }
    const std::string& Seen() const { return m_strSeen; }

private:
    int m_fdFrom, m_fdTo;
    std::string m_strSeen;
    size_t m_nConsumed = 0;
};

} // namespace

TEST_F(QuillboxShellTest, OnATerminalNothingIsEchoedTwiceCtrlCCancelsTheLineAndDelAsks)
{
    Start();
    // Two pipes stand in for the terminal: the shell reads afdIn[0] and writes afdOut[1], and the
    // peer holds the opposite ends.
    int afdIn[2], afdOut[2];
    ASSERT_EQ(::pipe(afdIn), 0);
    ASSERT_EQ(::pipe(afdOut), 0);
    CFdBuffer buffer(afdOut[1]);
    std::ostream out(&buffer);
    std::ostringstream err;
    CShell shell(out, err);
    CTerminalPeer peer(afdOut[0], afdIn[1]);
    // Written only by the other thread and read after the join, so it needs no lock.
    bool bAllSeen = false;
    // The typing needs its own thread because RunTerminal occupies this one. After a missed text
    // the && skips the remaining waits, but the keys are still sent and the input closed, so the
    // shell gets its exit or the end of its input.
    std::thread person(
        [&]
        {
            bAllSeen = peer.WaitFor("C:\\DOCS>");
            // Ctrl-C at the prompt: a fresh prompt, and the shell goes on.
            RequestInterrupt();
            // The leading line break tells the fresh prompt from the first one.
            bAllSeen = bAllSeen && peer.WaitFor("\nC:\\DOCS>");
            peer.Type("del *.*\n");
            bAllSeen = bAllSeen && peer.WaitFor("All files in directory will be deleted!\n"
                                                "Are you sure (Y/N)?");
            peer.Type("n\n");
            bAllSeen = bAllSeen && peer.WaitFor("C:\\DOCS>");
            peer.Type("dir\n");
            // The Recipes folder is the one directory; waiting for the prompt after it makes sure
            // the listing is complete.
            bAllSeen = bAllSeen && peer.WaitFor("1 dir(s)\nC:\\DOCS>");
            // With /q no question may come. Both lines arrive in one write, so the shell must keep
            // the second while it runs the first.
            peer.Type("del /q *.*\ndir\n");
            bAllSeen = bAllSeen && peer.WaitFor("0 file(s)");
            peer.Type("exit 4\n");
            ::close(afdIn[1]);
        });
    shell.RunTerminal(afdIn[0]);
    // The join comes before the descriptors are closed and before the peer's text is read, as the
    // thread uses both.
    person.join();
    ::close(afdIn[0]);
    ::close(afdOut[0]);
    ::close(afdOut[1]);
    EXPECT_TRUE(bAllSeen) << peer.Seen();
    EXPECT_EQ(shell.ExitCode(), 4);
    // Neither the interrupt nor the answer n counts as an error.
    EXPECT_EQ(err.str(), "");
    // What was typed is not shown again after the prompt (the terminal shows it already).
    EXPECT_EQ(peer.Seen().find("C:\\DOCS>dir"), std::string::npos) << peer.Seen();
    // Output after a prompt begins with the command's own text, so a typed command right behind
    // the prompt could only be the shell's echo.
    EXPECT_EQ(peer.Seen().find("C:\\DOCS>del"), std::string::npos) << peer.Seen();
    EXPECT_NE(peer.Seen().find("Welcome.txt"), std::string::npos) << "the answer n kept them";
}
