// The one clock of the process. Every reading of wall-clock time, every monotonic tick count and
// every fixed pause goes through these functions, so that tests can move the clock and shorten
// pauses instead of waiting for them. The FILETIME <-> Unix time conversion lives here and
// nowhere else.
#pragma once

#include "platform/win32/wintypes.h"

// The system time now in FILETIME units (100 ns since 1601-01-01 UTC): the real UTC clock plus
// the seam's clock offset.
ULONGLONG GetSystemFileTime();

// Milliseconds from a monotonic clock, wrapping at 32 bits. The seam's clock offset does not
// touch it, which is what makes it the right clock for measuring elapsed time.
DWORD GetTickCount();

// Sleeps ScaledPause(milliseconds). Sleep(0) gives up the rest of the time slice;
// Sleep(INFINITE) never returns.
void Sleep(DWORD milliseconds);

// What a fixed pause becomes under the seam: milliseconds / pause divisor, at least 1 when
// milliseconds > 0, INFINITE unchanged. Code whose fixed pauses must be shortenable in tests
// passes them through this; time-outs of waits are otherwise taken literally.
DWORD ScaledPause(DWORD milliseconds);

// UTC minus local time in minutes for the machine's time zone at the seam's "now"
// (UTC = local + bias, so central Europe in winter gives -60).
LONG GetTimeZoneBiasMinutes();

// FILETIME <-> microseconds since the Unix epoch. Values outside the representable range are
// clamped rather than wrapped (a FILETIME before 1601 cannot exist).
ULONGLONG FileTimeFromUnixMicroseconds(LONGLONG microseconds);
LONGLONG UnixMicrosecondsFromFileTime(ULONGLONG fileTime);

// The test seam. All functions are atomic and safe from any thread; moving the clock wakes every
// thread that waits on a waitable timer so that it re-evaluates its due time at once.
class TimeSeam {
public:
    TimeSeam() = delete;

    // Adds to the clock offset: the clock jumps forward (positive) or back (negative).
    static void MoveClock(LONGLONG fileTimeUnits);
    static void SetClockOffset(LONGLONG fileTimeUnits);
    static LONGLONG ClockOffset();
    // 1 is production; 0 is taken as 1.
    static void SetPauseDivisor(DWORD divisor);
    static DWORD PauseDivisor();
    // Offset 0, divisor 1.
    static void Reset();
};

// Saves the clock offset and the pause divisor and puts them back on destruction, so that a test
// that moves the clock cannot leak its time into the next one.
class ScopedTimeSeam {
public:
    ScopedTimeSeam();
    explicit ScopedTimeSeam(DWORD pauseDivisor);
    ~ScopedTimeSeam();
    ScopedTimeSeam(const ScopedTimeSeam&) = delete;
    ScopedTimeSeam& operator=(const ScopedTimeSeam&) = delete;

private:
    LONGLONG savedOffset_;
    DWORD savedDivisor_;
};
