/*
 * Turns a VARIANT into JSON-style text and joins it with the other fields of an item result into
 * one output line. The JSON and the readable form share one path and differ, for values, only in
 * the RealStyle handed down to FormatReal. FormatValue sends by-value arrays to FormatArray and
 * the rest to FormatScalar; both call FormatValue again for a referenced value or a VARIANT
 * element, so nested values unfold by recursion. A value with no usable text becomes null, and an
 * unreadable array becomes [], so formatting has no error result of its own.
 */
#include "tools/client/value_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/automation/datetime.h"
#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"
#include "platform/win32/text.h"
#include "tools/client/result_names.h"

namespace client {

namespace {

// Exact keeps every digit a reader needs to get the same number back (JSON, for programs);
// Readable rounds to the digits the type really carries, as a person wants to see a
// measurement (5.8725 rather than 5.8725000000000005).
enum class RealStyle { Exact, Readable };

// A template so that to_chars sees the real's own type: the float 0.1 comes out as 0.1, while the
// same value widened to double would need 0.10000000149011612 to read back exactly.
template <class Real>
std::string FormatReal(Real value, RealStyle style) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    if (style == RealStyle::Readable) {
        // The %g format also drops trailing zeros, so the float nearest to 5.8725 prints as 5.8725
        // and not 5.872500.
        const int digits = sizeof(Real) == sizeof(float) ? 7 : 15;
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        return text;
    }
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    if (error != std::errc()) return "null";
    return std::string(text, end);
}

// The amount counts ten-thousandths: -12500 has magnitude 12500, whole part 1 and fraction 2500,
// which gives -1.25. The sign is written separately because the whole part of -5000 is 0 and could
// not carry it into -0.5.
std::string FormatCurrency(LONGLONG scaled) {
    // Exact decimal text of the fixed-point amount, without trailing zeros.
    const bool negative = scaled < 0;
    // Negating in unsigned arithmetic also works for the smallest LONGLONG, whose magnitude does
    // not fit the signed type.
    const ULONGLONG magnitude = negative ? 0 - static_cast<ULONGLONG>(scaled) : static_cast<ULONGLONG>(scaled);
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
    ULONGLONG fraction = magnitude % 10000;
    if (fraction != 0) {
        char digits[8];
        // Padding to four digits keeps the leading zeros: 10500 leaves a fraction of 500, written
        // 0500 and trimmed to 05, so the text is 1.05 and not 1.5.
        std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(fraction));
        std::string tail(digits);
        while (!tail.empty() && tail.back() == '0') tail.pop_back();
        text += "." + tail;
    }
    return text;
}

std::string FormatDate(DATE date) {
    const ULONGLONG fileTime = FileTimeFromDate(date);
    std::string text = FormatTimestamp(fileTime);
    // Must come before pop_back, which needs a non-empty string; FormatTimestamp gives an empty
    // one for a zero time or one it cannot convert.
    if (text.empty()) return "null";
    text.pop_back();  // a DATE carries no time zone: no "Z"
    return JsonString(text);
}

// Declared ahead because FormatScalar and FormatArray call it and it calls them.
std::string FormatValue(const VARIANT& value, RealStyle style);

std::string FormatScalar(const VARIANT& value, RealStyle style) {
    switch (value.vt) {
        case VT_EMPTY:
        case VT_NULL: return "null";
        case VT_I1: return std::to_string(static_cast<int>(static_cast<signed char>(value.cVal)));
        case VT_UI1: return std::to_string(value.bVal);
        case VT_I2: return std::to_string(value.iVal);
        case VT_UI2: return std::to_string(value.uiVal);
        case VT_I4: return std::to_string(value.lVal);
        case VT_UI4: return std::to_string(value.ulVal);
        case VT_INT: return std::to_string(value.intVal);
        case VT_UINT: return std::to_string(value.uintVal);
        case VT_I8: return std::to_string(value.llVal);
        case VT_UI8: return std::to_string(value.ullVal);
        case VT_R4: return FormatReal(value.fltVal, style);
        case VT_R8: return FormatReal(value.dblVal, style);
        case VT_BOOL: return value.boolVal != VARIANT_FALSE ? "true" : "false";
        // Failure codes have the top bit set and would print as negative numbers without the cast.
        case VT_ERROR: return std::to_string(static_cast<std::uint32_t>(value.scode));
        case VT_CY: return FormatCurrency(value.cyVal.int64);
        case VT_DATE: return FormatDate(value.date);
        case VT_BSTR: return JsonString(Utf16ToUtf8(BstrView(value.bstrVal)));
        case VT_DECIMAL: {
            Variant text;
            if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return "null";
            return Utf16ToUtf8(text.Text());
        }
        case VT_VARIANT | VT_BYREF: {
            // A bare VARIANT has no destructor, so leaving this scope frees nothing that the
            // referenced value still owns.
            VARIANT view;
            if (FAILED(BorrowReferencedValue(&value, &view))) return "null";
            return FormatValue(view, style);
        }
        default: break;
    }
    // Other by-reference types end here, arrays included: FormatValue passes VT_BYREF|VT_ARRAY to
    // FormatScalar, and once the reference is resolved the view goes back through FormatValue to
    // reach FormatArray.
    if ((value.vt & VT_BYREF) != 0) {
        VARIANT view;
        if (FAILED(BorrowReferencedValue(&value, &view))) return "null";
        return FormatValue(view, style);
    }
    // Interfaces and anything else have no text form a person could use.
    return "null";
}

std::string FormatArray(SAFEARRAY* array, VARTYPE elementType, RealStyle style) {
    if (array == nullptr) return "[]";
    const UINT dimensions = SafeArrayGetDim(array);
    if (dimensions == 0) return "[]";
    ULONGLONG count = 1;
    // One dimension without elements makes the product 0, so the loop below is skipped and the
    // result is []. A 2 by 3 array gives 6 elements.
    for (UINT d = 0; d < dimensions; ++d) count *= array->rgsabound[d].cElements;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return "[]";
    const ULONG elementSize = array->cbElements;
    // Arrays of more than one dimension are shown flat, in storage order.
    std::string text = "[";
    for (ULONGLONG k = 0; k < count; ++k) {
        const BYTE* element = static_cast<const BYTE*>(data) + k * elementSize;
        if (k > 0) text += ",";
        if (elementType == VT_VARIANT) {
            VARIANT inner;
            // A bitwise copy: inner points to the same strings or arrays as the element, which the
            // array still owns, so it must not be cleared.
            std::memcpy(&inner, element, sizeof inner);
            text += FormatValue(inner, style);
            continue;
        }
        // A borrowed view of the element: it owns nothing and is never cleared.
        VARIANT view;
        // Elements narrower than eight bytes fill only the start of the union; zeroing first
        // leaves no undefined bytes behind them.
        std::memset(&view, 0, sizeof view);
        if (elementType == VT_DECIMAL) {
            std::memcpy(&view.decVal, element, sizeof(DECIMAL));
        } else if (elementSize <= sizeof view.llVal) {
            std::memcpy(&view.llVal, element, elementSize);
        }
        // Set after the copy, because a DECIMAL covers the whole VARIANT including vt and would
        // overwrite a type stored earlier.
        view.vt = elementType;
        text += FormatScalar(view, style);
    }
    SafeArrayUnaccessData(array);
    return text + "]";
}

std::string FormatValue(const VARIANT& value, RealStyle style) {
    if ((value.vt & VT_ARRAY) != 0 && (value.vt & VT_BYREF) == 0) {
        return FormatArray(value.parray, static_cast<VARTYPE>(value.vt & VT_TYPEMASK), style);
    }
    return FormatScalar(value, style);
}

std::string QualityField(const ItemResult& result) {
    if (!result.quality) return "-";
    char text[8];
    // A WORD needs at most four hex digits, so even 0xFFFF and its terminator fit in the eight
    // characters.
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(*result.quality));
    return std::string(text) + " " + QualityText(*result.quality);
}

}  // namespace

std::string FormatTimestamp(ULONGLONG fileTime) {
    if (fileTime == 0) return {};
    const FILETIME split = UInt64ToFileTime(fileTime);
    SYSTEMTIME time{};
    if (!FileTimeToSystemTime(&split, &time)) return {};
    char text[80];
    // SYSTEMTIME stops at milliseconds, so the finer part of the 100-nanosecond count is dropped.
    // The Z has to stay the last character, since FormatDate removes it by position.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

std::string JsonString(std::string_view utf8) {
    // Text from the command line may be any bytes; JSON must be UTF-8. A round trip through
    // UTF-16 replaces what is ill-formed, as it does for text from the server. Plain ASCII, the
    // usual case, is well formed as it stands and is not converted twice.
    const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string wellFormed = ascii ? std::string(utf8) : Utf16ToUtf8(Utf8ToUtf16(utf8));
    std::string text = "\"";
    text.reserve(wellFormed.size() + 2);
    for (const char c : wellFormed) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
                    text += escaped;
                } else {
                    text += c;
                }
        }
    }
    return text + "\"";
}

std::string FormatValueJson(const VARIANT& value) { return FormatValue(value, RealStyle::Exact); }

std::string FormatValueText(const VARIANT& value) { return FormatValue(value, RealStyle::Readable); }

std::string FormatResultText(const ItemResult& result) {
    const std::string timestamp = FormatTimestamp(result.timestamp);
    std::string line = result.item;
    line += '\t';
    // A string value comes back quoted with its tabs escaped, so it cannot add a column to the
    // line.
    line += FormatValue(result.value, RealStyle::Readable);
    line += '\t';
    line += VarTypeName(result.value.vt);
    line += '\t';
    line += QualityField(result);
    line += '\t';
    line += timestamp.empty() ? "-" : timestamp;
    line += '\t';
    line += DescribeResult(result.error);
    return line;
}

std::string FormatResultJson(const ItemResult& result) {
    const std::string timestamp = FormatTimestamp(result.timestamp);
    std::string line = "{\"item\":" + JsonString(result.item);
    line += ",\"value\":" + FormatValueJson(result.value);
    line += ",\"type\":" + JsonString(VarTypeName(result.value.vt));
    // Written in decimal, as JSON has no hexadecimal numbers: a quality of 0xC0 appears as 192.
    line += ",\"quality\":" + (result.quality ? std::to_string(*result.quality) : std::string("null"));
    line += ",\"timestamp\":" + (timestamp.empty() ? std::string("null") : JsonString(timestamp));
    line += ",\"error\":" + std::to_string(static_cast<std::uint32_t>(result.error));
    return line + "}";
}

}  // namespace client
