// The machine's IFS manager, made from the drive map at boot (and, should a caller come first,
// on first use). Its teardown goes through a function pointer so Machine.cpp needs no IFS type.
#include "MachineCore.h"
#include "ifsmgr.h"

namespace machine
{

IfsManager& Machine::Ifs()
{
    Impl& core = *m_impl;
    void* pIfs = core.ifs.load(std::memory_order_acquire);
    if (!pIfs)
    {
        std::lock_guard<std::mutex> guard(core.ifsLock);
        pIfs = core.ifs.load();
        if (!pIfs)
        {
            pIfs = new IfsManager(core.options.drives);
            core.destroyIfs = [](void* p) { delete static_cast<IfsManager*>(p); };
            core.ifs.store(pIfs, std::memory_order_release);
        }
    }
    return *static_cast<IfsManager*>(pIfs);
}

} // namespace machine
