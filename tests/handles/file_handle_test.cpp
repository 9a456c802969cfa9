// The file handle object against real files on drive C:: the lazy ring-0 open, the open real
// file's size, reads bounded by the recorded size, writes that move it, the close on destruction,
// ring-0 errors passed through, the path setters, the search batch cursor and the reference on the
// record.
#include "HandlesFixture.h"

#include "platform/errors.h"

#include <cstring>
#include <vector>

namespace
{

const char kTen[] = "0123456789";

std::string Digits(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += kTen;
    s.resize(n);
    return s;
}

class FileHandleTest : public HandlesTest
{
};

TEST_F(FileHandleTest, NewHandleIsEmptyAndOneAllocation)
{
    machine::HeapStats before = M().Heap();
    CFileHandle* pHandle = new CFileHandle;
    ASSERT_NE(pHandle, nullptr);
    machine::HeapStats after = M().Heap();
    // The find buffer lives inside the object: one block for all of it.
    EXPECT_EQ(after.liveBlocks - before.liveBlocks, 1);
    EXPECT_GE(after.liveBytes - before.liveBytes, (long) sizeof(CFileHandle));

    EXPECT_EQ(pHandle->GetHandleType(), 0u);
    EXPECT_EQ(pHandle->GetRing0File(), 0u);
    EXPECT_EQ(pHandle->GetStateHandle(), 0u);
    EXPECT_EQ(pHandle->GetFileSize(), 0u);
    EXPECT_EQ(pHandle->GetFindCount(), 0u);
    EXPECT_EQ(pHandle->GetFindIndex(), 0);
    EXPECT_EQ(pHandle->GetMonitoredInfo(), nullptr);
    for (int i = 0; i < HANDLE_PATH_UNITS; i++)
    {
        ASSERT_EQ(pHandle->GetPath()[i], 0) << i;
        ASSERT_EQ(pHandle->GetRelativePath()[i], 0) << i;
    }
    // No batch has been received: nothing to hand out.
    EXPECT_EQ(pHandle->GetNextFindData(), nullptr);
    delete pHandle;
    EXPECT_EQ(M().Heap().liveBlocks, before.liveBlocks);
}

TEST_F(FileHandleTest, ReadIsBoundedByTheRecordedSize)
{
    // The real file is longer than the recorded size, so only the bound stops a read.
    WriteHostFile("DATA.BIN", Digits(100));
    CFileHandle handle;
    MakeFileHandle(handle, u"DATA.BIN");
    handle.SetFileSize(60);

    struct Case
    {
        DWORD dwPosition, dwCount, dwExpected;
    } cases[] = {
        {0, 10, 10},          {55, 10, 5}, // crosses the size: cut there
        {60, 10, 0},                       // at the size
        {80, 10, 0},                       // beyond it
        {10, 0xFFFFFFFF, 50},              // position + count does not fit in 32 bits
        {0, 60, 60},
    };
    for (const Case& c : cases)
    {
        std::vector<char> buffer(128, '\x5A');
        DWORD dwRead = 0xDEADBEEF;
        EXPECT_EQ(handle.Read(c.dwPosition, buffer.data(), c.dwCount, &dwRead), NO_ERROR);
        EXPECT_EQ(dwRead, c.dwExpected) << c.dwPosition << "+" << c.dwCount;
        std::string expected = Digits(100).substr(std::min<DWORD>(c.dwPosition, 100), c.dwExpected);
        EXPECT_EQ(std::string(buffer.data(), c.dwExpected), expected);
        // Nothing behind the transferred bytes was written.
        for (size_t i = c.dwExpected; i < buffer.size(); i++)
            ASSERT_EQ(buffer[i], '\x5A') << "case " << c.dwPosition << " byte " << i;
    }
    EXPECT_EQ(handle.GetFileSize(), 60u);
}

TEST_F(FileHandleTest, WritesMoveTheRecordedSizeAndReadBack)
{
    CFileHandle handle;
    MakeFileHandle(handle, u"NEW.TXT");
    ASSERT_EQ(handle.Open(TRUE), NO_ERROR);
    ASSERT_TRUE(HostFileExists("NEW.TXT"));

    DWORD dwWritten = 0;
    ASSERT_EQ(handle.Write(0, "hello", 5, &dwWritten), NO_ERROR);
    EXPECT_EQ(dwWritten, 5u);
    EXPECT_EQ(handle.GetFileSize(), 5u);

    // Past the end: the gap is part of the file and the size is the write's end.
    ASSERT_EQ(handle.Write(10, "world", 5, &dwWritten), NO_ERROR);
    EXPECT_EQ(handle.GetFileSize(), 15u);
    // Inside the file: the size does not shrink.
    ASSERT_EQ(handle.Write(1, "E", 1, &dwWritten), NO_ERROR);
    EXPECT_EQ(handle.GetFileSize(), 15u);

    char buffer[32] = {};
    DWORD dwRead = 0;
    ASSERT_EQ(handle.Read(0, buffer, sizeof(buffer), &dwRead), NO_ERROR);
    ASSERT_EQ(dwRead, 15u);
    EXPECT_EQ(std::string(buffer, 5), "hEllo");
    EXPECT_EQ(std::string(buffer + 10, 5), "world");

    // A write of nothing sets the size, down and up, on the real file and the record alike.
    struct
    {
        DWORD dwPosition;
    } sizes[] = {{3}, {20}, {0}};
    for (auto& s : sizes)
    {
        dwWritten = 0xDEADBEEF;
        ASSERT_EQ(handle.Write(s.dwPosition, buffer, 0, &dwWritten), NO_ERROR);
        EXPECT_EQ(dwWritten, 0u);
        EXPECT_EQ(handle.GetFileSize(), s.dwPosition);
        EXPECT_EQ(std::filesystem::file_size(HostPath("NEW.TXT")), s.dwPosition);
    }
    EXPECT_EQ(handle.Close(), NO_ERROR);
}

TEST_F(FileHandleTest, ReadAndWriteOpenTheRealFileWithoutCreate)
{
    WriteHostFile("THERE.TXT", "abc");
    unsigned nOpenBefore = Ifs().OpenFileCount();
    {
        CFileHandle handle;
        MakeFileHandle(handle, u"THERE.TXT");
        handle.SetFileSize(3);
        char buffer[4] = {};
        DWORD dwRead = 0;
        ASSERT_EQ(handle.Read(0, buffer, 3, &dwRead), NO_ERROR);
        EXPECT_EQ(std::string(buffer, dwRead), "abc");
        EXPECT_NE(handle.GetRing0File(), 0u);
        EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore + 1);
    }
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);

    // A missing file stays missing: both transfers fail with the open's error, touching nothing.
    for (int bWrite = 0; bWrite < 2; bWrite++)
    {
        M().ClearConsole();
        CFileHandle handle;
        MakeFileHandle(handle, u"MISSING.TXT");
        char buffer[4] = {'x', 'x', 'x', 'x'};
        DWORD dwCount = 0xDEADBEEF;
        WORD wError =
            bWrite ? handle.Write(0, buffer, 4, &dwCount) : handle.Read(0, buffer, 4, &dwCount);
        EXPECT_EQ(wError, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(dwCount, 0xDEADBEEFu);
        EXPECT_EQ(std::string(buffer, 4), "xxxx");
        EXPECT_EQ(handle.GetRing0File(), 0u);
        EXPECT_EQ(handle.GetFileSize(), 0u);
        EXPECT_FALSE(HostFileExists("MISSING.TXT"));
        EXPECT_TRUE(ConsoleHas("Assertion failure (0) in .\\CFileHandle, line 0x"));
        EXPECT_TRUE(ConsoleHas("Failed to open the file C:\\MISSING.TXT.  Error code 2\n"));
    }
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
}

TEST_F(FileHandleTest, SecondOpenReusesTheRealFile)
{
    WriteHostFile("TWICE.TXT", "x");
    CFileHandle handle;
    MakeFileHandle(handle, u"TWICE.TXT");
    unsigned nOpenBefore = Ifs().OpenFileCount();
    ASSERT_EQ(handle.Open(FALSE), NO_ERROR);
    DWORD hFirst = handle.GetRing0File();
    ASSERT_NE(hFirst, 0u);

    // Any second ring-0 open would fail now; the handle must not make one.
    Ifs().FailRing0(R0_OPENCREATFILE, ERROR_ACCESS_DENIED);
    BYTE bTaken = 0xEE;
    EXPECT_EQ(handle.Open(TRUE), NO_ERROR);
    EXPECT_EQ(handle.OpenWithAction(ACTION_REPLACEEXISTING, &bTaken), NO_ERROR);
    EXPECT_EQ(bTaken, ACTION_OPENED);
    EXPECT_EQ(handle.GetRing0File(), hFirst);
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore + 1);
    // Not truncated by the create or replace that was never made.
    EXPECT_EQ(ReadHostFile("TWICE.TXT"), "x");
    Ifs().ClearRing0Faults();
}

TEST_F(FileHandleTest, OpenActionsAndWhatTheyReport)
{
    struct Case
    {
        const char* pszWhy;
        bool bExists;
        BYTE bAction;
        WORD wError;
        BYTE bTaken;
        const char* pszAfter; // content afterwards; null when the file must not exist
    } cases[] = {
        {"open existing", true, ACTION_OPENEXISTING, NO_ERROR, ACTION_OPENED, "old"},
        {"open existing, missing", false, ACTION_OPENEXISTING, ERROR_FILE_NOT_FOUND, 0xEE, nullptr},
        {"replace existing truncates", true, ACTION_REPLACEEXISTING, NO_ERROR, ACTION_REPLACED, ""},
        {"replace needs the file", false, ACTION_REPLACEEXISTING, ERROR_FILE_NOT_FOUND, 0xEE,
         nullptr},
        {"open always keeps it", true, ACTION_OPENALWAYS, NO_ERROR, ACTION_OPENED, "old"},
        {"open always creates", false, ACTION_OPENALWAYS, NO_ERROR, ACTION_CREATED, ""},
        {"create always replaces", true, ACTION_CREATEALWAYS, NO_ERROR, ACTION_REPLACED, ""},
        {"create always creates", false, ACTION_CREATEALWAYS, NO_ERROR, ACTION_CREATED, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszWhy);
        std::filesystem::remove(HostPath("ACT.TXT"));
        if (c.bExists)
            WriteHostFile("ACT.TXT", "old");
        CFileHandle handle;
        MakeFileHandle(handle, u"ACT.TXT");
        BYTE bTaken = 0xEE;
        EXPECT_EQ(handle.OpenWithAction(c.bAction, &bTaken), c.wError);
        EXPECT_EQ(bTaken, c.bTaken);
        EXPECT_EQ(handle.GetRing0File() != 0, c.wError == NO_ERROR);
        EXPECT_EQ(handle.Close(), NO_ERROR);
        if (c.pszAfter)
        {
            EXPECT_EQ(ReadHostFile("ACT.TXT"), c.pszAfter);
        }
        else
        {
            EXPECT_FALSE(HostFileExists("ACT.TXT"));
        }
    }
}

TEST_F(FileHandleTest, RealFileSizeComesFromTheOpenFile)
{
    WriteHostFile("SIZE.TXT", Digits(37));
    CFileHandle handle;
    MakeFileHandle(handle, u"SIZE.TXT");
    DWORD dwSize = 0xDEADBEEF;
    // Nothing open yet: nothing is asked of ring 0, and the size is left alone.
    Ifs().FailRing0(R0_GETFILESIZE, ERROR_READ_FAULT);
    EXPECT_EQ(handle.GetRealFileSize(&dwSize), ERROR_INVALID_HANDLE);
    EXPECT_EQ(dwSize, 0xDEADBEEFu);
    Ifs().ClearRing0Faults();

    ASSERT_EQ(handle.Open(FALSE), NO_ERROR);
    EXPECT_EQ(handle.GetRealFileSize(&dwSize), NO_ERROR);
    EXPECT_EQ(dwSize, 37u);
    // What another writer of the file did shows at once.
    WriteHostFile("SIZE.TXT", Digits(5));
    EXPECT_EQ(handle.GetRealFileSize(&dwSize), NO_ERROR);
    EXPECT_EQ(dwSize, 5u);

    // A ring-0 failure is passed through, the size left as it was.
    dwSize = 0xDEADBEEF;
    Ifs().FailRing0(R0_GETFILESIZE, ERROR_READ_FAULT);
    EXPECT_EQ(handle.GetRealFileSize(&dwSize), ERROR_READ_FAULT);
    EXPECT_EQ(dwSize, 0xDEADBEEFu);
    Ifs().ClearRing0Faults();
    EXPECT_EQ(handle.Close(), NO_ERROR);
}

TEST_F(FileHandleTest, CloseWithNothingOpenCallsNothing)
{
    // A close fault stays armed unless a ring-0 close is made.
    Ifs().FailRing0(R0_CLOSEFILE, ERROR_ACCESS_DENIED);
    for (DWORD dwType : {(DWORD) 0, (DWORD) FINDFIRSTHANDLE, (DWORD) FILEHANDLE, (DWORD) DIRHANDLE})
    {
        CFileHandle handle;
        handle.SetHandleType(dwType);
        EXPECT_EQ(handle.Close(), NO_ERROR) << dwType;
    }
    WriteHostFile("C.TXT", "c");
    CFileHandle handle;
    MakeFileHandle(handle, u"C.TXT");
    ASSERT_EQ(handle.Open(FALSE), NO_ERROR);
    unsigned nOpen = Ifs().OpenFileCount();
    EXPECT_EQ(handle.Close(), ERROR_ACCESS_DENIED);
    // Kept, as the file is still open: the next close closes it.
    EXPECT_NE(handle.GetRing0File(), 0u);
    EXPECT_EQ(Ifs().OpenFileCount(), nOpen);
    EXPECT_EQ(handle.Close(), NO_ERROR);
    EXPECT_EQ(handle.GetRing0File(), 0u);
    EXPECT_EQ(Ifs().OpenFileCount(), nOpen - 1);
    EXPECT_EQ(handle.Close(), NO_ERROR);
    Ifs().ClearRing0Faults();

    // Destruction tries a failed close once more, so a single failure leaves nothing open.
    {
        CFileHandle doomed;
        MakeFileHandle(doomed, u"C.TXT");
        ASSERT_EQ(doomed.Open(FALSE), NO_ERROR);
        Ifs().FailRing0(R0_CLOSEFILE, ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(Ifs().OpenFileCount(), nOpen - 1);
    Ifs().ClearRing0Faults();
}

TEST_F(FileHandleTest, DestructionClosesTheFileThenReleasesTheRecord)
{
    WriteHostFile("D.TXT", "d");
    unsigned nOpenBefore = Ifs().OpenFileCount();
    int nDestroyed = 0;
    long lOpenAtDestruction = -1;
    TestRecord* pRecord = new TestRecord(&nDestroyed, &lOpenAtDestruction);

    CFileHandle* pHandle = new CFileHandle;
    MakeFileHandle(*pHandle, u"D.TXT");
    pHandle->SetMonitoredInfo(pRecord->Identity(), pRecord);
    EXPECT_EQ(pRecord->GetReferenceCount(), 2);
    EXPECT_EQ(pHandle->GetMonitoredInfo(), pRecord->Identity());
    ASSERT_EQ(pHandle->Open(FALSE), NO_ERROR);
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore + 1);

    // The handle's reference is now the last one.
    pRecord->Release();
    EXPECT_EQ(nDestroyed, 0);
    delete pHandle;
    EXPECT_EQ(nDestroyed, 1);
    EXPECT_EQ(lOpenAtDestruction, (long) nOpenBefore);
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
}

TEST_F(FileHandleTest, RecordReferenceFollowsTheRecordSet)
{
    TestRecord* pFirst = new TestRecord;
    TestRecord* pSecond = new TestRecord;
    {
        CFileHandle handle;
        handle.SetMonitoredInfo(pFirst->Identity(), pFirst);
        handle.SetMonitoredInfo(pFirst->Identity(), pFirst); // the same record again: still one
        EXPECT_EQ(pFirst->GetReferenceCount(), 2);
        handle.SetMonitoredInfo(pSecond->Identity(), pSecond);
        EXPECT_EQ(pFirst->GetReferenceCount(), 1);
        EXPECT_EQ(pSecond->GetReferenceCount(), 2);
        // A record identity without a reference (none to hold) lets go of the previous one.
        handle.SetMonitoredInfo(nullptr, nullptr);
        EXPECT_EQ(pSecond->GetReferenceCount(), 1);
        EXPECT_EQ(handle.GetMonitoredInfo(), nullptr);
        handle.SetMonitoredInfo(pSecond->Identity(), pSecond);
        // Reset gives the reference back as well.
        handle.Reset();
        EXPECT_EQ(pSecond->GetReferenceCount(), 1);
        handle.SetMonitoredInfo(pSecond->Identity(), pSecond);
    }
    EXPECT_EQ(pSecond->GetReferenceCount(), 1);
    pFirst->Release();
    pSecond->Release();
}

TEST_F(FileHandleTest, RingZeroErrorsPassThroughUnchanged)
{
    // Error codes the FSD would never make, so only pass-through can produce them.
    const WORD wOdd = 0x1234;
    WriteHostFile("E.TXT", "0123456789");
    struct Case
    {
        DWORD dwFunc;
        const char* pszWhat;
    } cases[] = {{R0_OPENCREATFILE, "open"},
                 {R0_READFILE, "read"},
                 {R0_WRITEFILE, "write"},
                 {R0_CLOSEFILE, "close"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        CFileHandle handle;
        MakeFileHandle(handle, u"E.TXT");
        handle.SetFileSize(10);
        if (c.dwFunc != R0_OPENCREATFILE)
        {
            ASSERT_EQ(handle.Open(FALSE), NO_ERROR);
        }
        Ifs().FailRing0(c.dwFunc, wOdd);
        char buffer[10];
        memset(buffer, 'z', sizeof(buffer));
        DWORD dwCount = 0xDEADBEEF;
        switch (c.dwFunc)
        {
        case R0_OPENCREATFILE:
            EXPECT_EQ(handle.Open(FALSE), wOdd);
            EXPECT_EQ(handle.GetRing0File(), 0u);
            EXPECT_TRUE(ConsoleHas("Error code 4660\n"));
            break;
        case R0_READFILE:
            EXPECT_EQ(handle.Read(0, buffer, 10, &dwCount), wOdd);
            EXPECT_EQ(dwCount, 0u);
            break;
        case R0_WRITEFILE:
            EXPECT_EQ(handle.Write(8, "abcd", 4, &dwCount), wOdd);
            EXPECT_EQ(dwCount, 0u);
            EXPECT_EQ(handle.GetFileSize(), 10u); // a failed write moves nothing
            break;
        case R0_CLOSEFILE:
            EXPECT_EQ(handle.Close(), wOdd);
            // Still open: kept for the next close (the destruction below makes it).
            EXPECT_NE(handle.GetRing0File(), 0u);
            break;
        }
        Ifs().ClearRing0Faults();
        EXPECT_EQ(ReadHostFile("E.TXT"), "0123456789");
    }
}

TEST_F(FileHandleTest, BadCallsAreRefusedAndReported)
{
    WriteHostFile("B.TXT", "b");
    unsigned nOpenBefore = Ifs().OpenFileCount();

    // Not a file handle: no real file is opened or created for it.
    for (DWORD dwType : {(DWORD) 0, (DWORD) FINDFIRSTHANDLE, (DWORD) DIRHANDLE})
    {
        M().ClearConsole();
        CFileHandle handle;
        handle.SetHandleType(dwType);
        ASSERT_TRUE(handle.SetPath(u"C:\\NOTMADE.TXT"));
        char buffer[4] = {};
        DWORD dwCount = 0xDEADBEEF;
        // Each of the three reports the type check in the words of the handle's own member.
        const std::string strReport =
            "Assertion failure (m_dwHandleType == FILEHANDLE) in .\\CFileHandle, line 0x";
        M().ClearConsole();
        EXPECT_EQ(handle.Open(TRUE), ERROR_INVALID_HANDLE);
        EXPECT_EQ(M().Console().rfind(strReport, 0), 0u) << "open: " << M().Console();
        M().ClearConsole();
        EXPECT_EQ(handle.Read(0, buffer, 4, &dwCount), ERROR_INVALID_HANDLE);
        EXPECT_EQ(M().Console().rfind(strReport, 0), 0u) << "read: " << M().Console();
        M().ClearConsole();
        EXPECT_EQ(handle.Write(0, buffer, 4, &dwCount), ERROR_INVALID_HANDLE);
        EXPECT_EQ(M().Console().rfind(strReport, 0), 0u) << "write: " << M().Console();
        EXPECT_EQ(dwCount, 0xDEADBEEFu);
        EXPECT_EQ(handle.GetRing0File(), 0u);
    }
    EXPECT_FALSE(HostFileExists("NOTMADE.TXT"));

    // No buffer for bytes to move.
    M().ClearConsole();
    CFileHandle handle;
    MakeFileHandle(handle, u"B.TXT");
    handle.SetFileSize(1);
    DWORD dwCount = 0xDEADBEEF;
    EXPECT_EQ(handle.Read(0, nullptr, 1, &dwCount), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(handle.Write(0, nullptr, 1, &dwCount), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(dwCount, 0xDEADBEEFu);
    EXPECT_TRUE(ConsoleHas("Assertion failure (pBuffer) in .\\CFileHandle"));
    EXPECT_EQ(ReadHostFile("B.TXT"), "b");
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
}

TEST_F(FileHandleTest, OpenWithoutMemoryForTheAnsiPathFails)
{
    WriteHostFile("M.TXT", "m");
    unsigned nOpenBefore = Ifs().OpenFileCount();
    machine::HeapStats before = M().Heap();
    CFileHandle handle;
    MakeFileHandle(handle, u"M.TXT");
    // The conversion's first allocation; without it there is no text to open.
    M().FailNthAllocation(1);
    M().ClearConsole();
    EXPECT_EQ(handle.Open(FALSE), ERROR_NOT_ENOUGH_MEMORY);
    M().ClearAllocationFaults();
    EXPECT_EQ(handle.GetRing0File(), 0u);
    EXPECT_EQ(Ifs().OpenFileCount(), nOpenBefore);
    EXPECT_TRUE(ConsoleHas("Error code 8\n"));
    EXPECT_EQ(M().Heap().liveBlocks, before.liveBlocks);
    // The next attempt, with memory, succeeds.
    EXPECT_EQ(handle.Open(FALSE), NO_ERROR);
}

TEST_F(FileHandleTest, PathSettersRefuseWhatDoesNotFit)
{
    std::u16string longest(259, u'A');
    std::u16string tooLong(260, u'B');
    CFileHandle handle;
    using Setter = BOOL (CFileHandle::*)(PCWSTR);
    using Getter = PCWSTR (CFileHandle::*)() const;
    struct
    {
        Setter pfnSet;
        Getter pfnGet;
    } fields[] = {{&CFileHandle::SetPath, &CFileHandle::GetPath},
                  {&CFileHandle::SetRelativePath, &CFileHandle::GetRelativePath}};
    for (auto& f : fields)
    {
        EXPECT_TRUE((handle.*f.pfnSet)(longest.c_str()));
        EXPECT_EQ(std::u16string((handle.*f.pfnGet)()), longest);
        EXPECT_FALSE((handle.*f.pfnSet)(tooLong.c_str()));
        EXPECT_FALSE((handle.*f.pfnSet)(nullptr));
        EXPECT_EQ(std::u16string((handle.*f.pfnGet)()), longest);
        // A shorter path leaves nothing of the longer one behind its terminator.
        EXPECT_TRUE((handle.*f.pfnSet)(u"X"));
        PCWSTR wszField = (handle.*f.pfnGet)();
        EXPECT_EQ(wszField[0], u'X');
        for (int i = 1; i < HANDLE_PATH_UNITS; i++)
            ASSERT_EQ(wszField[i], 0) << i;
    }
}

TEST_F(FileHandleTest, FindCursorHandsOutOnlyTheBatch)
{
    CFileHandle* pHandle = new CFileHandle;
    pHandle->SetHandleType(FINDFIRSTHANDLE);
    // No room for a batch until it is asked for, and then once.
    EXPECT_EQ(pHandle->GetFindBuffer(), nullptr);
    EXPECT_EQ(pHandle->GetNextFindData(), nullptr);
    ASSERT_TRUE(pHandle->AllocateFindBuffer());
    FSINFO* pBuffer = pHandle->GetFindBuffer();
    ASSERT_TRUE(pHandle->AllocateFindBuffer());
    EXPECT_EQ(pHandle->GetFindBuffer(), pBuffer);

    struct
    {
        DWORD dwCount;
        DWORD dwHandedOut;
    } cases[] = {
        {0, 0}, {3, 3}, {FIND_BATCH_MAX, FIND_BATCH_MAX}, {FIND_BATCH_MAX + 50, FIND_BATCH_MAX}};
    for (auto& c : cases)
    {
        pHandle->ResetFindCursor();
        for (DWORD i = 0; i < c.dwHandedOut; i++)
            pBuffer[i].dwSizeLow = 1000 + i;
        pHandle->SetFindCount(c.dwCount);
        EXPECT_EQ(pHandle->GetFindIndex(), 0);
        for (DWORD i = 0; i < c.dwHandedOut; i++)
        {
            FSINFO* pData = pHandle->GetNextFindData();
            ASSERT_EQ(pData, pBuffer + i);
            ASSERT_EQ(pData->dwSizeLow, 1000 + i);
        }
        EXPECT_EQ(pHandle->GetNextFindData(), nullptr) << c.dwCount;
        EXPECT_EQ(pHandle->GetFindIndex(), (int) c.dwHandedOut);
    }
    // A search handle never holds a real file, so its destruction has nothing to close.
    EXPECT_EQ(pHandle->GetRing0File(), 0u);
    delete pHandle;
}

} // namespace
