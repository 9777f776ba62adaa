// Process-wide registries of 32-bit handles.
//
// A new handle is the previous one plus one, skipping 0 and every value still in use, so a
// handle is never 0 and never names two live objects even after the counter wraps. Issuing,
// finding and erasing run under the registry's own critical section, which is always the
// last lock taken and is held for nothing else.
//
// Two registries exist: ItemHandles() issues the server handles of items and the handles of
// asynchronous requests; LiveGroups() issues server group handles and is the set of the
// groups that exist in the process.
#pragma once

#include <unordered_map>

#include "platform/win32/sync.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

class HandleRegistry {
public:
    HandleRegistry() = default;
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    // Enters `object` under a fresh handle. E_OUTOFMEMORY, or E_FAIL when every value is in
    // use.
    HRESULT Issue(const void* object, DWORD* handle);
    // True when the handle was present (and is gone now).
    bool Erase(DWORD handle);
    // The object of a handle; null when the handle is unknown.
    const void* Find(DWORD handle) const;
    bool Contains(DWORD handle) const { return Find(handle) != nullptr; }
    std::size_t Size() const;

    // For tests of the wrap: the next handle issued is the first free value after `last`.
    void SetLastIssued(DWORD last);

    static HandleRegistry& ItemHandles();
    static HandleRegistry& LiveGroups();

private:
    mutable CriticalSection lock_;
    std::unordered_map<DWORD, const void*> objects_;
    DWORD last_ = 0;
};
