// The namespace requests of the local FSD: delete, the directory operations (create, remove,
// check, 8.3 and long name queries) and rename, with the checks against open handles that keep a
// program's open file where it is. Not responsible for resolving names (LocalFsdNames.cpp).
#include "LocalFsdImpl.h"

#include <cerrno>

namespace machine
{

namespace fsd
{

int Delete(pioreq pir)
{
    PathRequest request;
    std::unique_lock<std::mutex> guard;
    Resolved item;
    int err =
        BeginPathRequest(pir, &request, &guard, &item,
                         [](const PathRequest& p)
                         {
                             // An empty element list means the volume root. It has to be caught
                             // first, because back() on an empty vector is undefined.
                             if (p.elems.empty())
                             {
                                 return (int) ERROR_ACCESS_DENIED;
                             }
                             return HasWildcard(p.elems.back()) ? (int) ERROR_INVALID_NAME : 0;
                         });
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (!item.exists)
    {
        return Done(pir, ERROR_FILE_NOT_FOUND);
    }
    LocalFsd::Impl& instance = *request.impl;
    // The host's unlink would take away an open or a write-protected file without complaint, so
    // these refusals have to be made here, before it is called.
    if (item.st.IsDir() || (instance.Attributes(item.host, item.st) & FILE_ATTRIBUTE_READONLY) ||
        instance.IsOpen(item.st.key))
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    if (::unlink(item.host.c_str()) != 0)
    {
        return Done(pir, ErrnoToDos(errno));
    }
    // The bookkeeping follows a successful unlink only. NoteChange stats the directory again and
    // stores its new times in the cached listing; called before the unlink it would store the old
    // ones, and the next lookup would discard the listing.
    instance.Forget(item.st.key);
    instance.NoteChange(item.parent, item.hostLeaf, false);
    return Done(pir, 0);
}

int Dir(pioreq pir)
{
    BYTE sub = pir->ir_flags;
    PathRequest request;
    std::unique_lock<std::mutex> guard;
    Resolved item;
    int err = BeginPathRequest(
        pir, &request, &guard, &item,
        [pir, sub](const PathRequest& p)
        {
            // This bound lets the default case of the switch below stand for just the two name
            // queries.
            if (sub > QUERYLONG_DIR)
            {
                return (int) ERROR_INVALID_PARAMETER;
            }
            if ((sub == QUERY83_DIR || sub == QUERYLONG_DIR) && pir->ir_aux1 == nullptr)
            {
                return (int) ERROR_INVALID_PARAMETER;
            }
            // Every element is tested here, where Delete looks at the last one alone. Creating
            // A*\B gives ERROR_INVALID_NAME; checking it gives ERROR_PATH_NOT_FOUND.
            for (const auto& e : p.elems)
            {
                if (HasWildcard(e))
                {
                    return (int) (sub == CREATE_DIR ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
                }
            }
            return 0;
        });
    if (err != 0)
    {
        return Done(pir, err);
    }
    LocalFsd::Impl& instance = *request.impl;
    switch (sub)
    {
    case CREATE_DIR:
        if (item.exists)
        {
            return Done(pir, item.isRoot ? ERROR_ACCESS_DENIED : ERROR_FILE_EXISTS);
        }
        // For a missing item the leaf is the name as requested. A directory made under a name that
        // fails this test would be skipped by GetListing, so programs could not see it in a
        // listing.
        if (!dosnames::IsValidLongName(item.leaf))
        {
            return Done(pir, ERROR_INVALID_NAME);
        }
        if (::mkdir(item.host.c_str(), 0777) != 0)
        {
            return Done(pir, ErrnoToDos(errno, ERROR_PATH_NOT_FOUND));
        }
        instance.NoteChange(item.parent, item.hostLeaf, true);
        return Done(pir, 0);
    case DELETE_DIR:
        if (!item.exists || !item.st.IsDir())
        {
            return Done(pir, ERROR_PATH_NOT_FOUND);
        }
        if (item.isRoot || instance.OpenBelow(item.host))
        {
            return Done(pir, ERROR_ACCESS_DENIED);
        }
        if (::rmdir(item.host.c_str()) != 0)
        {
            return Done(pir, ErrnoToDos(errno, ERROR_PATH_NOT_FOUND));
        }
        // Two listings are affected: the parent's loses a name, and the removed directory's own,
        // kept under its path, must not outlive it.
        instance.Forget(item.st.key);
        instance.NoteChange(item.parent, item.hostLeaf, false);
        instance.Invalidate(item.host);
        return Done(pir, 0);
    case CHECK_DIR:
        return Done(pir, (item.exists && item.st.IsDir()) ? 0 : ERROR_PATH_NOT_FOUND);
    default:
    {
        if (!item.exists || !item.st.IsDir())
        {
            return Done(pir, ERROR_PATH_NOT_FOUND);
        }
        // For the root the name stays empty, and the query still succeeds.
        std::u16string name;
        if (!item.isRoot)
        {
            name = sub == QUERY83_DIR ? instance.ShortNameOf(item) : item.leaf;
        }
        // The caller's buffer must hold 260 units: CopyName writes at most 259 and a terminating
        // zero, cutting a longer name.
        CopyName(static_cast<WCHAR*>(pir->ir_aux1), 260, name);
        return Done(pir, 0);
    }
    }
}

int Rename(pioreq pir)
{
    PathRequest src, dst;
    int err = src.Parse(pir, pir->ir_ppath, false);
    if (err == 0)
    {
        err = dst.Parse(pir, static_cast<const ParsedPath*>(pir->ir_aux1), true);
    }
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (src.volume != dst.volume)
    {
        return Done(pir, ERROR_NOT_SAME_DEVICE);
    }
    if (src.elems.empty() || dst.elems.empty())
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    if (HasWildcard(src.elems.back()) || HasWildcard(dst.elems.back()))
    {
        return Done(pir, ERROR_INVALID_NAME);
    }
    LocalFsd::Impl& instance = *src.impl;
    // Held from here to the end, so that both resolved items, the open-handle checks and the
    // listings still agree when the host rename runs.
    std::lock_guard<std::mutex> guard(instance.m_lock);
    Resolved from, to;
    err = src.Resolve(src.elems.size(), &from);
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (!from.exists)
    {
        return Done(pir, ERROR_FILE_NOT_FOUND);
    }
    err = dst.Resolve(dst.elems.size(), &to);
    if (err != 0)
    {
        return Done(pir, err);
    }
    std::string target = to.host;
    if (to.exists)
    {
        // The host's rename would silently replace an existing file, so a different item at the
        // destination is refused.
        if (!(to.st.key == from.st.key))
        {
            return Done(pir, ERROR_FILE_EXISTS);
        }
        // The same item under another spelling: a change of case keeps the program's spelling.
        target = to.parent + "/" + Utf16ToUtf8(dst.SpelledLeaf());
    }
    else if (!dosnames::IsValidLongName(to.leaf))
    {
        return Done(pir, ERROR_INVALID_NAME);
    }
    // Open files are tracked by host path, which a move would leave stale. IsOpen knows only the
    // item itself, so a directory also needs the search beneath it.
    if (instance.IsOpen(from.st.key) || (from.st.IsDir() && instance.OpenBelow(from.host)))
    {
        return Done(pir, ERROR_ACCESS_DENIED);
    }
    if (target != from.host && ::rename(from.host.c_str(), target.c_str()) != 0)
    {
        return Done(pir, ErrnoToDos(errno, ERROR_PATH_NOT_FOUND));
    }
    // Listings are keyed by directory path, and moving a directory changes the path of everything
    // under it, so all are dropped. A file touches its two parents only.
    if (from.st.IsDir())
    {
        instance.m_listings.clear();
    }
    else
    {
        instance.Invalidate(from.parent);
        instance.Invalidate(to.parent);
    }
    return Done(pir, 0);
}

} // namespace fsd

using namespace fsd;

// The slash test keeps siblings apart: for /d/ab, the open file /d/ab/x counts, while /d/abc has a
// c at index 5 and does not. The path itself counts too.
bool LocalFsd::Impl::OpenBelow(const std::string& host) const
{
    for (const auto& kv : m_files)
    {
        const std::string& p = kv.second->hostPath;
        if (p == host || (p.size() > host.size() && p.compare(0, host.size(), host) == 0 &&
                          p[host.size()] == '/'))
        {
            return true;
        }
    }
    return false;
}

// A node may remain with no opens left, so finding it is not enough. The lookup goes by key, so
// the spelling of the path does not matter.
bool LocalFsd::Impl::IsOpen(const FileKey& key) const
{
    auto it = m_nodes.find(key);
    return it != m_nodes.end() && !it->second.opens.empty();
}

} // namespace machine
