// COPCSubscriptionGroup: the update-rate driven collection of a group, and (in background
// mode) the internal subscription of the background poll.
//
// For a group it holds the rate limits handed over at creation and the revised update rate,
// the group's active set and the pending-change set (the active items whose state changed
// since the last notification), and one periodic task in the DA pool: the update cycle.
// Membership of the active set is a flag on the item (under this object's lock) and a count
// here: the group's item table, which holds the items, is what lists them (in handle order).
// Every changed item of every scan is queued, so queuing is a flag on the item (under this
// object's lock) and a push onto a vector; an item that leaves the active set only loses its
// flag, and the cycle skips entries whose flag is gone (an item queued, left and queued again
// has two entries, of which the first one taken clears the flag).
//
// Phase. The rate of the cycle is the group's; its phase is free, and a cycle that runs just
// before the scans that feed it holds every change for nearly a whole period. So each run
// looks at how long ago the freshest change it carries was queued: when that is well off a
// small margin, the next run is moved to that scan's time plus the margin plus whole periods,
// never sooner than one period after this run (one longer interval, never a shorter one). A run
// of the cycle takes the pending set under the subscription lock, empties it, lets go of the
// lock and has the group send the items' states to every advised sink; then it records the
// time of the update. The items are the tags' subscribers (each knows which item it is); the
// subscription answers the rate they report.
//
// In background mode the subscription itself subscribes to tags, declares itself background
// (not foreground) and ignores the values it is handed: it only keeps the tags scanned.
//
// Lock order: group lock, item lock, then this object's lock; nothing is called out under it.
// The owner (the group) is a plain pointer that Shutdown clears: the group calls Shutdown
// while it is still alive, before it lets go of the subscription.
#pragma once

#include <atomic>
#include <vector>

#include "opc/opcda.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "tagcache/tag_interfaces.h"

class COPCGroup;
class COPCItem;
class ComponentTaskPool;

class COPCSubscriptionGroup final : public ComObject<COPCSubscriptionGroup, ITagSubscriber> {
public:
    static constexpr const char* kClassName = "COPCSubscriptionGroup";

    struct Settings {
        DWORD minUpdateRate = 2;
        DWORD defaultUpdateRate = 50;
        // Delay of the first run of the update cycle after Start (ms).
        DWORD initialUpdateDelay = 0;
        bool background = false;
        // Background mode only: the rate declared to the tags.
        DWORD backgroundRate = 500;
    };

    explicit COPCSubscriptionGroup(const Settings& settings);

    // The rate revision: 0 becomes the default rate, below the minimum the minimum, else as
    // asked. When the revised rate changes, `rateChanged` is set, the cycle task moves to
    // the last update time plus the new rate, and the caller re-requests the tags.
    HRESULT ReviseUpdateRate(DWORD requested, DWORD* revised, bool* rateChanged);
    DWORD RevisedRate() const noexcept { return revisedRate_.load(std::memory_order_relaxed); }
    // 0 until a rate was applied.
    bool HasRate() const noexcept { return RevisedRate() != 0; }

    void SetDeadband(float percent) noexcept { deadband_.store(percent, std::memory_order_relaxed); }
    float Deadband() const noexcept { return deadband_.load(std::memory_order_relaxed); }

    // Starts the update cycle on `pool` for `owner`. E_FAIL without a pool or when the task
    // cannot be scheduled.
    HRESULT Start(COPCGroup* owner, ComponentTaskPool* pool);
    // Stops the cycle (waits for a run in progress unless called from it), forgets the owner
    // and empties the item sets. Idempotent.
    void Shutdown();

    // The active set. Joining adds the item to the pending set when it has a state to send.
    // The caller holds the item (the group's table does).
    void JoinActive(COPCItem* item);
    void LeaveActive(COPCItem* item);
    // Keeps of `items` those in the active set, in their order.
    void KeepActive(std::vector<ComPtr<COPCItem>>& items) const;
    bool HasActiveItems() const;
    // An item's delivered state changed (only active items are queued). `updateTime` is when
    // the tag's new record was read (FILETIME), the phase of the scan that brought it; 0 for a
    // queueing no scan caused.
    void MarkPending(COPCItem* item, ULONGLONG updateTime = 0);
    // Every one of the group's active items (as ActiveItems lists them) with a state is queued
    // (the group became active).
    void QueueAllActive(const std::vector<ComPtr<COPCItem>>& activeItems);
    std::size_t PendingCount() const;

    // Batches: while suspended the cycle sends nothing and keeps the pending set.
    void SuspendDelivery() noexcept { suspended_.fetch_add(1, std::memory_order_acq_rel); }
    void ResumeDelivery() noexcept { suspended_.fetch_sub(1, std::memory_order_acq_rel); }

    // One run of the update cycle (the task's work; tests may call it directly).
    void RunCycle();
    ULONGLONG LastUpdateTime() const noexcept { return lastUpdate_.load(std::memory_order_relaxed); }
    // The due time of the next run that puts the cycle a small margin after the scans that feed
    // it, or 0 when the phase is right (or cannot be judged): `runStart` is this run's start,
    // `queuedAt` when the freshest change it carried was queued (FILETIME units).
    static ULONGLONG PhasedDueTime(ULONGLONG runStart, ULONGLONG queuedAt, DWORD rateMs) noexcept;

    // ITagSubscriber (background mode; a group's items are the subscribers of its tags).
    HRESULT GetRate(DWORD* milliseconds) override;
    HRESULT IsForeground(BOOL* foreground) override;
    HRESULT IsBackground(BOOL* background) override;
    HRESULT OnUpdate(DWORD property, HRESULT error, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                     const VARIANT* value) override;
    HRESULT OnTagEvent(DWORD code) override;

private:
    ~COPCSubscriptionGroup() override;
    static void CycleProcedure(void* argument);

    const Settings settings_;
    std::atomic<DWORD> revisedRate_{0};
    std::atomic<float> deadband_{0.0f};
    std::atomic<LONG> suspended_{0};
    std::atomic<ULONGLONG> lastUpdate_{0};

    mutable CriticalSection lock_;
    COPCGroup* owner_ = nullptr;
    ComponentTaskPool* pool_ = nullptr;
    DWORD task_ = 0;
    std::size_t activeCount_ = 0;
    std::vector<ComPtr<COPCItem>> pending_;
    // Entries of pending_ whose item lost its flag since it was queued. Bounds the vector when
    // items leave and rejoin between runs: once most entries are stale, they are swept.
    std::size_t stalePending_ = 0;
    // The read time of the latest change queued since the last run (FILETIME; 0: none).
    ULONGLONG lastQueued_ = 0;

    // Under lock_.
    void QueueLocked(COPCItem* item);
    void UnqueueLocked(COPCItem* item) noexcept;
    void ClearPendingLocked(std::vector<ComPtr<COPCItem>>& released) noexcept;
    // Moves the cycle to `due` (a new task, the running one ending after this run); keeps the
    // running one when the new one cannot be entered.
    void RephaseLocked(ULONGLONG due, DWORD rateMs);
};
