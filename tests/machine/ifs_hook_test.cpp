// The hook chain: order of calls, arguments passed on unchanged, removal from any place, an
// empty hook changing nothing, and refusals that no hook sees.
#include "IfsFixture.h"

#include <vector>

using namespace ifstest;

namespace
{

// Checks the hook chain with three hooks that log each call and pass it on, and one that answers
// requests itself. InstallHook returns a cell holding the next function down; a logging hook keeps
// it in its g_prev variable and Record calls through it, so that variable must be set before a
// request is sent. The log g_seen is shared by the tests and emptied in SetUp, and Order turns it
// into a string such as "BA". Tests remove their hooks before they end.
struct Seen
{
    char hook;
    pIFSFunc fsd;
    int fn, drive, resFlags, codePage;
    pioreq pir;
    // Taken on entry, because the hooks below and the FSD write into the same request and pir
    // alone would show only its final state.
    ioreq copy;
};
std::vector<Seen> g_seen;
// One per hook, since a hook's arguments do not tell it which hook it is.
ppIFSFileHookFunc g_prevA, g_prevB, g_prevC;

int Record(char name, ppIFSFileHookFunc prev, pIFSFunc fsd, int fn, int drive, int res, int cp,
           pioreq pir)
{
    // Logged before the call goes down, so the log reads from the newest hook to the oldest.
    g_seen.push_back(Seen{name, fsd, fn, drive, res, cp, pir, *pir});
    // The cell is read at each call, so when the hook below is removed the next call already goes
    // to its successor.
    return (*prev)(fsd, fn, drive, res, cp, pir);
}
int HookA(pIFSFunc f, int fn, int d, int r, int c, pioreq p)
{
    return Record('A', g_prevA, f, fn, d, r, c, p);
}
int HookB(pIFSFunc f, int fn, int d, int r, int c, pioreq p)
{
    return Record('B', g_prevB, f, fn, d, r, c, p);
}
int HookC(pIFSFunc f, int fn, int d, int r, int c, pioreq p)
{
    return Record('C', g_prevC, f, fn, d, r, c, p);
}

// Answers every request itself: nothing reaches the FSD.
int ServingHook(pIFSFunc, int fn, int, int, int, pioreq pir)
{
    pir->ir_error = 0;
    if (fn == IFSFN_OPEN)
    {
        // An open must hand back a handle and the action taken; OpenServedByAHookIsRecorded looks
        // for this value in the SFT.
        pir->ir_fh = 0x1234;
        pir->ir_options = ACTION_OPENED;
    }
    return 0;
}

class IfsHookTest : public IfsFixture
{
protected:
    void SetUp() override
    {
        IfsFixture::SetUp();
        g_seen.clear();
    }
    std::string Order()
    {
        std::string s;
        for (const Seen& x : g_seen)
        {
            s += x.hook;
        }
        return s;
    }
};

} // namespace

TEST_F(IfsHookTest, TwoHooksNewestFirstArgumentsUnchanged)
{
    tree.File("A.TXT", "abc");
    g_prevA = ifs->InstallHook(HookA);
    g_prevB = ifs->InstallHook(HookB);
    ASSERT_NE(nullptr, g_prevA);
    ASSERT_NE(nullptr, g_prevB);
    EXPECT_EQ((pIFSFileHookFunc) HookA, *g_prevB); // B's cell holds the hook below it

    DWORD attrs = 0;
    ASSERT_EQ(0, ifs->GetAttributes(u"C:\\a.txt", &attrs));
    EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, attrs);
    // Must stop the test on failure, as the next lines index both entries.
    ASSERT_EQ("BA", Order());
    const Seen& b = g_seen[0];
    const Seen& a = g_seen[1];
    EXPECT_EQ(IFSFN_FILEATTRIB, b.fn);
    EXPECT_EQ(3, b.drive);
    EXPECT_EQ(IFS_RESFLAG_LOCAL, b.resFlags);
    EXPECT_EQ(BCS_WANSI, b.codePage);
    EXPECT_EQ(machine::LocalFsd::Entry(IFSFN_FILEATTRIB), b.fsd);
    EXPECT_EQ(ifs->VolumeHandle(3), b.copy.ir_rh);
    EXPECT_EQ(GET_ATTRIBUTES, b.copy.ir_flags);
    // A got exactly what B got.
    EXPECT_EQ(b.fsd, a.fsd);
    EXPECT_EQ(b.fn, a.fn);
    EXPECT_EQ(b.drive, a.drive);
    EXPECT_EQ(b.resFlags, a.resFlags);
    EXPECT_EQ(b.codePage, a.codePage);
    EXPECT_EQ(b.pir, a.pir);
    // Compares the whole request, including fields that the manager did not set for this function.
    EXPECT_EQ(0, std::memcmp(&b.copy, &a.copy, sizeof(ioreq)));
    EXPECT_EQ(0, ifs->RemoveHook(HookB));
    EXPECT_EQ(0, ifs->RemoveHook(HookA));
}

TEST_F(IfsHookTest, RemovalFromTheMiddle)
{
    g_prevA = ifs->InstallHook(HookA);
    g_prevB = ifs->InstallHook(HookB);
    g_prevC = ifs->InstallHook(HookC);
    // The cell's address stays valid while C is installed; removing B rewrites its content in
    // place, so C needs no new pointer.
    ppIFSFileHookFunc cellC = g_prevC;
    EXPECT_EQ(0, ifs->RemoveHook(HookB));
    EXPECT_EQ((pIFSFileHookFunc) HookA, *cellC); // C now calls A
    DWORD attrs;
    ifs->GetAttributes(u"C:\\", &attrs);
    EXPECT_EQ("CA", Order());
    EXPECT_EQ(-1, ifs->RemoveHook(HookB)); // not in the chain any more
    EXPECT_EQ(0, ifs->RemoveHook(HookC));
    EXPECT_EQ(0, ifs->RemoveHook(HookA));
    g_seen.clear();
    ifs->GetAttributes(u"C:\\", &attrs);
    EXPECT_EQ("", Order());
    // With the chain empty the request still reaches the FSD and is answered.
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, attrs);
}

TEST_F(IfsHookTest, EmptyHookChangesNothing)
{
    // The same requests with and without a pass-through hook give the same results.
    tree.File("F.TXT", "hello");
    // Round 0 runs without a hook and round 1 with one, against the same expectations.
    for (int round = 0; round < 2; round++)
    {
        if (round == 1)
        {
            g_prevA = ifs->InstallHook(HookA);
        }
        WORD sfn = 0;
        BYTE taken = 0;
        ASSERT_EQ(0, Open("C:\\F.TXT", ACCESS_READONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, &sfn,
                          &taken));
        EXPECT_EQ(ACTION_OPENED, taken);
        char buf[8] = {};
        DWORD got = 0;
        EXPECT_EQ(0, ifs->Read(sfn, buf, sizeof(buf), &got));
        EXPECT_EQ(5u, got);
        EXPECT_EQ("hello", std::string(buf, got));
        machine::SftInfo info;
        ASSERT_TRUE(ifs->QuerySft(sfn, &info));
        EXPECT_TRUE(info.answeredByFsd);
        // The read asked for 8 bytes and got 5, and the position moves by what was transferred.
        EXPECT_EQ(5u, info.position);
        EXPECT_EQ(0, ifs->Close(sfn));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND,
                  Open("C:\\NONE.TXT", ACCESS_READONLY, ACTION_OPENEXISTING, &sfn));
    }
    // Only round 1 logs anything. QuerySft adds no letter, so it sends no request through the
    // chain.
    EXPECT_EQ(std::string("AAAA"), Order()); // open, read, close, failed open
    ifs->RemoveHook(HookA);
}

TEST_F(IfsHookTest, OpenServedByAHookIsRecorded)
{
    // The returned cell is not kept because this hook never calls down.
    ifs->InstallHook(ServingHook);
    WORD sfn = 0;
    // No such file exists in the host tree, so success can only come from the hook.
    ASSERT_EQ(0, Open("C:\\SERVED.TXT", ACCESS_READONLY, ACTION_OPENEXISTING, &sfn));
    machine::SftInfo info;
    ASSERT_TRUE(ifs->QuerySft(sfn, &info));
    EXPECT_FALSE(info.answeredByFsd);
    EXPECT_EQ(0x1234u, info.fh);
    // The hook must still be installed here: it answers the close as well, for a handle the FSD
    // never issued.
    EXPECT_EQ(0, ifs->Close(sfn));
    EXPECT_EQ(0u, ifs->SftCount());
    ifs->RemoveHook(ServingHook);
}

TEST_F(IfsHookTest, RefusalsBeforeAnyHook)
{
    g_prevA = ifs->InstallHook(HookA);
    WORD sfn;
    std::string longPath = "C:\\" + std::string(257, 'A'); // 260 characters
    struct Row
    {
        const char* what;
        int expected;
        int err;
    } rows[] = {
        {"260 characters", ERROR_FILENAME_EXCED_RANGE,
         Open(longPath, 0, ACTION_OPENEXISTING, &sfn)},
        {"malformed", ERROR_INVALID_NAME, Open("C:\\A\\\\B", 0, ACTION_OPENEXISTING, &sfn)},
        {"unmapped drive", ERROR_PATH_NOT_FOUND, Open("Q:\\A", 0, ACTION_OPENEXISTING, &sfn)},
        {"wildcard delete", ERROR_INVALID_NAME, ifs->Delete(u"C:\\*.TXT")},
        {"rename across drives", ERROR_NOT_SAME_DEVICE, ifs->Rename(u"C:\\A", u"D:\\A")},
        {"bad sfn", ERROR_INVALID_HANDLE, ifs->Close(999)},
    };
    // The calls already ran, in table order, while the array was being filled; this loop only
    // compares their results.
    for (const Row& r : rows)
    {
        EXPECT_EQ(r.expected, r.err) << r.what;
    }
    // One check covers the whole table: a single request reaching the chain would leave an "A".
    EXPECT_EQ("", Order());
    ifs->RemoveHook(HookA);
}

TEST_F(IfsHookTest, SubmitFillsTheVolumeAndPassesThrough)
{
    tree.File("S.TXT", "1234");
    g_prevA = ifs->InstallHook(HookA);
    machine::ParsedPathBuffer pp;
    ASSERT_TRUE(machine::IfsManager::ParsePath(u"C:\\S.TXT", &pp));
    ioreq ir = PoisonedRequest();
    ir.ir_flags = GET_ATTRIBUTES;
    ir.ir_ppath = pp.Get();
    EXPECT_EQ(0, ifs->Submit(IFSFN_FILEATTRIB, 3, IFS_RESFLAG_LOCAL, &ir));
    EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, ir.ir_attr);
    // For a file attribute query ir_pos returns the size, 4 for "1234".
    EXPECT_EQ(4u, ir.ir_pos);
    // The request was sent without a volume handle, so Submit filled it in from drive 3.
    EXPECT_EQ(ifs->VolumeHandle(3), ir.ir_rh);
    ASSERT_EQ(1u, g_seen.size());
    // A field that nobody had reason to set still holds the poison value, so it was passed through
    // untouched.
    EXPECT_EQ((PVOID) 0xA5A5A5A5, ir.ir_pev);
    ifs->RemoveHook(HookA);
}
