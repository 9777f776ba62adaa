/*
 * Keeps handles and item references at equal indexes in two vectors, so every change must treat
 * both alike. Add appends and notes a break in the order, which Settle repairs; lookups go through
 * IndexOf, whose binary search needs ascending handles. Remove only empties the reference, and
 * SweepHoles later compacts both vectors without changing the order.
 */
#include "opcda/item_table.h"

#include <algorithm>
#include <new>
#include <numeric>

void ItemTable::Reserve(std::size_t more) {
    const std::size_t wanted = handles_.size() + more;
    if (wanted <= handles_.capacity() && wanted <= items_.capacity()) return;
    try {
        handles_.reserve(wanted);
        items_.reserve(wanted);
    } catch (const std::bad_alloc&) {
        // Only room ahead: Add grows as it goes and reports its own failure.
    }
}

void ItemTable::Add(OPCHANDLE handle, ComPtr<COPCItem> item) {
    handles_.push_back(handle);
    try {
        items_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        // The handle is already in, so it must go again or the vectors would differ in length.
        handles_.pop_back();
        throw;
    }
    // Equality counts too: a reissued handle may follow its own hole, and the search could then
    // stop at the hole.
    if (handles_.size() > 1 && handles_[handles_.size() - 2] >= handle) sorted_ = false;
}

void ItemTable::Settle() noexcept {
    if (sorted_) return;
    // A hole may carry the value of a handle issued again since: out first, so that every
    // handle left is unique.
    SweepHoles();
    const std::size_t count = handles_.size();
    try {
        // All three vectors are allocated before any reference moves, so the fallback below still
        // finds the table intact. Handles 7, 9, 3 give the order 2, 0, 1 and end as 3, 7, 9.
        std::vector<std::size_t> order(count);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return handles_[a] < handles_[b]; });
        std::vector<OPCHANDLE> handles(count);
        std::vector<ComPtr<COPCItem>> items(count);
        for (std::size_t k = 0; k < count; ++k) {
            handles[k] = handles_[order[k]];
            items[k] = std::move(items_[order[k]]);
        }
        handles_.swap(handles);
        items_.swap(items);
    } catch (const std::bad_alloc&) {
        // Without room for the permutation: an insertion sort in place, slow but sure.
        for (std::size_t k = 1; k < count; ++k)
            for (std::size_t j = k; j > 0 && handles_[j - 1] > handles_[j]; --j) {
                std::swap(handles_[j - 1], handles_[j]);
                std::swap(items_[j - 1], items_[j]);
            }
    }
    sorted_ = true;
}

std::size_t ItemTable::IndexOf(OPCHANDLE handle) const noexcept {
    const auto it = std::lower_bound(handles_.begin(), handles_.end(), handle);
    if (it == handles_.end() || *it != handle) return handles_.size();
    const std::size_t index = static_cast<std::size_t>(it - handles_.begin());
    // A hole still matches by handle but counts as absent.
    return items_[index] ? index : handles_.size();
}

COPCItem* ItemTable::Find(OPCHANDLE handle) const noexcept {
    const std::size_t index = IndexOf(handle);
    // The pointer carries no reference of its own; a caller that keeps it past the lock must take
    // one.
    return index < handles_.size() ? items_[index].Get() : nullptr;
}

ComPtr<COPCItem> ItemTable::Remove(OPCHANDLE handle) noexcept {
    const std::size_t index = IndexOf(handle);
    if (index == handles_.size()) return nullptr;
    ComPtr<COPCItem> removed = std::move(items_[index]);
    ++holes_;
    // With 200 entries the 101st hole triggers the sweep; with 10, only the tenth does. The sweep
    // shifts indexes, so the item is moved out first.
    if (holes_ == handles_.size() || (holes_ > 64 && holes_ > handles_.size() / 2)) SweepHoles();
    return removed;
}

void ItemTable::SweepHoles() noexcept {
    if (holes_ == 0) return;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < handles_.size(); ++k) {
        if (!items_[k]) continue;
        // Skips moving an entry onto itself while no hole has been passed.
        if (k != kept) {
            handles_[kept] = handles_[k];
            items_[kept] = std::move(items_[k]);
        }
        ++kept;
    }
    handles_.resize(kept);
    items_.resize(kept);
    holes_ = 0;
    // A group that shrank much gives the room back.
    if (handles_.capacity() > 2 * kept + 64) {
        try {
            handles_.shrink_to_fit();
            items_.shrink_to_fit();
        } catch (const std::bad_alloc&) {
        }
    }
}

std::vector<ComPtr<COPCItem>> ItemTable::TakeAll() noexcept {
    std::vector<ComPtr<COPCItem>> items;
    // Swapping needs no memory, which lets this run during a teardown without failing.
    items.swap(items_);
    std::erase_if(items, [](const ComPtr<COPCItem>& item) { return !item; });
    handles_.clear();
    handles_.shrink_to_fit();
    holes_ = 0;
    sorted_ = true;
    return items;
}

std::vector<ComPtr<COPCItem>> ItemTable::Items() const {
    std::vector<ComPtr<COPCItem>> items;
    // Size leaves out the holes, so this one allocation covers every push_back below.
    items.reserve(Size());
    ForEach([&](OPCHANDLE, const ComPtr<COPCItem>& item) { items.push_back(item); });
    return items;
}
