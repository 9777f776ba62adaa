#include "tagcache/scanner_tag_index.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "addrspace/name_compare.h"

std::size_t ScannerTagIndex::HashOf(std::u16string_view name) noexcept {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char16_t c : name) {
        hash ^= FoldNameCharacter(c);
        hash *= 1099511628211ull;
    }
    // The table takes the low bits: fold the well-mixed high ones into them.
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

std::u16string_view ScannerTagIndex::KeyOf(const COPCTag* tag) const noexcept {
    if (!otherSpellings_.empty()) {
        const auto other = otherSpellings_.find(tag);
        if (other != otherSpellings_.end()) return other->second;
    }
    return tag->ItemIdText();
}

std::size_t ScannerTagIndex::SlotOf(const COPCTag* tag) const noexcept {
    if (tag == nullptr || slots_.empty()) return slots_.size();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = HomeOf(KeyOf(tag)); slots_[slot]; slot = (slot + 1) & mask)
        if (slots_[slot].Get() == tag) return slot;
    return slots_.size();
}

bool ScannerTagIndex::Contains(const COPCTag* tag) const noexcept { return SlotOf(tag) != slots_.size(); }

void ScannerTagIndex::GrowFor(std::size_t count) {
    if (4 * count <= 3 * slots_.size()) return;
    std::size_t size = slots_.empty() ? kSmallestTable : 2 * slots_.size();
    while (4 * count > 3 * size) size *= 2;
    Rehash(size);
}

void ScannerTagIndex::Rehash(std::size_t size) {
    std::vector<ComPtr<COPCTag>> table(size);
    const std::size_t mask = size - 1;
    // Moving the references cannot fail.
    for (ComPtr<COPCTag>& tag : slots_) {
        if (!tag) continue;
        std::size_t slot = HashOf(KeyOf(tag.Get())) & mask;
        while (table[slot]) slot = (slot + 1) & mask;
        table[slot] = std::move(tag);
    }
    slots_.swap(table);
}

void ScannerTagIndex::Insert(std::u16string_view key, ComPtr<COPCTag> tag) {
    if (!tag) return;
    GrowFor(count_ + 1);
    const bool spelledOtherwise = key != std::u16string_view(tag->ItemIdText());
    if (spelledOtherwise) otherSpellings_.emplace(tag.Get(), std::u16string(key));
    // Nothing below can fail.
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = HomeOf(key);
    while (slots_[slot]) slot = (slot + 1) & mask;
    slots_[slot] = std::move(tag);
    ++count_;
}

ComPtr<COPCTag> ScannerTagIndex::Erase(const COPCTag* tag) noexcept {
    std::size_t hole = SlotOf(tag);
    if (hole == slots_.size()) return {};
    ComPtr<COPCTag> taken = std::move(slots_[hole]);
    otherSpellings_.erase(tag);
    --count_;
    // Backward shift: every later tag of the cluster that the hole now separates from its home
    // moves into the hole, so that lookups, which stop at the first free slot, still find it.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = (hole + 1) & mask; slots_[slot]; slot = (slot + 1) & mask) {
        const std::size_t home = HomeOf(KeyOf(slots_[slot].Get()));
        // The tag stays when its home lies cyclically in (hole, slot].
        const bool staysPut = hole <= slot ? (hole < home && home <= slot) : (hole < home || home <= slot);
        if (staysPut) continue;
        slots_[hole] = std::move(slots_[slot]);
        hole = slot;
    }
    // A table left an eighth full (many items removed at once) gives its memory back; should
    // the smaller table not be had, the large one simply stays.
    if (slots_.size() > kSmallestTable && 8 * count_ < slots_.size()) {
        try {
            Rehash(std::max(slots_.size() / 4, kSmallestTable));
        } catch (const std::bad_alloc&) {
        }
    }
    return taken;
}

void ScannerTagIndex::Clear(std::vector<ComPtr<COPCTag>>& released) noexcept {
    for (ComPtr<COPCTag>& tag : slots_)
        if (tag) released.push_back(std::move(tag));
    std::vector<ComPtr<COPCTag>>().swap(slots_);
    otherSpellings_.clear();
    count_ = 0;
}
