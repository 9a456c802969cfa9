// The real files that hold the contents of Quillbox's file items, on the machine's own drive in
// one folder (C:\QUILLBOX\DATA by default), named only from data file numbers, and the marker
// that names the store they belong to. Which number an item holds, and when a file is made or
// removed, is the store's decision, not this file's.
#pragma once
#include "quillbox/Names.h"

#include <string>
#include <vector>

namespace quillbox
{

// Makes a folder on the machine and every missing folder above it; 0 when it is there
// afterwards, ERROR_PATH_NOT_FOUND when a file stands in the way.
DWORD EnsureMachineFolder(const WString& strPath);

// The file in the data folder that names the store whose data files these are.
constexpr const char16_t* DATA_MARKER_NAME = u"QUILLBOX.ID";

class CDataFiles
{
public:
    // strFolder is a machine path such as C:\QUILLBOX\DATA, of printable ASCII.
    explicit CDataFiles(const WString& strFolder);
    CDataFiles(const CDataFiles&) = delete;
    CDataFiles& operator=(const CDataFiles&) = delete;

    // Another folder; a pin of the old one is given up.
    void Reset(const WString& strFolder);
    const WString& Folder() const { return m_strFolder; }
    // C:\QUILLBOX\DATA\0000002A.DAT for data file 0x2A.
    WString PathOf(QWORD qwData) const;
    // The same into a field, with its terminator; FALSE (and an empty field) when it does not
    // fit.
    BOOL CopyPathTo(QWORD qwData, WCHAR* pwszField, size_t cchField) const;
    // The data file number a file name in the folder stands for; FALSE for a name not of that
    // form.
    static BOOL ParseName(const WString& strName, QWORD* pqwData);

    // Made through the ring-3 file API, before anything guards the folder.
    DWORD EnsureFolder();

    // The rest goes through the machine's ring-0 file I/O, which reaches the folder's files
    // without passing through any file system hook: so it still works while Quillbox guards the
    // folder against every program. Each returns 0 or the error of the call that failed.

    // Makes the file, empty; ERROR_FILE_EXISTS when a file of that name is already there (never
    // touched then).
    DWORD CreateNew(QWORD qwData);
    // Makes the file with the given contents (or refuses as CreateNew does).
    DWORD CreateWith(QWORD qwData, const std::string& strContents);
    // A file that is already gone counts as removed.
    DWORD Remove(QWORD qwData);
    DWORD Query(QWORD qwData, QWORD* pqwSize, QWORD* pqwLastWrite);
    struct ENTRY
    {
        WString strName;
        QWORD qwSize;
        QWORD qwLastWrite;
    };
    // Every file in the folder (the marker included; no folders).
    DWORD List(std::vector<ENTRY>* pEntries);

    // The marker's text: ERROR_FILE_NOT_FOUND when there is none.
    DWORD ReadMarker(std::string* pstrText);
    DWORD WriteMarker(const std::string& strText);
    // Keeps the marker open until Unpin, so that neither the folder nor any folder above it can
    // be renamed or removed meanwhile (the file system refuses that while a file below is open).
    // Unpin must come before the machine stops.
    DWORD Pin();
    void Unpin();

private:
    std::string Ansi(const WString& str) const;
    // The ANSI form of PathOf, made without the text in between.
    std::string AnsiPathOf(QWORD qwData) const;
    DWORD Write(const std::string& strAnsiPath, BYTE bAction, const std::string& strContents);

    WString m_strFolder;
    DWORD m_hPin = 0;
};

} // namespace quillbox
