// Boot and teardown of one Quillbox run: the machine on the data directory, the driver, the
// store and the guard of its data folder, a service per folder, and the sample documents of a
// first run.
#include "host/Runtime.h"

#include "machine/machine.h"
#include "platform/errors.h"
#include "platform/ifs.h"
#include "quillbox/ErrorText.h"
#include "win32/win32.h"

#include <cstdlib>
#include <filesystem>

namespace quillbox
{

namespace fs = std::filesystem;

namespace
{

constexpr const char16_t* DATA_FOLDER = u"C:\\QUILLBOX\\DATA";
constexpr const char16_t* DOCS_FOLDER = u"C:\\DOCS";

// Why a folder cannot be served beside the others ("" when it can): it would hold, or lie in,
// Quillbox's data folder or another folder of the store (a request resolves to one folder only).
std::string OverlapOf(const WString& strFolder, const std::vector<WString>& others)
{
    std::string strName = ToUtf8(strFolder);
    if (LiesWithin(strFolder, DATA_FOLDER))
    {
        return strName + ": it lies in Quillbox's own data folder " + ToUtf8(DATA_FOLDER);
    }
    if (LiesWithin(DATA_FOLDER, strFolder))
    {
        return strName + ": it holds Quillbox's own data folder " + ToUtf8(DATA_FOLDER);
    }
    for (const auto& strOther : others)
    {
        if (FoldCase(strOther) == FoldCase(strFolder))
        {
            continue;
        }
        if (LiesWithin(strFolder, strOther))
        {
            return strName + ": it lies in " + ToUtf8(strOther) + ", another folder of the store";
        }
        if (LiesWithin(strOther, strFolder))
        {
            return strName + ": it holds " + ToUtf8(strOther) + ", another folder of the store";
        }
    }
    return std::string();
}

// Paths below C:\DOCS.
const struct
{
    const char16_t* pszPath;
    const char* pszText;
} g_aSamples[] = {
    {u"Welcome.txt",
     "Welcome to Quillbox.\r\n"
     "This folder is served by Quillbox through QUILLDRV: every program on the machine sees\r\n"
     "its documents as files, while their names live in Quillbox's store and their contents\r\n"
     "in its data files.\r\n"},
    {u"Meeting notes.txt",
     "Monday: agree on the agenda.\r\nTuesday: write it down.\r\nWednesday: file it here.\r\n"},
    {u"Recipes\\Pancakes.txt",
     "2 eggs, 250 ml milk, 125 g flour, a pinch of salt.\r\nWhisk, rest, fry thin.\r\n"},
};

} // namespace

const WCHAR* const DATA_FOLDER_PATH = DATA_FOLDER;

BOOL LiesWithin(const WString& strPath, const WString& strFolder)
{
    WString strFoldedPath = FoldCase(strPath), strFoldedFolder = FoldCase(strFolder);
    while (strFoldedFolder.size() > 3 && strFoldedFolder.back() == u'\\')
    {
        strFoldedFolder.pop_back();
    }
    if (strFoldedPath.compare(0, strFoldedFolder.size(), strFoldedFolder) != 0)
    {
        return FALSE;
    }
    return strFoldedPath.size() == strFoldedFolder.size() || strFoldedFolder.back() == u'\\' ||
           strFoldedPath[strFoldedFolder.size()] == u'\\';
}

std::string DriveFolderOf(const std::string& strDataDir)
{
    return (fs::path(strDataDir) / "drive-c").string();
}

std::string DatabaseOf(const std::string& strDataDir)
{
    return (fs::path(strDataDir) / "quillbox.db").string();
}

std::string ConsoleLogOf(const std::string& strDataDir)
{
    return (fs::path(strDataDir) / "last-run.log").string();
}

std::string DefaultDataDir()
{
    const char* pszData = std::getenv("XDG_DATA_HOME");
    if (pszData && *pszData)
    {
        return (fs::path(pszData) / "quillbox").string();
    }
    const char* pszHome = std::getenv("HOME");
    if (pszHome && *pszHome)
    {
        return (fs::path(pszHome) / ".local" / "share" / "quillbox").string();
    }
    return "quillbox-data";
}

CRuntime::CRuntime() = default;

CRuntime::~CRuntime()
{
    Stop();
}

DWORD CRuntime::Start(const RUNTIME_OPTIONS& options, std::string* pstrError)
{
    if (m_pMachine)
    {
        *pstrError = "Quillbox is already running";
        return ERROR_INVALID_FUNCTION;
    }
    if (!options.pDriver)
    {
        *pstrError = "no driver to load";
        return ERROR_INVALID_PARAMETER;
    }
    std::error_code ec;
    fs::create_directories(DriveFolderOf(options.strDataDir), ec);
    if (ec)
    {
        *pstrError = "cannot make the data directory " + options.strDataDir + ": " + ec.message();
        return ERROR_PATH_NOT_FOUND;
    }
    LOCK_HOLDER self, holder;
    self.strCommand = options.strCommand;
    self.strMountPoint = options.strMountPoint;
    DWORD dwLock = m_lock.Acquire(options.strDataDir, self, &holder);
    if (dwLock == ERROR_LOCK_VIOLATION)
    {
        *pstrError = InUseMessage(options.strDataDir, holder);
        return dwLock;
    }
    if (dwLock != NO_ERROR)
    {
        *pstrError = "cannot lock the data directory " + options.strDataDir + " (" +
                     LockFileOf(options.strDataDir) + ")";
        return dwLock;
    }
    machine::MachineOptions machineOptions;
    machineOptions.drives['C'] = DriveFolderOf(options.strDataDir);
    if (options.bTrace)
    {
        machineOptions.consoleToStderr = true;
    }
    else
    {
        machineOptions.consoleLogFile = ConsoleLogOf(options.strDataDir);
        // The console is read back from its log (the quillbox command's console), never from
        // memory.
        machineOptions.consoleInMemory = false;
    }
    m_pMachine.reset(new machine::Machine(machineOptions));
    m_pClient = m_pMachine->CreateProcess("QUILLBOX");
    m_pMachine->BindThread(m_pClient);
    m_pMachine->InstallVxD(options.pDriver);
    m_nRecovered = 0;
    m_bPlacedSamples = FALSE;
    m_folders.clear();
    m_madeFolders.clear();
    DWORD dwError = NO_ERROR;
    if (!m_pMachine->LoadVxD("QUILLDRV"))
    {
        *pstrError = "the driver QUILLDRV did not load";
        dwError = ERROR_NOT_READY;
    }
    std::string strDatabase = DatabaseOf(options.strDataDir);
    if (dwError == NO_ERROR)
    {
        // Where the local FSD keeps the data folder, so that the store can sync its files.
        m_store.SetDataHostFolder(DriveFolderOf(options.strDataDir) + "/QUILLBOX/DATA");
        dwError = m_store.Open(strDatabase, DATA_FOLDER, options.bRecover);
        m_bFirstRun = m_store.LastOpen().bCreated;
        if (dwError == STORE_ERROR_NO_STORE || dwError == STORE_ERROR_FOREIGN_DATA)
        {
            *pstrError =
                DescribeStoreRefusal(dwError, m_store.LastOpen(), strDatabase, DATA_FOLDER);
        }
        else if (dwError == ERROR_NOT_SUPPORTED)
        {
            *pstrError =
                "cannot open the store " + strDatabase + ": it was written by a newer Quillbox";
        }
        else if (dwError != NO_ERROR)
        {
            *pstrError = "cannot open the store " + strDatabase + ": " + ErrorText(dwError);
        }
    }
    if (dwError == NO_ERROR && options.bRecover)
    {
        QWORD qwFolder = 0;
        dwError = m_store.GetFolder(DOCS_FOLDER, &qwFolder);
        if (dwError == NO_ERROR)
        {
            dwError = m_store.RecoverOrphans(qwFolder, &m_nRecovered);
        }
        if (dwError != NO_ERROR)
        {
            *pstrError = "cannot recover the data files: " + ErrorText(dwError);
        }
    }
    if (dwError == NO_ERROR)
    {
        dwError = GuardDataFolder();
        if (dwError != NO_ERROR)
        {
            *pstrError =
                "cannot guard the data folder " + ToUtf8(DATA_FOLDER) + ": " + ErrorText(dwError);
        }
    }
    if (dwError == NO_ERROR)
    {
        dwError = ChooseFolders(options, pstrError);
    }
    for (const auto& strFolder : m_folders)
    {
        if (dwError != NO_ERROR)
        {
            break;
        }
        m_services.emplace_back(new CService(m_store, strFolder, m_pClient->id));
        dwError = m_services.back()->Start();
        if (dwError != NO_ERROR)
        {
            *pstrError = "cannot serve " + ToUtf8(strFolder) + ": " + ErrorText(dwError);
        }
    }
    BOOL bServesDocs = FALSE;
    for (const auto& strFolder : m_folders)
    {
        bServesDocs |= FoldCase(strFolder) == DOCS_FOLDER;
    }
    BOOL bSamplesDue = FALSE;
    if (dwError == NO_ERROR && options.bSamples && bServesDocs)
    {
        dwError = m_store.SamplesDue(&bSamplesDue);
    }
    if (dwError == NO_ERROR && bSamplesDue)
    {
        dwError = SeedSamples();
        m_bPlacedSamples = dwError == NO_ERROR;
        if (dwError != NO_ERROR)
        {
            *pstrError = "cannot write the sample documents: " + ErrorText(dwError);
        }
    }
    if (dwError != NO_ERROR)
    {
        Stop();
    }
    return dwError;
}

// The folders to serve, checked before any is: each one the store has (or may make), none inside
// another or the data folder. The services' start makes the records of the new ones.
DWORD CRuntime::ChooseFolders(const RUNTIME_OPTIONS& options, std::string* pstrError)
{
    std::vector<WString> known;
    DWORD dwError = m_store.ListFolders(&known);
    if (dwError != NO_ERROR)
    {
        *pstrError = "cannot read the store's folders: " + ErrorText(dwError);
        return dwError;
    }
    m_folders = options.bStoreFolders && !known.empty() ? known : options.folders;
    // A new folder may meet none of the store's; the ones it has need only keep clear of each
    // other this time.
    std::vector<WString> everyFolder = known;
    everyFolder.insert(everyFolder.end(), m_folders.begin(), m_folders.end());
    for (const auto& strFolder : m_folders)
    {
        BOOL bKnown = FALSE;
        for (const auto& strKnown : known)
        {
            bKnown |= FoldCase(strKnown) == FoldCase(strFolder);
        }
        std::string strOverlap = OverlapOf(strFolder, bKnown ? m_folders : everyFolder);
        if (!strOverlap.empty())
        {
            *pstrError = "cannot serve " + strOverlap;
            return ERROR_INVALID_PARAMETER;
        }
        if (bKnown)
        {
            continue;
        }
        if (!options.bCreateFolders && !(known.empty() && FoldCase(strFolder) == DOCS_FOLDER))
        {
            *pstrError = ToUtf8(strFolder) +
                         ": the store has no such folder (--create makes it one Quillbox serves)";
            return ERROR_PATH_NOT_FOUND;
        }
        m_madeFolders.push_back(strFolder);
    }
    return NO_ERROR;
}

// The data folder is served by a guard that refuses every program, and its marker is held open
// so that neither it nor a folder above it can be renamed or removed. The driver's own opens of
// the data files, and the store's, reach the files without passing the hook.
DWORD CRuntime::GuardDataFolder()
{
    m_pGuard.reset(new CService(m_store, DATA_FOLDER, m_pClient->id, SERVER_GUARDS));
    DWORD dwError = m_pGuard->Start();
    if (dwError == NO_ERROR)
    {
        dwError = m_store.DataFiles().Pin();
    }
    return dwError;
}

void CRuntime::EnterAsProgram(const std::string& strName)
{
    m_pMachine->BindThread(m_pMachine->CreateProcess(strName));
}

DWORD CRuntime::CreateProgram(const std::string& strName)
{
    return m_pMachine->CreateProcess(strName)->id;
}

DWORD CRuntime::SeedSamples()
{
    // Straight into the store, so the names keep their case; the contents first, each in a data
    // file of its own, then every item in one transaction: a first run that ends early places
    // them all at its next start, never some of them, never one without its contents.
    QWORD qwFolder = 0;
    DWORD dwError = m_store.GetFolder(DOCS_FOLDER, &qwFolder);
    std::vector<CStore::NEW_FILE> files;
    for (const auto& sample : g_aSamples)
    {
        QWORD qwData = 0;
        if (dwError == NO_ERROR)
        {
            dwError = m_store.NewDataFile(&qwData, sample.pszText);
        }
        if (dwError == NO_ERROR)
        {
            files.push_back({sample.pszPath, qwData, FILE_ATTRIBUTE_ARCHIVE});
        }
    }
    if (dwError == NO_ERROR)
    {
        dwError = m_store.AddFiles(qwFolder, files, TRUE);
    }
    if (dwError != NO_ERROR)
    {
        for (const auto& file : files)
        {
            m_store.DiscardDataFile(file.qwData);
        }
    }
    return dwError;
}

DWORD CRuntime::Stop(std::string* pstrError)
{
    if (!m_pMachine)
    {
        m_lock.Release();
        return NO_ERROR;
    }
    DWORD dwResult = NO_ERROR;
    std::string strError;
    auto note = [&](DWORD dwError, const std::string& strWhat)
    {
        if (dwError != NO_ERROR && dwResult == NO_ERROR)
        {
            dwResult = dwError;
            strError = strWhat + ": " + ErrorText(dwError);
        }
    };
    m_pMachine->BindThread(m_pClient);
    for (auto& pService : m_services)
    {
        note(pService->Stop(), "the driver would not let go of " + ToUtf8(pService->MonitorPath()));
    }
    m_services.clear();
    if (m_pGuard)
    {
        m_store.DataFiles().Unpin();
        note(m_pGuard->Stop(), "the driver would not let go of " + ToUtf8(DATA_FOLDER));
        m_pGuard.reset();
    }
    if (m_store.IsOpen())
    {
        note(m_store.Flush(), "the store's last changes may not be on disk");
    }
    m_store.Close();
    m_pMachine->UnbindThread();
    m_pMachine.reset();
    m_pClient = nullptr;
    // Last, once the store is closed and the machine gone.
    m_lock.Release();
    if (pstrError && dwResult != NO_ERROR)
    {
        *pstrError = strError;
    }
    return dwResult;
}

} // namespace quillbox
