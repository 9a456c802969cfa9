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

namespace machine
{

class LocalFsd;

// A parsed path built for a request: the IFS manager's record, in a buffer that owns it.
struct ParsedPathBuffer
{
    std::vector<BYTE> bytes;
    int drive = 0;              // 1 for A; 255 for a path without a drive letter (UNC)
    bool longName = false;      // a component is not a valid 8.3 name
    ParsedPath* Get() { return reinterpret_cast<ParsedPath*>(bytes.data()); }
};

class IfsManager
{
public:
    // drives: drive letter (upper case) -> host folder.
    explicit IfsManager(const std::map<char, std::string>& drives);
    ~IfsManager();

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
    int SetAttributes(PCWSTR path, DWORD attributes);
    // Find handles are the IFS manager's own numbers, not SFNs.
    int FindOpen(PCWSTR pattern, DWORD attributeMask, WIN32_FIND_DATAW* pData, DWORD* pFindHandle);
    int FindNext(DWORD findHandle, WIN32_FIND_DATAW* pData);
    int FindClose(DWORD findHandle);
    int Delete(PCWSTR path);
    // The source's directory attribute travels in ir_attr, the target's long-name flag in ir_pos.
    int Rename(PCWSTR fromPath, PCWSTR toPath);
    // subfunction CREATE_DIR .. QUERYLONG_DIR; pResult (260 units) receives the name of a query.
    int Dir(BYTE subfunction, PCWSTR path, WCHAR* pResult);

    // ---- the hook chain
    ppIFSFileHookFunc InstallHook(pIFSFileHookFunc pfnHook);
    int RemoveHook(pIFSFileHookFunc pfnHook);
    // Passes a prepared request to the top of the hook chain with the local FSD's entry for the
    // function, as the ring-3 calls do; for tests that build their own ioreq.
    int Submit(int function, int drive, int resFlags, pioreq pir);

    // ---- ring-0 file I/O (straight to the local FSD)
    WORD Ring0FileIO(RING0_FILEIO* pArgs);
    // Fault injection: the n-th call of the ring-0 subfunction from now fails with the error
    // (1 is the next call); after it, calls succeed again.
    void FailRing0(DWORD func, WORD error, unsigned n = 1);
    void ClearRing0Faults();

    // ---- inspection
    LocalFsd& Fsd();
    // Files the local FSD holds open (ring-3 and ring-0 opens alike).
    unsigned OpenFileCount() const;
    // Builds the parsed path of a full Win32 path; false when the path is malformed.
    static bool ParsePath(PCWSTR path, ParsedPathBuffer* pOut);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace machine
