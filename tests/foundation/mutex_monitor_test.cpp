// Tests of the scoped mutex guard: held for the scope and released on every way out, shutting
// out other threads meanwhile, the null handle, and the owner check when another thread ends it.
#include "FoundationFixture.h"
#include "foundation/MutexMonitor.h"
#include "platform/vmm.h"

#include <atomic>
#include <new>
#include <thread>

namespace
{

const char kUnit[] = ".\\MutexMonitor";

class MutexMonitorTest : public FoundationTest
{
protected:
    void SetUp() override
    {
        FoundationTest::SetUp();
        m_hMutex = _CreateMutex(0, 0);
        ASSERT_NE(0u, m_hMutex);
    }
    void TearDown() override
    {
        _DestroyMutex(m_hMutex);
        FoundationTest::TearDown();
    }

    MUTEXHANDLE m_hMutex = 0;
};

// Leaves its guarded scope by the way it is told to; reports whether the mutex was held inside.
enum WAY_OUT
{
    WAY_END_OF_SCOPE,
    WAY_EARLY_RETURN,
    WAY_BREAK,
    WAY_NESTED,
};

BOOL GuardedWork(MUTEXHANDLE hMutex, WAY_OUT way)
{
    BOOL bHeld = FALSE;
    for (int i = 0; i < 3; i++)
    {
        GUARD_MUTEX(hMutex);
        bHeld = _GetMutexOwner(hMutex) == Get_Cur_Thread_Handle();
        if (way == WAY_EARLY_RETURN)
            return bHeld;
        if (way == WAY_BREAK)
            break;
        if (way == WAY_NESTED)
        {
            GUARD_MUTEX(hMutex);
            bHeld = bHeld && _GetMutexOwner(hMutex) == Get_Cur_Thread_Handle();
        }
    }
    return bHeld;
}

TEST_F(MutexMonitorTest, ReleasedOnEveryWayOut)
{
    const WAY_OUT ways[] = {WAY_END_OF_SCOPE, WAY_EARLY_RETURN, WAY_BREAK, WAY_NESTED};
    for (WAY_OUT way : ways)
    {
        SCOPED_TRACE(way);
        EXPECT_TRUE(GuardedWork(m_hMutex, way));
        EXPECT_EQ(0u, _GetMutexOwner(m_hMutex));
    }
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MutexMonitorTest, OtherThreadsWaitUntilTheGuardEnds)
{
    std::atomic<bool> bOtherEntered{false};
    std::thread other;
    {
        GUARD_MUTEX(m_hMutex);
        other = std::thread(
            [&]
            {
                GUARD_MUTEX(m_hMutex);
                bOtherEntered = true;
            });
        std::this_thread::yield();
        EXPECT_FALSE(bOtherEntered) << "entered while the guard still held the mutex";
    }
    other.join();
    EXPECT_TRUE(bOtherEntered);
    EXPECT_EQ(0u, _GetMutexOwner(m_hMutex));
    EXPECT_EQ(0, ReportCount()) << Console();
}

TEST_F(MutexMonitorTest, NullHandleEntersNothingAndReports)
{
    {
        GUARD_MUTEX(0);
    }
    std::string console = Console();
    size_t atCtor = console.find(Report("hMutex", kUnit));
    size_t atDtor = console.find(Report("m_hMutex", kUnit));
    ASSERT_NE(std::string::npos, atCtor) << console;
    ASSERT_NE(std::string::npos, atDtor) << console;
    EXPECT_LT(atCtor, atDtor);
    EXPECT_EQ(2, ReportCount()) << console;
    EXPECT_EQ(0u, _GetMutexOwner(m_hMutex));
}

TEST_F(MutexMonitorTest, EndedByAnotherThreadReportsAndLeavesTheOwnerHolding)
{
    alignas(CMutexMonitor) unsigned char storage[sizeof(CMutexMonitor)];
    CMutexMonitor* pGuard = new (storage) CMutexMonitor(m_hMutex, __FILE__, __LINE__);
    THREADHANDLE hOwner = Get_Cur_Thread_Handle();
    ASSERT_EQ(hOwner, _GetMutexOwner(m_hMutex));

    std::thread other([&] { pGuard->~CMutexMonitor(); });
    other.join();

    EXPECT_EQ(
        1, Count(Console(), Report("GetMutexOwner (m_hMutex) == Get_Cur_Thread_Handle()", kUnit)))
        << Console();
    EXPECT_EQ(1, ReportCount());
    // The hold that the other thread could not give back is still the owner's own.
    EXPECT_EQ(hOwner, _GetMutexOwner(m_hMutex));
    _LeaveMutex(m_hMutex);
    EXPECT_EQ(0u, _GetMutexOwner(m_hMutex));
}

} // namespace
