// The quillbox command as a user runs it: the error line and exit code of every command for a bad
// option, a missing file and a data directory another command holds; help, --version and "--";
// the folders serve takes and makes; an import of a tree with what it must skip; the names an
// export gives; recovery; the shell's exit codes; and an import stopped by a signal and by
// kill -9.
#include "CommandLineFixture.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// A case of a command that must refuse: its words, its exit code and its one line on stderr,
// with the temporary folder as T (and the data directory as T/data).
struct REFUSAL
{
    std::vector<std::string> args;
    int nExit;
    const char* pszLine;
};

class QuillboxCommandTest : public CommandLineTest
{
protected:
    std::vector<std::string> WithData(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--data", Data()});
        return args;
    }
    // Runs every case and checks its exit code, its stderr (the one line) and an empty stdout.
    void ExpectRefusals(const std::vector<REFUSAL>& cases)
    {
        for (const auto& c : cases)
        {
            std::string strWords;
            for (const auto& strArg : c.args)
            {
                strWords += " " + strArg;
            }
            RESULT result = Quillbox(WithData(c.args));
            EXPECT_EQ(result.nExit, c.nExit) << Masked(strWords);
            EXPECT_EQ(Masked(result.strErr), std::string(c.pszLine) + "\n") << Masked(strWords);
            EXPECT_EQ(result.strOut, "") << Masked(strWords);
        }
    }
    // The files below a host folder, by their paths below it, with their contents.
    static std::map<std::string, std::string> HostTree(const std::string& strFolder)
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(strFolder, ec))
        {
            if (entry.is_regular_file())
            {
                files[fs::relative(entry.path(), strFolder).string()] =
                    ReadHost(entry.path().string());
            }
        }
        return files;
    }
    // A tree of files big enough that an import of it is still under way when a test stops it.
    std::map<std::string, std::string> WriteManyFiles(const std::string& strFolder)
    {
        std::map<std::string, std::string> files;
        for (int i = 0; i < 300; i++)
        {
            std::string strName = "f" + std::to_string(1000 + i) + ".bin";
            std::string strContents(65536, char('a' + i % 26));
            strContents.replace(0, strName.size(), strName);
            WriteHost(strFolder + "/" + strName, strContents);
            files[strName] = strContents;
        }
        return files;
    }
};

TEST_F(QuillboxCommandTest, BadWordsAreUsageErrorsAndMakeNothing)
{
    ExpectRefusals({
        {{"mount", "--frobnicate", Temp("mnt")},
         2,
         "quillbox: mount: unknown option --frobnicate (see quillbox help mount)"},
        // An unknown option is never taken as a folder to serve.
        {{"serve", "--frobnicate"},
         2,
         "quillbox: serve: unknown option --frobnicate (see quillbox help serve)"},
        {{"shell", "--frobnicate"},
         2,
         "quillbox: shell: unknown option --frobnicate (see quillbox help shell)"},
        {{"import", "--frobnicate", Temp("x")},
         2,
         "quillbox: import: unknown option --frobnicate (see quillbox help import)"},
        {{"export", "C:\\DOCS", "--frobnicate", Temp("")},
         2,
         "quillbox: export: unknown option --frobnicate (see quillbox help export)"},
        {{"recover", "--frobnicate"},
         2,
         "quillbox: recover: unknown option --frobnicate (see quillbox help recover)"},
        {{"log", "--frobnicate"},
         2,
         "quillbox: log: unknown option --frobnicate (see quillbox help log)"},
        {{"--frobnicate", "serve"},
         2,
         "quillbox: --frobnicate: unknown option (see quillbox --help)"},
        {{"frobnicate"}, 2, "quillbox: frobnicate: no such command (see quillbox --help)"},
        {{"help", "frobnicate"},
         2,
         "quillbox: help: there is no command frobnicate (see quillbox --help)"},
        {{"serve", "--create=yes"},
         2,
         "quillbox: serve: --create takes no value (see quillbox help serve)"},
        {{"mount", Temp(""), "--folder"},
         2,
         "quillbox: mount: --folder needs a value (see quillbox help mount)"},
        {{"import"},
         2,
         "quillbox: import: needs a host path and at most a target folder (see quillbox help "
         "import)"},
        {{"export", "C:\\DOCS"},
         2,
         "quillbox: export: needs a machine path and a host folder (see quillbox help export)"},
        {{"shell", "a.bat", "b.bat"},
         2,
         "quillbox: shell: takes at most one script (see quillbox help shell)"},
        {{"serve", "DOCS"},
         2,
         "quillbox: serve: DOCS: not a full path of the machine's drive, such as C:\\DOCS (see "
         "quillbox help serve)"},
        {{"serve", "D:\\DOCS"},
         2,
         "quillbox: serve: D:\\DOCS: the machine has no drive D:, only C: (see quillbox help "
         "serve)"},
        {{"serve", "C:\\"},
         2,
         "quillbox: serve: C:\\: the root of the drive cannot be served (see quillbox help serve)"},
        {{"import", Temp("x"), "C:\\DOCS\\a*"},
         2,
         "quillbox: import: C:\\DOCS\\a*: \"a*\" is not a name the drive can hold (see quillbox "
         "help import)"},
    });
    EXPECT_FALSE(fs::exists(Data()));
}

TEST_F(QuillboxCommandTest, AMissingFileIsOneLineAndExitOne)
{
    WriteHost(Temp("file.txt"), "text");
    // Checked before anything of the data directory is made.
    ExpectRefusals({
        // The mount's refusals are usage errors: nothing can start.
        {{"mount", Temp("missing")},
         2,
         "quillbox: mount: the mount point T/missing does not exist"},
        {{"shell", Temp("missing.bat")}, 1, "quillbox: T/missing.bat: file not found (2)"},
        {{"import", Temp("missing")}, 1, "quillbox: T/missing: file not found (2)"},
        {{"export", "C:\\DOCS", Temp("missing")}, 1, "quillbox: T/missing: path not found (3)"},
        {{"export", "C:\\DOCS", Temp("file.txt")}, 1, "quillbox: T/file.txt: not a folder (267)"},
        {{"log"}, 1, "quillbox: T/data/last-run.log: there is no log of a last run"},
        {{"recover"}, 1, "quillbox: T/data: there is no data directory to recover"},
    });
    EXPECT_FALSE(fs::exists(Data()));
    // Found missing once Quillbox runs.
    ExpectRefusals({
        {{"export", "C:\\DOCS\\Missing.txt", Temp("")},
         1,
         "quillbox: C:\\DOCS\\Missing.txt: file not found (2)"},
        {{"import", Temp("file.txt"), "C:\\DOCS\\Missing"},
         1,
         "quillbox: C:\\DOCS\\Missing: path not found (3)"},
        {{"serve", "C:\\MISSING"},
         1,
         "quillbox: C:\\MISSING: the store has no such folder (--create makes it one Quillbox "
         "serves)"},
    });
    EXPECT_FALSE(fs::exists(DriveC() + "/MISSING"));
}

// Another command holds the data directory: a shell waiting for its next line, then an import
// caught mid-way. Every command that would open the directory says who holds it and exits 2.
TEST_F(QuillboxCommandTest, ADataDirectoryInUseIsRefusedByEveryCommand)
{
    WriteHost(Temp("file.txt"), "text");
    fs::create_directories(Temp("mnt"));
    fs::create_directories(Temp("out"));
    std::map<std::string, std::string> many = WriteManyFiles(Temp("many"));
    ASSERT_EQ(::mkfifo(Temp("lines").c_str(), 0600), 0);
    // Held open for writing, so that the shell's stdin never ends until the test says so.
    int fdLines = ::open(Temp("lines").c_str(), O_RDWR);
    ASSERT_GE(fdLines, 0);
    struct HOLDER
    {
        std::vector<std::string> args;
        std::string strInput;
        const char* pszCommand;
    } holders[] = {
        {{"shell"}, Temp("lines"), "shell"},
        {{"import", Temp("many")}, "", "import"},
    };
    for (const auto& holder : holders)
    {
        pid_t pid = Start(WithData(holder.args), holder.strInput);
        std::string strHeld = std::to_string(pid) + "\n" + holder.pszCommand + "\n";
        ASSERT_TRUE(
            WaitUntil([&] { return ReadHost(Data() + "/quillbox.lock") == strHeld + "\n"; }))
            << holder.pszCommand;
        // Caught holding it: the import would otherwise finish and let go.
        ::kill(pid, SIGSTOP);
        std::string strLine =
            "quillbox: T/data: the data directory is in use by Quillbox process " +
            std::to_string(pid) + " (quillbox " + holder.pszCommand + ")";
        ExpectRefusals({
            {{"mount", Temp("mnt")}, 2, strLine.c_str()},
            {{"serve"}, 2, strLine.c_str()},
            {{"shell"}, 2, strLine.c_str()},
            {{"import", Temp("file.txt")}, 2, strLine.c_str()},
            {{"export", "C:\\DOCS", Temp("out")}, 2, strLine.c_str()},
            {{"recover"}, 2, strLine.c_str()},
        });
        ::kill(pid, SIGCONT);
        if (std::string(holder.pszCommand) == "shell")
        {
            // A shell reading a pipe that stays open still stops at Ctrl-C.
            ::kill(pid, SIGINT);
            RESULT result = Finish(pid);
            EXPECT_EQ(result.nExit, 130);
            EXPECT_EQ(result.strErr, "quillbox: shell: stopped by SIGINT\n");
        }
        else
        {
            EXPECT_EQ(Finish(pid).nExit, 0);
        }
    }
    ::close(fdLines);
    EXPECT_TRUE(fs::is_empty(Temp("mnt")));
    EXPECT_TRUE(fs::is_empty(Temp("out")));
}

TEST_F(QuillboxCommandTest, HelpVersionAndTheEndOfTheOptions)
{
    RESULT result = Quillbox({"--version"});
    EXPECT_EQ(result.nExit, 0);
    EXPECT_EQ(result.strOut, "quillbox 1.0 (QUILLDRV protocol 1.0)\n");
    result = Quillbox({"--help"});
    EXPECT_EQ(result.nExit, 0);
    EXPECT_EQ(result.strOut.rfind("usage: quillbox [--data DIR] [--trace] COMMAND", 0), 0u);
    // Without a command the usage goes to stderr, as a mistake's does.
    result = Quillbox({});
    EXPECT_EQ(result.nExit, 2);
    EXPECT_EQ(result.strOut, "");
    EXPECT_EQ(result.strErr.rfind("usage: quillbox", 0), 0u);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"help", "import"}, {"import", "--help"}, {"import", Temp("x"), "-h"}})
    {
        result = Quillbox(args);
        EXPECT_EQ(result.nExit, 0);
        EXPECT_EQ(result.strOut.rfind("usage: quillbox import HOSTPATH [FOLDER]\n", 0), 0u);
    }
    // After "--" a word is an operand even when it looks like an option.
    WriteHost(Temp("-odd.txt"), "odd");
    result = Quillbox(WithData({"import", "-odd.txt"}));
    EXPECT_EQ(result.nExit, 2);
    EXPECT_EQ(result.strErr,
              "quillbox: import: unknown option -odd.txt (see quillbox help import)\n");
    result = Quillbox(WithData({"import", "--", "-odd.txt"}));
    EXPECT_EQ(result.nExit, 0) << result.strErr;
    result = Quillbox(WithData({"export", "--", "C:\\DOCS\\-odd.txt", "."}));
    EXPECT_EQ(result.nExit, 0) << result.strErr;
    // The global options may follow the command.
    fs::create_directories(Temp("out"));
    result = Quillbox({"export", "C:\\DOCS\\-ODD.TXT", Temp("out"), "--data=" + Data()});
    EXPECT_EQ(result.nExit, 0) << result.strErr;
    EXPECT_EQ(ReadHost(Temp("out/-odd.txt")), "odd");
}

// serve takes a folder as typed (another separator, a trailing one, another case), makes one the
// store lacks only when asked, serves every folder of the store when none is named, and stops
// at SIGINT, SIGTERM or SIGHUP.
TEST_F(QuillboxCommandTest, ServeTakesFoldersAsTypedAndMakesOnlyWhenAsked)
{
    RESULT result = Quillbox(WithData({"serve", "C:/Work/"}));
    EXPECT_EQ(result.nExit, 1);
    EXPECT_EQ(result.strErr, "quillbox: C:\\Work: the store has no such folder (--create makes it "
                             "one Quillbox serves)\n");
    struct RUN
    {
        std::vector<std::string> args;
        int nSignal;
        const char* pszOut;
    } runs[] = {
        {{"serve", "--create", "c:\\Work\\\\"},
         SIGHUP,
         "Quillbox is serving C:\\Work (drive C: is T/data/drive-c); the folder C:\\Work was "
         "added to the store. Press Ctrl+C to stop.\nQuillbox stopped (SIGHUP).\n"},
        {{"serve", "--create", "C:\\DOCS\\"},
         SIGTERM,
         "Quillbox is serving C:\\DOCS (drive C: is T/data/drive-c); the folder C:\\DOCS was "
         "added to the store, with its sample documents. Press Ctrl+C to stop.\n"
         "Quillbox stopped (SIGTERM).\n"},
        {{"serve"},
         SIGINT,
         "Quillbox is serving C:\\WORK, C:\\DOCS (drive C: is T/data/drive-c). Press Ctrl+C to "
         "stop.\nQuillbox stopped (SIGINT).\n"},
    };
    for (const auto& run : runs)
    {
        pid_t pid = Start(WithData(run.args));
        std::string strOut = Temp("run" + std::to_string(m_nRuns) + ".out");
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadHost(strOut).find("Ctrl+C to stop.\n") != std::string::npos; }))
            << ReadHost(strOut);
        ::kill(pid, run.nSignal);
        result = Finish(pid);
        EXPECT_EQ(result.nExit, 0);
        EXPECT_EQ(Masked(result.strOut), run.pszOut);
        EXPECT_EQ(result.strErr, "");
    }
    // A folder may not lie in another of the store, nor hold Quillbox's own data folder.
    ExpectRefusals({
        {{"serve", "--create", "C:\\DOCS\\Sub"},
         1,
         "quillbox: cannot serve C:\\DOCS\\Sub: it lies in C:\\DOCS, another folder of the store"},
        {{"serve", "--create", "C:\\QUILLBOX"},
         1,
         "quillbox: cannot serve C:\\QUILLBOX: it holds Quillbox's own data folder "
         "C:\\QUILLBOX\\DATA"},
    });
}

// An import of a tree with a case clash, a FIFO, a link that loops and a name the drive cannot
// hold: each skip named on stderr, the rest imported, the totals on stdout, exit 1.
TEST_F(QuillboxCommandTest, AnImportSkipsWhatItMustNamesEachAndCounts)
{
    WriteHost(Temp("tree/A.TXT"), "upper");
    WriteHost(Temp("tree/a.txt"), "lower");
    WriteHost(Temp("tree/what?.txt"), "question");
    WriteHost(Temp("tree/sub/s.txt"), "sub");
    ASSERT_EQ(::mkfifo(Temp("tree/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("..", Temp("tree/sub/loop").c_str()), 0);
    const char* pszSkips =
        "quillbox: T/tree/a.txt: the drive holds it and A.TXT as one item (the names differ only "
        "in case)\n"
        "quillbox: T/tree/fifo: a FIFO\n"
        "quillbox: T/tree/sub/loop: a symbolic link (links are not followed)\n"
        "quillbox: T/tree/what?.txt: the name has a character the drive forbids (< > : \" / \\ | "
        "? * or a control)\n";
    RESULT result = Quillbox(WithData({"import", Temp("tree")}));
    EXPECT_EQ(result.nExit, 1);
    EXPECT_EQ(Masked(result.strErr), pszSkips);
    // The first run says what it made.
    EXPECT_EQ(Masked(result.strOut),
              "Quillbox: a new store was made at T/data/quillbox.db, with the folder C:\\DOCS and "
              "its sample documents.\n"
              "imported 2 file(s) into C:\\DOCS (2 new folder(s), 8 bytes); skipped 4\n");
    // Again, over what the first one made: the same skips, nothing new made.
    result = Quillbox(WithData({"import", Temp("tree"), "c:\\docs\\"}));
    EXPECT_EQ(result.nExit, 1);
    EXPECT_EQ(Masked(result.strErr), pszSkips);
    EXPECT_EQ(result.strOut,
              "imported 2 file(s) into C:\\docs (0 new folder(s), 8 bytes); skipped 4\n");
    fs::create_directories(Temp("out"));
    result = Quillbox(WithData({"export", "C:\\DOCS\\TREE", Temp("out")}));
    EXPECT_EQ(result.nExit, 0) << result.strErr;
    EXPECT_EQ(Masked(result.strOut),
              "exported 2 file(s) to T/out/tree (2 new folder(s), 8 bytes)\n");
    EXPECT_EQ(HostTree(Temp("out")), (std::map<std::string, std::string>{
                                         {"tree/A.TXT", "upper"},
                                         {"tree/sub/s.txt", "sub"},
                                     }));
}

// Outside every served folder an import would write into the drive's own folder, out of the
// store's sight: it is refused, and nothing is written there.
TEST_F(QuillboxCommandTest, AnImportIntoAFolderThatIsNotServedIsRefused)
{
    WriteHost(Temp("file.txt"), "text");
    ExpectRefusals({
        {{"import", Temp("file.txt"), "C:\\ELSEWHERE"},
         1,
         "quillbox: C:\\ELSEWHERE: not in a folder Quillbox serves (C:\\DOCS); quillbox serve "
         "--create makes one"},
        // Beside the served folder, its name a prefix of this one's.
        {{"import", Temp("file.txt"), "C:\\DOCSX"},
         1,
         "quillbox: C:\\DOCSX: not in a folder Quillbox serves (C:\\DOCS); quillbox serve "
         "--create makes one"},
        {{"import", Temp("file.txt"), "C:\\QUILLBOX\\DATA"},
         1,
         "quillbox: C:\\QUILLBOX\\DATA: not in a folder Quillbox serves (C:\\DOCS); quillbox "
         "serve --create makes one"},
    });
    fs::create_directories(DriveC() + "/DOCSX");
    EXPECT_FALSE(fs::exists(DriveC() + "/ELSEWHERE"));
    EXPECT_TRUE(fs::is_empty(DriveC() + "/DOCSX"));
    EXPECT_FALSE(fs::exists(DriveC() + "/QUILLBOX/DATA/file.txt"));
}

TEST_F(QuillboxCommandTest, AnExportNamesItsCopiesAsTheStoreNamesThem)
{
    fs::create_directories(Temp("out"));
    struct CASE
    {
        const char* pszSource; // as typed
        const char* pszSummary;
    } cases[] = {
        {"c:\\docs\\WELCOME.TXT", "exported 1 file(s) to T/out/Welcome.txt (0 new folder(s), "},
        {"C:/Docs/recipes/", "exported 1 file(s) to T/out/Recipes (1 new folder(s), "},
        {"c:\\docs\\MEETIN~1.TXT",
         "exported 1 file(s) to T/out/Meeting notes.txt (0 new folder(s), "},
    };
    for (const auto& c : cases)
    {
        RESULT result = Quillbox(WithData({"export", c.pszSource, Temp("out")}));
        EXPECT_EQ(result.nExit, 0) << result.strErr;
        std::string strOut = Masked(result.strOut);
        EXPECT_NE(strOut.find(c.pszSummary), std::string::npos) << strOut;
    }
    std::map<std::string, std::string> files = HostTree(Temp("out"));
    std::vector<std::string> names;
    for (const auto& file : files)
    {
        names.push_back(file.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Meeting notes.txt", "Recipes/Pancakes.txt",
                                               "Welcome.txt"}));
    EXPECT_EQ(files["Welcome.txt"].rfind("Welcome to Quillbox.", 0), 0u);
}

// Without its store, a data directory holding data files is refused by every command in one line
// that says what to do, and recover takes the files on as documents.
TEST_F(QuillboxCommandTest, AStoreLessDataDirectoryIsRefusedUntilRecovered)
{
    WriteHost(Temp("kept.txt"), "a document to keep");
    ASSERT_EQ(Quillbox(WithData({"import", Temp("kept.txt")})).nExit, 0);
    for (const char* pszSuffix : {"", "-wal", "-shm"})
    {
        fs::remove(Data() + "/quillbox.db" + pszSuffix);
    }
    const char* pszLine =
        "quillbox: C:\\QUILLBOX\\DATA holds 4 data file(s) but there is no store "
        "T/data/quillbox.db to say whose they are; nothing was changed: give the data directory "
        "(--data) whose store made them, or run quillbox recover to keep them as documents in "
        "C:\\DOCS\\Recovered";
    fs::create_directories(Temp("out"));
    ExpectRefusals({
        {{"shell"}, 1, pszLine},
        {{"export", "C:\\DOCS", Temp("out")}, 1, pszLine},
    });
    RESULT result = Quillbox(WithData({"recover"}));
    EXPECT_EQ(result.nExit, 0) << result.strErr;
    EXPECT_EQ(result.strOut, "recovered 4 data file(s) as documents of C:\\DOCS\\Recovered\n");
    result = Quillbox(WithData({"export", "C:\\DOCS\\Recovered", Temp("out")}));
    EXPECT_EQ(result.nExit, 0) << result.strErr;
    std::map<std::string, std::string> files = HostTree(Temp("out/Recovered"));
    EXPECT_EQ(files.size(), 4u);
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [](const auto& file) { return file.second == "a document to keep"; }));
    result = Quillbox(WithData({"recover"}));
    EXPECT_EQ(result.strOut, "nothing to recover: every data file belongs to a document\n");
}

// The shell's exit code is exit's number, else the errorlevel of its last command; its errors
// go to stderr, one line each.
TEST_F(QuillboxCommandTest, TheShellsExitCodeAndErrorsAsABatchGivesThem)
{
    WriteHost(Temp("four.bat"), "dir\r\nexit 4\r\n");
    struct CASE
    {
        const char* pszInput;
        int nExit;
        const char* pszErr;
    } cases[] = {
        {"exit 3\n", 3, ""},
        {"type nothere.txt\n", 1, "type: C:\\DOCS\\nothere.txt: file not found (2)\n"},
        // The errorlevel is the last command's.
        {"type nothere.txt\ndir\n", 0, "type: C:\\DOCS\\nothere.txt: file not found (2)\n"},
        {"frobnicate\n", 1, "frobnicate: unknown command (try help)\n"},
        {"exit 300\n", 1, "exit: usage: exit [code from 0 to 255]\n"},
    };
    for (const auto& c : cases)
    {
        RESULT result = Quillbox(WithData({"shell"}), c.pszInput);
        EXPECT_EQ(result.nExit, c.nExit) << c.pszInput;
        EXPECT_EQ(result.strErr, c.pszErr) << c.pszInput;
        EXPECT_EQ(result.strOut.find("not found"), std::string::npos) << c.pszInput;
    }
    RESULT result = Quillbox(WithData({"shell", "four.bat"}));
    EXPECT_EQ(result.nExit, 4);
    EXPECT_NE(result.strOut.find("Welcome.txt"), std::string::npos);
}

// Ctrl-C (or SIGTERM) during an import stops it at the next safe point: it says how far it came,
// exits 128 and the signal, and every file it counted is there whole; none other is, not even in
// part.
TEST_F(QuillboxCommandTest, ASignalStopsAnImportAtASafePoint)
{
    std::map<std::string, std::string> many = WriteManyFiles(Temp("many"));
    for (int nSignal : {SIGINT, SIGTERM})
    {
        std::string strSignal = nSignal == SIGINT ? "SIGINT" : "SIGTERM";
        fs::remove_all(Data());
        fs::remove_all(Temp("out"));
        pid_t pid = Start(WithData({"import", Temp("many")}));
        ASSERT_TRUE(WaitUntil([&] { return DataFileCount() >= 20; }));
        ::kill(pid, nSignal);
        RESULT result = Finish(pid);
        EXPECT_EQ(result.nExit, 128 + nSignal);
        EXPECT_EQ(result.strErr, "quillbox: import: stopped by " + strSignal + "\n");
        std::string strPrefix = "interrupted: imported ";
        size_t nLine = result.strOut.find(strPrefix);
        ASSERT_NE(nLine, std::string::npos) << result.strOut;
        unsigned nImported = unsigned(std::stoul(result.strOut.substr(nLine + strPrefix.size())));
        EXPECT_LT(nImported, many.size()) << "the import ended before it could be stopped";
        fs::create_directories(Temp("out"));
        result = Quillbox(WithData({"export", "C:\\DOCS\\many", Temp("out")}));
        ASSERT_EQ(result.nExit, 0) << result.strErr;
        std::map<std::string, std::string> exported = HostTree(Temp("out/many"));
        EXPECT_EQ(exported.size(), nImported) << strSignal;
        for (const auto& file : exported)
        {
            EXPECT_EQ(file.second, many[file.first]) << file.first;
        }
    }
}

// Killed outright mid-import, Quillbox leaves every document whole or absent; the data directory
// is free again, and the import run again brings in everything.
TEST_F(QuillboxCommandTest, AnImportKilledMidWayLosesNothingAndCanBeRunAgain)
{
    std::map<std::string, std::string> many = WriteManyFiles(Temp("many"));
    pid_t pid = Start(WithData({"import", Temp("many")}));
    ASSERT_TRUE(WaitUntil([&] { return DataFileCount() >= 20; }));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(Finish(pid).nExit, 128 + SIGKILL);
    fs::create_directories(Temp("out"));
    RESULT result = Quillbox(WithData({"export", "C:\\DOCS\\many", Temp("out")}));
    ASSERT_EQ(result.nExit, 0) << result.strErr;
    std::map<std::string, std::string> exported = HostTree(Temp("out/many"));
    EXPECT_LT(exported.size(), many.size()) << "the import ended before it could be killed";
    for (const auto& file : exported)
    {
        EXPECT_EQ(file.second, many[file.first]) << file.first;
    }
    result = Quillbox(WithData({"import", Temp("many")}));
    EXPECT_EQ(result.nExit, 0) << result.strErr;
    fs::remove_all(Temp("out"));
    fs::create_directories(Temp("out"));
    result = Quillbox(WithData({"export", "C:\\DOCS\\many", Temp("out")}));
    ASSERT_EQ(result.nExit, 0) << result.strErr;
    EXPECT_EQ(HostTree(Temp("out/many")), many);
}

// Killed outright while it writes a file, export leaves nothing in the target folder: not the
// half-written file, not a scratch file beside it.
TEST_F(QuillboxCommandTest, AnExportKilledWhileItWritesLeavesNothingBehind)
{
    std::string strBig(48 << 20, 'q');
    for (size_t i = 0; i < strBig.size(); i += 4093)
    {
        strBig[i] = char('a' + i % 26);
    }
    fs::create_directories(Temp("in"));
    WriteHost(Temp("in/big.bin"), strBig);
    ASSERT_EQ(Quillbox(WithData({"import", Temp("in")})).nExit, 0);
    fs::create_directories(Temp("out"));
    pid_t pid = Start(WithData({"export", "C:\\DOCS\\in\\big.bin", Temp("out")}));
    // It is writing once one of its descriptors is a file of the target folder.
    std::string strOut = fs::canonical(Temp("out")).string() + "/";
    auto writing = [&]
    {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        {
            std::error_code ecLink;
            if (fs::read_symlink(fd.path(), ecLink).string().rfind(strOut, 0) == 0)
            {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(writing));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(Finish(pid).nExit, 128 + SIGKILL);
    EXPECT_TRUE(fs::is_empty(Temp("out")));
    // Run again, it writes the whole file.
    RESULT result = Quillbox(WithData({"export", "C:\\DOCS\\in\\big.bin", Temp("out")}));
    ASSERT_EQ(result.nExit, 0) << result.strErr;
    EXPECT_EQ(HostTree(Temp("out")), (std::map<std::string, std::string>{{"big.bin", strBig}}));
}

} // namespace
