/*
 * Answers a read of a computed counter by sorting its identifier into ranges and asking whoever
 * holds the figure: the per-class object counters, the host's sources, or the process-wide task
 * and tag counts. The offset within a range becomes an array index or an enumerator, so the order
 * of the counter list must match the order of those enums. The only state kept here is the table
 * of class counters, built on first use.
 */
#include "diagnostics/computed_counters.h"

#include <array>
#include <string>

#include "diagnostics/counter_ids.h"
#include "runtime/scheduler_task.h"
#include "platform/com/objectcount.h"
#include "tagcache/opc_tag.h"

namespace {

// Offsets are cast to ScannerTagCount further down, so this run must have exactly as many
// identifiers as there are kinds; reordering one side needs the same change on the other.
static_assert(kCounter_BackgroundTags - kCounter_DormantTags + 1 == kScannerTagCountKinds);
static_assert(kCounter_CompletedAEComponentTasks - kCounter_ScheduledComponentTasks + 1 == 9);

// Publishes any count as a 32-bit counter: the low 32 bits, as two's complement.
LONG Wrapped(ULONGLONG value) noexcept { return static_cast<LONG>(static_cast<DWORD>(value)); }

// The counters of the published classes, looked up by name once; the lookup takes a lock and
// the counters live for the process.
const std::array<ObjectCounter*, kCountedClassCount>& CountedClasses() {
    // A function-local static is initialized once even when several threads arrive first, so later
    // calls skip the lookups and their lock.
    static const std::array<ObjectCounter*, kCountedClassCount> counters = [] {
        std::array<ObjectCounter*, kCountedClassCount> found{};
        for (DWORD index = 0; index < kCountedClassCount; ++index) {
            // The names are ASCII identifiers.
            const std::u16string_view name = CounterName(kCounter_COPCServer + index);
            found[index] = &ObjectCounter::ForClass(std::string(name.begin(), name.end()));
        }
        return found;
    }();
    return counters;
}

// Offset 4 (identifier 172, RunningDAComponentTasks) gives pool 4 % 3 = 1 and row 4 / 3 = 1, the
// running count of the DA pool.
HRESULT ReadPoolCounter(ICounterSources* sources, DWORD offset, LONG* value) {
    // Three runs of three (general, DA, AE): scheduled, running, completed.
    const auto pool = static_cast<TaskPoolKind>(offset % 3);
    TaskPoolStatistics statistics;
    if (sources != nullptr) {
        const HRESULT hr = sources->GetPoolStatistics(pool, &statistics);
        if (FAILED(hr)) return hr;
    }
    switch (offset / 3) {
    case 0: *value = statistics.scheduled; break;
    case 1: *value = statistics.running; break;
    default: *value = Wrapped(statistics.completed); break;
    }
    return S_OK;
}

}  // namespace

HRESULT ReadComputedCounter(DWORD id, ICounterSources* sources, LONG* value) {
    if (value == nullptr) return E_POINTER;
    *value = 0;
    // Past this check the identifier lies in 161 to 232, so the topmost range needs no upper
    // bound: 232 - 212 = 20 is the last index of the 21 classes.
    if (!IsComputedCounter(id)) return E_INVALIDARG;

    if (id >= kCounter_COPCServerTotal) {
        *value = Wrapped(CountedClasses()[id - kCounter_COPCServerTotal]->Total());
        return S_OK;
    }
    if (id >= kCounter_COPCServer) {
        *value = CountedClasses()[id - kCounter_COPCServer]->Live();
        return S_OK;
    }
    if (id >= kCounter_DormantTags) {
        if (sources == nullptr) return S_OK;
        // The source fills a local, so a call that fails after writing still leaves the caller's
        // value at 0.
        LONG count = 0;
        const HRESULT hr = sources->GetScannerTagCount(static_cast<ScannerTagCount>(id - kCounter_DormantTags), &count);
        if (FAILED(hr)) return hr;
        *value = count;
        return S_OK;
    }
    if (id >= kCounter_ScheduledComponentTasks && id <= kCounter_CompletedAEComponentTasks)
        return ReadPoolCounter(sources, id - kCounter_ScheduledComponentTasks, value);
    if (id >= kCounter_ComponentNumThreads && id <= kCounter_AEComponentNumThreads) {
        if (sources == nullptr) return S_OK;
        DWORD threads = 0;
        const HRESULT hr = sources->GetThreadSetting(static_cast<TaskPoolKind>(id - kCounter_ComponentNumThreads), &threads);
        if (FAILED(hr)) return hr;
        *value = static_cast<LONG>(threads);
        return S_OK;
    }

    // What remains is 161 to 164 and 177 to 179. Relaxed loads suffice, as each read returns one
    // count and orders no other data.
    const TagActivityCounters& tags = TagCounters();
    switch (id) {
    case kCounter_SchedulerTask: *value = SchedulerTask::LiveCount(); return S_OK;
    case kCounter_SchedulerTaskTotal: *value = Wrapped(SchedulerTask::TotalCount()); return S_OK;
    case kCounter_RequestedTagTotal: *value = tags.requestedTotal.load(std::memory_order_relaxed); return S_OK;
    case kCounter_ReleasedTagTotal: *value = tags.releasedTotal.load(std::memory_order_relaxed); return S_OK;
    case kCounter_TagDeviceReads: *value = tags.deviceReads.load(std::memory_order_relaxed); return S_OK;
    case kCounter_TagDeviceWrite: *value = tags.deviceWrites.load(std::memory_order_relaxed); return S_OK;
    case kCounter_TagCacheUpdates: *value = tags.cacheUpdates.load(std::memory_order_relaxed); return S_OK;
    default: return E_INVALIDARG;  // every identifier of the range is handled above
    }
}
