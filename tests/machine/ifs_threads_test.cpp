// The IFS manager and the local FSD under several threads: a hook that blocks one request does
// not hold up the others (nor its own removal), and many threads doing file work at once get
// their own results.
#include "IfsFixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace ifstest;

namespace
{

// Guards g_inside and g_release, the two halves of a handshake: the hook reports that it is
// inside, then waits until the test lets it go. One condition variable serves both directions.
std::mutex g_lock;
std::condition_variable g_cv;
bool g_inside = false;
bool g_release = false;
// Not guarded by the lock. It is set before the second thread starts, and starting a thread makes
// earlier writes visible to it.
ppIFSFileHookFunc g_prevSlow = nullptr;

// Holds every open of a path whose last element starts with "SLOW" until released.
int SlowHook(pIFSFunc fsd, int fn, int drive, int res, int cp, pioreq pir)
{
    bool slow = false;
    // A total length of 4 is the header alone, the root, which has no last element to look at.
    if (fn == IFSFN_OPEN && pir->ir_ppath != nullptr && pir->ir_ppath->pp_totalLength > 4)
    {
        // The prefix length is the offset of the last element from the start of the record. For
        // \SLOW.TXT it is 4, right after the header.
        const PathElement* last =
            (const PathElement*) ((const BYTE*) pir->ir_ppath + pir->ir_ppath->pp_prefixLength);
        // The length is tested first so that four characters are not read from a shorter name.
        slow = IFSElementUnits(last) >= 4 && std::u16string(IFSElementText(last), 4) == u"SLOW";
    }
    if (slow)
    {
        std::unique_lock<std::mutex> guard(g_lock);
        g_inside = true;
        g_cv.notify_all();
        // Waiting gives up the lock, so the test thread can take it to set g_release. The
        // condition is tested again after each wake-up, so a stray one does not let the request
        // through.
        g_cv.wait(guard, [] { return g_release; });
    }
    return (*g_prevSlow)(fsd, fn, drive, res, cp, pir);
}

class IfsThreadsTest : public IfsFixture
{
};

} // namespace

TEST_F(IfsThreadsTest, ABlockedHookHoldsUpNoOtherRequest)
{
    tree.File("SLOW.TXT", "slow");
    tree.File("FAST.TXT", "fast");
    // Globals outlive a test, so both flags are reset before the hook can see a request.
    g_inside = g_release = false;
    g_prevSlow = ifs->InstallHook(SlowHook);
    // Starts as a value that is not success, and is read only after the join.
    int slowErr = -1;
    WORD slowSfn = 0;
    std::thread slow(
        [&]
        {
            BYTE taken;
            slowErr = ifs->Open(u"C:\\SLOW.TXT", ACCESS_READONLY | SHARE_DENYNONE,
                                ACTION_OPENEXISTING, 0, &slowSfn, &taken);
        });
    {
        // Without this wait the requests below could finish before the slow open reached the hook,
        // and the test would prove nothing.
        std::unique_lock<std::mutex> guard(g_lock);
        g_cv.wait(guard, [] { return g_inside; });
    }
    // While that open waits in the hook, this thread's requests all complete.
    WORD sfn;
    ASSERT_EQ(0,
              Open("C:\\FAST.TXT", ACCESS_READWRITE | SHARE_DENYNONE, ACTION_OPENEXISTING, &sfn));
    char buf[8];
    DWORD n;
    EXPECT_EQ(0, ifs->Read(sfn, buf, sizeof(buf), &n));
    EXPECT_EQ("fast", std::string(buf, n));
    EXPECT_EQ(0, ifs->Close(sfn));
    WIN32_FIND_DATAW fd;
    DWORD h;
    EXPECT_EQ(0, ifs->FindOpen(u"C:\\*.*", 0x16, &fd, &h));
    EXPECT_EQ(0, ifs->FindClose(h));
    // The hook can even be removed while a request is inside it.
    EXPECT_EQ(0, ifs->RemoveHook(SlowHook));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_release = true;
        g_cv.notify_all();
    }
    // The released hook still calls through g_prevSlow although it has been removed, so the slot
    // behind that pointer has to stay usable after the removal. The join also makes slowErr and
    // slowSfn readable here.
    slow.join();
    ASSERT_EQ(0, slowErr);
    EXPECT_EQ(0, ifs->Close(slowSfn));
}

TEST_F(IfsThreadsTest, ManyThreadsAtOnce)
{
    const int kThreads = 8;
    const int kRounds = 40;
    tree.File("SHARED.BIN", std::string(kThreads * 4, '.'));
    std::vector<std::thread> threads;
    // One int for each thread, so the threads write to separate objects and need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++)
    {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and lives until the joins.
        threads.emplace_back(
            [&, t]
            {
                std::u16string own = u"C:\\Thread " + W(std::to_string(t)) + u".txt";
                std::string text = "thread " + std::to_string(t);
                for (int i = 0; i < kRounds; i++)
                {
                    WORD sfn, shared;
                    BYTE taken;
                    DWORD n, pos;
                    char buf[32];
                    // Each step runs only if all before it succeeded, so a failure skips the rest
                    // of the round, closes included, and counts once.
                    bool ok = ifs->Open(own.c_str(), ACCESS_READWRITE, ACTION_CREATEALWAYS, 0, &sfn,
                                        &taken) == 0;
                    ok = ok && ifs->Write(sfn, text.data(), (DWORD) text.size(), &n) == 0 &&
                         n == text.size();
                    ok = ok && ifs->Seek(sfn, 0, FILE_BEGIN, &pos) == 0;
                    ok = ok && ifs->Read(sfn, buf, sizeof(buf), &n) == 0 &&
                         std::string(buf, n) == text;
                    ok = ok && ifs->Close(sfn) == 0;
                    // All the threads open this file at the same time, so each must allow the
                    // others to read and write.
                    ok = ok && ifs->Open(u"C:\\SHARED.BIN", ACCESS_READWRITE | SHARE_DENYNONE,
                                         ACTION_OPENEXISTING, 0, &shared, &taken) == 0;
                    // Every thread has its own four bytes: thread 3 writes 12 to 15. The final
                    // content does not depend on the order of the writes.
                    ok = ok && ifs->Seek(shared, t * 4, FILE_BEGIN, &pos) == 0;
                    ok = ok && ifs->Write(shared, "ABCD", 4, &n) == 0;
                    ok = ok && ifs->Close(shared) == 0;
                    WIN32_FIND_DATAW fd;
                    DWORD h;
                    ok = ok && ifs->FindOpen(own.c_str(), 0x16, &fd, &h) == 0 &&
                         ifs->FindClose(h) == 0;
                    ok = ok && ifs->Delete(own.c_str()) == 0;
                    failures[t] += ok ? 0 : 1;
                }
            });
    }
    for (auto& th : threads)
    {
        th.join();
    }
    for (int t = 0; t < kThreads; t++)
    {
        // Checked here, after the joins, so the assertions run on the test's own thread.
        EXPECT_EQ(0, failures[t]) << "thread " << t;
    }
    std::string expect;
    for (int t = 0; t < kThreads; t++)
    {
        expect += "ABCD";
    }
    EXPECT_EQ(expect, tree.Read("SHARED.BIN"));
    // No open file or search may be left over from the 320 rounds.
    EXPECT_EQ(0u, ifs->SftCount());
    EXPECT_EQ(0u, ifs->FindCount());
}
