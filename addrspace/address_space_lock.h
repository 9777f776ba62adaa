// The lock of the address space and the two scoped guards through which every lock of the
// tree, the tag cache and the DA objects is taken.
//
// One process-wide critical section guards the whole tree: every read of a node field takes
// it through a CReadLock, every change through a CWriteLock. Both guards take the section
// exclusively (readers exclude each other too); they differ only in what they count. Each
// guard counts under its class name how many scopes are held now (live) and how many were
// ever taken (total), which the diagnostic counters publish. The section is recursive, so a
// getter called while the caller already holds it is fine.
//
// The guards are released when they leave scope, on every path; they cannot be copied.
#pragma once

#include <atomic>

#include "platform/com/objectcount.h"
#include "platform/win32/sync.h"

// The critical section that guards every node of the address space. Lives for the process.
CriticalSection& AddressSpaceLock() noexcept;

// Moves on every time a CWriteLock takes the address-space lock, so before anything in the
// tree changes. Whoever read some facts of the tree under the lock and noted the generation
// first knows, while the generation is still the one noted, that those facts hold without
// taking the lock again: the scan's per-tag checks rest on it, as nothing changes between
// reloads.
std::atomic<ULONGLONG>& AddressSpaceWriteGeneration() noexcept;
inline ULONGLONG AddressSpaceGeneration() noexcept {
    return AddressSpaceWriteGeneration().load(std::memory_order_acquire);
}

// The section is taken before the scope is counted and released after it stops counting.
class CReadLock : private CriticalSectionLock, private CountedInstance<CReadLock> {
public:
    static constexpr const char* kClassName = "CReadLock";

    // The address-space lock.
    CReadLock() : CReadLock(AddressSpaceLock()) {}
    // Any other critical section (a tag's, a group's): same section, counted as a reader.
    explicit CReadLock(CriticalSection& section) : CriticalSectionLock(section) {}
    CReadLock(const CReadLock&) = delete;
    CReadLock& operator=(const CReadLock&) = delete;

    using CountedInstance<CReadLock>::Counter;
};

// The section is taken before the scope is counted and released after it stops counting.
class CWriteLock : private CriticalSectionLock, private CountedInstance<CWriteLock> {
public:
    static constexpr const char* kClassName = "CWriteLock";

    CWriteLock() : CWriteLock(AddressSpaceLock()) {
        AddressSpaceWriteGeneration().fetch_add(1, std::memory_order_acq_rel);
    }
    explicit CWriteLock(CriticalSection& section) : CriticalSectionLock(section) {}
    CWriteLock(const CWriteLock&) = delete;
    CWriteLock& operator=(const CWriteLock&) = delete;

    using CountedInstance<CWriteLock>::Counter;
};
