// The filter of an event subscription and the rules of SetFilter.
//
// Areas and sources are compared with the OPC wildcard rules (`*`, `?`, `#` a digit, `[list]`,
// `[!list]`), the matcher of the address space's browse filter, under the server's name
// comparison rule (NamesCaseSensitive). A filter string without wildcards thus names one area or
// one source exactly. An event passes the area list when at least one of its areas matches one
// of the strings (an event without areas never passes a non-empty area list), and the source
// list when its source matches one of the strings.
#pragma once

#include <string>
#include <vector>

#include "opcae/event_record.h"
#include "platform/win32/wintypes.h"

// Counts above these are refused with E_INVALIDARG: no client has a use for more, and reading
// an array of billions of entries that a client claims would only crash the server.
inline constexpr DWORD kMostFilterCategories = 1000;
inline constexpr DWORD kMostFilterStrings = 10000;

struct EventFilter {
    DWORD eventTypes = 7;
    std::vector<DWORD> categories;  // empty: every category
    DWORD lowSeverity = 0;
    DWORD highSeverity = 1000;
    std::vector<std::u16string> areas;    // empty: no restriction
    std::vector<std::u16string> sources;  // empty: no restriction

    bool Passes(const EventRecord& record) const;
};

// Checks SetFilter's arguments (everything but the refresh rule) and builds the filter.
// E_INVALIDARG for an event type of 0 or with other bits than 1, 2 and 4, a count without its
// array, a low severity of 0, a high severity above 1000 or below the low one, a category that
// is none of the nine, or a count above the bounds; E_OUTOFMEMORY.
HRESULT MakeEventFilter(DWORD eventType, DWORD categoryCount, const DWORD* categories, DWORD lowSeverity,
                        DWORD highSeverity, DWORD areaCount, const LPWSTR* areas, DWORD sourceCount,
                        const LPWSTR* sources, EventFilter& filter);
