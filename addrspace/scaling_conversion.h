// Scaling conversions: the raw number of a PLC register into an engineering value (forward)
// and back (reverse). One object per row of the configuration's conversion table, shared by
// every data item that names the row; the item's tag calls it from its value conversions.
//
//   type 1 (linear):      y = EL + (EH - EL) * (x - RL) / (RH - RL)
//   type 2 (square root): y = EL + (EH - EL) * sqrt((x - RL) / (RH - RL))
//   any other type:       y = x
//
// The forward result is clamped (mode 1: to the engineering range, mode 2: to the clamp
// limits, other modes: not at all); the reverse result never is. A square-root reverse of a value
// beyond the engineering low (below it, or above it in a reversed range) is refused with
// DISP_E_OVERFLOW: squaring would turn it into its mirror image. Results are always VT_R8;
// the tag converts them to the item's canonical or device type afterwards.
#pragma once

#include "platform/automation/variant.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/sync.h"

#include <string>

inline constexpr LONG kScalingNone = 0;
inline constexpr LONG kScalingLinear = 1;
inline constexpr LONG kScalingSquareRoot = 2;

inline constexpr LONG kClampNone = 0;
inline constexpr LONG kClampToEngineeringRange = 1;
inline constexpr LONG kClampToClampLimits = 2;

// The EU type that a data item with a scaling conversion reports (OPC "analog").
inline constexpr LONG kEngineeringUnitsAnalog = 1;

struct IScalingConversion : IUnknown {
    static constexpr IID kIid = MakeGuid("471885B7-B03B-40B4-953D-62F49A7BAB2C");
    using BaseInterface = IUnknown;

    // A name kept for whoever wants one; the server itself never reads it. GetName hands out
    // a task-allocator copy the caller frees.
    virtual HRESULT SetName(LPCOLESTR name) = 0;
    virtual HRESULT GetName(LPOLESTR* name) = 0;
    // Engineering value to raw value. A boolean source counts as -1.0 (the platform's true).
    virtual HRESULT ConvertReverse(const VARIANT* source, VARIANT* destination) = 0;
    // Raw value to engineering value, clamped. A boolean source counts as 1.0.
    virtual HRESULT ConvertForward(const VARIANT* source, VARIANT* destination) = 0;
    virtual HRESULT GetResultType(VARTYPE* type) = 0;
    virtual HRESULT SetClampMode(LONG mode) = 0;
    virtual HRESULT GetClampMode(LONG* mode) = 0;
    virtual HRESULT SetConversionType(LONG type) = 0;
    virtual HRESULT GetConversionType(LONG* type) = 0;

protected:
    ~IScalingConversion() = default;
};

struct IClampLimits : IUnknown {
    static constexpr IID kIid = MakeGuid("40291941-C7BF-4230-9147-6DC62E42108B");
    using BaseInterface = IUnknown;

    virtual HRESULT GetClampLimits(double* low, double* high) = 0;
    // E_INVALIDARG, limits unchanged, unless low < high.
    virtual HRESULT SetClampLimits(double low, double high) = 0;

protected:
    ~IClampLimits() = default;
};

struct IScalingRanges : IUnknown {
    static constexpr IID kIid = MakeGuid("1E07A119-C18B-45C3-B425-4E707F8D4F44");
    using BaseInterface = IUnknown;

    virtual HRESULT GetEngineeringRange(double* low, double* high) = 0;
    virtual HRESULT GetRawRange(double* low, double* high) = 0;
    // E_INVALIDARG, range unchanged, when the two ends are equal or not finite numbers. Either
    // end may be the larger: a reversed range scales in the reversed sense.
    virtual HRESULT SetEngineeringRange(double low, double high) = 0;
    virtual HRESULT SetRawRange(double low, double high) = 0;

protected:
    ~IScalingRanges() = default;
};

class ScalingConversion final
    : public ComObject<ScalingConversion, IScalingConversion, IClampLimits, IScalingRanges> {
public:
    static constexpr const char* kClassName = "ScalingConversion";

    // IScalingConversion
    HRESULT SetName(LPCOLESTR name) override;
    HRESULT GetName(LPOLESTR* name) override;
    HRESULT ConvertReverse(const VARIANT* source, VARIANT* destination) override;
    HRESULT ConvertForward(const VARIANT* source, VARIANT* destination) override;
    HRESULT GetResultType(VARTYPE* type) override;
    HRESULT SetClampMode(LONG mode) override;
    HRESULT GetClampMode(LONG* mode) override;
    HRESULT SetConversionType(LONG type) override;
    HRESULT GetConversionType(LONG* type) override;

    // IClampLimits
    HRESULT GetClampLimits(double* low, double* high) override;
    HRESULT SetClampLimits(double low, double high) override;

    // IScalingRanges
    HRESULT GetEngineeringRange(double* low, double* high) override;
    HRESULT GetRawRange(double* low, double* high) override;
    HRESULT SetEngineeringRange(double low, double high) override;
    HRESULT SetRawRange(double low, double high) override;

    // The parameters one conversion works with, taken together so that a reload that changes
    // them cannot give one value half old and half new parameters.
    struct Parameters {
        LONG conversionType = kScalingNone;
        LONG clampMode = kClampToEngineeringRange;
        double engineeringLow = 0.0;
        double engineeringHigh = 1.0;
        double rawLow = 0.0;
        double rawHigh = 10000.0;
        double clampLow = 0.0;
        double clampHigh = 1.0;
    };

private:
    Parameters Snapshot();

    CriticalSection lock_;  // guards parameters_ and name_
    Parameters parameters_;
    std::u16string name_;
};

// One row of the conversion table, as the configuration reader delivers it.
struct ScalingConversionRow {
    LONG conversionType = kScalingNone;  // column 4
    double engineeringLow = 0.0;         // column 5
    double engineeringHigh = 1.0;        // column 6
    double rawLow = 0.0;                 // column 7
    double rawHigh = 10000.0;            // column 8
    LONG clampMode = kClampToEngineeringRange;  // column 9
    double clampLow = 0.0;               // column 10
    double clampHigh = 1.0;              // column 11
};

// Applies a row to a new conversion or, on a reload, to the one of the same identifier: the
// type and clamp mode always; the two ranges only for types 1 and 2 and the clamp limits only
// for clamp mode 2 (otherwise they keep what they had). The first refusing setter ends it
// with E_INVALIDARG, which fails the row.
HRESULT ApplyScalingConversionRow(ScalingConversion& conversion, const ScalingConversionRow& row) noexcept;
HRESULT CreateScalingConversion(const ScalingConversionRow& row, ComPtr<ScalingConversion>& conversion) noexcept;

// The EU information of a data item with a scaling conversion: VT_ARRAY|VT_R8 with lower
// bound 0 holding the engineering low and high.
HRESULT GetEngineeringUnitsInfo(IScalingRanges& ranges, VARIANT* info) noexcept;
