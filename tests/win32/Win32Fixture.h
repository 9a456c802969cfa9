// The fixture of the ring-3 API tests, on the machine fixture: the test's thread bound to a test
// process of its own, helpers to look at the host side of drive C:, and the markers that poison
// what a call must not write.
#pragma once
#include "win32/win32.h"

#include "machine/ifsmgr.h"
#include "machine/machine.h"
#include "tests/support/MachineFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace win32test
{

// Set as the last error before a call that must not set one.
constexpr DWORD MARKER = 0x5EED5EED;
constexpr BYTE POISON = 0xCD;

class Win32Test : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        if (HasFatalFailure())
            return;
        m_root = DriveC();
        m_process = M().CreateProcess("win32test");
        M().BindThread(m_process);
    }

    void TearDown() override
    {
        if (m_pMachine)
        {
            // Every test closes what it opened.
            EXPECT_EQ(M().Ifs().SftCount(), 0u);
            EXPECT_EQ(M().Ifs().FindCount(), 0u);
            M().UnbindThread();
        }
        MachineTest::TearDown();
    }

    std::filesystem::path Host(const std::string& relative) const { return m_root / relative; }

    void WriteHost(const std::string& relative, const std::string& content)
    {
        std::filesystem::create_directories(Host(relative).parent_path());
        std::ofstream out(Host(relative), std::ios::binary);
        out << content;
    }

    std::string ReadHost(const std::string& relative) const
    {
        std::ifstream in(Host(relative), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool HostExists(const std::string& relative) const
    {
        return std::filesystem::exists(Host(relative));
    }

    // Creates (or replaces) a file through the API with the content; the handle is closed.
    void MakeFile(const std::u16string& path, const std::string& content,
                  DWORD attributes = FILE_ATTRIBUTE_NORMAL)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        DWORD written = 0;
        if (!content.empty())
        {
            ASSERT_TRUE(WriteFile(h, content.data(), (DWORD) content.size(), &written, nullptr));
        }
        ASSERT_EQ(written, content.size());
        ASSERT_TRUE(CloseHandle(h));
    }

    std::filesystem::path m_root;
    machine::Process* m_process = nullptr;
};

// A printable form of a UTF-16 name for failure messages (ASCII only).
inline std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 128 ? (char) c : '?';
    return out;
}

} // namespace win32test
