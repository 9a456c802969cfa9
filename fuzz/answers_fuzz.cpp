// Client answers: a program runs a fixed script of requests on a served folder (create, write,
// seek, read, size, set size, times, locks, attributes, listings, directories, renames, deletes,
// short and long names, two handles on one file), and the client answers each command through
// Quillbox's command server, after which the input may rewrite the status and any answer field
// of that command kind: information records, batch counts, entries and state handles, real file
// paths (unterminated, naming other files, empty). Whatever the client says, nothing may crash or
// hang, reads may return no more than was asked, names handed to the program must be
// terminated within their fields, and once the program has closed everything and the client has
// gone, the heap and the page ledger (but for what the driver keeps when a close is refused) and
// the local FSD's open files must be back as they were.
#include "FuzzSupport.h"

#include "win32/win32.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// Patches a run of bytes from the input into a field.
void Patch(FuzzedDataProvider& input, void* pvField, size_t cbField)
{
    size_t nPatches = input.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < nPatches; i++)
    {
        size_t nOffset = input.ConsumeIntegralInRange<size_t>(0, cbField - 1);
        std::vector<uint8_t> bytes =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 32));
        size_t n = std::min(bytes.size(), cbField - nOffset);
        if (n)
        {
            std::memcpy(static_cast<BYTE*>(pvField) + nOffset, bytes.data(), n);
        }
    }
}

// A text field left without a terminator anywhere in it.
void Unterminate(WCHAR* pwsz, size_t cUnits)
{
    for (size_t i = 0; i < cUnits; i++)
    {
        if (pwsz[i] == 0)
        {
            pwsz[i] = u'Z';
        }
    }
}

void PutText(WCHAR* pwsz, size_t cUnits, const std::u16string& str)
{
    size_t n = std::min(str.size(), cUnits - 1);
    std::memcpy(pwsz, str.data(), n * sizeof(WCHAR));
    pwsz[n] = 0;
}

void RewriteInfo(FuzzedDataProvider& input, FSINFO* pInfo)
{
    Patch(input, pInfo, sizeof(*pInfo));
    if (input.ConsumeIntegralInRange<int>(0, 5) == 0)
    {
        Unterminate(pInfo->wszLongName, FSINFO_NAME_UNITS);
    }
    if (input.ConsumeIntegralInRange<int>(0, 5) == 0)
    {
        Unterminate(pInfo->wszShortName, FSINFO_SHORTNAME_UNITS);
    }
}

// The rewriter: the status, then the fields the command's answer has.
void Rewrite(FuzzedDataProvider& input, FSCOMMAND& block)
{
    int nMode = input.ConsumeIntegralInRange<int>(0, 3);
    if (nMode & 1)
    {
        block.Header.dwStatus = fuzz::DrawOneOf(input, {FSSTATUS_SUCCESS, FSSTATUS_NOMOREFILES,
                                                        FSSTATUS_PENDING, FSSTATUS_OPENFAILED,
                                                        ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND});
    }
    if (!(nMode & 2))
    {
        return;
    }
    switch (block.Header.dwCommand)
    {
    case FSCMD_GETINFO:
        RewriteInfo(input, &block.Info.Info);
        break;
    case FSCMD_FIND:
        if (input.ConsumeBool())
        {
            block.Find.dwEntryCount =
                fuzz::DrawOneOf(input, {0, 1, FIND_BATCH_MAX, FIND_BATCH_MAX + 1, 0xFFFFFFFF});
        }
        if (input.ConsumeBool())
        {
            block.Find.dwStateHandle = fuzz::DrawOneOf(input, {0, 1, 0xFFFFFFFF});
        }
        {
            size_t nEntry = fuzz::DrawOneOf(input, {0, 1, FIND_BATCH_MAX - 1}) % FIND_BATCH_MAX;
            RewriteInfo(input, &block.Find.Entries[nEntry]);
        }
        break;
    case FSCMD_OPENFILE:
        switch (input.ConsumeIntegralInRange<int>(0, 6))
        {
        case 0:
            Unterminate(block.Open.wszRealPath, FSCMD_PATH_UNITS);
            break;
        case 1:
            PutText(block.Open.wszRealPath, FSCMD_PATH_UNITS, u"");
            break;
        case 2:
            // A real file under the served folder itself: the driver's own ring-0 open must not
            // come back into the driver.
            PutText(block.Open.wszRealPath, FSCMD_PATH_UNITS, u"C:\\DOCS\\A.TXT");
            break;
        case 3:
            PutText(block.Open.wszRealPath, FSCMD_PATH_UNITS, u"C:\\QUILLBOX\\DATA");
            break;
        case 4:
            PutText(block.Open.wszRealPath, FSCMD_PATH_UNITS, fuzz::DrawRelativePath(input));
            break;
        default:
            Patch(input, block.Open.wszRealPath, sizeof(block.Open.wszRealPath));
            break;
        }
        if (input.ConsumeBool())
        {
            block.Open.dwStateHandle = fuzz::DrawOneOf(input, {0, 1, 0xFFFFFFFF});
        }
        break;
    default:
        break;
    }
}

// The program's side: each step runs whatever the one before gave.
struct PROGRAM
{
    std::vector<HANDLE> open;
    std::vector<HANDLE> searches;

    HANDLE Create(const char16_t* pszPath, DWORD dwAccess, DWORD dwDisposition)
    {
        HANDLE h = CreateFileW(pszPath, dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
        {
            open.push_back(h);
        }
        return h;
    }
    void Close(HANDLE h)
    {
        if (h != INVALID_HANDLE_VALUE && CloseHandle(h))
        {
            open.erase(std::remove(open.begin(), open.end(), h), open.end());
        }
    }
    void ReadSome(HANDLE h, DWORD dwCount)
    {
        std::vector<BYTE> buffer(dwCount + 16, 0xEE);
        DWORD dwRead = 0xFFFFFFFF;
        if (ReadFile(h, buffer.data(), dwCount, &dwRead, nullptr))
        {
            FUZZ_CHECK(dwRead <= dwCount, "a read returned more than was asked");
        }
        for (size_t i = dwCount; i < buffer.size(); i++)
        {
            FUZZ_CHECK(buffer[i] == 0xEE, "a read wrote past the count it was given");
        }
    }
    void CheckName(const WIN32_FIND_DATAW& data)
    {
        FUZZ_CHECK(std::find(data.cFileName, data.cFileName + MAX_PATH, 0) !=
                       data.cFileName + MAX_PATH,
                   "a listed name without its terminator");
        FUZZ_CHECK(std::find(data.cAlternateFileName, data.cAlternateFileName + 14, 0) !=
                       data.cAlternateFileName + 14,
                   "a listed short name without its terminator");
    }
    void List(const char16_t* pszPattern)
    {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pszPattern, &data);
        if (h == INVALID_HANDLE_VALUE)
        {
            return;
        }
        searches.push_back(h);
        CheckName(data);
        for (int i = 0; i < 300 && FindNextFileW(h, &data); i++)
        {
            CheckName(data);
        }
        if (FindClose(h))
        {
            searches.pop_back();
        }
    }

    void Run()
    {
        const char16_t* A = u"C:\\DOCS\\A.TXT";
        HANDLE h = Create(A, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        char abData[300];
        std::memset(abData, 'q', sizeof(abData));
        DWORD dw = 0;
        WriteFile(h, abData, sizeof(abData), &dw, nullptr);
        SetFilePointer(h, 10, nullptr, FILE_BEGIN);
        ReadSome(h, 50);
        GetFileSize(h, nullptr);
        SetFilePointer(h, 0, nullptr, FILE_END);
        SetFilePointer(h, 30, nullptr, FILE_BEGIN);
        SetEndOfFile(h);
        FILETIME ft[3];
        GetFileTime(h, &ft[0], &ft[1], &ft[2]);
        SetFileTime(h, &ft[0], &ft[1], &ft[2]);
        LockFile(h, 0, 0, 10, 0);
        UnlockFile(h, 0, 0, 10, 0);
        FlushFileBuffers(h);
        // A second handle, and the item's facts while both are open.
        HANDLE h2 = Create(u"C:\\docs\\a.txt", GENERIC_READ, OPEN_EXISTING);
        ReadSome(h2, 100);
        GetFileAttributesW(A);
        Close(h2);
        Close(h);
        GetFileAttributesW(A);
        SetFileAttributesW(A, FILE_ATTRIBUTE_HIDDEN);
        List(u"C:\\DOCS\\*");
        CreateDirectoryW(u"C:\\DOCS\\SUB", nullptr);
        h = Create(u"C:\\DOCS\\SUB\\Long name of B.txt", GENERIC_WRITE, OPEN_ALWAYS);
        WriteFile(h, abData, 7, &dw, nullptr);
        Close(h);
        h = Create(u"C:\\DOCS\\SUB\\Long name of B.txt", GENERIC_READ, TRUNCATE_EXISTING);
        Close(h);
        MoveFileW(A, u"C:\\DOCS\\SUB\\C.TXT");
        h = Create(u"C:\\DOCS\\SUB\\C.TXT", GENERIC_READ, OPEN_EXISTING);
        ReadSome(h, 4096);
        Close(h);
        WCHAR wszName[MAX_PATH];
        GetShortPathNameW(u"C:\\DOCS\\SUB\\Long name of B.txt", wszName, MAX_PATH);
        GetLongPathNameW(u"C:\\DOCS\\SUB\\LONGNA~1.TXT", wszName, MAX_PATH);
        List(u"C:\\DOCS\\SUB\\*.TXT");
        DeleteFileW(u"C:\\DOCS\\SUB\\C.TXT");
        RemoveDirectoryW(u"C:\\DOCS\\SUB");
        MoveFileW(u"C:\\DOCS\\SUB", u"C:\\DOCS\\MOVED");
        List(u"C:\\DOCS\\MOVED\\?*");
        DeleteFileW(u"C:\\DOCS\\MOVED\\Long name of B.txt");
        RemoveDirectoryW(u"C:\\DOCS\\MOVED");
    }

    // What a program's end would close.
    void End()
    {
        for (HANDLE h : std::vector<HANDLE>(open))
        {
            Close(h);
        }
        for (HANDLE h : searches)
        {
            FindClose(h);
        }
        searches.clear();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    FuzzedDataProvider input(pData, cbData);
    fuzz::CFuzzMachine machine(true);
    bool bRefusedClose = false;
    {
        fuzz::CServedClient client(machine);
        client.SetRewriter([&](FSCOMMAND& block) { Rewrite(input, block); });
        FUZZ_CHECK(client.Start() == NO_ERROR, "the folder was not registered");
        machine::Process* pProgram = machine.M().CreateProcess("PROGRAM");
        machine.M().BindThread(pProgram);
        PROGRAM program;
        program.Run();
        program.End();
        client.Stop();
        // Handles whose close failed while the client was there free themselves once it is gone.
        machine.M().BindThread(pProgram);
        program.End();
        bRefusedClose = client.RefusedAClose();
    }
    machine.CheckBaseline("after the script", bRefusedClose);
    return 0;
}
