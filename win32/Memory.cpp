// VirtualAlloc and VirtualFree: memory of the calling program that the machine knows it has
// mapped, so that a device may lock it (a command block, a record the driver keeps locked).
// Not responsible for the machine's map of it: the machine keeps that.
#include "Win32Internal.h"

LPVOID VirtualAlloc(LPVOID lpAddress, DWORD dwSize, DWORD flAllocationType, DWORD flProtect)
{
    using namespace win32;
    if (!machine::Machine::IsBooted())
        return Finish<LPVOID>(ERROR_NOT_READY, nullptr, nullptr);
    if (lpAddress || dwSize == 0 || !(flAllocationType & MEM_COMMIT) ||
        (flAllocationType & ~(MEM_COMMIT | MEM_RESERVE)) || flProtect != PAGE_READWRITE)
        return Finish<LPVOID>(ERROR_INVALID_PARAMETER, nullptr, nullptr);
    machine::Machine& m = machine::Machine::Current();
    void* p = m.AllocateProcessMemory(m.CurrentThread()->process, dwSize);
    return Finish<LPVOID>(p ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY, p, nullptr);
}

BOOL VirtualFree(LPVOID lpAddress, DWORD dwSize, DWORD dwFreeType)
{
    using namespace win32;
    if (!machine::Machine::IsBooted())
        return Finish<BOOL>(ERROR_NOT_READY, TRUE, FALSE);
    if (!lpAddress || dwSize != 0 || dwFreeType != MEM_RELEASE)
        return Finish<BOOL>(ERROR_INVALID_PARAMETER, TRUE, FALSE);
    machine::Machine& m = machine::Machine::Current();
    BOOL bFreed = m.FreeProcessMemory(m.CurrentThread()->process, lpAddress);
    return Finish<BOOL>(bFreed ? NO_ERROR : ERROR_INVALID_ADDRESS, TRUE, FALSE);
}
