// The fixture every machine-level test builds on: a freshly booted machine per test with drive C:
// on a fresh temporary host folder (removed at the end), and a check that the heap and the
// page-lock ledger are back where they were when the test began.
#pragma once
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class MachineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Called before boot; a derived fixture may add drives or console options.
    virtual void Configure(machine::MachineOptions& options) { (void) options; }

    machine::Machine& M() { return *m_pMachine; }
    // The host folder behind drive C:.
    const std::string& DriveC() const { return m_strDriveC; }
    // A host path under drive C:'s folder ("DOCS/A.TXT" -> "<tmp>/DOCS/A.TXT").
    std::string HostPath(const std::string& relative) const;
    bool ConsoleHas(const std::string& text) const;

    // Takes the current heap and ledger as the baseline (SetUp takes one after boot).
    void TakeBaseline();
    // Heap live blocks and bytes, locked ranges and unpaired unlocks are at the baseline, and no
    // heap block was written past its end.
    ::testing::AssertionResult AtBaseline() const;
    void ExpectBaseline() const { EXPECT_TRUE(AtBaseline()); }

    std::unique_ptr<machine::Machine> m_pMachine;
    std::string m_strDriveC;
    machine::HeapStats m_baseHeap;
    size_t m_nBaseLockedRanges = 0;
    unsigned m_nBaseUnpairedUnlocks = 0;
};
