/*
 * Limits repeated log lines per kind and subject. Log first closes windows that have run out, then
 * writes the event or counts it as held; Flush closes them without a new event. The list keeps
 * windows by age and the map finds them by key, so both must change together under lock_.
 */
#include "sparkplug/edge_log.h"

#include <chrono>

namespace sparkplug {

LogLimiter::LogLimiter(Write write, Clock clock) : write_(std::move(write)), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
        };
}

void LogLimiter::Close(const Window& window) {
    // A window that held nothing closes silently. With 12 events in one window, 5 were written and
    // the line says 7 more.
    if (window.held == 0) return;
    write_("sparkplug: " + std::to_string(window.held) + " more " + window.kind + " lines of " + window.subject +
           " in " + std::to_string(kWindowMs / 1000) + " s not shown");
}

void LogLimiter::FlushLocked(std::uint64_t now, bool all) {
    // Windows open in the order they started: the first one still open ends the walk.
    while (!windows_.empty()) {
        const Window& oldest = windows_.front();
        if (!all && now - oldest.start < kWindowMs) break;
        Close(oldest);
        // The key is built from the list entry, so it must be erased before pop_front destroys
        // that entry.
        byKey_.erase(oldest.kind + '\0' + oldest.subject);
        windows_.pop_front();
    }
}

void LogLimiter::Log(const LogEvent& event) {
    std::lock_guard guard(lock_);
    const std::uint64_t now = clock_();
    FlushLocked(now, false);
    if (event.kind == nullptr || *event.kind == '\0') {
        write_(event.Line());
        return;
    }
    // The zero byte keeps kind and subject apart, so "ab" with "c" and "a" with "bc" differ. The
    // erasing code must build the same key.
    std::string key = std::string(event.kind) + '\0' + event.subject;
    auto found = byKey_.find(key);
    if (found == byKey_.end()) {
        if (windows_.size() >= kMaxSubjects) {
            // Windows that are still open all started within the window: the oldest goes.
            Close(windows_.front());
            byKey_.erase(windows_.front().kind + '\0' + windows_.front().subject);
            windows_.pop_front();
        }
        windows_.push_back(Window{event.kind, event.subject, now, 0, 0});
        // List iterators stay valid while other windows come and go, so the map can hold them.
        found = byKey_.emplace(std::move(key), std::prev(windows_.end())).first;
    }
    Window& window = *found->second;
    if (window.written < kLinesPerWindow) {
        ++window.written;
        write_(event.Line());
    } else {
        ++window.held;
    }
}

void LogLimiter::Flush(bool all) {
    std::lock_guard guard(lock_);
    FlushLocked(clock_(), all);
}

}  // namespace sparkplug
