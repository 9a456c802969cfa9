// Devices of the ring-3 API: "\\.\NAME" opened through CreateFileW (loading the device when it
// is not loaded, then DIOC_OPEN), DeviceIoControl with its DIOCPARAMETERS, and the close that
// sends DIOC_CLOSEHANDLE. Loading and the control procedure are VWIN32's, in the machine.
#include "Win32Internal.h"

#include <new>

namespace win32
{

namespace
{

// The device's name from "\\.\NAME", "\\.\NAME.VXD" or "\\.\DIR\NAME.VXD", upper-cased.
bool DeviceName(LPCWSTR lpFileName, std::string* pName)
{
    std::u16string path(lpFileName + 4);
    size_t slash = path.find_last_of(u"\\/:");
    if (slash != std::u16string::npos)
        path = path.substr(slash + 1);
    if (path.size() > 4)
    {
        std::u16string extension = path.substr(path.size() - 4);
        for (WCHAR& c : extension)
            c = (c >= u'a' && c <= u'z') ? (WCHAR) (c - 32) : c;
        if (extension == u".VXD")
            path.resize(path.size() - 4);
    }
    // Device names are at most eight characters of printable ASCII.
    if (path.empty() || path.size() > 8)
        return false;
    std::string name;
    for (WCHAR c : path)
    {
        if (c <= u' ' || c > u'~')
            return false;
        name += (char) ((c >= u'a' && c <= u'z') ? c - 32 : c);
    }
    *pName = name;
    return true;
}

DWORD ProcessWord()
{
    // A process database is known to devices by its address.
    return (DWORD) (uintptr_t) machine::Machine::Current().CurrentThread()->process;
}

DWORD Control(machine::Machine* pMachine, const std::string& strDevice, HANDLE hDevice,
              DWORD dwCode, LPVOID lpIn, DWORD cbIn, LPVOID lpOut, DWORD cbOut,
              LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    DIOCPARAMETERS params = {};
    params.dioc_VMHandle = Get_Cur_VM_Handle();
    params.dioc_IOCtlCode = dwCode;
    params.dioc_InBuf = (DWORD) (uintptr_t) lpIn;
    params.dioc_cbInBuf = cbIn;
    params.dioc_OutBuf = (DWORD) (uintptr_t) lpOut;
    params.dioc_cbOutBuf = cbOut;
    params.dioc_bytesret = (DWORD) (uintptr_t) lpBytesReturned;
    params.dioc_ovrlp = (DWORD) (uintptr_t) lpOverlapped;
    params.dioc_hDevice = (DWORD) (uintptr_t) hDevice;
    params.dioc_ppdb = ProcessWord();
    return pMachine->DeviceIoControl(strDevice, &params);
}

} // namespace

DWORD OpenDevice(machine::Machine* pMachine, CWin32Context* pContext, LPCWSTR lpFileName,
                 HANDLE* phDevice)
{
    std::string strDevice;
    if (!DeviceName(lpFileName, &strDevice))
        return ERROR_FILE_NOT_FOUND;
    HandleEntryPtr pEntry;
    try
    {
        pEntry = std::make_shared<CHandleEntry>(HandleKind::Device);
        pEntry->m_strDevice = strDevice;
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!pMachine->LoadVxD(strDevice))
        return ERROR_FILE_NOT_FOUND;
    // The device learns the handle in DIOC_OPEN, so the handle exists before the call.
    HANDLE hDevice = pContext->Insert(pEntry);
    if (!hDevice)
        return ERROR_NOT_ENOUGH_MEMORY;
    DWORD dwReturned = 0;
    DWORD dwResult = Control(pMachine, strDevice, hDevice, DIOC_OPEN, nullptr, 0, nullptr, 0,
                             &dwReturned, nullptr);
    if (dwResult != 0)
    {
        DWORD dwIgnored = NO_ERROR;
        pContext->Remove(hDevice, KindBit(HandleKind::Device), &dwIgnored);
        return dwResult;
    }
    *phDevice = hDevice;
    return NO_ERROR;
}

DWORD CloseDevice(machine::Machine* pMachine, const HandleEntryPtr& pEntry, HANDLE hDevice)
{
    // Calls in flight on the handle finish before the device hears of the close.
    std::unique_lock<std::shared_mutex> inFlight(pEntry->m_lock);
    pEntry->m_bClosed = true;
    DWORD dwReturned = 0;
    // What the device answers does not keep the handle open.
    Control(pMachine, pEntry->m_strDevice, hDevice, DIOC_CLOSEHANDLE, nullptr, 0, nullptr, 0,
            &dwReturned, nullptr);
    return NO_ERROR;
}

} // namespace win32

using namespace win32;

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped)
{
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    HandleEntryPtr pEntry;
    if (pContext)
        pEntry = pContext->Lookup(hDevice, HandleKind::Device, &dwError);
    if (pEntry)
    {
        // Several calls on one device handle may be in flight at once (a client's notify while
        // another of its threads registers); only the close excludes them.
        std::shared_lock<std::shared_mutex> guard(pEntry->m_lock);
        if (pEntry->m_bClosed)
            dwError = ERROR_INVALID_HANDLE;
        else
        {
            // The device always has a word to write its count to, and it starts at zero.
            DWORD dwLocal = 0;
            LPDWORD lpReturned = lpBytesReturned ? lpBytesReturned : &dwLocal;
            *lpReturned = 0;
            dwError = Control(pMachine, pEntry->m_strDevice, hDevice, dwIoControlCode, lpInBuffer,
                              nInBufferSize, lpOutBuffer, nOutBufferSize, lpReturned, lpOverlapped);
        }
    }
    return Finish<BOOL>(dwError, TRUE, FALSE);
}
