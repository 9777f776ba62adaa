#include "runtime/out_of_memory.h"

#include <atomic>

namespace {
// A plain counter: several threads may add to it, and readers only ask whether it is 0.
std::atomic<ULONG> outOfMemoryCount{0};
}  // namespace

HRESULT CountOutOfMemory(HRESULT result) noexcept {
    if (result == E_OUTOFMEMORY) outOfMemoryCount.fetch_add(1, std::memory_order_relaxed);
    return result;
}

ULONG OutOfMemoryCount() noexcept { return outOfMemoryCount.load(std::memory_order_relaxed); }
