#include "addrspace/value_conversion.h"

#include "addrspace/scaling_conversion.h"
#include "platform/automation/datetime.h"
#include "platform/automation/varconv.h"
#include "platform/com/comptr.h"
#include "platform/win32/time.h"

namespace {

// An element type carries no modifier: arrays of arrays, of references or of vectors do not
// exist as values here.
constexpr VARTYPE kTypeModifiers = VT_ARRAY | VT_BYREF | VT_VECTOR | VT_RESERVED;

// The sign overflows that the platform's conversion lets through on the target system: a
// negative signed value into an unsigned type, and an unsigned value above the signed
// target's maximum. Checked here so that every platform answers alike.
bool ExceedsTargetSignRange(const VARIANT& source, VARTYPE target) noexcept {
    const bool unsignedTarget = target == VT_UI1 || target == VT_UI2 || target == VT_UI4;
    switch (source.vt) {
    case VT_I1: return unsignedTarget && static_cast<signed char>(source.cVal) < 0;
    case VT_I2: return unsignedTarget && source.iVal < 0;
    case VT_I4: return unsignedTarget && source.lVal < 0;
    case VT_UI1: return target == VT_I1 && source.bVal > 127;
    case VT_UI2: return (target == VT_I2 && source.uiVal > 32767) || (target == VT_I1 && source.uiVal > 127);
    case VT_UI4:
        return (target == VT_I2 && source.ulVal > 32767) || (target == VT_I4 && source.ulVal > 0x7FFFFFFFu) ||
               (target == VT_I1 && source.ulVal > 127);
    default: return false;
    }
}

HRESULT ChangeScalarType(VARIANT* destination, const VARIANT& source, DWORD flags, VARTYPE type) noexcept {
    VARIANT view;
    const HRESULT hr = BorrowReferencedValue(&source, &view);
    if (FAILED(hr)) return hr;
    if ((flags & kBoolAsOne) != 0 && view.vt == VT_BOOL) {
        const LONG number = view.boolVal != VARIANT_FALSE ? 1 : 0;
        VariantInit(&view);
        view.vt = VT_I4;
        view.lVal = number;
    }
    if (ExceedsTargetSignRange(view, type)) return DISP_E_OVERFLOW;
    // The platform builds its result before it clears the destination, so `destination` may
    // be the VARIANT that `view` was borrowed from.
    return VariantChangeType(destination, &view, static_cast<USHORT>(flags & kVariantChangeFlagsMask), type);
}

// An element for an array of `elementType`. An array of VARIANTs takes the value as it is:
// there is nothing to convert a value "to VARIANT", and the platform refuses the request.
HRESULT ConvertElement(const VARIANT& element, DWORD flags, VARTYPE elementType, Variant& converted) noexcept {
    if (elementType == VT_VARIANT) return VariantCopyInd(&converted, &element);
    return ChangeScalarType(&converted, element, flags, elementType);
}

HRESULT CheckedVectorElementType(SAFEARRAY* array, VARTYPE* elementType) noexcept {
    if (array == nullptr || elementType == nullptr) return E_INVALIDARG;
    if (SafeArrayGetDim(array) != 1) return DISP_E_BADVARTYPE;
    VARTYPE type = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &type))) return DISP_E_BADVARTYPE;
    // Elements are copied in and out by the descriptor's element size and storage kind; an
    // array whose descriptor disagrees with its type would be read past its slots.
    const ULONG size = SafeArrayElementSize(type);
    if (size == 0 || size != SafeArrayGetElemsize(array)) return DISP_E_BADVARTYPE;
    constexpr USHORT kStorageKinds = FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH;
    const USHORT expectedKind = type == VT_BSTR      ? FADF_BSTR
                              : type == VT_VARIANT   ? FADF_VARIANT
                              : type == VT_UNKNOWN   ? FADF_UNKNOWN
                              : type == VT_DISPATCH  ? FADF_DISPATCH
                                                     : 0;
    if ((array->fFeatures & kStorageKinds) != expectedKind) return DISP_E_BADVARTYPE;
    *elementType = type;
    return S_OK;
}

HRESULT ReadElementOfType(SAFEARRAY* array, VARTYPE type, LONG index, Variant& element) noexcept {
    Variant result;
    HRESULT hr = S_OK;
    switch (type) {
    case VT_VARIANT: {
        VARIANT value;
        VariantInit(&value);
        hr = SafeArrayGetElement(array, &index, &value);
        if (FAILED(hr)) return hr;
        result.Attach(value);
        VARIANT view;
        if (FAILED(BorrowReferencedValue(&result, &view)) || (view.vt & VT_ARRAY) != 0) return DISP_E_BADVARTYPE;
        break;
    }
    case VT_BSTR: {
        BSTR text = nullptr;
        hr = SafeArrayGetElement(array, &index, &text);
        if (FAILED(hr)) return hr;
        result = Variant::FromBstr(text);
        break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* object = nullptr;
        hr = SafeArrayGetElement(array, &index, &object);
        if (FAILED(hr)) return hr;
        result.punkVal = object;
        result.vt = type;
        break;
    }
    case VT_DECIMAL: {
        DECIMAL number{};
        hr = SafeArrayGetElement(array, &index, &number);
        if (FAILED(hr)) return hr;
        result.decVal = number;
        result.vt = VT_DECIMAL;  // after the value: the DECIMAL's first word overlays the vt
        break;
    }
    default: {
        // Every other element type is at most 8 bytes (checked against the descriptor) and
        // sits at the start of the value union.
        LONGLONG bits = 0;
        hr = SafeArrayGetElement(array, &index, &bits);
        if (FAILED(hr)) return hr;
        result.llVal = bits;
        result.vt = type;
        break;
    }
    }
    element = std::move(result);
    return S_OK;
}

// Every element is stored as its own kind: numbers, dates and booleans by value, text as a
// fresh copy, interfaces with a new reference, DECIMALs whole. Nothing is turned into text
// first: text in an array of another element type would be read back as that type's bits.
HRESULT WriteElementOfType(SAFEARRAY* array, VARTYPE type, LONG index, const VARIANT& element) noexcept {
    if ((element.vt & VT_ARRAY) != 0) return DISP_E_BADVARTYPE;
    if (type == VT_VARIANT) {
        // A reference would point at storage the array does not own; store what it refers to.
        Variant value;
        const HRESULT hr = VariantCopyInd(&value, &element);
        if (FAILED(hr)) return hr;
        if ((value.vt & VT_ARRAY) != 0) return DISP_E_BADVARTYPE;
        return SafeArrayPutElement(array, &index, static_cast<VARIANT*>(&value));
    }
    if (element.vt != type) return DISP_E_TYPEMISMATCH;
    switch (type) {
    case VT_BSTR: return SafeArrayPutElement(array, &index, element.bstrVal);
    case VT_UNKNOWN:
    case VT_DISPATCH: return SafeArrayPutElement(array, &index, element.punkVal);
    case VT_DECIMAL: {
        DECIMAL number = element.decVal;
        return SafeArrayPutElement(array, &index, &number);
    }
    default: {
        LONGLONG bits = element.llVal;
        return SafeArrayPutElement(array, &index, &bits);
    }
    }
}

// The caller owns the new vector.
HRESULT NewVector(VARTYPE elementType, LONG lowerBound, ULONG count, SAFEARRAY** array) noexcept {
    if ((elementType & kTypeModifiers) != 0 || SafeArrayElementSize(elementType) == 0) return DISP_E_BADVARTYPE;
    *array = SafeArrayCreateVector(elementType, lowerBound, count);
    return *array == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT ReplaceWithArray(VARIANT* destination, VARTYPE type, SafeArrayHolder& array) noexcept {
    const HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) return hr;
    destination->vt = type;
    destination->parray = array.Detach();
    return S_OK;
}

HRESULT ScalarToArray(VARIANT* destination, const VARIANT& source, DWORD flags, VARTYPE type) noexcept {
    const VARTYPE elementType = type & ~VT_ARRAY;
    if ((elementType & kTypeModifiers) != 0) return DISP_E_BADVARTYPE;
    Variant element;
    HRESULT hr = ConvertElement(source, flags, elementType, element);
    if (FAILED(hr)) return hr;
    SAFEARRAY* created = nullptr;
    hr = NewVector(elementType, 0, 1, &created);
    if (FAILED(hr)) return hr;
    SafeArrayHolder array(created);
    hr = WriteElementOfType(array.Get(), elementType, 0, element);
    if (FAILED(hr)) return hr;
    return ReplaceWithArray(destination, type, array);
}

HRESULT ChangeArrayType(VARIANT* destination, const VARIANT* source, const VARIANT& view, DWORD flags,
                        VARTYPE type) noexcept {
    SAFEARRAY* array = view.parray;
    VARTYPE sourceElementType = view.vt & VT_TYPEMASK;
    LONG lowerBound = 0;
    ULONG count = 0;
    // A null array is an empty one: it has no element to read and converts to an empty array.
    if (array != nullptr) {
        HRESULT hr = CheckedVectorElementType(array, &sourceElementType);
        if (FAILED(hr)) return hr;
        if (sourceElementType != (view.vt & VT_TYPEMASK)) return DISP_E_BADVARTYPE;
        hr = SafeArrayGetLBound(array, 1, &lowerBound);
        if (FAILED(hr)) return hr;
        count = array->rgsabound[0].cElements;
    }

    if ((type & VT_ARRAY) == 0) {
        if (count == 0) return DISP_E_BADINDEX;
        Variant element;
        const HRESULT hr = ReadElementOfType(array, sourceElementType, lowerBound, element);
        if (FAILED(hr)) return hr;
        return ChangeScalarType(destination, element, flags, type);
    }

    if (destination == source && source->vt == type) return S_OK;
    const VARTYPE elementType = type & ~VT_ARRAY;
    SAFEARRAY* created = nullptr;
    HRESULT hr = NewVector(elementType, lowerBound, count, &created);
    if (FAILED(hr)) return hr;
    SafeArrayHolder converted(created);
    for (ULONG offset = 0; offset < count; ++offset) {
        // The source array exists with these bounds, so every index fits a LONG.
        const LONG index = static_cast<LONG>(static_cast<LONGLONG>(lowerBound) + offset);
        Variant element;
        hr = ReadElementOfType(array, sourceElementType, index, element);
        if (FAILED(hr)) return hr;
        Variant convertedElement;
        hr = ConvertElement(element, flags, elementType, convertedElement);
        if (FAILED(hr)) return hr;
        hr = WriteElementOfType(converted.Get(), elementType, index, convertedElement);
        if (FAILED(hr)) return hr;
    }
    // Built aside and put in place only now: a failure above leaves the destination (which
    // may be the source) untouched.
    return ReplaceWithArray(destination, type, converted);
}

HRESULT ConvertForTag(IConversionTag& tag, DWORD property, const VARIANT* source, VARIANT* destination,
                      bool towardsCanonical) noexcept {
    if (source == nullptr || destination == nullptr) return E_INVALIDARG;
    BOOL enabled = FALSE;
    ComPtr<IScalingConversion> conversion;
    HRESULT hr = tag.GetScaling(&enabled, conversion.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    bool scale = enabled && property == kValuePropertyId;
    if (scale && !towardsCanonical) {
        // A simulated value was never raw: the signal takes what the client wrote.
        BOOL fedByDataSource = FALSE;
        hr = tag.GetDataSourceFlag(&fedByDataSource);
        if (FAILED(hr)) return hr;
        scale = !fedByDataSource;
    }

    const auto targetType = [&](VARTYPE* type) {
        return towardsCanonical ? tag.GetCanonicalType(property, type) : tag.GetDeviceType(property, type);
    };
    VARTYPE type = VT_EMPTY;
    Variant result;
    if (scale) {
        if (!conversion) return E_FAIL;
        hr = towardsCanonical ? conversion->ConvertForward(source, &result) : conversion->ConvertReverse(source, &result);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = targetType(&type))) return hr;
    } else {
        const HRESULT typeHr = targetType(&type);
        // In place and already of the node's type (every scan of a plain item): nothing to copy.
        if (SUCCEEDED(typeHr) && source == destination && type != VT_EMPTY && type == source->vt) return S_OK;
        // The copy's failure comes first, as it did before the type was asked for.
        if (FAILED(hr = VariantCopyInd(&result, source))) return hr;
        if (FAILED(typeHr)) return typeHr;
    }
    if (type != VT_EMPTY && type != result.vt) {
        hr = ChangeValueType(&result, &result, 0, type);
        if (FAILED(hr)) return hr;
    }
    // The result owns its own copy, so clearing the destination is safe when it is the source.
    hr = VariantClear(destination);
    if (FAILED(hr)) return hr;
    return result.Detach(destination);
}

}  // namespace

HRESULT ChangeValueType(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE type) noexcept {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    VARIANT view;
    const HRESULT hr = BorrowReferencedValue(source, &view);
    if (FAILED(hr)) return hr;
    if ((view.vt & VT_ARRAY) != 0) return ChangeArrayType(destination, source, view, flags, type);
    if ((type & VT_ARRAY) != 0) return ScalarToArray(destination, view, flags, type);
    return ChangeScalarType(destination, view, flags, type);
}

HRESULT GetVectorElementType(SAFEARRAY* array, VARTYPE* elementType) noexcept {
    return CheckedVectorElementType(array, elementType);
}

HRESULT ReadArrayElement(SAFEARRAY* array, LONG index, Variant& element) noexcept {
    VARTYPE type = VT_EMPTY;
    const HRESULT hr = CheckedVectorElementType(array, &type);
    if (FAILED(hr)) return hr;
    return ReadElementOfType(array, type, index, element);
}

HRESULT WriteArrayElement(SAFEARRAY* array, LONG index, const VARIANT& element) noexcept {
    VARTYPE type = VT_EMPTY;
    const HRESULT hr = CheckedVectorElementType(array, &type);
    if (FAILED(hr)) return hr;
    return WriteElementOfType(array, type, index, element);
}

bool FileTimeToDate(ULONGLONG fileTime, DATE* date) noexcept {
    if (date == nullptr) return false;
    const FILETIME utc = UInt64ToFileTime(fileTime);
    FILETIME local{};
    if (!FileTimeToLocalFileTime(&utc, &local)) return false;
    SYSTEMTIME calendar{};
    if (!FileTimeToSystemTime(&local, &calendar)) return false;
    // Whole seconds: a timestamp property shows the time as the calendar has it.
    calendar.wMilliseconds = 0;
    DATE result = 0;
    // Refuses years after 9999 and any field outside the calendar.
    if (!SystemTimeToVariantTime(&calendar, &result)) return false;
    *date = result;
    return true;
}

HRESULT ConvertToCanonical(IConversionTag& tag, DWORD property, const VARIANT* source, VARIANT* destination) noexcept {
    return ConvertForTag(tag, property, source, destination, true);
}

HRESULT ConvertToDevice(IConversionTag& tag, DWORD property, const VARIANT* source, VARIANT* destination) noexcept {
    return ConvertForTag(tag, property, source, destination, false);
}

HRESULT ConvertToRequested(IConversionTag& tag, VARIANT* value, VARTYPE requested) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    if (requested == VT_EMPTY) return S_OK;
    DWORD flags = 0;
    HRESULT hr = tag.GetReadConversionFlags(&flags);
    if (FAILED(hr)) return hr;
    hr = ChangeValueType(value, value, flags, requested);
    if (FAILED(hr)) return hr;
    return value->vt == requested ? S_OK : E_FAIL;
}

HRESULT FinishValueRecord(IConversionTag& tag, DWORD recordProperty, ULONGLONG& timestamp, WORD& quality,
                          Variant& value) noexcept {
    if (!IsBadQuality(quality)) {
        const HRESULT hr = ConvertToCanonical(tag, recordProperty, &value, &value);
        if (FAILED(hr)) {
            value.Clear();
            return hr;
        }
    }
    if (timestamp == kNoFileTime) timestamp = GetSystemFileTime();
    const HRESULT hr = EmptyIfBad(quality, &value);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT AnswerItemProperty(DWORD property, ULONGLONG timestamp, WORD& quality, Variant& value) noexcept {
    if (property == kItemQualityPropertyId) {
        // The 16-bit word travels as VT_I2: its bits, not its number.
        value = Variant(static_cast<short>(static_cast<SHORT>(quality)));
        quality = kQualityGood;
    } else if (property == kItemTimestampPropertyId) {
        DATE date = 0;
        if (!FileTimeToDate(timestamp, &date)) {
            value.Clear();
            return E_FAIL;
        }
        value = Variant::FromDate(date);
        quality = kQualityGood;
    }
    return S_OK;
}

HRESULT FinishPropertyRead(IConversionTag& tag, DWORD property, ULONGLONG& timestamp, WORD& quality,
                           Variant& value) noexcept {
    const HRESULT hr = FinishValueRecord(tag, RecordPropertyOf(property), timestamp, quality, value);
    if (FAILED(hr)) return hr;
    return AnswerItemProperty(property, timestamp, quality, value);
}
