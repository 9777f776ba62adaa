#include "driver/device_lane.h"

#include <deque>
#include <new>
#include <utility>

#include "platform/win32/sync.h"
#include "tagcache/request_hand_over.h"

struct DeviceLane::State {
    struct Item {
        Work work;
        bool request;
    };
    mutable CriticalSection lock;  // queue, requests, ended, threadId
    std::deque<Item> queue;
    std::size_t requests = 0;  // items of the queue that are requests
    bool ended = false;
    DWORD threadId = 0;
    // One unit per queued item, and one more for the end, so the thread always wakes.
    Semaphore posted{0, static_cast<LONG>(kQueueLimit) + 1};
};

DeviceLane::DeviceLane() : state_(std::make_shared<State>()) {}

DeviceLane::~DeviceLane() { End(); }

HRESULT DeviceLane::Post(Work work) {
    if (!work) return E_INVALIDARG;
    const bool request = RequestHandOverScope::Active();
    Work dropped;  // destroyed after the lock, should the hand-over fail
    {
        CriticalSectionLock guard(state_->lock);
        if (state_->ended || state_->queue.size() >= kQueueLimit ||
            (request && state_->requests >= kRequestLimit)) {
            dropped = std::move(work);
            return E_FAIL;
        }
        if (!thread_) {
            std::shared_ptr<State> state = state_;
            const HRESULT started = Thread::Start([state] { return Body(state); }, thread_);
            if (FAILED(started)) {
                thread_.reset();
                dropped = std::move(work);
                return started == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_FAIL;
            }
            state_->threadId = thread_->Id();
        }
        try {
            state_->queue.push_back(State::Item{std::move(work), request});
        } catch (const std::bad_alloc&) {
            dropped = std::move(work);
            return E_OUTOFMEMORY;
        }
        if (request) ++state_->requests;
        state_->posted.Release();
    }
    return S_OK;
}

bool DeviceLane::IsLaneThread() const {
    CriticalSectionLock guard(state_->lock);
    return state_->threadId != 0 && state_->threadId == GetCurrentThreadId();
}

std::size_t DeviceLane::Waiting() const {
    CriticalSectionLock guard(state_->lock);
    return state_->queue.size();
}

std::size_t DeviceLane::RequestsWaiting() const {
    CriticalSectionLock guard(state_->lock);
    return state_->requests;
}

void DeviceLane::End() {
    std::deque<State::Item> dropped;  // destroyed unrun, after the lock
    std::unique_ptr<Thread> thread;
    bool onLane = false;
    {
        CriticalSectionLock guard(state_->lock);
        if (state_->ended) return;
        state_->ended = true;
        dropped.swap(state_->queue);
        state_->requests = 0;
        thread = std::move(thread_);
        onLane = state_->threadId != 0 && state_->threadId == GetCurrentThreadId();
        if (thread) state_->posted.Release();
    }
    dropped.clear();
    // From the lane's own thread the wait would never end; the thread sees `ended` when the
    // item in progress returns and leaves, holding only the shared state.
    if (thread && !onLane) WaitForSingleObject(*thread, INFINITE);
}

DWORD DeviceLane::Body(const std::shared_ptr<State>& state) {
    for (;;) {
        WaitForSingleObject(state->posted, INFINITE);
        Work work;
        {
            CriticalSectionLock guard(state->lock);
            if (state->ended) return 0;
            if (state->queue.empty()) continue;
            State::Item& front = state->queue.front();
            work = std::move(front.work);
            if (front.request) --state->requests;
            state->queue.pop_front();
        }
        work();
        work = nullptr;  // what the item held goes here, with no lock of the lane held
    }
}
