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
//
// A registry is a set of handles, not a map to their objects: every holder of a handle keeps
// its own object (the group its items, the server its groups), and the registry only answers
// whether a value is in use. Since handles are issued in ascending order, the live ones lie
// in long runs, so the set is a bitmap in pages of kPageSpan handles, a page existing only
// while one of its handles is in use: a few bits per item instead of a hash node each, and at
// most one page per live handle however scattered they become.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/win32/sync.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

class HandleRegistry {
public:
    HandleRegistry() = default;
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    // Takes a fresh handle into use. E_POINTER, E_OUTOFMEMORY, or E_FAIL when every value is
    // in use.
    HRESULT Issue(DWORD* handle);
    // True when the handle was in use (and is free now).
    bool Erase(DWORD handle);
    bool Contains(DWORD handle) const;
    std::size_t Size() const;

    // For tests of the wrap: the next handle issued is the first free value after `last`.
    void SetLastIssued(DWORD last);

    static HandleRegistry& ItemHandles();
    static HandleRegistry& LiveGroups();

private:
    static constexpr unsigned kPageShift = 9;
    static constexpr DWORD kPageSpan = DWORD{1} << kPageShift;
    static constexpr unsigned kWordsPerPage = kPageSpan / 64;
    struct Page {
        std::uint64_t words[kWordsPerPage] = {};
        DWORD used = 0;
    };

    // The first value at or after `candidate` (within its page) that is free; kPageSpan past
    // the page's start when the rest of the page is in use. Under the lock.
    DWORD FirstFreeFromLocked(DWORD candidate) const noexcept;

    mutable CriticalSection lock_;
    std::unordered_map<DWORD, Page> pages_;  // keyed by handle >> kPageShift
    std::size_t size_ = 0;
    DWORD last_ = 0;
};
