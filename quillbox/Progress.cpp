// The progress line: its text, and its drawing in place with a carriage return and an erase to the
// end of the line, at most a few times a second.
#include "quillbox/Progress.h"

#include <cstdio>
#include <ostream>

namespace quillbox
{

namespace
{

// Quick work draws nothing; long work is redrawn no oftener than this.
constexpr std::chrono::milliseconds FIRST_DRAW(500);
constexpr std::chrono::milliseconds REDRAW(100);
// A carriage return and the terminal's erase to the end of the line.
constexpr const char* ERASE_LINE = "\r\033[K";

} // namespace

std::string ShortBytes(unsigned long long qwBytes)
{
    static const char* const s_apszUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (qwBytes < 1024)
    {
        return std::to_string(qwBytes) + (qwBytes == 1 ? " byte" : " bytes");
    }
    double d = double(qwBytes) / 1024;
    size_t nUnit = 0;
    while (d >= 1024 && nUnit + 1 < sizeof(s_apszUnits) / sizeof(s_apszUnits[0]))
    {
        d /= 1024;
        nUnit++;
    }
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%.1f %s", d, s_apszUnits[nUnit]);
    return szText;
}

std::string DescribeProgress(const TRANSFER_PROGRESS& progress, double dSeconds)
{
    std::string strText;
    if (progress.nFiles > 1)
    {
        strText = std::to_string(progress.nFilesDone) + "/" + std::to_string(progress.nFiles) +
                  " files, ";
    }
    strText += ShortBytes(progress.qwBytesDone) + " of " + ShortBytes(progress.qwBytes);
    if (dSeconds >= 0.1)
    {
        strText += ", " +
                   ShortBytes((unsigned long long) (double(progress.qwBytesDone) / dSeconds)) +
                   "/s";
    }
    return strText;
}

CProgressLine::CProgressLine(std::ostream& out, BOOL bShow)
    : m_out(out), m_bShow(bShow), m_start(std::chrono::steady_clock::now())
{
}

CProgressLine::~CProgressLine()
{
    Clear();
}

void CProgressLine::Update(const TRANSFER_PROGRESS& progress)
{
    if (!m_bShow)
    {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - m_start < FIRST_DRAW || (m_bDrawn && now - m_lastDraw < REDRAW))
    {
        return;
    }
    std::chrono::duration<double> elapsed = now - m_start;
    m_out << ERASE_LINE << DescribeProgress(progress, elapsed.count()) << std::flush;
    m_bDrawn = TRUE;
    m_lastDraw = now;
}

void CProgressLine::Clear()
{
    if (m_bDrawn)
    {
        m_out << ERASE_LINE << std::flush;
        m_bDrawn = FALSE;
    }
}

PFN_PROGRESS CProgressLine::Callback()
{
    return [this](const TRANSFER_PROGRESS& progress) { Update(progress); };
}

} // namespace quillbox
