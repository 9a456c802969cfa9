// Ring-0 file I/O: the IFSMgr_Ring0_FileIO service and its subfunctions, done straight on the
// local FSD (never through the hook chain, so a hook's own file I/O cannot come back into it),
// with fault injection. Paths arrive in the Windows ANSI code page; results are 16-bit DOS error
// codes.
#include "IfsImpl.h"
#include "MachineCore.h"
#include "machine.h"

#include "../platform/errors.h"

#include <cstdint>
#include <cstring>

namespace machine
{

namespace
{

// An ANSI path as the IFS manager's parsed forms; 0 or the error code.
int ParseAnsiPath(const IfsManager& mgr, PCSTR path, ParsedPathBuffer* pUpper,
                  ParsedPathBuffer* pCased)
{
    if (path == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    size_t len = std::strlen(path);
    if (len > 259)
    {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    WCHAR wide[260];
    QWORD r = BCSToUni(wide, reinterpret_cast<const BYTE*>(path), (UINT) len, BCS_WANSI);
    size_t units = (size_t) (DWORD) r / sizeof(WCHAR);
    if (units > 259)
    {
        units = 259;
    }
    wide[units] = 0;
    if (!IfsManager::ParsePaths(wide, pUpper, pCased))
    {
        return ERROR_INVALID_NAME;
    }
    if (pUpper->drive == IFS_DRIVE_UNC || mgr.VolumeHandle(pUpper->drive) == 0)
    {
        return ERROR_PATH_NOT_FOUND;
    }
    return 0;
}

void ToAnsi(char* dst, size_t size, const WCHAR* src)
{
    size_t units = 0;
    while (units < 260 && src[units] != 0)
    {
        units++;
    }
    QWORD r = UniToBCS(reinterpret_cast<PBYTE>(dst), src, (UINT) (units * sizeof(WCHAR)),
                       (UINT) (size - 1), BCS_WANSI);
    size_t n = (size_t) (DWORD) r;
    dst[n < size ? n : size - 1] = 0;
}

void ToRing0FindData(WIN32_FIND_DATA_R0* pOut, const WIN32_FIND_DATAW& in)
{
    std::memset(pOut, 0, sizeof(*pOut));
    pOut->dwFileAttributes = in.dwFileAttributes;
    std::memcpy(pOut->ftCreationTime, in.ftCreationTime, sizeof(pOut->ftCreationTime));
    std::memcpy(pOut->ftLastAccessTime, in.ftLastAccessTime, sizeof(pOut->ftLastAccessTime));
    std::memcpy(pOut->ftLastWriteTime, in.ftLastWriteTime, sizeof(pOut->ftLastWriteTime));
    pOut->nFileSizeHigh = in.nFileSizeHigh;
    pOut->nFileSizeLow = in.nFileSizeLow;
    ToAnsi(pOut->cFileName, sizeof(pOut->cFileName), in.cFileName);
    ToAnsi(pOut->cAlternateFileName, sizeof(pOut->cAlternateFileName), in.cAlternateFileName);
}

int CallFsd(int function, ioreq* pir)
{
    return LocalFsd::Entry(function)(pir);
}

// A read or write at the position, straight to the local FSD: nothing of the path machinery.
inline WORD Transfer(IfsManager::Impl& impl, RING0_FILEIO* a, bool write)
{
    ioreq ir;
    std::memset(&ir, 0, sizeof(ir));
    ir.ir_rh = impl.AnyVolume();
    DWORD count = a->r0_count;
    ir.ir_fh = a->r0_handle;
    ir.ir_pos = a->r0_position;
    ir.ir_length = count;
    ir.ir_data = a->r0_buffer;
    int err = (write ? impl.m_pfnFsdWrite : impl.m_pfnFsdRead)(&ir);
    a->r0_count = err == 0 ? (ir.ir_length > count ? count : ir.ir_length) : 0;
    return (WORD) err;
}

} // namespace

bool IfsManager::Ring0KindOf(DWORD func, Ring0Kind* pKind)
{
    static const struct
    {
        DWORD func;
        Ring0Kind kind;
    } s_kinds[] = {
        {R0_OPENCREATFILE, Ring0Kind::Open},
        {R0_OPENCREAT_IN_CONTEXT, Ring0Kind::Open},
        {R0_READFILE, Ring0Kind::Read},
        {R0_READFILE_IN_CONTEXT, Ring0Kind::Read},
        {R0_WRITEFILE, Ring0Kind::Write},
        {R0_WRITEFILE_IN_CONTEXT, Ring0Kind::Write},
        {R0_CLOSEFILE, Ring0Kind::Close},
        {R0_GETFILESIZE, Ring0Kind::GetSize},
        {R0_FINDFIRSTFILE, Ring0Kind::FindFirst},
        {R0_FINDNEXTFILE, Ring0Kind::FindNext},
        {R0_FINDCLOSEFILE, Ring0Kind::FindClose},
        {R0_DELETEFILE, Ring0Kind::Delete},
        {R0_GETFILEATTRIBUTES, Ring0Kind::GetAttributes},
    };
    for (const auto& entry : s_kinds)
    {
        if (entry.func == func)
        {
            *pKind = entry.kind;
            return true;
        }
    }
    return false;
}

const char* IfsManager::Ring0KindName(Ring0Kind kind)
{
    static const char* const s_names[RING0_KIND_COUNT] = {
        "open",       "read",      "write",      "close",  "get size",
        "find first", "find next", "find close", "delete", "get attributes"};
    unsigned index = (unsigned) kind;
    return index < RING0_KIND_COUNT ? s_names[index] : "unknown";
}

unsigned IfsManager::Ring0Calls(Ring0Kind kind) const
{
    unsigned index = (unsigned) kind;
    return index < RING0_KIND_COUNT ? m_impl->m_anRing0Calls[index].load() : 0;
}

void IfsManager::FailRing0(DWORD func, WORD error, unsigned n)
{
    std::lock_guard<std::mutex> guard(m_impl->m_faultLock);
    m_impl->m_faults.push_back(
        Impl::Fault{false, func, Ring0Kind::Open, error, n == 0 ? 1 : n, false});
    m_impl->m_nFaults.store((unsigned) m_impl->m_faults.size(), std::memory_order_release);
}

void IfsManager::FailNthRing0Call(Ring0Kind kind, unsigned n, WORD error)
{
    std::lock_guard<std::mutex> guard(m_impl->m_faultLock);
    m_impl->m_faults.push_back(Impl::Fault{true, 0, kind, error, n == 0 ? 1 : n, false});
    m_impl->m_nFaults.store((unsigned) m_impl->m_faults.size(), std::memory_order_release);
}

void IfsManager::FailRing0CallsFrom(Ring0Kind kind, unsigned n, WORD error)
{
    std::lock_guard<std::mutex> guard(m_impl->m_faultLock);
    m_impl->m_faults.push_back(Impl::Fault{true, 0, kind, error, n == 0 ? 1 : n, true});
    m_impl->m_nFaults.store((unsigned) m_impl->m_faults.size(), std::memory_order_release);
}

void IfsManager::ClearRing0Faults()
{
    std::lock_guard<std::mutex> guard(m_impl->m_faultLock);
    m_impl->m_faults.clear();
    m_impl->m_nFaults.store(0, std::memory_order_release);
}

WORD IfsManager::Impl::InjectedRing0Error(DWORD func, bool bKnown, Ring0Kind kind)
{
    std::lock_guard<std::mutex> guard(m_faultLock);
    // Every plan that matches the call counts it, so plans made together keep their own counts;
    // the first one due gives the error.
    WORD injected = 0;
    for (auto it = m_faults.begin(); it != m_faults.end();)
    {
        bool bMatches = it->byKind ? bKnown && it->kind == kind : it->func == func;
        bool bDue = false;
        if (bMatches)
        {
            if (it->remaining > 1)
            {
                it->remaining--;
            }
            else
            {
                bDue = true;
                it->remaining = 1;
            }
        }
        if (bDue && injected == 0)
        {
            injected = it->error;
        }
        if (bDue && !it->lasting)
        {
            it = m_faults.erase(it);
        }
        else
        {
            ++it;
        }
    }
    m_nFaults.store((unsigned) m_faults.size(), std::memory_order_release);
    return injected;
}

WORD IfsManager::Ring0Call(RING0_FILEIO* a)
{
    if (a == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // Every call is counted by its kind, and a plan of faults is consulted only while one is
    // made.
    DWORD func = a->r0_func;
    bool write = func == R0_WRITEFILE || func == R0_WRITEFILE_IN_CONTEXT;
    bool transfer = write || func == R0_READFILE || func == R0_READFILE_IN_CONTEXT;
    Ring0Kind kind = write ? Ring0Kind::Write : Ring0Kind::Read;
    bool bKnown = transfer || Ring0KindOf(func, &kind);
    if (bKnown)
    {
        m_impl->m_anRing0Calls[(unsigned) kind].fetch_add(1, std::memory_order_relaxed);
    }
    if (m_impl->m_nFaults.load(std::memory_order_acquire) != 0)
    {
        WORD injected = m_impl->InjectedRing0Error(func, bKnown, kind);
        if (injected != 0)
        {
            return injected;
        }
    }
    if (transfer)
    {
        return Transfer(*m_impl, a, write);
    }
    ioreq ir;
    std::memset(&ir, 0, sizeof(ir));
    ir.ir_rh = m_impl->AnyVolume();
    ParsedPathBuffer upper, cased;
    IFS_CASE_PATHS cp = {nullptr, nullptr};
    // A request that names a path: parsed (upper-cased, and as spelled for the case-kept form),
    // on the path's volume, with the long-name flag; 0 or the parse's error.
    auto parsePath = [&]() -> int
    {
        int err = ParseAnsiPath(*this, a->r0_path, &upper, &cased);
        if (err == 0)
        {
            cp.cp_source = cased.Get();
            ir.ir_rh = VolumeHandle(upper.drive);
            ir.ir_ppath = upper.Get();
            ir.ir_aux3 = (DWORD) (uintptr_t) &cp;
            ir.ir_attr = upper.longName ? FILE_FLAG_IS_LFN : 0;
        }
        return err;
    };
    int err = 0;
    switch (a->r0_func)
    {
    case R0_OPENCREATFILE:
    case R0_OPENCREAT_IN_CONTEXT:
        err = parsePath();
        if (err != 0)
        {
            return (WORD) err;
        }
        ir.ir_flags = (BYTE) a->r0_mode;
        ir.ir_options = a->r0_action;
        ir.ir_attr |= a->r0_attributes;
        err = CallFsd(IFSFN_OPEN, &ir);
        if (err == 0)
        {
            a->r0_handle = ir.ir_fh;
            a->r0_action = (BYTE) ir.ir_options;
        }
        return (WORD) err;
    case R0_CLOSEFILE:
        ir.ir_fh = a->r0_handle;
        return (WORD) CallFsd(IFSFN_CLOSE, &ir);
    case R0_GETFILESIZE:
        ir.ir_fh = a->r0_handle;
        ir.ir_flags = FILE_END;
        ir.ir_pos = 0;
        err = CallFsd(IFSFN_SEEK, &ir);
        if (err == 0)
        {
            a->r0_count = ir.ir_pos;
        }
        return (WORD) err;
    case R0_FINDFIRSTFILE:
    {
        if (a->r0_buffer == nullptr)
        {
            return ERROR_INVALID_PARAMETER;
        }
        err = parsePath();
        if (err != 0)
        {
            return (WORD) err;
        }
        WIN32_FIND_DATAW data;
        ir.ir_attr |= a->r0_attributes;
        ir.ir_data = &data;
        err = CallFsd(IFSFN_FINDOPEN, &ir);
        if (err == 0)
        {
            a->r0_handle = ir.ir_fh;
            ToRing0FindData(static_cast<WIN32_FIND_DATA_R0*>(a->r0_buffer), data);
        }
        return (WORD) err;
    }
    case R0_FINDNEXTFILE:
    {
        if (a->r0_buffer == nullptr)
        {
            return ERROR_INVALID_PARAMETER;
        }
        WIN32_FIND_DATAW data;
        ir.ir_fh = a->r0_handle;
        ir.ir_data = &data;
        err = CallFsd(IFSFN_FINDNEXT, &ir);
        if (err == 0)
        {
            ToRing0FindData(static_cast<WIN32_FIND_DATA_R0*>(a->r0_buffer), data);
        }
        return (WORD) err;
    }
    case R0_FINDCLOSEFILE:
        ir.ir_fh = a->r0_handle;
        return (WORD) CallFsd(IFSFN_FINDCLOSE, &ir);
    case R0_DELETEFILE:
    case R0_GETFILEATTRIBUTES:
    {
        err = parsePath();
        if (err != 0)
        {
            return (WORD) err;
        }
        if (a->r0_func == R0_DELETEFILE)
        {
            ir.ir_attr |= FILE_ATTRIBUTE_NORMAL;
            return (WORD) CallFsd(IFSFN_DELETE, &ir);
        }
        ir.ir_flags = GET_ATTRIBUTES;
        err = CallFsd(IFSFN_FILEATTRIB, &ir);
        if (err == 0)
        {
            a->r0_attributes = (WORD) ir.ir_attr;
        }
        return (WORD) err;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// Inline here, where the service is its one caller: a served file's every read and write comes
// this way, and a frame more between it and the file costs each of them. A read or write while
// no fault is planned, nearly every call, goes to the file from here after a single test of the
// plans; everything else is Ring0Call's.
inline WORD IfsManager::Ring0FileIO(RING0_FILEIO* a)
{
    if (a != nullptr && (a->r0_func == R0_READFILE || a->r0_func == R0_WRITEFILE) &&
        m_impl->m_nFaults.load(std::memory_order_acquire) == 0)
    {
        bool write = a->r0_func == R0_WRITEFILE;
        m_impl->m_anRing0Calls[(unsigned) (write ? Ring0Kind::Write : Ring0Kind::Read)].fetch_add(
            1, std::memory_order_relaxed);
        return Transfer(*m_impl, a, write);
    }
    return Ring0Call(a);
}

} // namespace machine

extern "C" WORD IFSMgr_Ring0_FileIO(RING0_FILEIO* pArgs)
{
    // A driver reads and writes its files through this service, request after request: the IFS
    // manager made at boot is taken here without a call, and made by Ifs only when there is none.
    machine::Machine& m = machine::Machine::Current();
    void* pIfs = m.Core().ifs.load(std::memory_order_acquire);
    machine::IfsManager& mgr = pIfs ? *static_cast<machine::IfsManager*>(pIfs) : m.Ifs();
    return mgr.Ring0FileIO(pArgs);
}
