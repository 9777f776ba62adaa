// Where the computed counters that only the server host can answer come from: the three
// thread-count settings, the statistics of the three task pools, and the tag counts of the
// scanner. Everything else that is computed (scheduler tasks, tag activity, object counts) the
// counter block reads itself (computed_counters.h).
//
// The host implements ICounterSources and hands it to its counter block (CounterBlock::
// SetSources). The block holds it without a reference: the host owns the block, so a counted
// reference back would keep the host alive for ever. The host detaches it (SetSources(nullptr))
// before it ends.
//
// Calls may come from any thread at any time (a client reading a counter item), also while the
// host starts or stops: a pool or a scanner that does not exist at that moment answers 0.
#pragma once

#include "platform/com/unknown.h"
#include "platform/win32/winerror.h"

class ComponentTaskPool;

// The three task pools, in the order their counters appear.
enum class TaskPoolKind : DWORD { General, DA, AE };

struct TaskPoolStatistics {
    LONG scheduled = 0;      // waiting tasks
    LONG running = 0;        // handed to a worker and not finished
    ULONGLONG completed = 0; // runs finished since the pool was made
};

// The statistics of a pool, all 0 for none (a stopped host has no pools). Reads the waiting
// tasks under the pool's lock.
TaskPoolStatistics StatisticsOf(const ComponentTaskPool* pool);

// The scanner's tag counts, in the order of their counters (DormantTags first).
enum class ScannerTagCount : DWORD {
    Dormant,
    Requested,
    Expired,
    Good,
    Bad,
    BackgroundExpired,
    Tags,
    ForegroundOnly,
    BackgroundOnly,
    Foreground,
    Background,
};
inline constexpr DWORD kScannerTagCountKinds = 11;

struct ICounterSources : IUnknown {
    static constexpr IID kIid = MakeGuid("3C1D9E62-7B0A-4F85-9E2D-5A6B8C0F1D34");
    using BaseInterface = IUnknown;

    // The setting ComponentNumThreads, DAComponentNumThreads or AEComponentNumThreads, as read
    // at the host's last start.
    virtual HRESULT GetThreadSetting(TaskPoolKind pool, DWORD* threads) = 0;
    // The pool's statistics (StatisticsOf does the reading).
    virtual HRESULT GetPoolStatistics(TaskPoolKind pool, TaskPoolStatistics* statistics) = 0;
    // One tag count of the scanner, computed now under the scanner's lock.
    virtual HRESULT GetScannerTagCount(ScannerTagCount which, LONG* count) = 0;

protected:
    ~ICounterSources() = default;
};
