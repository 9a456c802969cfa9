// Quillbox's store: the item tree of every served folder in SQLite, and the data file of each file
// item on the machine's drive. It keeps the two consistent across crashes; what a command means
// (dispositions, sharing, wildcards) is the command server's business.
#pragma once
#include "quillbox/DataFiles.h"
#include "quillbox/Names.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillbox
{

// The parent of the items at the top of a served folder (the folder itself).
constexpr QWORD ROOT_ITEM = 0;
// A failure of the store that no more precise Win32 error describes.
constexpr DWORD STORE_ERROR_GENERAL = 31; // ERROR_GEN_FAILURE
constexpr int STORE_SCHEMA_VERSION = 1;

struct ITEM
{
    QWORD qwId = 0;
    QWORD qwFolder = 0;
    QWORD qwParent = ROOT_ITEM;
    WString strLongName;
    WString strShortName;
    BOOL bIsDirectory = FALSE;
    DWORD dwAttributes = 0;
    QWORD qwCreationTime = 0;
    QWORD qwLastAccessTime = 0;
    QWORD qwLastWriteTime = 0;
    QWORD qwSize = 0;
};

// The current time as a FILETIME (100 ns since 1601, UTC).
QWORD FileTimeNow();

class CStore
{
public:
    CStore();
    ~CStore();
    CStore(const CStore&) = delete;
    CStore& operator=(const CStore&) = delete;

    // Opens the database at a host path, creating it on first run, and sweeps data files that
    // belong to no item. Must run on a thread of the machine (the data files are reached through
    // the ring-3 file API). strDataFolder is a machine path such as C:\QUILLBOX\DATA.
    DWORD Open(const std::string& strDatabasePath, const WString& strDataFolder);
    void Close();
    BOOL IsOpen() const { return m_pDb != nullptr; }

    CDataFiles& DataFiles() { return m_DataFiles; }
    WString DataFilePath(QWORD qwItem) const { return m_DataFiles.PathOf(qwItem); }
    // How many orphaned data files the last Open removed.
    unsigned SweptFiles() const { return m_nSwept; }

    // The folder record of a monitored path ("C:\DOCS"), made on first use.
    DWORD GetFolder(const WString& strMonitorPath, QWORD* pqwFolder);

    // 0, or ERROR_FILE_NOT_FOUND. Matches the long or the short name without regard to case.
    DWORD Lookup(QWORD qwFolder, QWORD qwParent, const WString& strName, ITEM* pItem);
    DWORD Get(QWORD qwItem, ITEM* pItem);
    // Walks the components: 0 with the item, ERROR_FILE_NOT_FOUND when only the last one is
    // missing, ERROR_PATH_NOT_FOUND when a directory on the way is missing or is a file. No
    // components give the folder itself (a directory with id ROOT_ITEM).
    DWORD Resolve(QWORD qwFolder, const std::vector<WString>& components, ITEM* pItem);

    // A new item with a fresh short name; a file gets its empty data file in the same step.
    DWORD CreateItem(QWORD qwFolder, QWORD qwParent, const WString& strName, BOOL bDirectory,
                     DWORD dwAttributes, ITEM* pItem);
    DWORD SetAttributes(QWORD qwItem, DWORD dwAttributes);
    // What the real file says after a program closed it.
    DWORD SetSizeAndWriteTime(QWORD qwItem, QWORD qwSize, QWORD qwLastWrite);
    // Empties a file item (its data file included) and gives it new attributes.
    DWORD Truncate(QWORD qwItem, DWORD dwAttributes);
    // Makes the data file of a file item exist; one made anew records size 0.
    DWORD EnsureDataFile(QWORD qwItem);
    DWORD HasChildren(QWORD qwItem, BOOL* pbHasChildren);
    // Removes the item and then its data file (a directory must be empty: the caller checks).
    DWORD DeleteItem(QWORD qwItem);
    // Moves and/or renames; a directory takes its subtree along. A new short name is made.
    DWORD Rename(QWORD qwItem, QWORD qwNewParent, const WString& strNewName, ITEM* pItem);
    // Whether qwItem lies inside the subtree of qwAncestor (or is it).
    DWORD IsInSubtree(QWORD qwAncestor, QWORD qwItem, BOOL* pbInside);

    // Keyset paging over one directory in the order of the folded long names: the rows after
    // strAfterKey that accept admits, at most nLimit of them. *pbEnd is TRUE when no row remains
    // after the batch; *pstrLastKey is the key to continue from.
    DWORD ListBatch(QWORD qwFolder, QWORD qwParent, const WString& strAfterKey,
                    const std::function<BOOL(const ITEM&)>& accept, size_t nLimit,
                    std::vector<ITEM>* pItems, WString* pstrLastKey, BOOL* pbEnd);
    DWORD CountItems(QWORD qwFolder, QWORD* pqwCount);

private:
    enum
    {
        STMT_BEGIN,
        STMT_COMMIT,
        STMT_ROLLBACK,
        STMT_FOLDER_GET,
        STMT_FOLDER_ADD,
        STMT_LOOKUP,
        STMT_GET,
        STMT_NAME_TAKEN,
        STMT_STEM_NAMES,
        STMT_INSERT,
        STMT_SET_ATTRIBUTES,
        STMT_SET_SIZE_WRITE,
        STMT_TRUNCATE,
        STMT_HAS_CHILDREN,
        STMT_DELETE,
        STMT_RENAME,
        STMT_IS_FILE_ITEM,
        STMT_LIST,
        STMT_COUNT,
        STMT_SUBTREE,
        STMT_COUNT_OF
    };

    DWORD CreateSchema();
    DWORD Prepare();
    DWORD Sweep();
    DWORD Exec(int nStmt);
    DWORD Begin() { return Exec(STMT_BEGIN); }
    DWORD Commit() { return Exec(STMT_COMMIT); }
    void Rollback() { Exec(STMT_ROLLBACK); }
    DWORD GetLocked(QWORD qwItem, ITEM* pItem);
    DWORD MakeShortNameLocked(QWORD qwFolder, QWORD qwParent, QWORD qwSelf,
                              const WString& strLongName, WString* pstrShort);
    DWORD ErrorOf(int nResult) const;
    sqlite3_stmt* Stmt(int nStmt) { return m_apStmt[nStmt]; }

    mutable std::mutex m_lock;
    sqlite3* m_pDb = nullptr;
    sqlite3_stmt* m_apStmt[STMT_COUNT_OF] = {};
    CDataFiles m_DataFiles;
    unsigned m_nSwept = 0;
};

} // namespace quillbox
