// What ring-0 code sees of VWIN32: asynchronous procedure calls to ring-3 threads, and the
// record in which a Win32 DeviceIoControl call reaches a device. Declarations only.
#pragma once
#include "basetypes.h"

#include <stddef.h>

// Control codes every device receives from VWIN32 besides its own.
#define DIOC_OPEN 0x00000000
#define DIOC_GETVERSION 0x00000000
#define DIOC_CLOSEHANDLE 0xFFFFFFFF

// The record of a Win32 DeviceIoControl call, handed to the device with W32_DeviceIoControl.
struct DIOCPARAMETERS
{
    DWORD dioc_Internal1; // 0
    DWORD dioc_VMHandle;  // 4
    DWORD dioc_Internal2; // 8
    DWORD dioc_IOCtlCode; // 12: the control code
    DWORD dioc_InBuf;     // 16: ring-3 address of the input buffer
    DWORD dioc_cbInBuf;   // 20: size of the input buffer
    DWORD dioc_OutBuf;    // 24: ring-3 address of the output buffer
    DWORD dioc_cbOutBuf;  // 28: size of the output buffer
    DWORD dioc_bytesret;  // 32: ring-3 address of the count of bytes returned
    DWORD dioc_ovrlp;     // 36: ring-3 address of the OVERLAPPED record, or 0
    DWORD dioc_hDevice;   // 40: the caller's handle of the device
    DWORD dioc_ppdb;      // 44: the calling process
};
typedef DIOCPARAMETERS* PDIOCPARAMETERS;
static_assert(offsetof(DIOCPARAMETERS, dioc_IOCtlCode) == 12, "DIOCPARAMETERS layout");
static_assert(offsetof(DIOCPARAMETERS, dioc_InBuf) == 16, "DIOCPARAMETERS layout");
static_assert(offsetof(DIOCPARAMETERS, dioc_cbInBuf) == 20, "DIOCPARAMETERS layout");
static_assert(sizeof(DIOCPARAMETERS) == 48, "DIOCPARAMETERS layout");

// A ring-3 APC routine: called on its thread, when that thread waits alertably, with the
// parameter given when it was queued.
typedef void (*PAPCFUNC_R3)(DWORD dwParam);

extern "C"
{

    // Queues the ring-3 routine at address pfnRing3 to the thread; returns at once.
    VOID _VWIN32_QueueUserApc(DWORD pfnRing3, DWORD dwParam, THREADHANDLE hThread);

} // extern "C"
