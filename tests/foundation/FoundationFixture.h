// Shared helpers of the foundation tests: a fresh machine per test (the support fixture), the
// heap as it stood when the test began, and counting of assertion reports on the console.
#pragma once
#include "machine/machine.h"
#include "tests/support/MachineFixture.h"

#include <gtest/gtest.h>
#include <string>

class FoundationTest : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_heapAtStart = Heap();
        machine::Machine::Current().ClearConsole();
    }

    // Every test ends with its strings, lists and maps destroyed: nothing may stay held.
    void TearDown() override
    {
        ExpectBaseline();
        MachineTest::TearDown();
    }

    static machine::HeapStats Heap() { return machine::Machine::Current().Heap(); }
    static std::string Console() { return machine::Machine::Current().Console(); }
    static void ClearConsole() { machine::Machine::Current().ClearConsole(); }

    long LiveBlocks() const { return Heap().liveBlocks - m_heapAtStart.liveBlocks; }
    long LiveBytes() const { return Heap().liveBytes - m_heapAtStart.liveBytes; }
    long Allocations() const { return Heap().totalAllocations - m_heapAtStart.totalAllocations; }

    // The head of an assertion report, up to the line number.
    static std::string Report(const std::string& condition, const std::string& unit)
    {
        return "Assertion failure (" + condition + ") in " + unit + ", line 0x";
    }

    static int Count(const std::string& haystack, const std::string& needle)
    {
        int n = 0;
        for (size_t at = haystack.find(needle); at != std::string::npos;
             at = haystack.find(needle, at + needle.size()))
            n++;
        return n;
    }

    // How many assertion reports of any kind the console holds.
    static int ReportCount() { return Count(Console(), "Assertion failure ("); }

    machine::HeapStats m_heapAtStart;
};
