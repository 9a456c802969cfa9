// Quillbox's store: the item tree of every served folder in SQLite, and the data file of each file
// item on the machine's drive. It keeps the two consistent across crashes (a file's contents are
// replaced by switching it to a new data file in one transaction) and makes every commit durable
// within about a second; what a command means (dispositions, sharing, wildcards) is the command
// server's business.
#pragma once
#include "quillbox/DataFiles.h"
#include "quillbox/Names.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillbox
{

// The parent of the items at the top of a served folder (the folder itself).
constexpr QWORD ROOT_ITEM = 0;
// A failure of the store that no more precise Win32 error describes.
constexpr DWORD STORE_ERROR_GENERAL = 31; // ERROR_GEN_FAILURE
// The store's own refusals to open, in the range Win32 leaves to applications.
// The data folder holds data files but the data directory has no store: refused, never swept.
constexpr DWORD STORE_ERROR_NO_STORE = 0x20000001;
// The data folder's files were made by another store than the one found.
constexpr DWORD STORE_ERROR_FOREIGN_DATA = 0x20000002;
constexpr int STORE_SCHEMA_VERSION = 3;

// Decodes UTF-8 text as the database keeps it into pstr (cb bytes at pb). Only the forms written
// for characters outside the surrogates are taken (no overlong form, no surrogate, nothing past
// U+10FFFF, neither U+FFFE nor U+FFFF): for those the result is the one SQLite's own conversion
// gives, without the copy of it that the statement would hold. FALSE for anything else, which
// is left to SQLite, whose conversion of such bytes is its own.
BOOL DecodeStoredText(const unsigned char* pb, size_t cb, WString* pstr);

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
    // The number of the data file that holds a file item's contents (0 for a directory).
    QWORD qwData = 0;
    // Made by an open whose last close has not come yet: a start that finds it so discards it.
    BOOL bIncomplete = FALSE;
};

// What the last Open found and did.
struct STORE_OPEN_REPORT
{
    BOOL bCreated = FALSE;  // a new store was made
    BOOL bMigrated = FALSE; // a store of an earlier schema was brought up to this one
    // Data files in the data folder (with a refusal: what was there).
    unsigned nDataFiles = 0;
    // Files of changes that never completed, removed: replaced contents never switched in,
    // contents let go, and items whose creating open never closed.
    unsigned nRemoved = 0;
    unsigned nDiscardedItems = 0;
    // Items whose data file was missing, given an empty one.
    unsigned nRemade = 0;
    // Data files that no item holds and no change of this store made: left alone for recover.
    unsigned nOrphans = 0;
};

// The one-line message for a refusal of Open: what is there and how to proceed.
std::string DescribeStoreRefusal(DWORD dwError, const STORE_OPEN_REPORT& report,
                                 const std::string& strDatabasePath, const WString& strDataFolder);

// The current time as a FILETIME (100 ns since 1601, UTC).
QWORD FileTimeNow();

// Named points of the store's and the copies' work at which a test may end the process, to show
// that a crash there loses nothing. Nothing happens at them unless a test set a probe.
typedef void (*PFN_CRASH_PROBE)(const char* pszPoint);
void SetCrashProbe(PFN_CRASH_PROBE pfnProbe);
void CrashProbe(const char* pszPoint);

class CStore
{
public:
    CStore();
    ~CStore();
    CStore(const CStore&) = delete;
    CStore& operator=(const CStore&) = delete;

    // Opens the database at a host path, creating it on first run, and makes it and the data
    // files agree (only what this store's own unfinished changes left behind is removed). Must run
    // on a thread of the machine. strDataFolder is a machine path such as C:\QUILLBOX\DATA.
    // Refuses (STORE_ERROR_NO_STORE, STORE_ERROR_FOREIGN_DATA) a data folder whose files this
    // store did not make, and touches nothing then. With bRecover, it takes such a folder on
    // instead and removes nothing: what never completed is kept for RecoverOrphans.
    DWORD Open(const std::string& strDatabasePath, const WString& strDataFolder,
               BOOL bRecover = FALSE);
    // Makes everything durable and closes; must run while the machine is up.
    void Close();
    BOOL IsOpen() const { return m_pDb != nullptr; }
    const STORE_OPEN_REPORT& LastOpen() const { return m_report; }
    // How many files of unfinished changes the last Open removed.
    unsigned SweptFiles() const { return m_report.nRemoved; }

    CDataFiles& DataFiles() { return m_DataFiles; }
    WString DataFilePath(QWORD qwData) const { return m_DataFiles.PathOf(qwData); }

    // Durability: every commit is crash-consistent at once; a background flush makes it durable
    // within the interval: the data files written since the last flush, then the store's log,
    // are synced, and a checkpoint keeps the log short. The data files are synced where the host
    // keeps them (SetDataHostFolder; without it only the store's own files are). Flush does one
    // now and returns when it is done.
    void SetDataHostFolder(const std::string& strHostFolder);
    DWORD Flush();
    void SetFlushInterval(unsigned nMilliseconds);
    // Flushes done since Open (for measurements).
    unsigned long FlushCount() const { return m_nFlushes.load(); }

    // The folder record of a monitored path ("C:\DOCS"), made on first use.
    DWORD GetFolder(const WString& strMonitorPath, QWORD* pqwFolder);
    // Every folder the store has a record of, in the order they were made, in their folded case
    // ("C:\DOCS").
    DWORD ListFolders(std::vector<WString>* pFolders);

    // 0, or ERROR_FILE_NOT_FOUND. Matches the long or the short name without regard to case.
    DWORD Lookup(QWORD qwFolder, QWORD qwParent, const WString& strName, ITEM* pItem);
    DWORD Get(QWORD qwItem, ITEM* pItem);
    // Walks the components: 0 with the item, ERROR_FILE_NOT_FOUND when only the last one is
    // missing, ERROR_PATH_NOT_FOUND when a directory on the way is missing or is a file. No
    // components give the folder itself (a directory with id ROOT_ITEM). With nComponents, only
    // that many of the first components are walked.
    DWORD Resolve(QWORD qwFolder, const std::vector<WString>& components, ITEM* pItem,
                  size_t nComponents = size_t(-1));

    // A new item with a fresh short name; a file gets its empty data file in the same step,
    // unless bOpenerMakesFile: the program's open that creates the item has the driver's ring-0
    // open create its real file. bIncomplete marks a file whose contents are still being written
    // (see ITEM).
    DWORD CreateItem(QWORD qwFolder, QWORD qwParent, const WString& strName, BOOL bDirectory,
                     DWORD dwAttributes, ITEM* pItem, BOOL bIncomplete = FALSE,
                     BOOL bOpenerMakesFile = FALSE);
    DWORD SetAttributes(QWORD qwItem, DWORD dwAttributes);
    // What the real file (data file qwData) says after a program closed it, to be synced with the
    // next flush; bComplete ends an item's incompleteness.
    DWORD SetSizeAndWriteTime(QWORD qwItem, QWORD qwData, QWORD qwSize, QWORD qwLastWrite,
                              BOOL bComplete = FALSE);
    // Records a file item as emptied in place, with new attributes (its real file is emptied by
    // whoever opens it for that).
    DWORD Truncate(QWORD qwItem, DWORD dwAttributes);
    // Makes the data file of a file item exist; one made anew records size 0.
    DWORD EnsureDataFile(QWORD qwItem);

    // Replacing contents: a new data file, recorded before it is made so that a crash before the
    // switch leaves only what the next Open removes; then the switch in one transaction, after
    // which the old data file is removed. A data file no item took is given up with Discard.
    DWORD NewDataFile(QWORD* pqwData, const std::string& strContents = std::string());
    DWORD SwitchData(QWORD qwItem, QWORD qwData, QWORD qwSize, QWORD qwLastWrite,
                     DWORD dwAttributes);
    DWORD DiscardDataFile(QWORD qwData);

    DWORD HasChildren(QWORD qwItem, BOOL* pbHasChildren);
    // Removes the item and then its data file (a directory must be empty: the caller checks).
    DWORD DeleteItem(QWORD qwItem);
    // Moves and/or renames; a directory takes its subtree along. A new short name is made.
    DWORD Rename(QWORD qwItem, QWORD qwNewParent, const WString& strNewName, ITEM* pItem);
    // Whether qwItem lies inside the subtree of qwAncestor (or is it).
    DWORD IsInSubtree(QWORD qwAncestor, QWORD qwItem, BOOL* pbInside);

    // Keyset paging over one directory in the order of the folded long names: the rows after
    // strAfterKey that accept admits, at most nLimit of them. *pbEnd is TRUE when no row remains
    // after the batch; *pstrLastKey is the key to continue from. The items already in *pItems are
    // read over (their names' storage kept), and it ends holding the batch's items alone.
    DWORD ListBatch(QWORD qwFolder, QWORD qwParent, const WString& strAfterKey,
                    const std::function<BOOL(const ITEM&)>& accept, size_t nLimit,
                    std::vector<ITEM>* pItems, WString* pstrLastKey, BOOL* pbEnd);
    DWORD CountItems(QWORD qwFolder, QWORD* pqwCount);

    // Quillbox's own new files (the sample documents): each with a data file from NewDataFile,
    // placed in one transaction together with the directories on their way. A name that is
    // taken keeps what it has (that file's data file is given up). With bSamples the store notes
    // in the same transaction that its samples are placed, so they are placed once.
    struct NEW_FILE
    {
        WString strPath; // below the folder, components separated by backslashes
        QWORD qwData;
        DWORD dwAttributes;
    };
    DWORD AddFiles(QWORD qwFolder, const std::vector<NEW_FILE>& files, BOOL bSamples);
    // Whether the samples are still to be placed (a new store, until AddFiles with bSamples).
    DWORD SamplesDue(BOOL* pbDue);

    // Every data file that no item holds becomes a file of the directory RECOVERED_FOLDER at
    // the top of the folder, named after its data file.
    DWORD RecoverOrphans(QWORD qwFolder, unsigned* pnRecovered);

private:
    class CTransaction;
    template <class TWork> DWORD Call(TWork work);

    DWORD OpenLocked(const std::string& strDatabasePath, const WString& strDataFolder,
                     BOOL bRecover);
    DWORD CreateSchema(BOOL bRecover);
    DWORD CheckMarker(BOOL bRecover);
    DWORD Prepare();
    DWORD Sweep(BOOL bRecover);
    void CloseLocked();
    sqlite3_stmt* Stmt(int nStmt) { return m_apStmt[size_t(nStmt)]; }
    // A transaction's begin, commit or rollback (STMT_BEGIN, ...), also before Prepare.
    DWORD ExecControl(int nStmt);
    DWORD Exec(int nStmt);
    // A statement whose parameters are all numbers, bound in order from ?1: run, or asked
    // whether it finds a row.
    DWORD RunWith(int nStmt, std::initializer_list<QWORD> values);
    DWORD FindsRow(int nStmt, std::initializer_list<QWORD> values, BOOL* pbFound);
    DWORD ErrorOf(int nResult) const;
    static int OnCommit(void* pvStore);
    static int OnLogGrown(void* pvStore, sqlite3* pDb, const char* pszDb, int nFrames);
    // Sets one of the flusher's flags below and wakes it, unless the flag was set already.
    void RaiseFlushFlag(BOOL CStore::*pbFlag);

    DWORD GetLocked(QWORD qwItem, ITEM* pItem);
    DWORD LookupLocked(QWORD qwFolder, QWORD qwParent, const WString& strName, ITEM* pItem);
    // The lookups kept are those made while the store is as it was when they were made: no row
    // written by this connection since (every writer of the store's rows is) and no transaction
    // open. Forgets them otherwise; TRUE when they may be used.
    BOOL LookupsStillHold();
    // The short name the directory's names leave for a long name, asking the database for each
    // candidate; *pnNumber gets its ~N (0 for the name itself).
    DWORD MakeShortNameLocked(QWORD qwFolder, QWORD qwParent, QWORD qwSelf,
                              const WString& strLongName, WString* pstrShort, unsigned* pnNumber);
    struct STEM_KEY;
    // The short name for a name that no item of the directory has as its long or its short name
    // (looked up just before), without asking the database: the name itself when it is a valid
    // 8.3 name, which is then free; else the first number of its stem not known to be taken,
    // when no long name of the directory holds a tilde (so no numbered name is a long name
    // there). Whether that number is free the unique index on short names tells when the item is
    // written. FALSE when it cannot tell. pStemKey gets the name's stem when it was made.
    BOOL GuessShortNameLocked(QWORD qwFolder, QWORD qwParent, const WString& strLongName,
                              STEM_KEY* pStemKey, WString* pstrShort, unsigned* pnNumber);
    // After an item took ~N of its stem (pStemKey, or made from the name when it holds none):
    // every number up to N is taken.
    void KeepStemFloor(QWORD qwFolder, QWORD qwParent, const WString& strLongName,
                       STEM_KEY* pStemKey, unsigned nNumber);
    // Whether no long name of the directory holds a tilde, found out once per directory.
    BOOL HasNoTildeNameLocked(QWORD qwFolder, QWORD qwParent);
    // Before a long name is written into a directory.
    void NoteLongName(QWORD qwFolder, QWORD qwParent, const WString& strLongName);
    DWORD AllocateData(QWORD* pqwData);
    DWORD AllocateItem(QWORD* pqwItem);
    DWORD AllocateNumber(int nStmt, QWORD* pqwNext, QWORD* pqwEnd, QWORD* pqwNumber);
    DWORD InsertLocked(QWORD qwFolder, QWORD qwParent, const WString& strName, BOOL bDirectory,
                       DWORD dwAttributes, QWORD qwData, BOOL bIncomplete, QWORD* pqwItem,
                       ITEM* pItem = nullptr, BOOL bNameFree = FALSE);
    DWORD SetSizeLocked(QWORD qwItem, QWORD qwSize, QWORD qwLastWrite, BOOL bComplete);
    DWORD LooseLocked(int nStmt, QWORD qwData);
    DWORD RemoveLooseFile(QWORD qwData);
    DWORD MakeFileLocked(ITEM* pItem);
    DWORD NewDataFileLocked(QWORD* pqwData, const std::string& strContents);
    DWORD DeleteItemLocked(QWORD qwItem);
    DWORD ReadColumn(int nStmt, std::vector<QWORD>* pValues);

    void FlusherMain();
    DWORD FlushRound();
    // A checkpoint of the given mode on the store's connection, between two commands.
    DWORD Checkpoint(int nMode);
    // A data file's contents go to the disk before a commit that depends on them.
    void NoteWritten(QWORD qwData);
    void SyncWritten(QWORD qwData);
    DWORD SyncDataFile(QWORD qwData);
    DWORD SyncDataFolder();

    mutable std::recursive_mutex m_lock;
    sqlite3* m_pDb = nullptr;
    std::vector<sqlite3_stmt*> m_apStmt;
    CDataFiles m_DataFiles;
    QWORD m_qwStoreId = 0;
    std::string m_strDatabasePath;
    STORE_OPEN_REPORT m_report;

    // Items found by name (or found missing), and the count of rows this connection had written
    // when they were found: programs ask for the same few items of a folder again and again.
    struct LOOKUP_KEY
    {
        QWORD qwFolder;
        QWORD qwParent;
        WString strKey; // the name folded as the store compares it
        bool operator==(const LOOKUP_KEY& o) const
        {
            return qwFolder == o.qwFolder && qwParent == o.qwParent && strKey == o.strKey;
        }
    };
    // Asked several times a command: hashed rather than ordered, no order is ever needed.
    struct LOOKUP_HASH
    {
        size_t operator()(const LOOKUP_KEY& key) const
        {
            size_t nHash = std::hash<WString>()(key.strKey);
            for (QWORD qw : {key.qwFolder, key.qwParent})
            {
                nHash = (nHash ^ size_t(qw ^ (qw >> 32))) * 0x01000193u;
            }
            return nHash;
        }
    };
    struct LOOKUP_RESULT
    {
        DWORD dwError;
        ITEM item;
    };
    std::unordered_map<LOOKUP_KEY, LOOKUP_RESULT, LOOKUP_HASH> m_lookups;
    // Every name of a few small directories (the folded long names and the short names, each
    // as often as items have it), read in one walk: a name not among them is missing there, so
    // a lookup of a name about to be made does not ask the database. They are kept under the
    // lookups' rule (forgotten with them) and follow the same writes.
    struct DIRECTORY_NAMES
    {
        QWORD qwFolder = 0;
        QWORD qwParent = 0;
        BOOL bComplete = FALSE; // FALSE: too many to keep, or a name they cannot compare
        std::unordered_multiset<WString> names;
        unsigned long nUsed = 0;
    };
    std::vector<DIRECTORY_NAMES> m_directoryNames;
    unsigned long m_nNameUses = 0;
    DIRECTORY_NAMES* KnownNames(QWORD qwFolder, QWORD qwParent);
    // Reads the names of a directory whose lookup found nothing, when it has few enough.
    void LearnNames(QWORD qwFolder, QWORD qwParent);
    // An item's names come into (bAdd) or leave its directory's names.
    void FollowNames(QWORD qwFolder, QWORD qwParent, const WString& strLongKey,
                     const WString& strShort, BOOL bAdd);
    long long m_llLookupChanges = -1;
    // Where the lookups that found an item may be kept (some may since have been replaced).
    std::multimap<QWORD, LOOKUP_KEY> m_lookupsOfItem;
    void KeepLookup(const LOOKUP_KEY& key, DWORD dwError, const ITEM& item);
    // Before writes of this connection that change the row of one item only (besides the store's
    // counters and its loose files): a mark of whether the lookups kept still hold.
    long long LookupMark() const;
    // After such writes, committed: the lookups kept before them hold again, but for those that
    // found the item, which take what update makes of them (none is kept without an update). A
    // new or renamed item comes with pNow and is found by its names from now on.
    void AfterItemWrite(long long llMark, QWORD qwItem, const std::function<void(ITEM*)>& update,
                        const ITEM* pNow = nullptr);

    // The rows of a few directories' listings as the walks read them: from a directory's first
    // row on, in the listing's order, each with its key as stored, and the count of rows this
    // connection had written when they were read. A listing of a directory nothing has changed
    // since is served from them instead of stepping the same rows again; any write of the
    // connection makes them stale. Only keys whose order the store can compute as SQLite does
    // (the forms DecodeStoredText takes) are kept.
    struct LISTED_ROW
    {
        ITEM item;
        WString strKey;
    };
    struct LISTING
    {
        QWORD qwFolder = 0;
        QWORD qwParent = 0;
        long long llChanges = -1;
        std::vector<LISTED_ROW> rows;
        BOOL bComplete = FALSE;  // every row of the directory is there
        unsigned long nUsed = 0; // when it was last used, in listing batches
    };
    std::vector<LISTING> m_listings;
    size_t m_nListedRows = 0;
    unsigned long m_nListingBatches = 0;
    // The kept listing of a directory if it still holds, else null (a stale one is dropped).
    LISTING* KeptListing(QWORD qwFolder, QWORD qwParent);
    // A batch served from a kept listing: FALSE when the rows it needs are not all there.
    BOOL ListFromKept(const LISTING& listing, const WString& strAfterKey,
                      const std::function<BOOL(const ITEM&)>& accept, size_t nLimit,
                      std::vector<ITEM>* pItems, size_t* pnAccepted, WString* pstrLastKey,
                      BOOL* pbEnd);
    // The listing that the rows a walk reads after strAfterKey continue, made when the walk
    // starts at the directory's first row; null when they continue none.
    LISTING* ListingToExtend(QWORD qwFolder, QWORD qwParent, const WString& strAfterKey);
    void DropListing(LISTING* pListing);

    // Per directory and short-name stem, a number below which every ~N candidate is taken: a
    // crowded stem is searched from there instead of from 1. Forgotten whenever a name may have
    // been freed (a delete, a rename, a rollback).
    struct STEM_KEY
    {
        QWORD qwFolder;
        QWORD qwParent;
        dosnames::SHORT_NAME_STEM stem;
        bool operator<(const STEM_KEY& o) const
        {
            return qwFolder != o.qwFolder   ? qwFolder < o.qwFolder
                   : qwParent != o.qwParent ? qwParent < o.qwParent
                                            : stem < o.stem;
        }
    };
    std::map<STEM_KEY, unsigned> m_stemFloors;
    // Directories none of whose long names holds a tilde, as a walk of their names found them:
    // no numbered short name can be a long name there. A write of a long name with a tilde takes
    // its directory out; so does a rollback, every one of them.
    std::set<std::pair<QWORD, QWORD>> m_tildeFree;

    // The data file and item numbers taken from their counters and not given out yet:
    // [next, end).
    static constexpr QWORD NUMBER_BLOCK = 64;
    QWORD m_qwNextData = 0;
    QWORD m_qwDataEnd = 0;
    QWORD m_qwNextItem = 0;
    QWORD m_qwItemEnd = 0;
    // The store being opened was of the version before markers.
    BOOL m_bBeforeMarkers = FALSE;
    // Loose files removed whose records are still to go (see RemoveLooseFile).
    std::vector<QWORD> m_goneLoose;

    // The background flush: the syncs on a thread of their own, the checkpoint on the store's
    // connection between commands.
    std::string m_strDataHostFolder;
    std::mutex m_flushLock;
    std::set<QWORD> m_written; // data files to sync at the next flush
    std::condition_variable m_flushWake;
    BOOL m_bDirty = FALSE;
    BOOL m_bFlushSoon = FALSE; // the log has grown long: the flush is not to wait its interval
    BOOL m_bStopFlusher = FALSE;
    unsigned m_nFlushIntervalMs = 1000;
    std::thread m_flusher;
    std::atomic<unsigned long> m_nFlushes{0};
};

// The directory that RecoverOrphans fills.
constexpr const char16_t* RECOVERED_FOLDER = u"Recovered";

} // namespace quillbox
