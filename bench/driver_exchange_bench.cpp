// The command exchange: one command answered at once by a client thread (per exchange, median and
// 99th percentile), a stat through libfuse's passthrough example on this machine as the reference,
// and the sender's CPU time while its client takes 100 ms to answer.
#include "BenchSupport.h"

#include "driver/CDriveInfo.h"
#include "driver/QuillDevice.h"
#include "driver/w32io.h"
#include "tests/support/ScriptedClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

typedef std::chrono::steady_clock Clock;

// Median and 99th percentile of the samples (ns), as counters in microseconds.
void ReportPercentiles(benchmark::State& state, std::vector<double>& samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q)
    { return samples[std::min(samples.size() - 1, (size_t) (q * samples.size()))]; };
    state.counters["p50_us"] = at(0.50) / 1e3;
    state.counters["p99_us"] = at(0.99) / 1e3;
}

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

private:
    bench::CBenchMachine m_machine;
    std::unique_ptr<ScriptedClient> m_pClient;
    CDriveInfo* m_pInfo = nullptr;
};

void BM_CommandRoundTrip(benchmark::State& state)
{
    CExchangeSetup setup(state);
    if (!setup.Info())
        return;
    CCommandFields fields;
    std::vector<double> samples;
    for (auto _ : state)
    {
        DWORD dwStatus = 0xFFFFFFFF;
        Clock::time_point start = Clock::now();
        BOOL bAnswered = g_W32IO.SendCommand(setup.Info(), FSCMD_GETINFO, fields, &dwStatus);
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (!bAnswered || dwStatus != 0)
        {
            state.SkipWithError("the command was not answered");
            break;
        }
    }
    ReportPercentiles(state, samples);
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
    CCommandFields fields;
    double dCpuNs = 0;
    double dWallNs = 0;
    for (auto _ : state)
    {
        DWORD dwStatus = 0xFFFFFFFF;
        double dCpuStart = ThreadCpuNs();
        Clock::time_point start = Clock::now();
        BOOL bAnswered = g_W32IO.SendCommand(setup.Info(), FSCMD_GETINFO, fields, &dwStatus);
        dWallNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        dCpuNs += ThreadCpuNs() - dCpuStart;
        if (!bAnswered)
        {
            state.SkipWithError("the command was not answered");
            break;
        }
    }
    if (dWallNs > 0)
        state.counters["cpu_percent"] = 100.0 * dCpuNs / dWallNs;
}

// ---------------------------------------------------------------------------------------------
// The reference: stat through libfuse's passthrough example, mounted for the benchmark only.

#ifdef QUILL_FUSE_PASSTHROUGH
class CPassthroughMount
{
public:
    CPassthroughMount()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quill-fuse-XXXXXX").string();
        if (!mkdtemp(&pattern[0]))
        {
            m_strFailure = "cannot make a temporary folder";
            return;
        }
        m_strFolder = pattern;
        m_strMount = m_strFolder + "/mnt";
        std::filesystem::create_directory(m_strMount);
        std::ofstream(m_strFolder + "/STAT.TXT") << "0123456789abcdef";
        struct stat before;
        if (stat(m_strMount.c_str(), &before) != 0)
        {
            m_strFailure = "cannot stat the mount point";
            return;
        }

        m_pid = fork();
        if (m_pid == 0)
        {
            // Foreground, so that the benchmark can end it with a signal.
            execl(QUILL_FUSE_PASSTHROUGH, QUILL_FUSE_PASSTHROUGH, "-f", m_strMount.c_str(),
                  (char*) nullptr);
            _exit(127);
        }
        if (m_pid < 0)
        {
            m_strFailure = "cannot start the passthrough example";
            return;
        }
        // Mounted once the mount point is another device; bounded, never waited for forever.
        for (int i = 0; i < 500; i++)
        {
            struct stat now;
            if (stat(m_strMount.c_str(), &now) == 0 && now.st_dev != before.st_dev)
            {
                m_bMounted = true;
                break;
            }
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                break;
            }
            usleep(10000);
        }
        if (!m_bMounted)
            m_strFailure = "the passthrough example did not mount (is /dev/fuse usable?)";
        // The example mounts the root: the file is reached through the mount point.
        m_strPath = m_strMount + m_strFolder + "/STAT.TXT";
    }
    ~CPassthroughMount()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status = 0;
            bool bEnded = false;
            for (int i = 0; i < 300 && !bEnded; i++)
            {
                bEnded = waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!bEnded)
                    usleep(10000);
            }
            if (!bEnded)
            {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_bMounted)
        {
            // Normally gone with the process; a lazy unmount leaves nothing behind otherwise.
            std::string command = "fusermount3 -u -z '" + m_strMount + "' >/dev/null 2>&1";
            int ignored = system(command.c_str());
            (void) ignored;
        }
        if (!m_strFolder.empty())
        {
            std::error_code ec;
            std::filesystem::remove_all(m_strFolder, ec);
        }
    }
    bool Mounted() const { return m_bMounted; }
    const std::string& Failure() const { return m_strFailure; }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strFolder;
    std::string m_strMount;
    std::string m_strPath;
    std::string m_strFailure;
    pid_t m_pid = -1;
    bool m_bMounted = false;
};
#endif

void BM_FuseStat_Passthrough(benchmark::State& state)
{
#ifndef QUILL_FUSE_PASSTHROUGH
    state.SkipWithError("libfuse's passthrough example was not found at build time");
#else
    CPassthroughMount mount;
    if (!mount.Mounted())
    {
        state.SkipWithError(mount.Failure().c_str());
        return;
    }
    std::vector<double> samples;
    for (auto _ : state)
    {
        struct stat st;
        Clock::time_point start = Clock::now();
        int nResult = stat(mount.Path().c_str(), &st);
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (nResult != 0)
        {
            state.SkipWithError("stat through the mount failed");
            break;
        }
    }
    ReportPercentiles(state, samples);
#endif
}

} // namespace

BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuseStat_Passthrough)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SenderCpuWhileClientTakes100ms)->Unit(benchmark::kMillisecond);
