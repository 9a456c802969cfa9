// Requests for a served folder while the heap refuses memory: every allocation a request makes is
// refused in turn, for each kind of path request. A request whose context cannot be built (its
// path or its path relative to the folder lost to the refusal) fails with error 8; it is never
// passed on to the file system below, where a create would put the item in the drive's own folder
// beneath the served one and no program could see it again. Nothing is left behind either way.
#include "OpenFixture.h"

#include <filesystem>
#include <functional>

namespace
{

class LostContextTest : public ServedFileTest
{
protected:
    void SetUp() override
    {
        ServedFileTest::SetUp();
        // The folder as the file system below holds it: anything passed on would land here.
        std::filesystem::create_directories(HostPath("DOCS"));
        WriteReal("A.DAT", "0123456789");
        // The client agrees to everything and names REAL\A.DAT for every file it opens.
        Docs().SetKeepLog(false);
        Docs().SetAnswerer(
            [](FSCOMMAND& block) -> DWORD
            {
                switch (block.Header.dwCommand)
                {
                case FSCMD_GETINFO:
                    block.Info.Info.dwAttributes = FILE_ATTRIBUTE_ARCHIVE;
                    block.Info.Info.dwSizeLow = 10;
                    return FSSTATUS_SUCCESS;
                case FSCMD_OPENFILE:
                    std::memcpy(block.Open.wszRealPath, u"C:\\REAL\\A.DAT", 28);
                    block.Open.dwStateHandle = STATE;
                    return FSSTATUS_SUCCESS;
                case FSCMD_FIND:
                    std::memcpy(block.Find.Entries[0].wszLongName, u"A.TXT", 12);
                    block.Find.dwEntryCount = 1;
                    block.Find.dwStateHandle = 9;
                    return FSSTATUS_SUCCESS;
                default:
                    return FSSTATUS_SUCCESS;
                }
            });
    }

    bool NothingBelow() const
    {
        std::error_code ec;
        return std::filesystem::is_empty(HostPath("DOCS"), ec) && !ec;
    }
};

struct KIND
{
    const char* pszName;
    int nFunction;
    BYTE bFlags;   // the subfunction, or the open mode
    WORD wOptions; // the open action
    DWORD dwAttributes;
    bool bTarget; // a rename: the second path is C:\DOCS\B.TXT
};

TEST_F(LostContextTest, EveryRefusedAllocationIsEightOrServedNeverPassedOn)
{
    const KIND kinds[] = {
        {"create new", IFSFN_OPEN, ACCESS_READWRITE, ACTION_CREATENEW, 0, false},
        {"open always", IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENALWAYS, 0, false},
        {"open existing", IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENEXISTING, 0, false},
        {"make a directory", IFSFN_DIR, CREATE_DIR, 0, FILE_ATTRIBUTE_DIRECTORY, false},
        {"remove a directory", IFSFN_DIR, DELETE_DIR, 0, FILE_ATTRIBUTE_DIRECTORY, false},
        {"delete", IFSFN_DELETE, 0, 0, FILE_ATTRIBUTE_NORMAL, false},
        {"rename", IFSFN_RENAME, 0, 0, 0, true},
        {"get attributes", IFSFN_FILEATTRIB, GET_ATTRIBUTES, 0, 0, false},
        {"set attributes", IFSFN_FILEATTRIB, SET_ATTRIBUTES, 0, FILE_ATTRIBUTE_READONLY, false},
        {"find open", IFSFN_FINDOPEN, 0, 0, 0x16, false},
    };
    TestPath target = TestPath::Parse(u"C:\\DOCS\\B.TXT");
    WIN32_FIND_DATAW found;
    WCHAR wszResult[260];
    for (const KIND& kind : kinds)
    {
        bool bAllGranted = false;
        // Until a run whose allocations are all granted: then every one of them has been refused
        // once.
        for (unsigned n = 1; !bAllGranted && n <= 200; n++)
        {
            SCOPED_TRACE(std::string(kind.pszName) + ", allocation " + std::to_string(n));
            std::unique_ptr<PathRequest> p = ForPath(u"C:\\DOCS\\A.TXT");
            p->ir.ir_flags = kind.bFlags;
            p->ir.ir_options = kind.wOptions;
            p->ir.ir_attr = kind.dwAttributes;
            p->ir.ir_pos = 0;
            p->ir.ir_fh = 0;
            if (kind.bTarget)
                p->ir.ir_aux1 = target.Get();
            else if (kind.nFunction == IFSFN_DIR)
                p->ir.ir_aux1 = wszResult;
            if (kind.nFunction == IFSFN_FINDOPEN)
                p->ir.ir_data = &found;

            machine::HeapStats before = M().Heap();
            BelowHook::Calls().clear();
            size_t nCommands = Docs().CommandCount();
            M().FailNthAllocation(n);
            Submit(kind.nFunction, 3, p->ir);
            // A plan that refused nothing means the request made fewer than n allocations.
            bAllGranted = M().Heap().refusedAllocations == before.refusedAllocations;
            M().ClearAllocationFaults();

            EXPECT_FALSE(ReachedBelow(kind.nFunction)) << "passed on to the file system below";
            EXPECT_TRUE(NothingBelow());
            // Refused before anything reached the client: the context itself could not be built.
            if (p->ir.ir_error != 0 && Docs().CommandCount() == nCommands)
            {
                EXPECT_EQ(p->ir.ir_error, ERROR_NOT_ENOUGH_MEMORY);
            }
            // What the request opened is closed again, so each run starts from the same state.
            if (p->ir.ir_error == 0 && kind.nFunction == IFSFN_OPEN)
            {
                EXPECT_EQ(Close(p->ir.ir_fh).ir_error, 0);
            }
            if (p->ir.ir_error == 0 && kind.nFunction == IFSFN_FINDOPEN)
            {
                ioreq close = OnHandle(p->ir.ir_fh);
                EXPECT_EQ(Submit(IFSFN_FINDCLOSE, 3, close), 0);
            }
            EXPECT_TRUE(g_W32IO.m_FileHandles.IsEmpty());
            EXPECT_EQ(M().Heap().liveBlocks, before.liveBlocks);
            EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
        }
        EXPECT_TRUE(bAllGranted) << kind.pszName << ": more allocations than the sweep covers";
    }
    ExpectAllGiven();
}

} // namespace
