// Searches of the ring-3 API: FindFirstFileW, FindNextFileW and FindClose over the IFS
// manager's find requests, each search a handle of the process. What matches is for the file
// system to decide.
#include "Win32Internal.h"

#include <new>

namespace win32
{

namespace
{

// Everything but volume labels, as a program's FindFirstFileW asks for.
constexpr DWORD FIND_ALL = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

// Returns the error instead of storing it, leaving that to FindFirstFileW. The checks come before
// the search is opened, so the early returns have nothing to undo.
DWORD FindFirst(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData, HANDLE* phFind)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    if (!pContext)
        return dwError;
    if (!lpFindFileData)
        return ERROR_INVALID_PARAMETER;
    CFullPath full;
    dwError = ResolvePath(pContext, lpFileName, &full);
    if (dwError != NO_ERROR)
        return dwError;
    // "DIR\" names no entry to look for, and the root has no entry of its own.
    if (full.m_bTrailingSeparator || full.m_components.empty())
        return ERROR_FILE_NOT_FOUND;

    HandleEntryPtr pEntry;
    try
    {
        // Made before the search is opened: if memory runs out here, there is no IFS search to
        // close.
        pEntry = std::make_shared<CHandleEntry>(HandleKind::Find);
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD dwFind = 0;
    // The call kind matters: ERROR_NO_MORE_FILES from FindOpen becomes ERROR_FILE_NOT_FOUND, while
    // the same error from FindNext passes through unchanged and marks the end of the search.
    dwError =
        Win32ErrorFromIfs(IfsCall::FindOpen, pMachine->Ifs().FindOpen(full.Text().c_str(), FIND_ALL,
                                                                      lpFindFileData, &dwFind));
    if (dwError != NO_ERROR)
        return dwError;
    // Set before Insert, since from then on CloseAll can reach the entry and closes whatever
    // search it names.
    pEntry->m_dwFindHandle = dwFind;
    *phFind = pContext->Insert(pEntry);
    if (!*phFind)
    {
        // No handle leads to this search, so neither FindClose nor CloseAll could ever close it.
        pMachine->Ifs().FindClose(dwFind);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

} // namespace

} // namespace win32

using namespace win32;

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    HANDLE hFind = INVALID_HANDLE_VALUE;
    DWORD dwError = FindFirst(lpFileName, lpFindFileData, &hFind);
    return Finish<HANDLE>(dwError, hFind, INVALID_HANDLE_VALUE);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    HandleEntryPtr pEntry;
    if (pContext)
        pEntry = pContext->Lookup(hFindFile, HandleKind::Find, &dwError);
    // The handle is judged first: a bad one gives ERROR_INVALID_HANDLE even with a null buffer.
    if (pEntry && !lpFindFileData)
        dwError = ERROR_INVALID_PARAMETER;
    else if (pEntry)
    {
        // Held across the request, so steps of one search take turns and a close waits for them.
        std::unique_lock<std::shared_mutex> guard(pEntry->m_lock);
        // Another thread may close the search between Lookup and the lock; the shared pointer
        // keeps the entry alive, but its IFS handle is no longer valid.
        dwError = pEntry->m_bClosed
                      ? ERROR_INVALID_HANDLE
                      : Win32ErrorFromIfs(
                            IfsCall::FindNext,
                            pMachine->Ifs().FindNext(pEntry->m_dwFindHandle, lpFindFileData));
    }
    return Finish<BOOL>(dwError, TRUE, FALSE);
}

BOOL FindClose(HANDLE hFindFile)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    HandleEntryPtr pEntry;
    // Removal comes first, so of two racing closes only one gets the entry. A handle of another
    // kind stays in the table.
    if (pContext)
        pEntry = pContext->Remove(hFindFile, KindBit(HandleKind::Find), &dwError);
    if (pEntry)
    {
        std::unique_lock<std::shared_mutex> inFlight(pEntry->m_lock);
        pEntry->m_bClosed = true;
        dwError = Win32ErrorFromIfs(IfsCall::FindClose,
                                    pMachine->Ifs().FindClose(pEntry->m_dwFindHandle));
    }
    return Finish<BOOL>(dwError, TRUE, FALSE);
}
