// The per-process handle table of the ring-3 API: one context per emulated process, kept in the
// process and destroyed with it, mapping handle values to open files, searches, events and
// devices. What a handle's calls do is in the files of each kind.
#include "Win32Internal.h"

#include <new>

namespace win32
{

namespace
{

// Guards the creation of a process's context; once made, it is read without this lock.
std::mutex s_contextCreation;

void DestroyContext(void* pContext)
{
    // The process ends: what it left open is closed, as Windows does at process exit, while
    // the machine's file system and devices still answer.
    CWin32Context* pWin32Context = static_cast<CWin32Context*>(pContext);
    if (machine::Machine::IsBooted())
        pWin32Context->CloseAll(machine::Machine::Current());
    delete pWin32Context;
}

// The process ends while its threads may still be inside a call: what it holds is closed, the
// table itself stays until the machine goes.
void CloseContext(void* pContext)
{
    if (machine::Machine::IsBooted())
        static_cast<CWin32Context*>(pContext)->CloseAll(machine::Machine::Current());
}

} // namespace

CWin32Context* CurrentContext(machine::Machine** ppMachine, DWORD* pdwError)
{
    if (!machine::Machine::IsBooted())
    {
        *pdwError = ERROR_NOT_READY;
        return nullptr;
    }
    machine::Machine& m = machine::Machine::Current();
    machine::Process* pProcess = m.CurrentThread()->process;
    *ppMachine = &m;
    void* pContext = __atomic_load_n(&pProcess->win32Context, __ATOMIC_ACQUIRE);
    if (pContext)
        return static_cast<CWin32Context*>(pContext);

    std::lock_guard<std::mutex> guard(s_contextCreation);
    pContext = pProcess->win32Context;
    if (!pContext)
    {
        pContext = new (std::nothrow) CWin32Context;
        if (!pContext)
        {
            *pdwError = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        pProcess->pfnDestroyWin32Context = DestroyContext;
        pProcess->pfnCloseWin32Context = CloseContext;
        __atomic_store_n(&pProcess->win32Context, pContext, __ATOMIC_RELEASE);
    }
    return static_cast<CWin32Context*>(pContext);
}

HANDLE CWin32Context::Insert(const HandleEntryPtr& pEntry)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Values are never reused while the table lives, so a stale handle cannot reach a newer
    // object; they skip 0 and the value of INVALID_HANDLE_VALUE.
    DWORD dwHandle = m_dwNextHandle;
    if (dwHandle == 0 || dwHandle == (DWORD) (intptr_t) INVALID_HANDLE_VALUE)
        dwHandle = 0x100;
    try
    {
        if (!m_handles.emplace(dwHandle, pEntry).second)
            return nullptr;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    m_dwNextHandle = dwHandle + 4;
    return (HANDLE) (uintptr_t) dwHandle;
}

HandleEntryPtr CWin32Context::Lookup(HANDLE h, HandleKind kind, DWORD* pdwError)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_handles.find((DWORD) (uintptr_t) h);
    if (it == m_handles.end() || it->second->m_kind != kind)
    {
        *pdwError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return it->second;
}

HandleEntryPtr CWin32Context::Remove(HANDLE h, unsigned kinds, DWORD* pdwError)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_handles.find((DWORD) (uintptr_t) h);
    if (it == m_handles.end() || !(kinds & KindBit(it->second->m_kind)))
    {
        *pdwError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    HandleEntryPtr pEntry = it->second;
    m_handles.erase(it);
    return pEntry;
}

void CWin32Context::Restore(HANDLE h, const HandleEntryPtr& pEntry)
{
    std::lock_guard<std::mutex> guard(m_lock);
    try
    {
        // Its value was never given to another entry: values are not reused.
        m_handles.emplace((DWORD) (uintptr_t) h, pEntry);
    }
    catch (const std::bad_alloc&)
    {
    }
}

void CWin32Context::CloseAll(machine::Machine& m)
{
    std::map<DWORD, HandleEntryPtr> handles;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        handles.swap(m_handles);
    }
    for (auto& handle : handles)
    {
        CHandleEntry& entry = *handle.second;
        std::unique_lock<std::shared_mutex> inFlight(entry.m_lock, std::defer_lock);
        switch (entry.m_kind)
        {
        case HandleKind::File:
            inFlight.lock();
            entry.m_bClosed = true;
            m.Ifs().Close(entry.m_wSfn);
            break;
        case HandleKind::Find:
            inFlight.lock();
            entry.m_bClosed = true;
            m.Ifs().FindClose(entry.m_dwFindHandle);
            break;
        case HandleKind::Device:
            CloseDevice(&m, handle.second, (HANDLE) (uintptr_t) handle.first);
            break;
        case HandleKind::Event:
            break;
        }
    }
}

std::u16string CWin32Context::CurrentDirectory()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strCurrentDirectory;
}

void CWin32Context::SetCurrentDirectory(const std::u16string& strPath)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_strCurrentDirectory = strPath;
}

} // namespace win32

BOOL CloseHandle(HANDLE hObject)
{
    using namespace win32;
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    HandleEntryPtr pEntry;
    if (pContext)
        pEntry = pContext->Remove(hObject,
                                  KindBit(HandleKind::File) | KindBit(HandleKind::Event) |
                                      KindBit(HandleKind::Device),
                                  &dwError);
    if (pEntry)
    {
        switch (pEntry->m_kind)
        {
        case HandleKind::File:
        {
            std::unique_lock<std::shared_mutex> inFlight(pEntry->m_lock);
            pEntry->m_bClosed = true;
            int nError = pMachine->Ifs().Close(pEntry->m_wSfn);
            dwError = Win32ErrorFromIfs(IfsCall::Close, nError);
            if (nError != 0 && nError != ERROR_INVALID_HANDLE)
            {
                // The file system kept the file open: the handle stays, so that a later close, or
                // the end of the process, closes it after all.
                pEntry->m_bClosed = false;
                pContext->Restore(hObject, pEntry);
            }
            break;
        }
        case HandleKind::Device:
            dwError = CloseDevice(pMachine, pEntry, hObject);
            break;
        default:
            // An event lives on while a wait or another handle of a named event holds it.
            break;
        }
    }
    return Finish<BOOL>(dwError, TRUE, FALSE);
}
