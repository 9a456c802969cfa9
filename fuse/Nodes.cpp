// The node table of the mount: lookups and forgets, paths, the spellings of one item, and the
// open files of each node. Every method takes the table's lock for its own duration only; no
// machine call is made under it.
#include "fuse/Nodes.h"

#include "dosnames/DosNames.h"
#include "fuse/Names.h"

#include <algorithm>
#include <cerrno>

namespace bridge
{

// The root is put in by hand with a lookup of its own. Forget, Detach and Move each pass over it,
// so it stays for the table's whole life. It is listed in neither m_names nor m_items.
CNodes::CNodes()
{
    NODE& root = m_nodes[ROOT_INODE];
    root.nLookups = 1;
    root.dwAttributes = 0x10; // a directory
}

// The caller holds m_lock. The pointer leads into m_nodes and stays good while other nodes come
// and go, but not past the erasing of this node or the release of the lock.
CNodes::NODE* CNodes::Get(INODE ino)
{
    auto it = m_nodes.find(ino);
    return it == m_nodes.end() ? nullptr : &it->second;
}

// Climbs from the node to the root collecting names, then writes them in reverse: A.TXT inside
// DOCS gives the list A.TXT, DOCS and the path C:\DOCS\A.TXT. *pPath is written only on success.
int CNodes::PathOf(INODE ino, std::u16string* pPath)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<const std::u16string*> names;
    while (ino != ROOT_INODE)
    {
        NODE* pNode = Get(ino);
        // The test is made at each step up, so a node below a detached folder has no path either,
        // though its own parent is still set.
        if (!pNode || !pNode->parent)
        {
            return ENOENT;
        }
        // Pointers spare copying each name; they hold because the lock is kept until the path is
        // built.
        names.push_back(&pNode->name);
        ino = pNode->parent;
    }
    std::u16string path = u"C:";
    for (auto it = names.rbegin(); it != names.rend(); ++it)
    {
        path.push_back(u'\\');
        path += **it;
    }
    // Only the root gets here without names. It needs the backslash, since "C:" alone means the
    // drive's current folder to Windows.
    if (names.empty())
    {
        path.push_back(u'\\');
    }
    if (path.size() > MAX_PATH_UNITS)
    {
        return ENAMETOOLONG;
    }
    *pPath = path;
    return 0;
}

// Takes no lock itself: PathOf does, and a std::mutex cannot be taken twice by one thread.
// JoinPath adds no second backslash after the root's "C:\".
int CNodes::ChildPath(INODE parent, const std::u16string& name, std::u16string* pPath)
{
    std::u16string folder;
    int nError = PathOf(parent, &folder);
    return nError ? nError : JoinPath(folder, name, pPath);
}

// Called with the lock held and the node's names already set. A spelling leads to one node, so a
// newer node takes it over; an item may have several nodes, so m_items gains an entry.
void CNodes::Link(INODE ino, NODE& node)
{
    m_names[KEY(node.parent, node.name)] = ino;
    m_items.emplace(KEY(node.parent, node.found), ino);
}

// The keys are made from the node's present parent, name and found, so this must run before those
// fields change, or the old entries would stay behind.
void CNodes::Unlink(INODE ino, NODE& node)
{
    // A new node, a detached one and the root have no parent and are in neither index.
    if (!node.parent)
    {
        return;
    }
    auto name = m_names.find(KEY(node.parent, node.name));
    // The spelling may since have been linked to another node, whose entry must stay.
    if (name != m_names.end() && name->second == ino)
    {
        m_names.erase(name);
    }
    auto range = m_items.equal_range(KEY(node.parent, node.found));
    for (auto it = range.first; it != range.second; ++it)
    {
        if (it->second == ino)
        {
            // The erase ends the iterator's life, so the loop must stop here.
            m_items.erase(it);
            break;
        }
    }
}

INODE CNodes::Remember(INODE parent, const std::u16string& name, const std::u16string& found,
                       DWORD dwAttributes, bool* pbAlias)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The alias flag is read under the same lock as the learning, so no forget can remove the node
    // in between.
    INODE ino = Learn(parent, name, found, dwAttributes, true);
    *pbAlias = m_nodes[ino].bAlias;
    return ino;
}

INODE CNodes::RememberCreated(INODE parent, const std::u16string& name, DWORD dwAttributes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return Learn(parent, name, name, dwAttributes, false);
}

// Called with the lock held. Keys compare exactly, case included: looking up a.txt for an item
// whose long name is A.TXT makes a node with bAlias set, apart from the node of A.TXT, and both
// are listed in m_items under A.TXT.
INODE CNodes::Learn(INODE parent, const std::u16string& name, const std::u16string& found,
                    DWORD dwAttributes, bool bExact)
{
    INODE ino = 0;
    auto it = m_names.find(KEY(parent, name));
    if (it != m_names.end())
    {
        ino = it->second;
    }
    else
    {
        // Numbers only go up, so that of a forgotten node is not given to another item.
        ino = m_nextIno++;
    }
    NODE& node = m_nodes[ino];
    // True for a node just made, whose parent is 0, and for a known spelling that now leads to
    // another item, as a short name can. The second must move to the new item's key in m_items.
    if (node.found != found || node.parent != parent)
    {
        Unlink(ino, node);
        node.parent = parent;
        node.name = name;
        node.found = found;
        Link(ino, node);
    }
    node.nLookups++;
    node.dwAttributes = dwAttributes;
    node.bAttributesExact = bExact;
    node.bAlias = name != found;
    return ino;
}

void CNodes::Forget(INODE ino, uint64_t nLookups)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    if (!pNode || ino == ROOT_INODE)
    {
        return;
    }
    // Limited to what is held, since the count is unsigned: forgetting 5 of 2 leaves 0 and does
    // not wrap.
    pNode->nLookups -= std::min(nLookups, pNode->nLookups);
    if (pNode->nLookups == 0)
    {
        // The index entries go before the node does; otherwise Find would give out a number with
        // no node behind it.
        Unlink(ino, *pNode);
        m_nodes.erase(ino);
    }
}

INODE CNodes::Find(INODE parent, const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A plain listing asks for every entry: the key is built in storage kept for it (under the
    // lock), not in a new copy of the name each time.
    m_probe.first = parent;
    m_probe.second.assign(name);
    auto it = m_names.find(m_probe);
    return it == m_names.end() ? 0 : it->second;
}

// nameAt runs with the lock held, so it must not call back into the table: that would deadlock.
// pNodes needs room for nNames entries, and unknown names get 0.
void CNodes::FindEach(INODE parent, size_t nNames,
                      const std::function<const std::u16string&(size_t)>& nameAt, INODE* pNodes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_probe.first = parent;
    for (size_t i = 0; i < nNames; i++)
    {
        m_probe.second.assign(nameAt(i));
        auto it = m_names.find(m_probe);
        pNodes[i] = it == m_names.end() ? 0 : it->second;
    }
}

// Gives copies, so the caller can go through them without the lock; a node in the list may be
// forgotten meanwhile.
std::vector<std::pair<INODE, std::u16string>> CNodes::Siblings(INODE ino)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::pair<INODE, std::u16string>> siblings;
    NODE* pNode = Get(ino);
    if (!pNode || !pNode->parent)
    {
        return siblings;
    }
    auto range = m_items.equal_range(KEY(pNode->parent, pNode->found));
    for (auto it = range.first; it != range.second; ++it)
    {
        if (it->second != ino)
        {
            siblings.emplace_back(it->second, m_nodes[it->second].name);
        }
    }
    return siblings;
}

// 0 stands for an unknown node, a detached one and the root alike.
INODE CNodes::ParentOf(INODE ino)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    return pNode ? pNode->parent : 0;
}

bool CNodes::IsAlias(INODE ino)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    return pNode && pNode->bAlias;
}

// For an unknown node the result is false and neither output is written.
bool CNodes::Attributes(INODE ino, DWORD* pdwAttributes, bool* pbExact)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    if (pNode)
    {
        *pdwAttributes = pNode->dwAttributes;
        if (pbExact)
        {
            *pbExact = pNode->bAttributesExact;
        }
    }
    return pNode != nullptr;
}

void CNodes::SetAttributes(INODE ino, DWORD dwAttributes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    if (pNode)
    {
        pNode->dwAttributes = dwAttributes;
        pNode->bAttributesExact = true;
    }
}

// Lookups and open files stay with the node. Nodes beneath it keep their parent, and PathOf
// refuses them when it reaches this one.
void CNodes::Detach(INODE ino)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    if (pNode && ino != ROOT_INODE)
    {
        Unlink(ino, *pNode);
        pNode->parent = 0;
    }
}

// Nodes beneath follow by themselves, as their paths go through this one. A node that already has
// the target name should be detached first, as Rename does: Link takes over its spelling but
// leaves its entry in m_items.
void CNodes::Move(INODE ino, INODE parent, const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    if (!pNode || ino == ROOT_INODE)
    {
        return;
    }
    Unlink(ino, *pNode);
    pNode->parent = parent;
    pNode->name = name;
    pNode->found = name;
    pNode->bAlias = false;
    Link(ino, *pNode);
}

void CNodes::AddFile(INODE ino, const std::shared_ptr<COpenFile>& pFile)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    if (pNode)
    {
        pNode->files.push_back(pFile);
    }
}

void CNodes::RemoveFile(INODE ino, const COpenFile* pFile)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    if (pNode)
    {
        auto& files = pNode->files;
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const std::shared_ptr<COpenFile>& p)
                                   { return p.get() == pFile; }),
                    files.end());
    }
}

// The copied pointers keep each file alive for the caller even if RemoveFile drops it from the
// node meanwhile.
std::vector<std::shared_ptr<COpenFile>> CNodes::Files(INODE ino)
{
    std::lock_guard<std::mutex> guard(m_lock);
    NODE* pNode = Get(ino);
    return pNode ? pNode->files : std::vector<std::shared_ptr<COpenFile>>();
}

std::vector<std::shared_ptr<COpenFile>> CNodes::AllFiles()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::shared_ptr<COpenFile>> files;
    for (auto& node : m_nodes)
    {
        files.insert(files.end(), node.second.files.begin(), node.second.files.end());
    }
    return files;
}

size_t CNodes::Count()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nodes.size();
}

} // namespace bridge
