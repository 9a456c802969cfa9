// Handles used by many threads at once: sixteen program threads open, read and close one served
// file and its neighbours, so that every open of a name may find another thread's handle of it
// while that thread closes it. Every open must succeed with the right data, and nothing may be
// left behind. (Run under the sanitizers, a handle used after its destruction aborts the test.)
#include "OpenFixture.h"

#include <atomic>
#include <string>
#include <thread>

namespace
{

class HandleConcurrencyTest : public ServedFileTest
{
};

TEST_F(HandleConcurrencyTest, SixteenThreadsOpenReadAndCloseOneFileAndItsNeighbours)
{
    const int kThreads = 16, kRounds = 40;
    // Most threads share A.TXT; the others keep its neighbours B.TXT and C.TXT busy beside it.
    const char* const apszNames[] = {"A", "B", "C"};
    for (const char* pszName : apszNames)
        WriteReal(std::string(pszName) + ".DAT", std::string(pszName) + "-contents");

    // The client knows each item as a file of 10 bytes whose real file is REAL\<name>.DAT.
    Docs().SetKeepLog(false);
    Docs().SetAnswerer(
        [](FSCOMMAND& block) -> DWORD
        {
            switch (block.Header.dwCommand)
            {
            case FSCMD_GETINFO:
                block.Info.Info.wIsDirectory = 0;
                block.Info.Info.dwAttributes = FILE_ATTRIBUTE_ARCHIVE;
                block.Info.Info.dwSizeLow = 10;
                return FSSTATUS_SUCCESS;
            case FSCMD_OPENFILE:
            {
                std::u16string real =
                    u"C:\\REAL\\" + std::u16string(1, block.Open.wszPath[0]) + u".DAT";
                std::memcpy(block.Open.wszRealPath, real.c_str(), (real.size() + 1) * 2);
                block.Open.dwStateHandle = block.Header.dwSequence;
                return FSSTATUS_SUCCESS;
            }
            default:
                return FSSTATUS_SUCCESS;
            }
        });

    std::atomic<int> nFailures{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(
            [&, t]
            {
                M().BindThread(m_pProgram);
                std::string name = apszNames[t % 4 == 3 ? 1 + (t / 4) % 2 : 0];
                std::u16string path =
                    u"C:\\DOCS\\" + std::u16string(name.begin(), name.end()) + u".TXT";
                for (int round = 0; round < kRounds; round++)
                {
                    std::unique_ptr<PathRequest> p = Open(path, ACTION_OPENEXISTING);
                    if (p->ir.ir_error != 0)
                    {
                        failures[t] = "open failed with " + std::to_string(p->ir.ir_error);
                        nFailures++;
                        continue;
                    }
                    std::string data;
                    ioreq read = Read(p->ir.ir_fh, 0, 32, &data);
                    if (read.ir_error != 0 || data != name + "-contents")
                    {
                        failures[t] = "read " + std::to_string(read.ir_error) + " '" + data + "'";
                        nFailures++;
                    }
                    ioreq close = Close(p->ir.ir_fh);
                    if (close.ir_error != 0)
                    {
                        failures[t] = "close failed with " + std::to_string(close.ir_error);
                        nFailures++;
                    }
                }
                M().UnbindThread();
            });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(nFailures.load(), 0);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_TRUE(g_W32IO.m_FileHandles.IsEmpty());
    ExpectAllGiven();
}

} // namespace
