// SinkCaller: the thread of one subscription that makes its OnEvent calls.
//
// Why a thread of its own: a client's sink may be slow, fail or never return. Were OnEvent
// called on a worker of the AE pool, two such sinks would hold both workers and stop delivery
// to every other subscription; called by the thread that raised the event (a full buffer), it
// would stop alarm evaluation or a client's write. So the delivery task of the AE pool only
// takes the buffered records and posts them here, and a slow sink holds nothing but its own
// subscription's later deliveries: the delivery of other subscriptions is held for no time.
//
// Order: batches are called strictly in the order they were posted, so the subscription keeps
// its events in order by posting while it still holds the buffer they came from. A refresh
// batch is reserved in that order before its conditions are pictured and filled afterwards;
// the thread waits at a reserved batch until it is filled, so an event raised after a
// condition was pictured always arrives after that picture.
//
// Who is called: the sinks advised at the moment of each call (SinkTarget), not when the batch
// was posted, so once Unadvise has returned no call begins on that sink; a call that had begun
// ends. Each call made counts once in the OnEvent counter; a batch that finds no sink makes no
// call and counts nothing.
//
// Bounds: at most kMostQueuedEvents events of ordinary batches wait behind the call in
// progress (four full deliveries: a burst to a healthy sink fits); a batch that would go beyond
// drops the oldest waiting ordinary batches first and counts their events as lost (what is
// left keeps its order). Refresh batches are never dropped (a refresh is bounded by the
// condition store). The thread starts with the first batch and ends when the caller is quit; a
// call in progress then finishes on its own, and nothing that is queued behind it is called.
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
#include "platform/com/connectionpoint.h"
#include "platform/win32/thread.h"

class CounterBlock;

// What the caller thread calls: the subscription's connection point as it is at each call, the
// client subscription handle as it is then, the OnEvent counter and the client object's time
// of last delivery. Shared with the thread, which may outlive the subscription while a sink
// does not return; the point is cleared (SetPoint(nullptr)) before the subscription goes, and
// the counter block is only touched while the point is set.
class SinkTarget {
public:
    SinkTarget(CounterBlock& counters, std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery);

    void SetPoint(ConnectionPoint<IOPCEventSink>* point);
    void SetClientSubscription(OPCHANDLE handle) noexcept { clientSubscription_.store(handle); }
    OPCHANDLE ClientSubscription() const noexcept { return clientSubscription_.load(); }

    bool HasSinks() const;
    bool HasSink(DWORD cookie) const;
    std::vector<DWORD> Cookies() const;
    // The sink advised under `cookie` now, counted as one OnEvent call made; null when it has
    // been unadvised or the subscription is closed.
    ComPtr<IOPCEventSink> Claim(DWORD cookie);
    void Delivered() const;

private:
    mutable std::mutex mutex_;
    ConnectionPoint<IOPCEventSink>* point_ = nullptr;
    CounterBlock& counters_;
    std::atomic<OPCHANDLE> clientSubscription_{0};
    const std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery_;
};

struct DeliveryBatch {
    bool refresh = false;
    bool lastRefresh = false;
    // Refresh: the connection the batch goes to.
    DWORD connection = 0;
    std::vector<EventRecord> records;
    // Refresh: cleared just before the last call, so that a client that answers the last
    // batch with a new Refresh is not told OPC_E_BUSY.
    std::shared_ptr<std::atomic<bool>> refreshBusy;
    // A reserved refresh batch that is not filled yet; 0 once it may be called.
    ULONGLONG reservation = 0;
};

class SinkCaller {
public:
    static constexpr std::size_t kMostQueuedEvents = 40000;
    // How long ending the caller waits for a call in progress before it lets the thread finish
    // on its own.
    static constexpr DWORD kEndWaitMilliseconds = 1000;

    explicit SinkCaller(std::shared_ptr<SinkTarget> target);
    ~SinkCaller();
    SinkCaller(const SinkCaller&) = delete;
    SinkCaller& operator=(const SinkCaller&) = delete;

    // Queues an ordinary batch for every sink (see the bounds above). E_OUTOFMEMORY or E_FAIL
    // when the thread cannot be had (the batch is dropped and counted); E_ABORT after Quit.
    HRESULT Post(std::vector<EventRecord> records);
    // Queues a refresh batch for `connection` whose records come with Fill; `reservation`
    // names it. Failures as for Post; nothing is queued then.
    HRESULT Reserve(DWORD connection, std::shared_ptr<std::atomic<bool>> refreshBusy, ULONGLONG& reservation);
    // Completes a reserved batch. False when it is no longer queued (the caller was quit).
    bool Fill(ULONGLONG reservation, std::vector<EventRecord> records, bool last);
    // Drops what waits and lets the thread end (waits up to kEndWaitMilliseconds, unless
    // called on the caller thread itself).
    void Quit();
    // Events dropped so far because the sink did not keep up.
    ULONGLONG LostEvents() const;
    // True once nothing waits and no call is in progress (tests).
    bool WaitIdle(DWORD milliseconds);

private:
    struct State {
        explicit State(std::shared_ptr<SinkTarget> sinkTarget) : target(std::move(sinkTarget)) {}
        const std::shared_ptr<SinkTarget> target;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<DeliveryBatch> queue;
        bool quit = false;
        bool calling = false;
        ULONGLONG lost = 0;
        std::size_t queuedEvents = 0;  // in ordinary batches
        ULONGLONG lastReservation = 0;
        DWORD threadId = 0;
    };

    HRESULT EnsureThread(std::size_t events);
    HRESULT Queue(DeliveryBatch batch);
    static DWORD Run(const std::shared_ptr<State>& state);
    static void Call(DeliveryBatch& batch, SinkTarget& target);

    // Shared with the thread's body, which may outlive this object (a sink that never returns).
    std::shared_ptr<State> state_;
    std::unique_ptr<Thread> thread_;
    std::mutex threadMutex_;
};
