// The inodes the kernel knows of the mount: one node per name the kernel looked up (a second
// spelling of an item, in another case or its short name, is a node of its own), with the lookup
// count the kernel holds, the item's long name, its last known attributes and its open files.
// Paths are built from the names up to the root, so a renamed folder moves its whole subtree.
#pragma once
#include "win32/win32.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace bridge
{

typedef uint64_t INODE;
constexpr INODE ROOT_INODE = 1;

class COpenFile;

class CNodes
{
public:
    CNodes();
    CNodes(const CNodes&) = delete;
    CNodes& operator=(const CNodes&) = delete;

    // The machine path of a node ("C:\" for the root); ENOENT for a node whose name is gone.
    int PathOf(INODE ino, std::u16string* pPath);
    // The path of a name under a folder node: 0, ENOENT or ENAMETOOLONG.
    int ChildPath(INODE parent, const std::u16string& name, std::u16string* pPath);

    // The kernel learnt (parent, name), which names the item whose long name is found: its node
    // (made on first use) with one more lookup. *pbAlias says whether the name is another spelling
    // of the item than its long name.
    INODE Remember(INODE parent, const std::u16string& name, const std::u16string& found,
                   DWORD dwAttributes, bool* pbAlias);
    // The kernel learnt a file the mount has just made under the name it asked for: only the
    // attributes the create gave are known (the drive may add its own, such as the archive bit).
    INODE RememberCreated(INODE parent, const std::u16string& name, DWORD dwAttributes);
    void Forget(INODE ino, uint64_t nLookups);

    // The node of (parent, name) when the kernel knows it, else 0.
    INODE Find(INODE parent, const std::u16string& name);
    // The same for nNames names of one folder (nameAt gives each) in one look at the table, into
    // pNodes: a piece of a plain listing asks for every entry it holds.
    void FindEach(INODE parent, size_t nNames,
                  const std::function<const std::u16string&(size_t)>& nameAt, INODE* pNodes);
    // The other nodes naming the same item as this one (other spellings in the same folder).
    std::vector<std::pair<INODE, std::u16string>> Siblings(INODE ino);
    INODE ParentOf(INODE ino);
    bool IsAlias(INODE ino);

    // The last attributes the drive reported; *pbExact (when asked) is false when only those a
    // create asked for are known.
    bool Attributes(INODE ino, DWORD* pdwAttributes, bool* pbExact = nullptr);
    void SetAttributes(INODE ino, DWORD dwAttributes);

    // The name is gone from its folder (deleted or replaced); the node lives on until forgotten.
    void Detach(INODE ino);
    // The node now names (parent, name), an item whose long name is name.
    void Move(INODE ino, INODE parent, const std::u16string& name);

    // Open files of a node: getattr reads a live open file's size and times from its handle.
    void AddFile(INODE ino, const std::shared_ptr<COpenFile>& pFile);
    void RemoveFile(INODE ino, const COpenFile* pFile);
    std::vector<std::shared_ptr<COpenFile>> Files(INODE ino);
    std::vector<std::shared_ptr<COpenFile>> AllFiles();

    size_t Count();

private:
    struct NODE
    {
        INODE parent = 0; // 0 once detached (the root has none either)
        std::u16string name;
        std::u16string found;
        uint64_t nLookups = 0;
        DWORD dwAttributes = 0;
        bool bAttributesExact = true;
        bool bAlias = false;
        std::vector<std::shared_ptr<COpenFile>> files;
    };
    typedef std::pair<INODE, std::u16string> KEY;
    struct KEY_HASH
    {
        size_t operator()(const KEY& key) const
        {
            return std::hash<std::u16string>()(key.second) ^
                   (std::hash<INODE>()(key.first) * 0x9E3779B1u);
        }
    };

    NODE* Get(INODE ino);
    INODE Learn(INODE parent, const std::u16string& name, const std::u16string& found,
                DWORD dwAttributes, bool bExact);
    void Unlink(INODE ino, NODE& node);
    void Link(INODE ino, NODE& node);

    std::mutex m_lock;
    std::unordered_map<INODE, NODE> m_nodes;
    // (parent, spelling) -> node, and (parent, long name) -> every node naming that item. A long
    // listing learns every entry, so these are hashed.
    std::unordered_map<KEY, INODE, KEY_HASH> m_names;
    std::unordered_multimap<KEY, INODE, KEY_HASH> m_items;
    // The key Find looks names up with.
    KEY m_probe;
    INODE m_nextIno = ROOT_INODE + 1;
};

} // namespace bridge
