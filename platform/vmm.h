// Services of the Virtual Machine Manager that ring-0 code calls: heap, page locks, mutexes,
// semaphores, threads, the critical section, per-VM and per-thread data, and the debug console.
// Declarations only; the machine provides them.
#pragma once
#include "basetypes.h"

// _HeapAllocate flags
#define HEAPZEROINIT 0x00000001   // the block is filled with zero
#define HEAPLOCKEDIFDP 0x00000100 // locked if the pager uses DOS or BIOS (always true here)

// _LinPageLock / _LinPageUnLock flags
#define PAGEMAPGLOBAL 0x40000000 // also map the pages into the global (system-wide) address space

// _EnterMutex / Wait_Semaphore flags
#define BLOCK_SVC_INTS 0x00000001
#define BLOCK_THREAD_IDLE 0x00000010

// Control messages of the VMM to a device
#define Sys_Critical_Init 0x0000
#define Device_Init 0x0001
#define Init_Complete 0x0002
#define Sys_VM_Init 0x0003
#define Sys_VM_Terminate 0x0004
#define System_Exit 0x0005
#define Sys_Critical_Exit 0x0006
#define Create_VM 0x0007
#define VM_Critical_Init 0x0008
#define VM_Init 0x0009
#define VM_Terminate 0x000A
#define VM_Not_Executeable 0x000B
#define Destroy_VM 0x000C
#define Sys_Dynamic_Device_Init 0x001B
#define Sys_Dynamic_Device_Exit 0x001C
#define Create_Thread 0x001D
#define Thread_Init 0x001E
#define Terminate_Thread 0x001F
#define Thread_Not_Executeable 0x0020
#define Destroy_Thread 0x0021
#define W32_DeviceIoControl 0x0023

#define Undefined_Device_ID 0x00000000
#define Undefined_Init_Order 0x80000000

#define PAGESHIFT 12
#define PAGESIZE 4096

extern "C"
{

    // Heap. Returns 0 when the request is refused.
    PVOID _HeapAllocate(ULONG nBytes, ULONG flags);
    // Returns non-zero when the block was freed.
    ULONG _HeapFree(PVOID pBlock, ULONG flags);

    // Page locks. Returns the ring-0 linear address of the first page (with PAGEMAPGLOBAL, an
    // address valid in every memory context), 0 on failure. The caller adds the offset within the
    // page.
    ULONG _LinPageLock(ULONG pageNumber, ULONG pageCount, ULONG flags);
    // Returns non-zero on success.
    ULONG _LinPageUnLock(ULONG pageNumber, ULONG pageCount, ULONG flags);

    // Mutexes: re-entrant for their owner; the owner is a ring-0 thread.
    MUTEXHANDLE _CreateMutex(LONG boost, ULONG flags);
    BOOL _DestroyMutex(MUTEXHANDLE hMutex);
    VOID _EnterMutex(MUTEXHANDLE hMutex, ULONG flags);
    VOID _LeaveMutex(MUTEXHANDLE hMutex);
    THREADHANDLE _GetMutexOwner(MUTEXHANDLE hMutex); // 0 when the mutex is free

    // Semaphores. Create_Semaphore returns 0 on failure.
    SEMHANDLE Create_Semaphore(LONG tokenCount);
    VOID Destroy_Semaphore(SEMHANDLE hSem);
    VOID Wait_Semaphore(SEMHANDLE hSem, ULONG flags);
    VOID Signal_Semaphore(SEMHANDLE hSem);

    // Threads and virtual machines.
    THREADHANDLE Get_Cur_Thread_Handle(void);
    VMHANDLE Get_Cur_VM_Handle(void);
    VMHANDLE Get_Sys_VM_Handle(void);
    BOOL Test_Cur_VM_Handle(VMHANDLE hVM);

    // The VMM critical section: its claim count and the VM that owns it (0 when unclaimed).
    VOID Get_Crit_Status_No_Block(ULONG* pClaimCount, VMHANDLE* pOwner);
    VOID Begin_Critical_Section(ULONG flags);
    VOID End_Critical_Section(void);

    // Per-VM control block area and per-thread data slots. Both return 0 on failure.
    ULONG _Allocate_Device_CB_Area(ULONG nBytes, ULONG flags);
    VOID _Deallocate_Device_CB_Area(ULONG offset, ULONG flags);
    ULONG _AllocateThreadDataSlot(void);
    VOID _FreeThreadDataSlot(ULONG slot);

    // The debug console.
    VOID Out_Debug_String(PCSTR psz);

} // extern "C"
