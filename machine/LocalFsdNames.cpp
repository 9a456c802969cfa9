// Names and listings of the local FSD: the elements of a parsed path, which host names a program
// can see, directory listings with their short names (cached until the directory changes), and
// the walk that resolves a path to a host item. Not responsible for what a request then does.
#include "LocalFsdImpl.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <iterator>

namespace machine
{

namespace fsd
{

namespace
{

const size_t MAX_CACHED_LISTINGS = 512;

// A name that is its own short name and can be no other name's: adding or removing it leaves
// every generated short name of the directory as it was.
bool IsPlain83(const std::u16string& upper)
{
    return dosnames::IsShortName(upper) && upper.find(u'~') == std::u16string::npos;
}

} // namespace

void CopyName(WCHAR* dst, size_t units, const std::u16string& src)
{
    size_t n = std::min(src.size(), units - 1);
    std::memcpy(dst, src.data(), n * sizeof(WCHAR));
    dst[n] = 0;
}

bool Elements(const ParsedPath* pp, std::vector<std::u16string>* pOut)
{
    pOut->clear();
    if (pp == nullptr || pp->pp_totalLength < 4 || pp->pp_totalLength > 2048)
    {
        return false;
    }
    const BYTE* base = reinterpret_cast<const BYTE*>(pp);
    // Counted first, so that the elements are made in place and none is moved as the list grows.
    size_t count = 0;
    for (size_t at = 4; at + sizeof(WORD) <= pp->pp_totalLength; count++)
    {
        WORD len;
        std::memcpy(&len, base + at, sizeof(len));
        if (len < 4)
        {
            break;
        }
        at += len;
    }
    pOut->reserve(count);
    size_t off = 4;
    while (off < pp->pp_totalLength)
    {
        WORD len;
        std::memcpy(&len, base + off, sizeof(len));
        if (len < 4 || (len & 1) || off + len > pp->pp_totalLength)
        {
            return false;
        }
        pOut->emplace_back((len - 2) / 2, u'\0');
        std::u16string& e = pOut->back();
        std::memcpy(&e[0], base + off + 2, len - 2);
        if (e == u"." || e == u".." || e.size() > 255)
        {
            return false;
        }
        off += len;
    }
    return true;
}

} // namespace fsd

using namespace fsd;

const Listing* LocalFsd::Impl::CachedListing(const std::string& dir, const ItemStat* pDirStat)
{
    auto it = m_listings.find(dir);
    if (it == m_listings.end())
    {
        return nullptr;
    }
    ItemStat st;
    if (pDirStat == nullptr)
    {
        if (!StatItem(dir, -1, &st))
        {
            return nullptr;
        }
        pDirStat = &st;
    }
    if (!pDirStat->IsDir() || it->second.ino != pDirStat->key.ino ||
        it->second.mtimeSec != pDirStat->mtimeSec || it->second.mtimeNsec != pDirStat->mtimeNsec)
    {
        return nullptr;
    }
    return &it->second;
}

const Listing* LocalFsd::Impl::GetListing(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        return nullptr;
    }
    auto it = m_listings.find(dir);
    if (it != m_listings.end() && it->second.ino == st.st_ino &&
        it->second.mtimeSec == st.st_mtim.tv_sec && it->second.mtimeNsec == st.st_mtim.tv_nsec)
    {
        return &it->second;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
    {
        return nullptr;
    }
    Listing l;
    l.ino = st.st_ino;
    l.mtimeSec = st.st_mtim.tv_sec;
    l.mtimeNsec = st.st_mtim.tv_nsec;
    std::vector<std::u16string> names;
    while (struct dirent* de = ::readdir(d))
    {
        std::string host = de->d_name;
        if (host == "." || host == "..")
        {
            continue;
        }
        DirEntry e;
        // A host name that no Windows program could spell stays invisible.
        if (!Utf8ToUtf16(host, &e.name) || !dosnames::IsValidLongName(e.name))
        {
            continue;
        }
        e.host = host;
        e.upper = UpperName(e.name);
        names.push_back(e.name);
        l.entries.push_back(std::move(e));
    }
    ::closedir(d);
    std::vector<std::u16string> shorts = dosnames::AssignShortNames(names, &l.numbering);
    for (size_t i = 0; i < l.entries.size(); i++)
    {
        l.entries[i].shortName = shorts[i];
        l.bCaseTwins |= !l.byUpper.emplace(l.entries[i].upper, l.entries[i].host).second;
        l.byShort.emplace(shorts[i], l.entries[i].host);
    }
    if (m_listings.size() >= MAX_CACHED_LISTINGS)
    {
        m_listings.clear();
    }
    Listing& slotRef = m_listings[dir];
    slotRef = std::move(l);
    return &slotRef;
}

// So a directory filling with files is not read again for every new one: a plain 8.3 name, or
// a long name that sorts after every other (it takes the next number of its stem and changes no
// other short name). Any other change drops the listing, which is then read afresh.
void LocalFsd::Impl::NoteChange(const std::string& dir, const std::string& host, bool added)
{
    auto it = m_listings.find(dir);
    if (it == m_listings.end())
    {
        return;
    }
    Listing& l = it->second;
    std::u16string name;
    struct stat st;
    bool visible = Utf8ToUtf16(host, &name) && dosnames::IsValidLongName(name);
    std::u16string upper = visible ? UpperName(name) : std::u16string();
    std::u16string numbered;
    if (visible && added && !IsPlain83(upper) && l.byUpper.count(upper) == 0)
    {
        numbered = dosnames::AppendShortName(
            &l.numbering, name, [&](const std::u16string& s) { return l.byShort.count(s) == 0; });
    }
    if ((visible && !IsPlain83(upper) && numbered.empty()) || ::stat(dir.c_str(), &st) != 0)
    {
        m_listings.erase(it);
        return;
    }
    if (visible && added)
    {
        // A plain 8.3 name is its own short name.
        DirEntry e;
        e.host = host;
        e.name = name;
        e.upper = upper;
        e.shortName = numbered.empty() ? upper : numbered;
        l.bCaseTwins |= !l.byUpper.emplace(upper, host).second;
        l.byShort.emplace(e.shortName, host);
        l.entries.push_back(std::move(e));
    }
    else if (visible)
    {
        // A host name is in a directory once; the one gone is most often one made lately (the
        // store's data file of a document just deleted), so it is looked for from the end.
        auto gone = std::find_if(l.entries.rbegin(), l.entries.rend(),
                                 [&](const DirEntry& e) { return e.host == host; });
        if (gone != l.entries.rend())
        {
            l.entries.erase(std::next(gone).base());
        }
        auto u = l.byUpper.find(upper);
        if (u != l.byUpper.end() && u->second == host)
        {
            l.byUpper.erase(u);
        }
        auto sh = l.byShort.find(upper);
        if (sh != l.byShort.end() && sh->second == host)
        {
            l.byShort.erase(sh);
        }
        // Another entry of the same name in another case takes its place (only a directory
        // that ever held two such names is searched for one).
        for (size_t i = 0; l.bCaseTwins && i < l.entries.size(); i++)
        {
            const DirEntry& e = l.entries[i];
            if (e.upper == upper)
            {
                l.byUpper.emplace(upper, e.host);
                l.byShort.emplace(upper, e.host);
                break;
            }
        }
    }
    l.ino = st.st_ino;
    l.mtimeSec = st.st_mtim.tv_sec;
    l.mtimeNsec = st.st_mtim.tv_nsec;
}

// The program's spelling first, then the upper-case form, then any name equal without regard to
// case, then a short name. Each probe is the stat the caller needs anyway; a name that stats as
// nothing (a dangling link) is still found through the listing, with *pbStat false.
bool LocalFsd::Impl::FindInDir(const std::string& dir, const std::u16string& upper,
                               const std::u16string* spelled, std::string* pHost, ItemStat* pSt,
                               bool* pbStat, bool bSpelledTried, const ItemStat* pDirStat)
{
    *pbStat = false;
    if (spelled != nullptr && !bSpelledTried)
    {
        std::string name = Utf16ToUtf8(*spelled);
        if (StatItem(dir + "/" + name, -1, pSt))
        {
            *pHost = name;
            *pbStat = true;
            return true;
        }
    }
    std::string upperName = Utf16ToUtf8(upper);
    const Listing* l = CachedListing(dir, pDirStat);
    // A current listing without the name in any case says the upper-case form is not there either.
    bool absent = l != nullptr && l->byUpper.find(upper) == l->byUpper.end() &&
                  l->byShort.find(upper) == l->byShort.end();
    if (absent)
    {
        return false;
    }
    if ((spelled == nullptr || *spelled != upper) && StatItem(dir + "/" + upperName, -1, pSt))
    {
        *pHost = upperName;
        *pbStat = true;
        return true;
    }
    if (l == nullptr)
    {
        l = GetListing(dir);
    }
    if (l == nullptr)
    {
        return false;
    }
    auto byName = l->byUpper.find(upper);
    auto byShort = l->byShort.find(upper);
    if (byName != l->byUpper.end())
    {
        *pHost = byName->second;
    }
    else if (byShort != l->byShort.end())
    {
        *pHost = byShort->second;
    }
    else
    {
        return false;
    }
    *pbStat = StatItem(dir + "/" + *pHost, -1, pSt);
    return true;
}

int LocalFsd::Impl::Resolve(const Volume& v, const std::vector<std::u16string>& elems,
                            const std::vector<std::u16string>* pCase, Resolved* pOut)
{
    std::string cur = v.root;
    if (elems.empty())
    {
        pOut->isRoot = true;
        pOut->host = cur;
        pOut->parent = cur;
        pOut->exists = StatItem(cur, -1, &pOut->st);
        return pOut->exists ? 0 : ERROR_PATH_NOT_FOUND;
    }
    size_t first = 0;
    bool spelledTried = false; // the last component, as spelled, stats as nothing
    ItemStat dirSt;            // the stat of cur, once a step has taken it
    bool haveDirSt = false;
    if (pCase != nullptr && elems.size() >= 2)
    {
        // The walk below tries every component as the caller spelled it before anything else,
        // and a path the host resolves as spelled is a directory at every step: so when the
        // whole path, or the path to its directory, stats as spelled, one stat gives what the
        // walk would have found up to there (the host follows links as the walk's stats do).
        std::string full = v.root;
        size_t parentEnd = 0;
        for (const std::u16string& spelled : *pCase)
        {
            parentEnd = full.size();
            full += '/';
            full += Utf16ToUtf8(spelled);
        }
        ItemStat st;
        if (StatItem(full, -1, &st))
        {
            pOut->exists = true;
            pOut->parent.assign(full, 0, parentEnd);
            pOut->hostLeaf.assign(full, parentEnd + 1, std::string::npos);
            Utf8ToUtf16(pOut->hostLeaf, &pOut->leaf);
            pOut->host = std::move(full);
            pOut->st = st;
            return 0;
        }
        // Most often the item is the one to be created; with one directory above it that
        // directory's stat is the walk's own first step.
        if (elems.size() >= 3)
        {
            full.resize(parentEnd);
            if (StatItem(full, -1, &st))
            {
                if (!st.IsDir())
                {
                    return ERROR_PATH_NOT_FOUND;
                }
                cur = std::move(full);
                first = elems.size() - 1;
                spelledTried = true;
                dirSt = st;
                haveDirSt = true;
            }
        }
    }
    for (size_t i = first; i < elems.size(); i++)
    {
        bool last = i + 1 == elems.size();
        const std::u16string* spelled = (pCase != nullptr) ? &(*pCase)[i] : nullptr;
        std::string host;
        ItemStat st;
        bool haveStat = false;
        if (!FindInDir(cur, elems[i], spelled, &host, &st, &haveStat, last && spelledTried,
                       haveDirSt ? &dirSt : nullptr))
        {
            if (!last)
            {
                return ERROR_PATH_NOT_FOUND;
            }
            pOut->exists = false;
            pOut->parent = cur;
            pOut->leaf = spelled != nullptr ? *spelled : elems[i];
            pOut->hostLeaf = Utf16ToUtf8(pOut->leaf);
            pOut->host = cur + "/" + pOut->hostLeaf;
            return 0;
        }
        std::string path = cur + "/" + host;
        if (!haveStat)
        {
            if (!last)
            {
                return ERROR_PATH_NOT_FOUND;
            }
            pOut->exists = false; // a dangling link: treat as missing
            pOut->parent = cur;
            pOut->leaf = spelled != nullptr ? *spelled : elems[i];
            pOut->hostLeaf = host;
            pOut->host = path;
            return 0;
        }
        if (!last)
        {
            if (!st.IsDir())
            {
                return ERROR_PATH_NOT_FOUND;
            }
            cur = path;
            dirSt = st;
            haveDirSt = true;
            continue;
        }
        pOut->exists = true;
        pOut->parent = cur;
        pOut->hostLeaf = host;
        Utf8ToUtf16(host, &pOut->leaf);
        pOut->host = path;
        pOut->st = st;
    }
    return 0;
}

std::u16string LocalFsd::Impl::ShortNameOf(const Resolved& item)
{
    std::u16string upper = UpperName(item.leaf);
    if (dosnames::IsShortName(upper))
    {
        return upper;
    }
    const Listing* l = GetListing(item.parent);
    for (size_t i = 0; l != nullptr && i < l->entries.size(); i++)
    {
        if (l->entries[i].host == item.hostLeaf)
        {
            return l->entries[i].shortName;
        }
    }
    return upper;
}

} // namespace machine
