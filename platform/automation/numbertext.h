// Numbers as text and as DECIMAL, for the conversions of varconv.cpp: the one parser of numeric
// text, the formatters of reals, currency and decimals, and exact DECIMAL scaling. Everything
// here works in fixed buffers: the number-to-number paths must not allocate.
//
// Text forms are the invariant locale's whatever the caller's LCID, as the platform's standard
// number parsing takes them: '.' decimal separator, ',' thousands separators among the whole
// digits (not checked for grouping), one sign either leading ("-5") or trailing ("5-"),
// parentheses for a negative number ("(5)", without a sign), an exponent "e+NN", blanks before
// and after, and the "&H" (hex) / "&O" (octal) prefixes, which take no sign.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/automation/oletypes.h"

namespace number_text {

using Wide = unsigned __int128;

inline constexpr int kMaxStoredDigits = 40;
inline constexpr Wide kDecimalMantissaLimit = (static_cast<Wide>(1) << 96) - 1;

// value = (negative ? -1 : 1) * digits * 10^exponent, or radixValue for "&H" / "&O" text.
struct ParsedNumber {
    bool negative = false;
    bool isRadix = false;
    ULONGLONG radixValue = 0;
    char digits[kMaxStoredDigits] = {};  // '0'..'9', no leading zeros; empty for zero
    int digitCount = 0;
    bool droppedNonZero = false;  // significant digits beyond the stored ones were not all zero
    LONGLONG exponent = 0;

    bool IsZero() const noexcept { return isRadix ? radixValue == 0 : digitCount == 0; }
};

// DISP_E_TYPEMISMATCH for text that is not a number, DISP_E_OVERFLOW for a radix number
// above 64 bits.
HRESULT ParseNumberText(std::u16string_view text, ParsedNumber& number) noexcept;

// The value rounded half to even after scaling by 10^scaleShift, as a magnitude (the sign
// stays in `number.negative`). False when the magnitude would exceed `limit`.
bool ScaledMagnitude(const ParsedNumber& number, int scaleShift, Wide limit, Wide& magnitude) noexcept;

// The nearest double. DISP_E_OVERFLOW beyond the double range; values too small become 0.
HRESULT ParsedToDouble(const ParsedNumber& number, double& value) noexcept;

// The value as a DECIMAL, rounded half to even to at most 28 decimals; DISP_E_OVERFLOW
// beyond 96 bits.
HRESULT ParsedToDecimal(const ParsedNumber& number, DECIMAL& value) noexcept;

// The digits of `value` rounded to `significantDigits`, as the formatter would print them.
// False for NaN or infinity.
bool ParsedFromDouble(double value, int significantDigits, ParsedNumber& number) noexcept;

// Largest text any formatter below writes (a DECIMAL: 29 digits, sign, point, leading zeros).
inline constexpr std::size_t kMaxNumberTextLength = 48;

// A real with up to `significantDigits` digits (15 for R8, 7 for R4), no trailing zeros, the
// exponent form "1.5E-05" / "1E+20" outside the plain range, as the platform formats them.
std::size_t FormatReal(double value, int significantDigits, char16_t* out) noexcept;
std::size_t FormatSigned(LONGLONG value, char16_t* out) noexcept;
std::size_t FormatUnsigned(ULONGLONG value, char16_t* out) noexcept;
// Exact digits of a scaled magnitude with the decimal point `scale` digits from the right,
// trailing fractional zeros dropped.
std::size_t FormatScaled(bool negative, Wide magnitude, int scale, char16_t* out) noexcept;

// DECIMAL helpers.
inline Wide DecimalMantissa(const DECIMAL& value) noexcept {
    return (static_cast<Wide>(value.Hi32) << 64) | value.Lo64;
}
inline bool IsDecimalValid(const DECIMAL& value) noexcept {
    return value.scale <= kDecimalMaxScale && (value.sign & ~DECIMAL_NEG) == 0;
}
DECIMAL MakeDecimal(bool negative, Wide mantissa, int scale) noexcept;
// The decimal's magnitude rounded half to even to `targetScale` decimals (0..4 here).
Wide DecimalMagnitudeAtScale(const DECIMAL& value, int targetScale) noexcept;
HRESULT DecimalToDouble(const DECIMAL& value, double& result) noexcept;

// Rounds half to even ("banker's rounding"), the platform's rule for every real-to-integer
// conversion: 2.5 -> 2, 3.5 -> 4, -2.5 -> -2.
double RoundHalfToEven(double value) noexcept;

}  // namespace number_text
