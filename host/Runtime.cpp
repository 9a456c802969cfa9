// Boot and teardown of one Quillbox run: the machine on the data directory, the driver, the
// store, a service per folder, and the sample documents of a first run.
#include "host/Runtime.h"

#include "machine/machine.h"
#include "platform/errors.h"
#include "platform/ifs.h"
#include "win32/win32.h"

#include <cstdlib>
#include <filesystem>

namespace quillbox
{

namespace fs = std::filesystem;

namespace
{

const struct
{
    const char16_t* pszPath;
    const char* pszText;
} g_aSamples[] = {
    {u"C:\\DOCS\\Welcome.txt",
     "Welcome to Quillbox.\r\n"
     "This folder is served by Quillbox through QUILLDRV: every program on the machine sees\r\n"
     "its documents as files, while their names live in Quillbox's store and their contents\r\n"
     "in its data files.\r\n"},
    {u"C:\\DOCS\\Meeting notes.txt",
     "Monday: agree on the agenda.\r\nTuesday: write it down.\r\nWednesday: file it here.\r\n"},
    {u"C:\\DOCS\\Recipes\\Pancakes.txt",
     "2 eggs, 250 ml milk, 125 g flour, a pinch of salt.\r\nWhisk, rest, fry thin.\r\n"},
};

} // namespace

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
    m_bFirstRun = !fs::exists(DatabaseOf(options.strDataDir), ec);

    machine::MachineOptions machineOptions;
    machineOptions.drives['C'] = DriveFolderOf(options.strDataDir);
    if (options.bTrace)
    {
        machineOptions.consoleToStderr = true;
    }
    else
    {
        machineOptions.consoleLogFile = ConsoleLogOf(options.strDataDir);
    }
    m_pMachine.reset(new machine::Machine(machineOptions));
    m_pClient = m_pMachine->CreateProcess("QUILLBOX");
    m_pMachine->BindThread(m_pClient);
    m_pMachine->InstallVxD(options.pDriver);
    DWORD dwError = NO_ERROR;
    if (!m_pMachine->LoadVxD("QUILLDRV"))
    {
        *pstrError = "the driver QUILLDRV did not load";
        dwError = ERROR_NOT_READY;
    }
    if (dwError == NO_ERROR)
    {
        dwError = m_store.Open(DatabaseOf(options.strDataDir), u"C:\\QUILLBOX\\DATA");
        if (dwError != NO_ERROR)
        {
            *pstrError = "cannot open the store " + DatabaseOf(options.strDataDir) + ": " +
                         (dwError == ERROR_NOT_SUPPORTED ? "it was written by a newer Quillbox"
                                                         : "error " + std::to_string(dwError));
        }
    }
    for (const auto& strFolder : options.folders)
    {
        if (dwError != NO_ERROR)
        {
            break;
        }
        m_services.emplace_back(new CService(m_store, strFolder, m_pClient->id));
        dwError = m_services.back()->Start();
        if (dwError != NO_ERROR)
        {
            *pstrError = "cannot serve " + ToUtf8(strFolder) + ": error " + std::to_string(dwError);
        }
    }
    BOOL bServesDocs = FALSE;
    for (const auto& strFolder : options.folders)
    {
        bServesDocs |= FoldCase(strFolder) == u"C:\\DOCS";
    }
    if (dwError == NO_ERROR && m_bFirstRun && options.bSamples && bServesDocs)
    {
        dwError = SeedSamples();
        if (dwError != NO_ERROR)
        {
            *pstrError = "cannot write the sample documents: error " + std::to_string(dwError);
        }
    }
    if (dwError != NO_ERROR)
    {
        Stop();
    }
    return dwError;
}

void CRuntime::EnterAsProgram(const std::string& strName)
{
    m_pMachine->BindThread(m_pMachine->CreateProcess(strName));
}

DWORD CRuntime::SeedSamples()
{
    // Straight into the store, so the names keep their case (requests through the driver arrive
    // upper-cased); the contents are written into the data files like any program's.
    QWORD qwFolder = 0;
    DWORD dwError = m_store.GetFolder(u"C:\\DOCS", &qwFolder);
    for (const auto& sample : g_aSamples)
    {
        if (dwError != NO_ERROR)
        {
            break;
        }
        std::vector<WString> components;
        WString strRelative = WString(sample.pszPath).substr(8);
        strRelative.push_back(0);
        dwError = SplitRelativePath(strRelative.data(), strRelative.size(), FALSE, &components);
        ITEM parent;
        parent.qwId = ROOT_ITEM;
        for (size_t i = 0; dwError == NO_ERROR && i + 1 < components.size(); i++)
        {
            dwError = m_store.Lookup(qwFolder, parent.qwId, components[i], &parent);
            if (dwError == ERROR_FILE_NOT_FOUND)
            {
                dwError = m_store.CreateItem(qwFolder, parent.qwId, components[i], TRUE,
                                             FILE_ATTRIBUTE_DIRECTORY, &parent);
            }
        }
        ITEM item;
        if (dwError == NO_ERROR)
        {
            dwError = m_store.CreateItem(qwFolder, parent.qwId, components.back(), FALSE,
                                         FILE_ATTRIBUTE_ARCHIVE, &item);
        }
        if (dwError != NO_ERROR)
        {
            break;
        }
        WString strData = m_store.DataFilePath(item.qwId);
        HANDLE hFile =
            CreateFileW(strData.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hFile == INVALID_HANDLE_VALUE)
        {
            dwError = GetLastError();
            break;
        }
        DWORD cbWritten = 0;
        DWORD cbText = DWORD(std::char_traits<char>::length(sample.pszText));
        if (!WriteFile(hFile, sample.pszText, cbText, &cbWritten, nullptr))
        {
            dwError = GetLastError();
        }
        if (!CloseHandle(hFile) && dwError == NO_ERROR)
        {
            dwError = GetLastError();
        }
        QWORD qwSize = 0, qwLastWrite = 0;
        if (dwError == NO_ERROR)
        {
            dwError = m_store.DataFiles().Query(item.qwId, &qwSize, &qwLastWrite);
        }
        if (dwError == NO_ERROR)
        {
            dwError = m_store.SetSizeAndWriteTime(item.qwId, qwSize, qwLastWrite);
        }
    }
    return dwError;
}

void CRuntime::Stop()
{
    if (!m_pMachine)
    {
        return;
    }
    m_pMachine->BindThread(m_pClient);
    for (auto& pService : m_services)
    {
        pService->Stop();
    }
    m_services.clear();
    m_store.Close();
    m_pMachine->UnbindThread();
    m_pMachine.reset();
    m_pClient = nullptr;
}

} // namespace quillbox
