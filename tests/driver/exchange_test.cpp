// The command exchange with a real client thread: what the block presents to the client, the
// answer coming back, sequence numbers across folders, the state word, the trace lines, stray and
// early notifications, senders of two folders and of one folder at once, the refusal of a command
// from the thread that must answer it, and folders unregistered while a request holds them.
#include "InterceptFixture.h"

#include <chrono>

namespace
{

// The fields of an information query: the path out, the file information back.
class InfoFields : public CCommandFields
{
public:
    explicit InfoFields(const std::u16string& path) : m_path(path)
    {
        std::memset(&m_answer, 0xEE, sizeof(m_answer));
    }
    void WriteRequest(FSCOMMAND* pFSCommand) override
    {
        pFSCommand->Info.wLongPath = 1;
        std::memcpy(pFSCommand->Info.wszPath, m_path.c_str(), (m_path.size() + 1) * 2);
    }
    void ReadAnswer(const FSCOMMAND* pFSCommand) override
    {
        m_answer = pFSCommand->Info.Info;
        m_bRead = true;
    }
    std::u16string m_path;
    FSINFO m_answer;
    bool m_bRead = false;
};

const DWORD POISON_STATUS = 0xDEADBEEF;

class ExchangeTest : public DriverTest
{
protected:
    // A sender on a thread of a process of its own, running while the test goes on.
    struct Sender
    {
        std::thread thread;
        std::atomic<bool> bStarted{false};
        std::atomic<bool> bDone{false};
        BOOL bResult = FALSE;
        DWORD dwStatus = POISON_STATUS;
        std::unique_ptr<InfoFields> pFields;
    };
    std::unique_ptr<Sender> StartSender(CDriveInfo* pInfo, const std::u16string& path)
    {
        std::unique_ptr<Sender> pSender(new Sender);
        pSender->pFields.reset(new InfoFields(path));
        machine::Process* pProcess = M().CreateProcess("sender");
        Sender* p = pSender.get();
        p->thread = std::thread(
            [this, p, pInfo, pProcess]
            {
                M().BindThread(pProcess);
                p->bStarted = true;
                p->bResult = g_W32IO.SendCommand(pInfo, FSCMD_GETINFO, *p->pFields, &p->dwStatus);
                p->bDone = true;
                M().UnbindThread();
            });
        while (!p->bStarted)
            std::this_thread::yield();
        return pSender;
    }
    static bool AllZero(const FSCOMMAND& block, size_t from, size_t to)
    {
        for (size_t i = from; i < to; i++)
            if (block.abRaw[i] != 0)
                return false;
        return true;
    }
};

TEST_F(ExchangeTest, CommandReachesTheClientAndItsAnswerComesBack)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    ASSERT_NE(pDocs, nullptr);
    // Whatever the client left in its block must not show in the next command.
    std::memset(docs.Block(), 0xEE, FSCOMMAND_SIZE);

    DWORD dwStateSeen = 0;
    docs.SetAnswerer(
        [&](FSCOMMAND& block) -> DWORD
        {
            dwStateSeen = reinterpret_cast<CDriveInfo*>(block.Header.dwIdentity)->GetState();
            std::memset(&block.Info.Info, 0, sizeof(FSINFO));
            std::memcpy(block.Info.Info.wszLongName, u"A.TXT", 12);
            block.Info.Info.dwSizeLow = 1234;
            return 3;
        });
    M().ClearConsole();
    InfoFields fields(u"A.TXT");
    DWORD dwStatus = POISON_STATUS;
    ASSERT_TRUE(g_W32IO.SendCommand(pDocs, FSCMD_GETINFO, fields, &dwStatus));
    EXPECT_EQ(dwStatus, 3u);
    ASSERT_TRUE(fields.m_bRead);
    EXPECT_EQ(std::u16string(fields.m_answer.wszLongName), u"A.TXT");
    EXPECT_EQ(fields.m_answer.dwSizeLow, 1234u);
    EXPECT_EQ(dwStateSeen, 10u);
    EXPECT_EQ(pDocs->GetState(), 0u);

    ASSERT_EQ(docs.CommandCount(), 1u);
    FSCOMMAND sent = docs.Command(0);
    EXPECT_EQ(sent.Header.dwSequence, 1u);
    EXPECT_EQ(sent.Header.dwCommand, (DWORD) FSCMD_GETINFO);
    EXPECT_EQ(sent.Header.dwStatus, (DWORD) FSSTATUS_PENDING);
    EXPECT_EQ(sent.Header.dwIdentity, (DWORD) pDocs);
    EXPECT_EQ(sent.Info.wLongPath, 1);
    EXPECT_EQ(std::u16string(sent.Info.wszPath), u"A.TXT");
    EXPECT_TRUE(AllZero(sent, 20 + 12, FSCOMMAND_SIZE));

    std::string console = Console();
    std::string waiting = "Thread " + Hex(Self()) + ": Now waiting for a response from ring 3.\n\r";
    std::string returned =
        "Thread " + Hex(Self()) + ": Returned back from ring 3 not in critical section.\n\n\r";
    std::string signalled = "\nThread " + Hex(docs.ThreadHandle(), true);
    EXPECT_NE(console.find(waiting), std::string::npos) << console;
    EXPECT_NE(console.find(": Signalling ring 3 that it has a waiting command.\n\r"),
              std::string::npos)
        << console;
    // The signal runs at the sender's next event-processing point, its first yield after the
    // waiting line; never on the client's thread, which it is to wake.
    EXPECT_EQ(console.find(signalled), std::string::npos) << console;
    size_t nSignal = console.find("\nThread " + Hex(Self()) + ": Signalling");
    EXPECT_NE(nSignal, std::string::npos) << console;
    EXPECT_GT(nSignal, console.find(waiting));
    EXPECT_NE(console.find(returned), std::string::npos) << console;
    EXPECT_GT(console.find(returned), console.find(waiting));

    m_clients.clear();
    ExpectBaseline();
}

// The driver clears only what the last command and its answer may have left, yet the client
// must find every byte a command does not name at zero, whatever came before it. The client
// answers the first command by writing every byte its fields hold (as much as an answer of that
// command may write); the second command, whose own fields write nothing, must then present a
// block that is zero after its header.
TEST_F(ExchangeTest, EachCommandFindsWhatItDoesNotNameAtZero)
{
    const size_t HEADER = sizeof(FSCOMMAND_HEADER);
    // What the client does to its block between the two commands.
    enum SCRIBBLE
    {
        NOTHING,
        // every DWORD of it, header too, made a command code the driver knows
        ALL_OF_IT,
        // the rest filled, the header made an earlier command's of this folder (as a block
        // registered again, or restored from a copy, would hold)
        ALL_BUT_AN_EARLIER_HEADER,
    };
    struct CASE
    {
        DWORD dwFirst;
        size_t nFirstFields; // bytes after the header the first command's answer fills
        DWORD dwSecond;
        SCRIBBLE scribble;
    } cases[] = {
        // a full search batch, then the smallest command
        {FSCMD_FIND, sizeof(FSCMD_FIND_FIELDS), FSCMD_CLOSE, NOTHING},
        {FSCMD_OPENFILE, sizeof(FSCMD_OPEN_FIELDS), FSCMD_DELETE, NOTHING},
        {FSCMD_GETINFO, sizeof(FSCMD_INFO_FIELDS), FSCMD_CLOSE, NOTHING},
        {FSCMD_SETINFO, sizeof(FSCMD_INFO_FIELDS), FSCMD_REMOVEDIR, NOTHING},
        {FSCMD_RENAMEFILE, sizeof(FSCMD_RENAME_FIELDS), FSCMD_GETINFO, NOTHING},
        {FSCMD_RENAMEDIR, sizeof(FSCMD_RENAME_FIELDS), FSCMD_OPENDIR, NOTHING},
        // fields that end within a DWORD
        {FSCMD_DELETE, sizeof(FSCMD_DELETE_FIELDS), FSCMD_CLOSE, NOTHING},
        // a small command before a larger one
        {FSCMD_CLOSE, sizeof(FSCMD_CLOSE_FIELDS), FSCMD_OPENFILE, NOTHING},
        {FSCMD_FINDCLOSE, sizeof(FSCMD_FIND_FIELDS), FSCMD_GETINFO, NOTHING},
        // a code the driver does not know may have been answered anywhere in the block
        {0x99, FSCOMMAND_SIZE - HEADER, FSCMD_CLOSE, NOTHING},
        // a block that no longer holds the last command is cleared as a new one is
        {FSCMD_CLOSE, sizeof(FSCMD_CLOSE_FIELDS), FSCMD_CLOSE, ALL_OF_IT},
        {FSCMD_CLOSE, sizeof(FSCMD_CLOSE_FIELDS), FSCMD_CLOSE, ALL_BUT_AN_EARLIER_HEADER},
    };
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    ASSERT_NE(pDocs, nullptr);
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "first " << c.dwFirst << ", then " << c.dwSecond
                                        << ", scribble " << c.scribble);
        docs.SetAnswerer(
            [&](FSCOMMAND& block) -> DWORD
            {
                if (block.Header.dwCommand == c.dwFirst)
                    std::memset(block.abRaw + HEADER, 0xEE, c.nFirstFields);
                return 0;
            });
        size_t nBefore = docs.CommandCount();
        CCommandFields nothing;
        DWORD dwStatus = POISON_STATUS;
        ASSERT_TRUE(g_W32IO.SendCommand(pDocs, c.dwFirst, nothing, &dwStatus));
        FSCOMMAND_HEADER last = docs.Block()->Header;
        if (c.scribble == ALL_OF_IT)
            for (DWORD i = 0; i < FSCOMMAND_SIZE / sizeof(DWORD); i++)
                reinterpret_cast<DWORD*>(docs.Block())[i] = FSCMD_CLOSE;
        if (c.scribble == ALL_BUT_AN_EARLIER_HEADER)
        {
            std::memset(docs.Block(), 0xEE, FSCOMMAND_SIZE);
            docs.Block()->Header = last;
            docs.Block()->Header.dwSequence--;
        }
        ASSERT_TRUE(g_W32IO.SendCommand(pDocs, c.dwSecond, nothing, &dwStatus));
        EXPECT_EQ(dwStatus, 0u);

        ASSERT_EQ(docs.CommandCount(), nBefore + 2);
        FSCOMMAND first = docs.Command(nBefore);
        FSCOMMAND second = docs.Command(nBefore + 1);
        EXPECT_TRUE(AllZero(first, HEADER, FSCOMMAND_SIZE));
        EXPECT_EQ(second.Header.dwCommand, c.dwSecond);
        EXPECT_EQ(second.Header.dwSequence, last.dwSequence + 1);
        EXPECT_EQ(second.Header.dwStatus, (DWORD) FSSTATUS_PENDING);
        EXPECT_EQ(second.Header.dwIdentity, (DWORD) pDocs);
        EXPECT_TRUE(AllZero(second, HEADER, FSCOMMAND_SIZE));
    }
}

TEST_F(ExchangeTest, ClosingLineSaysWhetherTheSenderHoldsTheCriticalSection)
{
    StartClient(u"C:\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    for (bool bClaim : {true, false})
    {
        SCOPED_TRACE(bClaim);
        M().ClearConsole();
        if (bClaim)
            M().ClaimCriticalSection();
        InfoFields fields(u"A.TXT");
        DWORD dwStatus = POISON_STATUS;
        EXPECT_TRUE(g_W32IO.SendCommand(pDocs, FSCMD_GETINFO, fields, &dwStatus));
        if (bClaim)
            M().ReleaseCriticalSection();
        EXPECT_TRUE(ConsoleHas(std::string(": Returned back from ring 3 ") +
                               (bClaim ? "in" : "not in") + " critical section.\n\n\r"));
    }
}

TEST_F(ExchangeTest, SequenceNumbersAreSharedByAllFolders)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    ScriptedClient& pics = StartClient(u"C:\\PICS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    CDriveInfo* pPics = Record(u"C:\\PICS");
    for (CDriveInfo* pInfo : {pDocs, pPics, pDocs, pPics, pPics})
    {
        InfoFields fields(u"X");
        DWORD dwStatus = POISON_STATUS;
        ASSERT_TRUE(g_W32IO.SendCommand(pInfo, FSCMD_GETINFO, fields, &dwStatus));
        EXPECT_EQ(dwStatus, 0u);
    }
    ASSERT_EQ(docs.CommandCount(), 2u);
    ASSERT_EQ(pics.CommandCount(), 3u);
    EXPECT_EQ(docs.Command(0).Header.dwSequence, 1u);
    EXPECT_EQ(pics.Command(0).Header.dwSequence, 2u);
    EXPECT_EQ(docs.Command(1).Header.dwSequence, 3u);
    EXPECT_EQ(pics.Command(1).Header.dwSequence, 4u);
    EXPECT_EQ(pics.Command(2).Header.dwSequence, 5u);
    // The identity at 12 is the address of the folder's own record.
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(docs.Command(i).Header.dwIdentity, (DWORD) pDocs);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(pics.Command(i).Header.dwIdentity, (DWORD) pPics);
    EXPECT_EQ(docs.RecordIdentity(), (DWORD) pDocs);
}

TEST_F(ExchangeTest, StrayAndEarlyNotifications)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");

    // Nothing outstanding: the state stays 0 and nothing else happens.
    EXPECT_EQ(docs.SendNotify(FSNOTIFY_ANSWERED, (DWORD) pDocs), 0u);
    EXPECT_EQ(pDocs->GetState(), 0u);
    EXPECT_EQ(docs.CommandCount(), 0u);

    // While a command is outstanding a notification ends the wait, answered or not: the sender
    // reads what the block holds.
    docs.SetHoldAnswers(true);
    std::unique_ptr<Sender> pSender = StartSender(pDocs, u"A.TXT");
    ASSERT_TRUE(docs.WaitForCommands(1));
    EXPECT_FALSE(pSender->bDone);
    EXPECT_EQ(pDocs->GetState(), 10u);
    EXPECT_EQ(docs.SendNotify(FSNOTIFY_ANSWERED, (DWORD) pDocs), 0u);
    pSender->thread.join();
    EXPECT_TRUE(pSender->bResult);
    EXPECT_EQ(pSender->dwStatus, (DWORD) FSSTATUS_PENDING);
    EXPECT_EQ(pDocs->GetState(), 0u);

    // The late answer of that command ends no later wait.
    docs.ReleaseHeld();
    docs.SetHoldAnswers(true);
    pSender = StartSender(pDocs, u"B.TXT");
    ASSERT_TRUE(docs.WaitForCommands(2));
    EXPECT_FALSE(pSender->bDone);
    docs.SetAnswer(FSCMD_GETINFO, 7);
    docs.ReleaseHeld();
    pSender->thread.join();
    EXPECT_TRUE(pSender->bResult);
    EXPECT_EQ(pSender->dwStatus, 7u);
}

TEST_F(ExchangeTest, SendersOfTwoFoldersAreEachWokenByTheirOwnClient)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    ScriptedClient& pics = StartClient(u"C:\\PICS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    CDriveInfo* pPics = Record(u"C:\\PICS");
    docs.SetHoldAnswers(true);
    pics.SetHoldAnswers(true);
    docs.SetAnswer(FSCMD_GETINFO, 11);
    pics.SetAnswer(FSCMD_GETINFO, 22);

    std::unique_ptr<Sender> pToDocs = StartSender(pDocs, u"D.TXT");
    std::unique_ptr<Sender> pToPics = StartSender(pPics, u"P.TXT");
    // Both commands are with their clients at once.
    ASSERT_TRUE(docs.WaitForCommands(1));
    ASSERT_TRUE(pics.WaitForCommands(1));

    pics.ReleaseHeld();
    pToPics->thread.join();
    EXPECT_TRUE(pToPics->bResult);
    EXPECT_EQ(pToPics->dwStatus, 22u);
    EXPECT_FALSE(pToDocs->bDone) << "woken by the other folder's client";
    EXPECT_EQ(pDocs->GetState(), 10u);

    docs.ReleaseHeld();
    pToDocs->thread.join();
    EXPECT_TRUE(pToDocs->bResult);
    EXPECT_EQ(pToDocs->dwStatus, 11u);

    // Each client was signalled once, for its own command.
    ASSERT_EQ(docs.CommandCount(), 1u);
    ASSERT_EQ(pics.CommandCount(), 1u);
    EXPECT_EQ(std::u16string(docs.Command(0).Info.wszPath), u"D.TXT");
    EXPECT_EQ(std::u16string(pics.Command(0).Info.wszPath), u"P.TXT");
}

TEST_F(ExchangeTest, OneFoldersSendersTakeTurnsInItsBlock)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");

    // While one command is held, a second sender of the same folder does not touch the block.
    docs.SetHoldAnswers(true);
    std::unique_ptr<Sender> pFirst = StartSender(pDocs, u"FIRST");
    ASSERT_TRUE(docs.WaitForCommands(1));
    std::unique_ptr<Sender> pSecond = StartSender(pDocs, u"SECOND");
    for (int i = 0; i < 200; i++)
        std::this_thread::yield();
    EXPECT_EQ(docs.CommandCount(), 1u);
    FSCOMMAND held = docs.Command(0);
    EXPECT_EQ(std::memcmp(docs.Block(), &held, sizeof(FSCOMMAND)), 0);
    docs.ReleaseHeld();
    pFirst->thread.join();
    pSecond->thread.join();
    EXPECT_EQ(docs.CommandCount(), 2u);

    // Many at once: each sender reads the answer to its own command.
    docs.SetAnswerer(
        [](FSCOMMAND& block) -> DWORD
        {
            std::u16string path(block.Info.wszPath);
            std::memset(&block.Info.Info, 0, sizeof(FSINFO));
            std::memcpy(block.Info.Info.wszLongName, path.c_str(), (path.size() + 1) * 2);
            return 100 + (DWORD) (path[1] - u'A');
        });
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < 8; i++)
        senders.push_back(StartSender(pDocs, std::u16string(u"S") + (char16_t) (u'A' + i)));
    for (int i = 0; i < 8; i++)
    {
        senders[i]->thread.join();
        EXPECT_TRUE(senders[i]->bResult);
        EXPECT_EQ(senders[i]->dwStatus, 100u + i);
        EXPECT_EQ(std::u16string(senders[i]->pFields->m_answer.wszLongName),
                  senders[i]->pFields->m_path);
    }
    EXPECT_EQ(docs.CommandCount(), 10u);
}

TEST_F(ExchangeTest, TheRegisteringThreadIsRefusedAtOnce)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    std::memset(docs.Block(), 0xEE, FSCOMMAND_SIZE);
    std::vector<BYTE> before(FSCOMMAND_SIZE, 0xEE);
    M().ClearConsole();

    BOOL bResult = TRUE;
    DWORD dwStatus = POISON_STATUS;
    InfoFields fields(u"A.TXT");
    docs.RunOnClientThread(
        [&] { bResult = g_W32IO.SendCommand(pDocs, FSCMD_GETINFO, fields, &dwStatus); });
    EXPECT_FALSE(bResult);
    EXPECT_EQ(dwStatus, POISON_STATUS);
    EXPECT_FALSE(fields.m_bRead);
    EXPECT_EQ(docs.CommandCount(), 0u);
    EXPECT_EQ(std::memcmp(docs.Block(), before.data(), FSCOMMAND_SIZE), 0);
    EXPECT_EQ(pDocs->GetState(), 0u);
    EXPECT_EQ(Console(), "Thread " + Hex(docs.ThreadHandle()) +
                             ": A command for C:\\DOCS from the thread that answers it was "
                             "refused.\n\n\r");

    // Any other thread of the client's process is served as usual.
    std::unique_ptr<Sender> pOther = StartSender(pDocs, u"A.TXT");
    pOther->thread.join();
    EXPECT_TRUE(pOther->bResult);
}

TEST_F(ExchangeTest, BadArgumentsAreRefusedWithoutSending)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    InfoFields fields(u"A.TXT");
    DWORD dwStatus = POISON_STATUS;
    M().ClearConsole();
    EXPECT_FALSE(g_W32IO.SendCommand(nullptr, FSCMD_GETINFO, fields, &dwStatus));
    EXPECT_FALSE(g_W32IO.SendCommand(pDocs, FSCMD_GETINFO, fields, nullptr));
    EXPECT_EQ(dwStatus, POISON_STATUS);
    EXPECT_EQ(docs.CommandCount(), 0u);
    EXPECT_EQ(Console(), Report("pInfo") + Report("pdwStatus"));
}

TEST_F(ExchangeTest, UnregisteringWhileARequestHoldsTheRecord)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    // A second folder keeps the hook in place throughout.
    StartClient(u"C:\\PICS");

    // A resolved request keeps the record alive and usable after UnInit took it out.
    {
        TestPath path = TestPath::Parse(u"C:\\DOCS\\A.TXT");
        ioreq ir = Request(path.Get());
        CFSRequest request(3, IFS_RESFLAG_LOCAL, IFSFN_OPEN, &ir);
        ASSERT_TRUE(g_W32IO.ResolveRequest(&request));
        size_t nLocked = M().LockedRanges().size();
        ASSERT_EQ(docs.Stop(), 0u);
        EXPECT_EQ(Record(u"C:\\DOCS"), nullptr);
        EXPECT_EQ(request.GetMonitoredInfo()->GetMonitorPath().Compare(u"C:\\DOCS"), 0);
        EXPECT_EQ(M().LockedRanges().size(), nLocked) << "the block went with the record";

        // A command for it is refused without signalling anyone.
        InfoFields fields(u"A.TXT");
        DWORD dwStatus = POISON_STATUS;
        EXPECT_FALSE(
            g_W32IO.SendCommand(request.GetMonitoredInfo(), FSCMD_GETINFO, fields, &dwStatus));
        EXPECT_EQ(dwStatus, POISON_STATUS);
        EXPECT_EQ(docs.CommandCount(), 0u);
    }
    // The request's end was the record's end.
    m_clients.erase(m_clients.begin());
    m_clients.clear();
    ExpectBaseline();
}

TEST_F(ExchangeTest, UnregisteringWhileACommandWaitsEndsTheWait)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    StartClient(u"C:\\PICS");
    CDriveInfo* pDocs = Record(u"C:\\DOCS");
    // The sender's own reference, as a request context would hold it.
    pDocs->AddRef();
    docs.SetHoldAnswers(true);
    std::unique_ptr<Sender> pSender = StartSender(pDocs, u"A.TXT");
    ASSERT_TRUE(docs.WaitForCommands(1));
    M().ClearConsole();

    // Its Notify could no longer find the record: without an end the sender would wait forever.
    ASSERT_EQ(docs.Stop(), 0u);
    pSender->thread.join();
    EXPECT_FALSE(pSender->bResult);
    EXPECT_EQ(pSender->dwStatus, POISON_STATUS);
    EXPECT_FALSE(pSender->pFields->m_bRead);
    EXPECT_TRUE(ConsoleHas(": The file path C:\\DOCS was removed while its command waited.\n\n\r"));
    pDocs->Release();

    // The command's fields come from the kit's heap too.
    pSender.reset();
    m_clients.clear();
    ExpectBaseline();
}

} // namespace
