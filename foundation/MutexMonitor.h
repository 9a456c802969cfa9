// The scoped guard of a VMM mutex: entered on construction, left on destruction, so every way
// out of a guarded operation releases it. A guard on a null handle enters and leaves nothing.
#pragma once
#include "../platform/basetypes.h"

class CMutexMonitor
{
public:
    // pszFile and nLine name the place that locks; kept for diagnostics only.
    CMutexMonitor(MUTEXHANDLE hMutex, PCSTR pszFile, int nLine);
    ~CMutexMonitor();

private:
    CMutexMonitor(const CMutexMonitor&);
    CMutexMonitor& operator=(const CMutexMonitor&);

    MUTEXHANDLE m_hMutex;
    PCSTR m_pszFile;
    int m_nLine;
};

#define MUTEX_GUARD_NAME2(line) mutexGuard##line
#define MUTEX_GUARD_NAME(line) MUTEX_GUARD_NAME2(line)
// Guards the rest of the enclosing scope with the mutex.
#define GUARD_MUTEX(hMutex) CMutexMonitor MUTEX_GUARD_NAME(__LINE__)(hMutex, __FILE__, __LINE__)
