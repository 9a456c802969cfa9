// The IFS manager's C services for ring-0 code: hook installation and removal (forwarded to the
// booted machine's IFS manager), and the DOS/Win32 time conversions. The machine's local time is
// UTC. Ring-0 file I/O is Ring0FileIO.cpp's, scheduled events and yielding Events.cpp's, the
// character-set services Charset.cpp's.
#include "../platform/ifs.h"
#include "ifsmgr.h"
#include "machine.h"

#include "../platform/errors.h"

namespace
{

const long long SECONDS_1601_TO_1970 = 11644473600LL; // seconds from 1601 to 1970
const long long SECONDS_1970_TO_1980 = 315532800LL;   // seconds from 1970 to 1980

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned) (y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long) doe - 719468;
}

void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned) (z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long yy = (long long) yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yy + (*m <= 2);
}

} // namespace

extern "C"
{

    ppIFSFileHookFunc IFSMgr_InstallFileSystemApiHook(pIFSFileHookFunc pfnHook)
    {
        return machine::Machine::Current().Ifs().InstallHook(pfnHook);
    }

    int IFSMgr_RemoveFileSystemApiHook(pIFSFileHookFunc pfnHook)
    {
        return machine::Machine::Current().Ifs().RemoveHook(pfnHook);
    }

    DWORD IFSMgr_Win32ToDosTime(QWORD fileTime)
    {
        long long secs = (long long) (fileTime / 10000000ULL) - SECONDS_1601_TO_1970;
        // DOS dates cover 1980 to 2107; times outside are clamped to the nearest end.
        if (secs < SECONDS_1970_TO_1980)
        {
            secs = SECONDS_1970_TO_1980;
        }
        long long days = secs / 86400;
        long long rem = secs % 86400;
        long long y;
        unsigned m, d;
        CivilFromDays(days, &y, &m, &d);
        if (y > 2107)
        {
            return (DWORD) (((127u << 9) | (12u << 5) | 31u) << 16) |
                   ((23u << 11) | (59u << 5) | 29u);
        }
        unsigned date = (unsigned) ((y - 1980) << 9) | (m << 5) | d;
        unsigned hour = (unsigned) (rem / 3600), minute = (unsigned) (rem / 60 % 60),
                 sec = (unsigned) (rem % 60);
        unsigned time = (hour << 11) | (minute << 5) | (sec / 2);
        return ((DWORD) date << 16) | time;
    }

    QWORD IFSMgr_DosToWin32Time(DWORD dosDateTime)
    {
        unsigned date = dosDateTime >> 16;
        unsigned time = dosDateTime & 0xFFFF;
        long long y = 1980 + (date >> 9);
        unsigned m = (date >> 5) & 15;
        unsigned d = date & 31;
        // A zero month or day (an unset DOS date) reads as the first.
        if (m < 1)
        {
            m = 1;
        }
        if (m > 12)
        {
            m = 12;
        }
        if (d < 1)
        {
            d = 1;
        }
        unsigned hour = time >> 11, minute = (time >> 5) & 63, sec = (time & 31) * 2;
        long long secs = DaysFromCivil(y, m, d) * 86400 + hour * 3600 + minute * 60 + sec;
        return (QWORD) (secs + SECONDS_1601_TO_1970) * 10000000ULL;
    }

} // extern "C"
