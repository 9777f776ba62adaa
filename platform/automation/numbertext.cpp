/*
 * Turns numeric text, doubles and DECIMALs into one another without allocating. ParseNumberText
 * and ParsedFromDouble both fill a ParsedNumber, a string of decimal digits with a power-of-ten
 * exponent. ScaledMagnitude, ParsedToDouble and ParsedToDecimal read that form, so a value stays
 * exact decimal until its one final rounding. A ParsedNumber is meaningful only after its producer
 * reports success. The formatters go the other way, writing UTF-16 into the caller's buffer and
 * returning a length, with no terminator. No state is kept between calls.
 */
#include "platform/automation/numbertext.h"

#include <charconv>
#include <cmath>

namespace number_text {

namespace {

// Exponents beyond these are far outside every type's range; clamping keeps the arithmetic
// on hostile input ("1e999999999999") from overflowing.
constexpr LONGLONG kExponentClamp = 1000000;
constexpr Wide kWideMax = ~static_cast<Wide>(0);

constexpr bool IsBlank(char16_t c) noexcept { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
// ASCII digits only: the parser subtracts u'0' from, or narrows to char, whatever passes this
// test.
constexpr bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// The radix check at the end also rejects digits too large for the base: '8' gives 8, which is not
// below 8, so in octal it returns -1.
int RadixDigit(char16_t c, int radix) noexcept {
    int value = -1;
    if (c >= u'0' && c <= u'9') value = c - u'0';
    else if (c >= u'a' && c <= u'f') value = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') value = c - u'A' + 10;
    return value < radix ? value : -1;
}

LONGLONG ClampExponent(LONGLONG exponent) noexcept {
    return exponent > kExponentClamp ? kExponentClamp : exponent < -kExponentClamp ? -kExponentClamp : exponent;
}

// `i` is the position just after the '&', and the radix letter must stand right there. `number` is
// written only on success.
HRESULT ParseRadix(std::u16string_view text, std::size_t i, ParsedNumber& number) noexcept {
    if (i >= text.size()) return DISP_E_TYPEMISMATCH;
    const char16_t kind = text[i];
    const int radix = (kind == u'H' || kind == u'h') ? 16 : (kind == u'O' || kind == u'o') ? 8 : 0;
    if (radix == 0) return DISP_E_TYPEMISMATCH;
    ++i;
    bool overflow = false;
    bool sawDigit = false;
    ULONGLONG value = 0;
    for (; i < text.size(); ++i) {
        const int digit = RadixDigit(text[i], radix);
        if (digit < 0) break;
        sawDigit = true;
        // Tests before multiplying, because the unsigned product would wrap silently. Scanning
        // goes on after an overflow, so that "&H" with too many digits and then junk is still a
        // type mismatch rather than an overflow.
        if (value > (~0ULL - static_cast<ULONGLONG>(digit)) / static_cast<ULONGLONG>(radix)) overflow = true;
        else value = value * static_cast<ULONGLONG>(radix) + static_cast<ULONGLONG>(digit);
    }
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (!sawDigit || i != text.size()) return DISP_E_TYPEMISMATCH;
    if (overflow) return DISP_E_OVERFLOW;
    number.isRadix = true;
    number.radixValue = value;
    return S_OK;
}

// Writes the decimal digits of `value` (at least one) and returns how many.
std::size_t WideDigits(Wide value, char* out) noexcept {
    // The largest 128-bit value has 39 digits, so 40 characters are enough; `out` needs the same
    // room.
    char reversed[40];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

std::size_t Widen(const char* text, std::size_t length, char16_t* out) noexcept {
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(text[i]);
    return length;
}

// Exact up to 10^38, the largest power of ten that fits in 128 bits; a larger exponent would wrap.
Wide PowerOfTen(int exponent) noexcept {
    Wide result = 1;
    for (int i = 0; i < exponent; ++i) result *= 10;
    return result;
}

}  // namespace

// Works from the floor for both signs: -2.5 has floor -3 and fraction 0.5, and as -3 is odd the
// result is -3 + 1 = -2.
double RoundHalfToEven(double value) noexcept {
    const double floor = std::floor(value);
    const double fraction = value - floor;  // exact for every double
    if (fraction > 0.5) return floor + 1.0;
    if (fraction < 0.5) return floor;
    // A fraction of exactly one half only exists below 2^52, so the integer cast is exact.
    return (static_cast<LONGLONG>(floor) & 1) == 0 ? floor : floor + 1.0;
}

// Reads in one pass: prefix, digits, exponent, suffix, then normalization. Each stage stops at the
// first character it cannot use, and the next one takes over; whatever is left at the end makes
// the text a type mismatch.
HRESULT ParseNumberText(std::u16string_view text, ParsedNumber& number) noexcept {
    number = ParsedNumber{};
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    // Tested before any sign is consumed, which is why "-&H10" fails: after the '-' the '&' is no
    // digit.
    if (i < text.size() && text[i] == u'&') return ParseRadix(text, i + 1, number);

    // Before the digits: blanks, one sign and one opening parenthesis, in any order.
    char16_t leadingSign = 0;
    bool opened = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsBlank(c)) continue;
        if ((c == u'+' || c == u'-') && leadingSign == 0) leadingSign = c;
        else if (c == u'(' && !opened) opened = true;
        else break;
    }

    bool sawDigit = false;
    bool sawPoint = false;
    LONGLONG exponent = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u',') {
            // A thousands separator: anywhere among the whole digits once one was seen, and
            // not checked for grouping ("1,,0" is 10, "1,5" is 15), as the platform's parser
            // does. Before any digit and among the decimals it is not part of the number.
            if (!sawDigit || sawPoint) break;
            continue;
        }
        if (c == u'.') {
            if (sawPoint) break;
            sawPoint = true;
            continue;
        }
        if (!IsDigit(c)) break;
        sawDigit = true;
        // Leading zeros are never stored, a rule ScaledMagnitude relies on when it counts digits.
        // "0.0012" takes -2 for the two zeros after the point and -2 for the stored digits, giving
        // "12" with exponent -4.
        if (number.digitCount == 0 && c == u'0') {
            if (sawPoint) --exponent;  // zeros right after the point only move the scale
            continue;
        }
        // Once the buffer is full, a further whole digit raises the exponent to keep the
        // magnitude, while a further decimal changes nothing but the dropped flag.
        if (number.digitCount < kMaxStoredDigits) {
            number.digits[number.digitCount++] = static_cast<char>(c);
            if (sawPoint) --exponent;
        } else {
            if (c != u'0') number.droppedNonZero = true;
            if (!sawPoint) ++exponent;
        }
        exponent = ClampExponent(exponent);
    }
    if (!sawDigit) return DISP_E_TYPEMISMATCH;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
            negativeExponent = text[i] == u'-';
            ++i;
        }
        // An 'e' commits to an exponent, so "5e" and "5e+" are errors and not the number 5.
        if (i >= text.size() || !IsDigit(text[i])) return DISP_E_TYPEMISMATCH;
        LONGLONG written = 0;
        // Clamping at every digit keeps `written` at or below 1000000, so the next multiplication
        // by 10 cannot overflow.
        for (; i < text.size() && IsDigit(text[i]); ++i) written = ClampExponent(written * 10 + (text[i] - u'0'));
        exponent = ClampExponent(exponent + (negativeExponent ? -written : written));
    }

    // After the digits: blanks, a sign when none led ("5-"), and the closing parenthesis of an
    // opened one.
    char16_t trailingSign = 0;
    bool closed = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsBlank(c)) continue;
        if ((c == u'+' || c == u'-') && leadingSign == 0 && trailingSign == 0) trailingSign = c;
        else if (c == u')' && opened && !closed) closed = true;
        else break;
    }
    if (i != text.size() || opened != closed) return DISP_E_TYPEMISMATCH;
    // Parentheses already say negative; a sign beside them ("(-5)", "-(5)", "(5)-") has no
    // reading that is not a guess.
    const char16_t sign = leadingSign != 0 ? leadingSign : trailingSign;
    if (opened && sign != 0) return DISP_E_TYPEMISMATCH;
    number.negative = opened || sign == u'-';

    // Trailing zeros move into the exponent: "1200" becomes "12" with exponent 2. They must stay
    // when non-zero digits were dropped, because ParsedToDouble appends its sticky digit directly
    // after the last stored one.
    while (number.digitCount > 0 && number.digits[number.digitCount - 1] == '0' && !number.droppedNonZero) {
        --number.digitCount;
        ++exponent;
    }
    // Zero gets a single form, so "0.000" does not keep an exponent of -3 and ask ParsedToDecimal
    // for three decimals.
    number.exponent = number.digitCount == 0 ? 0 : exponent;
    return S_OK;
}

// Rounds on the decimal digits themselves, so there is no binary error. "1.23455" with a shift of
// 4 has 6 digits and exponent -5, so 6 - 5 + 4 = 5 digits are whole: 12345, then a lone '5' after
// an odd value, giving 12346. On failure `magnitude` is 0.
bool ScaledMagnitude(const ParsedNumber& number, int scaleShift, Wide limit, Wide& magnitude) noexcept {
    magnitude = 0;
    if (number.isRadix) {
        Wide value = number.radixValue;
        for (int i = 0; i < scaleShift; ++i) {
            if (value > kWideMax / 10) return false;
            value *= 10;
        }
        if (value > limit) return false;
        magnitude = value;
        return true;
    }
    if (number.digitCount == 0) return true;
    const LONGLONG count = number.digitCount;
    const LONGLONG integerDigits = count + number.exponent + scaleShift;
    // The first digit is not zero, so 40 whole digits mean at least 10^39, more than 128 bits
    // hold.
    if (integerDigits > 39) return false;
    if (integerDigits < 0) return true;  // below 0.1: rounds to zero
    Wide value = 0;
    for (LONGLONG i = 0; i < integerDigits; ++i) {
        // Positions past the stored digits are the zeros that a positive exponent stands for.
        const unsigned digit = i < count ? static_cast<unsigned>(number.digits[i] - '0') : 0u;
        if (value > (kWideMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (integerDigits < count) {
        const char first = number.digits[integerDigits];
        // Any non-zero digit after the '5' means more than half, so "2.51" becomes 3 while "2.5"
        // stays 2. Trailing zeros were trimmed, so a further stored digit is proof enough.
        const bool moreAfter = integerDigits + 1 < count || number.droppedNonZero;
        const bool roundUp = first > '5' || (first == '5' && (moreAfter || (value & 1) != 0));
        if (roundUp) {
            if (value == kWideMax) return false;
            ++value;
        }
    }
    if (value > limit) return false;
    magnitude = value;
    return true;
}

HRESULT ParsedToDouble(const ParsedNumber& number, double& value) noexcept {
    if (number.isRadix) {
        value = static_cast<double>(number.radixValue);
        return S_OK;
    }
    if (number.digitCount == 0) {
        value = 0.0;
        return S_OK;
    }
    // The value lies between 10^(magnitudeDigits - 1) and 10^magnitudeDigits. Doubles end near
    // 10^308 and 10^-324, so the cutoffs at 400 only skip clear cases and from_chars decides the
    // rest.
    const LONGLONG magnitudeDigits = number.digitCount + number.exponent;
    if (magnitudeDigits > 400) return DISP_E_OVERFLOW;
    if (magnitudeDigits < -400) {
        value = 0.0;
        return S_OK;
    }
    char text[kMaxStoredDigits + 32];
    std::size_t length = 0;
    for (int i = 0; i < number.digitCount; ++i) text[length++] = number.digits[i];
    LONGLONG exponent = number.exponent;
    if (number.droppedNonZero) {
        // A sticky digit below the kept ones: enough for the correct rounding of a tie.
        text[length++] = '1';
        --exponent;
    }
    text[length++] = 'e';
    const auto written = std::to_chars(text + length, text + sizeof(text), exponent);
    double parsed = 0.0;
    const auto result = std::from_chars(text, written.ptr, parsed);
    // from_chars reports too large and too small with the same code, so the magnitude tells them
    // apart: "1e309" overflows, "1e-390" becomes 0.
    if (result.ec == std::errc::result_out_of_range) {
        if (magnitudeDigits > 0) return DISP_E_OVERFLOW;
        parsed = 0.0;
    } else if (result.ec != std::errc()) {
        return DISP_E_TYPEMISMATCH;
    }
    if (std::isinf(parsed)) return DISP_E_OVERFLOW;
    value = number.negative && parsed != 0.0 ? -parsed : parsed;
    return S_OK;
}

// The mantissa must already fit 96 bits, since higher bits are cut off by the cast. Zero never
// carries the sign.
DECIMAL MakeDecimal(bool negative, Wide mantissa, int scale) noexcept {
    DECIMAL value{};
    value.Hi32 = static_cast<ULONG>(mantissa >> 64);
    value.Lo64 = static_cast<ULONGLONG>(mantissa);
    value.scale = static_cast<BYTE>(scale);
    value.sign = negative && mantissa != 0 ? DECIMAL_NEG : 0;
    return value;
}

// Starts with as many decimals as the text has, 28 at most. "12345678901234567890.1234567890123"
// starts at scale 13 with 33 digits and first fits at scale 9, with 29.
HRESULT ParsedToDecimal(const ParsedNumber& number, DECIMAL& value) noexcept {
    int scale = 0;
    if (!number.isRadix && number.exponent < 0)
        scale = number.exponent < -kDecimalMaxScale ? kDecimalMaxScale : static_cast<int>(-number.exponent);
    // Fewer decimals until the mantissa fits 96 bits; each try rounds once from the digits.
    for (;; --scale) {
        Wide magnitude = 0;
        if (ScaledMagnitude(number, scale, kDecimalMantissaLimit, magnitude)) {
            value = MakeDecimal(number.negative, magnitude, scale);
            return S_OK;
        }
        // With no decimals left to give up, the whole part itself is too large.
        if (scale == 0) return DISP_E_OVERFLOW;
    }
}

// `significantDigits` must be from 1 to kMaxStoredDigits, as each digit goes into that array. With
// 15, 1234.5 prints as "1.23450000000000e+03": exponent 3 - 14 = -11, and trimming ten zeros
// leaves "12345" with exponent -1.
bool ParsedFromDouble(double value, int significantDigits, ParsedNumber& number) noexcept {
    number = ParsedNumber{};
    if (!std::isfinite(value)) return false;
    if (value == 0.0) return true;
    char text[64];
    const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific, significantDigits - 1);
    const char* p = text;
    if (*p == '-') {
        number.negative = true;
        ++p;
    }
    for (; p < written.ptr && *p != 'e'; ++p)
        if (*p != '.') number.digits[number.digitCount++] = *p;
    int exponent = 0;
    if (p < written.ptr) {
        ++p;
        // from_chars accepts a leading '-' but not a '+'.
        if (*p == '+') ++p;
        std::from_chars(p, written.ptr, exponent);
    }
    number.exponent = exponent - (number.digitCount - 1);
    while (number.digitCount > 0 && number.digits[number.digitCount - 1] == '0') {
        --number.digitCount;
        ++number.exponent;
    }
    return true;
}

// The general format counts significant digits and drops trailing zeros. It turns to the exponent
// form when the decimal exponent is below -4 or not below `significantDigits`, so with 15 digits
// 10^15 becomes "1E+15".
std::size_t FormatReal(double value, int significantDigits, char16_t* out) noexcept {
    // The platform's own spellings of the values that are not numbers.
    if (std::isnan(value)) return Widen("1.#QNAN", 7, out);
    if (std::isinf(value)) return value < 0 ? Widen("-1.#INF", 7, out) : Widen("1.#INF", 6, out);
    if (value == 0.0) return Widen("0", 1, out);  // and not "-0"
    char text[64];
    const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, significantDigits);
    std::size_t length = static_cast<std::size_t>(written.ptr - text);
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == 'e') text[i] = 'E';
    return Widen(text, length, out);
}

std::size_t FormatSigned(LONGLONG value, char16_t* out) noexcept {
    char text[24];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    return Widen(text, static_cast<std::size_t>(written.ptr - text), out);
}

std::size_t FormatUnsigned(ULONGLONG value, char16_t* out) noexcept {
    char text[24];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    return Widen(text, static_cast<std::size_t>(written.ptr - text), out);
}

std::size_t FormatScaled(bool negative, Wide magnitude, int scale, char16_t* out) noexcept {
    char digits[40];
    const std::size_t count = WideDigits(magnitude, digits);
    std::size_t length = 0;
    if (negative && magnitude != 0) out[length++] = u'-';
    const std::size_t fractionDigits = static_cast<std::size_t>(scale);
    // No whole digits: magnitude 5 at scale 3 gives "0.", two filler zeros and "5". Otherwise the
    // point goes in before the last `scale` digits, so 12345 at scale 2 is "123.45".
    if (count <= fractionDigits) {
        out[length++] = u'0';
        out[length++] = u'.';
        for (std::size_t i = count; i < fractionDigits; ++i) out[length++] = u'0';
        for (std::size_t i = 0; i < count; ++i) out[length++] = static_cast<char16_t>(digits[i]);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            if (i == count - fractionDigits) out[length++] = u'.';
            out[length++] = static_cast<char16_t>(digits[i]);
        }
    }
    // Only fractional zeros may go; without this test 100 at scale 0 would shrink to "1". The
    // point stops the trimming loop.
    if (fractionDigits > 0) {
        while (out[length - 1] == u'0') --length;
        if (out[length - 1] == u'.') --length;
    }
    return length;
}

// To 4 decimals, 1.00005 is 10000 with remainder 5 of 10, a tie that stays at the even 10000,
// while 1.00015 goes from 10001 to 10002. The sign is left to the caller.
Wide DecimalMagnitudeAtScale(const DECIMAL& value, int targetScale) noexcept {
    const Wide mantissa = DecimalMantissa(value);
    const int scale = value.scale;
    if (targetScale >= scale) return mantissa * PowerOfTen(targetScale - scale);  // < 2^96 * 10^4
    const Wide divisor = PowerOfTen(scale - targetScale);
    Wide quotient = mantissa / divisor;
    const Wide remainder = mantissa % divisor;
    if (remainder * 2 > divisor || (remainder * 2 == divisor && (quotient & 1) != 0)) ++quotient;
    return quotient;
}

// Going through text lets from_chars round once to the nearest double; converting the mantissa and
// then dividing by a power of ten could round twice.
HRESULT DecimalToDouble(const DECIMAL& value, double& result) noexcept {
    char text[64];
    std::size_t length = WideDigits(DecimalMantissa(value), text);
    text[length++] = 'e';
    text[length++] = '-';
    const auto written = std::to_chars(text + length, text + sizeof(text), static_cast<int>(value.scale));
    double parsed = 0.0;
    const auto outcome = std::from_chars(text, written.ptr, parsed);
    if (outcome.ec != std::errc()) return DISP_E_OVERFLOW;
    result = (value.sign & DECIMAL_NEG) && parsed != 0.0 ? -parsed : parsed;
    return S_OK;
}

}  // namespace number_text
