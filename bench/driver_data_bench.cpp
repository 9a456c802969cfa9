// Data throughput on a served open file: a program's reads and writes of C:\DOCS\DATA.TXT go
// through the IFS manager, the hook and the driver, which transfers at ring 0 on the real file the
// client named. Two references, in alternating slices on the same machine and the same real file:
// the same program on that file opened as an ordinary file of the drive (the IFS manager, the
// driver's hook passing it on, the local FSD), and ring-0 I/O on it. Two patterns: 1 MiB requests
// in sequence over a 16 MiB file, and 4 KiB requests at random places, each request carrying its
// position as IFS requests do.
#include "BenchSupport.h"
#include "Paired.h"

#include "driver/QuillDevice.h"
#include "machine/ifsmgr.h"
#include "tests/support/ScriptedClient.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr DWORD FILE_SIZE = 16u << 20;
constexpr DWORD SEQUENTIAL_CHUNK = 1u << 20;
constexpr DWORD RANDOM_CHUNK = 4u << 10;

const WCHAR* const SERVED_PATH = u"C:\\DOCS\\DATA.TXT";
const char* const REAL_PATH_ANSI = "C:\\BENCH\\DATA.BIN";
const WCHAR* const REAL_PATH = u"C:\\BENCH\\DATA.BIN";

struct DATA_PATTERN
{
    bool bWrite;
    bool bRandom;
    // Figures: served against the ordinary file, served against ring-0 I/O.
    const char* pszVsOrdinary;
    const char* pszVsDirect;
};

DWORD ChunkOf(const DATA_PATTERN& pattern)
{
    return pattern.bRandom ? RANDOM_CHUNK : SEQUENTIAL_CHUNK;
}

// The positions of the requests, the same for every side of a figure: in order for the
// sequential pattern, chunk-aligned and spread over the file for the random one.
std::vector<DWORD> Positions(const DATA_PATTERN& pattern)
{
    if (pattern.bRandom)
        return bench::RandomPositions(FILE_SIZE, RANDOM_CHUNK, 1024);
    std::vector<DWORD> positions;
    for (DWORD dwPos = 0; dwPos < FILE_SIZE; dwPos += SEQUENTIAL_CHUNK)
        positions.push_back(dwPos);
    return positions;
}

// Makes the real file at its full size; its ring-0 handle comes back open.
bool MakeRealFile(DWORD* phFile)
{
    RING0_FILEIO open = {};
    open.r0_func = R0_OPENCREATFILE;
    open.r0_path = REAL_PATH_ANSI;
    open.r0_mode = ACCESS_READWRITE | SHARE_DENYNONE;
    open.r0_action = ACTION_CREATEALWAYS;
    if (IFSMgr_Ring0_FileIO(&open) != 0 || open.r0_handle == 0)
        return false;
    std::vector<char> data(FILE_SIZE, 'd');
    RING0_FILEIO write = {};
    write.r0_func = R0_WRITEFILE;
    write.r0_handle = open.r0_handle;
    write.r0_buffer = data.data();
    write.r0_count = FILE_SIZE;
    if (IFSMgr_Ring0_FileIO(&write) != 0 || write.r0_count != FILE_SIZE)
        return false;
    *phFile = open.r0_handle;
    return true;
}

void CloseRealFile(DWORD hFile)
{
    RING0_FILEIO close = {};
    close.r0_func = R0_CLOSEFILE;
    close.r0_handle = hFile;
    IFSMgr_Ring0_FileIO(&close);
}

// The client's side: one item, DATA.TXT, whose real file is C:\BENCH\DATA.BIN.
DWORD ServeDataFile(FSCOMMAND& block)
{
    switch (block.Header.dwCommand)
    {
    case FSCMD_GETINFO:
        block.Info.Info.dwAttributes = 0x20;
        block.Info.Info.dwSizeLow = FILE_SIZE;
        return 0;
    case FSCMD_OPENFILE:
        std::memcpy(block.Open.wszRealPath, REAL_PATH,
                    (std::char_traits<char16_t>::length(REAL_PATH) + 1) * sizeof(WCHAR));
        block.Open.dwStateHandle = 1;
        return 0;
    case FSCMD_CLOSE:
        return 0;
    default:
        return 5;
    }
}

// Served, ordinary and ring-0 transfers of the pattern, each side with its own position cursor.
void Measure(benchmark::State& state, DATA_PATTERN pattern)
{
    bench::CBenchMachine machine;
    DWORD hFile = 0;
    if (!machine.Ready() || !MakeRealFile(&hFile))
    {
        state.SkipWithError("the real file could not be made");
        return;
    }
    machine.M().InstallVxD(&QUILLDRV_DDB);
    std::unique_ptr<ScriptedClient> pClient(new ScriptedClient(u"C:\\DOCS"));
    pClient->SetKeepLog(false);
    pClient->SetAnswerer(ServeDataFile);
    // Declared after the client, so they are closed before it stops and the machine goes.
    bench::CIfsFile served, ordinary;
    std::string strError;
    if (pClient->Start() != 0)
        strError = "the client could not register C:\\DOCS";
    if (strError.empty())
        strError = served.Open(SERVED_PATH);
    if (strError.empty() && served.AnsweredByFsd())
        strError = "the served file was not opened through the driver";
    if (strError.empty())
        strError = ordinary.Open(REAL_PATH);
    if (strError.empty() && !ordinary.AnsweredByFsd())
        strError = "the ordinary file was not opened by the local FSD";
    if (!strError.empty())
    {
        CloseRealFile(hFile);
        state.SkipWithError(strError.c_str());
        return;
    }

    std::vector<char> buffer(SEQUENTIAL_CHUNK, 'w');
    const std::vector<DWORD> positions = Positions(pattern);
    const DWORD dwChunk = ChunkOf(pattern);
    size_t anNext[3] = {};
    auto next = [&](size_t nSide) { return positions[anNext[nSide]++ % positions.size()]; };
    std::vector<bench::SIDE> sides(3);
    sides[0].strName = "served";
    sides[0].op = [&] { return served.Transfer(pattern.bWrite, next(0), buffer.data(), dwChunk); };
    sides[1].strName = "ordinary";
    sides[1].op = [&]
    { return ordinary.Transfer(pattern.bWrite, next(1), buffer.data(), dwChunk); };
    sides[2].strName = "direct";
    sides[2].op = [&]
    {
        RING0_FILEIO args = {};
        args.r0_func = pattern.bWrite ? R0_WRITEFILE : R0_READFILE;
        args.r0_handle = hFile;
        args.r0_buffer = buffer.data();
        args.r0_position = next(2);
        args.r0_count = dwChunk;
        return IFSMgr_Ring0_FileIO(&args) == 0 && args.r0_count == dwChunk;
    };
    bench::MeasurePaired(state, sides,
                         {bench::ThroughputRatioOf(pattern.pszVsOrdinary, 0, 1),
                          bench::ThroughputRatioOf(pattern.pszVsDirect, 0, 2)});
    if (served.Close() != 0 || ordinary.Close() != 0)
        state.SkipWithError("closing a file failed");
    CloseRealFile(hFile);
}

void BM_Data_RandomRead4k(benchmark::State& state)
{
    Measure(state, {false, true, "data_read4k_vs_ordinary", "data_read4k_vs_direct"});
}
void BM_Data_RandomWrite4k(benchmark::State& state)
{
    Measure(state, {true, true, "data_write4k_vs_ordinary", "data_write4k_vs_direct"});
}
void BM_Data_SequentialRead1m(benchmark::State& state)
{
    Measure(state, {false, false, "data_read1m_vs_ordinary", "data_read1m_vs_direct"});
}
void BM_Data_SequentialWrite1m(benchmark::State& state)
{
    Measure(state, {true, false, "data_write1m_vs_ordinary", "data_write1m_vs_direct"});
}

} // namespace

QUILL_MEASUREMENT(BM_Data_RandomRead4k);
QUILL_MEASUREMENT(BM_Data_RandomWrite4k);
QUILL_MEASUREMENT(BM_Data_SequentialRead1m);
QUILL_MEASUREMENT(BM_Data_SequentialWrite1m);
