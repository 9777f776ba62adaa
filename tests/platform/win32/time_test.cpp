/*
 * Checks the clock, tick count, pauses, file-time conversions and time zone bias, together with
 * the seam that shifts the clock and shortens pauses. The seam's offset and divisor are shared by
 * the whole process, so tests change them under a ScopedTimeSeam or call Reset at the end. File
 * times count units of 100 ns from 1601, ten to the microsecond, while Unix times here are signed
 * microseconds from 1970.
 */
#include "platform/win32/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace {

// Reads the system clock directly and not through the seam, which gives the tests an independent
// reference.
LONGLONG RealUnixMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(SystemFileTime, FollowsTheRealClockPlusTheSeamOffset) {
    ScopedTimeSeam seam;
    const ULONGLONG before = FileTimeFromUnixMicroseconds(RealUnixMicroseconds());
    const ULONGLONG now = GetSystemFileTime();
    // Ten units are one microsecond. The reference is cut to whole microseconds, so a finer
    // reading taken just before it could otherwise appear to be later.
    const ULONGLONG after = FileTimeFromUnixMicroseconds(RealUnixMicroseconds()) + 10;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);

    const LONGLONG hour = 3600 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond);
    TimeSeam::MoveClock(-hour);
    // Moving twice shows that moves add up and do not replace each other.
    TimeSeam::MoveClock(-hour);
    EXPECT_EQ(TimeSeam::ClockOffset(), -2 * hour);
    const ULONGLONG moved = GetSystemFileTime();
    EXPECT_LT(moved, now - hour);  // two hours back, less the few microseconds that passed
    EXPECT_GT(moved, now - 3 * hour);
}

TEST(SystemFileTime, TickCountIgnoresTheClockOffset) {
    ScopedTimeSeam seam;
    const DWORD before = GetTickCount();
    TimeSeam::MoveClock(-24 * 3600 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond));
    const DWORD after = GetTickCount();
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it is
    // 32.
    EXPECT_LT(static_cast<DWORD>(after - before), 1000u);
}

TEST(SystemFileTime, ScopedSeamRestoresOffsetAndDivisor) {
    // Values other than the defaults, so that restoring them can be told apart from a plain reset.
    TimeSeam::SetClockOffset(5);
    TimeSeam::SetPauseDivisor(3);
    {
        ScopedTimeSeam seam(1000);
        EXPECT_EQ(TimeSeam::PauseDivisor(), 1000u);
        TimeSeam::MoveClock(1000);
        // The scope keeps the offset it found, so 5 plus the move of 1000 gives 1005.
        EXPECT_EQ(TimeSeam::ClockOffset(), 1005);
    }
    EXPECT_EQ(TimeSeam::ClockOffset(), 5);
    EXPECT_EQ(TimeSeam::PauseDivisor(), 3u);
    // These values were set outside any scope and would otherwise carry over into later tests.
    TimeSeam::Reset();
    EXPECT_EQ(TimeSeam::ClockOffset(), 0);
    EXPECT_EQ(TimeSeam::PauseDivisor(), 1u);
}

struct PauseCase {
    DWORD divisor;
    DWORD milliseconds;
    DWORD expected;
};

class ScaledPauseTest : public testing::TestWithParam<PauseCase> {};

TEST_P(ScaledPauseTest, DividesFixedPauses) {
    ScopedTimeSeam seam(GetParam().divisor);
    EXPECT_EQ(ScaledPause(GetParam().milliseconds), GetParam().expected);
}

// 5000 / 1000 is 5, while 999 / 1000 would be 0 and is raised to 1, so a real pause never
// vanishes. Zero and INFINITE pass unchanged, and a divisor of 0 acts like 1.
INSTANTIATE_TEST_SUITE_P(Table, ScaledPauseTest,
                         testing::Values(PauseCase{1, 5000, 5000}, PauseCase{1000, 5000, 5}, PauseCase{1000, 999, 1},
                                         PauseCase{1000, 1, 1}, PauseCase{1000, 0, 0},
                                         PauseCase{1000, INFINITE, INFINITE}, PauseCase{0, 70, 70}));

TEST(Sleep, IsShortenedByThePauseDivisor) {
    ScopedTimeSeam seam(1000);
    const auto start = std::chrono::steady_clock::now();
    Sleep(3000);  // 3 ms under the seam
    Sleep(0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(3));
    // Half of the 3000 ms asked for: loose enough for a slow machine, yet a sleep that ignored the
    // divisor would exceed it.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

struct ConversionCase {
    LONGLONG unixMicroseconds;
    ULONGLONG fileTime;
};

class FileTimeConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(FileTimeConversionTest, RoundTrips) {
    EXPECT_EQ(FileTimeFromUnixMicroseconds(GetParam().unixMicroseconds), GetParam().fileTime);
    EXPECT_EQ(UnixMicrosecondsFromFileTime(GetParam().fileTime), GetParam().unixMicroseconds);
}

// For 2000-01-01, 946684800000000 plus the 11644473600000000 microseconds between 1601 and 1970 is
// 12591158400000000, and ten units for each give the expected file time.
INSTANTIATE_TEST_SUITE_P(Table, FileTimeConversionTest,
                         testing::Values(ConversionCase{0, kFileTimeOfUnixEpoch},
                                         ConversionCase{1, kFileTimeOfUnixEpoch + 10},
                                         ConversionCase{-11644473600000000, 0},  // 1601-01-01
                                         // 1899-12-30, the zero of DATE
                                         ConversionCase{-2209161600000000, kFileTimeOfDateZero},
                                         // 2000-01-01
                                         ConversionCase{946684800000000, 125911584000000000}));

TEST(FileTimeConversion, ClampsInsteadOfWrapping) {
    // One microsecond before 1601 would be negative and wrap to a huge unsigned value. At the
    // other end, ten times the largest input does not fit in 64 bits.
    EXPECT_EQ(FileTimeFromUnixMicroseconds(-11644473600000001), 0u);
    EXPECT_EQ(FileTimeFromUnixMicroseconds(std::numeric_limits<LONGLONG>::min()), 0u);
    EXPECT_EQ(FileTimeFromUnixMicroseconds(std::numeric_limits<LONGLONG>::max()),
              std::numeric_limits<ULONGLONG>::max());
}

// Switches the process to a time zone for one test and back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The text is copied at once, because the setenv below may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library read the changed variable. The environment belongs to the whole
        // process, so no other thread should be using local time meanwhile.
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, in which case the destructor removes the variable again.
    std::optional<std::string> saved_;
};

struct BiasCase {
    const char* zone;
    LONGLONG unixSeconds;
    LONG expectedBias;
};

class TimeZoneBiasTest : public testing::TestWithParam<BiasCase> {};

TEST_P(TimeZoneBiasTest, IsUtcMinusLocalAtTheSeamsNow) {
    ScopedTimeZone zone(GetParam().zone);
    ScopedTimeSeam seam;
    // Puts the seam's "now" on the wanted day, so daylight saving time is decided by it.
    const ULONGLONG wanted = FileTimeFromUnixMicroseconds(GetParam().unixSeconds * 1000000);
    // For a wanted day in the past the unsigned difference wraps, and the cast turns it into the
    // negative move that is needed.
    TimeSeam::MoveClock(static_cast<LONGLONG>(wanted - GetSystemFileTime()));
    EXPECT_EQ(GetTimeZoneBiasMinutes(), GetParam().expectedBias);
}

// A POSIX zone string gives what must be added to local time to reach UTC, the same sign as the
// bias: EST5 is 5 * 60 = 300, IST-5:30 is -330. Summer time in central Europe moves -60 to -120.
INSTANTIATE_TEST_SUITE_P(Table, TimeZoneBiasTest,
                         testing::Values(BiasCase{"UTC0", 1705320000, 0},
                                         // central Europe: winter (2024-01-15) and summer (2024-07-15)
                                         BiasCase{"CET-1CEST,M3.5.0,M10.5.0/3", 1705320000, -60},
                                         BiasCase{"CET-1CEST,M3.5.0,M10.5.0/3", 1721044800, -120},
                                         BiasCase{"EST5EDT,M3.2.0,M11.1.0", 1705320000, 300},
                                         BiasCase{"IST-5:30", 1705320000, -330}));

}  // namespace
