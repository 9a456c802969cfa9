// Transfers between the host and the machine through the ring-3 file API, shared by the shell and
// the command line: the copies of one file, the import of a host tree with what it skips and why,
// and the Ctrl-C request long work stops at. A copy that cannot finish (an error, or Ctrl-C)
// leaves no partial file: a host target keeps what it held (the copy is renamed over it only when
// whole), a served target's unfinished contents are abandoned (it keeps what it held), an
// ordinary machine target is removed. Nothing here knows the store.
#pragma once
#include "quillbox/ErrorText.h"
#include "quillbox/Names.h"

#include <functional>
#include <string>
#include <vector>

namespace quillbox
{

// Ctrl-C (or SIGTERM): set from a signal handler, looked at by long work between its steps,
// which then stops with ERROR_OPERATION_ABORTED and leaves nothing half-written. With bEnd the
// program itself is asked to end (SIGTERM, SIGHUP): work that would go on after an interrupted
// step (the shell's next line) ends too, and ClearInterrupt leaves that request standing unless
// told otherwise.
void RequestInterrupt(BOOL bEnd = FALSE);
BOOL InterruptRequested();
BOOL EndRequested();
void ClearInterrupt(BOOL bEndToo = FALSE);

// How far a transfer has come.
struct TRANSFER_PROGRESS
{
    unsigned nFilesDone = 0;
    unsigned nFiles = 0;
    unsigned long long qwBytesDone = 0;
    unsigned long long qwBytes = 0;
};
typedef std::function<void(const TRANSFER_PROGRESS&)> PFN_PROGRESS;

// One file each; machine paths are full paths ("C:\DOCS\A.TXT"). Each returns 0 or the Win32
// error (ERROR_OPERATION_ABORTED after Ctrl-C).
DWORD CopyHostToMachine(const std::string& strHostPath, const WString& strMachinePath,
                        const PFN_PROGRESS& progress = nullptr);
DWORD CopyMachineToHost(const WString& strMachinePath, const std::string& strHostPath,
                        const PFN_PROGRESS& progress = nullptr);
DWORD CopyMachineToMachine(const WString& strFrom, const WString& strTo,
                           const PFN_PROGRESS& progress = nullptr);

// What an import of a host file or folder does: every folder and file to make, in an order that
// makes each folder before what it holds, and what it leaves out with the reason. Symbolic links
// below the path given are never followed; devices, FIFOs and sockets are left out; so is a name
// the drive cannot hold, and the second of two names that would be one item on the drive.
struct IMPORT_ITEM
{
    std::string strHostPath;
    WString strMachinePath;
    BOOL bDirectory;
    unsigned long long qwSize;
};
struct IMPORT_SKIP
{
    std::string strHostPath;
    std::string strReason;
};
struct IMPORT_PLAN
{
    std::vector<IMPORT_ITEM> items;
    std::vector<IMPORT_SKIP> skipped;
};
// The path given is taken as it names itself (a link given is followed); it lands in
// strMachineFolder under its own name. 0, or ERROR_FILE_NOT_FOUND when nothing is there.
DWORD PlanImport(const std::string& strHostPath, const WString& strMachineFolder,
                 IMPORT_PLAN* pPlan);

struct IMPORT_TOTALS
{
    unsigned nFiles = 0;
    unsigned nFolders = 0;
    unsigned long long qwBytes = 0;
    // What failed on the machine's side (with the reason in words), besides the plan's skips.
    std::vector<IMPORT_SKIP> failed;
    BOOL bInterrupted = FALSE;
};
// Carries the plan out, going on past an item that fails; stops at Ctrl-C, between files (the
// file under way is abandoned whole).
void RunImport(const IMPORT_PLAN& plan, IMPORT_TOTALS* pTotals,
               const PFN_PROGRESS& progress = nullptr);
// One line: "imported 12 file(s) into C:\DOCS (3 new folder(s), 4,096 bytes); skipped 2;
// failed 1", after "interrupted: " when Ctrl-C stopped it.
std::string DescribeImport(const IMPORT_PLAN& plan, const IMPORT_TOTALS& totals,
                           const WString& strFolder);

// A count with thousands separators ("1,234,567"), as the shell and summaries show bytes.
std::string GroupDigits(unsigned long long qw);

} // namespace quillbox
