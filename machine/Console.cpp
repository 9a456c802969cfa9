// The machine's debug console: Out_Debug_String and the machine's own reports, kept in memory for
// tests (bounded, oldest text dropped first; a text repeated is counted until it is read; not at
// all when the options say so) and copied to a log file (written by a thread of its own, in
// blocks) and/or stderr on request.
// Not responsible for formatting trace lines: that is the device kit's DebugPrint.
#include "MachineCore.h"

#include "../platform/vmm.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>

namespace machine
{

namespace
{

const char s_szConsoleCut[] = "[older console text dropped]\n";

// The room for text in the ring, so that what Console() gives, the cut's mark included, stays
// within the limit.
size_t ConsoleCapacity(size_t limit)
{
    return limit > sizeof(s_szConsoleCut) ? limit - (sizeof(s_szConsoleCut) - 1) : 1;
}

// The console's memory takes the text as it is; the caller holds the console lock (or is the
// boot).
void AppendToMemory(Machine::Impl& core, const char* text, size_t nText)
{
    size_t limit = core.options.consoleMemoryLimit;
    if (!limit)
        core.console.append(text, nText);
    else
    {
        // A long-running machine must not grow without bound: past the limit the newest text
        // overwrites the oldest in place. The ring's pages are touched only as text reaches
        // them.
        size_t capacity = ConsoleCapacity(limit);
        if (!core.consoleRing)
            core.consoleRing.reset(new char[capacity]);
        const char* pText = text;
        size_t nLeft = nText;
        if (nLeft > capacity)
        {
            pText += nLeft - capacity;
            nLeft = capacity;
            core.consoleDropped = true;
        }
        size_t nEnd = core.consoleStart + core.consoleUsed;
        if (nEnd >= capacity)
            nEnd -= capacity;
        // Nearly every line lands before the ring's end, in one piece.
        size_t nFirst = std::min(nLeft, capacity - nEnd);
        std::memcpy(core.consoleRing.get() + nEnd, pText, nFirst);
        if (nFirst < nLeft)
            std::memcpy(core.consoleRing.get(), pText + nFirst, nLeft - nFirst);
        core.consoleUsed += nLeft;
        if (core.consoleUsed > capacity)
        {
            core.consoleStart += core.consoleUsed - capacity;
            if (core.consoleStart >= capacity)
                core.consoleStart -= capacity;
            core.consoleUsed = capacity;
            core.consoleDropped = true;
        }
    }
}

// Copies the run's counted texts into the ring, so that it holds all the text that came. A run
// is counted only up to the copies that fill the ring: any more would leave the same text in
// it, the oldest text dropped either way.
void FlushRun(Machine::Impl& core)
{
    size_t nCount = core.consoleRunCount;
    core.consoleRunCount = 0;
    for (size_t i = 0; i < nCount; i++)
        AppendToMemory(core, core.consoleRunText, core.consoleRunLength);
}

// The console's memory takes the text; the caller holds the console lock (or is the boot). A
// short text is kept as the start of a run (see CountRepeat).
void AppendText(Machine::Impl& core, const char* text, size_t nText)
{
    if (!core.options.consoleMemoryLimit)
    {
        core.console.append(text, nText);
        return;
    }
    if (nText == 0)
        return;
    FlushRun(core);
    AppendToMemory(core, text, nText);
    if (nText <= sizeof(core.consoleRunText))
    {
        std::memcpy(core.consoleRunText, text, nText);
        core.consoleRunLength = nText;
        core.consoleRunMax = ConsoleCapacity(core.options.consoleMemoryLimit) / nText;
    }
    else
        core.consoleRunLength = 0;
}

// TRUE when the sixteen bytes at a and at b are the same.
__attribute__((target("sse2"))) inline bool Same16(const char* a, const char* b)
{
    __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) == 0xFFFF;
}

// TRUE when the n bytes at a and at b are the same: sixteen at a time, the last sixteen taken
// from the end, for the trace lines of some fifty bytes that a served read compares here each
// time; the library's comparison takes longer to set out than that. Never reads outside them.
__attribute__((target("sse2"))) bool SameBytes(const char* a, const char* b, size_t n)
{
    if (n < 16)
    {
        for (size_t i = 0; i < n; i++)
            if (a[i] != b[i])
                return false;
        return true;
    }
    for (size_t i = 0; i + 16 < n; i += 16)
        if (!Same16(a + i, b + i))
            return false;
    return Same16(a + n - 16, b + n - 16);
}

// The same text again and again (a program's reads of a served file each trace the same line) is
// counted, not copied: the ring is far larger than the processor's caches, and copying each line
// into it cost a served read more than anything else the line takes. TRUE when the text is the
// run's text (then counted); the caller holds the console lock.
bool CountRepeat(Machine::Impl& core, const char* text, size_t nText)
{
    if (nText != core.consoleRunLength || nText == 0 ||
        !SameBytes(text, core.consoleRunText, nText))
        return false;
    if (core.consoleRunCount <= core.consoleRunMax)
        core.consoleRunCount++;
    return true;
}

} // namespace

namespace
{

// A block of the log is handed over once it holds this much: large enough that the file
// system's cost per write does not count, and no more than a crash of the machine's process may
// lose with the blocks still queued.
constexpr size_t LOG_BLOCK_SIZE = 64u << 10;
constexpr size_t LOG_BLOCKS_QUEUED = 8;

// The log's thread: writes each block handed to it, in order, until told to stop with nothing
// left. A write that fails drops the block; the machine runs on.
void WriteLog(ConsoleLogWriter* pLog)
{
    std::unique_lock<std::mutex> guard(pLog->lock);
    for (;;)
    {
        pLog->changed.wait(guard, [pLog] { return !pLog->queued.empty() || pLog->bStop; });
        if (pLog->queued.empty())
            return;
        std::vector<char> block = std::move(pLog->queued.front());
        pLog->queued.pop_front();
        pLog->bWriting = true;
        guard.unlock();
        std::fwrite(block.data(), 1, block.size(), pLog->file);
        std::fflush(pLog->file);
        block.clear();
        guard.lock();
        pLog->spare.push_back(std::move(block));
        pLog->bWriting = false;
        pLog->changed.notify_all();
    }
}

// Hands the filling block to the log's thread, once fewer than LOG_BLOCKS_QUEUED wait for it;
// the caller holds the console lock. Written blocks are filled again, so that none is allocated
// once the queue has been as long as it gets.
void HandLogBlock(ConsoleLogWriter& log)
{
    if (log.filling.empty())
        return;
    std::unique_lock<std::mutex> guard(log.lock);
    log.changed.wait(guard, [&log] { return log.queued.size() < LOG_BLOCKS_QUEUED; });
    log.queued.push_back(std::move(log.filling));
    if (!log.spare.empty())
    {
        log.filling = std::move(log.spare.back());
        log.spare.pop_back();
    }
    else
    {
        log.filling = std::vector<char>();
        log.filling.reserve(LOG_BLOCK_SIZE);
    }
    log.changed.notify_all();
}

// Everything appended so far is in the file once this returns; the caller holds the console
// lock.
void FlushLog(ConsoleLogWriter& log)
{
    HandLogBlock(log);
    std::unique_lock<std::mutex> guard(log.lock);
    log.changed.wait(guard, [&log] { return log.queued.empty() && !log.bWriting; });
}

void AppendToLog(ConsoleLogWriter& log, const char* text, size_t nText)
{
    if (log.filling.size() + nText > LOG_BLOCK_SIZE)
        HandLogBlock(log);
    log.filling.insert(log.filling.end(), text, text + nText);
}

} // namespace

void ConsoleBoot(Machine::Impl& core)
{
    const std::string& path = core.options.consoleLogFile;
    if (path.empty())
        return;
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
    {
        std::string text =
            "machine: cannot open console log " + path + ": " + std::strerror(errno) + "\n";
        std::fputs(text.c_str(), stderr);
        AppendText(core, text.data(), text.size());
        return;
    }
    core.consoleLog.reset(new ConsoleLogWriter);
    ConsoleLogWriter& log = *core.consoleLog;
    log.file = file;
    log.filling.reserve(LOG_BLOCK_SIZE);
    log.thread = std::thread(WriteLog, &log);
}

void ConsoleTeardown(Machine::Impl& core)
{
    std::lock_guard<ConsoleLock> guard(core.consoleLock);
    if (!core.consoleLog)
        return;
    ConsoleLogWriter& log = *core.consoleLog;
    FlushLog(log);
    {
        std::lock_guard<std::mutex> logGuard(log.lock);
        log.bStop = true;
        log.changed.notify_all();
    }
    log.thread.join();
    std::fclose(log.file);
    core.consoleLog.reset();
}

std::string Machine::Console() const
{
    std::lock_guard<ConsoleLock> guard(m_impl->consoleLock);
    // What was counted goes into the ring first: the text given is all the text that came.
    FlushRun(*m_impl);
    const Impl& core = *m_impl;
    if (!core.consoleRing)
        return core.console;
    size_t capacity = ConsoleCapacity(core.options.consoleMemoryLimit);
    std::string text = core.consoleDropped ? s_szConsoleCut : "";
    size_t nFirst = std::min(core.consoleUsed, capacity - core.consoleStart);
    text.append(core.consoleRing.get() + core.consoleStart, nFirst);
    text.append(core.consoleRing.get(), core.consoleUsed - nFirst);
    return text;
}

void Machine::ClearConsole()
{
    std::lock_guard<ConsoleLock> guard(m_impl->consoleLock);
    m_impl->console.clear();
    m_impl->consoleStart = 0;
    m_impl->consoleUsed = 0;
    m_impl->consoleDropped = false;
    m_impl->consoleRunLength = 0;
    m_impl->consoleRunCount = 0;
}

void Machine::FlushConsole()
{
    std::lock_guard<ConsoleLock> guard(m_impl->consoleLock);
    if (m_impl->consoleLog)
        FlushLog(*m_impl->consoleLog);
}

void Machine::AppendConsole(const char* text)
{
    if (!text)
        return;
    Impl& core = *m_impl;
    size_t nText = std::strlen(text);
    std::lock_guard<ConsoleLock> guard(core.consoleLock);
    if (core.options.consoleInMemory && !CountRepeat(core, text, nText))
        AppendText(core, text, nText);
    if (core.consoleLog)
        AppendToLog(*core.consoleLog, text, nText);
    if (core.options.consoleToStderr)
        std::fputs(text, stderr);
}

void ConsolePrintf(const char* format, ...)
{
    char szText[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(szText, sizeof szText, format, args);
    va_end(args);
    Machine::Current().AppendConsole(szText);
}

} // namespace machine

extern "C" VOID Out_Debug_String(PCSTR psz)
{
    machine::Machine::Current().AppendConsole(psz);
}
