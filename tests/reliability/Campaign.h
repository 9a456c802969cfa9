// What the reliability campaign's tests share: a watchdog that ends a hung run with a report, a
// machine that serves folders through the real Quillbox on a data directory of its own, the
// checks that a run gave back everything it took and that the store agrees with its data files,
// and the line that prints a figure. What a run does is each test's own business.
#pragma once
#include "machine/machine.h"
#include "quillbox/Service.h"
#include "quillbox/Store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace campaign
{

// Ends the process with a report when an armed run does not finish within its bound: a hang
// would otherwise stall the test command with nothing said. One per process.
class CWatchdog
{
public:
    static CWatchdog& Instance();
    // describe is called on the watchdog's thread when the bound passes (what was going on).
    void Arm(const std::string& strLabel, std::chrono::seconds bound,
             std::function<std::string()> describe = {});
    void Disarm();

private:
    CWatchdog();
    void Run();
    struct STATE;
    STATE* m_pState;
};

// The watchdog armed for a scope.
class CWatchdogScope
{
public:
    CWatchdogScope(const std::string& strLabel, std::chrono::seconds bound,
                   std::function<std::string()> describe = {})
    {
        CWatchdog::Instance().Arm(strLabel, bound, std::move(describe));
    }
    ~CWatchdogScope() { CWatchdog::Instance().Disarm(); }
};

// A fresh temporary folder (mkdtemp), removed with everything in it when the object goes.
class CTempDir
{
public:
    explicit CTempDir(const std::string& strPrefix);
    ~CTempDir();
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// One boot of the machine on a data directory: drive C: in <dir>/drive-c, the store in
// <dir>/quillbox.db, QUILLDRV installed and loaded, the store open as Quillbox's, and the folders
// served by Quillbox's own services. Booting the same directory again is a restart of Quillbox
// on the documents the last boot left.
class CServedMachine
{
public:
    explicit CServedMachine(const std::string& strDataDir);
    ~CServedMachine();
    CServedMachine(const CServedMachine&) = delete;
    CServedMachine& operator=(const CServedMachine&) = delete;

    // Empty on success, else what failed.
    std::string Boot();
    // Starts Quillbox's service for the folder (registration included): 0 or its error.
    DWORD Serve(const std::u16string& strFolder);
    // Stops every service (each unregisters its folder): 0, or the first error UnInit gave.
    DWORD StopServing();
    // Stops what runs and tears the machine down (also done by the destructor).
    void Shutdown();

    machine::Machine& M() { return *m_pMachine; }
    machine::Process* Client() const { return m_pClient; }
    quillbox::CStore& Store() { return m_store; }
    const std::vector<std::unique_ptr<quillbox::CService>>& Services() const { return m_services; }
    const std::string& DriveC() const { return m_strDriveC; }
    // A program process of that name (made on first use), the calling thread bound to it.
    machine::Process* EnterProgram(const std::string& strName);

    // From now on, every request for an item of one of the folders that comes down the hook
    // chain past the driver is recorded: the driver serves those itself, so one that reaches
    // the drive's own folder beneath is a fault (the folder itself, which the driver passes on,
    // is not an item of it). Installed before the driver's hook, so below it.
    void WatchPassedOn(const std::vector<std::u16string>& folders);
    // What was recorded ("find open C:\DOCS\*"), in order.
    std::vector<std::string> PassedOn() const;

    // Takes what the machine holds now as the state every run must return to.
    void TakeBaseline();
    // What differs from the baseline: heap blocks and bytes, locked pages, unpaired unlocks,
    // files the local FSD holds open, system file table and find entries, and the state handles
    // the services still keep. Empty when nothing does.
    std::vector<std::string> Leaks() const;
    // The end of the debug console, for reports.
    std::string ConsoleTail(size_t nBytes = 6000) const;

private:
    std::string m_strDataDir;
    std::string m_strDriveC;
    std::unique_ptr<machine::Machine> m_pMachine;
    machine::Process* m_pClient = nullptr;
    std::vector<std::pair<std::string, machine::Process*>> m_programs;
    quillbox::CStore m_store;
    std::vector<std::unique_ptr<quillbox::CService>> m_services;
    bool m_bWatching = false;
    machine::HeapStats m_baseHeap;
    size_t m_nBaseRanges = 0;
    unsigned m_nBaseUnpaired = 0;
    unsigned m_nBaseOpenFiles = 0;
    unsigned m_nBaseSft = 0;
    unsigned m_nBaseFinds = 0;
};

// Where the store and the real files disagree, for a store whose folders are those given: a file
// item without its data file or with one of another size, an item the store cannot read, a
// file in the data folder that is no data file, and (unless pnOrphans counts them instead) a
// data file that no item holds. A data file outlives its item when its removal failed after the
// item went; the next start deals with it. The store must be open and no program may hold a
// served file open. Empty when they agree.
// bSizes false: a program still held a file open when its folder stopped being served, so its
// last close never reached Quillbox, and the next start takes that file's size from its data file;
// sizes are not compared then.
std::vector<std::string> StoreDisagreements(quillbox::CStore& store,
                                            const std::vector<std::u16string>& folders,
                                            unsigned* pnOrphans = nullptr, bool bSizes = true);

// Entries of a host folder (names only, not recursive); an empty list for a missing folder.
std::vector<std::string> HostEntries(const std::string& strFolder);

// Prints one of the campaign's figures where the test command collects them.
void Figure(const std::string& strLine);

// A text as the machine's API takes it, and back.
std::u16string Wide(const std::string& str);
std::string Narrow(const std::u16string& str);
std::string Upper(std::string str);

} // namespace campaign
