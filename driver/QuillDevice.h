// The device QUILLDRV as the system knows it: its description block, which programs install on the
// machine, and the device class that answers the control messages. Not responsible for the
// client requests themselves: the monitor object serves them.
#pragma once
#include "../platform/kit/vdevice.h"

class QuillDevice : public VDevice
{
public:
    virtual BOOL OnSysDynamicDeviceInit();
    // Refused while any path is registered, so the hook never points into an unloaded driver.
    virtual BOOL OnSysDynamicDeviceExit();
    virtual DWORD OnW32DeviceIoControl(PDIOCPARAMETERS p);
    // The folders the ended thread registered are unregistered, as its UnInit would have.
    virtual BOOL OnDestroyThread(THREADHANDLE hThread);
};

extern VXD_DDB QUILLDRV_DDB;
