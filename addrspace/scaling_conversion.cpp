/*
 * Converts a scalar or a one-dimensional array of numbers by a set of range parameters, in either
 * direction, and holds those parameters for its callers. A conversion copies the parameters under
 * the lock, then Scale works on the copy without it, taking each number through ScaleScalar to the
 * forward or reverse formula. Setters check ranges and limits before storing them, so the formulas
 * divide without testing for zero. The destination is touched last, through ReplaceValue, so a
 * failed calculation leaves it as it was. Free functions at the end fill an object from a table
 * row and report its engineering range.
 */
#include "addrspace/scaling_conversion.h"

#include <cmath>

#include "addrspace/value_conversion.h"
#include "platform/automation/safearray.h"
#include "platform/com/taskalloc.h"

namespace {

using Parameters = ScalingConversion::Parameters;

// `first` when y is below it, else `second` when y is above that, else y. A NaN passes as it
// is: it is below and above nothing.
double Clamp(double y, double first, double second) noexcept {
    if (y < first) return first;
    if (y > second) return second;
    return y;
}

// With engineering 0 to 100 and raw 0 to 10000, x = 2500 gives fraction 0.25: linear reads 25,
// square root reads 50. Clamping applies to the unscaled types too: with the default parameters
// (no scaling, clamp to 0 to 1) a raw 5 reads 1.
double ScaleForward(const Parameters& p, double x) noexcept {
    double y = x;
    // Worked out for every type, though only two use it; SetRawRange and the defaults keep the
    // divisor from being zero.
    const double fraction = (x - p.rawLow) / (p.rawHigh - p.rawLow);
    if (p.conversionType == kScalingLinear)
        y = p.engineeringLow + (p.engineeringHigh - p.engineeringLow) * fraction;
    else if (p.conversionType == kScalingSquareRoot)
        y = p.engineeringLow + (p.engineeringHigh - p.engineeringLow) * std::sqrt(fraction);

    if (p.clampMode == kClampToEngineeringRange) {
        // A reversed range (100 at raw low, 0 at raw high) is legitimate; its bounds are still
        // the smaller and the larger end.
        return Clamp(y, std::fmin(p.engineeringLow, p.engineeringHigh), std::fmax(p.engineeringLow, p.engineeringHigh));
    }
    // The limits go in without sorting because SetClampLimits takes them only with low below high.
    if (p.clampMode == kClampToClampLimits) return Clamp(y, p.clampLow, p.clampHigh);
    return y;
}

// The inverse of ScaleForward without its clamp: with engineering 0 to 100 and raw 0 to 10000, a
// linear 25 gives 2500 and a linear 150 gives 15000. For the square root, 50 gives r = 0.5 and
// 10000 * 0.25 = 2500. In a reversed range (100 to 0) a value of 105 gives r = -0.05, so the sign
// test holds for both directions.
HRESULT ScaleReverse(const Parameters& p, double x, double& raw) noexcept {
    const double r = (x - p.engineeringLow) / (p.engineeringHigh - p.engineeringLow);
    if (p.conversionType == kScalingLinear) {
        raw = p.rawLow + (p.rawHigh - p.rawLow) * r;
        return S_OK;
    }
    if (p.conversionType == kScalingSquareRoot) {
        // Squaring loses the sign: a value on the far side of the engineering low would reach
        // the PLC as its mirror image inside the range (-5 written as +5). No raw value reads
        // back as it, so it is refused as out of range rather than written wrong.
        if (r < 0) return DISP_E_OVERFLOW;
        raw = p.rawLow + (p.rawHigh - p.rawLow) * r * r;
        return S_OK;
    }
    raw = x;
    return S_OK;
}

// Whatever the source type, the number is first converted to VT_R8, and a failure there is
// returned with `result` unset.
HRESULT ScaleScalar(const Parameters& p, const VARIANT& source, bool forward, double& result) noexcept {
    Variant number;
    const HRESULT hr = ChangeValueType(&number, &source, forward ? kBoolAsOne : 0, VT_R8);
    if (FAILED(hr)) return hr;
    if (!forward) return ScaleReverse(p, number.dblVal, result);
    result = ScaleForward(p, number.dblVal);
    return S_OK;
}

// Hands `value` over to `destination`: the plain struct copy moves ownership of an array, so the
// caller must not clear `value` afterwards. If the old content can't be cleared, `value` is freed
// here instead, so the caller has nothing to release in either case. `destination` must hold a
// valid VARIANT on entry.
HRESULT ReplaceValue(VARIANT* destination, VARIANT& value) noexcept {
    const HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        VariantClear(&value);
        return hr;
    }
    *destination = value;
    return S_OK;
}

HRESULT Scale(const Parameters& p, const VARIANT* source, VARIANT* destination, bool forward) noexcept {
    if (source == nullptr || destination == nullptr) return E_INVALIDARG;
    // A plain VARIANT, not the owning Variant: the content still belongs to `source` and must not
    // be cleared here. It is not to be used after ReplaceValue, which may have freed it when
    // source and destination are the same.
    VARIANT view;
    HRESULT hr = BorrowReferencedValue(source, &view);
    if (FAILED(hr)) return hr;

    if ((view.vt & VT_ARRAY) == 0) {
        double y = 0;
        hr = ScaleScalar(p, view, forward, y);
        if (FAILED(hr)) return hr;
        VARIANT result;
        VariantInit(&result);
        result.vt = VT_R8;
        result.dblVal = y;
        return ReplaceValue(destination, result);
    }

    // Only vectors: a second dimension would be read past with one index.
    SAFEARRAY* array = view.parray;
    LONG lowerBound = 0;
    ULONG count = 0;
    // A null array counts as empty: the count stays 0, the loop never touches `array`, and the
    // result is an empty VT_R8 vector.
    if (array != nullptr) {
        VARTYPE elementType = VT_EMPTY;
        // Called for its check of the array; the element type itself is not needed, as ScaleScalar
        // converts each element.
        hr = GetVectorElementType(array, &elementType);
        if (FAILED(hr)) return hr;
        hr = SafeArrayGetLBound(array, 1, &lowerBound);
        if (FAILED(hr)) return hr;
        count = array->rgsabound[0].cElements;
    }
    // Keeps the source's lower bound, so an element has the same index before and after scaling.
    SafeArrayHolder scaled(SafeArrayCreateVector(VT_R8, lowerBound, count));
    if (!scaled) return DISP_E_BADVARTYPE;
    for (ULONG offset = 0; offset < count; ++offset) {
        // Added in 64 bits because a negative LONG bound mixed with a ULONG offset would wrap to a
        // large unsigned number; bound -5 and offset 2 give -3.
        LONG index = static_cast<LONG>(static_cast<LONGLONG>(lowerBound) + offset);
        Variant element;
        hr = ReadArrayElement(array, index, element);
        if (FAILED(hr)) return hr;
        double y = 0;
        hr = ScaleScalar(p, element, forward, y);
        if (FAILED(hr)) return hr;
        hr = SafeArrayPutElement(scaled.Get(), &index, &y);
        if (FAILED(hr)) return hr;
    }
    // Built aside: the source (which may be the destination) is replaced only once every
    // element scaled.
    VARIANT result;
    VariantInit(&result);
    result.vt = VT_ARRAY | VT_R8;
    // Detached so that the holder doesn't free the array that `result` now carries.
    result.parray = scaled.Detach();
    return ReplaceValue(destination, result);
}

// The finite tests are needed besides the comparison: a NaN differs from everything, itself
// included, and would pass `low != high`.
bool IsUsableRange(double low, double high) noexcept {
    return std::isfinite(low) && std::isfinite(high) && low != high;
}

// Both pointers are checked before either is written, so a failure leaves no half-filled pair.
// Callers hold the lock, which makes the two ends belong together.
HRESULT GetPair(double first, double second, double* low, double* high) noexcept {
    if (low == nullptr || high == nullptr) return E_POINTER;
    *low = first;
    *high = second;
    return S_OK;
}

}  // namespace

ScalingConversion::Parameters ScalingConversion::Snapshot() {
    CriticalSectionLock guard(lock_);
    return parameters_;
}

HRESULT ScalingConversion::SetName(LPCOLESTR name) {
    try {
        CriticalSectionLock guard(lock_);
        // The new string is built before it is assigned, so running out of memory leaves the old
        // name in place. A null name clears it.
        name_ = name == nullptr ? std::u16string() : std::u16string(name);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ScalingConversion::GetName(LPOLESTR* name) {
    if (name == nullptr) return E_POINTER;
    // Held while copying, since SetName may replace the buffer that `name_.data()` points to.
    CriticalSectionLock guard(lock_);
    *name = CoTaskMemDuplicateString(name_.data(), name_.size());
    return *name == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT ScalingConversion::ConvertReverse(const VARIANT* source, VARIANT* destination) {
    return Scale(Snapshot(), source, destination, false);
}

HRESULT ScalingConversion::ConvertForward(const VARIANT* source, VARIANT* destination) {
    return Scale(Snapshot(), source, destination, true);
}

HRESULT ScalingConversion::GetResultType(VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    *type = VT_R8;
    return S_OK;
}

// Any number is stored; ScaleForward clamps for modes 1 and 2 and lets the value through for the
// rest.
HRESULT ScalingConversion::SetClampMode(LONG mode) {
    CriticalSectionLock guard(lock_);
    parameters_.clampMode = mode;
    return S_OK;
}

HRESULT ScalingConversion::GetClampMode(LONG* mode) {
    if (mode == nullptr) return E_POINTER;
    CriticalSectionLock guard(lock_);
    *mode = parameters_.clampMode;
    return S_OK;
}

// Any number is stored; both directions pass the value through unscaled for types other than 1 and
// 2.
HRESULT ScalingConversion::SetConversionType(LONG type) {
    CriticalSectionLock guard(lock_);
    parameters_.conversionType = type;
    return S_OK;
}

HRESULT ScalingConversion::GetConversionType(LONG* type) {
    if (type == nullptr) return E_POINTER;
    CriticalSectionLock guard(lock_);
    *type = parameters_.conversionType;
    return S_OK;
}

HRESULT ScalingConversion::GetClampLimits(double* low, double* high) {
    CriticalSectionLock guard(lock_);
    return GetPair(parameters_.clampLow, parameters_.clampHigh, low, high);
}

HRESULT ScalingConversion::SetClampLimits(double low, double high) {
    // Written as a negation so that a NaN is refused, which `low >= high` would let in. Infinite
    // ends are accepted, unlike in the ranges: minus infinity to 10 limits only the top.
    if (!(low < high)) return E_INVALIDARG;
    CriticalSectionLock guard(lock_);
    parameters_.clampLow = low;
    parameters_.clampHigh = high;
    return S_OK;
}

HRESULT ScalingConversion::GetEngineeringRange(double* low, double* high) {
    CriticalSectionLock guard(lock_);
    return GetPair(parameters_.engineeringLow, parameters_.engineeringHigh, low, high);
}

HRESULT ScalingConversion::GetRawRange(double* low, double* high) {
    CriticalSectionLock guard(lock_);
    return GetPair(parameters_.rawLow, parameters_.rawHigh, low, high);
}

HRESULT ScalingConversion::SetEngineeringRange(double low, double high) {
    if (!IsUsableRange(low, high)) return E_INVALIDARG;
    CriticalSectionLock guard(lock_);
    parameters_.engineeringLow = low;
    parameters_.engineeringHigh = high;
    return S_OK;
}

HRESULT ScalingConversion::SetRawRange(double low, double high) {
    if (!IsUsableRange(low, high)) return E_INVALIDARG;
    CriticalSectionLock guard(lock_);
    parameters_.rawLow = low;
    parameters_.rawHigh = high;
    return S_OK;
}

HRESULT ApplyScalingConversionRow(ScalingConversion& conversion, const ScalingConversionRow& row) noexcept {
    conversion.SetConversionType(row.conversionType);
    conversion.SetClampMode(row.clampMode);
    // Ranges of other types are not examined, so a type 0 row with equal ends is accepted. Clamp
    // mode 1 then works with the engineering range the object already has, 0 to 1 on a new one.
    if (row.conversionType == kScalingLinear || row.conversionType == kScalingSquareRoot) {
        if (FAILED(conversion.SetEngineeringRange(row.engineeringLow, row.engineeringHigh))) return E_INVALIDARG;
        if (FAILED(conversion.SetRawRange(row.rawLow, row.rawHigh))) return E_INVALIDARG;
    }
    if (row.clampMode == kClampToClampLimits) {
        if (FAILED(conversion.SetClampLimits(row.clampLow, row.clampHigh))) return E_INVALIDARG;
    }
    return S_OK;
}

// `conversion` is assigned only after the row has been applied; on failure it keeps what it had
// and the new object is released with `created`.
HRESULT CreateScalingConversion(const ScalingConversionRow& row, ComPtr<ScalingConversion>& conversion) noexcept {
    ComPtr<ScalingConversion> created;
    HRESULT hr = MakeComObject(created);
    if (FAILED(hr)) return hr;
    hr = ApplyScalingConversionRow(*created, row);
    if (FAILED(hr)) return hr;
    conversion = std::move(created);
    return S_OK;
}

// `info` must hold a valid VARIANT, since its old content is cleared, and it is replaced only when
// the array is complete. A range of 0 to 100 gives the elements 0.0 and 100.0; a reversed range is
// reported in its reversed order.
HRESULT GetEngineeringUnitsInfo(IScalingRanges& ranges, VARIANT* info) noexcept {
    if (info == nullptr) return E_POINTER;
    double range[2] = {0.0, 0.0};
    HRESULT hr = ranges.GetEngineeringRange(&range[0], &range[1]);
    if (FAILED(hr)) return hr;
    SafeArrayHolder array(SafeArrayCreateVector(VT_R8, 0, 2));
    if (!array) return E_OUTOFMEMORY;
    for (LONG index = 0; index < 2; ++index) {
        hr = SafeArrayPutElement(array.Get(), &index, &range[index]);
        if (FAILED(hr)) return hr;
    }
    VARIANT result;
    VariantInit(&result);
    result.vt = VT_ARRAY | VT_R8;
    result.parray = array.Detach();
    return ReplaceValue(info, result);
}
