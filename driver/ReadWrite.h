// Reads and writes on an open served file, done on its real file at ring 0 without the client.
// Inline, so that the dispatcher runs them without a frame of their own: nearly every request a
// served file sees is one of these, and each frame between the hook and the real file costs it;
// the common one, on a handle of a registered path, without a request context either.
// Not responsible for opening the real file in the first place: the open does that.
#pragma once
#include "../platform/ifs.h"
#include "CFSRequest.h"
#include "w32io.h"

// The handle's transfer at the request's place, its outcome in the ioreq.
template <auto pfnTransfer> inline void TransferOnHandle(CFileHandle* pHandle, pioreq pir)
{
    DWORD dwMoved = 0;
    WORD wError = (pHandle->*pfnTransfer)(pir->ir_pos, pir->ir_data, pir->ir_length, &dwMoved);
    pir->ir_error = (SHORT) wError;
    pir->ir_length = dwMoved;
    pir->ir_pos += dwMoved;
}

template <int nFunction, auto pfnTransfer>
inline BOOL W32IO::DispatchTransfer(int nDrive, int nResFlags, pioreq pir)
{
    BOOL bClaimed = FALSE;
    CFileHandle* pHandle = LookUpDispatchedHandle(pir, &bClaimed);
    if (!pHandle)
        return FALSE;
    // A handle of a registered path, still in the table: served at once, without a request
    // context. Anything else (a path unregistered since the open, a handle closed by another
    // thread) takes the general way, which reports it.
    if (!bClaimed)
        return ServeWithHandle(nDrive, nResFlags, nFunction, pir, pHandle);
    TraceRequest(nFunction, nDrive);
    TransferOnHandle<pfnTransfer>(pHandle, pir);
    pHandle->Release();
    return TRUE;
}

template <auto pfnTransfer>
inline BOOL W32IO::ProcessTransfer(CFSRequest* pRequest, PCSTR pszInvalidMessage)
{
    // The general way (DispatchTransfer serves the common case itself): resolved already by
    // ServeRequest, which ResolveRequest answers again without a second trace.
    if (!ResolveRequest(pRequest))
        return FALSE;
    CFileHandle* pHandle = RequestHandle(pRequest, pszInvalidMessage);
    if (!pHandle)
        return FALSE;
    TransferOnHandle<pfnTransfer>(pHandle, pRequest->GetIoreq());
    return TRUE;
}

inline BOOL W32IO::ProcessReadFile(CFSRequest* pRequest)
{
    return ProcessTransfer<&CFileHandle::Read>(
        pRequest, "Invalid file handle passed to Quillbox Read file.\n");
}

inline BOOL W32IO::ProcessWriteFile(CFSRequest* pRequest)
{
    return ProcessTransfer<&CFileHandle::Write>(
        pRequest, "Invalid file handle passed to Quillbox Write file.\n");
}
