#include "opcda/subscription_group.h"

#include <algorithm>

#include "runtime/component_task_pool.h"
#include "opcda/opc_group.h"
#include "opcda/opc_item.h"
#include "platform/win32/time.h"

COPCSubscriptionGroup::COPCSubscriptionGroup(const Settings& settings) : settings_(settings) {
    if (settings_.background) revisedRate_.store(settings_.backgroundRate, std::memory_order_relaxed);
}

COPCSubscriptionGroup::~COPCSubscriptionGroup() = default;

HRESULT COPCSubscriptionGroup::ReviseUpdateRate(DWORD requested, DWORD* revised, bool* rateChanged) {
    DWORD rate = requested;
    if (rate == 0)
        rate = settings_.defaultUpdateRate;
    else if (rate < settings_.minUpdateRate)
        rate = settings_.minUpdateRate;
    // A default rate configured as 0 would make a task with no period; treat it as the minimum.
    if (rate == 0) rate = settings_.minUpdateRate == 0 ? 1 : settings_.minUpdateRate;
    if (revised != nullptr) *revised = rate;
    if (rateChanged != nullptr) *rateChanged = false;
    const DWORD old = revisedRate_.exchange(rate, std::memory_order_acq_rel);
    if (old == rate) return S_OK;
    if (rateChanged != nullptr) *rateChanged = true;
    CriticalSectionLock guard(lock_);
    if (pool_ != nullptr && task_ != 0) {
        ULONGLONG due = lastUpdate_.load(std::memory_order_relaxed);
        if (due == 0) due = GetSystemFileTime();
        due += static_cast<ULONGLONG>(rate) * kFileTimeUnitsPerMillisecond;
        // A run in progress keeps its due time but takes the new period for the next one.
        pool_->ChangeTask(task_, due, rate);
    }
    return S_OK;
}

HRESULT COPCSubscriptionGroup::Start(COPCGroup* owner, ComponentTaskPool* pool) {
    if (pool == nullptr || owner == nullptr) return E_FAIL;
    const DWORD rate = RevisedRate();
    if (rate == 0) return E_FAIL;
    CriticalSectionLock guard(lock_);
    if (task_ != 0) return S_FALSE;
    owner_ = owner;
    pool_ = pool;
    const ULONGLONG now = GetSystemFileTime();
    const ULONGLONG due = now + static_cast<ULONGLONG>(settings_.initialUpdateDelay) * kFileTimeUnitsPerMillisecond;
    DWORD task = 0;
    if (!pool->ScheduleTask(&CycleProcedure, this, due, rate, &task, ComPtr<IUnknown>(Identity()))) {
        owner_ = nullptr;
        pool_ = nullptr;
        return E_FAIL;
    }
    task_ = task;
    return S_OK;
}

void COPCSubscriptionGroup::Shutdown() {
    ComponentTaskPool* pool = nullptr;
    DWORD task = 0;
    std::vector<ComPtr<COPCItem>> pending;
    {
        CriticalSectionLock guard(lock_);
        pool = pool_;
        task = task_;
        pool_ = nullptr;
        task_ = 0;
        owner_ = nullptr;
        // The active flags go with the items, which the group lets go of after this.
        ClearPendingLocked(pending);
    }
    // Without the lock: a run in progress takes it, and waiting for it under the lock would
    // never end. From the task's own run the cancel returns at once (the run has let go of the
    // owner before calling out, and the task ends after it).
    if (pool != nullptr && task != 0) pool->CancelTask(task, true);
}

void COPCSubscriptionGroup::QueueLocked(COPCItem* item) {
    if (item->inPendingSet_) return;
    if (stalePending_ > 1024 && stalePending_ > pending_.size() / 2) {
        // Entries whose item still holds the flag stay (an item may hold it with a stale
        // entry ahead of a live one: the first one taken sends it, the other is skipped).
        std::erase_if(pending_, [](const ComPtr<COPCItem>& entry) { return !entry->inPendingSet_; });
        stalePending_ = 0;
    }
    pending_.push_back(ComPtr<COPCItem>(item));  // may throw: the flag is set only after
    item->inPendingSet_ = true;
}

void COPCSubscriptionGroup::UnqueueLocked(COPCItem* item) noexcept {
    if (!item->inPendingSet_) return;
    item->inPendingSet_ = false;
    ++stalePending_;
}

void COPCSubscriptionGroup::ClearPendingLocked(std::vector<ComPtr<COPCItem>>& released) noexcept {
    for (const ComPtr<COPCItem>& entry : pending_) entry->inPendingSet_ = false;
    released.swap(pending_);
    pending_.clear();
    stalePending_ = 0;
    lastQueued_ = 0;
}

void COPCSubscriptionGroup::JoinActive(COPCItem* item) {
    if (item == nullptr) return;
    CriticalSectionLock guard(lock_);
    if (!item->inActiveSet_) {
        item->inActiveSet_ = true;
        ++activeCount_;
    }
    // Asked only now that the item is in the active set, under the lock: a first value stored
    // meanwhile either finds the item active and queues itself, or is seen here. Asked before
    // joining, a value arriving in between was dropped by both and never sent.
    if (item->HasState()) {
        item->RequestResend();
        if (owner_ != nullptr) QueueLocked(item);
    }
}

void COPCSubscriptionGroup::LeaveActive(COPCItem* item) {
    if (item == nullptr) return;
    CriticalSectionLock guard(lock_);
    if (item->inActiveSet_) {
        item->inActiveSet_ = false;
        --activeCount_;
    }
    UnqueueLocked(item);
}

void COPCSubscriptionGroup::KeepActive(std::vector<ComPtr<COPCItem>>& items) const {
    CriticalSectionLock guard(lock_);
    std::erase_if(items, [](const ComPtr<COPCItem>& item) { return !item->inActiveSet_; });
}

bool COPCSubscriptionGroup::HasActiveItems() const {
    CriticalSectionLock guard(lock_);
    return activeCount_ != 0;
}

void COPCSubscriptionGroup::MarkPending(COPCItem* item, ULONGLONG updateTime) {
    if (item == nullptr) return;
    CriticalSectionLock guard(lock_);
    if (owner_ == nullptr) return;
    // Only an item that is still in the active set is queued: an item that left it in the
    // meantime must not be sent.
    if (!item->inActiveSet_) return;
    try {
        QueueLocked(item);
        // The read time rather than the clock now: the same phase within the microseconds the
        // conversion takes, and no clock read per changed item.
        if (updateTime > lastQueued_) lastQueued_ = updateTime;
    } catch (const std::bad_alloc&) {
        // The change stays recorded in the item; the next change or refresh sends it.
    }
}

void COPCSubscriptionGroup::QueueAllActive(const std::vector<ComPtr<COPCItem>>& activeItems) {
    for (const ComPtr<COPCItem>& item : activeItems)
        if (item->HasState()) {
            item->RequestResend();
            MarkPending(item.Get());
        }
}

std::size_t COPCSubscriptionGroup::PendingCount() const {
    CriticalSectionLock guard(lock_);
    return pending_.size() - stalePending_;
}

void COPCSubscriptionGroup::CycleProcedure(void* argument) { static_cast<COPCSubscriptionGroup*>(argument)->RunCycle(); }

void COPCSubscriptionGroup::RunCycle() {
    ComPtr<COPCGroup> group;
    // The queue as taken: the items to send first, then the stale entries, which are let go
    // of after the lock.
    std::vector<ComPtr<COPCItem>> items;
    std::size_t live = 0;
    ULONGLONG queuedAt = 0;
    const ULONGLONG runStart = GetSystemFileTime();
    {
        CriticalSectionLock guard(lock_);
        if (owner_ == nullptr) return;
        // A batch in progress keeps its changes for the next run: one set of notifications.
        if (suspended_.load(std::memory_order_acquire) > 0) return;
        // The owner is alive here: it clears owner_ under this lock before its last release.
        group = ComPtr<COPCGroup>(owner_);
        if (!group->IsActive()) {
            // An inactive group sends nothing; activation queues every active item again.
            ClearPendingLocked(items);
        } else {
            queuedAt = lastQueued_;
            lastQueued_ = 0;
            items.swap(pending_);
            stalePending_ = 0;
            for (std::size_t k = 0; k < items.size(); ++k) {
                COPCItem* const item = items[k].Get();
                // Unflagged: the item left the active set, or an earlier entry took it.
                if (!item->inPendingSet_) continue;
                item->inPendingSet_ = false;
                if (k != live) std::swap(items[k], items[live]);
                ++live;
            }
        }
    }
    items.resize(live);
    const ULONGLONG now = GetSystemFileTime();
    if (!items.empty()) group->SendDataChange(0, items);
    lastUpdate_.store(now, std::memory_order_relaxed);
    if (!items.empty()) group->ReportUpdate(now);
    items.clear();
    group.Reset();

    const DWORD rate = RevisedRate();
    if (live == 0 || queuedAt == 0 || rate == 0) return;
    const ULONGLONG due = PhasedDueTime(runStart, queuedAt, rate);
    if (due == 0) return;
    // Last, so that nothing of this run is left once a Shutdown that cancels the new task
    // returns.
    CriticalSectionLock guard(lock_);
    if (owner_ != nullptr) RephaseLocked(due, rate);
}

ULONGLONG COPCSubscriptionGroup::PhasedDueTime(ULONGLONG runStart, ULONGLONG queuedAt, DWORD rateMs) noexcept {
    // The margin takes in how far the scans' ends move from one period to the next; within a
    // band around it the phase is left alone, so that the cycle does not chase every jitter.
    const ULONGLONG period = static_cast<ULONGLONG>(rateMs) * kFileTimeUnitsPerMillisecond;
    const ULONGLONG margin =
        std::clamp<ULONGLONG>(period / 20, 2 * kFileTimeUnitsPerMillisecond, 10 * kFileTimeUnitsPerMillisecond);
    if (queuedAt > runStart) return 0;  // the clock stepped back: no judgement
    const ULONGLONG lag = runStart - queuedAt;
    if (lag >= margin / 2 && lag <= 3 * margin) return 0;
    // An older change than a period: the scans are slower than the cycle, no phase to follow.
    if (lag > period) return 0;
    // queuedAt + margin + k periods, the first at least one period after this run.
    ULONGLONG due = queuedAt + margin + period;
    while (due < runStart + period) due += period;
    return due;
}

void COPCSubscriptionGroup::RephaseLocked(ULONGLONG due, DWORD rateMs) {
    if (pool_ == nullptr || task_ == 0) return;
    DWORD task = 0;
    if (!pool_->ScheduleTask(&CycleProcedure, this, due, rateMs, &task, ComPtr<IUnknown>(Identity()))) return;
    // The running task: ends after this run.
    pool_->CancelTask(task_, false);
    task_ = task;
}

HRESULT COPCSubscriptionGroup::GetRate(DWORD* milliseconds) {
    if (milliseconds == nullptr) return E_POINTER;
    const DWORD rate = RevisedRate();
    *milliseconds = rate == 0 ? kNoRate : rate;
    return S_OK;
}

HRESULT COPCSubscriptionGroup::IsForeground(BOOL* foreground) {
    if (foreground == nullptr) return E_POINTER;
    *foreground = settings_.background ? FALSE : TRUE;
    return S_OK;
}

HRESULT COPCSubscriptionGroup::IsBackground(BOOL* background) {
    if (background == nullptr) return E_POINTER;
    *background = settings_.background ? TRUE : FALSE;
    return S_OK;
}

HRESULT COPCSubscriptionGroup::OnUpdate(DWORD, HRESULT, ULONGLONG, ULONGLONG, WORD, const VARIANT*) {
    // Background mode keeps tags scanned; the values go to the cache, not to anyone here.
    return S_OK;
}

HRESULT COPCSubscriptionGroup::OnTagEvent(DWORD) { return S_OK; }
