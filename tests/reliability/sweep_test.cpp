// Fault sweeps: the end-to-end scenario through the real Quillbox, run once per allocation of the
// driver with that allocation refused, then with every allocation from that one on refused, then
// once per page lock and per ring-0 file call of each kind with that one failing. After each run
// nothing may have crashed or hung (the watchdog), no request may have reported success with
// wrong data or data in the wrong place, the store must agree with its data files, the heap,
// the page ledger and the local FSD's open files must be back at their start, and the documents
// must survive a restart, after which the same scenario succeeds in full. The sweep is cut into
// shards that CTest runs side by side.
#include "Campaign.h"
#include "Scenario.h"

#include "machine/ifsmgr.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

using namespace campaign;

namespace
{

// Shards of each sweep, run as separate tests (processes) side by side.
constexpr unsigned ALLOCATION_SHARDS = 8;
// The error a failing ring-0 call reports: none of the scenario's requests would give it
// otherwise, so it cannot pass for an answer ("general failure").
constexpr WORD RING0_FAULT_ERROR = 31;
const std::chrono::seconds RUN_BOUND(120);

enum class FAULT
{
    NONE,
    ALLOCATION,       // the n-th allocation is refused
    ALLOCATIONS_FROM, // the n-th allocation and every one after it are refused
    PAGE_LOCK,        // the n-th page lock fails
    PAGE_LOCKS_FROM,  // the n-th page lock and every one after it fail
    RING0,            // the n-th ring-0 call of a kind fails
};

struct POINT
{
    FAULT fault = FAULT::NONE;
    unsigned n = 0;
    machine::Ring0Kind kind = machine::Ring0Kind::Open;

    std::string Name() const
    {
        switch (fault)
        {
        case FAULT::ALLOCATION:
            return "allocation " + std::to_string(n) + " refused";
        case FAULT::ALLOCATIONS_FROM:
            return "allocations from " + std::to_string(n) + " on refused";
        case FAULT::PAGE_LOCK:
            return "page lock " + std::to_string(n) + " failing";
        case FAULT::PAGE_LOCKS_FROM:
            return "page locks from " + std::to_string(n) + " on failing";
        case FAULT::RING0:
            return "ring-0 " + std::string(machine::IfsManager::Ring0KindName(kind)) + " " +
                   std::to_string(n) + " failing";
        default:
            return "no fault";
        }
    }

    void Arm(machine::Machine& m) const
    {
        switch (fault)
        {
        case FAULT::ALLOCATION:
            m.FailNthAllocation(n);
            break;
        case FAULT::ALLOCATIONS_FROM:
            m.FailAllocationsAfter(n - 1);
            break;
        case FAULT::PAGE_LOCK:
            m.FailNthPageLock(n);
            break;
        case FAULT::PAGE_LOCKS_FROM:
            m.FailPageLocksAfter(n - 1);
            break;
        case FAULT::RING0:
            m.Ifs().FailNthRing0Call(kind, n, RING0_FAULT_ERROR);
            break;
        default:
            break;
        }
    }
};

void Disarm(machine::Machine& m)
{
    m.ClearAllocationFaults();
    m.ClearPageLockFaults();
    m.Ifs().ClearRing0Faults();
}

struct RESULT
{
    std::vector<std::string> findings;
    // What the faulted run did, for the report.
    std::string strFirstFailure;
    unsigned nSucceeded = 0;
    unsigned nFailed = 0;
    // What the faulted run consumed, from the arming to the end of the unregistration.
    unsigned nAllocations = 0;
    unsigned nPageLocks = 0;
    unsigned anRing0Calls[machine::RING0_KIND_COUNT] = {};
    DWORD dwUnInit = 0;
};

// One point: the faulted run, its checks, then a restart on the same documents.
RESULT RunPoint(const POINT& point)
{
    RESULT result;
    CTempDir dir("quill-sweep");
    if (dir.Path().empty())
    {
        result.findings.push_back("no temporary folder");
        return result;
    }
    std::string strLabel = "the sweep point \"" + point.Name() + "\"";
    CScenario scenario;
    {
        CServedMachine served(dir.Path());
        std::string strBoot = served.Boot();
        if (!strBoot.empty())
        {
            result.findings.push_back("boot: " + strBoot);
            return result;
        }
        served.WatchPassedOn(scenario.Folders());
        CWatchdogScope watchdog(strLabel, RUN_BOUND,
                                [&served] { return "---- console\n" + served.ConsoleTail(); });
        long nAllocationsBefore = 0;
        unsigned nPageLocksBefore = 0;
        unsigned anRing0Before[machine::RING0_KIND_COUNT] = {};
        scenario.Run(served,
                     [&]
                     {
                         nAllocationsBefore = served.M().Heap().totalAllocations;
                         nPageLocksBefore = served.M().PageLocksCalled();
                         for (unsigned k = 0; k < machine::RING0_KIND_COUNT; k++)
                         {
                             anRing0Before[k] = served.M().Ifs().Ring0Calls(machine::Ring0Kind(k));
                         }
                         point.Arm(served.M());
                     });
        result.nAllocations = unsigned(served.M().Heap().totalAllocations - nAllocationsBefore);
        result.nPageLocks = served.M().PageLocksCalled() - nPageLocksBefore;
        for (unsigned k = 0; k < machine::RING0_KIND_COUNT; k++)
        {
            result.anRing0Calls[k] =
                served.M().Ifs().Ring0Calls(machine::Ring0Kind(k)) - anRing0Before[k];
        }
        Disarm(served.M());
        scenario.CloseLeftovers(served);
        for (const auto& strLeak : served.Leaks())
        {
            result.findings.push_back("after the run, " + strLeak);
        }
        for (const auto& strRequest : served.PassedOn())
        {
            result.findings.push_back("passed on to the drive's own folder: " + strRequest);
        }
        if (std::getenv("QUILL_SWEEP_CONSOLE"))
        {
            std::printf("---- console of %s\n%s\n----\n", point.Name().c_str(),
                        served.M().Console().c_str());
        }
        // Nothing of a served folder may have reached the drive's own folder beneath it.
        for (const auto& strFolder : scenario.Served())
        {
            for (const auto& strName :
                 HostEntries(served.DriveC() + "/" + Narrow(strFolder.substr(3))))
            {
                result.findings.push_back("data in the wrong place: " + strName +
                                          " lies in the drive's own folder under " +
                                          Narrow(strFolder));
            }
        }
        // A data file whose removal failed after its item went is left for the next start.
        unsigned nOrphans = 0;
        for (const auto& strProblem : StoreDisagreements(served.Store(), scenario.Folders(),
                                                         &nOrphans, !scenario.OpenAtStop()))
        {
            result.findings.push_back("store: " + strProblem);
        }
        result.strFirstFailure = scenario.FirstFailure();
        result.dwUnInit = scenario.UnInitResult();
        result.nSucceeded = scenario.Succeeded();
        result.nFailed = scenario.Failed();
        served.Shutdown();
    }
    {
        // A restart of Quillbox on what the faulted run left.
        CServedMachine served(dir.Path());
        CWatchdogScope watchdog(strLabel + " (after a restart)", RUN_BOUND,
                                [&served] { return "---- console\n" + served.ConsoleTail(); });
        std::string strBoot = served.Boot();
        if (!strBoot.empty())
        {
            result.findings.push_back("restart: " + strBoot);
            return result;
        }
        for (const auto& strProblem : StoreDisagreements(served.Store(), scenario.Folders()))
        {
            result.findings.push_back("store after a restart: " + strProblem);
        }
        for (const auto& strFolder : scenario.Folders())
        {
            DWORD dwError = served.Serve(strFolder);
            if (dwError != NO_ERROR)
            {
                result.findings.push_back("after a restart, serving " + Narrow(strFolder) +
                                          " failed: error " + std::to_string(dwError));
            }
        }
        scenario.Verify(served);
        scenario.Clear(served);
        served.StopServing();
        result.findings.insert(result.findings.end(), scenario.Findings().begin(),
                               scenario.Findings().end());
        // The same scenario, without a fault, on what is left: it must succeed in full.
        CScenario again;
        served.TakeBaseline();
        again.Run(served, [] {});
        again.CloseLeftovers(served);
        if (again.Failed() != 0)
        {
            result.findings.push_back("the scenario afterwards: " + std::to_string(again.Failed()) +
                                      " requests failed, the first " + again.FirstFailure());
        }
        for (const auto& strFinding : again.Findings())
        {
            result.findings.push_back("the scenario afterwards: " + strFinding);
        }
        for (const auto& strLeak : served.Leaks())
        {
            result.findings.push_back("after the scenario afterwards, " + strLeak);
        }
        served.Shutdown();
    }
    return result;
}

std::string Report(const POINT& point, const RESULT& result)
{
    std::ostringstream text;
    text << point.Name() << ": " << result.nSucceeded << " requests succeeded, " << result.nFailed
         << " failed" << (result.strFirstFailure.empty() ? "" : " (first: ")
         << result.strFirstFailure << (result.strFirstFailure.empty() ? "" : ")");
    for (const auto& strFinding : result.findings)
    {
        text << "\n    " << strFinding;
    }
    return text.str();
}

// Runs the points and reports each that did not survive; prints the figures under the name.
void Sweep(const std::string& strName, const std::vector<POINT>& points)
{
    unsigned nSwept = 0;
    unsigned nSurvived = 0;
    // QUILL_SWEEP_ONLY="allocation 305 refused" runs that one point (QUILL_SWEEP_CONSOLE=1 also
    // prints its console).
    const char* pszOnly = std::getenv("QUILL_SWEEP_ONLY");
    for (const auto& point : points)
    {
        if (pszOnly && point.Name() != pszOnly)
        {
            continue;
        }
        nSwept++;
        RESULT result = RunPoint(point);
        if (result.findings.empty())
        {
            nSurvived++;
            continue;
        }
        ADD_FAILURE() << Report(point, result);
    }
    Figure("fault sweep, " + strName + ": " + std::to_string(nSwept) + " points swept, " +
           std::to_string(nSurvived) + " survived");
}

// The points 1 to n of each kind of fault.
std::vector<POINT> Points(std::initializer_list<FAULT> faults, unsigned n)
{
    std::vector<POINT> points;
    for (FAULT fault : faults)
    {
        for (unsigned i = 1; i <= n; i++)
        {
            POINT point;
            point.fault = fault;
            point.n = i;
            points.push_back(point);
        }
    }
    return points;
}

// What a clean run consumes; the sweep's points follow from it.
RESULT CleanRun()
{
    RESULT result = RunPoint(POINT());
    EXPECT_TRUE(result.findings.empty()) << Report(POINT(), result);
    EXPECT_EQ(result.nFailed, 0u) << Report(POINT(), result);
    return result;
}

} // namespace

TEST(FaultSweep, CleanRunSucceedsInFull)
{
    RESULT result = CleanRun();
    std::string strRing0;
    for (unsigned k = 0; k < machine::RING0_KIND_COUNT; k++)
    {
        strRing0 += ", " + std::to_string(result.anRing0Calls[k]) + " ring-0 " +
                    machine::IfsManager::Ring0KindName(machine::Ring0Kind(k));
    }
    Figure("clean scenario: " + std::to_string(result.nSucceeded) + " requests, " +
           std::to_string(result.nAllocations) + " allocations, " +
           std::to_string(result.nPageLocks) + " page locks" + strRing0);
}

class AllocationSweep : public ::testing::TestWithParam<unsigned>
{
};

// Every allocation of the scenario refused in turn, then every allocation from each on.
TEST_P(AllocationSweep, EachAllocationAndAllFromItOnRefused)
{
    RESULT clean = CleanRun();
    ASSERT_GT(clean.nAllocations, 0u);
    std::vector<POINT> all =
        Points({FAULT::ALLOCATION, FAULT::ALLOCATIONS_FROM}, clean.nAllocations);
    std::vector<POINT> mine;
    for (size_t i = GetParam(); i < all.size(); i += ALLOCATION_SHARDS)
    {
        mine.push_back(all[i]);
    }
    Sweep("allocations, shard " + std::to_string(GetParam() + 1) + " of " +
              std::to_string(ALLOCATION_SHARDS),
          mine);
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationSweep, ::testing::Range(0u, ALLOCATION_SHARDS));

// Each page lock failing in turn, then every one from each on.
TEST(FaultSweep, EachPageLockAndAllFromItOnFailing)
{
    RESULT clean = CleanRun();
    Sweep("page locks", Points({FAULT::PAGE_LOCK, FAULT::PAGE_LOCKS_FROM}, clean.nPageLocks));
}

// Each ring-0 file call of each kind failing in turn.
TEST(FaultSweep, EachRing0CallOfEachKindFailing)
{
    RESULT clean = CleanRun();
    std::vector<POINT> points;
    for (unsigned k = 0; k < machine::RING0_KIND_COUNT; k++)
    {
        for (POINT point : Points({FAULT::RING0}, clean.anRing0Calls[k]))
        {
            point.kind = machine::Ring0Kind(k);
            points.push_back(point);
        }
    }
    Sweep("ring-0 calls", points);
}
