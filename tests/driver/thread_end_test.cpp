// The end of a client: its registering thread ends without UnInit, its process ends, or it closes
// the device and then its thread ends, with one command in flight and two more waiting for the
// folder. The driver hears of it from the machine (Destroy_Thread, sent to every loaded device):
// the folder is unregistered as by UnInit, the waiting commands end with error 21, the folder can
// be served again, and once the programs close what they had open everything is given back.
#include "InterceptFixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{

enum class END
{
    THREAD,               // the registering thread dies
    PROCESS,              // the client's process ends
    DEVICE_CLOSED_THREAD, // the device is closed first (that alone ends nothing), then the thread
};

class ThreadEndTest : public DriverTest
{
protected:
    // A client of C:\DOCS that knows every item as a file of 7 bytes, whose real file is
    // C:\REAL\A.DAT.
    ScriptedClient& ServeDocs()
    {
        ScriptedClient& docs = StartClient(u"C:\\DOCS");
        docs.SetAnswer(FSCMD_GETINFO, 0, [](FSCOMMAND& block) { block.Info.Info.dwSizeLow = 7; });
        docs.SetAnswer(FSCMD_OPENFILE, 0,
                       [](FSCOMMAND& block)
                       {
                           std::memcpy(block.Open.wszRealPath, u"C:\\REAL\\A.DAT", 28);
                           block.Open.dwStateHandle = 5;
                       });
        return docs;
    }
    // An attribute query from a thread of the program.
    std::thread Query(ioreq& ir, TestPath& path)
    {
        ir = Request(path.Get());
        ir.ir_flags = GET_ATTRIBUTES;
        return std::thread(
            [&]
            {
                M().BindThread(m_pProgram);
                Submit(IFSFN_FILEATTRIB, 3, ir);
                M().UnbindThread();
                m_nAnswered++;
            });
    }
    // The senders end within a generous bound, or the test ends the program: a sender that waits
    // for good would otherwise hang the run (the very fault under test).
    void JoinWithin(std::vector<std::thread>& senders, int nExpected)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_nAnswered.load() < nExpected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m_nAnswered.load() < nExpected)
        {
            ADD_FAILURE() << "commands waiting for the ended client never ended";
            std::fflush(nullptr);
            std::abort();
        }
        for (std::thread& sender : senders)
            sender.join();
    }

    std::atomic<int> m_nAnswered{0};
};

TEST_F(ThreadEndTest, FolderOfAnEndedClientIsUnregisteredAndItsCommandsEnd)
{
    std::filesystem::create_directories(HostPath("REAL"));
    std::ofstream(HostPath("REAL/A.DAT")) << "0123456";
    unsigned nMutexes = M().LiveMutexes();
    for (END end : {END::THREAD, END::PROCESS, END::DEVICE_CLOSED_THREAD})
    {
        SCOPED_TRACE(end == END::THREAD    ? "the thread ends"
                     : end == END::PROCESS ? "the process ends"
                                           : "the device is closed, then the thread ends");
        ScriptedClient& docs = ServeDocs();
        CDriveInfo* pRecord = Record(u"C:\\DOCS");
        ASSERT_NE(pRecord, nullptr);
        MUTEXHANDLE hMutex = pRecord->GetMutex();
        THREADHANDLE hClient = docs.ThreadHandle();

        // A program holds a file of the folder open across the client's end.
        TestPath path = TestPath::Parse(u"C:\\DOCS\\A.TXT");
        ioreq open = Request(path.Get());
        open.ir_options = ACTION_OPENEXISTING;
        open.ir_flags = ACCESS_READWRITE | SHARE_DENYNONE;
        ASSERT_EQ(Submit(IFSFN_OPEN, 3, open), 0);

        // One command in flight, held by the client, and two senders waiting for the block.
        docs.SetHoldAnswers(true);
        size_t nCommands = docs.CommandCount();
        // Of another item than the open one, which its real file would answer.
        TestPath other = TestPath::Parse(u"C:\\DOCS\\B.TXT");
        ioreq queries[3];
        int nAnsweredBefore = m_nAnswered.load();
        std::vector<std::thread> senders;
        senders.push_back(Query(queries[0], other));
        ASSERT_TRUE(docs.WaitForCommands(nCommands + 1));
        senders.push_back(Query(queries[1], other));
        senders.push_back(Query(queries[2], other));
        while (M().MutexWaiters(hMutex) < 2)
            std::this_thread::yield();

        M().ClearConsole();
        BelowHook::Calls().clear();
        if (end == END::DEVICE_CLOSED_THREAD)
        {
            docs.CloseDevice();
            EXPECT_NE(Record(u"C:\\DOCS"), nullptr) << "closing the device ended the folder";
        }
        if (end == END::PROCESS)
            M().EndProcess(docs.Process());
        docs.Vanish();
        M().FlushDeviceMessages();

        JoinWithin(senders, nAnsweredBefore + 3);
        for (const ioreq& ir : queries)
            EXPECT_EQ(ir.ir_error, ERROR_NOT_READY);
        EXPECT_FALSE(ReachedBelow(IFSFN_FILEATTRIB)) << "a waiting command went to the drive";
        EXPECT_EQ(docs.CommandCount(), nCommands + 1) << "a command reached the ended client";
        EXPECT_EQ(Record(u"C:\\DOCS"), nullptr);
        EXPECT_TRUE(ConsoleHas("Thread " + Hex(hClient) +
                               " ended: removing the monitored file path C:\\DOCS.\n"));

        // The folder can be served again, by a new client.
        ScriptedClient& again = ServeDocs();
        ioreq query;
        Query(query, other).join();
        EXPECT_EQ(query.ir_error, 0);
        EXPECT_EQ(query.ir_pos, 7u);
        EXPECT_EQ(again.Stop(), 0u);

        // The program's file of the old registration closes, and the hook goes with it.
        ioreq close = Request(nullptr, open.ir_fh);
        EXPECT_EQ(Submit(IFSFN_CLOSE, 3, close), 0);
        EXPECT_TRUE(g_W32IO.m_FileHandles.IsEmpty());
        EXPECT_FALSE(g_W32IO.IsHookInstalled());
        m_clients.clear();
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
        EXPECT_EQ(M().LiveMutexes(), nMutexes);
        ExpectBaseline();
    }
}

// Every thread that ends is announced, also those that registered nothing; the driver leaves
// other threads' folders alone.
TEST_F(ThreadEndTest, OtherThreadsEndingChangeNothing)
{
    ScriptedClient& docs = StartClient(u"C:\\DOCS");
    ScriptedClient& mail = StartClient(u"C:\\MAIL");
    OnOtherThread([] {});
    M().FlushDeviceMessages();
    EXPECT_NE(Record(u"C:\\DOCS"), nullptr);
    EXPECT_NE(Record(u"C:\\MAIL"), nullptr);
    mail.Vanish();
    M().FlushDeviceMessages();
    EXPECT_NE(Record(u"C:\\DOCS"), nullptr);
    EXPECT_EQ(Record(u"C:\\MAIL"), nullptr);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(docs.Stop(), 0u);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    m_clients.clear();
    ExpectBaseline();
}

} // namespace
