// Reads, writes, seeks and file times on served files: reads cut at the file's size, writes read
// back through the same handle, seeks from the end after writes, the origin the driver does not
// know, ring-0 errors and bad buffers, time queries answered by the client or by the real file,
// and a program on the machine doing all of it through the IFS manager.
#include "OpenFixture.h"

namespace
{

class ReadWriteTest : public ServedFileTest
{
protected:
    // A FILETIME some days after the start of 2020.
    static QWORD FileTimeOfDay(unsigned nDay)
    {
        return 0x01D5C03669C94000ull + (QWORD) nDay * 864000000000ull;
    }
    static void Split(QWORD qw, DWORD* pdw)
    {
        pdw[0] = (DWORD) qw;
        pdw[1] = (DWORD) (qw >> 32);
    }
};

TEST_F(ReadWriteTest, ReadsStopAtTheFilesSize)
{
    WriteReal("A.DAT", std::string(40, 'r'));
    // The client's record says 7 bytes; the real file has 40, and reads go by the real file.
    DWORD dwHandle = OpenExisting();
    struct Case
    {
        DWORD dwPos, dwCount;
        DWORD dwTransferred, dwPosAfter;
    };
    const Case cases[] = {
        {0, 100, 40, 40}, {10, 10, 10, 20}, {35, 10, 5, 40},
        {40, 5, 0, 40},   {50, 5, 0, 50},   {0, 0, 0, 0},
    };
    size_t nCommands = Docs().CommandCount();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.dwPos * 1000 + c.dwCount);
        std::string data;
        ioreq ir = Read(dwHandle, c.dwPos, c.dwCount, &data);
        EXPECT_EQ(ir.ir_error, 0);
        EXPECT_EQ(ir.ir_length, c.dwTransferred);
        EXPECT_EQ(ir.ir_pos, c.dwPosAfter);
        EXPECT_EQ(data, std::string(c.dwTransferred, 'r'));
    }
    // The data path never involves the client.
    EXPECT_EQ(Docs().CommandCount(), nCommands);
    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    ExpectAllGiven();
}

TEST_F(ReadWriteTest, WritesAreReadBackAndSeenFromTheEnd)
{
    std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\A.TXT", ACTION_CREATEALWAYS);
    ASSERT_EQ(p->ir.ir_error, 0);
    DWORD dwHandle = p->ir.ir_fh;
    std::string data;
    EXPECT_EQ(Read(dwHandle, 0, 10, &data).ir_length, 0u);

    ioreq ir = Write(dwHandle, 0, "hello");
    EXPECT_EQ(ir.ir_error, 0);
    EXPECT_EQ(ir.ir_length, 5u);
    EXPECT_EQ(ir.ir_pos, 5u);
    ir = Read(dwHandle, 0, 100, &data);
    EXPECT_EQ(ir.ir_length, 5u);
    EXPECT_EQ(data, "hello");

    struct SeekCase
    {
        BYTE bOrigin;
        DWORD dwOffset;
        SHORT nError;
        DWORD dwPos;
    };
    const SeekCase seeks[] = {
        {FILE_END, 0, 0, 5},
        {FILE_END, 0xFFFFFFFE, 0, 3}, // two back from the end
        {FILE_END, 7, 0, 12},
        {FILE_BEGIN, 9, 0, 9},
        // Before the start of the file: refused, the position left alone.
        {FILE_END, 0xFFFFFFF0, ERROR_NEGATIVE_SEEK, 0xFFFFFFF0},
    };
    for (const SeekCase& c : seeks)
    {
        SCOPED_TRACE(c.dwOffset);
        ir = Seek(dwHandle, c.bOrigin, c.dwOffset);
        EXPECT_EQ(ir.ir_error, c.nError);
        EXPECT_EQ(ir.ir_pos, c.dwPos);
    }

    // Writing past the end moves the end; a write of nothing sets it.
    EXPECT_EQ(Write(dwHandle, 3, "p me").ir_length, 4u);
    EXPECT_EQ(Seek(dwHandle, FILE_END, 0).ir_pos, 7u);
    EXPECT_EQ(ReadReal("A.DAT"), "help me");
    ir = Write(dwHandle, 4, "");
    EXPECT_EQ(ir.ir_error, 0);
    EXPECT_EQ(ir.ir_length, 0u);
    EXPECT_EQ(Seek(dwHandle, FILE_END, 0).ir_pos, 4u);
    EXPECT_EQ(ReadReal("A.DAT"), "help");
    Read(dwHandle, 0, 100, &data);
    EXPECT_EQ(data, "help");

    // A hundred bytes, and ten back from the end.
    Write(dwHandle, 0, std::string(100, 'x'));
    EXPECT_EQ(Seek(dwHandle, FILE_END, 0xFFFFFFF6).ir_pos, 90u);

    // The origin the driver does not know leaves the position and reports nothing to the caller.
    M().ClearConsole();
    ir = Seek(dwHandle, FILE_CURRENT, 33);
    EXPECT_EQ(ir.ir_error, 0);
    EXPECT_EQ(ir.ir_pos, 33u);
    EXPECT_NE(Console().find(Report("0") + "Invalid Seek position!\n\n\r"), std::string::npos);

    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    ExpectAllGiven();
}

TEST_F(ReadWriteTest, RingZeroErrorsAndBadBuffers)
{
    WriteReal("A.DAT", "0123456789");
    DWORD dwHandle = OpenExisting();

    M().Ifs().FailRing0(R0_READFILE, ERROR_READ_FAULT);
    std::string data;
    ioreq ir = Read(dwHandle, 2, 5, &data);
    EXPECT_EQ(ir.ir_error, ERROR_READ_FAULT);
    EXPECT_EQ(ir.ir_length, 0u);
    EXPECT_EQ(ir.ir_pos, 2u);

    M().Ifs().FailRing0(R0_WRITEFILE, ERROR_WRITE_FAULT);
    ir = Write(dwHandle, 2, "abc");
    EXPECT_EQ(ir.ir_error, ERROR_WRITE_FAULT);
    EXPECT_EQ(ir.ir_length, 0u);
    EXPECT_EQ(ReadReal("A.DAT"), "0123456789");

    // No buffer for a count: refused, nothing moved.
    for (int nFunction : {IFSFN_READ, IFSFN_WRITE})
    {
        SCOPED_TRACE(nFunction);
        ir = OnHandle(dwHandle, 0, 1);
        ir.ir_length = 5;
        ir.ir_data = nullptr;
        Submit(nFunction, 3, ir);
        EXPECT_EQ(ir.ir_error, ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ir.ir_length, 0u);
        EXPECT_EQ(ir.ir_pos, 1u);
    }
    EXPECT_EQ(ReadReal("A.DAT"), "0123456789");

    // A real file that went away cannot be reopened after a refused close.
    Docs().SetAnswer(FSCMD_CLOSE, 5);
    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    std::filesystem::remove(HostPath("REAL/A.DAT"));
    ir = Read(dwHandle, 0, 5, &data);
    EXPECT_NE(ir.ir_error, 0);
    EXPECT_EQ(ir.ir_length, 0u);
    Docs().SetAnswer(FSCMD_CLOSE, 0);
    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    ExpectAllGiven();
}

TEST_F(ReadWriteTest, TimesOfAnOpenFileComeFromItsRealFile)
{
    WriteReal("A.DAT", "0123456789");
    DWORD dwHandle = OpenExisting();

    WIN32_FIND_DATA_R0 real;
    RING0_FILEIO args = {};
    args.r0_func = R0_FINDFIRSTFILE;
    std::string realPath = "C:\\REAL\\A.DAT";
    args.r0_path = realPath.c_str();
    args.r0_buffer = &real;
    ASSERT_EQ(IFSMgr_Ring0_FileIO(&args), 0);
    RING0_FILEIO closeArgs = {};
    closeArgs.r0_func = R0_FINDCLOSEFILE;
    closeArgs.r0_handle = args.r0_handle;
    IFSMgr_Ring0_FileIO(&closeArgs);

    auto Dos = [](const DWORD* pdw)
    { return IFSMgr_Win32ToDosTime(((QWORD) pdw[1] << 32) | pdw[0]); };
    struct Case
    {
        BYTE bSubfunction;
        DWORD dwExpected;
    };
    const Case cases[] = {{GET_MODIFY_DATETIME, Dos(real.ftLastWriteTime)},
                          {GET_LAST_ACCESS_DATETIME, Dos(real.ftLastAccessTime)},
                          {GET_CREATION_DATETIME, Dos(real.ftCreationTime)}};
    size_t nBefore = Docs().CommandCount();
    for (const Case& c : cases)
    {
        SCOPED_TRACE((int) c.bSubfunction);
        ioreq ir = FileTimes(dwHandle, c.bSubfunction);
        EXPECT_EQ(ir.ir_error, 0);
        EXPECT_EQ(ir.ir_aux2, c.dwExpected);
    }
    EXPECT_EQ(Docs().CommandCount(), nBefore);
    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    ExpectAllGiven();
}

TEST_F(ReadWriteTest, TimesFromTheClientSetsAndBadSubfunctions)
{
    // A directory has no real file: its times are the client's.
    Times times;
    Split(FileTimeOfDay(1), times.creation);
    Split(FileTimeOfDay(2), times.access);
    Split(FileTimeOfDay(3), times.write);
    AnswerInfo(0, true, 0x10, 0, times);
    std::unique_ptr<PathRequest> p =
        Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING, ACCESS_READONLY, FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(p->ir.ir_error, 0);
    DWORD dwHandle = p->ir.ir_fh;

    struct Case
    {
        BYTE bSubfunction;
        unsigned nDay;
    };
    for (const Case& c : {Case{GET_CREATION_DATETIME, 1}, Case{GET_LAST_ACCESS_DATETIME, 2},
                          Case{GET_MODIFY_DATETIME, 3}})
    {
        SCOPED_TRACE((int) c.bSubfunction);
        size_t nBefore = Docs().CommandCount();
        ioreq ir = FileTimes(dwHandle, c.bSubfunction);
        EXPECT_EQ(ir.ir_error, 0);
        EXPECT_EQ(ir.ir_aux2, IFSMgr_Win32ToDosTime(FileTimeOfDay(c.nDay)));
        ASSERT_EQ(CommandsSince(nBefore), std::vector<DWORD>{FSCMD_GETINFO});
        EXPECT_EQ(std::u16string(LastCommand().Info.wszPath), u"A.TXT");
    }

    // Sets are accepted and change nothing; nothing is sent.
    size_t nBefore = Docs().CommandCount();
    for (BYTE bSubfunction : {SET_MODIFY_DATETIME, SET_LAST_ACCESS_DATETIME, SET_CREATION_DATETIME})
    {
        SCOPED_TRACE((int) bSubfunction);
        ioreq ir = FileTimes(dwHandle, bSubfunction);
        EXPECT_EQ(ir.ir_error, 0);
        EXPECT_EQ(ir.ir_aux2, POISON);
    }
    EXPECT_EQ(Docs().CommandCount(), nBefore);

    for (BYTE bSubfunction : {2, 3, 8, 255})
    {
        SCOPED_TRACE((int) bSubfunction);
        M().ClearConsole();
        ioreq ir = FileTimes(dwHandle, bSubfunction);
        EXPECT_EQ(ir.ir_error, ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ir.ir_aux2, POISON);
        EXPECT_NE(Console().find(Report("0") + "Invalid flags " + std::to_string(bSubfunction) +
                                 " passed to Quillbox file time.\n\n\r"),
                  std::string::npos);
    }
    EXPECT_EQ(Docs().CommandCount(), nBefore);

    // The client no longer knows the item; and no answer at all.
    AnswerInfo(2, true, 0x10, 0, times);
    ioreq ir = FileTimes(dwHandle, GET_MODIFY_DATETIME);
    EXPECT_EQ(ir.ir_error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(ir.ir_aux2, POISON);
    Docs().RunOnClientThread([&] { ir = FileTimes(dwHandle, GET_MODIFY_DATETIME); });
    EXPECT_EQ(ir.ir_error, ERROR_NOT_READY);
    EXPECT_EQ(ir.ir_aux2, POISON);

    EXPECT_EQ(Close(dwHandle).ir_error, 0);
    ExpectAllGiven();
}

// A program on the machine, through the IFS manager's own calls: create, write, seek, read,
// measure, truncate, close, open again, replace.
TEST_F(ReadWriteTest, ProgramOnTheMachine)
{
    machine::IfsManager& ifs = M().Ifs();
    const PCWSTR wszPath = u"C:\\DOCS\\NEW.TXT";
    AnswerInfo(2, false, 0, 0);
    AnswerOpen(0, u"C:\\REAL\\NEW.DAT", 9);
    Docs().SetAnswer(FSCMD_CLOSE, 0);

    WORD wSfn = 0;
    BYTE bTaken = 0;
    ASSERT_EQ(
        ifs.Open(wszPath, ACCESS_READWRITE | SHARE_DENYNONE, ACTION_OPENALWAYS, 0, &wSfn, &bTaken),
        0);
    EXPECT_EQ(bTaken, ACTION_CREATED);
    DWORD dwDone = 0;
    EXPECT_EQ(ifs.Write(wSfn, "hello world", 11, &dwDone), 0);
    EXPECT_EQ(dwDone, 11u);
    DWORD dwPos = 0;
    EXPECT_EQ(ifs.Seek(wSfn, -5, FILE_END, &dwPos), 0);
    EXPECT_EQ(dwPos, 6u);
    char buffer[32] = {};
    EXPECT_EQ(ifs.Read(wSfn, buffer, sizeof(buffer), &dwDone), 0);
    EXPECT_EQ(std::string(buffer, dwDone), "world");
    DWORD dwSize = 0;
    EXPECT_EQ(ifs.GetSize(wSfn, &dwSize), 0);
    EXPECT_EQ(dwSize, 11u);

    // While it is open, its size and times come from the real file, its attributes from the
    // client, which has had the item since the create.
    AnswerInfo(0, false, 0x22, 0);
    size_t nBefore = Docs().CommandCount();
    DWORD dwAttributes = 0;
    EXPECT_EQ(ifs.GetAttributes(wszPath, &dwAttributes, &dwSize), 0);
    EXPECT_EQ(dwSize, 11u);
    EXPECT_EQ(dwAttributes, 0x22u);
    EXPECT_EQ(Docs().CommandCount(), nBefore + 1);
    DWORD dwDosTime = 0;
    EXPECT_EQ(ifs.FileTimes(wSfn, GET_MODIFY_DATETIME, &dwDosTime), 0);
    EXPECT_NE(dwDosTime, 0u);
    EXPECT_EQ(Docs().CommandCount(), nBefore + 1);

    // Setting the end of the file.
    EXPECT_EQ(ifs.Seek(wSfn, 5, FILE_BEGIN, &dwPos), 0);
    EXPECT_EQ(ifs.Write(wSfn, "", 0, &dwDone), 0);
    EXPECT_EQ(ifs.GetSize(wSfn, &dwSize), 0);
    EXPECT_EQ(dwSize, 5u);
    EXPECT_EQ(ifs.Close(wSfn), 0);
    EXPECT_EQ(LastCommand().Header.dwCommand, (DWORD) FSCMD_CLOSE);
    EXPECT_EQ(LastCommand().Close.dwStateHandle, 9u);
    EXPECT_EQ(ReadReal("NEW.DAT"), "hello");

    // Known to the client now.
    AnswerInfo(0, false, 0x20, 5);
    ASSERT_EQ(ifs.Open(wszPath, ACCESS_READONLY | SHARE_DENYWRITE, ACTION_OPENEXISTING, 0, &wSfn,
                       &bTaken),
              0);
    EXPECT_EQ(bTaken, ACTION_OPENED);
    EXPECT_EQ(ifs.Read(wSfn, buffer, sizeof(buffer), &dwDone), 0);
    EXPECT_EQ(std::string(buffer, dwDone), "hello");
    EXPECT_EQ(ifs.Close(wSfn), 0);

    // Replaced: the write that follows is what the file holds.
    ASSERT_EQ(ifs.Open(wszPath, ACCESS_READWRITE, ACTION_REPLACEEXISTING, 0, &wSfn, &bTaken), 0);
    EXPECT_EQ(ifs.Write(wSfn, "bye", 3, &dwDone), 0);
    EXPECT_EQ(ifs.GetSize(wSfn, &dwSize), 0);
    EXPECT_EQ(dwSize, 3u);
    EXPECT_EQ(ifs.Close(wSfn), 0);
    EXPECT_EQ(ReadReal("NEW.DAT"), "bye");
    EXPECT_EQ(ifs.SftCount(), 0u);
    ExpectAllGiven();
}

} // namespace
