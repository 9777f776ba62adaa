/*
 * Checks what a client gives to SetFilter, turns it into an EventFilter that owns its data, and
 * later decides for an event whether it gets through. MakeEventFilter tests scalars, pointers and
 * counts before it reads an array entry, and fills a local filter that replaces the caller's at
 * the very end, so a refused call leaves the caller's filter unchanged. In Passes an event must
 * meet each criterion, but inside one list a single match is enough.
 */
#include "opcae/event_filter.h"

#include <algorithm>

#include "addrspace/name_filter.h"
#include "opc/opcae.h"
#include "opcae/event_categories.h"
#include "platform/win32/winerror.h"

namespace {

bool AnyMatches(std::u16string_view name, const std::vector<std::u16string>& patterns) {
    for (const std::u16string& pattern : patterns)
        if (MatchNameFilter(name, pattern)) return true;
    return false;
}

// On a refusal `out` keeps the entries before the null one; the caller then drops the whole
// half-built filter.
HRESULT CopyStrings(DWORD count, const LPWSTR* strings, std::vector<std::u16string>& out) {
    out.clear();
    out.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        // A null entry is refused: it names nothing, and an empty string would match nothing
        // but an empty name, so the client surely meant something else.
        if (strings[i] == nullptr) return E_INVALIDARG;
        out.emplace_back(strings[i]);
    }
    return S_OK;
}

}  // namespace

bool EventFilter::Passes(const EventRecord& record) const {
    // Types are bits: a filter of 5 (1 and 4) lets type 4 through and stops type 2, since 5 & 2 is
    // 0.
    if ((record.eventType & eventTypes) == 0) return false;
    if (!categories.empty() && std::find(categories.begin(), categories.end(), record.category) == categories.end())
        return false;
    if (record.severity < lowSeverity || record.severity > highSeverity) return false;
    if (!areas.empty()) {
        bool found = false;
        for (const std::u16string& area : record.areas)
            if (AnyMatches(area, areas)) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    if (!sources.empty() && !AnyMatches(record.source, sources)) return false;
    return true;
}

HRESULT MakeEventFilter(DWORD eventType, DWORD categoryCount, const DWORD* categories, DWORD lowSeverity,
                        DWORD highSeverity, DWORD areaCount, const LPWSTR* areas, DWORD sourceCount,
                        const LPWSTR* sources, EventFilter& filter) {
    if (eventType == 0 || (eventType & ~OPC_ALL_EVENTS) != 0) return E_INVALIDARG;
    if ((categoryCount != 0 && categories == nullptr) || (areaCount != 0 && areas == nullptr) ||
        (sourceCount != 0 && sources == nullptr))
        return E_INVALIDARG;
    if (lowSeverity == 0 || highSeverity > 1000 || highSeverity < lowSeverity) return E_INVALIDARG;
    // Tested before the loops below touch an entry, because the counts come straight from the
    // client.
    if (categoryCount > kMostFilterCategories || areaCount > kMostFilterStrings || sourceCount > kMostFilterStrings)
        return E_INVALIDARG;
    for (DWORD i = 0; i < categoryCount; ++i)
        if (FindEventCategory(categories[i]) == nullptr) return E_INVALIDARG;
    try {
        EventFilter made;
        made.eventTypes = eventType;
        // With a count of 0 the pointer may be null; null plus 0 is still a valid empty range.
        made.categories.assign(categories, categories + categoryCount);
        made.lowSeverity = lowSeverity;
        made.highSeverity = highSeverity;
        HRESULT hr = CopyStrings(areaCount, areas, made.areas);
        if (SUCCEEDED(hr)) hr = CopyStrings(sourceCount, sources, made.sources);
        if (FAILED(hr)) return hr;
        filter = std::move(made);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
