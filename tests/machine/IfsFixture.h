// Helpers of the IFS manager and local FSD tests: a host folder that a test fills and inspects,
// an IFS manager over it, and ioreq builders. Tests of other areas have their own fixtures.
#pragma once
#include "machine/LocalFsd.h"
#include "machine/ifsmgr.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace ifstest
{

// A fresh host folder, removed with everything in it at the end.
struct HostTree
{
    std::string root;
    HostTree()
    {
        char tmpl[] = "/tmp/ifs-test-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        root = dir != nullptr ? dir : "";
    }
    ~HostTree()
    {
        std::error_code ec;
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root, ec);
    }
    std::string Path(const std::string& rel) const { return root + "/" + rel; }
    void File(const std::string& rel, const std::string& content = "")
    {
        std::ofstream(Path(rel), std::ios::binary) << content;
    }
    void Dir(const std::string& rel) { std::filesystem::create_directories(Path(rel)); }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }
    std::string Read(const std::string& rel) const
    {
        std::ifstream in(Path(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

inline std::u16string W(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}
inline std::string N(const WCHAR* s)
{
    std::string out;
    while (*s != 0)
    {
        out += (char) *s++;
    }
    return out;
}

// An IFS manager whose drive C: is a fresh host folder.
class IfsFixture : public ::testing::Test
{
protected:
    HostTree tree;
    std::unique_ptr<machine::IfsManager> ifs;

    void SetUp() override { ifs.reset(new machine::IfsManager({{'C', tree.root}})); }
    void TearDown() override
    {
        if (ifs)
        {
            EXPECT_EQ(0u, ifs->OpenFileCount()) << "a test left files open";
        }
        ifs.reset();
    }

    int Open(const std::string& path, BYTE mode, BYTE action, WORD* pSfn, BYTE* pTaken = nullptr,
             DWORD attrs = 0)
    {
        BYTE taken = 0;
        return ifs->Open(W(path).c_str(), mode, action, attrs, pSfn,
                         pTaken != nullptr ? pTaken : &taken);
    }
    DWORD Attr(const std::string& path, int* pErr = nullptr)
    {
        DWORD a = 0xDEADBEEF;
        int err = ifs->GetAttributes(W(path).c_str(), &a);
        if (pErr != nullptr)
        {
            *pErr = err;
        }
        return a;
    }
};

// A zeroed ioreq with a poison pattern in the fields a request must not use.
inline ioreq PoisonedRequest()
{
    ioreq ir;
    std::memset(&ir, 0, sizeof(ir));
    std::memset(ir.ir_fsd, 0xA5, sizeof(ir.ir_fsd));
    ir.ir_pev = (PVOID) 0xA5A5A5A5;
    return ir;
}

} // namespace ifstest
