// Threads that a program starts on its own (a library's worker threads, a service thread) rather
// than through the API: they join the program's process by its id, so that their handles, current
// directory and requests are the program's. Which threads join is the program's business.
#include "Win32Internal.h"

BOOL AttachThreadToProcess(DWORD dwProcessId)
{
    using namespace win32;
    if (!machine::Machine::IsBooted())
        return Finish<BOOL>(ERROR_NOT_READY, TRUE, FALSE);
    machine::Machine& m = machine::Machine::Current();
    machine::Process* pFound = nullptr;
    for (machine::Process* pProcess : m.Processes())
    {
        if (pProcess->id == dwProcessId)
            pFound = pProcess;
    }
    if (!pFound)
        return Finish<BOOL>(ERROR_INVALID_PARAMETER, TRUE, FALSE);
    m.BindThread(pFound);
    return Finish<BOOL>(NO_ERROR, TRUE, FALSE);
}

VOID DetachThreadFromProcess(void)
{
    if (machine::Machine::IsBooted())
        machine::Machine::Current().UnbindThread();
}
