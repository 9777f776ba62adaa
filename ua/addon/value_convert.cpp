/*
 * Converts values in both directions between automation VARIANTs and JavaScript values. Going out,
 * a VARIANT is split into an array walk or a single value, and both end in one switch that reads
 * raw storage by its type. Coming in, a JavaScript value first becomes the VARIANT type nearest to
 * it and is then coerced to the wanted type, element by element for an array. The caller's VARIANT
 * is assigned only once the whole conversion has succeeded, so a failure leaves it as it was.
 */
#include "ua/addon/value_convert.h"

#include <string>

#include "platform/automation/bstr.h"
#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"

namespace ua {

namespace {

// An array from a client is bounded before anything is allocated for it.
constexpr uint32_t kMaxArrayElements = 65536;

// One element or scalar whose storage `data` points at, of type `type` (no VT_ARRAY).
Napi::Value ScalarToJs(Napi::Env env, VARTYPE type, const void* data) {
    switch (type) {
        case VT_I1: return Napi::Number::New(env, *static_cast<const signed char*>(data));
        case VT_UI1: return Napi::Number::New(env, *static_cast<const unsigned char*>(data));
        case VT_I2: return Napi::Number::New(env, *static_cast<const SHORT*>(data));
        case VT_UI2: return Napi::Number::New(env, *static_cast<const USHORT*>(data));
        case VT_I4:
        case VT_INT: return Napi::Number::New(env, *static_cast<const LONG*>(data));
        case VT_UI4:
        case VT_UINT: return Napi::Number::New(env, *static_cast<const ULONG*>(data));
        // 64-bit integers go out as BigInt because a Number holds whole numbers exactly only up to
        // 2^53.
        case VT_I8: return Napi::BigInt::New(env, static_cast<int64_t>(*static_cast<const LONGLONG*>(data)));
        case VT_UI8: return Napi::BigInt::New(env, static_cast<uint64_t>(*static_cast<const ULONGLONG*>(data)));
        case VT_R4: return Napi::Number::New(env, *static_cast<const float*>(data));
        case VT_R8:
        case VT_DATE: return Napi::Number::New(env, *static_cast<const double*>(data));
        // A CY counts ten-thousandths: a stored 12345 comes out as 1.2345.
        case VT_CY: return Napi::Number::New(env, static_cast<double>(static_cast<const CY*>(data)->int64) / 10000.0);
        case VT_BOOL: return Napi::Boolean::New(env, *static_cast<const VARIANT_BOOL*>(data) != VARIANT_FALSE);
        // SCODE is signed, so a failure code arrives negative: 0x80020005 becomes -2147352571.
        case VT_ERROR: return Napi::Number::New(env, static_cast<double>(*static_cast<const SCODE*>(data)));
        case VT_BSTR: {
            const BSTR text = *static_cast<const BSTR*>(data);
            // By automation convention a null BSTR is an empty string, so it does not become a
            // JavaScript null.
            if (text == nullptr) return Napi::String::New(env, "");
            return Napi::String::New(env, Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))));
        }
        // Recurses, so an array of VARIANTs may hold arrays and comes out nested.
        case VT_VARIANT: return VariantToJs(env, *static_cast<const VARIANT*>(data));
        case VT_DECIMAL: {
            // A Number, as near as a double comes: the UA side has no decimal type either.
            VARIANT decimal;
            VariantInit(&decimal);
            decimal.decVal = *static_cast<const DECIMAL*>(data);
            // The type must be set after the value: decVal overlays the whole VARIANT, and
            // assigning it overwrites vt.
            decimal.vt = VT_DECIMAL;
            Variant real;
            if (FAILED(VariantChangeType(&real, &decimal, 0, VT_R8))) return env.Null();
            return Napi::Number::New(env, real.dblVal);
        }
        default: return env.Null();
    }
}

}  // namespace

double FileTimeToJsMilliseconds(uint64_t fileTime) {
    // Without this test, zero would come out as the year 1601, a large negative number of
    // milliseconds.
    if (fileTime == 0) return 0.0;
    return static_cast<double>(UnixMicrosecondsFromFileTime(fileTime)) / 1000.0;
}

Napi::Value VariantToJs(Napi::Env env, const VARIANT& value) {
    const VARTYPE type = value.vt;
    if ((type & VT_ARRAY) != 0) {
        SAFEARRAY* array = value.parray;
        const VARTYPE element = static_cast<VARTYPE>(type & ~VT_ARRAY);
        if (array == nullptr || SafeArrayGetDim(array) != 1) return env.Null();
        // These starting values describe an empty array, so bounds that are never filled in give a
        // count of 0.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(array, 1, &lower);
        SafeArrayGetUBound(array, 1, &upper);
        // Both bounds are inclusive: 1 to 3 gives 3 elements, and 0 to -1 gives none.
        const LONG count = upper >= lower ? upper - lower + 1 : 0;
        Napi::Array out = Napi::Array::New(env, static_cast<size_t>(count));
        void* data = nullptr;
        if (count == 0 || FAILED(SafeArrayAccessData(array, &data))) return out;
        const ULONG size = SafeArrayGetElemsize(array);
        // The JavaScript index starts at 0 whatever the lower bound is, so with a lower bound of 5
        // element 5 lands at index 0.
        for (LONG k = 0; k < count; ++k)
            out.Set(static_cast<uint32_t>(k), ScalarToJs(env, element, static_cast<const char*>(data) + k * size));
        SafeArrayUnaccessData(array);
        return out;
    }
    switch (type) {
        case VT_EMPTY:
        case VT_NULL: return env.Null();
        case VT_BSTR: return ScalarToJs(env, type, &value.bstrVal);
        // A DECIMAL starts at the beginning of the VARIANT, not where the other union members do,
        // so it needs its own address.
        case VT_DECIMAL: return ScalarToJs(env, type, &value.decVal);
        default: return ScalarToJs(env, type, &value.bVal);
    }
}

namespace {

// The JavaScript value as the nearest VARIANT, before the conversion to the wanted type.
HRESULT PlainVariant(const Napi::Value& value, Variant& out) {
    if (value.IsBoolean()) {
        out = Variant(value.As<Napi::Boolean>().Value());
    } else if (value.IsNumber()) {
        // Each Number starts as a double, even a whole one; integer types are reached by the later
        // conversion.
        out = Variant(value.As<Napi::Number>().DoubleValue());
    } else if (value.IsBigInt()) {
        bool lossless = false;
        // Signed is tried first: -1 fits here, 2^63 fits only the unsigned attempt below, and 2^64
        // fits neither and overflows.
        const int64_t signedValue = value.As<Napi::BigInt>().Int64Value(&lossless);
        if (lossless) {
            out = Variant(static_cast<long long>(signedValue));
        } else {
            const uint64_t unsignedValue = value.As<Napi::BigInt>().Uint64Value(&lossless);
            if (!lossless) return DISP_E_OVERFLOW;
            out = Variant(static_cast<unsigned long long>(unsignedValue));
        }
    } else if (value.IsString()) {
        Bstr text(Utf8ToUtf16(value.As<Napi::String>().Utf8Value()));
        VARIANT raw;
        VariantInit(&raw);
        raw.vt = VT_BSTR;
        // Ownership of the string passes from text to raw and then to out, so it is freed once.
        raw.bstrVal = text.Detach();
        out.Attach(raw);
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

HRESULT ScalarToVariant(const Napi::Value& value, VARTYPE type, Variant& out) {
    Variant plain;
    HRESULT hr = PlainVariant(value, plain);
    if (FAILED(hr)) return hr;
    // VT_EMPTY asks for no type: the value goes as it comes.
    if (plain.vt == type || type == VT_EMPTY) {
        out = std::move(plain);
        return S_OK;
    }
    Variant converted;
    hr = VariantChangeType(&converted, &plain, 0, type);
    if (FAILED(hr)) return hr;
    out = std::move(converted);
    return S_OK;
}

}  // namespace

HRESULT JsToVariant(const Napi::Value& value, VARTYPE type, Variant& out) {
    const bool wantArray = (type & VT_ARRAY) != 0;
    if (wantArray != value.IsArray()) return E_INVALIDARG;
    if (!wantArray) return ScalarToVariant(value, type, out);
    const VARTYPE element = static_cast<VARTYPE>(type & ~VT_ARRAY);
    const Napi::Array items = value.As<Napi::Array>();
    const uint32_t count = items.Length();
    if (count > kMaxArrayElements) return E_INVALIDARG;
    // The vector's lower bound is 0, so the JavaScript index serves unchanged as the element
    // index.
    SAFEARRAY* array = SafeArrayCreateVector(element, 0, count);
    if (array == nullptr) return E_OUTOFMEMORY;
    for (uint32_t k = 0; k < count; ++k) {
        Variant one;
        HRESULT hr = ScalarToVariant(items.Get(k), element, one);
        if (SUCCEEDED(hr)) {
            const LONG index = static_cast<LONG>(k);
            // SafeArrayPutElement takes a BSTR itself, not a pointer to it. It stores a copy, so
            // one still frees its own string.
            void* slot = element == VT_BSTR ? static_cast<void*>(one.bstrVal) : static_cast<void*>(&one.bVal);
            hr = SafeArrayPutElement(array, &index, slot);
        }
        if (FAILED(hr)) {
            // Destroying the array also frees the elements already stored in it.
            SafeArrayDestroy(array);
            return hr;
        }
    }
    VARIANT raw;
    VariantInit(&raw);
    // type still carries VT_ARRAY here, which marks parray as the valid member; out then owns the
    // array.
    raw.vt = type;
    raw.parray = array;
    out.Attach(raw);
    return S_OK;
}

}  // namespace ua
