// The one conversion routine through which every change of a value's type goes, and its three
// uses by a tag: into the canonical type after a read, into the device type before a write,
// and into the type a client item asked for.
//
// A tag belongs to a higher layer; these functions reach it only through IConversionTag,
// which the tag implements and passes as itself.
#pragma once

#include <type_traits>

#include "addrspace/cached_value.h"
#include "addrspace/quality.h"
#include "platform/automation/safearray.h"
#include "platform/automation/variant.h"
#include "platform/com/unknown.h"
#include "platform/win32/winerror.h"

struct IScalingConversion;

// Conversion flags: the low 16 bits go to the platform's VariantChangeType unchanged.
inline constexpr DWORD kVariantChangeFlagsMask = 0xFFFF;
// A boolean converts as 0 / 1 instead of 0 / -1 (a scaled boolean must read 1.0, not -1.0).
inline constexpr DWORD kBoolAsOne = 0x10000;

// Converts `source` into `type` into `destination`; both may be the same VARIANT.
//  - A scalar to a scalar: the sign range check (an unsigned source above the signed target's
//    maximum, or a negative signed source into an unsigned target, is DISP_E_OVERFLOW, which
//    the platform does not see), then VariantChangeType.
//  - A scalar to VT_ARRAY|element: a one-element array with lower bound 0.
//  - A one-dimensional array to a scalar: its element at the lower bound (an empty array is
//    DISP_E_BADINDEX); to an array type: a new array with the same lower bound and count, every
//    element converted. Arrays of more dimensions, and array elements that are arrays
//    themselves, are DISP_E_BADVARTYPE, as is an element type no array can hold.
//  - Missing arguments are E_INVALIDARG.
// `destination` must hold a valid VARIANT; it is replaced only on success and is left as it
// was on failure.
HRESULT ChangeValueType(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE type) noexcept;

// One element of a one-dimensional array as a VARIANT of the array's element type (a VARIANT
// element as itself). DISP_E_BADVARTYPE when the element is an array, or when the array does
// not describe its elements consistently; the platform's errors otherwise (DISP_E_BADINDEX).
HRESULT ReadArrayElement(SAFEARRAY* array, LONG index, Variant& element) noexcept;
// Stores `element`, which must already be of the array's element type (any VARIANT for an
// array of VARIANTs), at `index`. DISP_E_BADVARTYPE for an element that is an array,
// DISP_E_TYPEMISMATCH for one of another type.
HRESULT WriteArrayElement(SAFEARRAY* array, LONG index, const VARIANT& element) noexcept;
// The element type of a one-dimensional array after checking that its descriptor agrees with
// it; DISP_E_BADVARTYPE for more than one dimension or an inconsistent descriptor.
HRESULT GetVectorElementType(SAFEARRAY* array, VARTYPE* elementType) noexcept;

// A UTC FILETIME as an OLE Automation date in local time, milliseconds dropped. False when
// the time cannot be made local or lies outside the calendar (after the year 9999).
bool FileTimeToDate(ULONGLONG fileTime, DATE* date) noexcept;

// What the value conversions need to know of a tag. The tag implements it; every operation
// answers for the tag's state at the time of the call, taken under the tag's own lock.
struct IConversionTag : IUnknown {
    static constexpr IID kIid = MakeGuid("D2DCDBB5-33B1-4E33-AE88-1C21D17F6807");
    using BaseInterface = IUnknown;

    // Whether the scaling conversion is switched on, and the conversion object (a new
    // reference the caller releases; null when the tag has none).
    virtual HRESULT GetScaling(BOOL* enabled, IScalingConversion** conversion) = 0;
    // Whether the value comes from a data source (a simulation signal) instead of the device.
    virtual HRESULT GetDataSourceFlag(BOOL* fedByDataSource) = 0;
    // The conversion flags of the read direction (0 unless a tag class sets them).
    virtual HRESULT GetReadConversionFlags(DWORD* flags) = 0;
    // The node's canonical and device types of a property; VT_EMPTY means "as it comes" (and
    // is what every property but the value reports).
    virtual HRESULT GetCanonicalType(DWORD property, VARTYPE* type) = 0;
    virtual HRESULT GetDeviceType(DWORD property, VARTYPE* type) = 0;

protected:
    ~IConversionTag() = default;
};

// After a read from the device or a data source: forward scaling of the value property when
// the tag's conversion is switched on (E_FAIL when it is on but the tag has no conversion),
// then the canonical type when the node names one. `source` and `destination` may be the
// same; `destination` is replaced only on success.
HRESULT ConvertToCanonical(IConversionTag& tag, DWORD property, const VARIANT* source, VARIANT* destination) noexcept;

// Before a write: reverse scaling of the value property when the conversion is on and the
// tag is not fed by a data source (simulated values are never scaled), then the device type
// when the node names one. Same rules for the arguments as above.
HRESULT ConvertToDevice(IConversionTag& tag, DWORD property, const VARIANT* source, VARIANT* destination) noexcept;

// Converts `value` in place into the type a client item asked for, with the tag's read flags.
// VT_EMPTY asks for nothing and succeeds at once; a conversion that succeeds without yielding
// `requested` is E_FAIL.
HRESULT ConvertToRequested(IConversionTag& tag, VARIANT* value, VARTYPE requested) noexcept;

// The last steps of reading a value record (after the device or the tag's sources answered
// with `timestamp`, `quality` and `value` for `recordProperty`):
//  - unless the quality is bad, the value is converted with ConvertToCanonical;
//  - a zero timestamp becomes the current time;
//  - a bad value is emptied unless it is a last known value.
// This is the record a tag's cache keeps. On failure `value` is emptied and the conversion's
// error returned; S_OK otherwise.
HRESULT FinishValueRecord(IConversionTag& tag, DWORD recordProperty, ULONGLONG& timestamp, WORD& quality,
                          Variant& value) noexcept;

// What an item property answers from its value record: property 3 the quality as VT_I2,
// property 4 the timestamp as a local VT_DATE, both with quality good; every other property
// the record as it is. On failure (a timestamp that is no calendar date: E_FAIL) `value` is
// emptied. Never feed the answer back into a cache: it is no longer the value record.
HRESULT AnswerItemProperty(DWORD property, ULONGLONG timestamp, WORD& quality, Variant& value) noexcept;

// FinishValueRecord for the record of RecordPropertyOf(property) (so that property 2 reads
// exactly what property 0 reads), then AnswerItemProperty.
HRESULT FinishPropertyRead(IConversionTag& tag, DWORD property, ULONGLONG& timestamp, WORD& quality,
                           Variant& value) noexcept;

// The read of one value record as the read operation does it, with the device step given as
// `readFromDevice(recordProperty, timestamp*, quality*, value*)`, which is called with
// RecordPropertyOf(property) and only when the property is readable (bit 0 of
// `accessRights`). Without read access: quality bad and OPC_E_BADRIGHTS. A device failure is
// returned with an empty value. `value` must hold a valid VARIANT; it receives the record's
// value (FinishValueRecord).
template <class ReadFromDevice>
    requires std::is_invocable_r_v<HRESULT, ReadFromDevice&, DWORD, ULONGLONG*, WORD*, VARIANT*>
HRESULT ReadValueRecord(IConversionTag& tag, DWORD property, DWORD accessRights, ReadFromDevice&& readFromDevice,
                        ULONGLONG* timestamp, WORD* quality, VARIANT* value) noexcept {
    constexpr DWORD kReadableBit = 0x1;
    if (timestamp == nullptr || quality == nullptr || value == nullptr) return E_INVALIDARG;
    if ((accessRights & kReadableBit) == 0) {
        *quality = kQualityBad;
        return OPC_E_BADRIGHTS;
    }
    const DWORD recordProperty = RecordPropertyOf(property);
    Variant result;
    HRESULT hr = readFromDevice(recordProperty, timestamp, quality, static_cast<VARIANT*>(&result));
    if (SUCCEEDED(hr)) hr = FinishValueRecord(tag, recordProperty, *timestamp, *quality, result);
    if (FAILED(hr)) result.Clear();
    const HRESULT clearHr = VariantClear(value);
    if (FAILED(clearHr)) return clearHr;
    result.Detach(value);
    return hr;
}

// The whole read of one property: ReadValueRecord, then AnswerItemProperty. `value` receives
// the property's answer (empty on failure).
template <class ReadFromDevice>
    requires std::is_invocable_r_v<HRESULT, ReadFromDevice&, DWORD, ULONGLONG*, WORD*, VARIANT*>
HRESULT ReadPropertyValue(IConversionTag& tag, DWORD property, DWORD accessRights, ReadFromDevice&& readFromDevice,
                          ULONGLONG* timestamp, WORD* quality, VARIANT* value) noexcept {
    HRESULT hr = ReadValueRecord(tag, property, accessRights, readFromDevice, timestamp, quality, value);
    if (FAILED(hr) || RecordPropertyOf(property) == property) return hr;
    Variant answer;
    answer.Attach(*value);
    hr = AnswerItemProperty(property, *timestamp, *quality, answer);
    answer.Detach(value);
    return hr;
}
