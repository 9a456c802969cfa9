// The local FSD's volumes and entry table: construction over the drive map, the volume handles
// requests carry back, the IFS function entries, the errno-to-DOS mapping and the prologue of a
// path request. The requests themselves live in one file per kind (LocalFsd*.cpp).
#include "LocalFsdImpl.h"

#include "ifsmgr.h"

#include <cerrno>

namespace machine
{

namespace fsd
{

namespace
{

// Each slot holds a plain pointer to a live instance, and its index is part of the volume handles,
// which is how ImplOf gets from a bare DWORD back to the instance. The constructor claims a slot
// and the destructor empties it; neither passes on ownership.
std::atomic<LocalFsd::Impl*> g_slots[MAX_INSTANCES];

// The case paths of ir_aux3, when they fit the parsed path.
bool CaseElements(pioreq pir, bool target, const std::vector<std::u16string>& upper,
                  std::vector<std::u16string>* pOut)
{
    if (pir->ir_aux3 == 0)
    {
        return false;
    }
    const IFS_CASE_PATHS* cp = reinterpret_cast<const IFS_CASE_PATHS*>(pir->ir_aux3);
    const ParsedPath* pp = target ? cp->cp_target : cp->cp_source;
    if (pp == nullptr || !Elements(pp, pOut) || pOut->size() != upper.size())
    {
        return false;
    }
    // The case path must be the same name as the parsed path: "Read.txt" passes for "READ.TXT",
    // while "Read.tx" fails on its length. After a failure pOut may still hold elements, so
    // callers must go by the result.
    for (size_t i = 0; i < upper.size(); i++)
    {
        const std::u16string& spelled = (*pOut)[i];
        if (spelled.size() != upper[i].size())
        {
            return false;
        }
        for (size_t k = 0; k < spelled.size(); k++)
        {
            if (dosnames::UpperChar(spelled[k]) != upper[i][k])
            {
                return false;
            }
        }
    }
    return true;
}

int Flush(pioreq pir)
{
    return Done(pir, 0);
}

int Unsupported(pioreq pir)
{
    return Done(pir, ERROR_INVALID_FUNCTION);
}

} // namespace

// ENOENT has no fixed answer: the caller chooses it through missing, because only the caller knows
// whether a file or a path was looked for. An errno without a case becomes ERROR_ACCESS_DENIED.
int ErrnoToDos(int err, int missing)
{
    switch (err)
    {
    case ENOENT:
        return missing;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_WRITE_FAULT;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    default:
        return ERROR_ACCESS_DENIED; // EACCES, EPERM, EISDIR, EINVAL, EBUSY ...
    }
}

// Undoes the packing of VolumeHandle. The tag, an occupied slot and a present drive are all
// required, and *ppVolume is written only on success. It takes no lock.
LocalFsd::Impl* ImplOf(DWORD rh, const Volume** ppVolume)
{
    if ((rh & VOLUME_TAG_MASK) != VOLUME_TAG)
    {
        return nullptr;
    }
    unsigned slot = (rh >> VOLUME_SLOT_SHIFT) & VOLUME_SLOT_MASK;
    unsigned drive = rh & VOLUME_DRIVE_MASK;
    LocalFsd::Impl* impl = g_slots[slot].load();
    if (impl == nullptr || drive == 0 || drive >= (unsigned) MAX_DRIVES ||
        !impl->m_aVolumes[drive].present)
    {
        return nullptr;
    }
    if (ppVolume != nullptr)
    {
        *ppVolume = &impl->m_aVolumes[drive];
    }
    return impl;
}

// A handle that names no present volume falls back on the first occupied slot, so with one
// instance alive the lookup succeeds whatever rh holds.
LocalFsd::Impl* ImplForHandle(DWORD rh)
{
    LocalFsd::Impl* impl = ImplOf(rh, nullptr);
    if (impl != nullptr)
    {
        return impl;
    }
    for (auto& s : g_slots)
    {
        if ((impl = s.load()) != nullptr)
        {
            return impl;
        }
    }
    return nullptr;
}

// The lock moves into the caller's guard and stays held after the return, until that guard goes.
// With no instance the guard is left as it was.
LocalFsd::Impl* LockedImplForHandle(pioreq pir, std::unique_lock<std::mutex>* pGuard)
{
    LocalFsd::Impl* impl = ImplForHandle(pir->ir_rh);
    if (impl != nullptr)
    {
        *pGuard = std::unique_lock<std::mutex>(impl->m_lock);
    }
    return impl;
}

// A null result has two causes: no instance, or an ir_fh that File does not know. *ppImpl tells
// them apart, and in the second case the lock is held all the same.
std::shared_ptr<OpenFile> LockedFileOfRequest(pioreq pir, std::unique_lock<std::mutex>* pGuard,
                                              LocalFsd::Impl** ppImpl)
{
    LocalFsd::Impl* impl = LockedImplForHandle(pir, pGuard);
    if (ppImpl != nullptr)
    {
        *ppImpl = impl;
    }
    return impl != nullptr ? impl->File(pir->ir_fh) : nullptr;
}

// Runs before any lock is taken. A case path that does not fit is no error; haveCase just stays
// false and Resolve works without the spelling.
int PathRequest::Parse(pioreq pir, const ParsedPath* pp, bool target)
{
    impl = ImplOf(pir->ir_rh, &volume);
    if (impl == nullptr)
    {
        return pir->ir_rh == 0 ? ERROR_BAD_NETPATH : ERROR_INVALID_DRIVE;
    }
    if (!Elements(pp, &elems))
    {
        return ERROR_INVALID_NAME;
    }
    haveCase = CaseElements(pir, target, elems, &caseElems);
    return 0;
}

// Resolves the first count elements, which must not exceed elems.size(). With three elements, a
// count of 2 gives the folder that holds the last one. The case elements are cut to the same
// length so that both lists stay in step.
int PathRequest::Resolve(size_t count, Resolved* pOut) const
{
    if (count == elems.size())
    {
        return impl->Resolve(*volume, elems, haveCase ? &caseElems : nullptr, pOut);
    }
    std::vector<std::u16string> part(elems.begin(), elems.begin() + count);
    std::vector<std::u16string> partCase;
    if (haveCase)
    {
        partCase.assign(caseElems.begin(), caseElems.begin() + count);
    }
    return impl->Resolve(*volume, part, haveCase ? &partCase : nullptr, pOut);
}

} // namespace fsd

using namespace fsd;

DWORD LocalFsd::Impl::NewId()
{
    DWORD id = m_dwNextId++;
    // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so the wrap does not hand out
    // 0 as an id.
    if (m_dwNextId == 0)
    {
        m_dwNextId = 1;
    }
    return id;
}

LocalFsd::LocalFsd(const std::map<char, std::string>& drives) : m_impl(new Impl)
{
    for (const auto& kv : drives)
    {
        char letter = kv.first;
        if (letter >= 'a' && letter <= 'z')
        {
            letter = (char) (letter - 'a' + 'A');
        }
        if (letter < 'A' || letter > 'Z')
        {
            continue;
        }
        // Volumes are indexed by drive number, 1 for A, so 'c' and 'C' both land at 3 and index 0
        // stays unused.
        Volume& v = m_impl->m_aVolumes[letter - 'A' + 1];
        v.present = true;
        v.root = kv.second;
        // Trailing slashes go, but a root of "/" alone is kept, since emptying it would lose the
        // folder.
        while (v.root.size() > 1 && v.root.back() == '/')
        {
            v.root.pop_back();
        }
    }
    // The volumes must be complete before the instance enters a slot, because ImplOf reads them
    // without m_lock.
    for (int i = 0; i < MAX_INSTANCES; i++)
    {
        // Reset on each pass: a failed exchange writes the slot's current pointer into expected.
        Impl* expected = nullptr;
        if (g_slots[i].compare_exchange_strong(expected, m_impl.get()))
        {
            m_impl->m_nSlot = i;
            break;
        }
    }
}

LocalFsd::~LocalFsd()
{
    if (m_impl->m_nSlot >= 0)
    {
        // The Impl is freed only after this body, so the slot is empty before the pointer goes
        // stale. Requests on this instance must have ended by now.
        g_slots[m_impl->m_nSlot].store(nullptr);
    }
}

pIFSFunc LocalFsd::Entry(int function)
{
    switch (function)
    {
    case IFSFN_READ:
        return fsd::Read;
    case IFSFN_WRITE:
        return fsd::Write;
    case IFSFN_FINDNEXT:
        return fsd::FindNext;
    case IFSFN_SEEK:
        return fsd::Seek;
    case IFSFN_CLOSE:
        return fsd::Close;
    case IFSFN_COMMIT:
        return fsd::Commit;
    case IFSFN_FILELOCKS:
        return fsd::FileLocks;
    case IFSFN_FILETIMES:
        return fsd::FileTimes;
    case IFSFN_FINDCLOSE:
        return fsd::FindClose;
    case IFSFN_DELETE:
        return fsd::Delete;
    case IFSFN_DIR:
        return fsd::Dir;
    case IFSFN_FILEATTRIB:
        return fsd::FileAttrib;
    case IFSFN_FLUSH:
        return Flush;
    case IFSFN_OPEN:
        return fsd::Open;
    case IFSFN_RENAME:
        return fsd::Rename;
    case IFSFN_FINDOPEN:
        return fsd::FindOpen;
    case IFSFN_GETDISKINFO:
        return fsd::GetDiskInfo;
    // Numbers without a case get a real function too, so callers can call the result without a
    // null check.
    default:
        return Unsupported;
    }
}

DWORD LocalFsd::VolumeHandle(int drive) const
{
    if (m_impl->m_nSlot < 0 || drive <= 0 || drive >= MAX_DRIVES ||
        !m_impl->m_aVolumes[drive].present)
    {
        return 0;
    }
    // Drive C in slot 2 gives the tag, 2 shifted by VOLUME_SLOT_SHIFT, and 3 in the drive bits.
    return VOLUME_TAG | ((DWORD) m_impl->m_nSlot << VOLUME_SLOT_SHIFT) | (DWORD) drive;
}

std::string LocalFsd::HostFolder(int drive) const
{
    if (drive <= 0 || drive >= MAX_DRIVES || !m_impl->m_aVolumes[drive].present)
    {
        return std::string();
    }
    return m_impl->m_aVolumes[drive].root;
}

unsigned LocalFsd::OpenFileCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->m_lock);
    return (unsigned) m_impl->m_files.size();
}

void LocalFsd::UseHostXattrs(bool use)
{
    std::lock_guard<std::mutex> guard(m_impl->m_lock);
    // Bits already stored are not moved between xattrs and memory. LoadBits and StoreBits clear
    // the flag themselves when the host reports no xattr support.
    m_impl->m_bXattrs = use;
}

unsigned LocalFsd::OpenFindCount() const
{
    std::lock_guard<std::mutex> guard(m_impl->m_lock);
    return (unsigned) m_impl->m_finds.size();
}

} // namespace machine
