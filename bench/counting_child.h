// A counter in a child process of its own, so that its work (an MQTT subscriber decoding what
// arrives, say) is not this process's CPU: the child writes its running count to a pipe after
// every turn of its loop, and a thread here keeps the last count read. The child is stopped by
// its process id when this goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace bench_support {

class CountingChild {
public:
    CountingChild() = default;
    ~CountingChild() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // The child's end of the pipe went with it: the reader sees the end and stops.
        if (reader_.joinable()) reader_.join();
        if (input_ >= 0) close(input_);
    }
    CountingChild(const CountingChild&) = delete;
    CountingChild& operator=(const CountingChild&) = delete;

    // Runs `body(out)` in a new child process. `body` never returns: it writes its count (a
    // std::uint64_t) to the descriptor `out` after every turn and ends the process with _exit
    // (once a write fails, this side has gone). False when the child could not be made.
    template <class Body>
    bool Start(Body body) {
        int ends[2];
        if (pipe(ends) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(ends[0]);
            body(ends[1]);
            _exit(0);
        }
        close(ends[1]);
        input_ = ends[0];
        if (pid_ < 0) return false;
        reader_ = std::thread([this] {
            std::uint64_t value = 0;
            while (read(input_, &value, sizeof value) == sizeof value) count_.store(value);
        });
        return true;
    }

    std::uint64_t Count() const { return count_.load(); }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::atomic<std::uint64_t> count_{0};
};

}  // namespace bench_support
