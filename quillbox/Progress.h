// The progress line of long work on a terminal: files, bytes and rate of a transfer, redrawn in
// place and erased when the work ends, so that only the summary stays. Whether the output is a
// terminal is the caller's to decide; what the work does is the transfers'.
#pragma once
#include "quillbox/Transfer.h"

#include <chrono>
#include <iosfwd>
#include <string>

namespace quillbox
{

// "3/12 files, 1.5 MiB of 4.0 MiB, 12.0 MiB/s": the files part only when more than one file is
// under way, the rate only once some time has passed.
std::string DescribeProgress(const TRANSFER_PROGRESS& progress, double dSeconds);
// A byte count in the largest binary unit that keeps it at or above 1 ("512 bytes", "1.5 MiB").
std::string ShortBytes(unsigned long long qwBytes);

class CProgressLine
{
public:
    // Nothing is drawn unless bShow; work that ends within the first half second draws nothing
    // either, so a quick copy does not flash a line.
    CProgressLine(std::ostream& out, BOOL bShow);
    ~CProgressLine();
    CProgressLine(const CProgressLine&) = delete;
    CProgressLine& operator=(const CProgressLine&) = delete;

    void Update(const TRANSFER_PROGRESS& progress);
    // Erases the line (before an error line or the summary goes to the same terminal).
    void Clear();
    // A callback for the transfers that updates this line.
    PFN_PROGRESS Callback();

private:
    std::ostream& m_out;
    BOOL m_bShow;
    BOOL m_bDrawn = FALSE;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

} // namespace quillbox
