// The queue and delivery thread of one feed (see feed.h for the rules). Internal to the
// service: the server's delivery threads Push, the feed's own thread calls the consumer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/feed.h"

namespace service {

class FeedQueue {
public:
    explicit FeedQueue(std::shared_ptr<IFeedConsumer> consumer);
    // Close() must have been called.
    ~FeedQueue();
    FeedQueue(const FeedQueue&) = delete;
    FeedQueue& operator=(const FeedQueue&) = delete;

    // The handles whose values are passed on; a value for any other handle (one removed while
    // its change was on the way) is not.
    void Admit(std::uint32_t handle);
    void Withdraw(std::uint32_t handle);

    // Never waits for the consumer: takes the queue's lock for a few instructions per value.
    void Push(std::uint32_t handle, const std::shared_ptr<const ItemValue>& value);
    // The same for the changes of one server delivery, under one taking of the lock; the values
    // are moved into the queue.
    void Push(std::vector<FeedChange>& changes);

    // Ends delivery. From any thread but the feed's own: waits until a call of the consumer
    // under way has returned, so none comes after. From the consumer's own call: returns at
    // once, that call is the last, and the thread ends when it returns: the owner must keep
    // the queue until Join (from another thread) has collected it.
    void Close();
    // Waits for the delivery thread to end; Close first. Does nothing on the feed's own thread.
    void Join();
    bool OnDeliveryThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    FeedStatistics Statistics() const;

private:
    // One admitted handle: its waiting value, if any. The slots live as long as their handle is
    // admitted, so that a change costs a look-up and no allocation.
    struct Slot {
        std::uint32_t handle = 0;
        std::shared_ptr<const ItemValue> value;
        bool pending = false;
    };

    void Run();
    // Under lock_; true when the queue went from empty to not empty.
    bool PushLocked(std::uint32_t handle, std::shared_ptr<const ItemValue>&& value);

    const std::shared_ptr<IFeedConsumer> consumer_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::unordered_map<std::uint32_t, Slot> slots_;  // the admitted handles
    std::vector<Slot*> pending_;                       // in the order their first value came
    FeedStatistics statistics_;
    bool closed_ = false;
    std::mutex joinLock_;  // two closers must not join the one thread at once
    std::thread thread_;
};

}  // namespace service
