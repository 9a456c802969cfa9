// Quillbox's command server fed arbitrary command blocks: each input is a sequence of commands,
// each a command code and its request fields drawn from the input (paths from a shared
// vocabulary or arbitrary units, unterminated fields, dispositions, access and share values,
// state handles it gave out or any others), or the request area as raw bytes. Every command must
// be answered with a status, the header left as the driver wrote it, and afterwards the store
// must agree with its data files. Not responsible for the driver's side of the channel.
#include "FuzzSupport.h"
#include "tests/reliability/Campaign.h"

#include "win32/win32.h"

#include <cstring>
#include <vector>

namespace
{

// Copies at most FSCMD_PATH_UNITS units, so a longer string is cut and never overruns the field. A
// terminator is written only when asked for and when there is room: a string of FSCMD_PATH_UNITS
// units or more fills the field and stays unterminated even with bTerminate true. In the
// terminated case the units after the zero are left as the caller had them.
void PutPath(WCHAR* pwszField, const std::u16string& str, bool bTerminate)
{
    size_t n = std::min(str.size(), size_t(FSCMD_PATH_UNITS));
    std::memcpy(pwszField, str.data(), n * sizeof(WCHAR));
    if (n < FSCMD_PATH_UNITS && bTerminate)
    {
        pwszField[n] = 0;
    }
    else
    {
        // Every unit of the field taken: the server must not read past it.
        for (size_t i = n; i < FSCMD_PATH_UNITS; i++)
        {
            pwszField[i] = u'X';
        }
    }
}

} // namespace

// Feeds up to 24 commands from one input to a single server over a single store, so later commands
// meet the items and handles that earlier ones left behind. Each round clears the block, fills the
// header, fills the request, serves it in place and checks the answer. The store is compared with
// its data files once, after the server has gone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    FuzzedDataProvider input(pData, cbData);
    // No driver is loaded, because the blocks go straight to Serve. The machine is declared before
    // the store and so outlives it.
    fuzz::CFuzzMachine machine(false);
    machine.M().BindThread(machine.M().CreateProcess("QUILLBOX"));
    quillbox::CStore store;
    DWORD dwError = store.Open(machine.Folder() + "/quillbox.db", u"C:\\QUILLBOX\\DATA");
    FUZZ_CHECK(dwError == NO_ERROR, "the store did not open");
    // Handles are only ever added, never removed after a close, so later commands can also reuse
    // closed ones.
    std::vector<DWORD> handles;
    {
        quillbox::CCommandServer server(store, u"C:\\DOCS");
        FUZZ_CHECK(server.Start() == NO_ERROR, "the folder record");
        std::unique_ptr<FSCOMMAND> pBlock(new FSCOMMAND);
        // Input may run out in the middle of a command; the remaining draws then give their lowest
        // values and the command is still served.
        for (unsigned nCommand = 0; nCommand < 24 && input.remaining_bytes() > 0; nCommand++)
        {
            FSCOMMAND& block = *pBlock;
            // The block is reused, so without this the previous answer would leak into the next
            // request.
            std::memset(&block, 0, sizeof(block));
            DWORD dwCode =
                fuzz::DrawOneOf(input, {FSCMD_GETINFO, FSCMD_SETINFO, FSCMD_FIND, FSCMD_FINDCLOSE,
                                        FSCMD_OPENDIR, FSCMD_OPENFILE, FSCMD_CLOSE, FSCMD_RENAMEDIR,
                                        FSCMD_RENAMEFILE, FSCMD_DELETE});
            // Sequence and identity differ for each command, so values left from an earlier one
            // would be noticed: the third command has sequence 3 and identity 0x5EED0002.
            block.Header.dwSequence = nCommand + 1;
            block.Header.dwCommand = dwCode;
            block.Header.dwStatus = FSSTATUS_PENDING;
            block.Header.dwIdentity = 0x5EED0000 + nCommand;
            // False for one value in eight. It is drawn once per command, so both paths of a
            // rename are terminated or filled alike.
            bool bTerminate = input.ConsumeIntegralInRange<int>(0, 7) != 0;
            auto handle = [&]() -> DWORD
            {
                if (!handles.empty() && input.ConsumeBool())
                {
                    return handles[input.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)];
                }
                return fuzz::DrawOneOf(input, {0, 1, 2, 0xFFFFFFFF});
            };
            // One value in ten takes this branch. Exhausted input draws 0 and lands here too, with
            // no raw bytes, so the request area stays zero.
            if (input.ConsumeIntegralInRange<int>(0, 9) == 0)
            {
                // The request area as raw bytes.
                std::vector<uint8_t> raw = input.ConsumeBytes<uint8_t>(
                    input.ConsumeIntegralInRange<size_t>(0, sizeof(block) - 16));
                // The copy starts 16 bytes in, past the four header fields set above, which the
                // checks after Serve rely on. Fewer bytes than asked may come back, and whatever
                // they don't cover stays zero.
                if (!raw.empty())
                {
                    std::memcpy(block.abRaw + 16, raw.data(), raw.size());
                }
            }
            else
            {
                // DrawOneOf can also return a code outside its list; such a code goes to the
                // default case and gets a path as a delete does.
                switch (dwCode)
                {
                case FSCMD_GETINFO:
                case FSCMD_SETINFO:
                    block.Info.wLongPath = input.ConsumeBool();
                    PutPath(block.Info.wszPath, fuzz::DrawRelativePath(input), bTerminate);
                    block.Info.Info.dwAttributes = input.ConsumeIntegral<DWORD>();
                    block.Info.Info.dwSizeLow = input.ConsumeIntegral<DWORD>();
                    break;
                case FSCMD_FIND:
                    block.Find.wFirstRequest = input.ConsumeBool();
                    block.Find.dwBatchLimit = fuzz::DrawOneOf(input, {FIND_BATCH_MAX, 1, 0, 101});
                    PutPath(block.Find.wszPattern, fuzz::DrawRelativePath(input), bTerminate);
                    // A first request carries no handle yet; a continued one names a search, which
                    // may be a live, closed or invented one.
                    block.Find.dwStateHandle = block.Find.wFirstRequest ? 0 : handle();
                    break;
                case FSCMD_FINDCLOSE:
                    block.Find.dwStateHandle = handle();
                    break;
                case FSCMD_OPENDIR:
                case FSCMD_OPENFILE:
                    block.Open.wLongPath = input.ConsumeBool();
                    PutPath(block.Open.wszPath, fuzz::DrawRelativePath(input), bTerminate);
                    block.Open.dwDesiredAccess =
                        fuzz::DrawOneOf(input, {FSACCESS_READ, FSACCESS_WRITE, FSACCESS_READWRITE});
                    block.Open.dwShareMode = fuzz::DrawOneOf(
                        input, {FSSHARE_NONE, FSSHARE_READ, FSSHARE_WRITE, FSSHARE_READWRITE});
                    block.Open.dwCreationDisposition = fuzz::DrawOneOf(
                        input, {FSDISP_NONE, FSDISP_CREATE_NEW, FSDISP_CREATE_ALWAYS,
                                FSDISP_OPEN_EXISTING, FSDISP_OPEN_ALWAYS});
                    block.Open.dwAttributes = fuzz::DrawOneOf(input, {0, 1, 2, 4, 7});
                    break;
                case FSCMD_CLOSE:
                    block.Close.wOne = 1;
                    block.Close.dwStateHandle = handle();
                    break;
                case FSCMD_RENAMEDIR:
                case FSCMD_RENAMEFILE:
                    PutPath(block.Rename.wszPath, fuzz::DrawRelativePath(input), bTerminate);
                    PutPath(block.Rename.wszTargetPath, fuzz::DrawRelativePath(input), bTerminate);
                    break;
                default:
                    PutPath(block.Delete.wszPath, fuzz::DrawRelativePath(input), bTerminate);
                    break;
                }
            }
            // Serve answers in the same block, so the header has to be copied before the call to
            // have something to compare with.
            FSCOMMAND_HEADER header = block.Header;
            DWORD dwIdentity = server.Serve(&block);
            FUZZ_CHECK(dwIdentity == header.dwIdentity, "the identity read back");
            // The status was set to pending before the call, so finding it unchanged means that no
            // answer was written. Any other value passes, errors included.
            FUZZ_CHECK(block.Header.dwStatus != FSSTATUS_PENDING, "no status written");
            FUZZ_CHECK(block.Header.dwSequence == header.dwSequence &&
                           block.Header.dwCommand == header.dwCommand &&
                           block.Header.dwIdentity == header.dwIdentity,
                       "the header changed");
            // Handles are collected on success and on status 2; after any other status the handle
            // field is ignored.
            if (block.Header.dwStatus == FSSTATUS_SUCCESS || block.Header.dwStatus == 2)
            {
                DWORD dwHandle = dwCode == FSCMD_OPENFILE ? block.Open.dwStateHandle
                                 : dwCode == FSCMD_FIND   ? block.Find.dwStateHandle
                                                          : 0;
                // Zero counts as no handle. A continued find whose block still holds its handle
                // adds it again, so the list may contain duplicates.
                if (dwHandle)
                {
                    handles.push_back(dwHandle);
                }
                // Only a successful find must carry entries, from 1 to FIND_BATCH_MAX; status 2 is
                // exempt from the count check.
                if (dwCode == FSCMD_FIND && block.Header.dwStatus == FSSTATUS_SUCCESS)
                {
                    FUZZ_CHECK(block.Find.dwEntryCount >= 1 &&
                                   block.Find.dwEntryCount <= FIND_BATCH_MAX,
                               "a batch of " + std::to_string(block.Find.dwEntryCount));
                }
            }
        }
        // What the server keeps for the open handles is the driver's to end; its store is not.
        server.CloseAll();
    }
    // The comparison needs the store still open, so it comes before Close.
    std::vector<std::string> problems = campaign::StoreDisagreements(store, {u"C:\\DOCS"});
    std::string strProblems;
    // The check takes one detail string, so the problems are joined first and the report shows
    // them all, one per line.
    for (const auto& strProblem : problems)
    {
        strProblems += strProblem + "\n";
    }
    FUZZ_CHECK(problems.empty(), strProblems);
    store.Close();
    return 0;
}
