// Paired measurement: the sides of a comparison run in short alternating slices in one process
// (ABBA order, so that a slow drift of the machine's load falls on both alike), each round gives
// one sample of every figure, and rounds are added until each figure's confidence interval lies
// clear of its goal or the budget is spent. Figures go out as FIGURE lines for bench/run; the goals
// come from bench/figures. Not responsible for what is measured: the programs' sides are.
#pragma once
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

// Registers a measurement: one benchmark iteration, whose rounds are the engine's.
#define QUILL_MEASUREMENT(fn) BENCHMARK(fn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()

namespace bench
{

// One way of doing the measured thing.
struct SIDE
{
    std::string strName;
    // Untimed, before each of this side's slices: puts the machine in this side's state (a hook
    // installed or not, a counter reset). Empty, or why it could not.
    std::function<std::string()> enter;
    // One operation; false when it failed (the measurement then ends with an error).
    std::function<bool()> op;
    // The slice's statistic: the median of its operations' times instead of their mean (for
    // latencies, where a preempted operation must not move the figure).
    bool bMedianOfOps = false;
    // Slices are at least this long and hold at least one operation.
    double dSliceSeconds = 0.02;
    // Instead: exactly this many operations a slice (when the cost of an operation depends on
    // how many came before it in the slice, both sides must do as many).
    size_t nOpsPerSlice = 0;
};

// What a slice of a side found, in nanoseconds per operation.
struct SLICE
{
    double dNsPerOp = 0;
    // The 99th percentile of the operations' times, when they were timed one by one.
    double dP99Ns = 0;
    size_t nOps = 0;
};

// A figure of bench/figures and how one round's slices make one sample of it.
struct FIGURE
{
    std::string strName;
    std::function<double(const std::vector<SLICE>& slices)> sample;
};

// Figures built from the slices of sides a and b (indexes into the sides).
FIGURE RatioOf(const std::string& strName, size_t a, size_t b);
// b's time over a's: a's throughput against b's.
FIGURE ThroughputRatioOf(const std::string& strName, size_t a, size_t b);
// A side's time per operation in microseconds, divided by nPerOp (entries per listing, ...).
FIGURE MicrosecondsOf(const std::string& strName, size_t a, double dPerOp = 1.0);
FIGURE NanosecondsOf(const std::string& strName, size_t a, double dPerOp = 1.0);
// The same figure every round (a count that has no noise), read after each round.
FIGURE CountOf(const std::string& strName, std::function<double()> count);

struct MEASURE_OPTIONS
{
    size_t nMinRounds = 12;
    size_t nMaxRounds = 60;
    // Rounds stop being added after this long (the figures are then reported as they stand).
    double dBudgetSeconds = 12;
};

// Runs the rounds and prints one FIGURE line per figure. On a failed side or an unknown figure
// the benchmark ends with the error and nothing is printed. Under bench/profile
// (QUILL_BENCH_PROFILE naming a side) it runs only that side, QUILL_BENCH_PROFILE_OPS operations,
// with callgrind's instrumentation on for exactly those operations, and prints nothing.
void MeasurePaired(benchmark::State& state, std::vector<SIDE> sides,
                   const std::vector<FIGURE>& figures, MEASURE_OPTIONS options = MEASURE_OPTIONS());

// Prints a figure that has one value per run and no spread (a count measured once).
void ReportExact(benchmark::State& state, const std::string& strName, double dValue);

// The order statistics bounding the median of the samples with 95% confidence, whatever their
// distribution: *pdLow and *pdHigh. The samples are sorted on return; the median is returned.
double MedianWithInterval(std::vector<double>& samples, double* pdLow, double* pdHigh);

// Prints a FIGURE line: "FIGURE name median low high samples".
void PrintFigure(const std::string& strName, double dMedian, double dLow, double dHigh,
                 size_t nSamples);

// The goal of a figure of bench/figures: true when it exists there. A figure reported without a
// goal has op "-".
struct GOAL
{
    std::string strOp;
    double dValue = 0;
};
bool LookUpGoal(const std::string& strName, GOAL* pGoal);
// Whether an interval lies entirely on one side of the goal (met or missed either way), so that
// more samples would not change the verdict.
bool IsClearOf(const GOAL& goal, double dLow, double dHigh);

} // namespace bench
