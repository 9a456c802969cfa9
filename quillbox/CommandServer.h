// The protocol server of one monitored folder: reads the command in the folder's command block,
// carries it out against the store, writes the answer fields and then the status. It keeps the
// state behind the handles it gives out (open files with the contents they see, search cursors).
// A guard server refuses everything instead: it keeps programs out of a folder Quillbox owns.
// Signalling the driver is the service thread's business.
#pragma once
#include "protocol/quillproto.h"
#include "quillbox/Store.h"

#include <map>
#include <mutex>

namespace quillbox
{

// More state handles than this at once in one folder are refused (ERROR_TOO_MANY_OPEN_FILES).
constexpr size_t MAX_STATE_HANDLES = 65536;

// How a server answers.
enum SERVER_ROLE
{
    SERVER_SERVES, // the folder's items, from the store
    SERVER_GUARDS, // nothing: every request is refused, a listing finds nothing
};

// Quillbox's own writers (the copies of the shell and of the command line) call this before they
// close a file they could not finish: the served file's last close then keeps what it held before
// (or, for a file the writer made, removes it) instead of taking the unfinished contents. FALSE
// when no server serves the path (an ordinary folder: the writer cleans up itself).
BOOL AbandonWrites(const WString& strFullPath);

class CCommandServer
{
public:
    CCommandServer(CStore& store, const WString& strMonitorPath, SERVER_ROLE role = SERVER_SERVES);
    ~CCommandServer();
    CCommandServer(const CCommandServer&) = delete;
    CCommandServer& operator=(const CCommandServer&) = delete;

    // Finds or makes the folder's record in the store; 0 or the store's error.
    DWORD Start();
    const WString& MonitorPath() const { return m_strMonitorPath; }
    SERVER_ROLE Role() const { return m_role; }

    // Serves the command in the block and returns the record identity the block carried (read
    // before the answer, since the block belongs to the driver again once the status is set).
    DWORD Serve(FSCOMMAND* pCommand);

    // Forgets every open file and search (the driver that held them is gone). Contents never
    // closed are not taken: a replacement keeps the old version, a file made by an open stays
    // incomplete and the store's next start discards it.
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
    // What the open handles of one file item see: the data file they share, and whether their
    // writes replace the item's contents (switched in at the last close) or make a new item.
    struct LIVE
    {
        QWORD qwData;
        BOOL bReplacing;
        BOOL bFresh;
        BOOL bAbandoned;
        DWORD dwAttributes; // of the replacing version
        unsigned nOpen;
    };
    struct CURSOR
    {
        QWORD qwParent;
        WString strPattern;
        BOOL bExact;
        WString strLastKey;
        BOOL bExhausted;
    };

    friend BOOL AbandonWrites(const WString& strFullPath);

    DWORD ServeCommand(FSCOMMAND* pCommand);
    DWORD Refuse(FSCOMMAND* pCommand);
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

    // The contents an open of an existing file item gets, by disposition; 0 or the error.
    DWORD OpenContents(const ITEM& item, DWORD dwDisposition, DWORD dwAttributes, QWORD* pqwData);
    // An item as programs see it while it is open: the size and time of its live contents.
    void Overlay(ITEM* pItem);
    void EndContents(QWORD qwItem);
    // Records what a closed file's data file holds (its switch-in at the last close); FALSE,
    // with nothing recorded, when the data file cannot be read now.
    BOOL SettleClose(QWORD qwItem, const LIVE& live, BOOL bLastClose);
    // Makes a new item's empty data file unless it is there already; 0 or the error.
    DWORD MakeFreshFile(QWORD qwData);
    // Tries again for the closes that could not be recorded when they came.
    void SettleLateCloses();
    BOOL Abandon(const std::vector<WString>& components);

    // The directory that holds the last component (which stays in components).
    DWORD ResolveParent(const std::vector<WString>& components, ITEM* pParent);
    DWORD FillBatch(FSCOMMAND* pCommand, CURSOR* pCursor, DWORD dwLimit);
    BOOL AllocateHandle(DWORD* pdwHandle);
    BOOL IsOpen(QWORD qwItem) const;
    BOOL SharingConflicts(QWORD qwItem, DWORD dwAccess, DWORD dwShare) const;
    DWORD HasOpenDescendant(QWORD qwDirectory, BOOL* pbOpen);

    CStore& m_store;
    WString m_strMonitorPath;
    SERVER_ROLE m_role;
    QWORD m_qwFolder = 0;
    mutable std::mutex m_lock;
    std::map<DWORD, OPENFILE> m_files;
    std::map<QWORD, LIVE> m_live;
    // Closes whose data file could not be read when they came, by item: each command tries them
    // again before it is served, so that no answer gives what the item held before the close.
    struct LATE_CLOSE
    {
        LIVE live;
        BOOL bLastClose;
    };
    std::map<QWORD, LATE_CLOSE> m_lateCloses;
    std::map<DWORD, CURSOR> m_searches;
    // The items of the batch being answered, kept from batch to batch so that their names'
    // storage is made once.
    std::vector<ITEM> m_batch;
    DWORD m_dwNextHandle = 1;
};

// The FSINFO of an item as it travels in answers.
void FillInfo(const ITEM& item, FSINFO* pInfo);

} // namespace quillbox
