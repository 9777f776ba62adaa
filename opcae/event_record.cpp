/*
 * Compares attribute values to tell a change, lays a batch of records out as the structures of one
 * OnEvent call, and splits area texts into areas. The layout copies numbers and times but only
 * borrows the strings and attribute arrays, so its one allocation is the array of structures.
 */
#include "opcae/event_record.h"

#include <cstring>

#include "platform/automation/bstr.h"

// The constructor below hands returned.data() out as a VARIANT array; a data member added to
// Variant would misplace each element after the first.
static_assert(sizeof(Variant) == sizeof(VARIANT), "a vector of Variant is laid out as an array of VARIANT");

namespace {

// The sink receives LPWSTR (not const) by the interface's published shape; it must not write.
LPWSTR Text(std::u16string& text) noexcept { return text.data(); }

}  // namespace

bool SameValue(const VARIANT& left, const VARIANT& right) noexcept {
    if (left.vt != right.vt) return false;
    switch (left.vt) {
        case VT_EMPTY:
        case VT_NULL: return true;
        case VT_BOOL: return left.boolVal == right.boolVal;
        // Signed and unsigned share a case: the types are equal already, so equal bits mean equal
        // values.
        case VT_I1:
        case VT_UI1: return left.bVal == right.bVal;
        case VT_I2:
        case VT_UI2: return left.uiVal == right.uiVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR: return left.ulVal == right.ulVal;
        // Bits are compared, not numbers: a NaN that stays the same counts as unchanged, which ==
        // would deny, while 0.0 and -0.0 count as different.
        case VT_R4: return std::memcmp(&left.fltVal, &right.fltVal, sizeof(float)) == 0;
        case VT_R8:
        case VT_DATE: return std::memcmp(&left.dblVal, &right.dblVal, sizeof(double)) == 0;
        case VT_I8:
        case VT_UI8:
        case VT_CY: return left.ullVal == right.ullVal;
        case VT_BSTR: return BstrView(left.bstrVal) == BstrView(right.bstrVal);
        default: return false;
    }
}

EventStructArray::EventStructArray(std::vector<EventRecord>& records) {
    structs_.reserve(records.size());
    for (EventRecord& record : records) {
        ONEVENTSTRUCT event{};
        event.wChangeMask = record.changeMask;
        event.wNewState = record.newState;
        event.szSource = Text(record.source);
        event.ftTime = UInt64ToFileTime(record.time);
        event.szMessage = Text(record.message);
        event.dwEventType = record.eventType;
        event.dwEventCategory = record.category;
        event.dwSeverity = record.severity;
        event.szConditionName = Text(record.conditionName);
        event.szSubconditionName = Text(record.subConditionName);
        event.wQuality = record.quality;
        event.bAckRequired = record.ackRequired ? TRUE : FALSE;
        event.ftActiveTime = UInt64ToFileTime(record.activeTime);
        event.dwCookie = record.cookie;
        event.dwNumEventAttrs = static_cast<DWORD>(record.returned.size());
        event.pEventAttributes = record.returned.empty() ? nullptr : static_cast<VARIANT*>(record.returned.data());
        event.szActorID = Text(record.actorId);
        structs_.push_back(event);
    }
}

std::vector<std::u16string> SplitAreaText(std::u16string_view areaText) {
    std::vector<std::u16string> areas;
    // "A", line feed, "B" gives two areas; a line feed at the very end adds none, but two in a row
    // give an empty area between them.
    while (!areaText.empty()) {
        const std::size_t end = areaText.find(u'\n');
        areas.emplace_back(areaText.substr(0, end));
        // Without this exit npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::u16string_view::npos) break;
        areaText.remove_prefix(end + 1);
    }
    return areas;
}
