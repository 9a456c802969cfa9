// The machine fixture: boot with drive C: on a fresh temporary folder, the baseline checks, and
// the console shown when a test failed. Teardown removes the folder whatever happened.
#include "MachineFixture.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

void MachineTest::SetUp()
{
    // mkdtemp replaces the six X characters in place, so afterwards the string holds the real
    // folder name. If it fails, the ASSERT leaves SetUp with m_strDriveC empty and no machine, the
    // two states TearDown tests for.
    std::string pattern = (fs::temp_directory_path() / "quill-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << "cannot make a temporary folder";
    m_strDriveC = pattern;
    machine::MachineOptions options;
    options.drives['C'] = m_strDriveC;
    // Runs after drive C: is set and before the machine is built, so a derived fixture sees the C:
    // entry and its own changes still count.
    Configure(options);
    m_pMachine.reset(new machine::Machine(options));
    TakeBaseline();
}

void MachineTest::TearDown()
{
    if (m_pMachine && HasFailure())
    {
        std::string console = m_pMachine->Console();
        // Keeps only the tail: of a 10000 character console the first 2000 are dropped and "..."
        // marks the cut.
        if (console.size() > 8000)
            console = "...\n" + console.substr(console.size() - 8000);
        std::cout << "---- debug console of the failed test\n" << console << "\n----\n";
    }
    // The machine goes before its folder, since drive C: is still mapped there while it lives.
    m_pMachine.reset();
    if (!m_strDriveC.empty())
    {
        // With an error_code remove_all reports a failure instead of throwing, so a file that
        // cannot be removed does not end the teardown in an exception.
        std::error_code ec;
        fs::remove_all(m_strDriveC, ec);
    }
}

std::string MachineTest::HostPath(const std::string& relative) const
{
    return (fs::path(m_strDriveC) / relative).string();
}

bool MachineTest::ConsoleHas(const std::string& text) const
{
    return m_pMachine->Console().find(text) != std::string::npos;
}

void MachineTest::TakeBaseline()
{
    m_baseHeap = m_pMachine->Heap();
    m_nBaseLockedRanges = m_pMachine->LockedRanges().size();
    m_nBaseUnpairedUnlocks = m_pMachine->UnpairedUnlocks();
}

::testing::AssertionResult MachineTest::AtBaseline() const
{
    machine::HeapStats heap = m_pMachine->Heap();
    std::vector<machine::LockedRange> ranges = m_pMachine->LockedRanges();
    unsigned nUnpaired = m_pMachine->UnpairedUnlocks();
    unsigned nOverruns = m_pMachine->HeapOverruns();
    // The comparison is exact both ways: fewer live blocks than the baseline fail just as more do.
    // Overruns have no baseline and must be zero, while locked ranges are compared by their
    // number, not by their pages.
    if (heap.liveBlocks == m_baseHeap.liveBlocks && heap.liveBytes == m_baseHeap.liveBytes &&
        ranges.size() == m_nBaseLockedRanges && nUnpaired == m_nBaseUnpairedUnlocks &&
        nOverruns == 0)
        return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "heap live blocks " << heap.liveBlocks << " (baseline " << m_baseHeap.liveBlocks
         << "), live bytes " << heap.liveBytes << " (baseline " << m_baseHeap.liveBytes
         << "); locked ranges " << ranges.size() << " (baseline " << m_nBaseLockedRanges << ")";
    for (const machine::LockedRange& range : ranges)
        text << " [page " << std::hex << range.page << std::dec << " x" << range.count << "]";
    text << "; unpaired unlocks " << nUnpaired << " (baseline " << m_nBaseUnpairedUnlocks << ")";
    text << "; blocks written past their end " << nOverruns;
    return ::testing::AssertionFailure() << text.str();
}
