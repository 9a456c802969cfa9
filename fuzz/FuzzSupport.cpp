// The fuzz targets' machine per input, their check, the client served by Quillbox's command
// server, and the drawing of names and paths.
#include "FuzzSupport.h"

#include "driver/QuillDevice.h"
#include "machine/ifsmgr.h"
#include "win32/win32.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace fuzz
{

namespace
{

// This process's folder, under which each input's machine gets its own; removed at exit.
std::string g_strProcessFolder;
// Raised before use, so the folders are m1, m2 and so on. It is a plain counter, so machines must
// be made by one thread at a time.
unsigned g_nMachine = 0;

// The error code form does not throw, as an exception leaving an exit handler would end the
// process. abort runs no exit handlers, so the folder of a failed check stays on disk.
void RemoveProcessFolder()
{
    std::error_code ec;
    fs::remove_all(g_strProcessFolder, ec);
}

// The folder is made on the first call, and later calls give the same one.
const std::string& ProcessFolder()
{
    if (g_strProcessFolder.empty())
    {
        std::error_code ec;
        // In memory where the machine offers it: the store syncs every commit.
        for (fs::path place : {fs::path("/dev/shm"), fs::temp_directory_path(ec)})
        {
            std::string strPattern = (place / "quill-fuzz-XXXXXX").string();
            // An empty place means no temporary folder was found; the pattern would then be
            // relative and land in the current folder. mkdtemp writes the name it chose over the
            // X's, so it needs the string's own storage.
            if (!place.empty() && mkdtemp(&strPattern[0]))
            {
                g_strProcessFolder = strPattern;
                // Registered after g_strProcessFolder was constructed, so it runs before that
                // string is destroyed.
                std::atexit(RemoveProcessFolder);
                break;
            }
        }
        if (g_strProcessFolder.empty())
        {
            std::fputs("fuzz: no temporary folder\n", stderr);
            std::abort();
        }
    }
    return g_strProcessFolder;
}

// Names the targets share, so that one request meets what another made.
const char16_t* const NAMES[] = {
    u"A.TXT",      u"Report 1999.txt",
    u"SUB",        u"Long folder name",
    u"NOTE~1.TXT", u"*.*",
    u"*",          u"?",
    u"CON",        u"a.txt",
    u"X",          u"Z.DAT",
};

} // namespace

// Ends in abort rather than an exit code, because the fuzzer takes the signal as a crash and keeps
// the input that led to it.
void Fail(const char* pszFile, int nLine, const char* pszCondition, const std::string& strDetail)
{
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n%s\n", pszFile, nLine, pszCondition,
                 strDetail.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// The machine per input

CFuzzMachine::CFuzzMachine(bool bDriver)
{
    m_strFolder = ProcessFolder() + "/m" + std::to_string(++g_nMachine);
    std::error_code ec;
    fs::create_directories(m_strFolder + "/drive-c", ec);
    FUZZ_CHECK(!ec, "cannot make " + m_strFolder);
    machine::MachineOptions options;
    options.drives['C'] = m_strFolder + "/drive-c";
    // Only the end of the console is ever shown; a long input would otherwise keep megabytes.
    options.consoleMemoryLimit = 64 << 10;
    m_pMachine.reset(new machine::Machine(options));
    if (bDriver)
    {
        m_pMachine->InstallVxD(&QUILLDRV_DDB);
        FUZZ_CHECK(m_pMachine->LoadVxD("QUILLDRV"), "QUILLDRV did not load");
    }
    // Taken after the driver has loaded, so what it holds from loading on does not count as left
    // over.
    TakeBaseline();
}

CFuzzMachine::~CFuzzMachine()
{
    // The machine goes first, since its drive C: lies in the folder removed next.
    m_pMachine.reset();
    std::error_code ec;
    fs::remove_all(m_strFolder, ec);
}

void CFuzzMachine::TakeBaseline()
{
    m_baseHeap = m_pMachine->Heap();
    m_nBaseRanges = m_pMachine->LockedRanges().size();
    m_nBaseUnpaired = m_pMachine->UnpairedUnlocks();
    m_nBaseOpenFiles = m_pMachine->Ifs().OpenFileCount();
}

// bKept excuses heap blocks and locked ranges that may rightly remain. Unpaired unlocks and open
// files must match the baseline in either case.
void CFuzzMachine::CheckBaseline(const char* pszWhen, bool bKept)
{
    machine::HeapStats heap = m_pMachine->Heap();
    // Put together before the checks, so whichever one fails reports all the counts and the
    // console's end.
    std::string strState =
        std::string(pszWhen) + ": heap blocks " + std::to_string(heap.liveBlocks) +
        " (at the start " + std::to_string(m_baseHeap.liveBlocks) + "), locked ranges " +
        std::to_string(m_pMachine->LockedRanges().size()) + " (" + std::to_string(m_nBaseRanges) +
        "), unpaired unlocks " + std::to_string(m_pMachine->UnpairedUnlocks()) + ", open files " +
        std::to_string(m_pMachine->Ifs().OpenFileCount()) + " (" +
        std::to_string(m_nBaseOpenFiles) + ")\n" + ConsoleTail();
    // Bytes are compared as well as blocks: a 64-byte block freed and a 128-byte one kept leave
    // the count equal but the bytes 64 higher.
    FUZZ_CHECK(bKept || (heap.liveBlocks == m_baseHeap.liveBlocks &&
                         heap.liveBytes == m_baseHeap.liveBytes),
               strState);
    FUZZ_CHECK(bKept || m_pMachine->LockedRanges().size() == m_nBaseRanges, strState);
    FUZZ_CHECK(m_pMachine->UnpairedUnlocks() == m_nBaseUnpaired, strState);
    FUZZ_CHECK(m_pMachine->Ifs().OpenFileCount() == m_nBaseOpenFiles, strState);
}

std::string CFuzzMachine::ConsoleTail() const
{
    std::string strConsole = m_pMachine->Console();
    // Of 5000 characters the first 1000 are dropped and "..." marks the cut; up to 4000 are given
    // whole.
    return strConsole.size() > 4000 ? "...\n" + strConsole.substr(strConsole.size() - 4000)
                                    : strConsole;
}

// ---------------------------------------------------------------------------------------------
// The client served by the command server

CServedClient::CServedClient(CFuzzMachine& machine) : m_machine(machine)
{
    m_pStoreProcess = machine.M().CreateProcess("QUILLBOX");
    machine.M().BindThread(m_pStoreProcess);
    DWORD dwError = m_store.Open(machine.Folder() + "/quillbox.db", u"C:\\QUILLBOX\\DATA");
    FUZZ_CHECK(dwError == NO_ERROR, "the store did not open: error " + std::to_string(dwError));
    m_pServer.reset(new quillbox::CCommandServer(m_store, u"C:\\DOCS"));
    dwError = m_pServer->Start();
    FUZZ_CHECK(dwError == NO_ERROR, "the folder record: error " + std::to_string(dwError));
    // The folder itself is the drive's: the driver passes requests for it on.
    CreateDirectoryW(u"C:\\DOCS", nullptr);
    m_pClient.reset(new ScriptedClient(u"C:\\DOCS", "QUILLBOX-CLIENT"));
    m_pClient->SetKeepLog(false);
    m_pClient->SetAnswerer(
        [this](FSCOMMAND& block) -> DWORD
        {
            // The order matters: the server fills in the block, the rewriter may then change that
            // answer, and only the result is looked at and returned. A close that the rewriter
            // turned into a failure therefore counts as refused too.
            m_pServer->Serve(&block);
            if (m_rewriter)
            {
                m_rewriter(block);
            }
            if ((block.Header.dwCommand == FSCMD_CLOSE ||
                 block.Header.dwCommand == FSCMD_FINDCLOSE) &&
                block.Header.dwStatus != FSSTATUS_SUCCESS)
            {
                // Set here and not cleared, so one refused close marks the whole run.
                m_bRefusedClose = true;
            }
            return block.Header.dwStatus;
        });
}

CServedClient::~CServedClient()
{
    // The client stops first, because its answerer uses m_pServer.
    Stop();
    // The thread may have been bound to another process since the constructor, and the store is to
    // be closed from the one that opened it.
    m_machine.M().BindThread(m_pStoreProcess);
    // The server was given m_store to work on, so it goes before the store closes.
    m_pServer.reset();
    m_store.Close();
}

DWORD CServedClient::Start()
{
    return m_pClient->Start();
}

void CServedClient::Stop()
{
    if (m_pClient)
    {
        m_pClient->Stop();
    }
}

// Open files and running searches together: 2 files and 1 search give 3. The server must still
// exist.
size_t CServedClient::StateHandles() const
{
    return m_pServer->OpenFileCount() + m_pServer->SearchCount();
}

// ---------------------------------------------------------------------------------------------
// Names and paths

std::u16string DrawComponent(FuzzedDataProvider& input)
{
    // Half of the draws give a shared name, a quarter printable ASCII and a quarter arbitrary
    // units. Once the input is used up each draw gives its lowest value, so the name is A.TXT.
    switch (input.ConsumeIntegralInRange<int>(0, 3))
    {
    case 0:
    case 1:
        // The range includes both ends, hence the -1: twelve names give 0 to 11.
        return NAMES[input.ConsumeIntegralInRange<size_t>(0, sizeof(NAMES) / sizeof(NAMES[0]) - 1)];
    case 2:
    {
        // Printable ASCII, DOS's forbidden characters and wildcards included.
        std::u16string str;
        // A length of 0 is allowed, so a component can be empty.
        size_t n = input.ConsumeIntegralInRange<size_t>(0, 12);
        for (size_t i = 0; i < n; i++)
        {
            str.push_back(char16_t(input.ConsumeIntegralInRange<int>(0x20, 0x7E)));
        }
        return str;
    }
    default:
    {
        std::u16string str;
        // Up to 300 units, more than the 259 of a full path. The units can be anything: zeros,
        // backslashes or half of a surrogate pair.
        size_t n = input.ConsumeIntegralInRange<size_t>(0, 300);
        for (size_t i = 0; i < n; i++)
        {
            str.push_back(input.ConsumeIntegral<char16_t>());
        }
        return str;
    }
    }
}

// Gives one to four components. An empty one leaves a leading, doubled or trailing backslash, and
// an arbitrary one may hold backslashes of its own.
std::u16string DrawRelativePath(FuzzedDataProvider& input)
{
    std::u16string str = DrawComponent(input);
    size_t nMore = input.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < nMore; i++)
    {
        str += u"\\" + DrawComponent(input);
    }
    return str;
}

DWORD DrawOneOf(FuzzedDataProvider& input, std::initializer_list<DWORD> values)
{
    // The range reaches one past the last index: with three values, 0 to 2 pick from the list and
    // 3 falls through to an arbitrary DWORD. An empty list therefore gives an arbitrary one each
    // time.
    size_t nPick = input.ConsumeIntegralInRange<size_t>(0, values.size());
    if (nPick < values.size())
    {
        return *(values.begin() + nPick);
    }
    return input.ConsumeIntegral<DWORD>();
}

} // namespace fuzz
