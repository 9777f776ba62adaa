/*
 * Reads the wall clock, the tick count and the time zone, and sleeps, under two process-wide
 * atomics: a clock offset and a pause divisor. GetSystemFileTime adds the offset, and
 * GetTimeZoneBiasMinutes follows because it starts from that reading; ScaledPause applies the
 * divisor, and Sleep goes through it. TimeSeam changes both values, and ScopedTimeSeam saves and
 * restores them.
 */
#include "platform/win32/time.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "platform/win32/clock_watchers.h"

namespace {

std::atomic<LONGLONG> g_clockOffset{0};
std::atomic<DWORD> g_pauseDivisor{1};

// Microseconds from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kUnixEpochInFileTimeMicroseconds = static_cast<LONGLONG>(kFileTimeOfUnixEpoch / 10);

}  // namespace

ULONGLONG FileTimeFromUnixMicroseconds(LONGLONG microseconds) {
    // Times at or before 1601 clamp to 0, which also keeps the unsigned sum below from wrapping.
    if (microseconds <= -kUnixEpochInFileTimeMicroseconds) return 0;
    // Unsigned: the sum is positive here but may not fit in a LONGLONG.
    const ULONGLONG sinceFileTimeEpoch =
        static_cast<ULONGLONG>(microseconds) + static_cast<ULONGLONG>(kUnixEpochInFileTimeMicroseconds);
    if (sinceFileTimeEpoch > std::numeric_limits<ULONGLONG>::max() / 10)
        return std::numeric_limits<ULONGLONG>::max();
    return sinceFileTimeEpoch * 10;
}

LONGLONG UnixMicrosecondsFromFileTime(ULONGLONG fileTime) {
    // fileTime / 10 is below 2^61, so the subtraction cannot overflow.
    return static_cast<LONGLONG>(fileTime / 10) - kUnixEpochInFileTimeMicroseconds;
}

ULONGLONG GetSystemFileTime() {
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100;
    // Unsigned arithmetic: a negative offset wraps back exactly as a subtraction would.
    return kFileTimeOfUnixEpoch + static_cast<ULONGLONG>(units) +
           static_cast<ULONGLONG>(g_clockOffset.load(std::memory_order_relaxed));
}

DWORD GetTickCount() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    // The cast drops the high bits, so the count wraps after about 49.7 days; an unsigned
    // difference of two readings stays right across one wrap.
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

DWORD ScaledPause(DWORD milliseconds) {
    // INFINITE is a marker, not a length: dividing it would turn an endless wait into a finite
    // one.
    if (milliseconds == INFINITE || milliseconds == 0) return milliseconds;
    // With divisor 100, 250 becomes 2, and 50 becomes 0, which is raised to 1 so that a pause
    // never turns into a mere yield.
    const DWORD scaled = milliseconds / g_pauseDivisor.load(std::memory_order_relaxed);
    return scaled == 0 ? 1 : scaled;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ScaledPause(milliseconds)));
}

LONG GetTimeZoneBiasMinutes() {
    const time_t now = static_cast<time_t>(UnixMicrosecondsFromFileTime(GetSystemFileTime()) / 1000000);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return 0;
    // tm_gmtoff is seconds east of UTC; the bias has the opposite sign.
    return static_cast<LONG>(-local.tm_gmtoff / 60);
}

void TimeSeam::MoveClock(LONGLONG fileTimeUnits) {
    // The offset changes before the wake-up; a waiter woken earlier could work out its due time
    // from the old clock.
    g_clockOffset.fetch_add(fileTimeUnits, std::memory_order_relaxed);
    win32_internal::WakeTimerWaitersAfterClockMove();
}

void TimeSeam::SetClockOffset(LONGLONG fileTimeUnits) {
    g_clockOffset.store(fileTimeUnits, std::memory_order_relaxed);
    win32_internal::WakeTimerWaitersAfterClockMove();
}

LONGLONG TimeSeam::ClockOffset() { return g_clockOffset.load(std::memory_order_relaxed); }

void TimeSeam::SetPauseDivisor(DWORD divisor) {
    // Storing 0 as 1 keeps the division in ScaledPause valid.
    g_pauseDivisor.store(divisor == 0 ? 1 : divisor, std::memory_order_relaxed);
}

DWORD TimeSeam::PauseDivisor() { return g_pauseDivisor.load(std::memory_order_relaxed); }

void TimeSeam::Reset() {
    SetClockOffset(0);
    SetPauseDivisor(1);
}

ScopedTimeSeam::ScopedTimeSeam() : savedOffset_(TimeSeam::ClockOffset()), savedDivisor_(TimeSeam::PauseDivisor()) {}

// The delegated constructor runs first, so the divisor saved is the one in force before this
// change.
ScopedTimeSeam::ScopedTimeSeam(DWORD pauseDivisor) : ScopedTimeSeam() { TimeSeam::SetPauseDivisor(pauseDivisor); }

ScopedTimeSeam::~ScopedTimeSeam() {
    // Restoring through the setter also wakes timer waiters, as any other clock move does.
    TimeSeam::SetClockOffset(savedOffset_);
    TimeSeam::SetPauseDivisor(savedDivisor_);
}
