// The errors a program gets when the client refuses a served request: the client's own status
// where it is an error a program tells its mistakes by (missing item or folder, refusal, sharing
// violation, existing name, bad name, folder not empty), the operation's own error for any other
// failure. So a served folder answers the same mistake as an ordinary folder does.
#include "OpenFixture.h"

namespace
{

// Adds nothing to ServedFileTest; it only gives this table of refusals a suite name of its own.
class ClientErrorsTest : public ServedFileTest
{
};

// A status no program acts on: the client failed for a reason of its own.
constexpr DWORD OWN_FAILURE = 0x4001;

} // namespace

// Runs each row as one request on a served path while the client refuses a single command, then
// checks the error the program gets, the command the exchange stopped at and that nothing stayed
// open. The rows share one fixture, and the open-file and handle checks expect absolute emptiness,
// so something left behind by one row can fail the rows after it too.
TEST_F(ClientErrorsTest, ProgramErrorsPassAndOthersGetTheOperationsOwn)
{
    struct Case
    {
        const char* name;
        int nFunction;
        BYTE bFlags;   // subfunction, or the open mode
        // Zero in the rows that are not an open.
        WORD wOptions; // open action
        DWORD dwAttr;
        // Must also be the last command the request sends, as the loop checks.
        DWORD dwCommand; // the command the client refuses
        DWORD dwStatus;
        SHORT nError;
    };
    // The fallback error depends on the refused command as well as on the function. An open that
    // gets OWN_FAILURE ends in ERROR_PATH_NOT_FOUND when FSCMD_GETINFO is refused, but in
    // ERROR_OPEN_FAILED when FSCMD_OPENFILE is.
    const Case cases[] = {
        {"open a missing file", IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENEXISTING, 0, FSCMD_GETINFO,
         ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"open in a missing folder", IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENEXISTING, 0,
         FSCMD_GETINFO, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"open, item unknown for another reason", IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENEXISTING,
         0, FSCMD_GETINFO, OWN_FAILURE, ERROR_PATH_NOT_FOUND},
        {"open a file another program holds", IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENEXISTING, 0,
         FSCMD_OPENFILE, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {"create new of an existing name", IFSFN_OPEN, ACCESS_READWRITE, ACTION_CREATENEW, 0,
         FSCMD_OPENFILE, ERROR_FILE_EXISTS, ERROR_FILE_EXISTS},
        {"open refused for another reason", IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENEXISTING, 0,
         FSCMD_OPENFILE, OWN_FAILURE, ERROR_OPEN_FAILED},
        {"attributes of a missing file", IFSFN_FILEATTRIB, GET_ATTRIBUTES, 0, 0, FSCMD_GETINFO,
         ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"attributes, unknown for another reason", IFSFN_FILEATTRIB, GET_ATTRIBUTES, 0, 0,
         FSCMD_GETINFO, OWN_FAILURE, ERROR_PATH_NOT_FOUND},
        {"attributes set, refused", IFSFN_FILEATTRIB, SET_ATTRIBUTES, 0, 0, FSCMD_SETINFO,
         ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"attributes set, failed", IFSFN_FILEATTRIB, SET_ATTRIBUTES, 0, 0, FSCMD_SETINFO,
         OWN_FAILURE, ERROR_ACCESS_DENIED},
        {"delete a missing file", IFSFN_DELETE, 0, 0, 0, FSCMD_DELETE, ERROR_FILE_NOT_FOUND,
         ERROR_FILE_NOT_FOUND},
        {"delete, failed", IFSFN_DELETE, 0, 0, 0, FSCMD_DELETE, OWN_FAILURE, ERROR_ACCESS_DENIED},
        {"remove a folder that is not empty", IFSFN_DIR, DELETE_DIR, 0, FILE_ATTRIBUTE_DIRECTORY,
         FSCMD_REMOVEDIR, ERROR_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
        {"remove a missing folder", IFSFN_DIR, DELETE_DIR, 0, FILE_ATTRIBUTE_DIRECTORY,
         FSCMD_REMOVEDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"remove, failed", IFSFN_DIR, DELETE_DIR, 0, FILE_ATTRIBUTE_DIRECTORY, FSCMD_REMOVEDIR,
         OWN_FAILURE, ERROR_ACCESS_DENIED},
        {"make a folder that exists", IFSFN_DIR, CREATE_DIR, 0, FILE_ATTRIBUTE_DIRECTORY,
         FSCMD_OPENDIR, ERROR_FILE_EXISTS, ERROR_FILE_EXISTS},
        {"make a folder, failed", IFSFN_DIR, CREATE_DIR, 0, FILE_ATTRIBUTE_DIRECTORY, FSCMD_OPENDIR,
         OWN_FAILURE, ERROR_ACCESS_DENIED},
        {"rename a missing file", IFSFN_RENAME, 0, 0, 0, FSCMD_RENAMEFILE, ERROR_FILE_NOT_FOUND,
         ERROR_FILE_NOT_FOUND},
        {"rename onto an existing name", IFSFN_RENAME, 0, 0, 0, FSCMD_RENAMEFILE, ERROR_FILE_EXISTS,
         ERROR_FILE_EXISTS},
        {"rename, failed", IFSFN_RENAME, 0, 0, 0, FSCMD_RENAMEFILE, OWN_FAILURE,
         ERROR_ACCESS_DENIED},
        {"search in a missing folder", IFSFN_FINDOPEN, 0, 0, 0x16, FSCMD_FIND, ERROR_PATH_NOT_FOUND,
         ERROR_PATH_NOT_FOUND},
        {"search, failed", IFSFN_FINDOPEN, 0, 0, 0x16, FSCMD_FIND, OWN_FAILURE,
         ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both answers are set to success again on every pass, because a refusal from an earlier
        // row would otherwise stop this one too early. The third row refuses FSCMD_GETINFO, for
        // example, and the fourth needs it to succeed to reach FSCMD_OPENFILE.
        AnswerInfo(0, false, 0x20, 7);
        AnswerOpen(0, u"C:\\REAL\\A.DAT");
        // Comes after the two success answers so that it replaces the one for this row's command.
        Docs().SetAnswer(c.dwCommand, c.dwStatus);
        std::unique_ptr<PathRequest> p = ForPath(u"C:\\DOCS\\A.TXT");
        // Declared outside the rename branch so that it outlives Submit, which reads it through
        // ir_aux1.
        TestPath target = TestPath::Parse(u"C:\\DOCS\\B.TXT");
        WIN32_FIND_DATAW data;
        p->ir.ir_flags = c.bFlags;
        p->ir.ir_options = c.wOptions;
        p->ir.ir_attr = c.dwAttr;
        p->ir.ir_fh = 0;
        if (c.nFunction == IFSFN_RENAME)
            p->ir.ir_aux1 = target.Get();
        // The buffer is left uninitialised, since each search here is refused and the test never
        // reads it.
        if (c.nFunction == IFSFN_FINDOPEN)
            p->ir.ir_data = &data;
        Submit(c.nFunction, 3, p->ir);
        EXPECT_EQ(p->ir.ir_error, c.nError);
        // Shows that the request gave up at the refusal: after a refused FSCMD_GETINFO, no
        // FSCMD_OPENFILE may follow.
        EXPECT_EQ(Docs().Command(Docs().CommandCount() - 1).Header.dwCommand, c.dwCommand);
        // A refused open must not leave the real file named by AnswerOpen open.
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
        EXPECT_TRUE(g_W32IO.m_FileHandles.IsEmpty()) << "a refused request kept a handle";
    }
    ExpectAllGiven();
}
