// Construction of the monitor object and the device-control entry that routes the client's
// request codes. Not responsible for what the requests do: Requests.cpp serves them.
#include "w32io.h"
#include "../platform/kit/debug.h"
#include "../platform/vmm.h"

KIT_UNIT(".\\W32IO");

W32IO::W32IO() : m_dwCommandSequence(0), m_bHookInstalled(FALSE), m_hInitMutex(0)
{
    m_hInitMutex = _CreateMutex(0, 0);
    ASSERT(m_hInitMutex);
}

W32IO::~W32IO()
{
    if (m_hInitMutex)
        _DestroyMutex(m_hInitMutex);
    m_hInitMutex = 0;
}

DWORD W32IO::DeviceIoControl(PDIOCPARAMETERS p)
{
    ASSERT(p);
    if (!p)
        return ERROR_INVALID_PARAMETER;

    switch (p->dioc_IOCtlCode)
    {
    case DIOC_OPEN:
    case DIOC_CLOSEHANDLE:
        return 0;
    case QUILLDRV_IOCTL_INIT:
        return Init(p);
    case QUILLDRV_IOCTL_UNINIT:
        return UnInit(p);
    case QUILLDRV_IOCTL_NOTIFY:
        return Notify(p);
    default:
        // Codes of no request of ours are answered with success and touch nothing.
        return 0;
    }
}
