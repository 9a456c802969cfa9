// The shared benchmark machine and request bodies. A failed setup or request ends the benchmark
// with an error instead of measuring something else; nothing here decides what a figure means.
#include "BenchSupport.h"

#include <cstdlib>
#include <filesystem>

namespace bench
{

namespace
{

ppIFSFileHookFunc s_ppPrevious = nullptr;

int PassThrough(pIFSFunc pfnFSD, int fn, int drive, int resFlags, int codePage, pioreq pir)
{
    return (*s_ppPrevious)(pfnFSD, fn, drive, resFlags, codePage, pir);
}

} // namespace

CBenchMachine::CBenchMachine()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-bench-XXXXXX").string();
    if (!mkdtemp(&pattern[0]))
    {
        m_strFailure = "cannot make a temporary folder";
        return;
    }
    m_strHostFolder = pattern;
    machine::MachineOptions options;
    options.drives['C'] = m_strHostFolder;
    m_pMachine = std::make_unique<machine::Machine>(options);
    m_pMachine->BindThread(m_pMachine->CreateProcess("bench"));

    if (!CreateDirectoryW(u"C:\\BENCH", nullptr))
    {
        m_strFailure = "cannot make C:\\BENCH";
        return;
    }
    static char data[READ_SIZE];
    struct
    {
        const WCHAR* path;
        DWORD size;
    } files[] = {{StatPath(), 16}, {ReadPath(), READ_SIZE}};
    for (const auto& file : files)
    {
        HANDLE h = CreateFileW(file.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, data, file.size, &written, nullptr) &&
                  written == file.size;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        if (!ok)
        {
            m_strFailure = "cannot make the benchmark files";
            return;
        }
    }
    m_bReady = true;
}

CBenchMachine::~CBenchMachine()
{
    if (m_pMachine)
    {
        m_pMachine->UnbindThread();
        m_pMachine.reset();
    }
    if (!m_strHostFolder.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_strHostFolder, ignored);
    }
}

void RunStatRequest(benchmark::State& state, const WCHAR* pszPath)
{
    for (auto _ : state)
    {
        DWORD dwAttributes = GetFileAttributesW(pszPath);
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        {
            state.SkipWithError("GetFileAttributesW failed");
            break;
        }
        benchmark::DoNotOptimize(dwAttributes);
    }
    state.SetItemsProcessed(state.iterations());
}

void RunReadRequest(benchmark::State& state, const WCHAR* pszPath)
{
    static char buffer[READ_SIZE];
    for (auto _ : state)
    {
        HANDLE h =
            CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD read = 0;
        bool ok = h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, READ_SIZE, &read, nullptr) &&
                  read == READ_SIZE;
        if (h != INVALID_HANDLE_VALUE)
            ok = CloseHandle(h) && ok;
        if (!ok)
        {
            state.SkipWithError("open, read or close failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t) READ_SIZE);
}

CPassThroughHook::CPassThroughHook()
{
    s_ppPrevious = IFSMgr_InstallFileSystemApiHook(PassThrough);
}

CPassThroughHook::~CPassThroughHook()
{
    IFSMgr_RemoveFileSystemApiHook(PassThrough);
    s_ppPrevious = nullptr;
}

} // namespace bench
