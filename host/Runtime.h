// One run of Quillbox: boots the machine on the data directory's drive, installs and loads the
// driver it is given, opens the store, guards its data folder, serves the folders, and takes it
// all down again. The command line and the tests build on it; what serving means is the
// service's.
#pragma once
#include "host/DataLock.h"
#include "quillbox/Service.h"
#include "quillbox/Store.h"

#include <memory>
#include <string>
#include <vector>

struct VXD_DDB;
namespace machine
{
class Machine;
struct Process;
} // namespace machine

namespace quillbox
{

struct RUNTIME_OPTIONS
{
    // Holds the drive C: folder, the store and the last run's console log.
    std::string strDataDir;
    // Full paths of drive C: (C:\DOCS), without a trailing separator.
    std::vector<WString> folders{u"C:\\DOCS"};
    // Serves every folder the store has instead (folders only when it has none yet).
    BOOL bStoreFolders = FALSE;
    // A folder the store has no record of is made one. Without it such a folder is refused,
    // except C:\DOCS in a store that has no folder yet (a new store's own).
    BOOL bCreateFolders = TRUE;
    // The debug console goes to stderr instead of the log file.
    BOOL bTrace = FALSE;
    // A fresh store gets a few sample documents in C:\DOCS when that folder is served.
    BOOL bSamples = TRUE;
    // Takes on a data folder whose store is missing or another's, removes nothing, and makes
    // every data file that no item holds a document of C:\DOCS\Recovered.
    BOOL bRecover = FALSE;
    VXD_DDB* pDriver = nullptr;
    // What this run is, for the data-directory lock: a command refused because another process
    // holds the directory is told which one and what it does.
    std::string strCommand = "serve";
    std::string strMountPoint;
};

// Where the runtime keeps things inside a data directory.
std::string DriveFolderOf(const std::string& strDataDir);
std::string DatabaseOf(const std::string& strDataDir);
std::string ConsoleLogOf(const std::string& strDataDir);
// $XDG_DATA_HOME/quillbox, else ~/.local/share/quillbox.
std::string DefaultDataDir();
// Quillbox's own folder of data files on drive C:, which no program may use.
extern const WCHAR* const DATA_FOLDER_PATH;
// Whether a full machine path is the folder or lies inside it (compared without regard to case,
// at a separator: C:\DOCSX is not inside C:\DOCS).
BOOL LiesWithin(const WString& strPath, const WString& strFolder);

class CRuntime
{
public:
    CRuntime();
    ~CRuntime();
    CRuntime(const CRuntime&) = delete;
    CRuntime& operator=(const CRuntime&) = delete;

    // 0, or the error with a line saying what went wrong in *pstrError; on failure nothing
    // stays running. ERROR_LOCK_VIOLATION: another process holds the data directory;
    // ERROR_PATH_NOT_FOUND (among others): a folder the store does not have.
    DWORD Start(const RUNTIME_OPTIONS& options, std::string* pstrError);
    // Stops every folder and tears the machine down; the calling thread leaves the machine.
    // 0, or the first failure (a folder the driver would not let go of, a store that could not
    // make its last changes durable) with a line in *pstrError; the rest is stopped all the same.
    DWORD Stop(std::string* pstrError = nullptr);

    // A new store was made.
    BOOL IsFirstRun() const { return m_bFirstRun; }
    // The sample documents were placed in C:\DOCS by this start.
    BOOL PlacedSamples() const { return m_bPlacedSamples; }
    // The folders served, and those of them this start made in the store.
    const std::vector<WString>& Folders() const { return m_folders; }
    const std::vector<WString>& MadeFolders() const { return m_madeFolders; }
    // The data files that a recovering start made documents of.
    unsigned RecoveredCount() const { return m_nRecovered; }
    CStore& Store() { return m_store; }
    machine::Machine& Machine() { return *m_pMachine; }
    // Binds the calling thread to a program process of that name (made on first use).
    void EnterAsProgram(const std::string& strName);
    // A new program process on the machine (the mount's, for one), by its id.
    DWORD CreateProgram(const std::string& strName);
    const std::vector<std::unique_ptr<CService>>& Services() const { return m_services; }

private:
    DWORD SeedSamples();
    DWORD GuardDataFolder();
    DWORD ChooseFolders(const RUNTIME_OPTIONS& options, std::string* pstrError);

    CDataLock m_lock;
    std::unique_ptr<machine::Machine> m_pMachine;
    machine::Process* m_pClient = nullptr;
    CStore m_store;
    std::vector<std::unique_ptr<CService>> m_services;
    // Keeps every program out of the data folder while Quillbox runs.
    std::unique_ptr<CService> m_pGuard;
    BOOL m_bFirstRun = FALSE;
    BOOL m_bPlacedSamples = FALSE;
    unsigned m_nRecovered = 0;
    std::vector<WString> m_folders;
    std::vector<WString> m_madeFolders;
};

} // namespace quillbox
