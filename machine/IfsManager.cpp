// The IFS manager: path parsing, the ioreq of each ring-3 call, the system file table and the
// find table, and the hook chain whose bottom calls the local FSD. It holds no lock of its own
// while a request is down the chain (a hook may wait long for its client). Ring-0 file I/O is in
// Ring0FileIO.cpp; the FSD's work is LocalFsd's.
#include "IfsImpl.h"
#include "MachineCore.h"

#include "../dosnames/DosNames.h"
#include "../platform/errors.h"
#include "machine.h"

#include <cstdint>
#include <cstring>

namespace machine
{

namespace
{

// Counted in UTF-16 units without the terminating zero, as Length16 counts them: a path of 259
// units is accepted and one of 260 is refused.
const size_t MAX_FULL_PATH = 259;

// The request the calling thread has down the chain, so the bottom can tell its caller that
// the FSD answered (and not a hook).
struct RequestMark
{
    // Set by IfsBottomOfChain. It stays false when a hook answers the request without passing it
    // down.
    bool reachedFsd = false;
    RequestMark* outer = nullptr;
};
// The mark of the innermost Call running on this thread. It is thread-local so that requests of
// different threads don't mark each other.
thread_local RequestMark* t_mark = nullptr;

// Counts units up to the zero, which is not included. The pointer must not be null, so callers
// test for that first.
size_t Length16(PCWSTR s)
{
    size_t n = 0;
    while (s[n] != 0)
    {
        n++;
    }
    return n;
}

bool IsSeparator(WCHAR c)
{
    return c == u'\\' || c == u'/';
}

// Characters no path component may hold anywhere (wildcards are left to each function).
bool BadPathChar(WCHAR c)
{
    // The colon is refused here because a drive's colon has already been skipped when components
    // are checked: "C:\A:B" fails on its second colon.
    return c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u':';
}

// Gives the process id of the calling thread. Whether the machine is booted is asked before
// Machine::Current() is used; without a booted machine, a thread or a process the id is 0.
DWORD CurrentPid()
{
    if (!Machine::IsBooted())
    {
        return 0;
    }
    Thread* t = Machine::Current().CurrentThread();
    return (t != nullptr && t->process != nullptr) ? t->process->id : 0;
}

// Parsing lets * and ? through because FindOpen needs them, so calls that act on one named item
// (Delete, Rename) use this to refuse them afterwards.
bool AnyWildcard(const ParsedPath* pp)
{
    for (const PathElement* pe = IFSFirstElement(pp); pe < IFSEndElement(pp);
         pe = IFSNextElement(pe))
    {
        const WCHAR* t = IFSElementText(pe);
        for (WORD i = 0; i < IFSElementUnits(pe); i++)
        {
            if (t[i] == u'*' || t[i] == u'?')
            {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Counts by walking from element to element. A buffer shorter than the 4-byte header was never
// filled by a parse and counts as 0; the root also counts as 0, having a header but no elements.
unsigned ParsedPathBuffer::Elements() const
{
    if (bytes.size() < 4)
    {
        return 0;
    }
    const ParsedPath* pp = reinterpret_cast<const ParsedPath*>(bytes.data());
    unsigned n = 0;
    for (const PathElement* pe = IFSFirstElement(pp); pe < IFSEndElement(pp);
         pe = IFSNextElement(pe))
    {
        n++;
    }
    return n;
}

bool IfsManager::ParsePath(PCWSTR path, ParsedPathBuffer* pOut)
{
    return ParsePath(path, pOut, false);
}

// Builds just the form asked for: the null argument to ParsePaths leaves the other one out.
bool IfsManager::ParsePath(PCWSTR path, ParsedPathBuffer* pOut, bool preserveCase)
{
    if (pOut == nullptr)
    {
        return false;
    }
    return preserveCase ? ParsePaths(path, nullptr, pOut) : ParsePaths(path, pOut, nullptr);
}

namespace
{

// A component of the path being parsed: where it starts in the caller's text, and its length.
struct PathSpan
{
    // Both values are in units, not bytes, and point into the caller's text, so that text must
    // stay unchanged until the parsed forms are built.
    size_t at;
    size_t len;
};
// Every component takes a separator and a character at least.
const size_t MAX_COMPONENTS = MAX_FULL_PATH / 2 + 1;

// One form of the parsed path from the components, upper-cased or as spelled.
void BuildParsedPath(PCWSTR path, const PathSpan* spans, size_t count, int drive, bool longName,
                     bool upper, ParsedPathBuffer* pOut)
{
    // The record is a 4-byte header (total length, then offset of the last element) followed by
    // the elements, each a 2-byte length and its text. "C:\A\B.TXT" gives 4 + (2 + 2) + (2 + 10) =
    // 20 bytes. The total leaves out the closing zero word, so the buffer itself is 22 bytes.
    size_t total = 4;
    for (size_t k = 0; k < count; k++)
    {
        total += 2 + spans[k].len * 2;
    }
    pOut->drive = drive;
    pOut->longName = longName;
    pOut->bytes.assign(total + 2, 0); // the record and its terminating zero word
    BYTE* base = pOut->bytes.data();
    // Ends up as the offset of the last element, which is where the parent folder's part of the
    // record stops. For "C:\A\B.TXT" it goes from 4 to 8; with no element or a single one it is 4.
    WORD prefix = 4;
    size_t at = 4;
    for (size_t k = 0; k < count; k++)
    {
        prefix = (WORD) at;
        // The length includes its own two bytes, so adding it to an element's offset gives the
        // next element.
        WORD elen = (WORD) (2 + spans[k].len * 2);
        std::memcpy(base + at, &elen, 2);
        const WCHAR* src = path + spans[k].at;
        for (size_t u = 0; u < spans[k].len; u++)
        {
            WCHAR wc = upper ? dosnames::UpperChar(src[u]) : src[u];
            std::memcpy(base + at + 2 + u * 2, &wc, 2);
        }
        at += elen;
    }
    WORD wTotal = (WORD) total;
    std::memcpy(base, &wTotal, 2);
    std::memcpy(base + 2, &prefix, 2);
}

} // namespace

// Parses once and builds one or both forms from the same components, so the two always agree on
// elements, drive and longName. Nothing is written to either output until the whole path has been
// accepted; on false both are as the caller left them. Only the syntax is judged here: whether the
// drive exists is PreparePath's concern.
bool IfsManager::ParsePaths(PCWSTR path, ParsedPathBuffer* pUpper, ParsedPathBuffer* pCased)
{
    if (path == nullptr || (pUpper == nullptr && pCased == nullptr))
    {
        return false;
    }
    size_t len = Length16(path);
    if (len > MAX_FULL_PATH)
    {
        return false;
    }
    const WCHAR* s = path;
    int drive = 0;
    size_t i = 0;
    if (len >= 2 && s[1] == u':' &&
        ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z')))
    {
        // Drives are numbered from 1, so "A:" and "a:" give 1 and "C:" gives 3.
        drive = (s[0] >= u'a' ? s[0] - u'a' : s[0] - u'A') + 1;
        // Points at the separator after the colon. The loop below relies on i standing on a
        // separator at the start of each round.
        i = 2;
        if (i < len && !IsSeparator(s[i]))
        {
            return false; // "C:NAME" is relative to a current directory the machine does not keep
        }
    }
    else if (len >= 3 && IsSeparator(s[0]) && IsSeparator(s[1]) && !IsSeparator(s[2]))
    {
        drive = IFS_DRIVE_UNC;
        i = 1; // the second separator starts the first component (the server)
    }
    else
    {
        return false;
    }
    PathSpan spans[MAX_COMPONENTS];
    size_t count = 0;
    // A bare "C:" (i equals len) and "C:\" (one separator left) skip the loop and give the root
    // with no components. Any other trailing separator enters the loop and is refused there as an
    // empty component, for example "C:\A\".
    if (i < len && !(i + 1 == len && drive != IFS_DRIVE_UNC))
    {
        // Every separator must be followed by a non-empty component; only the root keeps a
        // trailing separator ("C:\").
        while (i < len)
        {
            size_t j = i + 1;
            while (j < len && !IsSeparator(s[j]))
            {
                j++;
            }
            // For "C:\A\B.TXT" the first round has i = 2 and j = 4, giving {3, 1}; the second has
            // i = 4 and j = 10, giving {5, 5}.
            PathSpan comp = {i + 1, j - i - 1};
            const WCHAR* text = s + comp.at;
            // The dot names are recognised before trimming, since removing trailing dots would
            // leave nothing of them and they would be refused as empty.
            bool dot = comp.len == 1 && text[0] == u'.';
            bool dotDot = comp.len == 2 && text[0] == u'.' && text[1] == u'.';
            // A name loses its trailing dots and spaces ("Report.txt." is Report.txt); a search
            // pattern keeps them, its trailing dot asking for names without an extension.
            if (!dot && !dotDot && !dosnames::HasWildcard(text, comp.len))
            {
                comp.len = dosnames::LengthWithoutTrailingDotsAndSpaces(text, comp.len);
            }
            // Catches doubled separators as well as names that trimming has emptied, such as one
            // made of spaces.
            if (comp.len == 0)
            {
                return false;
            }
            for (size_t k = 0; k < comp.len; k++)
            {
                if (BadPathChar(text[k]))
                {
                    return false;
                }
            }
            if (dotDot)
            {
                if (count != 0)
                {
                    // Dropping the last span is enough, because the next component overwrites it:
                    // "C:\A\..\B" stores A, drops it, then stores B in the same place.
                    count--; // ".." at the root stays at the root
                }
            }
            else if (!dot)
            {
                // Cannot run past the array: each component uses up at least two units of a path
                // of at most 259, and MAX_COMPONENTS is 259 / 2 + 1 = 130.
                spans[count++] = comp;
            }
            i = j;
        }
    }
    // One component that is not a short name makes the whole path long. It is judged after "." and
    // ".." are resolved, so a long folder that ".." takes back out doesn't count.
    bool longName = false;
    for (size_t k = 0; k < count && !longName; k++)
    {
        // Wildcards count as name characters: "*.TXT" is an 8.3 pattern.
        longName = !dosnames::IsShortNameSpan(s + spans[k].at, spans[k].len, true);
    }
    if (pUpper != nullptr)
    {
        BuildParsedPath(path, spans, count, drive, longName, true, pUpper);
    }
    if (pCased != nullptr)
    {
        BuildParsedPath(path, spans, count, drive, longName, false, pCased);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The hook chain

int IfsBottomOfChain(pIFSFunc pfnFSD, int fn, int drive, int resFlags, int codePage, pioreq pir)
{
    // Marked before the entry is looked at, so a function for which the FSD has no entry still
    // counts as answered by the FSD. The mark is null when no Call is in progress on this thread.
    if (t_mark != nullptr)
    {
        t_mark->reachedFsd = true;
    }
    if (pfnFSD == nullptr)
    {
        // Call reads its result from ir_error and ignores what the chain returns, so the error has
        // to be put in the request as well as returned.
        pir->ir_error = ERROR_INVALID_FUNCTION;
        return ERROR_INVALID_FUNCTION;
    }
    return pfnFSD(pir);
}

int IfsManager::Impl::Call(int function, int drive, int resFlags, pioreq pir, bool* pReachedFsd)
{
    // The mark lives on this stack frame and is linked to the one before it. A hook may make a
    // request of its own on the same thread while this one is down the chain; that inner Call sets
    // its own mark and restores this one, so its reaching the FSD is not credited to the outer
    // request.
    RequestMark mark;
    mark.outer = t_mark;
    t_mark = &mark;
    pIFSFileHookFunc pfnTop = m_top.load();
    // The top is read once, so a hook installed meanwhile is not seen by this request. The return
    // value is dropped: whoever answers must leave the result in ir_error.
    pfnTop(LocalFsd::Entry(function), function, drive, resFlags, BCS_WANSI, pir);
    t_mark = mark.outer;
    if (pReachedFsd != nullptr)
    {
        *pReachedFsd = mark.reachedFsd;
    }
    return pir->ir_error;
}

// Tries drives 1 to 26 and keeps the first volume found. Threads that get here together find the
// same handle and store the same value, so no lock is needed. When no drive has a volume, 0 is
// returned and nothing is kept, so the next call searches again.
DWORD IfsManager::Impl::FindAnyVolume() const
{
    for (int d = 1; d <= 26; d++)
    {
        if (DWORD rh = m_fsd.VolumeHandle(d))
        {
            m_dwAnyVolume.store(rh, std::memory_order_relaxed);
            return rh;
        }
    }
    return 0;
}

// Puts the hook on top and returns the address of its cell, through which the hook calls the next
// layer. With A installed and then B, the chain is B, A: B's cell holds A and A's cell holds the
// bottom. The cell belongs to the manager, which may rewrite it when the hook below is removed, so
// a hook should read it at each call and not keep a copy of its value.
ppIFSFileHookFunc IfsManager::InstallHook(pIFSFileHookFunc pfnHook)
{
    if (pfnHook == nullptr)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_impl->m_hookLock);
    m_impl->m_allNodes.emplace_back(new Impl::HookNode);
    Impl::HookNode* node = m_impl->m_allNodes.back().get();
    node->fn = pfnHook;
    node->below = m_impl->m_top.load();
    m_impl->m_chain.insert(m_impl->m_chain.begin(), node);
    // The cell is filled before the hook becomes reachable.
    m_impl->m_top.store(pfnHook);
    return &node->below;
}

// Unlinks the topmost node with this function; one installed twice needs two removals. The node
// above (or m_top) takes over the removed node's cell value, while the removed cell itself is left
// as it is for requests still inside that hook. Returns -1 when the function is not in the chain.
int IfsManager::RemoveHook(pIFSFileHookFunc pfnHook)
{
    std::lock_guard<std::mutex> guard(m_impl->m_hookLock);
    auto& chain = m_impl->m_chain;
    for (size_t i = 0; i < chain.size(); i++)
    {
        if (chain[i]->fn != pfnHook)
        {
            continue;
        }
        if (i == 0)
        {
            m_impl->m_top.store(chain[i]->below);
        }
        else
        {
            chain[i - 1]->below = chain[i]->below;
        }
        chain.erase(chain.begin() + (long) i);
        // The node is taken out of m_chain but stays owned by m_allNodes.
        return 0;
    }
    return -1;
}

// Sends a request the caller has filled in. Just a zero ir_rh is completed, with the drive's
// volume; the process id and the paths are left as given.
int IfsManager::Submit(int function, int drive, int resFlags, pioreq pir)
{
    if (pir == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (pir->ir_rh == 0)
    {
        pir->ir_rh = m_impl->m_fsd.VolumeHandle(drive);
    }
    return m_impl->Call(function, drive, resFlags, pir, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Construction and inspection

IfsManager::IfsManager(const std::map<char, std::string>& drives) : m_impl(new Impl(drives))
{
    // The chain is never empty: with no hook installed the top is the bottom itself, which lets
    // Call use m_top without a null check.
    m_impl->m_top.store(IfsBottomOfChain);
    MACHINE_ATOMIC_WORD(m_impl->m_nFaults);
    MACHINE_ATOMIC_WORD(m_impl->m_dwAnyVolume);
}

IfsManager::~IfsManager() = default;

LocalFsd& IfsManager::Fsd()
{
    return m_impl->m_fsd;
}

unsigned IfsManager::OpenFileCount() const
{
    return m_impl->m_fsd.OpenFileCount();
}

// Leaves out numbers that are merely reserved by an Open still down the chain.
unsigned IfsManager::SftCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
    unsigned n = 0;
    for (const auto& kv : m_impl->m_sft)
    {
        n += kv.second.opening ? 0 : 1;
    }
    return n;
}

unsigned IfsManager::FindCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
    return (unsigned) m_impl->m_finds.size();
}

// Copies the entry under the lock, so the caller gets one consistent state that later calls don't
// change. A number whose open has not returned yet is reported as not open. pInfo must not be
// null.
bool IfsManager::QuerySft(WORD sfn, SftInfo* pInfo) const
{
    std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
    auto it = m_impl->m_sft.find(sfn);
    if (it == m_impl->m_sft.end() || it->second.opening)
    {
        return false;
    }
    pInfo->fh = it->second.fh;
    pInfo->position = it->second.pos;
    pInfo->drive = it->second.drive;
    pInfo->answeredByFsd = it->second.answeredByFsd;
    pInfo->path = it->second.path;
    return true;
}

DWORD IfsManager::VolumeHandle(int drive) const
{
    return m_impl->m_fsd.VolumeHandle(drive);
}

// ---------------------------------------------------------------------------------------------
// Ring-3 calls

namespace
{

// A path made ready for a request: both parsed forms and the case record.
// A request's path in both forms, and the case record that points into them.
struct PreparedPath
{
    ParsedPathBuffer upper;
    ParsedPathBuffer cased;
    // Holds pointers into the buffers of this object (and of a rename's target), set by
    // StartPathRequest. Copying or moving the object after that would leave them pointing at the
    // old buffers.
    IFS_CASE_PATHS cp;
};

// Turns a path into both parsed forms or an error code. ParsePaths can merely say no, so null and
// overlong paths are told apart here first to get their own errors.
int PreparePath(const IfsManager& mgr, PCWSTR path, PreparedPath* pOut)
{
    if (path == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (Length16(path) > MAX_FULL_PATH)
    {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (!IfsManager::ParsePaths(path, &pOut->upper, &pOut->cased))
    {
        return ERROR_INVALID_NAME;
    }
    // A zero handle means the drive does not exist. UNC paths skip this test and go down the chain
    // even without a local volume, where a hook can answer them.
    if (pOut->upper.drive != IFS_DRIVE_UNC && mgr.VolumeHandle(pOut->upper.drive) == 0)
    {
        return ERROR_PATH_NOT_FOUND;
    }
    // CON, NUL, COM1 and the others name the machine's devices in every folder of every drive:
    // no file system is asked for them. As a folder on the way the device is no folder; as the
    // item itself it is nothing a file request may open, create, rename or remove.
    const ParsedPath* pp = pOut->upper.Get();
    for (const PathElement* pe = IFSFirstElement(pp); pe < IFSEndElement(pp);
         pe = IFSNextElement(pe))
    {
        if (dosnames::IsReservedDeviceName(IFSElementText(pe), IFSElementUnits(pe)))
        {
            // "C:\CON\A" has an element after the device and gives ERROR_PATH_NOT_FOUND;
            // "C:\A\CON" ends with it and gives ERROR_ACCESS_DENIED.
            return IFSNextElement(pe) < IFSEndElement(pp) ? ERROR_PATH_NOT_FOUND
                                                          : ERROR_ACCESS_DENIED;
        }
    }
    return 0;
}

// Tells the layers below that the name is not a plain 8.3 one. It is combined with the attributes
// in ir_attr, except for a rename's target, whose flag goes in ir_pos.
DWORD LfnFlag(const ParsedPathBuffer& p)
{
    return p.longName ? FILE_FLAG_IS_LFN : 0;
}

} // namespace

// Zeroed, with the process and the volume filled in.
static void InitRequest(ioreq* pir, DWORD rh)
{
    std::memset(pir, 0, sizeof(*pir));
    pir->ir_pid = CurrentPid();
    pir->ir_rh = rh;
}

// What every path-based request carries: InitRequest, the upper-cased parsed path, and the case
// record (with the target of a rename) in ir_aux3. pp must outlive the request.
static void StartPathRequest(PreparedPath& pp, ioreq* pir, DWORD rh,
                             PreparedPath* pTarget = nullptr)
{
    InitRequest(pir, rh);
    pp.cp = {pp.cased.Get(), pTarget ? pTarget->cased.Get() : nullptr};
    pir->ir_ppath = pp.upper.Get();
    pir->ir_aux3 = (DWORD) (uintptr_t) &pp.cp;
}

// Reserves a number, sends the open down the chain without the table lock, then fills in or drops
// the reserved entry. The number is chosen first because the request carries it in ir_sfn. The
// outputs are written on success alone, and either may be null.
int IfsManager::Open(PCWSTR path, BYTE mode, BYTE action, DWORD attributes, WORD* pSfn,
                     BYTE* pActionTaken)
{
    PreparedPath pp;
    int err = PreparePath(*this, path, &pp);
    if (err != 0)
    {
        return err;
    }
    // 0 is never handed out, so it can stand for "none found" after the search.
    WORD sfn = 0;
    {
        std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
        for (unsigned tries = 0; tries < 0xFFFF; tries++)
        {
            WORD candidate = m_impl->m_wNextSfn;
            // Numbers run from 1 to 0xFFFE and then start again at 1, so 0 and 0xFFFF are not
            // used. Going on from the last number, and not from the lowest free one, keeps a just
            // closed number from being reused at once.
            m_impl->m_wNextSfn = (WORD) (candidate == 0xFFFE ? 1 : candidate + 1);
            if (m_impl->m_sft.find(candidate) == m_impl->m_sft.end())
            {
                sfn = candidate;
                break;
            }
        }
        if (sfn == 0)
        {
            return ERROR_TOO_MANY_OPEN_FILES;
        }
        // A new entry has opening set, which makes OnHandle, QuerySft and CloseProcessFiles pass
        // it by, so nobody can use or close the number before its open has returned.
        m_impl->m_sft[sfn] = Impl::SftEntry(); // reserved until the open returns
    }
    int drive = pp.upper.drive;
    ioreq ir;
    StartPathRequest(pp, &ir, VolumeHandle(drive));
    ir.ir_flags = mode;
    ir.ir_options = action;
    ir.ir_attr = attributes | LfnFlag(pp.upper);
    ir.ir_sfn = sfn;
    bool byFsd = false;
    err = m_impl->Call(IFSFN_OPEN, drive, IFS_RESFLAG_LOCAL, &ir, &byFsd);
    // Taken again only after the call. The reserved entry is still there, since Close cannot take
    // an entry that is opening.
    std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
    if (err != 0)
    {
        m_impl->m_sft.erase(sfn);
        return err;
    }
    Impl::SftEntry& e = m_impl->m_sft[sfn];
    e.fh = ir.ir_fh;
    // Both handles are read back from the request, not from VolumeHandle: a hook that answered may
    // have put its own there, and later requests on this number must carry what the answering
    // layer chose.
    e.rh = ir.ir_rh;
    e.pos = 0;
    e.drive = drive;
    e.answeredByFsd = byFsd;
    e.opening = false;
    e.path = path;
    e.pid = ir.ir_pid;
    if (pSfn != nullptr)
    {
        *pSfn = sfn;
    }
    // ir_options works both ways: it takes the wanted action down and brings back the action
    // taken.
    if (pActionTaken != nullptr)
    {
        *pActionTaken = (BYTE) ir.ir_options;
    }
    return 0;
}

// A handle-based request on an SFN: the ioreq with the answering layer's handle, the drive it
// goes to and the SFN's position when it was taken.
struct SFN_REQUEST
{
    ioreq ir;
    // Also tells whether ir was filled in, and tells an ERROR_INVALID_HANDLE from the table apart
    // from one that came up the chain.
    BOOL bTaken = FALSE; // the SFN was open
    int nDrive = 0;
    DWORD dwPos = 0;
};

static int NoFields(ioreq&, DWORD)
{
    return 0;
}

// Takes the SFN's request (ERROR_INVALID_HANDLE when the SFN is not open), lets fill set the
// function's own fields (or refuse with an error), and sends it down the chain to whoever
// answered the open.
template <class TFill>
static int OnHandle(IfsManager::Impl& impl, WORD sfn, int function, SFN_REQUEST* pRequest,
                    TFill fill)
{
    {
        // The entry is copied under the lock and the lock is released before fill and Call, so the
        // request doesn't depend on the entry staying in the table.
        std::lock_guard<std::mutex> guard(impl.m_tableLock);
        auto it = impl.m_sft.find(sfn);
        if (it == impl.m_sft.end() || it->second.opening)
        {
            return ERROR_INVALID_HANDLE;
        }
        InitRequest(&pRequest->ir, it->second.rh);
        pRequest->ir.ir_fh = it->second.fh;
        pRequest->ir.ir_sfn = sfn;
        pRequest->bTaken = TRUE;
        pRequest->nDrive = it->second.drive;
        pRequest->dwPos = it->second.pos;
    }
    // A refusal here means nothing goes down the chain, though bTaken is already set.
    int err = fill(pRequest->ir, pRequest->dwPos);
    if (err != 0)
    {
        return err;
    }
    return impl.Call(function, pRequest->nDrive, IFS_RESFLAG_LOCAL, &pRequest->ir, nullptr);
}

// The SFN's new position, unless it was closed meanwhile.
static void SetPosition(IfsManager::Impl& impl, WORD sfn, DWORD dwPos)
{
    // The entry is looked up afresh because the lock was not held during the request; with
    // operator[] a closed number would come back as an empty entry.
    std::lock_guard<std::mutex> guard(impl.m_tableLock);
    auto it = impl.m_sft.find(sfn);
    if (it != impl.m_sft.end())
    {
        it->second.pos = dwPos;
    }
}

// The entry is removed after the request, and on success or ERROR_INVALID_HANDLE alone. After any
// other error, such as one from a hook, the number stays open and can be closed again.
int IfsManager::Close(WORD sfn)
{
    SFN_REQUEST request;
    int err = OnHandle(*m_impl, sfn, IFSFN_CLOSE, &request, NoFields);
    // A handle its FSD no longer knows is gone from the table too.
    if (request.bTaken && (err == 0 || err == ERROR_INVALID_HANDLE))
    {
        std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
        m_impl->m_sft.erase(sfn);
    }
    return err;
}

// The common path of Read and Write. The position is kept in the table, not by the layer below, so
// each request carries it and the table is moved on by the amount transferred.
static int Transfer(IfsManager::Impl& impl, int function, WORD sfn, void* buffer, DWORD count,
                    DWORD* pTransferred)
{
    if (pTransferred != nullptr)
    {
        *pTransferred = 0;
    }
    SFN_REQUEST request;
    int err = OnHandle(impl, sfn, function, &request,
                       [&](ioreq& ir, DWORD dwPos)
                       {
                           ir.ir_pos = dwPos;
                           ir.ir_length = count;
                           ir.ir_data = buffer;
                           return 0;
                       });
    // Without a taken entry the request was not filled in, so ir_length must not be read.
    if (!request.bTaken)
    {
        return err;
    }
    // ir_length comes back as the amount done and is capped at what was asked, so neither the
    // position nor the caller's count runs past the buffer. With position 100, count 50 and 20
    // bytes done, the new position is 120. An error counts as 0 and leaves the position alone.
    DWORD done = request.ir.ir_length > count ? count : request.ir.ir_length;
    if (err != 0)
    {
        done = 0;
    }
    if (done != 0)
    {
        SetPosition(impl, sfn, request.dwPos + done);
    }
    if (pTransferred != nullptr)
    {
        *pTransferred = done;
    }
    return err;
}

int IfsManager::Read(WORD sfn, void* buffer, DWORD count, DWORD* pTransferred)
{
    return Transfer(*m_impl, IFSFN_READ, sfn, buffer, count, pTransferred);
}

int IfsManager::Write(WORD sfn, const void* buffer, DWORD count, DWORD* pTransferred)
{
    return Transfer(*m_impl, IFSFN_WRITE, sfn, const_cast<void*>(buffer), count, pTransferred);
}

// Asks the layer that answered the open to work out the position, then stores what it returned in
// ir_pos. On an error the stored position is unchanged.
int IfsManager::Seek(WORD sfn, LONG offset, int origin, DWORD* pNewPosition)
{
    SFN_REQUEST request;
    int err = OnHandle(
        *m_impl, sfn, IFSFN_SEEK, &request,
        [&](ioreq& ir, DWORD dwPos)
        {
            if (origin == FILE_CURRENT)
            {
                // The position is known here and not below, so a relative seek is sent as one from
                // the beginning: position 100 and offset -30 become 70, and offset -101 is
                // refused. The sum is made in 64 bits because 32 bits could wrap and hide a
                // negative or too large result.
                long long abs = (long long) dwPos + offset;
                if (abs < 0)
                {
                    // The casts give every return of the lambda the type int, which its deduced
                    // return type requires.
                    return (int) ERROR_NEGATIVE_SEEK;
                }
                if (abs > 0x7FFFFFFFll)
                {
                    return (int)
                        ERROR_INVALID_PARAMETER; // past what a signed begin-relative offset can say
                }
                ir.ir_flags = FILE_BEGIN;
                ir.ir_pos = (DWORD) abs;
            }
            else if (origin == FILE_BEGIN || origin == FILE_END)
            {
                ir.ir_flags = (BYTE) origin;
                ir.ir_pos = (DWORD) offset;
            }
            else
            {
                return (int) ERROR_INVALID_PARAMETER;
            }
            return 0;
        });
    if (err != 0)
    {
        return err;
    }
    SetPosition(*m_impl, sfn, request.ir.ir_pos);
    if (pNewPosition != nullptr)
    {
        *pNewPosition = request.ir.ir_pos;
    }
    return 0;
}

// Finds the size by a seek to offset 0 from the end. SetPosition is not called, so the caller's
// position in the file stays where it was.
int IfsManager::GetSize(WORD sfn, DWORD* pSize)
{
    SFN_REQUEST request;
    int err = OnHandle(*m_impl, sfn, IFSFN_SEEK, &request,
                       [](ioreq& ir, DWORD)
                       {
                           ir.ir_flags = FILE_END;
                           ir.ir_pos = 0;
                           return 0;
                       });
    if (err == 0 && pSize != nullptr)
    {
        *pSize = request.ir.ir_pos;
    }
    return err;
}

int IfsManager::Commit(WORD sfn)
{
    SFN_REQUEST request;
    return OnHandle(*m_impl, sfn, IFSFN_COMMIT, &request, NoFields);
}

int IfsManager::Lock(WORD sfn, DWORD offset, DWORD length, bool unlock)
{
    SFN_REQUEST request;
    return OnHandle(*m_impl, sfn, IFSFN_FILELOCKS, &request,
                    [&](ioreq& ir, DWORD)
                    {
                        ir.ir_flags = unlock ? UNLOCK_REGION : LOCK_REGION;
                        ir.ir_pos = offset;
                        ir.ir_aux2 = length;
                        return 0;
                    });
}

// Odd subfunctions set a time and even ones get it. The same pointer serves both ways, is needed
// for both, and is written to after a successful get alone.
int IfsManager::FileTimes(WORD sfn, BYTE subfunction, DWORD* pDosDateTime)
{
    if (pDosDateTime == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    bool set = (subfunction & 1) != 0;
    SFN_REQUEST request;
    int err = OnHandle(*m_impl, sfn, IFSFN_FILETIMES, &request,
                       [&](ioreq& ir, DWORD)
                       {
                           ir.ir_flags = subfunction;
                           ir.ir_aux2 = set ? *pDosDateTime : 0;
                           return 0;
                       });
    if (err == 0 && !set)
    {
        *pDosDateTime = request.ir.ir_aux2;
    }
    return err;
}

int IfsManager::GetAttributes(PCWSTR path, DWORD* pAttributes)
{
    return GetAttributes(path, pAttributes, nullptr);
}

int IfsManager::GetAttributes(PCWSTR path, DWORD* pAttributes, DWORD* pSize)
{
    PreparedPath pp;
    int err = PreparePath(*this, path, &pp);
    if (err != 0)
    {
        return err;
    }
    // On success the reply is in the request itself: ir_attr holds the attributes, in place of the
    // flag sent down, and ir_pos the size. Either output may be null.
    ioreq ir;
    StartPathRequest(pp, &ir, VolumeHandle(pp.upper.drive));
    ir.ir_flags = GET_ATTRIBUTES;
    ir.ir_attr = LfnFlag(pp.upper);
    err = m_impl->Call(IFSFN_FILEATTRIB, pp.upper.drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
    if (err == 0)
    {
        if (pAttributes != nullptr)
        {
            *pAttributes = ir.ir_attr;
        }
        if (pSize != nullptr)
        {
            *pSize = ir.ir_pos;
        }
    }
    return err;
}

int IfsManager::SetAttributes(PCWSTR path, DWORD attributes)
{
    PreparedPath pp;
    int err = PreparePath(*this, path, &pp);
    if (err != 0)
    {
        return err;
    }
    ioreq ir;
    StartPathRequest(pp, &ir, VolumeHandle(pp.upper.drive));
    ir.ir_flags = SET_ATTRIBUTES;
    ir.ir_attr = attributes | LfnFlag(pp.upper);
    ir.ir_pos = 0;
    return m_impl->Call(IFSFN_FILEATTRIB, pp.upper.drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
}

// Starts a search and gives out a handle for it once the chain has succeeded, so unlike Open there
// is no reserved entry to undo. The first match is written straight into pData by the layer that
// answers.
int IfsManager::FindOpen(PCWSTR pattern, DWORD attributeMask, WIN32_FIND_DATAW* pData,
                         DWORD* pFindHandle)
{
    if (pData == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    PreparedPath pp;
    int err = PreparePath(*this, pattern, &pp);
    if (err != 0)
    {
        return err;
    }
    ioreq ir;
    StartPathRequest(pp, &ir, VolumeHandle(pp.upper.drive));
    ir.ir_attr = attributeMask | LfnFlag(pp.upper);
    ir.ir_data = pData;
    err = m_impl->Call(IFSFN_FINDOPEN, pp.upper.drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
    if (err != 0)
    {
        return err;
    }
    std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
    DWORD id = m_impl->m_dwNextFind++;
    // When the counter wraps after 0xFFFFFFFF it goes on at 1, so 0 is never a find handle.
    if (m_impl->m_dwNextFind == 0)
    {
        m_impl->m_dwNextFind = 1;
    }
    Impl::FindEntry& e = m_impl->m_finds[id];
    e.fh = ir.ir_fh;
    e.rh = ir.ir_rh;
    e.drive = pp.upper.drive;
    e.pid = ir.ir_pid;
    if (pFindHandle != nullptr)
    {
        *pFindHandle = id;
    }
    return 0;
}

// Builds the request for an existing search, false when the handle is unknown. Lookup and removal
// happen under one lock, so of two threads closing the same handle just one gets the request.
static bool FindRequest(IfsManager::Impl& impl, DWORD id, ioreq* pir, int* pDrive, bool erase)
{
    std::lock_guard<std::mutex> guard(impl.m_tableLock);
    auto it = impl.m_finds.find(id);
    if (it == impl.m_finds.end())
    {
        return false;
    }
    InitRequest(pir, it->second.rh);
    pir->ir_fh = it->second.fh;
    *pDrive = it->second.drive;
    if (erase)
    {
        impl.m_finds.erase(it);
    }
    return true;
}

int IfsManager::FindNext(DWORD findHandle, WIN32_FIND_DATAW* pData)
{
    if (pData == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    ioreq ir;
    int drive = 0;
    if (!FindRequest(*m_impl, findHandle, &ir, &drive, false))
    {
        return ERROR_INVALID_HANDLE;
    }
    ir.ir_data = pData;
    return m_impl->Call(IFSFN_FINDNEXT, drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
}

// The handle is removed before the request is sent and is gone whatever the chain answers, unlike
// Close, which keeps its entry on most errors.
int IfsManager::FindClose(DWORD findHandle)
{
    ioreq ir;
    int drive = 0;
    if (!FindRequest(*m_impl, findHandle, &ir, &drive, true))
    {
        return ERROR_INVALID_HANDLE;
    }
    return m_impl->Call(IFSFN_FINDCLOSE, drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
}

// Closes the files and searches a process left open. Files go first, then searches, and errors are
// ignored so that one failure doesn't keep the rest open. Opens still down the chain are passed
// by.
void IfsManager::CloseProcessFiles(DWORD pid)
{
    // The numbers are collected first because Close and FindClose take the table lock themselves,
    // which is not recursive, and erase from the maps being walked. One closed by another thread
    // in between just gives ERROR_INVALID_HANDLE.
    std::vector<WORD> sfns;
    std::vector<DWORD> finds;
    {
        std::lock_guard<std::mutex> guard(m_impl->m_tableLock);
        for (const auto& entry : m_impl->m_sft)
        {
            if (entry.second.pid == pid && !entry.second.opening)
            {
                sfns.push_back(entry.first);
            }
        }
        for (const auto& entry : m_impl->m_finds)
        {
            if (entry.second.pid == pid)
            {
                finds.push_back(entry.first);
            }
        }
    }
    for (WORD sfn : sfns)
    {
        Close(sfn);
    }
    for (DWORD id : finds)
    {
        FindClose(id);
    }
}

int IfsManager::Delete(PCWSTR path)
{
    PreparedPath pp;
    int err = PreparePath(*this, path, &pp);
    if (err != 0)
    {
        return err;
    }
    if (AnyWildcard(pp.upper.Get()))
    {
        return ERROR_INVALID_NAME;
    }
    ioreq ir;
    StartPathRequest(pp, &ir, VolumeHandle(pp.upper.drive));
    ir.ir_attr = FILE_ATTRIBUTE_NORMAL | LfnFlag(pp.upper);
    return m_impl->Call(IFSFN_DELETE, pp.upper.drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
}

int IfsManager::Rename(PCWSTR fromPath, PCWSTR toPath)
{
    PreparedPath from, to;
    ParsedPathBuffer a, b;
    // Compared before PreparePath, which would report a missing target drive as
    // ERROR_PATH_NOT_FOUND: "C:\A" to "Q:\A" gives ERROR_NOT_SAME_DEVICE even without a Q:. Null,
    // overlong or malformed paths fall through to PreparePath for their own errors.
    if (fromPath != nullptr && toPath != nullptr && Length16(fromPath) <= MAX_FULL_PATH &&
        Length16(toPath) <= MAX_FULL_PATH && ParsePath(fromPath, &a) && ParsePath(toPath, &b) &&
        a.drive != b.drive)
    {
        return ERROR_NOT_SAME_DEVICE; // whether or not the other drive exists
    }
    int err = PreparePath(*this, fromPath, &from);
    if (err == 0)
    {
        err = PreparePath(*this, toPath, &to);
    }
    if (err != 0)
    {
        return err;
    }
    if (from.upper.drive != to.upper.drive)
    {
        return ERROR_NOT_SAME_DEVICE;
    }
    if (AnyWildcard(from.upper.Get()) || AnyWildcard(to.upper.Get()))
    {
        return ERROR_INVALID_NAME;
    }
    DWORD attrs = 0;
    // Goes down the chain as a request of its own, so hooks see it before the rename. It makes a
    // missing source fail here and tells whether the item is a folder, which the rename request
    // has to say.
    err = GetAttributes(fromPath, &attrs, nullptr);
    if (err != 0)
    {
        return err;
    }
    ioreq ir;
    StartPathRequest(from, &ir, VolumeHandle(from.upper.drive), &to);
    ir.ir_attr = (attrs & FILE_ATTRIBUTE_DIRECTORY) | LfnFlag(from.upper);
    // ir_attr describes the source, so the target's long-name flag travels in ir_pos and its
    // upper-cased path in ir_aux1; its spelling as typed is in the case record.
    ir.ir_pos = LfnFlag(to.upper);
    ir.ir_aux1 = to.upper.Get();
    return m_impl->Call(IFSFN_RENAME, from.upper.drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
}

int IfsManager::Dir(BYTE subfunction, PCWSTR path, WCHAR* pResult)
{
    // The two queries write a path to pResult and can't do without it. For the other subfunctions
    // it is not used, and ir_aux1 is sent as null even if the caller passed a buffer.
    if ((subfunction == QUERY83_DIR || subfunction == QUERYLONG_DIR) && pResult == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    PreparedPath pp;
    int err = PreparePath(*this, path, &pp);
    if (err != 0)
    {
        return err;
    }
    ioreq ir;
    StartPathRequest(pp, &ir, VolumeHandle(pp.upper.drive));
    ir.ir_flags = subfunction;
    ir.ir_attr = FILE_ATTRIBUTE_DIRECTORY | LfnFlag(pp.upper);
    ir.ir_aux1 = (subfunction == QUERY83_DIR || subfunction == QUERYLONG_DIR) ? pResult : nullptr;
    return m_impl->Call(IFSFN_DIR, pp.upper.drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
}

// The four outputs must not be null; they are written on success alone, from fields that carry
// other things in other requests.
int IfsManager::GetDiskInfo(int drive, DWORD* pSectorsPerCluster, DWORD* pBytesPerSector,
                            DWORD* pFreeClusters, DWORD* pTotalClusters)
{
    if (VolumeHandle(drive) == 0)
    {
        return ERROR_INVALID_DRIVE;
    }
    ioreq ir;
    InitRequest(&ir, VolumeHandle(drive));
    int err = m_impl->Call(IFSFN_GETDISKINFO, drive, IFS_RESFLAG_LOCAL, &ir, nullptr);
    if (err == 0)
    {
        *pSectorsPerCluster = ir.ir_options;
        *pBytesPerSector = ir.ir_length;
        *pFreeClusters = ir.ir_aux2;
        *pTotalClusters = ir.ir_pos;
    }
    return err;
}

} // namespace machine
