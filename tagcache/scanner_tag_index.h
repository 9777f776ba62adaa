// ScannerTagIndex: the scanner's tags by the identifier they were requested under, a multimap
// (a tag closed because its leaf left the tree stays, for its holders, beside the new tag of
// the same identifier). One pointer-sized slot per tag in an open-addressing table with linear
// probing (a tree node of key, view and reference would cost several times that for every
// subscribed item): the key is almost always the tag's own item identifier, read from the tag;
// the few requests spelt otherwise keep their spelling beside the table.
//
// Names compare as the address space compares them (NamesEqual); the hash folds letters the
// way the case-insensitive comparison does, so it serves either setting of the case switch.
// The tag's identifier must not change while it is in the index (the factory sets it before
// the tag is handed out). Not thread-safe: the scanner uses it under its lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addrspace/name_compare.h"
#include "platform/com/comptr.h"
#include "tagcache/opc_tag.h"

class ScannerTagIndex {
public:
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    // Adds the tag under `key` (may throw std::bad_alloc, leaving the index as it was). A tag
    // is in the index at most once.
    void Insert(std::u16string_view key, ComPtr<COPCTag> tag);
    // A tag under a name equal to `key` for which `accept(tag)` is true; null when none. (Of
    // the tags under one name at most one is live: the others were closed.)
    template <class Accept>
    COPCTag* FindUnder(std::u16string_view key, Accept accept) const;
    bool Contains(const COPCTag* tag) const noexcept;
    // Takes the tag out and hands over the index's reference (null when it was not there). A
    // table left mostly empty shrinks.
    ComPtr<COPCTag> Erase(const COPCTag* tag) noexcept;
    // Calls visit(tag) for every tag, in no particular order; visit must not change the index.
    template <class Visit>
    void ForEach(Visit visit) const;
    // Empties the index, moving its references to the end of `released` (which must have room
    // for them reserved, so that nothing here can fail).
    void Clear(std::vector<ComPtr<COPCTag>>& released) noexcept;

    static std::size_t HashOf(std::u16string_view name) noexcept;

private:
    std::u16string_view KeyOf(const COPCTag* tag) const noexcept;
    std::size_t HomeOf(std::u16string_view key) const noexcept { return HashOf(key) & (slots_.size() - 1); }
    std::size_t SlotOf(const COPCTag* tag) const noexcept;  // slots_.size() when absent
    void GrowFor(std::size_t count);
    // Moves every tag into a table of `size` slots (a power of two, room for them all); may
    // throw std::bad_alloc, leaving the index as it was.
    void Rehash(std::size_t size);

    static constexpr std::size_t kSmallestTable = 16;

    // A power of two in size (or empty), at most three quarters full; null slots are free.
    std::vector<ComPtr<COPCTag>> slots_;
    std::size_t count_ = 0;
    std::unordered_map<const COPCTag*, std::u16string> otherSpellings_;
};

template <class Accept>
COPCTag* ScannerTagIndex::FindUnder(std::u16string_view key, Accept accept) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = HomeOf(key); slots_[slot]; slot = (slot + 1) & mask) {
        COPCTag* tag = slots_[slot].Get();
        if (NamesEqual(KeyOf(tag), key) && accept(tag)) return tag;
    }
    return nullptr;
}

template <class Visit>
void ScannerTagIndex::ForEach(Visit visit) const {
    for (const ComPtr<COPCTag>& tag : slots_)
        if (tag) visit(tag.Get());
}
