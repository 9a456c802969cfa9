// Open files: open and create as CreateFileW with the access and disposition of the open flags,
// read and write as a seek and then ReadFile or WriteFile on the open's handle, flush as the
// close of the machine's handle (see COpenFile), release, fsync as FlushFileBuffers.
#include "fuse/Bridge.h"

#include "fuse/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace bridge
{

namespace
{

// Files of the drive end below 2 GiB: the machine seeks with signed 32-bit offsets.
constexpr off_t MAX_FILE_SIZE = 0x7FFFFFFF;
// Linux programs share files freely; there are no deny modes to honour.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE;

DWORD AccessOf(int nFlags)
{
    switch (nFlags & O_ACCMODE)
    {
    case O_WRONLY:
        return GENERIC_WRITE;
    case O_RDWR:
        return GENERIC_READ | GENERIC_WRITE;
    default:
        return GENERIC_READ;
    }
}

COpenFile& FileOf(struct fuse_file_info* pfi)
{
    return *static_cast<FILE_OPEN*>(reinterpret_cast<KERNEL_OPEN*>(pfi->fh))->m_pFile;
}

// The errno of a refused CreateFileW. A served folder reports every refusal of an open as "open
// failed" (110); the item itself then tells a Linux program's reasons apart: a read-only file
// opened for writing, a name that exists for a create-new, a folder opened as a file.
int OpenErrno(const std::u16string& strPath, DWORD dwAccess, DWORD dwDisposition)
{
    DWORD dwError = GetLastError();
    if (dwError != ERROR_OPEN_FAILED)
    {
        return ErrnoFromWin32(dwError);
    }
    DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
    {
        return ErrnoFromWin32(dwError);
    }
    if (dwDisposition == CREATE_NEW)
    {
        return EEXIST;
    }
    if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
    {
        return EISDIR;
    }
    if ((dwAttributes & FILE_ATTRIBUTE_READONLY) &&
        ((dwAccess & GENERIC_WRITE) || dwDisposition == CREATE_ALWAYS ||
         dwDisposition == TRUNCATE_EXISTING))
    {
        return EACCES;
    }
    return ErrnoFromWin32(dwError);
}

// A read's buffer, on a page boundary: the kernel copies the reply into the pages of its cache, and
// a buffer that straddles pages has it map two of ours for each of its own (measured: a cold
// sequential read took a third longer so).
class CPageBuffer
{
public:
    CPageBuffer() = default;
    CPageBuffer(const CPageBuffer&) = delete;
    CPageBuffer& operator=(const CPageBuffer&) = delete;
    ~CPageBuffer() { std::free(m_p); }

    // Room for cb bytes, or null when there is no memory for it.
    char* Room(size_t cb)
    {
        if (cb > m_cb)
        {
            std::free(m_p);
            m_cb = (cb + PAGE - 1) & ~(PAGE - 1);
            m_p = static_cast<char*>(std::aligned_alloc(PAGE, m_cb));
            if (!m_p)
            {
                m_cb = 0;
            }
        }
        return m_p;
    }

private:
    static constexpr size_t PAGE = 4096;
    char* m_p = nullptr;
    size_t m_cb = 0;
};

} // namespace

int OpenExisting(const std::u16string& strPath, DWORD dwAccess, HANDLE* phFile)
{
    *phFile = CreateFileW(strPath.c_str(), dwAccess, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    return *phFile == INVALID_HANDLE_VALUE ? OpenErrno(strPath, dwAccess, OPEN_EXISTING) : 0;
}

std::shared_ptr<COpenFile> OpenFileOf(const struct fuse_file_info* pfi)
{
    const KERNEL_OPEN* pOpen = pfi ? reinterpret_cast<const KERNEL_OPEN*>(pfi->fh) : nullptr;
    if (!pOpen || pOpen->m_bFolder)
    {
        return nullptr;
    }
    return static_cast<const FILE_OPEN*>(pOpen)->m_pFile;
}

int CBridge::EnsureOpen(COpenFile& file)
{
    if (file.m_hFile != INVALID_HANDLE_VALUE)
    {
        return 0;
    }
    std::u16string strPath;
    int nError = m_nodes.PathOf(file.m_ino, &strPath);
    if (nError)
    {
        return nError;
    }
    file.m_dwPosition = 0;
    return OpenExisting(strPath, file.m_dwAccess, &file.m_hFile);
}

int CBridge::SeekTo(COpenFile& file, DWORD dwOffset)
{
    if (file.m_dwPosition == dwOffset)
    {
        return 0;
    }
    if (SetFilePointer(file.m_hFile, (LONG) dwOffset, nullptr, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
    {
        // Where the handle stands now is not known: the next request seeks again.
        file.m_dwPosition = INVALID_SET_FILE_POINTER;
        return LastErrno();
    }
    file.m_dwPosition = dwOffset;
    return 0;
}

int CBridge::CloseOpenFile(COpenFile& file)
{
    if (file.m_hFile == INVALID_HANDLE_VALUE)
    {
        return 0;
    }
    int nError = CloseHandle(file.m_hFile) ? 0 : LastErrno();
    file.m_hFile = INVALID_HANDLE_VALUE;
    if (file.m_bWritten)
    {
        // The close gave the item its final size and time on the machine (Quillbox takes them
        // into its store then); the kernel asks again. After a write it has already forgotten
        // them, unless a stat since gave them to it again: told only then, which spares the
        // notification's thread a wake-up (and the kernel its work) at nearly every close.
        file.m_bWritten = false;
        if (file.m_qwWrittenAt != AttributesGiven())
        {
            m_invalidator.Attributes(file.m_ino);
        }
        for (const auto& sibling : m_nodes.Siblings(file.m_ino))
        {
            m_invalidator.Contents(sibling.first);
        }
    }
    return nError;
}

int StateOfHandle(HANDLE hFile, ITEM_STATE* pState)
{
    DWORD dwSize = GetFileSize(hFile, nullptr);
    FILETIME ftAccess, ftWrite;
    if ((dwSize == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) ||
        !GetFileTime(hFile, nullptr, &ftAccess, &ftWrite))
    {
        return LastErrno();
    }
    pState->qwSize = dwSize;
    pState->ftLastAccessTime[0] = ftAccess.dwLowDateTime;
    pState->ftLastAccessTime[1] = ftAccess.dwHighDateTime;
    pState->ftLastWriteTime[0] = ftWrite.dwLowDateTime;
    pState->ftLastWriteTime[1] = ftWrite.dwHighDateTime;
    return 0;
}

int CBridge::StatOpenFile(COpenFile& file, struct stat* pStat)
{
    std::lock_guard<std::mutex> guard(file.m_lock);
    // Only an open that wrote the file knows more than the folder does (the size so far); any
    // other asks the folder, so that every look at an unchanged file gives the same times: the
    // handle's are the file system's DOS times, two seconds coarse, the folder's exact.
    if (file.m_hFile == INVALID_HANDLE_VALUE || !file.m_bWritten)
    {
        return ENOENT;
    }
    ITEM_STATE state;
    if (!m_nodes.Attributes(file.m_ino, &state.dwAttributes))
    {
        return ENOENT;
    }
    int nError = StateOfHandle(file.m_hFile, &state);
    if (!nError)
    {
        FillStat(state, file.m_ino, pStat);
    }
    return nError;
}

void CBridge::CloseAll()
{
    for (const auto& pFile : m_nodes.AllFiles())
    {
        std::lock_guard<std::mutex> guard(pFile->m_lock);
        CloseOpenFile(*pFile);
    }
}

void CBridge::Open(fuse_req_t req, INODE ino, struct fuse_file_info* pfi)
{
    std::u16string strPath;
    int nError = m_nodes.PathOf(ino, &strPath);
    std::shared_ptr<COpenFile> pFile;
    if (!nError)
    {
        pFile = std::make_shared<COpenFile>(ino, AccessOf(pfi->flags));
        DWORD dwDisposition = (pfi->flags & O_TRUNC) ? TRUNCATE_EXISTING : OPEN_EXISTING;
        pFile->m_hFile = CreateFileW(strPath.c_str(), pFile->m_dwAccess, SHARE_ALL, nullptr,
                                     dwDisposition, 0, nullptr);
        if (pFile->m_hFile == INVALID_HANDLE_VALUE)
        {
            nError = OpenErrno(strPath, pFile->m_dwAccess, dwDisposition);
        }
    }
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    pFile->m_bWritten = (pfi->flags & O_TRUNC) != 0;
    m_nodes.AddFile(ino, pFile);
    pfi->fh = KeepOpen(new FILE_OPEN(pFile));
    pfi->keep_cache = m_options.bKeepCache && !m_nodes.IsAlias(ino);
    if (fuse_reply_open(req, pfi) != 0)
    {
        // The program's open was interrupted: nobody will release this one.
        Release(nullptr, ino, pfi);
    }
}

int CBridge::CreatedEntry(INODE parent, const std::u16string& name, HANDLE hFile,
                          DWORD dwAttributes, struct fuse_entry_param* pEntry)
{
    // Made just now: empty, and last written when it was made (which is its last access too).
    ITEM_STATE state;
    state.dwAttributes = dwAttributes & FILE_ATTRIBUTE_READONLY;
    FILETIME ftWrite;
    if (!GetFileTime(hFile, nullptr, nullptr, &ftWrite))
    {
        return LastErrno();
    }
    state.ftLastWriteTime[0] = state.ftLastAccessTime[0] = ftWrite.dwLowDateTime;
    state.ftLastWriteTime[1] = state.ftLastAccessTime[1] = ftWrite.dwHighDateTime;
    std::memset(pEntry, 0, sizeof(*pEntry));
    pEntry->ino = m_nodes.RememberCreated(parent, name, state.dwAttributes);
    FillStat(state, pEntry->ino, &pEntry->attr);
    pEntry->attr_timeout = Timeout(false);
    pEntry->entry_timeout = Timeout(false);
    return 0;
}

void CBridge::Create(fuse_req_t req, INODE parent, const char* pszName, mode_t mode,
                     struct fuse_file_info* pfi)
{
    std::u16string name, strPath;
    int nError = NewChildPath(parent, pszName, &name, &strPath);
    DWORD dwDisposition = (pfi->flags & O_EXCL)    ? CREATE_NEW
                          : (pfi->flags & O_TRUNC) ? CREATE_ALWAYS
                                                   : OPEN_ALWAYS;
    // A file made without its owner's write bit is read-only once made; the open that makes it
    // still writes, as on Linux.
    DWORD dwAttributes = (mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    bool bMade = false;
    if (!nError)
    {
        hFile = CreateFileW(strPath.c_str(), AccessOf(pfi->flags), SHARE_ALL, nullptr,
                            dwDisposition, dwAttributes, nullptr);
        if (hFile == INVALID_HANDLE_VALUE)
        {
            nError = OpenErrno(strPath, AccessOf(pfi->flags), dwDisposition);
        }
        else
        {
            bMade = dwDisposition == CREATE_NEW || GetLastError() != ERROR_ALREADY_EXISTS;
        }
    }
    // After the machine made it: a lookup that began before and found the name missing is
    // not remembered so.
    Changing();
    struct fuse_entry_param entry;
    if (!nError)
    {
        // A file made just now has the name it was asked for, and its handle knows its size and
        // times: no search is needed. One that was there already may be spelled otherwise.
        nError = bMade ? CreatedEntry(parent, name, hFile, dwAttributes, &entry)
                       : Entry(parent, name, &entry);
        if (nError)
        {
            CloseHandle(hFile);
        }
    }
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    auto pFile = std::make_shared<COpenFile>(entry.ino, AccessOf(pfi->flags));
    pFile->m_hFile = hFile;
    pFile->m_bWritten = true;
    m_nodes.AddFile(entry.ino, pFile);
    pfi->fh = KeepOpen(new FILE_OPEN(pFile));
    pfi->keep_cache = m_options.bKeepCache && entry.entry_timeout > 0;
    if (fuse_reply_create(req, &entry, pfi) != 0)
    {
        Release(nullptr, entry.ino, pfi);
        Forget(entry.ino, 1);
    }
}

void CBridge::Read(fuse_req_t req, INODE ino, size_t cbSize, off_t off, struct fuse_file_info* pfi)
{
    COpenFile& file = FileOf(pfi);
    thread_local CPageBuffer t_buffer;
    char* pBuffer = nullptr;
    DWORD cbRead = 0;
    int nError = 0;
    {
        std::lock_guard<std::mutex> guard(file.m_lock);
        // Nothing lies beyond the largest file the drive holds, as at a Linux file system's limit.
        if (off < MAX_FILE_SIZE && cbSize)
        {
            pBuffer = t_buffer.Room(cbSize);
            nError = pBuffer ? EnsureOpen(file) : ENOMEM;
            if (!nError)
            {
                nError = SeekTo(file, (DWORD) off);
            }
            if (!nError && !ReadFile(file.m_hFile, pBuffer, (DWORD) cbSize, &cbRead, nullptr))
            {
                nError = LastErrno();
                file.m_dwPosition = INVALID_SET_FILE_POINTER;
            }
            if (!nError)
            {
                file.m_dwPosition += cbRead;
            }
        }
    }
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    fuse_reply_buf(req, pBuffer, cbRead);
}

void CBridge::Write(fuse_req_t req, INODE ino, const char* pData, size_t cbSize, off_t off,
                    struct fuse_file_info* pfi)
{
    COpenFile& file = FileOf(pfi);
    DWORD cbWritten = 0;
    int nError = 0;
    // A write that would go past the largest file the drive holds writes what fits; one that
    // starts there is refused, as at a Linux file system's limit.
    if (off >= MAX_FILE_SIZE)
    {
        nError = EFBIG;
    }
    else if ((off_t) cbSize > MAX_FILE_SIZE - off)
    {
        cbSize = (size_t) (MAX_FILE_SIZE - off);
    }
    if (!nError)
    {
        std::lock_guard<std::mutex> guard(file.m_lock);
        nError = EnsureOpen(file);
        if (!nError)
        {
            nError = SeekTo(file, (DWORD) off);
        }
        if (!nError && !WriteFile(file.m_hFile, pData, (DWORD) cbSize, &cbWritten, nullptr))
        {
            nError = LastErrno();
            file.m_dwPosition = INVALID_SET_FILE_POINTER;
        }
        if (!nError)
        {
            file.m_dwPosition += cbWritten;
            file.m_bWritten = true;
            // A write of the page cache (a mapping's) may leave the kernel's times as they were.
            file.m_qwWrittenAt = pfi->writepage ? COpenFile::NOT_A_WRITE : AttributesGiven();
        }
    }
    if (nError)
    {
        fuse_reply_err(req, nError);
        return;
    }
    fuse_reply_write(req, cbWritten);
}

void CBridge::Flush(fuse_req_t req, INODE ino, struct fuse_file_info* pfi)
{
    COpenFile& file = FileOf(pfi);
    int nError = 0;
    {
        std::lock_guard<std::mutex> guard(file.m_lock);
        nError = CloseOpenFile(file);
    }
    fuse_reply_err(req, nError);
}

void CBridge::Release(fuse_req_t req, INODE ino, struct fuse_file_info* pfi)
{
    auto* pOpen = static_cast<FILE_OPEN*>(reinterpret_cast<KERNEL_OPEN*>(pfi->fh));
    {
        std::lock_guard<std::mutex> guard(pOpen->m_pFile->m_lock);
        CloseOpenFile(*pOpen->m_pFile);
    }
    m_nodes.RemoveFile(ino, pOpen->m_pFile.get());
    ReleaseOpen(pOpen);
    pfi->fh = 0;
    if (req)
    {
        fuse_reply_err(req, 0);
    }
}

void CBridge::Fsync(fuse_req_t req, INODE ino, int nDataSync, struct fuse_file_info* pfi)
{
    COpenFile& file = FileOf(pfi);
    int nError = 0;
    {
        std::lock_guard<std::mutex> guard(file.m_lock);
        // A handle closed by a flush has given its data to the machine already.
        if (file.m_hFile != INVALID_HANDLE_VALUE && !FlushFileBuffers(file.m_hFile))
        {
            nError = LastErrno();
        }
    }
    fuse_reply_err(req, nError);
}

} // namespace bridge
