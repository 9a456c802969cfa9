// Requests through the real client: Quillbox serving C:\DOCS from a store on a fresh temporary
// data directory, with the driver loaded, measured by a program on the machine against the same
// requests answered by the scripted client (C:\SCRIPT, on the same machine), on an ordinary folder
// of the drive (C:\PLAIN), and through libfuse's passthrough example. Folders of 100, 1,000 and
// 10,000 items are put straight into the store before anything is measured; what the figures mean
// is bench/figures'.
#include "BenchSupport.h"
#include "FuseReference.h"
#include "Paired.h"

#include "host/Runtime.h"
#include "machine/machine.h"
#include "quillbox/Service.h"
#include "tests/support/ScriptedClient.h"
#include "win32/win32.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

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
constexpr DWORD SMALL_FILE_SIZE = 1024;
// Creates sharing one stem, the span compared at each end of them, and how long a series may
// take before it stops where it is.
constexpr size_t STEM_CREATES = 10000;
constexpr size_t STEM_SPAN = 1000;
constexpr double STEM_BUDGET_SECONDS = 40;
const WCHAR* const SCRIPTED_FILE = u"C:\\SCRIPT\\ITEM.TXT";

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
        if (!CreateDirectoryW(u"C:\\PLAIN", nullptr))
            return "cannot make the ordinary folder C:\\PLAIN";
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
    // The host thread of that service.
    pthread_t ServiceThread() { return m_runtime.Services().front()->HostThread(); }

    // A fresh folder name under C:\DOCS (or under the ordinary C:\PLAIN) for new files.
    WString NextScratchFolder(bool bServed)
    {
        return Ascii((bServed ? "C:\\DOCS\\NEW" : "C:\\PLAIN\\NEW") + std::to_string(m_nScratch++));
    }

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

// The scripted client's answer to the attribute query: a plain 16-byte file.
DWORD AnswerAttributes(FSCOMMAND& block)
{
    if (block.Header.dwCommand != FSCMD_GETINFO)
        return 5;
    block.Info.Info.dwAttributes = FILE_ATTRIBUTE_ARCHIVE;
    block.Info.Info.dwSizeLow = 16;
    return 0;
}

// GetFileAttributesW on a served item, against the same call answered by the scripted client (the
// driver's part alone) and against stat one level below the passthrough example's mount (one
// LOOKUP and one GETATTR, as BM_FuseRequestCounts checks). Quillbox's calls go round STAT_TARGETS
// items of the folder of 100 and of 10,000 items, so that no single row stays hot.
void BM_Quillbox_Attributes(benchmark::State& state)
{
    bench::CPassthroughMount mount;
    ScriptedClient scripted(u"C:\\SCRIPT", "scripted");
    scripted.SetKeepLog(false);
    scripted.SetAnswerer(AnswerAttributes);
    if (!mount.Mounted())
        state.SkipWithError(mount.Failure().c_str());
    else if (scripted.Start() != 0)
        state.SkipWithError("the scripted client could not register C:\\SCRIPT");
    if (state.error_occurred())
        return;
    // Quillbox's service thread and the scripted client's answer from the same processor.
    // Placed as asked, or not measured; a machine of one processor measures them unplaced.
    bench::CPlacement placement({g_pBench->ServiceThread(), scripted.HostThread()});
    if (!placement.Failure().empty() && std::getenv("QUILL_BENCH_PLACE"))
    {
        state.SkipWithError(placement.Failure().c_str());
        scripted.Stop();
        return;
    }
    std::fprintf(stderr, "BM_Quillbox_Attributes: %s\n",
                 placement.Failure().empty() ? placement.Where().c_str()
                                             : ("not placed: " + placement.Failure()).c_str());

    // Calls and the commands Quillbox served for them, over the whole measurement.
    unsigned long nCalls = 0, nExchanges = 0;
    auto quillboxSide = [&](size_t nItems)
    {
        auto paths = std::make_shared<std::vector<WString>>();
        for (size_t i = 0; i < STAT_TARGETS; i++)
            paths->push_back(FolderPath(nItems) + u"\\" + ItemName((i * nItems) / STAT_TARGETS));
        auto nNext = std::make_shared<size_t>(0);
        bench::SIDE side;
        side.strName = "quillbox_" + std::to_string(nItems);
        side.bMedianOfOps = true;
        side.op = [&nCalls, &nExchanges, paths, nNext]
        {
            unsigned long nBefore = g_pBench->Served();
            DWORD dwAttributes = GetFileAttributesW((*paths)[*nNext].c_str());
            nExchanges += g_pBench->Served() - nBefore;
            nCalls++;
            *nNext = (*nNext + 1) % STAT_TARGETS;
            return dwAttributes != INVALID_FILE_ATTRIBUTES &&
                   !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
        };
        return side;
    };
    std::vector<bench::SIDE> sides{quillboxSide(100), quillboxSide(10000), bench::SIDE(),
                                   bench::SIDE()};
    sides[2].strName = "scripted";
    sides[2].bMedianOfOps = true;
    sides[2].op = [] { return GetFileAttributesW(SCRIPTED_FILE) == FILE_ATTRIBUTE_ARCHIVE; };
    sides[3].strName = "fuse_stat";
    sides[3].bMedianOfOps = true;
    sides[3].op = [&]
    {
        struct stat st;
        return stat(mount.FilePath().c_str(), &st) == 0;
    };
    bench::MeasurePaired(state, sides,
                         {bench::RatioOf("quillbox_attrib_vs_fuse_stat_ratio", 0, 3),
                          bench::RatioOf("quillbox_attrib_vs_scripted_ratio", 0, 2),
                          bench::RatioOf("quillbox_attrib_10000_vs_100_ratio", 1, 0),
                          bench::MicrosecondsOf("quillbox_attrib_us", 0),
                          bench::MicrosecondsOf("scripted_attrib_us", 2),
                          bench::MicrosecondsOf("fuse_stat_us", 3),
                          // Every call was one exchange with Quillbox, not an answer from a cache.
                          bench::CountOf("quillbox_attrib_exchanges_per_call",
                                         [&] { return (double) nExchanges / (double) nCalls; })});
    scripted.Stop();
}

// Whole listings of the folders of 1,000 and 10,000 items in alternating slices. FindFirstFileW
// and FindNextFileW send Quillbox FIND commands and nothing else, so the commands served while
// they run are the listing's FIND exchanges; FindClose adds the FINDCLOSE.
void BM_Quillbox_List(benchmark::State& state)
{
    const size_t anSizes[] = {1000, 10000};
    unsigned long anCommands[2] = {};
    std::vector<bench::SIDE> sides(2);
    for (size_t i = 0; i < 2; i++)
    {
        const size_t nItems = anSizes[i];
        const WString strPattern = FolderPath(nItems) + u"\\*";
        sides[i].strName = "list_" + std::to_string(nItems);
        sides[i].dSliceSeconds = 0.2;
        sides[i].op = [strPattern, nItems, &anCommands, i]
        {
            unsigned long nStart = g_pBench->Served();
            WIN32_FIND_DATAW data;
            HANDLE hFind = FindFirstFileW(strPattern.c_str(), &data);
            if (hFind == INVALID_HANDLE_VALUE)
                return false;
            size_t nFound = 1;
            while (FindNextFileW(hFind, &data))
                nFound++;
            bool bEnded = GetLastError() == ERROR_NO_MORE_FILES;
            anCommands[i] = g_pBench->Served() - nStart;
            return FindClose(hFind) && bEnded && nFound == nItems;
        };
    }
    bench::FIGURE perEntry = {
        "quillbox_list_per_entry_10000_vs_1000", [&](const std::vector<bench::SLICE>& s)
        { return (s[1].dNsPerOp / (double) anSizes[1]) / (s[0].dNsPerOp / (double) anSizes[0]); }};
    bench::MEASURE_OPTIONS options;
    options.dBudgetSeconds = 8;
    bench::MeasurePaired(
        state, sides,
        {perEntry, bench::NanosecondsOf("quillbox_list_per_entry_1000_ns", 0, (double) anSizes[0]),
         bench::CountOf("quillbox_list_10000_commands", [&] { return (double) anCommands[1]; })},
        options);
}

// Files made in a folder of their own; the side's next slice (untimed) deletes them and the
// folder and starts a fresh one, so every slice starts from the same store.
class CScratchFolder
{
public:
    explicit CScratchFolder(bool bServed) : m_bServed(bServed) {}
    ~CScratchFolder() { Clear(); }

    std::string Renew()
    {
        if (!Clear())
            return "cannot delete the files of the last slice";
        m_strFolder = g_pBench->NextScratchFolder(m_bServed);
        if (!CreateDirectoryW(m_strFolder.c_str(), nullptr))
            return "cannot make a folder for new files";
        return std::string();
    }
    WString NextPath()
    {
        m_paths.push_back(m_strFolder + u"\\" + ItemName(m_paths.size()));
        return m_paths.back();
    }

private:
    bool Clear()
    {
        bool bCleared = true;
        for (const WString& strPath : m_paths)
            bCleared = DeleteFileW(strPath.c_str()) && bCleared;
        m_paths.clear();
        if (!m_strFolder.empty())
            bCleared = RemoveDirectoryW(m_strFolder.c_str()) && bCleared;
        m_strFolder.clear();
        return bCleared;
    }

    bool m_bServed;
    WString m_strFolder;
    std::vector<WString> m_paths;
};

bool CreateWriteClose(const WString& strPath, const std::vector<char>& data)
{
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD cbWritten = 0;
    BOOL bWritten = WriteFile(hFile, data.data(), (DWORD) data.size(), &cbWritten, nullptr);
    BOOL bClosed = CloseHandle(hFile);
    return bWritten && bClosed && cbWritten == data.size();
}

// A new file created, given SMALL_FILE_SIZE bytes and closed: served against an ordinary folder
// of the same drive, in alternating slices.
void BM_Quillbox_CreateSmallFiles(benchmark::State& state)
{
    std::vector<char> data(SMALL_FILE_SIZE, 'q');
    CScratchFolder served(true), ordinary(false);
    std::vector<bench::SIDE> sides(2);
    CScratchFolder* apFolders[] = {&served, &ordinary};
    const char* apszNames[] = {"served", "ordinary"};
    for (size_t i = 0; i < 2; i++)
    {
        CScratchFolder* pFolder = apFolders[i];
        sides[i].strName = apszNames[i];
        // The same number of files in each side's folder: what a create costs may depend on
        // how many siblings it has.
        sides[i].nOpsPerSlice = 50;
        sides[i].enter = [pFolder] { return pFolder->Renew(); };
        sides[i].op = [pFolder, &data] { return CreateWriteClose(pFolder->NextPath(), data); };
    }
    bench::MEASURE_OPTIONS options;
    options.dBudgetSeconds = 10;
    bench::MeasurePaired(state, sides,
                         {bench::RatioOf("create_write1k_close_served_vs_ordinary", 0, 1),
                          bench::MicrosecondsOf("create_write1k_close_served_us", 0),
                          bench::MicrosecondsOf("create_write1k_close_ordinary_us", 1)},
                         options);
}

// Creates in a fresh folder of names that all share one stem ("Report 00000.txt", ...), so
// that every short name after the folder's first is a numbered one.
class CStemFolder
{
public:
    explicit CStemFolder(bool bServed)
        : m_strFolder(g_pBench->NextScratchFolder(bServed)),
          m_bMade(CreateDirectoryW(m_strFolder.c_str(), nullptr))
    {
    }
    size_t Count() const { return m_nCreated; }
    // The next create (CreateFileW of a new file and CloseHandle): its time in ns in *pdTime.
    // Empty, or what failed.
    std::string Create(double* pdTime)
    {
        if (!m_bMade)
            return "cannot make the folder of the series";
        char sz[32];
        std::snprintf(sz, sizeof(sz), "\\Report %05u.txt", (unsigned) m_nCreated);
        WString strPath = m_strFolder + Ascii(sz);
        auto start = std::chrono::steady_clock::now();
        HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        BOOL bClosed = hFile != INVALID_HANDLE_VALUE && CloseHandle(hFile);
        auto end = std::chrono::steady_clock::now();
        *pdTime = std::chrono::duration<double, std::nano>(end - start).count();
        if (!bClosed)
        {
            return "create " + std::to_string(m_nCreated + 1) + " of a series failed with error " +
                   std::to_string(GetLastError());
        }
        m_nCreated++;
        return std::string();
    }

private:
    WString m_strFolder;
    bool m_bMade;
    size_t m_nCreated = 0;
};

// The last STEM_SPAN of STEM_CREATES creates sharing one stem against the first STEM_SPAN of the
// same stem. The last span is made side by side with a fresh folder's first: its creates take
// turns with the fresh folder's, so that both spans see the same load of the machine, and the
// figure is the median of the pairs' ratios (the first span of the long series itself, seconds
// earlier, is printed). A series that runs out of time (40 s for all but the last span, as long
// again for that) is compared where it stopped, with its interval open above: a create never
// gets cheaper with more siblings, so the whole series would be no better. Its count of creates
// says how far it got.
void MeasureOneStem(benchmark::State& state, bool bServed, const char* pszFigure,
                    const char* pszCountFigure)
{
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        auto spent = [&start]
        { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        CStemFolder crowded(bServed);
        std::vector<double> first, last, fresh, ratios;
        std::string strError;
        double dTime = 0;
        while (strError.empty() && crowded.Count() < STEM_CREATES - STEM_SPAN &&
               spent() < STEM_BUDGET_SECONDS)
        {
            strError = crowded.Create(&dTime);
            if (strError.empty() && first.size() < STEM_SPAN)
                first.push_back(dTime);
        }
        bool bCutShort = crowded.Count() < STEM_CREATES - STEM_SPAN;
        CStemFolder beside(bServed);
        for (size_t i = 0; strError.empty() && i < STEM_SPAN; i++)
        {
            if (spent() > 2 * STEM_BUDGET_SECONDS)
            {
                bCutShort = true;
                break;
            }
            double dCrowded = 0, dFresh = 0;
            // Which goes first alternates: neither side always follows the other.
            strError = (i % 2) ? beside.Create(&dFresh) : crowded.Create(&dCrowded);
            if (strError.empty())
                strError = (i % 2) ? crowded.Create(&dCrowded) : beside.Create(&dFresh);
            if (strError.empty())
            {
                last.push_back(dCrowded);
                fresh.push_back(dFresh);
                ratios.push_back(dCrowded / dFresh);
            }
        }
        if (strError.empty() && ratios.size() < 10)
            strError = "only " + std::to_string(ratios.size()) + " pairs within the time allowed";
        if (!strError.empty())
        {
            state.SkipWithError(strError.c_str());
            break;
        }
        double dLow, dHigh, dIgnored;
        double dRatio = bench::MedianWithInterval(ratios, &dLow, &dHigh);
        if (bCutShort)
            dHigh = 1e300;
        std::fprintf(stderr,
                     "%s: %zu creates in %.1f s; first %zu %.1f us, last %zu %.1f us, beside "
                     "them %zu in a fresh folder %.1f us\n",
                     pszFigure, crowded.Count(), spent(), first.size(),
                     bench::MedianWithInterval(first, &dIgnored, &dIgnored) / 1e3, last.size(),
                     bench::MedianWithInterval(last, &dIgnored, &dIgnored) / 1e3, fresh.size(),
                     bench::MedianWithInterval(fresh, &dIgnored, &dIgnored) / 1e3);
        bench::GOAL goal;
        if (!bench::LookUpGoal(pszFigure, &goal) || !bench::LookUpGoal(pszCountFigure, &goal))
        {
            state.SkipWithError("the figure has no goal in bench/figures");
            break;
        }
        bench::PrintFigure(pszFigure, dRatio, dLow, dHigh, ratios.size());
        state.counters[pszFigure] = dRatio;
        bench::ReportExact(state, pszCountFigure, (double) crowded.Count());
    }
}

void BM_Stem_Served(benchmark::State& state)
{
    MeasureOneStem(state, true, "stem_10000_served_last_vs_first", "stem_10000_served_creates");
}

void BM_Stem_Ordinary(benchmark::State& state)
{
    MeasureOneStem(state, false, "stem_10000_ordinary_last_vs_first",
                   "stem_10000_ordinary_creates");
}

} // namespace

QUILL_MEASUREMENT(BM_Quillbox_Attributes);
QUILL_MEASUREMENT(BM_Quillbox_List);
QUILL_MEASUREMENT(BM_Quillbox_CreateSmallFiles);
// Last: they leave their files behind.
QUILL_MEASUREMENT(BM_Stem_Served);
QUILL_MEASUREMENT(BM_Stem_Ordinary);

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
