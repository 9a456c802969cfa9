// The SQLite side of the store and its pairing with the data files: schema and its versions,
// the statement table, transactions, the reconciliation on open that makes the tree and the data
// files agree after a crash, and the background flush that makes commits durable. Command
// semantics live in the command server.
#include "quillbox/Store.h"

#include "platform/errors.h"
#include "platform/ifs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sqlite3.h>
#include <unistd.h>

namespace quillbox
{

BOOL DecodeStoredText(const unsigned char* pb, size_t cb, WString* pstr)
{
    pstr->resize(cb);
    WCHAR* pOut = &(*pstr)[0];
    size_t nOut = 0;
    for (size_t i = 0; i < cb;)
    {
        unsigned c = pb[i];
        if (c < 0x80)
        {
            pOut[nOut++] = WCHAR(c);
            i++;
            continue;
        }
        size_t nMore = c >= 0xC2 && c <= 0xDF   ? 1
                       : c >= 0xE0 && c <= 0xEF ? 2
                       : c >= 0xF0 && c <= 0xF4 ? 3
                                                : 0;
        if (nMore == 0 || cb - i <= nMore)
        {
            return FALSE;
        }
        unsigned u = c & (0x3F >> nMore);
        for (size_t k = 1; k <= nMore; k++)
        {
            if ((pb[i + k] & 0xC0) != 0x80)
            {
                return FALSE;
            }
            u = (u << 6) | (pb[i + k] & 0x3F);
        }
        if ((nMore == 2 && (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF) || u >= 0xFFFE)) ||
            (nMore == 3 && (u < 0x10000 || u > 0x10FFFF)))
        {
            return FALSE;
        }
        if (u < 0x10000)
        {
            pOut[nOut++] = WCHAR(u);
        }
        else
        {
            pOut[nOut++] = WCHAR(0xD800 + ((u - 0x10000) >> 10));
            pOut[nOut++] = WCHAR(0xDC00 + (u & 0x3FF));
        }
        i += nMore + 1;
    }
    pstr->resize(nOut);
    return TRUE;
}

namespace
{

namespace fs = std::filesystem;

enum STATEMENT : int
{
    STMT_BEGIN,
    STMT_COMMIT,
    STMT_ROLLBACK,
    STMT_FOLDER_GET,
    STMT_FOLDER_ADD,
    STMT_FOLDER_ALL,
    STMT_LOOKUP_LONG,
    STMT_LOOKUP_SHORT,
    STMT_GET,
    STMT_NAME_TAKEN,
    STMT_STEM_NAMES,
    STMT_TILDE_NAME,
    STMT_INSERT,
    STMT_SET_ATTRIBUTES,
    STMT_SET_SIZE_WRITE,
    STMT_TRUNCATE,
    STMT_HAS_CHILDREN,
    STMT_DELETE,
    STMT_DIRECTORY_NAMES,
    STMT_RENAME,
    STMT_FILE_DATA,
    STMT_LIST,
    STMT_COUNT,
    STMT_SUBTREE,
    STMT_ALLOCATE_DATA,
    STMT_ALLOCATE_ITEM,
    STMT_SET_DATA,
    STMT_SWITCH,
    STMT_LOOSE_ADD,
    STMT_LOOSE_REMOVE,
    STMT_LOOSE_ALL,
    STMT_INCOMPLETE,
    STMT_COMPLETE_ALL,
    STMT_META_GET,
    STMT_META_SET,
    STMT_RAISE_NEXT_DATA,
    STMT_COUNT_OF
};

#define ITEM_COLUMNS                                                                               \
    "id, folder, parent, long_name, short_name, is_dir, attributes, ft_creation, ft_access,"       \
    " ft_write, size, data, incomplete"

// Every statement the store runs, each beside the enum value that names it; none is ever built
// from a name.
struct STATEMENT_TEXT
{
    STATEMENT nId;
    const char* pszSql;
};
constexpr STATEMENT_TEXT g_aStatements[] = {
    {STMT_BEGIN, "BEGIN IMMEDIATE"},
    {STMT_COMMIT, "COMMIT"},
    {STMT_ROLLBACK, "ROLLBACK"},
    {STMT_FOLDER_GET, "SELECT id FROM folder WHERE path_key = ?1"},
    {STMT_FOLDER_ADD, "INSERT INTO folder (path_key, ft_creation) VALUES (?1, ?2)"},
    {STMT_FOLDER_ALL, "SELECT path_key FROM folder ORDER BY id"},
    // A name is looked up by each of its unique indexes in turn: one probe of one index is
    // cheaper than an OR over both, and most long names cannot be a short name at all.
    {STMT_LOOKUP_LONG, "SELECT " ITEM_COLUMNS " FROM item WHERE folder = ?1 AND parent = ?2 AND"
                       " long_key = ?3"},
    {STMT_LOOKUP_SHORT, "SELECT " ITEM_COLUMNS " FROM item WHERE folder = ?1 AND parent = ?2 AND"
                        " short_name = ?3"},
    {STMT_GET, "SELECT " ITEM_COLUMNS " FROM item WHERE id = ?1"},
    {STMT_NAME_TAKEN, "SELECT 1 FROM item WHERE folder = ?1 AND parent = ?2 AND (long_key = ?3 OR"
                      " short_name = ?3) AND id <> ?4 LIMIT 1"},
    // A range on each unique index rather than LIKE: a stem may hold '_' or '%'.
    {STMT_STEM_NAMES,
     "SELECT short_name FROM item WHERE folder = ?1 AND parent = ?2 AND short_name >= ?3 AND"
     " short_name < ?4 AND id <> ?5 UNION ALL SELECT long_key FROM item WHERE folder = ?1 AND"
     " parent = ?2 AND long_key >= ?3 AND long_key < ?4 AND id <> ?5"},
    {STMT_TILDE_NAME, "SELECT 1 FROM item WHERE folder = ?1 AND parent = ?2 AND"
                      " instr(long_key, '~') > 0 LIMIT 1"},
    {STMT_INSERT, "INSERT INTO item (id, folder, parent, long_name, long_key, short_name, is_dir,"
                  " attributes, ft_creation, ft_access, ft_write, size, data, incomplete) VALUES"
                  " (?12, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?8, ?9, ?10, ?11)"},
    {STMT_SET_ATTRIBUTES, "UPDATE item SET attributes = ?2 WHERE id = ?1"},
    {STMT_SET_SIZE_WRITE, "UPDATE item SET size = ?2, ft_write = ?3, ft_access = ?4, incomplete ="
                          " CASE WHEN ?5 THEN 0 ELSE incomplete END WHERE id = ?1"},
    {STMT_TRUNCATE,
     "UPDATE item SET size = 0, attributes = ?2, ft_write = ?3, ft_access = ?3 WHERE id = ?1"},
    {STMT_HAS_CHILDREN, "SELECT 1 FROM item WHERE folder = (SELECT folder FROM item WHERE id ="
                        " ?1) AND parent = ?1 LIMIT 1"},
    {STMT_DELETE,
     "DELETE FROM item WHERE id = ?1 RETURNING is_dir, data, folder, parent, long_key, short_name"},
    {STMT_DIRECTORY_NAMES,
     "SELECT long_key, short_name FROM item WHERE folder = ?1 AND parent = ?2 LIMIT ?3"},
    {STMT_RENAME, "UPDATE item SET parent = ?2, long_name = ?3, long_key = ?4, short_name = ?5"
                  " WHERE id = ?1"},
    {STMT_FILE_DATA, "SELECT " ITEM_COLUMNS " FROM item WHERE is_dir = 0 ORDER BY id"},
    // The key comes last, after the item's columns.
    {STMT_LIST, "SELECT " ITEM_COLUMNS ", long_key FROM item WHERE folder = ?1 AND parent = ?2 AND"
                " long_key > ?3 ORDER BY long_key"},
    {STMT_COUNT, "SELECT count(*) FROM item WHERE folder = ?1"},
    {STMT_SUBTREE,
     "WITH RECURSIVE up(id) AS (SELECT ?2 UNION ALL SELECT item.parent FROM item JOIN up ON"
     " item.id = up.id WHERE item.parent <> 0) SELECT 1 FROM up WHERE id = ?1 LIMIT 1"},
    {STMT_ALLOCATE_DATA,
     "UPDATE meta SET value = value + ?1 WHERE key = 'next_data' RETURNING value - ?1"},
    {STMT_ALLOCATE_ITEM,
     "UPDATE meta SET value = value + ?1 WHERE key = 'next_item' RETURNING value - ?1"},
    {STMT_SET_DATA, "UPDATE item SET data = ?2 WHERE id = ?1"},
    {STMT_SWITCH, "UPDATE item SET data = ?2, size = ?3, ft_write = ?4, ft_access = ?5,"
                  " attributes = ?6, incomplete = 0 WHERE id = ?1"},
    {STMT_LOOSE_ADD, "INSERT OR IGNORE INTO loose (data) VALUES (?1)"},
    {STMT_LOOSE_REMOVE, "DELETE FROM loose WHERE data = ?1"},
    {STMT_LOOSE_ALL, "SELECT data FROM loose ORDER BY data"},
    {STMT_INCOMPLETE, "SELECT " ITEM_COLUMNS " FROM item WHERE incomplete <> 0 ORDER BY id"},
    {STMT_COMPLETE_ALL, "UPDATE item SET incomplete = 0 WHERE incomplete <> 0"},
    {STMT_META_GET, "SELECT value FROM meta WHERE key = ?1"},
    {STMT_META_SET, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"},
    {STMT_RAISE_NEXT_DATA, "UPDATE meta SET value = max(value, ?1) WHERE key = 'next_data'"},
};

constexpr bool StatementsInEnumOrder()
{
    size_t nCount = sizeof(g_aStatements) / sizeof(g_aStatements[0]);
    for (size_t i = 0; i < nCount; i++)
    {
        if (g_aStatements[i].nId != STATEMENT(i))
        {
            return false;
        }
    }
    return nCount == STMT_COUNT_OF;
}
static_assert(StatementsInEnumOrder(), "each statement's text stands at its own enum value");

// Every column of the item table, in its order.
#define ITEM_TABLE_NAMES                                                                           \
    "id, folder, parent, long_name, long_key, short_name, is_dir, attributes, ft_creation,"        \
    " ft_access, ft_write, size, data, incomplete"

// The item table of version 3; ids are given by the store from the counter next_item.
#define ITEM_TABLE_COLUMNS                                                                         \
    " (id INTEGER PRIMARY KEY, folder INTEGER NOT NULL REFERENCES folder (id),"                    \
    " parent INTEGER NOT NULL, long_name TEXT NOT NULL, long_key TEXT NOT NULL,"                   \
    " short_name TEXT NOT NULL, is_dir INTEGER NOT NULL, attributes INTEGER NOT NULL,"             \
    " ft_creation INTEGER NOT NULL, ft_access INTEGER NOT NULL, ft_write INTEGER NOT NULL,"        \
    " size INTEGER NOT NULL, data INTEGER NOT NULL DEFAULT 0,"                                     \
    " incomplete INTEGER NOT NULL DEFAULT 0, UNIQUE (folder, parent, long_key),"                   \
    " UNIQUE (folder, parent, short_name))"

// Version 3 of the schema. Item numbers and data file numbers are never given twice (the
// counters next_item and next_data, taken a block at a time), so a file a crash left behind can
// never be taken for a later item's, nor a later item for one a command still knows by its
// number. loose holds the data files that no item holds and that this store made or let go: the
// next open removes them. meta holds the store's identity (store_id, also written in the data
// folder's marker), the next item and data file numbers and whether the samples are still due.
const char* const g_apszSchema[] = {
    "CREATE TABLE folder (id INTEGER PRIMARY KEY, path_key TEXT NOT NULL UNIQUE,"
    " ft_creation INTEGER NOT NULL)",
    "CREATE TABLE item" ITEM_TABLE_COLUMNS,
    "CREATE TABLE loose (data INTEGER PRIMARY KEY)",
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "INSERT INTO meta (key, value) VALUES ('next_data', 1), ('next_item', 1), ('samples_due', 1)",
};

// From version 1, whose data files were named after their items and which had no marker.
const char* const g_apszFromVersion1[] = {
    "ALTER TABLE item ADD COLUMN data INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE item ADD COLUMN incomplete INTEGER NOT NULL DEFAULT 0",
    "UPDATE item SET data = id WHERE is_dir = 0",
    "CREATE TABLE loose (data INTEGER PRIMARY KEY)",
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    // Past every item number ever given, so no number can meet a file of a deleted item.
    "INSERT INTO meta (key, value) VALUES ('next_data', 1 + max((SELECT coalesce(max(id), 0) FROM"
    " item), (SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'item'))),"
    " ('samples_due', 0)",
};

// From version 2, whose item numbers came from AUTOINCREMENT: a counter of the table's own that
// every insert read and wrote. The table is made anew without it, its rows as they were, and the
// store's counter starts past every number it ever gave.
const char* const g_apszFromVersion2[] = {
    "INSERT INTO meta (key, value) VALUES ('next_item', 1 + max((SELECT coalesce(max(id), 0) FROM"
    " item), (SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'item')))",
    "CREATE TABLE item_v3" ITEM_TABLE_COLUMNS,
    "INSERT INTO item_v3 (" ITEM_TABLE_NAMES ") SELECT " ITEM_TABLE_NAMES " FROM item",
    "DROP TABLE item",
    "ALTER TABLE item_v3 RENAME TO item",
};

// The longest short name the store gives (8 + '.' + 3): the name itself when it is a valid 8.3
// name, else BASE~N.EXT.
constexpr size_t SHORT_NAME_MAX_UNITS = 12;
// More data files than this written since the last flush are synced with their file system.
constexpr size_t MANY_WRITTEN = 32;
// A store without commits for this long after a flush has its log file emptied (FlusherMain).
constexpr unsigned LOG_IDLE_MS = 200;
// The log's length, in pages, at which the next flush is brought forward, and at which the
// commit that finds it so checkpoints it itself (OnLogGrown).
constexpr int LOG_FLUSH_SOON_FRAMES = 2048;
constexpr int LOG_CHECKPOINT_FRAMES = 4096;
// A new data file number that meets a file already there moves on; this many times at most.
constexpr int DATA_NUMBER_TRIES = 8;

PFN_CRASH_PROBE g_pfnCrashProbe = nullptr;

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
    // The store keeps its text in UTF-8, and names are nearly always ASCII, whose UTF-8 is its
    // units one byte each: bound so, SQLite has no UTF-16 to convert (and allocate for).
    char achAscii[128];
    BOOL bAscii = str.size() <= sizeof(achAscii);
    for (size_t i = 0; bAscii && i < str.size(); i++)
    {
        bAscii = str[i] < 0x80;
        achAscii[i] = char(str[i]);
    }
    if (bAscii)
    {
        sqlite3_bind_text(pStmt, nIndex, achAscii, int(str.size()), SQLITE_TRANSIENT);
        return;
    }
    sqlite3_bind_text16(pStmt, nIndex, str.data(), int(str.size() * sizeof(WCHAR)),
                        SQLITE_TRANSIENT);
}

void BindInt(sqlite3_stmt* pStmt, int nIndex, QWORD qw)
{
    sqlite3_bind_int64(pStmt, nIndex, sqlite3_int64(qw));
}

// An item's names, from parameter nFirst on: the long name, its case-folded key, the short name.
void BindNames(sqlite3_stmt* pStmt, int nFirst, const WString& strLong, const WString& strShort)
{
    BindText(pStmt, nFirst, strLong);
    BindText(pStmt, nFirst + 1, FoldCase(strLong));
    BindText(pStmt, nFirst + 2, strShort);
}

// Binds numbers to the parameters from ?1 on, in order.
void BindInts(sqlite3_stmt* pStmt, std::initializer_list<QWORD> values)
{
    int nIndex = 1;
    for (QWORD qw : values)
    {
        BindInt(pStmt, nIndex++, qw);
    }
}

// A text column into pstr, whose storage is reused.
void ColumnTextInto(sqlite3_stmt* pStmt, int nColumn, WString* pstr)
{
    const unsigned char* pb = sqlite3_column_text(pStmt, nColumn);
    if (!pb)
    {
        pstr->clear();
        return;
    }
    if (DecodeStoredText(pb, size_t(sqlite3_column_bytes(pStmt, nColumn)), pstr))
    {
        return;
    }
    const void* pv = sqlite3_column_text16(pStmt, nColumn);
    int cb = sqlite3_column_bytes16(pStmt, nColumn);
    if (pv)
    {
        pstr->assign(static_cast<const WCHAR*>(pv), size_t(cb) / sizeof(WCHAR));
    }
    else
    {
        pstr->clear();
    }
}

WString ColumnText(sqlite3_stmt* pStmt, int nColumn)
{
    WString str;
    ColumnTextInto(pStmt, nColumn, &str);
    return str;
}

void ReadItem(sqlite3_stmt* pStmt, ITEM* pItem)
{
    pItem->qwId = QWORD(sqlite3_column_int64(pStmt, 0));
    pItem->qwFolder = QWORD(sqlite3_column_int64(pStmt, 1));
    pItem->qwParent = QWORD(sqlite3_column_int64(pStmt, 2));
    ColumnTextInto(pStmt, 3, &pItem->strLongName);
    ColumnTextInto(pStmt, 4, &pItem->strShortName);
    pItem->bIsDirectory = sqlite3_column_int(pStmt, 5) != 0;
    pItem->dwAttributes = DWORD(sqlite3_column_int64(pStmt, 6));
    pItem->qwCreationTime = QWORD(sqlite3_column_int64(pStmt, 7));
    pItem->qwLastAccessTime = QWORD(sqlite3_column_int64(pStmt, 8));
    pItem->qwLastWriteTime = QWORD(sqlite3_column_int64(pStmt, 9));
    pItem->qwSize = QWORD(sqlite3_column_int64(pStmt, 10));
    pItem->qwData = QWORD(sqlite3_column_int64(pStmt, 11));
    pItem->bIncomplete = sqlite3_column_int(pStmt, 12) != 0;
}

// The marker's text for a store identity.
std::string MarkerText(QWORD qwStoreId)
{
    char szText[64];
    std::snprintf(szText, sizeof(szText), "QUILLBOX STORE %016llX\r\n",
                  (unsigned long long) qwStoreId);
    return szText;
}

QWORD NewStoreId()
{
    std::random_device random;
    QWORD qwId = 0;
    while (qwId == 0)
    {
        // Kept positive: it lives in a signed SQLite integer.
        qwId = ((QWORD(random()) << 32) | random()) & 0x7FFFFFFFFFFFFFFFull;
    }
    return qwId;
}

// Runs steps of fixed SQL one after another; the first failure stops them.
int ExecAll(sqlite3* pDb, const char* const* ppszSteps, size_t nSteps)
{
    int nResult = SQLITE_OK;
    for (size_t i = 0; i < nSteps && nResult == SQLITE_OK; i++)
    {
        nResult = sqlite3_exec(pDb, ppszSteps[i], nullptr, nullptr, nullptr);
    }
    return nResult;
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

void SetCrashProbe(PFN_CRASH_PROBE pfnProbe)
{
    g_pfnCrashProbe = pfnProbe;
}

void CrashProbe(const char* pszPoint)
{
    if (g_pfnCrashProbe)
    {
        g_pfnCrashProbe(pszPoint);
    }
}

std::string DescribeStoreRefusal(DWORD dwError, const STORE_OPEN_REPORT& report,
                                 const std::string& strDatabasePath, const WString& strDataFolder)
{
    std::string strFolder = ToUtf8(strDataFolder);
    if (dwError == STORE_ERROR_NO_STORE)
    {
        return strFolder + " holds " + std::to_string(report.nDataFiles) +
               " data file(s) but there is no store " + strDatabasePath +
               " to say whose they are; nothing was changed: give the data directory (--data) "
               "whose store made them, or run quillbox recover to keep them as documents in "
               "C:\\DOCS\\" +
               ToUtf8(RECOVERED_FOLDER);
    }
    if (dwError == STORE_ERROR_FOREIGN_DATA)
    {
        return "the data files in " + strFolder + " were not made by the store " + strDatabasePath +
               "; nothing was changed: give the data directory (--data) they belong with, or "
               "run quillbox recover to take them into this store as documents in C:\\DOCS\\" +
               ToUtf8(RECOVERED_FOLDER);
    }
    return "cannot open the store " + strDatabasePath;
}

// One transaction of the store, rolled back when its scope ends unless it was committed.
class CStore::CTransaction
{
public:
    // bLooseRecords FALSE leaves the records of loose files already removed to a later
    // transaction: one that writes no loose record of its own would write that table's page
    // for them alone.
    explicit CTransaction(CStore& store, BOOL bLooseRecords = TRUE) : m_store(store)
    {
        m_dwError = store.ExecControl(STMT_BEGIN);
        m_bOpen = m_dwError == NO_ERROR;
        if (m_bOpen && !store.m_apStmt.empty() && bLooseRecords)
        {
            // The records of loose files already removed go with this transaction's commit.
            m_gone.swap(store.m_goneLoose);
            for (QWORD qwData : m_gone)
            {
                store.LooseLocked(STMT_LOOSE_REMOVE, qwData);
            }
        }
    }
    ~CTransaction()
    {
        if (m_bOpen)
        {
            m_store.ExecControl(STMT_ROLLBACK);
            // A name taken in the transaction is free again; a block of data file numbers it
            // took is the counter's again.
            m_store.m_stemFloors.clear();
            // A row it deleted is back, and may hold a tilde in its long name.
            m_store.m_tildeFree.clear();
            m_store.m_qwNextData = m_store.m_qwDataEnd = 0;
            m_store.m_qwNextItem = m_store.m_qwItemEnd = 0;
            // Their records are back: the next transaction takes them again.
            m_store.m_goneLoose.insert(m_store.m_goneLoose.end(), m_gone.begin(), m_gone.end());
        }
    }
    CTransaction(const CTransaction&) = delete;
    CTransaction& operator=(const CTransaction&) = delete;

    // The error of the begin: 0 when the transaction is open.
    DWORD Error() const { return m_dwError; }
    DWORD Commit()
    {
        DWORD dwError = m_store.ExecControl(STMT_COMMIT);
        m_bOpen = dwError != NO_ERROR;
        return dwError;
    }

private:
    CStore& m_store;
    DWORD m_dwError;
    BOOL m_bOpen;
    std::vector<QWORD> m_gone;
};

// Every public operation runs through here: under the store's lock, only while it is open, and
// with an allocation failure turned into the error it is.
template <class TWork> DWORD CStore::Call(TWork work)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_pDb)
    {
        return ERROR_NOT_READY;
    }
    try
    {
        return work();
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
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

DWORD CStore::Exec(int nStmt)
{
    sqlite3_stmt* pStmt = Stmt(nStmt);
    CStatementScope scope(pStmt);
    return ErrorOf(sqlite3_step(pStmt));
}

// The schema is made in a transaction before the statement table is prepared: until then a
// transaction's steps run from their text.
DWORD CStore::ExecControl(int nStmt)
{
    if (size_t(nStmt) < m_apStmt.size() && m_apStmt[size_t(nStmt)] != nullptr)
    {
        return Exec(nStmt);
    }
    return ErrorOf(sqlite3_exec(m_pDb, g_aStatements[nStmt].pszSql, nullptr, nullptr, nullptr));
}

DWORD CStore::RunWith(int nStmt, std::initializer_list<QWORD> values)
{
    sqlite3_stmt* pStmt = Stmt(nStmt);
    CStatementScope scope(pStmt);
    BindInts(pStmt, values);
    return ErrorOf(sqlite3_step(pStmt));
}

DWORD CStore::FindsRow(int nStmt, std::initializer_list<QWORD> values, BOOL* pbFound)
{
    sqlite3_stmt* pStmt = Stmt(nStmt);
    CStatementScope scope(pStmt);
    BindInts(pStmt, values);
    int nResult = sqlite3_step(pStmt);
    *pbFound = nResult == SQLITE_ROW;
    return ErrorOf(nResult);
}

int CStore::OnCommit(void* pvStore)
{
    // The flusher waits for the first commit after a flush only: the later ones of its interval
    // gather under the flush it already has coming.
    static_cast<CStore*>(pvStore)->RaiseFlushFlag(&CStore::m_bDirty);
    return 0; // the commit goes ahead
}

// Waking the flusher for a flag it has already been woken for would only cost a switch to a
// thread that goes back to sleep.
void CStore::RaiseFlushFlag(BOOL CStore::*pbFlag)
{
    BOOL bWasRaised;
    {
        std::lock_guard<std::mutex> guard(m_flushLock);
        bWasRaised = this->*pbFlag;
        this->*pbFlag = TRUE;
    }
    if (!bWasRaised)
    {
        m_flushWake.notify_one();
    }
}

// A checkpoint syncs the log before it moves the log's pages into the database, and under a
// steady stream of commits the log holds many copies of the same few pages: the sync of a log at
// its bound writes megabytes. Run by the commit that found it so, it stalled that command for
// as long (a seventh of the time of a stream of served creates went to it). So a log half way to
// the bound brings the next flush forward: the flusher syncs the data files and the log without the
// store's lock, and its checkpoint then finds little of the log left to sync. Only a log that
// reaches the bound all the same (the flush fell behind) is checkpointed by the commit, so it
// stays short under any load.
int CStore::OnLogGrown(void* pvStore, sqlite3* pDb, const char* pszDb, int nFrames)
{
    if (nFrames >= LOG_CHECKPOINT_FRAMES)
    {
        sqlite3_wal_checkpoint_v2(pDb, pszDb, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    else if (nFrames >= LOG_FLUSH_SOON_FRAMES)
    {
        static_cast<CStore*>(pvStore)->RaiseFlushFlag(&CStore::m_bFlushSoon);
    }
    return SQLITE_OK;
}

DWORD CStore::Open(const std::string& strDatabasePath, const WString& strDataFolder, BOOL bRecover)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_pDb)
    {
        return ERROR_INVALID_FUNCTION;
    }
    DWORD dwError;
    try
    {
        dwError = OpenLocked(strDatabasePath, strDataFolder, bRecover);
    }
    catch (const std::bad_alloc&)
    {
        dwError = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (dwError != NO_ERROR)
    {
        BOOL bMade = m_report.bCreated;
        CloseLocked();
        if (bMade)
        {
            // A store this open began and could not finish holds nothing: a later start must
            // not take it for one that did.
            std::error_code ec;
            for (const char* pszSuffix : {"", "-wal", "-shm"})
            {
                fs::remove(strDatabasePath + pszSuffix, ec);
            }
        }
    }
    return dwError;
}

DWORD CStore::OpenLocked(const std::string& strDatabasePath, const WString& strDataFolder,
                         BOOL bRecover)
{
    m_report = STORE_OPEN_REPORT();
    m_DataFiles.Reset(strDataFolder);
    m_strDatabasePath = strDatabasePath;
    std::error_code ec;
    BOOL bExists = fs::exists(strDatabasePath, ec);
    DWORD dwError = m_DataFiles.EnsureFolder();
    std::vector<CDataFiles::ENTRY> entries;
    if (dwError == NO_ERROR)
    {
        dwError = m_DataFiles.List(&entries);
    }
    for (const auto& entry : entries)
    {
        QWORD qwData;
        m_report.nDataFiles += CDataFiles::ParseName(entry.strName, &qwData) ? 1 : 0;
    }
    if (dwError == NO_ERROR && !bExists && m_report.nDataFiles != 0 && !bRecover)
    {
        // Whatever made these files, a store made now would not know them: refused, not swept.
        return STORE_ERROR_NO_STORE;
    }
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    int nResult =
        sqlite3_open_v2(strDatabasePath.c_str(), &m_pDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_report.bCreated = !bExists;
    dwError = ErrorOf(nResult);
    if (dwError == NO_ERROR)
    {
        sqlite3_busy_timeout(m_pDb, 5000);
        // WAL keeps every commit whole across a crash at any point; NORMAL leaves the syncs to
        // the background flush, which makes a commit durable within the flush interval. The
        // store is this connection's alone (the flush checkpoints on it too): it takes its file
        // locks once and keeps the log's index in its own memory instead of locking and mapping
        // a shared one for every statement. The log is kept short by OnLogGrown.
        const char* const apszSetup[] = {"PRAGMA locking_mode = EXCLUSIVE",
                                         "PRAGMA journal_mode = WAL",
                                         "PRAGMA synchronous = NORMAL"};
        dwError = ErrorOf(ExecAll(m_pDb, apszSetup, 3));
    }
    if (dwError == NO_ERROR)
    {
        // In place of SQLite's own checkpoint after a commit that leaves the log long.
        sqlite3_wal_hook(m_pDb, &CStore::OnLogGrown, this);
    }
    if (dwError == NO_ERROR)
    {
        dwError = CreateSchema(bRecover);
    }
    if (dwError == NO_ERROR)
    {
        dwError = Prepare();
    }
    if (dwError == NO_ERROR)
    {
        dwError = CheckMarker(bRecover);
    }
    if (dwError == NO_ERROR)
    {
        dwError = Sweep(bRecover);
    }
    if (dwError == NO_ERROR)
    {
        sqlite3_commit_hook(m_pDb, &CStore::OnCommit, this);
        m_bStopFlusher = FALSE;
        m_bDirty = FALSE;
        m_bFlushSoon = FALSE;
        m_nFlushes = 0;
        m_flusher = std::thread(&CStore::FlusherMain, this);
    }
    return dwError;
}

DWORD CStore::CreateSchema(BOOL bRecover)
{
    m_bBeforeMarkers = FALSE;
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
    if (nVersion > STORE_SCHEMA_VERSION || (nVersion != 0 && nVersion != 1 && nVersion != 2))
    {
        // A store written by a later Quillbox: not ours to change.
        return ERROR_NOT_SUPPORTED;
    }
    CTransaction transaction(*this);
    if (transaction.Error() != NO_ERROR)
    {
        return transaction.Error();
    }
    if (nVersion == 0)
    {
        nResult = ExecAll(m_pDb, g_apszSchema, sizeof(g_apszSchema) / sizeof(*g_apszSchema));
        if (nResult == SQLITE_OK && bRecover)
        {
            // A store made to take documents back is nobody's first run.
            nResult = sqlite3_exec(m_pDb, "UPDATE meta SET value = 0 WHERE key = 'samples_due'",
                                   nullptr, nullptr, nullptr);
        }
    }
    else
    {
        if (nVersion == 1)
        {
            nResult = ExecAll(m_pDb, g_apszFromVersion1,
                              sizeof(g_apszFromVersion1) / sizeof(*g_apszFromVersion1));
            m_bBeforeMarkers = TRUE;
        }
        if (nResult == SQLITE_OK)
        {
            nResult = ExecAll(m_pDb, g_apszFromVersion2,
                              sizeof(g_apszFromVersion2) / sizeof(*g_apszFromVersion2));
        }
        m_report.bMigrated = TRUE;
    }
    // A store of version 2 has its identity already.
    if (nResult == SQLITE_OK && nVersion != 2)
    {
        // The identity goes in as a bound value, as everything else does.
        nResult = sqlite3_prepare_v2(m_pDb, "INSERT INTO meta (key, value) VALUES ('store_id', ?1)",
                                     -1, &pStmt, nullptr);
        if (nResult == SQLITE_OK)
        {
            BindInt(pStmt, 1, NewStoreId());
            nResult = sqlite3_step(pStmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(m_pDb);
        }
        sqlite3_finalize(pStmt);
    }
    if (nResult == SQLITE_OK)
    {
        // The number is the constant's, written out: a pragma takes no bound value.
        static_assert(STORE_SCHEMA_VERSION == 3, "the version written is the schema's");
        nResult = sqlite3_exec(m_pDb, "PRAGMA user_version = 3", nullptr, nullptr, nullptr);
    }
    // Rolled back when the transaction's scope ends, unless committed here.
    return nResult == SQLITE_OK ? transaction.Commit() : ErrorOf(nResult);
}

DWORD CStore::Prepare()
{
    m_apStmt.assign(STMT_COUNT_OF, nullptr);
    for (const auto& statement : g_aStatements)
    {
        int nResult = sqlite3_prepare_v3(m_pDb, statement.pszSql, -1, SQLITE_PREPARE_PERSISTENT,
                                         &m_apStmt[size_t(statement.nId)], nullptr);
        if (nResult != SQLITE_OK)
        {
            return ErrorOf(nResult);
        }
    }
    return NO_ERROR;
}

// The data folder's files are this store's only when its marker names this store. A folder
// without data files, a store that was just brought up from the version before markers, or a
// recovery that takes the folder on, gets the marker written (a store brought up from a later
// version had its marker already).
DWORD CStore::CheckMarker(BOOL bRecover)
{
    DWORD dwError = NO_ERROR;
    {
        sqlite3_stmt* pStmt = Stmt(STMT_META_GET);
        CStatementScope scope(pStmt);
        sqlite3_bind_text(pStmt, 1, "store_id", -1, SQLITE_STATIC);
        int nResult = sqlite3_step(pStmt);
        m_qwStoreId = nResult == SQLITE_ROW ? QWORD(sqlite3_column_int64(pStmt, 0)) : 0;
        dwError = nResult == SQLITE_ROW ? NO_ERROR : STORE_ERROR_GENERAL;
    }
    std::string strMarker;
    if (dwError == NO_ERROR && m_DataFiles.ReadMarker(&strMarker) == NO_ERROR &&
        strMarker == MarkerText(m_qwStoreId))
    {
        return NO_ERROR;
    }
    if (dwError == NO_ERROR && m_report.nDataFiles != 0 && !m_bBeforeMarkers && !bRecover)
    {
        return STORE_ERROR_FOREIGN_DATA;
    }
    return dwError == NO_ERROR ? m_DataFiles.WriteMarker(MarkerText(m_qwStoreId)) : dwError;
}

DWORD CStore::ReadColumn(int nStmt, std::vector<QWORD>* pValues)
{
    sqlite3_stmt* pStmt = Stmt(nStmt);
    CStatementScope scope(pStmt);
    int nResult;
    while ((nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
    {
        pValues->push_back(QWORD(sqlite3_column_int64(pStmt, 0)));
    }
    return ErrorOf(nResult);
}

// Makes the tree and the data folder agree after whatever ended the last run. What this store's
// own unfinished changes left goes (files in loose; items whose creating open never closed, with
// their data files); a file item whose data file is gone gets an empty one; a size that a crash
// kept from the database is taken from the file. Files that no item holds and that are not in
// loose are not this store's to remove: they stay, counted, for recover. Recovering removes
// nothing: the unfinished is kept, to be re-attached.
DWORD CStore::Sweep(BOOL bRecover)
{
    std::vector<CDataFiles::ENTRY> entries;
    DWORD dwError = m_DataFiles.List(&entries);
    std::map<QWORD, const CDataFiles::ENTRY*> files;
    for (const auto& entry : entries)
    {
        QWORD qwData;
        if (CDataFiles::ParseName(entry.strName, &qwData))
        {
            files[qwData] = &entry;
        }
    }
    std::vector<QWORD> loose;
    std::vector<ITEM> incomplete, fileItems;
    if (dwError == NO_ERROR)
    {
        dwError = ReadColumn(STMT_LOOSE_ALL, &loose);
    }
    for (int nStmt : {STMT_INCOMPLETE, STMT_FILE_DATA})
    {
        sqlite3_stmt* pStmt = Stmt(nStmt);
        CStatementScope scope(pStmt);
        int nResult;
        while (dwError == NO_ERROR && (nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
        {
            ITEM item;
            ReadItem(pStmt, &item);
            (nStmt == STMT_INCOMPLETE ? incomplete : fileItems).push_back(item);
        }
        if (dwError == NO_ERROR)
        {
            dwError = ErrorOf(nResult);
        }
    }
    CTransaction transaction(*this);
    if (dwError == NO_ERROR)
    {
        dwError = transaction.Error();
    }
    for (QWORD qwData : loose)
    {
        if (dwError == NO_ERROR && !bRecover && files.count(qwData))
        {
            dwError = m_DataFiles.Remove(qwData);
            m_report.nRemoved += dwError == NO_ERROR ? 1 : 0;
            files.erase(qwData);
        }
        if (dwError == NO_ERROR)
        {
            dwError = LooseLocked(STMT_LOOSE_REMOVE, qwData);
        }
    }
    std::set<QWORD> discarded;
    for (const ITEM& item : incomplete)
    {
        if (dwError != NO_ERROR || bRecover)
        {
            break;
        }
        dwError = RunWith(STMT_DELETE, {item.qwId});
        if (dwError == NO_ERROR && files.count(item.qwData))
        {
            dwError = m_DataFiles.Remove(item.qwData);
            m_report.nRemoved += dwError == NO_ERROR ? 1 : 0;
            files.erase(item.qwData);
        }
        m_report.nDiscardedItems++;
        discarded.insert(item.qwId);
    }
    if (dwError == NO_ERROR && bRecover)
    {
        dwError = Exec(STMT_COMPLETE_ALL);
    }
    for (const ITEM& item : fileItems)
    {
        if (dwError != NO_ERROR)
        {
            break;
        }
        if (discarded.count(item.qwId))
        {
            continue;
        }
        auto it = files.find(item.qwData);
        if (it == files.end())
        {
            dwError = m_DataFiles.CreateNew(item.qwData);
            m_report.nRemade += dwError == NO_ERROR ? 1 : 0;
            if (dwError == NO_ERROR && item.qwSize != 0)
            {
                dwError = SetSizeLocked(item.qwId, 0, FileTimeNow(), FALSE);
            }
            continue;
        }
        if (it->second->qwSize != item.qwSize)
        {
            dwError = SetSizeLocked(item.qwId, it->second->qwSize, it->second->qwLastWrite, FALSE);
        }
        files.erase(it);
    }
    m_report.nOrphans = unsigned(files.size());
    if (dwError == NO_ERROR && !entries.empty())
    {
        // New numbers start past every file there, whoever made it.
        QWORD qwHighest = 0;
        for (const auto& entry : entries)
        {
            QWORD qwData = 0;
            if (CDataFiles::ParseName(entry.strName, &qwData) && qwData > qwHighest)
            {
                qwHighest = qwData;
            }
        }
        dwError = RunWith(STMT_RAISE_NEXT_DATA, {qwHighest + 1});
    }
    if (dwError == NO_ERROR)
    {
        dwError = transaction.Commit();
    }
    return dwError;
}

void CStore::Close()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CloseLocked();
}

void CStore::CloseLocked()
{
    if (!m_goneLoose.empty() && m_pDb && !m_apStmt.empty())
    {
        CTransaction transaction(*this);
        transaction.Commit();
    }
    m_goneLoose.clear();
    m_lookups.clear();
    m_lookupsOfItem.clear();
    m_directoryNames.clear();
    m_llLookupChanges = -1;
    // A connection opened later counts its writes from 0 again: nothing kept may meet its count.
    m_listings.clear();
    m_nListedRows = 0;
    m_stemFloors.clear();
    m_tildeFree.clear();
    m_qwNextData = m_qwDataEnd = 0;
    m_qwNextItem = m_qwItemEnd = 0;
    if (m_flusher.joinable())
    {
        {
            std::lock_guard<std::mutex> flushGuard(m_flushLock);
            m_bStopFlusher = TRUE;
        }
        m_flushWake.notify_one();
        m_flusher.join();
        // What was committed since the last flush is made durable before the store goes.
        FlushRound();
    }
    m_DataFiles.Unpin();
    for (auto& pStmt : m_apStmt)
    {
        sqlite3_finalize(pStmt);
    }
    m_apStmt.clear();
    if (m_pDb)
    {
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
    }
}

void CStore::FlusherMain()
{
    std::unique_lock<std::mutex> lock(m_flushLock);
    BOOL bLogToEmpty = FALSE;
    for (;;)
    {
        // A store that pauses after a flush has its log file emptied: the commits after the
        // pause append to it. Left at its length, the log would be written over from its start,
        // and each commit whose pages of it the system had dropped from memory meanwhile (an
        // idle hour, a busy machine) would first wait for them to be read from the disk. While
        // commits keep coming, the log's pages are the ones just written, and writing over them
        // costs less than making the file anew.
        if (bLogToEmpty && !m_flushWake.wait_for(lock, std::chrono::milliseconds(LOG_IDLE_MS),
                                                 [this] { return m_bStopFlusher || m_bDirty; }))
        {
            lock.unlock();
            Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
            lock.lock();
        }
        bLogToEmpty = FALSE;
        m_flushWake.wait(lock, [this] { return m_bStopFlusher || m_bDirty; });
        // The commits of one interval gather under one flush, unless the log grows long first.
        m_flushWake.wait_for(lock, std::chrono::milliseconds(m_nFlushIntervalMs),
                             [this] { return m_bStopFlusher || m_bFlushSoon; });
        if (m_bStopFlusher)
        {
            return; // Close flushes once more itself
        }
        m_bDirty = FALSE;
        m_bFlushSoon = FALSE;
        lock.unlock();
        FlushRound();
        lock.lock();
        bLogToEmpty = TRUE;
    }
}

namespace
{

// fdatasync of a host file by path; a file that is gone needs none.
DWORD SyncHostFile(const std::string& strPath, BOOL bFolder)
{
    int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | (bFolder ? O_DIRECTORY : 0));
    if (fd < 0)
    {
        return errno == ENOENT ? DWORD(NO_ERROR) : DWORD(ERROR_WRITE_FAULT);
    }
    DWORD dwError = ::fdatasync(fd) == 0 ? DWORD(NO_ERROR) : DWORD(ERROR_WRITE_FAULT);
    ::close(fd);
    return dwError;
}

} // namespace

void CStore::SetDataHostFolder(const std::string& strHostFolder)
{
    std::lock_guard<std::mutex> flushGuard(m_flushLock);
    m_strDataHostFolder = strHostFolder;
}

void CStore::NoteWritten(QWORD qwData)
{
    std::lock_guard<std::mutex> flushGuard(m_flushLock);
    m_written.insert(qwData);
}

void CStore::SyncWritten(QWORD qwData)
{
    // A failed sync leaves the file to the next flush.
    if (SyncDataFile(qwData) != NO_ERROR || SyncDataFolder() != NO_ERROR)
    {
        NoteWritten(qwData);
    }
}

DWORD CStore::SyncDataFolder()
{
    std::lock_guard<std::mutex> flushGuard(m_flushLock);
    return m_strDataHostFolder.empty() ? DWORD(NO_ERROR) : SyncHostFile(m_strDataHostFolder, TRUE);
}

DWORD CStore::SyncDataFile(QWORD qwData)
{
    std::string strFolder;
    {
        std::lock_guard<std::mutex> flushGuard(m_flushLock);
        strFolder = m_strDataHostFolder;
    }
    if (strFolder.empty())
    {
        return NO_ERROR;
    }
    WString strName = m_DataFiles.PathOf(qwData);
    return SyncHostFile(strFolder + "/" + ToUtf8(strName.substr(strName.rfind(u'\\') + 1)), FALSE);
}

// The data files written since the last flush reach the disk first (with their folder, for the
// files that are new), then the store's log, which holds every commit; a checkpoint then moves
// the log into the database (syncing what it moves), so the log stays short.
DWORD CStore::FlushRound()
{
    std::set<QWORD> written;
    std::string strFolder;
    {
        std::lock_guard<std::mutex> flushGuard(m_flushLock);
        written.swap(m_written);
        strFolder = m_strDataHostFolder;
    }
    DWORD dwError = NO_ERROR;
    if (written.size() > MANY_WRITTEN && !strFolder.empty())
    {
        // One sync of the whole file system costs less than a sync for each of many files.
        int fd = ::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dwError = fd >= 0 && ::syncfs(fd) == 0 ? DWORD(NO_ERROR) : DWORD(ERROR_WRITE_FAULT);
        if (fd >= 0)
        {
            ::close(fd);
        }
        written.clear();
    }
    for (QWORD qwData : written)
    {
        DWORD dwSync = SyncDataFile(qwData);
        dwError = dwError == NO_ERROR ? dwSync : dwError;
    }
    if (!written.empty() && !strFolder.empty())
    {
        DWORD dwSync = SyncHostFile(strFolder, TRUE);
        dwError = dwError == NO_ERROR ? dwSync : dwError;
    }
    DWORD dwSync = SyncHostFile(m_strDatabasePath + "-wal", FALSE);
    dwError = dwError == NO_ERROR ? dwSync : dwError;
    DWORD dwCheckpoint = Checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    dwError = dwError == NO_ERROR ? dwCheckpoint : dwError;
    m_nFlushes++;
    return dwError;
}

// A checkpoint runs on the store's connection between two commands. Close holds the lock while
// it waits for the flusher to end (and then flushes itself): a flusher told to stop leaves it
// rather than wait for the lock.
DWORD CStore::Checkpoint(int nMode)
{
    std::unique_lock<std::recursive_mutex> guard(m_lock, std::defer_lock);
    while (!guard.try_lock())
    {
        {
            std::lock_guard<std::mutex> flushGuard(m_flushLock);
            if (m_bStopFlusher)
            {
                return NO_ERROR;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!m_pDb)
    {
        return NO_ERROR;
    }
    int nResult = sqlite3_wal_checkpoint_v2(m_pDb, nullptr, nMode, nullptr, nullptr);
    return nResult == SQLITE_OK || nResult == SQLITE_BUSY ? DWORD(NO_ERROR) : ErrorOf(nResult);
}

DWORD CStore::Flush()
{
    return Call(
        [&]
        {
            {
                std::lock_guard<std::mutex> flushGuard(m_flushLock);
                m_bDirty = FALSE;
            }
            return FlushRound();
        });
}

void CStore::SetFlushInterval(unsigned nMilliseconds)
{
    {
        std::lock_guard<std::mutex> flushGuard(m_flushLock);
        m_nFlushIntervalMs = nMilliseconds;
    }
    m_flushWake.notify_one();
}

DWORD CStore::GetFolder(const WString& strMonitorPath, QWORD* pqwFolder)
{
    return Call(
        [&]
        {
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
                    return DWORD(NO_ERROR);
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
        });
}

DWORD CStore::ListFolders(std::vector<WString>* pFolders)
{
    return Call(
        [&]
        {
            pFolders->clear();
            sqlite3_stmt* pStmt = Stmt(STMT_FOLDER_ALL);
            CStatementScope scope(pStmt);
            int nResult;
            while ((nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
            {
                pFolders->push_back(ColumnText(pStmt, 0));
            }
            return ErrorOf(nResult);
        });
}

BOOL CStore::LookupsStillHold()
{
    // Inside a transaction the rows may differ from what was looked up before it, and what is
    // found may yet be rolled back: nothing is kept or used there.
    if (!sqlite3_get_autocommit(m_pDb))
    {
        return FALSE;
    }
    long long llChanges = sqlite3_total_changes64(m_pDb);
    if (llChanges != m_llLookupChanges)
    {
        m_lookups.clear();
        m_lookupsOfItem.clear();
        m_directoryNames.clear();
        m_llLookupChanges = llChanges;
    }
    return TRUE;
}

namespace
{

// A directory's names are read when it has at most this many items, and kept while it has at
// most the second many; the names of this many directories are kept.
constexpr size_t NAMES_READ_ITEMS = 1024;
constexpr size_t NAMES_KEPT_PER_DIRECTORY = 16384;
constexpr size_t DIRECTORIES_NAMED = 8;

// Names without surrogates: their equality is that of their stored UTF-8, whatever converted
// them.
BOOL ComparesAsStored(const WString& str)
{
    for (WCHAR wc : str)
    {
        if (wc >= 0xD800 && wc <= 0xDFFF)
        {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

CStore::DIRECTORY_NAMES* CStore::KnownNames(QWORD qwFolder, QWORD qwParent)
{
    for (DIRECTORY_NAMES& known : m_directoryNames)
    {
        if (known.qwFolder == qwFolder && known.qwParent == qwParent)
        {
            known.nUsed = ++m_nNameUses;
            return &known;
        }
    }
    return nullptr;
}

void CStore::LearnNames(QWORD qwFolder, QWORD qwParent)
{
    if (m_directoryNames.size() >= DIRECTORIES_NAMED)
    {
        // The one used longest ago makes room.
        m_directoryNames.erase(std::min_element(
            m_directoryNames.begin(), m_directoryNames.end(),
            [](const DIRECTORY_NAMES& a, const DIRECTORY_NAMES& b) { return a.nUsed < b.nUsed; }));
    }
    DIRECTORY_NAMES known;
    known.qwFolder = qwFolder;
    known.qwParent = qwParent;
    known.nUsed = ++m_nNameUses;
    sqlite3_stmt* pStmt = Stmt(STMT_DIRECTORY_NAMES);
    CStatementScope scope(pStmt);
    BindInts(pStmt, {qwFolder, qwParent, NAMES_READ_ITEMS + 1});
    int nResult;
    size_t nRows = 0;
    BOOL bReadable = TRUE;
    WString strName;
    while (bReadable && (nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
    {
        for (int nColumn = 0; bReadable && nColumn < 2; nColumn++)
        {
            // Only a name whose stored form decodes as the standard one compares as stored.
            const unsigned char* pb = sqlite3_column_text(pStmt, nColumn);
            bReadable =
                pb != nullptr &&
                DecodeStoredText(pb, size_t(sqlite3_column_bytes(pStmt, nColumn)), &strName) &&
                ComparesAsStored(strName);
            if (bReadable)
            {
                known.names.insert(strName);
            }
        }
        nRows++;
    }
    known.bComplete = bReadable && nResult == SQLITE_DONE && nRows <= NAMES_READ_ITEMS;
    if (!known.bComplete)
    {
        // Remembered as not kept, so that it is not read again until the lookups go.
        known.names.clear();
    }
    m_directoryNames.push_back(std::move(known));
}

void CStore::FollowNames(QWORD qwFolder, QWORD qwParent, const WString& strLongKey,
                         const WString& strShort, BOOL bAdd)
{
    DIRECTORY_NAMES* pKnown = KnownNames(qwFolder, qwParent);
    if (!pKnown || !pKnown->bComplete)
    {
        return;
    }
    if (!ComparesAsStored(strLongKey) || !ComparesAsStored(strShort) ||
        (bAdd && pKnown->names.size() + 2 > NAMES_KEPT_PER_DIRECTORY))
    {
        pKnown->bComplete = FALSE;
        pKnown->names.clear();
        return;
    }
    for (const WString* pstr : {&strLongKey, &strShort})
    {
        if (bAdd)
        {
            pKnown->names.insert(*pstr);
            continue;
        }
        auto it = pKnown->names.find(*pstr);
        if (it == pKnown->names.end())
        {
            // Not as they were read: they are not kept.
            pKnown->bComplete = FALSE;
            pKnown->names.clear();
            return;
        }
        pKnown->names.erase(it);
    }
}

void CStore::KeepLookup(const LOOKUP_KEY& key, DWORD dwError, const ITEM& item)
{
    // Enough for the folders a program works in; a fuller set is dropped and starts again.
    const size_t LOOKUPS_KEPT = 4096;
    if (m_lookups.size() >= LOOKUPS_KEPT || m_lookupsOfItem.size() >= 2 * LOOKUPS_KEPT)
    {
        m_lookups.clear();
        m_lookupsOfItem.clear();
    }
    LOOKUP_RESULT& result = m_lookups[key];
    result.dwError = dwError;
    // Assigned in place: a conditional would copy the item once more on the way.
    if (dwError == NO_ERROR)
    {
        result.item = item;
    }
    else
    {
        result.item = ITEM();
    }
    if (dwError == NO_ERROR)
    {
        m_lookupsOfItem.emplace(item.qwId, key);
    }
}

long long CStore::LookupMark() const
{
    return sqlite3_get_autocommit(m_pDb) && sqlite3_total_changes64(m_pDb) == m_llLookupChanges
               ? m_llLookupChanges
               : -1;
}

void CStore::AfterItemWrite(long long llMark, QWORD qwItem,
                            const std::function<void(ITEM*)>& update, const ITEM* pNow)
{
    if (llMark < 0 || !sqlite3_get_autocommit(m_pDb))
    {
        return; // the next lookup forgets them all
    }
    auto range = m_lookupsOfItem.equal_range(qwItem);
    for (auto it = range.first; it != range.second; ++it)
    {
        auto found = m_lookups.find(it->second);
        if (found == m_lookups.end() || found->second.dwError != NO_ERROR ||
            found->second.item.qwId != qwItem)
        {
            continue; // replaced since
        }
        if (update)
        {
            update(&found->second.item);
        }
        else
        {
            m_lookups.erase(found);
        }
    }
    if (!update)
    {
        m_lookupsOfItem.erase(range.first, range.second);
    }
    if (pNow)
    {
        WString strLongKey = FoldCase(pNow->strLongName);
        FollowNames(pNow->qwFolder, pNow->qwParent, strLongKey, pNow->strShortName, TRUE);
        // Either name may have been looked up and found missing.
        KeepLookup({pNow->qwFolder, pNow->qwParent, std::move(strLongKey)}, NO_ERROR, *pNow);
        KeepLookup({pNow->qwFolder, pNow->qwParent, pNow->strShortName}, NO_ERROR, *pNow);
    }
    m_llLookupChanges = sqlite3_total_changes64(m_pDb);
}

DWORD CStore::LookupLocked(QWORD qwFolder, QWORD qwParent, const WString& strName, ITEM* pItem)
{
    LOOKUP_KEY key = {qwFolder, qwParent, FoldCase(strName)};
    BOOL bKeep = LookupsStillHold();
    if (bKeep)
    {
        auto it = m_lookups.find(key);
        if (it != m_lookups.end())
        {
            if (it->second.dwError == NO_ERROR)
            {
                *pItem = it->second.item;
            }
            return it->second.dwError;
        }
        const DIRECTORY_NAMES* pKnown = KnownNames(qwFolder, qwParent);
        if (pKnown && pKnown->bComplete && ComparesAsStored(key.strKey) &&
            pKnown->names.count(key.strKey) == 0)
        {
            return ERROR_FILE_NOT_FOUND;
        }
    }
    // A long name equal to another item's short name cannot be made (creates and renames look
    // both up first), so the first index that finds the name finds the only item of that name.
    // Every short name is at most 8.3 long: a longer name is looked for among long names only.
    int nResult = SQLITE_DONE;
    for (int nStmt : {STMT_LOOKUP_LONG, STMT_LOOKUP_SHORT})
    {
        if (nStmt == STMT_LOOKUP_SHORT && key.strKey.size() > SHORT_NAME_MAX_UNITS)
        {
            break;
        }
        sqlite3_stmt* pStmt = Stmt(nStmt);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwFolder);
        BindInt(pStmt, 2, qwParent);
        BindText(pStmt, 3, key.strKey);
        nResult = sqlite3_step(pStmt);
        if (nResult == SQLITE_ROW)
        {
            ReadItem(pStmt, pItem);
        }
        if (nResult != SQLITE_DONE)
        {
            break;
        }
    }
    DWORD dwError = NO_ERROR;
    if (nResult != SQLITE_ROW)
    {
        dwError = nResult == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorOf(nResult);
    }
    if (bKeep && (dwError == NO_ERROR || dwError == ERROR_FILE_NOT_FOUND))
    {
        KeepLookup(key, dwError, *pItem);
        // A name asked for and missing is most often one about to be made, and its siblings
        // after it.
        if (dwError == ERROR_FILE_NOT_FOUND && !KnownNames(qwFolder, qwParent))
        {
            LearnNames(qwFolder, qwParent);
        }
    }
    return dwError;
}

DWORD CStore::Lookup(QWORD qwFolder, QWORD qwParent, const WString& strName, ITEM* pItem)
{
    return Call([&] { return LookupLocked(qwFolder, qwParent, strName, pItem); });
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
    return Call([&] { return GetLocked(qwItem, pItem); });
}

DWORD CStore::Resolve(QWORD qwFolder, const std::vector<WString>& components, ITEM* pItem,
                      size_t nComponents)
{
    return Call(
        [&]
        {
            ITEM item;
            item.qwId = ROOT_ITEM;
            item.qwFolder = qwFolder;
            item.bIsDirectory = TRUE;
            item.dwAttributes = FILE_ATTRIBUTE_DIRECTORY;
            size_t nCount = std::min(nComponents, components.size());
            for (size_t i = 0; i < nCount; i++)
            {
                if (!item.bIsDirectory)
                {
                    return DWORD(ERROR_PATH_NOT_FOUND);
                }
                ITEM next;
                DWORD dwError = LookupLocked(qwFolder, item.qwId, components[i], &next);
                if (dwError == ERROR_FILE_NOT_FOUND)
                {
                    return DWORD(i + 1 == nCount ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
                }
                if (dwError != NO_ERROR)
                {
                    return dwError;
                }
                item = std::move(next);
            }
            *pItem = item;
            return DWORD(NO_ERROR);
        });
}

DWORD CStore::MakeShortNameLocked(QWORD qwFolder, QWORD qwParent, QWORD qwSelf,
                                  const WString& strLongName, WString* pstrShort,
                                  unsigned* pnNumber)
{
    // Candidates asked one by one before the names of the stem are read all at once: from the
    // stem's floor the first or second is nearly always free.
    const unsigned SINGLE_CANDIDATES = 4;
    DWORD dwError = NO_ERROR;
    dosnames::SHORT_NAME_STEM stem = dosnames::ShortNameStem(strLongName);
    STEM_KEY stemKey = {qwFolder, qwParent, stem};
    auto floor = m_stemFloors.find(stemKey);
    unsigned nFloor = floor == m_stemFloors.end() ? 1 : floor->second;
    unsigned nAsked = 0;
    // At most one set per length of stem the candidates go through (seven).
    std::vector<std::unique_ptr<CStemNames>> stems;
    auto isFree = [&](const WString& strCandidate) -> BOOL
    {
        size_t nTilde = strCandidate.rfind(u'~');
        if (nTilde != WString::npos && ++nAsked > SINGLE_CANDIDATES)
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
    unsigned nUsed = 0;
    WString strShort = dosnames::GenerateShortName(strLongName, isFree, nFloor, &nUsed);
    if (dwError != NO_ERROR)
    {
        return dwError;
    }
    if (strShort.empty())
    {
        return ERROR_CANNOT_MAKE;
    }
    // The search went up from the floor, below which every number was taken already: so is
    // every number below the one found, whether or not the item is made with it.
    if (nUsed > nFloor)
    {
        const size_t STEMS_KEPT = 4096;
        if (m_stemFloors.size() >= STEMS_KEPT)
        {
            m_stemFloors.clear();
        }
        m_stemFloors[stemKey] = nUsed;
    }
    *pstrShort = strShort;
    *pnNumber = nUsed;
    return NO_ERROR;
}

void CStore::KeepStemFloor(QWORD qwFolder, QWORD qwParent, const WString& strLongName,
                           STEM_KEY* pStemKey, unsigned nNumber)
{
    if (nNumber == 0 || nNumber >= dosnames::MAX_SHORT_NAME_NUMBER)
    {
        return;
    }
    if (pStemKey->stem.strBase.empty())
    {
        *pStemKey = {qwFolder, qwParent, dosnames::ShortNameStem(strLongName)};
    }
    auto floor = m_stemFloors.find(*pStemKey);
    // Every number below the floor was taken already, and the item just took the floor's.
    if (floor != m_stemFloors.end())
    {
        if (floor->second == nNumber)
        {
            floor->second = nNumber + 1;
        }
        return;
    }
    const size_t STEMS_KEPT = 4096;
    if (m_stemFloors.size() >= STEMS_KEPT)
    {
        m_stemFloors.clear();
    }
    // Without a floor the numbers below this one were not all asked for: only the search that
    // found it from 1 knows they are taken, and it left its floor.
    if (nNumber == 1)
    {
        m_stemFloors.emplace(std::move(*pStemKey), 2u);
    }
}

BOOL CStore::HasNoTildeNameLocked(QWORD qwFolder, QWORD qwParent)
{
    std::pair<QWORD, QWORD> key(qwFolder, qwParent);
    if (m_tildeFree.count(key))
    {
        return TRUE;
    }
    BOOL bFound = TRUE;
    if (FindsRow(STMT_TILDE_NAME, {qwFolder, qwParent}, &bFound) != NO_ERROR || bFound)
    {
        return FALSE;
    }
    const size_t DIRECTORIES_KEPT = 4096;
    if (m_tildeFree.size() >= DIRECTORIES_KEPT)
    {
        m_tildeFree.clear();
    }
    m_tildeFree.insert(key);
    return TRUE;
}

void CStore::NoteLongName(QWORD qwFolder, QWORD qwParent, const WString& strLongName)
{
    if (strLongName.find(u'~') != WString::npos)
    {
        m_tildeFree.erase(std::make_pair(qwFolder, qwParent));
    }
}

BOOL CStore::GuessShortNameLocked(QWORD qwFolder, QWORD qwParent, const WString& strLongName,
                                  STEM_KEY* pStemKey, WString* pstrShort, unsigned* pnNumber)
{
    if (dosnames::IsShortName(strLongName))
    {
        // Neither a long nor a short name of the directory: free as a short name.
        *pstrShort = FoldCase(strLongName);
        *pnNumber = 0;
        return TRUE;
    }
    if (!HasNoTildeNameLocked(qwFolder, qwParent))
    {
        return FALSE;
    }
    *pStemKey = {qwFolder, qwParent, dosnames::ShortNameStem(strLongName)};
    auto floor = m_stemFloors.find(*pStemKey);
    unsigned nFloor = floor == m_stemFloors.end() ? 1 : floor->second;
    if (nFloor > dosnames::MAX_SHORT_NAME_NUMBER)
    {
        return FALSE;
    }
    dosnames::ShortNameCandidate(pStemKey->stem, nFloor, pstrShort);
    *pnNumber = nFloor;
    return TRUE;
}

// Numbers (of data files and of items) are taken from their counter a block at a time and given
// out from memory, so that a create does not write the counter's row. The block is the counter's as
// soon as the transaction that took it commits; one rolled back gives up what is left of it (the
// counter is back where it was), and a block not used up when the store closes or the process ends
// is never used: a number is still never given twice.
DWORD CStore::AllocateData(QWORD* pqwData)
{
    DWORD dwError = AllocateNumber(STMT_ALLOCATE_DATA, &m_qwNextData, &m_qwDataEnd, pqwData);
    // Names hold eight hexadecimal digits: past them a number would name another file.
    return dwError == NO_ERROR && *pqwData > 0xFFFFFFFFull ? DWORD(ERROR_CANNOT_MAKE) : dwError;
}

DWORD CStore::AllocateItem(QWORD* pqwItem)
{
    return AllocateNumber(STMT_ALLOCATE_ITEM, &m_qwNextItem, &m_qwItemEnd, pqwItem);
}

DWORD CStore::AllocateNumber(int nStmt, QWORD* pqwNext, QWORD* pqwEnd, QWORD* pqwNumber)
{
    if (*pqwNext == *pqwEnd)
    {
        sqlite3_stmt* pStmt = Stmt(nStmt);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, NUMBER_BLOCK);
        int nResult = sqlite3_step(pStmt);
        if (nResult != SQLITE_ROW)
        {
            return nResult == SQLITE_DONE ? STORE_ERROR_GENERAL : ErrorOf(nResult);
        }
        *pqwNext = QWORD(sqlite3_column_int64(pStmt, 0));
        *pqwEnd = *pqwNext + NUMBER_BLOCK;
    }
    *pqwNumber = (*pqwNext)++;
    return NO_ERROR;
}

DWORD CStore::LooseLocked(int nStmt, QWORD qwData)
{
    return RunWith(nStmt, {qwData});
}

// Removes a data file that loose holds; its record goes with the next transaction that writes
// loose records (or at Close), rather than in a commit of its own: a record whose file is gone only
// makes the next Open drop the record, and its number is never given again. Should the removal
// fail, the record stays for the next Open.
DWORD CStore::RemoveLooseFile(QWORD qwData)
{
    DWORD dwError = m_DataFiles.Remove(qwData);
    if (dwError == NO_ERROR)
    {
        m_goneLoose.push_back(qwData);
    }
    return dwError;
}

DWORD CStore::InsertLocked(QWORD qwFolder, QWORD qwParent, const WString& strName, BOOL bDirectory,
                           DWORD dwAttributes, QWORD qwData, BOOL bIncomplete, QWORD* pqwItem,
                           ITEM* pItem, BOOL bNameFree)
{
    WString strShort;
    unsigned nNumber = 0;
    STEM_KEY stemKey = {qwFolder, qwParent, {}};
    BOOL bGuessed = bNameFree && GuessShortNameLocked(qwFolder, qwParent, strName, &stemKey,
                                                      &strShort, &nNumber);
    DWORD dwError = bGuessed
                        ? DWORD(NO_ERROR)
                        : MakeShortNameLocked(qwFolder, qwParent, 0, strName, &strShort, &nNumber);
    if (dwError == NO_ERROR)
    {
        dwError = AllocateItem(pqwItem);
    }
    QWORD qwNow = FileTimeNow();
    auto insert = [&]
    {
        sqlite3_stmt* pStmt = Stmt(STMT_INSERT);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwFolder);
        BindInt(pStmt, 2, qwParent);
        BindNames(pStmt, 3, strName, strShort);
        BindInt(pStmt, 6, bDirectory ? 1 : 0);
        BindInt(pStmt, 7, dwAttributes);
        BindInt(pStmt, 8, qwNow);
        BindInt(pStmt, 9, 0);
        BindInt(pStmt, 10, qwData);
        BindInt(pStmt, 11, bIncomplete ? 1 : 0);
        BindInt(pStmt, 12, *pqwItem);
        return sqlite3_step(pStmt);
    };
    if (dwError == NO_ERROR)
    {
        NoteLongName(qwFolder, qwParent, strName);
        int nResult = insert();
        if (bGuessed && (nResult & 0xFF) == SQLITE_CONSTRAINT)
        {
            // The number guessed is another item's short name (the long name is no other's):
            // the statement alone was undone, and the search asks for each number instead.
            dwError = MakeShortNameLocked(qwFolder, qwParent, 0, strName, &strShort, &nNumber);
            nResult = dwError == NO_ERROR ? insert() : SQLITE_OK;
        }
        if (dwError == NO_ERROR)
        {
            dwError = ErrorOf(nResult);
        }
    }
    if (dwError == NO_ERROR)
    {
        KeepStemFloor(qwFolder, qwParent, strName, &stemKey, nNumber);
    }
    if (dwError == NO_ERROR && pItem)
    {
        // The row as it was written, without reading it back.
        pItem->qwId = *pqwItem;
        pItem->qwFolder = qwFolder;
        pItem->qwParent = qwParent;
        pItem->strLongName = strName;
        pItem->strShortName = strShort;
        pItem->bIsDirectory = bDirectory ? TRUE : FALSE;
        pItem->dwAttributes = dwAttributes;
        pItem->qwCreationTime = qwNow;
        pItem->qwLastAccessTime = qwNow;
        pItem->qwLastWriteTime = qwNow;
        pItem->qwSize = 0;
        pItem->qwData = qwData;
        pItem->bIncomplete = bIncomplete ? TRUE : FALSE;
    }
    return dwError;
}

// Makes the data file of a file item that was just committed. A file already there under its
// number is not this store's (numbers are never given twice): the item moves on to a fresh
// number rather than take it.
DWORD CStore::MakeFileLocked(ITEM* pItem)
{
    DWORD dwError = NO_ERROR;
    for (int nTry = 0; dwError == NO_ERROR; nTry++)
    {
        dwError = m_DataFiles.CreateNew(pItem->qwData);
        if (dwError != ERROR_FILE_EXISTS || nTry + 1 == DATA_NUMBER_TRIES)
        {
            break;
        }
        CTransaction transaction(*this);
        dwError = transaction.Error();
        if (dwError == NO_ERROR)
        {
            dwError = AllocateData(&pItem->qwData);
        }
        if (dwError == NO_ERROR)
        {
            dwError = RunWith(STMT_SET_DATA, {pItem->qwId, pItem->qwData});
        }
        if (dwError == NO_ERROR)
        {
            dwError = transaction.Commit();
        }
    }
    return dwError;
}

DWORD CStore::CreateItem(QWORD qwFolder, QWORD qwParent, const WString& strName, BOOL bDirectory,
                         DWORD dwAttributes, ITEM* pItem, BOOL bIncomplete, BOOL bOpenerMakesFile)
{
    return Call(
        [&]
        {
            QWORD qwItem = 0;
            QWORD qwData = 0;
            ITEM item;
            // The program looked the name up before it asked for the item: answered from the
            // lookups kept, this says that the name is no long or short name there yet.
            BOOL bNameFree =
                LookupLocked(qwFolder, qwParent, strName, &item) == ERROR_FILE_NOT_FOUND;
            long long llMark = LookupMark();
            // A create waits for its commit: the records of removed files go with another.
            CTransaction transaction(*this, FALSE);
            DWORD dwError = transaction.Error();
            if (dwError == NO_ERROR && !bDirectory)
            {
                dwError = AllocateData(&qwData);
            }
            if (dwError == NO_ERROR)
            {
                dwError =
                    InsertLocked(qwFolder, qwParent, strName, bDirectory, dwAttributes, qwData,
                                 bIncomplete && !bDirectory, &qwItem, &item, bNameFree);
            }
            if (dwError == NO_ERROR)
            {
                dwError = transaction.Commit();
            }
            // The item is committed before its data file is made: a crash in between leaves an
            // item without a file, which the next Open gives an empty one (or discards, when
            // incomplete); never a file that no record names.
            if (dwError == NO_ERROR && !bDirectory && !bOpenerMakesFile)
            {
                dwError = MakeFileLocked(&item);
                if (dwError != NO_ERROR)
                {
                    DeleteItemLocked(item.qwId);
                }
                NoteWritten(item.qwData);
            }
            if (dwError == NO_ERROR)
            {
                // The lookups kept stay but for the new item's names, which find it now: the
                // command that made it asks for it next.
                AfterItemWrite(llMark, item.qwId, nullptr, &item);
                *pItem = item;
            }
            return dwError;
        });
}

DWORD CStore::SetAttributes(QWORD qwItem, DWORD dwAttributes)
{
    return Call([&] { return RunWith(STMT_SET_ATTRIBUTES, {qwItem, dwAttributes}); });
}

DWORD CStore::SetSizeLocked(QWORD qwItem, QWORD qwSize, QWORD qwLastWrite, BOOL bComplete)
{
    long long llMark = LookupMark();
    QWORD qwNow = FileTimeNow();
    DWORD dwError = RunWith(STMT_SET_SIZE_WRITE,
                            {qwItem, qwSize, qwLastWrite, qwNow, QWORD(bComplete ? 1 : 0)});
    if (dwError == NO_ERROR && sqlite3_changes(m_pDb) == 1)
    {
        AfterItemWrite(llMark, qwItem,
                       [&](ITEM* pItem)
                       {
                           pItem->qwSize = qwSize;
                           pItem->qwLastWriteTime = qwLastWrite;
                           pItem->qwLastAccessTime = qwNow;
                           pItem->bIncomplete = bComplete ? FALSE : pItem->bIncomplete;
                       });
    }
    return dwError;
}

DWORD CStore::SetSizeAndWriteTime(QWORD qwItem, QWORD qwData, QWORD qwSize, QWORD qwLastWrite,
                                  BOOL bComplete)
{
    return Call(
        [&]
        {
            NoteWritten(qwData);
            return SetSizeLocked(qwItem, qwSize, qwLastWrite, bComplete);
        });
}

DWORD CStore::Truncate(QWORD qwItem, DWORD dwAttributes)
{
    return Call([&] { return RunWith(STMT_TRUNCATE, {qwItem, dwAttributes, FileTimeNow()}); });
}

DWORD CStore::EnsureDataFile(QWORD qwItem)
{
    return Call(
        [&]
        {
            ITEM item;
            DWORD dwError = GetLocked(qwItem, &item);
            if (dwError == NO_ERROR && item.bIsDirectory)
            {
                dwError = ERROR_ACCESS_DENIED;
            }
            QWORD qwSize = 0, qwLastWrite = 0;
            if (dwError == NO_ERROR &&
                m_DataFiles.Query(item.qwData, &qwSize, &qwLastWrite) == ERROR_FILE_NOT_FOUND)
            {
                dwError = m_DataFiles.CreateNew(item.qwData);
                if (dwError == NO_ERROR)
                {
                    dwError = SetSizeLocked(qwItem, 0, FileTimeNow(), FALSE);
                }
            }
            return dwError;
        });
}

DWORD CStore::NewDataFile(QWORD* pqwData, const std::string& strContents)
{
    return Call(
        [&]
        {
            // Only loose records and the counter change: the lookups kept still hold after.
            long long llMark = LookupMark();
            DWORD dwError = NewDataFileLocked(pqwData, strContents);
            AfterItemWrite(llMark, ROOT_ITEM, nullptr);
            return dwError;
        });
}

DWORD CStore::NewDataFileLocked(QWORD* pqwData, const std::string& strContents)
{
    return Call(
        [&]
        {
            DWORD dwError = NO_ERROR;
            for (int nTry = 0; nTry < DATA_NUMBER_TRIES; nTry++)
            {
                QWORD qwData = 0;
                {
                    // Recorded, and committed, before the file exists.
                    CTransaction transaction(*this);
                    dwError = transaction.Error();
                    if (dwError == NO_ERROR)
                    {
                        dwError = AllocateData(&qwData);
                    }
                    if (dwError == NO_ERROR)
                    {
                        dwError = LooseLocked(STMT_LOOSE_ADD, qwData);
                    }
                    if (dwError == NO_ERROR)
                    {
                        dwError = transaction.Commit();
                    }
                }
                if (dwError != NO_ERROR)
                {
                    return dwError;
                }
                dwError = m_DataFiles.CreateWith(qwData, strContents);
                if (dwError == NO_ERROR)
                {
                    *pqwData = qwData;
                    return DWORD(NO_ERROR);
                }
                // Nothing of this store's is there (a file that was there is not ours, and a
                // failed write removed its own): only the record goes.
                LooseLocked(STMT_LOOSE_REMOVE, qwData);
                if (dwError != ERROR_FILE_EXISTS)
                {
                    return dwError;
                }
            }
            return dwError;
        });
}

DWORD CStore::SwitchData(QWORD qwItem, QWORD qwData, QWORD qwSize, QWORD qwLastWrite,
                         DWORD dwAttributes)
{
    return Call(
        [&]
        {
            ITEM item;
            DWORD dwError = GetLocked(qwItem, &item);
            if (dwError == NO_ERROR && item.bIsDirectory)
            {
                dwError = ERROR_ACCESS_DENIED;
            }
            CTransaction transaction(*this);
            if (dwError == NO_ERROR)
            {
                dwError = transaction.Error();
            }
            if (dwError == NO_ERROR)
            {
                dwError = RunWith(STMT_SWITCH, {qwItem, qwData, qwSize, qwLastWrite, FileTimeNow(),
                                                dwAttributes});
            }
            if (dwError == NO_ERROR)
            {
                dwError = LooseLocked(STMT_LOOSE_REMOVE, qwData);
            }
            if (dwError == NO_ERROR && item.qwData != 0)
            {
                dwError = LooseLocked(STMT_LOOSE_ADD, item.qwData);
            }
            if (dwError == NO_ERROR)
            {
                // The new contents are on the disk before the switch to them can be.
                SyncWritten(qwData);
                CrashProbe("switch-commit");
                dwError = transaction.Commit();
            }
            if (dwError == NO_ERROR && item.qwData != 0)
            {
                CrashProbe("switch-committed");
                // The switch stands whatever happens to the old file: the next Open removes it.
                RemoveLooseFile(item.qwData);
            }
            return dwError;
        });
}

DWORD CStore::DiscardDataFile(QWORD qwData)
{
    return Call([&] { return RemoveLooseFile(qwData); });
}

DWORD CStore::HasChildren(QWORD qwItem, BOOL* pbHasChildren)
{
    return Call([&] { return FindsRow(STMT_HAS_CHILDREN, {qwItem}, pbHasChildren); });
}

// The row goes, and its data file into loose, in one transaction; the file is removed after.
// The delete itself says what the row held, so nothing is read before it.
DWORD CStore::DeleteItemLocked(QWORD qwItem)
{
    // The item's short name is free once it is gone.
    m_stemFloors.clear();
    long long llMark = LookupMark();
    CTransaction transaction(*this);
    DWORD dwError = transaction.Error();
    QWORD qwData = 0;
    QWORD qwFolder = 0, qwParent = 0;
    WString strLongKey, strShort;
    BOOL bNamesRead = FALSE;
    if (dwError == NO_ERROR)
    {
        sqlite3_stmt* pStmt = Stmt(STMT_DELETE);
        CStatementScope scope(pStmt);
        BindInt(pStmt, 1, qwItem);
        int nResult = sqlite3_step(pStmt);
        if (nResult == SQLITE_ROW)
        {
            qwData = sqlite3_column_int(pStmt, 0) != 0 ? 0 : QWORD(sqlite3_column_int64(pStmt, 1));
            qwFolder = QWORD(sqlite3_column_int64(pStmt, 2));
            qwParent = QWORD(sqlite3_column_int64(pStmt, 3));
            const unsigned char* pbLong = sqlite3_column_text(pStmt, 4);
            const unsigned char* pbShort = sqlite3_column_text(pStmt, 5);
            bNamesRead =
                pbLong && pbShort &&
                DecodeStoredText(pbLong, size_t(sqlite3_column_bytes(pStmt, 4)), &strLongKey) &&
                DecodeStoredText(pbShort, size_t(sqlite3_column_bytes(pStmt, 5)), &strShort);
        }
        dwError = nResult == SQLITE_DONE ? DWORD(ERROR_FILE_NOT_FOUND) : ErrorOf(nResult);
    }
    if (dwError == NO_ERROR && qwData != 0)
    {
        dwError = LooseLocked(STMT_LOOSE_ADD, qwData);
    }
    if (dwError == NO_ERROR)
    {
        dwError = transaction.Commit();
    }
    if (dwError == NO_ERROR && qwData != 0)
    {
        // The item is deleted either way; a file that stays is removed by the next Open.
        RemoveLooseFile(qwData);
    }
    if (dwError == NO_ERROR)
    {
        if (llMark >= 0 && sqlite3_get_autocommit(m_pDb))
        {
            // Its names leave its directory's (which go when they cannot follow).
            if (bNamesRead)
            {
                FollowNames(qwFolder, qwParent, strLongKey, strShort, FALSE);
            }
            else if (DIRECTORY_NAMES* pKnown = KnownNames(qwFolder, qwParent))
            {
                pKnown->bComplete = FALSE;
                pKnown->names.clear();
            }
        }
        // What found the item finds nothing now; every other lookup still holds.
        AfterItemWrite(llMark, qwItem, nullptr);
    }
    return dwError;
}

DWORD CStore::DeleteItem(QWORD qwItem)
{
    return Call([&] { return DeleteItemLocked(qwItem); });
}

DWORD CStore::Rename(QWORD qwItem, QWORD qwNewParent, const WString& strNewName, ITEM* pItem)
{
    return Call(
        [&]
        {
            ITEM item;
            WString strShort;
            DWORD dwError = GetLocked(qwItem, &item);
            // The item's own short name does not count as taken for its new one.
            m_stemFloors.clear();
            CTransaction transaction(*this);
            if (dwError == NO_ERROR)
            {
                dwError = transaction.Error();
            }
            if (dwError == NO_ERROR)
            {
                unsigned nNumber = 0;
                NoteLongName(item.qwFolder, qwNewParent, strNewName);
                dwError = MakeShortNameLocked(item.qwFolder, qwNewParent, qwItem, strNewName,
                                              &strShort, &nNumber);
            }
            if (dwError == NO_ERROR)
            {
                sqlite3_stmt* pStmt = Stmt(STMT_RENAME);
                CStatementScope scope(pStmt);
                BindInt(pStmt, 1, qwItem);
                BindInt(pStmt, 2, qwNewParent);
                BindNames(pStmt, 3, strNewName, strShort);
                dwError = ErrorOf(sqlite3_step(pStmt));
            }
            if (dwError == NO_ERROR)
            {
                dwError = transaction.Commit();
            }
            // The item's former short name is free in its former directory.
            m_stemFloors.clear();
            if (dwError == NO_ERROR)
            {
                dwError = GetLocked(qwItem, pItem);
            }
            return dwError;
        });
}

DWORD CStore::IsInSubtree(QWORD qwAncestor, QWORD qwItem, BOOL* pbInside)
{
    return Call([&] { return FindsRow(STMT_SUBTREE, {qwAncestor, qwItem}, pbInside); });
}

namespace
{

// The number of the listing's column that holds the key (after the item's).
constexpr int LIST_KEY_COLUMN = 13;
// What the kept listings hold at most, over all of them.
constexpr size_t LISTINGS_KEPT = 4;
constexpr size_t LISTED_ROWS_KEPT = 32768;

// A unit as it ranks in code point order: a surrogate (of a pair) above every other unit.
unsigned CodePointRank(WCHAR wc)
{
    return wc < 0xD800 ? wc : wc < 0xE000 ? wc + 0x2000u : wc - 0x800u;
}

// Texts in the order of their code points, which is the order of their UTF-8 bytes: the order
// SQLite's BINARY comparison gives the stored keys. Both are well-formed UTF-16.
bool PrecedesInStore(const WString& a, const WString& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
    {
        if (a[i] != b[i])
        {
            return CodePointRank(a[i]) < CodePointRank(b[i]);
        }
    }
    return a.size() < b.size();
}

// TRUE when every surrogate of the text is in a pair: then SQLite's conversion of it to UTF-8 is
// the standard one, and its order among the keys is the code points'.
BOOL IsWellFormed(const WString& str)
{
    for (size_t i = 0; i < str.size(); i++)
    {
        WCHAR wc = str[i];
        if (wc >= 0xD800 && wc <= 0xDBFF && i + 1 < str.size() && str[i + 1] >= 0xDC00 &&
            str[i + 1] <= 0xDFFF)
        {
            i++;
        }
        else if (wc >= 0xD800 && wc <= 0xDFFF)
        {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

CStore::LISTING* CStore::KeptListing(QWORD qwFolder, QWORD qwParent)
{
    for (LISTING& listing : m_listings)
    {
        if (listing.qwFolder != qwFolder || listing.qwParent != qwParent)
        {
            continue;
        }
        // Inside a transaction the rows may differ from those read before it and may yet be
        // rolled back: nothing kept is used there, nor kept from there.
        if (sqlite3_get_autocommit(m_pDb) && sqlite3_total_changes64(m_pDb) == listing.llChanges)
        {
            return &listing;
        }
        DropListing(&listing);
        return nullptr;
    }
    return nullptr;
}

void CStore::DropListing(LISTING* pListing)
{
    m_nListedRows -= pListing->rows.size();
    m_listings.erase(m_listings.begin() + (pListing - m_listings.data()));
}

BOOL CStore::ListFromKept(const LISTING& listing, const WString& strAfterKey,
                          const std::function<BOOL(const ITEM&)>& accept, size_t nLimit,
                          std::vector<ITEM>* pItems, size_t* pnAccepted, WString* pstrLastKey,
                          BOOL* pbEnd)
{
    if (!IsWellFormed(strAfterKey))
    {
        return FALSE;
    }
    // The first row whose key is above the one given, as "long_key > ?3" finds it.
    auto first = std::upper_bound(listing.rows.begin(), listing.rows.end(), strAfterKey,
                                  [](const WString& strKey, const LISTED_ROW& row)
                                  { return PrecedesInStore(strKey, row.strKey); });
    // A batch the kept rows cannot finish leaves items read over: the walk that answers instead
    // reads over them again.
    size_t n = 0;
    auto it = first;
    for (; it != listing.rows.end() && n < nLimit; ++it)
    {
        if (!accept(it->item))
        {
            continue;
        }
        if (pItems->size() == n)
        {
            pItems->push_back(it->item);
        }
        else
        {
            (*pItems)[n] = it->item;
        }
        n++;
    }
    BOOL bEnd = it == listing.rows.end();
    if (bEnd && !listing.bComplete)
    {
        return FALSE;
    }
    *pnAccepted = n;
    *pstrLastKey = it == first ? strAfterKey : FoldCase((it - 1)->item.strLongName);
    *pbEnd = bEnd;
    return TRUE;
}

CStore::LISTING* CStore::ListingToExtend(QWORD qwFolder, QWORD qwParent, const WString& strAfterKey)
{
    if (!sqlite3_get_autocommit(m_pDb))
    {
        return nullptr;
    }
    LISTING* pListing = KeptListing(qwFolder, qwParent);
    if (pListing)
    {
        // The walk goes on right after the last row kept.
        BOOL bContinues = !pListing->bComplete && !pListing->rows.empty() &&
                          pListing->rows.back().strKey == strAfterKey;
        return bContinues ? pListing : nullptr;
    }
    if (!strAfterKey.empty())
    {
        return nullptr;
    }
    if (m_listings.size() >= LISTINGS_KEPT)
    {
        // The one used longest ago makes room.
        DropListing(&*std::min_element(m_listings.begin(), m_listings.end(),
                                       [](const LISTING& a, const LISTING& b)
                                       { return a.nUsed < b.nUsed; }));
    }
    m_listings.emplace_back();
    LISTING& listing = m_listings.back();
    listing.qwFolder = qwFolder;
    listing.qwParent = qwParent;
    listing.llChanges = sqlite3_total_changes64(m_pDb);
    return &listing;
}

DWORD CStore::ListBatch(QWORD qwFolder, QWORD qwParent, const WString& strAfterKey,
                        const std::function<BOOL(const ITEM&)>& accept, size_t nLimit,
                        std::vector<ITEM>* pItems, WString* pstrLastKey, BOOL* pbEnd)
{
    *pbEnd = TRUE;
    // The items already in the vector are read over rather than made again, so a caller that
    // keeps one vector for its batches keeps the storage of their names too.
    size_t nAccepted = 0;
    DWORD dwError = Call(
        [&]
        {
            m_nListingBatches++;
            LISTING* pKept = KeptListing(qwFolder, qwParent);
            if (pKept)
            {
                pKept->nUsed = m_nListingBatches;
                if (ListFromKept(*pKept, strAfterKey, accept, nLimit, pItems, &nAccepted,
                                 pstrLastKey, pbEnd))
                {
                    return DWORD(NO_ERROR);
                }
            }
            LISTING* pExtend = ListingToExtend(qwFolder, qwParent, strAfterKey);
            if (pExtend)
            {
                pExtend->nUsed = m_nListingBatches;
            }
            sqlite3_stmt* pStmt = Stmt(STMT_LIST);
            CStatementScope scope(pStmt);
            BindInt(pStmt, 1, qwFolder);
            BindInt(pStmt, 2, qwParent);
            BindText(pStmt, 3, strAfterKey);
            // The walk resumes after the last row read, accepted or not; its key is made once.
            const ITEM* pLastRead = nullptr;
            int nResult;
            while ((nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
            {
                if (nAccepted == nLimit)
                {
                    // One more row exists past a full batch: the walk resumes from the key.
                    *pbEnd = FALSE;
                    break;
                }
                if (pItems->size() == nAccepted)
                {
                    pItems->emplace_back();
                }
                ITEM& item = (*pItems)[nAccepted];
                ReadItem(pStmt, &item);
                pLastRead = &item;
                if (pExtend)
                {
                    // Kept with its key as stored, in a form whose order is known, or the
                    // directory is not kept at all.
                    LISTED_ROW row;
                    const unsigned char* pbKey = sqlite3_column_text(pStmt, LIST_KEY_COLUMN);
                    if (pbKey && m_nListedRows < LISTED_ROWS_KEPT &&
                        DecodeStoredText(pbKey,
                                         size_t(sqlite3_column_bytes(pStmt, LIST_KEY_COLUMN)),
                                         &row.strKey))
                    {
                        row.item = item;
                        pExtend->rows.push_back(std::move(row));
                        m_nListedRows++;
                    }
                    else
                    {
                        DropListing(pExtend);
                        pExtend = nullptr;
                    }
                }
                if (accept(item))
                {
                    nAccepted++;
                }
            }
            if (nResult != SQLITE_ROW && nResult != SQLITE_DONE)
            {
                if (pExtend)
                {
                    DropListing(pExtend);
                }
                return ErrorOf(nResult);
            }
            if (pExtend && nResult == SQLITE_DONE)
            {
                pExtend->bComplete = TRUE;
            }
            *pstrLastKey = pLastRead ? FoldCase(pLastRead->strLongName) : strAfterKey;
            return DWORD(NO_ERROR);
        });
    pItems->resize(nAccepted);
    return dwError;
}

DWORD CStore::CountItems(QWORD qwFolder, QWORD* pqwCount)
{
    return Call(
        [&]
        {
            sqlite3_stmt* pStmt = Stmt(STMT_COUNT);
            CStatementScope scope(pStmt);
            BindInt(pStmt, 1, qwFolder);
            int nResult = sqlite3_step(pStmt);
            *pqwCount = nResult == SQLITE_ROW ? QWORD(sqlite3_column_int64(pStmt, 0)) : 0;
            return ErrorOf(nResult);
        });
}

DWORD CStore::SamplesDue(BOOL* pbDue)
{
    return Call(
        [&]
        {
            sqlite3_stmt* pStmt = Stmt(STMT_META_GET);
            CStatementScope scope(pStmt);
            sqlite3_bind_text(pStmt, 1, "samples_due", -1, SQLITE_STATIC);
            int nResult = sqlite3_step(pStmt);
            *pbDue = nResult == SQLITE_ROW && sqlite3_column_int64(pStmt, 0) != 0;
            return ErrorOf(nResult);
        });
}

DWORD CStore::AddFiles(QWORD qwFolder, const std::vector<NEW_FILE>& files, BOOL bSamples)
{
    return Call(
        [&]
        {
            std::vector<QWORD> unused;
            CTransaction transaction(*this);
            DWORD dwError = transaction.Error();
            for (const NEW_FILE& file : files)
            {
                if (dwError != NO_ERROR)
                {
                    break;
                }
                std::vector<WString> components;
                WString strField = file.strPath;
                strField.push_back(0);
                dwError = SplitRelativePath(strField.data(), strField.size(), FALSE, &components);
                QWORD qwParent = ROOT_ITEM;
                for (size_t i = 0; dwError == NO_ERROR && i < components.size(); i++)
                {
                    BOOL bLast = i + 1 == components.size();
                    ITEM found;
                    dwError = LookupLocked(qwFolder, qwParent, components[i], &found);
                    if (dwError == NO_ERROR)
                    {
                        qwParent = found.qwId;
                        if (bLast || !found.bIsDirectory)
                        {
                            // Taken (or blocked by a file): what is there stays.
                            unused.push_back(file.qwData);
                            break;
                        }
                        continue;
                    }
                    if (dwError != ERROR_FILE_NOT_FOUND)
                    {
                        break;
                    }
                    dwError =
                        InsertLocked(qwFolder, qwParent, components[i], !bLast,
                                     bLast ? file.dwAttributes : DWORD(FILE_ATTRIBUTE_DIRECTORY),
                                     bLast ? file.qwData : 0, FALSE, &qwParent);
                    if (dwError == NO_ERROR && bLast)
                    {
                        QWORD qwSize = 0, qwLastWrite = 0;
                        dwError = m_DataFiles.Query(file.qwData, &qwSize, &qwLastWrite);
                        if (dwError == NO_ERROR)
                        {
                            dwError = SetSizeLocked(qwParent, qwSize, qwLastWrite, TRUE);
                        }
                        if (dwError == NO_ERROR)
                        {
                            dwError = LooseLocked(STMT_LOOSE_REMOVE, file.qwData);
                        }
                    }
                }
            }
            for (const NEW_FILE& file : files)
            {
                if (dwError == NO_ERROR)
                {
                    SyncWritten(file.qwData);
                }
            }
            if (dwError == NO_ERROR)
            {
                CrashProbe("add-files-commit");
            }
            if (dwError == NO_ERROR && bSamples)
            {
                sqlite3_stmt* pStmt = Stmt(STMT_META_SET);
                CStatementScope scope(pStmt);
                sqlite3_bind_text(pStmt, 1, "samples_due", -1, SQLITE_STATIC);
                BindInt(pStmt, 2, 0);
                dwError = ErrorOf(sqlite3_step(pStmt));
            }
            if (dwError == NO_ERROR)
            {
                dwError = transaction.Commit();
            }
            for (QWORD qwData : unused)
            {
                if (dwError == NO_ERROR)
                {
                    RemoveLooseFile(qwData);
                }
            }
            return dwError;
        });
}

DWORD CStore::RecoverOrphans(QWORD qwFolder, unsigned* pnRecovered)
{
    *pnRecovered = 0;
    return Call(
        [&]
        {
            std::vector<CDataFiles::ENTRY> entries;
            DWORD dwError = m_DataFiles.List(&entries);
            std::set<QWORD> held;
            std::vector<QWORD> loose;
            {
                sqlite3_stmt* pStmt = Stmt(STMT_FILE_DATA);
                CStatementScope scope(pStmt);
                int nResult;
                while (dwError == NO_ERROR && (nResult = sqlite3_step(pStmt)) == SQLITE_ROW)
                {
                    ITEM item;
                    ReadItem(pStmt, &item);
                    held.insert(item.qwData);
                }
                if (dwError == NO_ERROR)
                {
                    dwError = ErrorOf(nResult);
                }
            }
            if (dwError == NO_ERROR)
            {
                dwError = ReadColumn(STMT_LOOSE_ALL, &loose);
            }
            CTransaction transaction(*this);
            if (dwError == NO_ERROR)
            {
                dwError = transaction.Error();
            }
            QWORD qwRecovered = ROOT_ITEM;
            for (const auto& entry : entries)
            {
                QWORD qwData;
                if (dwError != NO_ERROR || !CDataFiles::ParseName(entry.strName, &qwData) ||
                    held.count(qwData))
                {
                    continue;
                }
                if (qwRecovered == ROOT_ITEM)
                {
                    ITEM folder;
                    dwError = LookupLocked(qwFolder, ROOT_ITEM, RECOVERED_FOLDER, &folder);
                    if (dwError == ERROR_FILE_NOT_FOUND)
                    {
                        dwError = InsertLocked(qwFolder, ROOT_ITEM, RECOVERED_FOLDER, TRUE,
                                               FILE_ATTRIBUTE_DIRECTORY, 0, FALSE, &qwRecovered);
                    }
                    else if (dwError == NO_ERROR && !folder.bIsDirectory)
                    {
                        dwError = ERROR_FILE_EXISTS;
                    }
                    else
                    {
                        qwRecovered = folder.qwId;
                    }
                }
                // Its own name first; one a user gave another item meanwhile gets a number.
                WString strName = FoldCase(entry.strName);
                for (unsigned n = 2; dwError == NO_ERROR; n++)
                {
                    ITEM taken;
                    DWORD dwLookup = LookupLocked(qwFolder, qwRecovered, strName, &taken);
                    if (dwLookup == ERROR_FILE_NOT_FOUND)
                    {
                        break;
                    }
                    dwError = dwLookup;
                    strName = FoldCase(entry.strName.substr(0, 8)) + u" (" +
                              FromUtf8(std::to_string(n)) + u").DAT";
                }
                QWORD qwItem = 0;
                if (dwError == NO_ERROR)
                {
                    dwError = InsertLocked(qwFolder, qwRecovered, strName, FALSE,
                                           FILE_ATTRIBUTE_ARCHIVE, qwData, FALSE, &qwItem);
                }
                if (dwError == NO_ERROR)
                {
                    dwError = SetSizeLocked(qwItem, entry.qwSize, entry.qwLastWrite, TRUE);
                }
                if (dwError == NO_ERROR)
                {
                    dwError = LooseLocked(STMT_LOOSE_REMOVE, qwData);
                    (*pnRecovered)++;
                }
            }
            if (dwError == NO_ERROR)
            {
                dwError = transaction.Commit();
            }
            if (dwError != NO_ERROR)
            {
                *pnRecovered = 0;
            }
            return dwError;
        });
}

} // namespace quillbox
