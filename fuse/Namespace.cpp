// Deleting and renaming: unlink as DeleteFileW, rename as MoveFileExW without copying (a rename out
// of a served folder is EXDEV, and mv then copies by itself). A rename onto an existing name
// replaces it as mv and editors expect: the target is moved aside, the source renamed, and
// the old target deleted only then, so a refused rename leaves the target as it was.
#include "fuse/Bridge.h"

#include "dosnames/DosNames.h"
#include "fuse/Errors.h"
#include "fuse/Names.h"

#include <cerrno>
#include <cstdio>
#include <linux/fs.h>

namespace bridge
{

namespace
{

// The folder part of a machine path ("C:\DOCS\A.TXT" -> "C:\DOCS").
std::u16string FolderOf(const std::u16string& strPath)
{
    size_t nSlash = strPath.find_last_of(u'\\');
    return nSlash == std::u16string::npos ? std::u16string() : strPath.substr(0, nSlash);
}

} // namespace

int CBridge::ServedFolderOf(const std::u16string& strPath) const
{
    for (size_t i = 0; i < m_options.served.size(); i++)
    {
        const std::u16string& folder = m_options.served[i];
        if (strPath.size() >= folder.size() &&
            dosnames::EqualNoCase(strPath.substr(0, folder.size()), folder) &&
            (strPath.size() == folder.size() || strPath[folder.size()] == u'\\'))
        {
            return (int) i;
        }
    }
    return -1;
}

int CBridge::DeleteItem(const std::u16string& strPath, bool bDirectory)
{
    if (bDirectory)
    {
        if (RemoveDirectoryW(strPath.c_str()))
        {
            return 0;
        }
        DWORD dwError = GetLastError();
        // The drive refuses a folder that is not empty as access denied; Linux programs expect
        // to be told it is not empty.
        if (dwError == ERROR_ACCESS_DENIED && !IsEmptyFolder(strPath))
        {
            return ENOTEMPTY;
        }
        return ErrnoFromWin32(dwError);
    }
    if (DeleteFileW(strPath.c_str()))
    {
        return 0;
    }
    DWORD dwError = GetLastError();
    DWORD dwAttributes = dwError == ERROR_ACCESS_DENIED ? GetFileAttributesW(strPath.c_str())
                                                        : INVALID_FILE_ATTRIBUTES;
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_READONLY))
    {
        return ErrnoFromWin32(dwError);
    }
    // Read-only on the drive is what chmod a-w made of the file: on Linux that guards its
    // contents, not its name. The attribute comes back if the delete is refused all the same.
    DWORD dwWritable = dwAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
    if (!SetFileAttributesW(strPath.c_str(), dwWritable ? dwWritable : FILE_ATTRIBUTE_NORMAL))
    {
        return ErrnoFromWin32(dwError);
    }
    if (DeleteFileW(strPath.c_str()))
    {
        return 0;
    }
    dwError = GetLastError();
    SetFileAttributesW(strPath.c_str(), dwAttributes & ~FILE_ATTRIBUTE_DIRECTORY);
    return ErrnoFromWin32(dwError);
}

int CBridge::ReplaceByRename(const std::u16string& strFrom, const std::u16string& strTo)
{
    DWORD dwFrom = GetFileAttributesW(strFrom.c_str());
    DWORD dwTo = GetFileAttributesW(strTo.c_str());
    if (dwFrom == INVALID_FILE_ATTRIBUTES || dwTo == INVALID_FILE_ATTRIBUTES)
    {
        return LastErrno();
    }
    bool bFromFolder = (dwFrom & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool bToFolder = (dwTo & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (bFromFolder != bToFolder)
    {
        return bToFolder ? EISDIR : ENOTDIR;
    }
    if (bToFolder && !IsEmptyFolder(strTo))
    {
        return ENOTEMPTY;
    }
    // The aside name is an 8.3 name of its own, so that it needs no short name, and unlikely to
    // be taken; a taken one is skipped.
    std::u16string strAside;
    int nError = EEXIST;
    for (int nTry = 0; nTry < 16 && nError == EEXIST; nTry++)
    {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "~QB%05X.TMP", m_nAsideSerial++ & 0xFFFFF);
        nError = JoinPath(FolderOf(strTo), std::u16string(szName, szName + 12), &strAside);
        if (!nError && !MoveFileExW(strTo.c_str(), strAside.c_str(), 0))
        {
            nError = LastErrno();
        }
    }
    if (nError)
    {
        return nError;
    }
    if (!MoveFileExW(strFrom.c_str(), strTo.c_str(), 0))
    {
        nError = LastErrno();
        MoveFileExW(strAside.c_str(), strTo.c_str(), 0);
        return nError;
    }
    // The rename is done; a copy aside that cannot be deleted stays under its aside name.
    DeleteItem(strAside, bToFolder);
    return 0;
}

void CBridge::Unlink(fuse_req_t req, INODE parent, const char* pszName)
{
    Remove(req, parent, pszName, false);
}

void CBridge::Remove(fuse_req_t req, INODE parent, const char* pszName, bool bDirectory)
{
    std::u16string name, strPath;
    int nError = MachineName(pszName, &name);
    if (!nError)
    {
        nError = m_nodes.ChildPath(parent, name, &strPath);
    }
    if (!nError)
    {
        nError = DeleteItem(strPath, bDirectory);
    }
    // The drive may give the names left other short names.
    Changing();
    INODE ino = nError ? 0 : m_nodes.Find(parent, name);
    if (ino)
    {
        ForgetSiblings(ino);
        m_nodes.Detach(ino);
    }
    fuse_reply_err(req, nError);
}

void CBridge::Rename(fuse_req_t req, INODE parent, const char* pszName, INODE newParent,
                     const char* pszNewName, unsigned nFlags)
{
    std::u16string name, newName, strFrom, strTo;
    int nError = (nFlags & ~RENAME_NOREPLACE) ? EINVAL : MachineName(pszName, &name);
    if (!nError)
    {
        nError = m_nodes.ChildPath(parent, name, &strFrom);
    }
    if (!nError)
    {
        nError = NewChildPath(newParent, pszNewName, &newName, &strTo);
    }
    // The machine refuses a rename out of a served folder; one into a served folder from an
    // ordinary place would be passed on to the drive's own folder behind it, where no program
    // sees it: both are moves to another device.
    if (!nError && ServedFolderOf(strFrom) != ServedFolderOf(strTo))
    {
        nError = EXDEV;
    }
    INODE ino = nError ? 0 : m_nodes.Find(parent, name);
    INODE target = nError ? 0 : m_nodes.Find(newParent, newName);
    // Another spelling of the very item (a change of case): the drive renames it in place.
    bool bSameItem = false;
    if (ino && target)
    {
        for (const auto& sibling : m_nodes.Siblings(ino))
        {
            bSameItem |= sibling.first == target;
        }
    }
    if (!nError && !MoveFileExW(strFrom.c_str(), strTo.c_str(), 0))
    {
        DWORD dwError = GetLastError();
        bool bExists = dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS;
        nError = ErrnoFromWin32(dwError);
        if (bExists && !(nFlags & RENAME_NOREPLACE) && !bSameItem)
        {
            nError = ReplaceByRename(strFrom, strTo);
        }
    }
    Changing();
    if (!nError)
    {
        if (ino)
        {
            ForgetSiblings(ino);
        }
        if (target && target != ino)
        {
            ForgetSiblings(target);
            m_nodes.Detach(target);
        }
        if (ino)
        {
            m_nodes.Move(ino, newParent, newName);
        }
    }
    fuse_reply_err(req, nError);
}

} // namespace bridge
