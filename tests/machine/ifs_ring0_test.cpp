// Ring-0 file I/O on a booted machine: open actions and actions taken, reads and writes at
// positions, zero-byte writes, injected errors, find data, and that no hook ever sees these
// calls. Also the DOS/Win32 time conversions and the C entry points of the hook chain.
#include "tests/support/MachineFixture.h"

#include "machine/LocalFsd.h"
#include "machine/ifsmgr.h"
#include "platform/errors.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace
{

// CountingHook adds to this count, SetUp zeroes it and TearDown expects 0, so a ring-0 call that
// goes through the hook chain fails whichever test made it.
int g_hookCalls = 0;
// Points to the slot that holds the next function in the chain, not to the function itself.
// CountingHook therefore reads the slot again at each call.
ppIFSFileHookFunc g_prev = nullptr;
int CountingHook(pIFSFunc fsd, int fn, int drive, int res, int cp, pioreq pir)
{
    g_hookCalls++;
    return (*g_prev)(fsd, fn, drive, res, cp, pir);
}

class Ring0Test : public MachineTest
{
protected:
    // The hook goes in after the base set-up and comes out before the base tear-down, so it is in
    // place for the whole body of each test.
    void SetUp() override
    {
        MachineTest::SetUp();
        g_hookCalls = 0;
        g_prev = IFSMgr_InstallFileSystemApiHook(CountingHook);
        ASSERT_NE(nullptr, g_prev);
    }
    void TearDown() override
    {
        EXPECT_EQ(0, IFSMgr_RemoveFileSystemApiHook(CountingHook));
        EXPECT_EQ(0, g_hookCalls) << "a ring-0 call went through the hook chain";
        // Each test has to close every file it opened, including those opened only to see that an
        // open works.
        EXPECT_EQ(0u, M().Ifs().OpenFileCount());
        MachineTest::TearDown();
    }
    void Put(const std::string& rel, const std::string& content)
    {
        std::ofstream(HostPath(rel), std::ios::binary) << content;
    }
    // Gives "" for an empty file and for one that is not there, so a test that must tell the two
    // apart needs a second check.
    std::string Get(const std::string& rel)
    {
        std::ifstream in(HostPath(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Makes one open call from a cleared record. The action field works both ways: it carries the
    // requested action in and the action taken out. Both outputs are copied back even after an
    // error, which lets the caller see whether a failed call changed them.
    WORD OpenR0(const char* path, BYTE action, DWORD* pHandle, BYTE* pTaken, WORD mode = 0x42,
                WORD attrs = 0)
    {
        RING0_FILEIO a;
        std::memset(&a, 0, sizeof(a));
        a.r0_func = R0_OPENCREATFILE;
        a.r0_path = path;
        a.r0_mode = mode;
        a.r0_attributes = attrs;
        a.r0_action = action;
        // A marker that a failed open must leave alone; the open-action test looks for it after
        // each error.
        a.r0_handle = 0xBAD;
        WORD err = IFSMgr_Ring0_FileIO(&a);
        *pHandle = a.r0_handle;
        *pTaken = a.r0_action;
        return err;
    }
    // Runs any handle-based call. The count field is both input and result: bytes wanted go in and
    // bytes done come out, and R0_GETFILESIZE returns the size there. Pass null for pDone when the
    // result does not matter.
    WORD Io(DWORD func, DWORD handle, DWORD pos, void* buf, DWORD count, DWORD* pDone)
    {
        RING0_FILEIO a;
        std::memset(&a, 0, sizeof(a));
        a.r0_func = func;
        a.r0_handle = handle;
        a.r0_position = pos;
        a.r0_buffer = buf;
        a.r0_count = count;
        WORD err = IFSMgr_Ring0_FileIO(&a);
        if (pDone != nullptr)
        {
            *pDone = a.r0_count;
        }
        return err;
    }
    WORD Close(DWORD h) { return Io(R0_CLOSEFILE, h, 0, nullptr, 0, nullptr); }
};

} // namespace

TEST_F(Ring0Test, OpenActionsAndActionsTaken)
{
    // One open attempt and its outcome. The taken column counts only in rows whose err is 0.
    struct Row
    {
        const char* path;
        BYTE action;
        WORD err;
        BYTE taken;
    } rows[] = {
        {"C:\\OLD.DAT", ACTION_OPENEXISTING, 0, ACTION_OPENED},
        {"C:\\NEW.DAT", ACTION_OPENEXISTING, ERROR_FILE_NOT_FOUND, 0},
        {"C:\\OLD.DAT", ACTION_REPLACEEXISTING, 0, ACTION_REPLACED},
        {"C:\\OLD.DAT", ACTION_CREATENEW, ERROR_FILE_EXISTS, 0},
        {"C:\\NEW.DAT", ACTION_OPENALWAYS, 0, ACTION_CREATED},
        {"C:\\OLD.DAT", ACTION_OPENALWAYS, 0, ACTION_OPENED},
        {"C:\\OLD.DAT", ACTION_CREATEALWAYS, 0, ACTION_REPLACED},
        {"C:\\NEW.DAT", ACTION_CREATENEW, 0, ACTION_CREATED},
        {"C:\\NODIR\\NEW.DAT", ACTION_OPENALWAYS, ERROR_PATH_NOT_FOUND, 0},
        {"Q:\\NEW.DAT", ACTION_OPENALWAYS, ERROR_PATH_NOT_FOUND, 0},
        {"NEW.DAT", ACTION_OPENALWAYS, ERROR_INVALID_NAME, 0},
    };
    for (const Row& r : rows)
    {
        // Every row starts with NEW.DAT absent and OLD.DAT present, whatever the row before did.
        // Without this the later ACTION_CREATENEW row would find the NEW.DAT that the
        // ACTION_OPENALWAYS row made and fail.
        std::remove(HostPath("NEW.DAT").c_str());
        Put("OLD.DAT", "old");
        DWORD h = 0;
        BYTE taken = 0xEE;
        WORD err = OpenR0(r.path, r.action, &h, &taken);
        EXPECT_EQ(r.err, err) << r.path << " " << (int) r.action;
        if (err == 0)
        {
            EXPECT_EQ(r.taken, taken) << r.path << " " << (int) r.action;
            EXPECT_EQ(0, Close(h));
        }
        else
        {
            EXPECT_EQ(0xBADu, h) << "a failed open wrote the handle";
        }
    }
    DWORD h;
    BYTE taken;
    // 3 + 257 gives 260 characters, one more than the longest path the parser takes, which is 259.
    std::string longPath = "C:\\" + std::string(257, 'A');
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, OpenR0(longPath.c_str(), ACTION_OPENALWAYS, &h, &taken));
    // Code page 1252 names reach the host as the program spelled them.
    ASSERT_EQ(0, OpenR0("C:\\Caf\xe9.txt", ACTION_CREATENEW, &h, &taken));
    EXPECT_EQ(0, Close(h));
    // The single byte E9 of the ANSI name becomes the two bytes C3 A9 in the host's UTF-8 name.
    // Get would return "" for a missing file too, so the probe below shows that the file exists.
    EXPECT_EQ("", Get("Caf\xc3\xa9.txt"));
    std::ifstream probe(HostPath("Caf\xc3\xa9.txt"));
    EXPECT_TRUE(probe.good());
}

// Works through one handle and gives a position with every read and write, so no call depends on
// where the one before it ended.
TEST_F(Ring0Test, ReadWriteAtPositionsAndZeroByteWrites)
{
    DWORD h;
    BYTE taken;
    ASSERT_EQ(0, OpenR0("C:\\R0.DAT", ACTION_CREATENEW, &h, &taken));
    DWORD done = 0;
    ASSERT_EQ(0, Io(R0_WRITEFILE, h, 0, (void*) "0123456789", 10, &done));
    EXPECT_EQ(10u, done);
    ASSERT_EQ(0, Io(R0_WRITEFILE, h, 12, (void*) "AB", 2, &done)); // past the end: a gap of zeros
    char buf[32] = {};
    // Asks for 32 bytes from position 8 of a 14-byte file and gets the 6 that are there: "89", the
    // two zeros of the gap at 10 and 11, then "AB". A short read at the end is a success, with the
    // count telling how much came.
    ASSERT_EQ(0, Io(R0_READFILE, h, 8, buf, sizeof(buf), &done));
    // Both strings are built with a length because the data holds zero bytes, which would end a
    // plain C string after "89".
    EXPECT_EQ(std::string("89\0\0AB", 6), std::string(buf, done));
    DWORD size = 0;
    ASSERT_EQ(0, Io(R0_GETFILESIZE, h, 0, nullptr, 0, &size));
    EXPECT_EQ(14u, size);
    // A write of no bytes sets the file size to the position: 14 becomes 5 here, and 5 becomes 7
    // in the next such call. The buffer may be null because nothing is read from it.
    ASSERT_EQ(0, Io(R0_WRITEFILE, h, 5, nullptr, 0, &done)); // truncates
    ASSERT_EQ(0, Io(R0_GETFILESIZE, h, 0, nullptr, 0, &size));
    EXPECT_EQ(5u, size);
    ASSERT_EQ(0, Io(R0_WRITEFILE, h, 7, nullptr, 0, &done)); // extends
    ASSERT_EQ(0, Io(R0_GETFILESIZE, h, 0, nullptr, 0, &size));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(0, Close(h));
    // Cutting the file at 5 dropped "56789" for good, so growing it to 7 brings back zeros and not
    // the old "56".
    EXPECT_EQ(std::string("01234\0\0", 7), Get("R0.DAT"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Io(R0_READFILE, h, 0, buf, 1, &done));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Close(h));
    // The handle is already closed here, yet the error is about the function, so an unknown
    // function number is reported ahead of a bad handle.
    EXPECT_EQ(ERROR_INVALID_FUNCTION, Io(0x1234, h, 0, nullptr, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, IFSMgr_Ring0_FileIO(nullptr));
}

TEST_F(Ring0Test, InjectedErrors)
{
    DWORD h;
    BYTE taken;
    ASSERT_EQ(0, OpenR0("C:\\FULL.DAT", ACTION_CREATENEW, &h, &taken));
    // The last argument picks which write fails, counted from now: the first passes, the second
    // gets the error and the third passes again.
    M().Ifs().FailRing0(R0_WRITEFILE, ERROR_DISK_FULL, 2);
    DWORD done = 99;
    EXPECT_EQ(0, Io(R0_WRITEFILE, h, 0, (void*) "abc", 3, &done));
    done = 99;
    EXPECT_EQ(ERROR_DISK_FULL, Io(R0_WRITEFILE, h, 3, (void*) "def", 3, &done)); // the second
    // Writes at position 3 again, where the refused "def" was meant to go. The read further down
    // finds "abcghi".
    EXPECT_EQ(0, Io(R0_WRITEFILE, h, 3, (void*) "ghi", 3, &done));               // then fine again
    EXPECT_EQ(3u, done);
    // Set and cleared before any read is made, so the read below must succeed.
    M().Ifs().FailRing0(R0_READFILE, ERROR_READ_FAULT);
    M().Ifs().ClearRing0Faults();
    char buf[8];
    EXPECT_EQ(0, Io(R0_READFILE, h, 0, buf, 8, &done));
    EXPECT_EQ("abcghi", std::string(buf, done));
    // With no count given, the very next open fails.
    M().Ifs().FailRing0(R0_OPENCREATFILE, ERROR_TOO_MANY_OPEN_FILES);
    DWORD h2 = 0;
    EXPECT_EQ(ERROR_TOO_MANY_OPEN_FILES, OpenR0("C:\\FULL.DAT", ACTION_OPENEXISTING, &h2, &taken));
    // The one open file is the one behind h.
    EXPECT_EQ(1u, M().Ifs().OpenFileCount()) << "a refused open left a file open";
    EXPECT_EQ(0, Close(h));
}

// Every kind is counted and can be failed on its n-th call; a failed call does nothing, so the
// call that follows it works on the state the failed one left (a failed close leaves the file
// open, and the next close of the same handle closes it).
TEST_F(Ring0Test, FaultsAndCountsByKind)
{
    using machine::Ring0Kind;
    // h stays open through the whole table and serves the read, write and size rows; it is closed
    // at the end, in the failed-close check.
    Put("KIND.DAT", "kind");
    DWORD h = 0;
    BYTE taken = 0;
    ASSERT_EQ(0, OpenR0("C:\\KIND.DAT", ACTION_OPENEXISTING, &h, &taken));
    WIN32_FIND_DATA_R0 fd;
    char buf[8];
    DWORD hFind = 0;
    // One call of the row's kind, on a fresh open or search where the kind needs one.
    struct Row
    {
        // The kind under which the call is counted and failed. Two rows may share a kind, as the
        // plain and in-context forms do.
        Ring0Kind kind;
        std::function<WORD()> call;
    } rows[] = {
        {Ring0Kind::Open,
         [&]
         {
             // A successful open is closed again at once, so the row can run many times without
             // adding to the open file count. The inner Close belongs to another kind and does not
             // disturb the count under test.
             DWORD hOpen = 0;
             WORD err = OpenR0("C:\\KIND.DAT", ACTION_OPENEXISTING, &hOpen, &taken);
             if (err == 0)
                 Close(hOpen);
             return err;
         }},
        // The in-context form of a call is of the same kind.
        {Ring0Kind::Open,
         [&]
         {
             RING0_FILEIO a = {};
             a.r0_func = R0_OPENCREAT_IN_CONTEXT;
             a.r0_path = "C:\\KIND.DAT";
             a.r0_mode = 0x42;
             a.r0_action = ACTION_OPENEXISTING;
             WORD err = IFSMgr_Ring0_FileIO(&a);
             if (err == 0)
                 Close(a.r0_handle);
             return err;
         }},
        {Ring0Kind::Read, [&] { return Io(R0_READFILE, h, 0, buf, 4, nullptr); }},
        {Ring0Kind::Read, [&] { return Io(R0_READFILE_IN_CONTEXT, h, 0, buf, 4, nullptr); }},
        {Ring0Kind::Write, [&] { return Io(R0_WRITEFILE, h, 0, (void*) "KIND", 4, nullptr); }},
        {Ring0Kind::GetSize, [&] { return Io(R0_GETFILESIZE, h, 0, nullptr, 0, nullptr); }},
        {Ring0Kind::FindFirst,
         [&]
         {
             RING0_FILEIO a = {};
             a.r0_func = R0_FINDFIRSTFILE;
             a.r0_path = "C:\\KIND.DAT";
             a.r0_buffer = &fd;
             // A search that starts is closed within the row for the same reason as an open file:
             // a later check expects exactly one open search.
             WORD err = IFSMgr_Ring0_FileIO(&a);
             if (err == 0)
                 Io(R0_FINDCLOSEFILE, a.r0_handle, 0, nullptr, 0, nullptr);
             return err;
         }},
        {Ring0Kind::GetAttributes,
         [&]
         {
             RING0_FILEIO a = {};
             a.r0_func = R0_GETFILEATTRIBUTES;
             a.r0_path = "C:\\KIND.DAT";
             return IFSMgr_Ring0_FileIO(&a);
         }},
    };
    for (const Row& row : rows)
    {
        const char* pszKind = machine::IfsManager::Ring0KindName(row.kind);
        // The counter keeps running across rows, and the open of h has already been counted, so
        // the row compares against the value it starts with.
        unsigned nBefore = M().Ifs().Ring0Calls(row.kind);
        // The 2 is counted from this request and not from the start of the test: the open kind has
        // been called before, and still its next call passes and the one after it fails.
        M().Ifs().FailNthRing0Call(row.kind, 2, ERROR_WRITE_PROTECT);
        EXPECT_EQ(0, row.call()) << pszKind;
        // ERROR_WRITE_PROTECT comes back even from reads and searches, so the injected code is
        // handed on unchanged whatever the kind.
        EXPECT_EQ(ERROR_WRITE_PROTECT, row.call()) << pszKind << ": the second call fails";
        EXPECT_EQ(0, row.call()) << pszKind << ": and only that one";
        // The failed call counts as well: three calls add three.
        EXPECT_EQ(nBefore + 3, M().Ifs().Ring0Calls(row.kind)) << pszKind;

        // Unlike the fault above, this one does not wear off after one failure. Calls two and
        // three both fail, and it lasts until the faults are cleared.
        M().Ifs().FailRing0CallsFrom(row.kind, 2, ERROR_WRITE_PROTECT);
        EXPECT_EQ(0, row.call()) << pszKind;
        EXPECT_EQ(ERROR_WRITE_PROTECT, row.call()) << pszKind;
        EXPECT_EQ(ERROR_WRITE_PROTECT, row.call()) << pszKind << ": every call from the second";
        M().Ifs().ClearRing0Faults();
        EXPECT_EQ(0, row.call()) << pszKind << ": until cleared";
    }
    EXPECT_EQ("KIND", Get("KIND.DAT")) << "a failed write wrote";

    // A failed find-next or find-close leaves the search as it was.
    RING0_FILEIO a = {};
    // This search stays open across both injected failures, so its handle is kept in hFind.
    a.r0_func = R0_FINDFIRSTFILE;
    a.r0_path = "C:\\*.*";
    a.r0_buffer = &fd;
    ASSERT_EQ(0, IFSMgr_Ring0_FileIO(&a));
    hFind = a.r0_handle;
    M().Ifs().FailNthRing0Call(Ring0Kind::FindNext, 1, ERROR_READ_FAULT);
    EXPECT_EQ(ERROR_READ_FAULT, Io(R0_FINDNEXTFILE, hFind, 0, &fd, 0, nullptr));
    M().Ifs().FailNthRing0Call(Ring0Kind::FindClose, 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(ERROR_INVALID_HANDLE, Io(R0_FINDCLOSEFILE, hFind, 0, nullptr, 0, nullptr));
    // The refused close left the search open; the same handle then closes it and the count drops
    // to 0.
    EXPECT_EQ(1u, M().Ifs().Fsd().OpenFindCount());
    EXPECT_EQ(0, Io(R0_FINDCLOSEFILE, hFind, 0, nullptr, 0, nullptr));
    EXPECT_EQ(0u, M().Ifs().Fsd().OpenFindCount());

    // A failed delete deletes nothing.
    M().Ifs().FailNthRing0Call(Ring0Kind::Delete, 1, ERROR_ACCESS_DENIED);
    // Clears what the search left in the record, so the delete gets only a function and a path.
    a = {};
    a.r0_func = R0_DELETEFILE;
    a.r0_path = "C:\\OTHER.DAT";
    Put("OTHER.DAT", "x");
    EXPECT_EQ(ERROR_ACCESS_DENIED, IFSMgr_Ring0_FileIO(&a));
    EXPECT_TRUE(std::filesystem::exists(HostPath("OTHER.DAT")));
    // The refused delete is counted although the file is still there.
    EXPECT_EQ(1u, M().Ifs().Ring0Calls(Ring0Kind::Delete));

    // A failed close leaves the file open; the next close of the handle closes it.
    unsigned nOpen = M().Ifs().OpenFileCount();
    M().Ifs().FailNthRing0Call(Ring0Kind::Close, 1, ERROR_WRITE_FAULT);
    EXPECT_EQ(ERROR_WRITE_FAULT, Close(h));
    EXPECT_EQ(nOpen, M().Ifs().OpenFileCount());
    EXPECT_EQ(0, Close(h));
    EXPECT_EQ(nOpen - 1, M().Ifs().OpenFileCount());

    // Subfunctions of no kind count nowhere and are failed only by their own number.
    unsigned nTotal = 0;
    // Adds up the counters of all kinds, so a stray count under any one of them would show in the
    // comparison after the unknown call.
    for (unsigned k = 0; k < machine::RING0_KIND_COUNT; k++)
        nTotal += M().Ifs().Ring0Calls((Ring0Kind) k);
    EXPECT_EQ(ERROR_INVALID_FUNCTION, Io(0x1234, 0, 0, nullptr, 0, nullptr));
    unsigned nAfter = 0;
    for (unsigned k = 0; k < machine::RING0_KIND_COUNT; k++)
        nAfter += M().Ifs().Ring0Calls((Ring0Kind) k);
    EXPECT_EQ(nTotal, nAfter);
    machine::Ring0Kind kind;
    EXPECT_FALSE(machine::IfsManager::Ring0KindOf(0x1234, &kind));
}

TEST_F(Ring0Test, FindData)
{
    Put("Long Name File.txt", "12345");
    Put("SHORT.TXT", "1");
    std::filesystem::create_directory(HostPath("DIR"));
    WIN32_FIND_DATA_R0 fd;
    // Fills the record with a non-zero pattern, so the fields expected to be 0 below must really
    // have been written by the call.
    std::memset(&fd, 0xCC, sizeof(fd));
    RING0_FILEIO a;
    std::memset(&a, 0, sizeof(a));
    a.r0_func = R0_FINDFIRSTFILE;
    // The case differs from the file on disk: the search ignores case, while cFileName comes back
    // as the file is spelled.
    a.r0_path = "C:\\long name file.TXT";
    a.r0_attributes = 0;
    a.r0_buffer = &fd;
    ASSERT_EQ(0, IFSMgr_Ring0_FileIO(&a));
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_ARCHIVE, fd.dwFileAttributes);
    EXPECT_EQ(5u, fd.nFileSizeLow);
    EXPECT_EQ(0u, fd.nFileSizeHigh);
    EXPECT_STREQ("Long Name File.txt", fd.cFileName);
    // The short name takes the first six letters with the space dropped and upper-cased, LONGNA,
    // then ~1 and the extension.
    EXPECT_STREQ("LONGNA~1.TXT", fd.cAlternateFileName);
    EXPECT_NE(0u, fd.ftLastWriteTime[1]);
    EXPECT_EQ(0u, fd.dwReserved0);
    EXPECT_NE(0u, a.r0_handle);
    // The record is used again with the handle that the first call stored in it, so only the
    // function number has to change.
    a.r0_func = R0_FINDNEXTFILE;
    // The pattern matched one file. Running out of matches does not end the search: the close
    // below still succeeds, and only the second close finds the handle invalid.
    EXPECT_EQ(ERROR_NO_MORE_FILES, IFSMgr_Ring0_FileIO(&a));
    a.r0_func = R0_FINDCLOSEFILE;
    EXPECT_EQ(0, IFSMgr_Ring0_FileIO(&a));
    EXPECT_EQ(ERROR_INVALID_HANDLE, IFSMgr_Ring0_FileIO(&a));

    // Attribute mask 0 finds normal files only; the directory shows with its bit.
    int files = 0, dirs = 0;
    std::memset(&a, 0, sizeof(a));
    a.r0_func = R0_FINDFIRSTFILE;
    a.r0_path = "C:\\*.*";
    a.r0_buffer = &fd;
    for (WORD mask : {(WORD) 0, (WORD) FILE_ATTRIBUTE_DIRECTORY})
    {
        a.r0_func = R0_FINDFIRSTFILE;
        a.r0_attributes = mask;
        WORD err = IFSMgr_Ring0_FileIO(&a);
        ASSERT_EQ(0, err);
        DWORD hFind = a.r0_handle;
        // The first call has already filled fd with a match, so each entry is counted before the
        // next one is fetched.
        do
        {
            ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? dirs : files)++;
            a.r0_func = R0_FINDNEXTFILE;
            a.r0_handle = hFind;
        } while ((err = IFSMgr_Ring0_FileIO(&a)) == 0);
        EXPECT_EQ(ERROR_NO_MORE_FILES, err);
        a.r0_func = R0_FINDCLOSEFILE;
        EXPECT_EQ(0, IFSMgr_Ring0_FileIO(&a));
    }
    // Mask 0 gives the two files. The directory mask gives the same two plus DIR, so the totals
    // are 2 + 2 files and 0 + 1 directories.
    EXPECT_EQ(4, files);
    EXPECT_EQ(1, dirs);
    std::memset(&a, 0, sizeof(a));
    a.r0_func = R0_FINDFIRSTFILE;
    a.r0_path = "C:\\NODIR\\*.*";
    a.r0_buffer = &fd;
    // A missing directory and a pattern with no match give different errors, and both come from
    // the first call.
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, IFSMgr_Ring0_FileIO(&a));
    a.r0_path = "C:\\*.XYZ";
    EXPECT_EQ(ERROR_NO_MORE_FILES, IFSMgr_Ring0_FileIO(&a));
    a.r0_buffer = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, IFSMgr_Ring0_FileIO(&a));
    // None of the failed searches above may leave a search open.
    EXPECT_EQ(0u, M().Ifs().Fsd().OpenFindCount());
}

TEST_F(Ring0Test, DeleteAndAttributes)
{
    Put("GONE.TXT", "x");
    RING0_FILEIO a;
    std::memset(&a, 0, sizeof(a));
    a.r0_func = R0_GETFILEATTRIBUTES;
    a.r0_path = "C:\\gone.txt";
    // The attributes come back in the same field that carries the mask into a search.
    ASSERT_EQ(0, IFSMgr_Ring0_FileIO(&a));
    EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, a.r0_attributes);
    a.r0_func = R0_DELETEFILE;
    EXPECT_EQ(0, IFSMgr_Ring0_FileIO(&a));
    // The path is still in the record, so this is a second delete of a file that is already gone.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, IFSMgr_Ring0_FileIO(&a));
    a.r0_path = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, IFSMgr_Ring0_FileIO(&a));
}

// Pure conversions, so this needs no booted machine and no hook.
TEST(IfsTime, DosAndWin32Times)
{
    struct Row
    {
        int y, mo, d, h, mi, s;
        QWORD fileTime; // 100 ns units since 1601, UTC
    } rows[] = {
        {1980, 1, 1, 0, 0, 0, 119600064000000000ull},
        {2000, 2, 29, 12, 30, 58, 125963010580000000ull},
        {2024, 12, 31, 23, 59, 58, 133801631980000000ull},
    };
    for (const Row& r : rows)
    {
        // Date in the high word as year since 1980, month and day; time in the low word as hour,
        // minute and half the seconds. 2000-02-29 12:30:58 gives 0x285D and 0x63DD, so 0x285D63DD.
        // The rows use even seconds because odd ones would not survive the trip back.
        DWORD dos = ((DWORD) (((r.y - 1980) << 9) | (r.mo << 5) | r.d) << 16) |
                    ((r.h << 11) | (r.mi << 5) | (r.s / 2));
        EXPECT_EQ(dos, IFSMgr_Win32ToDosTime(r.fileTime)) << r.y;
        EXPECT_EQ(r.fileTime, IFSMgr_DosToWin32Time(dos)) << r.y;
        // Odd seconds and fractions fall to the 2-second step below.
        EXPECT_EQ(dos, IFSMgr_Win32ToDosTime(r.fileTime + 19999999)) << r.y;
    }
    // Before 1980 is clamped to the first DOS moment.
    EXPECT_EQ(IFSMgr_Win32ToDosTime(119600064000000000ull), IFSMgr_Win32ToDosTime(0));
}
