// The campaign's shared pieces: the watchdog thread, temporary folders, the served machine on a
// data directory with its baseline and leak report, the store-against-data-files check and the
// figure line. Not responsible for any scenario.
#include "Campaign.h"

#include "driver/QuillDevice.h"
#include "machine/ifsmgr.h"
#include "quillbox/Names.h"
#include "win32/win32.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace campaign
{

// ---------------------------------------------------------------------------------------------
// Watchdog

struct CWatchdog::STATE
{
    // Guards every other field here. The arming threads and the watchdog's own thread share them,
    // and the condition variable is waited on with this same mutex.
    std::mutex lock;
    std::condition_variable changed;
    bool bArmed = false;
    // Goes up on each Arm and each Disarm. Run compares it to tell the arming it waited for from a
    // later one, which bArmed alone cannot show when a Disarm and a new Arm come close together.
    unsigned long nGeneration = 0;
    std::string strLabel;
    std::chrono::steady_clock::time_point deadline;
    std::function<std::string()> describe;
};

CWatchdog& CWatchdog::Instance()
{
    // Never destroyed: its thread may still be waiting when the process exits.
    static CWatchdog* s_pInstance = new CWatchdog;
    return *s_pInstance;
}

CWatchdog::CWatchdog() : m_pState(new STATE)
{
    // The state exists before the thread starts, because the initializer list runs first. The
    // thread is detached and never joined, so the object it runs on must outlive it.
    std::thread(&CWatchdog::Run, this).detach();
}

// There is one slot, not a stack: arming again replaces the label, bound and callback before it.
// Nested CWatchdogScope objects therefore do not add up, and the end of the inner one disarms the
// outer one too.
void CWatchdog::Arm(const std::string& strLabel, std::chrono::seconds bound,
                    std::function<std::string()> describe)
{
    std::lock_guard<std::mutex> guard(m_pState->lock);
    m_pState->bArmed = true;
    m_pState->nGeneration++;
    m_pState->strLabel = strLabel;
    m_pState->deadline = std::chrono::steady_clock::now() + bound;
    m_pState->describe = std::move(describe);
    m_pState->changed.notify_all();
}

void CWatchdog::Disarm()
{
    std::lock_guard<std::mutex> guard(m_pState->lock);
    m_pState->bArmed = false;
    m_pState->nGeneration++;
    // Drops whatever the callback captured, which may refer to locals of the run that just ended.
    // Run calls the callback with the lock held, so once Disarm returns it can no longer be
    // running.
    m_pState->describe = nullptr;
    m_pState->changed.notify_all();
}

void CWatchdog::Run()
{
    std::unique_lock<std::mutex> lock(m_pState->lock);
    for (;;)
    {
        // The flag is tested under the lock and wait gives the lock up atomically, so an Arm
        // cannot slip in unnoticed between the two. A spurious wake-up just comes round to this
        // test again.
        if (!m_pState->bArmed)
        {
            m_pState->changed.wait(lock);
            continue;
        }
        unsigned long nGeneration = m_pState->nGeneration;
        // A timeout alone proves nothing: wait_until has to take the lock again before it returns,
        // and a Disarm or a new Arm may have got in first. Only a timeout with the same
        // generation, still armed, counts as a hang.
        if (m_pState->changed.wait_until(lock, m_pState->deadline) != std::cv_status::timeout ||
            nGeneration != m_pState->nGeneration || !m_pState->bArmed)
        {
            continue;
        }
        std::string strReport = "campaign watchdog: " + m_pState->strLabel +
                                " did not finish within its bound: a hang\n";
        std::fputs(strReport.c_str(), stdout);
        // Called with the lock held, so the callback must not call Arm or Disarm: the mutex is not
        // recursive and the watchdog would block on itself.
        if (m_pState->describe)
        {
            std::fputs((m_pState->describe() + "\n").c_str(), stdout);
        }
        // _exit does not flush stdio, so without this the report would be lost whenever stdout is
        // buffered, as it is into a pipe.
        std::fflush(stdout);
        // Nothing may unwind here: the hung threads still hold the machine.
        _exit(3);
    }
}

// ---------------------------------------------------------------------------------------------
// Temporary folders

CTempDir::CTempDir(const std::string& strPrefix)
{
    // The store syncs every commit to its disk; thousands of runs do better in memory, where
    // the machine offers it (QUILL_CAMPAIGN_TMP names another place).
    std::vector<fs::path> places;
    if (const char* pszPlace = std::getenv("QUILL_CAMPAIGN_TMP"))
    {
        places.push_back(pszPlace);
    }
    places.push_back("/dev/shm");
    std::error_code ec;
    // On failure this form gives an empty path instead of throwing, and the loop below passes over
    // an empty place.
    places.push_back(fs::temp_directory_path(ec));
    for (const auto& place : places)
    {
        std::string strPattern = (place / (strPrefix + "-XXXXXX")).string();
        // The test for an empty place comes first because the pattern would otherwise be relative
        // and the folder would land in the current directory. mkdtemp writes the chosen name over
        // the X's in place, so strPattern is the real path afterwards. A place that fails leads to
        // the next; if all fail, m_strPath stays empty.
        if (!place.empty() && mkdtemp(&strPattern[0]))
        {
            m_strPath = strPattern;
            return;
        }
    }
}

CTempDir::~CTempDir()
{
    // An empty path means that no folder was made, so there is nothing to remove.
    if (!m_strPath.empty())
    {
        std::error_code ec;
        fs::remove_all(m_strPath, ec);
    }
}

// ---------------------------------------------------------------------------------------------
// The served machine

CServedMachine::CServedMachine(const std::string& strDataDir)
    : m_strDataDir(strDataDir), m_strDriveC((fs::path(strDataDir) / "drive-c").string())
{
}

CServedMachine::~CServedMachine()
{
    Shutdown();
}

std::string CServedMachine::Boot()
{
    std::error_code ec;
    fs::create_directories(m_strDriveC, ec);
    if (ec)
    {
        return "cannot make " + m_strDriveC + ": " + ec.message();
    }
    machine::MachineOptions options;
    options.drives['C'] = m_strDriveC;
    m_pMachine.reset(new machine::Machine(options));
    m_pClient = m_pMachine->CreateProcess("QUILLBOX");
    // The calling thread acts as the QUILLBOX process from here on, through the driver's loading
    // and the store's opening, and stays bound to it when Boot returns.
    m_pMachine->BindThread(m_pClient);
    m_pMachine->InstallVxD(&QUILLDRV_DDB);
    if (!m_pMachine->LoadVxD("QUILLDRV"))
    {
        return "QUILLDRV did not load";
    }
    // The database is named by its host path but the data folder by a path on the machine's drive
    // C:, so the machine has to be up before the store is opened.
    DWORD dwError =
        m_store.Open((fs::path(m_strDataDir) / "quillbox.db").string(), u"C:\\QUILLBOX\\DATA");
    if (dwError != NO_ERROR)
    {
        return "the store did not open: error " + std::to_string(dwError);
    }
    // Taken with the driver loaded and the store open but no folder served yet, so what those two
    // hold for good does not count as a leak, while whatever a service leaves behind does.
    TakeBaseline();
    return std::string();
}

DWORD CServedMachine::Serve(const std::u16string& strFolder)
{
    // The service joins the list before it is started, so one whose Start fails stays there and
    // StopServing calls Stop on it as well.
    m_services.emplace_back(new quillbox::CService(m_store, strFolder, m_pClient->id));
    return m_services.back()->Start();
}

DWORD CServedMachine::StopServing()
{
    // Side by side: each stop waits a little for late signals once its folder is gone.
    std::vector<DWORD> results(m_services.size(), NO_ERROR);
    std::vector<std::thread> stoppers;
    for (size_t i = 0; i < m_services.size(); i++)
    {
        stoppers.emplace_back(
            [this, &results, i]
            {
                // A new thread belongs to no process of the machine, so each stopper binds itself
                // to the client for the length of its Stop. It writes only its own slot of
                // results, which was sized beforehand, so no lock is needed.
                m_pMachine->BindThread(m_pClient);
                results[i] = m_services[i]->Stop();
                m_pMachine->UnbindThread();
            });
    }
    DWORD dwFirst = NO_ERROR;
    for (size_t i = 0; i < stoppers.size(); i++)
    {
        // Every thread is joined even after an error, since destroying a joinable std::thread ends
        // the process. The error kept is the first in the order of the services, not in time. The
        // services stay in the list, so Leaks can still ask them for their handle counts.
        stoppers[i].join();
        if (dwFirst == NO_ERROR)
        {
            dwFirst = results[i];
        }
    }
    return dwFirst;
}

void CServedMachine::Shutdown()
{
    // No machine means that Boot never made one or that Shutdown has already run, so a call by
    // hand followed by the destructor is harmless.
    if (!m_pMachine)
    {
        return;
    }
    // The caller may have been left bound to a program by EnterProgram, so it is bound to the
    // client again first. The order then matters: services stop and go before the store they were
    // built on closes, and the machine goes last.
    m_pMachine->BindThread(m_pClient);
    StopServing();
    m_services.clear();
    m_store.Close();
    m_pMachine->UnbindThread();
    m_pMachine.reset();
    // These pointers came from the machine just destroyed. If they stayed, EnterProgram would hand
    // out a stale process after the next Boot.
    m_programs.clear();
}

machine::Process* CServedMachine::EnterProgram(const std::string& strName)
{
    machine::Process* pProcess = nullptr;
    for (auto& program : m_programs)
    {
        if (program.first == strName)
        {
            pProcess = program.second;
        }
    }
    if (!pProcess)
    {
        pProcess = m_pMachine->CreateProcess(strName);
        m_programs.emplace_back(strName, pProcess);
    }
    // The binding stays after the return, so later calls on this thread are made as that program
    // until it is bound elsewhere. Names are compared exactly, case included.
    m_pMachine->BindThread(pProcess);
    return pProcess;
}

namespace
{

// The watch below the driver: one machine is booted at a time, so one watch at a time.
struct PASSED_ON_WATCH
{
    std::mutex lock;
    std::vector<std::u16string> folders; // upper-cased names of the top-level folders
    std::vector<std::string> seen;
    // What InstallHook returned: a pointer to the next hook's pointer, read afresh at each call.
    ppIFSFileHookFunc ppBelow = nullptr;
};
// A global, because WatchHook is a plain function and gets no pointer to the CServedMachine that
// installed it.
PASSED_ON_WATCH g_watch;

const char* PathFunctionName(int nFunction)
{
    switch (nFunction)
    {
    case IFSFN_DELETE:
        return "delete";
    case IFSFN_DIR:
        return "directory request";
    case IFSFN_FILEATTRIB:
        return "attributes";
    case IFSFN_OPEN:
        return "open";
    case IFSFN_RENAME:
        return "rename";
    case IFSFN_FINDOPEN:
        return "find open";
    default:
        // Null marks a request that is not watched; WatchHook then passes it straight on.
        return nullptr;
    }
}

int WatchHook(pIFSFunc pfnFSD, int nFunction, int nDrive, int nResFlags, int nCodePage, pioreq pir)
{
    const char* pszName = PathFunctionName(nFunction);
    // Drives count from 1 for A:, so 3 is C:, the one drive Boot sets up.
    if (pszName && nDrive == 3 && pir->ir_ppath)
    {
        std::u16string strPath;
        unsigned nElements = 0;
        const ParsedPath* pPath = pir->ir_ppath;
        for (const PathElement* pe = IFSFirstElement(pPath); pe < IFSEndElement(pPath);
             pe = IFSNextElement(pe))
        {
            // An element shorter than its own length field cannot be a whole one, so the walk ends
            // with the path built so far.
            if (pe->pe_length < sizeof(WORD))
            {
                break;
            }
            strPath += u"\\" + std::u16string(IFSElementText(pe), IFSElementUnits(pe));
            nElements++;
        }
        std::lock_guard<std::mutex> guard(g_watch.lock);
        for (const auto& strFolder : g_watch.folders)
        {
            // The backslash on both sides makes the match a whole first element: for DOCS the
            // first 6 units must be \DOCS\, so \DOCS\A.TXT is recorded, while \DOCSX\A.TXT and the
            // folder \DOCS itself are not. The comparison is exact, against the upper-cased folder
            // names.
            if (nElements >= 2 &&
                strPath.compare(0, strFolder.size() + 2, u"\\" + strFolder + u"\\") == 0)
            {
                g_watch.seen.push_back(std::string(pszName) + " C:" + Narrow(strPath));
            }
        }
    }
    // The watch only looks on: every request goes down the chain unchanged. The lock was released
    // with the block above, so a request raised further down can come through this hook again
    // without blocking.
    return (*g_watch.ppBelow)(pfnFSD, nFunction, nDrive, nResFlags, nCodePage, pir);
}

} // namespace

void CServedMachine::WatchPassedOn(const std::vector<std::u16string>& folders)
{
    {
        std::lock_guard<std::mutex> guard(g_watch.lock);
        g_watch.folders.clear();
        for (const auto& strFolder : folders)
        {
            // Cuts off the drive prefix, so C:\Docs is kept as DOCS. Each folder must therefore be
            // given as a full path with a drive.
            g_watch.folders.push_back(Wide(Upper(Narrow(strFolder.substr(3)))));
        }
        g_watch.seen.clear();
    }
    g_watch.ppBelow = m_pMachine->Ifs().InstallHook(&WatchHook);
    m_bWatching = true;
}

std::vector<std::string> CServedMachine::PassedOn() const
{
    std::lock_guard<std::mutex> guard(g_watch.lock);
    // g_watch outlives any one machine, so the flag keeps a machine that never watched from
    // returning what an earlier one recorded.
    return m_bWatching ? g_watch.seen : std::vector<std::string>();
}

void CServedMachine::TakeBaseline()
{
    m_baseHeap = m_pMachine->Heap();
    m_nBaseRanges = m_pMachine->LockedRanges().size();
    m_nBaseUnpaired = m_pMachine->UnpairedUnlocks();
    m_nBaseOpenFiles = m_pMachine->Ifs().OpenFileCount();
    m_nBaseSft = m_pMachine->Ifs().SftCount();
    m_nBaseFinds = m_pMachine->Ifs().FindCount();
}

std::vector<std::string> CServedMachine::Leaks() const
{
    std::vector<std::string> leaks;
    auto compare = [&leaks](const char* pszWhat, long nNow, long nBase)
    {
        // Any difference is reported, a fall as well as a rise: 12 blocks against 10 gives "heap
        // blocks 12 (at the start 10)", and 8 against 10 is listed too.
        if (nNow != nBase)
        {
            leaks.push_back(std::string(pszWhat) + " " + std::to_string(nNow) + " (at the start " +
                            std::to_string(nBase) + ")");
        }
    };
    machine::HeapStats heap = m_pMachine->Heap();
    compare("heap blocks", heap.liveBlocks, m_baseHeap.liveBlocks);
    compare("heap bytes", heap.liveBytes, m_baseHeap.liveBytes);
    compare("locked page ranges", (long) m_pMachine->LockedRanges().size(), (long) m_nBaseRanges);
    compare("unpaired page unlocks", m_pMachine->UnpairedUnlocks(), m_nBaseUnpaired);
    compare("files the local FSD holds open", m_pMachine->Ifs().OpenFileCount(), m_nBaseOpenFiles);
    compare("system file table entries", m_pMachine->Ifs().SftCount(), m_nBaseSft);
    compare("find table entries", m_pMachine->Ifs().FindCount(), m_nBaseFinds);
    for (const auto& pService : m_services)
    {
        std::string strFolder = Narrow(pService->MonitorPath());
        // Compared with zero instead of a baseline, since a service's handles are all its own and
        // none should remain once the programs are done.
        compare(("state handles of open files of " + strFolder).c_str(),
                (long) pService->Server().OpenFileCount(), 0);
        compare(("state handles of searches of " + strFolder).c_str(),
                (long) pService->Server().SearchCount(), 0);
    }
    return leaks;
}

std::string CServedMachine::ConsoleTail(size_t nBytes) const
{
    if (!m_pMachine)
    {
        return std::string();
    }
    std::string strConsole = m_pMachine->Console();
    if (strConsole.size() > nBytes)
    {
        // The tail is marked as cut, so the result can be 4 characters longer than nBytes.
        strConsole = "...\n" + strConsole.substr(strConsole.size() - nBytes);
    }
    return strConsole;
}

// ---------------------------------------------------------------------------------------------
// The store against its data files

namespace
{

// Gathers the files below qwParent into pFiles, keyed by data file number, each with its path and
// recorded size. Folders are followed by recursion and problems are added to the list instead of
// ending the whole check.
void WalkItems(quillbox::CStore& store, QWORD qwFolder, QWORD qwParent, const std::string& strPath,
               std::map<QWORD, std::pair<std::string, QWORD>>* pFiles,
               std::vector<std::string>* pProblems, unsigned nDepth)
{
    // Keeps a damaged store, where a folder might lie below itself, from recursing without end.
    // The root is level 0, so level 64 is still listed and level 65 is reported.
    if (nDepth > 64)
    {
        pProblems->push_back("the item tree under " + strPath + " is deeper than 64 levels");
        return;
    }
    quillbox::WString strAfter;
    for (;;)
    {
        std::vector<quillbox::ITEM> items;
        quillbox::WString strLast;
        BOOL bEnd = TRUE;
        // Lists at most 100 items at a time, with a filter that takes everything; strAfter starts
        // empty and then carries the place to go on from. Each level of the recursion has its own,
        // so a subfolder does not disturb its parent's listing.
        DWORD dwError = store.ListBatch(
            qwFolder, qwParent, strAfter, [](const quillbox::ITEM&) { return TRUE; }, 100, &items,
            &strLast, &bEnd);
        if (dwError != NO_ERROR)
        {
            pProblems->push_back("listing " + strPath + " failed with error " +
                                 std::to_string(dwError));
            return;
        }
        for (const auto& item : items)
        {
            std::string strItem = strPath + "\\" + Narrow(item.strLongName);
            if (item.bIsDirectory)
            {
                WalkItems(store, qwFolder, item.qwId, strItem, pFiles, pProblems, nDepth + 1);
            }
            else if (!item.bIncomplete)
            {
                (*pFiles)[item.qwData] = std::make_pair(strItem, item.qwSize);
            }
            else
            {
                // Still being written when its program's close never reached Quillbox: its size is
                // not recorded, and the next start discards it. Its data file, once the driver's
                // open made it, is held all the same; an open that never got that far made none.
                (*pFiles)[item.qwData] = std::make_pair(strItem, ~QWORD(0));
            }
        }
        // An empty batch ends the loop too, since it would give no progress and the same call
        // could repeat for ever.
        if (bEnd || items.empty())
        {
            return;
        }
        strAfter = strLast;
    }
}

} // namespace

std::vector<std::string> StoreDisagreements(quillbox::CStore& store,
                                            const std::vector<std::u16string>& folders,
                                            unsigned* pnOrphans, bool bSizes)
{
    std::vector<std::string> problems;
    std::map<QWORD, std::pair<std::string, QWORD>> files;
    for (const auto& strFolder : folders)
    {
        QWORD qwFolder = 0;
        DWORD dwError = store.GetFolder(strFolder, &qwFolder);
        if (dwError != NO_ERROR)
        {
            problems.push_back("the folder record of " + Narrow(strFolder) +
                               " cannot be had: error " + std::to_string(dwError));
            // The other folders are still checked, but the data files of this one then find no
            // item and count as orphans as well.
            continue;
        }
        WalkItems(store, qwFolder, quillbox::ROOT_ITEM, Narrow(strFolder), &files, &problems, 0);
    }
    std::vector<quillbox::CDataFiles::ENTRY> entries;
    DWORD dwError = store.DataFiles().List(&entries);
    // A missing data folder is taken as an empty list, so each file the store records is then
    // reported below as having no data file.
    if (dwError != NO_ERROR && dwError != ERROR_PATH_NOT_FOUND && dwError != ERROR_FILE_NOT_FOUND)
    {
        problems.push_back("the data files cannot be listed: error " + std::to_string(dwError));
        // Going on with no list would report every file as missing and bury the real error.
        return problems;
    }
    std::set<QWORD> present;
    for (const auto& entry : entries)
    {
        QWORD qwData = 0;
        if (entry.strName == quillbox::DATA_MARKER_NAME)
        {
            continue;
        }
        if (!quillbox::CDataFiles::ParseName(entry.strName, &qwData))
        {
            problems.push_back("a file that is no data file lies among them: " +
                               Narrow(entry.strName));
            continue;
        }
        present.insert(qwData);
        auto it = files.find(qwData);
        if (it == files.end())
        {
            // The count is only added to, never reset, so the caller must set it to zero first.
            if (pnOrphans)
            {
                (*pnOrphans)++;
            }
            else
            {
                problems.push_back("data file " + Narrow(entry.strName) + " belongs to no item");
            }
            continue;
        }
        // A size of all ones is WalkItems' mark for an item still being written, whose size is
        // unknown, so there is nothing to compare.
        if (bSizes && it->second.second != ~QWORD(0) && entry.qwSize != it->second.second)
        {
            problems.push_back(it->second.first + ": the store records " +
                               std::to_string(it->second.second) + " bytes, its data file holds " +
                               std::to_string(entry.qwSize));
        }
    }
    for (const auto& file : files)
    {
        // The other direction: recorded files that no data file matched. An incomplete item is let
        // off, because its data file may never have been made.
        if (!present.count(file.first) && file.second.second != ~QWORD(0))
        {
            problems.push_back(file.second.first + " has no data file");
        }
    }
    return problems;
}

std::vector<std::string> HostEntries(const std::string& strFolder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // The error-code forms do not throw: a missing folder gives an end iterator at once, and an
    // error on the way ends the list with the names read so far. The order is whatever the host
    // gives.
    for (fs::directory_iterator it(strFolder, ec), end; !ec && it != end; it.increment(ec))
    {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// Figures and texts

void Figure(const std::string& strLine)
{
    std::printf("campaign figure: %s\n", strLine.c_str());
    // Flushed at once, so a figure is already out if the watchdog later ends the process with
    // _exit.
    std::fflush(stdout);
}

std::u16string Wide(const std::string& str)
{
    return quillbox::FromUtf8(str);
}

std::string Narrow(const std::u16string& str)
{
    return quillbox::ToUtf8(str);
}

std::string Upper(std::string str)
{
    for (char& c : str)
    {
        // Only a to z change, by 32 ('a' 97 becomes 'A' 65). The bytes of other UTF-8 characters
        // stay as they are, so the text can still be turned back with Wide.
        c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    return str;
}

} // namespace campaign
