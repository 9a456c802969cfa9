// Listing a served folder through FindFirstFileW and FindNextFileW: the scripted client answers
// from a table of n entries in batches as large as the driver asks for. Folders of 1,000, 10,000
// and 100,000 entries are listed in alternating slices; time per entry must stay flat, and a
// listing of 10,000 or 100,000 entries must take exactly 101 or 1,001 FSCMD_FIND commands.
#include "BenchSupport.h"
#include "Paired.h"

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

const size_t g_anSizes[] = {1000, 10000, 100000};

// The client's side of one folder: a prepared table of which the first Use(n) entries are the
// folder's, one search at a time.
class CServedFolder
{
public:
    explicit CServedFolder(size_t nEntries) : m_entries(nEntries), m_nUsed(nEntries)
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
        size_t nCount = std::min<size_t>(m_nUsed - m_nNext, block.Find.dwBatchLimit);
        if (nCount == 0)
            return FSSTATUS_NOMOREFILES;
        std::memcpy(block.Find.Entries, &m_entries[m_nNext], nCount * sizeof(FSINFO));
        block.Find.dwEntryCount = (DWORD) nCount;
        m_nNext += nCount;
        return 0;
    }

    size_t FindCommands() const { return m_nFindCommands; }
    // Between listings only.
    void Use(size_t nEntries) { m_nUsed = nEntries; }

private:
    std::vector<FSINFO> m_entries;
    size_t m_nUsed;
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
    bench::CBenchMachine machine;
    if (!machine.Ready())
    {
        state.SkipWithError(machine.Failure().c_str());
        return;
    }
    const size_t nSizes = sizeof(g_anSizes) / sizeof(g_anSizes[0]);
    CServedFolder folder(g_anSizes[nSizes - 1]);
    machine.M().InstallVxD(&QUILLDRV_DDB);
    // Declared after the machine, so it stops (unregisters) before the machine goes.
    std::unique_ptr<ScriptedClient> pClient(new ScriptedClient(u"C:\\DOCS"));
    pClient->SetKeepLog(false);
    pClient->SetAnswerer([&](FSCOMMAND& block) { return folder.Answer(block); });
    if (pClient->Start() != 0)
    {
        state.SkipWithError("the client could not register C:\\DOCS");
        return;
    }

    // The FIND commands of each size's last listing.
    std::vector<size_t> commands(nSizes);
    std::vector<bench::SIDE> sides(nSizes);
    for (size_t i = 0; i < nSizes; i++)
    {
        const size_t nEntries = g_anSizes[i];
        sides[i].strName = "list_" + std::to_string(nEntries);
        // The largest folder's slice is one listing of it (about a third of a second); the
        // others' are shorter, so that a round leaves room in the budget for more rounds.
        sides[i].dSliceSeconds = 0.1;
        sides[i].enter = [&folder, nEntries]
        {
            folder.Use(nEntries);
            return std::string();
        };
        sides[i].op = [&folder, &commands, i, nEntries]
        {
            size_t nBefore = folder.FindCommands();
            bool bListed = ListFolder() == (long) nEntries;
            commands[i] = folder.FindCommands() - nBefore;
            return bListed;
        };
    }
    auto perEntryRatio = [](const char* pszName, size_t a)
    {
        return bench::FIGURE{pszName, [a](const std::vector<bench::SLICE>& s) {
                                 return (s[a].dNsPerOp / (double) g_anSizes[a]) /
                                        (s[0].dNsPerOp / (double) g_anSizes[0]);
                             }};
    };
    bench::MEASURE_OPTIONS options;
    options.dBudgetSeconds = 15;
    bench::MeasurePaired(
        state, sides,
        {perEntryRatio("find_per_entry_10000_vs_1000", 1),
         perEntryRatio("find_per_entry_100000_vs_1000", 2),
         bench::NanosecondsOf("find_per_entry_1000_ns", 0, (double) g_anSizes[0]),
         bench::CountOf("find_10000_commands", [&] { return (double) commands[1]; }),
         bench::CountOf("find_100000_commands", [&] { return (double) commands[2]; })},
        options);
}

} // namespace

QUILL_MEASUREMENT(BM_ListServedFolder);
