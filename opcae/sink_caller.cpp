/*
 * Queues event batches for one subscription and delivers them to its sinks from a dedicated
 * thread. Post and Reserve both go through Queue, which starts the thread on demand, makes room
 * and appends; Run takes batches from the front and hands each to Call. The queue, the quit flag
 * and the loss count live in a State shared with the thread and guarded by its mutex, and changes
 * the thread or WaitIdle must see are announced on its condition variable. No lock is held while a
 * sink's OnEvent runs, so posting goes on during a slow call.
 */
#include "opcae/sink_caller.h"

#include <chrono>

#include "diagnostics/counter_block.h"
#include "diagnostics/counter_ids.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"

// ---- SinkTarget

SinkTarget::SinkTarget(CounterBlock& counters, std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery)
    : counters_(counters), lastDelivery_(std::move(lastDelivery)) {}

// Takes the same mutex as the lookups, so after SetPoint(nullptr) returns no lookup is still using
// the old point, and a later Claim touches neither the point nor the counters.
void SinkTarget::SetPoint(ConnectionPoint<IOPCEventSink>* point) {
    std::lock_guard lock(mutex_);
    point_ = point;
}

bool SinkTarget::HasSinks() const {
    std::lock_guard lock(mutex_);
    return point_ != nullptr && point_->HasConnections();
}

bool SinkTarget::HasSink(DWORD cookie) const {
    std::lock_guard lock(mutex_);
    return point_ != nullptr && point_->SinkFor(cookie);
}

std::vector<DWORD> SinkTarget::Cookies() const {
    std::lock_guard lock(mutex_);
    return point_ != nullptr ? point_->Cookies() : std::vector<DWORD>{};
}

// The lock covers only the lookup and the count. The returned pointer carries the sink out, so the
// caller makes the OnEvent call unlocked and a slow sink cannot block SetPoint.
ComPtr<IOPCEventSink> SinkTarget::Claim(DWORD cookie) {
    std::lock_guard lock(mutex_);
    if (point_ == nullptr) return nullptr;
    ComPtr<IOPCEventSink> sink = point_->SinkFor(cookie);
    if (sink) counters_.Increment(kCounter_OPCEventSubscription_IOPCEventSink_OnEvent);
    return sink;
}

void SinkTarget::Delivered() const {
    if (lastDelivery_) lastDelivery_->store(GetSystemFileTime(), std::memory_order_release);
}

// ---- SinkCaller

SinkCaller::SinkCaller(std::shared_ptr<SinkTarget> target) : state_(std::make_shared<State>(std::move(target))) {}

SinkCaller::~SinkCaller() { Quit(); }

// Holds threadMutex_ across both the test and the start, so two concurrent posts cannot start two
// threads. `events` is what gets counted as lost if the start fails; for a reservation, which has
// no records yet, that is 0.
HRESULT SinkCaller::EnsureThread(std::size_t events) {
    std::lock_guard lock(threadMutex_);
    {
        std::lock_guard stateLock(state_->mutex);
        if (state_->quit) return E_ABORT;
    }
    if (thread_) return S_OK;
    // The thread's body captures the shared state and not `this`, because it may still run after
    // the SinkCaller is destroyed.
    std::shared_ptr<State> state = state_;
    const HRESULT hr = Thread::Start([state] { return Run(state); }, thread_);
    if (FAILED(hr)) {
        std::lock_guard stateLock(state_->mutex);
        state_->lost += events;
    }
    return hr;
}

HRESULT SinkCaller::Queue(DeliveryBatch batch) {
    const HRESULT started = EnsureThread(batch.records.size());
    if (FAILED(started)) return started;
    std::lock_guard lock(state_->mutex);
    // Quit may have run since EnsureThread released its locks, so the flag is tested again under
    // the lock that guards the push.
    if (state_->quit) return E_ABORT;
    if (!batch.refresh) {
        // Drops from the oldest end until the new batch fits. With four batches of 10000 waiting
        // and 500 arriving, 40500 exceeds 40000, so the first goes and 30500 remain queued. A
        // batch larger than the limit by itself is still queued once every ordinary batch is gone.
        for (auto it = state_->queue.begin();
             it != state_->queue.end() && state_->queuedEvents + batch.records.size() > kMostQueuedEvents;) {
            if (it->refresh) {
                ++it;
                continue;
            }
            state_->lost += it->records.size();
            state_->queuedEvents -= it->records.size();
            it = state_->queue.erase(it);
        }
    }
    // Read before the batch is moved from. Refresh batches count as 0 here, and Run likewise
    // subtracts nothing for them; the two must agree or queuedEvents drifts.
    const std::size_t events = batch.refresh ? 0 : batch.records.size();
    try {
        state_->queue.push_back(std::move(batch));
    } catch (const std::bad_alloc&) {
        state_->lost += events;
        return E_OUTOFMEMORY;
    }
    state_->queuedEvents += events;
    state_->changed.notify_all();
    return S_OK;
}

HRESULT SinkCaller::Post(std::vector<EventRecord> records) {
    DeliveryBatch batch;
    batch.records = std::move(records);
    return Queue(std::move(batch));
}

HRESULT SinkCaller::Reserve(DWORD connection, std::shared_ptr<std::atomic<bool>> refreshBusy,
                            ULONGLONG& reservation) {
    reservation = 0;
    DeliveryBatch batch;
    batch.refresh = true;
    batch.connection = connection;
    batch.refreshBusy = std::move(refreshBusy);
    {
        std::lock_guard lock(state_->mutex);
        // Pre-increment makes the first number 1, since 0 marks a batch that is ready to call. The
        // lock ends before Queue, which locks the same non-recursive mutex.
        batch.reservation = ++state_->lastReservation;
    }
    const ULONGLONG made = batch.reservation;
    const HRESULT hr = Queue(std::move(batch));
    if (SUCCEEDED(hr)) reservation = made;
    return hr;
}

// `reservation` must not be 0: ordinary and already filled batches carry 0, and the first of them
// would be overwritten.
bool SinkCaller::Fill(ULONGLONG reservation, std::vector<EventRecord> records, bool last) {
    std::lock_guard lock(state_->mutex);
    for (DeliveryBatch& batch : state_->queue) {
        if (batch.reservation != reservation) continue;
        batch.records = std::move(records);
        batch.lastRefresh = last;
        batch.reservation = 0;
        state_->changed.notify_all();
        return true;
    }
    return false;
}

void SinkCaller::Quit() {
    std::deque<DeliveryBatch> dropped;  // released outside the lock: a record's values may be large
    DWORD threadId = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Set before thread_ is taken: an EnsureThread already past its quit test finishes under
        // threadMutex_, and the thread it started is then picked up below. The flag is never
        // reset, so a second Quit finds nothing to wait for.
        state_->quit = true;
        dropped.swap(state_->queue);
        state_->queuedEvents = 0;
        threadId = state_->threadId;
        state_->changed.notify_all();
    }
    dropped.clear();
    std::unique_ptr<Thread> thread;
    {
        std::lock_guard lock(threadMutex_);
        thread = std::move(thread_);
    }
    // The last reference of a subscription may go inside its own OnEvent: its caller thread
    // must not wait for itself. Otherwise wait a bounded time; a sink that does not return by
    // then keeps its thread, which ends when the call does.
    if (thread && threadId != GetCurrentThreadId()) WaitForSingleObject(*thread, kEndWaitMilliseconds);
}

ULONGLONG SinkCaller::LostEvents() const {
    std::lock_guard lock(state_->mutex);
    return state_->lost;
}

// An unfilled reservation stays in the queue and so counts as waiting. Returns false when the time
// runs out first.
bool SinkCaller::WaitIdle(DWORD milliseconds) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [&] { return state_->queue.empty() && !state_->calling; });
}

DWORD SinkCaller::Run(const std::shared_ptr<State>& state) {
    {
        std::lock_guard lock(state->mutex);
        state->threadId = GetCurrentThreadId();
    }
    for (;;) {
        DeliveryBatch batch;
        {
            std::unique_lock lock(state->mutex);
            // A reserved refresh batch holds everything behind it until it is filled.
            state->changed.wait(lock, [&] {
                // Quit is tested first so that an unfilled reservation at the front cannot keep
                // the thread from ending.
                return state->quit || (!state->queue.empty() && state->queue.front().reservation == 0);
            });
            if (state->quit) break;
            batch = std::move(state->queue.front());
            state->queue.pop_front();
            if (!batch.refresh) state->queuedEvents -= batch.records.size();
            // Set under the same lock as the pop, so WaitIdle never sees an empty queue while a
            // batch is about to be called.
            state->calling = true;
        }
        try {
            Call(batch, *state->target);
        } catch (const std::bad_alloc&) {
            // No room to lay the batch out: it is lost as a dropped one is.
            if (batch.lastRefresh && batch.refreshBusy) batch.refreshBusy->store(false, std::memory_order_release);
            std::lock_guard lock(state->mutex);
            state->lost += batch.refresh ? 0 : batch.records.size();
        }
        batch = DeliveryBatch{};  // the records go before the caller is idle again
        std::lock_guard lock(state->mutex);
        state->calling = false;
        state->changed.notify_all();
    }
    return 0;
}

void SinkCaller::Call(DeliveryBatch& batch, SinkTarget& target) {
    // Done before any sink is looked up, so the refresh ends as busy even when its connection has
    // gone.
    if (batch.lastRefresh && batch.refreshBusy) batch.refreshBusy->store(false, std::memory_order_release);
    std::vector<DWORD> cookies;
    if (batch.refresh) {
        cookies.push_back(batch.connection);
    } else {
        cookies = target.Cookies();
    }
    if (cookies.empty()) return;
    // Laid out once from the batch's records and passed to each sink in turn, so `batch.records`
    // must stay unchanged until the loop ends.
    EventStructArray events(batch.records);
    bool called = false;
    bool allSucceeded = true;
    for (DWORD cookie : cookies) {
        // Looked up again right before the call: a sink unadvised meanwhile is left alone.
        const ComPtr<IOPCEventSink> sink = target.Claim(cookie);
        if (!sink) continue;
        called = true;
        // A failing sink keeps receiving later deliveries; its failure is reported nowhere.
        const HRESULT hr = sink->OnEvent(target.ClientSubscription(), batch.refresh ? TRUE : FALSE,
                                         batch.lastRefresh ? TRUE : FALSE, events.Count(), events.Data());
        if (FAILED(hr)) allSucceeded = false;
    }
    // The client object's time of last delivery: after a refresh batch, and after an ordinary
    // batch that every sink took.
    if (called && (batch.refresh || allSucceeded)) target.Delivered();
}
