// The fixture of the client's tests: a fresh machine, a store on a fresh host folder, and a
// command server for C:\DOCS driven directly with command blocks, as the driver would send them.
#pragma once
#include "protocol/quillproto.h"
#include "quillbox/CommandServer.h"
#include "quillbox/Store.h"
#include "tests/support/MachineFixture.h"
#include "win32/win32.h"

#include <cstring>
#include <memory>
#include <string>

class QuillboxTest : public MachineTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Closes the store and opens it again (a restart of the client).
    void Reopen();

    // A zeroed block holding the header of a command, with a known identity.
    FSCOMMAND& Begin(DWORD dwCommand);
    // Serves the block and returns its status.
    DWORD Run();
    FSCOMMAND& Block() { return *m_pBlock; }

    // One command each; the status is returned, the answer read into the out parameters.
    DWORD GetInfo(const std::u16string& strPath, FSINFO* pInfo = nullptr);
    DWORD SetAttributes(const std::u16string& strPath, DWORD dwAttributes, DWORD dwSizeLow = 0);
    DWORD OpenFile(const std::u16string& strPath, DWORD dwDisposition,
                   DWORD dwAccess = FSACCESS_READWRITE, DWORD dwShare = FSSHARE_NONE,
                   DWORD dwAttributes = 0, DWORD* pdwHandle = nullptr,
                   std::u16string* pstrRealPath = nullptr);
    DWORD CloseFile(DWORD dwHandle);
    DWORD OpenDir(const std::u16string& strPath, DWORD dwDisposition);
    DWORD Rename(DWORD dwCommand, const std::u16string& strFrom, const std::u16string& strTo);
    // FSCMD_DELETE, or FSCMD_REMOVEDIR with bDirectory.
    DWORD Delete(const std::u16string& strPath, bool bDirectory = false);
    // A new file with the given contents written into its real file, closed again.
    void MakeFile(const std::u16string& strPath, const std::string& strContents = "");
    // First request (dwHandle 0) or follow-up; the answered handle in *pdwHandle.
    DWORD Find(const std::u16string& strPattern, DWORD* pdwHandle, BOOL bFirst);
    std::vector<std::u16string> FoundNames() const;
    DWORD FindClose(DWORD dwHandle);
    // Every name a whole search gives (closing the search).
    std::vector<std::u16string> ListAll(const std::u16string& strPattern, DWORD* pdwStatus);

    // What the machine's own file API sees of a machine path.
    bool MachineFileExists(const std::u16string& strPath);
    // The data file that holds an item's contents, by its path below C:\DOCS.
    std::u16string RealPathOf(const std::u16string& strPath);

    std::string m_strStoreDir;
    std::string m_strDatabase;
    machine::Process* m_pProcess = nullptr;
    std::unique_ptr<quillbox::CStore> m_pStore;
    std::unique_ptr<quillbox::CCommandServer> m_pServer;
    std::unique_ptr<FSCOMMAND> m_pBlock;
};

constexpr DWORD TEST_IDENTITY = 0xC0DE1234;
std::string Narrow(const std::u16string& str);
// A whole machine file through the ring-3 file API ("<missing>" when it cannot be opened), and
// one written anew.
std::string ReadMachineFile(const std::u16string& strPath);
void WriteMachineFile(const std::u16string& strPath, const std::string& strContents);
