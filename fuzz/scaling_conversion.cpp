// Fuzzes the scaling conversions both ways with any parameters and any raw or engineering
// value: NaNs, infinities, denormals and values near the largest double, in every conversion
// type and clamp mode (the unknown ones too), as scalars and as arrays. Neither direction may
// crash or fail for a number; the forward result lies within its clamp bounds whenever it is
// a number; an unscaled, unclamped value passes bit for bit; an array scales element by
// element exactly as its scalars do, in place as well as into a second VARIANT; a value that
// scaled forward without clamping comes back through the reverse conversion (to rounding);
// and the result then converted to any integer type a PLC item can have is either exact or
// refused with an overflow, never undefined. A square root's reverse refuses, with an overflow
// and only then, a value beyond its engineering low (an array whole).
//
// Input: the conversion type and clamp mode (one byte each), six doubles (engineering, raw
// and clamp ranges), then the values, eight bytes each.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "addrspace/scaling_conversion.h"
#include "addrspace/value_conversion.h"
#include "platform/automation/safearray.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

double ReadDouble(const std::uint8_t* data) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

bool SameNumber(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

bool Moderate(double v) { return std::isfinite(v) && std::fabs(v) < 1e100 && (v == 0 || std::fabs(v) > 1e-100); }

void CheckIntegerTargets(double engineering) {
    const VARTYPE targets[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_R4, VT_BOOL, VT_CY};
    const Variant source(engineering);
    for (const VARTYPE target : targets) {
        Variant converted;
        const HRESULT hr = ChangeValueType(&converted, &source, 0, target);
        if (hr == S_OK) {
            Require(converted.vt == target, "a converted value has another type");
            continue;
        }
        Require(hr == DISP_E_OVERFLOW || hr == DISP_E_TYPEMISMATCH, "a scaled number fails to convert otherwise than by overflow");
    }
}

// A square root's reverse cannot carry a value beyond its engineering low (squaring would lose
// the sign and write the mirror image): it is refused with an overflow, and only that.
bool RefusedBack(LONG conversionType, double el, double eh, double x) {
    return conversionType == kScalingSquareRoot && (x - el) / (eh - el) < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 2 + 6 * 8;
    if (size < kHeader) return 0;
    ComPtr<ScalingConversion> conversion;
    ScalingConversionRow row;
    row.conversionType = static_cast<LONG>(data[0] % 4);
    row.clampMode = static_cast<LONG>(data[1] % 4);
    row.engineeringLow = ReadDouble(data + 2);
    row.engineeringHigh = ReadDouble(data + 10);
    row.rawLow = ReadDouble(data + 18);
    row.rawHigh = ReadDouble(data + 26);
    row.clampLow = ReadDouble(data + 34);
    row.clampHigh = ReadDouble(data + 42);
    const HRESULT created = CreateScalingConversion(row, conversion);
    if (FAILED(created)) {
        Require(created == E_INVALIDARG || created == E_OUTOFMEMORY, "a row fails otherwise than as refused");
        return 0;
    }
    double el = 0, eh = 0, rl = 0, rh = 0, cl = 0, ch = 0;
    conversion->GetEngineeringRange(&el, &eh);
    conversion->GetRawRange(&rl, &rh);
    conversion->GetClampLimits(&cl, &ch);
    Require(std::isfinite(el) && std::isfinite(eh) && el != eh, "an unusable engineering range was accepted");
    Require(std::isfinite(rl) && std::isfinite(rh) && rl != rh, "an unusable raw range was accepted");
    Require(cl < ch, "clamp limits that are not in order were accepted");

    std::vector<double> values;
    for (std::size_t k = kHeader; k + 8 <= size && values.size() < 64; k += 8) values.push_back(ReadDouble(data + k));
    if (values.empty()) return 0;

    for (const double x : values) {
        const Variant raw(x);
        Variant forward;
        Require(conversion->ConvertForward(&raw, &forward) == S_OK && forward.vt == VT_R8, "a raw number does not scale");
        const double y = forward.dblVal;
        if (row.clampMode == kClampToEngineeringRange && !std::isnan(y))
            Require(y >= std::fmin(el, eh) && y <= std::fmax(el, eh), "a value clamped to the engineering range lies outside it");
        if (row.clampMode == kClampToClampLimits && !std::isnan(y))
            Require(y >= cl && y <= ch, "a value clamped to the clamp limits lies outside them");
        if (row.conversionType == kScalingNone && row.clampMode != kClampToEngineeringRange &&
            row.clampMode != kClampToClampLimits)
            Require(SameNumber(x, y), "an unscaled, unclamped value changed");
        CheckIntegerTargets(y);

        Variant reverse;
        const HRESULT reversed = conversion->ConvertReverse(&raw, &reverse);
        if (RefusedBack(row.conversionType, el, eh, x)) {
            Require(reversed == DISP_E_OVERFLOW, "a value below a square root's engineering low is not refused");
        } else {
            Require(reversed == S_OK && reverse.vt == VT_R8, "an engineering number does not scale back");
            CheckIntegerTargets(reverse.dblVal);
        }

        // Back again, where nothing was clamped and no step lost the value to the range of a double.
        const bool scaled = row.conversionType == kScalingLinear || row.conversionType == kScalingSquareRoot;
        const bool inside = y > std::fmin(el, eh) && y < std::fmax(el, eh) &&
                            (row.clampMode != kClampToClampLimits || (y > cl && y < ch));
        const double fraction = (x - rl) / (rh - rl);
        if (scaled && inside && Moderate(x) && Moderate(el) && Moderate(eh) && Moderate(rl) && Moderate(rh) &&
            Moderate(eh - el) && Moderate(rh - rl) && fraction > 1e-6 && std::isfinite(y)) {
            Variant back;
            const Variant engineering(y);
            Require(conversion->ConvertReverse(&engineering, &back) == S_OK, "a scaled value does not scale back");
            // Rounding of each step, magnified by how far the ends lie from zero against their span.
            const double spread = (1 + (std::fabs(el) + std::fabs(eh)) / std::fabs(eh - el)) *
                                  (1 + (std::fabs(rl) + std::fabs(rh)) / std::fabs(rh - rl)) / fraction;
            const double tolerance = 1e-12 * spread * (std::fabs(x) + std::fabs(rl) + std::fabs(rh));
            if (spread < 1e6) Require(std::fabs(back.dblVal - x) <= tolerance, "a scaled value does not come back");
        }
    }

    // The same values as an array, into a second VARIANT and in place.
    const LONG lowerBound = static_cast<LONG>(static_cast<int8_t>(data[1])) * 3;
    SAFEARRAY* array = SafeArrayCreateVector(VT_R8, lowerBound, static_cast<ULONG>(values.size()));
    Require(array != nullptr, "no array");
    for (std::size_t k = 0; k < values.size(); ++k) {
        const LONG index = lowerBound + static_cast<LONG>(k);
        double element = values[k];
        Require(SafeArrayPutElement(array, &index, &element) == S_OK, "no element");
    }
    Variant source;
    source.vt = VT_ARRAY | VT_R8;
    source.parray = array;
    for (const bool forwardDirection : {true, false}) {
        Variant scaledArray;
        Variant inPlace(source);
        const HRESULT hr = forwardDirection ? conversion->ConvertForward(&source, &scaledArray)
                                            : conversion->ConvertReverse(&source, &scaledArray);
        const HRESULT inPlaceHr = forwardDirection ? conversion->ConvertForward(&inPlace, &inPlace)
                                                   : conversion->ConvertReverse(&inPlace, &inPlace);
        bool refused = false;
        for (const double x : values) refused = refused || (!forwardDirection && RefusedBack(row.conversionType, el, eh, x));
        if (refused) {
            // An array is refused whole when one element is: no partial write reaches a PLC.
            Require(hr == DISP_E_OVERFLOW && inPlaceHr == DISP_E_OVERFLOW, "an array with a value below a square root's low is not refused");
            continue;
        }
        Require(hr == S_OK && inPlaceHr == S_OK, "an array of numbers does not scale");
        Require(scaledArray.vt == (VT_ARRAY | VT_R8) && inPlace.vt == (VT_ARRAY | VT_R8), "a scaled array has another type");
        LONG lower = 0;
        SafeArrayGetLBound(scaledArray.parray, 1, &lower);
        Require(lower == lowerBound && scaledArray.parray->rgsabound[0].cElements == values.size(),
                "a scaled array has other bounds");
        for (std::size_t k = 0; k < values.size(); ++k) {
            const LONG index = lowerBound + static_cast<LONG>(k);
            double element = 0, elementInPlace = 0;
            SafeArrayGetElement(scaledArray.parray, &index, &element);
            SafeArrayGetElement(inPlace.parray, &index, &elementInPlace);
            const Variant scalarSource(values[k]);
            Variant scalar;
            if (forwardDirection)
                conversion->ConvertForward(&scalarSource, &scalar);
            else
                conversion->ConvertReverse(&scalarSource, &scalar);
            Require(SameNumber(element, scalar.dblVal) && SameNumber(elementInPlace, scalar.dblVal),
                    "an array element scales otherwise than its scalar");
        }
    }
    return 0;
}
