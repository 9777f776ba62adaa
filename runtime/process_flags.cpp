/*
 * Keeps two process-wide switches, both off at first, in relaxed atomics: threads may read and set
 * them concurrently, but a change orders no other memory.
 */
#include "runtime/process_flags.h"

#include <atomic>

namespace {
std::atomic<bool> namesCaseSensitive{false};
std::atomic<bool> debugWatchEnabled{false};
}  // namespace

bool NamesCaseSensitive() noexcept { return namesCaseSensitive.load(std::memory_order_relaxed); }
void SetNamesCaseSensitive(bool on) noexcept { namesCaseSensitive.store(on, std::memory_order_relaxed); }
bool DebugWatchEnabled() noexcept { return debugWatchEnabled.load(std::memory_order_relaxed); }
void SetDebugWatchEnabled(bool on) noexcept { debugWatchEnabled.store(on, std::memory_order_relaxed); }
