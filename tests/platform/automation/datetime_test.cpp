/*
 * Checks the conversions among DATE values, SYSTEMTIME fields, FILETIME counts and date text. A
 * DATE counts days from 1899-12-30, and below zero its fraction still runs forward through the
 * day, so -1.25 is 06:00 on 1899-12-29. Tables of known points drive the calendar and text tests
 * in both directions, while the file time points are converted out and back and must return
 * exactly. Refusals are tested too, some of them with a marker value in the output to show that a
 * failed conversion leaves it alone.
 */
#include "platform/automation/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/win32/time.h"

namespace {

// The initialisers follow SYSTEMTIME's field order, in which the weekday comes third, before the
// day: {1899, 12, 6, 30, ...} is Saturday, December 30. Swapping the two still compiles.
struct CalendarCase {
    DATE date;
    SYSTEMTIME time;  // wDayOfWeek as the conversion reports it
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CalendarCase; otherwise a failing case is shown as raw bytes.
void PrintTo(const CalendarCase& c, std::ostream* out) {
    *out << c.date << " <-> " << c.time.wYear << "-" << c.time.wMonth << "-" << c.time.wDay << " " << c.time.wHour << ":"
         << c.time.wMinute << ":" << c.time.wSecond << "." << c.time.wMilliseconds;
}

class DateCalendar : public ::testing::TestWithParam<CalendarCase> {};

TEST_P(DateCalendar, SplitsAndJoinsBothWays) {
    const CalendarCase& c = GetParam();
    SYSTEMTIME split{};
    ASSERT_EQ(VariantTimeToSystemTime(c.date, &split), TRUE);
    EXPECT_EQ(split.wYear, c.time.wYear);
    EXPECT_EQ(split.wMonth, c.time.wMonth);
    EXPECT_EQ(split.wDay, c.time.wDay);
    EXPECT_EQ(split.wDayOfWeek, c.time.wDayOfWeek);
    EXPECT_EQ(split.wHour, c.time.wHour);
    EXPECT_EQ(split.wMinute, c.time.wMinute);
    EXPECT_EQ(split.wSecond, c.time.wSecond);
    EXPECT_EQ(split.wMilliseconds, c.time.wMilliseconds);
    DATE joined = 0.0;
    ASSERT_EQ(SystemTimeToVariantTime(&c.time, &joined), TRUE);
    // 1e-9 of a day is about 0.09 ms, so an error of one millisecond (about 1.2e-8) still fails.
    EXPECT_NEAR(joined, c.date, 1e-9);
}

// The points sit where day counting tends to slip: -1.25 and -1.75 share December 29, 60 and 61
// step from February 28 to March 1 because 1900 was no leap year, and 36585 is the leap day of
// 2000. -657434 and 2958465 are the first and last days accepted.
INSTANTIATE_TEST_SUITE_P(
    Days, DateCalendar,
    ::testing::Values(CalendarCase{0.0, {1899, 12, 6, 30, 0, 0, 0, 0}},
                      CalendarCase{1.0, {1899, 12, 0, 31, 0, 0, 0, 0}},
                      CalendarCase{2.5, {1900, 1, 1, 1, 12, 0, 0, 0}},
                      CalendarCase{-1.25, {1899, 12, 5, 29, 6, 0, 0, 0}},
                      CalendarCase{-1.75, {1899, 12, 5, 29, 18, 0, 0, 0}},
                      CalendarCase{-2.0, {1899, 12, 4, 28, 0, 0, 0, 0}},
                      CalendarCase{45000.0, {2023, 3, 3, 15, 0, 0, 0, 0}},
                      CalendarCase{25569.0, {1970, 1, 4, 1, 0, 0, 0, 0}},
                      CalendarCase{60.0, {1900, 2, 3, 28, 0, 0, 0, 0}},
                      CalendarCase{61.0, {1900, 3, 4, 1, 0, 0, 0, 0}},
                      CalendarCase{36585.0, {2000, 2, 2, 29, 0, 0, 0, 0}},
                      CalendarCase{-657434.0, {100, 1, 5, 1, 0, 0, 0, 0}},
                      CalendarCase{2958465.0, {9999, 12, 5, 31, 0, 0, 0, 0}},
                      CalendarCase{0.5 + 1.0 / 86400000.0, {1899, 12, 6, 30, 12, 0, 0, 1}},
                      CalendarCase{-3.0 - (1.0 / 24 + 1.0 / 1440 + 1.0 / 86400 + 0.5 / 86400), {1899, 12, 3, 27, 1, 1, 1, 500}}));

// The whole part of -0.5 is day 0 and its fraction counts as a positive half day, so both values
// mean noon on 1899-12-30. Two different DATEs can therefore be one instant.
TEST(DateCalendar, MinusHalfIsTheSameInstantAsHalf) {
    SYSTEMTIME a{}, b{};
    ASSERT_EQ(VariantTimeToSystemTime(-0.5, &a), TRUE);
    ASSERT_EQ(VariantTimeToSystemTime(0.5, &b), TRUE);
    EXPECT_EQ(a.wDay, b.wDay);
    EXPECT_EQ(a.wHour, 12);
}

TEST(DateCalendar, RoundingToTheMillisecondCanReachTheNextDay) {
    SYSTEMTIME time{};
    // This is 8.64 microseconds before midnight, which rounds up to 1899-12-31 00:00, so the carry
    // has to reach the day as well as the hour.
    ASSERT_EQ(VariantTimeToSystemTime(1.0 - 1e-10, &time), TRUE);
    EXPECT_EQ(time.wDay, 31);
    EXPECT_EQ(time.wHour, 0);
    // The carry must go forward in time here too, to December 30. Rounding the number itself would
    // give -2.0, which is December 28.
    ASSERT_EQ(VariantTimeToSystemTime(-1.0 - (1.0 - 1e-10), &time), TRUE);  // 1899-12-29 23:59:59.99999
    EXPECT_EQ(time.wDay, 30);
    EXPECT_EQ(time.wHour, 0);
}

TEST(DateCalendar, RefusesWhatIsNoDate) {
    SYSTEMTIME time{};
    // The two finite values are one day outside the accepted range at either end.
    for (DATE bad : {-657435.0, 2958466.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(VariantTimeToSystemTime(bad, &time), FALSE) << bad;
    // The marker shows that a refused conversion does not write its output.
    DATE date = 123.0;
    // Each entry breaks one field: February 29 in a common year, years 99 and 10000, month 13, day
    // 0, hour 24, minute 60, second 60 and millisecond 1000.
    const SYSTEMTIME invalid[] = {{2021, 2, 0, 29, 0, 0, 0, 0}, {99, 1, 0, 1, 0, 0, 0, 0},   {10000, 1, 0, 1, 0, 0, 0, 0},
                                  {2021, 13, 0, 1, 0, 0, 0, 0}, {2021, 1, 0, 0, 0, 0, 0, 0},  {2021, 1, 0, 1, 24, 0, 0, 0},
                                  {2021, 1, 0, 1, 0, 60, 0, 0}, {2021, 1, 0, 1, 0, 0, 60, 0}, {2021, 1, 0, 1, 0, 0, 0, 1000}};
    for (const SYSTEMTIME& t : invalid) {
        EXPECT_EQ(SystemTimeToVariantTime(&t, &date), FALSE) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
        EXPECT_EQ(date, 123.0);
    }
    EXPECT_EQ(SystemTimeToVariantTime(nullptr, &date), FALSE);
}

TEST(FileTimeDate, KnownPoints) {
    EXPECT_EQ(DateFromFileTime(kFileTimeOfDateZero), 0.0);
    EXPECT_EQ(DateFromFileTime(kFileTimeOfDateZero + kFileTimeUnitsPerDay), 1.0);
    EXPECT_EQ(DateFromFileTime(kFileTimeOfUnixEpoch), 25569.0);
    // Six hours before day 0 is 1899-12-29 18:00: day -1, fraction counted away from zero.
    EXPECT_EQ(DateFromFileTime(kFileTimeOfDateZero - kFileTimeUnitsPerDay / 4), -1.75);
    // Eighteen hours before day 0 is 06:00 on December 29, hence day -1 with a quarter day added
    // to its magnitude.
    EXPECT_EQ(DateFromFileTime(kFileTimeOfDateZero - kFileTimeUnitsPerDay * 3 / 4), -1.25);
    EXPECT_EQ(FileTimeFromDate(0.0), kFileTimeOfDateZero);
    EXPECT_EQ(FileTimeFromDate(-1.25), kFileTimeOfDateZero - kFileTimeUnitsPerDay * 3 / 4);
    // -0.5 lands half a day after day 0, not before it, so a plain multiplication by the units per
    // day would be wrong.
    EXPECT_EQ(FileTimeFromDate(-0.5), kFileTimeOfDateZero + kFileTimeUnitsPerDay / 2);
    EXPECT_EQ(FileTimeFromDate(25569.5), kFileTimeOfUnixEpoch + kFileTimeUnitsPerDay / 2);
}

// The failure results are also valid values: 0 is the file time of the start of 1601, and 0.0 is
// the DATE of 1899-12-30. The result alone cannot tell a caller which was meant.
TEST(FileTimeDate, NoFileTimeForWhatCannotBeOne) {
    EXPECT_EQ(FileTimeFromDate(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(FileTimeFromDate(-657434.0), 0u);  // year 100, before 1601
    EXPECT_EQ(FileTimeFromDate(3e6), 0u);
    EXPECT_EQ(DateFromFileTime(0x8000000000000000ull), 0.0);
}

class FileTimeRoundTrip : public ::testing::TestWithParam<ULONGLONG> {};

// Near day 45000 neighbouring doubles are about 0.6 microseconds apart, coarser than the 100 ns
// file time unit. Exact equality can hold only because the points are whole milliseconds and the
// way back rounds.
TEST_P(FileTimeRoundTrip, MillisecondTimesSurviveTheDate) {
    const ULONGLONG fileTime = GetParam();
    EXPECT_EQ(FileTimeFromDate(DateFromFileTime(fileTime)), fileTime);
    FILETIME split = UInt64ToFileTime(fileTime);
    SYSTEMTIME time{};
    ASSERT_EQ(FileTimeToSystemTime(&split, &time), TRUE);
    FILETIME joined{};
    ASSERT_EQ(SystemTimeToFileTime(&time, &joined), TRUE);
    EXPECT_EQ(FileTimeToUInt64(joined), fileTime);
    DATE date = 0.0;
    // A DATE covers years 100 to 9999 only, while file times reach further. The points below all
    // lie inside that range; the condition matters if a later one is added.
    if (time.wYear >= 100 && time.wYear <= 9999) {
        ASSERT_EQ(SystemTimeToVariantTime(&time, &date), TRUE);
        EXPECT_EQ(FileTimeFromDate(date), fileTime);
    }
}

// New points must be multiples of 10000 units, one millisecond. Those just before day 0 exercise
// negative dates, and the last is the final millisecond of 9999.
INSTANTIATE_TEST_SUITE_P(Points, FileTimeRoundTrip,
                         ::testing::Values(0ull, kFileTimeOfDateZero, kFileTimeOfDateZero - 10000, kFileTimeOfDateZero - 8 * 3600 * kFileTimeUnitsPerSecond - 10000,
                                           kFileTimeOfUnixEpoch, kFileTimeOfUnixEpoch + 1234567890123ull * 10000,
                                           133500000000000000ull + 9990000, 2650467743999990000ull));

TEST(FileTimeSystemTime, FieldsAndLimits) {
    FILETIME zero{0, 0};
    SYSTEMTIME time{};
    ASSERT_EQ(FileTimeToSystemTime(&zero, &time), TRUE);
    EXPECT_EQ(time.wYear, 1601);
    EXPECT_EQ(time.wMonth, 1);
    EXPECT_EQ(time.wDay, 1);
    EXPECT_EQ(time.wDayOfWeek, 1);  // a Monday
    // The weekday is given as 0 although this day was a Thursday (4), so the conversion must
    // ignore that field on input.
    const SYSTEMTIME epoch{1970, 1, 0, 1, 0, 0, 0, 0};
    FILETIME out{};
    ASSERT_EQ(SystemTimeToFileTime(&epoch, &out), TRUE);
    EXPECT_EQ(FileTimeToUInt64(out), kFileTimeOfUnixEpoch);
    // File times with the top bit set are refused.
    const FILETIME tooLarge = UInt64ToFileTime(0x8000000000000000ull);
    EXPECT_EQ(FileTimeToSystemTime(&tooLarge, &time), FALSE);
    const SYSTEMTIME before{1600, 12, 0, 31, 0, 0, 0, 0};
    EXPECT_EQ(SystemTimeToFileTime(&before, &out), FALSE);
    const SYSTEMTIME after{30828, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(SystemTimeToFileTime(&after, &out), FALSE);
    const SYSTEMTIME noDay{2023, 4, 0, 31, 0, 0, 0, 0};
    EXPECT_EQ(SystemTimeToFileTime(&noDay, &out), FALSE);
}

TEST(LocalFileTime, ShiftsByTheCurrentBiasBothWays) {
    // The bias is UTC minus local time, in minutes: a zone with bias 300 has local time five hours
    // behind. Reading it at run time lets the test pass in whatever zone the machine uses.
    const LONGLONG biasUnits =
        static_cast<LONGLONG>(GetTimeZoneBiasMinutes()) * 60 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond);
    // This instant is in September 1972, yet the shift expected is today's bias, not the one in
    // force then.
    const FILETIME utc = UInt64ToFileTime(kFileTimeOfUnixEpoch + 1000ull * kFileTimeUnitsPerDay);
    FILETIME local{};
    ASSERT_EQ(FileTimeToLocalFileTime(&utc, &local), TRUE);
    EXPECT_EQ(static_cast<LONGLONG>(FileTimeToUInt64(utc)) - static_cast<LONGLONG>(FileTimeToUInt64(local)), biasUnits);
    FILETIME back{};
    ASSERT_EQ(LocalFileTimeToFileTime(&local, &back), TRUE);
    EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(utc));
    EXPECT_EQ(FileTimeToLocalFileTime(nullptr, &local), FALSE);
}

struct DateTextCase {
    const char16_t* text;
    bool valid;
    // Not looked at when valid is false.
    DATE date;
};

class DateText : public ::testing::TestWithParam<DateTextCase> {};

TEST_P(DateText, ParsesAndPrintsBack) {
    const DateTextCase& c = GetParam();
    DATE date = -99.0;
    ASSERT_EQ(ParseDateText(c.text, date), c.valid);
    if (!c.valid) {
        // A refused text leaves the caller's date as it was.
        EXPECT_EQ(date, -99.0);
        return;
    }
    EXPECT_NEAR(date, c.date, 1e-9);
    // Printing and reading again gives the same instant, to the second.
    char16_t printed[kMaxDateTextLength];
    // The returned length bounds the text read back below, so the test does not depend on a
    // terminating zero.
    const std::size_t length = FormatDateText(date, printed);
    ASSERT_GT(length, 0u);
    DATE again = 0.0;
    ASSERT_TRUE(ParseDateText(std::u16string_view(printed, length), again));
    // Half a second is allowed because the .500 case may lose its fraction in the printed text.
    EXPECT_NEAR(again, date, 0.5 / 86400);
}

// A time alone falls on day 0, so 0:00 is 0.0. The T separator is accepted with the year-first
// form but not with slashes, and the refused texts include a one-digit month in the year-first
// form, a one-digit minute, four fraction digits and hour 24.
INSTANTIATE_TEST_SUITE_P(Forms, DateText,
                         ::testing::Values(DateTextCase{u"12/31/1899", true, 1.0}, DateTextCase{u"12/30/1899 18:00", true, 0.75},
                                           DateTextCase{u"1899-12-29 06:00:00", true, -1.25},
                                           DateTextCase{u"2023-03-15T12:00:00.500", true, 45000.5 + 0.5 / 86400},
                                           DateTextCase{u"9999-12-31 23:59:59", true, 2958465.0 + 86399.0 / 86400},
                                           DateTextCase{u"0:00", true, 0.0}, DateTextCase{u"23:59:59", true, 86399.0 / 86400},
                                           DateTextCase{u"12/31/1899T00:00", false, 0}, DateTextCase{u"2023-3-15", false, 0},
                                           DateTextCase{u"123/1/2000", false, 0}, DateTextCase{u"12:5", false, 0},
                                           DateTextCase{u"12:00:00.1234", false, 0}, DateTextCase{u"", false, 0},
                                           DateTextCase{u"2023-02-29", false, 0}, DateTextCase{u"1/1/2000 24:00", false, 0}));

}  // namespace
