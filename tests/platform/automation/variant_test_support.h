// Builders and comparison for VARIANT values in the automation tests.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/automation/numbertext.h"
#include "platform/automation/variant.h"
#include "platform/com/unknown.h"

namespace automation_test {

inline Variant Text(std::u16string_view text) { return Variant(text); }
// The argument counts ten-thousandths, the integer that a CY stores, so 12500 stands for 1.25.
inline Variant Currency(LONGLONG units) { return Variant::FromCurrencyUnits(units); }
inline Variant Date(DATE value) { return Variant::FromDate(value); }
inline Variant Error(SCODE value) { return Variant::FromError(value); }
inline Variant Boolean(bool value) { return Variant(value); }
// The value is the 96-bit mantissa divided by ten to the power of scale: Decimal(true, 125, 2) is
// -1.25. high supplies bits 64 to 95, so high = 1 with mantissa 0 means 2^64. It is widened before
// the shift because shifting a 32-bit ULONG by 64 is undefined.
inline Variant Decimal(bool negative, ULONGLONG mantissa, int scale, ULONG high = 0) {
    DECIMAL value = number_text::MakeDecimal(negative, (static_cast<number_text::Wide>(high) << 64) | mantissa, scale);
    return Variant(value);
}
inline Variant Empty() { return Variant(); }

// Works per UTF-16 unit, so a character outside the BMP gives two question marks. An embedded NUL
// also turns into '?', which keeps it visible in a failure message.
inline std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += (c < 0x80 && c != 0) ? static_cast<char>(c) : '?';
    return out;
}

// The type tag comes first so that two values with equal digits but different types still read
// differently. A type without a case, such as VT_EMPTY, yields the tag alone.
inline std::string Describe(const VARIANT& value) {
    std::string out = "vt=" + std::to_string(value.vt) + " ";
    switch (value.vt) {
    // Plain char may be unsigned on some platforms; the cast makes the byte 0xFF print as -1 on
    // all of them.
    case VT_I1: return out + std::to_string(static_cast<int>(static_cast<signed char>(value.cVal)));
    case VT_UI1: return out + std::to_string(value.bVal);
    case VT_I2: return out + std::to_string(value.iVal);
    case VT_UI2: return out + std::to_string(value.uiVal);
    case VT_I4: return out + std::to_string(value.lVal);
    case VT_UI4: return out + std::to_string(value.ulVal);
    case VT_INT: return out + std::to_string(value.intVal);
    case VT_UINT: return out + std::to_string(value.uintVal);
    case VT_I8: return out + std::to_string(value.llVal);
    case VT_UI8: return out + std::to_string(value.ullVal);
    case VT_R4: return out + std::to_string(value.fltVal);
    case VT_R8: return out + std::to_string(value.dblVal);
    case VT_DATE: return out + std::to_string(value.date);
    case VT_CY: return out + std::to_string(value.cyVal.int64) + "/10000";
    case VT_BOOL: return out + std::to_string(value.boolVal);
    case VT_ERROR: return out + std::to_string(value.scode);
    case VT_BSTR: return out + "\"" + Narrow(BstrView(value.bstrVal)) + "\"";
    // Prints the stored parts rather than one decimal number: -1.25 with scale 2 comes out as
    // "-0:125e-2".
    case VT_DECIMAL:
        return out + (value.decVal.sign ? "-" : "") + std::to_string(value.decVal.Hi32) + ":" +
               std::to_string(value.decVal.Lo64) + "e-" + std::to_string(value.decVal.scale);
    default: return out;
    }
}

// Same type and same value; reals compare bit-exactly (NaN equals NaN), text by content.
inline bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    // Both tags are equal here, so one union member of the right width can compare the signed and
    // the unsigned type alike.
    case VT_I1: case VT_UI1: return a.bVal == b.bVal;
    case VT_I2: case VT_UI2: case VT_BOOL: return a.iVal == b.iVal;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: return a.lVal == b.lVal;
    case VT_I8: case VT_UI8: case VT_CY: return a.llVal == b.llVal;
    // The explicit NaN test is needed because NaN never equals itself under ==. The same operator
    // treats 0.0 and -0.0 as equal.
    case VT_R4: return (std::isnan(a.fltVal) && std::isnan(b.fltVal)) || a.fltVal == b.fltVal;
    case VT_R8: case VT_DATE: return (std::isnan(a.dblVal) && std::isnan(b.dblVal)) || a.dblVal == b.dblVal;
    case VT_BSTR: return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    case VT_DECIMAL:
        // Compares the representation, so 1.0 (10, scale 1) and 1.00 (100, scale 2) count as
        // different.
        return a.decVal.sign == b.decVal.sign && a.decVal.scale == b.decVal.scale && a.decVal.Hi32 == b.decVal.Hi32 &&
               a.decVal.Lo64 == b.decVal.Lo64;
    default: return std::memcmp(&a, &b, sizeof(VARIANT)) == 0;
    }
}

inline std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// An IUnknown on the stack whose reference count the test reads; it never frees itself.
struct CountedObject : IUnknown {
    // The out pointer is cleared before the interface check, so a refused caller is left with
    // null.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    // Starts at the creator's own reference; a balanced user of the object brings it back to 1.
    ULONG references = 1;
};

}  // namespace automation_test
