// Reads and writes on an open served file, done on its real file at ring 0 without the client.
// Inline, so that the dispatcher runs them without a frame of their own: nearly every request a
// served file sees is one of these, and each frame between the hook and the real file costs it.
// Not responsible for opening the real file in the first place: the open does that.
#pragma once
#include "../platform/ifs.h"
#include "CFSRequest.h"
#include "w32io.h"

inline BOOL W32IO::ProcessReadFile(CFSRequest* pRequest)
{
    // The dispatcher has resolved the request: the answer is the request's own, without a call.
    if (!(pRequest->IsResolved() ? pRequest->IsClaimed() : ResolveRequest(pRequest)))
        return FALSE;
    // A handle still in the table is taken at once; RequestHandle reports one that is not.
    CFileHandle* pHandle = pRequest->GetHandle();
    if (!pHandle || !pHandle->IsInTable())
        pHandle = RequestHandle(pRequest, "Invalid file handle passed to Quillbox Read file.\n");
    if (!pHandle)
        return FALSE;

    pioreq pir = pRequest->GetIoreq();
    DWORD dwRead = 0;
    WORD wError = pHandle->Read(pir->ir_pos, pir->ir_data, pir->ir_length, &dwRead);
    pRequest->SetError((SHORT) wError);
    pir->ir_length = dwRead;
    pir->ir_pos += dwRead;
    return TRUE;
}

inline BOOL W32IO::ProcessWriteFile(CFSRequest* pRequest)
{
    // The dispatcher has resolved the request: the answer is the request's own, without a call.
    if (!(pRequest->IsResolved() ? pRequest->IsClaimed() : ResolveRequest(pRequest)))
        return FALSE;
    // A handle still in the table is taken at once; RequestHandle reports one that is not.
    CFileHandle* pHandle = pRequest->GetHandle();
    if (!pHandle || !pHandle->IsInTable())
        pHandle = RequestHandle(pRequest, "Invalid file handle passed to Quillbox Write file.\n");
    if (!pHandle)
        return FALSE;

    pioreq pir = pRequest->GetIoreq();
    DWORD dwWritten = 0;
    WORD wError = pHandle->Write(pir->ir_pos, pir->ir_data, pir->ir_length, &dwWritten);
    pRequest->SetError((SHORT) wError);
    pir->ir_length = dwWritten;
    pir->ir_pos += dwWritten;
    return TRUE;
}
