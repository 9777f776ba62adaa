// VariantChangeType against the platform's documented rules, one table row per rule or edge.
#include "platform/automation/varconv.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/platform/automation/variant_test_support.h"

namespace {

using namespace automation_test;

// One row of a conversion table: VariantChangeType is asked to turn source into target and must
// answer expected. A row with a failing expected puts kNone in result, since the test never reads
// result in that case. Rows are aggregate-initialised by position, so the order of the fields
// matters and a new field belongs at the end with a default.
struct ConversionCase {
    const char* label;
    Variant source;
    VARTYPE target;
    // Compared for equality, not just for success or failure, so a row also fixes which error
    // comes back: an overflow where a mismatch is due fails the test.
    HRESULT expected;
    Variant result;  // checked when expected succeeds
    // Last and defaulted, so a row names it only when it needs a flag. The Boolean rows that want
    // words instead of numbers are the ones that do.
    USHORT flags = 0;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of ConversionCase. Without it a failing row would be shown as a dump of its bytes instead of its
// label, source and target type number.
void PrintTo(const ConversionCase& c, std::ostream* out) {
    *out << c.label << ": " << Describe(c.source) << " -> vt " << c.target;
}

// NaN is unequal to itself under ==, so the row that expects a NaN result passes only because
// SameValue accepts a pair of NaNs. The in-place check relies on the same thing when a conversion
// from NaN fails and the source has to be found unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The short builders below exist for their casts: the argument type picks the Variant constructor
// and so the vt, and a plain int would give VT_I4. The casts narrow without any check, so an
// argument must already fit the type; I1(200) would quietly become -56.
Variant I1(int v) { return Variant(static_cast<signed char>(v)); }
Variant UI1(unsigned v) { return Variant(static_cast<unsigned char>(v)); }
Variant I2(int v) { return Variant(static_cast<short>(v)); }
Variant UI2(unsigned v) { return Variant(static_cast<unsigned short>(v)); }
Variant I4(LONG v) { return Variant(v); }
Variant UI4(ULONG v) { return Variant(v); }
Variant I8(LONGLONG v) { return Variant(v); }
Variant UI8(ULONGLONG v) { return Variant(v); }
Variant R4(float v) { return Variant(v); }
Variant R8(double v) { return Variant(v); }
// INT and LONG share the int constructor, which tags the value VT_I4, so the tag is changed
// afterwards. That is sound because both are 32-bit integers at the same place in the union and
// neither owns anything that a later clear would have to free.
Variant Int(INT v) {
    Variant value(v);
    value.vt = VT_INT;
    return value;
}
// Same retagging as Int, from VT_UI4 to VT_UINT.
Variant UInt(UINT v) {
    Variant value(v);
    value.vt = VT_UINT;
    return value;
}
const Variant kNone;  // result of a failing row

// The two errors split the failures. Overflow means the source was understood but the target has
// no room for it, such as "1e39" to VT_R4; NaN to an integer also counts as overflow. Mismatch
// means there is no reading of the source as that type, such as "1.2.3" to VT_R8.
constexpr HRESULT kOverflow = DISP_E_OVERFLOW;
constexpr HRESULT kMismatch = DISP_E_TYPEMISMATCH;

// Fractions are rounded half to even first and the range is checked on the rounded value. That
// makes the two ends of a signed type behave differently: 32767.5 rounds to 32768 and overflows
// VT_I2, while -32768.5 rounds to the even -32768 and fits. In the same way -0.5 becomes 0 and is
// fine for VT_UI1, but -0.51 becomes -1 and overflows.
std::vector<ConversionCase> RoundingCases() {
    // Currency takes ten-thousandths, so 25000 is 2.5 and rounds to 2, while 25001 is 2.5001 and
    // rounds to 3. Decimal takes the sign, the low 64 bits, the scale and, if given, the high 32
    // bits: (false, 25, 1) is 2.5, and (false, 0, 0, 1) is 2 to the 64th, one more than VT_UI8 can
    // hold. The DATE, CY and DECIMAL rows repeat the halves to show that these sources follow the
    // same rounding as the reals.
    return {
        {"half to even, down", R8(2.5), VT_I4, S_OK, I4(2)},
        {"half to even, up", R8(3.5), VT_I4, S_OK, I4(4)},
        {"negative half to even", R8(-2.5), VT_I4, S_OK, I4(-2)},
        {"negative half to even, away", R8(-3.5), VT_I4, S_OK, I4(-4)},
        {"half of zero", R8(0.5), VT_I4, S_OK, I4(0)},
        {"above half", R8(2.5000001), VT_I4, S_OK, I4(3)},
        {"below half", R8(-1.4999999), VT_I2, S_OK, I2(-1)},
        {"R4 half", R4(2.5f), VT_I2, S_OK, I2(2)},
        {"I2 top edge rounds over", R8(32767.5), VT_I2, kOverflow, kNone},
        {"I2 top edge", R8(32767.49), VT_I2, S_OK, I2(32767)},
        {"I2 bottom half rounds to even", R8(-32768.5), VT_I2, S_OK, I2(-32768)},
        {"I2 below bottom", R8(-32768.51), VT_I2, kOverflow, kNone},
        {"I4 top edge rounds over", R8(2147483647.5), VT_I4, kOverflow, kNone},
        {"I4 below top", R8(2147483646.5), VT_I4, S_OK, I4(2147483646)},
        {"I4 bottom half", R8(-2147483648.5), VT_I4, S_OK, I4(INT32_MIN)},
        {"INT behaves as I4", R8(-2147483649.0), VT_INT, kOverflow, kNone},
        {"UINT top", R8(4294967295.0), VT_UINT, S_OK, UInt(4294967295u)},
        {"I1 top rounds over", R8(127.5), VT_I1, kOverflow, kNone},
        {"I1 bottom half", R8(-128.5), VT_I1, S_OK, I1(-128)},
        {"UI1 top rounds over", R8(255.5), VT_UI1, kOverflow, kNone},
        {"UI1 below top", R8(254.5), VT_UI1, S_OK, UI1(254)},
        {"UI1 minus half is zero", R8(-0.5), VT_UI1, S_OK, UI1(0)},
        {"UI1 negative", R8(-0.51), VT_UI1, kOverflow, kNone},
        {"UI2 top", R8(65535.4), VT_UI2, S_OK, UI2(65535)},
        {"UI4 negative", R8(-1.0), VT_UI4, kOverflow, kNone},
        {"I8 beyond", R8(9.3e18), VT_I8, kOverflow, kNone},
        {"I8 bottom", R8(-9223372036854775808.0), VT_I8, S_OK, I8(INT64_MIN)},
        {"UI8 large", R8(1.8e19), VT_UI8, S_OK, UI8(18000000000000000000ull)},
        {"UI8 beyond", R8(1.9e19), VT_UI8, kOverflow, kNone},
        {"NaN to integer", R8(kNaN), VT_I4, kOverflow, kNone},
        {"infinity to integer", R8(kInfinity), VT_I8, kOverflow, kNone},
        {"DATE rounds like a real", Date(2.5), VT_I4, S_OK, I4(2)},
        {"CY half to even down", Currency(25000), VT_I4, S_OK, I4(2)},
        {"CY half to even up", Currency(35000), VT_I4, S_OK, I4(4)},
        {"CY negative half", Currency(-25000), VT_I4, S_OK, I4(-2)},
        {"CY just above half", Currency(25001), VT_I2, S_OK, I2(3)},
        {"DECIMAL half down", Decimal(false, 25, 1), VT_I4, S_OK, I4(2)},
        {"DECIMAL half up", Decimal(false, 35, 1), VT_I4, S_OK, I4(4)},
        {"DECIMAL negative half", Decimal(true, 25, 1), VT_I4, S_OK, I4(-2)},
        {"DECIMAL beyond I4", Decimal(false, 2147483648ull, 0), VT_I4, kOverflow, kNone},
        {"DECIMAL large to UI8", Decimal(false, 0, 0, 1), VT_UI8, kOverflow, kNone},
    };
}

// Between integer types the value counts, not the bits: -1 to VT_UI4 overflows instead of becoming
// 4294967295, and 255 as UI1 does not turn into -1 as I1. Boolean, ERROR and hex text sources do
// hand over a bit pattern, and their rows are in the other tables.
std::vector<ConversionCase> IntegerCases() {
    // Lost precision is not a failure: 16777217 is 2 to the 24th plus 1, which a float cannot
    // hold, so VT_R4 gives 16777216 with S_OK. CY multiplies by 10000 and must still fit 64 bits:
    // 922337203685477 becomes 9223372036854770000, just under the top, and the next integer
    // overflows. DECIMAL keeps sign and magnitude apart, so INT64_MIN turns into a negative
    // 9223372036854775808. For DATE the integer is a day number, and 3000000 lies after the last
    // day, 2958465.
    return {
        {"I4 to I2 overflow", I4(70000), VT_I2, kOverflow, kNone},
        {"I4 to I2", I4(-32768), VT_I2, S_OK, I2(-32768)},
        {"negative to UI4", I4(-1), VT_UI4, kOverflow, kNone},
        {"negative to UI8", I8(-1), VT_UI8, kOverflow, kNone},
        {"UI4 top to I4", UI4(4294967295u), VT_I4, kOverflow, kNone},
        {"UI8 top to I8", UI8(UINT64_MAX), VT_I8, kOverflow, kNone},
        {"UI8 top to R8", UI8(UINT64_MAX), VT_R8, S_OK, R8(18446744073709551615.0)},
        {"I8 bottom to R8", I8(INT64_MIN), VT_R8, S_OK, R8(-9223372036854775808.0)},
        {"UI1 to I1 overflow", UI1(255), VT_I1, kOverflow, kNone},
        {"I1 to I8", I1(-128), VT_I8, S_OK, I8(-128)},
        {"UI2 to I4", UI2(65535), VT_I4, S_OK, I4(65535)},
        {"I4 to R4", I4(16777217), VT_R4, S_OK, R4(16777216.0f)},
        {"I4 to CY", I4(-3), VT_CY, S_OK, Currency(-30000)},
        {"I8 to CY top", I8(922337203685477), VT_CY, S_OK, Currency(9223372036854770000)},
        {"I8 to CY overflow", I8(922337203685478), VT_CY, kOverflow, kNone},
        {"UI8 to DECIMAL", UI8(UINT64_MAX), VT_DECIMAL, S_OK, Decimal(false, UINT64_MAX, 0)},
        {"I8 bottom to DECIMAL", I8(INT64_MIN), VT_DECIMAL, S_OK, Decimal(true, 9223372036854775808ull, 0)},
        {"I4 to DATE", I4(2), VT_DATE, S_OK, Date(2.0)},
        {"I4 beyond DATE", I4(3000000), VT_DATE, kOverflow, kNone},
        {"INT to UINT", Int(5), VT_UINT, S_OK, UInt(5)},
    };
}

// NaN survives only between the real types; CY, DECIMAL and DATE have no way to hold it and report
// overflow. Infinity is treated more strictly than NaN on the way to VT_R4: it overflows, as does
// any finite value too large for a float, such as 1e39.
std::vector<ConversionCase> RealCases() {
    // DECIMAL is built from the printed digits, not the binary value: 0.1f is really
    // 0.100000001490116..., but 7 digits make it exactly 1 at scale 1. Widening the same float to
    // VT_R8 keeps the binary value. CY rounds to whole units: 1.234567 is 12345.67 units and gives
    // 12346, while DECIMAL 1.00005 is 10000.5 units and goes to the even 10000. The DATE limits
    // apply to the day with its time: 2958465.5 is noon of the last day and passes, 2958466.0 does
    // not.
    return {
        {"R8 to R4 beyond FLT_MAX", R8(1e39), VT_R4, kOverflow, kNone},
        {"R8 FLT_MAX to R4", R8(FLT_MAX), VT_R4, S_OK, R4(FLT_MAX)},
        {"R8 -infinity to R4", R8(-kInfinity), VT_R4, kOverflow, kNone},
        {"R8 NaN stays NaN as R4", R8(kNaN), VT_R4, S_OK, R4(std::numeric_limits<float>::quiet_NaN())},
        {"R4 widens exactly", R4(0.1f), VT_R8, S_OK, R8(static_cast<double>(0.1f))},
        {"R8 to CY rounds", R8(1.234567), VT_CY, S_OK, Currency(12346)},
        {"R8 to CY", R8(-2.5), VT_CY, S_OK, Currency(-25000)},
        {"R8 beyond CY", R8(1e15), VT_CY, kOverflow, kNone},
        {"NaN to CY", R8(kNaN), VT_CY, kOverflow, kNone},
        {"R8 to DECIMAL uses its printed digits", R8(0.1), VT_DECIMAL, S_OK, Decimal(false, 1, 1)},
        {"R4 to DECIMAL uses 7 digits", R4(0.1f), VT_DECIMAL, S_OK, Decimal(false, 1, 1)},
        {"R8 negative to DECIMAL", R8(-1234.5), VT_DECIMAL, S_OK, Decimal(true, 12345, 1)},
        {"R8 beyond DECIMAL", R8(1e30), VT_DECIMAL, kOverflow, kNone},
        {"NaN to DECIMAL", R8(kNaN), VT_DECIMAL, kOverflow, kNone},
        {"R8 last DATE day", R8(2958465.5), VT_DATE, S_OK, Date(2958465.5)},
        {"R8 after last DATE", R8(2958466.0), VT_DATE, kOverflow, kNone},
        {"R8 first DATE day", R8(-657434.5), VT_DATE, S_OK, Date(-657434.5)},
        {"R8 before first DATE", R8(-657435.0), VT_DATE, kOverflow, kNone},
        {"NaN to DATE", R8(kNaN), VT_DATE, kOverflow, kNone},
        {"CY to R8", Currency(15000), VT_R8, S_OK, R8(1.5)},
        {"CY to DECIMAL keeps 4 decimals", Currency(-15000), VT_DECIMAL, S_OK, Decimal(true, 15000, 4)},
        {"CY to DATE", Currency(25000), VT_DATE, S_OK, Date(2.5)},
        {"DECIMAL to R8", Decimal(false, 1, 1), VT_R8, S_OK, R8(0.1)},
        {"DECIMAL to CY rounds", Decimal(false, 123456, 5), VT_CY, S_OK, Currency(12346)},
        {"DECIMAL to CY half even", Decimal(false, 100005, 5), VT_CY, S_OK, Currency(10000)},
        {"DECIMAL beyond CY", Decimal(false, 0, 0, 1), VT_CY, kOverflow, kNone},
        {"DECIMAL max to R8", Decimal(false, UINT64_MAX, 0, 0xFFFFFFFF), VT_R8, S_OK, R8(79228162514264337593543950335.0)},
        {"DATE to R8", Date(-1.25), VT_R8, S_OK, R8(-1.25)},
        {"DATE to DECIMAL", Date(2.25), VT_DECIMAL, S_OK, Decimal(false, 225, 2)},
    };
}

// True is stored as -1, and that shows in the targets: -1 in signed and real types, -10000 units
// in CY, and all ones in the unsigned types, where I4(-1) would overflow. So a Boolean source
// cannot simply be sent through the integer conversion with its range check.
std::vector<ConversionCase> BooleanCases() {
    // Towards VT_BOOL anything other than zero is true, tested without rounding first: 0.1 is true
    // although it would round to 0 as an integer, and so is one currency unit, 0.0001. A DECIMAL
    // zero stays false whatever its sign and scale. Text may be a word, in either case and with
    // blanks around it, or a number; "yes" and the empty string are neither and give a mismatch.
    // Towards text the default is "-1" or "0", and the words need a flag.
    return {
        {"true to I4", Boolean(true), VT_I4, S_OK, I4(-1)},
        {"false to I4", Boolean(false), VT_I4, S_OK, I4(0)},
        {"true to I1", Boolean(true), VT_I1, S_OK, I1(-1)},
        {"true to UI1 is all ones", Boolean(true), VT_UI1, S_OK, UI1(255)},
        {"true to UI2 is all ones", Boolean(true), VT_UI2, S_OK, UI2(65535)},
        {"true to UI4 is all ones", Boolean(true), VT_UI4, S_OK, UI4(0xFFFFFFFFu)},
        {"true to UI8 is all ones", Boolean(true), VT_UI8, S_OK, UI8(UINT64_MAX)},
        {"true to R8", Boolean(true), VT_R8, S_OK, R8(-1.0)},
        {"true to CY", Boolean(true), VT_CY, S_OK, Currency(-10000)},
        {"true to DECIMAL", Boolean(true), VT_DECIMAL, S_OK, Decimal(true, 1, 0)},
        {"true to DATE", Boolean(true), VT_DATE, S_OK, Date(-1.0)},
        {"true to text", Boolean(true), VT_BSTR, S_OK, Text(u"-1")},
        {"false to text", Boolean(false), VT_BSTR, S_OK, Text(u"0")},
        {"true to words", Boolean(true), VT_BSTR, S_OK, Text(u"True"), VARIANT_ALPHABOOL},
        {"false to words", Boolean(false), VT_BSTR, S_OK, Text(u"False"), VARIANT_ALPHABOOL},
        {"local words are the invariant ones", Boolean(true), VT_BSTR, S_OK, Text(u"True"), VARIANT_LOCALBOOL},
        {"non-zero integer", I4(5), VT_BOOL, S_OK, Boolean(true)},
        {"negative integer", I8(-7), VT_BOOL, S_OK, Boolean(true)},
        {"zero real", R8(0.0), VT_BOOL, S_OK, Boolean(false)},
        {"small real", R8(0.1), VT_BOOL, S_OK, Boolean(true)},
        {"one currency unit", Currency(1), VT_BOOL, S_OK, Boolean(true)},
        {"zero DECIMAL with scale", Decimal(true, 0, 3), VT_BOOL, S_OK, Boolean(false)},
        {"date", Date(0.5), VT_BOOL, S_OK, Boolean(true)},
        {"word true", Text(u"true"), VT_BOOL, S_OK, Boolean(true)},
        {"word FALSE", Text(u"FALSE"), VT_BOOL, S_OK, Boolean(false)},
        {"word with blanks", Text(u"  True "), VT_BOOL, S_OK, Boolean(true)},
        {"number text", Text(u"1"), VT_BOOL, S_OK, Boolean(true)},
        {"zero text", Text(u"0.0"), VT_BOOL, S_OK, Boolean(false)},
        {"minus one text", Text(u"-1"), VT_BOOL, S_OK, Boolean(true)},
        {"other word", Text(u"yes"), VT_BOOL, kMismatch, kNone},
        {"empty text", Text(u""), VT_BOOL, kMismatch, kNone},
    };
}

// Text is converted straight to the target from its own digits. Going through a double would lose
// the tail of "2.500...01" and round it to 2 instead of 3, and would blur the 64-bit, CY and
// DECIMAL limits, where neighbouring values such as 18446744073709551615 and 18446744073709551616
// must be told apart. The exponents of fifteen digits do not fit 32 bits, so they also catch an
// exponent counter that wraps: the positive one must overflow and the negative one give 0.
std::vector<ConversionCase> TextToNumberCases() {
    // Hex and octal text is a bit pattern as wide as the target: "&HFF" is -1 as I1 but 255 as I4,
    // and "&H10000" overflows I2 because it needs 17 bits. DECIMAL gives up decimals before it
    // fails: 7922816251426433759354395033.54 would need a mantissa beyond 96 bits, so it is
    // rounded to one decimal, whose mantissa is exactly the largest. Values too small for a type
    // become 0 with S_OK. The embedded zero row passes its length explicitly, since a plain
    // literal would end at the zero and read as 12.
    return {
        {"blanks around", Text(u" 42 "), VT_I4, S_OK, I4(42)},
        {"minus", Text(u"-17"), VT_I4, S_OK, I4(-17)},
        {"plus", Text(u"+5"), VT_I2, S_OK, I2(5)},
        {"exponent", Text(u"1e3"), VT_I4, S_OK, I4(1000)},
        {"fraction and exponent", Text(u"1.5E+2"), VT_I4, S_OK, I4(150)},
        {"rounds half even", Text(u"2.5"), VT_I4, S_OK, I4(2)},
        {"rounds half even up", Text(u"3.5"), VT_I4, S_OK, I4(4)},
        {"rounds past half", Text(u"2.50000000000000000000000000000000000000000001"), VT_I4, S_OK, I4(3)},
        {"leading point", Text(u".5"), VT_R8, S_OK, R8(0.5)},
        {"trailing point", Text(u"5."), VT_I4, S_OK, I4(5)},
        {"hex", Text(u"&HFF"), VT_I4, S_OK, I4(255)},
        {"hex lower case", Text(u"&hff"), VT_UI1, S_OK, UI1(255)},
        {"hex is a bit pattern", Text(u"&HFF"), VT_I1, S_OK, I1(-1)},
        {"hex I2 pattern", Text(u"&HFFFF"), VT_I2, S_OK, I2(-1)},
        {"hex wider than I2", Text(u"&H10000"), VT_I2, kOverflow, kNone},
        {"hex beyond 64 bits", Text(u"&H10000000000000000"), VT_I8, kOverflow, kNone},
        {"hex I8 pattern", Text(u"&HFFFFFFFFFFFFFFFF"), VT_I8, S_OK, I8(-1)},
        {"octal", Text(u"&O17"), VT_I4, S_OK, I4(15)},
        {"octal bad digit", Text(u"&O8"), VT_I4, kMismatch, kNone},
        {"hex to R8", Text(u"&H10"), VT_R8, S_OK, R8(16.0)},
        {"I4 top", Text(u"2147483647"), VT_I4, S_OK, I4(INT32_MAX)},
        {"I4 beyond", Text(u"2147483648"), VT_I4, kOverflow, kNone},
        {"I4 bottom", Text(u"-2147483648"), VT_I4, S_OK, I4(INT32_MIN)},
        {"UI8 top", Text(u"18446744073709551615"), VT_UI8, S_OK, UI8(UINT64_MAX)},
        {"UI8 beyond", Text(u"18446744073709551616"), VT_UI8, kOverflow, kNone},
        {"huge to I8", Text(u"99999999999999999999999"), VT_I8, kOverflow, kNone},
        {"huge exponent", Text(u"1e999999999999999"), VT_I4, kOverflow, kNone},
        {"tiny exponent", Text(u"1e-999999999999999"), VT_I4, S_OK, I4(0)},
        {"negative to unsigned", Text(u"-1"), VT_UI2, kOverflow, kNone},
        {"minus zero to unsigned", Text(u"-0"), VT_UI4, S_OK, UI4(0)},
        {"letters after", Text(u"12abc"), VT_I4, kMismatch, kNone},
        {"point alone", Text(u"."), VT_R8, kMismatch, kNone},
        {"two points", Text(u"1.2.3"), VT_R8, kMismatch, kNone},
        {"exponent without digits", Text(u"1e"), VT_R8, kMismatch, kNone},
        {"two signs", Text(u"--1"), VT_I4, kMismatch, kNone},
        {"empty", Text(u""), VT_I4, kMismatch, kNone},
        {"blanks only", Text(u"   "), VT_R8, kMismatch, kNone},
        {"embedded zero", Text(std::u16string_view(u"12\0", 3)), VT_I4, kMismatch, kNone},
        {"R8 tenth", Text(u"0.1"), VT_R8, S_OK, R8(0.1)},
        {"R8 many digits", Text(u"123456789012345678901234567890"), VT_R8, S_OK, R8(123456789012345678901234567890.0)},
        {"R8 beyond", Text(u"1e400"), VT_R8, kOverflow, kNone},
        {"R8 below smallest", Text(u"1e-400"), VT_R8, S_OK, R8(0.0)},
        {"R8 largest", Text(u"1.7976931348623157e308"), VT_R8, S_OK, R8(DBL_MAX)},
        {"R4 near top", Text(u"3.4e38"), VT_R4, S_OK, R4(3.4e38f)},
        {"R4 beyond", Text(u"1e39"), VT_R4, kOverflow, kNone},
        {"CY", Text(u"1.5"), VT_CY, S_OK, Currency(15000)},
        {"CY half unit to even", Text(u"0.00005"), VT_CY, S_OK, Currency(0)},
        {"CY one and a half units", Text(u"0.00015"), VT_CY, S_OK, Currency(2)},
        {"CY top", Text(u"922337203685477.5807"), VT_CY, S_OK, Currency(INT64_MAX)},
        {"CY beyond", Text(u"922337203685477.5808"), VT_CY, kOverflow, kNone},
        {"CY bottom", Text(u"-922337203685477.5808"), VT_CY, S_OK, Currency(INT64_MIN)},
        {"DECIMAL top", Text(u"79228162514264337593543950335"), VT_DECIMAL, S_OK,
         Decimal(false, UINT64_MAX, 0, 0xFFFFFFFF)},
        {"DECIMAL beyond", Text(u"79228162514264337593543950336"), VT_DECIMAL, kOverflow, kNone},
        {"DECIMAL tenth", Text(u"0.1"), VT_DECIMAL, S_OK, Decimal(false, 1, 1)},
        {"DECIMAL negative", Text(u"-1.25"), VT_DECIMAL, S_OK, Decimal(true, 125, 2)},
        {"DECIMAL smallest", Text(u"1e-28"), VT_DECIMAL, S_OK, Decimal(false, 1, 28)},
        {"DECIMAL rounds below its scale", Text(u"1.5e-28"), VT_DECIMAL, S_OK, Decimal(false, 2, 28)},
        {"DECIMAL too small is zero", Text(u"1e-30"), VT_DECIMAL, S_OK, Decimal(false, 0, 28)},
        {"DECIMAL drops decimals to fit", Text(u"7922816251426433759354395033.54"), VT_DECIMAL, S_OK,
         Decimal(false, UINT64_MAX, 1, 0xFFFFFFFF)},
    };
}

// The forms of the platform's standard number parsing beyond plain digits: thousands
// separators, parentheses for a negative number and a trailing sign, in every numeric target
// with its range, and the forms that stay refused.
std::vector<ConversionCase> TextFormCases() {
    // The sign is applied before the range check: "128-" is -128 and fits I1, though 128 alone
    // would not, and "(1)" overflows UI1 while "(0)" passes. A number carries at most one sign
    // form, so a leading sign, a trailing sign and parentheses exclude one another. A separator
    // needs a digit before it and must come ahead of the point and the exponent: "1,.5" is 1.5,
    // but ",5" and "1.5,0" are mismatches. "1,5" therefore reads as 15, not 1.5. Hex text accepts
    // none of these extra forms.
    return {
        {"I1 trailing minus at the bottom", Text(u"128-"), VT_I1, S_OK, I1(-128)},
        {"I1 trailing minus below the bottom", Text(u"129-"), VT_I1, kOverflow, kNone},
        {"UI1 trailing plus at the top", Text(u"255+"), VT_UI1, S_OK, UI1(255)},
        {"UI1 thousands beyond", Text(u"1,000"), VT_UI1, kOverflow, kNone},
        {"UI1 parentheses are negative", Text(u"(1)"), VT_UI1, kOverflow, kNone},
        {"UI1 parenthesised zero", Text(u"(0)"), VT_UI1, S_OK, UI1(0)},
        {"I2 parenthesised bottom", Text(u"(32,768)"), VT_I2, S_OK, I2(-32768)},
        {"I2 parenthesised below the bottom", Text(u"(32,769)"), VT_I2, kOverflow, kNone},
        {"UI2 thousands at the top", Text(u"65,535"), VT_UI2, S_OK, UI2(65535)},
        {"UI2 trailing minus", Text(u"1-"), VT_UI2, kOverflow, kNone},
        {"I4 thousands", Text(u"1,000"), VT_I4, S_OK, I4(1000)},
        {"I4 thousands at the top", Text(u"2,147,483,647"), VT_I4, S_OK, I4(INT32_MAX)},
        {"I4 thousands beyond", Text(u"2,147,483,648"), VT_I4, kOverflow, kNone},
        {"I4 trailing minus at the bottom", Text(u"2147483648-"), VT_I4, S_OK, I4(INT32_MIN)},
        {"UI4 thousands at the top", Text(u"4,294,967,295"), VT_UI4, S_OK, UI4(UINT32_MAX)},
        {"UI4 thousands beyond", Text(u"4,294,967,296"), VT_UI4, kOverflow, kNone},
        {"INT parenthesised bottom", Text(u"(2,147,483,648)"), VT_INT, S_OK, Int(INT32_MIN)},
        {"UINT trailing plus at the top", Text(u"4,294,967,295+"), VT_UINT, S_OK, UInt(4294967295u)},
        {"I8 parenthesised bottom", Text(u"(9,223,372,036,854,775,808)"), VT_I8, S_OK, I8(INT64_MIN)},
        {"I8 trailing minus below the bottom", Text(u"9223372036854775809-"), VT_I8, kOverflow, kNone},
        {"UI8 thousands at the top", Text(u"18,446,744,073,709,551,615"), VT_UI8, S_OK, UI8(UINT64_MAX)},
        {"UI8 thousands beyond", Text(u"18,446,744,073,709,551,616"), VT_UI8, kOverflow, kNone},
        {"R4 thousands", Text(u"16,777,216"), VT_R4, S_OK, R4(16777216.0f)},
        {"R4 parenthesised beyond", Text(u"(1,000e36)"), VT_R4, kOverflow, kNone},
        {"R8 thousands and decimals", Text(u"1,234,567.5"), VT_R8, S_OK, R8(1234567.5)},
        {"R8 parenthesised exponent", Text(u"(1.5e3)"), VT_R8, S_OK, R8(-1500.0)},
        {"R8 trailing minus after the exponent", Text(u"2.5E+2-"), VT_R8, S_OK, R8(-250.0)},
        {"R8 thousands beyond", Text(u"1,000e306"), VT_R8, kOverflow, kNone},
        {"CY thousands", Text(u"1,234.5"), VT_CY, S_OK, Currency(12345000)},
        {"CY parenthesised bottom", Text(u"(922,337,203,685,477.5808)"), VT_CY, S_OK, Currency(INT64_MIN)},
        {"CY trailing minus below the bottom", Text(u"922337203685477.5809-"), VT_CY, kOverflow, kNone},
        {"DECIMAL thousands at the top", Text(u"79,228,162,514,264,337,593,543,950,335"), VT_DECIMAL, S_OK,
         Decimal(false, UINT64_MAX, 0, 0xFFFFFFFF)},
        {"DECIMAL thousands beyond", Text(u"79,228,162,514,264,337,593,543,950,336"), VT_DECIMAL, kOverflow, kNone},
        {"DECIMAL trailing minus", Text(u"1.25-"), VT_DECIMAL, S_OK, Decimal(true, 125, 2)},
        {"BOOL parentheses", Text(u"(5)"), VT_BOOL, S_OK, Boolean(true)},
        {"BOOL thousands of zero", Text(u"0,000"), VT_BOOL, S_OK, Boolean(false)},
        {"blanks inside parentheses", Text(u" ( 5 ) "), VT_I4, S_OK, I4(-5)},
        {"blank before a trailing sign", Text(u"5 -"), VT_I4, S_OK, I4(-5)},
        {"blank after a leading sign", Text(u"- 5"), VT_I4, S_OK, I4(-5)},
        {"trailing plus", Text(u"5+"), VT_I4, S_OK, I4(5)},
        // The platform does not check the grouping: every ',' among the whole digits is skipped.
        {"separators not grouped by three", Text(u"1,,0"), VT_I4, S_OK, I4(10)},
        {"decimal comma is a thousands separator", Text(u"1,5"), VT_R8, S_OK, R8(15.0)},
        {"separator before the point", Text(u"1,.5"), VT_R8, S_OK, R8(1.5)},
        {"separator before any digit", Text(u",5"), VT_I4, kMismatch, kNone},
        {"separator among the decimals", Text(u"1.5,0"), VT_R8, kMismatch, kNone},
        {"separator in the exponent", Text(u"1e1,0"), VT_R8, kMismatch, kNone},
        {"separator alone", Text(u","), VT_I4, kMismatch, kNone},
        {"opening parenthesis only", Text(u"(5"), VT_I4, kMismatch, kNone},
        {"closing parenthesis only", Text(u"5)"), VT_I4, kMismatch, kNone},
        {"empty parentheses", Text(u"()"), VT_I4, kMismatch, kNone},
        {"two parentheses", Text(u"((5))"), VT_I4, kMismatch, kNone},
        {"sign inside parentheses", Text(u"(-5)"), VT_I4, kMismatch, kNone},
        {"sign before parentheses", Text(u"-(5)"), VT_I4, kMismatch, kNone},
        {"sign after parentheses", Text(u"(5)-"), VT_I4, kMismatch, kNone},
        {"leading and trailing sign", Text(u"-5-"), VT_I4, kMismatch, kNone},
        {"leading plus and trailing minus", Text(u"+5-"), VT_I4, kMismatch, kNone},
        {"two trailing signs", Text(u"5--"), VT_I4, kMismatch, kNone},
        {"sign alone", Text(u"-"), VT_I4, kMismatch, kNone},
        {"sign between digits", Text(u"5-5"), VT_I4, kMismatch, kNone},
        {"hex takes no trailing sign", Text(u"&HFF-"), VT_I4, kMismatch, kNone},
        {"hex takes no separator", Text(u"&H1,0"), VT_I4, kMismatch, kNone},
    };
}

// R8 prints at most 15 significant digits and R4 at most 7, with trailing zeros dropped. This
// keeps binary noise out, so 0.1f prints as "0.1", but the text does not always convert back to
// the same value: 16777216 as R4 becomes "1.677722E+07".
std::vector<ConversionCase> NumberToTextCases() {
    // The exponent form starts where the whole part needs more digits than the type prints:
    // 123456789012345 stays plain, but 1E+15 has sixteen digits. On the small side 0.0001 is still
    // plain and 0.000015 becomes "1.5E-05"; the exponent has at least two digits. CY and DECIMAL
    // are exact and stay out of the exponent form, even for 1 at scale 28, which prints all its
    // zeros. They drop trailing zeros too: 150 at scale 2 gives "1.5". Minus zero loses its sign.
    return {
        {"tenth", R8(0.1), VT_BSTR, S_OK, Text(u"0.1")},
        {"large uses exponent", R8(1e20), VT_BSTR, S_OK, Text(u"1E+20")},
        {"small uses exponent", R8(1.5e-5), VT_BSTR, S_OK, Text(u"1.5E-05")},
        {"fifteen digits", R8(123456789012345678.0), VT_BSTR, S_OK, Text(u"1.23456789012346E+17")},
        {"fifteen digit integer", R8(123456789012345.0), VT_BSTR, S_OK, Text(u"123456789012345")},
        {"sixteen digit integer", R8(1e15), VT_BSTR, S_OK, Text(u"1E+15")},
        {"no trailing zeros", R8(100.0), VT_BSTR, S_OK, Text(u"100")},
        {"negative", R8(-2.5), VT_BSTR, S_OK, Text(u"-2.5")},
        {"third", R8(1.0 / 3.0), VT_BSTR, S_OK, Text(u"0.333333333333333")},
        {"ten thousandth", R8(0.0001), VT_BSTR, S_OK, Text(u"0.0001")},
        {"minus zero", R8(-0.0), VT_BSTR, S_OK, Text(u"0")},
        {"infinity", R8(kInfinity), VT_BSTR, S_OK, Text(u"1.#INF")},
        {"NaN", R8(kNaN), VT_BSTR, S_OK, Text(u"1.#QNAN")},
        {"R4 tenth", R4(0.1f), VT_BSTR, S_OK, Text(u"0.1")},
        {"R4 third", R4(1.0f / 3.0f), VT_BSTR, S_OK, Text(u"0.3333333")},
        {"R4 eight digits", R4(16777216.0f), VT_BSTR, S_OK, Text(u"1.677722E+07")},
        {"I4 bottom", I4(INT32_MIN), VT_BSTR, S_OK, Text(u"-2147483648")},
        {"UI8 top", UI8(UINT64_MAX), VT_BSTR, S_OK, Text(u"18446744073709551615")},
        {"I1", I1(-5), VT_BSTR, S_OK, Text(u"-5")},
        {"CY", Currency(15000), VT_BSTR, S_OK, Text(u"1.5")},
        {"CY one unit", Currency(-1), VT_BSTR, S_OK, Text(u"-0.0001")},
        {"CY whole", Currency(1000000), VT_BSTR, S_OK, Text(u"100")},
        {"CY bottom", Currency(INT64_MIN), VT_BSTR, S_OK, Text(u"-922337203685477.5808")},
        {"DECIMAL", Decimal(false, 150, 2), VT_BSTR, S_OK, Text(u"1.5")},
        {"DECIMAL smallest", Decimal(true, 1, 28), VT_BSTR, S_OK, Text(u"-0.0000000000000000000000000001")},
        {"DECIMAL top", Decimal(false, UINT64_MAX, 0, 0xFFFFFFFF), VT_BSTR, S_OK, Text(u"79228162514264337593543950335")},
        {"DECIMAL negative zero", Decimal(false, 0, 5), VT_BSTR, S_OK, Text(u"0")},
    };
}

// The whole part of a DATE picks the day, with day 0 on 12/30/1899, and the size of the fraction
// is the time of day even when the number is negative. So -1.25 is 06:00 on 12/29/1899, not 18:00
// on the day before, and -0.5 means the same as 0.5. The row from text back to -1.25 guards the
// other direction, where simply adding 0.25 to -1 would give -0.75.
std::vector<ConversionCase> DateCases() {
    // Text leaves out the date on day 0 and the time at midnight, after rounding to the second:
    // 1.999999999 rounds up to 24:00:00, which carries into day 2 and prints as a bare date.
    // Slashed dates are month first, and ISO dates are accepted with a blank or a T before the
    // time. Text that names no valid day, hour or full year is a mismatch, whereas a DATE number
    // outside the range is an overflow.
    return {
        {"day 0 is a time alone", Date(0.0), VT_BSTR, S_OK, Text(u"00:00:00")},
        {"noon of day 0", Date(0.5), VT_BSTR, S_OK, Text(u"12:00:00")},
        {"midnight is a date alone", Date(1.0), VT_BSTR, S_OK, Text(u"12/31/1899")},
        {"date and time", Date(2.5), VT_BSTR, S_OK, Text(u"01/01/1900 12:00:00")},
        {"negative fraction counts away from zero", Date(-1.25), VT_BSTR, S_OK, Text(u"12/29/1899 06:00:00")},
        {"minus half is noon of day 0", Date(-0.5), VT_BSTR, S_OK, Text(u"12:00:00")},
        {"rounds to the second into the next day", Date(1.999999999), VT_BSTR, S_OK, Text(u"01/01/1900")},
        {"a recent day", Date(45000.0), VT_BSTR, S_OK, Text(u"03/15/2023")},
        {"first day", Date(-657434.0), VT_BSTR, S_OK, Text(u"01/01/0100")},
        {"out of range DATE", Date(3e6), VT_BSTR, kOverflow, kNone},
        {"invariant text", Text(u"01/01/1900 12:00:00"), VT_DATE, S_OK, Date(2.5)},
        {"one-digit fields", Text(u"1/1/1900 6:00"), VT_DATE, S_OK, Date(2.25)},
        {"ISO date", Text(u"1900-01-01"), VT_DATE, S_OK, Date(2.0)},
        {"ISO with T", Text(u"1900-01-01T06:00:00"), VT_DATE, S_OK, Date(2.25)},
        {"ISO with blank", Text(u"2023-03-15 00:00:00"), VT_DATE, S_OK, Date(45000.0)},
        {"time alone", Text(u"12:00:00"), VT_DATE, S_OK, Date(0.5)},
        {"before day 0", Text(u"12/29/1899 06:00:00"), VT_DATE, S_OK, Date(-1.25)},
        {"blanks around", Text(u"  03/15/2023  "), VT_DATE, S_OK, Date(45000.0)},
        {"no such day", Text(u"02/30/2020"), VT_DATE, kMismatch, kNone},
        {"leap day", Text(u"02/29/2020"), VT_DATE, S_OK, Date(43890.0)},
        {"no such month", Text(u"2020-13-01"), VT_DATE, kMismatch, kNone},
        {"hour 25", Text(u"25:00"), VT_DATE, kMismatch, kNone},
        {"two-digit year", Text(u"1/1/20"), VT_DATE, kMismatch, kNone},
        {"year before 100", Text(u"0099-12-31"), VT_DATE, kMismatch, kNone},
        {"words", Text(u"hello"), VT_DATE, kMismatch, kNone},
        {"a number is not a date", Text(u"45000"), VT_DATE, kMismatch, kNone},
        {"trailing junk", Text(u"1900-01-01 12:00:00 x"), VT_DATE, kMismatch, kNone},
    };
}

// An empty source acts as zero, an empty string or a null interface, depending on the target. NULL
// converts to nothing but NULL, not even to empty, which otherwise takes a source such as text.
// Empty to BOOL is false, although an empty string to BOOL is a mismatch.
std::vector<ConversionCase> SpecialTypeCases() {
    // ERROR trades its 32 bits with integers only: E_FAIL to UI4 gives 0x80004005, where the same
    // negative number as I4 would overflow, and reals and text are refused both ways. A target
    // that is no usable type, such as 15, 24, VT_VARIANT or one with VT_VECTOR, gives
    // DISP_E_BADVARTYPE. A scalar sent to a well-formed reference or array type is only a
    // mismatch.
    return {
        {"empty to I4", Empty(), VT_I4, S_OK, I4(0)},
        {"empty to text", Empty(), VT_BSTR, S_OK, Text(u"")},
        {"empty to BOOL", Empty(), VT_BOOL, S_OK, Boolean(false)},
        {"empty to DATE", Empty(), VT_DATE, S_OK, Date(0.0)},
        {"empty to DECIMAL", Empty(), VT_DECIMAL, S_OK, Decimal(false, 0, 0)},
        {"empty to CY", Empty(), VT_CY, S_OK, Currency(0)},
        {"empty to empty", Empty(), VT_EMPTY, S_OK, Empty()},
        {"empty to NULL", Empty(), VT_NULL, kMismatch, kNone},
        {"empty to ERROR", Empty(), VT_ERROR, kMismatch, kNone},
        {"anything to empty", Text(u"x"), VT_EMPTY, S_OK, Empty()},
        {"NULL to NULL", Variant::Null(), VT_NULL, S_OK, Variant::Null()},
        {"NULL to I4", Variant::Null(), VT_I4, kMismatch, kNone},
        {"NULL to text", Variant::Null(), VT_BSTR, kMismatch, kNone},
        {"NULL to empty", Variant::Null(), VT_EMPTY, kMismatch, kNone},
        {"I4 to NULL", I4(0), VT_NULL, kMismatch, kNone},
        {"ERROR to ERROR", Error(E_FAIL), VT_ERROR, S_OK, Error(E_FAIL)},
        {"ERROR to I4", Error(E_FAIL), VT_I4, S_OK, I4(E_FAIL)},
        {"ERROR to UI4", Error(E_FAIL), VT_UI4, S_OK, UI4(0x80004005u)},
        {"ERROR to R8", Error(E_FAIL), VT_R8, kMismatch, kNone},
        {"ERROR to text", Error(E_FAIL), VT_BSTR, kMismatch, kNone},
        {"I4 to ERROR", I4(5), VT_ERROR, S_OK, Error(5)},
        {"R8 to ERROR", R8(5.0), VT_ERROR, kMismatch, kNone},
        {"text to ERROR", Text(u"5"), VT_ERROR, kMismatch, kNone},
        {"unknown target type", I4(1), 15, DISP_E_BADVARTYPE, kNone},
        {"VARIANT is no target", I4(1), VT_VARIANT, DISP_E_BADVARTYPE, kNone},
        {"vector target", I4(1), VT_VECTOR | VT_I4, DISP_E_BADVARTYPE, kNone},
        {"target past the table", I4(1), 24, DISP_E_BADVARTYPE, kNone},
        {"reference target", I4(1), VT_BYREF | VT_I4, kMismatch, kNone},
        {"scalar to array", I4(1), VT_ARRAY | VT_I4, kMismatch, kNone},
        {"same type copies", Text(u"same"), VT_BSTR, S_OK, Text(u"same")},
        {"empty to interface", Empty(), VT_DISPATCH, S_OK, [] {
             // Empty converts to a null interface pointer and succeeds, while an integer is
             // refused. The cast gives the null its interface type, which a bare nullptr would not
             // have.
             Variant none(static_cast<IDispatch*>(nullptr));
             return none;
         }()},
        {"scalar to interface", I4(1), VT_UNKNOWN, kMismatch, kNone},
    };
}

// Holds no state; it gives TEST_P and the INSTANTIATE lines below a common name, so that one test
// body serves all the tables.
class VariantChangeTypeTable : public ::testing::TestWithParam<ConversionCase> {};

// Runs each row twice: first into a separate destination, then with one variant as both source and
// destination. The row itself is const and shared, so the second run works on a copy of its
// source.
TEST_P(VariantChangeTypeTable, ConvertsAsThePlatform) {
    const ConversionCase& c = GetParam();
    Variant destination;
    const HRESULT hr = VariantChangeType(&destination, &c.source, c.flags, c.target);
    // Stops the test here on a wrong code, because the value checks below depend on whether the
    // conversion succeeded. Both codes go through Hex so that a failure shows them in the usual
    // notation instead of as negative decimals.
    ASSERT_EQ(Hex(hr), Hex(c.expected)) << Describe(destination);
    if (SUCCEEDED(c.expected)) {
        EXPECT_TRUE(SameValue(destination, c.result)) << "got " << Describe(destination) << ", want " << Describe(c.result);
    } else {
        // The destination started out empty, and a failed conversion must not leave a partial
        // result in it. For example, "12abc" to VT_I4 may not leave 12 behind.
        EXPECT_EQ(destination.vt, VT_EMPTY);
    }
    // The same conversion in place ends the same way, and a failure leaves the value alone.
    Variant inPlace(c.source);
    // Source and destination are the same object here, so the conversion has to finish reading
    // before it releases or overwrites anything. With " 42 " to VT_I4, the string must live until
    // it is parsed, and must still be there if the parse fails.
    const HRESULT inPlaceHr = VariantChangeType(&inPlace, &inPlace, c.flags, c.target);
    // EXPECT rather than ASSERT, so that a wrong code still lets the check below report what
    // became of the value.
    EXPECT_EQ(Hex(inPlaceHr), Hex(c.expected));
    if (SUCCEEDED(c.expected))
        EXPECT_TRUE(SameValue(inPlace, c.result)) << Describe(inPlace);
    else
        EXPECT_TRUE(SameValue(inPlace, c.source)) << Describe(inPlace);
}

// GoogleTest wants test names that are unique and made of letters, digits and underscores. Other
// characters in the label become '_', and the index keeps two labels apart that end up alike: "I4
// to I2" in the second row of its table becomes "I4_to_I2_1". Inserting a row shifts the index,
// and so the name, of the rows after it.
std::string CaseName(const ::testing::TestParamInfo<ConversionCase>& info) {
    std::string name;
    // The cast matters because std::isalnum is undefined for negative values other than EOF, which
    // a plain char can hold.
    for (const char* p = info.param.label; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Rounding, VariantChangeTypeTable, ::testing::ValuesIn(RoundingCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Integers, VariantChangeTypeTable, ::testing::ValuesIn(IntegerCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Reals, VariantChangeTypeTable, ::testing::ValuesIn(RealCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Booleans, VariantChangeTypeTable, ::testing::ValuesIn(BooleanCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(TextToNumber, VariantChangeTypeTable, ::testing::ValuesIn(TextToNumberCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(TextForms, VariantChangeTypeTable, ::testing::ValuesIn(TextFormCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(NumberToText, VariantChangeTypeTable, ::testing::ValuesIn(NumberToTextCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Dates, VariantChangeTypeTable, ::testing::ValuesIn(DateCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SpecialTypes, VariantChangeTypeTable, ::testing::ValuesIn(SpecialTypeCases()), CaseName);

}  // namespace
