// What a program may find in served folders after a sequence of requests of which some failed:
// for each path the states it may be in (absent, a directory, a file with given contents, its
// hidden bit), the documents whose storing was confirmed and the places each may have moved to.
// A success narrows a path to its one outcome; a failure widens it to "done or not done"; what a
// request observes (data read, a listing, an error that says missing or existing) must be among
// the states allowed, or it is a finding. Not responsible for making the requests.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

namespace campaign
{

class CDocumentModel
{
public:
    // Paths are full machine paths ("C:\DOCS\A.TXT"); they are compared without regard to case.
    explicit CDocumentModel(std::vector<std::string>* pFindings) : m_pFindings(pFindings) {}

    // ---- outcomes of requests
    // A file came into being empty, or (bReplaces) an existing one was emptied. A create that
    // fails may still have made the empty file; only one that replaces may have emptied one.
    void Created(const std::string& strPath, bool bReplaces, bool bSucceeded);
    // Contents written through the one handle open on the path: each allowed state becomes its
    // contents with the data at the position (a failed write may or may not have happened).
    void Written(const std::string& strPath, size_t nPosition, const std::string& strData,
                 bool bSucceeded);
    // The file's size set (the end moved to the position).
    void SizeSet(const std::string& strPath, size_t nSize, bool bSucceeded);
    // The handle that wrote was closed after a sequence in which nothing failed: the document is
    // confirmed stored, and must be found again wherever it may have moved.
    void Confirmed(const std::string& strPath);
    // The close of the handle that created a file failed. Quillbox keeps a new file only once a
    // close of it reaches it, so a restart may find no file there, whatever was seen before.
    void CreatorCloseFailed(const std::string& strPath);
    void DirectoryMade(const std::string& strPath, bool bSucceeded);
    void Removed(const std::string& strPath, bool bSucceeded);
    void Renamed(const std::string& strFrom, const std::string& strTo, bool bSucceeded);
    void HiddenSet(const std::string& strPath, bool bHidden, bool bSucceeded);

    // ---- observations; each reports a finding when nothing allowed explains it
    void ObserveMissing(const std::string& strPath, const std::string& strWhat);
    void ObserveExisting(const std::string& strPath, const std::string& strWhat);
    // Data read from nPosition to the end of the file.
    void ObserveData(const std::string& strPath, size_t nPosition, const std::string& strData,
                     const std::string& strWhat);
    // A directory's listing: each entry's name, directory flag, size and hidden bit. bSizes is
    // false while a program may still hold one of its files open (the store's size follows the
    // close).
    struct ENTRY
    {
        std::string strName;
        bool bDirectory;
        unsigned long long qwSize;
        bool bHidden;
    };
    void ObserveListing(const std::string& strDirectory, const std::vector<ENTRY>& entries,
                        bool bSizes, const std::string& strWhat);
    void ObserveAttributes(const std::string& strPath, unsigned long dwAttributes,
                           const std::string& strWhat);

    // ---- questions
    bool MayExist(const std::string& strPath) const;
    bool SurelyExists(const std::string& strPath) const;
    // Every path the model knows, in order (a parent before its children).
    std::vector<std::string> Paths() const;
    // Checks that each confirmed document is still at one of the places it may have moved to,
    // given the actual state of each path (absent: no entry; a directory: "/"; a file: "=" and
    // its contents).
    void CheckDocuments(const std::map<std::string, std::string>& actual,
                        const std::string& strWhat);
    // The actual state of a path must be among those allowed.
    void CheckState(const std::string& strPath, const std::string& strActual,
                    const std::string& strWhat);

    static const std::string ABSENT;
    static const std::string DIRECTORY;
    static std::string File(const std::string& strContents) { return "=" + strContents; }
    // A state as a report shows it.
    static std::string Describe(const std::string& strState);

private:
    struct DOCUMENT
    {
        std::string strContents;
        std::set<std::string> places;
    };
    std::string Key(const std::string& strPath) const;
    std::set<std::string>& States(const std::string& strPath);
    std::set<bool>& Hidden(const std::string& strPath);
    std::string Allowed(const std::string& strKey) const;
    void Finding(const std::string& strText);
    // The document confirmed at a path, if any, forgets it (deleted, replaced).
    void ForgetDocumentsAt(const std::string& strKey);

    std::vector<std::string>* m_pFindings;
    std::map<std::string, std::set<std::string>> m_states;
    std::map<std::string, std::set<bool>> m_hidden;
    // New files whose creator's close failed (see CreatorCloseFailed).
    std::set<std::string> m_unclosedNew;
    std::map<std::string, std::string> m_spelling;
    std::vector<DOCUMENT> m_documents;
};

} // namespace campaign
