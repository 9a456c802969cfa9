// The machine's debug console: Out_Debug_String and the machine's own reports, kept in memory for
// tests (bounded, oldest text dropped first) and copied to a log file and/or stderr on request.
// Not responsible for formatting trace lines: that is the device kit's DebugPrint.
#include "MachineCore.h"

#include "../platform/vmm.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace machine
{

void ConsoleBoot(Machine::Impl& core)
{
    const std::string& path = core.options.consoleLogFile;
    if (path.empty())
        return;
    core.consoleLog = std::fopen(path.c_str(), "w");
    // Fully buffered: every request under a served folder writes several trace lines, and a
    // write to the log per line would cost more than the request. Teardown flushes.
    if (core.consoleLog)
        std::setvbuf(core.consoleLog, nullptr, _IOFBF, 1 << 16);
    if (!core.consoleLog)
    {
        std::string text =
            "machine: cannot open console log " + path + ": " + std::strerror(errno) + "\n";
        std::fputs(text.c_str(), stderr);
        core.console += text;
    }
}

void ConsoleTeardown(Machine::Impl& core)
{
    std::lock_guard<std::mutex> guard(core.consoleLock);
    if (core.consoleLog)
        std::fclose(core.consoleLog);
    core.consoleLog = nullptr;
}

namespace
{

const char s_szConsoleCut[] = "[older console text dropped]\n";

} // namespace

std::string Machine::Console() const
{
    std::lock_guard<std::mutex> guard(m_impl->consoleLock);
    const Impl& core = *m_impl;
    if (!core.consoleDropped)
        return core.console;
    return s_szConsoleCut + core.console.substr(core.consoleStart) +
           core.console.substr(0, core.consoleStart);
}

void Machine::ClearConsole()
{
    std::lock_guard<std::mutex> guard(m_impl->consoleLock);
    m_impl->console.clear();
    m_impl->consoleStart = 0;
    m_impl->consoleDropped = false;
}

void Machine::FlushConsole()
{
    std::lock_guard<std::mutex> guard(m_impl->consoleLock);
    if (m_impl->consoleLog)
        std::fflush(m_impl->consoleLog);
}

void Machine::AppendConsole(const char* text)
{
    if (!text)
        return;
    Impl& core = *m_impl;
    size_t nText = std::strlen(text);
    std::lock_guard<std::mutex> guard(core.consoleLock);
    size_t limit = core.options.consoleMemoryLimit;
    // Room for the text itself, so that what Console() gives, the cut's mark included, stays
    // within the limit.
    size_t capacity = limit > sizeof(s_szConsoleCut) ? limit - (sizeof(s_szConsoleCut) - 1) : 1;
    if (!limit || core.console.size() + nText <= capacity)
        core.console.append(text, nText);
    else
    {
        // A long-running machine must not grow without bound: the newest text overwrites the
        // oldest in place.
        const char* pText = text;
        size_t nLeft = nText;
        size_t nFill = capacity - core.console.size();
        core.console.append(pText, nFill);
        pText += nFill;
        nLeft -= nFill;
        if (nLeft > capacity)
        {
            pText += nLeft - capacity;
            nLeft = capacity;
        }
        if (nLeft)
            core.consoleDropped = true;
        while (nLeft)
        {
            size_t nPart = std::min(nLeft, capacity - core.consoleStart);
            core.console.replace(core.consoleStart, nPart, pText, nPart);
            core.consoleStart = (core.consoleStart + nPart) % capacity;
            pText += nPart;
            nLeft -= nPart;
        }
    }
    if (core.consoleLog)
        std::fputs(text, core.consoleLog);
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
