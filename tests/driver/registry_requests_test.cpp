// The client requests through the device-control entry: registration results for nested, prefix
// and duplicate paths, upper-casing in place, the hook's life, Notify, foreign codes, refused
// input (short buffers, versions, page locks, memory, other processes) and unloading. Each
// scenario ends with the heap, the page-lock ledger and the mutexes where they started.
#include "RegistryFixture.h"

#include <thread>

namespace
{

TEST_F(RegistryTest, ForeignCodesAnswerSuccessAndTouchNothing)
{
    ClientPath docs(u"C:\\DOCS");
    ASSERT_EQ(Init(docs), 0u);
    CDriveInfo* pInfo = Registered(u"C:\\DOCS");
    ASSERT_NE(pInfo, nullptr);
    pInfo->SetState(10);

    std::vector<BYTE> poison(2048, 0xEE);
    // Lower case, so an upper-casing by mistake would show.
    ClientPath lower(u"c:\\other");
    std::memcpy(poison.data(), &lower.ioctl, sizeof(FSIOCTL));
    std::vector<BYTE> before = poison;
    unsigned nLocks = M().PageLocksCalled();
    M().ClearConsole();
    const DWORD codes[] = {DIOC_OPEN,
                           DIOC_CLOSEHANDLE,
                           1,
                           0x00222001,
                           0x0022200C,
                           0x00222010,
                           QUILLDRV_IOCTL_INIT | 0x80000000};
    for (DWORD dwCode : codes)
    {
        EXPECT_EQ(Request(dwCode, poison.data(), (DWORD) poison.size()), 0u) << std::hex << dwCode;
        EXPECT_EQ(Request(dwCode, nullptr, 0), 0u) << std::hex << dwCode;
    }
    EXPECT_EQ(poison, before);
    EXPECT_EQ(M().PageLocksCalled(), nLocks);
    EXPECT_EQ(M().Console(), "");
    EXPECT_EQ(RegisteredCount(), 1);
    EXPECT_EQ(pInfo->GetState(), 10u);

    EXPECT_EQ(UnInit(docs), 0u);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, NestedPrefixAndDuplicatePathsInRegistrationOrder)
{
    struct Step
    {
        const char16_t* path;
        DWORD dwResult;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"deeper path after its parent", {{u"C:\\DOCS", 0}, {u"C:\\DOCS\\SUB", 80}}},
        {"parent after the deeper path", {{u"C:\\DOCS\\SUB", 0}, {u"C:\\DOCS", 0}}},
        // A prefix test on characters: no separator has to follow.
        {"longer name with the same start", {{u"C:\\DOCS", 0}, {u"C:\\DOCS2", 80}}},
        {"the same path twice", {{u"C:\\DOCS", 0}, {u"C:\\DOCS", 80}}},
        {"same path in other case", {{u"C:\\DOCS", 0}, {u"c:\\docs", 80}}},
        {"shorter name, other drive", {{u"C:\\DOCS", 0}, {u"C:\\DOC", 0}, {u"D:\\DOCS", 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ClientPath>> paths;
        for (const Step& step : c.steps)
        {
            paths.emplace_back(new ClientPath(step.path));
            EXPECT_EQ(Init(*paths.back()), step.dwResult);
        }
        // Each registration is a record of its own: any order of removal works.
        for (size_t i = 0; i < paths.size(); i++)
        {
            if (c.steps[i].dwResult == 0)
            {
                EXPECT_EQ(UnInit(*paths[i]), 0u);
            }
        }
        EXPECT_EQ(RegisteredCount(), 0);
        EXPECT_FALSE(g_W32IO.IsHookInstalled());
        ExpectNothingHeld();
    }
}

TEST_F(RegistryTest, RequestPathsFindTheDeeperOfNestedRegistrations)
{
    ClientPath sub(u"C:\\DOCS\\SUB"), docs(u"C:\\DOCS");
    ASSERT_EQ(Init(sub), 0u);
    ASSERT_EQ(Init(docs), 0u);
    struct Case
    {
        const char16_t* request;
        const char16_t* found; // null: no record
    };
    const Case cases[] = {
        {u"C:\\DOCS\\SUB\\A.TXT", u"C:\\DOCS\\SUB"},
        {u"C:\\DOCS\\SUB", u"C:\\DOCS\\SUB"},
        {u"C:\\DOCS\\B.TXT", u"C:\\DOCS"},
        {u"C:\\DOCS", u"C:\\DOCS"},
        {u"C:\\DOCSX\\A.TXT", u"C:\\DOCS"},
        {u"C:\\DOC", nullptr},
        {u"c:\\docs\\a.txt", nullptr},
        {u"D:\\DOCS", nullptr},
    };
    // A request's item lies under a folder only where a component of its path ends: a sibling
    // sharing the prefix is no part of it, and a name that merely begins with a nested folder's
    // belongs to the folder around it.
    const Case items[] = {
        {u"C:\\DOCS\\SUB\\A.TXT", u"C:\\DOCS\\SUB"},
        {u"C:\\DOCS\\SUB", u"C:\\DOCS\\SUB"},
        {u"C:\\DOCS\\SUBX\\A.TXT", u"C:\\DOCS"},
        {u"C:\\DOCS\\B.TXT", u"C:\\DOCS"},
        {u"C:\\DOCSX\\A.TXT", nullptr},
        {u"C:\\DOCS2", nullptr},
    };
    for (const Case& c : items)
    {
        CDriveInfo* pInfo = g_W32IO.FindMonitoredInfoContaining(c.request);
        if (!c.found)
        {
            EXPECT_EQ(pInfo, nullptr);
            continue;
        }
        ASSERT_NE(pInfo, nullptr);
        EXPECT_EQ(pInfo->GetMonitorPath().Compare(c.found), 0);
        pInfo->Release();
    }
    for (const Case& c : cases)
    {
        CDriveInfo* pInfo = g_W32IO.FindMonitoredInfoByPath(c.request);
        if (!c.found)
        {
            EXPECT_EQ(pInfo, nullptr);
            continue;
        }
        ASSERT_NE(pInfo, nullptr);
        EXPECT_EQ(pInfo->GetMonitorPath().Compare(c.found), 0);
        // The registry's reference and ours.
        EXPECT_EQ(pInfo->GetReferenceCount(), 2);
        pInfo->Release();
    }
    EXPECT_EQ(UnInit(docs), 0u);
    EXPECT_EQ(UnInit(sub), 0u);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, InitRecordsTheClientsRegistration)
{
    ClientPath docs(u"c:\\Docs\\Sub");
    FSIOCTL before = docs.ioctl;
    M().ClearConsole();
    ASSERT_EQ(Init(docs), 0u);

    // Upper-cased in the client's own buffer, and nothing else of it touched.
    EXPECT_EQ(docs.Path(), u"C:\\DOCS\\SUB");
    std::memcpy(before.wszMonitorPath, docs.ioctl.wszMonitorPath, sizeof(before.wszMonitorPath));
    EXPECT_EQ(std::memcmp(&before, &docs.ioctl, sizeof(FSIOCTL)), 0);

    CDriveInfo* pInfo = Registered(u"C:\\DOCS\\SUB");
    ASSERT_NE(pInfo, nullptr);
    EXPECT_TRUE(pInfo->IsInitialized());
    EXPECT_EQ(pInfo->GetCommandEvent(), 0x2222u);
    EXPECT_EQ(pInfo->GetRing3Signal(), 0x4444u);
    EXPECT_EQ(pInfo->GetClientThread(), Get_Cur_Thread_Handle());
    EXPECT_EQ(pInfo->GetClientProcess(), ProcessWord(m_pClient));
    EXPECT_EQ(std::memcmp(pInfo->GetClientData(), docs.ioctl.abClientData, 16), 0);
    EXPECT_EQ(pInfo->GetState(), 0u);
    EXPECT_EQ((void*) pInfo->GetCommandBlock(), (void*) docs.block.data());
    EXPECT_EQ(pInfo->GetReferenceCount(), 1);
    // The command block stays locked while registered; the FSIOCTL's own lock is gone.
    ASSERT_EQ(M().LockedRanges().size(), 1u);
    DWORD dwBlock = (DWORD) docs.block.data();
    EXPECT_EQ(M().LockedRanges()[0].page, dwBlock >> 12);
    EXPECT_EQ(M().LockedRanges()[0].count,
              ((dwBlock + FSCOMMAND_SIZE) >> 12) - (dwBlock >> 12) + 1);

    EXPECT_EQ(Console(), DataLine(&docs.ioctl, sizeof(FSIOCTL)) +
                             Print("Now monitoring file path C:\\DOCS\\SUB.\n"));

    // The lower-case form in a fresh buffer is not the stored path.
    ClientPath lower(u"c:\\docs\\sub");
    M().ClearConsole();
    EXPECT_EQ(UnInit(lower), (DWORD) ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(lower.Path(), u"c:\\docs\\sub");
    EXPECT_EQ(Console(), Report("0") + Print("A file path c:\\docs\\sub was passed in to UnInit "
                                             "that isn't being monitored.\n"));
    EXPECT_EQ(Registered(u"C:\\DOCS\\SUB"), pInfo);

    M().ClearConsole();
    EXPECT_EQ(UnInit(docs), 0u);
    EXPECT_EQ(Console(), Print("Now removing the monitored file path C:\\DOCS\\SUB.\n"));
    EXPECT_EQ(RegisteredCount(), 0);
    ExpectNothingHeld();
}

// A client's request record may lie at any address of its memory: one that is not aligned for
// its fields is read whole all the same (the sanitizer build would report a misaligned read), and
// Init's upper-casing reaches the client's own bytes.
TEST_F(RegistryTest, RequestRecordsAtUnalignedAddressesAreReadWhole)
{
    ClientPath docs(u"c:\\docs");
    BYTE* pbMemory = static_cast<BYTE*>(M().AllocateProcessMemory(m_pClient, 2 * sizeof(FSIOCTL)));
    ASSERT_NE(pbMemory, nullptr);
    for (DWORD dwOffset : {1u, 2u, 3u})
    {
        SCOPED_TRACE(dwOffset);
        BYTE* pbRecord = pbMemory + dwOffset;
        docs.SetPath(u"c:\\docs");
        std::memcpy(pbRecord, &docs.ioctl, sizeof(FSIOCTL));
        ASSERT_EQ(Request(QUILLDRV_IOCTL_INIT, pbRecord, sizeof(FSIOCTL)), 0u);
        FSIOCTL after;
        std::memcpy(&after, pbRecord, sizeof(FSIOCTL));
        EXPECT_EQ(std::u16string(after.wszMonitorPath), u"C:\\DOCS");
        CDriveInfo* pInfo = Registered(u"C:\\DOCS");
        ASSERT_NE(pInfo, nullptr);
        EXPECT_EQ(pInfo->GetCommandEvent(), 0x2222u);
        EXPECT_EQ((void*) pInfo->GetCommandBlock(), (void*) docs.block.data());
        EXPECT_EQ(Request(QUILLDRV_IOCTL_UNINIT, pbRecord, sizeof(FSIOCTL)), 0u);
        EXPECT_EQ(RegisteredCount(), 0);
    }
    M().FreeProcessMemory(m_pClient, pbMemory);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, RefusedRegistrationsSayWhy)
{
    ClientPath docs(u"C:\\DOCS");
    ASSERT_EQ(Init(docs), 0u);

    // Refused all the same after upper-casing.
    ClientPath sub(u"c:\\docs\\sub");
    M().ClearConsole();
    EXPECT_EQ(Init(sub), (DWORD) ERROR_FILE_EXISTS);
    EXPECT_EQ(sub.Path(), u"C:\\DOCS\\SUB");
    EXPECT_EQ(Console(), DataLine(&sub.ioctl, sizeof(FSIOCTL)) + Report("0") +
                             Print("The file path C:\\DOCS\\SUB is already being used.\n"));

    // Under a registered path but not registered itself: nothing is removed.
    ClientPath subAgain(u"C:\\DOCS\\SUB");
    M().ClearConsole();
    EXPECT_EQ(UnInit(subAgain), (DWORD) ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Console(), Report("0") + Print("A file path C:\\DOCS\\SUB was passed in to UnInit "
                                             "that isn't being monitored.\n"));
    EXPECT_NE(Registered(u"C:\\DOCS"), nullptr);

    EXPECT_EQ(UnInit(docs), 0u);
    // Gone: a second UnInit of the same path finds nothing.
    EXPECT_EQ(UnInit(docs), (DWORD) ERROR_PATH_NOT_FOUND);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, UnterminatedPathIsRefusedWithoutReadingPastIt)
{
    ClientPath docs(u"C:\\DOCS");
    for (int i = 0; i < FSIOCTL_PATH_UNITS; i++)
        docs.ioctl.wszMonitorPath[i] = u'a';
    FSIOCTL before = docs.ioctl;
    M().ClearConsole();
    EXPECT_EQ(Init(docs), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(&before, &docs.ioctl, sizeof(FSIOCTL)), 0);
    EXPECT_EQ(Console(), DataLine(&docs.ioctl, sizeof(FSIOCTL)) + Report("0") +
                             Print("The file path passed in to Init is not terminated.\n"));
    M().ClearConsole();
    EXPECT_EQ(UnInit(docs), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Console(),
              Report("0") + Print("The file path passed in to UnInit is not terminated.\n"));
    EXPECT_EQ(RegisteredCount(), 0);
    ExpectNothingHeld();
}

// Hooks around the driver's, to see what it passes on.
struct HookSeen
{
    pIFSFunc pfnFSD;
    int nFunction, nDrive, nResFlags, nCodePage;
    pioreq pir;
    int nCalls;
};
HookSeen g_seenAbove, g_seenBelow;
ppIFSFileHookFunc g_ppBelowAbove, g_ppBelowBelow;

int Note(HookSeen& seen, pIFSFunc pfnFSD, int fn, int drive, int res, int cp, pioreq pir)
{
    seen = {pfnFSD, fn, drive, res, cp, pir, seen.nCalls + 1};
    return 0;
}
int HookAbove(pIFSFunc pfnFSD, int fn, int drive, int res, int cp, pioreq pir)
{
    Note(g_seenAbove, pfnFSD, fn, drive, res, cp, pir);
    return (*g_ppBelowAbove)(pfnFSD, fn, drive, res, cp, pir);
}
int HookBelow(pIFSFunc pfnFSD, int fn, int drive, int res, int cp, pioreq pir)
{
    Note(g_seenBelow, pfnFSD, fn, drive, res, cp, pir);
    return (*g_ppBelowBelow)(pfnFSD, fn, drive, res, cp, pir);
}

TEST_F(RegistryTest, HookComesWithTheFirstPathGoesWithTheLastAndPassesRequestsOn)
{
    machine::IfsManager& ifs = M().Ifs();
    DWORD dwAttributes = 0;
    // Outside every monitored path: a missing file, and a missing directory in the path.
    const char16_t* const outside[] = {u"C:\\NOWHERE.TXT", u"C:\\ZZ\\X.TXT"};
    int nPlain[2];
    for (int i = 0; i < 2; i++)
        nPlain[i] = ifs.GetAttributes(outside[i], &dwAttributes);

    g_seenAbove = {};
    g_seenBelow = {};
    g_ppBelowBelow = ifs.InstallHook(HookBelow);
    ASSERT_NE(g_ppBelowBelow, nullptr);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());

    ClientPath a(u"C:\\A"), b(u"C:\\B");
    ASSERT_EQ(Init(a), 0u);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    ASSERT_EQ(Init(b), 0u);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());

    g_ppBelowAbove = ifs.InstallHook(HookAbove);
    ASSERT_NE(g_ppBelowAbove, nullptr);
    // A request outside every monitored path reaches the hook below unchanged.
    for (int i = 0; i < 2; i++)
    {
        int nBefore = g_seenBelow.nCalls;
        EXPECT_EQ(ifs.GetAttributes(outside[i], &dwAttributes), nPlain[i]);
        EXPECT_EQ(g_seenBelow.nCalls, nBefore + 1);
        EXPECT_EQ(g_seenBelow.pfnFSD, g_seenAbove.pfnFSD);
        EXPECT_EQ(g_seenBelow.nFunction, IFSFN_FILEATTRIB);
        EXPECT_EQ(g_seenBelow.nFunction, g_seenAbove.nFunction);
        EXPECT_EQ(g_seenBelow.nDrive, 3);
        EXPECT_EQ(g_seenBelow.nDrive, g_seenAbove.nDrive);
        EXPECT_EQ(g_seenBelow.nResFlags, g_seenAbove.nResFlags);
        EXPECT_EQ(g_seenBelow.nCodePage, g_seenAbove.nCodePage);
        EXPECT_EQ(g_seenBelow.pir, g_seenAbove.pir);
    }
    EXPECT_EQ(ifs.RemoveHook(HookAbove), 0);

    EXPECT_EQ(UnInit(a), 0u);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(UnInit(b), 0u);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    // Out of the chain: there is nothing left to remove.
    EXPECT_EQ(ifs.RemoveHook(FileSystemApiHook), -1);

    // The next registration installs it again, and a second one does not install it twice.
    ClientPath c(u"C:\\C"), d(u"C:\\D");
    ASSERT_EQ(Init(c), 0u);
    ASSERT_EQ(Init(d), 0u);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(ifs.RemoveHook(FileSystemApiHook), 0);
    EXPECT_EQ(ifs.RemoveHook(FileSystemApiHook), -1);
    EXPECT_EQ(UnInit(c), 0u);
    EXPECT_EQ(UnInit(d), 0u);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());

    EXPECT_EQ(ifs.RemoveHook(HookBelow), 0);
    EXPECT_EQ(ifs.GetAttributes(outside[0], &dwAttributes), nPlain[0]);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, NotifyClearsTheStateOnlyForAnAnsweredCommandOfARecord)
{
    ClientPath docs(u"C:\\DOCS"), gone(u"C:\\GONE");
    ASSERT_EQ(Init(docs), 0u);
    ASSERT_EQ(Init(gone), 0u);
    CDriveInfo* pInfo = Registered(u"C:\\DOCS");
    ASSERT_NE(pInfo, nullptr);
    DWORD dwId = (DWORD) pInfo;
    DWORD dwGone = (DWORD) Registered(u"C:\\GONE");
    ASSERT_EQ(UnInit(gone), 0u);

    int nOnStack = 0;
    struct Case
    {
        DWORD dwType;
        DWORD dwIdentity;
        bool bReported; // "pInfo": an answer for no record
    };
    const Case cases[] = {
        {0, dwId, false},
        {2, dwId, false},
        {0xFFFFFFFF, dwId, false},
        {1, 0, true},
        {1, dwId + 4, true},          // inside the record, not its address
        {1, dwGone, true},            // a record already removed
        {1, (DWORD) &nOnStack, true}, // would fault if it were followed
        {1, 0xFFFFFFF0, true},
    };
    for (const Case& c : cases)
    {
        pInfo->SetState(10);
        M().ClearConsole();
        EXPECT_EQ(Notify(c.dwType, c.dwIdentity), 0u);
        EXPECT_EQ(pInfo->GetState(), 10u) << c.dwType << " " << std::hex << c.dwIdentity;
        EXPECT_EQ(Console(), c.bReported ? Report("pInfo") : "");
    }

    M().ClearConsole();
    EXPECT_EQ(Notify(FSNOTIFY_ANSWERED, dwId), 0u);
    EXPECT_EQ(pInfo->GetState(), 0u);
    EXPECT_EQ(Console(), "");
    EXPECT_EQ(pInfo->GetReferenceCount(), 1);

    EXPECT_EQ(UnInit(docs), 0u);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, ShortOrAbsentBuffersAreRefusedAndChangeNothing)
{
    ClientPath docs(u"C:\\DOCS");
    ASSERT_EQ(Init(docs), 0u);
    CDriveInfo* pInfo = Registered(u"C:\\DOCS");
    ASSERT_NE(pInfo, nullptr);
    machine::HeapStats heapRegistered = M().Heap();

    // Each buffer is exactly as long as the size given, so reading past it shows under the
    // sanitizers; its content would register, remove or answer if it were used.
    ClientPath lower(u"c:\\new");
    ClientPath registered(u"C:\\DOCS");
    FSNOTIFY answer;
    std::memset(&answer, 0, sizeof(answer));
    answer.dwType = FSNOTIFY_ANSWERED;
    answer.dwIdentity = (DWORD) pInfo;

    struct Case
    {
        DWORD dwCode;
        const void* pContent; // null: no buffer at all
        DWORD cb;
        const char* check;
    };
    const std::string kIoctl = "p->dioc_cbInBuf >= sizeof (FSIOCTL)";
    const std::string kNotify = "p->dioc_cbInBuf >= sizeof (FSNOTIFY)";
    const Case cases[] = {
        {QUILLDRV_IOCTL_INIT, nullptr, sizeof(FSIOCTL), "p"},
        {QUILLDRV_IOCTL_INIT, &lower.ioctl, sizeof(FSIOCTL) - 1, kIoctl.c_str()},
        {QUILLDRV_IOCTL_INIT, &lower.ioctl, 20, kIoctl.c_str()},
        {QUILLDRV_IOCTL_INIT, &lower.ioctl, 0, kIoctl.c_str()},
        {QUILLDRV_IOCTL_UNINIT, nullptr, sizeof(FSIOCTL), "p"},
        {QUILLDRV_IOCTL_UNINIT, &registered.ioctl, sizeof(FSIOCTL) - 1, kIoctl.c_str()},
        {QUILLDRV_IOCTL_UNINIT, &registered.ioctl, 0, kIoctl.c_str()},
        {QUILLDRV_IOCTL_NOTIFY, nullptr, sizeof(FSNOTIFY), "pNotification"},
        {QUILLDRV_IOCTL_NOTIFY, &answer, sizeof(FSNOTIFY) - 1, kNotify.c_str()},
        {QUILLDRV_IOCTL_NOTIFY, &answer, 8, kNotify.c_str()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.dwCode) + " " + std::to_string(c.cb));
        std::unique_ptr<BYTE[]> buffer;
        if (c.pContent)
        {
            buffer.reset(new BYTE[c.cb ? c.cb : 1]);
            std::memcpy(buffer.get(), c.pContent, c.cb);
        }
        std::vector<BYTE> before(buffer.get(), buffer.get() + (c.pContent ? c.cb : 0));
        pInfo->SetState(10);
        unsigned nLocks = M().PageLocksCalled();
        M().ClearConsole();

        EXPECT_EQ(Request(c.dwCode, buffer.get(), c.cb), (DWORD) ERROR_INVALID_PARAMETER);

        std::string expected = Report(c.check);
        if (c.dwCode == QUILLDRV_IOCTL_INIT)
            expected = DataLine(buffer.get(), c.cb) + expected;
        EXPECT_EQ(Console(), expected);
        EXPECT_EQ(std::vector<BYTE>(buffer.get(), buffer.get() + before.size()), before);
        EXPECT_EQ(M().PageLocksCalled(), nLocks);
        EXPECT_EQ(RegisteredCount(), 1);
        EXPECT_EQ(Registered(u"C:\\DOCS"), pInfo);
        EXPECT_EQ(pInfo->GetState(), 10u);
        EXPECT_EQ(M().Heap().liveBlocks, heapRegistered.liveBlocks);
    }

    EXPECT_EQ(UnInit(docs), 0u);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, VersionMismatchRegistersNothing)
{
    const WORD versions[][2] = {{0, 0}, {2, 0}, {1, 1}, {0xFFFF, 0xFFFF}};
    for (const auto& v : versions)
    {
        ClientPath docs(u"c:\\docs", v[0], v[1]);
        M().ClearConsole();
        EXPECT_EQ(Init(docs), (DWORD) ERROR_INVALID_PARAMETER);
        EXPECT_EQ(Console(), DataLine(&docs.ioctl, sizeof(FSIOCTL)) + Report("0", ".\\CDriveInfo") +
                                 "QUILLDRV: Version mismatch!\n\n\r");
        EXPECT_EQ(RegisteredCount(), 0);
        EXPECT_FALSE(g_W32IO.IsHookInstalled());
        ExpectNothingHeld();
    }
}

TEST_F(RegistryTest, PageLockFailuresAtEitherLockRegisterNothing)
{
    ClientPath docs(u"c:\\docs");

    // The client's record itself: nothing at all happens, not even the upper-casing.
    M().FailNthPageLock(1);
    M().ClearConsole();
    EXPECT_EQ(Init(docs), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(docs.Path(), u"c:\\docs");
    EXPECT_EQ(Console(), DataLine(&docs.ioctl, sizeof(FSIOCTL)) + Report("0"));
    EXPECT_EQ(RegisteredCount(), 0);
    ExpectNothingHeld();

    // The command block: the record's lock on the client's record is undone too.
    M().FailNthPageLock(2);
    M().ClearConsole();
    EXPECT_EQ(Init(docs), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Console(), DataLine(&docs.ioctl, sizeof(FSIOCTL)) + Report("0") +
                             Print("The command block for file path C:\\DOCS cannot be locked.\n"));
    EXPECT_EQ(RegisteredCount(), 0);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    ExpectNothingHeld();

    ASSERT_EQ(Init(docs), 0u);
    machine::HeapStats heapRegistered = M().Heap();
    M().FailNthPageLock(1);
    M().ClearConsole();
    EXPECT_EQ(UnInit(docs), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Console(), Report("0"));
    EXPECT_NE(Registered(u"C:\\DOCS"), nullptr);
    EXPECT_EQ(M().LockedRanges().size(), 1u);
    EXPECT_EQ(M().Heap().liveBlocks, heapRegistered.liveBlocks);

    EXPECT_EQ(UnInit(docs), 0u);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, CommandBlockWithoutUsableAddressIsRefused)
{
    // Memory the client had and gave back, and memory of another process: neither is the
    // client's to hand over, and writing to either would fault (or reach someone else's data).
    BYTE* pFreed = static_cast<BYTE*>(M().AllocateProcessMemory(m_pClient, FSCOMMAND_SIZE));
    ASSERT_TRUE(M().FreeProcessMemory(m_pClient, pFreed));
    machine::Process* pOther = M().CreateProcess("other");
    BYTE* pOthers = static_cast<BYTE*>(M().AllocateProcessMemory(pOther, FSCOMMAND_SIZE + 8192));
    // No block at all, one whose range would run past the end of the address space, one gone,
    // and one of another process.
    for (DWORD dwBlock : {(DWORD) 0, (DWORD) 0xFFFFF000, (DWORD) pFreed, (DWORD) pOthers})
    {
        ClientPath docs(u"C:\\DOCS");
        docs.ioctl.lpCommandBlock = dwBlock;
        M().ClearConsole();
        EXPECT_EQ(Init(docs), (DWORD) ERROR_INVALID_PARAMETER) << std::hex << dwBlock;
        // The driver's words, beside the machine's own line about a page it refused.
        static const std::regex machineLine("_LinPageLock: [^\n]*\n");
        EXPECT_EQ(std::regex_replace(Console(), machineLine, ""),
                  DataLine(&docs.ioctl, sizeof(FSIOCTL)) + Report("0") +
                      Print("The command block for file path C:\\DOCS cannot be locked.\n"));
        EXPECT_EQ(RegisteredCount(), 0);
        EXPECT_FALSE(g_W32IO.IsHookInstalled());
        ExpectNothingHeld();
    }
}

TEST_F(RegistryTest, CommandBlockEndingOnAPageBoundaryLocksTheNextPageToo)
{
    const DWORD kPages = 20;
    BYTE* pArea = static_cast<BYTE*>(M().AllocateProcessMemory(m_pClient, kPages * PAGESIZE));
    ASSERT_NE(pArea, nullptr);
    // The block ends exactly where page 16 of the area begins.
    BYTE* pBlock = pArea + 16 * PAGESIZE - FSCOMMAND_SIZE;
    ClientPath docs(u"C:\\DOCS");
    docs.ioctl.lpCommandBlock = (DWORD) pBlock;
    ASSERT_EQ(Init(docs), 0u);

    DWORD dwBlock = (DWORD) pBlock;
    std::vector<machine::LockedRange> ranges = M().LockedRanges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].page, dwBlock >> 12);
    EXPECT_EQ(ranges[0].page + ranges[0].count - 1, ((DWORD) pArea >> 12) + 16);

    EXPECT_EQ(UnInit(docs), 0u);
    ExpectNothingHeld();
    EXPECT_TRUE(M().FreeProcessMemory(m_pClient, pArea));
}

TEST_F(RegistryTest, EveryAllocationFailureInInitIsEightAndLeavesNothing)
{
    ClientPath docs(u"C:\\DOCS");
    long lBefore = M().Heap().totalAllocations;
    ASSERT_EQ(Init(docs), 0u);
    long lAllocations = M().Heap().totalAllocations - lBefore;
    ASSERT_EQ(UnInit(docs), 0u);
    ASSERT_GT(lAllocations, 2);

    bool bRecordRefused = false, bNodeRefused = false;
    for (long n = 1; n <= lAllocations; n++)
    {
        SCOPED_TRACE(n);
        M().FailNthAllocation((unsigned) n);
        M().ClearConsole();
        DWORD dwResult = Init(docs);
        M().ClearAllocationFaults();
        std::string console = Console();
        if (console.find(Report("pMonitoredInfo")) != std::string::npos)
            bRecordRefused = true;
        if (console.find(Report("AddMonitoredInfo (pMonitoredInfo)")) != std::string::npos)
            bNodeRefused = true;

        if (dwResult == 0)
        {
            // Only a trace line's scratch buffer was refused.
            EXPECT_NE(Registered(u"C:\\DOCS"), nullptr);
            EXPECT_EQ(UnInit(docs), 0u);
        }
        else
        {
            EXPECT_EQ(dwResult, (DWORD) ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(RegisteredCount(), 0);
            EXPECT_FALSE(g_W32IO.IsHookInstalled());
        }
        ExpectNothingHeld();
    }
    EXPECT_TRUE(bRecordRefused);
    EXPECT_TRUE(bNodeRefused);
}

// Once UnInit has the client's record, nothing can make it fail: it needs no memory (but for a
// trace line's scratch buffer), so a heap that refuses everything still ends the registration, its
// block unlocked and the hook removed. (A refused UnInit would leave the folder registered for good
// once its client is gone.)
TEST_F(RegistryTest, UnInitNeedsNoMemory)
{
    ClientPath docs(u"C:\\DOCS");
    ClientPath other(u"C:\\OTHER");
    ASSERT_EQ(Init(docs), 0u);
    ASSERT_EQ(Init(other), 0u);
    M().FailAllocationsAfter(0);
    M().ClearConsole();
    EXPECT_EQ(UnInit(docs), 0u);
    // Only the trace line's scratch buffer was refused: it lacks the path, nothing else.
    EXPECT_EQ(Console(), Print("Now removing the monitored file path .\n"));
    EXPECT_EQ(Registered(u"C:\\DOCS"), nullptr);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(UnInit(other), 0u);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    // A path that is not registered is refused as before, without memory too.
    EXPECT_EQ(UnInit(docs), (DWORD) ERROR_PATH_NOT_FOUND);
    M().ClearAllocationFaults();
    EXPECT_EQ(RegisteredCount(), 0);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, OnlyTheRegisteringProcessRemovesOrAnswers)
{
    ClientPath docs(u"C:\\DOCS");
    ASSERT_EQ(Init(docs), 0u);
    CDriveInfo* pInfo = Registered(u"C:\\DOCS");
    ASSERT_NE(pInfo, nullptr);
    pInfo->SetState(10);

    machine::Process* pIntruder = M().CreateProcess("intruder");
    DWORD dwUnInit = 0, dwNotify = 0;
    std::string console;
    std::thread intruder(
        [&]
        {
            M().BindThread(pIntruder);
            M().ClearConsole();
            ClientPath same(u"C:\\DOCS");
            dwUnInit = UnInit(same);
            dwNotify = Notify(FSNOTIFY_ANSWERED, (DWORD) pInfo);
            console = Console();
            M().UnbindThread();
        });
    intruder.join();

    EXPECT_EQ(dwUnInit, (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_EQ(dwNotify, 0u);
    EXPECT_EQ(console, Report("0") +
                           Print("The file path C:\\DOCS was registered by another process.\n") +
                           Report("pInfo->GetClientProcess () == p->dioc_ppdb"));
    EXPECT_EQ(Registered(u"C:\\DOCS"), pInfo);
    EXPECT_EQ(pInfo->GetState(), 10u);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());

    // Another thread of the registering process may.
    std::thread sibling(
        [&]
        {
            M().BindThread(m_pClient);
            dwNotify = Notify(FSNOTIFY_ANSWERED, (DWORD) pInfo);
            M().UnbindThread();
        });
    sibling.join();
    EXPECT_EQ(dwNotify, 0u);
    EXPECT_EQ(pInfo->GetState(), 0u);
    EXPECT_EQ(UnInit(docs), 0u);
    ExpectNothingHeld();
}

TEST_F(RegistryTest, UnloadIsRefusedWhilePathsAreRegistered)
{
    ClientPath docs(u"C:\\DOCS");
    ASSERT_EQ(Init(docs), 0u);
    M().ClearConsole();
    EXPECT_FALSE(M().UnloadVxD("QUILLDRV"));
    EXPECT_TRUE(M().IsVxDLoaded("QUILLDRV"));
    // The driver's own word comes first; the machine may add its own.
    EXPECT_EQ(Console().rfind(Print("Unload refused: file paths are still being monitored.\n"), 0),
              0u);
    // Still fully at work.
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(Init(docs), (DWORD) ERROR_FILE_EXISTS);
    EXPECT_EQ(UnInit(docs), 0u);

    EXPECT_TRUE(M().UnloadVxD("QUILLDRV"));
    EXPECT_FALSE(M().IsVxDLoaded("QUILLDRV"));
    // The monitor object and the device gave back everything.
    EXPECT_EQ(M().Heap().liveBlocks, m_heapBeforeLoad.liveBlocks);
    EXPECT_EQ(M().Heap().liveBytes, m_heapBeforeLoad.liveBytes);
    EXPECT_EQ(M().LiveMutexes(), m_nMutexesBeforeLoad);
    EXPECT_TRUE(M().LockedRanges().empty());

    // A reload starts afresh.
    ASSERT_TRUE(M().LoadVxD("QUILLDRV"));
    EXPECT_EQ(RegisteredCount(), 0);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    ASSERT_EQ(Init(docs), 0u);
    EXPECT_TRUE(g_W32IO.IsHookInstalled());
    EXPECT_EQ(UnInit(docs), 0u);
    EXPECT_FALSE(g_W32IO.IsHookInstalled());
    ExpectNothingHeld();
}

// A load whose device object cannot be allocated gives back the monitor object built for it
// (its mutexes with it), and the next load works from fresh globals.
TEST_F(RegistryTest, LoadWithoutMemoryForTheDeviceLeavesNothing)
{
    EXPECT_TRUE(M().UnloadVxD("QUILLDRV"));
    ASSERT_EQ(M().LiveMutexes(), m_nMutexesBeforeLoad);
    // The device object is the load's first allocation: the globals take none.
    M().FailNthAllocation(1);
    EXPECT_FALSE(M().LoadVxD("QUILLDRV"));
    M().ClearAllocationFaults();
    EXPECT_FALSE(M().IsVxDLoaded("QUILLDRV"));
    EXPECT_EQ(M().LiveMutexes(), m_nMutexesBeforeLoad);
    EXPECT_EQ(M().Heap().liveBlocks, m_heapBeforeLoad.liveBlocks);
    EXPECT_EQ(M().LiveDeviceCBAreas(), 0u);
    EXPECT_EQ(M().LiveThreadDataSlots(), 0u);

    ASSERT_TRUE(M().LoadVxD("QUILLDRV"));
    EXPECT_EQ(M().LiveMutexes(), m_nMutexesLoaded);
    ClientPath docs(u"C:\\DOCS");
    ASSERT_EQ(Init(docs), 0u);
    EXPECT_EQ(UnInit(docs), 0u);
    ExpectNothingHeld();
}

} // namespace
