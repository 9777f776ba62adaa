// SmallPropertyMap: the per-property tables of a tag (value records, subscriber entries) and of
// an operation's tag table, which almost always hold one entry, property 0. The entries are
// kept ordered by property in an InlineVector, so the usual single entry lives inside its owner
// with no allocation of its own, and a lookup is one comparison in the common case. Iteration
// runs in property order, as a std::map's would; an insertion or erasure, and a move of the map
// itself, invalidate iterators and references to entries.
#pragma once

#include <algorithm>
#include <utility>

#include "platform/win32/wintypes.h"
#include "tagcache/inline_vector.h"

template <typename T>
class SmallPropertyMap {
public:
    using value_type = std::pair<DWORD, T>;
    using iterator = typename InlineVector<value_type>::iterator;
    using const_iterator = typename InlineVector<value_type>::const_iterator;

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    iterator find(DWORD property) noexcept {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == property) return it;
        return entries_.end();
    }
    const_iterator find(DWORD property) const noexcept { return const_cast<SmallPropertyMap*>(this)->find(property); }
    bool contains(DWORD property) const noexcept { return find(property) != end(); }

    // The entry of the property, made with a default value when there was none (may throw
    // std::bad_alloc, leaving the map as it was).
    std::pair<iterator, bool> try_emplace(DWORD property) {
        if (const auto found = find(property); found != end()) return {found, false};
        const auto position = std::lower_bound(entries_.begin(), entries_.end(), property,
                                               [](const value_type& entry, DWORD key) { return entry.first < key; });
        return {entries_.insert(position, value_type(property, T{})), true};
    }
    T& operator[](DWORD property) { return try_emplace(property).first->second; }

    iterator erase(iterator position) noexcept { return entries_.erase(position); }
    void clear() noexcept { entries_.clear(); }

private:
    InlineVector<value_type> entries_;
};
