// The document model: the allowed states of each path, narrowed by successes and observations
// and widened by failures, and the confirmed documents that must never be lost.
#include "DocumentModel.h"

#include "Campaign.h"

#include <algorithm>

namespace campaign
{

// Holds a set of possible states for each path and tests what is seen against it. A state is one
// string: "-" for absent, "/" for a directory, or "=" followed by a file's contents. Outcome calls
// settle a set when the request succeeded and add the other possible result when it failed;
// observations drop the states they rule out, and one that fits no state is reported and leaves
// the set as it was. Upper-case keys tie the sets, hidden bits, spellings and document places
// together. Calls must follow the order of the requests, since each builds on the sets left before
// it.
const std::string CDocumentModel::ABSENT = "-";
const std::string CDocumentModel::DIRECTORY = "/";

namespace
{

// Cuts the key at its last backslash: C:\DOCS\A.TXT gives C:\DOCS, and a key without a backslash
// gives an empty string.
std::string Parent(const std::string& strKey)
{
    size_t nSlash = strKey.rfind('\\');
    return nSlash == std::string::npos ? std::string() : strKey.substr(0, nSlash);
}

bool IsFile(const std::string& strState)
{
    return !strState.empty() && strState[0] == '=';
}

// Overwrites in place and grows the contents when the data reaches past their end, with zero bytes
// in the gap. Writing XY into abc at position 2 gives abXY; at position 5 it gives seven bytes:
// abc, two zeros, XY.
std::string Put(const std::string& strContents, size_t nPosition, const std::string& strData)
{
    std::string strResult = strContents;
    if (strResult.size() < nPosition + strData.size())
    {
        strResult.resize(nPosition + strData.size(), '\0');
    }
    strResult.replace(nPosition, strData.size(), strData);
    return strResult;
}

} // namespace

std::string CDocumentModel::Describe(const std::string& strState)
{
    if (strState == ABSENT)
    {
        return "missing";
    }
    if (strState == DIRECTORY)
    {
        return "a directory";
    }
    // What is neither of the two markers is taken as a file state, so the text must hold at least
    // its "="; substr(1) throws on an empty string.
    std::string strContents = strState.substr(1);
    std::string strShown = strContents.substr(0, 24);
    for (char& c : strShown)
    {
        // Line ends and other unprintable bytes become dots, so the quoted contents cannot break a
        // finding over several lines.
        c = (c >= ' ' && c <= '~') ? c : '.';
    }
    // The size is that of the whole contents, not of the 24 characters shown; the three dots
    // appear from 25 bytes on.
    return "a file of " + std::to_string(strContents.size()) + " bytes \"" + strShown +
           (strContents.size() > 24 ? "...\"" : "\"");
}

std::string CDocumentModel::Key(const std::string& strPath) const
{
    return Upper(strPath);
}

// Finds the path's set and starts an unknown path as absent. The first spelling used is kept for
// reports. The returned reference stays valid while other paths are added, because std::map does
// not move its entries; Renamed depends on that.
std::set<std::string>& CDocumentModel::States(const std::string& strPath)
{
    std::string strKey = Key(strPath);
    if (!m_spelling.count(strKey))
    {
        m_spelling[strKey] = strPath;
    }
    auto it = m_states.find(strKey);
    if (it == m_states.end())
    {
        it = m_states.emplace(strKey, std::set<std::string>{ABSENT}).first;
    }
    return it->second;
}

// Works like States for the hidden bit: a path not seen before is taken as not hidden. Both values
// in the set mean the bit may be either.
std::set<bool>& CDocumentModel::Hidden(const std::string& strPath)
{
    std::string strKey = Key(strPath);
    auto it = m_hidden.find(strKey);
    if (it == m_hidden.end())
    {
        it = m_hidden.emplace(strKey, std::set<bool>{false}).first;
    }
    return it->second;
}

// Only looks the key up, so asking about an unknown path does not add it to the model. A set of
// "-" and "=" reads: missing or a file of 0 bytes "".
std::string CDocumentModel::Allowed(const std::string& strKey) const
{
    auto it = m_states.find(strKey);
    if (it == m_states.end())
    {
        return "missing";
    }
    std::string strText;
    for (const auto& state : it->second)
    {
        strText += (strText.empty() ? "" : " or ") + Describe(state);
    }
    return strText;
}

void CDocumentModel::Finding(const std::string& strText)
{
    m_pFindings->push_back(strText);
}

// A document may have several possible places after a failed rename, so only this one is struck
// out. Once its last place is gone the document is dropped, and CheckDocuments no longer asks for
// it.
void CDocumentModel::ForgetDocumentsAt(const std::string& strKey)
{
    for (auto& document : m_documents)
    {
        document.places.erase(strKey);
    }
    m_documents.erase(std::remove_if(m_documents.begin(), m_documents.end(),
                                     [](const DOCUMENT& d) { return d.places.empty(); }),
                      m_documents.end());
}

// ---------------------------------------------------------------------------------------------
// Outcomes

void CDocumentModel::Created(const std::string& strPath, bool bReplaces, bool bSucceeded)
{
    std::set<std::string>& states = States(strPath);
    std::string strKey = Key(strPath);
    if (bSucceeded)
    {
        // Success leaves one outcome, whatever was possible before: an empty file, not hidden. A
        // document confirmed here earlier has been replaced and is no longer required.
        states = {File("")};
        Hidden(strPath) = {false};
        ForgetDocumentsAt(strKey);
        return;
    }
    // A failed create can have made the file only where nothing may have been. With {"-"} the set
    // becomes {"-", "="}; with {"=abc"} it stays as it is unless the create replaces.
    if (states.count(ABSENT))
    {
        states.insert(File(""));
        Hidden(strPath).insert(false);
    }
    // The old contents stay allowed beside the empty file, but they may be gone, so the document
    // can no longer be demanded.
    if (bReplaces)
    {
        states.insert(File(""));
        ForgetDocumentsAt(strKey);
    }
}

void CDocumentModel::Written(const std::string& strPath, size_t nPosition,
                             const std::string& strData, bool bSucceeded)
{
    std::set<std::string>& states = States(strPath);
    // The new set is built apart, because adding to the set while walking it could apply the same
    // write twice.
    std::set<std::string> result;
    for (const auto& state : states)
    {
        if (!IsFile(state))
        {
            continue; // the handle's file exists: the writer made or opened it
        }
        // Each possible content gets the write on its own. From {"=", "=abc"}, XY written at 0
        // gives {"=XY", "=XYc"}; had the write failed, the two old states would stay as well.
        result.insert(File(Put(state.substr(1), nPosition, strData)));
        if (!bSucceeded)
        {
            result.insert(state);
        }
    }
    states = result;
    // The contents have changed or may have, so an earlier confirmation no longer holds. Confirmed
    // records the new contents once the caller has closed the file.
    ForgetDocumentsAt(Key(strPath));
}

void CDocumentModel::SizeSet(const std::string& strPath, size_t nSize, bool bSucceeded)
{
    std::set<std::string>& states = States(strPath);
    std::set<std::string> result;
    for (const auto& state : states)
    {
        if (!IsFile(state))
        {
            continue;
        }
        std::string strContents = state.substr(1);
        // Cuts the contents or pads them with zero bytes: abc set to 2 becomes ab, set to 5
        // becomes abc and two zeros.
        strContents.resize(nSize, '\0');
        result.insert(File(strContents));
        if (!bSucceeded)
        {
            result.insert(state);
        }
    }
    states = result;
    ForgetDocumentsAt(Key(strPath));
}

void CDocumentModel::Confirmed(const std::string& strPath)
{
    const std::set<std::string>& states = States(strPath);
    // Only a path with one possible state, a file, pins down what was stored. With several
    // contents still possible nothing is recorded, as there would be no single text to look for.
    if (states.size() == 1 && IsFile(*states.begin()))
    {
        m_documents.push_back(DOCUMENT{states.begin()->substr(1), {Key(strPath)}});
    }
}

void CDocumentModel::CreatorCloseFailed(const std::string& strPath)
{
    m_unclosedNew.insert(Key(strPath));
}

void CDocumentModel::DirectoryMade(const std::string& strPath, bool bSucceeded)
{
    std::set<std::string>& states = States(strPath);
    if (bSucceeded)
    {
        states = {DIRECTORY};
        Hidden(strPath) = {false};
    }
    else if (states.count(ABSENT))
    {
        states.insert(DIRECTORY);
        Hidden(strPath).insert(false);
    }
}

void CDocumentModel::Removed(const std::string& strPath, bool bSucceeded)
{
    std::set<std::string>& states = States(strPath);
    if (bSucceeded)
    {
        states = {ABSENT};
    }
    else
    {
        states.insert(ABSENT);
    }
    // Either way the document there can no longer be required.
    ForgetDocumentsAt(Key(strPath));
}

void CDocumentModel::Renamed(const std::string& strFrom, const std::string& strTo, bool bSucceeded)
{
    std::string strFromKey = Key(strFrom);
    std::string strToKey = Key(strTo);
    // The item and everything under it move; a failed rename may have moved them or not.
    std::vector<std::string> moving;
    for (const auto& entry : m_states)
    {
        // The added backslash keeps siblings out: renaming C:\DOCS\ARCHIVE takes along
        // C:\DOCS\ARCHIVE\NOTE.TXT but not C:\DOCS\ARCHIVE2. The keys are gathered first because
        // the loop below adds target paths to the same map.
        if (entry.first == strFromKey ||
            entry.first.compare(0, strFromKey.size() + 1, strFromKey + "\\") == 0)
        {
            moving.push_back(entry.first);
        }
    }
    for (const auto& strKey : moving)
    {
        // The part after the old name is carried over: with ARCHIVE renamed to OLD,
        // C:\DOCS\ARCHIVE\NOTE.TXT becomes C:\DOCS\OLD\NOTE.TXT.
        std::string strNewKey = strToKey + strKey.substr(strFromKey.size());
        std::set<std::string> present = m_states[strKey];
        present.erase(ABSENT);
        std::set<bool> hidden = Hidden(strKey);
        std::set<std::string>& target = States(strTo + strKey.substr(strFromKey.size()));
        if (bSucceeded)
        {
            target = present;
            Hidden(strNewKey) = hidden;
            m_states[strKey] = {ABSENT};
        }
        else
        {
            // Both ends stay open: with {"=abc"} at the source and {"-"} at the target, each ends
            // up as {"-", "=abc"}. The sets do not record that the two are linked; the document's
            // places do.
            target.insert(present.begin(), present.end());
            Hidden(strNewKey).insert(hidden.begin(), hidden.end());
            m_states[strKey].insert(ABSENT);
        }
        // The mark follows the file, since a restart may find it missing under its new name too.
        // After a failed rename both names carry it.
        if (m_unclosedNew.count(strKey))
        {
            m_unclosedNew.insert(strNewKey);
            if (bSucceeded)
            {
                m_unclosedNew.erase(strKey);
            }
        }
        for (auto& document : m_documents)
        {
            if (document.places.count(strKey))
            {
                // A failed rename leaves the old place and adds the new one, and finding the
                // document at either satisfies CheckDocuments.
                if (bSucceeded)
                {
                    document.places.erase(strKey);
                }
                document.places.insert(strNewKey);
            }
        }
    }
}

void CDocumentModel::HiddenSet(const std::string& strPath, bool bHidden, bool bSucceeded)
{
    std::set<bool>& hidden = Hidden(strPath);
    if (bSucceeded)
    {
        hidden = {bHidden};
    }
    else
    {
        hidden.insert(bHidden);
    }
}

// ---------------------------------------------------------------------------------------------
// Observations

void CDocumentModel::ObserveMissing(const std::string& strPath, const std::string& strWhat)
{
    std::set<std::string>& states = States(strPath);
    if (!states.count(ABSENT))
    {
        // The set is left alone after a finding, so later requests are still judged by what the
        // model knew.
        Finding(strWhat + ": reported missing, but it is " + Allowed(Key(strPath)));
        return;
    }
    states = {ABSENT};
}

void CDocumentModel::ObserveExisting(const std::string& strPath, const std::string& strWhat)
{
    std::set<std::string>& states = States(strPath);
    if (states.size() == 1 && states.count(ABSENT))
    {
        Finding(strWhat + ": reported existing, but it was never made");
        return;
    }
    // Something besides absent remains here, because a set holding only absent has returned above.
    states.erase(ABSENT);
}

void CDocumentModel::ObserveData(const std::string& strPath, size_t nPosition,
                                 const std::string& strData, const std::string& strWhat)
{
    std::set<std::string>& states = States(strPath);
    std::set<std::string> matching;
    for (const auto& state : states)
    {
        if (!IsFile(state))
        {
            continue;
        }
        std::string strContents = state.substr(1);
        // A position at or past the end leaves an empty tail, which matches a read that returned
        // nothing.
        std::string strTail = nPosition < strContents.size() ? strContents.substr(nPosition) : "";
        // States that differ only before the position all stay: a read of cd from position 2 keeps
        // both "=abcd" and "=xxcd" and drops "=abXY".
        if (strTail == strData)
        {
            matching.insert(state);
        }
    }
    if (matching.empty())
    {
        Finding(strWhat + ": read " + Describe(File(strData)) + " from position " +
                std::to_string(nPosition) + ", but it is " + Allowed(Key(strPath)));
        return;
    }
    states = matching;
}

void CDocumentModel::ObserveListing(const std::string& strDirectory,
                                    const std::vector<ENTRY>& entries, bool bSizes,
                                    const std::string& strWhat)
{
    std::string strDirKey = Key(strDirectory);
    std::map<std::string, const ENTRY*> listed;
    for (const auto& entry : entries)
    {
        // Built like the keys of m_states, so the listing can be matched by key whatever case the
        // names come in.
        std::string strKey = strDirKey + "\\" + Upper(entry.strName);
        if (listed.count(strKey))
        {
            Finding(strWhat + ": lists " + entry.strName + " twice");
        }
        listed[strKey] = &entry;
    }
    for (auto& known : m_states)
    {
        // Only direct children count; a file deeper down is not expected in this listing.
        if (Parent(known.first) != strDirKey)
        {
            continue;
        }
        std::set<std::string>& states = known.second;
        auto it = listed.find(known.first);
        if (it == listed.end())
        {
            if (!states.count(ABSENT))
            {
                Finding(strWhat + ": " + m_spelling[known.first] + " is not listed, but it is " +
                        Allowed(known.first));
            }
            else
            {
                // Not being listed proves absence where absence was possible, so the doubt left by
                // a failed request ends here.
                states = {ABSENT};
            }
            continue;
        }
        const ENTRY& entry = *it->second;
        std::set<std::string> matching;
        for (const auto& state : states)
        {
            // The leading "=" is not part of the contents, hence the minus one: "=abc" matches a
            // listed size of 3. Without bSizes a file of whatever size matches.
            if (entry.bDirectory ? state == DIRECTORY
                                 : (IsFile(state) && (!bSizes || state.size() - 1 == entry.qwSize)))
            {
                matching.insert(state);
            }
        }
        if (matching.empty())
        {
            Finding(strWhat + ": lists " + entry.strName + " as " +
                    (entry.bDirectory ? std::string("a directory")
                                      : "a file of " + std::to_string(entry.qwSize) + " bytes") +
                    ", but it is " + Allowed(known.first));
        }
        else
        {
            states = matching;
        }
        std::set<bool>& hidden = Hidden(known.first);
        // The hidden bit is judged apart from the state, so one entry can give a finding for each.
        if (!hidden.count(entry.bHidden))
        {
            Finding(strWhat + ": lists " + entry.strName +
                    (entry.bHidden ? " hidden" : " not hidden") + ", which it never was");
        }
        else
        {
            hidden = {entry.bHidden};
        }
        // Known entries are taken out as they are matched, which leaves only names the model has
        // never met for the loop below.
        listed.erase(it);
    }
    for (const auto& extra : listed)
    {
        Finding(strWhat + ": lists " + extra.second->strName + ", which no request made");
    }
}

void CDocumentModel::ObserveAttributes(const std::string& strPath, unsigned long dwAttributes,
                                       const std::string& strWhat)
{
    const unsigned long DIRECTORY_BIT = 0x10, HIDDEN_BIT = 0x02;
    std::set<std::string>& states = States(strPath);
    std::set<std::string> matching;
    for (const auto& state : states)
    {
        // Attributes tell a directory from a file but nothing about contents, so each possible
        // file state survives. The value 0x12 has both bits set and means a hidden directory.
        if ((dwAttributes & DIRECTORY_BIT) ? state == DIRECTORY : IsFile(state))
        {
            matching.insert(state);
        }
    }
    if (matching.empty())
    {
        Finding(strWhat + ": attributes " + std::to_string(dwAttributes) + ", but it is " +
                Allowed(Key(strPath)));
        return;
    }
    states = matching;
    std::set<bool>& hidden = Hidden(strPath);
    bool bHidden = (dwAttributes & HIDDEN_BIT) != 0;
    if (!hidden.count(bHidden))
    {
        Finding(strWhat + ": the hidden attribute is " + (bHidden ? "set" : "clear") +
                ", which it never was");
    }
    else
    {
        hidden = {bHidden};
    }
}

// ---------------------------------------------------------------------------------------------
// Questions

bool CDocumentModel::MayExist(const std::string& strPath) const
{
    auto it = m_states.find(Key(strPath));
    // An unknown path counts as not existing. For {"-", "=abc"} this is true while SurelyExists is
    // false; callers use the pair to judge a success that should have been impossible.
    return it != m_states.end() && !(it->second.size() == 1 && it->second.count(ABSENT));
}

bool CDocumentModel::SurelyExists(const std::string& strPath) const
{
    auto it = m_states.find(Key(strPath));
    return it != m_states.end() && !it->second.count(ABSENT);
}

std::vector<std::string> CDocumentModel::Paths() const
{
    std::vector<std::string> paths;
    // A key sorts ahead of longer keys that begin with it, which puts a directory before what it
    // holds.
    for (const auto& entry : m_states)
    {
        auto it = m_spelling.find(entry.first);
        paths.push_back(it == m_spelling.end() ? entry.first : it->second);
    }
    // Keys sort a parent before its children ('\\' sorts before letters and digits).
    return paths;
}

void CDocumentModel::CheckState(const std::string& strPath, const std::string& strActual,
                                const std::string& strWhat)
{
    std::set<std::string>& states = States(strPath);
    // A file whose creator's close failed may be missing even if its set no longer allows that.
    // The check does not narrow the set.
    if (!states.count(strActual) && !(strActual == ABSENT && m_unclosedNew.count(Key(strPath))))
    {
        Finding(strWhat + ": " + strPath + " is " + Describe(strActual) + ", but it may only be " +
                Allowed(Key(strPath)));
    }
}

void CDocumentModel::CheckDocuments(const std::map<std::string, std::string>& actual,
                                    const std::string& strWhat)
{
    for (const auto& document : m_documents)
    {
        bool bFound = false;
        std::string strPlaces;
        for (const auto& strKey : document.places)
        {
            auto it = actual.find(strKey);
            // The contents must match in full, and the keys of the given map must be in upper case
            // like the document's places.
            if (it != actual.end() && it->second == File(document.strContents))
            {
                bFound = true;
            }
            // Each place is collected, found or not, so that a finding can name them all.
            strPlaces += (strPlaces.empty() ? "" : ", ") + m_spelling[strKey];
        }
        if (!bFound)
        {
            Finding(strWhat + ": the document confirmed stored as " +
                    Describe(File(document.strContents)) + " is lost (not at " + strPlaces + ")");
        }
    }
}

} // namespace campaign
