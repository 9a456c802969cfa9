// The drive as a whole: GetDiskFreeSpaceW, one IFS request for the drive's size and free space.
// What a drive holds is for the file system to say.
#include "Win32Internal.h"

BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                       LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                       LPDWORD lpTotalNumberOfClusters)
{
    using namespace win32;
    machine::Machine* pMachine = nullptr;
    DWORD dwError = NO_ERROR;
    CWin32Context* pContext = CurrentContext(&pMachine, &dwError);
    CFullPath full;
    if (pContext)
    {
        // No name asks about the current directory's drive.
        dwError = lpRootPathName ? ResolvePath(pContext, lpRootPathName, &full)
                                 : ResolvePath(pContext, u".", &full);
    }
    // Only a drive's root names a drive.
    if (dwError == NO_ERROR && (full.m_strRoot.size() != 2 || full.m_strRoot[1] != u':' ||
                                (lpRootPathName && !full.m_components.empty())))
    {
        dwError = ERROR_INVALID_NAME;
    }
    DWORD adwFigures[4] = {};
    if (dwError == NO_ERROR)
    {
        WCHAR wcDrive = full.m_strRoot[0];
        int nDrive = (wcDrive >= u'a' ? wcDrive - u'a' : wcDrive - u'A') + 1;
        dwError = Win32ErrorFromIfs(
            IfsCall::Any, pMachine->Ifs().GetDiskInfo(nDrive, &adwFigures[0], &adwFigures[1],
                                                      &adwFigures[2], &adwFigures[3]));
    }
    // Nothing is written unless the drive answered.
    LPDWORD apOut[4] = {lpSectorsPerCluster, lpBytesPerSector, lpNumberOfFreeClusters,
                        lpTotalNumberOfClusters};
    for (int i = 0; dwError == NO_ERROR && i < 4; i++)
    {
        if (apOut[i])
            *apOut[i] = adwFigures[i];
    }
    return Finish<BOOL>(dwError, TRUE, FALSE);
}
