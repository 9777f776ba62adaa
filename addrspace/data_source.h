// A data source produces a tag's value instead of the device (a simulation signal, or the
// memory that stands in for a simulated item without a signal). The tag asks it first and
// goes on with its own rules when the source does not serve the property.
#pragma once

#include "platform/automation/variant.h"
#include "platform/com/unknown.h"
#include "platform/win32/winerror.h"

// The source's answer for a property it does not serve: the tag's own rules continue.
inline constexpr HRESULT kDataSourceNotServed = MakeHResult(0xC0040401);

struct IDataSource : IUnknown {
    static constexpr IID kIid = MakeGuid("5BF0A79D-DBC4-4695-85D7-862DAB10FB08");
    using BaseInterface = IUnknown;

    // Property 0: the current value with its timestamp (FILETIME number, UTC) and quality.
    // `value` must hold a valid VARIANT and is replaced. Any other property:
    // kDataSourceNotServed, outputs untouched.
    virtual HRESULT ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) = 0;
    // Property 0: hands a written value (already in the item's device type) to the source.
    // Any other property: kDataSourceNotServed.
    virtual HRESULT WriteSource(DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) = 0;

protected:
    ~IDataSource() = default;
};
