// EventRecord: one event as the server keeps it between its producer and the sinks: owned
// strings and values, no task-allocator memory. A subscription completes a copy with the
// attributes it selected for the event's category; delivery lays a batch of records out as
// the ONEVENTSTRUCT array of one OnEvent call, pointing into the records (the sink only reads
// them for the duration of the call, as the AE interface says).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "opc/opcae.h"
#include "platform/automation/variant.h"

struct EventRecord {
    WORD changeMask = 0;
    WORD newState = 0;
    std::u16string source;
    ULONGLONG time = 0;
    std::u16string message;
    DWORD eventType = 0;
    DWORD category = 0;
    DWORD severity = 0;
    std::u16string conditionName;
    std::u16string subConditionName;
    WORD quality = 0;
    bool ackRequired = false;
    ULONGLONG activeTime = 0;
    DWORD cookie = 0;
    std::u16string actorId;
    // The areas of the event's source (the branch identifiers above it, nearest first); empty
    // for events without areas. Used by the filter only.
    std::vector<std::u16string> areas;
    // Every attribute the producer gave, by identifier.
    std::map<DWORD, Variant> attributes;
    // The attributes the subscription selected, in its order (what the sink receives).
    std::vector<Variant> returned;
};

// Compares two values for "unchanged": the same type and the same contents. Types this
// server never stores as attributes (arrays, objects) compare unequal, so setting them always
// counts as a change.
bool SameValue(const VARIANT& left, const VARIANT& right) noexcept;

// The ONEVENTSTRUCT array of one OnEvent call over `records`, which must outlive it and stay
// unchanged while it is used.
class EventStructArray {
public:
    explicit EventStructArray(std::vector<EventRecord>& records);
    ONEVENTSTRUCT* Data() noexcept { return structs_.empty() ? nullptr : structs_.data(); }
    DWORD Count() const noexcept { return static_cast<DWORD>(structs_.size()); }

private:
    std::vector<ONEVENTSTRUCT> structs_;
};

// Splits an area text (branch identifiers separated by line feeds) into its areas.
std::vector<std::u16string> SplitAreaText(std::u16string_view areaText);
