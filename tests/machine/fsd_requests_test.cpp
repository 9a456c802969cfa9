// Requests a hook builds or damages on their way to the local FSD: malformed parsed paths, unknown
// handles and volumes, missing buffers. Each gets a clear error and changes nothing on the host.
#include "IfsFixture.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

using namespace ifstest;

namespace
{

// Feeds requests to the local FSD that ordinary calls would not produce. Most are ioreq records
// filled by hand and passed straight to LocalFsd::Entry, so the manager's own path parsing does
// not catch them first. Raw builds damaged path records for that table, and the host tree and open
// counts are then checked for side effects. The other tests go through the manager to see how host
// pipes are treated and what the SFT remembers of an open.
class FsdRequestTest : public IfsFixture
{
protected:
    // A parsed path record from raw words.
    std::vector<BYTE> Raw(std::initializer_list<WORD> words)
    {
        // Low byte first, as the record is read back on a little-endian machine: 40 becomes the
        // bytes 28 00.
        std::vector<BYTE> b;
        for (WORD w : words)
        {
            b.push_back((BYTE) w);
            b.push_back((BYTE) (w >> 8));
        }
        return b;
    }
};

} // namespace

TEST_F(FsdRequestTest, MalformedAndForeignRequests)
{
    tree.File("KEEP.TXT", "keep");
    machine::ParsedPathBuffer good;
    ASSERT_TRUE(machine::IfsManager::ParsePath(u"C:\\KEEP.TXT", &good));
    std::vector<BYTE> overrun = Raw({10, 10, 40, u'K', u'E', 0}); // element runs past the record
    // The lengths agree here: 4 bytes of header and a 6-byte element (its length word and two
    // characters) make 10, so only the name can cause the refusal.
    std::vector<BYTE> dotdot = Raw({10, 10, 6, u'.', u'.', 0});   // ".." never reaches an FSD
    // Length 5 leaves 3 bytes after the length word, one and a half characters, while the total of
    // 9 still matches.
    std::vector<BYTE> odd = Raw({9, 9, 5, u'A', 0});
    WIN32_FIND_DATAW fd;
    struct Row
    {
        const char* what;
        int fn;
        ParsedPath* path;
        DWORD rh; // 1: the drive's volume
        DWORD fh;
        PVOID data;
        int expected;
    } rows[] = {
        {"open without a path", IFSFN_OPEN, nullptr, 1, 0, nullptr, ERROR_INVALID_NAME},
        {"element past the end", IFSFN_DELETE, (ParsedPath*) overrun.data(), 1, 0, nullptr,
         ERROR_INVALID_NAME},
        {"dot-dot element", IFSFN_DELETE, (ParsedPath*) dotdot.data(), 1, 0, nullptr,
         ERROR_INVALID_NAME},
        {"odd element length", IFSFN_FILEATTRIB, (ParsedPath*) odd.data(), 1, 0, nullptr,
         ERROR_INVALID_NAME},
        {"unknown volume", IFSFN_DELETE, good.Get(), 0x12345678, 0, nullptr, ERROR_INVALID_DRIVE},
        {"no volume (UNC)", IFSFN_DELETE, good.Get(), 0, 0, nullptr, ERROR_BAD_NETPATH},
        {"read on an unknown handle", IFSFN_READ, nullptr, 1, 0x777, &fd, ERROR_INVALID_HANDLE},
        {"close of an unknown handle", IFSFN_CLOSE, nullptr, 1, 0x777, nullptr,
         ERROR_INVALID_HANDLE},
        {"find next of an unknown handle", IFSFN_FINDNEXT, nullptr, 1, 0x777, &fd,
         ERROR_INVALID_HANDLE},
        {"find open without a buffer", IFSFN_FINDOPEN, good.Get(), 1, 0, nullptr,
         ERROR_INVALID_PARAMETER},
        {"a function the FSD has not", IFSFN_SEARCH, good.Get(), 1, 0, nullptr,
         ERROR_INVALID_FUNCTION},
    };
    for (const Row& r : rows)
    {
        ioreq ir = PoisonedRequest();
        ir.ir_ppath = r.path;
        // The real volume handle is known only at run time, so the table's 1 stands for it and
        // other values pass as they are.
        ir.ir_rh = r.rh == 1 ? ifs->VolumeHandle(3) : r.rh;
        ir.ir_fh = r.fh;
        ir.ir_data = r.data;
        ir.ir_length = 4;
        ir.ir_options = ACTION_OPENALWAYS;
        int err = machine::LocalFsd::Entry(r.fn)(&ir);
        EXPECT_EQ(r.expected, err) << r.what;
        // The error must be both returned and stored in the request.
        EXPECT_EQ(r.expected, ir.ir_error) << r.what;
    }
    EXPECT_EQ("keep", tree.Read("KEEP.TXT"));
    EXPECT_EQ(0u, ifs->OpenFileCount());
    EXPECT_EQ(0u, ifs->Fsd().OpenFindCount());
}

TEST_F(FsdRequestTest, HostPipesAreNeitherListedNorOpened)
{
    // Opening a pipe that has no writer would normally block, so the refusal must come before the
    // host open waits.
    ASSERT_EQ(0, ::mkfifo(tree.Path("PIPE").c_str(), 0600));
    tree.File("FILE.TXT");
    WORD sfn;
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open("C:\\PIPE", ACCESS_READONLY, ACTION_OPENEXISTING, &sfn));
    WIN32_FIND_DATAW fd;
    DWORD h;
    ASSERT_EQ(0, ifs->FindOpen(u"C:\\*.*", 0x16, &fd, &h));
    // The pipe matches *.* too; FILE.TXT first and then no more files proves it was skipped,
    // whichever the host lists first.
    EXPECT_EQ("FILE.TXT", N(fd.cFileName));
    EXPECT_EQ(ERROR_NO_MORE_FILES, ifs->FindNext(h, &fd));
    ifs->FindClose(h);
}

TEST_F(FsdRequestTest, TheSftKnowsThePath)
{
    tree.File("P.TXT");
    WORD sfn;
    ASSERT_EQ(0, Open("C:\\p.txt", ACCESS_READONLY, ACTION_OPENEXISTING, &sfn));
    machine::SftInfo info;
    ASSERT_TRUE(ifs->QuerySft(sfn, &info));
    // The path is kept as the caller spelled it, not in the host file's upper case.
    EXPECT_EQ(u"C:\\p.txt", info.path);
    EXPECT_EQ(3, info.drive);
    EXPECT_EQ(0u, info.position);
    EXPECT_EQ(0, ifs->Close(sfn));
    EXPECT_FALSE(ifs->QuerySft(sfn, &info));
}
