// Data throughput on a served open file: a program's reads and writes of C:\DOCS\DATA.TXT go
// through the IFS manager, the hook and the driver, which transfers at ring 0 on the real file the
// client named. The reference is the same transfers as ring-0 I/O on that real file with no driver
// loaded. Two patterns: 1 MiB requests in sequence over a 16 MiB file, and 4 KiB requests at
// random places, each request carrying its position as IFS requests do.
#include "BenchSupport.h"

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
// Requests of one iteration of the random benchmarks.
constexpr size_t RANDOM_PER_ITERATION = 64;

const WCHAR* const SERVED_PATH = u"C:\\DOCS\\DATA.TXT";
const char* const REAL_PATH_ANSI = "C:\\BENCH\\DATA.BIN";
const WCHAR* const REAL_PATH = u"C:\\BENCH\\DATA.BIN";

struct DATA_PATTERN
{
    bool bWrite;
    bool bRandom;
};

DWORD ChunkOf(const DATA_PATTERN& pattern)
{
    return pattern.bRandom ? RANDOM_CHUNK : SEQUENTIAL_CHUNK;
}
size_t RequestsPerIteration(const DATA_PATTERN& pattern)
{
    return pattern.bRandom ? RANDOM_PER_ITERATION : FILE_SIZE / SEQUENTIAL_CHUNK;
}

// The positions of the requests, the same for both sides of a figure: in order for the sequential
// pattern, chunk-aligned and spread over the file for the random one.
std::vector<DWORD> Positions(const DATA_PATTERN& pattern)
{
    std::vector<DWORD> positions;
    if (!pattern.bRandom)
    {
        for (DWORD dwPos = 0; dwPos < FILE_SIZE; dwPos += SEQUENTIAL_CHUNK)
            positions.push_back(dwPos);
        return positions;
    }
    DWORD dwSeed = 12345;
    positions.resize(RANDOM_PER_ITERATION * 16);
    for (DWORD& dwPos : positions)
    {
        dwSeed = dwSeed * 1103515245u + 12345u;
        dwPos = ((dwSeed >> 8) % (FILE_SIZE / RANDOM_CHUNK)) * RANDOM_CHUNK;
    }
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

void Finish(benchmark::State& state, const DATA_PATTERN& pattern, bool bFailed)
{
    if (bFailed)
        state.SkipWithError("a transfer failed or moved fewer bytes than asked");
    state.SetBytesProcessed((int64_t) state.iterations() * RequestsPerIteration(pattern) *
                            ChunkOf(pattern));
}

// The reference: ring-0 I/O on the real file, nothing hooked.
void RunDirect(benchmark::State& state, DATA_PATTERN pattern)
{
    bench::CBenchMachine machine;
    DWORD hFile = 0;
    if (!machine.Ready() || !MakeRealFile(&hFile))
    {
        state.SkipWithError("the real file could not be made");
        return;
    }
    std::vector<char> buffer(SEQUENTIAL_CHUNK, 'w');
    std::vector<DWORD> positions = Positions(pattern);
    const DWORD dwChunk = ChunkOf(pattern);
    const size_t nRequests = RequestsPerIteration(pattern);
    size_t nNext = 0;
    bool bFailed = false;
    RING0_FILEIO args = {};
    for (auto _ : state)
    {
        for (size_t i = 0; i < nRequests; i++)
        {
            args.r0_func = pattern.bWrite ? R0_WRITEFILE : R0_READFILE;
            args.r0_handle = hFile;
            args.r0_buffer = buffer.data();
            args.r0_position = positions[nNext++ % positions.size()];
            args.r0_count = dwChunk;
            bFailed |= IFSMgr_Ring0_FileIO(&args) != 0 || args.r0_count != dwChunk;
        }
    }
    CloseRealFile(hFile);
    Finish(state, pattern, bFailed);
}

// The served path: the program's handle of C:\DOCS\DATA.TXT, opened through the IFS manager, and
// one read or write request per transfer down the hook chain, as the manager hands them to file
// systems (the handle, the position, the count, the buffer).
void RunServed(benchmark::State& state, DATA_PATTERN pattern)
{
    bench::CBenchMachine machine;
    DWORD hFile = 0;
    if (!machine.Ready() || !MakeRealFile(&hFile))
    {
        state.SkipWithError("the real file could not be made");
        return;
    }
    CloseRealFile(hFile);

    machine.M().InstallVxD(&QUILLDRV_DDB);
    std::unique_ptr<ScriptedClient> pClient(new ScriptedClient(u"C:\\DOCS"));
    pClient->SetKeepLog(false);
    pClient->SetAnswerer(ServeDataFile);
    if (pClient->Start() != 0)
    {
        state.SkipWithError("the client could not register C:\\DOCS");
        return;
    }

    machine::IfsManager& ifs = machine.M().Ifs();
    WORD wSfn = 0;
    BYTE bTaken = 0;
    machine::SftInfo sft;
    if (ifs.Open(SERVED_PATH, ACCESS_READWRITE | SHARE_DENYNONE, ACTION_OPENEXISTING, 0, &wSfn,
                 &bTaken) != 0 ||
        !ifs.QuerySft(wSfn, &sft) || sft.answeredByFsd)
    {
        state.SkipWithError("the file was not opened through the driver");
        return;
    }

    std::vector<char> buffer(SEQUENTIAL_CHUNK, 'w');
    std::vector<DWORD> positions = Positions(pattern);
    const DWORD dwChunk = ChunkOf(pattern);
    const size_t nRequests = RequestsPerIteration(pattern);
    const int nFunction = pattern.bWrite ? IFSFN_WRITE : IFSFN_READ;
    size_t nNext = 0;
    bool bFailed = false;
    ioreq ir;
    for (auto _ : state)
    {
        for (size_t i = 0; i < nRequests; i++)
        {
            std::memset(&ir, 0, sizeof(ir));
            ir.ir_fh = sft.fh;
            ir.ir_sfn = wSfn;
            ir.ir_pos = positions[nNext++ % positions.size()];
            ir.ir_length = dwChunk;
            ir.ir_data = buffer.data();
            bFailed |= ifs.Submit(nFunction, sft.drive, IFS_RESFLAG_LOCAL, &ir) != 0 ||
                       ir.ir_length != dwChunk;
        }
    }
    bFailed |= ifs.Close(wSfn) != 0;
    Finish(state, pattern, bFailed);
}

void BM_Data_SequentialRead_Direct(benchmark::State& state)
{
    RunDirect(state, {false, false});
}
void BM_Data_SequentialRead_Served(benchmark::State& state)
{
    RunServed(state, {false, false});
}
void BM_Data_SequentialWrite_Direct(benchmark::State& state)
{
    RunDirect(state, {true, false});
}
void BM_Data_SequentialWrite_Served(benchmark::State& state)
{
    RunServed(state, {true, false});
}
void BM_Data_RandomRead_Direct(benchmark::State& state)
{
    RunDirect(state, {false, true});
}
void BM_Data_RandomRead_Served(benchmark::State& state)
{
    RunServed(state, {false, true});
}
void BM_Data_RandomWrite_Direct(benchmark::State& state)
{
    RunDirect(state, {true, true});
}
void BM_Data_RandomWrite_Served(benchmark::State& state)
{
    RunServed(state, {true, true});
}

} // namespace

BENCHMARK(BM_Data_SequentialRead_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Data_SequentialRead_Served)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Data_SequentialWrite_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Data_SequentialWrite_Served)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Data_RandomRead_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Data_RandomRead_Served)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Data_RandomWrite_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Data_RandomWrite_Served)->Unit(benchmark::kMicrosecond)->UseRealTime();
