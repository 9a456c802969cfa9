// The quillbox command: serve folders, a DOS-like shell on the machine, import and export of host
// files, and the last run's console. Parsing and messages live here; the work is the runtime's,
// the shell's and the copies'.
#include "fuse/Mount.h"
#include "host/Runtime.h"
#include "machine/machine.h"
#include "platform/errors.h"
#include "quillbox/Shell.h"
#include "win32/win32.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

// The driver's description block: installed on the machine as its file would be on a real one.
extern VXD_DDB QUILLDRV_DDB;

namespace
{

namespace fs = std::filesystem;
using namespace quillbox;

const char g_szUsage[] =
    "usage: quillbox [--data DIR] [--trace] COMMAND [ARGS]\n"
    "\n"
    "Quillbox serves folders of an emulated Windows 95 machine from its own store, through the\n"
    "QUILLDRV driver. The data directory holds the machine's drive C:, the store and the last\n"
    "run's console (default: $XDG_DATA_HOME/quillbox or ~/.local/share/quillbox).\n"
    "\n"
    "commands:\n"
    "  mount MOUNTPOINT [--folder C:\\PATH ...]\n"
    "                             mount drive C: on a Linux folder, served folders and all\n"
    "  serve [FOLDER...]          serve folders (default C:\\DOCS) until interrupted\n"
    "  shell [SCRIPT]             a DOS-like shell on the machine, interactive or from a script\n"
    "  import HOSTPATH [FOLDER]   copy a host file or folder into a served folder (C:\\DOCS)\n"
    "  export PATH HOSTDIR        copy a file or folder of the machine out to the host\n"
    "  log                        show the debug console of the last run\n"
    "  help [COMMAND]             this text, or a command's\n"
    "\n"
    "options:\n"
    "  --data DIR                 use another data directory\n"
    "  --trace                    send the debug console to stderr instead of the log\n";

const struct
{
    const char* pszName;
    const char* pszHelp;
} g_aCommandHelp[] = {
    {"mount",
     "usage: quillbox mount MOUNTPOINT [--data DIR] [--folder C:\\PATH ...] [--trace]\n"
     "Boots the machine as serve does (QUILLDRV loaded, Quillbox serving the folders, default\n"
     "C:\\DOCS) and mounts drive C: on MOUNTPOINT, an empty folder, so that every Linux program\n"
     "can use it. Runs until the folder is unmounted (fusermount3 -u MOUNTPOINT) or interrupted\n"
     "(Ctrl+C); then unmounts and stops. While it runs, the other commands refuse the same data\n"
     "directory: use its files through the mount instead.\n"},
    {"serve", "usage: quillbox serve [FOLDER...]\n"
              "Boots the machine, loads QUILLDRV and serves the folders (default C:\\DOCS) until\n"
              "interrupted (Ctrl+C). A first run fills C:\\DOCS with a few sample documents.\n"},
    {"shell", "usage: quillbox shell [SCRIPT]\n"
              "Runs a DOS-like shell on the machine while Quillbox serves C:\\DOCS: dir, type,\n"
              "copy (host:/path names a host file), ren, del, md, rd, attrib, cd, echo, exit.\n"
              "Reads SCRIPT, or standard input; exits non-zero when a command failed.\n"},
    {"import", "usage: quillbox import HOSTPATH [FOLDER]\n"
               "Copies a host file, or a host folder with everything in it, into FOLDER\n"
               "(default C:\\DOCS) through the served folder.\n"},
    {"export", "usage: quillbox export PATH HOSTDIR\n"
               "Copies a file or folder of the machine (for example C:\\DOCS) into HOSTDIR.\n"},
    {"log", "usage: quillbox log\nShows the debug console of the last run.\n"},
    {"help", "usage: quillbox help [COMMAND]\n"},
};

int Fail(const std::string& strMessage, int nCode = 1)
{
    std::cerr << "quillbox: " << strMessage << std::endl;
    return nCode;
}

bool WantsHelp(const std::vector<std::string>& args)
{
    for (const auto& arg : args)
    {
        if (arg == "--help" || arg == "-h")
        {
            return true;
        }
    }
    return false;
}

int ShowHelp(const std::string& strCommand)
{
    for (const auto& help : g_aCommandHelp)
    {
        if (strCommand == help.pszName)
        {
            std::cout << help.pszHelp;
            return 0;
        }
    }
    std::cout << g_szUsage;
    return 0;
}

// The progress of a long copy on stderr, when stderr is a terminal.
class CProgress
{
public:
    explicit CProgress(size_t nTotal) : m_nTotal(nTotal), m_bShow(isatty(2) && nTotal > 1) {}
    void Step(size_t nDone)
    {
        if (!m_bShow)
        {
            return;
        }
        size_t nWidth = 30, nFilled = m_nTotal ? nDone * nWidth / m_nTotal : nWidth;
        std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(nFilled, '#').c_str(),
                     std::string(nWidth - nFilled, '.').c_str(), nDone, m_nTotal);
        if (nDone == m_nTotal)
        {
            std::fprintf(stderr, "\n");
        }
    }

private:
    size_t m_nTotal;
    bool m_bShow;
};

struct GLOBAL_OPTIONS
{
    std::string strDataDir = DefaultDataDir();
    bool bTrace = false;
};

// The runtime's options for a command: the data directory, the trace choice, and the driver.
RUNTIME_OPTIONS RuntimeOptions(const GLOBAL_OPTIONS& global, const std::string& strCommand)
{
    RUNTIME_OPTIONS options;
    options.strDataDir = global.strDataDir;
    options.bTrace = global.bTrace;
    options.pDriver = &QUILLDRV_DDB;
    options.strCommand = strCommand;
    return options;
}

// Trailing separators go, but a drive's root ("C:\\") keeps its own.
void TrimSeparators(WString& strPath)
{
    while (strPath.size() > 3 && strPath.back() == u'\\')
    {
        strPath.pop_back();
    }
}

// A refusal of the data directory (another process holds it) is a usage error: exit 2.
int StartFailed(DWORD dwError, const std::string& strError)
{
    return Fail(strError, dwError == ERROR_LOCK_VIOLATION ? 2 : 1);
}

// SIGINT, SIGTERM and SIGHUP blocked before any thread starts, so that every thread inherits
// the mask and only the one that waits for them sees them.
void BlockStopSignals(sigset_t* pSignals)
{
    sigemptyset(pSignals);
    sigaddset(pSignals, SIGINT);
    sigaddset(pSignals, SIGTERM);
    sigaddset(pSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, pSignals, nullptr);
}

int Serve(const GLOBAL_OPTIONS& global, const std::vector<std::string>& args)
{
    RUNTIME_OPTIONS options = RuntimeOptions(global, "serve");
    if (!args.empty())
    {
        options.folders.clear();
        for (const auto& arg : args)
        {
            options.folders.push_back(FromUtf8(arg));
        }
    }
    sigset_t signals;
    BlockStopSignals(&signals);
    CRuntime runtime;
    std::string strError;
    DWORD dwStart = runtime.Start(options, &strError);
    if (dwStart != NO_ERROR)
    {
        return StartFailed(dwStart, strError);
    }
    std::cout << "Quillbox is serving";
    for (const auto& strFolder : options.folders)
    {
        std::cout << " " << ToUtf8(strFolder);
    }
    std::cout << " (drive C: is " << DriveFolderOf(options.strDataDir) << ")"
              << (runtime.IsFirstRun() ? "; a new store was made with sample documents" : "")
              << ". Press Ctrl+C to stop." << std::endl;
    int nSignal = 0;
    sigwait(&signals, &nSignal);
    runtime.Stop();
    std::cout << "Quillbox stopped." << std::endl;
    return 0;
}

// The value of an option given as "--name VALUE" or "--name=VALUE" at args[*pi]; false when the
// argument is not that option. A missing value is an empty string.
bool OptionValue(const std::vector<std::string>& args, size_t* pi, const std::string& strName,
                 std::string* pstrValue, bool* pbMissing)
{
    const std::string& arg = args[*pi];
    if (arg == strName)
    {
        *pbMissing = *pi + 1 == args.size();
        *pstrValue = *pbMissing ? std::string() : args[++*pi];
        return true;
    }
    if (arg.compare(0, strName.size() + 1, strName + "=") == 0)
    {
        *pstrValue = arg.substr(strName.size() + 1);
        *pbMissing = pstrValue->empty();
        return true;
    }
    return false;
}

int Mount(GLOBAL_OPTIONS global, const std::vector<std::string>& args)
{
    std::string strMountPoint;
    std::vector<WString> folders;
    double dCacheSeconds = bridge::MOUNT_OPTIONS().dCacheSeconds;
    for (size_t i = 0; i < args.size(); i++)
    {
        std::string strValue;
        bool bMissing = false;
        if (OptionValue(args, &i, "--data", &strValue, &bMissing))
        {
            global.strDataDir = strValue;
        }
        else if (OptionValue(args, &i, "--folder", &strValue, &bMissing))
        {
            WString strFolder = FromUtf8(strValue);
            TrimSeparators(strFolder);
            folders.push_back(strFolder);
        }
        else if (OptionValue(args, &i, "--cache", &strValue, &bMissing))
        {
            char* pszEnd = nullptr;
            dCacheSeconds = std::strtod(strValue.c_str(), &pszEnd);
            if (bMissing || *pszEnd || !(dCacheSeconds >= 0 && dCacheSeconds <= 86400))
            {
                return Fail("--cache needs a number of seconds from 0 to 86400", 2);
            }
        }
        else if (args[i] == "--trace")
        {
            global.bTrace = true;
        }
        else if (!args[i].empty() && args[i][0] == '-')
        {
            return Fail("unknown option " + args[i] + " (see quillbox help mount)", 2);
        }
        else if (strMountPoint.empty())
        {
            strMountPoint = args[i];
        }
        else
        {
            return Fail("mount takes one mount point (see quillbox help mount)", 2);
        }
        if (bMissing)
        {
            return Fail(args[i] + " needs a value (see quillbox help mount)", 2);
        }
    }
    if (strMountPoint.empty())
    {
        return Fail("mount needs a mount point (see quillbox help mount)", 2);
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(strMountPoint, ec);
    if (!ec)
    {
        strMountPoint = absolute.lexically_normal().string();
        while (strMountPoint.size() > 1 && strMountPoint.back() == '/')
        {
            strMountPoint.pop_back();
        }
    }
    std::string strProblem = bridge::CheckMountPoint(strMountPoint);
    if (!strProblem.empty())
    {
        return Fail(strProblem, 2);
    }
    RUNTIME_OPTIONS options = RuntimeOptions(global, "mount");
    options.strMountPoint = strMountPoint;
    if (!folders.empty())
    {
        options.folders = folders;
    }
    sigset_t signals;
    BlockStopSignals(&signals);
    CRuntime runtime;
    std::string strError;
    DWORD dwStart = runtime.Start(options, &strError);
    if (dwStart != NO_ERROR)
    {
        return Fail(strError, 2);
    }
    bridge::MOUNT_OPTIONS mountOptions;
    mountOptions.strMountPoint = strMountPoint;
    mountOptions.dwProcessId = runtime.CreateProgram("MOUNT");
    mountOptions.served = options.folders;
    mountOptions.hidden.push_back(runtime.Store().DataFiles().Folder());
    mountOptions.dCacheSeconds = dCacheSeconds;
    bridge::CMount mount;
    if (mount.Mount(mountOptions, &strError) != 0)
    {
        runtime.Stop();
        return Fail(strError, 2);
    }
    std::cout << "Quillbox: drive C: is mounted on " << strMountPoint << ", serving";
    for (const auto& strFolder : options.folders)
    {
        std::cout << " " << ToUtf8(strFolder);
    }
    std::cout << (runtime.IsFirstRun() ? " (a new store was made with sample documents)" : "")
              << ". Unmount with fusermount3 -u " << strMountPoint << " or Ctrl+C." << std::endl;
    int nResult = mount.Run();
    mount.Unmount();
    runtime.Stop();
    if (nResult != 0)
    {
        return Fail("the mount on " + strMountPoint + " ended: " + std::strerror(nResult));
    }
    std::cout << "Quillbox: " << strMountPoint << " is unmounted." << std::endl;
    return 0;
}

int Shell(const GLOBAL_OPTIONS& global, const std::vector<std::string>& args)
{
    if (args.size() > 1)
    {
        return Fail("shell takes at most one script (see quillbox help shell)", 2);
    }
    std::ifstream script;
    if (args.size() == 1)
    {
        script.open(args[0]);
        if (!script)
        {
            return Fail("cannot read the script " + args[0]);
        }
    }
    RUNTIME_OPTIONS options = RuntimeOptions(global, "shell");
    CRuntime runtime;
    std::string strError;
    DWORD dwStart = runtime.Start(options, &strError);
    if (dwStart != NO_ERROR)
    {
        return StartFailed(dwStart, strError);
    }
    runtime.EnterAsProgram("SHELL");
    SetCurrentDirectoryW(u"C:\\DOCS");
    CShell shell(std::cout, std::cout);
    unsigned nFailed;
    if (args.size() == 1)
    {
        nFailed = shell.Run(script, TRUE);
    }
    else
    {
        bool bInteractive = isatty(0);
        if (bInteractive)
        {
            std::cout << "Quillbox shell: C:\\DOCS is served by Quillbox. Type help, or exit."
                      << std::endl;
        }
        nFailed = shell.Run(std::cin, TRUE);
    }
    runtime.Stop();
    return nFailed ? 1 : 0;
}

// Files below a host folder (or the file itself), as pairs of host path and machine path.
DWORD CollectHost(const fs::path& host, const WString& strMachine,
                  std::vector<std::pair<fs::path, WString>>* pFiles, std::vector<WString>* pDirs)
{
    std::error_code ec;
    if (fs::is_regular_file(host, ec))
    {
        pFiles->emplace_back(host, strMachine);
        return NO_ERROR;
    }
    if (!fs::is_directory(host, ec))
    {
        return ERROR_FILE_NOT_FOUND;
    }
    pDirs->push_back(strMachine);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(host, ec))
    {
        entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries)
    {
        DWORD dwError = CollectHost(entry, strMachine + u"\\" + FromUtf8(entry.filename().string()),
                                    pFiles, pDirs);
        if (dwError != NO_ERROR && dwError != ERROR_FILE_NOT_FOUND)
        {
            return dwError;
        }
    }
    return ec ? ERROR_ACCESS_DENIED : NO_ERROR;
}

int Import(const GLOBAL_OPTIONS& global, const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2)
    {
        return Fail(
            "import needs a host path and at most a target folder (see quillbox help import)", 2);
    }
    fs::path host = fs::path(args[0]);
    std::error_code ec;
    if (!fs::exists(host, ec))
    {
        return Fail("nothing to import at " + args[0]);
    }
    WString strFolder = FromUtf8(args.size() == 2 ? args[1] : "C:\\DOCS");
    TrimSeparators(strFolder);
    RUNTIME_OPTIONS options = RuntimeOptions(global, "import");
    CRuntime runtime;
    std::string strError;
    DWORD dwStart = runtime.Start(options, &strError);
    if (dwStart != NO_ERROR)
    {
        return StartFailed(dwStart, strError);
    }
    runtime.EnterAsProgram("IMPORT");
    std::vector<std::pair<fs::path, WString>> files;
    std::vector<WString> dirs;
    std::string strName = fs::absolute(host, ec).lexically_normal().filename().string();
    if (strName.empty())
    {
        strName = fs::absolute(host, ec).lexically_normal().parent_path().filename().string();
    }
    DWORD dwError = CollectHost(host, strFolder + u"\\" + FromUtf8(strName), &files, &dirs);
    std::string strFailed;
    for (const auto& strDir : dirs)
    {
        if (dwError == NO_ERROR && !CreateDirectoryW(strDir.c_str(), nullptr) &&
            GetFileAttributesW(strDir.c_str()) == INVALID_FILE_ATTRIBUTES)
        {
            dwError = GetLastError();
            strFailed = ToUtf8(strDir);
        }
    }
    CProgress progress(files.size());
    for (size_t i = 0; i < files.size() && dwError == NO_ERROR; i++)
    {
        dwError = CopyHostToMachine(files[i].first.string(), files[i].second);
        if (dwError != NO_ERROR)
        {
            strFailed = files[i].first.string() + " to " + ToUtf8(files[i].second);
        }
        progress.Step(i + 1);
    }
    runtime.Stop();
    if (dwError != NO_ERROR)
    {
        return Fail("import of " + (strFailed.empty() ? args[0] : strFailed) +
                    " failed: " + ErrorText(dwError));
    }
    std::cout << "imported " << files.size() << " file(s) into " << ToUtf8(strFolder) << std::endl;
    return 0;
}

// Files below a machine folder (or the file itself).
DWORD CollectMachine(const WString& strMachine, const fs::path& host,
                     std::vector<std::pair<WString, fs::path>>* pFiles,
                     std::vector<fs::path>* pDirs)
{
    DWORD dwAttributes = GetFileAttributesW(strMachine.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
    {
        return GetLastError();
    }
    if (!(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        pFiles->emplace_back(strMachine, host);
        return NO_ERROR;
    }
    pDirs->push_back(host);
    std::vector<WString> names;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((strMachine + u"\\*.*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            WString strName = FromField(fd.cFileName, MAX_PATH);
            if (strName != u"." && strName != u"..")
            {
                names.push_back(strName);
            }
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    for (const auto& strName : names)
    {
        DWORD dwError =
            CollectMachine(strMachine + u"\\" + strName, host / ToUtf8(strName), pFiles, pDirs);
        if (dwError != NO_ERROR)
        {
            return dwError;
        }
    }
    return NO_ERROR;
}

int Export(const GLOBAL_OPTIONS& global, const std::vector<std::string>& args)
{
    if (args.size() != 2)
    {
        return Fail("export needs a machine path and a host folder (see quillbox help export)", 2);
    }
    std::error_code ec;
    if (!fs::is_directory(args[1], ec))
    {
        return Fail("the host folder " + args[1] + " does not exist");
    }
    WString strSource = FromUtf8(args[0]);
    TrimSeparators(strSource);
    RUNTIME_OPTIONS options = RuntimeOptions(global, "export");
    CRuntime runtime;
    std::string strError;
    DWORD dwStart = runtime.Start(options, &strError);
    if (dwStart != NO_ERROR)
    {
        return StartFailed(dwStart, strError);
    }
    runtime.EnterAsProgram("EXPORT");
    size_t nSlash = strSource.find_last_of(u'\\');
    WString strName = nSlash == WString::npos ? strSource : strSource.substr(nSlash + 1);
    std::vector<std::pair<WString, fs::path>> files;
    std::vector<fs::path> dirs;
    DWORD dwError = CollectMachine(strSource, fs::path(args[1]) / ToUtf8(strName), &files, &dirs);
    std::string strFailed = dwError != NO_ERROR ? args[0] : "";
    for (const auto& dir : dirs)
    {
        if (dwError == NO_ERROR && !fs::create_directories(dir, ec) && ec)
        {
            dwError = ERROR_ACCESS_DENIED;
            strFailed = dir.string();
        }
    }
    CProgress progress(files.size());
    for (size_t i = 0; i < files.size() && dwError == NO_ERROR; i++)
    {
        dwError = CopyMachineToHost(files[i].first, files[i].second.string());
        if (dwError != NO_ERROR)
        {
            strFailed = ToUtf8(files[i].first);
        }
        progress.Step(i + 1);
    }
    runtime.Stop();
    if (dwError != NO_ERROR)
    {
        return Fail("export of " + strFailed + " failed: " + ErrorText(dwError));
    }
    std::cout << "exported " << files.size() << " file(s) to " << args[1] << std::endl;
    return 0;
}

int Log(const GLOBAL_OPTIONS& global, const std::vector<std::string>& args)
{
    if (!args.empty())
    {
        return Fail("log takes no arguments", 2);
    }
    std::ifstream log(ConsoleLogOf(global.strDataDir));
    if (!log)
    {
        return Fail("no log of a last run in " + global.strDataDir);
    }
    std::cout << log.rdbuf();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    GLOBAL_OPTIONS global;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        if (args.empty() && arg == "--data")
        {
            if (i + 1 == argc)
            {
                return Fail("--data needs a directory", 2);
            }
            global.strDataDir = argv[++i];
        }
        else if (args.empty() && arg.compare(0, 7, "--data=") == 0)
        {
            global.strDataDir = arg.substr(7);
        }
        else if (args.empty() && arg == "--trace")
        {
            global.bTrace = true;
        }
        else if (args.empty() && arg != "--help" && arg != "-h" && arg[0] == '-')
        {
            return Fail("unknown option " + arg + " (see quillbox --help)", 2);
        }
        else
        {
            args.push_back(arg);
        }
    }
    if (args.empty())
    {
        std::cerr << g_szUsage;
        return 2;
    }
    std::string strCommand = args[0];
    args.erase(args.begin());
    if (strCommand == "--help" || strCommand == "-h")
    {
        return ShowHelp(args.empty() ? "" : args[0]);
    }
    if (strCommand == "help")
    {
        return ShowHelp(args.empty() ? "" : args[0]);
    }
    if (WantsHelp(args))
    {
        return ShowHelp(strCommand);
    }
    if (strCommand == "mount")
        return Mount(global, args);
    if (strCommand == "serve")
        return Serve(global, args);
    if (strCommand == "shell")
        return Shell(global, args);
    if (strCommand == "import")
        return Import(global, args);
    if (strCommand == "export")
        return Export(global, args);
    if (strCommand == "log")
        return Log(global, args);
    return Fail("unknown command " + strCommand + " (see quillbox --help)", 2);
}
