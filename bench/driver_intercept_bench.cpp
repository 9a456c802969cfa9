// What the driver's hook costs the requests it does not serve: the same stat-like and read-like
// requests outside every monitored folder, with the driver loaded and one folder registered, and
// with no hook at all, measured in one program so that their repetitions interleave.
#include "BenchSupport.h"

#include "driver/QuillDevice.h"
#include "tests/support/ScriptedClient.h"

#include <memory>

namespace
{

enum HookSetup
{
    NO_HOOK,
    DRIVER_HOOK,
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
    // Declared after the machine, so it stops (unregisters) before the machine goes.
    std::unique_ptr<ScriptedClient> pClient;
    if (hook == DRIVER_HOOK)
    {
        machine.M().InstallVxD(&QUILLDRV_DDB);
        pClient.reset(new ScriptedClient(u"C:\\DOCS"));
        if (pClient->Start() != 0)
        {
            state.SkipWithError("the client could not register C:\\DOCS");
            return;
        }
    }
    Body(state, pszPath);
    if (pClient && pClient->CommandCount() != 0)
        state.SkipWithError("a request outside the folder reached the client");
}

void BM_Driver_StatRequest_NoHook(benchmark::State& state)
{
    Measure<bench::RunStatRequest>(state, bench::CBenchMachine::StatPath(), NO_HOOK);
}
void BM_Driver_StatRequest_Hooked(benchmark::State& state)
{
    Measure<bench::RunStatRequest>(state, bench::CBenchMachine::StatPath(), DRIVER_HOOK);
}
void BM_Driver_ReadRequest_NoHook(benchmark::State& state)
{
    Measure<bench::RunReadRequest>(state, bench::CBenchMachine::ReadPath(), NO_HOOK);
}
void BM_Driver_ReadRequest_Hooked(benchmark::State& state)
{
    Measure<bench::RunReadRequest>(state, bench::CBenchMachine::ReadPath(), DRIVER_HOOK);
}

} // namespace

BENCHMARK(BM_Driver_StatRequest_NoHook);
BENCHMARK(BM_Driver_StatRequest_Hooked);
BENCHMARK(BM_Driver_ReadRequest_NoHook);
BENCHMARK(BM_Driver_ReadRequest_Hooked);
