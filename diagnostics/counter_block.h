// CounterBlock: the server's diagnostic counters. The server host owns one and every counting
// site reaches it through the host.
//
// 1000 slots of 32 bits, each wrapping on overflow, and the time of the last clear (UTC). Of
// the published identifiers (counter_ids.h), 0 to 160 and 233 are read from their slots;
// 161 to 232 are computed when read (computed_counters.h, and ICounterSources for what only
// the host knows); 234 is the cleared time, read with GetClearedTime.
//
// Counting sits on the path of every OPC call, so Increment and Add are one relaxed atomic
// addition to a fixed slot: no lookup, lock or allocation. Only the bounds check precedes it,
// and it folds away for the constant identifiers the counting sites pass. Clear and ClearAll
// store zeros slot by slot: an addition that races with a clear may survive it, which is
// accepted (a clear is an operator's reset, not a transaction).
//
// Get of 234: an identifier above 234 is invalid, 234 itself is not; but its slot is no
// counter of anything. Get(234) answers S_OK with that slot (0 unless somebody adds to it);
// the cleared time, which is what the item of 234 shows, comes from GetClearedTime.
#pragma once

#include <array>
#include <atomic>

#include "diagnostics/counter_ids.h"
#include "diagnostics/counter_sources.h"
#include "platform/automation/oletypes.h"
#include "platform/win32/winerror.h"

class CounterBlock {
public:
    // All counters 0, cleared time now.
    CounterBlock() noexcept;
    CounterBlock(const CounterBlock&) = delete;
    CounterBlock& operator=(const CounterBlock&) = delete;

    // Adds 1 to slot `id`. E_INVALIDARG for an identifier past the block (nothing counted).
    HRESULT Increment(DWORD id) noexcept { return Add(id, 1); }
    // Adds `amount` (negative takes away) to slot `id`, wrapping at 32 bits.
    HRESULT Add(DWORD id, LONG amount) noexcept {
        if (id >= kCounterSlotCount) return E_INVALIDARG;
        counters_[id].fetch_add(static_cast<DWORD>(amount), std::memory_order_relaxed);
        return S_OK;
    }

    // The stored or computed value of a published identifier (0 to 234; see above for 234).
    // E_POINTER; E_INVALIDARG above 234; a computed counter may also answer its source's error.
    HRESULT Get(DWORD id, LONG* value) const;

    // The cleared time in local time as an OLE Automation date (days since 1899-12-30, with
    // the milliseconds). E_POINTER; E_FAIL when the time cannot be made local or a date.
    HRESULT GetClearedTime(DATE* date) const;
    // The cleared time as it is kept: UTC FILETIME units.
    ULONGLONG ClearedFileTime() const noexcept { return clearedTime_.load(std::memory_order_relaxed); }

    // Sets slots first .. first + count - 1 to 0 and the cleared time to now. E_INVALIDARG for
    // count 0 or a range that does not lie inside the 1000 slots (nothing cleared then).
    HRESULT Clear(DWORD first, DWORD count) noexcept;
    // Sets every slot to 0 and the cleared time to now.
    HRESULT ClearAll() noexcept;

    // What the host answers for the computed counters it alone knows; null (the default): those
    // read 0. Not owned (counter_sources.h).
    void SetSources(ICounterSources* sources) noexcept { sources_.store(sources, std::memory_order_release); }
    ICounterSources* Sources() const noexcept { return sources_.load(std::memory_order_acquire); }

private:
    std::array<std::atomic<DWORD>, kCounterSlotCount> counters_{};
    std::atomic<ULONGLONG> clearedTime_{0};
    std::atomic<ICounterSources*> sources_{nullptr};
};
