// The protocol server of one monitored folder: reads the command in the folder's command block,
// carries it out against the store, writes the answer fields and then the status. It keeps the
// state behind the handles it gives out (open files, search cursors). Signalling the driver is
// the service thread's business.
#pragma once
#include "protocol/quillproto.h"
#include "quillbox/Store.h"

#include <map>
#include <mutex>

namespace quillbox
{

// More state handles than this at once in one folder are refused (ERROR_TOO_MANY_OPEN_FILES).
constexpr size_t MAX_STATE_HANDLES = 65536;

class CCommandServer
{
public:
    CCommandServer(CStore& store, const WString& strMonitorPath);
    CCommandServer(const CCommandServer&) = delete;
    CCommandServer& operator=(const CCommandServer&) = delete;

    // Finds or makes the folder's record in the store; 0 or the store's error.
    DWORD Start();
    const WString& MonitorPath() const { return m_strMonitorPath; }

    // Serves the command in the block and returns the record identity the block carried (read
    // before the answer, since the block belongs to the driver again once the status is set).
    DWORD Serve(FSCOMMAND* pCommand);

    // Forgets every open file and search (the driver that held them is gone).
    void CloseAll();
    size_t OpenFileCount() const;
    size_t SearchCount() const;

private:
    struct OPENFILE
    {
        QWORD qwItem;
        DWORD dwAccess;
        DWORD dwShare;
    };
    struct CURSOR
    {
        QWORD qwParent;
        WString strPattern;
        BOOL bExact;
        WString strLastKey;
        BOOL bExhausted;
    };

    DWORD ServeCommand(FSCOMMAND* pCommand);
    DWORD GetInfo(FSCOMMAND* pCommand);
    DWORD SetInfo(FSCOMMAND* pCommand);
    DWORD Find(FSCOMMAND* pCommand);
    DWORD CloseSearch(FSCOMMAND* pCommand);
    DWORD OpenDirectory(FSCOMMAND* pCommand);
    DWORD OpenFile(FSCOMMAND* pCommand);
    DWORD Close(FSCOMMAND* pCommand);
    DWORD Rename(FSCOMMAND* pCommand);
    // FSCMD_DELETE (bDirectory FALSE) and FSCMD_REMOVEDIR.
    DWORD Delete(FSCOMMAND* pCommand, BOOL bDirectory);

    // The directory that holds the last component (which stays in components).
    DWORD ResolveParent(const std::vector<WString>& components, ITEM* pParent);
    DWORD FillBatch(FSCOMMAND* pCommand, CURSOR* pCursor, DWORD dwLimit);
    BOOL AllocateHandle(DWORD* pdwHandle);
    BOOL IsOpen(QWORD qwItem) const;
    BOOL SharingConflicts(QWORD qwItem, DWORD dwAccess, DWORD dwShare) const;
    DWORD HasOpenDescendant(QWORD qwDirectory, BOOL* pbOpen);

    CStore& m_store;
    WString m_strMonitorPath;
    QWORD m_qwFolder = 0;
    mutable std::mutex m_lock;
    std::map<DWORD, OPENFILE> m_files;
    std::map<DWORD, CURSOR> m_searches;
    DWORD m_dwNextHandle = 1;
};

// The FSINFO of an item as it travels in answers.
void FillInfo(const ITEM& item, FSINFO* pInfo);

} // namespace quillbox
