// The real files that hold the contents of Quillbox's file items, on the machine's own drive in
// one folder (C:\QUILLBOX\DATA by default), named only from item numbers. All access goes through
// the ring-3 file API, as any program on the machine would; the store decides when.
#pragma once
#include "quillbox/Names.h"

#include <vector>

namespace quillbox
{

// Makes a folder on the machine and every missing folder above it; 0 when it is there
// afterwards, ERROR_PATH_NOT_FOUND when a file stands in the way.
DWORD EnsureMachineFolder(const WString& strPath);

class CDataFiles
{
public:
    explicit CDataFiles(const WString& strFolder);

    const WString& Folder() const { return m_strFolder; }
    // C:\QUILLBOX\DATA\0000002A.DAT for item 0x2A.
    WString PathOf(QWORD qwItem) const;
    // The item number a file name in the folder stands for; FALSE for a name not of that form.
    static BOOL ParseName(const WString& strName, QWORD* pqwItem);

    // Each returns 0 or the Win32 error of the call that failed.
    DWORD EnsureFolder();
    // Creates the file empty, or (bTruncate) empties an existing one; otherwise keeps it.
    DWORD Create(QWORD qwItem, BOOL bTruncate, BOOL* pbCreated = nullptr);
    // A file that is already gone counts as removed.
    DWORD Remove(QWORD qwItem);
    DWORD Query(QWORD qwItem, QWORD* pqwSize, QWORD* pqwLastWrite);
    struct ENTRY
    {
        WString strName;
        QWORD qwSize;
        QWORD qwLastWrite;
    };
    // Every file in the folder.
    DWORD List(std::vector<ENTRY>* pEntries);

private:
    WString m_strFolder;
};

} // namespace quillbox
