// DeviceLane: the order in which one PLC's scans are carried out. One thread per PLC takes the
// work handed to it, one piece after another in the order it came, so that a PLC that answers
// slowly, not at all, or refuses its connection only ever delays its own work: the pool
// workers that hand scans over return at once instead of waiting for that PLC's link.
//
// Ownership: made by the transport provider on a device's first hand-over and kept as long as
// the provider, as the device's link monitor and transport are. End (or the destructor) lets
// the work in progress finish, destroys the queued work without running it, and waits for the
// thread, except from the lane's own thread (a work item that lets go of the last holder),
// where the thread finishes on its own: the thread holds only its shared state, never the lane.
//
// A work item is destroyed on the lane's thread once it has run, outside every lock of the
// lane, so whatever it holds (a channel, an operation) is let go there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/com/comobject.h"
#include "platform/win32/thread.h"

class DeviceLane final : public ComObject<DeviceLane, IUnknown> {
public:
    static constexpr const char* kClassName = "DeviceLane";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;
    // Work waiting on one PLC: one scan per channel of the PLC at most, so a few hundred at
    // the very most, and the clients' requests within their share below; the bound only keeps
    // a fault elsewhere from growing the queue for ever.
    static constexpr std::size_t kQueueLimit = 4096;
    // Of those, the clients' asynchronous requests (handed over under a RequestHandOverScope)
    // may hold at most this many: a client that floods a slow PLC without waiting for answers
    // then has its further requests refused (they fall back as any refused hand-over does)
    // while the PLC's scans still find room.
    static constexpr std::size_t kRequestLimit = 256;

    using Work = std::function<void()>;

    DeviceLane();
    ~DeviceLane() override;

    // Queues `work` behind the work already handed over; the thread starts with the first.
    // Work handed over under a RequestHandOverScope counts as a request (see kRequestLimit).
    // S_OK; E_INVALIDARG for empty work; E_FAIL once ended, when the queue (or, for a request,
    // the requests' share) is full, or when no thread can be had; E_OUTOFMEMORY. On failure
    // `work` is destroyed unrun, before returning.
    HRESULT Post(Work work);
    // True on the lane's own thread.
    bool IsLaneThread() const;
    // Number of work items waiting (not the one running).
    std::size_t Waiting() const;
    // Number of those that are requests.
    std::size_t RequestsWaiting() const;
    // Stops taking work, drops what waits, lets the running item finish and (except on the
    // lane's own thread) waits for the thread. Idempotent.
    void End();

private:
    struct State;
    static DWORD Body(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::unique_ptr<Thread> thread_;  // under state_->lock; made by the first Post
};
