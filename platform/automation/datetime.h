// Calendar times: SYSTEMTIME, DATE (the Automation date) and FILETIME, and every conversion
// between them. This is the one place where those conversions live.
//
// DATE is days since 1899-12-30 00:00 as a double, the time of day being the fraction. Before
// that day the fraction counts away from zero: -1.25 is 1899-12-29 06:00, and -0.5 is the same
// instant as 0.5. Valid DATEs run from 0100-01-01 to 9999-12-31.
//
// Milliseconds: SystemTimeToVariantTime keeps wMilliseconds and VariantTimeToSystemTime rounds
// to the nearest millisecond (the platform drops them and rounds to the second; our timestamps
// carry milliseconds and a value must survive the round trip). The text form of a DATE rounds
// to the second, as the platform shows it.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/automation/oletypes.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday; ignored on input, computed on output
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// TRUE on success; FALSE for out-of-range fields (years 100..9999 for DATE, 1601..30827 for
// FILETIME) or null pointers, leaving the output untouched.
INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* date) noexcept;
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* systemTime) noexcept;
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) noexcept;
// FALSE for a FILETIME above 0x7FFFFFFFFFFFFFFF, as on the platform.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept;
// Between UTC and the machine's local time with the time zone bias in force now (not the one
// at the converted time), which is the platform's documented behaviour.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept;
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) noexcept;

// FILETIME (100 ns since 1601-01-01 UTC) as a DATE. A FILETIME above 0x7FFFFFFFFFFFFFFF gives 0.
DATE DateFromFileTime(ULONGLONG fileTime) noexcept;
// A DATE as FILETIME, rounded to the millisecond; 0 for a DATE outside the valid range, NaN,
// or before 1601 (where no FILETIME exists).
ULONGLONG FileTimeFromDate(DATE date) noexcept;

// True for a DATE inside the valid range (NaN is not).
bool IsDateInRange(DATE date) noexcept;

// Longest text FormatDateText writes: "MM/dd/yyyy HH:mm:ss".
inline constexpr std::size_t kMaxDateTextLength = 19;

// The invariant text of a DATE, rounded to the second: "MM/dd/yyyy HH:mm:ss"; only the date
// when the time is midnight, only the time ("HH:mm:ss") on day 0 (1899-12-30). Returns the
// length written, 0 for a DATE outside the valid range.
std::size_t FormatDateText(DATE date, char16_t* out) noexcept;

// Reads "M/d/yyyy", "yyyy-MM-dd", either followed by a time (after blanks, or after 'T' for
// the second), or a time alone "H:mm[:ss[.fff]]" (day 0). Blanks around are allowed. False
// for anything else or for a date that does not exist.
bool ParseDateText(std::u16string_view text, DATE& date) noexcept;
