// The machine's boot program: boots a machine with drive C: on a host folder, lists the drive's
// root through the IFS manager, reports the drives, processes, heap and debug console, and tears
// the machine down. Not responsible for serving folders: that is the client's command.
#include "ifsmgr.h"
#include "machine.h"

#include "../platform/errors.h"
#include "../platform/vmm.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace
{

// An empty variable counts as unset. The last fallback is a relative path, so it depends on the
// working directory until main makes it canonical.
std::string DefaultFolder()
{
    const char* pszData = std::getenv("XDG_DATA_HOME");
    if (pszData && *pszData)
        return (fs::path(pszData) / "quillbox-machine").string();
    const char* pszHome = std::getenv("HOME");
    if (pszHome && *pszHome)
        return (fs::path(pszHome) / ".local" / "share" / "quillbox-machine").string();
    return "quillbox-machine";
}

// Turns each unit at or above 0x80 into one question mark, so a character stored as two units
// prints as two. The input must be non-null and end in a zero unit.
std::string Narrow(const WCHAR* pwsz)
{
    std::string text;
    for (; *pwsz; pwsz++)
        text += *pwsz < 0x80 ? (char) *pwsz : '?';
    return text;
}

void ListRoot(machine::Machine& m)
{
    WIN32_FIND_DATAW data;
    DWORD dwFind = 0;
    int nError = m.Ifs().FindOpen(u"C:\\*", 0x37, &data, &dwFind);
    // Either code means that nothing matched, which is a normal result for a new folder; other
    // nonzero codes are reported as failures.
    if (nError == ERROR_NO_MORE_FILES || nError == ERROR_FILE_NOT_FOUND)
    {
        std::printf("  C:\\ is empty\n");
        return;
    }
    if (nError)
    {
        std::printf("  listing C:\\ failed with error %d\n", nError);
        return;
    }
    unsigned nEntries = 0;
    // FindOpen has already filled in the first entry, so the body prints before FindNext is asked
    // for another. A nonzero result ends the loop.
    do
    {
        bool bDirectory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        std::printf("  %-12s %10lu  %s\n", bDirectory ? "<DIR>" : "", data.nFileSizeLow,
                    Narrow(data.cFileName).c_str());
        nEntries++;
    } while (m.Ifs().FindNext(dwFind, &data) == 0);
    m.Ifs().FindClose(dwFind);
    std::printf("  %u entries\n", nEntries);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 ||
        (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")))
    {
        std::fprintf(stderr, "usage: %s [folder for drive C:]\n", argv[0]);
        return 2;
    }
    std::string folder = argc == 2 ? argv[1] : DefaultFolder();
    std::error_code ec;
    // An existing directory is not an error here, so ec is set only when the path could not be
    // made or examined.
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
    {
        std::fprintf(stderr, "machine: cannot use %s as drive C: %s\n", folder.c_str(),
                     ec ? ec.message().c_str() : "not a folder");
        return 1;
    }
    // canonical needs an existing path, so this has to follow the creation above. It makes a
    // relative folder absolute and resolves symbolic links.
    folder = fs::canonical(folder).string();

    machine::MachineOptions options;
    options.drives['C'] = folder;
    machine::HeapStats heap;
    // Declared outside the block because the text is printed after the machine is destroyed at the
    // block's end.
    std::string console;
    {
        machine::Machine m(options);
        std::printf("machine booted\n");
        std::printf("drives:\n  C: -> %s\n", folder.c_str());
        std::printf("drive C: root:\n");
        ListRoot(m);
        // Processes() lists in order of creation, so BOOT comes after those already present.
        m.CreateProcess("BOOT");
        std::printf("processes:\n");
        for (machine::Process* pProcess : m.Processes())
            std::printf("  %lu %s\n", pProcess->id, pProcess->name.c_str());
        // A trace line through the console, as ring-0 code writes one.
        Out_Debug_String("machine: boot program done\n");
        heap = m.Heap();
        // Taken after the trace line so that the copy includes it; whatever teardown writes later
        // is not in it.
        console = m.Console();
        std::printf("heap: %ld live blocks, %ld live bytes, %ld allocations\n", heap.liveBlocks,
                    heap.liveBytes, heap.totalAllocations);
        std::printf("page locks held: %zu; mutexes: %u; semaphores: %u\n", m.LockedRanges().size(),
                    m.LiveMutexes(), m.LiveSemaphores());
    }
    std::printf("debug console:\n");
    size_t nStart = 0;
    // For "a\r\nb" the first pass cuts "a\r" at 2 and prints "a"; the second starts at 3, finds no
    // newline, prints "b" and sets nStart to 5, past the size of 4, which ends the loop.
    while (nStart < console.size())
    {
        size_t nEnd = console.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = console.size();
        std::string line = console.substr(nStart, nEnd - nStart);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line != "\r")
            std::printf("  %s\n", line.c_str());
        nStart = nEnd + 1;
    }
    std::printf("machine torn down\n");
    return 0;
}
