// The fixture of the tests that run Quillbox as a person does: a runtime on a fresh data
// directory (machine, driver, store, the served C:\DOCS with its samples), a program thread in
// C:\DOCS, and shell scripts run against it.
#pragma once
#include "driver/QuillDevice.h"
#include "host/Runtime.h"
#include "quillbox/Shell.h"
#include "win32/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

class QuillboxRuntimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "quill-shell-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_strDir = pattern;
        m_options.strDataDir = m_strDir + "/data";
        m_options.pDriver = &QUILLDRV_DDB;
    }
    void TearDown() override
    {
        m_runtime.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }
    std::string Start()
    {
        std::string strError;
        EXPECT_EQ(m_runtime.Start(m_options, &strError), 0u) << strError;
        m_runtime.EnterAsProgram("SHELL");
        SetCurrentDirectoryW(u"C:\\DOCS");
        return strError;
    }
    std::string RunScript(const std::string& strScript, unsigned* pnFailed)
    {
        std::istringstream in(strScript);
        std::ostringstream out;
        quillbox::CShell shell(out, out);
        *pnFailed = shell.Run(in, TRUE);
        return out.str();
    }

    std::string m_strDir;
    quillbox::RUNTIME_OPTIONS m_options;
    quillbox::CRuntime m_runtime;
};
