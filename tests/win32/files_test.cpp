// The ring-3 file calls against the local FSD: the five dispositions, access and share modes,
// read/write/seek/size, truncation, locks, times, handle errors, and bad input getting a clear
// error with nothing lost.
#include "Win32Fixture.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace win32test
{
namespace
{

// The tests prepare files on the host or through the API, make the call, and then check its
// result, the last error and often the host file itself. A last error set to MARKER beforehand
// shows whether a successful call left it alone. Many tests run a table of cases, and in some of
// them a row depends on the state the row before it left. One test puts a hook in the file system
// chain to make a close fail, and another runs with no machine booted at all.
class FilesTest : public Win32Test
{
};

// One open of C:\file.txt and what it must leave behind. Rows with an error leave lastError at 0,
// as it is read only after a success.
struct DispositionCase
{
    const char* what;
    bool exists; // the file is there before the call ("old content")
    DWORD disposition;
    DWORD error;       // 0: the open succeeds
    DWORD lastError;   // after a success: MARKER when the call must leave it alone
    // An empty string and null differ: "" is a file of no bytes, null means that no file may
    // exist.
    const char* after; // content of the host file afterwards, null: no file
};

// Each valid disposition appears with the file missing and with it present; 0 and 6 lie just
// outside the valid range of 1 to 5. For example, "create always, exists" succeeds, reports
// ERROR_ALREADY_EXISTS and leaves the 11 bytes of old content cut to none.
const DispositionCase kDispositions[] = {
    {"create new, missing", false, CREATE_NEW, 0, MARKER, ""},
    {"create new, exists", true, CREATE_NEW, ERROR_FILE_EXISTS, 0, "old content"},
    // CREATE_ALWAYS and OPEN_ALWAYS tell whether the file was there.
    {"create always, missing", false, CREATE_ALWAYS, 0, NO_ERROR, ""},
    {"create always, exists", true, CREATE_ALWAYS, 0, ERROR_ALREADY_EXISTS, ""},
    {"open existing, missing", false, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"open existing, exists", true, OPEN_EXISTING, 0, MARKER, "old content"},
    {"open always, missing", false, OPEN_ALWAYS, 0, NO_ERROR, ""},
    {"open always, exists", true, OPEN_ALWAYS, 0, ERROR_ALREADY_EXISTS, "old content"},
    {"truncate existing, missing", false, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"truncate existing, exists", true, TRUNCATE_EXISTING, 0, MARKER, ""},
    {"disposition 0", true, 0, ERROR_INVALID_PARAMETER, 0, "old content"},
    {"disposition 6", false, 6, ERROR_INVALID_PARAMETER, 0, nullptr},
};

TEST_F(FilesTest, DispositionsCreateOpenAndTruncateAsWin32Does)
{
    for (const DispositionCase& c : kDispositions)
    {
        SCOPED_TRACE(c.what);
        // Clears what the previous row left. Removing a file that is not there is no error, so
        // this also works in the first round.
        std::filesystem::remove(Host("file.txt"));
        if (c.exists)
            WriteHost("file.txt", "old content");
        SetLastError(MARKER);
        // Write access is asked for in every row because TRUNCATE_EXISTING needs it.
        HANDLE h = CreateFileW(u"C:\\file.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (c.error)
        {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
        else
        {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_EQ(GetLastError(), c.lastError);
            // Closed before the host file is examined, and before the next row removes the file
            // and opens it again with no sharing.
            EXPECT_TRUE(CloseHandle(h));
        }
        if (c.after)
            EXPECT_EQ(ReadHost("file.txt"), c.after);
        else
            EXPECT_FALSE(HostExists("file.txt"));
    }
}

TEST_F(FilesTest, OpenErrorsOfPathAndName)
{
    // 3 + 300 = 303 characters, well over the limit. The table keeps only the pointer from
    // c_str(), so this string must live as long as the loop.
    std::u16string longName = u"C:\\" + std::u16string(300, u'a');
    struct
    {
        const char* what;
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {"missing directory", u"C:\\NODIR\\A.TXT", ERROR_PATH_NOT_FOUND},
        {"null name", nullptr, ERROR_INVALID_PARAMETER},
        {"empty name", u"", ERROR_PATH_NOT_FOUND},
        {"name over 259 characters", longName.c_str(), ERROR_FILENAME_EXCED_RANGE},
        {"trailing separator", u"C:\\A.TXT\\", ERROR_INVALID_NAME},
        {"long-path prefix", u"\\\\?\\C:\\A.TXT", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetLastError(MARKER);
        // CREATE_ALWAYS would create a file for any path wrongly accepted, which the check for an
        // empty folder after the loop would then find.
        EXPECT_EQ(CreateFileW(c.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(std::filesystem::is_empty(m_root));
}

TEST_F(FilesTest, ReadWriteSeekAndSize)
{
    HANDLE h = CreateFileW(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetLastError(MARKER);
    DWORD count = 0xDEAD;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &count, nullptr));
    EXPECT_EQ(count, 11u);
    DWORD high = 0xDEAD;
    EXPECT_EQ(GetFileSize(h, &high), 11u);
    EXPECT_EQ(high, 0u);

    // The rows run on one handle over the 11 bytes of "hello world", so their order counts. The
    // seek to 11 - 5 = 6 reads "world" and ends at 11; from there -8 gives 3, which reads "lo wo".
    // A seek to 20 is accepted, and the read there succeeds with no bytes.
    struct
    {
        const char* what;
        LONG distance;
        DWORD method;
        DWORD position; // INVALID_SET_FILE_POINTER: the seek fails
        DWORD error;
        const char* reads; // the next 5 bytes read from there
    } seeks[] = {
        {"from the start", 0, FILE_BEGIN, 0, 0, "hello"},
        {"from the end", -5, FILE_END, 6, 0, "world"},
        {"from the current position", -8, FILE_CURRENT, 3, 0, "lo wo"},
        {"before the start", -20, FILE_END, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, nullptr},
        {"negative from the start", -1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK,
         nullptr},
        {"bad method", 0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, nullptr},
        {"past the end reads nothing", 20, FILE_BEGIN, 20, 0, ""},
    };
    for (const auto& s : seeks)
    {
        SCOPED_TRACE(s.what);
        SetLastError(MARKER);
        DWORD position = SetFilePointer(h, s.distance, nullptr, s.method);
        EXPECT_EQ(position, s.position);
        EXPECT_EQ(GetLastError(), s.error ? s.error : MARKER);
        // Rows whose seek fails have no text to read.
        if (!s.reads)
            continue;
        // Larger than the 5 bytes asked for, so buffer[read] is inside the array even after a full
        // read.
        char buffer[8];
        memset(buffer, POISON, sizeof(buffer));
        DWORD read = 0xDEAD;
        ASSERT_TRUE(ReadFile(h, buffer, 5, &read, nullptr));
        ASSERT_EQ(read, strlen(s.reads));
        EXPECT_EQ(std::string(buffer, read), s.reads);
        // Nothing past what was read is touched.
        EXPECT_EQ((BYTE) buffer[read], POISON);
    }
    // A failed seek leaves the position where it was.
    SetFilePointer(h, 2, nullptr, FILE_BEGIN);
    // 2 - 20 is negative, so this seek is refused. The next one, of distance 0 from the current
    // position, moves nothing and only reports where the handle stands.
    SetFilePointer(h, -20, nullptr, FILE_CURRENT);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 2u);

    // With the high word given, it comes back cleared.
    LONG distanceHigh = 0;
    EXPECT_EQ(SetFilePointer(h, 4, &distanceHigh, FILE_BEGIN), 4u);
    EXPECT_EQ(distanceHigh, 0);
    distanceHigh = 1; // 4 GiB + 4 is beyond what files here can hold
    // The two words together ask for 0x100000004. The refusal must also leave the caller's high
    // word at 1.
    EXPECT_EQ(SetFilePointer(h, 4, &distanceHigh, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(distanceHigh, 1);
    EXPECT_TRUE(CloseHandle(h));
    // Seeking to 20 and reading there did not lengthen the file: it still has its 11 bytes.
    EXPECT_EQ(ReadHost("data.bin"), "hello world");
}

TEST_F(FilesTest, SetEndOfFileTruncatesAndExtendsButEmptyWriteChangesNothing)
{
    MakeFile(u"C:\\size.bin", "0123456789");
    HANDLE h = CreateFileW(u"C:\\size.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A program's empty write must not cut the file, though the file system takes a write of
    // no bytes as "set the size here".
    SetFilePointer(h, 4, nullptr, FILE_BEGIN);
    // The handle stands at 4 in a file of 10 bytes, so a write passed down as "set the size" would
    // show up as a size of 4.
    DWORD written = 0xDEAD;
    EXPECT_TRUE(WriteFile(h, "", 0, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(GetFileSize(h, nullptr), 10u);

    SetLastError(MARKER);
    // Cuts at the current position, which the empty write left at 4.
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), MARKER);
    EXPECT_EQ(GetFileSize(h, nullptr), 4u);
    SetFilePointer(h, 6, nullptr, FILE_BEGIN);
    // Here the position, 6, is past the end, 4, so the same call makes the file longer by two
    // bytes.
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 6u);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    // The length is given because the text holds zero bytes: without it the string would stop
    // after "0123". The two added bytes must read as zeros.
    EXPECT_EQ(ReadHost("size.bin"), std::string("0123\0\0", 6));
}

TEST_F(FilesTest, AccessModesAreEnforced)
{
    MakeFile(u"C:\\a.txt", "abc");
    // The attribute does not hinder the handle that creates the file, so MakeFile can still write
    // the content.
    MakeFile(u"C:\\ro.txt", "read only", FILE_ATTRIBUTE_READONLY);
    // Both handles share reading and writing, so neither open is refused and what fails below
    // fails because of the access each handle was given.
    HANDLE hRead = CreateFileW(u"C:\\a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE hWrite = CreateFileW(u"C:\\a.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hRead, INVALID_HANDLE_VALUE);
    ASSERT_NE(hWrite, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD count = 0xDEAD;
    SetLastError(MARKER);
    EXPECT_FALSE(WriteFile(hRead, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    // A refused transfer still sets the count to zero, so a caller that looks only at the count
    // sees that nothing moved.
    EXPECT_EQ(count, 0u);
    count = 0xDEAD;
    EXPECT_FALSE(ReadFile(hWrite, buffer, 3, &count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_EQ(count, 0u);
    // Changing the size counts as writing, so a handle opened for reading may not do it.
    EXPECT_FALSE(SetEndOfFile(hRead));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(hRead));
    EXPECT_TRUE(CloseHandle(hWrite));
    EXPECT_EQ(ReadHost("a.txt"), "abc");

    // A read-only file opens for reading only.
    SetLastError(MARKER);
    EXPECT_EQ(CreateFileW(u"C:\\ro.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    HANDLE h = CreateFileW(u"C:\\ro.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadHost("ro.txt"), "read only");
}

TEST_F(FilesTest, ShareModesDecideSecondOpens)
{
    MakeFile(u"C:\\shared.txt", "shared");
    const DWORD RW = GENERIC_READ | GENERIC_WRITE;
    const DWORD BOTH = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // An open succeeds when each side's share mode allows the other side's access. In "writer
    // sharing writes, then a reader" the second side allows everything, but the first does not
    // share reads, so the reader is refused. In "reader sharing writes, then a writer" both
    // directions fit, although the first side would not admit another reader.
    struct
    {
        const char* what;
        DWORD access1, share1, access2, share2;
        DWORD error;
    } cases[] = {
        {"exclusive, then a reader", GENERIC_READ, 0, GENERIC_READ, BOTH, ERROR_SHARING_VIOLATION},
        {"readers sharing reads", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, 0},
        {"reader sharing reads, then a writer", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, BOTH,
         ERROR_SHARING_VIOLATION},
        {"reader sharing writes, then a writer", GENERIC_READ, FILE_SHARE_WRITE, GENERIC_WRITE,
         BOTH, 0},
        {"writer sharing writes, then a reader", GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_READ,
         BOTH, ERROR_SHARING_VIOLATION},
        {"both sharing all", RW, BOTH, RW, BOTH, 0},
        // The second open must allow what the first does.
        {"reader denying nothing, then one denying reads", GENERIC_READ, BOTH, GENERIC_READ,
         FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HANDLE h1 =
            CreateFileW(u"C:\\shared.txt", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h1, INVALID_HANDLE_VALUE);
        SetLastError(MARKER);
        // The other spelling names the same file, so the share check must not depend on the case
        // of the name.
        HANDLE h2 =
            CreateFileW(u"C:\\SHARED.TXT", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        if (c.error)
        {
            EXPECT_EQ(h2, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
        else
        {
            EXPECT_NE(h2, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), MARKER);
            EXPECT_TRUE(CloseHandle(h2));
        }
        // Closed in each round, since a handle left open would decide the outcome of the next row.
        EXPECT_TRUE(CloseHandle(h1));
    }
}

TEST_F(FilesTest, BadHandlesAreRefusedEverywhere)
{
    MakeFile(u"C:\\f.txt", "x");
    HANDLE hClosed = CreateFileW(u"C:\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(CloseHandle(hClosed));
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(u"C:\\*", &data);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    // Besides null, the invalid value and an arbitrary number, the list has a file handle already
    // closed and two live handles of the wrong kind: an event and a search.
    HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, (HANDLE) 0x12345678, hClosed, hEvent, hFind};
    for (HANDLE h : bad)
    {
        SCOPED_TRACE((uintptr_t) h);
        char buffer[4];
        DWORD count = 0xDEAD;
        SetLastError(MARKER);
        EXPECT_FALSE(ReadFile(h, buffer, 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
        EXPECT_EQ(count, 0u);
        // The last error is compared after the first and the last of these calls; those in between
        // are checked by their failure value, which differs from call to call.
        EXPECT_FALSE(WriteFile(h, "x", 1, &count, nullptr));
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
        EXPECT_FALSE(SetEndOfFile(h));
        EXPECT_FALSE(FlushFileBuffers(h));
        EXPECT_FALSE(LockFile(h, 0, 0, 1, 0));
        FILETIME ft;
        EXPECT_FALSE(GetFileTime(h, &ft, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
        // For FindNextFileW the search handle is a good one, so it is left out here.
        if (h != hFind)
        {
            EXPECT_FALSE(FindNextFileW(h, &data));
            EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
        }
    }
    // A search is closed by FindClose only, and the others never by it.
    EXPECT_FALSE(CloseHandle(hFind));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(hEvent));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    // The refused CloseHandle must not have harmed the search: it still closes properly, once.
    EXPECT_TRUE(FindClose(hFind));
    EXPECT_FALSE(FindClose(hFind));
    EXPECT_TRUE(CloseHandle(hEvent));
    EXPECT_FALSE(CloseHandle(hEvent));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    // Neither the refused calls nor the closed handles have left an open file or search behind.
    EXPECT_EQ(M().Ifs().SftCount(), 0u);
    EXPECT_EQ(M().Ifs().FindCount(), 0u);
}

TEST_F(FilesTest, BadBuffersAndOverlappedAreRefused)
{
    HANDLE h =
        CreateFileW(u"C:\\b.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The structure itself is well formed, so the write below is refused merely because one was
    // passed.
    OVERLAPPED overlapped = {};
    DWORD count = 0xDEAD;
    SetLastError(MARKER);
    EXPECT_FALSE(WriteFile(h, nullptr, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WriteFile(h, "abcd", 4, &count, &overlapped));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadFile(h, nullptr, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    // The count was set to 0xDEAD once, before the three refused calls, and must have been cleared
    // by them.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetFileSize(h, nullptr), 0u);
    // The handle is still good.
    EXPECT_TRUE(WriteFile(h, "abcd", 4, &count, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    // The text starts at offset 0, so the refused calls did not move the file position either.
    EXPECT_EQ(ReadHost("b.txt"), "abcd");
}

TEST_F(FilesTest, LocksConflictAcrossHandlesAndUnlockMustMatch)
{
    MakeFile(u"C:\\lock.bin", std::string(100, 'x'));
    const DWORD RW = GENERIC_READ | GENERIC_WRITE;
    const DWORD BOTH = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h1 = CreateFileW(u"C:\\lock.bin", RW, BOTH, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE h2 = CreateFileW(u"C:\\lock.bin", RW, BOTH, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE);
    ASSERT_NE(h2, INVALID_HANDLE_VALUE);
    SetLastError(MARKER);
    // Covers bytes 10 to 29. The steps below are measured against this region.
    ASSERT_TRUE(LockFile(h1, 10, 0, 20, 0));
    EXPECT_EQ(GetLastError(), MARKER);
    // Each step builds on the locks the earlier ones left. The request for 25 to 34 meets the held
    // bytes 25 to 29 and fails, while 30 to 39 only touches the region and succeeds. Unlocking 10
    // to 14 fails because an unlock must name the whole lock; after the exact unlock, the other
    // handle can take 10 to 29.
    struct
    {
        const char* what;
        HANDLE h;
        bool unlock;
        DWORD offset, length;
        DWORD error;
    } steps[] = {
        {"overlapping lock of another handle", h2, false, 25, 10, ERROR_LOCK_VIOLATION},
        {"adjacent lock of another handle", h2, false, 30, 10, 0},
        {"unlock of a region never locked", h1, true, 50, 5, ERROR_LOCK_VIOLATION},
        {"unlock of part of a lock", h1, true, 10, 5, ERROR_LOCK_VIOLATION},
        {"unlock of the lock", h1, true, 10, 20, 0},
        {"the region is free again", h2, false, 10, 20, 0},
        {"64-bit offsets are refused", h1, false, 0, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.what);
        SetLastError(MARKER);
        // Only the row expecting ERROR_INVALID_PARAMETER gets a nonzero high word, so a new row
        // expecting that error for another reason would get one as well.
        DWORD offsetHigh = s.error == ERROR_INVALID_PARAMETER ? 1 : 0;
        BOOL ok = s.unlock ? UnlockFile(s.h, s.offset, offsetHigh, s.length, 0)
                           : LockFile(s.h, s.offset, offsetHigh, s.length, 0);
        EXPECT_EQ(ok, s.error ? FALSE : TRUE);
        EXPECT_EQ(GetLastError(), s.error ? s.error : MARKER);
    }
    // A lock of "everything" (a 64-bit length) covers the rest of the file and unlocks the same.
    EXPECT_TRUE(UnlockFile(h2, 30, 0, 10, 0));
    // Both locks that h2 gained in the steps must be gone before h1 can lock the whole file.
    EXPECT_TRUE(UnlockFile(h2, 10, 0, 20, 0));
    EXPECT_TRUE(LockFile(h1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF));
    // Byte 99 is the last of the 100, so this shows that the lock reaches the end of the file.
    EXPECT_FALSE(LockFile(h2, 99, 0, 1, 0));
    EXPECT_TRUE(UnlockFile(h1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF));
    // The same request now succeeds, which proves the unlock released everything. h2 still holds
    // this lock when it is closed.
    EXPECT_TRUE(LockFile(h2, 99, 0, 1, 0));
    EXPECT_TRUE(CloseHandle(h1));
    EXPECT_TRUE(CloseHandle(h2));
}

// Splits the 64-bit count into halves: 0x01C08D967E4D9B80 becomes low 0x7E4D9B80 and high
// 0x01C08D96.
FILETIME Time(unsigned long long value)
{
    return FILETIME{(DWORD) value, (DWORD) (value >> 32)};
}
// The reverse of Time. The high half is widened before the shift, as a 32-bit value cannot be
// shifted by 32.
unsigned long long Value(const FILETIME& ft)
{
    return ((unsigned long long) ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

TEST_F(FilesTest, TimesRoundTripAtTwoSecondGranularity)
{
    // 2001-02-03 04:05:07 UTC, and the same less one second (DOS keeps even seconds).
    const unsigned long long odd = 0x01C08D967E4D9B80ull;
    // A FILETIME counts units of 100 ns, so 10000000 of them are one second and the seconds go
    // from 07 to 06.
    const unsigned long long even = odd - 10000000ull;
    MakeFile(u"C:\\t.txt", "t");
    HANDLE h = CreateFileW(u"C:\\t.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME write = Time(odd);
    SetLastError(MARKER);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &write));
    EXPECT_EQ(GetLastError(), MARKER);
    // A filler that is no expected result, so a call that succeeded without writing the time would
    // be noticed.
    FILETIME got = Time(0xABABABABABABABABull);
    FILETIME untouched = got;
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
    EXPECT_EQ(Value(got), even);
    // Sets the creation time alone, from the same odd second, to show that it is rounded down as
    // the write time is.
    ASSERT_TRUE(SetFileTime(h, &write, nullptr, nullptr));
    FILETIME creation = untouched;
    ASSERT_TRUE(GetFileTime(h, &creation, nullptr, nullptr));
    EXPECT_EQ(Value(creation), even);

    // Before 1980 or from 2108 on there is no DOS time: refused, nothing changed.
    FILETIME early = Time(0x01A8E79FE1D58000ull - 1);
    FILETIME late = Time(0x023868B86803C000ull);
    // 20000000 units are two seconds, so this lies 200 seconds later: a time that could be stored,
    // and one that differs from the current value.
    FILETIME fine = Time(odd + 20000000ull * 100);
    // A good creation time goes with a bad write time. The creation time read back below is still
    // the old one, so the call checks both before it stores either.
    EXPECT_FALSE(SetFileTime(h, &fine, nullptr, &early));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &late));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(GetFileTime(h, &creation, nullptr, &got));
    EXPECT_EQ(Value(creation), even);
    EXPECT_EQ(Value(got), even);
    EXPECT_TRUE(CloseHandle(h));

    // The search sees the same write time.
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(u"C:\\t.txt", &data);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    // In this structure the time is an array of two words, the low one first, so Value cannot be
    // used on it.
    EXPECT_EQ(((unsigned long long) data.ftLastWriteTime[1] << 32) | data.ftLastWriteTime[0], even);
    FindClose(hFind);
}

TEST_F(FilesTest, AnsiNamesAreWindowsAnsi)
{
    // "café.txt" in code page 1252.
    const char name[] = "C:\\caf\xE9.txt";
    // Created through the ANSI call and then looked up by its UTF-16 name: byte 0xE9 must have
    // become the character U+00E9 for the lookup to succeed.
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_NE(GetFileAttributesW(u"C:\\caf\u00E9.txt"), INVALID_FILE_ATTRIBUTES);
    SetLastError(MARKER);
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(FilesTest, HandlesBelongToTheirProcess)
{
    MakeFile(u"C:\\mine.txt", "mine");
    HANDLE h = CreateFileW(u"C:\\mine.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    machine::Process* pOther = M().CreateProcess("other");
    DWORD error = 0;
    // A process is bound to a host thread, so a second thread is needed to act as the other
    // process while this one keeps its own binding.
    std::thread other(
        [&]
        {
            M().BindThread(pOther);
            char buffer[4];
            DWORD count = 0;
            SetLastError(MARKER);
            // If the read wrongly succeeded, error would stay 0 and the check after the join would
            // fail.
            if (!ReadFile(h, buffer, 4, &count, nullptr))
                error = GetLastError();
            M().UnbindThread();
        });
    // The thread writes error through a reference, so it may be read only after the join.
    other.join();
    EXPECT_EQ(error, (DWORD) ERROR_INVALID_HANDLE);
    // The other process's attempt has not affected the handle for its owner.
    EXPECT_TRUE(CloseHandle(h));
}

// A hook that refuses the next close with a general failure and leaves the file open, as a
// file system whose close fails does.
std::atomic<int> g_nClosesToRefuse{0};
// Set by InstallHook to the place that holds the next function down the chain, hence the double
// indirection when calling on.
ppIFSFileHookFunc g_ppBelowRefuser = nullptr;

int RefuseClose(pIFSFunc pfnFSD, int fn, int drive, int resFlags, int codePage, pioreq pir)
{
    // The counter is touched only for closes, as && stops at the first test. fetch_sub gives the
    // value before the subtraction: with 1 set, the first close sees 1 and is refused, the next
    // sees 0 and goes through.
    if (fn == IFSFN_CLOSE && g_nClosesToRefuse.fetch_sub(1) > 0)
    {
        // The error is put in the request as well as returned. The functions below are not called,
        // so for them the file is still open.
        pir->ir_error = ERROR_GEN_FAILURE;
        return ERROR_GEN_FAILURE;
    }
    return (*g_ppBelowRefuser)(pfnFSD, fn, drive, resFlags, codePage, pir);
}

TEST_F(FilesTest, AFailedCloseKeepsTheHandleForALaterClose)
{
    MakeFile(u"C:\\kept.txt", "kept");
    g_ppBelowRefuser = M().Ifs().InstallHook(&RefuseClose);
    HANDLE h = CreateFileW(u"C:\\kept.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Armed only now, so that the next close, the one below, is the one refused.
    g_nClosesToRefuse = 1;
    SetLastError(MARKER);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_GEN_FAILURE);
    // The file is still open, and so is the handle: it still reads, and closes again.
    EXPECT_EQ(M().Ifs().OpenFileCount(), 1u);
    char buffer[8];
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "kept");
    // The counter is used up, so this close passes through the hook to the file system.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
    // Closed for good: a third close is refused as a bad handle.
    SetLastError(MARKER);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    M().Ifs().RemoveHook(&RefuseClose);
}

} // namespace
} // namespace win32test

namespace win32test
{
namespace
{

// Without a booted machine there is nothing to call into: a clear error, not a crash.
TEST(Win32WithoutMachine, CallsFailWithNotReady)
{
    // The test has no fixture, because the fixture would boot a machine. One still running from
    // elsewhere would make the checks below meaningless, so the test stops here.
    ASSERT_FALSE(machine::Machine::IsBooted());
    SetLastError(MARKER);
    EXPECT_EQ(CreateFileW(u"C:\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_READY);
    SetLastError(MARKER);
    EXPECT_EQ(GetFileAttributesW(u"C:\\a.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_READY);
    // The marker is set anew before each call, so an error left by the call before cannot pass for
    // this one's.
    SetLastError(MARKER);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_READY);
    SetLastError(MARKER);
    // The handle value is arbitrary. The missing machine must be reported before the handle is
    // examined, or the error would be ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle((HANDLE) 0x100));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_READY);
}

// The drive's figures are the host file system's under its folder; only a drive's root names a
// drive, and a refused call writes nothing.
TEST_F(FilesTest, DiskFreeSpaceIsTheHostFileSystems)
{
    DWORD dwSectors = 0, dwBytes = 0, dwFree = 0, dwTotal = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(u"C:\\", &dwSectors, &dwBytes, &dwFree, &dwTotal));
    struct statvfs vfs;
    ASSERT_EQ(statvfs(m_root.c_str(), &vfs), 0);
    // Sectors per cluster times bytes per sector is the cluster size, such as 8 * 512 = 4096, and
    // must equal the unit in which statvfs counts f_blocks.
    EXPECT_EQ((unsigned long) dwSectors * dwBytes, vfs.f_frsize);
    EXPECT_EQ(dwTotal, (DWORD) vfs.f_blocks);
    // Only bounded, not compared with statvfs: other programs on the host can change the free
    // space between the two calls.
    EXPECT_GT(dwFree, 0u);
    EXPECT_LE(dwFree, dwTotal);
    // A folder below the root, a drive letter with no drive behind it, and a name with a wildcard.
    const char16_t* apszRefused[] = {u"C:\\DOCS", u"Q:\\", u"C:\\a*b\\"};
    for (const char16_t* pszRoot : apszRefused)
    {
        SCOPED_TRACE(Narrow(pszRoot));
        // The four results start as MARKER, so a refused call that filled in even one of them is
        // caught.
        DWORD adw[4] = {MARKER, MARKER, MARKER, MARKER};
        EXPECT_FALSE(GetDiskFreeSpaceW(pszRoot, &adw[0], &adw[1], &adw[2], &adw[3]));
        EXPECT_NE(GetLastError(), (DWORD) NO_ERROR);
        for (DWORD dw : adw)
            EXPECT_EQ(dw, MARKER);
    }
}

} // namespace
} // namespace win32test
