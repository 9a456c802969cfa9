// The driver's monitor object: the registry of monitored paths (its base), the open handle table,
// the command sequence counter and the hook state, with the device-control entry and the client
// requests. Not responsible for the device's control messages: QuillDevice hands them in.
#pragma once
#include "../handles/CFileHandle.h"
#include "../platform/basetypes.h"
#include "../platform/errors.h"
#include "../platform/ifs.h"
#include "../platform/vwin32.h"
#include "../protocol/quillproto.h"
#include "CDriveInfo.h"

class W32IO : public CDriveInfoList
{
  public:
    W32IO();
    ~W32IO();

    // The device-control entry: the client's request codes, DIOC_OPEN and DIOC_CLOSEHANDLE. The
    // result is a Win32 error code, 0 for success.
    DWORD DeviceIoControl(PDIOCPARAMETERS p);

    // The client requests, each with the caller's parameter record.
    DWORD Init(PDIOCPARAMETERS p);
    DWORD UnInit(PDIOCPARAMETERS p);
    DWORD Notify(PDIOCPARAMETERS p);

    // Asked by the device before it lets itself be unloaded: TRUE when nothing is registered and
    // the hook is out, so nothing can call into the driver once it is gone.
    BOOL CanUnload();

    BOOL IsHookInstalled() const { return m_bHookInstalled; }

    // The open handle table.
    CFileHandleTable m_FileHandles;
    // Advanced by every command sent to the client; shared by all monitored paths.
    DWORD m_dwCommandSequence;

  private:
    W32IO(const W32IO&);
    W32IO& operator=(const W32IO&);

    // The work of Init and UnInit on the locked client record, under m_hInitMutex; each returns
    // the request's result and leaves the record's lock to its caller.
    DWORD RegisterPath(DWORD dwProcess, FSIOCTL* pIoctl);
    DWORD UnregisterPath(DWORD dwProcess, FSIOCTL* pIoctl);

    // Both run under m_hInitMutex. InstallHook is FALSE when the IFS manager refuses the hook.
    BOOL InstallHook();
    void RemoveHook();

    BOOL m_bHookInstalled;
    // Serialises Init, UnInit and the unload check, so that the test of m_bHookInstalled and the
    // installation or removal of the hook never interleave.
    MUTEXHANDLE m_hInitMutex;
};

extern W32IO& g_W32IO;

// The cell through which the hook passes a request on to the hook below it.
extern ppIFSFileHookFunc g_ppPrevHook;

// The file system API hook.
int FileSystemApiHook(pIFSFunc pfnFSD, int nFunction, int nDrive, int nResFlags, int nCodePage,
                      pioreq pir);
