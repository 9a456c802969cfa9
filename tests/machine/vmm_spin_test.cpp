// How a spinning wait offers its core: now and then while it is alone there; at every look at the
// clock while a thread that is ready shares the core with it (its offers are taken), in that wait
// and the next ones, until an offer finds nobody ready.
#include "machine/Spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace
{

// Keeps the calling thread on one of the processors it may use, and gives it back the others.
class CKeptToOneCore
{
public:
    CKeptToOneCore()
    {
        m_bKept = sched_getaffinity(0, sizeof(m_allowed), &m_allowed) == 0;
        // The processor it runs on now: tests that run at the same time are spread over the
        // others.
        m_nCpu = sched_getcpu();
        if (m_nCpu < 0 || !CPU_ISSET(m_nCpu, &m_allowed))
        {
            for (m_nCpu = 0; m_bKept && !CPU_ISSET(m_nCpu, &m_allowed); m_nCpu++)
            {
            }
        }
        CPU_ZERO(&m_one);
        CPU_SET(m_nCpu, &m_one);
        m_bKept = m_bKept && pthread_setaffinity_np(pthread_self(), sizeof(m_one), &m_one) == 0;
    }
    ~CKeptToOneCore()
    {
        if (m_bKept)
            pthread_setaffinity_np(pthread_self(), sizeof(m_allowed), &m_allowed);
    }
    bool Kept() const { return m_bKept; }
    const cpu_set_t& One() const { return m_one; }

private:
    cpu_set_t m_allowed;
    cpu_set_t m_one;
    int m_nCpu = 0;
    bool m_bKept = false;
};

bool SpinFor(std::chrono::microseconds duration)
{
    return machine::SpinUntil(std::chrono::steady_clock::now() + duration, [] { return false; });
}

TEST(SpinTest, OffersTakenOnASharedCoreAreNoticedUntilTheCoreIsFreeAgain)
{
    CKeptToOneCore kept;
    ASSERT_TRUE(kept.Kept());
    machine::t_bCoreShared = false;

    // A thread that is always ready, on the same core: the first offer goes to it.
    std::atomic<bool> bStarted{false}, bStop{false};
    std::thread busy(
        [&]
        {
            pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &kept.One());
            bStarted = true;
            while (!bStop)
            {
            }
        });
    while (!bStarted)
        std::this_thread::yield();
    EXPECT_FALSE(SpinFor(std::chrono::microseconds(200)));
    EXPECT_TRUE(machine::t_bCoreShared);
    bStop = true;
    busy.join();

    // Alone again: an offer soon finds nobody ready (threads of other programs, tests run at the
    // same time among them, may come by, so up to a second of waits is allowed for it).
    for (int i = 0; i < 5000 && machine::t_bCoreShared; i++)
        SpinFor(std::chrono::microseconds(200));
    EXPECT_FALSE(machine::t_bCoreShared);
}

} // namespace
