// The kit's heap operators over _HeapAllocate and _HeapFree, with the out-of-memory handler.
// Not responsible for accounting: the platform's heap keeps it.
#include "kitnew.h"

#include "../vmm.h"
#include "debug.h"

static int DefaultNewHandler(size_t)
{
    DebugPrint("out of memory in operator new");
    return 0;
}

static KIT_NEW_HANDLER s_pfnNewHandler = DefaultNewHandler;

void* KitNew(size_t nBytes)
{
    for (;;)
    {
        void* p = _HeapAllocate(nBytes, 0);
        if (p)
            return p;
        KIT_NEW_HANDLER pfnHandler = s_pfnNewHandler;
        if (!pfnHandler(nBytes))
            return 0;
    }
}

void KitDelete(void* p)
{
    if (p)
        _HeapFree(p, 0);
}

KIT_NEW_HANDLER KitSetNewHandler(KIT_NEW_HANDLER pfnHandler)
{
    KIT_NEW_HANDLER pfnPrevious = s_pfnNewHandler;
    s_pfnNewHandler = pfnHandler ? pfnHandler : DefaultNewHandler;
    return pfnPrevious;
}
