// RequestHandOver: marks, for the thread that hands work over, that the work is a client's
// asynchronous request rather than a channel's scan. The hand-over passes through operations
// and the driver's device order, which take plain work; the device's queue reads the mark to
// keep requests within a share of their own, so that a client flooding a slow PLC with
// requests can never take the room that PLC's scans need.
//
// The mark is per thread and scoped: it holds while the scope lives, and only on the thread
// that made it, which is the one that queues the work (the hand-over is synchronous).
#pragma once

class RequestHandOverScope final {
public:
    RequestHandOverScope() : outer_(active_) { active_ = true; }
    ~RequestHandOverScope() { active_ = outer_; }
    RequestHandOverScope(const RequestHandOverScope&) = delete;
    RequestHandOverScope& operator=(const RequestHandOverScope&) = delete;

    // True while a scope lives on the calling thread.
    static bool Active() { return active_; }

private:
    bool outer_;
    static inline thread_local bool active_ = false;
};
