// The channel between QUILLDRV and its client: the device-control request codes and records,
// the command block with its per-command fields, the file information record, the command codes
// and the status values. Both sides include this header and nothing else of each other; it
// includes nothing but the platform's base types.
#pragma once
#include "../platform/basetypes.h"

#define QUILL_OFFSETOF(type, member) __builtin_offsetof(type, member)

// ---------------------------------------------------------------------------------------------
// Device-control requests. The codes follow the usual custom-device layout (unknown device type
// 0x22, function 0x800 upwards, buffered, any access), so they never collide with DIOC_OPEN (0)
// or DIOC_CLOSEHANDLE (0xFFFFFFFF).

#define QUILL_DEVICE_NAME "QUILLDRV"
#define QUILLDRV_IOCTL_INIT 0x00222000
#define QUILLDRV_IOCTL_UNINIT 0x00222004
#define QUILLDRV_IOCTL_NOTIFY 0x00222008

#define FSIOCTL_VERSION_MAJOR 1
#define FSIOCTL_VERSION_MINOR 0
#define FSIOCTL_PATH_UNITS 520

// The record of Init and UnInit.
struct FSIOCTL
{
    WORD wVersionMajor;                       // 0: must be 1
    WORD wVersionMinor;                       // 2: must be 0
    BYTE abClientData[16];                    // 4: kept by the driver, not interpreted
    WCHAR wszMonitorPath[FSIOCTL_PATH_UNITS]; // 20: "C:\DOCS"; Init upper-cases it in place
    DWORD hShutDownEvent;                     // 1060: stored, not used
    DWORD hCommandEvent;                      // 1064: the parameter of every command signal
    DWORD hDataEvent;                         // 1068: stored, not used
    DWORD pfnSignal;                          // 1072: ring-3 routine queued as an APC per command
    DWORD lpCommandBlock;                     // 1076: ring-3 address of the FSCOMMAND
};
static_assert(QUILL_OFFSETOF(FSIOCTL, abClientData) == 4, "FSIOCTL layout");
static_assert(QUILL_OFFSETOF(FSIOCTL, wszMonitorPath) == 20, "FSIOCTL layout");
static_assert(QUILL_OFFSETOF(FSIOCTL, hShutDownEvent) == 1060, "FSIOCTL layout");
static_assert(QUILL_OFFSETOF(FSIOCTL, hCommandEvent) == 1064, "FSIOCTL layout");
static_assert(QUILL_OFFSETOF(FSIOCTL, hDataEvent) == 1068, "FSIOCTL layout");
static_assert(QUILL_OFFSETOF(FSIOCTL, pfnSignal) == 1072, "FSIOCTL layout");
static_assert(QUILL_OFFSETOF(FSIOCTL, lpCommandBlock) == 1076, "FSIOCTL layout");
static_assert(sizeof(FSIOCTL) == 1080, "FSIOCTL layout");

#define FSNOTIFY_ANSWERED 1

// The record of Notify.
struct FSNOTIFY
{
    DWORD dwType;         // 0: FSNOTIFY_ANSWERED; other values are ignored
    DWORD dwIdentity;     // 4: the value at offset 12 of the answered command block
    BYTE abReserved[520]; // 8: not read
};
static_assert(QUILL_OFFSETOF(FSNOTIFY, dwIdentity) == 4, "FSNOTIFY layout");
static_assert(sizeof(FSNOTIFY) == 528, "FSNOTIFY layout");

// ---------------------------------------------------------------------------------------------
// File information, as the client reports an item and as search entries travel.

#define FSINFO_NAME_UNITS 260
#define FSINFO_SHORTNAME_UNITS 14

struct FSINFO
{
    WCHAR wszLongName[FSINFO_NAME_UNITS];       // 0: in search entries, the name in its directory
    WCHAR wszShortName[FSINFO_SHORTNAME_UNITS]; // 520: the 8.3 name
    WORD wIsDirectory;                          // 548: exactly 1 for a directory
    WORD wUnused;                               // 550
    DWORD ftCreationTime[2];                    // 552: FILETIME, low word first
    DWORD ftLastAccessTime[2];                  // 560
    DWORD ftLastWriteTime[2];                   // 568
    DWORD dwAttributes;                         // 576
    DWORD dwSizeHigh;                           // 580
    DWORD dwSizeLow;                            // 584
    DWORD dwUnused;                             // 588
};
static_assert(QUILL_OFFSETOF(FSINFO, wszShortName) == 520, "FSINFO layout");
static_assert(QUILL_OFFSETOF(FSINFO, wIsDirectory) == 548, "FSINFO layout");
static_assert(QUILL_OFFSETOF(FSINFO, ftCreationTime) == 552, "FSINFO layout");
static_assert(QUILL_OFFSETOF(FSINFO, ftLastAccessTime) == 560, "FSINFO layout");
static_assert(QUILL_OFFSETOF(FSINFO, ftLastWriteTime) == 568, "FSINFO layout");
static_assert(QUILL_OFFSETOF(FSINFO, dwAttributes) == 576, "FSINFO layout");
static_assert(QUILL_OFFSETOF(FSINFO, dwSizeHigh) == 580, "FSINFO layout");
static_assert(QUILL_OFFSETOF(FSINFO, dwSizeLow) == 584, "FSINFO layout");
static_assert(sizeof(FSINFO) == 592, "FSINFO layout");

// ---------------------------------------------------------------------------------------------
// Command codes and status values.

#define FSCMD_GETINFO 1
#define FSCMD_SETINFO 2
#define FSCMD_FIND 3
#define FSCMD_FINDCLOSE 4
#define FSCMD_OPENDIR 5
#define FSCMD_OPENFILE 6
#define FSCMD_CLOSE 7
#define FSCMD_RENAMEDIR 8
#define FSCMD_RENAMEFILE 9
#define FSCMD_DELETE 10 // a file; a directory is refused (5)
// The fields of FSCMD_DELETE: removes an empty directory; a file is refused as a path not found
// (3), so that removing a folder never takes a document with it.
#define FSCMD_REMOVEDIR 11

#define FSSTATUS_SUCCESS 0
#define FSSTATUS_NOMOREFILES 2     // FSCMD_FIND only: no (further) entry
#define FSSTATUS_PENDING 0x8000    // written by the driver before it sends
#define FSSTATUS_OPENFAILED 0x8001 // the driver's own: the ring-0 open of the real file failed

// A failure status that is one of the errors a program tells its mistakes by reaches the program
// as its error, so that a served folder answers a mistake as an ordinary folder does: a missing
// item (2), a missing folder on the way (3), a refusal (5), a sharing violation (32), a name that
// exists (80, 183), a name the drive cannot hold (123), a folder that is not empty (145), a name
// too long (206), a full disk (112). Any other failure gets the error of the operation itself.
inline bool FSStatusIsProgramError(DWORD dwStatus)
{
    switch (dwStatus)
    {
    case 2:
    case 3:
    case 5:
    case 32:
    case 80:
    case 112:
    case 123:
    case 145:
    case 183:
    case 206:
        return true;
    default:
        return false;
    }
}

#define FIND_BATCH_MAX 100
#define FSCMD_PATH_UNITS 260

// Creation dispositions, desired access and share modes of FSCMD_OPENDIR / FSCMD_OPENFILE.
#define FSDISP_NONE 0
#define FSDISP_CREATE_NEW 1
#define FSDISP_CREATE_ALWAYS 2
#define FSDISP_OPEN_EXISTING 3
#define FSDISP_OPEN_ALWAYS 4
#define FSACCESS_READ 0x80000000
#define FSACCESS_WRITE 0x40000000
#define FSACCESS_READWRITE 0xC0000000
#define FSSHARE_NONE 0
#define FSSHARE_READ 1
#define FSSHARE_WRITE 2
#define FSSHARE_READWRITE 3

// ---------------------------------------------------------------------------------------------
// The command block: a header, then the fields of one command. Every byte a command does not name
// is 0 when it arrives: before each command the driver clears what the last command and its
// answer used and what the coming command names (all of it when it cannot tell).

#define FSCOMMAND_SIZE 59760

struct FSCOMMAND_HEADER
{
    DWORD dwSequence; // 0: from 1, shared by all monitored paths, wraps
    DWORD dwCommand;  // 4: FSCMD_*
    DWORD dwStatus;   // 8: FSSTATUS_PENDING, then the client's result
    DWORD dwIdentity; // 12: the monitored path record; handed back in FSNOTIFY
};

// FSCMD_GETINFO and FSCMD_SETINFO
struct FSCMD_INFO_FIELDS
{
    WORD wLongPath;                  // 16
    WORD wSetFlags;                  // 18: FSCMD_SETINFO only; always 0
    WCHAR wszPath[FSCMD_PATH_UNITS]; // 20
    BYTE abUnused540[4];             // 540
    FSINFO Info;                     // 544: answer of GETINFO; values to set of SETINFO
};

// FSCMD_FIND
struct FSCMD_FIND_FIELDS
{
    WORD wFirstRequest;                 // 16: 1 when the search is being opened
    WORD wUnused18;                     // 18
    DWORD dwBatchLimit;                 // 20: FIND_BATCH_MAX
    WORD wLongPath;                     // 24
    WCHAR wszPattern[FSCMD_PATH_UNITS]; // 26
    WORD wUnused546;                    // 546
    DWORD dwEntryCount;                 // 548: answer, at most FIND_BATCH_MAX
    FSINFO Entries[FIND_BATCH_MAX];     // 552
    DWORD dwStateHandle;                // 59752: both ways
    DWORD dwUnused59756;                // 59756
};

// FSCMD_FINDCLOSE uses FSCMD_FIND_FIELDS::dwStateHandle only.

// FSCMD_OPENDIR and FSCMD_OPENFILE
struct FSCMD_OPEN_FIELDS
{
    WORD wLongPath;                      // 16
    WCHAR wszPath[FSCMD_PATH_UNITS];     // 18
    BYTE abUnused538[10];                // 538
    DWORD dwDesiredAccess;               // 548
    DWORD dwShareMode;                   // 552
    DWORD dwCreationDisposition;         // 556
    DWORD dwAttributes;                  // 560
    WCHAR wszRealPath[FSCMD_PATH_UNITS]; // 564: answer of FSCMD_OPENFILE
    DWORD dwStateHandle;                 // 1084: answer of FSCMD_OPENFILE
};

// FSCMD_CLOSE
struct FSCMD_CLOSE_FIELDS
{
    WORD wOne;           // 16: always 1
    WORD wUnused18;      // 18
    DWORD dwStateHandle; // 20
};

// FSCMD_RENAMEDIR and FSCMD_RENAMEFILE
struct FSCMD_RENAME_FIELDS
{
    WORD wLongPath;                        // 16: of the source
    WCHAR wszPath[FSCMD_PATH_UNITS];       // 18: the source
    WORD wTargetLongPath;                  // 538
    WCHAR wszTargetPath[FSCMD_PATH_UNITS]; // 540
};

// FSCMD_DELETE, FSCMD_REMOVEDIR
struct FSCMD_DELETE_FIELDS
{
    WORD wLongPath;                  // 16
    WCHAR wszPath[FSCMD_PATH_UNITS]; // 18
};

union FSCOMMAND
{
    BYTE abRaw[FSCOMMAND_SIZE];
    struct
    {
        FSCOMMAND_HEADER Header;
        union
        {
            FSCMD_INFO_FIELDS Info;
            FSCMD_FIND_FIELDS Find;
            FSCMD_OPEN_FIELDS Open;
            FSCMD_CLOSE_FIELDS Close;
            FSCMD_RENAME_FIELDS Rename;
            FSCMD_DELETE_FIELDS Delete;
        };
    };
};

static_assert(sizeof(FSCOMMAND) == FSCOMMAND_SIZE, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Header.dwStatus) == 8, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Header.dwIdentity) == 12, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Info.wLongPath) == 16, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Info.wSetFlags) == 18, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Info.wszPath) == 20, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Info.Info) == 544, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Find.wFirstRequest) == 16, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Find.dwBatchLimit) == 20, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Find.wLongPath) == 24, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Find.wszPattern) == 26, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Find.dwEntryCount) == 548, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Find.Entries) == 552, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Find.dwStateHandle) == 59752, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.wLongPath) == 16, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.wszPath) == 18, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.dwDesiredAccess) == 548, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.dwShareMode) == 552, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.dwCreationDisposition) == 556, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.dwAttributes) == 560, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.wszRealPath) == 564, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Open.dwStateHandle) == 1084, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Close.wOne) == 16, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Close.dwStateHandle) == 20, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Rename.wszPath) == 18, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Rename.wTargetLongPath) == 538, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Rename.wszTargetPath) == 540, "FSCOMMAND layout");
static_assert(QUILL_OFFSETOF(FSCOMMAND, Delete.wszPath) == 18, "FSCOMMAND layout");
