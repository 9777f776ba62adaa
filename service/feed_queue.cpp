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
    admitted_.insert(handle);
}

void FeedQueue::Withdraw(std::uint32_t handle) {
    std::lock_guard guard(lock_);
    admitted_.erase(handle);
    const auto found = pendingIndex_.find(handle);
    if (found == pendingIndex_.end()) return;
    // The change stays in place with no value, so that the positions of the others hold; the
    // delivery leaves such entries out.
    pending_[found->second].value.reset();
    pendingIndex_.erase(found);
}

void FeedQueue::Push(std::uint32_t handle, const std::shared_ptr<const ItemValue>& value) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (closed_ || admitted_.find(handle) == admitted_.end()) return;
        const auto [slot, inserted] = pendingIndex_.try_emplace(handle, pending_.size());
        if (inserted) {
            pending_.push_back(FeedChange{handle, value});
            wake = pending_.size() == 1;
        } else {
            // The latest value wins: the one still waiting is never delivered.
            pending_[slot->second].value = value;
            ++statistics_.dropped;
        }
    }
    if (wake) wake_.notify_one();
}

void FeedQueue::Close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        pending_.clear();
        pendingIndex_.clear();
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
    statistics.pending = pendingIndex_.size();
    return statistics;
}

void FeedQueue::Run() {
    std::vector<FeedChange> batch;
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return closed_ || !pending_.empty(); });
        if (closed_) return;
        batch.clear();
        batch.swap(pending_);
        pendingIndex_.clear();
        std::erase_if(batch, [](const FeedChange& change) { return !change.value; });
        if (batch.empty()) continue;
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
