#include "opcae/subscription_core.h"

#include <algorithm>
#include <iterator>

#include "diagnostics/counter_block.h"
#include "opcae/event_categories.h"
#include "opcae/event_server.h"
#include "runtime/component_task_pool.h"
#include "runtime/out_of_memory.h"
#include "platform/win32/time.h"
#include "platform/win32/winerror.h"

SubscriptionCore::SubscriptionCore(ComPtr<COPCEventServer> server,
                                   std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery)
    : server_(std::move(server)),
      lastDelivery_(std::move(lastDelivery)),
      refreshBusy_(std::make_shared<std::atomic<bool>>(false)),
      target_(std::make_shared<SinkTarget>(server_->Counters(), lastDelivery_)),
      caller_(target_) {}

SubscriptionCore::~SubscriptionCore() = default;

DWORD SubscriptionCore::ReviseBufferTime(DWORD requested) noexcept {
    // Raises a short time to the minimum; there is no upper limit.
    return requested < kLeastBufferTime ? kLeastBufferTime : requested;
}

DWORD SubscriptionCore::ReviseMaxSize(DWORD requested) noexcept {
    // 0 stands for no limit of the client's own and becomes the largest delivery, as does anything
    // above it.
    return (requested == 0 || requested > kMostEventsPerDelivery) ? kMostEventsPerDelivery : requested;
}

void SubscriptionCore::SetSinks(ConnectionPoint<IOPCEventSink>* sinks) { target_->SetPoint(sinks); }

// ---- settings

void SubscriptionCore::SetState(const BOOL* active, const DWORD* bufferTime, const DWORD* maxSize,
                                OPCHANDLE clientSubscription, DWORD* revisedBufferTime, DWORD* revisedMaxSize) {
    {
        CriticalSectionLock lock(settingsLock_);
        target_->SetClientSubscription(clientSubscription);
        if (bufferTime != nullptr) {
            const DWORD revised = ReviseBufferTime(*bufferTime);
            if (revised != bufferTime_) {
                bufferTime_ = revised;
                CriticalSectionLock taskLock(taskLock_);
                if (pool_ != nullptr && deliveryTask_ != 0)
                    pool_->ChangeTask(deliveryTask_, GetSystemFileTime() + static_cast<ULONGLONG>(bufferTime_) * kFileTimeUnitsPerMillisecond,
                                      bufferTime_);
            }
        }
        if (maxSize != nullptr) {
            maxSize_ = ReviseMaxSize(*maxSize);
            // A buffer that holds more than the new size goes out first, in batches of it, in
            // the queue's order before anything that is buffered later.
            CriticalSectionLock bufferLock(bufferLock_);
            if (buffer_.size() > maxSize_) {
                std::vector<EventRecord> overflow;
                overflow.swap(buffer_);
                for (std::size_t first = 0; first < overflow.size(); first += maxSize_) {
                    const std::size_t take = std::min<std::size_t>(maxSize_, overflow.size() - first);
                    const auto begin = overflow.begin() + static_cast<std::ptrdiff_t>(first);
                    PostDeliveryLocked(std::vector<EventRecord>(std::make_move_iterator(begin),
                                                                std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(take))));
                }
            }
        }
        if (active != nullptr && (*active != FALSE) != active_) {
            active_ = *active != FALSE;
            CriticalSectionLock taskLock(taskLock_);
            if (active_) {
                ScheduleDeliveryLocked();
            } else {
                CancelDeliveryLocked(false);
                // A refresh that has not begun is called off; one that runs finishes.
                if (refreshTask_ == RefreshTask::Scheduled) {
                    const DWORD refreshTask = refreshTaskId_.exchange(0);
                    if (pool_ != nullptr && refreshTask != 0) pool_->CancelTask(refreshTask, false);
                    refreshTask_ = RefreshTask::None;
                    refreshBusy_->store(false, std::memory_order_release);
                }
            }
        }
        if (revisedBufferTime != nullptr) *revisedBufferTime = bufferTime_;
        if (revisedMaxSize != nullptr) *revisedMaxSize = maxSize_;
    }
}

HRESULT SubscriptionCore::SetFilter(DWORD eventType, DWORD categoryCount, const DWORD* categories, DWORD lowSeverity,
                                    DWORD highSeverity, DWORD areaCount, const LPWSTR* areas, DWORD sourceCount,
                                    const LPWSTR* sources) {
    // Built completely before the lock is taken, so a bad argument leaves the present filter in
    // force.
    EventFilter filter;
    const HRESULT hr = MakeEventFilter(eventType, categoryCount, categories, lowSeverity, highSeverity, areaCount,
                                       areas, sourceCount, sources, filter);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    CriticalSectionLock lock(settingsLock_);
    // The filter is fixed from the moment a refresh is accepted until just before its last OnEvent
    // call.
    if (refreshBusy_->load(std::memory_order_acquire)) return E_INVALIDARG;
    filter_ = std::move(filter);
    return S_OK;
}

HRESULT SubscriptionCore::SelectReturnedAttributes(DWORD category, DWORD count, const DWORD* attributeIds) {
    const EventCategory* known = FindEventCategory(category);
    if (known == nullptr) return E_INVALIDARG;
    if (count != 0 && attributeIds == nullptr) return E_INVALIDARG;
    if (count > kMostReturnedAttributes) return E_INVALIDARG;
    // All ids are checked before anything is stored: one that the category does not list refuses
    // the whole call and keeps the earlier selection.
    for (DWORD i = 0; i < count; ++i)
        if (!CategoryListsAttribute(*known, attributeIds[i])) return E_INVALIDARG;
    try {
        std::vector<DWORD> chosen(attributeIds, attributeIds + count);
        CriticalSectionLock lock(settingsLock_);
        // Replaces the category's list as a whole. A count of 0 stores an empty list, after which
        // its events carry no attributes.
        selection_[category] = std::move(chosen);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// ---- events

bool SubscriptionCore::Complete(const EventRecord& record, const EventFilter& filter,
                                const std::map<DWORD, std::vector<DWORD>>& selection,
                                EventRecord& completed) const {
    // Filters on the full record, because the areas and attributes are removed from the copy
    // below. The filter and selection are parameters so that Receive can pass the live ones under
    // the lock and RunRefresh its own copies.
    if (!filter.Passes(record)) return false;
    completed = record;
    completed.returned.clear();
    completed.areas.clear();
    const auto chosen = selection.find(record.category);
    if (chosen != selection.end()) {
        completed.returned.reserve(chosen->second.size());
        for (DWORD id : chosen->second) {
            const auto value = record.attributes.find(id);
            // A missing value gets an empty Variant, to keep positions in step with the selected
            // ids. With ids 1, 2, 3 and values for 1 and 3 only, the result is value, empty,
            // value.
            completed.returned.push_back(value != record.attributes.end() ? value->second : Variant());
        }
    }
    completed.attributes.clear();
    return true;
}

void SubscriptionCore::Receive(const EventRecord& record) {
    try {
        EventRecord completed;
        // The settings stay as they are until the record is in the buffer: a subscription
        // switched off or shrunk meanwhile does not take it under its old settings.
        CriticalSectionLock lock(settingsLock_);
        if (!active_ || closed_) return;
        if (!Complete(record, filter_, selection_, completed)) return;
        CriticalSectionLock bufferLock(bufferLock_);
        if (buffer_.size() >= maxSize_) {
            std::vector<EventRecord> full;
            full.swap(buffer_);
            PostDeliveryLocked(std::move(full));
        }
        if (buffer_.capacity() == 0) buffer_.reserve(std::min<std::size_t>(maxSize_, 1024));
        buffer_.push_back(std::move(completed));
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
    }
}

void SubscriptionCore::PostDeliveryLocked(std::vector<EventRecord> records) {
    // Nobody to tell: the records go, as they would to a sink that ignores them. Which sinks
    // are called is decided at the call.
    if (!target_->HasSinks()) return;
    caller_.Post(std::move(records));
}

void SubscriptionCore::DeliveryProcedure(void* argument) { static_cast<SubscriptionCore*>(argument)->DeliverBuffered(); }

void SubscriptionCore::DeliverBuffered() {
    try {
        CriticalSectionLock lock(bufferLock_);
        if (buffer_.empty()) return;
        std::vector<EventRecord> records;
        records.swap(buffer_);
        PostDeliveryLocked(std::move(records));
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
    }
}

// ---- tasks

void SubscriptionCore::ScheduleDeliveryLocked() {
    if (pool_ == nullptr || deliveryTask_ != 0 || !active_) return;
    DWORD task = 0;
    // The first delivery one buffer time from now; a task that cannot be had leaves the events
    // to go out when the buffer fills.
    const ULONGLONG due = GetSystemFileTime() + static_cast<ULONGLONG>(bufferTime_) * kFileTimeUnitsPerMillisecond;
    if (pool_->ScheduleTask(&DeliveryProcedure, this, due, bufferTime_, &task, ComPtr<IUnknown>(Identity())))
        deliveryTask_ = task;
}

void SubscriptionCore::CancelDeliveryLocked(bool wait) {
    if (pool_ != nullptr && deliveryTask_ != 0) pool_->CancelTask(deliveryTask_, wait);
    // Cleared even without a pool, so that ScheduleDeliveryLocked can make a new task later.
    deliveryTask_ = 0;
}

void SubscriptionCore::StartDelivery(ComponentTaskPool* pool) {
    CriticalSectionLock lock(settingsLock_);
    CriticalSectionLock taskLock(taskLock_);
    if (closed_) return;
    // Kept for an inactive subscription too; SetState then schedules the delivery when the client
    // activates it.
    pool_ = pool;
    ScheduleDeliveryLocked();
}

void SubscriptionCore::StopDelivery() {
    ComponentTaskPool* pool;
    DWORD delivery;
    {
        CriticalSectionLock taskLock(taskLock_);
        pool = pool_;
        delivery = deliveryTask_;
        deliveryTask_ = 0;
        // Cleared before the waiting starts: from here on Refresh answers E_FAIL and SetState
        // schedules nothing, so no new task can slip in behind the cancelled ones.
        pool_ = nullptr;  // nothing is scheduled on it any more
    }
    if (pool == nullptr) return;
    // Runs in progress finish before the pool may go. No lock is held here: both tasks take the
    // settings lock, whose holders may be waiting for the task lock.
    if (delivery != 0) pool->CancelTask(delivery, true);
    const DWORD refreshTask = refreshTaskId_.exchange(0);
    if (refreshTask != 0) pool->CancelTask(refreshTask, true);
}

void SubscriptionCore::Close() {
    {
        CriticalSectionLock lock(settingsLock_);
        // Receive, StartDelivery and Refresh test this flag under the settings lock and do nothing
        // more once it is set.
        closed_ = true;
        active_ = false;
        CriticalSectionLock taskLock(taskLock_);
        // No wait: a task may hold the last reference to this core and finish on its own.
        CancelDeliveryLocked(false);
        const DWORD refreshTask = refreshTaskId_.exchange(0);
        if (pool_ != nullptr && refreshTask != 0) pool_->CancelTask(refreshTask, false);
        refreshTask_ = RefreshTask::None;
        pool_ = nullptr;
    }
    // The sinks belong to the subscription object, which may go before this core does. A task that
    // is still running then finds no sinks and sends nothing.
    SetSinks(nullptr);
    {
        CriticalSectionLock lock(bufferLock_);
        buffer_.clear();
    }
    // Comes last and with no lock held, because it may wait for a sink whose OnEvent is calling
    // back into this subscription.
    caller_.Quit();
}

// ---- refresh

HRESULT SubscriptionCore::Refresh(DWORD connection) {
    // Held until the task id is stored. RunRefresh begins with the same lock, so it cannot finish
    // and clear the id before it has been written.
    CriticalSectionLock lock(settingsLock_);
    if (refreshBusy_->load(std::memory_order_acquire)) return OPC_E_BUSY;
    CriticalSectionLock taskLock(taskLock_);
    if (pool_ == nullptr || closed_) return E_FAIL;
    refreshBusy_->store(true, std::memory_order_release);
    refreshConnection_ = connection;
    refreshTask_ = RefreshTask::Scheduled;
    // Tells this refresh from an earlier one whose task has not quite ended; see the end of
    // RunRefresh.
    ++refreshGeneration_;
    DWORD task = 0;
    if (!pool_->ScheduleTask(&RefreshProcedure, this, 0, 0, &task, ComPtr<IUnknown>(Identity()))) {
        refreshTask_ = RefreshTask::None;
        refreshBusy_->store(false, std::memory_order_release);
        return E_FAIL;
    }
    refreshTaskId_ = task;
    return S_OK;
}

void SubscriptionCore::RefreshProcedure(void* argument) { static_cast<SubscriptionCore*>(argument)->RunRefresh(); }

void SubscriptionCore::RunRefresh() {
    EventFilter filter;
    std::map<DWORD, std::vector<DWORD>> selection;
    DWORD maxSize;
    DWORD connection;
    ULONGLONG generation;
    try {
        CriticalSectionLock lock(settingsLock_);
        if (refreshTask_ != RefreshTask::Scheduled) return;  // called off meanwhile
        refreshTask_ = RefreshTask::Running;
        generation = refreshGeneration_;
        filter = filter_;
        selection = selection_;
        maxSize = maxSize_;
        connection = refreshConnection_;
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
        CriticalSectionLock lock(settingsLock_);
        refreshTask_ = RefreshTask::None;
        refreshBusy_->store(false, std::memory_order_release);
        return;
    }
    SendRefresh(connection, filter, selection, maxSize);
    CriticalSectionLock lock(settingsLock_);
    if (generation != refreshGeneration_) return;  // a new refresh is already on its way
    refreshTaskId_.store(0);
    refreshTask_ = RefreshTask::None;
}

void SubscriptionCore::SendRefresh(DWORD connection, const EventFilter& filter,
                                   const std::map<DWORD, std::vector<DWORD>>& selection, DWORD maxSize) {
    if (!target_->HasSink(connection)) {
        // No connection has that number: nothing is sent.
        refreshBusy_->store(false, std::memory_order_release);
        return;
    }
    // Each batch takes its place in the queue before its first condition is pictured: an event
    // a condition raises after its picture was taken is queued behind the picture.
    ULONGLONG place = 0;
    if (FAILED(caller_.Reserve(connection, refreshBusy_, place))) {
        refreshBusy_->store(false, std::memory_order_release);
        return;
    }
    bool sent = false;
    try {
        std::vector<EventRecord> batch;
        for (const ComPtr<COPCCondition>& condition : server_->Conditions()) {
            EventRecord record;
            if (!condition->SnapshotForRefresh(record)) continue;
            EventRecord completed;
            if (!Complete(record, filter, selection, completed)) continue;
            batch.push_back(std::move(completed));
            if (batch.size() == maxSize) {
                caller_.Fill(place, std::move(batch), false);
                batch.clear();
                place = 0;
                if (FAILED(caller_.Reserve(connection, refreshBusy_, place))) break;
            }
        }
        if (place != 0) sent = caller_.Fill(place, std::move(batch), true);
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
        // The client is owed its last batch: an empty one ends the refresh.
        if (place != 0) sent = caller_.Fill(place, {}, true);
    }
    // A last batch that will not be called (the caller was quit) must not leave the refresh
    // busy for ever.
    if (!sent) refreshBusy_->store(false, std::memory_order_release);
}
