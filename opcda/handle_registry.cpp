/*
 * Maps 32-bit handles to objects, with one critical section per registry. Objects are kept as bare
 * addresses without a reference, so whoever issues a handle must erase it before the object dies.
 */
#include "opcda/handle_registry.h"
#include "runtime/out_of_memory.h"

#include <new>

HRESULT HandleRegistry::Issue(const void* object, DWORD* handle) {
    if (handle == nullptr) return E_POINTER;
    *handle = 0;
    if (object == nullptr) return E_INVALIDARG;
    CriticalSectionLock guard(lock_);
    // The map cannot hold 2^32 - 1 entries in practice; the bound only guarantees the loop ends.
    if (objects_.size() >= 0xFFFFFFFEu) return E_FAIL;
    DWORD candidate = last_;
    // The counter wraps as unsigned arithmetic does: after 0xFFFFFFFF comes 0, which is skipped,
    // and 1 is tried next.
    do {
        ++candidate;
    } while (candidate == 0 || objects_.find(candidate) != objects_.end());
    try {
        objects_.emplace(candidate, object);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Moved only after the insert succeeded, so a failed issue uses up no handle value.
    last_ = candidate;
    *handle = candidate;
    return S_OK;
}

bool HandleRegistry::Erase(DWORD handle) {
    CriticalSectionLock guard(lock_);
    return objects_.erase(handle) != 0;
}

const void* HandleRegistry::Find(DWORD handle) const {
    CriticalSectionLock guard(lock_);
    const auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
}

std::size_t HandleRegistry::Size() const {
    CriticalSectionLock guard(lock_);
    return objects_.size();
}

void HandleRegistry::SetLastIssued(DWORD last) {
    CriticalSectionLock guard(lock_);
    last_ = last;
}

HandleRegistry& HandleRegistry::ItemHandles() {
    // Built on first use, which C++ guarantees happens once even between threads.
    static HandleRegistry registry;
    return registry;
}

HandleRegistry& HandleRegistry::LiveGroups() {
    static HandleRegistry registry;
    return registry;
}
