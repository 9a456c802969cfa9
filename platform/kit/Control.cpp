// The kit's control procedure: on a driver's first message it reserves the per-VM control block
// area and a thread data slot, constructs the driver's globals in table order and creates the
// device object; then it hands each message to the device's handler. An unload that the device
// accepts (or a load that fails) releases the device, the globals and the kit's reservations, so
// the next load starts afresh.
#include "debug.h"
#include "vdevice.h"

static KIT_DRIVER* s_pStartedDrivers = 0;

static void ForgetStarted(KIT_DRIVER* pDriver)
{
    for (KIT_DRIVER** ppLink = &s_pStartedDrivers; *ppLink; ppLink = &(*ppLink)->pNextStarted)
        if (*ppLink == pDriver)
        {
            *ppLink = pDriver->pNextStarted;
            break;
        }
    pDriver->pNextStarted = 0;
}

// Destroys the driver's globals in the reverse of their construction order.
static void DestroyGlobals(KIT_DRIVER* pDriver)
{
    const KIT_GLOBAL* pEnd = pDriver->pGlobals;
    while (pEnd && pEnd->pfnConstruct)
        pEnd++;
    while (pDriver->pGlobals && pEnd != pDriver->pGlobals)
    {
        pEnd--;
        if (pEnd->pfnDestroy)
            pEnd->pfnDestroy();
    }
}

static BOOL StartDriver(KIT_DRIVER* pDriver)
{
    KitSetDeviceName(pDriver->pszName);
    pDriver->ulCBOffset = _Allocate_Device_CB_Area(4, 0);
    if (!pDriver->ulCBOffset)
        return FALSE;
    pDriver->ulThreadSlot = _AllocateThreadDataSlot();
    if (!pDriver->ulThreadSlot)
    {
        _Deallocate_Device_CB_Area(pDriver->ulCBOffset, 0);
        pDriver->ulCBOffset = 0;
        return FALSE;
    }
    for (const KIT_GLOBAL* pGlobal = pDriver->pGlobals; pGlobal && pGlobal->pfnConstruct; pGlobal++)
        pGlobal->pfnConstruct();
    pDriver->pDevice = pDriver->pfnCreateDevice();
    if (!pDriver->pDevice)
    {
        // Nothing of this start may stay behind: the next message starts afresh.
        DestroyGlobals(pDriver);
        _FreeThreadDataSlot(pDriver->ulThreadSlot);
        _Deallocate_Device_CB_Area(pDriver->ulCBOffset, 0);
        pDriver->ulThreadSlot = 0;
        pDriver->ulCBOffset = 0;
        return FALSE;
    }
    pDriver->bStarted = TRUE;
    pDriver->pNextStarted = s_pStartedDrivers;
    s_pStartedDrivers = pDriver;
    return TRUE;
}

static void StopDriver(KIT_DRIVER* pDriver)
{
    delete pDriver->pDevice;
    pDriver->pDevice = 0;
    DestroyGlobals(pDriver);
    _FreeThreadDataSlot(pDriver->ulThreadSlot);
    _Deallocate_Device_CB_Area(pDriver->ulCBOffset, 0);
    pDriver->ulThreadSlot = 0;
    pDriver->ulCBOffset = 0;
    pDriver->bStarted = FALSE;
    ForgetStarted(pDriver);
}

DWORD KitControlDispatch(KIT_DRIVER* pDriver, DWORD dwMessage, VMHANDLE hVM, DWORD dwParam)
{
    if (!pDriver->bStarted && !StartDriver(pDriver))
        return dwMessage == W32_DeviceIoControl ? 1 : FALSE;

    VDevice* pDevice = pDriver->pDevice;
    switch (dwMessage)
    {
    case Sys_Dynamic_Device_Init:
    {
        // A refused load leaves nothing behind, so the next attempt starts from fresh globals.
        BOOL bInit = pDevice->OnSysDynamicDeviceInit();
        if (!bInit)
            StopDriver(pDriver);
        return bInit;
    }
    case Sys_Dynamic_Device_Exit:
    {
        BOOL bExit = pDevice->OnSysDynamicDeviceExit();
        if (bExit)
            StopDriver(pDriver);
        return bExit;
    }
    case W32_DeviceIoControl:
        return pDevice->OnW32DeviceIoControl((PDIOCPARAMETERS) dwParam);
    case Destroy_Thread:
        return pDevice->OnDestroyThread((THREADHANDLE) dwParam);
    default:
        return pDevice->OnOtherMessage(dwMessage, hVM, dwParam);
    }
}

int KitAtExit(void (*)(void))
{
    return 0;
}

void KitPowerOff(void)
{
    while (s_pStartedDrivers)
    {
        KIT_DRIVER* pDriver = s_pStartedDrivers;
        s_pStartedDrivers = pDriver->pNextStarted;
        pDriver->pNextStarted = 0;
        pDriver->pDevice = 0;
        pDriver->ulCBOffset = 0;
        pDriver->ulThreadSlot = 0;
        pDriver->bStarted = FALSE;
    }
    KitSetNewHandler(0);
}
