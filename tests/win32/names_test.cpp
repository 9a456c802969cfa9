// The ring-3 name calls against the local FSD: attributes, delete, move, directories, searches
// with wildcards, case-insensitive lookup, short and long path forms, and the current directory.
#include "Win32Fixture.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace win32test
{
namespace
{

// Adds no state to Win32Test and only gives these tests a suite of their own. The tests share one
// convention: the last error is set to MARKER before a call, a successful call must leave MARKER
// in place, and a failing call must replace it with the exact code expected. A new check has to
// set MARKER first, or an error left by an earlier call could pass for a fresh one.
class NamesTest : public Win32Test
{
};

// The names a search gives, without the "." and ".." entries of a subdirectory.
std::set<std::u16string> FindAll(const char16_t* pattern, DWORD* pError)
{
    // A set makes the comparison independent of the order in which the search returns entries.
    // Names keep the case the search reported, so a test can check stored case as well as
    // matching.
    std::set<std::u16string> names;
    WIN32_FIND_DATAW data;
    SetLastError(MARKER);
    HANDLE h = FindFirstFileW(pattern, &data);
    // A search that fails to start yields the empty set and the error of the first call. No handle
    // exists here, so there is nothing to close.
    if (h == INVALID_HANDLE_VALUE)
    {
        *pError = GetLastError();
        return names;
    }
    // FindFirstFileW has already filled in the first entry, so the body must run once before
    // FindNextFileW is asked for another.
    do
    {
        std::u16string name(data.cFileName);
        if (name != u"." && name != u"..")
            names.insert(name);
    } while (FindNextFileW(h, &data));
    *pError = GetLastError();
    // Closed only after the error has been read, so that the close cannot disturb the code that
    // ended the loop.
    FindClose(h);
    return names;
}

TEST_F(NamesTest, AttributesGetAndSet)
{
    MakeFile(u"C:\\plain.txt", "p");
    MakeFile(u"C:\\hidden.txt", "h", FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Dir", nullptr));
    // Only these four bits are compared. Other bits, such as archive or normal, may be set on a
    // file without failing the test.
    const DWORD KINDS = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DIRECTORY;
    // INVALID_FILE_ATTRIBUTES in kinds marks a row that must fail, and only then is error
    // compared. The two missing paths differ in what is absent: the last component gives
    // ERROR_FILE_NOT_FOUND, a directory on the way gives ERROR_PATH_NOT_FOUND.
    struct
    {
        const char16_t* path;
        DWORD kinds; // INVALID_FILE_ATTRIBUTES: fails with error
        DWORD error;
    } gets[] = {
        {u"C:\\plain.txt", 0, 0},
        {u"c:\\PLAIN.TXT", 0, 0},
        {u"C:\\hidden.txt", FILE_ATTRIBUTE_HIDDEN, 0},
        {u"C:\\Dir", FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"C:\\Dir\\", FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"C:\\missing.txt", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {u"C:\\nodir\\missing.txt", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {nullptr, INVALID_FILE_ATTRIBUTES, ERROR_INVALID_PARAMETER},
    };
    for (const auto& g : gets)
    {
        SCOPED_TRACE(g.path ? Narrow(g.path) : "null");
        SetLastError(MARKER);
        DWORD attributes = GetFileAttributesW(g.path);
        if (g.kinds == INVALID_FILE_ATTRIBUTES)
        {
            EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(GetLastError(), g.error);
        }
        else
        {
            EXPECT_EQ(attributes & KINDS, g.kinds);
            // KINDS does not name this bit, so the masked comparison above would not notice it. No
            // successful query may report it.
            EXPECT_EQ(attributes & FILE_FLAG_IS_LFN, 0u);
            EXPECT_EQ(GetLastError(), MARKER);
        }
    }

    SetLastError(MARKER);
    ASSERT_TRUE(
        SetFileAttributesW(u"C:\\plain.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(GetLastError(), MARKER);
    // The new attributes are read back through a second call, so the set must have been stored and
    // not merely accepted.
    EXPECT_EQ(GetFileAttributesW(u"C:\\plain.txt") & KINDS,
              (DWORD) (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    // A read-only file can be neither written nor deleted.
    EXPECT_FALSE(DeleteFileW(u"C:\\plain.txt"));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    // Setting FILE_ATTRIBUTE_NORMAL clears the read-only and system bits. Without this step the
    // delete below would be refused like the one above.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\plain.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(u"C:\\plain.txt") & KINDS, 0u);
    EXPECT_TRUE(DeleteFileW(u"C:\\plain.txt"));
    // The file was deleted just before, so the failure must name a missing file.
    EXPECT_FALSE(SetFileAttributesW(u"C:\\plain.txt", FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    // The directory bit is not a program's to set or clear.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir", FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Dir") & KINDS,
              (DWORD) (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));
}

TEST_F(NamesTest, DeleteMoveAndDirectoriesWithTheirErrors)
{
    MakeFile(u"C:\\a.txt", "a");
    MakeFile(u"C:\\b.txt", "b");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Full", nullptr));
    MakeFile(u"C:\\Full\\inside.txt", "i");
    // The handle shares reading only, not deletion, which is what makes the "open file" rows fail
    // with ERROR_ACCESS_DENIED. It has to stay open until the whole table has run.
    HANDLE hOpen = CreateFileW(u"C:\\b.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
    ASSERT_NE(hOpen, INVALID_HANDLE_VALUE);
    enum Op
    {
        Delete,
        Move,
        MakeDir,
        RemoveDir
    };
    // Each row must fail without changing the disk, because the rows share one set of files and
    // the success path below starts from the same state. Only Move rows use target. A missing name
    // gives ERROR_FILE_NOT_FOUND when deleting or moving a file, but ERROR_PATH_NOT_FOUND when
    // removing a directory.
    struct
    {
        const char* what;
        Op op;
        const char16_t* path;
        const char16_t* target;
        DWORD error;
    } cases[] = {
        {"delete a missing file", Delete, u"C:\\none.txt", nullptr, ERROR_FILE_NOT_FOUND},
        {"delete in a missing directory", Delete, u"C:\\none\\a.txt", nullptr,
         ERROR_PATH_NOT_FOUND},
        {"delete an open file", Delete, u"C:\\b.txt", nullptr, ERROR_ACCESS_DENIED},
        {"delete with a wildcard", Delete, u"C:\\*.txt", nullptr, ERROR_INVALID_NAME},
        {"delete with a trailing separator", Delete, u"C:\\a.txt\\", nullptr, ERROR_INVALID_NAME},
        {"delete a directory", Delete, u"C:\\Full", nullptr, ERROR_ACCESS_DENIED},
        {"move onto an existing name", Move, u"C:\\a.txt", u"C:\\b.txt", ERROR_FILE_EXISTS},
        {"move a missing file", Move, u"C:\\none.txt", u"C:\\c.txt", ERROR_FILE_NOT_FOUND},
        {"move into a missing directory", Move, u"C:\\a.txt", u"C:\\none\\a.txt",
         ERROR_PATH_NOT_FOUND},
        {"move an open file", Move, u"C:\\b.txt", u"C:\\c.txt", ERROR_ACCESS_DENIED},
        {"make an existing directory", MakeDir, u"C:\\Full", nullptr, ERROR_FILE_EXISTS},
        {"make a directory over a file", MakeDir, u"C:\\a.txt", nullptr, ERROR_FILE_EXISTS},
        {"make a directory in a missing one", MakeDir, u"C:\\none\\sub", nullptr,
         ERROR_PATH_NOT_FOUND},
        {"remove a non-empty directory", RemoveDir, u"C:\\Full", nullptr, ERROR_DIR_NOT_EMPTY},
        {"remove a missing directory", RemoveDir, u"C:\\none", nullptr, ERROR_PATH_NOT_FOUND},
        {"remove a file as a directory", RemoveDir, u"C:\\a.txt", nullptr, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetLastError(MARKER);
        // RemoveDir is the final fallback, so an operation added to Op needs its own arm here or
        // it would run as RemoveDirectoryW.
        BOOL ok = c.op == Delete    ? DeleteFileW(c.path)
                  : c.op == Move    ? MoveFileW(c.path, c.target)
                  : c.op == MakeDir ? CreateDirectoryW(c.path, nullptr)
                                    : RemoveDirectoryW(c.path);
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Nothing was lost or changed by any of them.
    EXPECT_EQ(ReadHost("a.txt"), "a");
    EXPECT_EQ(ReadHost("b.txt"), "b");
    EXPECT_EQ(ReadHost("Full/inside.txt"), "i");
    // b.txt can be deleted below only once this handle is closed.
    EXPECT_TRUE(CloseHandle(hOpen));

    // And the main paths.
    SetLastError(MARKER);
    // The six calls from here depend on each other's results and must stay in order. MARKER is set
    // once before them and checked once after, so none of the six may touch the last error.
    EXPECT_TRUE(MoveFileW(u"C:\\a.txt", u"C:\\Full\\Moved Name.txt"));
    // Renaming a directory takes its contents along: inside.txt and the file just moved in are
    // reached under C:\Renamed from here on.
    EXPECT_TRUE(MoveFileW(u"C:\\Full", u"C:\\Renamed"));
    EXPECT_TRUE(DeleteFileW(u"C:\\B.TXT"));
    EXPECT_TRUE(DeleteFileW(u"C:\\Renamed\\inside.txt"));
    // A trailing separator is accepted when making a directory, whereas the table above expects
    // DeleteFileW to reject one after a file name.
    EXPECT_TRUE(CreateDirectoryW(u"C:\\Renamed\\New Dir\\", nullptr));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\renamed\\new dir"));
    EXPECT_EQ(GetLastError(), MARKER);
    EXPECT_EQ(ReadHost("Renamed/Moved Name.txt"), "a");
    EXPECT_FALSE(HostExists("b.txt"));
    EXPECT_FALSE(HostExists("Renamed/New Dir"));
    EXPECT_TRUE(DeleteFileW(u"C:\\Renamed\\Moved Name.txt"));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\Renamed"));
    // Everything the test made has been removed by name, so any entry left in the host folder is a
    // stray one.
    EXPECT_TRUE(std::filesystem::is_empty(m_root));
}

TEST_F(NamesTest, SearchesMatchDosWildcardsWithoutRegardToCase)
{
    // The files live in a subdirectory, so a search of it also meets the "." and ".." entries that
    // FindAll filters out.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\F", nullptr));
    MakeFile(u"C:\\F\\Alpha.txt", "1");
    MakeFile(u"C:\\F\\beta.TXT", "22");
    MakeFile(u"C:\\F\\gamma.doc", "333");
    MakeFile(u"C:\\F\\Hidden.txt", "4", FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\F\\Sub", nullptr));
    // Matching ignores case, but the names returned keep the case they were created with: "?ETA.*"
    // finds beta.TXT, with "?" standing for the "b". "*.*" also finds Sub, which has no dot, as
    // DOS wildcards do. The hidden file is listed like any other. A path ending in a separator has
    // no name to match and gives ERROR_FILE_NOT_FOUND.
    struct
    {
        const char16_t* pattern;
        std::set<std::u16string> names;
        DWORD error; // after the last entry, or of the first call when nothing matches
    } cases[] = {
        {u"C:\\F\\*",
         {u"Alpha.txt", u"beta.TXT", u"gamma.doc", u"Hidden.txt", u"Sub"},
         ERROR_NO_MORE_FILES},
        {u"C:\\F\\*.*",
         {u"Alpha.txt", u"beta.TXT", u"gamma.doc", u"Hidden.txt", u"Sub"},
         ERROR_NO_MORE_FILES},
        {u"C:\\F\\*.txt", {u"Alpha.txt", u"beta.TXT", u"Hidden.txt"}, ERROR_NO_MORE_FILES},
        {u"c:\\f\\?ETA.*", {u"beta.TXT"}, ERROR_NO_MORE_FILES},
        {u"C:\\F\\alpha.TXT", {u"Alpha.txt"}, ERROR_NO_MORE_FILES},
        {u"C:\\F\\su?", {u"Sub"}, ERROR_NO_MORE_FILES},
        // Win32 reports an empty match as a missing file, not as "no more files".
        {u"C:\\F\\*.xyz", {}, ERROR_FILE_NOT_FOUND},
        {u"C:\\F\\none\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"C:\\F\\", {}, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Narrow(c.pattern));
        DWORD error = 0;
        EXPECT_EQ(FindAll(c.pattern, &error), c.names);
        EXPECT_EQ(error, c.error);
    }

    // The entry itself: size, attributes, and the reserved words left alone.
    WIN32_FIND_DATAW data;
    // Gives every byte of the structure a known start, so the checks below do not depend on what
    // the stack held.
    memset(&data, POISON, sizeof(data));
    // A pattern without wildcards finds the one entry of that name. Its size must be 3, the length
    // of "333", and its name comes back as stored, not as typed here.
    HANDLE h = FindFirstFileW(u"C:\\F\\GAMMA.DOC", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 3u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(std::u16string(data.cFileName), u"gamma.doc");
    SetLastError(MARKER);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_MORE_FILES);
    // The end stays the end.
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_MORE_FILES);
    SetLastError(MARKER);
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(GetLastError(), MARKER);
    // A valid pattern with no place to put the result is refused as a bad parameter, and no search
    // handle is returned.
    EXPECT_EQ(FindFirstFileW(u"C:\\F\\*", nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(NamesTest, ShortAndLongPathForms)
{
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Long Directory Name", nullptr));
    MakeFile(u"C:\\Long Directory Name\\Report for March.txt", "march");
    MakeFile(u"C:\\Long Directory Name\\SHORT.TXT", "short");
    // Each input goes through both conversions, whether it is given in long, short or mixed-case
    // form. The short form drops the spaces, keeps six characters and adds a number: "Long
    // Directory Name" becomes LONGDI~1, and "Report for March.txt" becomes REPORT~1.TXT. The drive
    // letter comes back in upper case, a trailing separator is kept, and the root is its own short
    // and long form.
    struct
    {
        const char16_t* in;
        const char16_t* shortForm;
        const char16_t* longForm;
    } cases[] = {
        {u"C:\\Long Directory Name\\Report for March.txt", u"C:\\LONGDI~1\\REPORT~1.TXT",
         u"C:\\Long Directory Name\\Report for March.txt"},
        {u"c:\\LONGDI~1\\report~1.txt", u"C:\\LONGDI~1\\REPORT~1.TXT",
         u"C:\\Long Directory Name\\Report for March.txt"},
        // A name that is already 8.3 has no other form.
        {u"C:\\long directory name\\short.txt", u"C:\\LONGDI~1\\SHORT.TXT",
         u"C:\\Long Directory Name\\SHORT.TXT"},
        {u"C:\\Long Directory Name\\", u"C:\\LONGDI~1\\", u"C:\\Long Directory Name\\"},
        {u"C:\\", u"C:\\", u"C:\\"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Narrow(c.in));
        WCHAR buffer[MAX_PATH];
        SetLastError(MARKER);
        DWORD length = GetShortPathNameW(c.in, buffer, MAX_PATH);
        EXPECT_EQ(std::u16string(buffer), c.shortForm);
        // On success the length leaves out the terminating null, unlike the size returned for a
        // buffer that is too small.
        EXPECT_EQ(length, std::char_traits<char16_t>::length(c.shortForm));
        length = GetLongPathNameW(c.in, buffer, MAX_PATH);
        EXPECT_EQ(std::u16string(buffer), c.longForm);
        EXPECT_EQ(length, std::char_traits<char16_t>::length(c.longForm));
        EXPECT_EQ(GetLastError(), MARKER);
    }
    // The short path opens the same file.
    HANDLE h = CreateFileW(u"C:\\LONGDI~1\\REPORT~1.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Zeroed and longer than the five bytes read, so the text is terminated when it is turned into
    // a string.
    char text[8] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(h, text, 5, &read, nullptr));
    EXPECT_EQ(std::string(text), "march");
    EXPECT_TRUE(CloseHandle(h));

    // Too small a buffer: the size needed, nothing written.
    WCHAR small[8];
    // A fill value that no path here contains, so that even one character written by the failing
    // calls shows up in the loop at the end.
    for (WCHAR& c : small)
        c = 0xCDCD;
    SetLastError(MARKER);
    const char16_t* path = u"C:\\Long Directory Name\\Report for March.txt";
    // The size needed counts the terminating null. The short path has 3 + 8 + 1 + 12 = 24
    // characters, which gives 25; the long one has 3 + 19 + 1 + 20 = 43, which gives 44. A null
    // buffer of size 0 is a valid way to ask. None of this counts as an error, so MARKER must
    // survive.
    EXPECT_EQ(GetShortPathNameW(path, small, 8), 25u);
    EXPECT_EQ(GetShortPathNameW(path, nullptr, 0), 25u);
    EXPECT_EQ(GetLongPathNameW(path, small, 8), 44u);
    EXPECT_EQ(GetLastError(), MARKER);
    for (WCHAR c : small)
        EXPECT_EQ(c, 0xCDCD);

    // Both conversions must fail with the same code for each row, so one error column serves them
    // both.
    struct
    {
        const char16_t* in;
        DWORD error;
    } errors[] = {
        {u"C:\\Long Directory Name\\missing.txt", ERROR_FILE_NOT_FOUND},
        {u"C:\\Missing Directory\\Report for March.txt", ERROR_PATH_NOT_FOUND},
        {u"C:\\Long Directory Name\\*.txt", ERROR_INVALID_NAME},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& e : errors)
    {
        SCOPED_TRACE(e.in ? Narrow(e.in) : "null");
        WCHAR buffer[MAX_PATH];
        SetLastError(MARKER);
        EXPECT_EQ(GetShortPathNameW(e.in, buffer, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), e.error);
        // Set again so that the second call has to report its own error instead of passing on that
        // of the first.
        SetLastError(MARKER);
        EXPECT_EQ(GetLongPathNameW(e.in, buffer, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), e.error);
    }
}

// The steps build on one another, since the current directory carries over from call to call. Each
// table relies on the directory set before it.
TEST_F(NamesTest, RelativePathsResolveAgainstTheCurrentDirectory)
{
    WCHAR buffer[MAX_PATH];
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 3u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\");
    ASSERT_TRUE(CreateDirectoryW(u"Work", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"Work\\Deeper", nullptr));
    SetLastError(MARKER);
    // The "." component and the trailing separator are dropped, but the case stays as typed: the
    // directory was made as "Work", yet the current directory reads C:\work\Deeper, which is 14
    // characters.
    ASSERT_TRUE(SetCurrentDirectoryW(u"work\\.\\Deeper\\"));
    EXPECT_EQ(GetLastError(), MARKER);
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 14u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\work\\Deeper");
    // Four characters cannot hold the path, so the result is the size needed with the terminating
    // null, 14 + 1 = 15.
    EXPECT_EQ(GetCurrentDirectoryW(4, buffer), 15u);

    // The current directory is two levels deep, so of the four ".." in the top.txt row the last
    // two have nowhere to go and stop at the root. "C:drive.txt" has a drive but no separator and
    // therefore resolves against the current directory, not the root. Forward slashes and doubled
    // separators count as a single backslash.
    struct
    {
        const char16_t* in;
        const char* host;
    } cases[] = {
        {u"here.txt", "Work/Deeper/here.txt"},
        {u".\\dot.txt", "Work/Deeper/dot.txt"},
        {u"..\\up.txt", "Work/up.txt"},
        {u"..\\..\\..\\..\\top.txt", "top.txt"},
        {u"\\rooted.txt", "rooted.txt"},
        {u"C:drive.txt", "Work/Deeper/drive.txt"},
        {u"C:/Work//slashes.txt", "Work/slashes.txt"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Narrow(c.in));
        // The file is created through the path as spelled, then looked for by its host path, so
        // the check does not rely on the resolution being tested.
        MakeFile(c.in, "x");
        EXPECT_TRUE(HostExists(c.host));
    }

    // A directory that is not there, or a file, does not become current.
    MakeFile(u"file.txt", "f");
    // file.txt does exist in the current directory, but as a file, and gets the same error as a
    // path that is not there. The empty string is a path that was not found, while null is a bad
    // parameter.
    struct
    {
        const char16_t* in;
        DWORD error;
    } bad[] = {
        {u"C:\\Missing", ERROR_PATH_NOT_FOUND},
        {u"file.txt", ERROR_PATH_NOT_FOUND},
        {u"", ERROR_PATH_NOT_FOUND},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& b : bad)
    {
        SCOPED_TRACE(b.in ? Narrow(b.in) : "null");
        SetLastError(MARKER);
        EXPECT_FALSE(SetCurrentDirectoryW(b.in));
        EXPECT_EQ(GetLastError(), b.error);
    }
    // Still the 14 characters of C:\work\Deeper, so none of the failed calls moved the directory.
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 14u);
    // A lone separator means the root of the current drive.
    EXPECT_TRUE(SetCurrentDirectoryW(u"\\"));
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 3u);

    // Each process has its own.
    machine::Process* pOther = M().CreateProcess("other");
    std::u16string otherCurrent;
    // The second process is driven from a thread of its own, which is bound to pOther before its
    // first Win32 call and unbound before it ends. This leaves the test's own thread with its
    // process. Results are not checked in here: a failed call shows up as a wrong otherCurrent.
    std::thread other(
        [&]
        {
            M().BindThread(pOther);
            WCHAR text[MAX_PATH];
            SetCurrentDirectoryW(u"C:\\Work");
            GetCurrentDirectoryW(MAX_PATH, text);
            otherCurrent = text;
            M().UnbindThread();
        });
    // The thread writes otherCurrent by reference, so it must have finished before the value is
    // read.
    other.join();
    EXPECT_EQ(otherCurrent, u"C:\\Work");
    // This process is still at C:\, three characters, although the other one moved to C:\Work.
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 3u);
}

} // namespace
} // namespace win32test

namespace win32test
{
namespace
{

// With a second drive D: on a folder of its own.
class TwoDrivesTest : public Win32Test
{
protected:
    // Makes a fresh host folder and maps drive D: to it in the machine's options. mkdtemp replaces
    // the X characters in place, so the pattern must be a writable array and not a pointer to a
    // literal.
    void Configure(machine::MachineOptions& options) override
    {
        char pattern[] = "/tmp/quill-test-d-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_driveD = pattern;
        options.drives['D'] = m_driveD.string();
    }
    // The base teardown runs while the folder behind D: still exists, and the folder is removed
    // afterwards. The error_code overload keeps a failed removal from throwing out of the
    // teardown.
    void TearDown() override
    {
        Win32Test::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(m_driveD, ignored);
    }
    // Reads a file of drive D: straight from the host, in binary so that no byte is translated. A
    // file that cannot be opened gives an empty string, so absence has to be tested another way,
    // as the tests below do with GetFileAttributesW.
    std::string ReadD(const std::string& relative) const
    {
        std::ifstream in(m_driveD / relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The host folder behind D:, set in Configure and deleted in TearDown.
    std::filesystem::path m_driveD;
};

TEST_F(TwoDrivesTest, MoveToAnotherDriveCopiesTheFileAndKeepsItWhole)
{
    // Large enough that a copy in 64 KB pieces would need four rounds. The bytes step by 7 modulo
    // 256 (byte 36 is 252, byte 37 is 3), so pieces that are lost, cut short or filled with zeros
    // make the comparison fail.
    std::string big(200000, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char) (i * 7);
    MakeFile(u"C:\\big.bin", big, FILE_ATTRIBUTE_HIDDEN);
    HANDLE h = CreateFileW(u"C:\\big.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // An odd second is chosen on purpose, because it makes the rounding of the stored time visible
    // when it is read back below.
    const FILETIME written = {0x7E4D9B80, 0x01C08D96}; // 2001-02-03 04:05:07 UTC
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
    ASSERT_TRUE(CloseHandle(h));

    SetLastError(MARKER);
    ASSERT_TRUE(MoveFileW(u"C:\\big.bin", u"D:\\Moved.bin"));
    EXPECT_EQ(GetLastError(), MARKER);
    EXPECT_FALSE(HostExists("big.bin"));
    EXPECT_EQ(ReadD("Moved.bin"), big);
    // The copy must carry the attributes over as well as the contents.
    EXPECT_EQ(GetFileAttributesW(u"D:\\Moved.bin") & FILE_ATTRIBUTE_HIDDEN,
              (DWORD) FILE_ATTRIBUTE_HIDDEN);
    h = CreateFileW(u"D:\\Moved.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME got = {};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
    EXPECT_EQ(got.dwHighDateTime, written.dwHighDateTime);
    // Write times come back rounded down to an even second, as on FAT, so 04:05:07 reads as
    // 04:05:06. One second is 10,000,000 units of 100 ns, and the low word is large enough that
    // the subtraction does not borrow from the high word.
    EXPECT_EQ(got.dwLowDateTime, written.dwLowDateTime - 10000000u);
    ASSERT_TRUE(CloseHandle(h));

    // What cannot move stays where it was, and leaves nothing behind on the other drive.
    MakeFile(u"C:\\ro.txt", "read only", FILE_ATTRIBUTE_READONLY);
    MakeFile(u"C:\\keep.txt", "keep");
    MakeFile(u"D:\\taken.txt", "taken");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Dir", nullptr));
    // A file can cross drives by being copied, but a directory cannot and gives
    // ERROR_NOT_SAME_DEVICE. The read-only row matters because such a move has to delete its
    // source, which a read-only file refuses.
    struct
    {
        const char16_t* from;
        const char16_t* to;
        DWORD error;
    } cases[] = {
        {u"C:\\keep.txt", u"D:\\taken.txt", ERROR_FILE_EXISTS},
        {u"C:\\Dir", u"D:\\Dir", ERROR_NOT_SAME_DEVICE},
        {u"C:\\ro.txt", u"D:\\ro.txt", ERROR_ACCESS_DENIED},
        {u"C:\\none.txt", u"D:\\none.txt", ERROR_FILE_NOT_FOUND},
        {u"C:\\keep.txt", u"D:\\nodir\\keep.txt", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Narrow(c.from));
        SetLastError(MARKER);
        EXPECT_FALSE(MoveFileW(c.from, c.to));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(ReadHost("keep.txt"), "keep");
    EXPECT_EQ(ReadHost("ro.txt"), "read only");
    EXPECT_EQ(ReadD("taken.txt"), "taken");
    // ReadD could not tell a missing file from an empty one, so the attributes are queried to show
    // that neither failed move left an entry on D:.
    EXPECT_EQ(GetFileAttributesW(u"D:\\ro.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"D:\\Dir"), INVALID_FILE_ATTRIBUTES);
}

// MoveFileExW without MOVEFILE_COPY_ALLOWED renames or fails: a move to another drive is refused
// and nothing is copied; an unknown flag is refused before anything moves.
TEST_F(TwoDrivesTest, MoveWithoutCopyingOnlyRenames)
{
    MakeFile(u"C:\\stay.txt", "stays");
    SetLastError(MARKER);
    EXPECT_FALSE(MoveFileExW(u"C:\\stay.txt", u"D:\\stay.txt", 0));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_SAME_DEVICE);
    SetLastError(MARKER);
    // The target is free and on the same drive, so the flag is the only reason to refuse. The same
    // move with no flags succeeds below.
    EXPECT_FALSE(MoveFileExW(u"C:\\stay.txt", u"C:\\renamed.txt", 0x1));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadHost("stay.txt"), "stays");
    EXPECT_EQ(GetFileAttributesW(u"D:\\stay.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(MoveFileExW(u"C:\\stay.txt", u"C:\\renamed.txt", 0));
    EXPECT_EQ(ReadHost("renamed.txt"), "stays");
    // With copying allowed, the move to D: that was refused at the start goes through, and the
    // source is gone afterwards.
    EXPECT_TRUE(MoveFileExW(u"C:\\renamed.txt", u"D:\\copied.txt", MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadD("copied.txt"), "stays");
    EXPECT_FALSE(HostExists("renamed.txt"));
}

} // namespace
} // namespace win32test
