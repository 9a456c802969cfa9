// Serves each command of the command block against the store: lookups, searches with their
// cursors, opens with dispositions, read-only and sharing checks, closes, renames and deletes.
// The answer is written field by field and the status last; nothing else in the block is touched.
#include "quillbox/CommandServer.h"

#include "platform/errors.h"
#include "platform/ifs.h"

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

std::vector<WString> AllButLast(const std::vector<WString>& components)
{
    return std::vector<WString>(components.begin(), components.end() - 1);
}

} // namespace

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

CCommandServer::CCommandServer(CStore& store, const WString& strMonitorPath)
    : m_store(store), m_strMonitorPath(strMonitorPath)
{
}

DWORD CCommandServer::Start()
{
    return m_store.GetFolder(m_strMonitorPath, &m_qwFolder);
}

DWORD CCommandServer::Serve(FSCOMMAND* pCommand)
{
    DWORD dwIdentity = pCommand->Header.dwIdentity;
    DWORD dwStatus;
    try
    {
        std::lock_guard<std::mutex> guard(m_lock);
        dwStatus = ServeCommand(pCommand);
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
        return Delete(pCommand);
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

void CCommandServer::CloseAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_files.clear();
    m_searches.clear();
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
    DWORD dwError = m_store.Resolve(m_qwFolder, AllButLast(components), pParent);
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
    std::vector<ITEM> items;
    DWORD dwError = NO_ERROR;
    if (!pCursor->bExhausted && pCursor->bExact)
    {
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
    else if (!pCursor->bExhausted)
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
        FSINFO info;
        FillInfo(items[i], &info);
        std::memcpy(&pCommand->Find.Entries[i], &info, sizeof(info));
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
    dwError = m_store.Lookup(m_qwFolder, parent.qwId, components.back(), &item);
    if (dwError == ERROR_FILE_NOT_FOUND)
    {
        if (dwDisposition == FSDISP_OPEN_EXISTING)
        {
            return ERROR_FILE_NOT_FOUND;
        }
        // A new item may well be read-only: the handle that made it may still write.
        dwError = m_store.CreateItem(m_qwFolder, parent.qwId, components.back(), FALSE,
                                     dwAttributes, &item);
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
        // The driver opens the real file without create for an existing item: it must be there.
        dwError = dwDisposition == FSDISP_CREATE_ALWAYS ? m_store.Truncate(item.qwId, dwAttributes)
                                                        : m_store.EnsureDataFile(item.qwId);
    }
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    WCHAR wszRealPath[FSCMD_PATH_UNITS];
    DWORD dwHandle = 0;
    if (!CopyToField(wszRealPath, FSCMD_PATH_UNITS, m_store.DataFilePath(item.qwId)))
    {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (!AllocateHandle(&dwHandle))
    {
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    m_files[dwHandle] = OPENFILE{item.qwId, dwAccess, dwShare};
    std::memcpy(pCommand->Open.wszRealPath, wszRealPath, sizeof(wszRealPath));
    pCommand->Open.dwStateHandle = dwHandle;
    return NO_ERROR;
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
    // The driver closed the real file before it sent this; what the file holds now is the truth.
    QWORD qwSize = 0, qwLastWrite = 0;
    if (m_store.DataFiles().Query(qwItem, &qwSize, &qwLastWrite) == NO_ERROR)
    {
        // Should this fail, the next start takes the size from the file all the same; the
        // handle is gone either way, so the close stands.
        m_store.SetSizeAndWriteTime(qwItem, qwSize, qwLastWrite);
    }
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

DWORD CCommandServer::Delete(FSCOMMAND* pCommand)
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
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    if (item.qwId == ROOT_ITEM || (item.dwAttributes & FILE_ATTRIBUTE_READONLY) ||
        IsOpen(item.qwId))
    {
        return ERROR_ACCESS_DENIED;
    }
    if (item.bIsDirectory)
    {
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
