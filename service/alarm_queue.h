// The queue and delivery thread of one alarm feed (the rules are in alarm_feed.h). Internal to
// the service: the event server's threads Push, the feed's own thread calls the consumer.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "service/alarm_feed.h"

namespace service {

class AlarmQueue {
public:
    explicit AlarmQueue(std::shared_ptr<IAlarmConsumer> consumer);
    ~AlarmQueue();
    AlarmQueue(const AlarmQueue&) = delete;
    AlarmQueue& operator=(const AlarmQueue&) = delete;

    // Never waits for the consumer.
    void Push(AlarmBatch&& batch);
    // As FeedQueue::Close: waits for a call under way unless called from the feed's own thread.
    void Close();
    void Join();
    bool OnDeliveryThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    AlarmFeedStatistics Statistics() const;

private:
    void Run();

    const std::shared_ptr<IAlarmConsumer> consumer_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<AlarmBatch> pending_;
    std::size_t pendingEvents_ = 0;
    std::uint64_t lostSinceLastBatch_ = 0;
    AlarmFeedStatistics statistics_;
    bool closed_ = false;
    std::mutex joinLock_;
    std::thread thread_;
};

}  // namespace service
