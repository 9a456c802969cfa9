// Serves each command of the command block against the store: lookups, searches with their
// cursors, opens with dispositions, read-only and sharing checks, closes, renames and deletes;
// and the contents open handles see, where a replacement goes to a new data file that the last
// close switches in. The answer is written field by field and the status last; nothing else in
// the block is touched.
#include "quillbox/CommandServer.h"

#include "platform/errors.h"
#include "platform/ifs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace quillbox
{

namespace
{

// The attribute bits an item keeps; the directory bit follows the item's kind.
constexpr DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD CREATE_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The servers of this process, for Quillbox's own writers to reach (AbandonWrites).
std::mutex g_serversLock;
std::vector<CCommandServer*> g_servers;

} // namespace

BOOL AbandonWrites(const WString& strFullPath)
{
    WString strPath = FoldCase(strFullPath);
    std::lock_guard<std::mutex> registry(g_serversLock);
    for (CCommandServer* pServer : g_servers)
    {
        WString strFolder = FoldCase(pServer->MonitorPath());
        if (pServer->Role() != SERVER_SERVES || strPath.size() <= strFolder.size() + 1 ||
            strPath.compare(0, strFolder.size(), strFolder) != 0 ||
            strPath[strFolder.size()] != u'\\')
        {
            continue;
        }
        WString strRelative = strPath.substr(strFolder.size() + 1);
        strRelative.push_back(0);
        std::vector<WString> components;
        if (SplitRelativePath(strRelative.data(), strRelative.size(), FALSE, &components) !=
            NO_ERROR)
        {
            return FALSE;
        }
        return pServer->Abandon(components);
    }
    return FALSE;
}

void FillInfo(const ITEM& item, FSINFO* pInfo)
{
    std::memset(pInfo, 0, sizeof(*pInfo));
    CopyToField(pInfo->wszLongName, FSINFO_NAME_UNITS, item.strLongName);
    CopyToField(pInfo->wszShortName, FSINFO_SHORTNAME_UNITS, item.strShortName);
    pInfo->wIsDirectory = item.bIsDirectory ? 1 : 0;
    pInfo->ftCreationTime[0] = DWORD(item.qwCreationTime);
    pInfo->ftCreationTime[1] = DWORD(item.qwCreationTime >> 32);
    pInfo->ftLastAccessTime[0] = DWORD(item.qwLastAccessTime);
    pInfo->ftLastAccessTime[1] = DWORD(item.qwLastAccessTime >> 32);
    pInfo->ftLastWriteTime[0] = DWORD(item.qwLastWriteTime);
    pInfo->ftLastWriteTime[1] = DWORD(item.qwLastWriteTime >> 32);
    pInfo->dwAttributes = item.dwAttributes;
    pInfo->dwSizeHigh = item.bIsDirectory ? 0 : DWORD(item.qwSize >> 32);
    pInfo->dwSizeLow = item.bIsDirectory ? 0 : DWORD(item.qwSize);
}

CCommandServer::CCommandServer(CStore& store, const WString& strMonitorPath, SERVER_ROLE role)
    : m_store(store), m_strMonitorPath(strMonitorPath), m_role(role)
{
    std::lock_guard<std::mutex> registry(g_serversLock);
    g_servers.push_back(this);
}

CCommandServer::~CCommandServer()
{
    std::lock_guard<std::mutex> registry(g_serversLock);
    g_servers.erase(std::find(g_servers.begin(), g_servers.end(), this));
}

DWORD CCommandServer::Start()
{
    // A guarded folder has no items: nothing of it goes into the store.
    return m_role == SERVER_GUARDS ? DWORD(NO_ERROR)
                                   : m_store.GetFolder(m_strMonitorPath, &m_qwFolder);
}

DWORD CCommandServer::Serve(FSCOMMAND* pCommand)
{
    DWORD dwIdentity = pCommand->Header.dwIdentity;
    DWORD dwStatus;
    try
    {
        std::lock_guard<std::mutex> guard(m_lock);
        dwStatus = m_role == SERVER_GUARDS ? Refuse(pCommand) : ServeCommand(pCommand);
    }
    catch (const std::bad_alloc&)
    {
        dwStatus = ERROR_NOT_ENOUGH_MEMORY;
    }
    catch (...)
    {
        dwStatus = STORE_ERROR_GENERAL;
    }
    // The driver reads the answer fields once it sees the status: they must be in place first.
    std::atomic_thread_fence(std::memory_order_release);
    *static_cast<volatile DWORD*>(&pCommand->Header.dwStatus) = dwStatus;
    return dwIdentity;
}

DWORD CCommandServer::ServeCommand(FSCOMMAND* pCommand)
{
    SettleLateCloses();
    switch (pCommand->Header.dwCommand)
    {
    case FSCMD_GETINFO:
        return GetInfo(pCommand);
    case FSCMD_SETINFO:
        return SetInfo(pCommand);
    case FSCMD_FIND:
        return Find(pCommand);
    case FSCMD_FINDCLOSE:
        return CloseSearch(pCommand);
    case FSCMD_OPENDIR:
        return OpenDirectory(pCommand);
    case FSCMD_OPENFILE:
        return OpenFile(pCommand);
    case FSCMD_CLOSE:
        return Close(pCommand);
    case FSCMD_RENAMEDIR:
    case FSCMD_RENAMEFILE:
        return Rename(pCommand);
    case FSCMD_DELETE:
        return Delete(pCommand, FALSE);
    case FSCMD_REMOVEDIR:
        return Delete(pCommand, TRUE);
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// Everything a program could do in a guarded folder is refused; a listing is empty, so it shows
// nothing that could be harmed. What holds nothing (a close or find-close of state 0) succeeds.
DWORD CCommandServer::Refuse(FSCOMMAND* pCommand)
{
    switch (pCommand->Header.dwCommand)
    {
    case FSCMD_FIND:
        pCommand->Find.dwEntryCount = 0;
        pCommand->Find.dwStateHandle = 0;
        return pCommand->Find.wFirstRequest ? DWORD(FSSTATUS_NOMOREFILES)
                                            : DWORD(ERROR_INVALID_HANDLE);
    case FSCMD_FINDCLOSE:
        return pCommand->Find.dwStateHandle == 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
    case FSCMD_CLOSE:
        return pCommand->Close.dwStateHandle == 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

void CCommandServer::CloseAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    SettleLateCloses();
    m_files.clear();
    m_searches.clear();
    m_live.clear();
}

BOOL CCommandServer::Abandon(const std::vector<WString>& components)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ITEM item;
    if (m_store.Resolve(m_qwFolder, components, &item) != NO_ERROR)
    {
        return FALSE;
    }
    auto it = m_live.find(item.qwId);
    if (it == m_live.end() || !(it->second.bReplacing || it->second.bFresh))
    {
        // Written in place: there is no earlier version to go back to.
        return FALSE;
    }
    it->second.bAbandoned = TRUE;
    return TRUE;
}

void CCommandServer::Overlay(ITEM* pItem)
{
    auto it = m_live.find(pItem->qwId);
    if (it == m_live.end())
    {
        return;
    }
    QWORD qwSize = 0, qwLastWrite = 0;
    if (m_store.DataFiles().Query(it->second.qwData, &qwSize, &qwLastWrite) == NO_ERROR)
    {
        pItem->qwSize = qwSize;
        pItem->qwLastWriteTime = qwLastWrite;
    }
    if (it->second.bReplacing)
    {
        pItem->dwAttributes = it->second.dwAttributes;
    }
}

size_t CCommandServer::OpenFileCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_files.size();
}

size_t CCommandServer::SearchCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_searches.size();
}

DWORD CCommandServer::ResolveParent(const std::vector<WString>& components, ITEM* pParent)
{
    DWORD dwError = m_store.Resolve(m_qwFolder, components, pParent, components.size() - 1);
    if (dwError == ERROR_FILE_NOT_FOUND || (dwError == NO_ERROR && !pParent->bIsDirectory))
    {
        return ERROR_PATH_NOT_FOUND;
    }
    return dwError;
}

BOOL CCommandServer::AllocateHandle(DWORD* pdwHandle)
{
    if (m_files.size() + m_searches.size() >= MAX_STATE_HANDLES)
    {
        return FALSE;
    }
    // 0 means "no state" to the driver (directories, first searches), so it is never given.
    do
    {
        *pdwHandle = m_dwNextHandle++;
    } while (*pdwHandle == 0 || m_files.count(*pdwHandle) || m_searches.count(*pdwHandle));
    return TRUE;
}

BOOL CCommandServer::IsOpen(QWORD qwItem) const
{
    for (const auto& entry : m_files)
    {
        if (entry.second.qwItem == qwItem)
        {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CCommandServer::SharingConflicts(QWORD qwItem, DWORD dwAccess, DWORD dwShare) const
{
    for (const auto& entry : m_files)
    {
        const OPENFILE& open = entry.second;
        if (open.qwItem != qwItem)
        {
            continue;
        }
        // Each side must allow what the other does.
        if (((dwAccess & FSACCESS_READ) && !(open.dwShare & FSSHARE_READ)) ||
            ((dwAccess & FSACCESS_WRITE) && !(open.dwShare & FSSHARE_WRITE)) ||
            ((open.dwAccess & FSACCESS_READ) && !(dwShare & FSSHARE_READ)) ||
            ((open.dwAccess & FSACCESS_WRITE) && !(dwShare & FSSHARE_WRITE)))
        {
            return TRUE;
        }
    }
    return FALSE;
}

DWORD CCommandServer::HasOpenDescendant(QWORD qwDirectory, BOOL* pbOpen)
{
    *pbOpen = FALSE;
    for (const auto& entry : m_files)
    {
        BOOL bInside = FALSE;
        DWORD dwError = m_store.IsInSubtree(qwDirectory, entry.second.qwItem, &bInside);
        if (dwError != NO_ERROR)
        {
            return dwError;
        }
        if (bInside)
        {
            *pbOpen = TRUE;
            return NO_ERROR;
        }
    }
    return NO_ERROR;
}

DWORD CCommandServer::GetInfo(FSCOMMAND* pCommand)
{
    std::vector<WString> components;
    DWORD dwError = SplitRelativePath(pCommand->Info.wszPath, FSCMD_PATH_UNITS, FALSE, &components);
    ITEM item;
    if (dwError == NO_ERROR)
    {
        dwError = m_store.Resolve(m_qwFolder, components, &item);
    }
    if (dwError == NO_ERROR)
    {
        Overlay(&item);
        FSINFO info;
        FillInfo(item, &info);
        std::memcpy(&pCommand->Info.Info, &info, sizeof(info));
    }
    return dwError;
}

DWORD CCommandServer::SetInfo(FSCOMMAND* pCommand)
{
    std::vector<WString> components;
    DWORD dwError = SplitRelativePath(pCommand->Info.wszPath, FSCMD_PATH_UNITS, FALSE, &components);
    // Only the attributes are taken: the size belongs to the data path (the real file).
    DWORD dwRequested = pCommand->Info.Info.dwAttributes;
    ITEM item;
    if (dwError == NO_ERROR)
    {
        dwError = m_store.Resolve(m_qwFolder, components, &item);
    }
    if (dwError == NO_ERROR && item.qwId == ROOT_ITEM)
    {
        dwError = ERROR_ACCESS_DENIED;
    }
    if (dwError == NO_ERROR)
    {
        DWORD dwAttributes = (dwRequested & SETTABLE_ATTRIBUTES) |
                             (item.bIsDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
        dwError = m_store.SetAttributes(item.qwId, dwAttributes);
    }
    return dwError;
}

DWORD CCommandServer::FillBatch(FSCOMMAND* pCommand, CURSOR* pCursor, DWORD dwLimit)
{
    // The items of the last batch are read over by the next (ListBatch keeps their storage).
    std::vector<ITEM>& items = m_batch;
    DWORD dwError = NO_ERROR;
    if (pCursor->bExhausted)
    {
        items.clear();
    }
    else if (pCursor->bExact)
    {
        items.clear();
        ITEM item;
        dwError = m_store.Lookup(m_qwFolder, pCursor->qwParent, pCursor->strPattern, &item);
        if (dwError == NO_ERROR)
        {
            items.push_back(item);
        }
        else if (dwError == ERROR_FILE_NOT_FOUND)
        {
            dwError = NO_ERROR;
        }
        pCursor->bExhausted = dwError == NO_ERROR;
    }
    else
    {
        const WString& strPattern = pCursor->strPattern;
        auto accept = [&strPattern](const ITEM& item) -> BOOL
        {
            return MatchDosPattern(strPattern, item.strLongName) ||
                   MatchDosPattern(strPattern, item.strShortName);
        };
        BOOL bEnd = TRUE;
        WString strLastKey;
        dwError = m_store.ListBatch(m_qwFolder, pCursor->qwParent, pCursor->strLastKey, accept,
                                    dwLimit, &items, &strLastKey, &bEnd);
        if (dwError == NO_ERROR)
        {
            pCursor->strLastKey = strLastKey;
            pCursor->bExhausted = bEnd;
        }
    }
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    for (size_t i = 0; i < items.size(); i++)
    {
        Overlay(&items[i]);
        FillInfo(items[i], &pCommand->Find.Entries[i]);
    }
    pCommand->Find.dwEntryCount = DWORD(items.size());
    if (items.empty())
    {
        pCursor->bExhausted = TRUE;
        return FSSTATUS_NOMOREFILES;
    }
    return FSSTATUS_SUCCESS;
}

DWORD CCommandServer::Find(FSCOMMAND* pCommand)
{
    BOOL bFirst = pCommand->Find.wFirstRequest != 0;
    DWORD dwLimit = pCommand->Find.dwBatchLimit;
    DWORD dwStateHandle = pCommand->Find.dwStateHandle;
    if (dwLimit > FIND_BATCH_MAX)
    {
        dwLimit = FIND_BATCH_MAX;
    }
    DWORD dwAnswerHandle = 0;
    DWORD dwStatus = NO_ERROR;
    if (bFirst)
    {
        std::vector<WString> components;
        dwStatus =
            SplitRelativePath(pCommand->Find.wszPattern, FSCMD_PATH_UNITS, TRUE, &components);
        if (dwStatus == NO_ERROR && dwLimit == 0)
        {
            dwStatus = ERROR_INVALID_PARAMETER;
        }
        ITEM parent;
        CURSOR cursor = {};
        if (dwStatus == NO_ERROR && components.empty())
        {
            // A search for the folder itself: its entry lives in the folder above, which is not
            // ours; nothing here matches.
            cursor.bExhausted = TRUE;
        }
        else if (dwStatus == NO_ERROR)
        {
            dwStatus = ResolveParent(components, &parent);
            cursor.qwParent = parent.qwId;
            cursor.strPattern = components.back();
            cursor.bExact = !HasWildcards(cursor.strPattern);
        }
        if (dwStatus == NO_ERROR && !AllocateHandle(&dwAnswerHandle))
        {
            dwStatus = ERROR_TOO_MANY_OPEN_FILES;
        }
        if (dwStatus == NO_ERROR)
        {
            CURSOR& stored = m_searches[dwAnswerHandle] = cursor;
            dwStatus = FillBatch(pCommand, &stored, dwLimit);
            if (dwStatus != FSSTATUS_SUCCESS && dwStatus != FSSTATUS_NOMOREFILES)
            {
                // The driver drops a search that failed to open without closing it.
                m_searches.erase(dwAnswerHandle);
                dwAnswerHandle = 0;
            }
        }
    }
    else
    {
        auto it = m_searches.find(dwStateHandle);
        if (it == m_searches.end())
        {
            dwStatus = ERROR_INVALID_HANDLE;
        }
        else if (dwLimit == 0)
        {
            dwAnswerHandle = dwStateHandle;
            dwStatus = ERROR_INVALID_PARAMETER;
        }
        else
        {
            dwAnswerHandle = dwStateHandle;
            dwStatus = FillBatch(pCommand, &it->second, dwLimit);
        }
    }
    pCommand->Find.dwStateHandle = dwAnswerHandle;
    return dwStatus;
}

DWORD CCommandServer::CloseSearch(FSCOMMAND* pCommand)
{
    return m_searches.erase(pCommand->Find.dwStateHandle) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

DWORD CCommandServer::OpenDirectory(FSCOMMAND* pCommand)
{
    std::vector<WString> components;
    DWORD dwError = SplitRelativePath(pCommand->Open.wszPath, FSCMD_PATH_UNITS, FALSE, &components);
    DWORD dwDisposition = pCommand->Open.dwCreationDisposition;
    DWORD dwAttributes =
        (pCommand->Open.dwAttributes & CREATE_ATTRIBUTES) | FILE_ATTRIBUTE_DIRECTORY;
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    if (dwDisposition > FSDISP_OPEN_ALWAYS)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (components.empty())
    {
        // The folder itself always exists.
        return (dwDisposition == FSDISP_CREATE_NEW || dwDisposition == FSDISP_NONE)
                   ? ERROR_FILE_EXISTS
                   : NO_ERROR;
    }
    ITEM parent;
    dwError = ResolveParent(components, &parent);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    ITEM existing;
    dwError = m_store.Lookup(m_qwFolder, parent.qwId, components.back(), &existing);
    BOOL bExists = dwError == NO_ERROR;
    if (dwError != NO_ERROR && dwError != ERROR_FILE_NOT_FOUND)
    {
        return dwError;
    }
    BOOL bCreate = FALSE;
    switch (dwDisposition)
    {
    case FSDISP_NONE: // a directory creation carries no open action: it makes a new one
    case FSDISP_CREATE_NEW:
        if (bExists)
        {
            return ERROR_FILE_EXISTS;
        }
        bCreate = TRUE;
        break;
    case FSDISP_OPEN_EXISTING:
        if (!bExists)
        {
            return ERROR_PATH_NOT_FOUND;
        }
        if (!existing.bIsDirectory)
        {
            return ERROR_DIRECTORY;
        }
        break;
    default: // FSDISP_OPEN_ALWAYS, FSDISP_CREATE_ALWAYS: a directory has nothing to empty
        if (bExists && !existing.bIsDirectory)
        {
            return ERROR_FILE_EXISTS;
        }
        bCreate = !bExists;
        break;
    }
    if (bCreate)
    {
        ITEM created;
        return m_store.CreateItem(m_qwFolder, parent.qwId, components.back(), TRUE, dwAttributes,
                                  &created);
    }
    return NO_ERROR;
}

DWORD CCommandServer::OpenContents(const ITEM& item, DWORD dwDisposition, DWORD dwAttributes,
                                   QWORD* pqwData)
{
    auto it = m_live.find(item.qwId);
    if (dwDisposition != FSDISP_CREATE_ALWAYS)
    {
        if (it != m_live.end())
        {
            *pqwData = it->second.qwData;
            // A new item's real file is made by the open that created it, which may not have
            // reached it yet; this open may be without create.
            return it->second.bFresh ? MakeFreshFile(it->second.qwData) : DWORD(NO_ERROR);
        }
        // The driver opens the real file without create for an existing item: it must be there.
        *pqwData = item.qwData;
        DWORD dwError = m_store.EnsureDataFile(item.qwId);
        if (dwError == NO_ERROR)
        {
            m_live[item.qwId] = LIVE{item.qwData, FALSE, FALSE, FALSE, 0, 0};
        }
        return dwError;
    }
    if (it != m_live.end())
    {
        // Emptied again while open: the driver's open empties the contents the handles share,
        // as it would an ordinary file's. What another handle writes in place has no version to
        // keep, so the store records it emptied at once.
        LIVE& live = it->second;
        *pqwData = live.qwData;
        live.dwAttributes = dwAttributes;
        live.bAbandoned = FALSE;
        if (live.bFresh)
        {
            return m_store.SetAttributes(item.qwId, dwAttributes);
        }
        // A replacement's attributes go in with its contents, at the switch.
        return live.bReplacing ? DWORD(NO_ERROR) : m_store.Truncate(item.qwId, dwAttributes);
    }
    // The old contents stay the item's until the last close switches the new ones in.
    DWORD dwError = m_store.NewDataFile(pqwData);
    if (dwError == NO_ERROR)
    {
        m_live[item.qwId] = LIVE{*pqwData, TRUE, FALSE, FALSE, dwAttributes, 0};
        CrashProbe("replace-opened");
    }
    return dwError;
}

DWORD CCommandServer::OpenFile(FSCOMMAND* pCommand)
{
    std::vector<WString> components;
    DWORD dwError = SplitRelativePath(pCommand->Open.wszPath, FSCMD_PATH_UNITS, FALSE, &components);
    DWORD dwAccess = pCommand->Open.dwDesiredAccess & FSACCESS_READWRITE;
    DWORD dwShare = pCommand->Open.dwShareMode;
    DWORD dwDisposition = pCommand->Open.dwCreationDisposition;
    DWORD dwAttributes = (pCommand->Open.dwAttributes & CREATE_ATTRIBUTES) | FILE_ATTRIBUTE_ARCHIVE;
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    if (dwShare > FSSHARE_READWRITE || dwDisposition < FSDISP_CREATE_NEW ||
        dwDisposition > FSDISP_OPEN_ALWAYS)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (components.empty())
    {
        return ERROR_ACCESS_DENIED; // the folder itself is a directory
    }
    if (m_files.size() + m_searches.size() >= MAX_STATE_HANDLES)
    {
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    ITEM parent;
    dwError = ResolveParent(components, &parent);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    ITEM item;
    QWORD qwData = 0;
    dwError = m_store.Lookup(m_qwFolder, parent.qwId, components.back(), &item);
    if (dwError == ERROR_FILE_NOT_FOUND)
    {
        if (dwDisposition == FSDISP_OPEN_EXISTING)
        {
            return ERROR_FILE_NOT_FOUND;
        }
        // A new item may well be read-only: the handle that made it may still write. It stays
        // incomplete until its last close, so a crash before that leaves nothing half-written.
        // Every disposition that gets here has the driver's ring-0 open create a missing real
        // file, so the store does not make it first.
        dwError = m_store.CreateItem(m_qwFolder, parent.qwId, components.back(), FALSE,
                                     dwAttributes, &item, TRUE, TRUE);
        if (dwError == NO_ERROR)
        {
            qwData = item.qwData;
            m_live[item.qwId] = LIVE{qwData, FALSE, TRUE, FALSE, dwAttributes, 0};
        }
    }
    else if (dwError == NO_ERROR)
    {
        if (dwDisposition == FSDISP_CREATE_NEW)
        {
            return ERROR_FILE_EXISTS;
        }
        if (item.bIsDirectory)
        {
            return ERROR_ACCESS_DENIED;
        }
        if ((item.dwAttributes & FILE_ATTRIBUTE_READONLY) &&
            ((dwAccess & FSACCESS_WRITE) || dwDisposition == FSDISP_CREATE_ALWAYS))
        {
            return ERROR_ACCESS_DENIED;
        }
        if (SharingConflicts(item.qwId, dwAccess, dwShare))
        {
            return ERROR_SHARING_VIOLATION;
        }
        dwError = OpenContents(item, dwDisposition, dwAttributes, &qwData);
    }
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    WCHAR wszRealPath[FSCMD_PATH_UNITS];
    DWORD dwHandle = 0;
    LIVE& live = m_live[item.qwId];
    if (!m_store.DataFiles().CopyPathTo(qwData, wszRealPath, FSCMD_PATH_UNITS))
    {
        dwError = ERROR_FILENAME_EXCED_RANGE;
    }
    else if (!AllocateHandle(&dwHandle))
    {
        dwError = ERROR_TOO_MANY_OPEN_FILES;
    }
    if (dwError != NO_ERROR)
    {
        if (live.nOpen == 0)
        {
            // Nothing holds what this open began: it ends as an abandoned write does.
            live.bAbandoned = TRUE;
            live.nOpen = 1;
            EndContents(item.qwId);
        }
        return dwError;
    }
    live.nOpen++;
    m_files[dwHandle] = OPENFILE{item.qwId, dwAccess, dwShare};
    std::memcpy(pCommand->Open.wszRealPath, wszRealPath, sizeof(wszRealPath));
    pCommand->Open.dwStateHandle = dwHandle;
    return NO_ERROR;
}

// The last close of an item's contents: a replacement is switched in, a new item is complete, an
// item written in place takes its size and time from the file; an abandoned write leaves what
// was there before it.
void CCommandServer::EndContents(QWORD qwItem)
{
    auto it = m_live.find(qwItem);
    if (it == m_live.end() || --it->second.nOpen != 0)
    {
        return;
    }
    LIVE live = it->second;
    m_live.erase(it);
    if (live.bAbandoned && live.bReplacing)
    {
        m_store.DiscardDataFile(live.qwData);
        return;
    }
    if (live.bAbandoned && live.bFresh)
    {
        m_store.DeleteItem(qwItem);
        return;
    }
    // The driver closed the real file before it sent the close: what the file holds now is the
    // truth. The handle is gone all the same, so the close stands; a data file that cannot be
    // read now is read at the next command.
    if (!SettleClose(qwItem, live, TRUE))
    {
        m_lateCloses[qwItem] = LATE_CLOSE{live, TRUE};
    }
}

DWORD CCommandServer::MakeFreshFile(QWORD qwData)
{
    DWORD dwError = m_store.DataFiles().CreateNew(qwData);
    return dwError == ERROR_FILE_EXISTS ? DWORD(NO_ERROR) : dwError;
}

BOOL CCommandServer::SettleClose(QWORD qwItem, const LIVE& live, BOOL bLastClose)
{
    QWORD qwSize = 0, qwLastWrite = 0;
    DWORD dwError = m_store.DataFiles().Query(live.qwData, &qwSize, &qwLastWrite);
    if (dwError == ERROR_FILE_NOT_FOUND && live.bFresh)
    {
        // The driver never opened a new item's real file (its ring-0 open failed): the item
        // holds nothing, as an empty file.
        dwError = MakeFreshFile(live.qwData);
        if (dwError == NO_ERROR)
        {
            dwError = m_store.DataFiles().Query(live.qwData, &qwSize, &qwLastWrite);
        }
    }
    if (dwError != NO_ERROR)
    {
        return FALSE;
    }
    // Should the store fail here, a replacement keeps the old version, and the next start takes
    // a size from the file.
    if (bLastClose && live.bReplacing)
    {
        m_store.SwitchData(qwItem, live.qwData, qwSize, qwLastWrite, live.dwAttributes);
    }
    else
    {
        m_store.SetSizeAndWriteTime(qwItem, live.qwData, qwSize, qwLastWrite, bLastClose);
    }
    return TRUE;
}

void CCommandServer::SettleLateCloses()
{
    for (auto it = m_lateCloses.begin(); it != m_lateCloses.end();)
    {
        ITEM item;
        // An item deleted meanwhile has nothing left to record.
        if (m_store.Get(it->first, &item) != NO_ERROR ||
            SettleClose(it->first, it->second.live, it->second.bLastClose))
        {
            it = m_lateCloses.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

DWORD CCommandServer::Close(FSCOMMAND* pCommand)
{
    DWORD dwHandle = pCommand->Close.dwStateHandle;
    if (dwHandle == 0)
    {
        // A directory, or an open that never reached a real file: nothing is held for it.
        return NO_ERROR;
    }
    auto it = m_files.find(dwHandle);
    if (it == m_files.end())
    {
        return ERROR_INVALID_HANDLE;
    }
    QWORD qwItem = it->second.qwItem;
    m_files.erase(it);
    auto live = m_live.find(qwItem);
    if (live != m_live.end() && live->second.nOpen > 1 && !live->second.bReplacing &&
        !live->second.bFresh)
    {
        // Written in place: each close records what the file holds, as it always has.
        if (!SettleClose(qwItem, live->second, FALSE))
        {
            m_lateCloses[qwItem] = LATE_CLOSE{live->second, FALSE};
        }
    }
    EndContents(qwItem);
    return NO_ERROR;
}

DWORD CCommandServer::Rename(FSCOMMAND* pCommand)
{
    std::vector<WString> source, target;
    DWORD dwError = SplitRelativePath(pCommand->Rename.wszPath, FSCMD_PATH_UNITS, FALSE, &source);
    if (dwError == NO_ERROR)
    {
        dwError =
            SplitRelativePath(pCommand->Rename.wszTargetPath, FSCMD_PATH_UNITS, FALSE, &target);
    }
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    if (source.empty() || target.empty())
    {
        return ERROR_ACCESS_DENIED; // the folder itself cannot be moved, nor replaced
    }
    ITEM item;
    dwError = m_store.Resolve(m_qwFolder, source, &item);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    ITEM newParent;
    dwError = ResolveParent(target, &newParent);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    ITEM existing;
    dwError = m_store.Lookup(m_qwFolder, newParent.qwId, target.back(), &existing);
    if (dwError == NO_ERROR && existing.qwId != item.qwId)
    {
        return ERROR_FILE_EXISTS;
    }
    // The item itself under the target name is a change of case (or to its short name).
    if (dwError != NO_ERROR && dwError != ERROR_FILE_NOT_FOUND)
    {
        return dwError;
    }
    BOOL bBusy = FALSE;
    if (item.bIsDirectory)
    {
        BOOL bIntoItself = FALSE;
        dwError = m_store.IsInSubtree(item.qwId, newParent.qwId, &bIntoItself);
        if (dwError == NO_ERROR && bIntoItself)
        {
            return ERROR_ACCESS_DENIED;
        }
        if (dwError == NO_ERROR)
        {
            dwError = HasOpenDescendant(item.qwId, &bBusy);
        }
        if (dwError != NO_ERROR)
        {
            return dwError;
        }
    }
    else
    {
        bBusy = IsOpen(item.qwId);
    }
    if (bBusy)
    {
        // The driver's handles carry the old path: moving it under them would split them off.
        // Refused as the drive's own folders refuse it.
        return ERROR_ACCESS_DENIED;
    }
    ITEM renamed;
    return m_store.Rename(item.qwId, newParent.qwId, target.back(), &renamed);
}

DWORD CCommandServer::Delete(FSCOMMAND* pCommand, BOOL bDirectory)
{
    std::vector<WString> components;
    DWORD dwError =
        SplitRelativePath(pCommand->Delete.wszPath, FSCMD_PATH_UNITS, FALSE, &components);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    ITEM item;
    dwError = m_store.Resolve(m_qwFolder, components, &item);
    if (bDirectory &&
        (dwError == ERROR_FILE_NOT_FOUND || (dwError == NO_ERROR && !item.bIsDirectory)))
    {
        return ERROR_PATH_NOT_FOUND; // no such folder, as the drive's folders say
    }
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    if (item.qwId == ROOT_ITEM || (item.dwAttributes & FILE_ATTRIBUTE_READONLY) ||
        IsOpen(item.qwId) || (!bDirectory && item.bIsDirectory))
    {
        return ERROR_ACCESS_DENIED;
    }
    if (item.bIsDirectory)
    {
        // As the drive's own folders do: anything open below it refuses the removal before its
        // contents are looked at.
        BOOL bBusy = FALSE;
        dwError = HasOpenDescendant(item.qwId, &bBusy);
        if (dwError != NO_ERROR)
        {
            return dwError;
        }
        if (bBusy)
        {
            return ERROR_ACCESS_DENIED;
        }
        BOOL bHasChildren = FALSE;
        dwError = m_store.HasChildren(item.qwId, &bHasChildren);
        if (dwError != NO_ERROR)
        {
            return dwError;
        }
        if (bHasChildren)
        {
            return ERROR_DIR_NOT_EMPTY;
        }
    }
    return m_store.DeleteItem(item.qwId);
}

} // namespace quillbox
