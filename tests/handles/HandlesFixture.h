// What the handle tests share: a booted machine with drive C: on a fresh host folder, host-side
// file helpers, and a reference-counted stand-in for a monitored path record.
// Not responsible for the machine itself (the machine fixture is).
#pragma once
#include "foundation/RefObject.h"
#include "handles/CFileHandle.h"
#include "machine/ifsmgr.h"
#include "machine/machine.h"
#include "tests/support/MachineFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

// A record stand-in: counts its destructions and notes how many files the FSD held open at that
// moment, so a test can see that a handle closes its real file before it lets go of the record.
class TestRecord : public CRefObject
{
public:
    explicit TestRecord(int* pnDestroyed = nullptr, long* plOpenAtDestruction = nullptr)
        : m_pnDestroyed(pnDestroyed), m_plOpenAtDestruction(plOpenAtDestruction)
    {
    }
    ~TestRecord() override
    {
        if (m_pnDestroyed)
            (*m_pnDestroyed)++;
        if (m_plOpenAtDestruction)
            *m_plOpenAtDestruction = (long) machine::Machine::Current().Ifs().OpenFileCount();
    }
    CDriveInfo* Identity() { return reinterpret_cast<CDriveInfo*>(this); }

private:
    int* m_pnDestroyed;
    long* m_plOpenAtDestruction;
};

class HandlesTest : public MachineTest
{
protected:
    // Every handle test gives back all it took from the ring-0 heap.
    void TearDown() override
    {
        if (m_pMachine)
            ExpectBaseline();
        MachineTest::TearDown();
    }

    machine::IfsManager& Ifs() { return M().Ifs(); }

    void WriteHostFile(const std::string& name, const std::string& content)
    {
        std::ofstream out(HostPath(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string ReadHostFile(const std::string& name)
    {
        std::ifstream in(HostPath(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool HostFileExists(const std::string& name) { return std::filesystem::exists(HostPath(name)); }

    // A file handle on C:\<name>, not yet open.
    static void MakeFileHandle(CFileHandle& handle, const std::u16string& name)
    {
        handle.SetHandleType(FILEHANDLE);
        std::u16string path = u"C:\\" + name;
        ASSERT_TRUE(handle.SetPath(path.c_str()));
    }
};
