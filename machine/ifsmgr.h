// The IFS manager of the emulated machine: turns ring-3 file calls into ioreqs (drive number,
// upper-cased parsed path, long-name flag, the fields each function uses), keeps the system file
// table and the find handles, and passes every request down the hook chain, whose bottom calls the
// local FSD. Ring-0 file I/O goes straight to the local FSD, never through the hooks.
#pragma once
#include "../platform/basetypes.h"
#include "../platform/ifs.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// =============================================================================================
// IFS REQUEST CONVENTIONS OF THIS MACHINE
//
// The contract between the IFS manager, the local FSD, the win32 layer and the driver.
//
// Every request: the IFS manager zeroes an ioreq, sets ir_pid (the current process id) and ir_rh
// (the local FSD's volume handle of the drive; 0 for a UNC path), and calls the top of the hook
// chain as
//     (*top)(pfnFSD, fn, drive, resFlags, codePage, pir)
// pfnFSD   the local FSD's entry for that function (one entry per IFS function; the ioreq carries
//          no function number)
// drive    1 for A, 3 for C; 255 for a UNC path
// resFlags IFS_RESFLAG_LOCAL (0x10, local disk resource)
// codePage BCS_WANSI (0)
// The bottom of the chain calls pfnFSD(pir) and returns its result. Results are in ir_error
// (0 = success) and the fields below.
//
// Path-based requests carry the upper-cased parsed path in ir_ppath (never "." or ".."; the root
// has zero elements) and FILE_FLAG_IS_LFN (0x20000000) in ir_attr when any component is not a
// valid 8.3 name. ir_aux3 points to an IFS_CASE_PATHS record holding the same parsed path(s) in
// the caller's original case, so the local FSD creates names as the program spelled them (hooks
// ignore it; a request without it creates upper-case names). Paths over 259 characters are
// refused with ERROR_FILENAME_EXCED_RANGE (206) before any hook sees them; a malformed path
// (no drive, empty component, forbidden character) gets ERROR_INVALID_NAME (123) and a drive
// letter the machine has no folder for ERROR_PATH_NOT_FOUND (3), also before any hook. A
// component loses its trailing dots and spaces ("A.TXT. " is A.TXT; one of nothing else is
// malformed), except a search pattern's. A reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without an extension) is no file in any folder: as the last component it gets
// ERROR_ACCESS_DENIED (5), on the way ERROR_PATH_NOT_FOUND (3), before any hook.
// Handle-based requests carry ir_fh as returned by the open or find-open (whoever answered it)
// and ir_sfn.
//
//  fn  function      in                                           out
//  --  ------------  -------------------------------------------  ------------------------------
//  36  OPEN          ir_ppath; ir_flags = mode (ACCESS_*|SHARE_*);  ir_fh (of whoever answered),
//                    ir_options = action (ACTION_OPENEXISTING 01,  ir_options = action taken
//                    REPLACEEXISTING 02, CREATENEW 10,             (ACTION_OPENED 1, CREATED 2,
//                    OPENALWAYS 11, CREATEALWAYS 12); ir_attr =    REPLACED 3), ir_pos = size,
//                    attributes of a created file (R/H/S/A), 0x10  ir_error. The manager then
//                    to open a directory, | FILE_FLAG_IS_LFN       makes an SFT entry {sfn, fh,
//                                                                  position 0, drive, path}
//  11  CLOSE         ir_fh, ir_sfn                                 SFT entry freed on success
//                                                                  (and on invalid handle)
//   0  READ          ir_fh, ir_sfn, ir_pos = SFT position,         ir_length = bytes transferred;
//   1  WRITE         ir_length = count, ir_data = buffer           the SFT position advances by
//                                                                  it. A write of 0 bytes sets
//                                                                  the size to ir_pos
//  10  SEEK          ir_fh; ir_flags = FILE_BEGIN 0 / FILE_END 2   ir_pos = new absolute position;
//                    (FILE_CURRENT becomes FILE_BEGIN with the     negative: ERROR_NEGATIVE_SEEK
//                    absolute position); ir_pos = signed offset    (131)
//  12  COMMIT        ir_fh
//  13  FILELOCKS     ir_fh; ir_flags = LOCK_REGION 0 /             conflicting lock, or unlocking
//                    UNLOCK_REGION 1; ir_pos = offset,             a region not locked: 33
//                    ir_aux2 = length
//  14  FILETIMES     ir_fh; ir_flags = GET_MODIFY 0 / SET_ 1 /     ir_aux2 (gets); other
//                    GET_LAST_ACCESS 4 / SET_ 5 / GET_CREATION 6   subfunctions:
//                    / SET_ 7; ir_aux2 = DOS date (high word)      ERROR_INVALID_PARAMETER
//                    and time (low word) for sets
//  33  FILEATTRIB    ir_ppath; ir_flags = GET_ATTRIBUTES 0 /       get: ir_attr = attributes,
//                    SET_ATTRIBUTES 1; ir_attr = new attributes    ir_pos = size low
//                    (set) | FILE_FLAG_IS_LFN; ir_pos = 0 (set)
//  44  FINDOPEN      ir_ppath = pattern (last element may hold     ir_fh = find handle, first
//                    * and ?); ir_attr = search attribute mask     entry in ir_data. Nothing
//                    (FindFirstFileW: 0x16) | FILE_FLAG_IS_LFN;    matches: 18, no handle;
//                    ir_data = WIN32_FIND_DATAW*                   directory missing: 3
//   2  FINDNEXT      ir_fh, ir_data                                end: ERROR_NO_MORE_FILES (18)
//  18  FINDCLOSE     ir_fh                                         find table entry freed
//  31  DELETE        ir_ppath; ir_attr = FILE_ATTRIBUTE_NORMAL     a wildcard in the name: 123
//                    (0x80) | FILE_FLAG_IS_LFN                     from the manager, before hooks
//  32  DIR           ir_ppath; ir_flags = CREATE_DIR 0 /           3 and 4: ir_aux1 = the NAME of
//                    DELETE_DIR 1 / CHECK_DIR 2 / QUERY83_DIR 3    the item itself (last
//                    / QUERYLONG_DIR 4; ir_attr =                  component, terminated), only
//                    FILE_ATTRIBUTE_DIRECTORY | FILE_FLAG_IS_LFN;  for a directory (a file or a
//                    ir_aux1 = result buffer (260 WCHAR) for 3, 4  missing item: 3)
//  35  GETDISKINFO   ir_rh names the drive (no path)               ir_length = bytes per sector,
//                                                                  ir_options = sectors per
//                                                                  cluster, ir_pos = clusters,
//                                                                  ir_aux2 = free clusters
//  37  RENAME        ir_ppath = source, ir_aux1 = target parsed    another drive: 17 from the
//                    path (same drive); ir_attr =                  manager, before hooks
//                    FILE_ATTRIBUTE_DIRECTORY when the source is
//                    a directory (learnt first with an attribute
//                    request through the chain) | FILE_FLAG_IS_LFN
//                    of the source; ir_pos = FILE_FLAG_IS_LFN of
//                    the target
//
// Local FSD error numbers (DOS, as Windows 95 programs see them): missing file 2, missing
// directory in the path 3, access denied 5 (read-only file opened for write, deleting a
// read-only file, deleting or renaming an open file, creating over an existing directory),
// invalid handle 6, exists 80 (create new of an existing file, mkdir of an existing name, rename
// onto an existing name), sharing violation 32, lock violation 33, no more files 18, invalid
// name 123, disk full 112, a directory that is not empty 145. A request without a drive letter
// (drive 255) that no hook serves gets ERROR_BAD_NETPATH (53): the machine has no network.
//
// Names as the local FSD gives them: a component is 8.3 when, upper-cased, it has a base of 1 to
// 8 and an extension of 0 to 3 characters, at most one dot, and none of space + , ; = [ ] or a
// character above 0x7F (wildcards count as name characters, so "*.TXT" is 8.3). Find data carry
// the host name in cFileName and the 8.3 name in cAlternateFileName, which is empty when the
// name is its own 8.3 name (upper case); "." and ".." are never returned. Short names of long
// names are NAME~N.EXT, numbered in name order, unique in their directory.
// =============================================================================================

// Resource flags of a request on a local disk.
#define IFS_RESFLAG_LOCAL 0x10
// The drive number of a request that names no drive letter.
#define IFS_DRIVE_UNC 255

namespace machine
{

class LocalFsd;

// What a ring-0 file call does, for counting and fault injection by kind.
enum class Ring0Kind : unsigned
{
    Open,          // R0_OPENCREATFILE, R0_OPENCREAT_IN_CONTEXT
    Read,          // R0_READFILE, R0_READFILE_IN_CONTEXT
    Write,         // R0_WRITEFILE, R0_WRITEFILE_IN_CONTEXT
    Close,         // R0_CLOSEFILE
    GetSize,       // R0_GETFILESIZE
    FindFirst,     // R0_FINDFIRSTFILE
    FindNext,      // R0_FINDNEXTFILE
    FindClose,     // R0_FINDCLOSEFILE
    Delete,        // R0_DELETEFILE
    GetAttributes, // R0_GETFILEATTRIBUTES
};
const unsigned RING0_KIND_COUNT = 10;

// A parsed path built for a request: the IFS manager's record, in a buffer that owns it.
struct ParsedPathBuffer
{
    std::vector<BYTE> bytes;
    int drive = 0;         // 1 for A; 255 for a path without a drive letter (UNC)
    bool longName = false; // a component is not a valid 8.3 name
    ParsedPath* Get() { return reinterpret_cast<ParsedPath*>(bytes.data()); }
    unsigned Elements() const;
};

// What the system file table knows of one SFN.
struct SftInfo
{
    DWORD fh = 0; // the handle of whoever answered the open
    DWORD position = 0;
    int drive = 0;
    bool answeredByFsd = true; // false when a hook served the open
    std::u16string path;       // the path the open named, as the caller gave it
};

class IfsManager
{
public:
    // drives: drive letter (upper case) -> host folder.
    explicit IfsManager(const std::map<char, std::string>& drives);
    ~IfsManager();
    IfsManager(const IfsManager&) = delete;
    IfsManager& operator=(const IfsManager&) = delete;

    // ---- ring-3 calls. Each returns the IFS error code (0 on success). Paths are full Win32
    // paths with a drive letter ("C:\DOCS\A.TXT"); a path longer than 259 characters is refused
    // with ERROR_FILENAME_EXCED_RANGE before any hook sees it.
    int Open(PCWSTR path, BYTE mode, BYTE action, DWORD attributes, WORD* pSfn, BYTE* pActionTaken);
    int Close(WORD sfn);
    // At the handle's position, which advances by the count transferred.
    int Read(WORD sfn, void* buffer, DWORD count, DWORD* pTransferred);
    int Write(WORD sfn, const void* buffer, DWORD count, DWORD* pTransferred);
    // origin FILE_BEGIN, FILE_CURRENT or FILE_END; the handle's position becomes the result.
    int Seek(WORD sfn, LONG offset, int origin, DWORD* pNewPosition);
    // The size (an end-relative seek that leaves the position where it was).
    int GetSize(WORD sfn, DWORD* pSize);
    int Commit(WORD sfn);
    int Lock(WORD sfn, DWORD offset, DWORD length, bool unlock);
    // subfunction GET_/SET_*_DATETIME; the DOS date (high word) and time (low word).
    int FileTimes(WORD sfn, BYTE subfunction, DWORD* pDosDateTime);
    int GetAttributes(PCWSTR path, DWORD* pAttributes);
    // Also gives the size (low 32 bits) that an attribute query reports.
    int GetAttributes(PCWSTR path, DWORD* pAttributes, DWORD* pSize);
    int SetAttributes(PCWSTR path, DWORD attributes);
    // Find handles are the IFS manager's own numbers, not SFNs.
    int FindOpen(PCWSTR pattern, DWORD attributeMask, WIN32_FIND_DATAW* pData, DWORD* pFindHandle);
    int FindNext(DWORD findHandle, WIN32_FIND_DATAW* pData);
    int FindClose(DWORD findHandle);
    // Closes every file and search the process opened and did not close (or whose close failed),
    // as Windows does when a process ends.
    void CloseProcessFiles(DWORD pid);
    int Delete(PCWSTR path);
    // The source's directory attribute travels in ir_attr, the target's long-name flag in ir_pos.
    int Rename(PCWSTR fromPath, PCWSTR toPath);
    // subfunction CREATE_DIR .. QUERYLONG_DIR; pResult (260 units) receives the name of a query.
    int Dir(BYTE subfunction, PCWSTR path, WCHAR* pResult);
    // The drive's size and free space (drive 1 for A), in clusters of sectors.
    int GetDiskInfo(int drive, DWORD* pSectorsPerCluster, DWORD* pBytesPerSector,
                    DWORD* pFreeClusters, DWORD* pTotalClusters);

    // ---- the hook chain
    ppIFSFileHookFunc InstallHook(pIFSFileHookFunc pfnHook);
    // 0 on success, -1 when the hook is not in the chain.
    int RemoveHook(pIFSFileHookFunc pfnHook);
    // Passes a prepared request to the top of the hook chain with the local FSD's entry for the
    // function, as the ring-3 calls do; for tests that build their own ioreq. An ir_rh of 0 is
    // filled with the drive's volume handle. Returns ir_error.
    int Submit(int function, int drive, int resFlags, pioreq pir);

    // ---- ring-0 file I/O (straight to the local FSD): the body of IFSMgr_Ring0_FileIO, defined
    // inline beside it in Ring0FileIO.cpp; call the service.
    WORD Ring0FileIO(RING0_FILEIO* pArgs);
    // The kind of a subfunction (its in-context form included); false for one the machine does
    // not know, which is neither counted nor failed by kind.
    static bool Ring0KindOf(DWORD func, Ring0Kind* pKind);
    static const char* Ring0KindName(Ring0Kind kind);
    // Calls of the kind since boot, refused and injected ones included: what a sweep needs to know
    // how many points a scenario has.
    unsigned Ring0Calls(Ring0Kind kind) const;
    // Fault injection. A failed call does nothing at all and returns the error: a failed close
    // leaves the file open, a failed write writes nothing.
    // The n-th call of the ring-0 subfunction from now fails with the error (1 is the next call);
    // after it, calls succeed again.
    void FailRing0(DWORD func, WORD error, unsigned n = 1);
    // The n-th call of the kind from now fails with the error (1 is the next call), once.
    void FailNthRing0Call(Ring0Kind kind, unsigned n, WORD error);
    // Every call of the kind from the n-th from now on fails with the error, until cleared.
    void FailRing0CallsFrom(Ring0Kind kind, unsigned n, WORD error);
    void ClearRing0Faults();

    // ---- inspection
    LocalFsd& Fsd();
    // Files the local FSD holds open (ring-3 and ring-0 opens alike).
    unsigned OpenFileCount() const;
    // Entries of the system file table and of the find table.
    unsigned SftCount() const;
    unsigned FindCount() const;
    bool QuerySft(WORD sfn, SftInfo* pInfo) const;
    // The local FSD's volume handle of a drive (1 for A), 0 when the drive has no folder.
    DWORD VolumeHandle(int drive) const;
    // Builds the parsed path of a full Win32 path; false when the path is malformed.
    static bool ParsePath(PCWSTR path, ParsedPathBuffer* pOut);
    // As above; with preserveCase the elements keep the caller's case (the IFS_CASE_PATHS form).
    static bool ParsePath(PCWSTR path, ParsedPathBuffer* pOut, bool preserveCase);
    // Both forms in one pass (either may be null): what ParsePath gives without and with
    // preserveCase.
    static bool ParsePaths(PCWSTR path, ParsedPathBuffer* pUpper, ParsedPathBuffer* pCased);

    struct Impl; // the manager's inner state, opaque outside its own files

private:
    // Ring0FileIO's general case: every subfunction, counted, with the fault plans consulted.
    WORD Ring0Call(RING0_FILEIO* pArgs);

    std::unique_ptr<Impl> m_impl;
};

} // namespace machine
