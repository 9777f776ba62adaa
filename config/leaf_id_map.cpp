/*
 * Keeps data items by identifier in one of two forms, and loading_ says which one holds them.
 * BeginLoad turns the sorted arrays into the hash map and EndLoad turns it back, while Find and
 * InsertOrAssign branch on the flag. In array form, the identifier and the leaf at the same index
 * belong together, so both arrays must change in step.
 */
#include "config/leaf_id_map.h"

#include <algorithm>
#include <new>

void LeafIdMap::BeginLoad() {
    // Without this return, a repeated call would swap in a map built from empty arrays and lose
    // the items. It also covers an earlier EndLoad that ran out of memory.
    if (loading_) return;
    std::unordered_map<LONG, ComPtr<DataItemLeaf>> hashed;
    hashed.reserve(identifiers_.size());
    for (std::size_t k = 0; k < identifiers_.size(); ++k) hashed.emplace(identifiers_[k], leaves_[k]);
    hashed_.swap(hashed);
    identifiers_ = {};
    leaves_ = {};
    loading_ = true;
}

void LeafIdMap::EndLoad() noexcept {
    if (!loading_) return;
    try {
        std::vector<LONG> identifiers;
        std::vector<ComPtr<DataItemLeaf>> leaves;
        identifiers.reserve(hashed_.size());
        leaves.reserve(hashed_.size());
        for (const auto& entry : hashed_) identifiers.push_back(entry.first);
        std::sort(identifiers.begin(), identifiers.end());
        // Both arrays were reserved above, so nothing allocates once leaves start moving out of
        // the map; a failure here would leave it with emptied entries.
        for (LONG identifier : identifiers) leaves.push_back(std::move(hashed_.find(identifier)->second));
        identifiers_.swap(identifiers);
        leaves_.swap(leaves);
    } catch (const std::bad_alloc&) {
        return;  // stays hashed; Find works on it
    }
    hashed_ = {};
    loading_ = false;
}

ComPtr<DataItemLeaf>* LeafIdMap::Find(LONG identifier) noexcept {
    return const_cast<ComPtr<DataItemLeaf>*>(static_cast<const LeafIdMap*>(this)->Find(identifier));
}

const ComPtr<DataItemLeaf>* LeafIdMap::Find(LONG identifier) const noexcept {
    if (loading_) {
        const auto found = hashed_.find(identifier);
        return found == hashed_.end() ? nullptr : &found->second;
    }
    const auto it = std::lower_bound(identifiers_.begin(), identifiers_.end(), identifier);
    if (it == identifiers_.end() || *it != identifier) return nullptr;
    return &leaves_[static_cast<std::size_t>(it - identifiers_.begin())];
}

void LeafIdMap::InsertOrAssign(LONG identifier, ComPtr<DataItemLeaf> leaf) {
    // Outside a load (never by the build) the arrays take it in order.
    if (!loading_) {
        const auto it = std::lower_bound(identifiers_.begin(), identifiers_.end(), identifier);
        const std::size_t index = static_cast<std::size_t>(it - identifiers_.begin());
        if (it != identifiers_.end() && *it == identifier) {
            leaves_[index] = std::move(leaf);
            return;
        }
        // Reserving first means that a failed allocation cannot leave identifiers_ one entry
        // longer than leaves_.
        leaves_.reserve(leaves_.size() + 1);
        identifiers_.insert(it, identifier);
        leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(index), std::move(leaf));
        return;
    }
    hashed_.insert_or_assign(identifier, std::move(leaf));
}
