// How the client prints what the server returns: values, timestamps and one line per item
// result, either for a person (tab-separated fields) or as one JSON object per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/variant.h"
#include "platform/win32/wintypes.h"

namespace client {

// One item's outcome as every command reports it. A write has no quality or timestamp; an
// item that failed before it had a value has none either.
struct ItemResult {
    std::string item;  // UTF-8, as the user typed it
    Variant value;
    std::optional<WORD> quality;
    ULONGLONG timestamp = 0;  // FILETIME units; 0 means none
    HRESULT error = S_OK;
};

// "2026-12-16T09:58:01.123Z"; empty for the zero time or a time that has no calendar form.
std::string FormatTimestamp(ULONGLONG fileTime);

// A JSON string literal of UTF-8 text, with control characters escaped; ill-formed UTF-8
// never reaches the output as such (it is replaced on the way in by the UTF-16 conversion).
std::string JsonString(std::string_view utf8);

// The value as JSON: numbers, true/false, strings, arrays as JSON arrays, null for empty,
// NaN and infinities (which JSON cannot hold). A DATE is its ISO 8601 text, a VT_ERROR the
// code as an unsigned number, a currency its decimal amount.
std::string FormatValueJson(const VARIANT& value);

// The value as a person reads it: as FormatValueJson, but reals rounded to the digits of their
// type (7 for VT_R4, 15 for VT_R8).
std::string FormatValueText(const VARIANT& value);

// The result as the person-readable line: identifier, value (as JSON: strings in quotes, but
// reals rounded to the digits of their type: 7 for VT_R4, 15 for VT_R8),
// type, quality ("0xC0 good"), timestamp and error, separated by tabs. Absent fields are "-".
std::string FormatResultText(const ItemResult& result);

// The result as one JSON object with the keys item, value, type, quality (number), timestamp
// and error (the HRESULT as an unsigned number); absent quality and timestamp are null.
std::string FormatResultJson(const ItemResult& result);

}  // namespace client
