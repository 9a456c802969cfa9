// What a hook costs the requests it does not serve: requests outside every monitored folder with
// no hook, with one hook that only passes requests on (the cost of a link in the chain), and with
// the driver's hook (the driver loaded, C:\DOCS registered), in alternating slices on one machine.
// Three request bodies: stat-like, open + 4 KiB read + close, and 4 KiB reads at random places on
// an ordinary open file (handle-based requests, each looked up among the driver's handles).
#include "BenchSupport.h"
#include "Paired.h"

#include "driver/QuillDevice.h"
#include "driver/w32io.h"
#include "tests/support/ScriptedClient.h"

#include <functional>
#include <memory>

namespace
{

constexpr DWORD HANDLE_FILE_SIZE = 1u << 20;
constexpr DWORD HANDLE_CHUNK = 4u << 10;
const WCHAR* const HANDLE_FILE = u"C:\\BENCH\\HANDLE.BIN";

enum HOOK_STATE
{
    NO_HOOK,
    EMPTY_HOOK,
    DRIVER_HOOK,
};

// The machine and whichever hook a side wants. The driver's hook is there exactly while its
// client has C:\DOCS registered; stopping the client takes it out.
class CHookStates
{
public:
    // The machine, with the driver installed; false when it could not be set up.
    bool Ready(benchmark::State& state)
    {
        if (!m_machine.Ready())
        {
            state.SkipWithError(m_machine.Failure().c_str());
            return false;
        }
        m_machine.M().InstallVxD(&QUILLDRV_DDB);
        return true;
    }

    std::string Enter(HOOK_STATE state)
    {
        if (state != EMPTY_HOOK)
            m_pEmptyHook.reset();
        if (state != DRIVER_HOOK && m_pClient)
        {
            m_pClient->Stop();
            m_pClient.reset();
        }
        if (state == EMPTY_HOOK && !m_pEmptyHook)
            m_pEmptyHook = std::make_unique<bench::CPassThroughHook>();
        if (state == DRIVER_HOOK && !m_pClient)
        {
            m_pClient = std::make_unique<ScriptedClient>(u"C:\\DOCS");
            m_pClient->SetKeepLog(false);
            if (m_pClient->Start() != 0)
                return "the client could not register C:\\DOCS";
        }
        if ((state == DRIVER_HOOK) != (g_W32IO.IsHookInstalled() != FALSE))
            return "the driver's hook is not in the state the side measures";
        return std::string();
    }

    // A request outside the folder that reached the client would make the figure another one.
    bool ClientSawNothing() const { return !m_pClient || m_pClient->CommandCount() == 0; }

    ~CHookStates()
    {
        // Before the machine goes.
        m_pEmptyHook.reset();
        if (m_pClient)
            m_pClient->Stop();
        m_pClient.reset();
    }

private:
    bench::CBenchMachine m_machine;
    std::unique_ptr<ScriptedClient> m_pClient;
    std::unique_ptr<bench::CPassThroughHook> m_pEmptyHook;
};

// Runs the body in the three hook states and reports the two ratios against no hook, and the
// body's time with no hook (the baseline the ratios scale).
void MeasureHooks(benchmark::State& state, CHookStates& states, std::function<bool()> body,
                  const char* pszEmptyRatio, const char* pszDriverRatio, const char* pszBaseline)
{
    const HOOK_STATE aStates[] = {NO_HOOK, EMPTY_HOOK, DRIVER_HOOK};
    const char* const apszNames[] = {"no_hook", "empty_hook", "driver_hook"};
    std::vector<bench::SIDE> sides(3);
    for (size_t i = 0; i < 3; i++)
    {
        HOOK_STATE hookState = aStates[i];
        sides[i].strName = apszNames[i];
        sides[i].enter = [&states, hookState] { return states.Enter(hookState); };
        sides[i].op = [&states, body] { return body() && states.ClientSawNothing(); };
    }
    bench::MeasurePaired(state, sides,
                         {bench::RatioOf(pszDriverRatio, 2, 0), bench::RatioOf(pszEmptyRatio, 1, 0),
                          bench::MicrosecondsOf(pszBaseline, 0)});
}

void BM_Hook_Stat(benchmark::State& state)
{
    CHookStates states;
    if (!states.Ready(state))
        return;
    MeasureHooks(
        state, states, [] { return bench::StatOnce(bench::CBenchMachine::StatPath()); },
        "hook_empty_stat_ratio", "hook_driver_stat_ratio", "ifs_stat_us");
}

void BM_Hook_OpenReadClose(benchmark::State& state)
{
    CHookStates states;
    if (!states.Ready(state))
        return;
    MeasureHooks(
        state, states, [] { return bench::OpenReadCloseOnce(bench::CBenchMachine::ReadPath()); },
        "hook_empty_open_read_close_ratio", "hook_driver_open_read_close_ratio",
        "ifs_open_read_close_us");
}

void BM_Hook_HandleRead4k(benchmark::State& state)
{
    CHookStates states;
    if (!states.Ready(state))
        return;
    std::vector<char> data(HANDLE_FILE_SIZE, 'h');
    HANDLE h = CreateFileW(HANDLE_FILE, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD dwWritten = 0;
    bool bMade = h != INVALID_HANDLE_VALUE &&
                 WriteFile(h, data.data(), HANDLE_FILE_SIZE, &dwWritten, nullptr) &&
                 dwWritten == HANDLE_FILE_SIZE;
    if (h != INVALID_HANDLE_VALUE)
        bMade = CloseHandle(h) && bMade;
    // Declared after the machine, so it is closed before the machine goes.
    bench::CIfsFile file;
    std::string strError = bMade ? file.Open(HANDLE_FILE) : "cannot make the file of the reads";
    if (!strError.empty())
    {
        state.SkipWithError(strError.c_str());
        return;
    }
    std::vector<DWORD> positions = bench::RandomPositions(HANDLE_FILE_SIZE, HANDLE_CHUNK, 1024);
    size_t nNext = 0;
    MeasureHooks(
        state, states,
        [&]
        {
            DWORD dwPosition = positions[nNext++ % positions.size()];
            return file.Transfer(false, dwPosition, data.data(), HANDLE_CHUNK);
        },
        "hook_empty_read4k_ratio", "hook_driver_read4k_ratio", "ifs_read4k_us");
}

} // namespace

QUILL_MEASUREMENT(BM_Hook_Stat);
QUILL_MEASUREMENT(BM_Hook_OpenReadClose);
QUILL_MEASUREMENT(BM_Hook_HandleRead4k);
