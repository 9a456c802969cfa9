// What the fuzz targets share: a fresh machine per input on a drive folder of its own, the check
// that ends the run as a crash with a report (libFuzzer then keeps the input), the client that
// answers through Quillbox's real command server and may have its answers rewritten, and the
// names and paths the targets draw from their input. Not responsible for what a target sends.
#pragma once
#include "machine/machine.h"
#include "protocol/quillproto.h"
#include "quillbox/CommandServer.h"
#include "quillbox/Store.h"
#include "tests/support/ScriptedClient.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <functional>
#include <memory>
#include <string>

namespace fuzz
{

// Ends the run as a crash when the condition does not hold: what was checked, and why.
#define FUZZ_CHECK(condition, detail)                                                              \
    do                                                                                             \
    {                                                                                              \
        if (!(condition))                                                                          \
            ::fuzz::Fail(__FILE__, __LINE__, #condition, (detail));                                \
    } while (0)
[[noreturn]] void Fail(const char* pszFile, int nLine, const char* pszCondition,
                       const std::string& strDetail);

// One machine for one input, on a fresh drive folder that goes with it.
class CFuzzMachine
{
public:
    // bDriver: QUILLDRV installed and loaded.
    explicit CFuzzMachine(bool bDriver);
    ~CFuzzMachine();
    CFuzzMachine(const CFuzzMachine&) = delete;
    CFuzzMachine& operator=(const CFuzzMachine&) = delete;

    machine::Machine& M() { return *m_pMachine; }
    const std::string& Folder() const { return m_strFolder; }
    // The state each input must leave the machine in: heap, page ledger, open files.
    void TakeBaseline();
    // bKept true: a client refused a close. The driver then keeps the handle, which keeps its
    // record and with it the lock on the client's command block, after the program's close
    // has succeeded: nothing will close it again, so its heap blocks and that lock stay.
    void CheckBaseline(const char* pszWhen, bool bKept = false);
    // The end of the console, for reports.
    std::string ConsoleTail() const;

private:
    std::string m_strFolder;
    std::unique_ptr<machine::Machine> m_pMachine;
    machine::HeapStats m_baseHeap;
    size_t m_nBaseRanges = 0;
    unsigned m_nBaseUnpaired = 0;
    unsigned m_nBaseOpenFiles = 0;
};

// A client for C:\DOCS that answers each command with Quillbox's command server over a fresh
// store, and then lets a rewriter change the answer (fields and status) before it is sent.
class CServedClient
{
public:
    typedef std::function<void(FSCOMMAND& block)> Rewriter;

    explicit CServedClient(CFuzzMachine& machine);
    ~CServedClient();
    // Registers the folder: 0 or the error.
    DWORD Start();
    void Stop();
    void SetRewriter(Rewriter rewriter) { m_rewriter = std::move(rewriter); }
    // Whether the client (after any rewriting) refused a close or a find-close: the driver then
    // keeps that handle (see CFuzzMachine::CheckBaseline).
    bool RefusedAClose() const { return m_bRefusedClose; }
    ScriptedClient& Script() { return *m_pClient; }
    // Open files and searches the server still keeps.
    size_t StateHandles() const;

private:
    CFuzzMachine& m_machine;
    machine::Process* m_pStoreProcess = nullptr;
    quillbox::CStore m_store;
    std::unique_ptr<quillbox::CCommandServer> m_pServer;
    std::unique_ptr<ScriptedClient> m_pClient;
    Rewriter m_rewriter;
    bool m_bRefusedClose = false;
};

// A path component: one of a few names the targets share (so that requests meet the same
// items), a name with characters DOS forbids or wildcards, or arbitrary code units.
std::u16string DrawComponent(FuzzedDataProvider& input);
// Up to four components joined with '\'.
std::u16string DrawRelativePath(FuzzedDataProvider& input);
// A value that is most often one of the given ones, else arbitrary.
DWORD DrawOneOf(FuzzedDataProvider& input, std::initializer_list<DWORD> values);

} // namespace fuzz
