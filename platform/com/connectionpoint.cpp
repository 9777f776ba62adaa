/*
 * Implements a container's two connection point lookups over a plain list of its points, skipping
 * null entries in both.
 */
#include "platform/com/connectionpoint.h"

HRESULT FindConnectionPointIn(std::span<IConnectionPoint* const> points, REFIID iid, IConnectionPoint** point) noexcept {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    for (IConnectionPoint* candidate : points) {
        IID candidateIid{};
        // A point that fails to name its interface is passed over rather than ending the search.
        if (candidate != nullptr && SUCCEEDED(candidate->GetConnectionInterface(&candidateIid)) && candidateIid == iid) {
            // This reference belongs to the caller; for a ConnectionPoint it is counted on the
            // container.
            candidate->AddRef();
            *point = candidate;
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

HRESULT EnumerateConnectionPoints(std::span<IConnectionPoint* const> points, IEnumConnectionPoints** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ConnectionPointEnumerator::Items items;
    try {
        for (IConnectionPoint* point : points)
            if (point != nullptr) items.emplace_back(point);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return ConnectionPointEnumerator::Create(std::move(items), out);
}
