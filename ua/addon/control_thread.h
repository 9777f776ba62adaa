// The thread on which the addon starts and stops the in-process server. Stopping waits for the
// server to end, and the server closes its PLC connections first (with a pause for each), so
// none of it may run on JavaScript's thread: while it runs, that thread keeps answering reads,
// publishes and keep-alives. The server is also made and let go of on one thread only, since the
// in-process server enters its apartment on the thread that makes it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ua {

class ControlThread {
public:
    ControlThread();
    // Runs the jobs still queued, then ends the thread.
    ~ControlThread();
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;

    // Queues `job`; jobs run one at a time, in the order posted.
    void Post(std::function<void()> job);
    // Queues `job` and waits for it: only for the process's end, when nothing is left to answer.
    void RunAndWait(std::function<void()> job);

private:
    void Loop();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace ua
