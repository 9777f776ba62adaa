// The value record: one per property of a tag, and the fields that travel with every update.
#pragma once

#include "platform/automation/variant.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

// Times are FILETIME numbers (100 ns since 1601-01-01 UTC). Zero is the one value that means
// "no time": a record whose update time is zero was never written.
inline constexpr ULONGLONG kNoFileTime = 0;

struct CachedValue {
    // Ordered by size, so that the record (one per tag and property) carries no padding.
    ULONGLONG updateTime = kNoFileTime;  // when the record was written into the cache
    ULONGLONG timestamp = kNoFileTime;   // the value's own time (device time or time of the read)
    Variant value;                       // canonical type once stored by a read
    HRESULT error = S_OK;                // result of the read that produced the record
    WORD quality = 0;                    // OPC quality word (bad until written)

    bool WasUpdated() const noexcept { return updateTime != kNoFileTime; }

    // Stores all fields at once. A failed record never holds a value: with an error below zero
    // the value is left empty whatever was passed. A value that cannot be copied (out of
    // memory) leaves the record unchanged and returns the failure.
    HRESULT Store(ULONGLONG newUpdateTime, ULONGLONG newTimestamp, WORD newQuality, const VARIANT& newValue,
                  HRESULT newError) noexcept;
};

// Property identifiers that carry parts of an item's value. Inside a tag the value is
// property 0; the OPC item properties 2 (value), 3 (quality) and 4 (timestamp) are all read
// from that one record.
inline constexpr DWORD kValuePropertyId = 0;
inline constexpr DWORD kItemValuePropertyId = 2;
inline constexpr DWORD kItemQualityPropertyId = 3;
inline constexpr DWORD kItemTimestampPropertyId = 4;

// The property whose record holds `property`: 0 for 2, 3 and 4, the property itself otherwise.
constexpr DWORD RecordPropertyOf(DWORD property) noexcept {
    return (property == kItemValuePropertyId || property == kItemQualityPropertyId ||
            property == kItemTimestampPropertyId)
               ? kValuePropertyId
               : property;
}
