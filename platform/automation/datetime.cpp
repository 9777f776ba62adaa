/*
 * Converts between calendar fields, DATE doubles, FILETIME counts and date text by way of signed
 * integer counts, so that day borrowing and rounding happen in integers. A DATE becomes
 * milliseconds since 1899-12-30 through DateToTimeline and returns through TimelineToDate, the
 * pair that handles the reversed fraction of negative dates. Calendar fields go through days since
 * 1970-01-01, with DaysFromCivil in one direction and SplitDays in the other, and the two epoch
 * constants shift between day counts. Formatting and parsing sit on top of the same helpers.
 * Inputs are range-checked before the arithmetic, which is what keeps the casts and products
 * within 64 bits.
 */
#include "platform/automation/datetime.h"

#include <cmath>

#include "platform/win32/time.h"

namespace {

constexpr LONGLONG kMillisecondsPerDay = 86400000;
// Subtracting this from a day count since 1970 gives the DATE day, and adding it goes back:
// 1970-01-01 is day 0 there and DATE 25569.
constexpr LONGLONG kDaysFromUnixEpochToDateZero = -25569;    // 1899-12-30
constexpr LONGLONG kDaysFromUnixEpochToFileTimeZero = -134774;  // 1601-01-01
// The largest value that still fits a signed 64-bit integer, so any count that passes this limit
// can be cast to LONGLONG without turning negative.
constexpr ULONGLONG kLargestFileTime = 0x7FFFFFFFFFFFFFFFull;
// A DATE is valid strictly between these (the fraction of -657434.x is the time on 0100-01-01).
constexpr double kDateLowerLimit = -657435.0;
// Exclusive as well: 9999-12-31 is day 2958465, and its fractions stay below this limit.
constexpr double kDateUpperLimit = 2958466.0;

// C++ division truncates toward zero, which would put moments just before an epoch on the wrong
// day. Rounding down gives -1 / 86400000 = -1, so the remainder taken from it is a non-negative
// time of day.
LONGLONG FloorDivide(LONGLONG value, LONGLONG divisor) noexcept {
    const LONGLONG quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
LONGLONG DaysFromCivil(LONGLONG year, unsigned month, unsigned day) noexcept {
    // Years are counted from March, so January and February belong to the previous year and the
    // leap day comes last, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    const LONGLONG era = FloorDivide(year, 400);
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // A 400-year era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
    // 1970-01-01 itself the era is 4 and dayOfEra 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<LONGLONG>(dayOfEra) - 719468;
}

void CivilFromDays(LONGLONG days, LONGLONG& year, unsigned& month, unsigned& day) noexcept {
    days += 719468;
    const LONGLONG era = FloorDivide(days, 146097);
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days so that a plain division by 365 gives the year. The last term
    // matters only on the final day of an era: 146096 - 100 + 4 - 1 = 145999, which gives year 399
    // where 146000 would give 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of DaysFromCivil: day 31 gives (155 + 2) / 153 = 1, which is
    // April, and the next line makes it the 1st.
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    // Indexes 0 to 9 are March to December; 10 and 11 are January and February, which fall in the
    // next calendar year, hence the extra 1 below.
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<LONGLONG>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

bool IsLeapYear(unsigned year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table unchecked.
unsigned DaysInMonth(unsigned year, unsigned month) noexcept {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The month test has to come before DaysInMonth, which relies on it. wDayOfWeek is not looked at,
// and a leap second (wSecond of 60) is refused.
bool FieldsValid(const SYSTEMTIME& time, unsigned firstYear, unsigned lastYear) noexcept {
    return time.wYear >= firstYear && time.wYear <= lastYear && time.wMonth >= 1 && time.wMonth <= 12 &&
           time.wDay >= 1 && time.wDay <= DaysInMonth(time.wYear, time.wMonth) && time.wHour < 24 &&
           time.wMinute < 60 && time.wSecond < 60 && time.wMilliseconds < 1000;
}

LONGLONG MillisecondsOfDay(const SYSTEMTIME& time) noexcept {
    return ((time.wHour * 60LL + time.wMinute) * 60 + time.wSecond) * 1000 + time.wMilliseconds;
}

// Fills the fields from days since 1970-01-01 and milliseconds into that day.
void SplitDays(LONGLONG unixDays, LONGLONG millisecondsOfDay, SYSTEMTIME& time) noexcept {
    LONGLONG year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(unixDays, year, month, day);
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    // The remainder is -6 to 6, and adding 11 makes it positive before the second reduction: day 0
    // gives 4 (Thursday), day -1 gives 10 % 7 = 3 (Wednesday).
    time.wDayOfWeek = static_cast<WORD>(((unixDays % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    time.wHour = static_cast<WORD>(millisecondsOfDay / 3600000);
    time.wMinute = static_cast<WORD>(millisecondsOfDay / 60000 % 60);
    time.wSecond = static_cast<WORD>(millisecondsOfDay / 1000 % 60);
    time.wMilliseconds = static_cast<WORD>(millisecondsOfDay % 1000);
}

// Milliseconds since 1899-12-30 00:00 in time order, the time of day rounded to `unit`
// milliseconds (half away from zero). This is where the negative-fraction rule is undone:
// the calendar day is the integer part, the time of day its absolute fraction.
bool DateToTimeline(DATE date, LONGLONG unit, LONGLONG& milliseconds) noexcept {
    // Also turns away NaN and infinities, which could not be cast to an integer below.
    if (!IsDateInRange(date)) return false;
    const double day = std::trunc(date);
    const double fraction = std::fabs(date - day);
    // Rounding can yield a full day, and the sum then lands on the next midnight. Callers that
    // need a displayable year therefore check TimelineInRange afterwards. `unit` must divide a day
    // evenly.
    const LONGLONG timeOfDay = std::llround(fraction * static_cast<double>(kMillisecondsPerDay / unit)) * unit;
    // For -1.25 the day is -1 and the time 21600000, so the result is -64800000: 06:00 on
    // 1899-12-29.
    milliseconds = static_cast<LONGLONG>(day) * kMillisecondsPerDay + timeOfDay;
    return true;
}

// The inverse of DateToTimeline: -64800000 floors to day -1 with 21600000 left over, a fraction of
// 0.25, which is subtracted to give -1.25.
DATE TimelineToDate(LONGLONG milliseconds) noexcept {
    const LONGLONG day = FloorDivide(milliseconds, kMillisecondsPerDay);
    const double fraction = static_cast<double>(milliseconds - day * kMillisecondsPerDay) / kMillisecondsPerDay;
    return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

// Inside the years a DATE may show after rounding (23:59:59.6 on 9999-12-31 would not).
bool TimelineInRange(LONGLONG milliseconds) noexcept {
    const LONGLONG day = FloorDivide(milliseconds, kMillisecondsPerDay);
    return day >= DaysFromCivil(100, 1, 1) - kDaysFromUnixEpochToDateZero &&
           day <= DaysFromCivil(9999, 12, 31) - kDaysFromUnixEpochToDateZero;
}

// Shifts a FILETIME by a signed number of 100 ns units. A result before 1601 or above the limit is
// refused, and `out` is then left as it was.
bool AddBias(ULONGLONG time, LONGLONG biasUnits, FILETIME* out) noexcept {
    if (time > kLargestFileTime) return false;
    // Checked before adding: a time near the top plus a positive bias would overflow.
    if (biasUnits > 0 && static_cast<LONGLONG>(time) > static_cast<LONGLONG>(kLargestFileTime) - biasUnits) return false;
    const LONGLONG shifted = static_cast<LONGLONG>(time) + biasUnits;
    if (shifted < 0) return false;
    *out = UInt64ToFileTime(static_cast<ULONGLONG>(shifted));
    return true;
}

LONGLONG BiasUnits() noexcept {
    // Widened before multiplying: a bias of 60 minutes is already 36000000000 units, too many for
    // 32 bits.
    return static_cast<LONGLONG>(GetTimeZoneBiasMinutes()) * 60 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond);
}

// Text helpers.
std::size_t PutDigits(unsigned value, int width, char16_t* out) noexcept {
    // Filled from the right, so short values get leading zeros: 7 in width 2 becomes "07". Digits
    // beyond the width are dropped, and no terminator is written.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    }
    return static_cast<std::size_t>(width);
}

// Forward-only reader over text it does not own. Take moves only on a match, but Number keeps the
// digits it consumed even when it fails, so a failed parse is abandoned, not retried.
class TextCursor {
public:
    explicit TextCursor(std::u16string_view text) noexcept : text_(text) {}

    bool AtEnd() const noexcept { return position_ >= text_.size(); }
    char16_t Peek() const noexcept { return AtEnd() ? u'\0' : text_[position_]; }
    bool Take(char16_t c) noexcept {
        // Peek gives a zero character at the end, so the AtEnd test stops Take(0) from stepping
        // past the text.
        if (Peek() != c || AtEnd()) return false;
        ++position_;
        return true;
    }
    std::size_t SkipBlanks() noexcept {
        const std::size_t start = position_;
        while (!AtEnd() && (Peek() == u' ' || Peek() == u'\t')) ++position_;
        return position_ - start;
    }
    // Between minDigits and maxDigits decimal digits; false when fewer.
    bool Number(int minDigits, int maxDigits, unsigned& value, int* digitCount = nullptr) noexcept {
        value = 0;
        int count = 0;
        // Stops at maxDigits and leaves the rest unread: two digits from "123" give 12, and
        // DigitFollows then reports the 3.
        while (count < maxDigits && !AtEnd() && Peek() >= u'0' && Peek() <= u'9') {
            value = value * 10 + static_cast<unsigned>(Peek() - u'0');
            ++position_;
            ++count;
        }
        if (digitCount != nullptr) *digitCount = count;
        return count >= minDigits;
    }
    // Digits still following (a run longer than a field allows).
    bool DigitFollows() const noexcept { return !AtEnd() && Peek() >= u'0' && Peek() <= u'9'; }

private:
    std::u16string_view text_;
    std::size_t position_ = 0;
};

// The rest of "H:mm[:ss[.fff]]" once the hour and its colon have been read.
bool ReadTimeAfterHour(TextCursor& cursor, unsigned hour, SYSTEMTIME& time) noexcept {
    unsigned minute = 0, second = 0, milliseconds = 0;
    if (!cursor.Number(2, 2, minute)) return false;
    if (cursor.Take(u':')) {
        if (!cursor.Number(2, 2, second)) return false;
        if (cursor.Take(u'.')) {
            int digits = 0;
            if (!cursor.Number(1, 3, milliseconds, &digits)) return false;
            // Scales a short fraction to milliseconds: ".5" becomes 500 and ".05" becomes 50.
            for (; digits < 3; ++digits) milliseconds *= 10;
        }
    }
    // Refuses over-long fields such as "12:301" or a fourth fraction digit.
    if (cursor.DigitFollows()) return false;
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(milliseconds);
    // The ranges are checked only after the fields are stored, so `time` is meaningful only when
    // this returns true.
    return hour < 24 && minute < 60 && second < 60;
}

bool ReadTime(TextCursor& cursor, SYSTEMTIME& time) noexcept {
    unsigned hour = 0;
    return cursor.Number(1, 2, hour) && cursor.Take(u':') && ReadTimeAfterHour(cursor, hour, time);
}

}  // namespace

// Both comparisons are false for NaN, which is how it gets rejected.
bool IsDateInRange(DATE date) noexcept { return date > kDateLowerLimit && date < kDateUpperLimit; }

INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* date) noexcept {
    if (systemTime == nullptr || date == nullptr || !FieldsValid(*systemTime, 100, 9999)) return FALSE;
    const LONGLONG day = DaysFromCivil(systemTime->wYear, systemTime->wMonth, systemTime->wDay) - kDaysFromUnixEpochToDateZero;
    *date = TimelineToDate(day * kMillisecondsPerDay + MillisecondsOfDay(*systemTime));
    return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* systemTime) noexcept {
    LONGLONG milliseconds = 0;
    // The second range test catches a DATE late on 9999-12-31 that rounds up into the year 10000.
    if (systemTime == nullptr || !DateToTimeline(date, 1, milliseconds) || !TimelineInRange(milliseconds)) return FALSE;
    const LONGLONG day = FloorDivide(milliseconds, kMillisecondsPerDay);
    SplitDays(day + kDaysFromUnixEpochToDateZero, milliseconds - day * kMillisecondsPerDay, *systemTime);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) noexcept {
    if (systemTime == nullptr || fileTime == nullptr || !FieldsValid(*systemTime, 1601, 30827)) return FALSE;
    const LONGLONG day = DaysFromCivil(systemTime->wYear, systemTime->wMonth, systemTime->wDay) - kDaysFromUnixEpochToFileTimeZero;
    // The first year allowed is 1601, so `day` is never negative and the cast to unsigned keeps
    // its value.
    const ULONGLONG units = static_cast<ULONGLONG>(day) * kFileTimeUnitsPerDay +
                            static_cast<ULONGLONG>(MillisecondsOfDay(*systemTime)) * kFileTimeUnitsPerMillisecond;
    if (units > kLargestFileTime) return FALSE;
    *fileTime = UInt64ToFileTime(units);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept {
    if (fileTime == nullptr || systemTime == nullptr) return FALSE;
    const ULONGLONG units = FileTimeToUInt64(*fileTime);
    if (units > kLargestFileTime) return FALSE;
    const LONGLONG day = static_cast<LONGLONG>(units / kFileTimeUnitsPerDay);
    // Units short of a whole millisecond are cut off, not rounded.
    const LONGLONG milliseconds = static_cast<LONGLONG>(units % kFileTimeUnitsPerDay / kFileTimeUnitsPerMillisecond);
    SplitDays(day + kDaysFromUnixEpochToFileTimeZero, milliseconds, *systemTime);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept {
    if (utc == nullptr || local == nullptr) return FALSE;
    // UTC = local + bias.
    return AddBias(FileTimeToUInt64(*utc), -BiasUnits(), local) ? TRUE : FALSE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) noexcept {
    if (utc == nullptr || local == nullptr) return FALSE;
    // Uses the opposite sign from FileTimeToLocalFileTime, so the two undo each other while the
    // bias stays the same.
    return AddBias(FileTimeToUInt64(*local), BiasUnits(), utc) ? TRUE : FALSE;
}

DATE DateFromFileTime(ULONGLONG fileTime) noexcept {
    // 0.0 is also the DATE of 1899-12-30 00:00, so the result alone does not reveal the refusal.
    if (fileTime > kLargestFileTime) return 0.0;
    const LONGLONG units = static_cast<LONGLONG>(fileTime) - static_cast<LONGLONG>(kFileTimeOfDateZero);
    const LONGLONG perDay = static_cast<LONGLONG>(kFileTimeUnitsPerDay);
    const LONGLONG day = FloorDivide(units, perDay);
    // Works on the 100 ns units directly, without rounding to milliseconds first; precision is
    // limited only by the double.
    const double fraction = static_cast<double>(units - day * perDay) / static_cast<double>(perDay);
    return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

ULONGLONG FileTimeFromDate(DATE date) noexcept {
    LONGLONG milliseconds = 0;
    if (!DateToTimeline(date, 1, milliseconds)) return 0;
    // Cannot overflow: the largest DATE is under 2958466 days of 864000000000 units, about 2.6e18.
    const LONGLONG units = static_cast<LONGLONG>(kFileTimeOfDateZero) + milliseconds * static_cast<LONGLONG>(kFileTimeUnitsPerMillisecond);
    return units < 0 ? 0 : static_cast<ULONGLONG>(units);
}

// `out` needs room for kMaxDateTextLength characters and gets no terminator. Nothing is written
// when 0 is returned.
std::size_t FormatDateText(DATE date, char16_t* out) noexcept {
    LONGLONG milliseconds = 0;
    // Rounding to the second comes before the split, so the carry reaches the date: 1.999999
    // becomes day 2 at midnight and prints as "01/01/1900".
    if (!DateToTimeline(date, 1000, milliseconds) || !TimelineInRange(milliseconds)) return 0;
    const LONGLONG day = FloorDivide(milliseconds, kMillisecondsPerDay);
    SYSTEMTIME time{};
    SplitDays(day + kDaysFromUnixEpochToDateZero, milliseconds - day * kMillisecondsPerDay, time);
    const bool showDate = day != 0;
    // Day 0 shows its time even at midnight, so a valid DATE never gives empty text.
    const bool showTime = day == 0 || milliseconds != day * kMillisecondsPerDay;
    std::size_t length = 0;
    if (showDate) {
        length += PutDigits(time.wMonth, 2, out + length);
        out[length++] = u'/';
        length += PutDigits(time.wDay, 2, out + length);
        out[length++] = u'/';
        length += PutDigits(time.wYear, 4, out + length);
    }
    if (showTime) {
        if (showDate) out[length++] = u' ';
        length += PutDigits(time.wHour, 2, out + length);
        out[length++] = u':';
        length += PutDigits(time.wMinute, 2, out + length);
        out[length++] = u':';
        length += PutDigits(time.wSecond, 2, out + length);
    }
    return length;
}

// The separator after the first number decides the form, and its digit count must suit that form.
// `date` is assigned only on success.
bool ParseDateText(std::u16string_view text, DATE& date) noexcept {
    TextCursor cursor(text);
    cursor.SkipBlanks();
    SYSTEMTIME time{};
    bool haveDate = false;
    bool iso = false;
    unsigned first = 0;
    int firstDigits = 0;
    if (!cursor.Number(1, 4, first, &firstDigits)) return false;
    if (cursor.Take(u'/')) {
        unsigned day = 0, year = 0;
        int yearDigits = 0;
        if (firstDigits > 2 || !cursor.Number(1, 2, day) || !cursor.Take(u'/') || !cursor.Number(4, 4, year, &yearDigits))
            return false;
        time.wMonth = static_cast<WORD>(first);
        time.wDay = static_cast<WORD>(day);
        time.wYear = static_cast<WORD>(year);
        haveDate = true;
    } else if (cursor.Take(u'-')) {
        unsigned month = 0, day = 0;
        if (firstDigits != 4 || !cursor.Number(2, 2, month) || !cursor.Take(u'-') || !cursor.Number(2, 2, day))
            return false;
        time.wYear = static_cast<WORD>(first);
        time.wMonth = static_cast<WORD>(month);
        time.wDay = static_cast<WORD>(day);
        haveDate = true;
        iso = true;
    } else if (cursor.Take(u':')) {
        // A time alone; its hour was the number just read.
        if (firstDigits > 2 || !ReadTimeAfterHour(cursor, first, time)) return false;
    } else {
        return false;
    }
    if (haveDate) {
        if (cursor.DigitFollows()) return false;
        // Trailing blanks count as a separator too, so a time is required only if something
        // follows them.
        const bool separated = cursor.SkipBlanks() > 0 || (iso && cursor.Take(u'T'));
        if (separated && !cursor.AtEnd() && !ReadTime(cursor, time)) return false;
    }
    cursor.SkipBlanks();
    if (!cursor.AtEnd()) return false;
    if (!haveDate) {
        // A time alone leaves the year at 0, which SystemTimeToVariantTime would refuse, so the
        // timeline is used directly: "06:00" gives 0.25.
        date = TimelineToDate(MillisecondsOfDay(time));
        return true;
    }
    DATE result = 0.0;
    // Dates that do not exist, such as 2/30/2024, are turned away here by the field check.
    if (!SystemTimeToVariantTime(&time, &result)) return false;
    date = result;
    return true;
}
