// Attribute requests under a served folder: queries answered by the client or by the real file of
// an item the driver holds open, missing items, sets that send the client's own record back with
// only the attributes and size replaced, refusals, and no answer at all; the conversion of ring-0
// find data.
#include "OpenFixture.h"

namespace
{

class FileInfoTest : public ServedFileTest
{
protected:
    std::unique_ptr<PathRequest> Attributes(BYTE bSubfunction, DWORD dwAttributes = POISON,
                                            DWORD dwPos = POISON)
    {
        std::unique_ptr<PathRequest> p = ForPath(u"C:\\DOCS\\A.TXT");
        p->ir.ir_flags = bSubfunction;
        p->ir.ir_attr = dwAttributes;
        p->ir.ir_pos = dwPos;
        Submit(IFSFN_FILEATTRIB, 3, p->ir);
        return p;
    }
};

TEST_F(FileInfoTest, QueryAnsweredByTheClient)
{
    AnswerInfo(0, false, 0x21, 1234);
    // Every subfunction but a set is a query.
    for (BYTE bSubfunction : {0, 2, 7})
    {
        SCOPED_TRACE((int) bSubfunction);
        size_t nBefore = Docs().CommandCount();
        std::unique_ptr<PathRequest> p = Attributes(bSubfunction, FILE_FLAG_IS_LFN);
        EXPECT_EQ(p->ir.ir_error, 0);
        EXPECT_EQ(p->ir.ir_attr, 0x21u);
        EXPECT_EQ(p->ir.ir_pos, 1234u);
        ASSERT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_GETINFO});
        FSCOMMAND get = LastCommand();
        EXPECT_EQ(get.Info.wLongPath, 1);
        EXPECT_EQ(std::u16string(get.Info.wszPath), u"A.TXT");
    }
    ExpectAllGiven();
}

// While the driver holds a file open, what the program wrote is in the real file (the client
// learns the size at the close), but the attributes are the client's: the real file is a data
// file that never carries them (set hidden on an open file, and a query must say hidden).
TEST_F(FileInfoTest, QueryOfAnOpenFileTakesTheSizeFromItsRealFileAndTheAttributesFromTheClient)
{
    WriteReal("A.DAT", "0123456789");
    DWORD dwHandle = OpenExisting();
    AnswerInfo(0, false, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, 7);
    size_t nBefore = Docs().CommandCount();
    std::unique_ptr<PathRequest> p = Attributes(GET_ATTRIBUTES, 0);
    EXPECT_EQ(p->ir.ir_error, 0);
    EXPECT_EQ(p->ir.ir_pos, 10u);
    EXPECT_EQ(p->ir.ir_attr, DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_GETINFO});
    EXPECT_EQ(std::u16string(LastCommand().Info.wszPath), u"A.TXT");

    // The real file's search failing is the query's failure.
    M().ClearConsole();
    M().Ifs().FailRing0(R0_FINDFIRSTFILE, ERROR_READ_FAULT);
    p = Attributes(GET_ATTRIBUTES);
    EXPECT_EQ(p->ir.ir_error, ERROR_NOT_READY);
    EXPECT_EQ(p->ir.ir_attr, POISON);
    EXPECT_NE(Console().find(Report("0") + Report("0") +
                             "Failed to obtain the file info from Quillbox.\n\n\r"),
              std::string::npos)
        << Console();
    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    ExpectAllGiven();
}

// A search keeps its pattern where an open file keeps its path, but it is no open file: a query
// for the file must be answered from the file's real file (with the size the program wrote, which
// the client has not heard of yet) whether the search on the file's own name was opened before the
// file or after it. The handles' order in the table varies with their addresses, so each case
// runs a few times.
TEST_F(FileInfoTest, SearchOnTheNameOfAnOpenFileIsNoOpenFile)
{
    AnswerInfo(0, false, 0x20, 7);
    Docs().SetAnswer(FSCMD_FIND, 0,
                     [](FSCOMMAND& block)
                     {
                         std::memcpy(block.Find.Entries[0].wszLongName, u"A.TXT", 12);
                         block.Find.Entries[0].dwSizeLow = 7;
                         block.Find.dwEntryCount = 1;
                         block.Find.dwStateHandle = 61;
                     });
    TestPath pattern = TestPath::Parse(u"C:\\DOCS\\A.TXT");
    WIN32_FIND_DATAW found;
    for (bool bSearchFirst : {true, false})
        for (int nRound = 0; nRound < 6; nRound++)
        {
            SCOPED_TRACE(std::string(bSearchFirst ? "search opened first" : "file opened first") +
                         ", round " + std::to_string(nRound));
            WriteReal("A.DAT", "");
            ioreq search = Request(pattern.Get());
            search.ir_attr = 0x16;
            search.ir_data = &found;
            if (bSearchFirst)
            {
                ASSERT_EQ(Submit(IFSFN_FINDOPEN, 3, search), 0);
            }
            DWORD dwFile = OpenExisting();
            ASSERT_EQ(Write(dwFile, 0, "written by the program").ir_error, 0);
            if (!bSearchFirst)
            {
                ASSERT_EQ(Submit(IFSFN_FINDOPEN, 3, search), 0);
            }
            ASSERT_TRUE(Registered(search.ir_fh));

            size_t nBefore = Docs().CommandCount();
            std::unique_ptr<PathRequest> p = Attributes(GET_ATTRIBUTES, 0);
            EXPECT_EQ(p->ir.ir_error, 0);
            EXPECT_EQ(p->ir.ir_pos, 22u) << "the size the program wrote";
            // The client is asked for the item's attributes only.
            EXPECT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_GETINFO});

            ioreq closeSearch = OnHandle(search.ir_fh);
            EXPECT_EQ(Submit(IFSFN_FINDCLOSE, 3, closeSearch), 0);
            EXPECT_EQ(Close(dwFile).ir_error, 0);
        }
    ExpectAllGiven();
}

TEST_F(FileInfoTest, MissingItemAndRefusedSet)
{
    // Missing for a reason of the client's own: the query's own error, path not found.
    AnswerInfo(0x4001, false, 0x21, 1234);
    M().ClearConsole();
    std::unique_ptr<PathRequest> p = Attributes(GET_ATTRIBUTES);
    EXPECT_EQ(p->ir.ir_error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(p->ir.ir_attr, POISON);
    EXPECT_EQ(p->ir.ir_pos, POISON);
    EXPECT_NE(Console().find(Report("0") + "Failed to determine the file attributes.\n\n\r"),
              std::string::npos);

    // A set on a missing item sends nothing more.
    size_t nBefore = Docs().CommandCount();
    p = Attributes(SET_ATTRIBUTES, 0x01, 0);
    EXPECT_EQ(p->ir.ir_error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_GETINFO});

    AnswerInfo(0, false, 0x21, 1234);
    Docs().SetAnswer(FSCMD_SETINFO, 5);
    p = Attributes(SET_ATTRIBUTES, 0x01, 0);
    EXPECT_EQ(p->ir.ir_error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(p->ir.ir_attr, 0x01u);
    ExpectAllGiven();
}

TEST_F(FileInfoTest, SetSendsTheClientsRecordWithAttributesAndSizeReplaced)
{
    Times times;
    times.creation[0] = 11;
    times.creation[1] = 12;
    times.access[0] = 21;
    times.write[1] = 32;
    AnswerInfo(0, false, 0x21, 1234, times);
    Docs().SetAnswer(FSCMD_SETINFO, 0);
    size_t nBefore = Docs().CommandCount();
    std::unique_ptr<PathRequest> p = Attributes(SET_ATTRIBUTES, 0x03 | FILE_FLAG_IS_LFN, 99);
    EXPECT_EQ(p->ir.ir_error, 0);
    EXPECT_EQ(p->ir.ir_attr, 0x03u | FILE_FLAG_IS_LFN);
    EXPECT_EQ(p->ir.ir_pos, 99u);
    ASSERT_EQ(CommandsSince(nBefore), (std::vector<DWORD>{FSCMD_GETINFO, FSCMD_SETINFO}));

    FSCOMMAND set = LastCommand();
    // What the client answered: its fields in a block the driver had zero-filled.
    FSINFO answered;
    std::memset(&answered, 0, sizeof(answered));
    answered.dwAttributes = 0x21;
    answered.dwSizeLow = 1234;
    std::memcpy(answered.ftCreationTime, times.creation, 8);
    std::memcpy(answered.ftLastAccessTime, times.access, 8);
    std::memcpy(answered.ftLastWriteTime, times.write, 8);
    std::memcpy(answered.wszLongName, u"A.TXT", 12);
    FSINFO expected = answered;
    expected.dwAttributes = 0x03 | FILE_FLAG_IS_LFN;
    expected.dwSizeLow = 99;
    expected.dwSizeHigh = 0;
    EXPECT_EQ(std::memcmp(&set.Info.Info, &expected, sizeof(FSINFO)), 0);
    EXPECT_EQ(set.Info.wSetFlags, 0);
    EXPECT_EQ(set.Info.wLongPath, 1);
    EXPECT_EQ(std::u16string(set.Info.wszPath), u"A.TXT");
    ExpectAllGiven();
}

TEST_F(FileInfoTest, NoAnswer)
{
    // The look-up cannot be sent from the client's own thread.
    std::unique_ptr<PathRequest> p = ForPath(u"C:\\DOCS\\A.TXT");
    p->ir.ir_attr = POISON;
    Docs().RunOnClientThread([&] { Submit(IFSFN_FILEATTRIB, 3, p->ir); });
    EXPECT_EQ(p->ir.ir_error, ERROR_NOT_READY);
    EXPECT_EQ(p->ir.ir_attr, POISON);
    EXPECT_NE(Console().find(Report("0") + "Failed to call Quillbox to get file info.\n\n\r" +
                             Report("0") + "Failed to obtain the file info from Quillbox.\n\n\r"),
              std::string::npos);

    // The record is answered, then the folder goes away while the set waits.
    Docs().SetAnswerer(
        [&](FSCOMMAND& block) -> DWORD
        {
            if (block.Header.dwCommand == FSCMD_GETINFO)
            {
                block.Info.Info.dwAttributes = 0x20;
                Docs().SetHoldAnswers(true);
            }
            return 0;
        });
    M().ClearConsole();
    size_t nBefore = Docs().CommandCount();
    std::unique_ptr<PathRequest> set = ForPath(u"C:\\DOCS\\A.TXT");
    set->ir.ir_flags = SET_ATTRIBUTES;
    set->ir.ir_attr = 0x01;
    std::thread sender(
        [&]
        {
            M().BindThread(m_pProgram);
            Submit(IFSFN_FILEATTRIB, 3, set->ir);
            M().UnbindThread();
        });
    ASSERT_TRUE(Docs().WaitForCommands(nBefore + 2));
    EXPECT_EQ(Docs().Stop(), 0u);
    sender.join();
    EXPECT_EQ(set->ir.ir_error, ERROR_NOT_READY);
    EXPECT_NE(Console().find(Report("0") + "Failed to call Quillbox to set file info.\n\n\r" +
                             Report("0") + "Failed to set the file info from Quillbox.\n\n\r"),
              std::string::npos)
        << Console();
    ExpectAllGiven();
}

TEST_F(FileInfoTest, RingZeroFindDataBecomesACompleteRecord)
{
    struct Case
    {
        DWORD dwAttributes;
        WORD wDirectory;
    };
    for (const Case& c : {Case{0x10, 1}, Case{0x30, 1}, Case{0x20, 0}, Case{0x00, 0}})
    {
        SCOPED_TRACE(c.dwAttributes);
        WIN32_FIND_DATA_R0 data;
        std::memset(&data, 0, sizeof(data));
        data.dwFileAttributes = c.dwAttributes;
        data.ftCreationTime[0] = 1;
        data.ftCreationTime[1] = 2;
        data.ftLastAccessTime[0] = 3;
        data.ftLastAccessTime[1] = 4;
        data.ftLastWriteTime[0] = 5;
        data.ftLastWriteTime[1] = 6;
        data.nFileSizeHigh = 7;
        data.nFileSizeLow = 8;
        std::strcpy(data.cFileName, "Long name \xe9.txt");
        // A short name that fills its field without a terminator is cut within the record.
        std::memcpy(data.cAlternateFileName, "LONGNA~1.TXTXX", 14);

        FSINFO info;
        std::memset(&info, 0xCC, sizeof(info));
        W32IO::ConvertRing0FindData(&info, &data);
        EXPECT_EQ(info.wIsDirectory, c.wDirectory);
        EXPECT_EQ(info.dwAttributes, c.dwAttributes);
        EXPECT_EQ(info.ftCreationTime[0], 1u);
        EXPECT_EQ(info.ftCreationTime[1], 2u);
        EXPECT_EQ(info.ftLastAccessTime[0], 3u);
        EXPECT_EQ(info.ftLastAccessTime[1], 4u);
        EXPECT_EQ(info.ftLastWriteTime[0], 5u);
        EXPECT_EQ(info.ftLastWriteTime[1], 6u);
        EXPECT_EQ(info.dwSizeHigh, 7u);
        EXPECT_EQ(info.dwSizeLow, 8u);
        EXPECT_EQ(std::u16string(info.wszLongName), u"Long name \u00e9.txt");
        EXPECT_EQ(std::u16string(info.wszShortName), u"LONGNA~1.TXTX");
        // Nothing of what the buffer held before stays behind.
        EXPECT_EQ(info.wUnused, 0);
        EXPECT_EQ(info.dwUnused, 0u);
        EXPECT_EQ(info.wszLongName[FSINFO_NAME_UNITS - 1], 0);
    }
}

} // namespace
