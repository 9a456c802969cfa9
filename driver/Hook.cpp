// The file system API hook through which the IFS manager hands the driver every file request, and
// the cell of the hook below it. Not responsible for installing or removing the hook (Requests.cpp)
// nor yet for serving anything: every request goes on unchanged.
#include "../platform/kit/debug.h"
#include "w32io.h"

KIT_UNIT(".\\W32IO");

ppIFSFileHookFunc g_ppPrevHook = NULL;

int FileSystemApiHook(pIFSFunc pfnFSD, int nFunction, int nDrive, int nResFlags, int nCodePage,
                      pioreq pir)
{
    ppIFSFileHookFunc ppPrevHook = __atomic_load_n(&g_ppPrevHook, __ATOMIC_ACQUIRE);
    if (ppPrevHook && *ppPrevHook)
        return (*ppPrevHook)(pfnFSD, nFunction, nDrive, nResFlags, nCodePage, pir);
    // Only in the moment between the IFS manager adding or removing this hook and the driver
    // recording the cell: the request goes to the file system it was meant for.
    return pfnFSD(pir);
}
