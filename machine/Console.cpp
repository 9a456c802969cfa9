// The machine's debug console: Out_Debug_String and the machine's own reports, kept in memory for
// tests (bounded, oldest text dropped first) and copied to a log file and/or stderr on request.
// Not responsible for formatting trace lines: that is the device kit's DebugPrint.
#include "MachineCore.h"

#include "../platform/vmm.h"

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

std::string Machine::Console() const
{
    std::lock_guard<std::mutex> guard(m_impl->consoleLock);
    return m_impl->console;
}

void Machine::ClearConsole()
{
    std::lock_guard<std::mutex> guard(m_impl->consoleLock);
    m_impl->console.clear();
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
    std::lock_guard<std::mutex> guard(core.consoleLock);
    core.console += text;
    size_t limit = core.options.consoleMemoryLimit;
    if (limit && core.console.size() > limit)
    {
        // Keep the newest half: a long-running machine must not grow without bound.
        static const char s_szCut[] = "[older console text dropped]\n";
        core.console.erase(0, core.console.size() - limit / 2);
        core.console.insert(0, s_szCut);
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
