#include "service/feed_queue.h"

namespace service {

FeedQueue::FeedQueue(std::shared_ptr<IFeedConsumer> consumer) : consumer_(std::move(consumer)) {
    thread_ = std::thread([this] { Run(); });
}

FeedQueue::~FeedQueue() {
    Close();
    // The owner keeps a queue closed from its own call until Join has collected the thread;
    // should it not, the thread is not left joinable behind a destroyed object.
    if (thread_.joinable()) {
        if (OnDeliveryThread()) thread_.detach();
        else thread_.join();
    }
}

void FeedQueue::Admit(std::uint32_t handle) {
    std::lock_guard guard(lock_);
    slots_.try_emplace(handle, Slot{handle, nullptr, false});
}

void FeedQueue::Withdraw(std::uint32_t handle) {
    std::lock_guard guard(lock_);
    const auto found = slots_.find(handle);
    if (found == slots_.end()) return;
    if (found->second.pending) std::erase(pending_, &found->second);
    slots_.erase(found);
}

bool FeedQueue::PushLocked(std::uint32_t handle, std::shared_ptr<const ItemValue>&& value) {
    const auto found = slots_.find(handle);
    if (found == slots_.end()) return false;  // withdrawn while its change was on the way
    Slot& slot = found->second;
    slot.value = std::move(value);
    if (slot.pending) {
        // The latest value wins: the one still waiting is never delivered.
        ++statistics_.dropped;
        return false;
    }
    slot.pending = true;
    pending_.push_back(&slot);
    return pending_.size() == 1;
}

void FeedQueue::Push(std::uint32_t handle, const std::shared_ptr<const ItemValue>& value) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        wake = PushLocked(handle, std::shared_ptr<const ItemValue>(value));
    }
    if (wake) wake_.notify_one();
}

void FeedQueue::Push(std::vector<FeedChange>& changes) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        for (FeedChange& change : changes) wake = PushLocked(change.handle, std::move(change.value)) || wake;
    }
    if (wake) wake_.notify_one();
}

void FeedQueue::Close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        pending_.clear();
        slots_.clear();
    }
    wake_.notify_all();
    Join();
}

void FeedQueue::Join() {
    if (OnDeliveryThread()) return;
    std::lock_guard guard(joinLock_);
    if (thread_.joinable()) thread_.join();
}

FeedStatistics FeedQueue::Statistics() const {
    std::lock_guard guard(lock_);
    FeedStatistics statistics = statistics_;
    statistics.pending = pending_.size();
    return statistics;
}

void FeedQueue::Run() {
    std::vector<FeedChange> batch;
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return closed_ || !pending_.empty(); });
        if (closed_) return;
        batch.clear();
        batch.reserve(pending_.size());
        for (Slot* slot : pending_) {
            slot->pending = false;
            batch.push_back(FeedChange{slot->handle, std::move(slot->value)});
        }
        pending_.clear();
        statistics_.delivering = true;
        guard.unlock();
        // No lock is held here: the consumer may take as long as it likes, and may call back
        // into the service, Close included.
        consumer_->OnChanges(batch);
        guard.lock();
        statistics_.delivering = false;
        statistics_.delivered += batch.size();
        ++statistics_.batches;
    }
}

}  // namespace service
