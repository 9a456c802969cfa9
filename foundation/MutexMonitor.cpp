// The scoped guard of a VMM mutex: enters it on construction and leaves it on destruction, with
// the checks that the handle is real and that the leaving thread owns the mutex.
// Not responsible for creating or destroying mutexes.
#include "MutexMonitor.h"

#include "../platform/kit/debug.h"
#include "../platform/vmm.h"

KIT_UNIT(".\\MutexMonitor");

CMutexMonitor::CMutexMonitor(MUTEXHANDLE hMutex, PCSTR pszFile, int nLine)
    : m_hMutex(hMutex), m_pszFile(pszFile), m_nLine(nLine)
{
    ASSERT(hMutex);
    if (m_hMutex)
        _EnterMutex(m_hMutex, BLOCK_SVC_INTS | BLOCK_THREAD_IDLE);
}

CMutexMonitor::~CMutexMonitor()
{
    ASSERT(m_hMutex);
    if (!m_hMutex)
        return;

    // Only the owner may leave: a guard destroyed on another thread would release a hold that is
    // not its own, so that case is reported and the mutex stays with its owner.
    BOOL bOwned = _GetMutexOwner(m_hMutex) == Get_Cur_Thread_Handle();
    ASSERT_AS(bOwned, "GetMutexOwner (m_hMutex) == Get_Cur_Thread_Handle()");
    if (bOwned)
        _LeaveMutex(m_hMutex);
}
