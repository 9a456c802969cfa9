// The paired engine: calibrates each side's slice, runs the rounds in alternating order, samples
// the figures, stops when every goal is clear of its interval, and prints the FIGURE lines. It
// decides no verdict: bench/run compares the printed intervals with the goals.
#include "Paired.h"

#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

namespace bench
{

namespace
{

typedef std::chrono::steady_clock Clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double NsBetween(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::nano>(end - start).count();
}

std::string Trim(const std::string& str)
{
    size_t nFirst = str.find_first_not_of(" \t");
    if (nFirst == std::string::npos)
        return std::string();
    size_t nLast = str.find_last_not_of(" \t");
    return str.substr(nFirst, nLast - nFirst + 1);
}

// bench/figures, read once: NAME | UNIT | GOAL | WHAT.
const std::map<std::string, GOAL>& Goals()
{
    static const std::map<std::string, GOAL> s_goals = []
    {
        std::map<std::string, GOAL> goals;
        const char* pszPath = std::getenv("QUILL_BENCH_FIGURES");
        std::ifstream in(pszPath ? pszPath : QUILL_BENCH_FIGURES);
        std::string strLine;
        while (std::getline(in, strLine))
        {
            std::string strTrimmed = Trim(strLine);
            if (strTrimmed.empty() || strTrimmed[0] == '#')
                continue;
            std::vector<std::string> columns;
            std::stringstream line(strTrimmed);
            std::string strColumn;
            while (std::getline(line, strColumn, '|'))
                columns.push_back(Trim(strColumn));
            if (columns.size() < 3)
                continue;
            GOAL goal;
            std::stringstream words(columns[2]);
            words >> goal.strOp;
            if (goal.strOp != "-" && !(words >> goal.dValue))
                goal.strOp = "?";
            goals[columns[0]] = goal;
        }
        return goals;
    }();
    return s_goals;
}

// A slice of the side: nOps operations after its entry, timed as a whole or one by one.
bool RunSlice(SIDE& side, size_t nOps, SLICE* pSlice, std::string* pstrError)
{
    if (side.enter)
    {
        *pstrError = side.enter();
        if (!pstrError->empty())
            return false;
    }
    pSlice->nOps = nOps;
    if (!side.bMedianOfOps)
    {
        Clock::time_point start = Clock::now();
        for (size_t i = 0; i < nOps; i++)
        {
            if (!side.op())
            {
                *pstrError = side.strName + ": an operation failed";
                return false;
            }
        }
        pSlice->dNsPerOp = NsBetween(start, Clock::now()) / (double) nOps;
        pSlice->dP99Ns = pSlice->dNsPerOp;
        return true;
    }
    std::vector<double> times(nOps);
    for (size_t i = 0; i < nOps; i++)
    {
        Clock::time_point start = Clock::now();
        bool bDone = side.op();
        times[i] = NsBetween(start, Clock::now());
        if (!bDone)
        {
            *pstrError = side.strName + ": an operation failed";
            return false;
        }
    }
    std::sort(times.begin(), times.end());
    pSlice->dNsPerOp = times[nOps / 2];
    pSlice->dP99Ns = times[std::min(nOps - 1, (size_t) (0.99 * (double) nOps))];
    return true;
}

// How many operations make a slice of the side: doubles a trial slice until it is long enough
// to time (the trial slices warm the side up as well).
bool Calibrate(SIDE& side, size_t* pnOps, std::string* pstrError)
{
    if (side.nOpsPerSlice)
    {
        SLICE warm;
        *pnOps = side.nOpsPerSlice;
        return RunSlice(side, side.nOpsPerSlice, &warm, pstrError);
    }
    size_t nOps = 1;
    for (;;)
    {
        SLICE slice;
        Clock::time_point start = Clock::now();
        if (!RunSlice(side, nOps, &slice, pstrError))
            return false;
        double dSeconds = SecondsSince(start);
        if (dSeconds >= side.dSliceSeconds / 4 || nOps >= (1u << 24))
        {
            double dPerOp = dSeconds / (double) nOps;
            *pnOps = std::max<size_t>(1, (size_t) std::ceil(side.dSliceSeconds / dPerOp));
            return true;
        }
        nOps *= 2;
    }
}

// bench/profile's mode: one side's operations alone, with the profilers' windows around them.
void Profile(std::vector<SIDE>& sides, const std::string& strSide, benchmark::State& state)
{
    auto it = std::find_if(sides.begin(), sides.end(),
                           [&](const SIDE& side) { return side.strName == strSide; });
    if (it == sides.end())
        return;
    const char* pszOps = std::getenv("QUILL_BENCH_PROFILE_OPS");
    size_t nOps = pszOps ? (size_t) std::strtoul(pszOps, nullptr, 10) : 10000;
    std::string strError;
    SLICE warm;
    if (!RunSlice(*it, std::max<size_t>(1, nOps / 10), &warm, &strError))
    {
        state.SkipWithError(strError.c_str());
        return;
    }
    // perf record --control: enabled for exactly the profiled operations.
    const char* pszControl = std::getenv("QUILL_BENCH_PERF_CONTROL");
    const char* pszAck = std::getenv("QUILL_BENCH_PERF_ACK");
    auto perf = [&](const char* pszCommand)
    {
        if (!pszControl || !pszAck)
            return;
        std::ofstream(pszControl) << pszCommand << std::endl;
        std::string strAck;
        std::ifstream(pszAck) >> strAck;
    };
    if (it->enter)
        strError = it->enter();
    if (strError.empty())
    {
        perf("enable");
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        Clock::time_point start = Clock::now();
        size_t nDone = 0;
        while (nDone < nOps && it->op())
            nDone++;
        Clock::time_point end = Clock::now();
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT(it->strName.c_str());
        perf("disable");
        // The window in the monotonic clock (steady_clock's), which perf record -k mono stamps
        // its records with: the context-switch records come whether the window is open or not.
        auto seconds = [](Clock::time_point t)
        { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
        std::fprintf(stderr,
                     "profiled %zu operations of %s in process %d: %.3f us each; "
                     "window %.9f %.9f\n",
                     nDone, it->strName.c_str(), (int) getpid(),
                     NsBetween(start, end) / 1e3 / (double) std::max<size_t>(1, nDone),
                     seconds(start), seconds(end));
        if (nDone != nOps)
            strError = it->strName + ": an operation failed";
    }
    if (!strError.empty())
        state.SkipWithError(strError.c_str());
}

} // namespace

FIGURE RatioOf(const std::string& strName, size_t a, size_t b)
{
    return {strName, [a, b](const std::vector<SLICE>& s) { return s[a].dNsPerOp / s[b].dNsPerOp; }};
}

FIGURE ThroughputRatioOf(const std::string& strName, size_t a, size_t b)
{
    return {strName, [a, b](const std::vector<SLICE>& s) { return s[b].dNsPerOp / s[a].dNsPerOp; }};
}

FIGURE MicrosecondsOf(const std::string& strName, size_t a, double dPerOp)
{
    return {strName,
            [a, dPerOp](const std::vector<SLICE>& s) { return s[a].dNsPerOp / dPerOp / 1e3; }};
}

FIGURE NanosecondsOf(const std::string& strName, size_t a, double dPerOp)
{
    return {strName, [a, dPerOp](const std::vector<SLICE>& s) { return s[a].dNsPerOp / dPerOp; }};
}

FIGURE CountOf(const std::string& strName, std::function<double()> count)
{
    return {strName, [count](const std::vector<SLICE>&) { return count(); }};
}

double MedianWithInterval(std::vector<double>& samples, double* pdLow, double* pdHigh)
{
    std::sort(samples.begin(), samples.end());
    const double n = (double) samples.size();
    // Ranks (from 1) of the order statistics that bound the median with 95% confidence: the
    // count of samples below the median is binomial(n, 1/2).
    const double dHalfWidth = 1.96 * std::sqrt(n) / 2;
    long nLow = (long) std::floor(n / 2 - dHalfWidth);
    long nHigh = (long) std::ceil(n / 2 + 1 + dHalfWidth);
    nLow = std::max(1L, nLow);
    nHigh = std::min((long) samples.size(), nHigh);
    *pdLow = samples[nLow - 1];
    *pdHigh = samples[nHigh - 1];
    size_t nMid = samples.size() / 2;
    return samples.size() % 2 ? samples[nMid] : (samples[nMid - 1] + samples[nMid]) / 2;
}

bool LookUpGoal(const std::string& strName, GOAL* pGoal)
{
    auto it = Goals().find(strName);
    if (it == Goals().end())
        return false;
    *pGoal = it->second;
    return true;
}

bool IsClearOf(const GOAL& goal, double dLow, double dHigh)
{
    if (goal.strOp == "<=" || goal.strOp == ">")
        return dHigh <= goal.dValue || dLow > goal.dValue;
    if (goal.strOp == "<" || goal.strOp == ">=")
        return dHigh < goal.dValue || dLow >= goal.dValue;
    // Counts are exact and reported goals have nothing to be clear of.
    return true;
}

void PrintFigure(const std::string& strName, double dMedian, double dLow, double dHigh,
                 size_t nSamples)
{
    std::printf("FIGURE %s %.6g %.6g %.6g %zu\n", strName.c_str(), dMedian, dLow, dHigh, nSamples);
    std::fflush(stdout);
}

void ReportExact(benchmark::State& state, const std::string& strName, double dValue)
{
    GOAL goal;
    if (!LookUpGoal(strName, &goal))
    {
        state.SkipWithError(("no goal in bench/figures for " + strName).c_str());
        return;
    }
    PrintFigure(strName, dValue, dValue, dValue, 1);
    state.counters[strName] = dValue;
}

void MeasurePaired(benchmark::State& state, std::vector<SIDE> sides,
                   const std::vector<FIGURE>& figures, MEASURE_OPTIONS options)
{
    std::vector<GOAL> goals(figures.size());
    std::string strError;
    for (size_t f = 0; f < figures.size() && strError.empty(); f++)
    {
        if (!LookUpGoal(figures[f].strName, &goals[f]) || goals[f].strOp == "?")
            strError = "no goal in bench/figures for " + figures[f].strName;
    }
    const char* pszProfile = std::getenv("QUILL_BENCH_PROFILE");
    std::vector<size_t> ops(sides.size());
    std::vector<std::vector<double>> samples(figures.size());
    for (auto _ : state)
    {
        if (!strError.empty())
            break;
        // What earlier work left in the page cache is written out first: the kernel's writeback
        // of it would otherwise fall on whichever side syncs, at random (a listing benchmark's
        // trace leaves gigabytes of log behind it, and a served create's store waits behind
        // them).
        sync();
        if (pszProfile)
        {
            Profile(sides, pszProfile, state);
            continue;
        }
        for (size_t s = 0; s < sides.size() && strError.empty(); s++)
            Calibrate(sides[s], &ops[s], &strError);
        Clock::time_point start = Clock::now();
        std::vector<SLICE> slices(sides.size());
        for (size_t nRound = 0; strError.empty() && nRound < options.nMaxRounds; nRound++)
        {
            // Forward on even rounds, backward on odd ones: every pair of rounds is ABBA.
            for (size_t i = 0; i < sides.size() && strError.empty(); i++)
            {
                size_t s = nRound % 2 ? sides.size() - 1 - i : i;
                RunSlice(sides[s], ops[s], &slices[s], &strError);
            }
            if (!strError.empty())
                break;
            for (size_t f = 0; f < figures.size(); f++)
            {
                double dSample = figures[f].sample(slices);
                if (!std::isfinite(dSample))
                    strError = figures[f].strName + ": a round gave no finite value";
                samples[f].push_back(dSample);
            }
            if (nRound + 1 < options.nMinRounds)
                continue;
            bool bSettled = true;
            for (size_t f = 0; f < figures.size() && bSettled; f++)
            {
                std::vector<double> sorted = samples[f];
                double dLow = 0, dHigh = 0;
                MedianWithInterval(sorted, &dLow, &dHigh);
                bSettled = IsClearOf(goals[f], dLow, dHigh);
            }
            if (bSettled || SecondsSince(start) > options.dBudgetSeconds)
                break;
        }
    }
    if (!strError.empty())
    {
        state.SkipWithError(strError.c_str());
        return;
    }
    if (pszProfile)
        return;
    for (size_t f = 0; f < figures.size(); f++)
    {
        double dLow = 0, dHigh = 0;
        double dMedian = MedianWithInterval(samples[f], &dLow, &dHigh);
        PrintFigure(figures[f].strName, dMedian, dLow, dHigh, samples[f].size());
        state.counters[figures[f].strName] = dMedian;
    }
}

} // namespace bench
