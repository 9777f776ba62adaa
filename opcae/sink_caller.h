// SinkCaller: the thread of one subscription that makes its OnEvent calls.
//
// Why a thread of its own: a client's sink may be slow, fail or never return. Were OnEvent
// called on a worker of the AE pool, two such sinks would hold both workers and stop delivery
// to every other subscription; called by the thread that raised the event (a full buffer), it
// would stop alarm evaluation or a client's write. So the delivery task of the AE pool only
// takes the buffered records and posts them here, and a slow sink holds nothing but its own
// subscription's later deliveries: the delivery of other subscriptions is held for no time.
//
// Bounds: at most kMostQueuedEvents events of ordinary batches wait behind the call in
// progress (four full deliveries: a burst to a healthy sink fits); a batch that would go beyond
// drops the oldest waiting ordinary batches first and counts their events as lost.
// Refresh batches are never dropped (a refresh is bounded by the condition store). The thread
// starts with the first batch and ends when the caller is quit; a call in progress then
// finishes on its own, and nothing that is queued behind it is called any more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "opc/opcae.h"
#include "opcae/event_record.h"
#include "platform/com/comptr.h"
#include "platform/win32/thread.h"

struct DeliveryBatch {
    std::vector<ComPtr<IOPCEventSink>> sinks;
    OPCHANDLE clientSubscription = 0;
    bool refresh = false;
    bool lastRefresh = false;
    std::vector<EventRecord> records;
    // Refresh: cleared just before the last call, so that a client that answers the last
    // batch with a new Refresh is not told OPC_E_BUSY.
    std::shared_ptr<std::atomic<bool>> refreshBusy;
    // The client object's time of last delivery: set after a refresh batch, and after an
    // ordinary batch that every sink took.
    std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery;
};

class SinkCaller {
public:
    static constexpr std::size_t kMostQueuedEvents = 40000;
    // How long ending the caller waits for a call in progress before it lets the thread finish
    // on its own.
    static constexpr DWORD kEndWaitMilliseconds = 1000;

    SinkCaller();
    ~SinkCaller();
    SinkCaller(const SinkCaller&) = delete;
    SinkCaller& operator=(const SinkCaller&) = delete;

    // Queues a batch (see the bounds above). E_OUTOFMEMORY or E_FAIL when the thread cannot be
    // had (the batch is dropped and counted); E_ABORT after Quit.
    HRESULT Post(DeliveryBatch batch);
    // Drops what waits and lets the thread end (waits up to kEndWaitMilliseconds, unless
    // called on the caller thread itself).
    void Quit();
    // Events dropped so far because the sink did not keep up.
    ULONGLONG LostEvents() const;
    // True once nothing waits and no call is in progress (tests).
    bool WaitIdle(DWORD milliseconds);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<DeliveryBatch> queue;
        bool quit = false;
        bool calling = false;
        ULONGLONG lost = 0;
        std::size_t queuedEvents = 0;  // in ordinary batches
        DWORD threadId = 0;
    };

    static DWORD Run(const std::shared_ptr<State>& state);
    static void Call(DeliveryBatch& batch);

    // Shared with the thread's body, which may outlive this object (a sink that never returns).
    std::shared_ptr<State> state_;
    std::unique_ptr<Thread> thread_;
    std::mutex threadMutex_;
};
