// The COM task allocator: every block of memory that the server hands to a client (item
// results, strings, arrays of values) comes from here and is freed by the client with
// CoTaskMemFree, as COM clients expect.
#pragma once

#include <cstddef>

#include "platform/win32/wintypes.h"

void* CoTaskMemAlloc(std::size_t bytes) noexcept;
void* CoTaskMemRealloc(void* block, std::size_t bytes) noexcept;
void CoTaskMemFree(void* block) noexcept;

// Blocks handed out and not yet freed, process-wide: lets tests prove that every result
// array the server gives is freed exactly once by the client side.
LONG CoTaskMemOutstanding() noexcept;

// Typed allocation of `count` elements, zero-filled; null on overflow or when memory is short.
template <class T>
T* CoTaskMemAllocArray(std::size_t count) noexcept {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
    return static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
}

// A copy of a zero-terminated UTF-16 string, from the task allocator (null when out of memory).
LPOLESTR CoTaskMemDuplicateString(LPCOLESTR text) noexcept;
LPOLESTR CoTaskMemDuplicateString(const OLECHAR* text, std::size_t length) noexcept;
