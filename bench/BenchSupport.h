// What benchmarks share: a booted machine with drive C: on a fresh temporary folder holding the
// files requests are measured on, and the bodies of the measured requests, so that a later
// benchmark runs the very same body with a hook (or the driver) installed and the two figures
// compare like with like.
#pragma once
#include "win32/win32.h"

#include "machine/ifsmgr.h"
#include "machine/machine.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace bench
{

// The size of the file a read-like request reads.
constexpr DWORD READ_SIZE = 4096;

class CBenchMachine
{
public:
    // Boots the machine, makes C:\BENCH\STAT.TXT and the READ_SIZE-byte C:\BENCH\READ.BIN, and
    // binds the calling thread to a process of its own.
    CBenchMachine();
    ~CBenchMachine();
    CBenchMachine(const CBenchMachine&) = delete;
    CBenchMachine& operator=(const CBenchMachine&) = delete;

    machine::Machine& M() { return *m_pMachine; }
    bool Ready() const { return m_bReady; }
    // Why it is not ready, for SkipWithError.
    const std::string& Failure() const { return m_strFailure; }

    static const WCHAR* StatPath() { return u"C:\\BENCH\\STAT.TXT"; }
    static const WCHAR* ReadPath() { return u"C:\\BENCH\\READ.BIN"; }

private:
    std::string m_strHostFolder;
    std::unique_ptr<machine::Machine> m_pMachine;
    bool m_bReady = false;
    std::string m_strFailure;
};

// Stat-like: one GetFileAttributesW (one FILEATTRIB request); false when it failed.
bool StatOnce(const WCHAR* pszPath);
// Read-like: CreateFileW, ReadFile of READ_SIZE bytes and CloseHandle (OPEN, READ and CLOSE
// requests); false when one failed or read less.
bool OpenReadCloseOnce(const WCHAR* pszPath);

// A program's handle of a file opened through the IFS manager, whoever answered it, and its
// transfers as the manager hands them to file systems: one READ or WRITE request down the hook
// chain carrying the handle, the position, the count and the buffer.
class CIfsFile
{
public:
    CIfsFile() = default;
    ~CIfsFile();
    CIfsFile(const CIfsFile&) = delete;
    CIfsFile& operator=(const CIfsFile&) = delete;

    // Opens for reading and writing, sharing everything. Empty, or why it failed.
    std::string Open(const WCHAR* pszPath);
    bool IsOpen() const { return m_bOpen; }
    // Whether the local FSD answered the open (the hook passed it on).
    bool AnsweredByFsd() const { return m_sft.answeredByFsd; }
    // One request; false unless all dwCount bytes moved.
    bool Transfer(bool bWrite, DWORD dwPosition, void* pBuffer, DWORD dwCount);
    int Close();

private:
    WORD m_wSfn = 0;
    machine::SftInfo m_sft;
    bool m_bOpen = false;
};

// Positions for random transfers of a chunk within a file: chunk-aligned and spread over it,
// the same sequence for every side of a figure (each side keeps its own cursor).
std::vector<DWORD> RandomPositions(DWORD dwFileSize, DWORD dwChunk, size_t nCount);

// A hook that passes every request on unchanged: the cost of one more link in the chain.
class CPassThroughHook
{
public:
    CPassThroughHook();
    ~CPassThroughHook();
    CPassThroughHook(const CPassThroughHook&) = delete;
    CPassThroughHook& operator=(const CPassThroughHook&) = delete;
};

// Puts the calling thread on one processor and the given threads together on another, for as long
// as the object lives; then every thread may run where it could before. Two answerers of the
// same program's requests compared side by side answer from the same distance: a virtual
// machine's processors may lie far apart (on this machine a cache line's round trip between two
// of them takes from 0.1 to 0.8 us), and where the scheduler happened to put each answering thread
// was otherwise most of the difference between them. The processors are the first two the calling
// thread may use, or those QUILL_BENCH_PLACE names ("A,B": the caller on A, the others on B).
class CPlacement
{
public:
    explicit CPlacement(const std::vector<pthread_t>& others);
    ~CPlacement();
    CPlacement(const CPlacement&) = delete;
    CPlacement& operator=(const CPlacement&) = delete;

    // Empty, or why the threads could not be placed (they then run where they did).
    const std::string& Failure() const { return m_strFailure; }
    // The two processors, for the benchmark's output.
    std::string Where() const;

private:
    // Every thread placed so far may run where it could before.
    void Restore();

    struct PLACED
    {
        pthread_t thread;
        cpu_set_t before;
    };
    std::vector<PLACED> m_placed;
    int m_nOwn = -1, m_nOthers = -1;
    std::string m_strFailure;
};

} // namespace bench
