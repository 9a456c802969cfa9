// The shared benchmark machine and request bodies. A failed setup or request ends the benchmark
// with an error instead of measuring something else; nothing here decides what a figure means.
#include "BenchSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace bench
{

namespace
{

// Sets up what a benchmark runs against and undoes it afterwards: a booted machine on a temporary
// host folder, single requests through the Win32 calls or the IFS manager, an extra hook in the
// chain, and threads pinned to processors. The classes take their resources while being set up and
// release them in their destructors, so scope decides how long each effect lasts. Constructors
// record a failure as text instead of throwing, so the caller checks that text before measuring.
// The machine must exist before a file is opened through the manager, which is reached through the
// current machine. The hook function and its installer share one static pointer, so one installed
// hook at a time is the rule.
ppIFSFileHookFunc s_ppPrevious = nullptr;

int PassThrough(pIFSFunc pfnFSD, int fn, int drive, int resFlags, int codePage, pioreq pir)
{
    // The install call returned a pointer to the previous hook's pointer, so the next link is
    // looked up again on each request.
    return (*s_ppPrevious)(pfnFSD, fn, drive, resFlags, codePage, pir);
}

} // namespace

CBenchMachine::CBenchMachine()
{
    // mkdtemp replaces the X characters in place, hence a writable string rather than a constant.
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-bench-XXXXXX").string();
    if (!mkdtemp(&pattern[0]))
    {
        m_strFailure = "cannot make a temporary folder";
        return;
    }
    // Set only once the folder exists, because the destructor deletes whatever this names.
    m_strHostFolder = pattern;
    machine::MachineOptions options;
    options.drives['C'] = m_strHostFolder;
    m_pMachine = std::make_unique<machine::Machine>(options);
    // The Win32 calls below run on this thread, so it is bound to a process first.
    m_pMachine->BindThread(m_pMachine->CreateProcess("bench"));

    if (!CreateDirectoryW(u"C:\\BENCH", nullptr))
    {
        m_strFailure = "cannot make C:\\BENCH";
        return;
    }
    // Static storage is zeroed, so both files hold only zero bytes: 16 in one and 4096 in the
    // other.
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
    // Reached only when every step succeeded; each early return leaves this false and a reason in
    // m_strFailure.
    m_bReady = true;
}

CBenchMachine::~CBenchMachine()
{
    if (m_pMachine)
    {
        // Teardown reverses the setup: the thread leaves the machine, the machine goes, and only
        // then the folder behind its drive C:.
        m_pMachine->UnbindThread();
        m_pMachine.reset();
    }
    if (!m_strHostFolder.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_strHostFolder, ignored);
    }
}

bool StatOnce(const WCHAR* pszPath)
{
    DWORD dwAttributes = GetFileAttributesW(pszPath);
    // Keeps the compiler from discarding the result as unused.
    benchmark::DoNotOptimize(dwAttributes);
    return dwAttributes != INVALID_FILE_ATTRIBUTES;
}

bool OpenReadCloseOnce(const WCHAR* pszPath)
{
    static char buffer[READ_SIZE];
    HANDLE h =
        CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD read = 0;
    bool ok = h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, READ_SIZE, &read, nullptr) &&
              read == READ_SIZE;
    // CloseHandle stands first so that the handle is closed even after a failed or short read; a
    // failed close also makes the request count as failed.
    if (h != INVALID_HANDLE_VALUE)
        ok = CloseHandle(h) && ok;
    benchmark::DoNotOptimize(buffer);
    return ok;
}

CIfsFile::~CIfsFile()
{
    Close();
}

std::string CIfsFile::Open(const WCHAR* pszPath)
{
    machine::IfsManager& ifs = machine::Machine::Current().Ifs();
    BYTE bTaken = 0;
    if (ifs.Open(pszPath, ACCESS_READWRITE | SHARE_DENYNONE, ACTION_OPENEXISTING, 0, &m_wSfn,
                 &bTaken) != 0)
        return "the file could not be opened through the IFS manager";
    // Set before the table lookup, so that a failure there still leaves the file to be closed by
    // Close or the destructor.
    m_bOpen = true;
    if (!ifs.QuerySft(m_wSfn, &m_sft))
        return "the open file has no system file table entry";
    return std::string();
}

bool CIfsFile::Transfer(bool bWrite, DWORD dwPosition, void* pBuffer, DWORD dwCount)
{
    ioreq ir;
    std::memset(&ir, 0, sizeof(ir));
    ir.ir_fh = m_sft.fh;
    ir.ir_sfn = m_wSfn;
    ir.ir_pos = dwPosition;
    ir.ir_length = dwCount;
    ir.ir_data = pBuffer;
    // Success needs both a zero result and a length still equal to the request: 4096 asked with
    // 1000 left in ir_length is a failure.
    return machine::Machine::Current().Ifs().Submit(bWrite ? IFSFN_WRITE : IFSFN_READ, m_sft.drive,
                                                    IFS_RESFLAG_LOCAL, &ir) == 0 &&
           ir.ir_length == dwCount;
}

int CIfsFile::Close()
{
    if (!m_bOpen)
        return 0;
    // Cleared before closing, so a second call, such as the destructor's after an explicit Close,
    // returns 0 without another request.
    m_bOpen = false;
    return machine::Machine::Current().Ifs().Close(m_wSfn);
}

std::vector<DWORD> RandomPositions(DWORD dwFileSize, DWORD dwChunk, size_t nCount)
{
    std::vector<DWORD> positions(nCount);
    DWORD dwSeed = 12345;
    for (DWORD& dwPos : positions)
    {
        dwSeed = dwSeed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat quickly, so they are shifted out. The file
        // must hold at least one whole chunk, or the modulus is zero. With a 1 MiB file and
        // 4096-byte chunks there are 256 slots; the first seed is 3554416254, shifted 13884438,
        // slot 22, position 90112.
        dwPos = ((dwSeed >> 8) % (dwFileSize / dwChunk)) * dwChunk;
    }
    return positions;
}

CPassThroughHook::CPassThroughHook()
{
    s_ppPrevious = IFSMgr_InstallFileSystemApiHook(PassThrough);
}

CPassThroughHook::~CPassThroughHook()
{
    // Removed before the pointer is cleared, since PassThrough dereferences it.
    IFSMgr_RemoveFileSystemApiHook(PassThrough);
    s_ppPrevious = nullptr;
}

CPlacement::CPlacement(const std::vector<pthread_t>& others)
{
    // The first two processors this thread may use: the same pair in every run on a machine.
    cpu_set_t allowed;
    if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0)
    {
        m_strFailure = "cannot read which processors the benchmark may use";
        return;
    }
    // Fills m_nOwn first, then m_nOthers, and stops: with processors 2, 5 and 7 allowed, the pair
    // is 2 and 5.
    for (int nCpu = 0; nCpu < CPU_SETSIZE && m_nOthers < 0; nCpu++)
    {
        if (!CPU_ISSET(nCpu, &allowed))
            continue;
        (m_nOwn < 0 ? m_nOwn : m_nOthers) = nCpu;
    }
    if (const char* psz = std::getenv("QUILL_BENCH_PLACE"))
    {
        if (std::sscanf(psz, "%d,%d", &m_nOwn, &m_nOthers) != 2 || m_nOwn < 0 || m_nOthers < 0 ||
            m_nOwn >= CPU_SETSIZE || m_nOthers >= CPU_SETSIZE || !CPU_ISSET(m_nOwn, &allowed) ||
            !CPU_ISSET(m_nOthers, &allowed))
        {
            m_strFailure = std::string("QUILL_BENCH_PLACE is not two processors the benchmark may "
                                       "use (A,B): ") +
                           psz;
            return;
        }
    }
    if (m_nOthers < 0)
    {
        m_strFailure = "the benchmark may use only one processor";
        return;
    }
    std::vector<std::pair<pthread_t, int>> wanted{{pthread_self(), m_nOwn}};
    for (pthread_t thread : others)
        wanted.push_back({thread, m_nOthers});
    for (const auto& [thread, nCpu] : wanted)
    {
        PLACED placed{thread, {}};
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(nCpu, &only);
        // The old mask is saved before the new one is set, and the entry is stored only after both
        // calls succeed, so Restore touches only threads that were really moved.
        if (pthread_getaffinity_np(thread, sizeof(placed.before), &placed.before) != 0 ||
            pthread_setaffinity_np(thread, sizeof(only), &only) != 0)
        {
            m_strFailure = "cannot place a thread on processor " + std::to_string(nCpu);
            Restore();
            return;
        }
        m_placed.push_back(placed);
    }
}

CPlacement::~CPlacement()
{
    Restore();
}

void CPlacement::Restore()
{
    for (const PLACED& placed : m_placed)
        pthread_setaffinity_np(placed.thread, sizeof(placed.before), &placed.before);
    // Emptied so that the destructor does nothing more after a failed constructor has already
    // restored the threads.
    m_placed.clear();
}

std::string CPlacement::Where() const
{
    return "the program on processor " + std::to_string(m_nOwn) + ", its answerers on " +
           std::to_string(m_nOthers);
}

} // namespace bench
