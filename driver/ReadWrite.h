// Reads and writes on an open served file, done on its real file at ring 0 without the client.
// Inline, so that the dispatcher runs them without a frame of their own: nearly every request a
// served file sees is one of these, and each frame between the hook and the real file costs it.
// Not responsible for opening the real file in the first place: the open does that.
#pragma once
#include "../platform/ifs.h"
#include "CFSRequest.h"
#include "w32io.h"

template <auto pfnTransfer>
inline BOOL W32IO::ProcessTransfer(CFSRequest* pRequest, PCSTR pszInvalidMessage)
{
    // The dispatcher has resolved the request: the answer is the request's own, without a call.
    if (!(pRequest->IsResolved() ? pRequest->IsClaimed() : ResolveRequest(pRequest)))
        return FALSE;
    // A handle still in the table is taken at once; RequestHandle reports one that is not.
    CFileHandle* pHandle = pRequest->GetHandle();
    if (!pHandle || !pHandle->IsInTable())
        pHandle = RequestHandle(pRequest, pszInvalidMessage);
    if (!pHandle)
        return FALSE;

    pioreq pir = pRequest->GetIoreq();
    DWORD dwMoved = 0;
    WORD wError = (pHandle->*pfnTransfer)(pir->ir_pos, pir->ir_data, pir->ir_length, &dwMoved);
    pRequest->SetError((SHORT) wError);
    pir->ir_length = dwMoved;
    pir->ir_pos += dwMoved;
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
