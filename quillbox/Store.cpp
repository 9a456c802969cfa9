// The SQLite side of the store and its pairing with the data files: schema and its version,
// prepared statements, transactions, and the reconciliation on open that makes the tree and the
// data files agree after a crash. Command semantics live in the command server.
#include "quillbox/Store.h"

#include "platform/errors.h"
#include "platform/ifs.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sqlite3.h>

namespace quillbox
{

namespace
{

// Every statement the store runs; none is ever built from a name.
const char* const g_apszSql[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM folder WHERE path_key = ?1",
    "INSERT INTO folder (path_key, ft_creation) VALUES (?1, ?2)",
    "SELECT id, folder, parent, long_name, short_name, is_dir, attributes, ft_creation, ft_access,"
    " ft_write, size FROM item WHERE folder = ?1 AND parent = ?2 AND (long_key = ?3 OR short_name"
    " = ?3)",
    "SELECT id, folder, parent, long_name, short_name, is_dir, attributes, ft_creation, ft_access,"
    " ft_write, size FROM item WHERE id = ?1",
    "SELECT 1 FROM item WHERE folder = ?1 AND parent = ?2 AND (long_key = ?3 OR short_name = ?3)"
    " AND id <> ?4 LIMIT 1",
    // A range on each unique index rather than LIKE: a stem may hold '_' or '%'.
    "SELECT short_name FROM item WHERE folder = ?1 AND parent = ?2 AND short_name >= ?3 AND"
    " short_name < ?4 AND id <> ?5 UNION ALL SELECT long_key FROM item WHERE folder = ?1 AND"
    " parent = ?2 AND long_key >= ?3 AND long_key < ?4 AND id <> ?5",
    "INSERT INTO item (folder, parent, long_name, long_key, short_name, is_dir, attributes,"
    " ft_creation, ft_access, ft_write, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?8, 0)",
    "UPDATE item SET attributes = ?2 WHERE id = ?1",
    "UPDATE item SET size = ?2, ft_write = ?3, ft_access = ?4 WHERE id = ?1",
    "UPDATE item SET size = 0, attributes = ?2, ft_write = ?3, ft_access = ?3 WHERE id = ?1",
    "SELECT 1 FROM item WHERE folder = (SELECT folder FROM item WHERE id = ?1) AND parent = ?1"
    " LIMIT 1",
    "DELETE FROM item WHERE id = ?1",
    "UPDATE item SET parent = ?2, long_name = ?3, long_key = ?4, short_name = ?5 WHERE id = ?1",
    "SELECT id FROM item WHERE is_dir = 0 ORDER BY id",
    "SELECT id, folder, parent, long_name, short_name, is_dir, attributes, ft_creation, ft_access,"
    " ft_write, size FROM item WHERE folder = ?1 AND parent = ?2 AND long_key > ?3 ORDER BY"
    " long_key",
    "SELECT count(*) FROM item WHERE folder = ?1",
    "WITH RECURSIVE up(id) AS (SELECT ?2 UNION ALL SELECT item.parent FROM item JOIN up ON"
    " item.id = up.id WHERE item.parent <> 0) SELECT 1 FROM up WHERE id = ?1 LIMIT 1",
};

// Version 1 of the schema. Item numbers are never reused (AUTOINCREMENT), so a data file left
// behind by a crash can never be mistaken for a later item's.
const char* const g_apszSchema[] = {
    "CREATE TABLE folder (id INTEGER PRIMARY KEY, path_key TEXT NOT NULL UNIQUE,"
    " ft_creation INTEGER NOT NULL)",
    "CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " folder INTEGER NOT NULL REFERENCES folder (id), parent INTEGER NOT NULL,"
    " long_name TEXT NOT NULL, long_key TEXT NOT NULL, short_name TEXT NOT NULL,"
    " is_dir INTEGER NOT NULL, attributes INTEGER NOT NULL, ft_creation INTEGER NOT NULL,"
    " ft_access INTEGER NOT NULL, ft_write INTEGER NOT NULL, size INTEGER NOT NULL,"
    " UNIQUE (folder, parent, long_key), UNIQUE (folder, parent, short_name))",
    "PRAGMA user_version = 1",
};

static_assert(sizeof(g_apszSchema) / sizeof(g_apszSchema[0]) == 3, "schema steps");

// Resets a statement when the scope that bound it ends, on every way out.
class CStatementScope
{
public:
    explicit CStatementScope(sqlite3_stmt* pStmt) : m_pStmt(pStmt) {}
    ~CStatementScope()
    {
        sqlite3_reset(m_pStmt);
        sqlite3_clear_bindings(m_pStmt);
    }
    CStatementScope(const CStatementScope&) = delete;
    CStatementScope& operator=(const CStatementScope&) = delete;

private:
    sqlite3_stmt* m_pStmt;
};

void BindText(sqlite3_stmt* pStmt, int nIndex, const WString& str)
{
    sqlite3_bind_text16(pStmt, nIndex, str.data(), int(str.size() * sizeof(WCHAR)),
                        SQLITE_TRANSIENT);
}

void BindInt(sqlite3_stmt* pStmt, int nIndex, QWORD qw)
{
    sqlite3_bind_int64(pStmt, nIndex, sqlite3_int64(qw));
}

WString ColumnText(sqlite3_stmt* pStmt, int nColumn)
{
    const void* pv = sqlite3_column_text16(pStmt, nColumn);
    int cb = sqlite3_column_bytes16(pStmt, nColumn);
    return pv ? WString(static_cast<const WCHAR*>(pv), size_t(cb) / sizeof(WCHAR)) : WString();
}

void ReadItem(sqlite3_stmt* pStmt, ITEM* pItem)
{
    pItem->qwId = QWORD(sqlite3_column_int64(pStmt, 0));
    pItem->qwFolder = QWORD(sqlite3_column_int64(pStmt, 1));
    pItem->qwParent = QWORD(sqlite3_column_int64(pStmt, 2));
    pItem->strLongName = ColumnText(pStmt, 3);
    pItem->strShortName = ColumnText(pStmt, 4);
    pItem->bIsDirectory = sqlite3_column_int(pStmt, 5) != 0;
    pItem->dwAttributes = DWORD(sqlite3_column_int64(pStmt, 6));
    pItem->qwCreationTime = QWORD(sqlite3_column_int64(pStmt, 7));
    pItem->qwLastAccessTime = QWORD(sqlite3_column_int64(pStmt, 8));
    pItem->qwLastWriteTime = QWORD(sqlite3_column_int64(pStmt, 9));
    pItem->qwSize = QWORD(sqlite3_column_int64(pStmt, 10));
}

// The names of one directory (short names and folded long names alike) that begin with one
// stem and its tilde, read in one query so that the generator's run of candidates costs no more
// queries however many siblings share the stem. Those that go on with a number written without
// leading zeros are kept by what follows the number, the others as they are.
class CStemNames
{
public:
    explicit CStemNames(const std::string& strPrefix) : m_strPrefix(strPrefix) {}

    const std::string& Prefix() const { return m_strPrefix; }

    int Load(sqlite3_stmt* pStmt, QWORD qwFolder, QWORD qwParent, QWORD qwSelf)
    {
        // Every name with the prefix sorts before the prefix with its tilde (0x7E) raised by one.
        std::string strEnd = m_strPrefix;
        strEnd.back() = '\x7F';
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwFolder);
        BindInt(pStmt, 2, qwParent);
        sqlite3_bind_text(pStmt, 3, m_strPrefix.data(), int(m_strPrefix.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(pStmt, 4, strEnd.data(), int(strEnd.size()), SQLITE_TRANSIENT);
        BindInt(pStmt, 5, qwSelf);
        int nResult;
        while ((nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
        {
            const char* pch = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0));
            size_t cb = size_t(sqlite3_column_bytes(pStmt, 0));
            if (pch)
            {
                Add(std::string(pch, cb));
            }
        }
        return nResult;
    }

    // Asked once per candidate, thousands of times for a crowded stem: no allocation unless the
    // text after the number changes.
    BOOL Contains(const WString& strName)
    {
        unsigned n = 0;
        size_t nRest = 0;
        if (!Split(strName, &n, &nRest))
        {
            return m_others.count(ToUtf8(strName)) != 0;
        }
        if (!m_pLastTaken || !SameText(strName, nRest, m_strLastRest))
        {
            m_strLastRest = ToUtf8(strName.substr(nRest));
            auto it = m_numbered.find(m_strLastRest);
            m_pLastTaken = it == m_numbered.end() ? &m_none : &it->second;
        }
        return n < m_pLastTaken->size() && (*m_pLastTaken)[n];
    }

private:
    // The number after the prefix (one to six digits, no leading zero) and where the text after
    // it starts.
    template <class TString> BOOL Split(const TString& str, unsigned* pn, size_t* pnRest) const
    {
        size_t cchPrefix = m_strPrefix.size();
        if (str.size() <= cchPrefix || str[cchPrefix] < '1' || str[cchPrefix] > '9')
        {
            return FALSE;
        }
        for (size_t i = 0; i < cchPrefix; i++)
        {
            if (unsigned(str[i]) != (unsigned char) m_strPrefix[i])
            {
                return FALSE;
            }
        }
        size_t i = cchPrefix;
        unsigned n = 0;
        while (i < str.size() && str[i] >= '0' && str[i] <= '9')
        {
            if (i - cchPrefix == 6)
            {
                return FALSE;
            }
            n = n * 10 + unsigned(str[i] - '0');
            i++;
        }
        *pn = n;
        *pnRest = i;
        return TRUE;
    }

    static BOOL SameText(const WString& str, size_t nStart, const std::string& strAscii)
    {
        if (str.size() - nStart != strAscii.size())
        {
            return FALSE;
        }
        for (size_t i = 0; i < strAscii.size(); i++)
        {
            if (unsigned(str[nStart + i]) != (unsigned char) strAscii[i])
            {
                return FALSE;
            }
        }
        return TRUE;
    }

    void Add(const std::string& strName)
    {
        unsigned n = 0;
        size_t nRest = 0;
        if (!Split(strName, &n, &nRest))
        {
            m_others.insert(strName);
            return;
        }
        std::vector<bool>& taken = m_numbered[strName.substr(nRest)];
        if (taken.size() <= n)
        {
            taken.resize(n + 1);
        }
        taken[n] = true;
    }

    std::string m_strPrefix;
    std::map<std::string, std::vector<bool>> m_numbered;
    std::set<std::string> m_others;
    const std::vector<bool> m_none;
    std::string m_strLastRest;
    const std::vector<bool>* m_pLastTaken = nullptr;
};

} // namespace

QWORD FileTimeNow()
{
    using namespace std::chrono;
    auto llTicks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return QWORD(llTicks) + 116444736000000000ull;
}

CStore::CStore() : m_DataFiles(u"C:\\QUILLBOX\\DATA")
{
}

CStore::~CStore()
{
    Close();
}

DWORD CStore::ErrorOf(int nResult) const
{
    switch (nResult & 0xFF)
    {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return NO_ERROR;
    case SQLITE_CONSTRAINT:
        return ERROR_FILE_EXISTS;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_SHARING_VIOLATION;
    default:
        return STORE_ERROR_GENERAL;
    }
}

DWORD CStore::Open(const std::string& strDatabasePath, const WString& strDataFolder)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pDb)
    {
        return ERROR_INVALID_FUNCTION;
    }
    m_DataFiles = CDataFiles(strDataFolder);
    m_nSwept = 0;
    int nResult = sqlite3_open_v2(
        strDatabasePath.c_str(), &m_pDb,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    DWORD dwError = ErrorOf(nResult);
    if (dwError == NO_ERROR)
    {
        sqlite3_busy_timeout(m_pDb, 5000);
        // WAL keeps a committed transaction whole across a crash at any point, and a reader
        // never waits for the writer.
        nResult = sqlite3_exec(m_pDb, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (nResult == SQLITE_OK)
        {
            nResult = sqlite3_exec(m_pDb, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        }
        dwError = ErrorOf(nResult);
    }
    if (dwError == NO_ERROR)
    {
        dwError = CreateSchema();
    }
    if (dwError == NO_ERROR)
    {
        dwError = Prepare();
    }
    if (dwError == NO_ERROR)
    {
        dwError = m_DataFiles.EnsureFolder();
    }
    if (dwError == NO_ERROR)
    {
        dwError = Sweep();
    }
    if (dwError != NO_ERROR)
    {
        for (auto& pStmt : m_apStmt)
        {
            sqlite3_finalize(pStmt);
            pStmt = nullptr;
        }
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
    }
    return dwError;
}

void CStore::Close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& pStmt : m_apStmt)
    {
        sqlite3_finalize(pStmt);
        pStmt = nullptr;
    }
    if (m_pDb)
    {
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
    }
}

DWORD CStore::CreateSchema()
{
    sqlite3_stmt* pStmt = nullptr;
    int nResult = sqlite3_prepare_v2(m_pDb, "PRAGMA user_version", -1, &pStmt, nullptr);
    int nVersion = -1;
    if (nResult == SQLITE_OK && sqlite3_step(pStmt) == SQLITE_ROW)
    {
        nVersion = sqlite3_column_int(pStmt, 0);
    }
    sqlite3_finalize(pStmt);
    if (nVersion < 0)
    {
        return ErrorOf(nResult == SQLITE_OK ? SQLITE_ERROR : nResult);
    }
    if (nVersion == STORE_SCHEMA_VERSION)
    {
        return NO_ERROR;
    }
    if (nVersion != 0)
    {
        // A store written by a later Quillbox: not ours to change.
        return ERROR_NOT_SUPPORTED;
    }
    nResult = sqlite3_exec(m_pDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const char* pszStep : g_apszSchema)
    {
        if (nResult != SQLITE_OK)
        {
            break;
        }
        nResult = sqlite3_exec(m_pDb, pszStep, nullptr, nullptr, nullptr);
    }
    if (nResult == SQLITE_OK)
    {
        nResult = sqlite3_exec(m_pDb, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (nResult != SQLITE_OK)
    {
        sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return ErrorOf(nResult);
}

DWORD CStore::Prepare()
{
    static_assert(sizeof(g_apszSql) / sizeof(g_apszSql[0]) == STMT_COUNT_OF,
                  "one text per statement");
    for (int i = 0; i < STMT_COUNT_OF; i++)
    {
        int nResult = sqlite3_prepare_v3(m_pDb, g_apszSql[i], -1, SQLITE_PREPARE_PERSISTENT,
                                         &m_apStmt[i], nullptr);
        if (nResult != SQLITE_OK)
        {
            return ErrorOf(nResult);
        }
    }
    return NO_ERROR;
}

DWORD CStore::Exec(int nStmt)
{
    sqlite3_stmt* pStmt = Stmt(nStmt);
    CStatementScope scope(pStmt);
    return ErrorOf(sqlite3_step(pStmt));
}

// The data files are the truth about contents and size, the database about the tree: a file
// without an item goes, an item without its file gets an empty one, and a size that a crash
// kept from the database is taken from the file.
DWORD CStore::Sweep()
{
    std::vector<CDataFiles::ENTRY> entries;
    DWORD dwError = m_DataFiles.List(&entries);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    std::set<QWORD> fileItems;
    {
        sqlite3_stmt* pStmt = Stmt(STMT_IS_FILE_ITEM);
        CStatementScope scope(pStmt);
        int nResult;
        while ((nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
        {
            fileItems.insert(QWORD(sqlite3_column_int64(pStmt, 0)));
        }
        if (nResult != SQLITE_DONE)
        {
            return ErrorOf(nResult);
        }
    }
    std::set<QWORD> present;
    for (const auto& entry : entries)
    {
        QWORD qwItem;
        if (!CDataFiles::ParseName(entry.strName, &qwItem))
        {
            continue; // not a name the store gives: not ours to remove
        }
        if (!fileItems.count(qwItem))
        {
            if (m_DataFiles.Remove(qwItem) == NO_ERROR)
            {
                m_nSwept++;
            }
            continue;
        }
        present.insert(qwItem);
        ITEM item;
        if (GetLocked(qwItem, &item) == NO_ERROR && item.qwSize != entry.qwSize)
        {
            sqlite3_stmt* pStmt = Stmt(STMT_SET_SIZE_WRITE);
            CStatementScope scope(pStmt);
            BindInt(pStmt, 1, qwItem);
            BindInt(pStmt, 2, entry.qwSize);
            BindInt(pStmt, 3, entry.qwLastWrite);
            BindInt(pStmt, 4, entry.qwLastWrite);
            dwError = ErrorOf(sqlite3_step(pStmt));
            if (dwError != NO_ERROR)
            {
                return dwError;
            }
        }
    }
    for (QWORD qwItem : fileItems)
    {
        if (!present.count(qwItem))
        {
            dwError = m_DataFiles.Create(qwItem, TRUE);
            if (dwError == NO_ERROR)
            {
                sqlite3_stmt* pStmt = Stmt(STMT_SET_SIZE_WRITE);
                CStatementScope scope(pStmt);
                QWORD qwNow = FileTimeNow();
                BindInt(pStmt, 1, qwItem);
                BindInt(pStmt, 2, 0);
                BindInt(pStmt, 3, qwNow);
                BindInt(pStmt, 4, qwNow);
                dwError = ErrorOf(sqlite3_step(pStmt));
            }
            if (dwError != NO_ERROR)
            {
                return dwError;
            }
        }
    }
    return NO_ERROR;
}

DWORD CStore::GetFolder(const WString& strMonitorPath, QWORD* pqwFolder)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    WString strKey = FoldCase(strMonitorPath);
    while (strKey.size() > 3 && strKey.back() == u'\\')
    {
        strKey.pop_back();
    }
    {
        sqlite3_stmt* pStmt = Stmt(STMT_FOLDER_GET);
        CStatementScope scope(pStmt);
        BindText(pStmt, 1, strKey);
        int nResult = sqlite3_step(pStmt);
        if (nResult == SQLITE_ROW)
        {
            *pqwFolder = QWORD(sqlite3_column_int64(pStmt, 0));
            return NO_ERROR;
        }
        if (nResult != SQLITE_DONE)
        {
            return ErrorOf(nResult);
        }
    }
    sqlite3_stmt* pStmt = Stmt(STMT_FOLDER_ADD);
    CStatementScope scope(pStmt);
    BindText(pStmt, 1, strKey);
    BindInt(pStmt, 2, FileTimeNow());
    DWORD dwError = ErrorOf(sqlite3_step(pStmt));
    if (dwError == NO_ERROR)
    {
        *pqwFolder = QWORD(sqlite3_last_insert_rowid(m_pDb));
    }
    return dwError;
}

DWORD CStore::Lookup(QWORD qwFolder, QWORD qwParent, const WString& strName, ITEM* pItem)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    sqlite3_stmt* pStmt = Stmt(STMT_LOOKUP);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwFolder);
    BindInt(pStmt, 2, qwParent);
    BindText(pStmt, 3, FoldCase(strName));
    int nResult = sqlite3_step(pStmt);
    if (nResult == SQLITE_ROW)
    {
        // A long name equal to another item's short name cannot be made (creates and renames
        // look both up first), so the first row is the only one.
        ReadItem(pStmt, pItem);
        return NO_ERROR;
    }
    return nResult == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorOf(nResult);
}

DWORD CStore::GetLocked(QWORD qwItem, ITEM* pItem)
{
    sqlite3_stmt* pStmt = Stmt(STMT_GET);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwItem);
    int nResult = sqlite3_step(pStmt);
    if (nResult == SQLITE_ROW)
    {
        ReadItem(pStmt, pItem);
        return NO_ERROR;
    }
    return nResult == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorOf(nResult);
}

DWORD CStore::Get(QWORD qwItem, ITEM* pItem)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    return GetLocked(qwItem, pItem);
}

DWORD CStore::Resolve(QWORD qwFolder, const std::vector<WString>& components, ITEM* pItem)
{
    ITEM item;
    item.qwId = ROOT_ITEM;
    item.qwFolder = qwFolder;
    item.bIsDirectory = TRUE;
    item.dwAttributes = FILE_ATTRIBUTE_DIRECTORY;
    for (size_t i = 0; i < components.size(); i++)
    {
        if (!item.bIsDirectory)
        {
            return ERROR_PATH_NOT_FOUND;
        }
        ITEM next;
        DWORD dwError = Lookup(qwFolder, item.qwId, components[i], &next);
        if (dwError == ERROR_FILE_NOT_FOUND)
        {
            return i + 1 == components.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        }
        if (dwError != NO_ERROR)
        {
            return dwError;
        }
        item = next;
    }
    *pItem = item;
    return NO_ERROR;
}

DWORD CStore::MakeShortNameLocked(QWORD qwFolder, QWORD qwParent, QWORD qwSelf,
                                  const WString& strLongName, WString* pstrShort)
{
    DWORD dwError = NO_ERROR;
    // At most one set per length of stem the candidates go through (seven).
    std::vector<std::unique_ptr<CStemNames>> stems;
    auto isFree = [&](const WString& strCandidate) -> BOOL
    {
        size_t nTilde = strCandidate.rfind(u'~');
        if (nTilde != WString::npos)
        {
            // Short names are ASCII: their UTF-8 is their text.
            std::string strPrefix = ToUtf8(strCandidate.substr(0, nTilde + 1));
            CStemNames* pStem = nullptr;
            for (auto& pKnown : stems)
            {
                if (pKnown->Prefix() == strPrefix)
                {
                    pStem = pKnown.get();
                    break;
                }
            }
            if (!pStem)
            {
                stems.push_back(std::make_unique<CStemNames>(strPrefix));
                pStem = stems.back().get();
                int nResult = pStem->Load(Stmt(STMT_STEM_NAMES), qwFolder, qwParent, qwSelf);
                if (nResult != SQLITE_DONE)
                {
                    dwError = ErrorOf(nResult);
                    return TRUE; // stops the search; the error is reported below
                }
            }
            return !pStem->Contains(strCandidate);
        }
        sqlite3_stmt* pStmt = Stmt(STMT_NAME_TAKEN);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwFolder);
        BindInt(pStmt, 2, qwParent);
        BindText(pStmt, 3, strCandidate);
        BindInt(pStmt, 4, qwSelf);
        int nResult = sqlite3_step(pStmt);
        if (nResult != SQLITE_ROW && nResult != SQLITE_DONE)
        {
            dwError = ErrorOf(nResult);
            return TRUE; // stops the search; the error is reported below
        }
        return nResult == SQLITE_DONE;
    };
    WString strShort = MakeShortName(strLongName, isFree);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    if (strShort.empty())
    {
        return ERROR_CANNOT_MAKE;
    }
    *pstrShort = strShort;
    return NO_ERROR;
}

DWORD CStore::CreateItem(QWORD qwFolder, QWORD qwParent, const WString& strName, BOOL bDirectory,
                         DWORD dwAttributes, ITEM* pItem)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    QWORD qwItem = 0;
    BOOL bInTransaction = FALSE;
    BOOL bFileMade = FALSE;
    WString strShort;
    DWORD dwError = Begin();
    if (dwError == NO_ERROR)
    {
        bInTransaction = TRUE;
        dwError = MakeShortNameLocked(qwFolder, qwParent, 0, strName, &strShort);
    }
    if (dwError == NO_ERROR)
    {
        sqlite3_stmt* pStmt = Stmt(STMT_INSERT);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwFolder);
        BindInt(pStmt, 2, qwParent);
        BindText(pStmt, 3, strName);
        BindText(pStmt, 4, FoldCase(strName));
        BindText(pStmt, 5, strShort);
        BindInt(pStmt, 6, bDirectory ? 1 : 0);
        BindInt(pStmt, 7, dwAttributes);
        BindInt(pStmt, 8, FileTimeNow());
        dwError = ErrorOf(sqlite3_step(pStmt));
        qwItem = QWORD(sqlite3_last_insert_rowid(m_pDb));
    }
    if (dwError == NO_ERROR && !bDirectory)
    {
        // Made (or emptied, should a crash have left one behind) before the commit: a crash
        // in between leaves only a file without an item, which the next open sweeps.
        dwError = m_DataFiles.Create(qwItem, TRUE);
        bFileMade = dwError == NO_ERROR;
    }
    if (dwError == NO_ERROR)
    {
        dwError = Commit();
        bInTransaction = dwError != NO_ERROR;
    }
    if (dwError == NO_ERROR)
    {
        dwError = GetLocked(qwItem, pItem);
    }
    else
    {
        if (bInTransaction)
        {
            Rollback();
        }
        if (bFileMade)
        {
            m_DataFiles.Remove(qwItem);
        }
    }
    return dwError;
}

DWORD CStore::SetAttributes(QWORD qwItem, DWORD dwAttributes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    sqlite3_stmt* pStmt = Stmt(STMT_SET_ATTRIBUTES);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwItem);
    BindInt(pStmt, 2, dwAttributes);
    return ErrorOf(sqlite3_step(pStmt));
}

DWORD CStore::SetSizeAndWriteTime(QWORD qwItem, QWORD qwSize, QWORD qwLastWrite)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    sqlite3_stmt* pStmt = Stmt(STMT_SET_SIZE_WRITE);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwItem);
    BindInt(pStmt, 2, qwSize);
    BindInt(pStmt, 3, qwLastWrite);
    BindInt(pStmt, 4, FileTimeNow());
    return ErrorOf(sqlite3_step(pStmt));
}

DWORD CStore::Truncate(QWORD qwItem, DWORD dwAttributes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    BOOL bInTransaction = FALSE;
    DWORD dwError = Begin();
    if (dwError == NO_ERROR)
    {
        bInTransaction = TRUE;
        sqlite3_stmt* pStmt = Stmt(STMT_TRUNCATE);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwItem);
        BindInt(pStmt, 2, dwAttributes);
        BindInt(pStmt, 3, FileTimeNow());
        dwError = ErrorOf(sqlite3_step(pStmt));
    }
    if (dwError == NO_ERROR)
    {
        dwError = m_DataFiles.Create(qwItem, TRUE);
    }
    if (dwError == NO_ERROR)
    {
        dwError = Commit();
        bInTransaction = dwError != NO_ERROR;
    }
    if (bInTransaction)
    {
        Rollback();
    }
    return dwError;
}

DWORD CStore::EnsureDataFile(QWORD qwItem)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    BOOL bCreated = FALSE;
    DWORD dwError = m_DataFiles.Create(qwItem, FALSE, &bCreated);
    if (dwError == NO_ERROR && bCreated)
    {
        sqlite3_stmt* pStmt = Stmt(STMT_SET_SIZE_WRITE);
        CStatementScope scope(pStmt);
        QWORD qwNow = FileTimeNow();
        BindInt(pStmt, 1, qwItem);
        BindInt(pStmt, 2, 0);
        BindInt(pStmt, 3, qwNow);
        BindInt(pStmt, 4, qwNow);
        dwError = ErrorOf(sqlite3_step(pStmt));
    }
    return dwError;
}

DWORD CStore::HasChildren(QWORD qwItem, BOOL* pbHasChildren)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    sqlite3_stmt* pStmt = Stmt(STMT_HAS_CHILDREN);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwItem);
    int nResult = sqlite3_step(pStmt);
    *pbHasChildren = nResult == SQLITE_ROW;
    return ErrorOf(nResult);
}

DWORD CStore::DeleteItem(QWORD qwItem)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    ITEM item;
    DWORD dwError = GetLocked(qwItem, &item);
    if (dwError == NO_ERROR)
    {
        sqlite3_stmt* pStmt = Stmt(STMT_DELETE);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwItem);
        dwError = ErrorOf(sqlite3_step(pStmt));
    }
    if (dwError == NO_ERROR && !item.bIsDirectory)
    {
        // After the row is gone: a crash or a failure here leaves a file without an item,
        // which the next open sweeps; the item is deleted either way.
        m_DataFiles.Remove(qwItem);
    }
    return dwError;
}

DWORD CStore::Rename(QWORD qwItem, QWORD qwNewParent, const WString& strNewName, ITEM* pItem)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    ITEM item;
    BOOL bInTransaction = FALSE;
    WString strShort;
    DWORD dwError = GetLocked(qwItem, &item);
    if (dwError == NO_ERROR)
    {
        dwError = Begin();
        bInTransaction = dwError == NO_ERROR;
    }
    if (dwError == NO_ERROR)
    {
        dwError = MakeShortNameLocked(item.qwFolder, qwNewParent, qwItem, strNewName, &strShort);
    }
    if (dwError == NO_ERROR)
    {
        sqlite3_stmt* pStmt = Stmt(STMT_RENAME);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwItem);
        BindInt(pStmt, 2, qwNewParent);
        BindText(pStmt, 3, strNewName);
        BindText(pStmt, 4, FoldCase(strNewName));
        BindText(pStmt, 5, strShort);
        dwError = ErrorOf(sqlite3_step(pStmt));
    }
    if (dwError == NO_ERROR)
    {
        dwError = Commit();
        bInTransaction = dwError != NO_ERROR;
    }
    if (bInTransaction)
    {
        Rollback();
    }
    if (dwError == NO_ERROR)
    {
        dwError = GetLocked(qwItem, pItem);
    }
    return dwError;
}

DWORD CStore::IsInSubtree(QWORD qwAncestor, QWORD qwItem, BOOL* pbInside)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    sqlite3_stmt* pStmt = Stmt(STMT_SUBTREE);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwAncestor);
    BindInt(pStmt, 2, qwItem);
    int nResult = sqlite3_step(pStmt);
    *pbInside = nResult == SQLITE_ROW;
    return ErrorOf(nResult);
}

DWORD CStore::ListBatch(QWORD qwFolder, QWORD qwParent, const WString& strAfterKey,
                        const std::function<BOOL(const ITEM&)>& accept, size_t nLimit,
                        std::vector<ITEM>* pItems, WString* pstrLastKey, BOOL* pbEnd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    pItems->clear();
    *pbEnd = TRUE;
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    sqlite3_stmt* pStmt = Stmt(STMT_LIST);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwFolder);
    BindInt(pStmt, 2, qwParent);
    BindText(pStmt, 3, strAfterKey);
    *pstrLastKey = strAfterKey;
    int nResult;
    while ((nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
    {
        if (pItems->size() == nLimit)
        {
            // One more row exists past a full batch: the walk resumes from the key.
            *pbEnd = FALSE;
            return NO_ERROR;
        }
        ITEM item;
        ReadItem(pStmt, &item);
        *pstrLastKey = FoldCase(item.strLongName);
        if (accept(item))
        {
            pItems->push_back(std::move(item));
        }
    }
    return nResult == SQLITE_DONE ? NO_ERROR : ErrorOf(nResult);
}

DWORD CStore::CountItems(QWORD qwFolder, QWORD* pqwCount)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    sqlite3_stmt* pStmt = Stmt(STMT_COUNT);
    CStatementScope scope(pStmt);
    BindInt(pStmt, 1, qwFolder);
    int nResult = sqlite3_step(pStmt);
    *pqwCount = nResult == SQLITE_ROW ? QWORD(sqlite3_column_int64(pStmt, 0)) : 0;
    return ErrorOf(nResult);
}

} // namespace quillbox
