/*
 * Converts a variant from one type to another. Scalar sources are first read into one tagged
 * value, from which a routine per target family computes the result, so there is no routine per
 * pair of types. Nulls, arrays, objects and error codes follow their own rules, tested in a fixed
 * order before the scalar path. Conversions between plain values write straight into the
 * destination; the others build a separate result that replaces the destination's content once it
 * is complete. Range checks use 128-bit integers, so both signed and unsigned 64-bit values fit
 * while they are being compared.
 */
#include "platform/automation/varconv.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/automation/datetime.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/numbertext.h"
#include "platform/automation/safearray.h"

namespace {

using number_text::Wide;
using Signed = __int128;

// Powers of two are exact as doubles, while 2^63 - 1 and 2^64 - 1 are not. Upper limits are
// therefore tested with "less than" against these.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
// The limit handed to ScaledMagnitude, one above the largest VT_UI8 value. The exact range of the
// target is checked afterwards.
constexpr Wide kTwoTo64Wide = static_cast<Wide>(1) << 64;

// The value of a scalar source, read once; every target is computed from this.
enum class Kind { Empty, Signed, Unsigned, Real, Currency, Decimal, Date, Bool, Text };

// `kind` says which union member may be read; Empty has none. `text` is the source's own string,
// borrowed, so a Scalar must not outlive its source and must not free it.
struct Scalar {
    Kind kind;
    int realDigits;  // significant digits of a real's text form: 15, or 7 for R4
    union {
        LONGLONG signedValue;
        ULONGLONG unsignedValue;
        double real;        // Real and Date
        LONGLONG currency;  // units of 1/10000
        DECIMAL decimal;
        bool boolean;
        BSTR text;
    };
};

// False means the type is not a scalar, and `kind` is then unset. Each type in kPlainValueTypes
// needs a case here, because the fast path does not look at the return value.
bool ReadScalar(const VARIANT& value, Scalar& scalar) noexcept {
    scalar.realDigits = 15;
    switch (value.vt) {
    case VT_EMPTY: scalar.kind = Kind::Empty; return true;
    // Whether plain char is signed depends on the compiler; the cast makes the byte 0xFF read as
    // -1 everywhere.
    case VT_I1: scalar.kind = Kind::Signed; scalar.signedValue = static_cast<signed char>(value.cVal); return true;
    case VT_I2: scalar.kind = Kind::Signed; scalar.signedValue = value.iVal; return true;
    case VT_I4: scalar.kind = Kind::Signed; scalar.signedValue = value.lVal; return true;
    case VT_INT: scalar.kind = Kind::Signed; scalar.signedValue = value.intVal; return true;
    case VT_I8: scalar.kind = Kind::Signed; scalar.signedValue = value.llVal; return true;
    case VT_UI1: scalar.kind = Kind::Unsigned; scalar.unsignedValue = value.bVal; return true;
    case VT_UI2: scalar.kind = Kind::Unsigned; scalar.unsignedValue = value.uiVal; return true;
    case VT_UI4: scalar.kind = Kind::Unsigned; scalar.unsignedValue = value.ulVal; return true;
    case VT_UINT: scalar.kind = Kind::Unsigned; scalar.unsignedValue = value.uintVal; return true;
    case VT_UI8: scalar.kind = Kind::Unsigned; scalar.unsignedValue = value.ullVal; return true;
    // Widening to double is exact but exposes the float's error: 0.1 would print with 15 digits as
    // 0.100000001490116. Seven digits give 0.1 again.
    case VT_R4: scalar.kind = Kind::Real; scalar.real = value.fltVal; scalar.realDigits = 7; return true;
    case VT_R8: scalar.kind = Kind::Real; scalar.real = value.dblVal; return true;
    // Shares `real` with the other floating types; the separate kind is what makes ToText write a
    // date instead of a number.
    case VT_DATE: scalar.kind = Kind::Date; scalar.real = value.date; return true;
    case VT_CY: scalar.kind = Kind::Currency; scalar.currency = value.cyVal.int64; return true;
    case VT_DECIMAL: scalar.kind = Kind::Decimal; scalar.decimal = value.decVal; return true;
    // Any non-zero value counts as true, not just VARIANT_TRUE.
    case VT_BOOL: scalar.kind = Kind::Bool; scalar.boolean = value.boolVal != VARIANT_FALSE; return true;
    case VT_BSTR: scalar.kind = Kind::Text; scalar.text = value.bstrVal; return true;
    default: return false;
    }
}

// The magnitude must be below 2^127 to fit the signed type. Callers pass at most 96 bits from a
// DECIMAL, or a parsed magnitude held to the 2^64 limit.
Signed ApplySign(bool negative, Wide magnitude) noexcept {
    return negative ? -static_cast<Signed>(magnitude) : static_cast<Signed>(magnitude);
}

// A real rounded half to even, within what a 128-bit integer check can take.
HRESULT RoundReal(double value, Signed& rounded) noexcept {
    if (!std::isfinite(value)) return DISP_E_OVERFLOW;
    const double whole = number_text::RoundHalfToEven(value);
    // Casting a double outside the integer's range is undefined, so the range is tested first, and
    // on the rounded value because rounding can reach the limit.
    if (!(whole >= -kTwoTo63 && whole < kTwoTo64)) return DISP_E_OVERFLOW;
    // Through a 64-bit integer: a direct double to 128-bit conversion is a library call.
    rounded = whole < kTwoTo63 ? static_cast<Signed>(static_cast<LONGLONG>(whole))
                               : static_cast<Signed>(static_cast<ULONGLONG>(whole));
    return S_OK;
}

// Half-to-even rounding in integers: 25000 units (2.5) give 2, while 35000 give 3 with remainder
// 5000, an exact half on an odd quotient, so 4. Doubling the remainder avoids halving the scale.
Signed RoundCurrency(LONGLONG units) noexcept {
    LONGLONG quotient = units / kCurrencyScale;
    const LONGLONG remainder = units % kCurrencyScale;
    const LONGLONG twice = remainder < 0 ? -2 * remainder : 2 * remainder;
    // The direction comes from `units`, since the quotient may be 0 and carry no sign: -7500 units
    // give quotient 0 and must step to -1.
    const LONGLONG step = units < 0 ? -1 : 1;
    if (twice > kCurrencyScale || (twice == kCurrencyScale && quotient % 2 != 0)) quotient += step;
    return quotient;
}

// The limits are inclusive. `bits` is the width used to read a hex or octal literal as a bit
// pattern.
struct IntegerTarget {
    Signed minimum;
    Signed maximum;
    int bits;
    bool isSigned;
};

// Decimal text is returned as parsed, without a check against the target's own limits; ToInteger
// does that for all sources.
HRESULT TextToInteger(BSTR text, const IntegerTarget& target, Signed& value) noexcept {
    number_text::ParsedNumber number;
    const HRESULT hr = number_text::ParseNumberText(BstrView(text), number);
    if (FAILED(hr)) return hr;
    if (number.isRadix) {
        const Wide raw = number.radixValue;
        // A literal must fit the width of the target, whatever its sign: for a signed byte "&H7F"
        // stays 127, "&H80" becomes 128 - 256 = -128, and "&H100" overflows. For an unsigned byte
        // "&HFF" stays 255.
        const Wide widthLimit = target.bits >= 64 ? ~static_cast<ULONGLONG>(0) : (static_cast<Wide>(1) << target.bits) - 1;
        if (raw > widthLimit) return DISP_E_OVERFLOW;
        // Hex and octal literals give the bit pattern: "&HFF" is -1 as a signed byte.
        if (target.isSigned && static_cast<Signed>(raw) > target.maximum)
            value = static_cast<Signed>(raw) - static_cast<Signed>(static_cast<Wide>(1) << target.bits);
        else
            value = static_cast<Signed>(raw);
        return S_OK;
    }
    Wide magnitude = 0;
    // Scale 0 asks for whole units.
    if (!number_text::ScaledMagnitude(number, 0, kTwoTo64Wide, magnitude)) return DISP_E_OVERFLOW;
    value = ApplySign(number.negative, magnitude);
    return S_OK;
}

// Each branch may produce a value too large or too small for the target; the single test at the
// end decides. `value` can therefore hold an out-of-range number when this fails.
HRESULT ToInteger(const Scalar& scalar, const IntegerTarget& target, Signed& value) noexcept {
    HRESULT hr = S_OK;
    switch (scalar.kind) {
    case Kind::Empty: value = 0; break;
    case Kind::Signed: value = scalar.signedValue; break;
    case Kind::Unsigned: value = scalar.unsignedValue; break;
    // True is all bits set in the target: -1 for signed types, 255 for VT_UI1, 65535 for VT_UI2.
    case Kind::Bool: value = !scalar.boolean ? 0 : target.isSigned ? -1 : target.maximum; break;
    case Kind::Real:
    case Kind::Date: hr = RoundReal(scalar.real, value); break;
    case Kind::Currency: value = RoundCurrency(scalar.currency); break;
    case Kind::Decimal:
        // The fields of a DECIMAL come from the caller, so they are validated before any
        // arithmetic uses them. The other converters do the same.
        if (!number_text::IsDecimalValid(scalar.decimal)) return E_INVALIDARG;
        value = ApplySign(scalar.decimal.sign & DECIMAL_NEG, number_text::DecimalMagnitudeAtScale(scalar.decimal, 0));
        break;
    case Kind::Text: hr = TextToInteger(scalar.text, target, value); break;
    }
    // Must precede the range test, because a failed conversion may not have set `value`.
    if (FAILED(hr)) return hr;
    // Being 128 bits wide, the comparison sees true values: -1 fails for VT_UI8 instead of turning
    // into a huge number, and 300 fails for VT_UI1.
    return value < target.minimum || value > target.maximum ? DISP_E_OVERFLOW : S_OK;
}

// Also the first step of ToFloat and of ToDate for sources other than text. Integers beyond 2^53
// may lose their low digits, which is not reported as an error.
HRESULT ToDouble(const Scalar& scalar, double& value) noexcept {
    switch (scalar.kind) {
    case Kind::Empty: value = 0.0; return S_OK;
    case Kind::Signed: value = static_cast<double>(scalar.signedValue); return S_OK;
    case Kind::Unsigned: value = static_cast<double>(scalar.unsignedValue); return S_OK;
    // True is -1, matching the integer targets.
    case Kind::Bool: value = scalar.boolean ? -1.0 : 0.0; return S_OK;
    case Kind::Real:
    case Kind::Date: value = scalar.real; return S_OK;
    // 12345 units give 1.2345.
    case Kind::Currency: value = static_cast<double>(scalar.currency) / kCurrencyScale; return S_OK;
    case Kind::Decimal:
        if (!number_text::IsDecimalValid(scalar.decimal)) return E_INVALIDARG;
        return number_text::DecimalToDouble(scalar.decimal, value);
    case Kind::Text: {
        number_text::ParsedNumber number;
        const HRESULT hr = number_text::ParseNumberText(BstrView(scalar.text), number);
        return FAILED(hr) ? hr : number_text::ParsedToDouble(number, value);
    }
    }
    // The switch covers every Kind; this is reached only by a value outside the enumeration.
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToFloat(const Scalar& scalar, float& value) noexcept {
    double wide = 0.0;
    const HRESULT hr = ToDouble(scalar, wide);
    if (FAILED(hr)) return hr;
    // Tested before narrowing, as casting a double beyond the float range is undefined. 1e39 ends
    // here, whereas a value too small for a float just loses precision or becomes 0.
    if (std::fabs(wide) > FLT_MAX) return DISP_E_OVERFLOW;  // infinities too; a NaN passes as a NaN
    value = static_cast<float>(wide);
    return S_OK;
}

// Works in units of 1/10000 at 128 bits and narrows at the end, so no branch needs an overflow
// test of its own for the scaling.
HRESULT ToCurrency(const Scalar& scalar, LONGLONG& units) noexcept {
    Signed value = 0;
    switch (scalar.kind) {
    case Kind::Empty: value = 0; break;
    // Widened before multiplying: the largest VT_I8 value times the scale does not fit 64 bits.
    case Kind::Signed: value = static_cast<Signed>(scalar.signedValue) * kCurrencyScale; break;
    case Kind::Unsigned: value = static_cast<Signed>(scalar.unsignedValue) * kCurrencyScale; break;
    case Kind::Bool: value = scalar.boolean ? -kCurrencyScale : 0; break;
    case Kind::Real:
    case Kind::Date: {
        // Scaled first and rounded after, so 1.23456 becomes 12345.6 and then 12346 units. If the
        // multiplication runs to infinity, RoundReal reports the overflow.
        const HRESULT hr = RoundReal(scalar.real * kCurrencyScale, value);
        if (FAILED(hr)) return hr;
        break;
    }
    case Kind::Currency: value = scalar.currency; break;
    case Kind::Decimal:
        if (!number_text::IsDecimalValid(scalar.decimal)) return E_INVALIDARG;
        // Scale 4 yields the magnitude directly in currency units, hence no multiplication.
        value = ApplySign(scalar.decimal.sign & DECIMAL_NEG, number_text::DecimalMagnitudeAtScale(scalar.decimal, 4));
        break;
    case Kind::Text: {
        number_text::ParsedNumber number;
        const HRESULT hr = number_text::ParseNumberText(BstrView(scalar.text), number);
        if (FAILED(hr)) return hr;
        Wide magnitude = 0;
        if (!number_text::ScaledMagnitude(number, 4, kTwoTo64Wide, magnitude)) return DISP_E_OVERFLOW;
        value = ApplySign(number.negative, magnitude);
        break;
    }
    }
    // RoundReal and the parsed magnitudes can go up to about 2^64, beyond what a currency holds,
    // so this test is needed for them as well as for the multiplied integers.
    if (value < INT64_MIN || value > INT64_MAX) return DISP_E_OVERFLOW;
    units = static_cast<LONGLONG>(value);
    return S_OK;
}

HRESULT ToDate(const Scalar& scalar, DATE& date) noexcept {
    if (scalar.kind == Kind::Text) return ParseDateText(BstrView(scalar.text), date) ? S_OK : DISP_E_TYPEMISMATCH;
    double value = 0.0;
    const HRESULT hr = ToDouble(scalar, value);
    if (FAILED(hr)) return hr;
    // A double can hold far more than the date range. `date` is assigned only after the test, so
    // an overflow leaves it alone.
    if (!IsDateInRange(value)) return DISP_E_OVERFLOW;
    date = value;
    return S_OK;
}

// Only `text` is lowered, so `lowerWord` must already be in lower case. The folding covers A to Z
// ('T' 84 + 32 = 't' 116); other letters must match exactly.
bool EqualsIgnoringCase(std::u16string_view text, std::u16string_view lowerWord) noexcept {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = (text[i] >= u'A' && text[i] <= u'Z') ? static_cast<char16_t>(text[i] + 32) : text[i];
        if (c != lowerWord[i]) return false;
    }
    return true;
}

// Returns a narrower view of the same characters, without a copy, so the string must outlive it.
// Text made of blanks alone gives an empty view.
std::u16string_view TrimBlanks(std::u16string_view text) noexcept {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Tests for zero without rounding, so 0.4 is true here although it converts to the integer 0.
HRESULT ToBool(const Scalar& scalar, bool& value) noexcept {
    switch (scalar.kind) {
    case Kind::Empty: value = false; return S_OK;
    case Kind::Signed: value = scalar.signedValue != 0; return S_OK;
    case Kind::Unsigned: value = scalar.unsignedValue != 0; return S_OK;
    case Kind::Bool: value = scalar.boolean; return S_OK;
    case Kind::Real:
    case Kind::Date: value = scalar.real != 0.0; return S_OK;
    case Kind::Currency: value = scalar.currency != 0; return S_OK;
    case Kind::Decimal:
        if (!number_text::IsDecimalValid(scalar.decimal)) return E_INVALIDARG;
        // The mantissa alone decides: 0 at any scale is still zero.
        value = number_text::DecimalMantissa(scalar.decimal) != 0;
        return S_OK;
    case Kind::Text: {
        // The comparison is on whole words, so surrounding blanks have to go first for " True " to
        // match.
        const std::u16string_view text = TrimBlanks(BstrView(scalar.text));
        if (EqualsIgnoringCase(text, u"true")) {
            value = true;
            return S_OK;
        }
        if (EqualsIgnoringCase(text, u"false")) {
            value = false;
            return S_OK;
        }
        // Anything but the two words must parse as a number: "-1" is true and "0" is false, which
        // reads back what ToText writes without word flags. Other words fail with the parser's
        // error.
        number_text::ParsedNumber number;
        const HRESULT hr = number_text::ParseNumberText(text, number);
        if (FAILED(hr)) return hr;
        value = !number.IsZero();
        return S_OK;
    }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToDecimal(const Scalar& scalar, DECIMAL& value) noexcept {
    using number_text::MakeDecimal;
    switch (scalar.kind) {
    case Kind::Empty: value = MakeDecimal(false, 0, 0); return S_OK;
    case Kind::Signed: {
        const bool negative = scalar.signedValue < 0;
        // Negated after widening, because the magnitude of the smallest VT_I8 value, 2^63, does
        // not fit a LONGLONG.
        value = MakeDecimal(negative, static_cast<Wide>(negative ? -static_cast<Signed>(scalar.signedValue) : scalar.signedValue), 0);
        return S_OK;
    }
    case Kind::Unsigned: value = MakeDecimal(false, scalar.unsignedValue, 0); return S_OK;
    // -1 for true, built from a sign and a magnitude of 1; false gets no sign, so there is no
    // negative zero.
    case Kind::Bool: value = MakeDecimal(scalar.boolean, scalar.boolean ? 1 : 0, 0); return S_OK;
    case Kind::Real:
    case Kind::Date: {
        // Through the digits the value prints with, so 0.1 becomes exactly 0.1.
        number_text::ParsedNumber number;
        // Uses the digit count stored by ReadScalar, so a float is taken at 7 digits and a double
        // or date at 15.
        if (!number_text::ParsedFromDouble(scalar.real, scalar.realDigits, number)) return DISP_E_OVERFLOW;
        return number_text::ParsedToDecimal(number, value);
    }
    case Kind::Currency: {
        const bool negative = scalar.currency < 0;
        // Exact: the units become the mantissa and the scale of 4 puts the point back, so -12345
        // units give -1.2345.
        value = MakeDecimal(negative, static_cast<Wide>(negative ? -static_cast<Signed>(scalar.currency) : scalar.currency), 4);
        return S_OK;
    }
    case Kind::Decimal:
        if (!number_text::IsDecimalValid(scalar.decimal)) return E_INVALIDARG;
        value = scalar.decimal;
        // On the platform this word overlays the `vt` of a VARIANT, so a DECIMAL read out of one
        // carries the type tag here. It is cleared so that the tag does not travel with the value.
        value.wReserved = 0;
        return S_OK;
    case Kind::Text: {
        number_text::ParsedNumber number;
        const HRESULT hr = number_text::ParseNumberText(BstrView(scalar.text), number);
        return FAILED(hr) ? hr : number_text::ParsedToDecimal(number, value);
    }
    }
    return DISP_E_TYPEMISMATCH;
}

// On success the caller owns the string. `flags` matters for booleans only.
HRESULT ToText(const Scalar& scalar, USHORT flags, BSTR& text) noexcept {
    // Room for the two maximum lengths together, so it holds either a number or a date.
    char16_t buffer[number_text::kMaxNumberTextLength + kMaxDateTextLength];
    std::size_t length = 0;
    switch (scalar.kind) {
    // The length stays 0, so an empty variant gives an allocated empty string, not null.
    case Kind::Empty: break;
    case Kind::Signed: length = number_text::FormatSigned(scalar.signedValue, buffer); break;
    case Kind::Unsigned: length = number_text::FormatUnsigned(scalar.unsignedValue, buffer); break;
    case Kind::Real: length = number_text::FormatReal(scalar.real, scalar.realDigits, buffer); break;
    case Kind::Currency: {
        const bool negative = scalar.currency < 0;
        const Wide magnitude = static_cast<Wide>(negative ? -static_cast<Signed>(scalar.currency) : scalar.currency);
        length = number_text::FormatScaled(negative, magnitude, 4, buffer);
        break;
    }
    case Kind::Decimal:
        if (!number_text::IsDecimalValid(scalar.decimal)) return E_INVALIDARG;
        length = number_text::FormatScaled(scalar.decimal.sign & DECIMAL_NEG, number_text::DecimalMantissa(scalar.decimal),
                                           scalar.decimal.scale, buffer);
        break;
    case Kind::Date:
        length = FormatDateText(scalar.real, buffer);
        // Zero characters is how FormatDateText reports a date it cannot write.
        if (length == 0) return DISP_E_OVERFLOW;
        break;
    case Kind::Bool: {
        // Either flag selects the words, which are English in both cases; without a flag the text
        // is the numeric value of the boolean.
        const bool words = (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0;
        const std::u16string_view spelled = words ? (scalar.boolean ? u"True" : u"False") : (scalar.boolean ? u"-1" : u"0");
        // No terminator is written; the length alone tells SysAllocStringLen how much to take.
        spelled.copy(buffer, spelled.size());
        length = spelled.size();
        break;
    }
    case Kind::Text:
        text = nullptr;
        if (scalar.text == nullptr) return S_OK;
        // Text to text skips the buffer, so its length is not limited by it. The copy is by bytes
        // and keeps embedded nulls and odd lengths; a null string stays null.
        text = SysAllocStringByteLen(reinterpret_cast<const char*>(scalar.text), SysStringByteLen(scalar.text));
        return text == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    text = SysAllocStringLen(buffer, static_cast<UINT>(length));
    return text == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Marks `result` as holding a `vt` whose value is about to be stored: the reserved words and
// the whole 8-byte value are zeroed first so that no stale bytes survive a narrower value.
// Plain stores only: the hot path reads nothing back from `result`.
VARIANT& PrepareValue(VARIANT& result, VARTYPE vt) noexcept {
    // Whatever `result` held is overwritten, not released, so it must own nothing when this is
    // called.
    result.vt = vt;
    result.wReserved1 = 0;
    result.wReserved2 = 0;
    result.wReserved3 = 0;
    result.llVal = 0;
    return result;
}

// Picks the limits, converts, then stores into the member of the requested type. `result` is not
// touched until the conversion has passed its range check.
HRESULT StoreInteger(const Scalar& scalar, VARTYPE vt, VARIANT& result) noexcept {
    static constexpr IntegerTarget kI1{-128, 127, 8, true};
    static constexpr IntegerTarget kUI1{0, 255, 8, false};
    static constexpr IntegerTarget kI2{-32768, 32767, 16, true};
    static constexpr IntegerTarget kUI2{0, 65535, 16, false};
    static constexpr IntegerTarget kI4{INT32_MIN, INT32_MAX, 32, true};
    static constexpr IntegerTarget kUI4{0, UINT32_MAX, 32, false};
    static constexpr IntegerTarget kI8{INT64_MIN, INT64_MAX, 64, true};
    static constexpr IntegerTarget kUI8{0, UINT64_MAX, 64, false};
    const IntegerTarget* target = nullptr;
    switch (vt) {
    case VT_I1: target = &kI1; break;
    case VT_UI1: target = &kUI1; break;
    case VT_I2: target = &kI2; break;
    case VT_UI2: target = &kUI2; break;
    // VT_INT and VT_UINT share the limits of the 32-bit types but are stored through their own
    // members below.
    case VT_I4: case VT_INT: target = &kI4; break;
    case VT_UI4: case VT_UINT: target = &kUI4; break;
    case VT_I8: target = &kI8; break;
    case VT_UI8: target = &kUI8; break;
    // ConvertScalar sends every type it does not handle itself here, so this is where an
    // unsupported target is refused.
    default: return DISP_E_BADVARTYPE;
    }
    Signed value = 0;
    const HRESULT hr = ToInteger(scalar, *target, value);
    if (FAILED(hr)) return hr;
    VARIANT& out = PrepareValue(result, vt);
    switch (vt) {
    case VT_I1: out.cVal = static_cast<char>(value); break;
    case VT_UI1: out.bVal = static_cast<BYTE>(value); break;
    case VT_I2: out.iVal = static_cast<SHORT>(value); break;
    case VT_UI2: out.uiVal = static_cast<USHORT>(value); break;
    case VT_I4: out.lVal = static_cast<LONG>(value); break;
    case VT_INT: out.intVal = static_cast<INT>(value); break;
    case VT_UI4: out.ulVal = static_cast<ULONG>(value); break;
    case VT_UINT: out.uintVal = static_cast<UINT>(value); break;
    case VT_I8: out.llVal = static_cast<LONGLONG>(value); break;
    // Only VT_UI8 can arrive here, since the first switch has returned for unknown types. A type
    // added there needs its own case in this switch too.
    default: out.ullVal = static_cast<ULONGLONG>(value); break;
    }
    return S_OK;
}

// Computes first and stores only on success: `result` may be the caller's destination, which
// a failure must leave as it was.
HRESULT ConvertScalar(const Scalar& scalar, USHORT flags, VARTYPE vt, VARIANT& result) noexcept {
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_R8:
    case VT_DATE: {
        double value = 0.0;
        hr = vt == VT_R8 ? ToDouble(scalar, value) : ToDate(scalar, value);
        // A date is stored through dblVal as well, because DATE is a double in the same union of
        // the VARIANT.
        if (SUCCEEDED(hr)) PrepareValue(result, vt).dblVal = value;
        return hr;
    }
    case VT_R4: {
        float value = 0.0f;
        hr = ToFloat(scalar, value);
        if (SUCCEEDED(hr)) PrepareValue(result, vt).fltVal = value;
        return hr;
    }
    case VT_CY: {
        LONGLONG units = 0;
        hr = ToCurrency(scalar, units);
        if (SUCCEEDED(hr)) PrepareValue(result, vt).cyVal.int64 = units;
        return hr;
    }
    case VT_BOOL: {
        bool value = false;
        hr = ToBool(scalar, value);
        if (SUCCEEDED(hr)) PrepareValue(result, vt).boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        return hr;
    }
    case VT_BSTR: {
        BSTR text = nullptr;
        hr = ToText(scalar, flags, text);
        // The new string passes to `result`, which must be cleared by its owner later.
        if (SUCCEEDED(hr)) PrepareValue(result, vt).bstrVal = text;
        return hr;
    }
    case VT_DECIMAL: {
        DECIMAL value{};
        hr = ToDecimal(scalar, value);
        if (SUCCEEDED(hr)) {
            // PrepareValue is not used here: the DECIMAL covers the whole VARIANT including the
            // word that holds `vt`, so the type has to be written after the value.
            result.decVal = value;
            result.vt = VT_DECIMAL;
        }
        return hr;
    }
    default: return StoreInteger(scalar, vt, result);
    }
}

// Expects a source that is VT_EMPTY, VT_UNKNOWN or VT_DISPATCH, which ConvertValue has checked. On
// success `result` owns one reference, or a typed null when there was no object.
HRESULT ConvertObject(const VARIANT& source, VARTYPE vt, VARIANT& result) noexcept {
    if (source.vt == VT_EMPTY || source.punkVal == nullptr) {
        result.vt = vt;
        result.punkVal = nullptr;
        return S_OK;
    }
    if (source.vt == vt) {
        // The struct copy below duplicates the pointer, so the new holder needs its own reference.
        source.punkVal->AddRef();
        result = source;
        return S_OK;
    }
    void* object = nullptr;
    // The reference QueryInterface returns is already counted for us, so no AddRef follows.
    const HRESULT hr = source.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object);
    // An object lacking the interface is reported as a type mismatch, like other impossible
    // conversions; other errors, for instance from a remote object, pass unchanged.
    if (FAILED(hr)) return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
    result.vt = vt;
    result.byref = object;
    return S_OK;
}

// The string's raw UTF-16 bytes become the elements, without any conversion of characters: "AB"
// gives the four bytes 41 00 42 00 in little-endian order. A null string has length 0 and gives an
// empty array.
HRESULT BytesFromText(BSTR text, VARIANT& result) noexcept {
    const UINT bytes = SysStringByteLen(text);
    SafeArrayHolder array(SafeArrayCreateVector(VT_UI1, 0, bytes));
    if (!array) return E_OUTOFMEMORY;
    // Written without a lock because no one else has seen the array yet.
    if (bytes > 0) std::memcpy(array.Get()->pvData, text, bytes);
    result.vt = VT_ARRAY | VT_UI1;
    result.parray = array.Detach();
    return S_OK;
}

// The reverse of BytesFromText: the bytes are taken as they are, and an odd count is kept as the
// byte length of the string. The lower bound plays no part.
HRESULT TextFromBytes(SAFEARRAY* array, VARIANT& result) noexcept {
    if (array == nullptr || array->cDims != 1 || array->cbElements != 1) return DISP_E_TYPEMISMATCH;
    const ULONG count = array->rgsabound[0].cElements;
    // The count test must come before the allocation; elements without storage, as after
    // SafeArrayDestroyData, are refused because there is nothing to read.
    if (count > kMaxBstrBytes || (count > 0 && array->pvData == nullptr)) return E_INVALIDARG;
    BSTR text = SysAllocStringByteLen(static_cast<const char*>(array->pvData), count);
    if (text == nullptr) return E_OUTOFMEMORY;
    result.vt = VT_BSTR;
    result.bstrVal = text;
    return S_OK;
}

// `source` is a value (references already followed); `result` starts VT_EMPTY and holds
// nothing unless this succeeds.
HRESULT ConvertValue(const VARIANT& source, USHORT flags, VARTYPE vt, VARIANT& result) noexcept {
    if (vt == VT_NULL || source.vt == VT_NULL) {
        // At least one side is VT_NULL here, so being different means that only one is. Null
        // converts to null and nothing else.
        if (vt != source.vt) return DISP_E_TYPEMISMATCH;
        result.vt = VT_NULL;
        return S_OK;
    }
    // Any source except null may become empty, and `result` already is.
    if (vt == VT_EMPTY) return S_OK;
    if (source.vt & VT_ARRAY) {
        if (vt == source.vt) {
            // The element types must agree exactly, as elements are not converted one by one. A
            // null array pointer succeeds and gives a null array of the same type.
            const HRESULT hr = SafeArrayCopy(source.parray, &result.parray);
            if (SUCCEEDED(hr)) result.vt = vt;
            return hr;
        }
        if (vt == VT_BSTR && source.vt == (VT_ARRAY | VT_UI1)) return TextFromBytes(source.parray, result);
        return DISP_E_TYPEMISMATCH;
    }
    if (vt & VT_ARRAY) {
        if (vt == (VT_ARRAY | VT_UI1) && source.vt == VT_BSTR) return BytesFromText(source.bstrVal, result);
        return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        // Numbers and text have no object form. VT_EMPTY is let through and becomes a null object.
        if (source.vt != VT_EMPTY && source.vt != VT_UNKNOWN && source.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        return ConvertObject(source, vt, result);
    }
    if (vt == VT_ERROR || source.vt == VT_ERROR) {
        const VARTYPE other = vt == VT_ERROR ? source.vt : vt;
        // Error codes convert only to themselves and the two 32-bit integers, with the bits
        // unchanged: 0x80004005 as VT_I4 is -2147467259.
        if (other != VT_ERROR && other != VT_I4 && other != VT_UI4) return DISP_E_TYPEMISMATCH;
        result.vt = vt;
        result.lVal = source.lVal;  // the SCODE's bits, whichever way
        return S_OK;
    }
    Scalar scalar;
    // Stops the sources still left that have no scalar value, for example an object when a number
    // is wanted.
    if (!ReadScalar(source, scalar)) return DISP_E_TYPEMISMATCH;
    return ConvertScalar(scalar, flags, vt, result);
}

// Types whose values are plain bits in the VARIANT: converting between them cannot allocate,
// and overwriting one frees nothing.
constexpr ULONGLONG kPlainValueTypes =
    (1ull << VT_I2) | (1ull << VT_I4) | (1ull << VT_R4) | (1ull << VT_R8) | (1ull << VT_CY) | (1ull << VT_DATE) |
    (1ull << VT_BOOL) | (1ull << VT_DECIMAL) | (1ull << VT_I1) | (1ull << VT_UI1) | (1ull << VT_UI2) |
    (1ull << VT_UI4) | (1ull << VT_I8) | (1ull << VT_UI8) | (1ull << VT_INT) | (1ull << VT_UINT);

// The size test comes first because shifting by 64 or more is undefined, and types with the array
// or by-reference flag are far above 64.
constexpr bool IsPlainValue(VARTYPE vt) noexcept { return vt < 64 && ((kPlainValueTypes >> vt) & 1) != 0; }

}  // namespace

// The locale argument is unnamed and has no effect: texts are read and written the same way for
// any locale. Source and destination may be the same variant on both paths.
HRESULT VariantChangeTypeEx(VARIANTARG* destination, const VARIANTARG* source, LCID, USHORT flags, VARTYPE vt) noexcept {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    // All three types matter. A source that owns memory needs the general path, and a destination
    // that owns something has to be cleared before it is overwritten.
    if (IsPlainValue(source->vt) && IsPlainValue(vt) && (IsPlainValue(destination->vt) || destination->vt == VT_EMPTY)) {
        // The hot path of the server: number to number into a destination that owns nothing.
        // The value is read out first, so the destination may be the source.
        Scalar scalar;
        // The return value can be ignored, as ReadScalar has a case for each type in
        // kPlainValueTypes.
        ReadScalar(*source, scalar);
        return ConvertScalar(scalar, flags, vt, *destination);
    }
    VARIANT value;
    // `value` only borrows what the source refers to, so it must not be cleared here; doing so
    // would free the source's string, array or object.
    HRESULT hr = BorrowReferencedValue(source, &value);
    if (FAILED(hr)) return hr;
    // Comes after the source has been resolved, so when both are bad the source's error is the one
    // returned.
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    // The result is a value of its own, with no variable a reference could point to.
    if (vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
    VARIANT result;
    VariantInit(&result);
    hr = ConvertValue(value, flags, vt, result);
    // Nothing has been written to the destination so far, so a failed conversion leaves it as it
    // was.
    if (FAILED(hr)) return hr;
    // The result owns nothing of the source, so clearing the destination is safe even when it
    // is the source.
    hr = VariantClear(destination);
    if (FAILED(hr)) {
        // The converted value has no other owner at this point and would leak.
        VariantClear(&result);
        return hr;
    }
    // Moves ownership by copying the bits. `result` must not be cleared after this, or the
    // destination would be left with freed memory.
    std::memcpy(destination, &result, sizeof(VARIANT));
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT flags, VARTYPE vt) noexcept {
    // The locale passed on makes no difference to the outcome, because the extended form ignores
    // it.
    return VariantChangeTypeEx(destination, source, LOCALE_INVARIANT, flags, vt);
}
