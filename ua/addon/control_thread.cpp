/*
 * Runs posted jobs one at a time on a thread of its own. Post queues under the lock, and Loop runs
 * each job unlocked, so a job may post another. The destructor sets ending_ and joins.
 */
#include "ua/addon/control_thread.h"

#include <future>

namespace ua {

ControlThread::ControlThread() : thread_([this] { Loop(); }) {}

ControlThread::~ControlThread() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ControlThread::Post(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ControlThread::RunAndWait(std::function<void()> job) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    Post([&job, &done] {
        job();
        done.set_value();
    });
    finished.wait();
}

void ControlThread::Loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return ending_ || !jobs_.empty(); });
        // Ending alone does not stop the loop: it returns only once the queue is empty.
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        // What the job captured is destroyed before the lock is retaken.
        job = nullptr;
        guard.lock();
    }
}

}  // namespace ua
