/*
 * Wraps calloc, realloc and free and keeps a process-wide count of live blocks. The string copies
 * use the same allocation, so they are counted too and are released with CoTaskMemFree.
 */
#include "platform/com/taskalloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<LONG> outstanding{0};
}

void* CoTaskMemAlloc(std::size_t bytes) noexcept {
    // Zero-filled, so that a partly filled result array never hands garbage pointers to a
    // cleanup path. A request of 0 bytes still gives a valid block, as the platform does.
    void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
    if (block != nullptr) outstanding.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* CoTaskMemRealloc(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return CoTaskMemAlloc(bytes);
    if (bytes == 0) {
        CoTaskMemFree(block);
        return nullptr;
    }
    // The count stays as it is: a successful resize replaces one block by one, and a failed resize
    // returns null with the old block still owned by the caller.
    return std::realloc(block, bytes);
}

void CoTaskMemFree(void* block) noexcept {
    if (block == nullptr) return;
    outstanding.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

LONG CoTaskMemOutstanding() noexcept { return outstanding.load(std::memory_order_relaxed); }

LPOLESTR CoTaskMemDuplicateString(const OLECHAR* text, std::size_t length) noexcept {
    // Keeps (length + 1) * sizeof(OLECHAR) from wrapping round to a small size that the copy would
    // then overrun.
    if (length >= static_cast<std::size_t>(-1) / sizeof(OLECHAR) - 1) return nullptr;
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((length + 1) * sizeof(OLECHAR)));
    if (copy == nullptr) return nullptr;
    if (length != 0) std::memcpy(copy, text, length * sizeof(OLECHAR));
    copy[length] = u'\0';
    return copy;
}

LPOLESTR CoTaskMemDuplicateString(LPCOLESTR text) noexcept {
    if (text == nullptr) return nullptr;
    std::size_t length = 0;
    while (text[length] != u'\0') ++length;
    return CoTaskMemDuplicateString(text, length);
}
