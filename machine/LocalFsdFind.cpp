// Searches of the local FSD: find-open over a directory's listing (a pattern matched against the
// long and the short name of each entry, an exact name without reading the directory when it can),
// find-next from the entries taken at the open, find-close; the stats of listed directories kept
// while the host reports no change to them. Not responsible for the listing itself.
#include "LocalFsdImpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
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
              DWORD attrs, StoredMemo& memo)
{
    pEntry->attrs = attrs;
    pEntry->birth = instance.BirthTime(host, st, memo);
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

// Bounds of what the kept stats take: directories watched, and stats kept over all of them.
const size_t MAX_WATCHED_DIRS = 64;
const size_t MAX_KEPT_STATS = 200000;
// Every change that can move what a search reports of an entry, or the entry itself.
const uint32_t WATCHED_CHANGES = IN_ACCESS | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE |
                                 IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

} // namespace fsd

using namespace fsd;

void LocalFsd::Impl::ReadHostChanges()
{
    if (!m_notify.Valid())
    {
        return;
    }
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;)
    {
        ssize_t n = ::read(m_notify.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // Nothing more (EAGAIN). Any other failure leaves changes unread: nothing kept can
            // be trusted any longer.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            {
                for (auto& d : m_dirStats)
                {
                    d.second.files.clear();
                }
                m_nKeptStats = 0;
            }
            return;
        }
        for (ssize_t at = 0; at < n;)
        {
            const inotify_event* pEvent = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + pEvent->len;
            if (pEvent->mask & IN_Q_OVERFLOW)
            {
                // Changes were lost: whatever was kept may be stale.
                for (auto& d : m_dirStats)
                {
                    d.second.files.clear();
                }
                m_nKeptStats = 0;
                continue;
            }
            auto it = m_dirStats.find(pEvent->wd);
            if (it == m_dirStats.end())
            {
                continue;
            }
            DirStats& dir = it->second;
            if (pEvent->mask & (IN_IGNORED | IN_DELETE_SELF))
            {
                m_nKeptStats -= dir.files.size();
                m_dirStats.erase(it);
            }
            else if (pEvent->len > 0)
            {
                m_nKeptStats -= dir.files.erase(pEvent->name);
            }
        }
    }
}

DirStats* LocalFsd::Impl::StatsOfDir(int dirFd)
{
    if (!m_bNotifyTried)
    {
        m_bNotifyTried = true;
        m_notify = HostFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    if (!m_notify.Valid())
    {
        return nullptr;
    }
    ReadHostChanges();
    ItemStat st;
    if (!StatItem(std::string(), dirFd, &st))
    {
        return nullptr;
    }
    for (auto& d : m_dirStats)
    {
        if (d.second.dir == st.key)
        {
            return &d.second;
        }
    }
    if (m_dirStats.size() >= MAX_WATCHED_DIRS)
    {
        for (auto& d : m_dirStats)
        {
            ::inotify_rm_watch(m_notify.Get(), d.first);
        }
        m_dirStats.clear();
        m_nKeptStats = 0;
        // The removals queue their own reports: read them now, before a new watch can take one
        // of the numbers they name.
        ReadHostChanges();
    }
    // Watched through the descriptor, so that the watch is on the very directory listed.
    char szPath[64];
    std::snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", dirFd);
    int watch = ::inotify_add_watch(m_notify.Get(), szPath, WATCHED_CHANGES);
    if (watch < 0)
    {
        return nullptr;
    }
    DirStats& dir = m_dirStats[watch];
    if (!(dir.dir == st.key))
    {
        // A number a watch that is gone once had: nothing it kept belongs here.
        m_nKeptStats -= dir.files.size();
        dir.files.clear();
    }
    dir.dir = st.key;
    dir.watch = watch;
    return &dir;
}

void LocalFsd::Impl::KeepStat(DirStats* pDir, const std::string& host, const ItemStat& st)
{
    if (pDir == nullptr || !S_ISREG(st.mode) || st.nlink != 1 || m_nKeptStats >= MAX_KEPT_STATS)
    {
        return;
    }
    if (pDir->files.emplace(host, st).second)
    {
        m_nKeptStats++;
    }
}

namespace fsd
{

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
        // One name below a folder: resolved with the folder, which the walk checks is one on
        // the way (the root is checked on its own).
        bool exactName = !HasWildcard(pattern) && request.elems.size() >= 2;
        Resolved named;
        if (exactName)
        {
            err = request.Resolve(request.elems.size(), &named);
            dir.host = named.parent;
        }
        else
        {
            err = request.Resolve(request.elems.size() - 1, &dir);
            if (err == 0 && (!dir.exists || !dir.st.IsDir()))
            {
                err = ERROR_PATH_NOT_FOUND;
            }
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
            // A known stat is read where it is kept: a long listing copies none of them.
            ItemStat taken;
            if (pKnown == nullptr)
            {
                if (dirFd.Valid() ? !StatItemAt(dirFd.Get(), host, &taken)
                                  : !StatItem(dir.host + "/" + host, -1, &taken))
                {
                    return;
                }
                pKnown = &taken;
            }
            const ItemStat& st = *pKnown;
            if (!(S_ISREG(st.mode) || S_ISDIR(st.mode)))
            {
                return;
            }
            // One memo answers both the attributes and the birth time; the path is needed only
            // to read stored attributes the memo does not hold.
            StoredMemo& memo = instance.MemoOf(st);
            std::string path;
            if (!memo.bitsKnown || !memo.birthKnown)
            {
                path = dir.host + "/" + host;
                instance.LoadStored(path, st, memo);
            }
            DWORD attrs = instance.Attributes(path, st, memo);
            if ((attrs & hiddenKinds & ~mask) != 0)
            {
                return;
            }
            state->entries.emplace_back();
            FillFind(instance, &state->entries.back(), name, shortName, path, st, attrs, memo);
        };
        std::string exact;
        if (!HasWildcard(pattern))
        {
            // One name: no listing needed unless the name is long or is a short alias.
            ItemStat st;
            bool haveStat = false;
            if (exactName)
            {
                haveStat = named.exists;
                exact = named.hostLeaf;
                st = named.st;
            }
            else if (!instance.FindInDir(dir.host, pattern,
                                         request.haveCase ? &request.caseElems.back() : nullptr,
                                         &exact, &st, &haveStat))
            {
                haveStat = false;
            }
            if (haveStat)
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
            dirFd = HostFd(::open(dir.host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            // Each match's stat, where it is kept or where it was taken just now (null when the
            // entry was gone by then). The kept ones stay put: nothing is dropped from the kept
            // stats before the entries are taken, and adding to them moves none.
            std::vector<const ItemStat*> known;
            std::vector<ItemStat> unknownStats;
            std::vector<char> unknownFound;
            if (dirFd.Valid())
            {
                // What the host reported no change to since it was stat'ed is not stat'ed again.
                DirStats* pKept = instance.StatsOfDir(dirFd.Get());
                known.assign(matches.size(), nullptr);
                std::vector<const DirEntry*> unknown;
                std::vector<size_t> where;
                for (size_t i = 0; i < matches.size(); i++)
                {
                    if (pKept != nullptr)
                    {
                        auto it = pKept->files.find(matches[i]->host);
                        if (it != pKept->files.end())
                        {
                            known[i] = &it->second;
                            continue;
                        }
                    }
                    unknown.push_back(matches[i]);
                    where.push_back(i);
                }
                StatEntries(dirFd.Get(), unknown, &unknownStats, &unknownFound);
                for (size_t j = 0; j < unknown.size(); j++)
                {
                    if (unknownFound[j])
                    {
                        known[where[j]] = &unknownStats[j];
                        instance.KeepStat(pKept, unknown[j]->host, unknownStats[j]);
                    }
                }
            }
            for (size_t i = 0; i < matches.size(); i++)
            {
                const DirEntry* e = matches[i];
                if (!dirFd.Valid())
                {
                    consider(e->host, e->name, e->shortName, nullptr);
                }
                else if (known[i] != nullptr)
                {
                    consider(e->host, e->name, e->shortName, known[i]);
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
