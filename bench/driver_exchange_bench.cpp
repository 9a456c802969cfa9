// The command exchange: one command answered at once by the scripted client against exactly one
// FUSE request (fstat of a file held open on libfuse's passthrough example: one GETATTR), with
// the requests of the reference counted from the example's own debug output; the sender's CPU
// time while its client takes 100 ms to answer; and, for scale, what handing a turn to another
// thread and back costs on this host at all, sleeping and spinning.
#include "FuseReference.h"
#include "Paired.h"

#include "BenchSupport.h"

#include "driver/CDriveInfo.h"
#include "driver/QuillDevice.h"
#include "driver/w32io.h"
#include "tests/support/ScriptedClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A machine with the driver and a client of C:\DOCS, and the record to send to.
class CExchangeSetup
{
public:
    explicit CExchangeSetup(benchmark::State& state)
    {
        if (!m_machine.Ready())
        {
            state.SkipWithError(m_machine.Failure().c_str());
            return;
        }
        m_machine.M().InstallVxD(&QUILLDRV_DDB);
        m_pClient.reset(new ScriptedClient(u"C:\\DOCS"));
        m_pClient->SetKeepLog(false);
        if (m_pClient->Start() != 0)
        {
            state.SkipWithError("the client could not register C:\\DOCS");
            return;
        }
        m_pInfo = g_W32IO.FindMonitoredInfoByPath(u"C:\\DOCS");
        if (!m_pInfo)
            state.SkipWithError("C:\\DOCS is not registered");
    }
    ~CExchangeSetup()
    {
        if (m_pInfo)
            m_pInfo->Release();
        m_pClient.reset();
    }
    ScriptedClient& Client() { return *m_pClient; }
    CDriveInfo* Info() { return m_pInfo; }

    bool SendOne()
    {
        CCommandFields fields;
        DWORD dwStatus = 0xFFFFFFFF;
        return g_W32IO.SendCommand(m_pInfo, FSCMD_GETINFO, fields, &dwStatus) && dwStatus == 0;
    }

private:
    bench::CBenchMachine m_machine;
    std::unique_ptr<ScriptedClient> m_pClient;
    CDriveInfo* m_pInfo = nullptr;
};

// The file of the mount, held open for fstat.
class COpenFile
{
public:
    explicit COpenFile(const std::string& strPath) : m_fd(open(strPath.c_str(), O_RDONLY)) {}
    ~COpenFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    COpenFile(const COpenFile&) = delete;
    COpenFile& operator=(const COpenFile&) = delete;
    bool IsOpen() const { return m_fd >= 0; }
    bool Fstat() const
    {
        struct stat st;
        return fstat(m_fd, &st) == 0;
    }

private:
    int m_fd;
};

void BM_CommandRoundTrip(benchmark::State& state)
{
    CExchangeSetup setup(state);
    bench::CPassthroughMount mount;
    if (!mount.Mounted())
        state.SkipWithError(mount.Failure().c_str());
    COpenFile file(mount.FilePath());
    if (mount.Mounted() && !file.IsOpen())
        state.SkipWithError("cannot open the file of the passthrough mount");
    if (state.error_occurred() || !setup.Info())
        return;
    std::vector<bench::SIDE> sides(2);
    sides[0].strName = "roundtrip";
    sides[0].op = [&] { return setup.SendOne(); };
    sides[0].bMedianOfOps = true;
    sides[1].strName = "fuse_fstat";
    sides[1].op = [&] { return file.Fstat(); };
    sides[1].bMedianOfOps = true;
    bench::FIGURE p99 = {"roundtrip_p99_us",
                         [](const std::vector<bench::SLICE>& s) { return s[0].dP99Ns / 1e3; }};
    bench::MeasurePaired(state, sides,
                         {bench::RatioOf("roundtrip_vs_fuse_fstat_ratio", 0, 1),
                          bench::MicrosecondsOf("roundtrip_us", 0), p99,
                          bench::MicrosecondsOf("fuse_fstat_us", 1)});
}

// What one reference call costs the example: the like-with-like condition of the figures above
// and of the client's attribute query, checked rather than assumed.
void BM_FuseRequestCounts(benchmark::State& state)
{
    bench::CPassthroughMount mount(true);
    COpenFile file(mount.FilePath());
    struct CASE
    {
        const char* pszFigure;
        std::function<bool()> call;
        std::map<std::string, double> expected;
    } cases[] = {
        {"fuse_fstat_requests", [&] { return file.Fstat(); }, {{"GETATTR", 1}}},
        {"fuse_stat_requests",
         [&]
         {
             struct stat st;
             return stat(mount.FilePath().c_str(), &st) == 0;
         },
         {{"LOOKUP", 1}, {"GETATTR", 1}}},
    };
    for (auto _ : state)
    {
        for (const CASE& c : cases)
        {
            std::map<std::string, double> perCall;
            if (!bench::CountRequestsPerCall(mount, c.call, 50, &perCall))
            {
                state.SkipWithError(mount.Mounted() ? "a call on the counting mount failed"
                                                    : mount.Failure().c_str());
                break;
            }
            double dTotal = 0;
            std::string strSeen;
            for (const auto& request : perCall)
            {
                dTotal += request.second;
                strSeen += " " + request.first + "=" + std::to_string(request.second);
            }
            std::fprintf(stderr, "%s:%s\n", c.pszFigure, strSeen.c_str());
            // A count right in total but of other requests is not the reference it claims to be.
            if (perCall != c.expected)
            {
                state.SkipWithError((std::string(c.pszFigure) + " saw" + strSeen).c_str());
                break;
            }
            bench::ReportExact(state, c.pszFigure, dTotal);
        }
    }
}

double ThreadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

void BM_SenderCpuWhileClientTakes100ms(benchmark::State& state)
{
    CExchangeSetup setup(state);
    if (!setup.Info())
        return;
    setup.Client().SetAnswerDelay(100);
    double dCpuNs = 0;
    double dWallNs = 0;
    std::vector<bench::SIDE> sides(1);
    sides[0].strName = "slow_client";
    sides[0].dSliceSeconds = 0.2;
    sides[0].enter = [&]
    {
        dCpuNs = dWallNs = 0;
        return std::string();
    };
    sides[0].op = [&]
    {
        double dCpuStart = ThreadCpuNs();
        auto start = std::chrono::steady_clock::now();
        bool bAnswered = setup.SendOne();
        dWallNs +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        dCpuNs += ThreadCpuNs() - dCpuStart;
        return bAnswered;
    };
    bench::FIGURE cpu = {"sender_cpu_percent", [&](const std::vector<bench::SLICE>&)
                         { return 100.0 * dCpuNs / dWallNs; }};
    bench::MEASURE_OPTIONS options;
    options.dBudgetSeconds = 4;
    bench::MeasurePaired(state, sides, {cpu}, options);
}

// A partner thread that answers each turn it is handed: woken from a condition variable, or
// spinning on the turn counter.
class CHandoffPartner
{
public:
    CHandoffPartner() : m_thread([this] { Run(); }) {}
    ~CHandoffPartner()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bStop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    CHandoffPartner(const CHandoffPartner&) = delete;
    CHandoffPartner& operator=(const CHandoffPartner&) = delete;

    // Hands the partner one turn and waits for its answer.
    bool Sleeping()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_bSpin = false;
        unsigned nTurn = ++m_nAsked;
        m_wake.notify_one();
        m_answered.wait(lock, [&] { return m_nDone == nTurn; });
        return true;
    }
    bool Spinning()
    {
        if (!m_bSpin)
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bSpin = true;
            m_wake.notify_one();
        }
        unsigned nTurn = ++m_nAsked;
        while (m_nDone.load(std::memory_order_acquire) != nTurn)
        {
        }
        return true;
    }

private:
    void Run()
    {
        unsigned nSeen = 0;
        for (;;)
        {
            if (m_bSpin)
            {
                unsigned nAsked = m_nAsked;
                if (nAsked != nSeen)
                {
                    nSeen = nAsked;
                    m_nDone = nSeen;
                    // A turn of a sleeping side taken while still spinning: its asker may be
                    // about to wait, and must be told.
                    if (!m_bSpin)
                    {
                        std::lock_guard<std::mutex> guard(m_lock);
                        m_answered.notify_one();
                    }
                }
                if (m_bStop)
                    return;
                continue;
            }
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [&] { return m_bStop || m_bSpin || m_nAsked != nSeen; });
            if (m_bStop)
                return;
            if (m_nAsked != nSeen)
            {
                nSeen = m_nAsked;
                m_nDone = nSeen;
                m_answered.notify_one();
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_answered;
    std::atomic<unsigned> m_nAsked{0};
    std::atomic<unsigned> m_nDone{0};
    std::atomic<bool> m_bSpin{false};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

void BM_HostHandoff(benchmark::State& state)
{
    CHandoffPartner partner;
    std::vector<bench::SIDE> sides(2);
    sides[0].strName = "host_sleeping";
    sides[0].bMedianOfOps = true;
    sides[0].op = [&] { return partner.Sleeping(); };
    sides[1].strName = "host_spinning";
    sides[1].bMedianOfOps = true;
    sides[1].op = [&] { return partner.Spinning(); };
    bench::MeasurePaired(state, sides,
                         {bench::MicrosecondsOf("host_handoff_sleeping_us", 0),
                          bench::MicrosecondsOf("host_handoff_spinning_us", 1)});
}

} // namespace

QUILL_MEASUREMENT(BM_CommandRoundTrip);
QUILL_MEASUREMENT(BM_FuseRequestCounts);
QUILL_MEASUREMENT(BM_SenderCpuWhileClientTakes100ms);
QUILL_MEASUREMENT(BM_HostHandoff);
