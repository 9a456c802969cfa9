// The campaign's end-to-end scenario: Quillbox registers two folders, and a program creates,
// writes, reads back, seeks, lists, renames, deletes, resizes, makes and removes directories and
// sets attributes in both, closing what it opened; then Quillbox unregisters them. Every outcome
// goes into a document model, and every observation is checked against it, so a request that
// reported success with wrong data, or put data where no one sees it, is a finding. Not
// responsible for faults: the caller arms them around the run.
#pragma once
#include "Campaign.h"
#include "DocumentModel.h"

#include <functional>
#include <string>
#include <vector>

namespace campaign
{

class CScenario
{
public:
    CScenario();

    const std::vector<std::u16string>& Folders() const { return m_folders; }

    // Registers the folders, runs the program's requests and unregisters the folders, on a
    // freshly booted machine. arm is called just before the first registration. Outcomes that
    // contradict the model go to the findings; the counts of requests that succeeded and failed
    // are kept.
    void Run(CServedMachine& machine, const std::function<void()>& arm);
    // The program ends, which closes the handles whose close failed.
    void CloseLeftovers(CServedMachine& machine);
    // On a machine booted on the same data directory with the folders served: every item of
    // the folders, listed and read, must be in a state the model allows, and every confirmed
    // document must be there.
    void Verify(CServedMachine& machine);
    // Removes every item of the served folders; false (with a finding) when one cannot go.
    bool Clear(CServedMachine& machine);

    // Which folders the run's registration reached; requests go only to those.
    const std::vector<std::u16string>& Served() const { return m_served; }
    DWORD UnInitResult() const { return m_dwUnInit; }
    // Whether the program still held a file open (its close had failed) when the folders
    // stopped being served.
    bool OpenAtStop() const { return m_bOpenAtStop; }
    const std::vector<std::string>& Findings() const { return m_findings; }
    unsigned Succeeded() const { return m_nSucceeded; }
    unsigned Failed() const { return m_nFailed; }
    // The first failed request and its error, for reports.
    const std::string& FirstFailure() const { return m_strFirstFailure; }

private:
    struct HANDLE_LEFT
    {
        void* hFile;
        std::string strPath;
    };
    std::string Path(const std::u16string& strFolder, const std::string& strRelative) const;
    // One request's outcome: counted, and the first failure remembered.
    bool Outcome(bool bSucceeded, const std::string& strWhat);
    void CloseFile(void* hFile, const std::string& strPath, bool* pbAllOk);

    // The program's requests; each updates the model with what it did and saw.
    void WriteNew(const std::string& strPath, DWORD dwDisposition,
                  const std::vector<std::string>& chunks);
    void ReadBack(const std::string& strPath, DWORD dwOffset);
    void List(const std::string& strDirectory);
    void MakeDirectory(const std::string& strPath);
    void Rename(const std::string& strFrom, const std::string& strTo);
    // A file's delete, or a directory's removal.
    void Remove(const std::string& strPath, bool bDirectory);
    void SetSize(const std::string& strPath, DWORD dwSize);
    void SetHidden(const std::string& strPath, bool bHidden);
    void GetAttributes(const std::string& strPath);

    // The contents of the scenario's documents in a folder (distinct per folder, so a document
    // read from the wrong folder shows).
    std::string Contents(const std::u16string& strFolder, const char* pszWhich, size_t nSize) const;

    std::vector<std::u16string> m_folders;
    std::vector<std::u16string> m_served;
    std::vector<std::string> m_findings;
    CDocumentModel m_model;
    std::vector<HANDLE_LEFT> m_leftovers;
    unsigned m_nSucceeded = 0;
    unsigned m_nFailed = 0;
    std::string m_strFirstFailure;
    DWORD m_dwUnInit = 0;
    bool m_bOpenAtStop = false;
};

} // namespace campaign
