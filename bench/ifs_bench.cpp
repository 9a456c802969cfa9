// The cost of one request through the IFS manager to the local FSD: stat-like and read-like,
// with no hook installed (the baseline a hook's pass-through overhead is measured against) and
// with one hook that only passes requests on (the cost of a link in the chain).
#include "BenchSupport.h"

#include <memory>

namespace
{

enum HookSetup
{
    NO_HOOK,
    EMPTY_HOOK,
};

template <void (*Body)(benchmark::State&, const WCHAR*)>
void Measure(benchmark::State& state, const WCHAR* pszPath, HookSetup hook)
{
    bench::CBenchMachine machine;
    if (!machine.Ready())
    {
        state.SkipWithError(machine.Failure().c_str());
        return;
    }
    std::unique_ptr<bench::CPassThroughHook> pHook;
    if (hook == EMPTY_HOOK)
        pHook = std::make_unique<bench::CPassThroughHook>();
    Body(state, pszPath);
}

void BM_StatRequest_NoHook(benchmark::State& state)
{
    Measure<bench::RunStatRequest>(state, bench::CBenchMachine::StatPath(), NO_HOOK);
}
void BM_StatRequest_EmptyHook(benchmark::State& state)
{
    Measure<bench::RunStatRequest>(state, bench::CBenchMachine::StatPath(), EMPTY_HOOK);
}
void BM_ReadRequest_NoHook(benchmark::State& state)
{
    Measure<bench::RunReadRequest>(state, bench::CBenchMachine::ReadPath(), NO_HOOK);
}
void BM_ReadRequest_EmptyHook(benchmark::State& state)
{
    Measure<bench::RunReadRequest>(state, bench::CBenchMachine::ReadPath(), EMPTY_HOOK);
}

} // namespace

BENCHMARK(BM_StatRequest_NoHook);
BENCHMARK(BM_StatRequest_EmptyHook);
BENCHMARK(BM_ReadRequest_NoHook);
BENCHMARK(BM_ReadRequest_EmptyHook);
