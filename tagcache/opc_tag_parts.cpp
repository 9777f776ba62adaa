// COPCTag's out-of-line parts: the extras block of the rarely used sources and settings, the
// data identifier of its own, and the node path array.
#include <memory>
#include <utility>

#include "tagcache/opc_tag.h"

// Keeps optional tag data in a block allocated on first write and published through an atomic
// pointer. Readers without a block get shared defaults, so reading never allocates. The data
// identifier falls back from an explicit empty text, held as a flag, to the block's own text, then
// to the item ID.
const COPCTag::Extras COPCTag::kNoExtras{};

const COPCTag::Extras& COPCTag::ExtrasOrDefaults() const noexcept {
    const Extras* extras = extras_.load(std::memory_order_acquire);
    return extras != nullptr ? *extras : kNoExtras;
}

COPCTag::Extras& COPCTag::MakeExtras() {
    Extras* existing = extras_.load(std::memory_order_acquire);
    if (existing != nullptr) return *existing;
    auto fresh = std::make_unique<Extras>();
    // If another thread publishes first, the exchange loads its pointer into `existing`, and
    // `fresh` frees the losing block.
    if (extras_.compare_exchange_strong(existing, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh.release();
    return *existing;
}

// The view is borrowed: it holds only until the identifier it points at changes.
std::u16string_view COPCTag::DataIdLocked() const noexcept {
    if (dataIdIsEmptyText_) return {};
    if (const Extras* extras = extras_.load(std::memory_order_acquire); extras != nullptr && extras->itemDataId)
        return *extras->itemDataId;
    return itemId_;
}

bool COPCTag::HasOwnDataIdLocked() const noexcept {
    const Extras* extras = extras_.load(std::memory_order_acquire);
    return dataIdIsEmptyText_ || (extras != nullptr && extras->itemDataId);
}

void COPCTag::SetOwnDataIdLocked(std::u16string_view text) {
    if (text.empty()) {
        ClearOwnDataIdLocked();
        dataIdIsEmptyText_ = true;
        return;
    }
    // Both allocations precede any change, so a throw leaves the previous identifier in force.
    auto own = std::make_unique<const std::u16string>(text);
    MakeExtras().itemDataId = std::move(own);
    dataIdIsEmptyText_ = false;
}

void COPCTag::ClearOwnDataIdLocked() noexcept {
    dataIdIsEmptyText_ = false;
    if (Extras* extras = extras_.load(std::memory_order_acquire)) extras->itemDataId.reset();
}

// Takes ownership of `path`, which must come from std::allocator with exactly `length` constructed
// elements, since a later call destroys and deallocates by that count.
void COPCTag::ReplaceNodePath(ComPtr<COPCMemoryNode>* path, DWORD length) noexcept {
    ComPtr<COPCMemoryNode>* const old = std::exchange(nodePath_, path);
    const DWORD oldLength = std::exchange(nodePathLength_, length);
    if (old == nullptr) return;
    std::destroy_n(old, oldLength);
    std::allocator<ComPtr<COPCMemoryNode>>().deallocate(old, oldLength);
}
