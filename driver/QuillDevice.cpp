// The device's identity, its globals table and the control messages it answers. Not responsible
// for the requests behind W32_DeviceIoControl: those belong to the monitor object.
#include "QuillDevice.h"

#include "../platform/kit/debug.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

// Constructed by the kit on the first control message of every load, before the device object.
KIT_GLOBAL_OBJECT(W32IO, g_W32IO)

static const KIT_GLOBAL s_QuillGlobals[] = {KIT_GLOBAL_ENTRY(g_W32IO), KIT_GLOBAL_END};

static VDevice* CreateQuillDevice()
{
    return new QuillDevice;
}

KIT_DEVICE(QUILLDRV, 1, 0, Undefined_Device_ID, Undefined_Init_Order, CreateQuillDevice,
           s_QuillGlobals)

BOOL QuillDevice::OnSysDynamicDeviceInit()
{
    return TRUE;
}

BOOL QuillDevice::OnSysDynamicDeviceExit()
{
    if (!g_W32IO.CanUnload())
    {
        DebugPrint("Unload refused: file paths are still being monitored.\n");
        return FALSE;
    }
    // The kit destroys the monitor object of this load, its mutexes and tables with it, and
    // builds a fresh one on the next load.
    return TRUE;
}

DWORD QuillDevice::OnW32DeviceIoControl(PDIOCPARAMETERS p)
{
    return g_W32IO.DeviceIoControl(p);
}

BOOL QuillDevice::OnDestroyThread(THREADHANDLE hThread)
{
    g_W32IO.ClientThreadEnded(hThread);
    return TRUE;
}
