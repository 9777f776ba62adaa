/*
 * Runs a subscription's OnEvent calls on a thread of their own, fed by a bounded queue. Post
 * starts the thread when needed and appends a batch; Run takes one batch at a time and calls the
 * sinks with no lock held. Queue, flags and counts sit in a State that the thread shares by
 * reference count. Quit drops the queue and tells the thread to end. When both mutexes are needed
 * together, threadMutex_ is taken before the one in State.
 */
#include "opcae/sink_caller.h"

#include <chrono>

#include "platform/win32/sync.h"
#include "platform/win32/time.h"

SinkCaller::SinkCaller() : state_(std::make_shared<State>()) {}

SinkCaller::~SinkCaller() { Quit(); }

HRESULT SinkCaller::Post(DeliveryBatch batch) {
    {
        std::lock_guard lock(threadMutex_);
        {
            std::lock_guard stateLock(state_->mutex);
            if (state_->quit) return E_ABORT;
        }
        if (!thread_) {
            // The thread gets its own reference to the state and no pointer to this object, which
            // may be gone before the thread is.
            std::shared_ptr<State> state = state_;
            const HRESULT hr = Thread::Start([state] { return Run(state); }, thread_);
            if (FAILED(hr)) {
                std::lock_guard stateLock(state_->mutex);
                state_->lost += batch.records.size();
                return hr;
            }
        }
    }
    std::lock_guard lock(state_->mutex);
    // Asked again, because Quit may have run after the first check let go of the mutex.
    if (state_->quit) return E_ABORT;
    if (!batch.refresh) {
        // Example: batches of 10000, 10000, 10000 and 5000 wait and 10000 more arrive. 45000 is
        // above the limit of 40000, so the oldest goes and 35000 events wait afterwards.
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
    // Counted before the move, which empties the records. Refresh batches count as 0, here and
    // when Run takes them.
    const std::size_t events = batch.refresh ? 0 : batch.records.size();
    try {
        state_->queue.push_back(std::move(batch));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    state_->queuedEvents += events;
    state_->changed.notify_all();
    return S_OK;
}

void SinkCaller::Quit() {
    std::deque<DeliveryBatch> dropped;  // released outside the lock: a sink's Release may call back
    DWORD threadId = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        dropped.swap(state_->queue);
        state_->queuedEvents = 0;
        threadId = state_->threadId;
        state_->changed.notify_all();
    }
    dropped.clear();
    std::unique_ptr<Thread> thread;
    {
        // Taken only after the state's mutex is released, since Post locks the two in the opposite
        // order.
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

bool SinkCaller::WaitIdle(DWORD milliseconds) {
    std::unique_lock lock(state_->mutex);
    // calling covers the batch that has left the queue but is still with a sink. The result is
    // false when the time runs out first.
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
            state->changed.wait(lock, [&] { return state->quit || !state->queue.empty(); });
            // Tested before the queue, so waiting batches are not called after Quit.
            if (state->quit) break;
            batch = std::move(state->queue.front());
            state->queue.pop_front();
            if (!batch.refresh) state->queuedEvents -= batch.records.size();
            state->calling = true;
        }
        Call(batch);
        batch = DeliveryBatch{};  // the sinks and records go before the caller is idle again
        std::lock_guard lock(state->mutex);
        state->calling = false;
        state->changed.notify_all();
    }
    return 0;
}

void SinkCaller::Call(DeliveryBatch& batch) {
    EventStructArray events(batch.records);
    if (batch.lastRefresh && batch.refreshBusy) batch.refreshBusy->store(false, std::memory_order_release);
    bool allSucceeded = true;
    for (const ComPtr<IOPCEventSink>& sink : batch.sinks) {
        // A failing sink keeps receiving later deliveries; its failure is reported nowhere.
        const HRESULT hr = sink->OnEvent(batch.clientSubscription, batch.refresh ? TRUE : FALSE,
                                         batch.lastRefresh ? TRUE : FALSE, events.Count(), events.Data());
        if (FAILED(hr)) allSucceeded = false;
    }
    // A refresh counts as delivered whatever the sinks return; an ordinary batch needs success
    // from all of them.
    if (batch.lastDelivery && (batch.refresh || allSucceeded))
        batch.lastDelivery->store(GetSystemFileTime(), std::memory_order_release);
}
