/*
 * Packs ascending addresses into blocks in one greedy pass, handing each to a sink once the next
 * address no longer fits; the vector overload runs the same pass with an appending sink.
 */
#include "driver/address_grouping.h"

#include <algorithm>
#include <new>

namespace plc {

HRESULT GroupAddresses(std::span<const DWORD> orderedAddresses, DWORD max, WORD gap, const BlockSink& sink) {
    if (!std::is_sorted(orderedAddresses.begin(), orderedAddresses.end())) return E_INVALIDARG;
    if (orderedAddresses.empty()) return S_OK;
    const DWORD blockMax = std::clamp<DWORD>(max, 1, 0xFFFF);

    DWORD start = orderedAddresses.front();
    DWORD last = start;
    for (const DWORD address : orderedAddresses.subspan(1)) {
        if (address == last) continue;
        // address > last here, so last + 1 cannot wrap and the hole is never negative.
        if (address - start < blockMax && address - (last + 1) <= gap) {
            last = address;
            continue;
        }
        // With max 10 and gap 2, addresses 100, 103, 107 close {100, 4} here: 103 leaves a hole of
        // 2, 107 one of 3.
        const HRESULT hr = sink(AddressBlock{start, static_cast<WORD>(last - start + 1)});
        if (FAILED(hr)) return hr;
        start = address;
        last = address;
    }
    // The loop emits a block only when a later address breaks it, so the last is still open.
    return sink(AddressBlock{start, static_cast<WORD>(last - start + 1)});
}

HRESULT GroupAddresses(std::span<const DWORD> orderedAddresses, DWORD max, WORD gap,
                       std::vector<AddressBlock>& blocks) {
    try {
        return GroupAddresses(orderedAddresses, max, gap, [&blocks](const AddressBlock& block) {
            blocks.push_back(block);
            return S_OK;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace plc
