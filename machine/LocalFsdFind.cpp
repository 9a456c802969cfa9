// Searches of the local FSD: find-open over a directory's listing (a pattern matched against the
// long and the short name of each entry, an exact name without reading the directory when it can),
// find-next from the entries taken at the open, find-close. Not responsible for the listing itself.
#include "LocalFsdImpl.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <thread>

namespace machine
{

namespace fsd
{

namespace
{

void FillFind(LocalFsd::Impl& instance, FoundEntry* pEntry, const std::u16string& name,
              const std::u16string& shortName, const std::string& host, const ItemStat& st,
              DWORD attrs)
{
    pEntry->attrs = attrs;
    pEntry->birth = instance.BirthTime(host, st);
    pEntry->atime = st.atime;
    pEntry->mtime = st.mtime;
    pEntry->size = st.IsDir() ? 0 : st.size;
    pEntry->name = name;
    // The alternate name is left empty when the name is its own 8.3 name.
    if (!dosnames::IsOwnShortName(name))
    {
        pEntry->alternate = shortName;
    }
}

void ToFindData(const FoundEntry& e, WIN32_FIND_DATAW* pData)
{
    std::memset(pData, 0, sizeof(*pData));
    pData->dwFileAttributes = e.attrs;
    pData->ftCreationTime[0] = (DWORD) e.birth;
    pData->ftCreationTime[1] = (DWORD) (e.birth >> 32);
    pData->ftLastAccessTime[0] = (DWORD) e.atime;
    pData->ftLastAccessTime[1] = (DWORD) (e.atime >> 32);
    pData->ftLastWriteTime[0] = (DWORD) e.mtime;
    pData->ftLastWriteTime[1] = (DWORD) (e.mtime >> 32);
    pData->nFileSizeHigh = (DWORD) (e.size >> 32);
    pData->nFileSizeLow = (DWORD) e.size;
    CopyName(pData->cFileName, 260, e.name);
    CopyName(pData->cAlternateFileName, 14, e.alternate);
}

// A long listing's stats are taken by several threads at once: each is a host call that may wait
// for the disk, and the host's file system answers them side by side. Only the calls run there;
// whatever the FSD keeps is touched by the caller alone.
void StatEntries(int dirFd, const std::vector<const DirEntry*>& entries,
                 std::vector<ItemStat>* pStats, std::vector<char>* pFound)
{
    const size_t PER_THREAD = 256;
    const size_t MAX_THREADS = 8;
    size_t n = entries.size();
    pStats->assign(n, ItemStat());
    pFound->assign(n, 0);
    auto run = [&](size_t first, size_t step)
    {
        for (size_t i = first; i < n; i += step)
        {
            (*pFound)[i] = StatItemAt(dirFd, entries[i]->host, &(*pStats)[i]) ? 1 : 0;
        }
    };
    size_t step = std::min(MAX_THREADS, (n + PER_THREAD - 1) / PER_THREAD);
    step = std::min<size_t>(step, std::max(1u, std::thread::hardware_concurrency()));
    step = std::max<size_t>(step, 1);
    // Helper t takes the entries t, t + step, ...; the caller takes the rest, including the share
    // of any helper that could not be started.
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < step; t++)
    {
        try
        {
            helpers.emplace_back(run, t, step);
        }
        catch (const std::system_error&)
        {
            break;
        }
    }
    for (size_t i = 0; i < n; i++)
    {
        size_t r = i % step;
        if (r == 0 || r > helpers.size())
        {
            (*pFound)[i] = StatItemAt(dirFd, entries[i]->host, &(*pStats)[i]) ? 1 : 0;
        }
    }
    for (std::thread& helper : helpers)
    {
        helper.join();
    }
}

} // namespace

int FindOpen(pioreq pir)
{
    PathRequest request;
    int err = request.Parse(pir, pir->ir_ppath, false);
    if (err != 0)
    {
        return Done(pir, err);
    }
    if (pir->ir_data == nullptr)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    if (request.elems.empty())
    {
        return Done(pir, ERROR_NO_MORE_FILES); // the root itself has no name to find
    }
    DWORD mask = pir->ir_attr & ~(DWORD) FILE_FLAG_IS_LFN;
    DWORD hiddenKinds = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    const std::u16string& pattern = request.elems.back();
    LocalFsd::Impl& instance = *request.impl;
    auto state = std::make_shared<FindState>();
    {
        std::lock_guard<std::mutex> guard(instance.m_lock);
        Resolved dir;
        err = request.Resolve(request.elems.size() - 1, &dir);
        if (err == 0 && (!dir.exists || !dir.st.IsDir()))
        {
            err = ERROR_PATH_NOT_FOUND;
        }
        if (err != 0)
        {
            return Done(pir, err);
        }
        // The entries of a listing are stat'ed from the directory, not walked to from the root.
        HostFd dirFd;
        // Takes an entry whose stat is known (a null one is stat'ed here).
        auto consider = [&](const std::string& host, const std::u16string& name,
                            const std::u16string& shortName, const ItemStat* pKnown)
        {
            ItemStat st;
            if (pKnown != nullptr)
            {
                st = *pKnown;
            }
            else if (dirFd.Valid() ? !StatItemAt(dirFd.Get(), host, &st)
                                   : !StatItem(dir.host + "/" + host, -1, &st))
            {
                return;
            }
            // The path is needed only to read stored attributes the FSD does not remember.
            std::string path;
            if (!instance.Remembers(st))
            {
                path = dir.host + "/" + host;
            }
            if (!(S_ISREG(st.mode) || S_ISDIR(st.mode)))
            {
                return;
            }
            DWORD attrs = instance.Attributes(path, st);
            if ((attrs & hiddenKinds & ~mask) != 0)
            {
                return;
            }
            state->entries.emplace_back();
            FillFind(instance, &state->entries.back(), name, shortName, path, st, attrs);
        };
        std::string exact;
        if (!HasWildcard(pattern))
        {
            // One name: no listing needed unless the name is long or is a short alias.
            ItemStat st;
            bool haveStat = false;
            if (instance.FindInDir(dir.host, pattern,
                                   request.haveCase ? &request.caseElems.back() : nullptr, &exact,
                                   &st, &haveStat) &&
                haveStat)
            {
                std::u16string name;
                Utf8ToUtf16(exact, &name);
                if (dosnames::IsShortName(name))
                {
                    consider(exact, name, UpperName(name), &st);
                }
                else if (const Listing* l = instance.GetListing(dir.host))
                {
                    for (const DirEntry& e : l->entries)
                    {
                        if (e.host == exact)
                        {
                            consider(e.host, e.name, e.shortName, &st);
                            break;
                        }
                    }
                }
            }
        }
        else if (const Listing* l = instance.GetListing(dir.host))
        {
            std::vector<const DirEntry*> matches;
            for (const DirEntry& e : l->entries)
            {
                if (dosnames::MatchItem(pattern, e.name, e.shortName))
                {
                    matches.push_back(&e);
                }
            }
            state->entries.reserve(matches.size());
            dirFd = HostFd(::open(dir.host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            std::vector<ItemStat> stats;
            std::vector<char> found;
            if (dirFd.Valid())
            {
                StatEntries(dirFd.Get(), matches, &stats, &found);
            }
            for (size_t i = 0; i < matches.size(); i++)
            {
                const DirEntry* e = matches[i];
                if (!dirFd.Valid())
                {
                    consider(e->host, e->name, e->shortName, nullptr);
                }
                else if (found[i])
                {
                    consider(e->host, e->name, e->shortName, &stats[i]);
                }
            }
        }
        if (state->entries.empty())
        {
            pir->ir_fh = 0;
            return Done(pir, ERROR_NO_MORE_FILES);
        }
        DWORD id = instance.NewId();
        instance.m_finds[id] = state;
        pir->ir_fh = id;
    }
    ToFindData(state->entries[0], static_cast<WIN32_FIND_DATAW*>(pir->ir_data));
    state->next = 1;
    return Done(pir, 0);
}

int FindNext(pioreq pir)
{
    std::unique_lock<std::mutex> guard;
    LocalFsd::Impl* impl = LockedImplForHandle(pir, &guard);
    if (impl == nullptr)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    auto it = impl->m_finds.find(pir->ir_fh);
    if (it == impl->m_finds.end())
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    if (pir->ir_data == nullptr)
    {
        return Done(pir, ERROR_INVALID_PARAMETER);
    }
    FindState& s = *it->second;
    if (s.next >= s.entries.size())
    {
        return Done(pir, ERROR_NO_MORE_FILES);
    }
    ToFindData(s.entries[s.next++], static_cast<WIN32_FIND_DATAW*>(pir->ir_data));
    return Done(pir, 0);
}

int FindClose(pioreq pir)
{
    std::unique_lock<std::mutex> guard;
    LocalFsd::Impl* impl = LockedImplForHandle(pir, &guard);
    if (impl == nullptr || impl->m_finds.erase(pir->ir_fh) == 0)
    {
        return Done(pir, ERROR_INVALID_HANDLE);
    }
    return Done(pir, 0);
}

} // namespace fsd

} // namespace machine
