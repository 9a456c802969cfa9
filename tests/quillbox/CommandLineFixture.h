// The fixture of the tests that run the quillbox command as a user runs it: the built binary
// started on a data directory in a temporary folder, its exit code and what it wrote to stdout
// and stderr, and commands left running in the background (stopped, and waited for under a time
// bound, whatever the test did).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class CommandLineTest : public ::testing::Test
{
protected:
    struct RESULT
    {
        int nExit = -1; // the exit code, or 128 + the signal that ended it
        std::string strOut;
        std::string strErr;
    };

    void SetUp() override;
    void TearDown() override;

    // Runs quillbox with the words (no --data is added: Data() names the data directory) and the
    // text on its stdin, and waits for it (a hang fails the test).
    RESULT Quillbox(const std::vector<std::string>& args, const std::string& strInput = "");
    // Starts quillbox in the background with stdin from the file (empty: /dev/null); its output
    // goes to files that Finish reads.
    pid_t Start(const std::vector<std::string>& args, const std::string& strStdin = "");
    // Waits for a background command to end; kills it when it outlives the bound.
    RESULT Finish(pid_t pid);
    // Polls until the condition holds; false when it did not within the bound.
    static bool WaitUntil(const std::function<bool()>& condition);

    // The temporary folder's path of a name, the data directory, the host folder of drive C:.
    std::string Temp(const std::string& strName) const { return m_strTemp + "/" + strName; }
    std::string Data() const { return m_strTemp + "/data"; }
    std::string DriveC() const { return Data() + "/drive-c"; }
    // Writes a host file (making its folders).
    void WriteHost(const std::string& strPath, const std::string& strContents) const;
    static std::string ReadHost(const std::string& strPath);
    // Every text in the string with the temporary folder's path replaced by T.
    std::string Masked(const std::string& str) const;
    // How many data files the store has on the drive.
    unsigned DataFileCount() const;

    std::string m_strTemp;
    std::vector<pid_t> m_running;
    // The base of the output files of each command started.
    std::map<pid_t, std::string> m_outputs;
    unsigned m_nRuns = 0;
};
