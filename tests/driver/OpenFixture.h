// What the tests of the served file operations share: a client serving C:\DOCS with answers
// built from a few facts (an item's kind, size and times; the real file and state handle of an
// open), real files on drive C: outside the folder, and requests for opens, reads, writes, seeks,
// file times, attributes and closes sent through the hook chain. Not responsible for the machine,
// the driver or the client themselves (their fixtures are).
#pragma once
#include "InterceptFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

// The three times of an item as the client reports them, each a FILETIME low word first.
struct Times
{
    DWORD creation[2] = {0, 0};
    DWORD access[2] = {0, 0};
    DWORD write[2] = {0, 0};
};

class ServedFileTest : public DriverTest
{
protected:
    static constexpr DWORD STATE = 77; // the state handle the client gives every open file
    static constexpr DWORD POISON = 0xA5A5A5A5;

    void SetUp() override
    {
        DriverTest::SetUp();
        m_pDocs = &StartClient(u"C:\\DOCS");
        std::filesystem::create_directories(HostPath("REAL"));
        // Until a test says otherwise: every item is a file of 7 bytes, and opens get REAL\A.DAT.
        AnswerInfo(0, false, 0x20, 7);
        AnswerOpen(0, u"C:\\REAL\\A.DAT");
    }

    ScriptedClient& Docs() { return *m_pDocs; }

    // ---- the client's answers

    void AnswerInfo(DWORD dwStatus, bool bDirectory, DWORD dwAttributes, DWORD dwSize,
                    Times times = Times())
    {
        Docs().SetAnswer(FSCMD_GETINFO, dwStatus,
                         [=](FSCOMMAND& block)
                         {
                             FSINFO& info = block.Info.Info;
                             info.wIsDirectory = bDirectory ? 1 : 0;
                             info.dwAttributes = dwAttributes;
                             info.dwSizeLow = dwSize;
                             info.dwSizeHigh = 0;
                             std::memcpy(info.ftCreationTime, times.creation, 8);
                             std::memcpy(info.ftLastAccessTime, times.access, 8);
                             std::memcpy(info.ftLastWriteTime, times.write, 8);
                             std::memcpy(info.wszLongName, u"A.TXT", 12);
                         });
    }
    void AnswerOpen(DWORD dwStatus, const std::u16string& realPath, DWORD dwState = STATE)
    {
        auto writer = [=](FSCOMMAND& block)
        {
            std::memcpy(block.Open.wszRealPath, realPath.c_str(), (realPath.size() + 1) * 2);
            block.Open.dwStateHandle = dwState;
        };
        Docs().SetAnswer(FSCMD_OPENFILE, dwStatus, writer);
        // A directory open gets the same status; the driver reads nothing else of it.
        Docs().SetAnswer(FSCMD_OPENDIR, dwStatus);
    }

    // ---- real files, by their name under C:\REAL

    void WriteReal(const std::string& name, const std::string& content)
    {
        std::ofstream file(HostPath("REAL/" + name), std::ios::binary | std::ios::trunc);
        file << content;
    }
    bool RealExists(const std::string& name) const
    {
        return std::filesystem::exists(HostPath("REAL/" + name));
    }
    std::string ReadReal(const std::string& name) const
    {
        std::ifstream file(HostPath("REAL/" + name), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // ---- requests through the hook chain

    // A request on a path under drive C:, with the parsed path kept alive beside it.
    struct PathRequest
    {
        TestPath path;
        ioreq ir;
    };
    std::unique_ptr<PathRequest> ForPath(const std::u16string& fullPath)
    {
        std::unique_ptr<PathRequest> p(new PathRequest);
        p->path = TestPath::Parse(fullPath);
        p->ir = Request(p->path.Get());
        return p;
    }

    // An open as the IFS manager sends it; the request stays for the test to look at.
    std::unique_ptr<PathRequest> Open(const std::u16string& fullPath, BYTE bAction,
                                      BYTE bMode = ACCESS_READWRITE | SHARE_DENYNONE,
                                      DWORD dwAttributes = 0)
    {
        std::unique_ptr<PathRequest> p = ForPath(fullPath);
        p->ir.ir_options = bAction;
        p->ir.ir_flags = bMode;
        p->ir.ir_attr = dwAttributes;
        p->ir.ir_fh = 0;
        Submit(IFSFN_OPEN, 3, p->ir);
        return p;
    }
    // Opens C:\DOCS\A.TXT as an existing file; the handle.
    DWORD OpenExisting()
    {
        std::unique_ptr<PathRequest> p = Open(u"C:\\DOCS\\A.TXT", ACTION_OPENEXISTING);
        EXPECT_EQ(p->ir.ir_error, 0);
        return p->ir.ir_fh;
    }

    ioreq OnHandle(DWORD dwHandle, BYTE bFlags = 0, DWORD dwPos = 0)
    {
        ioreq ir = Request(nullptr, dwHandle);
        ir.ir_flags = bFlags;
        ir.ir_pos = dwPos;
        ir.ir_aux2 = POISON;
        return ir;
    }
    // Reads up to dwCount bytes at dwPos; the request as it came back, the bytes in *pData.
    ioreq Read(DWORD dwHandle, DWORD dwPos, DWORD dwCount, std::string* pData)
    {
        std::vector<char> buffer(dwCount + 1, '#');
        ioreq ir = OnHandle(dwHandle, 0, dwPos);
        ir.ir_length = dwCount;
        ir.ir_data = buffer.data();
        Submit(IFSFN_READ, 3, ir);
        if (pData)
            pData->assign(buffer.data(), ir.ir_error == 0 ? ir.ir_length : 0);
        return ir;
    }
    ioreq Write(DWORD dwHandle, DWORD dwPos, const std::string& data)
    {
        ioreq ir = OnHandle(dwHandle, 0, dwPos);
        ir.ir_length = (DWORD) data.size();
        ir.ir_data = (PVOID) data.data();
        Submit(IFSFN_WRITE, 3, ir);
        return ir;
    }
    ioreq Seek(DWORD dwHandle, BYTE bOrigin, DWORD dwOffset)
    {
        ioreq ir = OnHandle(dwHandle, bOrigin, dwOffset);
        Submit(IFSFN_SEEK, 3, ir);
        return ir;
    }
    ioreq FileTimes(DWORD dwHandle, BYTE bSubfunction)
    {
        ioreq ir = OnHandle(dwHandle, bSubfunction);
        Submit(IFSFN_FILETIMES, 3, ir);
        return ir;
    }
    ioreq Close(DWORD dwHandle)
    {
        ioreq ir = OnHandle(dwHandle);
        Submit(IFSFN_CLOSE, 3, ir);
        return ir;
    }

    bool Registered(DWORD dwHandle) { return g_W32IO.m_FileHandles.Holds(dwHandle); }
    // The handle the table holds under that value, without a reference of the test's own (the
    // table's keeps it alive while it is held).
    CFileHandle* Handle(DWORD dwHandle)
    {
        CFileHandle* pHandle = g_W32IO.m_FileHandles.Lookup(dwHandle);
        if (pHandle)
            pHandle->Release();
        return pHandle;
    }

    // Every command the client has seen since n, by code.
    std::vector<DWORD> CommandsSince(size_t n)
    {
        std::vector<DWORD> codes;
        for (size_t i = n; i < Docs().CommandCount(); i++)
            codes.push_back(Docs().Command(i).Header.dwCommand);
        return codes;
    }
    FSCOMMAND LastCommand() { return Docs().Command(Docs().CommandCount() - 1); }

    // The folder given up and everything the driver held for it given back.
    void ExpectAllGiven()
    {
        m_clients.clear();
        EXPECT_EQ(M().Ifs().OpenFileCount(), 0u);
        ExpectBaseline();
    }

    ScriptedClient* m_pDocs = nullptr;
};
