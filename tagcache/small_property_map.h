// SmallPropertyMap: the per-property tables of a tag (value records, subscriber entries),
// which almost always hold one entry, property 0. A vector of pairs ordered by property, with
// the few map operations the tag uses: one allocation of one element instead of a tree node,
// and a lookup that is one comparison in the common case. Iteration runs in property order, as
// a std::map's would; an insertion invalidates iterators, as a vector's does.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/win32/wintypes.h"

template <typename T>
class SmallPropertyMap {
public:
    using value_type = std::pair<DWORD, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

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
        return {entries_.emplace(position, property, T{}), true};
    }
    T& operator[](DWORD property) { return try_emplace(property).first->second; }

    iterator erase(iterator position) { return entries_.erase(position); }
    void clear() noexcept { entries_.clear(); }

private:
    std::vector<value_type> entries_;
};
