// The device kit: the device description block, the device class whose virtual handlers receive
// the control messages, and the control procedure that constructs the driver's globals and the
// device object on the first message (so that every load of the driver starts afresh).
#pragma once
#include "../basetypes.h"
#include "../vmm.h"
#include "../vwin32.h"
#include "kitnew.h"

typedef DWORD (*PCONTROLPROC)(DWORD dwMessage, VMHANDLE hVM, DWORD dwParam);

// The device description block, by which the system knows and loads a device.
struct VXD_DDB
{
    DWORD DDB_Next;
    WORD DDB_SDK_Version;
    WORD DDB_Req_Device_Number;
    BYTE DDB_Dev_Major_Version;
    BYTE DDB_Dev_Minor_Version;
    WORD DDB_Flags;
    char DDB_Name[8]; // exactly eight characters, not terminated
    DWORD DDB_Init_Order;
    PCONTROLPROC DDB_Control_Proc;
    DWORD DDB_V86_API_Proc;
    DWORD DDB_PM_API_Proc;
    DWORD DDB_V86_API_CSIP;
    DWORD DDB_PM_API_CSIP;
    DWORD DDB_Reference_Data;
    DWORD DDB_Service_Table_Ptr;
    DWORD DDB_Service_Table_Size;
    DWORD DDB_Win32_Service_Table;
};

// The device class. Each message goes to its handler; the defaults answer success (and 0 for
// W32_DeviceIoControl, which means success to the caller).
class VDevice
{
public:
    KIT_HEAP_OPERATORS

    VDevice() {}
    virtual ~VDevice() {}

    virtual BOOL OnSysDynamicDeviceInit() { return TRUE; }
    virtual BOOL OnSysDynamicDeviceExit() { return TRUE; }
    virtual DWORD OnW32DeviceIoControl(PDIOCPARAMETERS) { return 0; }
    // A thread has ended (its process may have ended with it): hThread names it, and no longer
    // runs. Sent to every loaded device.
    virtual BOOL OnDestroyThread(THREADHANDLE /*hThread*/) { return TRUE; }
    // Any other message.
    virtual BOOL OnOtherMessage(DWORD /*dwMessage*/, VMHANDLE, DWORD) { return TRUE; }
};

// One deferred global: its constructor, run by the kit on the first control message, and its
// destructor, run when the driver stops (an accepted unload, a refused load, or a device object
// that could not be made), so that every load starts from fresh globals and leaves none behind.
struct KIT_GLOBAL
{
    void (*pfnConstruct)(void);
    void (*pfnDestroy)(void);
};

// The kit's state of one driver.
struct KIT_DRIVER
{
    const char* pszName;
    VDevice* (*pfnCreateDevice)(void);
    const KIT_GLOBAL* pGlobals; // ends with an entry whose constructor is null
    BOOL bStarted;
    VDevice* pDevice;
    ULONG ulCBOffset;
    ULONG ulThreadSlot;
    KIT_DRIVER* pNextStarted; // the kit's list of started drivers
};

// The control procedure's body, shared by every driver built on the kit.
DWORD KitControlDispatch(KIT_DRIVER* pDriver, DWORD dwMessage, VMHANDLE hVM, DWORD dwParam);

// Exit registration: accepted, never called (the globals live until the system stops).
int KitAtExit(void (*pfnExit)(void));

// The system stops: every started driver is forgotten without running anything of it (its memory
// goes with the system's heap), so the next boot loads it afresh. The default out-of-memory
// handler is restored.
void KitPowerOff(void);

// A global whose construction the kit defers to the first control message.
#define KIT_GLOBAL_OBJECT(Type, name)                                                              \
    alignas(Type) static BYTE name##_kitStorage[sizeof(Type)];                                     \
    Type& name = *reinterpret_cast<Type*>(name##_kitStorage);                                      \
    static void name##_kitDestroy()                                                                \
    {                                                                                              \
        name.~Type();                                                                              \
    }                                                                                              \
    static void name##_kitConstruct()                                                              \
    {                                                                                              \
        new (KitPlacement(name##_kitStorage)) Type;                                                \
        KitAtExit(name##_kitDestroy);                                                              \
    }
#define KIT_GLOBAL_ENTRY(name)                                                                     \
    {                                                                                              \
        name##_kitConstruct, name##_kitDestroy                                                     \
    }
#define KIT_GLOBAL_END                                                                             \
    {                                                                                              \
        0, 0                                                                                       \
    }

// Defines the driver's description block NAME_DDB (NAME has exactly eight characters) and its
// control procedure.
#define KIT_DEVICE(NAME, major, minor, deviceId, initOrder, factory, globals)                      \
    static KIT_DRIVER NAME##_Kit = {#NAME, factory, globals, FALSE, 0, 0, 0, 0};                   \
    static DWORD NAME##_Control(DWORD dwMessage, VMHANDLE hVM, DWORD dwParam)                      \
    {                                                                                              \
        return KitControlDispatch(&NAME##_Kit, dwMessage, hVM, dwParam);                           \
    }                                                                                              \
    VXD_DDB NAME##_DDB = {                                                                         \
        0,                                                                                         \
        0x400,                                                                                     \
        deviceId,                                                                                  \
        major,                                                                                     \
        minor,                                                                                     \
        0,                                                                                         \
        {#NAME[0], #NAME[1], #NAME[2], #NAME[3], #NAME[4], #NAME[5], #NAME[6], #NAME[7]},          \
        initOrder,                                                                                 \
        NAME##_Control,                                                                            \
        0,                                                                                         \
        0,                                                                                         \
        0,                                                                                         \
        0,                                                                                         \
        0,                                                                                         \
        0,                                                                                         \
        0,                                                                                         \
        0};
