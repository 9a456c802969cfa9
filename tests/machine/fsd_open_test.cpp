// The local FSD's opens, reads, writes and seeks through the IFS manager: every action on
// missing and existing items, sharing, read-only files, zero-byte writes.
#include "IfsFixture.h"

#include <fcntl.h>
#include <sys/xattr.h>

using namespace ifstest;

namespace
{

class FsdOpenTest : public IfsFixture
{
};

const BYTE RW = ACCESS_READWRITE | SHARE_DENYNONE;
const BYTE RO = ACCESS_READONLY | SHARE_DENYNONE;

} // namespace

TEST_F(FsdOpenTest, ActionsOnMissingAndExistingItems)
{
    struct Row
    {
        const char* path;
        BYTE action;
        int err;
        BYTE taken;
        const char* content; // the host file's content afterwards, or null when it must not exist
    } rows[] = {
        {"C:\\OLD.TXT", ACTION_OPENEXISTING, 0, ACTION_OPENED, "old"},
        {"C:\\NEW.TXT", ACTION_OPENEXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {"C:\\OLD.TXT", ACTION_REPLACEEXISTING, 0, ACTION_REPLACED, ""},
        {"C:\\NEW.TXT", ACTION_REPLACEEXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {"C:\\OLD.TXT", ACTION_CREATENEW, ERROR_FILE_EXISTS, 0, "old"},
        {"C:\\NEW.TXT", ACTION_CREATENEW, 0, ACTION_CREATED, ""},
        {"C:\\OLD.TXT", ACTION_OPENALWAYS, 0, ACTION_OPENED, "old"},
        {"C:\\NEW.TXT", ACTION_OPENALWAYS, 0, ACTION_CREATED, ""},
        {"C:\\OLD.TXT", ACTION_CREATEALWAYS, 0, ACTION_REPLACED, ""},
        {"C:\\NEW.TXT", ACTION_CREATEALWAYS, 0, ACTION_CREATED, ""},
        {"C:\\NODIR\\NEW.TXT", ACTION_CREATEALWAYS, ERROR_PATH_NOT_FOUND, 0, nullptr},
        {"C:\\NODIR\\NEW.TXT", ACTION_OPENEXISTING, ERROR_PATH_NOT_FOUND, 0, nullptr},
        {"C:\\OLD.TXT\\NEW.TXT", ACTION_OPENALWAYS, ERROR_PATH_NOT_FOUND, 0,
         nullptr},                                                         // a file on the way
        {"C:\\SUB", ACTION_CREATEALWAYS, ERROR_ACCESS_DENIED, 0, nullptr}, // over a directory
        {"C:\\SUB", ACTION_OPENEXISTING, ERROR_ACCESS_DENIED, 0, nullptr}, // a directory as a file
    };
    for (const Row& r : rows)
    {
        HostTree fresh;
        fresh.File("OLD.TXT", "old");
        fresh.Dir("SUB");
        machine::IfsManager mgr({{'C', fresh.root}});
        WORD sfn = 0xFFFF;
        BYTE taken = 0xEE;
        int err = mgr.Open(W(r.path).c_str(), RW, r.action, 0, &sfn, &taken);
        std::string what = std::string(r.path) + " action " + std::to_string(r.action);
        EXPECT_EQ(r.err, err) << what;
        if (err == 0)
        {
            EXPECT_EQ(r.taken, taken) << what;
            EXPECT_EQ(0, mgr.Close(sfn));
        }
        else
        {
            EXPECT_EQ(0xFFFF, sfn) << what << ": a failed open wrote the SFN";
        }
        std::string leaf = std::string(r.path).substr(3);
        if (r.content != nullptr)
        {
            EXPECT_EQ(r.content, fresh.Read(leaf)) << what;
        }
        else if (leaf == "NEW.TXT")
        {
            EXPECT_FALSE(fresh.Exists(leaf)) << what;
        }
        EXPECT_EQ(0u, mgr.OpenFileCount());
        EXPECT_EQ(0u, mgr.SftCount());
    }
}

TEST_F(FsdOpenTest, ReadWriteSeek)
{
    WORD sfn;
    ASSERT_EQ(0, Open("C:\\DATA.BIN", RW, ACTION_CREATENEW, &sfn));
    DWORD n = 0;
    ASSERT_EQ(0, ifs->Write(sfn, "hello world", 11, &n));
    EXPECT_EQ(11u, n);
    DWORD pos = 0;
    ASSERT_EQ(0, ifs->Seek(sfn, -5, FILE_END, &pos));
    EXPECT_EQ(6u, pos);
    char buf[16] = {};
    ASSERT_EQ(0, ifs->Read(sfn, buf, sizeof(buf), &n));
    EXPECT_EQ("world", std::string(buf, n));
    ASSERT_EQ(0, ifs->Seek(sfn, -11, FILE_CURRENT, &pos));
    EXPECT_EQ(0u, pos);
    ASSERT_EQ(0, ifs->Read(sfn, buf, 5, &n));
    EXPECT_EQ("hello", std::string(buf, n));
    EXPECT_EQ(ERROR_NEGATIVE_SEEK, ifs->Seek(sfn, -6, FILE_CURRENT, &pos));
    EXPECT_EQ(ERROR_NEGATIVE_SEEK, ifs->Seek(sfn, -12, FILE_END, &pos));
    EXPECT_EQ(ERROR_NEGATIVE_SEEK, ifs->Seek(sfn, -1, FILE_BEGIN, &pos));
    machine::SftInfo info;
    ASSERT_TRUE(ifs->QuerySft(sfn, &info));
    EXPECT_EQ(5u, info.position) << "a refused seek moved the position";
    // Reading at the end transfers nothing and is no error.
    ASSERT_EQ(0, ifs->Seek(sfn, 0, FILE_END, &pos));
    EXPECT_EQ(0, ifs->Read(sfn, buf, 4, &n));
    EXPECT_EQ(0u, n);
    DWORD size = 0;
    ASSERT_EQ(0, ifs->Seek(sfn, 3, FILE_BEGIN, &pos));
    ASSERT_EQ(0, ifs->GetSize(sfn, &size));
    EXPECT_EQ(11u, size);
    ASSERT_TRUE(ifs->QuerySft(sfn, &info));
    EXPECT_EQ(3u, info.position) << "the size query moved the position";
    EXPECT_EQ(0, ifs->Commit(sfn));
    EXPECT_EQ(0, ifs->Close(sfn));
    EXPECT_EQ(ERROR_INVALID_HANDLE, ifs->Read(sfn, buf, 1, &n));
    EXPECT_EQ("hello world", tree.Read("DATA.BIN"));
}

TEST_F(FsdOpenTest, ZeroByteWriteTruncatesAndExtends)
{
    tree.File("SIZE.BIN", "0123456789");
    WORD sfn;
    ASSERT_EQ(0, Open("C:\\SIZE.BIN", RW, ACTION_OPENEXISTING, &sfn));
    DWORD pos, n = 99, size = 0;
    ASSERT_EQ(0, ifs->Seek(sfn, 4, FILE_BEGIN, &pos));
    ASSERT_EQ(0, ifs->Write(sfn, "", 0, &n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(0, ifs->GetSize(sfn, &size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ("0123", tree.Read("SIZE.BIN"));
    ASSERT_EQ(0, ifs->Seek(sfn, 8, FILE_BEGIN, &pos));
    ASSERT_EQ(0, ifs->Write(sfn, nullptr, 0, &n));
    ASSERT_EQ(0, ifs->GetSize(sfn, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ(std::string("0123\0\0\0\0", 8), tree.Read("SIZE.BIN"));
    EXPECT_EQ(0, ifs->Close(sfn));
}

TEST_F(FsdOpenTest, AccessOfTheHandle)
{
    tree.File("A.TXT", "abc");
    tree.Dir("D");
    WORD r, w, d;
    DWORD n;
    char buf[4];
    ASSERT_EQ(0, Open("C:\\A.TXT", ACCESS_READONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, &r));
    ASSERT_EQ(0, Open("C:\\A.TXT", ACCESS_WRITEONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, &w));
    EXPECT_EQ(ERROR_ACCESS_DENIED, ifs->Write(r, "x", 1, &n));
    EXPECT_EQ(ERROR_ACCESS_DENIED, ifs->Read(w, buf, 1, &n));
    // A directory opens with the directory attribute, and holds no data.
    ASSERT_EQ(0, Open("C:\\D", ACCESS_READONLY, ACTION_OPENEXISTING, &d, nullptr,
                      FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(ERROR_ACCESS_DENIED, ifs->Read(d, buf, 1, &n));
    WORD bad;
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, Open("C:\\A.TXT", ACCESS_READONLY, ACTION_OPENEXISTING, &bad,
                                         nullptr, FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(ERROR_INVALID_ACCESS, Open("C:\\A.TXT", 0x07, ACTION_OPENEXISTING, &bad));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Open("C:\\A.TXT", RO, 0x05, &bad));
    EXPECT_EQ(ERROR_INVALID_NAME, Open("C:\\A*.TXT", RO, ACTION_OPENALWAYS, &bad));
    EXPECT_EQ(0u + 3, ifs->OpenFileCount());
    for (WORD s : {r, w, d})
    {
        EXPECT_EQ(0, ifs->Close(s));
    }
    EXPECT_EQ("abc", tree.Read("A.TXT"));
}

TEST_F(FsdOpenTest, SharingBetweenHandles)
{
    struct Row
    {
        BYTE first, second;
        int err;
    } rows[] = {
        {ACCESS_READONLY | SHARE_DENYNONE, ACCESS_READWRITE | SHARE_DENYNONE, 0},
        {ACCESS_READONLY | SHARE_DENYWRITE, ACCESS_READONLY | SHARE_DENYNONE, 0},
        {ACCESS_READONLY | SHARE_DENYWRITE, ACCESS_WRITEONLY | SHARE_DENYNONE,
         ERROR_SHARING_VIOLATION},
        {ACCESS_READWRITE | SHARE_DENYREADWRITE, ACCESS_READONLY | SHARE_DENYNONE,
         ERROR_SHARING_VIOLATION},
        {ACCESS_READONLY | SHARE_DENYREAD, ACCESS_READONLY | SHARE_DENYNONE,
         ERROR_SHARING_VIOLATION},
        {ACCESS_READONLY | SHARE_DENYREAD, ACCESS_WRITEONLY | SHARE_DENYNONE, 0},
        // the second open's own share mode refuses what the first handle already does
        {ACCESS_READWRITE | SHARE_DENYNONE, ACCESS_READONLY | SHARE_DENYWRITE,
         ERROR_SHARING_VIOLATION},
        {ACCESS_READONLY | SHARE_DENYNONE, ACCESS_READONLY | SHARE_DENYWRITE, 0},
    };
    tree.File("S.TXT", "s");
    for (const Row& r : rows)
    {
        WORD a, b;
        ASSERT_EQ(0, Open("C:\\S.TXT", r.first, ACTION_OPENEXISTING, &a));
        int err = Open("C:\\s.txt", r.second, ACTION_OPENEXISTING, &b);
        EXPECT_EQ(r.err, err) << std::hex << (int) r.first << " then " << (int) r.second;
        if (err == 0)
        {
            ifs->Close(b);
        }
        EXPECT_EQ(0, ifs->Close(a));
    }
    // Once the first handle is closed the file is free again.
    WORD a, b;
    ASSERT_EQ(0,
              Open("C:\\S.TXT", ACCESS_READWRITE | SHARE_DENYREADWRITE, ACTION_OPENEXISTING, &a));
    ASSERT_EQ(0, ifs->Close(a));
    ASSERT_EQ(0, Open("C:\\S.TXT", RO, ACTION_OPENEXISTING, &b));
    ASSERT_EQ(0, ifs->Close(b));
}

TEST_F(FsdOpenTest, ReadOnlyFiles)
{
    tree.File("RO.TXT", "keep");
    ASSERT_EQ(0, ifs->SetAttributes(u"C:\\RO.TXT", FILE_ATTRIBUTE_READONLY));
    // Setting replaces all four bits: the archive bit is gone too.
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_READONLY, Attr("C:\\RO.TXT"));
    WORD sfn;
    struct Row
    {
        BYTE mode, action;
        int err;
    } rows[] = {
        {RO, ACTION_OPENEXISTING, 0},
        {RW, ACTION_OPENEXISTING, ERROR_ACCESS_DENIED},
        {ACCESS_WRITEONLY, ACTION_OPENEXISTING, ERROR_ACCESS_DENIED},
        {RO, ACTION_REPLACEEXISTING, ERROR_ACCESS_DENIED},
        {RO, ACTION_CREATEALWAYS, ERROR_ACCESS_DENIED},
    };
    for (const Row& r : rows)
    {
        int err = Open("C:\\RO.TXT", r.mode, r.action, &sfn);
        EXPECT_EQ(r.err, err) << (int) r.mode << "/" << (int) r.action;
        if (err == 0)
        {
            ifs->Close(sfn);
        }
    }
    EXPECT_EQ(ERROR_ACCESS_DENIED, ifs->Delete(u"C:\\RO.TXT"));
    EXPECT_EQ("keep", tree.Read("RO.TXT"));
    ASSERT_EQ(0, ifs->SetAttributes(u"C:\\RO.TXT", 0));
    ASSERT_EQ(0, Open("C:\\RO.TXT", RW, ACTION_OPENEXISTING, &sfn));
    ifs->Close(sfn);
    // A file created read-only can still be written through the handle that created it.
    ASSERT_EQ(0,
              Open("C:\\NEWRO.TXT", RW, ACTION_CREATENEW, &sfn, nullptr, FILE_ATTRIBUTE_READONLY));
    DWORD n;
    EXPECT_EQ(0, ifs->Write(sfn, "abc", 3, &n));
    ifs->Close(sfn);
    EXPECT_EQ("abc", tree.Read("NEWRO.TXT"));
    EXPECT_EQ((DWORD) (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE), Attr("C:\\NEWRO.TXT"));
    ifs->SetAttributes(u"C:\\NEWRO.TXT", 0);
}

TEST_F(FsdOpenTest, ByteRangeLocks)
{
    tree.File("L.BIN", std::string(100, 'x'));
    WORD a, b;
    ASSERT_EQ(0, Open("C:\\L.BIN", RW, ACTION_OPENEXISTING, &a));
    ASSERT_EQ(0, Open("C:\\L.BIN", RW, ACTION_OPENEXISTING, &b));
    ASSERT_EQ(0, ifs->Lock(a, 10, 10, false));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, ifs->Lock(b, 15, 10, false)); // overlaps
    EXPECT_EQ(ERROR_LOCK_VIOLATION, ifs->Lock(a, 19, 1, false));  // overlaps its own
    EXPECT_EQ(0, ifs->Lock(b, 20, 5, false));                     // touches, no overlap
    char buf[10];
    DWORD n, pos;
    ifs->Seek(b, 5, FILE_BEGIN, &pos);
    EXPECT_EQ(ERROR_LOCK_VIOLATION, ifs->Read(b, buf, 10, &n));
    ifs->Seek(a, 5, FILE_BEGIN, &pos);
    EXPECT_EQ(0, ifs->Read(a, buf, 10, &n));                     // its own lock does not stop it
    EXPECT_EQ(ERROR_LOCK_VIOLATION, ifs->Lock(a, 10, 5, true));  // not the locked region
    EXPECT_EQ(ERROR_LOCK_VIOLATION, ifs->Lock(b, 10, 10, true)); // not b's lock
    EXPECT_EQ(0, ifs->Lock(a, 10, 10, true));
    ifs->Seek(b, 5, FILE_BEGIN, &pos);
    EXPECT_EQ(0, ifs->Read(b, buf, 10, &n));
    // Closing a handle gives its locks up.
    ASSERT_EQ(0, ifs->Close(b));
    EXPECT_EQ(0, ifs->Lock(a, 20, 5, false));
    ASSERT_EQ(0, ifs->Close(a));
}

TEST_F(FsdOpenTest, FileTimes)
{
    WORD sfn;
    ASSERT_EQ(0, Open("C:\\T.TXT", RW, ACTION_CREATENEW, &sfn));
    // 2001-02-03 04:05:06
    DWORD dos = ((DWORD) ((21 << 9) | (2 << 5) | 3) << 16) | ((4 << 11) | (5 << 5) | 3);
    for (BYTE set : {SET_MODIFY_DATETIME, SET_LAST_ACCESS_DATETIME, SET_CREATION_DATETIME})
    {
        DWORD v = dos;
        ASSERT_EQ(0, ifs->FileTimes(sfn, set, &v)) << (int) set;
        DWORD got = 0;
        ASSERT_EQ(0, ifs->FileTimes(sfn, (BYTE) (set - 1), &got)) << (int) set;
        EXPECT_EQ(dos, got) << (int) set;
    }
    DWORD v = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ifs->FileTimes(sfn, 2, &v));
    ASSERT_EQ(0, ifs->Close(sfn));
    // The find data carries the same moment as a FILETIME.
    WIN32_FIND_DATAW fd;
    DWORD h;
    ASSERT_EQ(0, ifs->FindOpen(u"C:\\T.TXT", 0x16, &fd, &h));
    QWORD ft = ((QWORD) fd.ftLastWriteTime[1] << 32) | fd.ftLastWriteTime[0];
    EXPECT_EQ(IFSMgr_DosToWin32Time(dos), ft);
    QWORD created = ((QWORD) fd.ftCreationTime[1] << 32) | fd.ftCreationTime[0];
    EXPECT_EQ(IFSMgr_DosToWin32Time(dos), created);
    ifs->FindClose(h);
}

// A replace gives the file the hidden and system bits it asks for (and the archive bit), whatever
// the file held, however lately it was looked at, and whoever changed its bits before.
TEST_F(FsdOpenTest, ReplaceGivesTheBitsItAsksFor)
{
    const DWORD HS = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    const struct
    {
        bool xattrs;      // bits in the host's xattr, else in memory
        DWORD created;    // the attributes of the create
        BYTE hostBits;    // bits the host then stores behind the machine's back (0: none)
        DWORD replacing;  // the attributes of the replace
        DWORD afterwards; // what the file reports then
    } rows[] = {
        {true, 0, 0, 0, FILE_ATTRIBUTE_ARCHIVE}, // the bits it holds already
        {true, 0, 0, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {true, HS, 0, 0, FILE_ATTRIBUTE_ARCHIVE},
        {true, 0, FILE_ATTRIBUTE_SYSTEM, 0, FILE_ATTRIBUTE_ARCHIVE},
        {true, 0, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {false, 0, 0, 0, FILE_ATTRIBUTE_ARCHIVE},
        {false, HS, 0, 0, FILE_ATTRIBUTE_ARCHIVE},
        {false, 0, 0, FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
    };
    for (const auto& r : rows)
    {
        HostTree fresh;
        machine::IfsManager mgr({{'C', fresh.root}});
        mgr.Fsd().UseHostXattrs(r.xattrs);
        std::string what = "created " + std::to_string(r.created) + " host " +
                           std::to_string(r.hostBits) + " replacing " +
                           std::to_string(r.replacing) + (r.xattrs ? "" : " in memory");
        WORD sfn = 0;
        BYTE taken = 0;
        ASSERT_EQ(0, mgr.Open(u"C:\\DATA.BIN", RW, ACTION_CREATENEW, r.created, &sfn, &taken))
            << what;
        DWORD cb = 0;
        ASSERT_EQ(0, mgr.Write(sfn, "contents", 8, &cb));
        ASSERT_EQ(0, mgr.Close(sfn));
        DWORD a = 0;
        ASSERT_EQ(0, mgr.GetAttributes(u"C:\\DATA.BIN", &a)) << what; // looked at just before
        if (r.hostBits != 0)
        {
            ASSERT_EQ(0, ::setxattr(fresh.Path("DATA.BIN").c_str(), "user.machine.dosattr",
                                    &r.hostBits, 1, 0));
        }
        ASSERT_EQ(0,
                  mgr.Open(u"C:\\DATA.BIN", RW, ACTION_REPLACEEXISTING, r.replacing, &sfn, &taken))
            << what;
        EXPECT_EQ(ACTION_REPLACED, taken) << what;
        ASSERT_EQ(0, mgr.Close(sfn));
        DWORD size = 0xFFFF;
        ASSERT_EQ(0, mgr.GetAttributes(u"C:\\DATA.BIN", &a, &size)) << what;
        EXPECT_EQ(r.afterwards, a) << what;
        EXPECT_EQ(0u, size) << what;
        EXPECT_EQ("", fresh.Read("DATA.BIN")) << what;
    }
}

// A replace empties the file and moves its write time, not its access time, whether the file
// held anything and whatever access the replace asks for; the times are those a cut sets.
TEST_F(FsdOpenTest, ReplaceEmptiesTheFileAndMovesItsWriteTime)
{
    const struct
    {
        const char* content;
        BYTE access;
        BYTE action;
    } rows[] = {
        {"old", RW, ACTION_REPLACEEXISTING}, {"old", RO, ACTION_REPLACEEXISTING},
        {"", RW, ACTION_REPLACEEXISTING},    {"", RO, ACTION_REPLACEEXISTING},
        {"old", RW, ACTION_CREATEALWAYS},    {"", RW, ACTION_CREATEALWAYS},
    };
    for (const auto& r : rows)
    {
        std::string what = std::string("content '") + r.content + "' access " +
                           std::to_string(r.access) + " action " + std::to_string(r.action);
        HostTree fresh;
        fresh.File("F.TXT", r.content);
        const timespec old[2] = {{1577836800, 0}, {1577836800, 0}}; // 2020-01-01
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, fresh.Path("F.TXT").c_str(), old, 0));
        struct stat before;
        ASSERT_EQ(0, ::stat(fresh.Path("F.TXT").c_str(), &before));
        machine::IfsManager mgr({{'C', fresh.root}});
        WORD sfn = 0;
        BYTE taken = 0;
        ASSERT_EQ(0, mgr.Open(u"C:\\F.TXT", r.access, r.action, 0, &sfn, &taken)) << what;
        EXPECT_EQ(ACTION_REPLACED, taken) << what;
        DWORD size = 0xFFFF;
        EXPECT_EQ(0, mgr.GetSize(sfn, &size)) << what;
        EXPECT_EQ(0u, size) << what;
        ASSERT_EQ(0, mgr.Close(sfn));
        struct stat after;
        ASSERT_EQ(0, ::stat(fresh.Path("F.TXT").c_str(), &after));
        EXPECT_EQ(0, after.st_size) << what;
        EXPECT_GT(after.st_mtim.tv_sec, 1577836800) << what;
        EXPECT_EQ(after.st_atim.tv_sec, 1577836800) << what;
        EXPECT_TRUE(after.st_ctim.tv_sec > before.st_ctim.tv_sec ||
                    (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                     after.st_ctim.tv_nsec > before.st_ctim.tv_nsec))
            << what;
        EXPECT_EQ("", fresh.Read("F.TXT")) << what;
    }
}

// A file the FSD has just created is known to hold no stored bits: a replace that asks for none
// stores none, one that asks for some stores them, and bits the host stored on it since are seen.
TEST_F(FsdOpenTest, ReplaceOfAFileJustCreatedSeesWhatChangedSince)
{
    const DWORD HS = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    const struct
    {
        DWORD created;    // the attributes of the create
        BYTE hostBits;    // bits the host stores before the replace (0: none)
        DWORD replacing;  // the attributes of the replace
        DWORD afterwards; // what the file reports then
        bool xattr;       // whether the file carries stored bits afterwards
    } rows[] = {
        {0, 0, 0, FILE_ATTRIBUTE_ARCHIVE, false},
        {0, 0, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, true},
        {0, FILE_ATTRIBUTE_SYSTEM, 0, FILE_ATTRIBUTE_ARCHIVE, true},
        {HS, 0, 0, FILE_ATTRIBUTE_ARCHIVE, true},
        {FILE_ATTRIBUTE_READONLY, 0, 0, FILE_ATTRIBUTE_ARCHIVE, false},
    };
    for (const auto& r : rows)
    {
        std::string what = "created " + std::to_string(r.created) + " host " +
                           std::to_string(r.hostBits) + " replacing " + std::to_string(r.replacing);
        HostTree fresh;
        machine::IfsManager mgr({{'C', fresh.root}});
        WORD sfn = 0;
        BYTE taken = 0;
        ASSERT_EQ(0, mgr.Open(u"C:\\NEW.DAT", RW, ACTION_CREATENEW, r.created, &sfn, &taken))
            << what;
        ASSERT_EQ(0, mgr.Close(sfn));
        if (r.created & FILE_ATTRIBUTE_READONLY)
        {
            // Made writable again behind the machine's back, so that the replace may write.
            ASSERT_EQ(0, ::chmod(fresh.Path("NEW.DAT").c_str(), 0644));
        }
        if (r.hostBits != 0)
        {
            ASSERT_EQ(0, ::setxattr(fresh.Path("NEW.DAT").c_str(), "user.machine.dosattr",
                                    &r.hostBits, 1, 0));
        }
        ASSERT_EQ(0, mgr.Open(u"C:\\NEW.DAT", RW, ACTION_CREATEALWAYS, r.replacing, &sfn, &taken))
            << what;
        EXPECT_EQ(ACTION_REPLACED, taken) << what;
        ASSERT_EQ(0, mgr.Close(sfn));
        DWORD a = 0;
        ASSERT_EQ(0, mgr.GetAttributes(u"C:\\NEW.DAT", &a)) << what;
        EXPECT_EQ(r.afterwards, a) << what;
        BYTE b = 0;
        ssize_t n = ::getxattr(fresh.Path("NEW.DAT").c_str(), "user.machine.dosattr", &b, 1);
        EXPECT_EQ(r.xattr, n == 1) << what;
    }
}

// Whether an open may write a file is the host's write bit alone: stored bits that say read-only
// (a folder's attribute, meaningless on a file) neither deny a write nor allow one.
TEST_F(FsdOpenTest, ReadOnlyIsTheHostsWriteBitAlone)
{
    const struct
    {
        unsigned mode;
        BYTE stored; // stored bits in the xattr (0xFF: none)
        BYTE access;
        BYTE action;
        int err;
    } rows[] = {
        {0644, 0xFF, RW, ACTION_OPENEXISTING, 0},
        {0644, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, RW, ACTION_OPENEXISTING, 0},
        {0644, FILE_ATTRIBUTE_READONLY, RO, ACTION_REPLACEEXISTING, 0},
        {0444, 0xFF, RW, ACTION_OPENEXISTING, ERROR_ACCESS_DENIED},
        {0444, FILE_ATTRIBUTE_ARCHIVE, RO, ACTION_REPLACEEXISTING, ERROR_ACCESS_DENIED},
        {0444, FILE_ATTRIBUTE_ARCHIVE, RO, ACTION_OPENEXISTING, 0},
    };
    for (const auto& r : rows)
    {
        HostTree fresh;
        fresh.File("F.TXT", "keep");
        ASSERT_EQ(0, ::chmod(fresh.Path("F.TXT").c_str(), r.mode));
        if (r.stored != 0xFF)
        {
            ASSERT_EQ(0, ::setxattr(fresh.Path("F.TXT").c_str(), "user.machine.dosattr", &r.stored,
                                    1, 0));
        }
        machine::IfsManager mgr({{'C', fresh.root}});
        std::string what = "mode " + std::to_string(r.mode) + " stored " +
                           std::to_string(r.stored) + " action " + std::to_string(r.action);
        WORD sfn = 0xFFFF;
        BYTE taken = 0;
        int err = mgr.Open(u"C:\\F.TXT", r.access, r.action, 0, &sfn, &taken);
        EXPECT_EQ(r.err, err) << what;
        if (err == 0)
        {
            EXPECT_EQ(0, mgr.Close(sfn));
        }
        else
        {
            EXPECT_EQ("keep", fresh.Read("F.TXT")) << what << ": a refused open changed the file";
        }
    }
}
