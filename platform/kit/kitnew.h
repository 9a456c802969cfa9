// The device kit's heap operators: ring-0 objects come from _HeapAllocate through these, never
// from the host's allocator. A class whose objects are made with new declares KIT_HEAP_OPERATORS.
#pragma once
#include "../basetypes.h"

#include <stddef.h>

// new (size): _HeapAllocate (size, 0); when refused, calls the out-of-memory handler and retries
// while the handler returns non-zero. The default handler writes "out of memory in operator new"
// and returns 0, so the result is then null.
void* KitNew(size_t nBytes);
// delete (p): _HeapFree (p, 0) when p is not null.
void KitDelete(void* p);

typedef int (*KIT_NEW_HANDLER)(size_t nBytes);
// Installs a handler (null restores the default) and returns the previous one.
KIT_NEW_HANDLER KitSetNewHandler(KIT_NEW_HANDLER pfnHandler);

#define KIT_HEAP_OPERATORS                                                                         \
    static void* operator new(size_t nBytes) noexcept                                              \
    {                                                                                              \
        return KitNew(nBytes);                                                                     \
    }                                                                                              \
    static void* operator new[](size_t nBytes) noexcept                                            \
    {                                                                                              \
        return KitNew(nBytes);                                                                     \
    }                                                                                              \
    static void operator delete(void* p)                                                           \
    {                                                                                              \
        KitDelete(p);                                                                              \
    }                                                                                              \
    static void operator delete[](void* p)                                                         \
    {                                                                                              \
        KitDelete(p);                                                                              \
    }

// Construction in place, for the kit's deferred construction of a driver's globals.
struct KitPlacement
{
    void* p;
    explicit KitPlacement(void* pStorage) : p(pStorage) {}
};
inline void* operator new(size_t, KitPlacement where) noexcept
{
    return where.p;
}
