// The client test fixture: store and command server on a fresh machine, and one helper per
// command that fills the request fields the way the driver does.
#include "QuillboxFixture.h"

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

// Sets up a store and a command server on a throwaway host folder and sends them commands without
// a driver. A helper calls Begin to clear the one shared block, fills that command's fields, and
// calls Run, which has the server answer in the same block. Answers therefore last until the next
// Begin, and what a test needs must be copied out first. MakeFile and ListAll chain several
// commands, while the machine-file helpers go past the server to the files themselves.
std::string Narrow(const std::u16string& str)
{
    return quillbox::ToUtf8(str);
}

void QuillboxTest::SetUp()
{
    // The base fixture has to be up before M() is used below. mkdtemp then replaces the XXXXXX in
    // place, so it needs a writable buffer.
    MachineTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "quill-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    m_strStoreDir = pattern;
    m_strDatabase = m_strStoreDir + "/quillbox.db";
    m_pProcess = M().CreateProcess("QUILLBOX");
    M().BindThread(m_pProcess);
    m_pBlock.reset(new FSCOMMAND);
    Reopen();
}

void QuillboxTest::TearDown()
{
    // The server was built on the store, so it goes first. Google Test runs TearDown even after a
    // fatal failure in SetUp, hence the check for a machine before the thread is unbound.
    m_pServer.reset();
    m_pStore.reset();
    if (m_pMachine)
    {
        M().UnbindThread();
    }
    MachineTest::TearDown();
    std::error_code ec;
    fs::remove_all(m_strStoreDir, ec);
}

void QuillboxTest::Reopen()
{
    m_pServer.reset();
    // reset destroys the old store before Open runs, so the two do not hold the database together.
    // The server comes last because it is started on an open store; if Open fails, the ASSERT
    // returns and leaves no server.
    m_pStore.reset(new quillbox::CStore);
    ASSERT_EQ(m_pStore->Open(m_strDatabase, u"C:\\QUILLBOX\\DATA"), 0u);
    m_pServer.reset(new quillbox::CCommandServer(*m_pStore, u"C:\\DOCS"));
    ASSERT_EQ(m_pServer->Start(), 0u);
}

FSCOMMAND& QuillboxTest::Begin(DWORD dwCommand)
{
    std::memset(m_pBlock.get(), 0, sizeof(FSCOMMAND));
    m_pBlock->Header.dwSequence = 1;
    m_pBlock->Header.dwCommand = dwCommand;
    // Run checks that this value is gone, which shows that the server wrote a status.
    m_pBlock->Header.dwStatus = FSSTATUS_PENDING;
    m_pBlock->Header.dwIdentity = TEST_IDENTITY;
    return *m_pBlock;
}

DWORD QuillboxTest::Run()
{
    EXPECT_EQ(m_pServer->Serve(m_pBlock.get()), TEST_IDENTITY);
    EXPECT_NE(m_pBlock->Header.dwStatus, DWORD(FSSTATUS_PENDING));
    return m_pBlock->Header.dwStatus;
}

// The caller must see that the field has room for str.size() + 1 units: A.TXT takes five and the
// closing zero.
static void Put(WCHAR* pwszField, const std::u16string& str)
{
    std::memcpy(pwszField, str.data(), str.size() * sizeof(WCHAR));
    pwszField[str.size()] = 0;
}

DWORD QuillboxTest::GetInfo(const std::u16string& strPath, FSINFO* pInfo)
{
    FSCOMMAND& block = Begin(FSCMD_GETINFO);
    Put(block.Info.wszPath, strPath);
    DWORD dwStatus = Run();
    if (pInfo)
    {
        *pInfo = block.Info.Info;
    }
    return dwStatus;
}

DWORD QuillboxTest::SetAttributes(const std::u16string& strPath, DWORD dwAttributes,
                                  DWORD dwSizeLow)
{
    FSCOMMAND& block = Begin(FSCMD_SETINFO);
    Put(block.Info.wszPath, strPath);
    block.Info.Info.dwAttributes = dwAttributes;
    block.Info.Info.dwSizeLow = dwSizeLow;
    return Run();
}

DWORD QuillboxTest::OpenFile(const std::u16string& strPath, DWORD dwDisposition, DWORD dwAccess,
                             DWORD dwShare, DWORD dwAttributes, DWORD* pdwHandle,
                             std::u16string* pstrRealPath)
{
    FSCOMMAND& block = Begin(FSCMD_OPENFILE);
    Put(block.Open.wszPath, strPath);
    block.Open.dwDesiredAccess = dwAccess;
    block.Open.dwShareMode = dwShare;
    block.Open.dwCreationDisposition = dwDisposition;
    block.Open.dwAttributes = dwAttributes;
    DWORD dwStatus = Run();
    if (pdwHandle)
    {
        *pdwHandle = block.Open.dwStateHandle;
    }
    std::u16string strReal = quillbox::FromField(block.Open.wszRealPath, FSCMD_PATH_UNITS);
    // OPEN_ALWAYS makes the file when it is missing and keeps the contents of one already there,
    // so a disposition that meets an existing item loses nothing here.
    if (dwStatus == NO_ERROR && dwDisposition != FSDISP_OPEN_EXISTING)
    {
        // As the driver's ring-0 open with create does: a new item's real file is made by it.
        HANDLE hFile =
            CreateFileW(strReal.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, 0, nullptr);
        EXPECT_NE(hFile, INVALID_HANDLE_VALUE) << Narrow(strReal);
        CloseHandle(hFile);
    }
    if (pstrRealPath)
    {
        *pstrRealPath = strReal;
    }
    return dwStatus;
}

DWORD QuillboxTest::CloseFile(DWORD dwHandle)
{
    FSCOMMAND& block = Begin(FSCMD_CLOSE);
    block.Close.wOne = 1;
    block.Close.dwStateHandle = dwHandle;
    return Run();
}

DWORD QuillboxTest::OpenDir(const std::u16string& strPath, DWORD dwDisposition)
{
    FSCOMMAND& block = Begin(FSCMD_OPENDIR);
    Put(block.Open.wszPath, strPath);
    block.Open.dwDesiredAccess = FSACCESS_READWRITE;
    block.Open.dwCreationDisposition = dwDisposition;
    return Run();
}

DWORD QuillboxTest::Rename(DWORD dwCommand, const std::u16string& strFrom,
                           const std::u16string& strTo)
{
    FSCOMMAND& block = Begin(dwCommand);
    Put(block.Rename.wszPath, strFrom);
    Put(block.Rename.wszTargetPath, strTo);
    return Run();
}

DWORD QuillboxTest::Delete(const std::u16string& strPath, bool bDirectory)
{
    FSCOMMAND& block = Begin(bDirectory ? FSCMD_REMOVEDIR : FSCMD_DELETE);
    Put(block.Delete.wszPath, strPath);
    return Run();
}

void QuillboxTest::MakeFile(const std::u16string& strPath, const std::string& strContents)
{
    DWORD dwHandle = 0;
    std::u16string strReal;
    ASSERT_EQ(OpenFile(strPath, FSDISP_CREATE_NEW, FSACCESS_READWRITE, FSSHARE_NONE, 0, &dwHandle,
                       &strReal),
              0u)
        << Narrow(strPath);
    // OpenFile has already made the real file, so empty contents need no write and the open below
    // can ask for OPEN_EXISTING. The state handle stays open until the bytes are in; closing it
    // comes last.
    if (!strContents.empty())
    {
        HANDLE hFile =
            CreateFileW(strReal.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
        DWORD dwWritten = 0;
        ASSERT_TRUE(
            WriteFile(hFile, strContents.data(), DWORD(strContents.size()), &dwWritten, nullptr));
        ASSERT_TRUE(CloseHandle(hFile));
    }
    ASSERT_EQ(CloseFile(dwHandle), 0u);
}

// The handle goes both ways: a follow-up sends the one the last answer gave, a first request
// ignores what it holds, and the answer overwrites it even on failure. The entries stay in the
// block for FoundNames.
DWORD QuillboxTest::Find(const std::u16string& strPattern, DWORD* pdwHandle, BOOL bFirst)
{
    FSCOMMAND& block = Begin(FSCMD_FIND);
    block.Find.wFirstRequest = bFirst ? 1 : 0;
    block.Find.dwBatchLimit = FIND_BATCH_MAX;
    Put(block.Find.wszPattern, strPattern);
    block.Find.dwStateHandle = bFirst ? 0 : *pdwHandle;
    DWORD dwStatus = Run();
    *pdwHandle = block.Find.dwStateHandle;
    return dwStatus;
}

std::vector<std::u16string> QuillboxTest::FoundNames() const
{
    std::vector<std::u16string> names;
    // Both the reported count and the size of the array limit the loop, so a count that is too
    // large cannot lead past the last entry.
    for (DWORD i = 0; i < m_pBlock->Find.dwEntryCount && i < FIND_BATCH_MAX; i++)
    {
        names.push_back(
            quillbox::FromField(m_pBlock->Find.Entries[i].wszLongName, FSINFO_NAME_UNITS));
    }
    return names;
}

DWORD QuillboxTest::FindClose(DWORD dwHandle)
{
    FSCOMMAND& block = Begin(FSCMD_FINDCLOSE);
    block.Find.dwStateHandle = dwHandle;
    return Run();
}

std::vector<std::u16string> QuillboxTest::ListAll(const std::u16string& strPattern,
                                                  DWORD* pdwStatus)
{
    std::vector<std::u16string> names;
    DWORD dwHandle = 0;
    DWORD dwStatus = Find(strPattern, &dwHandle, TRUE);
    *pdwStatus = dwStatus;
    // Each batch must be read before the follow-up request clears the block. A status other than
    // success ends the search, and the entries of that answer are not read.
    while (dwStatus == FSSTATUS_SUCCESS)
    {
        for (const auto& name : FoundNames())
        {
            names.push_back(name);
        }
        dwStatus = Find(strPattern, &dwHandle, FALSE);
    }
    if (dwHandle != 0)
    {
        EXPECT_EQ(FindClose(dwHandle), 0u);
    }
    // A search that began well reports the status that ended it; one that failed at once keeps its
    // first status. FSSTATUS_SUCCESS is therefore not what a caller should test for.
    if (*pdwStatus == FSSTATUS_SUCCESS)
    {
        *pdwStatus = dwStatus;
    }
    return names;
}

bool QuillboxTest::MachineFileExists(const std::u16string& strPath)
{
    return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::u16string QuillboxTest::RealPathOf(const std::u16string& strPath)
{
    std::u16string strField = strPath;
    strField.push_back(0);
    std::vector<quillbox::WString> components;
    quillbox::ITEM item;
    QWORD qwFolder = 0;
    // Each step needs the result of the one before, and || stops at the first that fails. The
    // store is asked directly, so the block and its last answer stay untouched.
    if (quillbox::SplitRelativePath(strField.data(), strField.size(), FALSE, &components) != 0 ||
        m_pStore->GetFolder(u"C:\\DOCS", &qwFolder) != 0 ||
        m_pStore->Resolve(qwFolder, components, &item) != 0)
    {
        return u"<no such item>";
    }
    return m_pStore->DataFilePath(item.qwData);
}

std::string ReadMachineFile(const std::u16string& strPath)
{
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string strContents;
    char buffer[4096];
    DWORD dwRead = 0;
    // A read of zero bytes marks the end of the file; a failed read also stops the loop and gives
    // what came so far. With 5000 bytes the reads give 4096, 904 and 0.
    while (ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead)
        strContents.append(buffer, dwRead);
    CloseHandle(hFile);
    return strContents;
}

void WriteMachineFile(const std::u16string& strPath, const std::string& strContents)
{
    // CREATE_ALWAYS empties a file already there, so nothing of longer old contents remains.
    HANDLE hFile =
        CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << Narrow(strPath);
    DWORD dwWritten = 0;
    ASSERT_TRUE(
        WriteFile(hFile, strContents.data(), DWORD(strContents.size()), &dwWritten, nullptr));
    ASSERT_TRUE(CloseHandle(hFile));
}
