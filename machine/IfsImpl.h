// The IFS manager's inner state, shared by its source files (ring-3 calls, hook chain, ring-0
// file I/O). Not a public header: nothing outside the IFS manager's own files includes it.
#pragma once
#include "LocalFsd.h"
#include "ifsmgr.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace machine
{

struct IfsManager::Impl
{
    explicit Impl(const std::map<char, std::string>& drives) : m_fsd(drives) {}

    LocalFsd m_fsd;

    // ---- hook chain. Nodes live until the manager is destroyed: a request may still be inside
    // a removed hook, and the cell it calls through must stay valid.
    struct HookNode
    {
        pIFSFileHookFunc fn = nullptr;
        pIFSFileHookFunc below = nullptr; // the cell handed to the hook
    };
    std::mutex m_hookLock;
    std::vector<std::unique_ptr<HookNode>> m_allNodes;
    std::vector<HookNode*> m_chain; // top first
    std::atomic<pIFSFileHookFunc> m_top{nullptr};

    // ---- system file table and find table
    struct SftEntry
    {
        DWORD fh = 0;
        DWORD rh = 0;
        DWORD pos = 0;
        int drive = 0;
        bool answeredByFsd = true;
        bool opening = true; // reserved while its open is down the chain
        std::u16string path;
        DWORD pid = 0; // the process that opened it
    };
    struct FindEntry
    {
        DWORD fh = 0;
        DWORD rh = 0;
        int drive = 0;
        DWORD pid = 0; // the process that opened it
    };
    mutable std::mutex m_tableLock;
    std::map<WORD, SftEntry> m_sft;
    WORD m_wNextSfn = 1;
    std::map<DWORD, FindEntry> m_finds;
    DWORD m_dwNextFind = 1;

    // ---- ring-0 call counts and fault injection
    struct Fault
    {
        bool byKind; // matches every subfunction of kind, else only func
        DWORD func;
        Ring0Kind kind;
        WORD error;
        unsigned remaining; // calls until the first failure; 1 is the next call
        bool lasting;       // every call from then on fails, until cleared
    };
    std::mutex m_faultLock;
    std::vector<Fault> m_faults;
    // faults.size(), so that a call with no plan made (nearly every call) looks at no lock.
    std::atomic<unsigned> m_nFaults{0};
    std::atomic<unsigned> m_anRing0Calls[RING0_KIND_COUNT] = {};
    // The error a plan made injects into this call (of kind, when bKnown), or 0 when it goes
    // ahead. Asked only while a plan is made: the call's count is the caller's.
    WORD InjectedRing0Error(DWORD func, bool bKnown, Ring0Kind kind);

    // Calls the top of the chain; *pReachedFsd tells whether the bottom called the FSD.
    int Call(int function, int drive, int resFlags, pioreq pir, bool* pReachedFsd);
    // The volume handle of any drive, for ring-0 handle requests; the drives are fixed at boot,
    // so it is found once (FindAnyVolume) and then taken without a call.
    DWORD AnyVolume() const
    {
        DWORD rhKnown = m_dwAnyVolume.load(std::memory_order_relaxed);
        return rhKnown != 0 ? rhKnown : FindAnyVolume();
    }
    DWORD FindAnyVolume() const;
    mutable std::atomic<DWORD> m_dwAnyVolume{0};
    // The FSD's read and write entries, which every ring-0 read and write calls.
    const pIFSFunc m_pfnFsdRead = LocalFsd::Entry(IFSFN_READ);
    const pIFSFunc m_pfnFsdWrite = LocalFsd::Entry(IFSFN_WRITE);
};

// The bottom of every hook chain: calls the FSD entry it was given.
int IfsBottomOfChain(pIFSFunc pfnFSD, int fn, int drive, int resFlags, int codePage, pioreq pir);

} // namespace machine
