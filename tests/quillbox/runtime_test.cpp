// One run of Quillbox as the command line starts and stops it: a stop that cannot let go of a
// folder says so instead of passing for a clean one.
#include "RuntimeFixture.h"
#include "machine/machine.h"

#include <gtest/gtest.h>

using namespace quillbox;

namespace
{

// The driver refuses every UnInit (no page lock can be had): Stop gives up on each folder after
// its retries, ends everything all the same, and reports the first failure in one line.
TEST_F(QuillboxRuntimeTest, AStopThatCannotLetGoOfAFolderIsReported)
{
    Start();
    m_runtime.Machine().FailPageLocksAfter(0);
    std::string strError = "untouched";
    EXPECT_EQ(m_runtime.Stop(&strError), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(strError, "the driver would not let go of C:\\DOCS: invalid parameter (87)");
    // Stopped none the less: a new start serves the folder again.
    Start();
    strError = "untouched";
    EXPECT_EQ(m_runtime.Stop(&strError), 0u);
    EXPECT_EQ(strError, "untouched");
}

} // namespace
