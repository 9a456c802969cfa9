// The context of one IFS request: who asked (drive, function, ioreq), its full and relative paths
// converted on first use, and the monitored path record it falls under and the driver's handle it
// works on, which it holds until it is destroyed (the handle and a record found by path by a
// reference of its own, a handle's record borrowed from the handle). Not responsible for deciding
// whether a request is served: W32IO::ResolveRequest does that.
#pragma once
#include "../foundation/MyString.h"
#include "../handles/CFileHandle.h"
#include "../platform/basetypes.h"
#include "../platform/ifs.h"
#include "../platform/kit/debug.h"

class CDriveInfo;

// The converted ANSI form of a path may hold this many bytes behind the drive prefix.
#define REQUEST_PATH_ANSI_LIMIT 254
// The drive number of a request that names no drive letter (a UNC path).
#define REQUEST_DRIVE_NONE 255

// A request that failed: the assertion report, the message (a DebugPrint format and its
// arguments), then the request's error. A macro, so that the report names the line of the failure
// in the calling unit; what the caller does next (return, clean up) stays in its own code.
#define FAIL_REQUEST(pRequest, nError, ...)                                                        \
    do                                                                                             \
    {                                                                                              \
        ASSERT(0);                                                                                 \
        DebugPrint(__VA_ARGS__);                                                                   \
        (pRequest)->SetError(nError);                                                              \
    } while (0)

// The Unicode text of a path string; "" for a string that holds none.
inline PCWSTR RequestPathText(const MyString& str)
{
    return str.GetLength() ? str.GetUnicode() : u"";
}

class CFSRequest
{
public:
    // Made on the stack for every request the driver looks at: nothing is allocated or converted
    // until a handler asks for it.
    CFSRequest(int nDrive, int nResourceFlags, int nFunction, pioreq pir)
        : m_nDrive((DWORD) nDrive), m_nResourceFlags((DWORD) nResourceFlags),
          m_nFunction((DWORD) nFunction), m_pIoreq(pir), m_bPathConverted(FALSE),
          m_bRelativePathSet(FALSE), m_pMonitoredInfo(NULL), m_bMonitoredInfoBorrowed(FALSE),
          m_pHandle(NULL), m_bHandleLooked(FALSE), m_bRelativePathLost(FALSE),
          m_bPathTruncated(FALSE), m_bPath2Truncated(FALSE), m_bPathLost(FALSE),
          m_bPath2Lost(FALSE), m_bPathUnmappable(FALSE), m_bPath2Unmappable(FALSE),
          m_nUnmappableAt(0), m_nUnmappable2At(0), m_bResolved(FALSE), m_bClaimed(FALSE),
          m_bAnswered(FALSE)
    {
    }
    // Gives up the record the request resolved to, then its handle.
    ~CFSRequest()
    {
        // The record first: a borrowed one may go with the handle's last reference, and a
        // borrowed one is given up by giving up the handle.
        if (m_pMonitoredInfo && !m_bMonitoredInfoBorrowed)
            ReleaseMonitoredInfo();
        if (m_pHandle)
            m_pHandle->Release();
    }

    int GetDrive() const { return (int) m_nDrive; }
    int GetFunction() const { return (int) m_nFunction; }
    int GetResourceFlags() const { return (int) m_nResourceFlags; }
    pioreq GetIoreq() const { return m_pIoreq; }
    DWORD GetFileHandle() const { return m_pIoreq->ir_fh; }
    DWORD GetAttributes() const { return m_pIoreq->ir_attr; }
    BYTE GetFlags() const { return m_pIoreq->ir_flags; }

    void SetError(SHORT nError) { m_pIoreq->ir_error = nError; }

    // The record the request was resolved to; must not be null.
    CDriveInfo* GetMonitoredInfo() const;
    // Takes over a reference that the caller holds on pInfo (null for none) and releases the
    // reference on the record held before.
    void SetMonitoredInfo(CDriveInfo* pInfo);
    // The record of the request's handle, which holds a reference on it for as long as the
    // request holds its own on the handle: the request takes none.
    void BorrowMonitoredInfo(CDriveInfo* pInfo)
    {
        if (m_pMonitoredInfo && !m_bMonitoredInfoBorrowed)
            ReleaseMonitoredInfo();
        m_pMonitoredInfo = pInfo;
        m_bMonitoredInfoBorrowed = pInfo != NULL;
    }

    // The driver's handle the request works on, on which the request holds a reference until it
    // ends: the one set with SetHandle, else the one ir_fh names if the open handle table held it
    // when first asked. Null when there is none.
    CFileHandle* GetHandle() { return m_bHandleLooked ? m_pHandle : LookUpHandle(); }
    // Takes over a reference that the caller holds on pHandle (null for none), in place of the
    // handle held before: the one a request made for itself (an open, a find-open).
    void SetHandle(CFileHandle* pHandle);

    // The full path with its drive letter: of ir_ppath for TRUE (converted once), of ir_aux1 for
    // FALSE (converted on every call). Empty when the request carries no such path.
    const MyString& GetPath(BOOL bFirstPath);
    // TRUE once the first path has been converted.
    BOOL IsPathConverted() const { return m_bPathConverted; }
    // TRUE when the ANSI form of that path did not fit the conversion, so that the path held is
    // only its leading part and must not be served.
    BOOL IsPathTruncated(BOOL bFirstPath) const
    {
        return bFirstPath ? m_bPathTruncated : m_bPath2Truncated;
    }
    // TRUE when the request carries that path but it could not be converted (memory refused).
    BOOL IsPathLost(BOOL bFirstPath) const { return bFirstPath ? m_bPathLost : m_bPath2Lost; }
    // TRUE when a character of that path has no form in the ANSI character set, so that the path
    // held names some other item (the character became "_"). UnmappableAt then gives the position
    // (0-based, in the full path) of the separator before the first element holding one.
    BOOL IsPathUnmappable(BOOL bFirstPath) const
    {
        return bFirstPath ? m_bPathUnmappable : m_bPath2Unmappable;
    }
    DWORD UnmappableAt(BOOL bFirstPath) const
    {
        return bFirstPath ? m_nUnmappableAt : m_nUnmappable2At;
    }

    // The first path relative to the monitored path, without the separator that follows the
    // monitored path; computed once. Also copied into the request's handle when the open handle
    // table holds ir_fh.
    const MyString& GetRelativePath();
    // The second path relative to the same monitored path, on every call; it replaces the first
    // path's relative path, so a caller that needs both takes the first before this one.
    const MyString& GetRelativePath2();
    // TRUE when the relative path last formed could not be kept whole (the heap refused it): it
    // must not be served, nor taken for the folder itself.
    BOOL IsRelativePathLost() const { return m_bRelativePathLost; }
    // The first (TRUE) or second path relative to the monitored path as the program spelled it,
    // from the IFS manager's case record, for naming an item that is created or renamed to; the
    // parsed (upper-cased) form when the record is absent or does not match the parsed path. The
    // second path must have been converted (GetPath(FALSE)) before. FALSE when memory was refused.
    BOOL GetSpelledRelativePath(BOOL bFirstPath, MyString& strTarget);

    // What the resolution of the request decided, kept so that asking twice neither repeats the
    // work nor traces the request twice.
    BOOL IsResolved() const { return m_bResolved; }
    BOOL IsClaimed() const { return m_bClaimed; }
    // TRUE when the resolution itself answered the request (its error is in ir_error) and no
    // handler may serve it.
    BOOL IsAnswered() const { return m_bAnswered; }
    void SetResolution(BOOL bClaimed, BOOL bAnswered)
    {
        m_bResolved = TRUE;
        m_bClaimed = bClaimed;
        m_bAnswered = bAnswered;
    }

private:
    CFSRequest(const CFSRequest&);
    CFSRequest& operator=(const CFSRequest&);

    // Gives up the request's own reference on its record.
    void ReleaseMonitoredInfo();
    // GetHandle's first look in the open handle table.
    CFileHandle* LookUpHandle();

    // The state of one conversion of a parsed path.
    struct PATH_CONVERSION
    {
        BOOL bTruncated;
        BOOL bLost;
        BOOL bUnmappable;
        DWORD nUnmappableAt;
    };
    // Converts the parsed path into strTarget with the drive prefix; reports a truncated, lost or
    // unmappable conversion.
    void ConvertPath(const ParsedPath* pPath, MyString& strTarget, PATH_CONVERSION* pConversion);
    // Mid of the full path behind the monitored path and its separator, into strTarget. FALSE
    // when the heap refused the piece (strTarget then holds less than the part behind the folder).
    BOOL CutMonitoredPath(const MyString& strFullPath, MyString& strTarget);

    DWORD m_nDrive;
    DWORD m_nResourceFlags;
    DWORD m_nFunction;
    pioreq m_pIoreq;
    MyString m_strPath;
    MyString m_strRelativePath;
    MyString m_strPath2;
    BOOL m_bPathConverted;
    BOOL m_bRelativePathSet;
    CDriveInfo* m_pMonitoredInfo;
    BOOL m_bMonitoredInfoBorrowed;
    CFileHandle* m_pHandle;
    BOOL m_bHandleLooked;
    BOOL m_bRelativePathLost;

    BOOL m_bPathTruncated;
    BOOL m_bPath2Truncated;
    BOOL m_bPathLost;
    BOOL m_bPath2Lost;
    BOOL m_bPathUnmappable;
    BOOL m_bPath2Unmappable;
    DWORD m_nUnmappableAt;
    DWORD m_nUnmappable2At;
    BOOL m_bResolved;
    BOOL m_bClaimed;
    BOOL m_bAnswered;
};
