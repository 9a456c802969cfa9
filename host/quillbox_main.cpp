// The quillbox command: mount the drive, serve folders, a DOS-like shell on the machine, import and
// export of host files, recovery of a data directory, and the last run's console. Its words, its
// messages (one line each on stderr), its exit codes and its answer to the stop signals live here;
// the work is the runtime's, the shell's, the transfers' and the mount's.
#include "fuse/Mount.h"
#include "host/CommandLine.h"
#include "host/Runtime.h"
#include "host/StopSignals.h"
#include "machine/machine.h"
#include "platform/errors.h"
#include "protocol/quillproto.h"
#include "quillbox/Progress.h"
#include "quillbox/Shell.h"
#include "win32/win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUILLBOX_VERSION
// The fallback used when the build defines no version. A build that does must give a quoted string
// literal, because main joins it to the neighbouring literals at compile time.
#define QUILLBOX_VERSION "0"
#endif

// The driver's description block: installed on the machine as its file would be on a real one.
extern VXD_DDB QUILLDRV_DDB;

namespace
{

namespace fs = std::filesystem;
using namespace quillbox;

// Goes to stdout when help is asked for and to stderr when the command is missing. It repeats the
// command names of main's table and the options of g_globalOptions by hand, so a change to either
// has to be made here too.
const char g_szUsage[] =
    "usage: quillbox [--data DIR] [--trace] COMMAND [ARGS]\n"
    "       quillbox --version | --help | help COMMAND\n"
    "\n"
    "Quillbox serves folders of an emulated Windows 95 machine from its own store, through the\n"
    "QUILLDRV driver. The data directory holds the machine's drive C:, the store and the last\n"
    "run's console (default: $XDG_DATA_HOME/quillbox or ~/.local/share/quillbox).\n"
    "\n"
    "commands:\n"
    "  mount MOUNTPOINT [--folder C:\\PATH ...] [--create] [--cache SECONDS]\n"
    "                             mount drive C: on a Linux folder, served folders and all\n"
    "  serve [--create] [FOLDER...]\n"
    "                             serve folders (default: every folder of the store, on a new\n"
    "                             store C:\\DOCS) until stopped\n"
    "  shell [SCRIPT]             a DOS-like shell on the machine, interactive or from a script\n"
    "  import HOSTPATH [FOLDER]   copy a host file or folder into a served folder (C:\\DOCS)\n"
    "  export PATH HOSTDIR        copy a file or folder of the machine out to the host\n"
    "  recover                    keep data files that no store knows as documents\n"
    "  log                        show the debug console of the last run\n"
    "  help [COMMAND]             this text, or a command's\n"
    "\n"
    "options (before or after the command):\n"
    "  --data DIR                 use another data directory\n"
    "  --trace                    send the debug console to stderr instead of the log\n"
    "  --                         what follows is no option, even if it begins with -\n"
    "\n"
    "Exit codes: 0 done, 1 something failed, 2 a mistake in the command line (or the data\n"
    "directory is in use), 128 + the signal's number when stopped by Ctrl+C (130) or SIGTERM "
    "(143).\n";

// ShowHelp looks a command up here by its exact name. A command added to main's table without an
// entry here still runs, but "quillbox NAME --help" would answer that there is no such command.
const struct
{
    const char* pszName;
    const char* pszHelp;
} g_aCommandHelp[] = {
    {"mount",
     "usage: quillbox mount MOUNTPOINT [--folder C:\\PATH ...] [--create] [--cache SECONDS]\n"
     "Boots the machine as serve does (QUILLDRV loaded, Quillbox serving the folders: those\n"
     "given, else every folder of the store) and mounts drive C: on MOUNTPOINT, an empty folder,\n"
     "so that every Linux program can use it. Runs until the folder is unmounted (fusermount3 -u\n"
     "MOUNTPOINT) or stopped (Ctrl+C, SIGTERM, SIGHUP); then unmounts and stops. While it runs,\n"
     "the other commands refuse the same data directory: use its files through the mount.\n"
     "  --folder C:\\PATH   serve this folder (again for more)\n"
     "  --create          make a folder the store does not have yet\n"
     "  --cache SECONDS   how long names, missing names and attributes are kept (default 1)\n"},
    {"serve", "usage: quillbox serve [--create] [FOLDER...]\n"
              "Boots the machine, loads QUILLDRV and serves the folders (those given, else every\n"
              "folder of the store; a new store serves C:\\DOCS and fills it with a few sample\n"
              "documents) until stopped (Ctrl+C, SIGTERM, SIGHUP).\n"
              "  --create          make a folder the store does not have yet\n"},
    {"shell",
     "usage: quillbox shell [SCRIPT]\n"
     "Runs a DOS-like shell on the machine while Quillbox serves the store's folders:\n"
     "dir, type, copy (host:/path names a host file), ren, del, md, rd, attrib, cd, echo,\n"
     "exit. Reads SCRIPT, or standard input. Its exit code is that of exit N, else the\n"
     "errorlevel of the last command (1 when it failed). Ctrl+C stops the command under\n"
     "way (and a script); at the prompt it cancels the line.\n"},
    {"import", "usage: quillbox import HOSTPATH [FOLDER]\n"
               "Copies a host file, or a host folder with everything in it, into FOLDER (default\n"
               "C:\\DOCS), a folder Quillbox serves. Symbolic links, devices, FIFOs and names the\n"
               "drive cannot hold are skipped and named on stderr, as are files that failed;\n"
               "exits 1 when anything was. Ctrl+C stops before the next file; the file under way\n"
               "keeps what it held.\n"},
    {"export", "usage: quillbox export PATH HOSTDIR\n"
               "Copies a file or folder of the machine (for example C:\\DOCS) into HOSTDIR, under\n"
               "the names the store gives them. Ctrl+C stops; no file is left half-written.\n"},
    {"recover",
     "usage: quillbox recover\n"
     "Takes on a data directory whose store is missing or belongs to other data files:\n"
     "every data file that no document holds becomes a document of C:\\DOCS\\Recovered.\n"
     "Removes nothing.\n"},
    {"log", "usage: quillbox log\nShows the debug console of the last run.\n"},
    {"help", "usage: quillbox help [COMMAND]\n"},
};

// Handed to the commands by value: main fills it from the words before the command, and
// ParseCommand then updates the command's own copy from the words after it.
struct GLOBAL_OPTIONS
{
    std::string strDataDir = DefaultDataDir();
    BOOL bTrace = FALSE;
};

// TRUE marks an option that takes a value. Both main's loop over the leading words and
// ParseCommand use this list, which is why these options work on either side of the command.
const std::vector<OPTION_KIND> g_globalOptions = {{"--data", TRUE}, {"--trace", FALSE}};

// One line on stderr: "quillbox: what: reason".
int Report(const std::string& strWhat, const std::string& strReason, int nCode = EXIT_FAILED)
{
    std::cerr << "quillbox: " << strWhat << ": " << strReason << std::endl;
    // Handing the code back lets a caller report and leave in one statement: return Report(...).
    return nCode;
}

// A mistake in the command line: exit 2, with a pointer to the command's help.
int Usage(const std::string& strCommand, const std::string& strProblem)
{
    // For example, Usage("mount", "needs a mount point") prints "quillbox: mount: needs a mount
    // point (see quillbox help mount)" and returns EXIT_USAGE.
    return Report(strCommand, strProblem + " (see quillbox help " + strCommand + ")", EXIT_USAGE);
}

// An empty name gets the general text. A name missing from the table is a mistake in the command
// line, and its message points to --help, since there is no help of its own to name.
int ShowHelp(const std::string& strCommand)
{
    for (const auto& help : g_aCommandHelp)
    {
        if (strCommand == help.pszName)
        {
            std::cout << help.pszHelp;
            return EXIT_DONE;
        }
    }
    if (!strCommand.empty())
    {
        return Report("help", "there is no command " + strCommand + " (see quillbox --help)",
                      EXIT_USAGE);
    }
    std::cout << g_szUsage;
    return EXIT_DONE;
}

// The words of a host error, in the table's words where it has them.
std::string HostErrorText(int nErrno)
{
    switch (nErrno)
    {
    case ENOENT:
        return ErrorText(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
        return ErrorText(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
        return ErrorText(ERROR_ACCESS_DENIED);
    // Errors without a counterpart above keep the host's own wording.
    default:
        return std::strerror(nErrno);
    }
}

// Parses a command's words with the global options and its own; the global ones found update
// *pGlobal. FALSE after the usage line.
BOOL ParseCommand(const std::string& strCommand, const std::vector<std::string>& args,
                  const std::vector<OPTION_KIND>& kinds, GLOBAL_OPTIONS* pGlobal,
                  PARSED_ARGS* pParsed, int* pnExit)
{
    // The command's kinds are added to the global ones, so one pass over the words sorts both out
    // and an option of another command is a mistake here.
    std::vector<OPTION_KIND> all = g_globalOptions;
    all.insert(all.end(), kinds.begin(), kinds.end());
    std::string strProblem;
    if (!ParseArguments(args, all, pParsed, &strProblem))
    {
        *pnExit = Usage(strCommand, strProblem);
        return FALSE;
    }
    // A directory given after the command replaces one given before it: "quillbox --data A serve
    // --data B" works on B.
    if (pParsed->Has("--data"))
    {
        pGlobal->strDataDir = pParsed->Value("--data");
    }
    // The OR keeps a --trace that main already found before the command; assigning would lose it
    // when it is not repeated.
    pGlobal->bTrace |= pParsed->Has("--trace");
    return TRUE;
}

// ParseCommand for a command that takes no options of its own and no operands.
BOOL ParseCommandWithoutOperands(const std::string& strCommand,
                                 const std::vector<std::string>& args, GLOBAL_OPTIONS* pGlobal,
                                 int* pnExit)
{
    PARSED_ARGS parsed;
    if (!ParseCommand(strCommand, args, {}, pGlobal, &parsed, pnExit))
    {
        return FALSE;
    }
    // Checked after the options, so "log --data DIR" passes while "log FILE" is refused with exit
    // 2.
    if (!parsed.operands.empty())
    {
        *pnExit = Usage(strCommand, "takes no operands");
        return FALSE;
    }
    return TRUE;
}

// The runtime's options for a command: the data directory, the trace choice, the driver, and the
// store's own folders (C:\DOCS for a new store), none made that the store does not have.
RUNTIME_OPTIONS RuntimeOptions(const GLOBAL_OPTIONS& global, const std::string& strCommand)
{
    RUNTIME_OPTIONS options;
    options.strDataDir = global.strDataDir;
    options.bTrace = global.bTrace;
    options.pDriver = &QUILLDRV_DDB;
    options.strCommand = strCommand;
    // These two turn round the defaults of RUNTIME_OPTIONS, which would serve the listed folders
    // and make missing ones. The folders list itself keeps its default, C:\DOCS, for a store that
    // has no folder yet.
    options.bStoreFolders = TRUE;
    options.bCreateFolders = FALSE;
    return options;
}

// The folders a command serves: those given, else the store's; made only with --create.
void ServeFolders(const PARSED_ARGS& parsed, const std::vector<WString>& folders,
                  RUNTIME_OPTIONS* pOptions)
{
    // Set whether or not folders were named, so without --create a mistyped folder makes Start
    // fail instead of adding a folder to the store.
    pOptions->bCreateFolders = parsed.Has("--create");
    if (!folders.empty())
    {
        pOptions->folders = folders;
        // With this left TRUE the runtime would serve the store's folders and pass over the ones
        // just given.
        pOptions->bStoreFolders = FALSE;
    }
}

// Folders to serve as typed: each a full path of drive C:, never its root; FALSE after the
// usage line.
BOOL ParseFolders(const std::string& strCommand, const std::vector<std::string>& typed,
                  std::vector<WString>* pFolders, int* pnExit)
{
    for (const auto& strTyped : typed)
    {
        WString strFolder;
        std::string strWhy;
        if (!ParseMachinePath(strTyped, &strFolder, &strWhy))
        {
            *pnExit = Usage(strCommand, strTyped + ": " + strWhy);
            return FALSE;
        }
        if (strFolder.size() == 3)
        {
            *pnExit = Usage(strCommand, strTyped + ": the root of the drive cannot be served");
            return FALSE;
        }
        // A folder named twice is served once and is no mistake. The comparison ignores case, so
        // "C:\Work c:\WORK" leaves one entry in the spelling typed first.
        BOOL bTwice = FALSE;
        for (const auto& strOther : *pFolders)
        {
            bTwice |= FoldCase(strOther) == FoldCase(strFolder);
        }
        if (!bTwice)
        {
            pFolders->push_back(strFolder);
        }
    }
    return TRUE;
}

// One command's run of Quillbox: the stop signals, blocked before the machine's threads start so
// that every thread inherits the mask, and the runtime.
struct COMMAND_RUN
{
    // Members are destroyed in reverse order, so the runtime goes before the signal object, on the
    // early returns of the commands too.
    CStopSignals signals;
    CRuntime runtime;

    // -1 when Quillbox runs (the calling thread a program of that name on the machine, when one
    // is named), else the exit code after the error line (2 when another process holds the data
    // directory).
    int Start(const RUNTIME_OPTIONS& options, const char* pszProgram = nullptr)
    {
        // Has to come before runtime.Start. A thread started with the signals unblocked could be
        // handed a SIGTERM, whose default action ends the process at once, with no Stop to make
        // the store's last changes durable.
        signals.Block();
        std::string strError;
        DWORD dwStart = runtime.Start(options, &strError);
        if (dwStart == NO_ERROR)
        {
            if (pszProgram)
            {
                // The file calls a command makes afterwards, such as FindFirstFileW or
                // SetCurrentDirectoryW, are then made as this program. Commands that make no such
                // calls on this thread pass no name.
                runtime.EnterAsProgram(pszProgram);
            }
            // Exit codes are zero or more, so callers tell the two outcomes apart with nExit >= 0
            // and return the value as it is.
            return -1;
        }
        std::cerr << "quillbox: " << strError << std::endl;
        return dwStart == ERROR_LOCK_VIOLATION ? EXIT_USAGE : EXIT_FAILED;
    }
    // The line of a command a signal stopped, and its exit code.
    int Stopped(const std::string& strCommand)
    {
        // Call it only after a signal has come, since name and code are both taken from Signal().
        // After a SIGTERM the shell command prints "quillbox: shell: stopped by SIGTERM" and the
        // result is 143. A SIGTERM or SIGHUP counts before a SIGINT, whichever came last.
        return Report(strCommand,
                      std::string("stopped by ") + CStopSignals::NameOf(signals.Signal()),
                      signals.ExitCode());
    }
};

// Stops the runtime; nExit, or 1 after the error line when it could not stop cleanly.
int StopRuntime(CRuntime& runtime, int nExit)
{
    std::string strError;
    if (runtime.Stop(&strError) != NO_ERROR)
    {
        std::cerr << "quillbox: " << strError << std::endl;
        // A failed stop turns success into 1 but does not hide an earlier result: 0 becomes 1,
        // while 130 after Ctrl+C stays 130.
        return nExit == EXIT_DONE ? EXIT_FAILED : nExit;
    }
    return nExit;
}

std::string JoinFolders(const std::vector<WString>& folders)
{
    std::string strList;
    for (const auto& strFolder : folders)
    {
        // The separator goes in front of each name but the first, giving "C:\DOCS, C:\WORK"; an
        // empty list gives "".
        strList += (strList.empty() ? "" : ", ") + ToUtf8(strFolder);
    }
    return strList;
}

// What this start made that was not there before ("" when nothing): a new store, new folders,
// the samples.
std::string WhatWasMade(const CRuntime& runtime, const GLOBAL_OPTIONS& global)
{
    // Builds a phrase without a capital or a full stop, because the callers set it into sentences
    // of their own, after "; " or between "Quillbox: " and ".". Ask before or after the folders
    // are used, but only once Start has succeeded.
    const std::vector<WString>& made = runtime.MadeFolders();
    std::string strFolders;
    if (!made.empty())
    {
        strFolders = (made.size() > 1 ? "the folders " : "the folder ") + JoinFolders(made);
    }
    std::string strSamples;
    if (runtime.PlacedSamples())
    {
        // "its" is right only when C:\DOCS is the one folder named just before. With two new
        // folders, or with C:\DOCS already there, the place is spelled out.
        strSamples = made.size() == 1 && FoldCase(made[0]) == u"C:\\DOCS"
                         ? "its sample documents"
                         : "sample documents in C:\\DOCS";
    }
    if (runtime.IsFirstRun())
    {
        std::string strWith = strFolders;
        // The " and " appears only when there is something on both sides of it; otherwise
        // whichever part exists stands alone. A new store with C:\DOCS and samples reads "a new
        // store was made at ..., with the folder C:\DOCS and its sample documents".
        strWith += strWith.empty() || strSamples.empty() ? strSamples : " and " + strSamples;
        return "a new store was made at " + DatabaseOf(global.strDataDir) +
               (strWith.empty() ? "" : ", with " + strWith);
    }
    if (strFolders.empty())
    {
        // The store and its folders were there before, so the samples are the one thing left to
        // mention.
        return runtime.PlacedSamples() ? "sample documents were placed in C:\\DOCS" : "";
    }
    // One folder in an existing store gives "the folder C:\WORK was added to the store"; two give
    // "the folders C:\WORK, C:\PLANS were added to the store".
    return strFolders + (made.size() > 1 ? " were" : " was") + " added to the store" +
           (strSamples.empty() ? "" : ", with " + strSamples);
}

// For the commands whose output is a summary: what a start made, on a line of its own.
void SayWhatWasMade(const CRuntime& runtime, const GLOBAL_OPTIONS& global)
{
    std::string strMade = WhatWasMade(runtime, global);
    if (!strMade.empty())
    {
        std::cout << "Quillbox: " << strMade << "." << std::endl;
    }
}

// Words and folders are checked before COMMAND_RUN starts, so a mistake in them boots no machine
// and makes no store. After that the calling thread does nothing but wait for a signal.
int Serve(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    PARSED_ARGS parsed;
    int nExit = EXIT_DONE;
    std::vector<WString> folders;
    if (!ParseCommand("serve", args, {{"--create", FALSE}}, &global, &parsed, &nExit) ||
        !ParseFolders("serve", parsed.operands, &folders, &nExit))
    {
        return nExit;
    }
    RUNTIME_OPTIONS options = RuntimeOptions(global, "serve");
    ServeFolders(parsed, folders, &options);
    COMMAND_RUN run;
    CRuntime& runtime = run.runtime;
    nExit = run.Start(options);
    if (nExit >= 0)
    {
        return nExit;
    }
    std::string strMade = WhatWasMade(runtime, global);
    std::cout << "Quillbox is serving " << JoinFolders(runtime.Folders()) << " (drive C: is "
              << DriveFolderOf(options.strDataDir) << ")" << (strMade.empty() ? "" : "; ")
              << strMade << ". Press Ctrl+C to stop." << std::endl;
    // Waits on this thread, so signals.Start is not used. A signal that arrived while the machine
    // was booting was blocked and is still pending, and is taken here at once.
    int nSignal = run.signals.Wait();
    // A signal is the normal end of this command, so a clean stop gives 0 and not 128 plus the
    // signal's number.
    nExit = StopRuntime(runtime, EXIT_DONE);
    std::cout << "Quillbox stopped (" << CStopSignals::NameOf(nSignal) << ")." << std::endl;
    return nExit;
}

// Everything that can be refused cheaply (words, folders, cache time, mount point) is refused
// before the machine boots. From then on a failure has to stop the runtime before returning.
int Mount(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    PARSED_ARGS parsed;
    int nExit = EXIT_DONE;
    std::vector<WString> folders;
    if (!ParseCommand("mount", args, {{"--folder", TRUE}, {"--cache", TRUE}, {"--create", FALSE}},
                      &global, &parsed, &nExit) ||
        !ParseFolders("mount", parsed.Values("--folder"), &folders, &nExit))
    {
        return nExit;
    }
    // Taken from a default-made MOUNT_OPTIONS, so the default is kept in one place.
    double dCacheSeconds = bridge::MOUNT_OPTIONS().dCacheSeconds;
    if (parsed.Has("--cache"))
    {
        std::string strCache = parsed.Value("--cache");
        char* pszEnd = nullptr;
        dCacheSeconds = std::strtod(strCache.c_str(), &pszEnd);
        // The first test refuses text left over after the number, as in "5s". The range is written
        // as a negated "inside" test so that "nan", which strtod accepts, is refused as well: its
        // comparisons are both false.
        if (*pszEnd || !(dCacheSeconds >= 0 && dCacheSeconds <= 86400))
        {
            return Usage("mount", "--cache needs a number of seconds from 0 to 86400");
        }
    }
    if (parsed.operands.empty())
    {
        return Usage("mount", "needs a mount point");
    }
    if (parsed.operands.size() > 1)
    {
        return Usage("mount", "takes one mount point");
    }
    std::string strMountPoint = parsed.operands[0];
    std::error_code ec;
    // The full path is what the messages and the fusermount3 hint show. Typed in /mnt, "./q/"
    // becomes "/mnt/./q/", then "/mnt/q/" once normalized, and the loop takes off the last slash;
    // the size test keeps "/" itself whole. If the path cannot be made absolute, it is used as
    // typed.
    fs::path absolute = fs::absolute(strMountPoint, ec);
    if (!ec)
    {
        strMountPoint = absolute.lexically_normal().string();
        while (strMountPoint.size() > 1 && strMountPoint.back() == '/')
        {
            strMountPoint.pop_back();
        }
    }
    // Asked before Start, so an unusable mount point leaves the data directory untouched.
    std::string strProblem = bridge::CheckMountPoint(strMountPoint);
    if (!strProblem.empty())
    {
        return Report("mount", strProblem, EXIT_USAGE);
    }
    RUNTIME_OPTIONS options = RuntimeOptions(global, "mount");
    options.strMountPoint = strMountPoint;
    ServeFolders(parsed, folders, &options);
    // The mount's loop takes the signals in its own thread; every other one keeps them blocked.
    COMMAND_RUN run;
    CRuntime& runtime = run.runtime;
    nExit = run.Start(options);
    if (nExit >= 0)
    {
        return nExit;
    }
    bridge::MOUNT_OPTIONS mountOptions;
    mountOptions.strMountPoint = strMountPoint;
    // The mount gets a program process by its id, and this thread is not bound to it as it is in
    // the shell, import and export.
    mountOptions.dwProcessId = runtime.CreateProgram("MOUNT");
    mountOptions.served = runtime.Folders();
    // The folder where the store keeps its data files lies on drive C: as well; this puts it on
    // the mount's list of hidden folders.
    mountOptions.hidden.push_back(runtime.Store().DataFiles().Folder());
    mountOptions.dCacheSeconds = dCacheSeconds;
    bridge::CMount mount;
    std::string strError;
    if (mount.Mount(mountOptions, &strError) != 0)
    {
        // Stopped without asking for its error text, so that the reason the mount failed is the
        // one reported.
        runtime.Stop();
        return Report("mount", strError, EXIT_USAGE);
    }
    std::string strMade = WhatWasMade(runtime, global);
    std::cout << "Quillbox: drive C: is mounted on " << strMountPoint << ", serving "
              << JoinFolders(runtime.Folders()) << (strMade.empty() ? "" : "; ") << strMade
              << ". Unmount with fusermount3 -u " << strMountPoint << " or Ctrl+C." << std::endl;
    // Holds this thread until the mount ends. The result is 0 or an errno value, which is why it
    // can go to strerror below.
    int nResult = mount.Run();
    // The mount is taken down before the machine, because it works through the program process
    // created on that machine.
    mount.Unmount();
    nExit = StopRuntime(runtime, EXIT_DONE);
    // Judged only after the runtime has stopped, so a mount that broke still leaves the store
    // properly closed. Its error decides the exit code; a failure of the stop has already had its
    // own line.
    if (nResult != 0)
    {
        return Report("mount",
                      "the mount on " + strMountPoint + " ended: " + std::strerror(nResult));
    }
    std::cout << "Quillbox: " << strMountPoint << " is unmounted." << std::endl;
    return nExit;
}

// The folder a program on the machine starts in: C:\DOCS when it is served, else the first
// served folder.
WString StartFolder(const CRuntime& runtime)
{
    // Returns the folder in the runtime's own spelling. With C:\WORK and C:\Docs served the answer
    // is C:\Docs, although it comes second.
    for (const auto& strFolder : runtime.Folders())
    {
        if (FoldCase(strFolder) == u"C:\\DOCS")
        {
            return strFolder;
        }
    }
    // Folders()[0] needs a list that is not empty, hence the fallback to the drive's root.
    return runtime.Folders().empty() ? WString(u"C:\\") : runtime.Folders()[0];
}

// One command with three sources of input: a script file, a terminal, or whatever is piped in.
// They differ in how the shell reads them and in what Ctrl+C means at the end; starting, stopping
// and exit codes are shared.
int Shell(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    PARSED_ARGS parsed;
    int nExit = EXIT_DONE;
    if (!ParseCommand("shell", args, {}, &global, &parsed, &nExit))
    {
        return nExit;
    }
    if (parsed.operands.size() > 1)
    {
        return Usage("shell", "takes at most one script");
    }
    // The script is opened before the machine boots, so a wrong name costs nothing. Later is_open
    // tells whether one was given.
    std::ifstream script;
    if (parsed.operands.size() == 1)
    {
        const std::string& strScript = parsed.operands[0];
        struct stat st;
        if (::stat(strScript.c_str(), &st) != 0)
        {
            return Report(strScript, HostErrorText(errno));
        }
        // Opening a folder for reading can succeed on Linux and fail only at the first read, so it
        // has to be refused by its type.
        if (S_ISDIR(st.st_mode))
        {
            return Report(strScript, "a folder, not a script");
        }
        script.open(strScript);
        if (!script)
        {
            return Report(strScript, HostErrorText(errno));
        }
    }
    // Looks at standard input only when no script was named: a script run from a terminal is still
    // a script, and Ctrl+C ends it.
    BOOL bTerminal = parsed.operands.empty() && isatty(0);
    COMMAND_RUN run;
    nExit = run.Start(RuntimeOptions(global, "shell"), "SHELL");
    if (nExit >= 0)
    {
        return nExit;
    }
    CRuntime& runtime = run.runtime;
    CStopSignals& signals = run.signals;
    // From here on the signals interrupt the shell's work. One that came during the boot was held
    // back by the mask and is delivered to the new thread now.
    signals.Start();
    // Needs the thread to be the SHELL program already, which run.Start saw to through the name it
    // was given.
    SetCurrentDirectoryW(StartFolder(runtime).c_str());
    CShell shell(std::cout, std::cerr);
    // Progress is for a person watching; when stdout is a file or a pipe it would end up among the
    // output.
    shell.ShowProgress(isatty(1));
    if (script.is_open())
    {
        shell.Run(script, TRUE);
    }
    else if (bTerminal)
    {
        std::string strMade = WhatWasMade(runtime, global);
        std::cout << "Quillbox shell: " << JoinFolders(runtime.Folders())
                  << (runtime.Folders().size() > 1 ? " are" : " is") << " served by Quillbox"
                  << (strMade.empty() ? "" : "; ") << strMade << ". Type help, or exit."
                  << std::endl;
        shell.RunTerminal(0);
    }
    else
    {
        // A plain std::cin could sit in a read on an idle pipe while the signals are blocked, and
        // Ctrl+C would have no effect. This buffer polls and reports end of input once an
        // interrupt is requested.
        CInterruptibleInput input(0);
        std::istream in(&input);
        shell.Run(in, TRUE);
    }
    // Joins the signal thread before the flags are read, so a late signal cannot change the answer
    // between the test and the exit code.
    signals.Finish();
    // At a terminal Ctrl+C only cancels a line or a command; elsewhere it ends the script.
    BOOL bStopped = bTerminal ? EndRequested() : InterruptRequested();
    // A script stopped by Ctrl+C exits with 130. At a terminal the same key leaves the shell's own
    // code standing, while SIGTERM gives 143.
    nExit = bStopped ? signals.ExitCode() : shell.ExitCode();
    if (bStopped)
    {
        // Called for its line on stderr; the code it returns is the one nExit already holds.
        run.Stopped("shell");
    }
    return StopRuntime(runtime, nExit);
}

// The served folder a machine path lies in; empty when none.
WString ServedFolderOf(const CRuntime& runtime, const WString& strPath)
{
    // Takes the first match in the list, not the deepest, when one served folder lies inside
    // another. That is enough for Import, which only asks whether there is one.
    for (const auto& strFolder : runtime.Folders())
    {
        if (LiesWithin(strPath, strFolder))
        {
            return strFolder;
        }
    }
    return WString();
}

// Runs in this order: plan from the host's side, boot, check the target, copy, stop, then report.
// The summary waits for the stop.
int Import(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    PARSED_ARGS parsed;
    int nExit = EXIT_DONE;
    if (!ParseCommand("import", args, {}, &global, &parsed, &nExit))
    {
        return nExit;
    }
    if (parsed.operands.empty() || parsed.operands.size() > 2)
    {
        return Usage("import", "needs a host path and at most a target folder");
    }
    const std::string& strHost = parsed.operands[0];
    std::string strTyped = parsed.operands.size() == 2 ? parsed.operands[1] : "C:\\DOCS";
    WString strFolder;
    std::string strWhy;
    if (!ParseMachinePath(strTyped, &strFolder, &strWhy))
    {
        return Usage("import", strTyped + ": " + strWhy);
    }
    IMPORT_PLAN plan;
    // The plan needs only the host, so a source that cannot be read is reported before the machine
    // boots.
    DWORD dwPlan = PlanImport(strHost, strFolder, &plan);
    if (dwPlan != NO_ERROR)
    {
        return Report(strHost, ErrorText(dwPlan));
    }
    COMMAND_RUN run;
    nExit = run.Start(RuntimeOptions(global, "import"), "IMPORT");
    if (nExit >= 0)
    {
        return nExit;
    }
    CRuntime& runtime = run.runtime;
    CStopSignals& signals = run.signals;
    // Anywhere else the copies would land in the drive's own folder, out of the store's sight
    // and hidden as soon as a folder over it is served.
    if (ServedFolderOf(runtime, strFolder).empty())
    {
        Report(ToUtf8(strFolder), "not in a folder Quillbox serves (" +
                                      JoinFolders(runtime.Folders()) +
                                      "); quillbox serve --create makes one");
        return StopRuntime(runtime, EXIT_FAILED);
    }
    DWORD dwAttributes = GetFileAttributesW(strFolder.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        // The last error is read at once, before another call can replace it. A target that exists
        // but is a file sets none, so ERROR_DIRECTORY stands in.
        DWORD dwError =
            dwAttributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : DWORD(ERROR_DIRECTORY);
        // The target is meant to be a folder, so "file not found" is reworded as a missing path.
        Report(ToUtf8(strFolder),
               ErrorText(dwError == ERROR_FILE_NOT_FOUND ? DWORD(ERROR_PATH_NOT_FOUND) : dwError));
        return StopRuntime(runtime, EXIT_FAILED);
    }
    SayWhatWasMade(runtime, global);
    signals.Start();
    // What the plan left out is named before copying starts, and what failed is named afterwards;
    // either one makes the exit code 1.
    for (const auto& skip : plan.skipped)
    {
        Report(skip.strHostPath, skip.strReason);
    }
    IMPORT_TOTALS totals;
    {
        // The block ends the progress line's life before the failures are printed.
        CProgressLine progress(std::cout, isatty(1));
        RunImport(plan, &totals, progress.Callback());
    }
    signals.Finish();
    for (const auto& failure : totals.failed)
    {
        Report(failure.strHostPath, failure.strReason);
    }
    // Reported only once the store has made it durable.
    nExit = StopRuntime(runtime, EXIT_DONE);
    std::cout << DescribeImport(plan, totals, strFolder) << std::endl;
    // An interruption outranks the other results: the exit code is 130 or the like even when files
    // failed or the stop had trouble.
    if (totals.bInterrupted)
    {
        return run.Stopped("import");
    }
    // A full copy that skipped one symbolic link still exits 1. A failed stop already gave a code
    // other than EXIT_DONE, which is passed on.
    return nExit == EXIT_DONE && (plan.skipped.size() || totals.failed.size()) ? EXIT_FAILED
                                                                               : nExit;
}

// What an export copies: the folders to make and the files, below the machine path given, each
// under the name the store gives it.
struct EXPORT_FILE
{
    WString strMachine;
    fs::path host;
    // The size when the plan was made. It feeds the progress figures, not the summary.
    unsigned long long qwSize;
};
struct EXPORT_PLAN
{
    // A parent stands before its children. Export makes the folders in this order, one level at a
    // time, and would fail on a child that came first.
    std::vector<fs::path> folders;
    std::vector<EXPORT_FILE> files;
    unsigned long long qwBytes = 0;
    // Folders that could not be listed, with their errors. They are still in the folders list, so
    // an empty copy of them is made.
    std::vector<std::pair<WString, DWORD>> failed;
};

// Walks down from one item and writes nothing to the host. A file adds itself and its size; a
// folder adds itself, then calls this for its entries. Exporting C:\DOCS that holds A\B.TXT gives
// the folders DOCS and DOCS/A and the file DOCS/A/B.TXT.
void PlanExport(const WString& strMachine, const fs::path& host, const WIN32_FIND_DATAW& found,
                EXPORT_PLAN* pPlan)
{
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        // The size comes in two halves of 32 bits. The cast has to come before the shift, which a
        // 32-bit value could not hold: high 1 and low 5 give 4294967301.
        unsigned long long qwSize =
            ((unsigned long long) found.nFileSizeHigh << 32) | found.nFileSizeLow;
        pPlan->files.push_back({strMachine, host, qwSize});
        pPlan->qwBytes += qwSize;
        return;
    }
    pPlan->folders.push_back(host);
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((strMachine + u"\\*.*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        // These two codes mean there is nothing in the folder, which is no failure.
        if (dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_NO_MORE_FILES)
        {
            pPlan->failed.emplace_back(strMachine, dwError);
        }
        return;
    }
    do
    {
        WString strName = FromField(fd.cFileName, MAX_PATH);
        // Following "." or ".." would lead back to this folder or above it, and the recursion
        // would not end.
        if (strName != u"." && strName != u"..")
        {
            entries.push_back(fd);
        }
    } while (FindNextFileW(hFind, &fd));
    // The search is closed before going deeper, which is why the entries were collected first: a
    // deep tree then holds one search handle open at a time instead of one for each level.
    FindClose(hFind);
    for (const auto& entry : entries)
    {
        WString strName = FromField(entry.cFileName, MAX_PATH);
        PlanExport(strMachine + u"\\" + strName, host / ToUtf8(strName), entry, pPlan);
    }
}

// Words, source path and host folder are checked before the boot. Then the tree is planned whole,
// the folders are made, and the files are copied one by one, with failures gathered so that one
// bad file does not stop the rest.
int Export(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    PARSED_ARGS parsed;
    int nExit = EXIT_DONE;
    if (!ParseCommand("export", args, {}, &global, &parsed, &nExit))
    {
        return nExit;
    }
    if (parsed.operands.size() != 2)
    {
        return Usage("export", "needs a machine path and a host folder");
    }
    WString strSource;
    std::string strWhy;
    if (!ParseMachinePath(parsed.operands[0], &strSource, &strWhy))
    {
        return Usage("export", parsed.operands[0] + ": " + strWhy);
    }
    const std::string& strHostDir = parsed.operands[1];
    struct stat st;
    if (::stat(strHostDir.c_str(), &st) != 0)
    {
        // A folder was expected here, so ENOENT is worded as a missing path and not as a missing
        // file, which HostErrorText would say.
        return Report(strHostDir,
                      errno == ENOENT ? ErrorText(ERROR_PATH_NOT_FOUND) : HostErrorText(errno));
    }
    if (!S_ISDIR(st.st_mode))
    {
        return Report(strHostDir, ErrorText(ERROR_DIRECTORY));
    }
    COMMAND_RUN run;
    nExit = run.Start(RuntimeOptions(global, "export"), "EXPORT");
    if (nExit >= 0)
    {
        return nExit;
    }
    CRuntime& runtime = run.runtime;
    CStopSignals& signals = run.signals;
    // The copy takes the name the store (or the drive) keeps, in its case, not the one typed.
    // The drive's root has no name of its own: its copy is called after the drive.
    WIN32_FIND_DATAW found = {};
    WString strName = u"C";
    if (strSource.size() > 3)
    {
        // The search also fills in the attributes and size by which PlanExport decides whether the
        // item is a file or a folder.
        HANDLE hFind = FindFirstFileW(strSource.c_str(), &found);
        if (hFind == INVALID_HANDLE_VALUE)
        {
            DWORD dwError = GetLastError();
            Report(
                ToUtf8(strSource),
                ErrorText(dwError == ERROR_NO_MORE_FILES ? DWORD(ERROR_FILE_NOT_FOUND) : dwError));
            return StopRuntime(runtime, EXIT_FAILED);
        }
        FindClose(hFind);
        strName = FromField(found.cFileName, MAX_PATH);
    }
    else
    {
        // The root was not searched for, so found is still zeroed; without this bit PlanExport
        // would take the drive for a file of 0 bytes.
        found.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    }
    fs::path target = fs::path(strHostDir) / ToUtf8(strName);
    SayWhatWasMade(runtime, global);
    // Started before planning. An interrupt that comes during the plan is noticed at the check
    // before the first file.
    signals.Start();
    EXPORT_PLAN plan;
    PlanExport(strSource, target, found, &plan);
    unsigned nFolders = 0, nFiles = 0;
    unsigned long long qwBytes = 0;
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& failure : plan.failed)
    {
        failures.emplace_back(ToUtf8(failure.first), ErrorText(failure.second));
    }
    for (const auto& folder : plan.folders)
    {
        std::error_code ec;
        // For a folder that already exists this returns false and sets no error, so the copy
        // merges into it. A second export to the same place therefore reports 0 new folders.
        if (fs::create_directory(folder, ec))
        {
            nFolders++;
        }
        else if (ec)
        {
            failures.emplace_back(folder.string(), HostErrorText(ec.value()));
        }
    }
    BOOL bInterrupted = FALSE;
    {
        CProgressLine progress(std::cout, isatty(1));
        TRANSFER_PROGRESS done;
        done.nFiles = unsigned(plan.files.size());
        done.qwBytes = plan.qwBytes;
        for (const auto& file : plan.files)
        {
            if (InterruptRequested())
            {
                bInterrupted = TRUE;
                break;
            }
            // The callback counts from zero for each file, so the bytes of the earlier files are
            // added to what it reports.
            unsigned long long qwBefore = done.qwBytesDone;
            DWORD dwError = CopyMachineToHost(file.strMachine, file.host.string(),
                                              [&](const TRANSFER_PROGRESS& one)
                                              {
                                                  done.qwBytesDone = qwBefore + one.qwBytesDone;
                                                  progress.Update(done);
                                              });
            // The copy was stopped partway by an interrupt. The file counts neither as exported
            // nor as failed.
            if (dwError == ERROR_OPERATION_ABORTED)
            {
                bInterrupted = TRUE;
                break;
            }
            // Moves on by the planned size even when the copy failed, so that the line still
            // reaches its total. With files of 100 and 50 bytes and the first failing at 30, it
            // shows 30, then 100, then 150.
            done.qwBytesDone = qwBefore + file.qwSize;
            done.nFilesDone++;
            progress.Update(done);
            if (dwError != NO_ERROR)
            {
                failures.emplace_back(ToUtf8(file.strMachine), ErrorText(dwError));
                continue;
            }
            std::error_code ec;
            nFiles++;
            qwBytes += fs::file_size(file.host, ec);
        }
    }
    signals.Finish();
    for (const auto& failure : failures)
    {
        Report(failure.first, failure.second);
    }
    // As in Import, the summary is printed after the runtime has stopped, and the failures before
    // it.
    nExit = StopRuntime(runtime, EXIT_DONE);
    std::cout << (bInterrupted ? "interrupted: " : "") << "exported " << nFiles << " file(s) to "
              << target.string() << " (" << nFolders << " new folder(s), " << GroupDigits(qwBytes)
              << " bytes)" << (failures.empty() ? "" : "; failed ")
              << (failures.empty() ? "" : std::to_string(failures.size())) << std::endl;
    if (bInterrupted)
    {
        return run.Stopped("export");
    }
    return nExit == EXIT_DONE && !failures.empty() ? EXIT_FAILED : nExit;
}

// The recovering itself happens inside Start, through bRecover; this command only asks for it,
// stops again and tells how many files it concerned.
int Recover(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    int nExit = EXIT_DONE;
    if (!ParseCommandWithoutOperands("recover", args, &global, &nExit))
    {
        return nExit;
    }
    std::error_code ec;
    // Recovery accepts a directory whose store is missing, so a mistyped --data has to be caught
    // here.
    if (!fs::is_directory(global.strDataDir, ec))
    {
        return Report(global.strDataDir, "there is no data directory to recover");
    }
    RUNTIME_OPTIONS options = RuntimeOptions(global, "recover");
    options.bRecover = TRUE;
    COMMAND_RUN run;
    CRuntime& runtime = run.runtime;
    nExit = run.Start(options);
    if (nExit >= 0)
    {
        return nExit;
    }
    // Taken while the runtime is still up, before StopRuntime tears it down.
    unsigned nRecovered = runtime.RecoveredCount();
    nExit = StopRuntime(runtime, EXIT_DONE);
    if (nRecovered)
    {
        std::cout << "recovered " << nRecovered << " data file(s) as documents of C:\\DOCS\\"
                  << ToUtf8(RECOVERED_FOLDER) << std::endl;
    }
    else
    {
        std::cout << "nothing to recover: every data file belongs to a document" << std::endl;
    }
    return nExit;
}

// Reads the file directly, without a COMMAND_RUN, so it neither boots a machine nor asks for the
// data directory's lock. After a run with --trace the console went to stderr instead.
int Log(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    int nExit = EXIT_DONE;
    if (!ParseCommandWithoutOperands("log", args, &global, &nExit))
    {
        return nExit;
    }
    std::string strLog = ConsoleLogOf(global.strDataDir);
    std::ifstream log(strLog);
    if (!log)
    {
        return Report(strLog, "there is no log of a last run");
    }
    std::cout << log.rdbuf();
    return EXIT_DONE;
}

} // namespace

// Takes the options in front of the command, finds the command, and hands it a copy of those
// options with the words that follow. The command's result is the exit code of the process.
int main(int argc, char** argv)
{
    GLOBAL_OPTIONS global;
    std::vector<std::string> args(argv + 1, argv + argc);
    // The options before the command; the command's own words may hold the global ones too.
    size_t nCommand = 0;
    // A lone "-" is too short to be an option and counts as the command.
    while (nCommand < args.size() && args[nCommand].size() > 1 && args[nCommand][0] == '-')
    {
        std::string strArg = args[nCommand++];
        if (strArg == "--")
        {
            // The counter has already passed the "--", so the next word is the command even when
            // it begins with a dash.
            break;
        }
        if (strArg == "--version")
        {
            std::cout << "quillbox " QUILLBOX_VERSION " (QUILLDRV protocol "
                      << FSIOCTL_VERSION_MAJOR << "." << FSIOCTL_VERSION_MINOR << ")" << std::endl;
            return EXIT_DONE;
        }
        if (strArg == "--help" || strArg == "-h")
        {
            std::cout << g_szUsage;
            return EXIT_DONE;
        }
        std::vector<std::string> one(1, strArg);
        // The value is a word of its own and has to go along to ParseArguments. "--data=DIR" is a
        // single word and does not match here; "--data" as the last word goes alone and is refused
        // there.
        if ((strArg == "--data") && nCommand < args.size())
        {
            one.push_back(args[nCommand++]);
        }
        PARSED_ARGS parsed;
        std::string strProblem;
        if (!ParseArguments(one, g_globalOptions, &parsed, &strProblem))
        {
            // The option is the line's what: "--data: needs a value", "--x: unknown option".
            std::string strName = strArg.substr(0, strArg.find('='));
            std::string strReason = strProblem;
            size_t nName = strReason.find(strName);
            if (nName != std::string::npos)
            {
                // Takes the option's name out of the reason, with the space beside it. From
                // "unknown option --x" the name at 15 is removed starting at 14, four characters,
                // leaving "unknown option"; from "--data needs a value" it is removed at 0 with
                // the space after it.
                strReason.erase(nName ? nName - 1 : 0, strName.size() + 1);
            }
            std::cerr << "quillbox: " << strName << ": " << strReason << " (see quillbox --help)"
                      << std::endl;
            return EXIT_USAGE;
        }
        if (parsed.Has("--data"))
        {
            global.strDataDir = parsed.Value("--data");
        }
        global.bTrace |= parsed.Has("--trace");
    }
    if (nCommand == args.size())
    {
        // No command is a mistake, so the text goes to stderr and the exit code is 2, unlike
        // --help.
        std::cerr << g_szUsage;
        return EXIT_USAGE;
    }
    std::string strCommand = args[nCommand];
    std::vector<std::string> rest(args.begin() + nCommand + 1, args.end());
    if (strCommand == "help")
    {
        // Handled ahead of the table because it takes no global options and starts nothing. Words
        // after the first are ignored.
        return ShowHelp(rest.empty() ? "" : rest[0]);
    }
    // The functions share one signature, so adding a command means a row here and an entry in
    // g_aCommandHelp.
    static const struct
    {
        const char* pszName;
        int (*pfn)(GLOBAL_OPTIONS, const std::vector<std::string>&);
    } s_commands[] = {
        {"mount", &Mount},   {"serve", &Serve},     {"shell", &Shell}, {"import", &Import},
        {"export", &Export}, {"recover", &Recover}, {"log", &Log},
    };
    for (const auto& command : s_commands)
    {
        if (strCommand == command.pszName)
        {
            // The wish for help is looked for before the command sees its words, so it works even
            // when the other words are wrong, and nothing is started.
            return AsksForHelp(rest) ? ShowHelp(strCommand) : command.pfn(global, rest);
        }
    }
    std::cerr << "quillbox: " << strCommand << ": no such command (see quillbox --help)"
              << std::endl;
    return EXIT_USAGE;
}
