// The fixture of the mount's tests: a fresh data directory and mount point in a temporary folder,
// the real quillbox mount started on them (under a time bound), real programs run by a shell
// against the mount, and the mount stopped and removed at the end whatever happened. Without
// /dev/fuse or root the tests report themselves skipped.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

class MountTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts quillbox mount on the mount point with the data directory; extra arguments follow
    // the mount point. Fails the test when it does not come up.
    void Mount(const std::string& strExtra = "");
    // Stops the mount with the signal and waits; returns its exit status (-1 when it had to be
    // killed).
    int Unmount(int nSignal);
    // True while the mount point is a mount.
    bool IsMounted() const;
    // The quillbox process's output so far.
    std::string MountLog() const;

    // Runs a bash script (set -e -u -o pipefail) with $M the mount point, $T the temporary folder,
    // $D the data directory, $Q the quillbox command and $F the folder under test; returns the
    // exit status, and the script's output (stdout and stderr) in *pstrOutput.
    int Sh(const std::string& strScript, std::string* pstrOutput = nullptr);

    std::string m_strTemp;
    std::string m_strMount;
    std::string m_strData;
    // The folder of drive C: a test works in, under the mount ($F).
    std::string m_strFolder;
    pid_t m_pid = -1;
    unsigned m_nScripts = 0;
};

// The same tests in a served folder and in an ordinary folder of the drive.
class FolderTest : public MountTest, public ::testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override;
};
