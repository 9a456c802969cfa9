// Requests through the real client: Quillbox serving C:\DOCS from a store on a fresh temporary
// data directory, with the driver loaded, measured by a program on the machine. Folders of 100,
// 1,000 and 10,000 items are put straight into the store before anything is measured; what the
// figures mean is bench/figures'.
#include "machine/machine.h"
#include "host/Runtime.h"
#include "quillbox/Service.h"
#include "win32/win32.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern VXD_DDB QUILLDRV_DDB;

namespace
{

namespace fs = std::filesystem;
using quillbox::WString;

// The sizes of the populated folders, each C:\DOCS\S<n>.
const size_t g_anFolderSizes[] = {100, 1000, 10000};
// The stat benchmark spreads its calls over this many items of a folder, so that no single row
// stays hot while the others are never read.
constexpr size_t STAT_TARGETS = 64;
constexpr size_t FILES_PER_ITERATION = 1000;
constexpr DWORD SMALL_FILE_SIZE = 1024;

WString Ascii(const std::string& str)
{
    return WString(str.begin(), str.end());
}

WString FolderPath(size_t nItems)
{
    return Ascii("C:\\DOCS\\S" + std::to_string(nItems));
}

// Long names whose first six characters differ, so that each gets its short name at the first
// try: names sharing a longer prefix cost the store a probe per earlier sibling.
WString ItemName(size_t i)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%05u Document.txt", (unsigned) i);
    return Ascii(sz);
}

// One Quillbox run for the whole program: started before the first benchmark, stopped after the
// last, so that the repetitions of every benchmark see the same store.
class CQuillboxBench
{
public:
    CQuillboxBench() = default;
    ~CQuillboxBench() { Stop(); }
    CQuillboxBench(const CQuillboxBench&) = delete;
    CQuillboxBench& operator=(const CQuillboxBench&) = delete;

    // Empty, or why the run could not be set up.
    std::string Start()
    {
        std::string pattern = (fs::temp_directory_path() / "quillbox-bench-XXXXXX").string();
        if (!mkdtemp(&pattern[0]))
        {
            return "cannot make a temporary data directory";
        }
        m_strDataDir = pattern;
        quillbox::RUNTIME_OPTIONS options;
        options.strDataDir = m_strDataDir;
        options.bSamples = FALSE;
        options.pDriver = &QUILLDRV_DDB;
        std::string strError;
        if (m_runtime.Start(options, &strError) != 0)
        {
            return strError;
        }
        m_bStarted = true;
        auto start = std::chrono::steady_clock::now();
        for (size_t nItems : g_anFolderSizes)
        {
            strError = Populate(nItems);
            if (!strError.empty())
            {
                return strError;
            }
        }
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "quillbox_bench: %zu items put into the store in %.1f s\n",
                     m_nPopulated, elapsed.count());
        m_runtime.EnterAsProgram("BENCH");
        return std::string();
    }

    void Stop()
    {
        if (m_bStarted)
        {
            m_runtime.Stop();
            m_bStarted = false;
        }
        if (!m_strDataDir.empty())
        {
            std::error_code ec;
            fs::remove_all(m_strDataDir, ec);
            m_strDataDir.clear();
        }
    }

    // Commands the service of C:\DOCS has served since it started.
    unsigned long Served() const { return m_runtime.Services().front()->ServedCount(); }

    // A fresh folder name under C:\DOCS for the files of one create round.
    WString NextScratchFolder() { return Ascii("C:\\DOCS\\NEW" + std::to_string(m_nScratch++)); }

private:
    // Straight into the store, as the runtime seeds its sample documents: ten thousand creates
    // through the driver would take far longer than the benchmarks themselves. Runs bound to
    // Quillbox's own process, which owns the data files.
    std::string Populate(size_t nItems)
    {
        quillbox::CStore& store = m_runtime.Store();
        QWORD qwFolder = 0;
        quillbox::ITEM folder;
        WString strFolder = FolderPath(nItems);
        DWORD dwError = store.GetFolder(u"C:\\DOCS", &qwFolder);
        if (dwError == 0)
        {
            dwError = store.CreateItem(qwFolder, quillbox::ROOT_ITEM, strFolder.substr(8), TRUE,
                                       FILE_ATTRIBUTE_DIRECTORY, &folder);
        }
        for (size_t i = 0; i < nItems && dwError == 0; i++)
        {
            quillbox::ITEM item;
            dwError = store.CreateItem(qwFolder, folder.qwId, ItemName(i), FALSE,
                                       FILE_ATTRIBUTE_ARCHIVE, &item);
            m_nPopulated++;
        }
        if (dwError != 0)
        {
            return "cannot populate " + quillbox::ToUtf8(strFolder) + ": error " +
                   std::to_string(dwError);
        }
        return std::string();
    }

    std::string m_strDataDir;
    quillbox::CRuntime m_runtime;
    bool m_bStarted = false;
    size_t m_nPopulated = 0;
    unsigned m_nScratch = 0;
};

CQuillboxBench* g_pBench = nullptr;

// One GetFileAttributesW per iteration on an item of the folder of range(0) items: the round trip
// of one served metadata request through the driver and the client.
void BM_Quillbox_GetAttributes(benchmark::State& state)
{
    const size_t nItems = (size_t) state.range(0);
    std::vector<WString> paths;
    for (size_t i = 0; i < STAT_TARGETS; i++)
    {
        paths.push_back(FolderPath(nItems) + u"\\" + ItemName((i * nItems) / STAT_TARGETS));
    }
    unsigned long nBefore = g_pBench->Served();
    size_t nNext = 0;
    for (auto _ : state)
    {
        DWORD dwAttributes = GetFileAttributesW(paths[nNext].c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            state.SkipWithError("a served item was not found as a file");
            return;
        }
        nNext = (nNext + 1) % STAT_TARGETS;
    }
    // Shows that every call was one exchange with the client, not an answer from a cache.
    state.counters["exchanges_per_call"] =
        (double) (g_pBench->Served() - nBefore) / (double) state.iterations();
}

// One whole listing of the folder of range(0) items per iteration. FindFirstFileW and
// FindNextFileW send the client FIND commands and nothing else, so the commands served while
// they run are the listing's FIND exchanges; FindClose adds the FINDCLOSE.
void BM_Quillbox_ListFolder(benchmark::State& state)
{
    const long nItems = (long) state.range(0);
    const WString strPattern = FolderPath((size_t) nItems) + u"\\*";
    unsigned long nFind = 0, nAll = 0;
    for (auto _ : state)
    {
        unsigned long nStart = g_pBench->Served();
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW(strPattern.c_str(), &data);
        if (hFind == INVALID_HANDLE_VALUE)
        {
            state.SkipWithError("FindFirstFileW failed on the served folder");
            return;
        }
        long nFound = 1;
        while (FindNextFileW(hFind, &data))
        {
            nFound++;
        }
        bool bEnded = GetLastError() == ERROR_NO_MORE_FILES;
        unsigned long nAfterFind = g_pBench->Served();
        bool bClosed = FindClose(hFind) != FALSE;
        if (!bEnded || !bClosed || nFound != nItems)
        {
            state.SkipWithError("the listing did not return every item and end cleanly");
            return;
        }
        nFind = nAfterFind - nStart;
        nAll = g_pBench->Served() - nStart;
    }
    state.counters["find_exchanges"] = (double) nFind;
    state.counters["exchanges"] = (double) nAll;
    // Seconds per entry, scaled to nanoseconds.
    state.counters["ns_per_entry"] =
        benchmark::Counter((double) nItems * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// Per iteration: FILES_PER_ITERATION new files in a fresh served folder, each created, given
// SMALL_FILE_SIZE bytes and closed. The folder is made and afterwards emptied and removed outside
// the timing, so every round starts from the same store.
void BM_Quillbox_CreateSmallFiles(benchmark::State& state)
{
    std::vector<char> data(SMALL_FILE_SIZE, 'q');
    std::vector<WString> names;
    for (size_t i = 0; i < FILES_PER_ITERATION; i++)
    {
        names.push_back(ItemName(i));
    }
    std::vector<WString> paths(FILES_PER_ITERATION);
    for (auto _ : state)
    {
        state.PauseTiming();
        WString strFolder = g_pBench->NextScratchFolder();
        if (!CreateDirectoryW(strFolder.c_str(), nullptr))
        {
            state.SkipWithError("cannot make a served folder for the new files");
            return;
        }
        for (size_t i = 0; i < FILES_PER_ITERATION; i++)
        {
            paths[i] = strFolder + u"\\" + names[i];
        }
        state.ResumeTiming();
        for (size_t i = 0; i < FILES_PER_ITERATION; i++)
        {
            HANDLE hFile = CreateFileW(paths[i].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
            if (hFile == INVALID_HANDLE_VALUE)
            {
                state.SkipWithError("CreateFileW of a new served file failed");
                return;
            }
            DWORD cbWritten = 0;
            BOOL bWritten = WriteFile(hFile, data.data(), SMALL_FILE_SIZE, &cbWritten, nullptr);
            BOOL bClosed = CloseHandle(hFile);
            if (!bWritten || cbWritten != SMALL_FILE_SIZE || !bClosed)
            {
                state.SkipWithError("writing or closing a new served file failed");
                return;
            }
        }
        state.PauseTiming();
        for (size_t i = 0; i < FILES_PER_ITERATION; i++)
        {
            if (!DeleteFileW(paths[i].c_str()))
            {
                state.SkipWithError("cannot delete a new served file");
                return;
            }
        }
        if (!RemoveDirectoryW(strFolder.c_str()))
        {
            state.SkipWithError("cannot remove the folder of the new files");
            return;
        }
        state.ResumeTiming();
    }
    // Seconds per file, scaled to microseconds.
    state.counters["us_per_file"] = benchmark::Counter(
        (double) FILES_PER_ITERATION * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_Quillbox_GetAttributes)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Quillbox_ListFolder)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quillbox_CreateSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its own main: the Quillbox run must be stopped (its service threads ended, its machine torn
// down) before the program exits, not left to static destructors.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    CQuillboxBench bench;
    std::string strError = bench.Start();
    if (!strError.empty())
    {
        std::fprintf(stderr, "quillbox_bench: %s\n", strError.c_str());
        return 1;
    }
    g_pBench = &bench;
    benchmark::RunSpecifiedBenchmarks();
    g_pBench = nullptr;
    bench.Stop();
    benchmark::Shutdown();
    return 0;
}
