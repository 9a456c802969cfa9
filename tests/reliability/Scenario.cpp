// The scenario's requests through the ring-3 API of a program on the machine, each recorded in
// the document model, and the final walk that checks what the folders hold.
#include "Scenario.h"

#include "win32/win32.h"

#include <algorithm>
#include <map>

namespace campaign
{

namespace
{

// Sends a fixed series of file requests to the served folders and compares what comes back with
// the document model. Each request method makes its Win32 call, counts the result through Outcome,
// passes on what an error or an answer reveals, and then tells the model the outcome. The scenario
// and the model write to one list of findings. Run performs the series and stops serving,
// CloseLeftovers ends the writing program with the handles it could not close, and Verify reads
// the folders and checks them against the model. Clear deletes what is there, so it has to come
// after Verify.
bool IsMissingError(DWORD dwError)
{
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

bool IsExistsError(DWORD dwError)
{
    return dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS;
}

std::string ErrorText(DWORD dwError)
{
    return "error " + std::to_string(dwError);
}

} // namespace

// The model gets the address of m_findings, so its findings and the scenario's own end up in one
// list, in the order they arise.
CScenario::CScenario() : m_folders{u"C:\\DOCS", u"C:\\NOTES"}, m_model(&m_findings)
{
}

std::string CScenario::Path(const std::u16string& strFolder, const std::string& strRelative) const
{
    return Narrow(strFolder) + "\\" + strRelative;
}

// The same folder, name and size give the same bytes in every run, while another folder or name
// starts from another seed. That makes contents that turn up in the wrong file recognizable.
std::string CScenario::Contents(const std::u16string& strFolder, const char* pszWhich,
                                size_t nSize) const
{
    std::string strSeed = Narrow(strFolder) + "|" + pszWhich + "|";
    std::string strContents;
    unsigned nState = 2166136261u;
    for (char c : strSeed)
    {
        // Mixes the seed text into the starting number of the generator below; the unsigned
        // arithmetic wraps by design of the language.
        nState = (nState ^ (unsigned char) c) * 16777619u;
    }
    while (strContents.size() < nSize)
    {
        nState = nState * 1103515245u + 12345u;
        // Text with line ends, so a report shows something readable.
        char c = (nState >> 16) % 27 == 0 ? '\n' : char('a' + (nState >> 16) % 26);
        // The contents open with the seed itself. For C:\DOCS and note the first 13 bytes are
        // C:\DOCS|note| and generated text follows, so the 24 characters that Describe shows name
        // the folder and the document.
        strContents.push_back(strContents.size() < strSeed.size() ? strSeed[strContents.size()]
                                                                  : c);
    }
    return strContents;
}

// Returns its argument, so a caller can count a request and branch on it in one expression. On a
// failure it reads the last error, so it must run before another call can replace that error;
// callers read it once more afterwards.
bool CScenario::Outcome(bool bSucceeded, const std::string& strWhat)
{
    if (bSucceeded)
    {
        m_nSucceeded++;
    }
    else
    {
        m_nFailed++;
        // Only the first failure is kept, as later ones may merely follow from it.
        if (m_strFirstFailure.empty())
        {
            m_strFirstFailure = strWhat + ": " + ErrorText(GetLastError());
        }
    }
    return bSucceeded;
}

// Only ever clears the flag, so a caller can pass one that already holds earlier results. A handle
// that failed to close is kept as a leftover, and while there is one List does not have sizes
// compared.
void CScenario::CloseFile(void* hFile, const std::string& strPath, bool* pbAllOk)
{
    if (!Outcome(CloseHandle(hFile) != FALSE, "close " + strPath))
    {
        m_leftovers.push_back(HANDLE_LEFT{hFile, strPath});
        *pbAllOk = false;
    }
}

// ---------------------------------------------------------------------------------------------
// The requests

void CScenario::WriteNew(const std::string& strPath, DWORD dwDisposition,
                         const std::vector<std::string>& chunks)
{
    std::string strWhat = "create " + strPath;
    // These two dispositions empty a file that exists, so even a failed attempt may have cost the
    // old contents.
    bool bReplaces = dwDisposition == CREATE_ALWAYS || dwDisposition == TRUNCATE_EXISTING;
    HANDLE hFile = CreateFileW(Wide(strPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!Outcome(hFile != INVALID_HANDLE_VALUE, strWhat))
    {
        DWORD dwError = GetLastError();
        // The error proves that something is there, and the model must hear it before the failure.
        // ObserveExisting turns {"-", "="} into {"="}, and Created then has no absent state to
        // widen from.
        if (IsExistsError(dwError) && dwDisposition == CREATE_NEW)
        {
            m_model.ObserveExisting(strPath, strWhat);
        }
        m_model.Created(strPath, bReplaces, false);
        return;
    }
    if (dwDisposition == CREATE_NEW)
    {
        // Create-new succeeds only where nothing was.
        if (m_model.SurelyExists(strPath))
        {
            m_findings.push_back(strWhat + ": create-new succeeded over an existing item");
        }
    }
    m_model.Created(strPath, bReplaces, true);
    bool bAllOk = true;
    size_t nPosition = 0;
    for (const auto& strChunk : chunks)
    {
        DWORD dwWritten = 0;
        bool bOk =
            WriteFile(hFile, strChunk.data(), DWORD(strChunk.size()), &dwWritten, nullptr) != FALSE;
        // A success that moved fewer bytes than asked is a finding, and from here on it counts as
        // a failed write, so the document will not be confirmed.
        if (bOk && dwWritten != strChunk.size())
        {
            m_findings.push_back("write " + strPath + ": reported success for " +
                                 std::to_string(dwWritten) + " of " +
                                 std::to_string(strChunk.size()) + " bytes");
            bOk = false;
        }
        Outcome(bOk, "write " + strPath);
        // The model needs the position at which this chunk began, so it is told before the
        // position moves on.
        m_model.Written(strPath, nPosition, strChunk, bOk);
        bAllOk = bAllOk && bOk;
        // The file's position moves by what was transferred, nothing for a write that failed.
        nPosition += dwWritten;
    }
    // Kept apart from bAllOk because a failed close by the creator has a meaning of its own: the
    // file may be missing after a restart.
    bool bClosed = true;
    CloseFile(hFile, strPath, &bClosed);
    if (!bClosed)
    {
        m_model.CreatorCloseFailed(strPath);
    }
    // One failed write or a failed close is enough to leave the document unconfirmed; CheckState
    // still holds the path to its allowed states.
    if (bAllOk && bClosed)
    {
        m_model.Confirmed(strPath);
    }
}

// Reads from the offset to the end of the file and lets the model drop the contents that do not
// fit.
void CScenario::ReadBack(const std::string& strPath, DWORD dwOffset)
{
    std::string strWhat = "read back " + strPath;
    HANDLE hFile = CreateFileW(Wide(strPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (!Outcome(hFile != INVALID_HANDLE_VALUE, strWhat))
    {
        // Only these errors say something about the path. Another failure leaves the model as it
        // was.
        if (IsMissingError(GetLastError()))
        {
            m_model.ObserveMissing(strPath, strWhat);
        }
        return;
    }
    m_model.ObserveExisting(strPath, strWhat);
    bool bOk = true;
    if (dwOffset != 0)
    {
        // SetFilePointer returns the new position, so a result other than the offset counts as a
        // failed seek, and the loop below is not entered.
        bOk = Outcome(SetFilePointer(hFile, LONG(dwOffset), nullptr, FILE_BEGIN) == dwOffset,
                      "seek " + strPath);
    }
    std::string strData;
    while (bOk)
    {
        char buffer[4096];
        DWORD dwRead = 0;
        bOk = Outcome(ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr) != FALSE,
                      "read " + strPath);
        // A successful read of zero bytes marks the end of the file. With full buffers, 4500 bytes
        // take three reads: 4096, 404 and 0.
        if (!bOk || dwRead == 0)
        {
            break;
        }
        strData.append(buffer, dwRead);
    }
    // Data cut short by an error would look like a shorter file, so only a read that reached the
    // end is compared.
    if (bOk)
    {
        m_model.ObserveData(strPath, dwOffset, strData, strWhat);
    }
    // The flag is not used: a reader's failed close says nothing about the contents. CloseFile
    // still counts it and keeps the handle.
    bool bIgnored = true;
    CloseFile(hFile, strPath, &bIgnored);
}

void CScenario::List(const std::string& strDirectory)
{
    std::string strWhat = "list " + strDirectory;
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(Wide(strDirectory + "\\*").c_str(), &data);
    std::vector<CDocumentModel::ENTRY> entries;
    if (hFind == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        // With the pattern * these errors mean that no entry was found. That counts as a
        // successful listing of nothing, and the model reports each file that had to be there.
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_NO_MORE_FILES)
        {
            Outcome(true, strWhat);
            m_model.ObserveListing(strDirectory, entries, m_leftovers.empty(), strWhat);
        }
        else
        {
            Outcome(false, strWhat);
            // Here the directory itself was not found, which is an observation about its own path
            // and not about its children.
            if (dwError == ERROR_PATH_NOT_FOUND)
            {
                m_model.ObserveMissing(strDirectory, strWhat);
            }
        }
        return;
    }
    bool bOk = true;
    do
    {
        std::string strName = Narrow(data.cFileName);
        if (strName != "." && strName != "..")
        {
            // The high half is widened before the shift, which would otherwise not fit in 32 bits:
            // high 1 and low 0 make 4294967296 bytes.
            entries.push_back(CDocumentModel::ENTRY{
                strName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                ((unsigned long long) data.nFileSizeHigh << 32) | data.nFileSizeLow,
                (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0});
        }
        if (!FindNextFileW(hFind, &data))
        {
            // Running out of entries is the normal end; another error means that the listing is
            // incomplete.
            bOk = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    } while (true);
    // Recorded before FindClose runs, since that call could replace the last error that Outcome
    // reads.
    Outcome(bOk, strWhat);
    Outcome(FindClose(hFind) != FALSE, "end the listing of " + strDirectory);
    // Entries missing from a broken listing would be taken for absent files, so the model sees
    // complete listings only.
    if (bOk)
    {
        m_model.ObserveListing(strDirectory, entries, m_leftovers.empty(), strWhat);
    }
}

void CScenario::MakeDirectory(const std::string& strPath)
{
    std::string strWhat = "make directory " + strPath;
    bool bOk = Outcome(CreateDirectoryW(Wide(strPath).c_str(), nullptr) != FALSE, strWhat);
    // As in WriteNew, the model learns that the item exists before it learns of the failure, so
    // that it does not allow a new directory there for nothing.
    if (!bOk && IsExistsError(GetLastError()))
    {
        m_model.ObserveExisting(strPath, strWhat);
    }
    else if (bOk && m_model.SurelyExists(strPath))
    {
        m_findings.push_back(strWhat + ": succeeded over an existing item");
    }
    m_model.DirectoryMade(strPath, bOk);
}

// Both paths are judged by the model's state from before the rename, so Renamed comes last, after
// the observations and the checks.
void CScenario::Rename(const std::string& strFrom, const std::string& strTo)
{
    std::string strWhat = "rename " + strFrom + " to " + strTo;
    bool bOk = Outcome(MoveFileW(Wide(strFrom).c_str(), Wide(strTo).c_str()) != FALSE, strWhat);
    if (!bOk)
    {
        DWORD dwError = GetLastError();
        // ERROR_PATH_NOT_FOUND is left out because it can also concern the target's folder and so
        // does not prove the source missing.
        if (dwError == ERROR_FILE_NOT_FOUND)
        {
            m_model.ObserveMissing(strFrom, strWhat);
        }
        else if (IsExistsError(dwError))
        {
            m_model.ObserveExisting(strTo, strWhat);
        }
    }
    else if (!m_model.MayExist(strFrom) || m_model.SurelyExists(strTo))
    {
        m_findings.push_back(
            strWhat + ": succeeded, but the source " +
            (m_model.MayExist(strFrom) ? "was there and so was the target" : "was never made"));
    }
    m_model.Renamed(strFrom, strTo, bOk);
}

void CScenario::Remove(const std::string& strPath, bool bDirectory)
{
    std::string strWhat = (bDirectory ? "remove directory " : "delete ") + strPath;
    std::u16string strWide = Wide(strPath);
    bool bOk = Outcome(
        (bDirectory ? RemoveDirectoryW(strWide.c_str()) : DeleteFileW(strWide.c_str())) != FALSE,
        strWhat);
    // A missing error settles the path as absent, and the failed removal reported afterwards adds
    // nothing to that.
    if (!bOk && IsMissingError(GetLastError()))
    {
        m_model.ObserveMissing(strPath, strWhat);
    }
    else if (bOk && !m_model.MayExist(strPath))
    {
        m_findings.push_back(strWhat + ": succeeded for an item never made");
    }
    m_model.Removed(strPath, bOk);
}

void CScenario::SetSize(const std::string& strPath, DWORD dwSize)
{
    std::string strWhat = "open " + strPath + " to set its size";
    HANDLE hFile =
        CreateFileW(Wide(strPath).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!Outcome(hFile != INVALID_HANDLE_VALUE, strWhat))
    {
        if (IsMissingError(GetLastError()))
        {
            m_model.ObserveMissing(strPath, strWhat);
        }
        return;
    }
    m_model.ObserveExisting(strPath, strWhat);
    // SetEndOfFile cuts or extends the file at the current position, so the size is set by moving
    // there first.
    bool bOk = Outcome(SetFilePointer(hFile, LONG(dwSize), nullptr, FILE_BEGIN) == dwSize,
                       "seek " + strPath);
    // If the seek failed, SetEndOfFile is not called, because it would act at the wrong position.
    bOk = bOk && Outcome(SetEndOfFile(hFile) != FALSE, "set the size of " + strPath);
    // Told before the close, so the flag covers only the seek and the resize. After a failure, a
    // file of 700 bytes set to 200 may have either length.
    m_model.SizeSet(strPath, dwSize, bOk);
    // The close can clear the same flag, so the new contents are confirmed only if the seek, the
    // resize and the close all worked.
    CloseFile(hFile, strPath, &bOk);
    if (bOk)
    {
        m_model.Confirmed(strPath);
    }
}

void CScenario::SetHidden(const std::string& strPath, bool bHidden)
{
    std::string strWhat = "set the attributes of " + strPath;
    // FILE_ATTRIBUTE_NORMAL stands for no other attribute set, which is how the hidden bit is
    // cleared.
    DWORD dwAttributes = bHidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
    bool bOk = Outcome(SetFileAttributesW(Wide(strPath).c_str(), dwAttributes) != FALSE, strWhat);
    if (!bOk && IsMissingError(GetLastError()))
    {
        m_model.ObserveMissing(strPath, strWhat);
    }
    m_model.HiddenSet(strPath, bHidden, bOk);
}

void CScenario::GetAttributes(const std::string& strPath)
{
    std::string strWhat = "get the attributes of " + strPath;
    DWORD dwAttributes = GetFileAttributesW(Wide(strPath).c_str());
    // INVALID_FILE_ATTRIBUTES is the failure value and must not reach the model, where its bits
    // would read as a hidden directory.
    if (!Outcome(dwAttributes != INVALID_FILE_ATTRIBUTES, strWhat))
    {
        if (IsMissingError(GetLastError()))
        {
            m_model.ObserveMissing(strPath, strWhat);
        }
        return;
    }
    m_model.ObserveAttributes(strPath, dwAttributes, strWhat);
}

// ---------------------------------------------------------------------------------------------
// The run

void CScenario::Run(CServedMachine& machine, const std::function<void()>& arm)
{
    machine.M().BindThread(machine.Client());
    // Called before the first folder is served, so whatever it sets up is in place for the serving
    // requests too.
    arm();
    for (const auto& strFolder : m_folders)
    {
        // Serve hands back its error as a value. Storing it as the last error lets Outcome report
        // it like that of an API call.
        SetLastError(machine.Serve(strFolder));
        if (Outcome(GetLastError() == NO_ERROR, "serve " + Narrow(strFolder)))
        {
            m_served.push_back(strFolder);
        }
    }
    machine.EnterProgram("WRITER");
    // Each step on both folders in turn, so that the two are served side by side.
    auto each = [this](const std::function<void(const std::u16string&)>& step)
    {
        // Folders whose serving failed are left out of the steps, so the model expects nothing in
        // them.
        for (const auto& strFolder : m_served)
        {
            step(strFolder);
        }
    };
    // Two chunks make a document of 4500 bytes, which puts the second write at position 3000.
    each(
        [&](const std::u16string& f)
        {
            WriteNew(Path(f, "Quarterly Report.txt"), CREATE_NEW,
                     {Contents(f, "report", 3000), Contents(f, "report tail", 1500)});
        });
    each([&](const std::u16string& f) { ReadBack(Path(f, "Quarterly Report.txt"), 0); });
    each([&](const std::u16string& f) { List(Narrow(f)); });
    each([&](const std::u16string& f) { MakeDirectory(Path(f, "Archive")); });
    // Changes folder and name at once and needs the Archive directory of the step before. The
    // confirmed document's place moves along.
    each([&](const std::u16string& f)
         { Rename(Path(f, "Quarterly Report.txt"), Path(f, "Archive\\Report 1999.txt")); });
    each([&](const std::u16string& f)
         { WriteNew(Path(f, "SCRATCH.TMP"), CREATE_ALWAYS, {Contents(f, "scratch", 100)}); });
    each([&](const std::u16string& f) { Remove(Path(f, "SCRATCH.TMP"), false); });
    // No earlier step makes this file, so OPEN_ALWAYS creates it and the model may start it as
    // empty.
    each([&](const std::u16string& f)
         { WriteNew(Path(f, "Archive\\Note.txt"), OPEN_ALWAYS, {Contents(f, "note", 700)}); });
    // Reads under the new name from position 1000, so 3500 of the 4500 bytes should come back.
    each([&](const std::u16string& f) { ReadBack(Path(f, "Archive\\Report 1999.txt"), 1000); });
    // Shortens the 700 bytes to 200; the document is then confirmed again with the shorter
    // contents.
    each([&](const std::u16string& f) { SetSize(Path(f, "Archive\\Note.txt"), 200); });
    each([&](const std::u16string& f) { SetHidden(Path(f, "Archive\\Note.txt"), true); });
    each([&](const std::u16string& f) { GetAttributes(Path(f, "Archive\\Note.txt")); });
    each([&](const std::u16string& f) { MakeDirectory(Path(f, "Empty")); });
    each([&](const std::u16string& f) { Remove(Path(f, "Empty"), true); });
    // If nothing failed, this must show Report 1999.txt with 4500 bytes and Note.txt with 200
    // bytes and hidden.
    each([&](const std::u16string& f) { List(Path(f, "Archive")); });
    each([&](const std::u16string& f) { ReadBack(Path(f, "Archive\\Note.txt"), 0); });
    // A document nothing touches again before the restart: only its own close can have made it
    // whole.
    each([&](const std::u16string& f)
         { WriteNew(Path(f, "Left as written.txt"), CREATE_NEW, {Contents(f, "left", 900)}); });
    each([&](const std::u16string& f) { List(Narrow(f)); });
    machine.M().BindThread(machine.Client());
    // Noted before serving stops, so it tells whether a handle was still open at that moment.
    m_bOpenAtStop = !m_leftovers.empty();
    m_dwUnInit = machine.StopServing();
    SetLastError(m_dwUnInit);
    Outcome(m_dwUnInit == NO_ERROR, "stop serving");
}

void CScenario::CloseLeftovers(CServedMachine& machine)
{
    // The program ends: what it still holds open (the handles whose close failed) is closed.
    machine::Process* pProgram = machine.EnterProgram("WRITER");
    // The thread goes back to the client first, so it is no longer bound to the process that ends
    // on the next line.
    machine.M().BindThread(machine.Client());
    machine.M().EndProcess(pProgram);
    m_leftovers.clear();
}

// ---------------------------------------------------------------------------------------------
// The final walk

namespace
{

// What a walk found, with states written as the model writes them, so they can be compared as
// plain strings. The keys are upper-case paths; spelling and order keep the names as listed.
struct WALK
{
    std::map<std::string, std::string> actual; // key -> state
    std::map<std::string, std::string> spelling;
    std::vector<std::string> order; // spelled paths, parents first
};

// Goes through a directory depth first and records each item before what lies under it; Clear
// depends on that order. Problems go to the given list, and the walk carries on with the next
// item.
void Walk(const std::string& strDirectory, WALK* pWalk, std::vector<std::string>* pFindings,
          unsigned nDepth)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(Wide(strDirectory + "\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_NO_MORE_FILES)
        {
            pFindings->push_back("listing " + strDirectory + " afterwards failed: error " +
                                 std::to_string(GetLastError()));
        }
        return;
    }
    std::vector<std::pair<std::string, bool>> children;
    do
    {
        std::string strName = Narrow(data.cFileName);
        if (strName != "." && strName != "..")
        {
            children.emplace_back(strName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        }
    } while (FindNextFileW(hFind, &data));
    // The names are collected and the search is closed before files are opened or subdirectories
    // entered, so no search handle stays open down the tree.
    FindClose(hFind);
    for (const auto& child : children)
    {
        std::string strPath = strDirectory + "\\" + child.first;
        std::string strKey = Upper(strPath);
        pWalk->spelling[strKey] = strPath;
        pWalk->order.push_back(strPath);
        if (child.second)
        {
            pWalk->actual[strKey] = CDocumentModel::DIRECTORY;
            // Bounds the recursion. A directory found at depth 16 is still recorded but not
            // entered.
            if (nDepth < 16)
            {
                Walk(strPath, pWalk, pFindings, nDepth + 1);
            }
            continue;
        }
        HANDLE hFile = CreateFileW(Wide(strPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (hFile == INVALID_HANDLE_VALUE)
        {
            pFindings->push_back("reading " + strPath + " afterwards failed: error " +
                                 std::to_string(GetLastError()));
            // The file gets no entry in actual, so Verify treats it as absent. It is already in
            // order, so Clear still tries to delete it.
            continue;
        }
        std::string strData;
        char buffer[4096];
        DWORD dwRead = 0;
        while (ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead)
        {
            strData.append(buffer, dwRead);
        }
        CloseHandle(hFile);
        pWalk->actual[strKey] = CDocumentModel::File(strData);
    }
}

} // namespace

// Compares in both directions: each path the model knows against the disk, then each item on the
// disk against the known paths. The confirmed documents are checked last.
void CScenario::Verify(CServedMachine& machine)
{
    // Enters a program other than the WRITER that made the requests.
    machine.EnterProgram("CHECKER");
    WALK walk;
    for (const auto& strFolder : m_folders)
    {
        Walk(Narrow(strFolder), &walk, &m_findings, 0);
    }
    std::string strWhat = "after a restart";
    std::map<std::string, bool> known;
    for (const auto& strPath : m_model.Paths())
    {
        std::string strKey = Upper(strPath);
        known[strKey] = true;
        auto it = walk.actual.find(strKey);
        // A known path that the walk did not meet is checked as absent, which is a finding unless
        // the model allows it.
        m_model.CheckState(strPath, it == walk.actual.end() ? CDocumentModel::ABSENT : it->second,
                           strWhat);
    }
    for (const auto& entry : walk.actual)
    {
        if (!known.count(entry.first))
        {
            m_findings.push_back(strWhat + ": " + walk.spelling[entry.first] +
                                 " is there, which no request made");
        }
    }
    // The check by path is not enough. After a failed rename both names may be absent, so a
    // document gone from both passes CheckState; only this check reports it as lost.
    m_model.CheckDocuments(walk.actual, strWhat);
    machine.M().BindThread(machine.Client());
}

bool CScenario::Clear(CServedMachine& machine)
{
    machine.EnterProgram("CHECKER");
    WALK walk;
    // Collected apart from m_findings so that the result speaks of this clearing alone; they are
    // added to the common list at the end.
    std::vector<std::string> findings;
    for (const auto& strFolder : m_folders)
    {
        Walk(Narrow(strFolder), &walk, &findings, 0);
    }
    // Children before their parents.
    for (auto it = walk.order.rbegin(); it != walk.order.rend(); ++it)
    {
        std::u16string strPath = Wide(*it);
        bool bOk;
        if (walk.actual[Upper(*it)] == CDocumentModel::DIRECTORY)
        {
            bOk = RemoveDirectoryW(strPath.c_str()) != FALSE;
        }
        else
        {
            // The attributes are reset first because DeleteFileW refuses a read-only file. If the
            // reset fails, the deletion is not tried and the item is reported.
            bOk = SetFileAttributesW(strPath.c_str(), FILE_ATTRIBUTE_NORMAL) &&
                  DeleteFileW(strPath.c_str());
        }
        if (!bOk)
        {
            findings.push_back("removing " + *it + " afterwards failed: error " +
                               std::to_string(GetLastError()));
        }
    }
    machine.M().BindThread(machine.Client());
    m_findings.insert(m_findings.end(), findings.begin(), findings.end());
    // True also when the folders were empty from the start.
    return findings.empty();
}

} // namespace campaign
