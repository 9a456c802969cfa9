// Requests from the IFS side: with C:\DOCS served by Quillbox's command server, a sequence of
// request packets goes down the hook chain as the IFS manager sends them, each with a function
// number, a drive, a parsed path (and a rename's second one, and their case-preserved forms)
// built from paths the input draws, and the other ioreq fields from the input: flags, options
// (the swapper's bit included), attributes with or without the long-name flag, positions and
// counts, and handles that earlier opens and searches gave, or any value. The buffers are those
// the IFS manager would give (a data buffer as large as the count, a find record, a 260-unit
// name buffer). Nothing may crash or hang, and once every handle is closed and the client gone,
// the heap, the page ledger and the local FSD's open files must be back as they were.
#include "FuzzSupport.h"

#include "machine/ifsmgr.h"
#include "win32/win32.h"

#include <cstring>
#include <vector>

namespace
{

constexpr size_t DATA_BUFFER_BYTES = 1 << 16;

const int FUNCTIONS[] = {
    IFSFN_READ,       IFSFN_WRITE,        IFSFN_FINDNEXT,     IFSFN_FCNNEXT,   IFSFN_SEEK,
    IFSFN_CLOSE,      IFSFN_COMMIT,       IFSFN_FILELOCKS,    IFSFN_FILETIMES, IFSFN_PIPEREQUEST,
    IFSFN_HANDLEINFO, IFSFN_ENUMHANDLE,   IFSFN_FINDCLOSE,    IFSFN_FCNCLOSE,  IFSFN_CONNECT,
    IFSFN_DELETE,     IFSFN_DIR,          IFSFN_FILEATTRIB,   IFSFN_FLUSH,     IFSFN_GETDISKINFO,
    IFSFN_OPEN,       IFSFN_RENAME,       IFSFN_SEARCH,       IFSFN_QUERY,     IFSFN_DISCONNECT,
    IFSFN_UNCPIPEREQ, IFSFN_IOCTL16DRIVE, IFSFN_GETDISKPARMS, IFSFN_FINDOPEN,  IFSFN_DASDIO,
};

bool NamesPath(int nFunction)
{
    return (nFunction >= IFSFN_DELETE && nFunction <= IFSFN_SEARCH) || nFunction == IFSFN_FINDOPEN;
}

// A path as the IFS manager would parse it: mostly under the served folder, sometimes the
// folder itself, a neighbour or the data files' folder.
std::u16string DrawFullPath(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 7))
    {
    case 0:
        return u"C:\\DOCS";
    case 1:
        return u"C:\\DOCSX\\" + fuzz::DrawRelativePath(input);
    case 2:
        return u"C:\\QUILLBOX\\DATA\\00000001.DAT";
    case 3:
        return u"C:\\" + fuzz::DrawRelativePath(input);
    default:
        return u"C:\\DOCS\\" + fuzz::DrawRelativePath(input);
    }
}

struct PARSED
{
    machine::ParsedPathBuffer upper;
    machine::ParsedPathBuffer cased;
    bool bValid = false;
};

void Parse(const std::u16string& strPath, PARSED* pParsed)
{
    pParsed->bValid = machine::IfsManager::ParsePath(strPath.c_str(), &pParsed->upper, false) &&
                      machine::IfsManager::ParsePath(strPath.c_str(), &pParsed->cased, true) &&
                      strPath.size() <= 259;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    FuzzedDataProvider input(pData, cbData);
    fuzz::CFuzzMachine machine(true);
    bool bRefusedClose = false;
    {
        fuzz::CServedClient client(machine);
        FUZZ_CHECK(client.Start() == NO_ERROR, "the folder was not registered");
        machine.M().BindThread(machine.M().CreateProcess("PROGRAM"));
        std::vector<BYTE> data(DATA_BUFFER_BYTES);
        std::vector<BYTE> aux(DATA_BUFFER_BYTES);
        std::vector<DWORD> files, finds;
        for (unsigned nRequest = 0; nRequest < 24 && input.remaining_bytes() > 0; nRequest++)
        {
            int nFunction = FUNCTIONS[input.ConsumeIntegralInRange<size_t>(
                0, sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0]) - 1)];
            int nDrive = int(fuzz::DrawOneOf(input, {3, 3, 3, 1, IFS_DRIVE_UNC}) & 0xFF);
            ioreq ir;
            std::memset(&ir, 0, sizeof(ir));
            PARSED first, second;
            IFS_CASE_PATHS cases = {nullptr, nullptr};
            if (NamesPath(nFunction) || input.ConsumeIntegralInRange<int>(0, 3) == 0)
            {
                Parse(DrawFullPath(input), &first);
                if (!first.bValid)
                {
                    continue; // the IFS manager refuses it before any hook sees it
                }
                ir.ir_ppath = first.upper.Get();
                cases.cp_source = first.cased.Get();
            }
            if (nFunction == IFSFN_RENAME)
            {
                Parse(DrawFullPath(input), &second);
                if (!second.bValid)
                {
                    continue;
                }
                ir.ir_aux1 = second.upper.Get();
                cases.cp_target = second.cased.Get();
            }
            else
            {
                std::memset(aux.data(), 0, aux.size());
                ir.ir_aux1 = aux.data();
            }
            if (input.ConsumeIntegralInRange<int>(0, 3) != 0)
            {
                ir.ir_aux3 = DWORD(uintptr_t(&cases));
            }
            std::memset(data.data(), 0, data.size());
            ir.ir_data = data.data();
            ir.ir_flags = input.ConsumeIntegral<BYTE>();
            ir.ir_options = WORD(fuzz::DrawOneOf(input, {ACTION_OPENEXISTING, ACTION_CREATENEW,
                                                         ACTION_OPENALWAYS, ACTION_CREATEALWAYS,
                                                         ACTION_REPLACEEXISTING, R0_SWAPPER_CALL}));
            ir.ir_attr = fuzz::DrawOneOf(input, {0, FILE_ATTRIBUTE_DIRECTORY, FILE_FLAG_IS_LFN,
                                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_IS_LFN});
            if (nFunction == IFSFN_READ || nFunction == IFSFN_WRITE)
            {
                ir.ir_length = input.ConsumeIntegralInRange<DWORD>(0, DATA_BUFFER_BYTES);
            }
            ir.ir_pos = fuzz::DrawOneOf(input, {0, 1, 100, 0xFFFFFFF6, FILE_FLAG_IS_LFN});
            ir.ir_aux2 = input.ConsumeIntegral<DWORD>();
            ir.ir_sfn = input.ConsumeIntegral<WORD>();
            ir.ir_pid = machine.M().CurrentThread()->process->id;
            std::vector<DWORD>& known =
                (nFunction == IFSFN_FINDNEXT || nFunction == IFSFN_FINDCLOSE) ? finds : files;
            if (!known.empty() && input.ConsumeIntegralInRange<int>(0, 3) != 0)
            {
                ir.ir_fh = known[input.ConsumeIntegralInRange<size_t>(0, known.size() - 1)];
            }
            else
            {
                ir.ir_fh = fuzz::DrawOneOf(input, {0, 1});
            }
            int nError = machine.M().Ifs().Submit(nFunction, nDrive, IFS_RESFLAG_LOCAL, &ir);
            if (nError == 0 && nFunction == IFSFN_OPEN && ir.ir_fh)
            {
                files.push_back(ir.ir_fh);
            }
            if (nError == 0 && nFunction == IFSFN_FINDOPEN && ir.ir_fh)
            {
                finds.push_back(ir.ir_fh);
            }
            if (nError == 0 && (nFunction == IFSFN_CLOSE || nFunction == IFSFN_FINDCLOSE))
            {
                known.erase(std::remove(known.begin(), known.end(), ir.ir_fh), known.end());
            }
            if (nError == 0 && nFunction == IFSFN_READ)
            {
                FUZZ_CHECK(ir.ir_length <= DATA_BUFFER_BYTES, "a read reported more than asked");
            }
        }
        // What the IFS manager would close when the program ends.
        for (DWORD fh : files)
        {
            ioreq ir;
            std::memset(&ir, 0, sizeof(ir));
            ir.ir_fh = fh;
            machine.M().Ifs().Submit(IFSFN_CLOSE, 3, IFS_RESFLAG_LOCAL, &ir);
        }
        for (DWORD fh : finds)
        {
            ioreq ir;
            std::memset(&ir, 0, sizeof(ir));
            ir.ir_fh = fh;
            machine.M().Ifs().Submit(IFSFN_FINDCLOSE, 3, IFS_RESFLAG_LOCAL, &ir);
        }
        client.Stop();
        bRefusedClose = client.RefusedAClose();
    }
    machine.CheckBaseline("after the requests", bRefusedClose);
    return 0;
}
