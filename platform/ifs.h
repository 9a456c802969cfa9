// What ring-0 code sees of the installable file system manager: the request packet and the
// parsed path, the function numbers, the file system API hook, ring-0 file I/O, scheduled events
// and yielding, time and character set conversion. Declarations only; the machine provides them.
#pragma once
#include "basetypes.h"

#include <stddef.h>

// ---------------------------------------------------------------------------------------------
// Parsed paths. A path as the IFS manager hands it to file systems: a header, then one element
// per path component, each an u16 byte size (of the whole element, size word included) followed
// by the component's UTF-16 code units (unterminated). Components are upper-cased, never "." or
// "..". pp_totalLength is the byte offset just past the last element; pp_prefixLength the byte
// offset of the last element. A zero word follows the last element.

struct PathElement
{
    WORD pe_length;       // bytes of this element, including this word
    WCHAR pe_unichars[1]; // pe_length / 2 - 1 code units
};

struct ParsedPath
{
    WORD pp_totalLength;
    WORD pp_prefixLength;
    PathElement pp_elements[1];
};

typedef ParsedPath* path_t;

inline WORD IFSElementUnits(const PathElement* pe)
{
    return (WORD) (pe->pe_length / 2 - 1);
}
inline const WCHAR* IFSElementText(const PathElement* pe)
{
    return (const WCHAR*) ((const BYTE*) pe + sizeof(WORD));
}
inline const PathElement* IFSNextElement(const PathElement* pe)
{
    return (const PathElement*) ((const BYTE*) pe + pe->pe_length);
}
inline const PathElement* IFSFirstElement(const ParsedPath* pp)
{
    return (const PathElement*) ((const BYTE*) pp + 2 * sizeof(WORD));
}
inline const PathElement* IFSEndElement(const ParsedPath* pp)
{
    return (const PathElement*) ((const BYTE*) pp + pp->pp_totalLength);
}

// ---------------------------------------------------------------------------------------------
// The request packet.

struct ioreq
{
    union
    {
        DWORD ir_length; // byte count of reads and writes
        DWORD ir_attr;   // attributes of opens, attribute requests, deletes, renames, finds
    };
    BYTE ir_flags;   // subfunction, open mode or seek origin
    BYTE ir_user;    // reserved
    WORD ir_sfn;     // system file number of a handle-based request
    DWORD ir_pid;    // requesting process
    path_t ir_ppath; // the request's parsed path
    PVOID ir_aux1;   // second parsed path of a rename; result buffer of a directory name query
    PVOID ir_data;   // data buffer
    WORD ir_options; // open action, options, R0_SWAPPER_CALL
    SHORT ir_error;  // result code, 0 on success
    DWORD ir_rh;     // resource handle
    DWORD ir_fh;     // file or find handle of the file system that opened it
    DWORD ir_pos;    // file position; size; for a rename, the target's attribute word
    DWORD ir_aux2;   // DOS date and time of file time requests; lock length
    DWORD ir_aux3;   // path requests: the IFS_CASE_PATHS of the request
    PVOID ir_pev;    // reserved
    BYTE ir_fsd[16]; // file system private
};
typedef ioreq* pioreq;

// The record ir_aux3 of a path request points to: the request's parsed path(s) as the caller
// spelled them, elements not upper-cased, so that a file system creates names as they were given.
// Null when the IFS manager has no such form; a path that does not match the parsed one is not
// to be used.
struct IFS_CASE_PATHS
{
    path_t cp_source; // as ir_ppath
    path_t cp_target; // as ir_aux1 of a rename, else null
};

static_assert(offsetof(ioreq, ir_length) == 0, "ioreq layout");
static_assert(offsetof(ioreq, ir_attr) == 0, "ioreq layout");
static_assert(offsetof(ioreq, ir_flags) == 4, "ioreq layout");
static_assert(offsetof(ioreq, ir_sfn) == 6, "ioreq layout");
static_assert(offsetof(ioreq, ir_ppath) == 12, "ioreq layout");
static_assert(offsetof(ioreq, ir_aux1) == 16, "ioreq layout");
static_assert(offsetof(ioreq, ir_data) == 20, "ioreq layout");
static_assert(offsetof(ioreq, ir_options) == 24, "ioreq layout");
static_assert(offsetof(ioreq, ir_error) == 26, "ioreq layout");
static_assert(offsetof(ioreq, ir_fh) == 32, "ioreq layout");
static_assert(offsetof(ioreq, ir_pos) == 36, "ioreq layout");
static_assert(offsetof(ioreq, ir_aux2) == 40, "ioreq layout");
static_assert(sizeof(ioreq) == 68, "ioreq layout");

// ---------------------------------------------------------------------------------------------
// IFS function numbers.

#define IFSFN_READ 0
#define IFSFN_WRITE 1
#define IFSFN_FINDNEXT 2
#define IFSFN_FCNNEXT 3
#define IFSFN_SEEK 10
#define IFSFN_CLOSE 11
#define IFSFN_COMMIT 12
#define IFSFN_FILELOCKS 13
#define IFSFN_FILETIMES 14
#define IFSFN_PIPEREQUEST 15
#define IFSFN_HANDLEINFO 16
#define IFSFN_ENUMHANDLE 17
#define IFSFN_FINDCLOSE 18
#define IFSFN_FCNCLOSE 19
#define IFSFN_CONNECT 30
#define IFSFN_DELETE 31
#define IFSFN_DIR 32
#define IFSFN_FILEATTRIB 33
#define IFSFN_FLUSH 34
#define IFSFN_GETDISKINFO 35
#define IFSFN_OPEN 36
#define IFSFN_RENAME 37
#define IFSFN_SEARCH 38
#define IFSFN_QUERY 39
#define IFSFN_DISCONNECT 40
#define IFSFN_UNCPIPEREQ 41
#define IFSFN_IOCTL16DRIVE 42
#define IFSFN_GETDISKPARMS 43
#define IFSFN_FINDOPEN 44
#define IFSFN_DASDIO 45

// Open modes (ir_flags of IFSFN_OPEN, mode of R0_OPENCREATFILE)
#define ACCESS_MODE_MASK 0x0007
#define ACCESS_READONLY 0x0000
#define ACCESS_WRITEONLY 0x0001
#define ACCESS_READWRITE 0x0002
#define SHARE_MODE_MASK 0x0070
#define SHARE_COMPATIBILITY 0x0000
#define SHARE_DENYREADWRITE 0x0010
#define SHARE_DENYWRITE 0x0020
#define SHARE_DENYREAD 0x0030
#define SHARE_DENYNONE 0x0040
#define OPEN_ACCESS_READWRITE ACCESS_READWRITE
#define OPEN_SHARE_DENYNONE SHARE_DENYNONE

// Open actions (low byte of ir_options of IFSFN_OPEN, action of R0_OPENCREATFILE)
#define ACTION_OPENEXISTING 0x01
#define ACTION_REPLACEEXISTING 0x02
#define ACTION_CREATENEW 0x10
#define ACTION_OPENALWAYS 0x11
#define ACTION_CREATEALWAYS 0x12

// Actions taken, as an open reports them
#define ACTION_OPENED 1
#define ACTION_CREATED 2
#define ACTION_REPLACED 3

// ir_options bits
#define R0_SWAPPER_CALL 0x1000

// Attribute bits; the high flag marks a path with a component that is not a valid 8.3 name
#define FILE_ATTRIBUTE_READONLY 0x01
#define FILE_ATTRIBUTE_HIDDEN 0x02
#define FILE_ATTRIBUTE_SYSTEM 0x04
#define FILE_ATTRIBUTE_LABEL 0x08
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_ARCHIVE 0x20
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_FLAG_IS_LFN 0x20000000

// IFSFN_FILEATTRIB subfunctions (ir_flags)
#define GET_ATTRIBUTES 0
#define SET_ATTRIBUTES 1

// IFSFN_DIR subfunctions (ir_flags)
#define CREATE_DIR 0
#define DELETE_DIR 1
#define CHECK_DIR 2
#define QUERY83_DIR 3
#define QUERYLONG_DIR 4

// IFSFN_SEEK origins (ir_flags)
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// IFSFN_FILETIMES subfunctions (ir_flags); the DOS date and time travel in ir_aux2
#define GET_MODIFY_DATETIME 0
#define SET_MODIFY_DATETIME 1
#define GET_LAST_ACCESS_DATETIME 4
#define SET_LAST_ACCESS_DATETIME 5
#define GET_CREATION_DATETIME 6
#define SET_CREATION_DATETIME 7

// IFSFN_FILELOCKS subfunctions (ir_flags); offset in ir_pos, length in ir_aux2
#define LOCK_REGION 0
#define UNLOCK_REGION 1

// ---------------------------------------------------------------------------------------------
// The file system API hook.

typedef int (*pIFSFunc)(pioreq pir);
typedef int (*pIFSFileHookFunc)(pIFSFunc pfnFSD, int fn, int drive, int resFlags, int codePage,
                                pioreq pir);
typedef pIFSFileHookFunc* ppIFSFileHookFunc;

extern "C"
{

    // Returns the address of the cell that holds the hook below the new one; the new hook passes a
    // request on by calling through that cell.
    ppIFSFileHookFunc IFSMgr_InstallFileSystemApiHook(pIFSFileHookFunc pfnHook);
    // Returns 0 on success, -1 when the hook is not installed.
    int IFSMgr_RemoveFileSystemApiHook(pIFSFileHookFunc pfnHook);

} // extern "C"

// ---------------------------------------------------------------------------------------------
// Ring-0 file I/O. One service; the subfunction and its arguments travel in a record that stands
// for the registers of the call. The result is 0 or a 16-bit error code.

#define R0_OPENCREATFILE 0xD500        // open or create, not bound to the caller's context
#define R0_OPENCREAT_IN_CONTEXT 0xD501 // open or create, bound to the caller's context
#define R0_READFILE 0xD600             // read at a position
#define R0_WRITEFILE 0xD601            // write at a position; a count of 0 sets the size
#define R0_READFILE_IN_CONTEXT 0xD602
#define R0_WRITEFILE_IN_CONTEXT 0xD603
#define R0_CLOSEFILE 0xD700
#define R0_GETFILESIZE 0xD800
#define R0_FINDFIRSTFILE 0x4E00
#define R0_FINDNEXTFILE 0x4F00
#define R0_FINDCLOSEFILE 0xDC00
#define R0_DELETEFILE 0x4100
#define R0_GETFILEATTRIBUTES 0x4300

struct RING0_FILEIO
{
    DWORD r0_func;      // R0_* subfunction
    DWORD r0_handle;    // in: file or find handle; out: handle made by an open or find-first
    PCSTR r0_path;      // ANSI path of opens, find-first, delete, attributes
    WORD r0_mode;       // open mode (ACCESS_*, SHARE_*)
    WORD r0_attributes; // attributes of a created file; attribute mask of a find; attributes out
    BYTE r0_action;     // ACTION_* of an open; out: ACTION_OPENED, ACTION_CREATED, ACTION_REPLACED
    BYTE r0_flags;      // open flags
    WORD r0_reserved;
    DWORD r0_count;    // bytes to transfer; out: bytes transferred; file size of R0_GETFILESIZE
    DWORD r0_position; // file position of reads and writes
    PVOID r0_buffer;   // data of reads and writes; ring-0 find data of find-first and find-next
};

extern "C" WORD IFSMgr_Ring0_FileIO(RING0_FILEIO* pArgs);

// The find data of ring-0 find-first, in its ANSI form.
struct WIN32_FIND_DATA_R0
{
    DWORD dwFileAttributes;      // 0
    DWORD ftCreationTime[2];     // 4, low word first
    DWORD ftLastAccessTime[2];   // 12
    DWORD ftLastWriteTime[2];    // 20
    DWORD nFileSizeHigh;         // 28
    DWORD nFileSizeLow;          // 32
    DWORD dwReserved0;           // 36
    DWORD dwReserved1;           // 40
    char cFileName[260];         // 44
    char cAlternateFileName[14]; // 304
};
static_assert(offsetof(WIN32_FIND_DATA_R0, nFileSizeLow) == 32, "ring-0 find data layout");
static_assert(offsetof(WIN32_FIND_DATA_R0, cFileName) == 44, "ring-0 find data layout");
static_assert(offsetof(WIN32_FIND_DATA_R0, cAlternateFileName) == 304, "ring-0 find data layout");
static_assert(sizeof(WIN32_FIND_DATA_R0) == 320, "ring-0 find data layout");

// The find data of IFSFN_FINDOPEN and IFSFN_FINDNEXT (ir_data), in its Unicode form.
struct WIN32_FIND_DATAW
{
    DWORD dwFileAttributes;       // 0
    DWORD ftCreationTime[2];      // 4, low word first
    DWORD ftLastAccessTime[2];    // 12
    DWORD ftLastWriteTime[2];     // 20
    DWORD nFileSizeHigh;          // 28
    DWORD nFileSizeLow;           // 32
    DWORD dwReserved0;            // 36
    DWORD dwReserved1;            // 40
    WCHAR cFileName[260];         // 44
    WCHAR cAlternateFileName[14]; // 564
};
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44, "find data layout");
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564, "find data layout");
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "find data layout");

// ---------------------------------------------------------------------------------------------
// Scheduled events and yielding.

struct IFSMGR_EVENT;
typedef DWORD (*PIFS_EVENT_HANDLER)(IFSMGR_EVENT* pEvent);

// The IFS manager's event record. The sender fills the handler and the two words it names; the
// record must stay valid until the handler has run. A sender may embed it at the start of a larger
// record of its own to carry context to the handler.
struct IFSMGR_EVENT
{
    DWORD ev_link;                 // 0: the manager's queue link
    DWORD ev_flags;                // 4
    DWORD ev_reserved8;            // 8
    PIFS_EVENT_HANDLER ev_handler; // 12
    DWORD ev_reserved16;           // 16
    DWORD ev_priority;             // 20
    DWORD ev_reserved24[2];        // 24
};
static_assert(offsetof(IFSMGR_EVENT, ev_handler) == 12, "event record layout");
static_assert(offsetof(IFSMGR_EVENT, ev_priority) == 20, "event record layout");

extern "C"
{

    // Queues the event; its handler runs promptly on a thread of the manager's choosing.
    VOID IFSMgr_SchedEvent(IFSMGR_EVENT* pEvent, DWORD time);
    // Lets other threads run; returns soon after something in the machine made progress.
    VOID IFSMgr_Yield(void);

    // A 64-bit FILETIME (UTC) as a DOS date (high word) and time (low word).
    DWORD IFSMgr_Win32ToDosTime(QWORD fileTime);
    // A DOS date (high word) and time (low word) as a 64-bit FILETIME.
    QWORD IFSMgr_DosToWin32Time(DWORD dosDateTime);

} // extern "C"

// ---------------------------------------------------------------------------------------------
// Character sets. The results are 64-bit: the low 32 bits the count written (bytes for BCS,
// bytes for Unicode), the high 32 bits status flags.

#define BCS_WANSI 0
#define BCS_OEM 1

#define MAPPING_UNMAPPABLE 0x00000001 // status: a character had no form in the target set

extern "C"
{

    // Unicode (length in bytes) to the character set, at most maxLength bytes; not terminated.
    QWORD UniToBCS(PBYTE pStr, PCWSTR pUni, UINT length, UINT maxLength, UINT charSet);
    // Character set bytes (length in bytes) to Unicode; not terminated.
    QWORD BCSToUni(PWCHAR pUni, const BYTE* pStr, UINT length, UINT charSet);
    // The elements of a parsed path, from the one given to the end, as "\ELEM\ELEM", at most
    // maxLength bytes; not terminated.
    QWORD UniToBCSPath(PBYTE pStr, const PathElement* pElement, UINT maxLength, UINT charSet);
    // Upper-cases length bytes of Unicode text; pUniUp may equal pUni. Returns the bytes written.
    UINT UniToUpper(PWCHAR pUniUp, PCWSTR pUni, UINT length);

} // extern "C"
