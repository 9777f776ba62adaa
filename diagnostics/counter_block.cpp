/*
 * Reads and clears the counter slots and converts the time of the last clear for display. Get
 * picks between a stored slot and a computed value, while both the constructor and ClearAll go
 * through Clear, which also stamps the time.
 */
#include "diagnostics/counter_block.h"

#include "diagnostics/computed_counters.h"
#include "platform/automation/datetime.h"
#include "platform/win32/time.h"

CounterBlock::CounterBlock() noexcept { ClearAll(); }

HRESULT CounterBlock::Get(DWORD id, LONG* value) const {
    if (value == nullptr) return E_POINTER;
    *value = 0;
    if (id >= kCounterIdCount) return E_INVALIDARG;
    // A computed identifier has a slot too, but this branch bypasses it, so anything added there
    // never shows.
    if (IsComputedCounter(id)) return ReadComputedCounter(id, Sources(), value);
    *value = static_cast<LONG>(counters_[id].load(std::memory_order_relaxed));
    return S_OK;
}

HRESULT CounterBlock::GetClearedTime(DATE* date) const {
    if (date == nullptr) return E_POINTER;
    const FILETIME utc = UInt64ToFileTime(ClearedFileTime());
    FILETIME local{};
    if (!FileTimeToLocalFileTime(&utc, &local)) return E_FAIL;
    // DateFromFileTime answers 0 (the day 1899-12-30) for a time it cannot express; no cleared
    // time lies there, so 0 is taken as the failure it stands for.
    const DATE result = DateFromFileTime(FileTimeToUInt64(local));
    if (result == 0 || !IsDateInRange(result)) return E_FAIL;
    *date = result;
    return S_OK;
}

HRESULT CounterBlock::Clear(DWORD first, DWORD count) noexcept {
    // Subtracting keeps the check free of overflow, which first + count could hit: from 990, a
    // count of 10 passes and 11 fails.
    if (count == 0 || first >= kCounterSlotCount || count > kCounterSlotCount - first) return E_INVALIDARG;
    for (DWORD id = first; id < first + count; ++id) counters_[id].store(0, std::memory_order_relaxed);
    clearedTime_.store(GetSystemFileTime(), std::memory_order_relaxed);
    return S_OK;
}

HRESULT CounterBlock::ClearAll() noexcept { return Clear(0, kCounterSlotCount); }
