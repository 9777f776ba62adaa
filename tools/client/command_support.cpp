#include "tools/client/command_support.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace client {

void WaitUntilDoneOrInterrupted(const ClientRequest& request, const ClientEnvironment& environment) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = request.durationSeconds
                           ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*request.durationSeconds))
                           : Clock::duration::max();
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock guard(lock);
    for (;;) {
        if (environment.interrupted && environment.interrupted()) return;
        const auto elapsed = Clock::now() - start;
        if (elapsed >= limit) return;
        // An interrupt is a flag set by a signal handler, which cannot notify; it is looked at
        // ten times a second.
        const auto step = std::min<Clock::duration>(limit - elapsed, std::chrono::milliseconds(100));
        never.wait_for(guard, step);
    }
}

}  // namespace client
