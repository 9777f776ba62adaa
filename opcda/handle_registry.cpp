/*
 * Hands out unique nonzero 32-bit values by searching bitmap pages from the value after the last
 * one issued. Issue finds a clear bit through FirstFreeFromLocked, sets it and moves last_
 * forward; Erase clears the bit and drops a page that becomes empty. A page's used must equal its
 * number of set bits, and size_ their total over the pages, so they change together under lock_.
 */
#include "opcda/handle_registry.h"
#include "runtime/out_of_memory.h"

#include <bit>
#include <new>

DWORD HandleRegistry::FirstFreeFromLocked(DWORD candidate) const noexcept {
    const DWORD pageStart = candidate & ~(kPageSpan - 1);
    const auto found = pages_.find(candidate >> kPageShift);
    if (found == pages_.end()) return candidate;
    const Page& page = found->second;
    if (page.used < kPageSpan) {
        unsigned offset = candidate - pageStart;
        for (unsigned word = offset / 64; word < kWordsPerPage; ++word) {
            std::uint64_t free = ~page.words[word];
            // Bits below the candidate count as taken in its own word. For 514 the page starts at
            // 512 and the offset is 2, so bits 0 and 1 are masked; with 514 in use and 515 free,
            // the result is 515.
            if (word == offset / 64) free &= ~std::uint64_t{0} << (offset % 64);
            if (free != 0) return pageStart + word * 64 + static_cast<unsigned>(std::countr_zero(free));
        }
    }
    return pageStart + kPageSpan;  // wraps to 0 after the last page, which the caller skips
}

HRESULT HandleRegistry::Issue(DWORD* handle) {
    if (handle == nullptr) return E_POINTER;
    *handle = 0;
    CriticalSectionLock guard(lock_);
    // The set cannot hold 2^32 - 1 values in practice; the bound only guarantees the loop ends.
    if (size_ >= 0xFFFFFFFEu) return E_FAIL;
    DWORD candidate = last_ + 1;
    for (;;) {
        // Reached when last_ was 0xFFFFFFFF or the last page had no room; the search goes on from
        // 1.
        if (candidate == 0) candidate = 1;
        const DWORD free = FirstFreeFromLocked(candidate);
        // A value past the page (the page's rest in use) means: go on at the next page.
        if ((free >> kPageShift) == (candidate >> kPageShift) && free != 0) {
            candidate = free;
            break;
        }
        candidate = free;
    }
    try {
        // Only this insertion can throw, and it precedes every change to the counts and last_.
        Page& page = pages_[candidate >> kPageShift];
        page.words[(candidate % kPageSpan) / 64] |= std::uint64_t{1} << (candidate % 64);
        ++page.used;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    ++size_;
    last_ = candidate;
    *handle = candidate;
    return S_OK;
}

bool HandleRegistry::Erase(DWORD handle) {
    CriticalSectionLock guard(lock_);
    const auto found = pages_.find(handle >> kPageShift);
    if (found == pages_.end()) return false;
    Page& page = found->second;
    std::uint64_t& word = page.words[(handle % kPageSpan) / 64];
    const std::uint64_t bit = std::uint64_t{1} << (handle % 64);
    if ((word & bit) == 0) return false;
    word &= ~bit;
    --size_;
    // Erasing the page ends the life of page and word, so this comes last.
    if (--page.used == 0) pages_.erase(found);
    return true;
}

bool HandleRegistry::Contains(DWORD handle) const {
    CriticalSectionLock guard(lock_);
    const auto found = pages_.find(handle >> kPageShift);
    if (found == pages_.end()) return false;
    return (found->second.words[(handle % kPageSpan) / 64] >> (handle % 64) & 1) != 0;
}

std::size_t HandleRegistry::Size() const {
    CriticalSectionLock guard(lock_);
    return size_;
}

void HandleRegistry::SetLastIssued(DWORD last) {
    CriticalSectionLock guard(lock_);
    last_ = last;
}

HandleRegistry& HandleRegistry::ItemHandles() {
    static HandleRegistry registry;
    return registry;
}

HandleRegistry& HandleRegistry::LiveGroups() {
    static HandleRegistry registry;
    return registry;
}
