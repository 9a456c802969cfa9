// Listing a served folder through FindFirstFileW and FindNextFileW: the client answers from a
// table of n entries in batches as large as the driver asks for. Every iteration lists 10,000
// entries (the folder of 1,000 ten times over), so equal times mean time per entry is flat; each
// listing of the 10,000-entry folder must take exactly 101 FSCMD_FIND commands.
#include "BenchSupport.h"

#include "driver/QuillDevice.h"
#include "tests/support/ScriptedClient.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr size_t ENTRIES_PER_ITERATION = 10000;

// The client's side of one folder of n entries: a prepared table, one search at a time.
class CServedFolder
{
public:
    explicit CServedFolder(size_t nEntries) : m_entries(nEntries)
    {
        for (size_t i = 0; i < nEntries; i++)
        {
            FSINFO& info = m_entries[i];
            std::memset(&info, 0, sizeof(info));
            char sz[32];
            std::snprintf(sz, sizeof(sz), "Document %05u.txt", (unsigned) i);
            for (size_t c = 0; sz[c]; c++)
                info.wszLongName[c] = (WCHAR) sz[c];
            std::snprintf(sz, sizeof(sz), "DOC%05u.TXT", (unsigned) i);
            for (size_t c = 0; sz[c]; c++)
                info.wszShortName[c] = (WCHAR) sz[c];
            info.dwAttributes = 0x20;
            info.dwSizeLow = (DWORD) i;
        }
    }

    DWORD Answer(FSCOMMAND& block)
    {
        if (block.Header.dwCommand == FSCMD_FINDCLOSE)
            return 0;
        if (block.Header.dwCommand != FSCMD_FIND)
            return 5;
        m_nFindCommands++;
        if (block.Find.wFirstRequest)
        {
            m_nNext = 0;
            m_dwSearch++;
        }
        else if (block.Find.dwStateHandle != m_dwSearch)
            return 6;
        block.Find.dwStateHandle = m_dwSearch;
        size_t nCount = std::min<size_t>(m_entries.size() - m_nNext, block.Find.dwBatchLimit);
        if (nCount == 0)
            return FSSTATUS_NOMOREFILES;
        std::memcpy(block.Find.Entries, &m_entries[m_nNext], nCount * sizeof(FSINFO));
        block.Find.dwEntryCount = (DWORD) nCount;
        m_nNext += nCount;
        return 0;
    }

    size_t FindCommands() const { return m_nFindCommands; }

private:
    std::vector<FSINFO> m_entries;
    size_t m_nNext = 0;
    DWORD m_dwSearch = 0;
    std::atomic<size_t> m_nFindCommands{0};
};

// Lists C:\DOCS once; the number of entries found, or -1 when the listing failed.
long ListFolder()
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(u"C:\\DOCS\\*", &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return -1;
    long nFound = 1;
    while (FindNextFileW(hFind, &data))
        nFound++;
    bool bEnded = GetLastError() == ERROR_NO_MORE_FILES;
    bool bClosed = FindClose(hFind) != FALSE;
    return bEnded && bClosed ? nFound : -1;
}

void BM_ListServedFolder(benchmark::State& state)
{
    const size_t nEntries = (size_t) state.range(0);
    bench::CBenchMachine machine;
    if (!machine.Ready())
    {
        state.SkipWithError(machine.Failure().c_str());
        return;
    }
    CServedFolder folder(nEntries);
    // Declared after the machine, so it stops (unregisters) before the machine goes.
    machine.M().InstallVxD(&QUILLDRV_DDB);
    std::unique_ptr<ScriptedClient> pClient(new ScriptedClient(u"C:\\DOCS"));
    pClient->SetKeepLog(false);
    pClient->SetAnswerer([&](FSCOMMAND& block) { return folder.Answer(block); });
    if (pClient->Start() != 0)
    {
        state.SkipWithError("the client could not register C:\\DOCS");
        return;
    }

    const size_t nListings = ENTRIES_PER_ITERATION / nEntries;
    size_t nCommandsPerListing = 0;
    for (auto _ : state)
    {
        for (size_t i = 0; i < nListings; i++)
        {
            size_t nBefore = folder.FindCommands();
            if (ListFolder() != (long) nEntries)
            {
                state.SkipWithError("the listing did not return every entry");
                return;
            }
            nCommandsPerListing = folder.FindCommands() - nBefore;
        }
    }
    state.SetItemsProcessed((int64_t) state.iterations() * ENTRIES_PER_ITERATION);
    state.counters["find_commands"] = (double) nCommandsPerListing;
    // Seconds per entry, scaled to nanoseconds.
    state.counters["ns_per_entry"] = benchmark::Counter(
        ENTRIES_PER_ITERATION * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_ListServedFolder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
