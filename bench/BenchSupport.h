// What benchmarks share: a booted machine with drive C: on a fresh temporary folder holding the
// files requests are measured on, and the bodies of the measured requests, so that a later
// benchmark runs the very same body with a hook (or the driver) installed and the two figures
// compare like with like.
#pragma once
#include "win32/win32.h"

#include "machine/machine.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

// Stat-like: one GetFileAttributesW per iteration (one FILEATTRIB request).
void RunStatRequest(benchmark::State& state, const WCHAR* pszPath);
// Read-like: CreateFileW, ReadFile of READ_SIZE bytes and CloseHandle per iteration (OPEN, READ
// and CLOSE requests).
void RunReadRequest(benchmark::State& state, const WCHAR* pszPath);

// A hook that passes every request on unchanged: the cost of one more link in the chain.
class CPassThroughHook
{
public:
    CPassThroughHook();
    ~CPassThroughHook();
    CPassThroughHook(const CPassThroughHook&) = delete;
    CPassThroughHook& operator=(const CPassThroughHook&) = delete;
};

} // namespace bench
