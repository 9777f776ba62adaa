/*
 * Passes alarm batches from the event server's threads to one consumer through a bounded queue and
 * a thread of its own. Push appends and trims, Run takes batches out in order and calls the
 * consumer unlocked, and Close ends both. lock_ guards the queue and its counters.
 */
#include "service/alarm_queue.h"

namespace service {

AlarmQueue::AlarmQueue(std::shared_ptr<IAlarmConsumer> consumer) : consumer_(std::move(consumer)) {
    thread_ = std::thread([this] { Run(); });
}

AlarmQueue::~AlarmQueue() {
    Close();
    if (thread_.joinable()) {
        if (OnDeliveryThread()) thread_.detach();
        else thread_.join();
    }
}

void AlarmQueue::Push(AlarmBatch&& batch) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        pendingEvents_ += batch.events.size();
        pending_.push_back(std::move(batch));
        // Too far behind: the oldest go first, and the count tells the consumer. The newest batch
        // always stays, so that a refresh's last call still arrives.
        while (pendingEvents_ > kMostPendingAlarmEvents && pending_.size() > 1) {
            // Batches of 12000, 7000 and 3000 events make 22000: the first is dropped whole, 10000
            // remain, and the next batch delivered reports 12000 lost.
            const std::size_t count = pending_.front().events.size();
            pendingEvents_ -= count;
            lostSinceLastBatch_ += count;
            statistics_.lost += count;
            pending_.pop_front();
        }
    }
    wake_.notify_one();
}

void AlarmQueue::Close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        // Waiting batches are discarded undelivered and are not counted as lost.
        pending_.clear();
        pendingEvents_ = 0;
    }
    wake_.notify_all();
    Join();
}

void AlarmQueue::Join() {
    // The thread cannot wait for itself.
    if (OnDeliveryThread()) return;
    std::lock_guard guard(joinLock_);
    if (thread_.joinable()) thread_.join();
}

AlarmFeedStatistics AlarmQueue::Statistics() const {
    std::lock_guard guard(lock_);
    AlarmFeedStatistics statistics = statistics_;
    statistics.pending = pendingEvents_;
    return statistics;
}

void AlarmQueue::Run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return closed_ || !pending_.empty(); });
        // Checked before taking a batch, so closing wins over waiting work.
        if (closed_) return;
        AlarmBatch batch = std::move(pending_.front());
        pending_.pop_front();
        pendingEvents_ -= batch.events.size();
        batch.lostBefore = lostSinceLastBatch_;
        lostSinceLastBatch_ = 0;
        // Unlocked, so Push does not wait and the consumer may call Close.
        guard.unlock();
        consumer_->OnAlarms(batch);
        guard.lock();
        statistics_.delivered += batch.events.size();
    }
}

}  // namespace service
