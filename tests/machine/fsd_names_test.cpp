// The local FSD's names: case-insensitive lookup, names created as spelled, 8.3 short names,
// DOS wildcards and attribute masks in find, attributes, and the namespace operations (delete,
// rename, directories) with their errors.
#include "IfsFixture.h"
#include "dosnames/DosNames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

using namespace ifstest;

namespace
{

class FsdNamesTest : public IfsFixture
{
protected:
    // "name|short" of every entry a find returns, sorted; error in *pErr.
    std::vector<std::string> Find(const std::string& pattern, DWORD mask, int* pErr = nullptr)
    {
        std::vector<std::string> out;
        WIN32_FIND_DATAW fd;
        DWORD h = 0xBAD;
        int err = ifs->FindOpen(W(pattern).c_str(), mask, &fd, &h);
        if (pErr != nullptr)
        {
            *pErr = err;
        }
        if (err != 0)
        {
            EXPECT_EQ(0xBADu, h) << "a failed find wrote a handle";
            return out;
        }
        do
        {
            out.push_back(N(fd.cFileName) + "|" + N(fd.cAlternateFileName));
        } while ((err = ifs->FindNext(h, &fd)) == 0);
        EXPECT_EQ(ERROR_NO_MORE_FILES, err);
        EXPECT_EQ(0, ifs->FindClose(h));
        std::sort(out.begin(), out.end());
        return out;
    }
    // A find of one exact name as "name size", or "error N".
    std::string FoundOne(const std::string& path)
    {
        WIN32_FIND_DATAW fd;
        DWORD h = 0;
        int err = ifs->FindOpen(W(path).c_str(), FILE_ATTRIBUTE_DIRECTORY, &fd, &h);
        if (err != 0)
        {
            return "error " + std::to_string(err);
        }
        ifs->FindClose(h);
        return N(fd.cFileName) + " " + std::to_string(fd.nFileSizeLow);
    }
};

std::string Join(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& e : v)
    {
        s += (s.empty() ? "" : ",") + e;
    }
    return s;
}

} // namespace

TEST_F(FsdNamesTest, FindPatternsAndMasks)
{
    tree.File("Alpha.txt", "12345");
    tree.File("beta.TXT");
    tree.File("Long File Name.text");
    tree.File("noext");
    tree.Dir("SubDir");
    tree.File("HID.TXT");
    ASSERT_EQ(0, ifs->SetAttributes(u"C:\\HID.TXT", FILE_ATTRIBUTE_HIDDEN));
    struct Row
    {
        const char* pattern;
        DWORD mask;
        int err;
        const char* result;
    } rows[] = {
        {"C:\\*.*", 0x16, 0,
         "Alpha.txt|ALPHA.TXT,HID.TXT|,Long File "
         "Name.text|LONGFI~1.TEX,SubDir|SUBDIR,beta.TXT|BETA.TXT,noext|NOEXT"},
        {"C:\\*.*", 0, 0,
         "Alpha.txt|ALPHA.TXT,Long File Name.text|LONGFI~1.TEX,beta.TXT|BETA.TXT,noext|NOEXT"},
        {"C:\\*.*", FILE_ATTRIBUTE_DIRECTORY, 0,
         "Alpha.txt|ALPHA.TXT,Long File "
         "Name.text|LONGFI~1.TEX,SubDir|SUBDIR,beta.TXT|BETA.TXT,noext|NOEXT"},
        {"C:\\*.TXT", 0x16, 0, "Alpha.txt|ALPHA.TXT,HID.TXT|,beta.TXT|BETA.TXT"},
        {"C:\\*.", 0x16, 0, "SubDir|SUBDIR,noext|NOEXT"},
        {"C:\\?ETA.*", 0x16, 0, "beta.TXT|BETA.TXT"},
        {"C:\\*.TEX", 0x16, 0, "Long File Name.text|LONGFI~1.TEX"}, // matched on the short name
        {"C:\\ALPHA.TXT", 0x16, 0, "Alpha.txt|ALPHA.TXT"},          // no wildcard, any case
        {"C:\\longfi~1.tex", 0x16, 0, "Long File Name.text|LONGFI~1.TEX"},
        {"C:\\long file name.TEXT", 0x16, 0, "Long File Name.text|LONGFI~1.TEX"},
        {"C:\\SUBDIR", 0, ERROR_NO_MORE_FILES, ""}, // a directory, mask 0
        {"C:\\*.XYZ", 0x16, ERROR_NO_MORE_FILES, ""},
        {"C:\\NODIR\\*.*", 0x16, ERROR_PATH_NOT_FOUND, ""},
        {"C:\\Alpha.txt\\*.*", 0x16, ERROR_PATH_NOT_FOUND, ""},
        {"C:\\SubDir\\*.*", 0x16, ERROR_NO_MORE_FILES, ""},
    };
    for (const Row& r : rows)
    {
        int err = -1;
        std::vector<std::string> got = Find(r.pattern, r.mask, &err);
        EXPECT_EQ(r.err, err) << r.pattern;
        EXPECT_EQ(r.result, Join(got)) << r.pattern << " mask " << r.mask;
    }
    EXPECT_EQ(0u, ifs->FindCount());
    EXPECT_EQ(0u, ifs->Fsd().OpenFindCount());
    // The fields of one entry.
    WIN32_FIND_DATAW fd;
    std::memset(&fd, 0xCC, sizeof(fd));
    DWORD h;
    ASSERT_EQ(0, ifs->FindOpen(u"C:\\alpha.TXT", 0x16, &fd, &h));
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_ARCHIVE, fd.dwFileAttributes);
    EXPECT_EQ(5u, fd.nFileSizeLow);
    EXPECT_EQ(0u, fd.nFileSizeHigh);
    EXPECT_NE(0u, fd.ftLastWriteTime[1]);
    EXPECT_EQ(ERROR_NO_MORE_FILES, ifs->FindNext(h, &fd));
    EXPECT_EQ(0, ifs->FindClose(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, ifs->FindNext(h, &fd));
    EXPECT_EQ(ERROR_INVALID_HANDLE, ifs->FindClose(h));
    ifs->SetAttributes(u"C:\\HID.TXT", 0);
}

TEST_F(FsdNamesTest, CaseInsensitiveLookupAndSpelling)
{
    WORD sfn;
    BYTE taken;
    ASSERT_EQ(0, Open("C:\\MixedCase.Txt", ACCESS_READWRITE, ACTION_CREATENEW, &sfn, &taken));
    ifs->Close(sfn);
    EXPECT_TRUE(tree.Exists("MixedCase.Txt")) << "the name was not kept as spelled";
    ASSERT_EQ(0, Open("C:\\MIXEDCASE.TXT", ACCESS_READONLY, ACTION_OPENALWAYS, &sfn, &taken));
    EXPECT_EQ(ACTION_OPENED, taken);
    ifs->Close(sfn);
    EXPECT_EQ(ERROR_FILE_EXISTS,
              Open("C:\\mixedcase.txt", ACCESS_READWRITE, ACTION_CREATENEW, &sfn));
    ASSERT_EQ(0, ifs->Dir(CREATE_DIR, u"C:\\My Folder", nullptr));
    EXPECT_TRUE(tree.Exists("My Folder"));
    ASSERT_EQ(0, Open("C:\\MYFOLD~1\\Inner.txt", ACCESS_READWRITE, ACTION_CREATENEW, &sfn));
    ifs->Close(sfn);
    EXPECT_TRUE(tree.Exists("My Folder/Inner.txt"));
}

// Names the host holds in several cases, and changes made on the host behind the machine's back
// (the FSD keeps listings of the directories it read).
TEST_F(FsdNamesTest, HostSpellingsAndChangesBehindTheMachine)
{
    tree.File("Abc.txt", "mixed");
    tree.File("ABC.TXT", "upper");
    ASSERT_EQ(0, ::symlink("nowhere", tree.Path("link.txt").c_str()));
    // Of two spellings, the upper-case one answers for a third.
    EXPECT_EQ("ABC.TXT 5", FoundOne("C:\\abc.txt"));
    EXPECT_EQ("error 18", FoundOne("C:\\NEW.TXT"));
    // Read after the miss above: the directory changed, so what the FSD knew of it is stale.
    tree.File("new.txt", "made on the host");
    EXPECT_EQ("new.txt 16", FoundOne("C:\\NEW.TXT"));
    std::filesystem::remove(tree.Path("new.txt"));
    EXPECT_EQ("error 18", FoundOne("C:\\new.txt"));
    // A link to nothing is no item, by its name or through the listing.
    EXPECT_EQ("error 18", FoundOne("C:\\link.txt"));
    int err = 0;
    Attr("C:\\LINK.TXT", &err);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);
}

// Paths several folders deep: whatever spelling, short name, link or file the way holds, the
// answer is the one a walk of the components gives, and a change on the host shows at once.
TEST_F(FsdNamesTest, DeepPathsResolveAsTheWalkDoes)
{
    tree.Dir("Outer/Inner Dir");
    tree.File("Outer/Inner Dir/Leaf.txt", "leaf");
    tree.File("Outer/Inner Dir/Long Leaf Name.txt", "long leaf");
    tree.File("Outer/Plain", "p");
    ASSERT_EQ(0, ::symlink("nowhere", tree.Path("Outer/Dangling").c_str()));
    ASSERT_EQ(0, ::symlink("Inner Dir", tree.Path("Outer/ToInner").c_str()));
    // GetAttributes as "attributes size", a find of the exact name as "name size"; or the error.
    auto attr = [&](const std::string& path)
    {
        DWORD a = 0, size = 0;
        int err = ifs->GetAttributes(W(path).c_str(), &a, &size);
        return err != 0 ? "error " + std::to_string(err)
                        : std::to_string(a) + " " + std::to_string(size);
    };
    const struct
    {
        const char* path;
        const char* attr;
        const char* found;
    } rows[] = {
        {"C:\\Outer\\Inner Dir\\Leaf.txt", "32 4", "Leaf.txt 4"},
        {"C:\\OUTER\\INNER DIR\\LEAF.TXT", "32 4", "Leaf.txt 4"},
        {"C:\\outer\\inner dir\\Leaf.txt", "32 4",
         "Leaf.txt 4"}, // only the leaf as the host spells it
        {"C:\\Outer\\INNERD~1\\Leaf.txt", "32 4", "Leaf.txt 4"}, // a short name on the way
        {"C:\\Outer\\Inner Dir\\LONGLE~1.TXT", "32 9", "Long Leaf Name.txt 9"},
        {"C:\\Outer\\ToInner\\Leaf.txt", "32 4", "Leaf.txt 4"}, // a link to a folder on the way
        {"C:\\Outer\\Plain\\Leaf.txt", "error 3", "error 3"},   // a file on the way
        {"C:\\Outer\\Missing\\Leaf.txt", "error 3", "error 3"},
        {"C:\\Outer\\Dangling\\Leaf.txt", "error 3", "error 3"},
        {"C:\\Outer\\Inner Dir\\Missing.txt", "error 2", "error 18"},
        {"C:\\Outer\\Plain", "32 1", "Plain 1"},
        {"C:\\Outer\\Dangling", "error 2", "error 18"},
        {"C:\\Outer\\Inner Dir", "16 0", "Inner Dir 0"},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(row.attr, attr(row.path)) << row.path;
        EXPECT_EQ(row.found, FoundOne(row.path)) << row.path;
    }
    // Created as spelled in the folder the walk finds, whatever case the way is spelled in.
    WORD sfn;
    ASSERT_EQ(0,
              Open("C:\\outer\\INNER DIR\\New File.txt", ACCESS_READWRITE, ACTION_CREATENEW, &sfn));
    ifs->Close(sfn);
    EXPECT_TRUE(tree.Exists("Outer/Inner Dir/New File.txt"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND,
              Open("C:\\Outer\\Plain\\New.txt", ACCESS_READWRITE, ACTION_CREATENEW, &sfn));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, Open("C:\\Outer\\Missing\\Deeper\\New.txt", ACCESS_READWRITE,
                                         ACTION_CREATENEW, &sfn));

    // A name made on the host in a folder whose listing the FSD keeps (it read it for the short
    // name above), in another case than asked for, a moment after a miss.
    EXPECT_EQ("error 2", attr("C:\\Outer\\Inner Dir\\FRESH.TXT"));
    tree.File("Outer/Inner Dir/fresh.txt", "fresh");
    EXPECT_EQ("32 5", attr("C:\\OUTER\\INNER DIR\\FRESH.TXT"));
    EXPECT_EQ("fresh.txt 5", FoundOne("C:\\Outer\\Inner Dir\\FRESH.TXT"));
    std::filesystem::remove(tree.Path("Outer/Inner Dir/fresh.txt"));
    EXPECT_EQ("error 2", attr("C:\\Outer\\Inner Dir\\FRESH.TXT"));

    // The folder renamed on the host behind the machine's back: the old way leads nowhere, the
    // new one to the same file; then a file takes the old name.
    std::filesystem::rename(tree.Path("Outer/Inner Dir"), tree.Path("Outer/Renamed"));
    EXPECT_EQ("error 3", attr("C:\\Outer\\Inner Dir\\Leaf.txt"));
    EXPECT_EQ("error 3", FoundOne("C:\\Outer\\Inner Dir\\Leaf.txt"));
    EXPECT_EQ("32 4", attr("C:\\OUTER\\RENAMED\\Leaf.txt"));
    EXPECT_EQ("Leaf.txt 4", FoundOne("C:\\Outer\\Renamed\\LEAF.TXT"));
    tree.File("Outer/Inner Dir", "now a file");
    EXPECT_EQ("error 3", attr("C:\\Outer\\Inner Dir\\Leaf.txt"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND,
              Open("C:\\Outer\\Inner Dir\\Leaf.txt", ACCESS_READWRITE, ACTION_CREATENEW, &sfn));
    EXPECT_EQ("32 10", attr("C:\\outer\\inner dir"));
}

class FsdAttributesTest : public FsdNamesTest, public ::testing::WithParamInterface<bool>
{
};
INSTANTIATE_TEST_SUITE_P(HostXattrsOrMemory, FsdAttributesTest, ::testing::Bool());

TEST_P(FsdAttributesTest, Attributes)
{
    ifs->Fsd().UseHostXattrs(GetParam());
    tree.File("F.TXT", "abc");
    tree.Dir("D");
    int err;
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_ARCHIVE, Attr("C:\\F.TXT"));
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_DIRECTORY, Attr("C:\\D"));
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_DIRECTORY, Attr("C:\\"));
    DWORD a = 0, size = 0;
    ASSERT_EQ(0, ifs->GetAttributes(u"C:\\F.TXT", &a, &size));
    EXPECT_EQ(3u, size);
    struct Row
    {
        const char* path;
        DWORD set;
        DWORD expect;
    } rows[] = {
        {"C:\\F.TXT", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"C:\\F.TXT", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {"C:\\F.TXT", FILE_ATTRIBUTE_NORMAL, 0},
        {"C:\\D", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY},
        {"C:\\D", 0, FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const Row& r : rows)
    {
        ASSERT_EQ(0, ifs->SetAttributes(W(r.path).c_str(), r.set)) << r.path;
        EXPECT_EQ(r.expect, Attr(r.path)) << r.path << " " << r.set;
    }
    // Writing a file sets its archive bit again.
    WORD sfn;
    DWORD n;
    ASSERT_EQ(0, Open("C:\\F.TXT", ACCESS_READWRITE, ACTION_OPENEXISTING, &sfn));
    ifs->Write(sfn, "x", 1, &n);
    ifs->Close(sfn);
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_ARCHIVE, Attr("C:\\F.TXT"));
    Attr("C:\\NONE.TXT", &err);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);
    Attr("C:\\NODIR\\NONE.TXT", &err);
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, err);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ifs->SetAttributes(u"C:\\NONE.TXT", 0));
    // The bits stay with the item when it is renamed.
    ASSERT_EQ(0, ifs->SetAttributes(u"C:\\F.TXT", FILE_ATTRIBUTE_SYSTEM));
    ASSERT_EQ(0, ifs->Rename(u"C:\\F.TXT", u"C:\\G.TXT"));
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_SYSTEM, Attr("C:\\G.TXT"));
    char value[4];
    bool inXattr =
        ::getxattr(tree.Path("G.TXT").c_str(), "user.machine.dosattr", value, sizeof(value)) > 0;
    EXPECT_EQ(GetParam(), inXattr);
}

// The FSD remembers what it read of an item's stored attributes; a change made on the host behind
// its back (a host program's chmod or xattr) is seen by the next request all the same.
TEST_F(FsdNamesTest, StoredAttributesChangedOnTheHostAreSeen)
{
    tree.File("F.TXT", "abc");
    auto found = [&]()
    {
        std::vector<std::string> names =
            Find("C:\\*.TXT", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        WIN32_FIND_DATAW fd;
        DWORD h = 0;
        EXPECT_EQ(
            0, ifs->FindOpen(u"C:\\F.TXT", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, &fd, &h));
        ifs->FindClose(h);
        return std::to_string(names.size()) + " " + std::to_string(fd.dwFileAttributes) + " " +
               std::to_string(Attr("C:\\F.TXT"));
    };
    EXPECT_EQ("1 32 32", found());
    ::chmod(tree.Path("F.TXT").c_str(), 0444);
    EXPECT_EQ("1 33 33", found());
    BYTE hidden = FILE_ATTRIBUTE_HIDDEN;
    ASSERT_EQ(0, ::setxattr(tree.Path("F.TXT").c_str(), "user.machine.dosattr", &hidden, 1, 0));
    EXPECT_EQ("1 3 3", found());
    ASSERT_EQ(0, ifs->SetAttributes(u"C:\\F.TXT", FILE_ATTRIBUTE_SYSTEM));
    // A change through the machine replaces the stored bits (and the read-only one with them).
    EXPECT_EQ("1 4 4", found());
}

// A search reads what each entry stores, whichever of its attributes and its creation time the
// entry holds (and whatever else the host keeps beside them), and sees them set on the host later.
TEST_F(FsdNamesTest, SearchesReadWhateverAnEntryStores)
{
    const QWORD BORN = 0x01D0000012345670ull;
    const struct
    {
        const char* name;
        BYTE bits;  // 0xFF: none stored
        bool born;  // a creation time stored
        bool other; // an xattr of the host's own
        DWORD attrs;
    } rows[] = {
        {"NONE.TXT", 0xFF, false, false, FILE_ATTRIBUTE_ARCHIVE},
        {"HIDDEN.TXT", FILE_ATTRIBUTE_HIDDEN, false, false, FILE_ATTRIBUTE_HIDDEN},
        {"BORN.TXT", 0xFF, true, false, FILE_ATTRIBUTE_ARCHIVE},
        {"BOTH.TXT", FILE_ATTRIBUTE_SYSTEM, true, true, FILE_ATTRIBUTE_SYSTEM},
        {"OTHER.TXT", 0xFF, false, true, FILE_ATTRIBUTE_ARCHIVE},
    };
    // The host's birth time of a file as a FILETIME (its write time where there is none).
    auto hostBirth = [&](const std::string& name)
    {
        struct statx sx;
        EXPECT_EQ(0, ::statx(AT_FDCWD, tree.Path(name).c_str(), 0, STATX_BTIME | STATX_MTIME, &sx));
        const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
        return (QWORD) ((t.tv_sec + 11644473600LL) * 10000000LL + t.tv_nsec / 100);
    };
    auto fileTime = [](const DWORD ft[2]) { return ((QWORD) ft[1] << 32) | ft[0]; };
    for (const auto& r : rows)
    {
        tree.File(r.name, "x");
        std::string host = tree.Path(r.name);
        if (r.bits != 0xFF)
        {
            ASSERT_EQ(0, ::setxattr(host.c_str(), "user.machine.dosattr", &r.bits, 1, 0));
        }
        if (r.born)
        {
            ASSERT_EQ(0, ::setxattr(host.c_str(), "user.machine.created", &BORN, sizeof(BORN), 0));
        }
        if (r.other)
        {
            ASSERT_EQ(0, ::setxattr(host.c_str(), "user.another.program", "v", 1, 0));
        }
    }
    const DWORD mask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    for (const char* pattern : {"", "C:\\*.TXT"})
    {
        for (const auto& r : rows)
        {
            // By its exact name, then (with the memos of the first pass) from a listing.
            std::string what = std::string(r.name) + (*pattern ? " listed" : "");
            WIN32_FIND_DATAW fd;
            DWORD h = 0;
            bool found = false;
            std::u16string path = W(*pattern ? pattern : std::string("C:\\") + r.name);
            ASSERT_EQ(0, ifs->FindOpen(path.c_str(), mask, &fd, &h)) << what;
            do
            {
                if (N(fd.cFileName) != r.name)
                {
                    continue;
                }
                found = true;
                EXPECT_EQ(r.attrs, fd.dwFileAttributes) << what;
                EXPECT_EQ(r.born ? BORN : hostBirth(r.name), fileTime(fd.ftCreationTime)) << what;
            } while (ifs->FindNext(h, &fd) == 0);
            ifs->FindClose(h);
            EXPECT_TRUE(found) << what;
        }
    }
    // Set on the host behind the machine's back, after the FSD has read the file.
    BYTE hidden = FILE_ATTRIBUTE_HIDDEN;
    ASSERT_EQ(0, ::setxattr(tree.Path("NONE.TXT").c_str(), "user.machine.created", &BORN,
                            sizeof(BORN), 0));
    ASSERT_EQ(0, ::setxattr(tree.Path("NONE.TXT").c_str(), "user.machine.dosattr", &hidden, 1, 0));
    WIN32_FIND_DATAW fd;
    DWORD h = 0;
    ASSERT_EQ(0, ifs->FindOpen(u"C:\\NONE.TXT", mask, &fd, &h));
    ifs->FindClose(h);
    EXPECT_EQ((DWORD) FILE_ATTRIBUTE_HIDDEN, fd.dwFileAttributes);
    EXPECT_EQ(BORN, fileTime(fd.ftCreationTime));
}

// A long listing is stat'ed by several threads: every entry still comes with its own size and
// kind, and an entry that goes away meanwhile is simply not listed.
TEST_F(FsdNamesTest, ALongListingGivesEveryEntryItsOwnStat)
{
    const int kEntries = 800;
    for (int i = 0; i < kEntries; i++)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "E%04d", i);
        if (i % 10 == 3)
        {
            tree.Dir(name);
        }
        else
        {
            tree.File(name, std::string(i % 97, 'x'));
        }
    }
    WIN32_FIND_DATAW fd;
    DWORD h = 0;
    ASSERT_EQ(0, ifs->FindOpen(u"C:\\*", FILE_ATTRIBUTE_DIRECTORY, &fd, &h));
    std::set<int> seen;
    int err = 0;
    do
    {
        std::string name = N(fd.cFileName);
        int i = std::atoi(name.c_str() + 1);
        bool dir = i % 10 == 3;
        EXPECT_EQ(dir, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) << name;
        EXPECT_EQ(dir ? 0u : (DWORD) (i % 97), fd.nFileSizeLow) << name;
        EXPECT_TRUE(seen.insert(i).second) << name << " listed twice";
    } while ((err = ifs->FindNext(h, &fd)) == 0);
    EXPECT_EQ(ERROR_NO_MORE_FILES, err);
    EXPECT_EQ(0, ifs->FindClose(h));
    EXPECT_EQ((size_t) kEntries, seen.size());
}

// A listing keeps the stats it took of a directory's files while the host reports no change to
// them: every change a host program makes behind the machine's back, to a file listed before, is
// in the next listing all the same.
TEST_F(FsdNamesTest, AListingSeesHostChangesToFilesListedBefore)
{
    tree.Dir("SUB");
    tree.File("SUB/OTHER.TXT", "other");
    // The entry of F.TXT a listing of the folder gives: "size attributes mtime-seconds", or
    // "gone".
    auto listed = [&]()
    {
        WIN32_FIND_DATAW fd;
        DWORD h = 0;
        std::string out = "gone";
        int err = ifs->FindOpen(
            u"C:\\SUB\\*", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY,
            &fd, &h);
        EXPECT_EQ(0, err);
        while (err == 0)
        {
            if (N(fd.cFileName) == "F.TXT")
            {
                QWORD mtime = ((QWORD) fd.ftLastWriteTime[1] << 32) | fd.ftLastWriteTime[0];
                out = std::to_string(fd.nFileSizeLow) + " " + std::to_string(fd.dwFileAttributes) +
                      " " + std::to_string(mtime / 10000000ULL - 11644473600ULL);
            }
            err = ifs->FindNext(h, &fd);
        }
        EXPECT_EQ(ERROR_NO_MORE_FILES, err);
        EXPECT_EQ(0, ifs->FindClose(h));
        return out;
    };
    const std::string f = tree.Path("SUB/F.TXT");
    auto setMtime = [&](time_t seconds)
    {
        struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, f.c_str(), times, 0));
    };
    struct Row
    {
        const char* change;
        std::function<void()> apply;
        std::string expect;
    } rows[] = {
        {"appended",
         [&]
         {
             std::ofstream(f, std::ios::app) << "def";
             setMtime(1000000000);
         },
         "6 32 1000000000"},
        {"truncated",
         [&]
         {
             ::truncate(f.c_str(), 1);
             setMtime(1000000000);
         },
         "1 32 1000000000"},
        {"touched", [&] { setMtime(1500000000); }, "3 32 1500000000"},
        {"made read-only", [&] { ::chmod(f.c_str(), 0444); }, "3 33 1000000000"},
        {"given stored bits",
         [&]
         {
             BYTE hidden = FILE_ATTRIBUTE_HIDDEN;
             ASSERT_EQ(0, ::setxattr(f.c_str(), "user.machine.dosattr", &hidden, 1, 0));
         },
         "3 2 1000000000"},
        {"deleted", [&] { std::filesystem::remove(f); }, "gone"},
        {"renamed away", [&] { std::filesystem::rename(f, tree.Path("SUB/G.TXT")); }, "gone"},
        {"replaced by another file",
         [&]
         {
             tree.File("SUB/NEW.TXT", "longer text");
             std::filesystem::rename(tree.Path("SUB/NEW.TXT"), f);
             setMtime(1000000000);
         },
         "11 32 1000000000"},
        {"written through a second name",
         [&]
         {
             // Linked before the first listing below: a file of two names is never kept.
             std::ofstream(tree.Path("LINK.TXT"), std::ios::app) << "def";
             setMtime(1000000000);
         },
         "6 32 1000000000"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.change);
        std::filesystem::remove(tree.Path("SUB/G.TXT"));
        std::filesystem::remove(tree.Path("LINK.TXT"));
        std::filesystem::remove(f);
        tree.File("SUB/F.TXT", "abc");
        setMtime(1000000000);
        if (std::string(r.change) == "written through a second name")
        {
            ASSERT_EQ(0, ::link(f.c_str(), tree.Path("LINK.TXT").c_str()));
        }
        // Listed twice: the second listing answers from what the first one kept.
        ASSERT_EQ("3 32 1000000000", listed());
        ASSERT_EQ("3 32 1000000000", listed());
        r.apply();
        EXPECT_EQ(r.expect, listed());
    }
    // The folder itself replaced by another of the same name: nothing of the old one is kept.
    ASSERT_EQ(0, ::chmod(f.c_str(), 0644));
    std::filesystem::rename(tree.Path("SUB"), tree.Path("OLD"));
    tree.Dir("SUB");
    tree.File("SUB/F.TXT", "a new folder's file");
    setMtime(1000000000);
    EXPECT_EQ("19 32 1000000000", listed());
}

TEST_F(FsdNamesTest, DeleteRenameAndDirectories)
{
    tree.File("A.TXT", "a");
    tree.File("B.TXT", "b");
    tree.Dir("FULL");
    tree.File("FULL/X.TXT", "x");
    tree.Dir("EMPTY");
    WORD open;
    ASSERT_EQ(0, Open("C:\\B.TXT", ACCESS_READONLY, ACTION_OPENEXISTING, &open));
    struct Row
    {
        const char* what;
        int expected;
        std::function<int()> call;
    } rows[] = {
        {"delete missing", ERROR_FILE_NOT_FOUND, [&] { return ifs->Delete(u"C:\\NONE.TXT"); }},
        {"delete in missing dir", ERROR_PATH_NOT_FOUND,
         [&] { return ifs->Delete(u"C:\\NODIR\\A.TXT"); }},
        {"delete open file", ERROR_ACCESS_DENIED, [&] { return ifs->Delete(u"C:\\B.TXT"); }},
        {"delete a directory", ERROR_ACCESS_DENIED, [&] { return ifs->Delete(u"C:\\EMPTY"); }},
        {"rename missing", ERROR_FILE_NOT_FOUND,
         [&] { return ifs->Rename(u"C:\\NONE", u"C:\\N2"); }},
        {"rename onto existing", ERROR_FILE_EXISTS,
         [&] { return ifs->Rename(u"C:\\A.TXT", u"C:\\b.txt"); }},
        {"rename open file", ERROR_ACCESS_DENIED,
         [&] { return ifs->Rename(u"C:\\B.TXT", u"C:\\C.TXT"); }},
        {"rename into missing dir", ERROR_PATH_NOT_FOUND,
         [&] { return ifs->Rename(u"C:\\A.TXT", u"C:\\NO\\A.TXT"); }},
        {"mkdir existing dir", ERROR_FILE_EXISTS,
         [&] { return ifs->Dir(CREATE_DIR, u"C:\\EMPTY", nullptr); }},
        {"mkdir over a file", ERROR_FILE_EXISTS,
         [&] { return ifs->Dir(CREATE_DIR, u"C:\\A.TXT", nullptr); }},
        {"mkdir in missing dir", ERROR_PATH_NOT_FOUND,
         [&] { return ifs->Dir(CREATE_DIR, u"C:\\NO\\D", nullptr); }},
        {"mkdir with wildcard", ERROR_INVALID_NAME,
         [&] { return ifs->Dir(CREATE_DIR, u"C:\\D*", nullptr); }},
        {"rmdir not empty", ERROR_DIR_NOT_EMPTY,
         [&] { return ifs->Dir(DELETE_DIR, u"C:\\FULL", nullptr); }},
        {"rmdir missing", ERROR_PATH_NOT_FOUND,
         [&] { return ifs->Dir(DELETE_DIR, u"C:\\NONE", nullptr); }},
        {"rmdir a file", ERROR_PATH_NOT_FOUND,
         [&] { return ifs->Dir(DELETE_DIR, u"C:\\A.TXT", nullptr); }},
        {"rmdir the root", ERROR_ACCESS_DENIED,
         [&] { return ifs->Dir(DELETE_DIR, u"C:\\", nullptr); }},
        {"check a file", ERROR_PATH_NOT_FOUND,
         [&] { return ifs->Dir(CHECK_DIR, u"C:\\A.TXT", nullptr); }},
        {"check a dir", 0, [&] { return ifs->Dir(CHECK_DIR, u"C:\\full", nullptr); }},
        {"bad subfunction", ERROR_INVALID_PARAMETER,
         [&] { return ifs->Dir(9, u"C:\\FULL", nullptr); }},
    };
    for (Row& r : rows)
    {
        EXPECT_EQ(r.expected, r.call()) << r.what;
    }
    // Nothing was lost on the way.
    EXPECT_EQ("a", tree.Read("A.TXT"));
    EXPECT_EQ("b", tree.Read("B.TXT"));
    EXPECT_EQ("x", tree.Read("FULL/X.TXT"));
    EXPECT_TRUE(tree.Exists("EMPTY"));
    ifs->Close(open);

    EXPECT_EQ(0, ifs->Rename(u"C:\\a.txt", u"C:\\FULL\\Moved.txt"));
    EXPECT_EQ("a", tree.Read("FULL/Moved.txt"));
    EXPECT_EQ(0, ifs->Rename(u"C:\\FULL\\MOVED.TXT", u"C:\\FULL\\moved.TXT")); // a change of case
    EXPECT_TRUE(tree.Exists("FULL/moved.TXT"));
    EXPECT_EQ(0, ifs->Rename(u"C:\\FULL", u"C:\\Renamed Dir"));
    EXPECT_EQ("x", tree.Read("Renamed Dir/X.TXT"));
    EXPECT_EQ(0, ifs->Delete(u"C:\\RENAME~1\\X.TXT"));
    EXPECT_EQ(0, ifs->Delete(u"C:\\Renamed Dir\\moved.txt"));
    EXPECT_EQ(0, ifs->Dir(DELETE_DIR, u"C:\\Renamed Dir", nullptr));
    EXPECT_EQ(0, ifs->Dir(DELETE_DIR, u"C:\\EMPTY", nullptr));
    EXPECT_FALSE(tree.Exists("EMPTY"));
    EXPECT_EQ(0, ifs->Delete(u"C:\\B.TXT"));
    EXPECT_EQ(std::vector<std::string>(), Find("C:\\*.*", 0x16));
}

TEST_F(FsdNamesTest, DirectoryNameQueries)
{
    tree.Dir("Program Files/Sub");
    tree.File("Program Files/file.txt");
    struct Row
    {
        BYTE sub;
        const char* path;
        int err;
        const char* name;
    } rows[] = {
        {QUERY83_DIR, "C:\\Program Files", 0, "PROGRA~1"},
        {QUERYLONG_DIR, "C:\\PROGRA~1", 0, "Program Files"},
        {QUERYLONG_DIR, "C:\\program files", 0, "Program Files"},
        {QUERY83_DIR, "C:\\Program Files\\Sub", 0, "SUB"},
        {QUERYLONG_DIR, "C:\\PROGRA~1\\SUB", 0, "Sub"},
        {QUERY83_DIR, "C:\\Program Files\\file.txt", ERROR_PATH_NOT_FOUND, nullptr}, // a file
        {QUERYLONG_DIR, "C:\\Nothing", ERROR_PATH_NOT_FOUND, nullptr},
        {QUERY83_DIR, "C:\\", 0, ""},
    };
    for (const Row& r : rows)
    {
        WCHAR buf[260];
        std::fill(buf, buf + 260, (WCHAR) 0x5A5A);
        int err = ifs->Dir(r.sub, W(r.path).c_str(), buf);
        EXPECT_EQ(r.err, err) << r.path;
        if (r.name != nullptr)
        {
            EXPECT_EQ(r.name, N(buf)) << r.path;
        }
        else
        {
            EXPECT_EQ((WCHAR) 0x5A5A, buf[0]) << r.path << ": a failed query wrote the buffer";
        }
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ifs->Dir(QUERY83_DIR, u"C:\\PROGRA~1", nullptr));
}

TEST_F(FsdNamesTest, ShortNamesStayThoseOfTheDirectoryContents)
{
    // Names created, deleted and added behind the FSD's back, in a mixed order: what a find
    // reports is always what the directory's contents give.
    std::vector<std::string> ops = {
        "+Report 2.doc", "+A.TXT",     "+Report 1.doc", "host:Report 0.doc", "+B.TXT",
        "-A.TXT",        "host:C.TXT", "-Report 2.doc", "+report 3.doc",     "+D~1.TXT"};
    std::set<std::u16string> names;
    for (const std::string& op : ops)
    {
        if (op.compare(0, 5, "host:") == 0)
        {
            tree.File(op.substr(5));
            names.insert(W(op.substr(5)));
        }
        else if (op[0] == '+')
        {
            WORD sfn;
            ASSERT_EQ(0, Open("C:\\" + op.substr(1), ACCESS_READWRITE, ACTION_CREATENEW, &sfn))
                << op;
            ifs->Close(sfn);
            names.insert(W(op.substr(1)));
        }
        else
        {
            ASSERT_EQ(0, ifs->Delete(W("C:\\" + op.substr(1)).c_str())) << op;
            names.erase(W(op.substr(1)));
        }
        std::vector<std::u16string> list(names.begin(), names.end());
        std::vector<std::u16string> shorts = dosnames::AssignShortNames(list);
        std::vector<std::string> expect;
        for (size_t i = 0; i < list.size(); i++)
        {
            bool own = dosnames::IsOwnShortName(list[i]);
            expect.push_back(N((list[i] + u'\0').c_str()) + "|" +
                             (own ? "" : N((shorts[i] + u'\0').c_str())));
        }
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(Join(expect), Join(Find("C:\\*.*", 0x16))) << "after " << op;
        // Every short name opens its file.
        for (const std::u16string& s : shorts)
        {
            WORD sfn;
            EXPECT_EQ(0, ifs->Open((u"C:\\" + s).c_str(), ACCESS_READONLY, ACTION_OPENEXISTING, 0,
                                   &sfn, nullptr))
                << N((s + u'\0').c_str());
            ifs->Close(sfn);
        }
    }
}

TEST_F(FsdNamesTest, TrailingDotsAndSpacesAndReservedDeviceNames)
{
    tree.File("Report.txt", "r");
    tree.Dir("Docs");
    // Names on the host that no program could spell stay out of listings.
    tree.File("con.txt");
    tree.File("trailing.");
    struct Row
    {
        const char* what;
        std::function<int()> call;
        int err;
    } rows[] = {
        {"open with a trailing dot",
         [&]
         {
             WORD sfn;
             int err = Open("C:\\Report.txt.", ACCESS_READONLY, ACTION_OPENEXISTING, &sfn);
             if (err == 0)
                 ifs->Close(sfn);
             return err;
         },
         0},
        {"create with trailing dots and spaces",
         [&]
         {
             WORD sfn;
             int err = Open("C:\\New.txt . .", ACCESS_READWRITE, ACTION_CREATENEW, &sfn);
             if (err == 0)
                 ifs->Close(sfn);
             return err;
         },
         0},
        {"a folder with a trailing space and dot",
         [&] { return ifs->Dir(CHECK_DIR, u"C:\\Docs .", nullptr); }, 0},
        {"a folder on the way with a trailing dot",
         [&]
         {
             WORD sfn;
             int err = Open("C:\\Docs.\\Inner.txt", ACCESS_READWRITE, ACTION_CREATENEW, &sfn);
             if (err == 0)
                 ifs->Close(sfn);
             return err;
         },
         0},
        {"a name of dots only", [&] { return ifs->Dir(CREATE_DIR, u"C:\\...", nullptr); },
         ERROR_INVALID_NAME},
        {"create CON",
         [&]
         {
             WORD sfn;
             return Open("C:\\CON", ACCESS_READWRITE, ACTION_CREATEALWAYS, &sfn);
         },
         ERROR_ACCESS_DENIED},
        {"open nul.txt",
         [&]
         {
             WORD sfn;
             return Open("C:\\Docs\\nul.txt", ACCESS_READONLY, ACTION_OPENEXISTING, &sfn);
         },
         ERROR_ACCESS_DENIED},
        {"mkdir Com1", [&] { return ifs->Dir(CREATE_DIR, u"C:\\Com1", nullptr); },
         ERROR_ACCESS_DENIED},
        {"rename onto LPT1", [&] { return ifs->Rename(u"C:\\Report.txt", u"C:\\LPT1.log"); },
         ERROR_ACCESS_DENIED},
        {"a device as a folder on the way", [&] { return ifs->Delete(u"C:\\AUX\\A.TXT"); },
         ERROR_PATH_NOT_FOUND},
        {"attributes of the host's con.txt",
         [&]
         {
             DWORD a;
             return ifs->GetAttributes(u"C:\\con.txt", &a);
         },
         ERROR_ACCESS_DENIED},
    };
    for (const Row& r : rows)
    {
        EXPECT_EQ(r.err, r.call()) << r.what;
    }
    EXPECT_TRUE(tree.Exists("New.txt"));
    EXPECT_TRUE(tree.Exists("Docs/Inner.txt"));
    EXPECT_FALSE(tree.Exists("CON"));
    EXPECT_FALSE(tree.Exists("Com1"));
    EXPECT_TRUE(tree.Exists("Report.txt"));
    EXPECT_EQ("Docs|DOCS,New.txt|NEW.TXT,Report.txt|REPORT.TXT", Join(Find("C:\\*.*", 0x16)));
}
