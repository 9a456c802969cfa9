// The command server driven with command blocks as the driver sends them: every command's main
// paths and errors, with the answer areas poisoned wherever a command must not write.
#include "QuillboxFixture.h"
#include "machine/ifsmgr.h"

#include <algorithm>
#include <set>

using namespace quillbox;

namespace
{

// The fill is nonzero, so a command that clears an area it should leave alone is caught just like
// one that writes data there.
constexpr BYTE POISON = 0xA5;

// Compares byte by byte and stops at the first one that differs. A count of zero passes, because
// all_of holds for an empty range; the batch test relies on this when a full batch leaves no
// unused entries to check.
bool IsPoison(const void* pv, size_t cb)
{
    const BYTE* pb = static_cast<const BYTE*>(pv);
    return std::all_of(pb, pb + cb, [](BYTE b) { return b == POISON; });
}

} // namespace

// Runs a table of paths against one folder and one file. The status depends on where the path
// breaks: a missing last name gives ERROR_FILE_NOT_FOUND, a missing or non-folder name before it
// gives ERROR_PATH_NOT_FOUND, and "..", or a wildcard, gives ERROR_INVALID_NAME even where the
// rest of the path exists.
TEST_F(QuillboxTest, GetInfoAnswersByLongOrShortNameWithoutRegardToCase)
{
    ASSERT_EQ(OpenDir(u"Sub Folder", FSDISP_CREATE_NEW), 0u);
    MakeFile(u"Sub Folder\\Long name.txt", "hello");
    struct Case
    {
        const char16_t* pszPath;
        DWORD dwStatus;
        const char* pszLong; // the answer's long name when found
    } cases[] = {
        {u"Sub Folder\\Long name.txt", 0, "Long name.txt"},
        {u"SUB FOLDER\\LONG NAME.TXT", 0, "Long name.txt"},
        {u"SUBFOL~1\\LONGNA~1.TXT", 0, "Long name.txt"},
        {u"sub folder", 0, "Sub Folder"},
        {u"Sub Folder\\Missing.txt", ERROR_FILE_NOT_FOUND, nullptr},
        {u"Missing\\Long name.txt", ERROR_PATH_NOT_FOUND, nullptr},
        {u"Sub Folder\\Long name.txt\\X", ERROR_PATH_NOT_FOUND, nullptr}, // a file is no folder
        {u"Sub Folder\\..\\Long name.txt", ERROR_INVALID_NAME, nullptr},
        {u"Sub Folder\\*.txt", ERROR_INVALID_NAME, nullptr},
    };
    for (const auto& c : cases)
    {
        FSCOMMAND& block = Begin(FSCMD_GETINFO);
        std::u16string strPath = c.pszPath;
        // The copy brings no terminating zero, so the path ends where it should only if the rest
        // of the field is already zero in the block that Begin returns.
        std::copy(strPath.begin(), strPath.end(), block.Info.wszPath);
        std::memset(&block.Info.Info, POISON, sizeof(FSINFO));
        EXPECT_EQ(Run(), c.dwStatus) << Narrow(strPath);
        if (c.dwStatus != 0)
        {
            // A failed lookup must leave the whole FSINFO as it was, not partly filled, so all its
            // bytes are checked rather than a single field.
            EXPECT_TRUE(IsPoison(&block.Info.Info, sizeof(FSINFO))) << Narrow(strPath);
            continue;
        }
        const FSINFO& info = block.Info.Info;
        EXPECT_EQ(Narrow(info.wszLongName), c.pszLong);
        bool bDirectory = std::string(c.pszLong) == "Sub Folder";
        EXPECT_EQ(info.wIsDirectory, bDirectory ? 1 : 0);
        // The short name drops the space and keeps six characters before the number: "Sub Folder"
        // becomes SUBFOL~1 and "Long name.txt" becomes LONGNA~1.TXT. It is the same whichever form
        // of the name was asked for.
        EXPECT_EQ(Narrow(info.wszShortName), bDirectory ? "SUBFOL~1" : "LONGNA~1.TXT");
        EXPECT_EQ(info.dwAttributes,
                  DWORD(bDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE));
        // The file holds "hello", which is 5 bytes; a directory reports a size of 0.
        EXPECT_EQ(info.dwSizeLow, bDirectory ? 0u : 5u);
        // Element 1 is the upper half of the time. It is nonzero for any present-day FILETIME,
        // while the lower half could be zero by chance, so the lower half is not tested.
        EXPECT_NE(info.ftCreationTime[1], 0u);
        EXPECT_NE(info.ftLastWriteTime[1], 0u);
        // The area was poisoned before the call, so zeros here mean the command writes the unused
        // fields too instead of passing on what the caller had in them.
        EXPECT_EQ(info.wUnused, 0);
        EXPECT_EQ(info.dwUnused, 0u);
    }
}

// Sets attributes on a file and on a folder and reads them back with GetInfo. The set replaces the
// old attributes rather than adding to them, but the size and the directory bit stay with the
// item.
TEST_F(QuillboxTest, SetInfoChangesTheAttributesOnly)
{
    MakeFile(u"A.TXT", "abc");
    ASSERT_EQ(OpenDir(u"D", FSDISP_CREATE_NEW), 0u);
    // The size sent along is the driver's copy of the caller's value: never taken.
    EXPECT_EQ(SetAttributes(u"A.TXT", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 99999), 0u);
    FSINFO info;
    ASSERT_EQ(GetInfo(u"A.TXT", &info), 0u);
    // The archive bit that MakeFile's file would otherwise show is gone, because it was not among
    // the bits asked for.
    EXPECT_EQ(info.dwAttributes, DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(info.dwSizeLow, 3u);
    // The directory bit follows the item, whatever is asked.
    EXPECT_EQ(SetAttributes(u"D", FILE_ATTRIBUTE_SYSTEM), 0u);
    ASSERT_EQ(GetInfo(u"D", &info), 0u);
    EXPECT_EQ(info.dwAttributes, DWORD(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY));
    // The opposite case to the folder above: a file asked to carry the directory bit loses that
    // bit and keeps the rest of the request.
    EXPECT_EQ(SetAttributes(u"A.TXT", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE), 0u);
    ASSERT_EQ(GetInfo(u"A.TXT", &info), 0u);
    EXPECT_EQ(info.dwAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(SetAttributes(u"NONE.TXT", 0), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(SetAttributes(u"A?.TXT", 0), DWORD(ERROR_INVALID_NAME));
}

// The rows run in order against one store, so a row's result can depend on those before it.
// OLD.TXT holds "old contents", 12 bytes, and reports 12 until the FSDISP_CREATE_ALWAYS row
// empties it; moving that row up would break the two rows that expect 12.
TEST_F(QuillboxTest, OpenFileFollowsItsDisposition)
{
    MakeFile(u"OLD.TXT", "old contents");
    ASSERT_EQ(OpenDir(u"DIR", FSDISP_CREATE_NEW), 0u);
    struct Case
    {
        const char16_t* pszPath;
        DWORD dwDisposition;
        DWORD dwStatus;
        DWORD dwSizeAfter; // of the item, when the open succeeded
    } cases[] = {
        {u"NEW1.TXT", FSDISP_CREATE_NEW, 0, 0},
        {u"OLD.TXT", FSDISP_CREATE_NEW, ERROR_FILE_EXISTS, 0},
        {u"NEW2.TXT", FSDISP_OPEN_EXISTING, ERROR_FILE_NOT_FOUND, 0},
        {u"old.txt", FSDISP_OPEN_EXISTING, 0, 12},
        {u"OLD.TXT", FSDISP_OPEN_ALWAYS, 0, 12},
        {u"NEW3.TXT", FSDISP_OPEN_ALWAYS, 0, 0},
        {u"NEW4.TXT", FSDISP_CREATE_ALWAYS, 0, 0},
        {u"OLD.TXT", FSDISP_CREATE_ALWAYS, 0, 0}, // emptied
        {u"NEW5.TXT", FSDISP_NONE, ERROR_INVALID_PARAMETER, 0},
        {u"NEW6.TXT", 9, ERROR_INVALID_PARAMETER, 0},
        {u"DIR", FSDISP_OPEN_EXISTING, ERROR_ACCESS_DENIED, 0},
        {u"DIR", FSDISP_CREATE_NEW, ERROR_FILE_EXISTS, 0},
        {u"", FSDISP_OPEN_EXISTING, ERROR_ACCESS_DENIED, 0},
        {u"NODIR\\NEW.TXT", FSDISP_CREATE_NEW, ERROR_PATH_NOT_FOUND, 0},
        {u"..\\ESCAPE.TXT", FSDISP_CREATE_NEW, ERROR_INVALID_NAME, 0},
        {u"BAD|NAME.TXT", FSDISP_CREATE_NEW, ERROR_INVALID_NAME, 0},
    };
    for (const auto& c : cases)
    {
        FSCOMMAND& block = Begin(FSCMD_OPENFILE);
        std::u16string strPath = c.pszPath;
        std::copy(strPath.begin(), strPath.end(), block.Open.wszPath);
        block.Open.dwDesiredAccess = FSACCESS_READWRITE;
        block.Open.dwShareMode = FSSHARE_NONE;
        block.Open.dwCreationDisposition = c.dwDisposition;
        // Both answer fields of an open are poisoned, so a refused open that still hands out a
        // path or a handle is noticed.
        std::memset(block.Open.wszRealPath, POISON, sizeof(block.Open.wszRealPath));
        std::memset(&block.Open.dwStateHandle, POISON, sizeof(DWORD));
        // An assertion that ends the test, since after an unexpected status the handle and real
        // path below would mean nothing and later rows would start from the wrong state.
        ASSERT_EQ(Run(), c.dwStatus) << Narrow(strPath) << " disposition " << c.dwDisposition;
        if (c.dwStatus != 0)
        {
            EXPECT_TRUE(IsPoison(block.Open.wszRealPath, sizeof(block.Open.wszRealPath)));
            EXPECT_TRUE(IsPoison(&block.Open.dwStateHandle, sizeof(DWORD)));
            continue;
        }
        DWORD dwHandle = block.Open.dwStateHandle;
        std::u16string strReal = FromField(block.Open.wszRealPath, FSCMD_PATH_UNITS);
        EXPECT_NE(dwHandle, 0u);
        // The driver opens an existing item's real file without create: it must be there
        // already. A create's real file is made by the driver's open with create.
        if (c.dwDisposition == FSDISP_OPEN_EXISTING)
        {
            EXPECT_TRUE(MachineFileExists(strReal)) << Narrow(strReal);
        }
        // With a start position of 0, rfind can match at the very beginning or not at all, so this
        // is a prefix test: the real file must lie in the data folder, not under the name the
        // program used.
        EXPECT_EQ(Narrow(strReal).rfind("C:\\QUILLBOX\\DATA\\", 0), 0u) << Narrow(strReal);
        // Closing before the size is read settles what the open did to the item, and it keeps a
        // handle with FSSHARE_NONE from blocking a later row that opens the same file.
        ASSERT_EQ(CloseFile(dwHandle), 0u);
        FSINFO info;
        ASSERT_EQ(GetInfo(strPath, &info), 0u);
        EXPECT_EQ(info.dwSizeLow, c.dwSizeAfter) << Narrow(strPath);
        EXPECT_EQ(info.wIsDirectory, 0);
    }
    // Nothing was made for the refused ones.
    for (const char16_t* psz : {u"NEW2.TXT", u"NEW5.TXT", u"NEW6.TXT", u"ESCAPE.TXT"})
    {
        EXPECT_EQ(GetInfo(psz), DWORD(ERROR_FILE_NOT_FOUND)) << Narrow(psz);
    }
    QWORD qwCount = 0;
    QWORD qwFolder = 0;
    // The store is asked directly, because a name such as "BAD|NAME.TXT" cannot be looked up
    // through the server. Had a refused open made an item under such a name, the count would still
    // show it.
    ASSERT_EQ(m_pStore->GetFolder(u"C:\\DOCS", &qwFolder), 0u);
    ASSERT_EQ(m_pStore->CountItems(qwFolder, &qwCount), 0u);
    EXPECT_EQ(qwCount, 5u); // OLD.TXT, DIR, NEW1, NEW3 and NEW4
    EXPECT_EQ(m_pServer->OpenFileCount(), 0u);
}

// A new item's real file is the driver's to make (its open with create); until it does, another
// open without create still finds one, and a close with none made leaves an empty file.
TEST_F(QuillboxTest, NewItemsRealFileIsMadeByTheOpenThatCreatedIt)
{
    // Opens FRESH.TXT with full sharing, so that two handles can overlap. The handle and path are
    // copied out whatever the status, so they mean something only after a status of 0.
    auto open = [&](DWORD dwDisposition, DWORD* pdwHandle, std::u16string* pstrReal)
    {
        // The command alone, without the driver's ring-0 open that follows it.
        FSCOMMAND& block = Begin(FSCMD_OPENFILE);
        std::u16string strPath = u"FRESH.TXT";
        std::copy(strPath.begin(), strPath.end(), block.Open.wszPath);
        block.Open.dwDesiredAccess = FSACCESS_READWRITE;
        block.Open.dwShareMode = FSSHARE_READWRITE;
        block.Open.dwCreationDisposition = dwDisposition;
        DWORD dwStatus = Run();
        *pdwHandle = block.Open.dwStateHandle;
        *pstrReal = FromField(block.Open.wszRealPath, FSCMD_PATH_UNITS);
        return dwStatus;
    };
    DWORD dwFirst = 0, dwSecond = 0;
    std::u16string strReal, strSecond;
    ASSERT_EQ(open(FSDISP_CREATE_NEW, &dwFirst, &strReal), 0u);
    // The create answers with a path before any file exists there; making the file is left to the
    // step this lambda leaves out.
    EXPECT_FALSE(MachineFileExists(strReal)) << Narrow(strReal);
    ASSERT_EQ(open(FSDISP_OPEN_EXISTING, &dwSecond, &strSecond), 0u);
    EXPECT_EQ(strSecond, strReal);
    // The second open asked for an existing item, and its real file must be there to be opened
    // without create. The server therefore had to make it while answering that open.
    EXPECT_TRUE(MachineFileExists(strReal)) << Narrow(strReal);
    ASSERT_EQ(CloseFile(dwSecond), 0u);
    ASSERT_EQ(CloseFile(dwFirst), 0u);
    FSINFO info;
    ASSERT_EQ(GetInfo(u"FRESH.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 0u);

    // Closed without any real file made: complete and empty, with its file there for the next.
    ASSERT_EQ(open(FSDISP_CREATE_NEW, &dwFirst, &strReal), ERROR_FILE_EXISTS);
    // The item from the first half must go first. Otherwise FSDISP_CREATE_ALWAYS would replace an
    // existing item, and the case of a new item closed with no real file would not be reached.
    ASSERT_EQ(Delete(u"FRESH.TXT"), 0u);
    ASSERT_EQ(open(FSDISP_CREATE_ALWAYS, &dwFirst, &strReal), 0u);
    ASSERT_EQ(CloseFile(dwFirst), 0u);
    EXPECT_TRUE(MachineFileExists(strReal)) << Narrow(strReal);
    EXPECT_EQ(ReadMachineFile(strReal), "");
    ASSERT_EQ(GetInfo(u"FRESH.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 0u);
    // The same path comes back after the close, so the file made at the close belongs to this item
    // and no second one was allotted.
    ASSERT_EQ(open(FSDISP_OPEN_EXISTING, &dwFirst, &strSecond), 0u);
    EXPECT_EQ(strSecond, strReal);
    ASSERT_EQ(CloseFile(dwFirst), 0u);
}

// Tries one read-only file with several combinations of access and disposition. Write access is
// refused, and so is a read open whose disposition would empty the file; a plain read passes.
// Deleting is refused as well.
TEST_F(QuillboxTest, ReadOnlyItemsAreRefusedForWriting)
{
    MakeFile(u"RO.TXT", "keep me");
    ASSERT_EQ(SetAttributes(u"RO.TXT", FILE_ATTRIBUTE_READONLY), 0u);
    struct Case
    {
        DWORD dwAccess;
        DWORD dwDisposition;
        DWORD dwStatus;
    } cases[] = {
        {FSACCESS_READ, FSDISP_OPEN_EXISTING, 0},
        {FSACCESS_WRITE, FSDISP_OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {FSACCESS_READWRITE, FSDISP_OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {FSACCESS_READ, FSDISP_CREATE_ALWAYS, ERROR_ACCESS_DENIED}, // would empty it
    };
    for (const auto& c : cases)
    {
        DWORD dwHandle = 0;
        EXPECT_EQ(OpenFile(u"RO.TXT", c.dwDisposition, c.dwAccess, FSSHARE_READ, 0, &dwHandle),
                  c.dwStatus)
            << std::hex << c.dwAccess << " " << c.dwDisposition;
        if (c.dwStatus == 0)
        {
            EXPECT_EQ(CloseFile(dwHandle), 0u);
        }
    }
    EXPECT_EQ(Delete(u"RO.TXT"), DWORD(ERROR_ACCESS_DENIED));
    FSINFO info;
    ASSERT_EQ(GetInfo(u"RO.TXT", &info), 0u);
    // "keep me" is 7 bytes, so a refused FSDISP_CREATE_ALWAYS did not empty the file before it was
    // turned down.
    EXPECT_EQ(info.dwSizeLow, 7u);
    // A new file asked to be read-only is still writable through the handle that made it.
    DWORD dwHandle = 0;
    EXPECT_EQ(OpenFile(u"NEWRO.TXT", FSDISP_CREATE_NEW, FSACCESS_READWRITE, FSSHARE_NONE,
                       FILE_ATTRIBUTE_READONLY, &dwHandle),
              0u);
    EXPECT_EQ(CloseFile(dwHandle), 0u);
    ASSERT_EQ(GetInfo(u"NEWRO.TXT", &info), 0u);
    // The new file carries the archive bit next to the read-only bit, though only the latter was
    // asked for.
    EXPECT_EQ(info.dwAttributes, DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
}

// Each row opens the file twice and checks the sharing rule in both directions: the first handle's
// share mode must admit the second's access, and the second's share mode must admit the first's.
// In the last row both only read, yet the first shares writing alone, so the second reader is
// refused.
TEST_F(QuillboxTest, SharingModesAreEnforcedBetweenOpenHandles)
{
    MakeFile(u"SHARED.TXT", "x");
    struct Case
    {
        DWORD dwAccess1, dwShare1, dwAccess2, dwShare2;
        DWORD dwStatus;
    } cases[] = {
        {FSACCESS_READ, FSSHARE_READ, FSACCESS_READ, FSSHARE_READ, 0},
        {FSACCESS_READ, FSSHARE_READWRITE, FSACCESS_WRITE, FSSHARE_READWRITE, 0},
        {FSACCESS_READWRITE, FSSHARE_READWRITE, FSACCESS_READWRITE, FSSHARE_READWRITE, 0},
        {FSACCESS_READWRITE, FSSHARE_NONE, FSACCESS_READ, FSSHARE_READWRITE,
         ERROR_SHARING_VIOLATION},
        {FSACCESS_READ, FSSHARE_READ, FSACCESS_WRITE, FSSHARE_READWRITE, ERROR_SHARING_VIOLATION},
        // The second does not let the first go on writing.
        {FSACCESS_WRITE, FSSHARE_READWRITE, FSACCESS_READ, FSSHARE_READ, ERROR_SHARING_VIOLATION},
        {FSACCESS_READ, FSSHARE_WRITE, FSACCESS_READ, FSSHARE_READWRITE, ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : cases)
    {
        DWORD dwFirst = 0, dwSecond = 0;
        ASSERT_EQ(
            OpenFile(u"SHARED.TXT", FSDISP_OPEN_EXISTING, c.dwAccess1, c.dwShare1, 0, &dwFirst),
            0u);
        // The name is given in lower case this time, so the two opens conflict only if they are
        // taken as the same item regardless of case.
        EXPECT_EQ(
            OpenFile(u"shared.txt", FSDISP_OPEN_EXISTING, c.dwAccess2, c.dwShare2, 0, &dwSecond),
            c.dwStatus)
            << std::hex << c.dwAccess1 << "/" << c.dwShare1 << " then " << c.dwAccess2 << "/"
            << c.dwShare2;
        // A refused open gives no handle to close, so the second close belongs to the successful
        // rows.
        if (c.dwStatus == 0)
        {
            EXPECT_NE(dwFirst, dwSecond);
            EXPECT_EQ(CloseFile(dwSecond), 0u);
        }
        // The refusal ends with the first close.
        EXPECT_EQ(CloseFile(dwFirst), 0u);
        // The same access and share mode now succeed alone. This shows that the first handle was
        // the cause of a refusal, and that a refused open leaves no sharing claim behind.
        ASSERT_EQ(
            OpenFile(u"SHARED.TXT", FSDISP_OPEN_EXISTING, c.dwAccess2, c.dwShare2, 0, &dwSecond),
            0u);
        EXPECT_EQ(CloseFile(dwSecond), 0u);
    }
    EXPECT_EQ(m_pServer->OpenFileCount(), 0u);
}

// Opens a new file through the server, writes to its real file by ordinary file calls, and then
// closes through the server. The size and write time reported afterwards must be those of the real
// file, since the server took no part in the writing.
TEST_F(QuillboxTest, CloseTakesSizeAndWriteTimeFromTheRealFile)
{
    DWORD dwHandle = 0;
    std::u16string strReal;
    ASSERT_EQ(OpenFile(u"DATA.BIN", FSDISP_CREATE_NEW, FSACCESS_READWRITE, FSSHARE_NONE, 0,
                       &dwHandle, &strReal),
              0u);
    // What the driver's ring-0 writes leave in the real file, closed before the close command.
    HANDLE hFile =
        CreateFileW(strReal.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    // The size is 3000 because the item was created empty: a close that kept the size known at the
    // open would report 0.
    std::string strData(3000, 'q');
    DWORD dwWritten = 0;
    ASSERT_TRUE(WriteFile(hFile, strData.data(), DWORD(strData.size()), &dwWritten, nullptr));
    // A fixed time is used so that a close which stamped the current time instead of reading the
    // file's would not match. It is set after the write, because writing changes the time too.
    FILETIME ftWrite = {0x12345678, 0x01D00000};
    ASSERT_TRUE(SetFileTime(hFile, nullptr, nullptr, &ftWrite));
    ASSERT_TRUE(CloseHandle(hFile));
    WIN32_FIND_DATAW fd;
    // The expected time is read back from the file system rather than taken from ftWrite, since a
    // file system may round times; FAT, for example, keeps write times in steps of two seconds.
    HANDLE hFind = FindFirstFileW(strReal.c_str(), &fd);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    ::FindClose(hFind);

    EXPECT_EQ(CloseFile(dwHandle), 0u);
    FSINFO info;
    ASSERT_EQ(GetInfo(u"DATA.BIN", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 3000u);
    EXPECT_EQ(info.dwSizeHigh, 0u);
    EXPECT_EQ(info.ftLastWriteTime[0], fd.ftLastWriteTime[0]);
    EXPECT_EQ(info.ftLastWriteTime[1], fd.ftLastWriteTime[1]);

    EXPECT_EQ(CloseFile(dwHandle), DWORD(ERROR_INVALID_HANDLE)); // already freed
    // A handle that was never given out is answered like one already closed, with
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(CloseFile(0xDEAD), DWORD(ERROR_INVALID_HANDLE));
    // A directory's handle carries state 0: nothing is held, the close succeeds.
    EXPECT_EQ(CloseFile(0), 0u);
}

// A close learns what the program left in the real file from the data file. When that cannot be
// read at the moment of the close, the close still stands (the driver has let the handle go),
// and the facts are taken at the next command instead: no answer may give the old size, and a
// new file or a new version must not be lost at the next start for it.
TEST_F(QuillboxTest, CloseWhoseDataFileCannotBeReadSettlesAtTheNextCommand)
{
    // The table covers the three ways a close can matter: a new item, one changed in place, and
    // one whose new version sits in a separate data file until the close.
    MakeFile(u"INPLACE.TXT", "0123456789");
    MakeFile(u"REPLACED.TXT", "the old version");
    struct Case
    {
        const char16_t* pszName;
        DWORD dwDisposition;
        const char* pszWritten;
    } cases[] = {
        {u"NEW.TXT", FSDISP_CREATE_NEW, "a new file"},
        {u"INPLACE.TXT", FSDISP_OPEN_EXISTING, "01234"},
        {u"REPLACED.TXT", FSDISP_CREATE_ALWAYS, "the new version"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Narrow(c.pszName));
        DWORD dwHandle = 0;
        std::u16string strReal;
        ASSERT_EQ(OpenFile(c.pszName, c.dwDisposition, FSACCESS_READWRITE, FSSHARE_NONE, 0,
                           &dwHandle, &strReal),
                  0u);
        WriteMachineFile(strReal, c.pszWritten);
        // Makes the next ring-0 FindFirst fail once, so the close cannot learn the size and time
        // of the data file.
        M().Ifs().FailNthRing0Call(machine::Ring0Kind::FindFirst, 1, ERROR_GEN_FAILURE);
        EXPECT_EQ(CloseFile(dwHandle), 0u);
        // The faults are cleared before the next command, which then has to find out what the
        // close could not.
        M().Ifs().ClearRing0Faults();
        FSINFO info;
        ASSERT_EQ(GetInfo(c.pszName, &info), 0u);
        // INPLACE.TXT must go from 10 bytes to 5. For REPLACED.TXT the old and new contents are
        // both 15 bytes long, so the size cannot tell them apart; the contents read after the
        // restart do.
        EXPECT_EQ(info.dwSizeLow, std::strlen(c.pszWritten));
    }
    // Reopening checks that the late settling reached the store and was not just held in the
    // running server's memory.
    Reopen();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Narrow(c.pszName));
        EXPECT_EQ(ReadMachineFile(RealPathOf(c.pszName)), c.pszWritten);
    }
}

// Lists 250 files by repeating the find command with the handle from the first answer. Each
// follow-up must return the next batch under the same handle, and the batches together must hold
// each name once, in order.
TEST_F(QuillboxTest, FindListsLargeFoldersInBatchesBehindOneStateHandle)
{
    ASSERT_EQ(OpenDir(u"MANY", FSDISP_CREATE_NEW), 0u);
    std::set<std::u16string> made;
    for (int i = 0; i < 250; i++)
    {
        // Counting from 1000 gives the numbers four digits throughout, 1000 to 1249, so sorting
        // the names as text gives the same order as sorting by number.
        std::string strName = "Item " + std::to_string(1000 + i) + ".txt";
        std::u16string strWide = FromUtf8(strName);
        MakeFile(u"MANY\\" + strWide);
        made.insert(strWide);
    }
    DWORD dwHandle = 0;
    std::vector<std::u16string> seen;
    std::vector<DWORD> counts;
    DWORD dwStatus = Find(u"MANY\\*.*", &dwHandle, TRUE);
    DWORD dwFirstHandle = dwHandle;
    EXPECT_NE(dwHandle, 0u);
    while (dwStatus == FSSTATUS_SUCCESS)
    {
        // The batch has to be read out here, because the follow-up below reuses the block and
        // poisons its entries.
        counts.push_back(Block().Find.dwEntryCount);
        for (const auto& name : FoundNames())
        {
            seen.push_back(name);
        }
        // Poison the answer areas before the follow-up: it must write only what it returns.
        FSCOMMAND& block = Begin(FSCMD_FIND);
        std::u16string strPattern = u"MANY\\*.*";
        std::copy(strPattern.begin(), strPattern.end(), block.Find.wszPattern);
        block.Find.dwBatchLimit = FIND_BATCH_MAX;
        // The handle marks this as a continuation: wFirstRequest is not set here, and the search
        // goes on from where the last batch stopped.
        block.Find.dwStateHandle = dwHandle;
        std::memset(block.Find.Entries, POISON, sizeof(block.Find.Entries));
        dwStatus = Run();
        dwHandle = block.Find.dwStateHandle;
        EXPECT_EQ(dwHandle, dwFirstHandle);
        // When the search has run out there are no entries to count, so the count is taken as 0
        // and the whole entry array must still be poison.
        DWORD dwCount = dwStatus == 0 ? block.Find.dwEntryCount : 0;
        EXPECT_TRUE(
            IsPoison(&block.Find.Entries[dwCount], sizeof(FSINFO) * (FIND_BATCH_MAX - dwCount)));
    }
    EXPECT_EQ(dwStatus, DWORD(FSSTATUS_NOMOREFILES));
    // 250 names make two full batches of 100 and a last one of 50. The end is reported by a
    // further request of its own, not along with the short batch.
    EXPECT_EQ(counts, (std::vector<DWORD>{100, 100, 50}));
    EXPECT_EQ(std::set<std::u16string>(seen.begin(), seen.end()), made);
    // The set comparison above would hide a name listed twice; the plain count of 250 rules that
    // out.
    EXPECT_EQ(seen.size(), 250u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // A search stays open, answering 2, until closed.
    EXPECT_EQ(Find(u"MANY\\*.*", &dwHandle, FALSE), DWORD(FSSTATUS_NOMOREFILES));
    EXPECT_EQ(m_pServer->SearchCount(), 1u);
    EXPECT_EQ(FindClose(dwHandle), 0u);
    EXPECT_EQ(m_pServer->SearchCount(), 0u);
    EXPECT_EQ(FindClose(dwHandle), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(Find(u"MANY\\*.*", &dwHandle, FALSE), DWORD(ERROR_INVALID_HANDLE));
    // Along with the error, the handle comes back as 0, so a caller is not left holding the number
    // of a closed search.
    EXPECT_EQ(dwHandle, 0u);
}

// Runs DOS wildcard patterns over a root with one folder and four files. "*.*" also takes names
// without a dot, "*." takes just those, and "README.*" finds README with no extension. A pattern
// is tried on the short name as well as the long one, and wildcards are allowed in the last part
// of the path alone.
TEST_F(QuillboxTest, FindPatternsFollowDosRules)
{
    ASSERT_EQ(OpenDir(u"sub", FSDISP_CREATE_NEW), 0u);
    for (const char16_t* psz : {u"REPORT.TXT", u"Notes.doc", u"README", u"Long file name.txt"})
    {
        MakeFile(psz);
    }
    MakeFile(u"sub\\INNER.TXT");
    struct Case
    {
        const char16_t* pszPattern;
        DWORD dwStatus;
        std::vector<std::u16string> names; // in key order
    } cases[] = {
        {u"*.*", 0, {u"Long file name.txt", u"Notes.doc", u"README", u"REPORT.TXT", u"sub"}},
        {u"*", 0, {u"Long file name.txt", u"Notes.doc", u"README", u"REPORT.TXT", u"sub"}},
        {u"*.TXT", 0, {u"Long file name.txt", u"REPORT.TXT"}},
        {u"r*", 0, {u"README", u"REPORT.TXT"}},
        {u"README.*", 0, {u"README"}},
        {u"*.", 0, {u"README", u"sub"}},
        {u"?????.DOC", 0, {u"Notes.doc"}},
        {u"LONGFI~1.*", 0, {u"Long file name.txt"}}, // matched on the short name
        {u"longfi~1.txt", 0, {u"Long file name.txt"}},
        {u"report.txt", 0, {u"REPORT.TXT"}},
        {u"SUB\\*.*", 0, {u"INNER.TXT"}}, // names within their directory
        {u"NOPE*", FSSTATUS_NOMOREFILES, {}},
        {u"NOPE.TXT", FSSTATUS_NOMOREFILES, {}},
        {u"MISSING\\*.*", ERROR_PATH_NOT_FOUND, {}},
        {u"REPORT.TXT\\*.*", ERROR_PATH_NOT_FOUND, {}},
        {u"S*\\*.*", ERROR_INVALID_NAME, {}},
        {u"..\\*.*", ERROR_INVALID_NAME, {}},
    };
    for (const auto& c : cases)
    {
        DWORD dwStatus = 0;
        std::vector<std::u16string> names = ListAll(c.pszPattern, &dwStatus);
        if (c.dwStatus == 0)
        {
            // ListAll keeps asking until the search ends, so a row marked 0 finishes with
            // FSSTATUS_NOMOREFILES too. The names listed are what separate it from a row that
            // matched nothing.
            EXPECT_EQ(dwStatus, DWORD(FSSTATUS_NOMOREFILES)) << Narrow(c.pszPattern);
        }
        else
        {
            EXPECT_EQ(dwStatus, c.dwStatus) << Narrow(c.pszPattern);
        }
        EXPECT_EQ(names, c.names) << Narrow(c.pszPattern);
    }
    // A search that failed to open holds nothing; one that matched nothing was closed by ListAll.
    EXPECT_EQ(m_pServer->SearchCount(), 0u);
    // Starts as a nonzero value, so the 0 checked below has to come from the failed search's
    // answer.
    DWORD dwHandle = 0xFFFF;
    EXPECT_EQ(Find(u"MISSING\\*.*", &dwHandle, TRUE), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(dwHandle, 0u);
    EXPECT_EQ(m_pServer->SearchCount(), 0u);
}

// The rows build on each other: NEWDIR must exist before NEWDIR\INNER can be made, and repeating a
// create is what gives ERROR_FILE_EXISTS. Unlike a file open, opening a missing folder gives
// ERROR_PATH_NOT_FOUND, and the empty path, which means the root, can be opened.
TEST_F(QuillboxTest, OpenDirOpensOrCreatesByDisposition)
{
    MakeFile(u"FILE.TXT");
    struct Case
    {
        const char16_t* pszPath;
        DWORD dwDisposition;
        DWORD dwStatus;
    } cases[] = {
        {u"NEWDIR", FSDISP_CREATE_NEW, 0},
        {u"newdir", FSDISP_CREATE_NEW, ERROR_FILE_EXISTS},
        {u"NEWDIR", FSDISP_OPEN_EXISTING, 0},
        {u"NEWDIR\\INNER", FSDISP_NONE, 0}, // a directory creation carries no open action
        {u"NEWDIR\\INNER", FSDISP_NONE, ERROR_FILE_EXISTS},
        {u"GONE", FSDISP_OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"FILE.TXT", FSDISP_OPEN_EXISTING, ERROR_DIRECTORY},
        {u"FILE.TXT", FSDISP_OPEN_ALWAYS, ERROR_FILE_EXISTS},
        {u"ALWAYS", FSDISP_OPEN_ALWAYS, 0},
        {u"ALWAYS", FSDISP_OPEN_ALWAYS, 0},
        {u"ALWAYS", FSDISP_CREATE_ALWAYS, 0},
        {u"NO\\SUCH", FSDISP_CREATE_NEW, ERROR_PATH_NOT_FOUND},
        {u"FILE.TXT\\SUB", FSDISP_CREATE_NEW, ERROR_PATH_NOT_FOUND},
        {u"BAD:NAME", FSDISP_CREATE_NEW, ERROR_INVALID_NAME},
        {u"X\\.\\Y", FSDISP_CREATE_NEW, ERROR_INVALID_NAME},
        {u"NEWDIR", 7, ERROR_INVALID_PARAMETER},
        {u"", FSDISP_OPEN_EXISTING, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(OpenDir(c.pszPath, c.dwDisposition), c.dwStatus)
            << Narrow(c.pszPath) << " disposition " << c.dwDisposition;
    }
    FSINFO info;
    ASSERT_EQ(GetInfo(u"NEWDIR\\INNER", &info), 0u);
    EXPECT_EQ(info.wIsDirectory, 1);
    EXPECT_EQ(info.dwAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetInfo(u"ALWAYS"), 0u);
    // "BAD:NAME" was refused as a whole. Had the name been cut at the colon, an item called BAD
    // would exist now.
    EXPECT_EQ(GetInfo(u"BAD"), DWORD(ERROR_FILE_NOT_FOUND));
}

// Each row works on the names the earlier rows left, so their order matters: B.TXT becomes
// AREN~1.TXT, moves into DIR, changes case, and then travels along when DIR becomes "Moved
// folder". A folder cannot move below itself, since its subtree would then hang from nothing.
TEST_F(QuillboxTest, RenamesMoveItemsAndMakeShortNamesAnew)
{
    MakeFile(u"A.TXT", "aaa");
    MakeFile(u"B.TXT");
    ASSERT_EQ(OpenDir(u"DIR", FSDISP_CREATE_NEW), 0u);
    ASSERT_EQ(OpenDir(u"DIR\\DEEP", FSDISP_CREATE_NEW), 0u);
    MakeFile(u"DIR\\DEEP\\X.TXT", "x");
    struct Case
    {
        DWORD dwCommand;
        const char16_t* pszFrom;
        const char16_t* pszTo;
        DWORD dwStatus;
    } cases[] = {
        {FSCMD_RENAMEFILE, u"A.TXT", u"A renamed file.txt", 0},
        {FSCMD_RENAMEFILE, u"A renamed file.txt", u"B.TXT", ERROR_FILE_EXISTS},
        {FSCMD_RENAMEFILE, u"B.TXT", u"AREN~1.TXT", 0},               // free as a name
        {FSCMD_RENAMEFILE, u"B.TXT", u"X.TXT", ERROR_FILE_NOT_FOUND}, // gone by now
        {FSCMD_RENAMEFILE, u"AREN~1.TXT", u"NODIR\\B.TXT", ERROR_PATH_NOT_FOUND},
        {FSCMD_RENAMEFILE, u"AREN~1.TXT", u"DIR\\B.TXT", 0}, // a move
        {FSCMD_RENAMEFILE, u"DIR\\B.TXT", u"DIR\\b.txt", 0}, // a change of case only
        {FSCMD_RENAMEDIR, u"DIR", u"Moved folder", 0},       // with its subtree
        {FSCMD_RENAMEDIR, u"Moved folder", u"Moved folder\\DEEP\\IN", ERROR_ACCESS_DENIED},
        {FSCMD_RENAMEDIR, u"", u"ROOT", ERROR_ACCESS_DENIED},
        {FSCMD_RENAMEFILE, u"Moved folder\\b.txt", u"..\\OUT.TXT", ERROR_INVALID_NAME},
        {FSCMD_RENAMEFILE, u"Moved folder\\b.txt", u"Q?.TXT", ERROR_INVALID_NAME},
        {FSCMD_RENAMEFILE, u"A<B", u"C.TXT", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Rename(c.dwCommand, c.pszFrom, c.pszTo), c.dwStatus)
            << Narrow(c.pszFrom) << " -> " << Narrow(c.pszTo);
    }
    FSINFO info;
    ASSERT_EQ(GetInfo(u"A renamed file.txt", &info), 0u);
    // The short name is made from the new long name: "A renamed file.txt" without its spaces, cut
    // to six characters, gives ARENAM~1.TXT.
    EXPECT_EQ(Narrow(info.wszShortName), "ARENAM~1.TXT");
    EXPECT_EQ(info.dwSizeLow, 3u);
    EXPECT_EQ(GetInfo(u"A.TXT"), DWORD(ERROR_FILE_NOT_FOUND));
    // Going through MOVEDF~1 shows that the renamed folder got a new short name too, and that
    // paths resolve through it.
    ASSERT_EQ(GetInfo(u"MOVEDF~1\\b.txt", &info), 0u);
    EXPECT_EQ(Narrow(info.wszLongName), "b.txt");
    EXPECT_EQ(Narrow(info.wszShortName), "B.TXT");
    ASSERT_EQ(GetInfo(u"Moved folder\\DEEP\\X.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 1u);
    // The status is ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND because DIR, a folder on
    // the way, no longer exists under that name.
    EXPECT_EQ(GetInfo(u"DIR\\DEEP\\X.TXT"), DWORD(ERROR_PATH_NOT_FOUND));
}

// While a handle is open, its file can be neither renamed nor deleted, and the folder above it
// cannot be renamed either. The same requests on the folder and the file go through once the
// handle is closed.
TEST_F(QuillboxTest, OpenItemsCannotBeRenamedOrDeleted)
{
    ASSERT_EQ(OpenDir(u"DIR", FSDISP_CREATE_NEW), 0u);
    MakeFile(u"DIR\\OPEN.TXT");
    DWORD dwHandle = 0;
    // The handle reads and shares both reading and writing, so the refusals below come from the
    // item being open at all, not from a strict share mode.
    ASSERT_EQ(OpenFile(u"DIR\\OPEN.TXT", FSDISP_OPEN_EXISTING, FSACCESS_READ, FSSHARE_READWRITE, 0,
                       &dwHandle),
              0u);
    EXPECT_EQ(Rename(FSCMD_RENAMEFILE, u"DIR\\OPEN.TXT", u"DIR\\OTHER.TXT"),
              DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Rename(FSCMD_RENAMEDIR, u"DIR", u"DIR2"), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Delete(u"DIR\\OPEN.TXT"), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_EQ(CloseFile(dwHandle), 0u);
    EXPECT_EQ(Rename(FSCMD_RENAMEDIR, u"DIR", u"DIR2"), 0u);
    EXPECT_EQ(Delete(u"DIR2\\OPEN.TXT"), 0u);
}

// Checks that each of the two delete commands takes its own kind of item, and that a folder with
// something in it stays. The rows depend on order: GONE.TXT is deleted once and then reported
// missing, and EMPTY survives the file delete before the folder removal takes it.
TEST_F(QuillboxTest, DeleteRemovesFilesAndEmptyDirectoriesOnly)
{
    ASSERT_EQ(OpenDir(u"FULL", FSDISP_CREATE_NEW), 0u);
    ASSERT_EQ(OpenDir(u"EMPTY", FSDISP_CREATE_NEW), 0u);
    MakeFile(u"FULL\\IN.TXT");
    MakeFile(u"GONE.TXT", "bye");
    std::u16string strReal;
    DWORD dwHandle = 0;
    // The open serves to learn the path of the real file. It is closed again at once, because an
    // open item cannot be deleted.
    ASSERT_EQ(OpenFile(u"GONE.TXT", FSDISP_OPEN_EXISTING, FSACCESS_READ, FSSHARE_READ, 0, &dwHandle,
                       &strReal),
              0u);
    ASSERT_EQ(CloseFile(dwHandle), 0u);
    struct Case
    {
        const char16_t* pszPath;
        bool bDirectory; // FSCMD_REMOVEDIR, else FSCMD_DELETE
        DWORD dwStatus;
    } cases[] = {
        {u"FULL\\IN.TXT", true, ERROR_PATH_NOT_FOUND}, // removing a folder never takes a file
        {u"EMPTY", false, ERROR_ACCESS_DENIED},        // nor deleting a file a folder
        {u"GONE.TXT", false, 0},
        {u"GONE.TXT", false, ERROR_FILE_NOT_FOUND},
        {u"GONE", true, ERROR_PATH_NOT_FOUND}, // a folder that is not there
        {u"FULL", true, ERROR_DIR_NOT_EMPTY},
        {u"EMPTY", true, 0},
        {u"NOPE\\X.TXT", false, ERROR_PATH_NOT_FOUND},
        {u"", false, ERROR_ACCESS_DENIED}, // the folder itself
        {u"", true, ERROR_ACCESS_DENIED},
        {u"FULL\\..\\FULL", true, ERROR_INVALID_NAME},
        {u"FULL\\*", false, ERROR_INVALID_NAME},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Delete(c.pszPath, c.bDirectory), c.dwStatus) << Narrow(c.pszPath);
    }
    // Deleting the item must remove its data file as well, or the contents would stay on the disk
    // with no item naming them.
    EXPECT_FALSE(MachineFileExists(strReal));
    EXPECT_EQ(GetInfo(u"FULL\\IN.TXT"), 0u);
    EXPECT_EQ(GetInfo(u"EMPTY"), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Delete(u"FULL\\IN.TXT"), 0u);
    // The folder that was refused as not empty can be removed once its one file is gone.
    EXPECT_EQ(Delete(u"FULL", true), 0u);
}

// Sends requests that cannot be carried out, each with its own error, and checks at the end that
// none of them left a search or an open file behind.
TEST_F(QuillboxTest, UnknownCommandsAndUnterminatedPathsAreRefused)
{
    Begin(99);
    EXPECT_EQ(Run(), DWORD(ERROR_INVALID_FUNCTION));
    FSCOMMAND& block = Begin(FSCMD_OPENFILE);
    // Fills the path field to its last unit, leaving no room for a terminating zero. The server
    // has to stop at the field's end and refuse the path instead of reading on into what follows.
    std::fill(std::begin(block.Open.wszPath), std::end(block.Open.wszPath), u'A');
    block.Open.dwCreationDisposition = FSDISP_CREATE_NEW;
    EXPECT_EQ(Run(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    DWORD dwHandle = 0;
    FSCOMMAND& find = Begin(FSCMD_FIND);
    find.Find.wFirstRequest = 1;
    find.Find.dwBatchLimit = 0; // a batch of nothing is no request
    find.Find.wszPattern[0] = u'*';
    EXPECT_EQ(Run(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Block().Find.dwStateHandle, dwHandle);
    EXPECT_EQ(m_pServer->SearchCount(), 0u);
    EXPECT_EQ(m_pServer->OpenFileCount(), 0u);
}

// Follows one replacing open from start to end. The new contents go to a second data file while
// the store keeps pointing at the old one; the last close of the item, not the close of the handle
// that did the replacing, moves the store over and removes the old file.
TEST_F(QuillboxTest, ReplacingOpensWriteANewDataFileThatTheLastCloseSwitchesIn)
{
    MakeFile(u"DOC.TXT", "the old version");
    std::u16string strOld = RealPathOf(u"DOC.TXT");
    DWORD dwFirst = 0, dwSecond = 0;
    std::u16string strFirst, strSecond;
    ASSERT_EQ(OpenFile(u"DOC.TXT", FSDISP_CREATE_ALWAYS, FSACCESS_READWRITE, FSSHARE_READWRITE,
                       FILE_ATTRIBUTE_HIDDEN, &dwFirst, &strFirst),
              0u);
    EXPECT_NE(strFirst, strOld);
    EXPECT_EQ(ReadMachineFile(strFirst), "");
    WriteMachineFile(strFirst, "new");
    // Meanwhile the item answers as an ordinary file would: emptied and rewritten, with the
    // attributes the create gave; while the store keeps the old version whole.
    FSINFO info;
    // The size is already 3, from "new", although the store still holds the 15-byte version: while
    // the item is open, GetInfo answers from the file being written.
    ASSERT_EQ(GetInfo(u"DOC.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 3u);
    EXPECT_EQ(info.dwAttributes, DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(RealPathOf(u"DOC.TXT"), strOld);
    EXPECT_EQ(ReadMachineFile(strOld), "the old version");
    // A second open sees what the first wrote, through the same real file.
    ASSERT_EQ(OpenFile(u"doc.txt", FSDISP_OPEN_EXISTING, FSACCESS_READ, FSSHARE_READWRITE, 0,
                       &dwSecond, &strSecond),
              0u);
    EXPECT_EQ(strSecond, strFirst);
    ASSERT_EQ(CloseFile(dwFirst), 0u);
    // One handle is still open on the new data file, so the old version must remain the stored one
    // for now.
    EXPECT_EQ(RealPathOf(u"DOC.TXT"), strOld) << "switched before the last close";

    ASSERT_EQ(CloseFile(dwSecond), 0u);
    EXPECT_EQ(RealPathOf(u"DOC.TXT"), strFirst);
    EXPECT_FALSE(MachineFileExists(strOld));
    ASSERT_EQ(GetInfo(u"DOC.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 3u);
    EXPECT_EQ(info.dwAttributes, DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    Reopen();
    // A count of 0 means the switch left no stray data file for the start to clear away.
    EXPECT_EQ(m_pStore->SweptFiles(), 0u);
    EXPECT_EQ(ReadMachineFile(RealPathOf(u"DOC.TXT")), "new");
}

// The counterpart of the replacing open: when another handle already has the item open,
// FSDISP_CREATE_ALWAYS keeps the same data file instead of starting a new one. With a new file,
// the reader would go on seeing the old contents.
TEST_F(QuillboxTest, EmptyingAFileOthersHaveOpenEmptiesItInPlace)
{
    MakeFile(u"LOG.TXT", "written in place");
    std::u16string strReal = RealPathOf(u"LOG.TXT");
    DWORD dwReader = 0, dwWriter = 0;
    std::u16string strWriter;
    ASSERT_EQ(
        OpenFile(u"LOG.TXT", FSDISP_OPEN_EXISTING, FSACCESS_READ, FSSHARE_READWRITE, 0, &dwReader),
        0u);
    // The reader already sees the real file: as on an ordinary folder, both share one file, and
    // the open empties it there (the driver's open of it does).
    ASSERT_EQ(OpenFile(u"LOG.TXT", FSDISP_CREATE_ALWAYS, FSACCESS_WRITE, FSSHARE_READWRITE, 0,
                       &dwWriter, &strWriter),
              0u);
    EXPECT_EQ(strWriter, strReal);
    WriteMachineFile(strWriter, "again");
    ASSERT_EQ(CloseFile(dwWriter), 0u);
    ASSERT_EQ(CloseFile(dwReader), 0u);
    // No switch takes place at the last close either, because the contents were changed in the one
    // file all along.
    EXPECT_EQ(RealPathOf(u"LOG.TXT"), strReal);
    FSINFO info;
    ASSERT_EQ(GetInfo(u"LOG.TXT", &info), 0u);
    EXPECT_EQ(info.dwSizeLow, 5u);
}

// AbandonWrites marks an open item so that its close drops what was written. A replaced file
// returns to its old version and a newly made one disappears. The in-place row comes last because
// it really changes KEPT.TXT, which the first row needs whole.
TEST_F(QuillboxTest, AbandonedWritesLeaveWhatWasThereBefore)
{
    MakeFile(u"KEPT.TXT", "kept whole");
    std::u16string strKept = RealPathOf(u"KEPT.TXT");
    struct Case
    {
        const char16_t* pszPath;
        DWORD dwDisposition;
        BOOL bAbandoned;     // what AbandonWrites answers
        const char* pszLeft; // what the item holds after the close ("<none>": it is gone)
    } cases[] = {
        {u"KEPT.TXT", FSDISP_CREATE_ALWAYS, TRUE, "kept whole"},
        {u"MADE.TXT", FSDISP_CREATE_NEW, TRUE, "<none>"},
        {u"MADE2.TXT", FSDISP_OPEN_ALWAYS, TRUE, "<none>"},
        // Written in place: no earlier version exists to go back to.
        {u"KEPT.TXT", FSDISP_OPEN_EXISTING, FALSE, "partial"},
    };
    for (const auto& c : cases)
    {
        DWORD dwHandle = 0;
        std::u16string strReal;
        ASSERT_EQ(OpenFile(c.pszPath, c.dwDisposition, FSACCESS_READWRITE, FSSHARE_NONE, 0,
                           &dwHandle, &strReal),
                  0u)
            << Narrow(c.pszPath);
        WriteMachineFile(strReal, "partial");
        // Takes the full path below C:\DOCS, unlike the commands, which take paths relative to
        // that folder.
        EXPECT_EQ(AbandonWrites(u"C:\\DOCS\\" + std::u16string(c.pszPath)), c.bAbandoned)
            << Narrow(c.pszPath);
        // The outcome is checked after this close, since the item stays open until then.
        ASSERT_EQ(CloseFile(dwHandle), 0u);
        FSINFO info;
        if (std::string(c.pszLeft) == "<none>")
        {
            EXPECT_EQ(GetInfo(c.pszPath), DWORD(ERROR_FILE_NOT_FOUND)) << Narrow(c.pszPath);
            EXPECT_FALSE(MachineFileExists(strReal)) << Narrow(c.pszPath);
            continue;
        }
        EXPECT_EQ(ReadMachineFile(RealPathOf(c.pszPath)), c.pszLeft) << Narrow(c.pszPath);
        ASSERT_EQ(GetInfo(c.pszPath, &info), 0u);
        EXPECT_EQ(info.dwSizeLow, std::string(c.pszLeft).size()) << Narrow(c.pszPath);
        // Here strReal was a separate file holding the dropped version, so it must be gone. In the
        // in-place row it is the item's own data file and has to stay.
        if (c.dwDisposition == FSDISP_CREATE_ALWAYS)
        {
            EXPECT_FALSE(MachineFileExists(strReal)) << "the abandoned contents stay behind";
        }
    }
    // Both calls answer FALSE: one path lies outside the served folder, and the other names an
    // item that is not open.
    EXPECT_FALSE(AbandonWrites(u"C:\\ELSEWHERE\\KEPT.TXT"));
    EXPECT_FALSE(AbandonWrites(u"C:\\DOCS\\NOT-OPEN.TXT"));
    Reopen();
    EXPECT_EQ(m_pStore->SweptFiles(), 0u);
}

// Sets up a second server in guard mode over the data folder, next to the fixture's own, and sends
// it each command. Requests on items are refused, even an unknown command number; a find ends at
// once with no entries, and the two close commands succeed because there is nothing to let go.
TEST_F(QuillboxTest, AGuardRefusesEverythingAndListsNothing)
{
    CCommandServer guard(*m_pStore, u"C:\\QUILLBOX\\DATA", SERVER_GUARDS);
    ASSERT_EQ(guard.Start(), 0u);
    MakeFile(u"DOC.TXT", "guarded");
    std::u16string strReal = RealPathOf(u"DOC.TXT");
    // Takes the part after the last backslash, which is the data file's name within the folder the
    // guard stands for.
    std::u16string strName = strReal.substr(strReal.rfind(u'\\') + 1);
    struct Case
    {
        DWORD dwCommand;
        DWORD dwStatus;
    } cases[] = {
        {FSCMD_GETINFO, ERROR_ACCESS_DENIED},
        {FSCMD_SETINFO, ERROR_ACCESS_DENIED},
        {FSCMD_OPENFILE, ERROR_ACCESS_DENIED},
        {FSCMD_OPENDIR, ERROR_ACCESS_DENIED},
        {FSCMD_RENAMEFILE, ERROR_ACCESS_DENIED},
        {FSCMD_RENAMEDIR, ERROR_ACCESS_DENIED},
        {FSCMD_DELETE, ERROR_ACCESS_DENIED},
        {FSCMD_FIND, FSSTATUS_NOMOREFILES},
        {FSCMD_FINDCLOSE, 0},
        {FSCMD_CLOSE, 0},
        {99, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases)
    {
        FSCOMMAND& block = Begin(c.dwCommand);
        // Every path field names the data file, as a program aiming at it would (a close
        // carries its state handle where others carry a path).
        if (c.dwCommand != FSCMD_CLOSE && c.dwCommand != FSCMD_FIND)
        {
            std::copy(strName.begin(), strName.end(), block.Info.wszPath);
            std::copy(strName.begin(), strName.end(), block.Open.wszPath);
        }
        // This disposition would empty the data file if an open got through, which the contents
        // check at the end would show.
        block.Open.dwCreationDisposition = FSDISP_CREATE_ALWAYS;
        block.Open.dwDesiredAccess = FSACCESS_READWRITE;
        if (c.dwCommand == FSCMD_FIND)
        {
            block.Find.wFirstRequest = 1;
            block.Find.dwBatchLimit = FIND_BATCH_MAX;
        }
        // The block goes straight to the guard, since the server that made DOC.TXT is a different
        // one and would answer by its own rules.
        guard.Serve(&block);
        EXPECT_EQ(block.Header.dwStatus, c.dwStatus) << c.dwCommand;
        if (c.dwCommand == FSCMD_FIND)
        {
            EXPECT_EQ(block.Find.dwEntryCount, 0u);
            EXPECT_EQ(block.Find.dwStateHandle, 0u);
        }
    }
    EXPECT_EQ(guard.OpenFileCount(), 0u);
    // Read from the machine's file rather than through a server: neither the delete, the renames
    // nor the emptying open touched it.
    EXPECT_EQ(ReadMachineFile(strReal), "guarded");
}
