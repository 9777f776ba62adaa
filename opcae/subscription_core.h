// SubscriptionCore: the working part of one event subscription: its settings, filter,
// returned-attribute selection, event buffer, delivery and refresh tasks and sink caller.
//
// It is split from the COM object (COPCEventSubscription) for the sake of its tasks: a task of
// the AE pool keeps the core alive through its owner reference, so the core is never destroyed
// under a running task, and the event server keeps the cores it delivers to in its own list,
// so it never touches a subscription object whose last reference is going. The COM object owns
// its core and ends it (Close) when the client lets go.
//
// Order: records leave the buffer and enter the sink caller's queue in one step under the
// buffer lock, whichever path takes them (a full buffer, the delivery task, a smaller maximum
// size), so no batch can overtake an earlier one; a refresh reserves its place in that queue
// before it pictures the conditions (see SinkCaller).
//
// Locks, in order: the settings lock before the task lock, and before the buffer lock; under
// the buffer lock only the sink caller's and the sink target's own locks are taken. None is
// held while calling out (sinks are called by the sink caller's thread) or while waiting for a
// task. The event server's subscription lock (and a condition's lock) may be held when Receive
// runs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "opc/opcae.h"
#include "opcae/event_filter.h"
#include "opcae/event_record.h"
#include "opcae/sink_caller.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/win32/sync.h"

class COPCEventServer;
class ComponentTaskPool;

inline constexpr DWORD kLeastBufferTime = 50;
inline constexpr DWORD kMostEventsPerDelivery = 10000;
// More attributes than any category lists are refused before the array is read.
inline constexpr DWORD kMostReturnedAttributes = 64;

class SubscriptionCore final : public ComObject<SubscriptionCore, IUnknown> {
public:
    SubscriptionCore(ComPtr<COPCEventServer> server, std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery);

    // The revision rules: below 50 ms becomes 50; 0 or above 10000 events becomes 10000.
    static DWORD ReviseBufferTime(DWORD requested) noexcept;
    static DWORD ReviseMaxSize(DWORD requested) noexcept;

    // The subscription's sinks; set by the COM object for its life, cleared by Close.
    void SetSinks(ConnectionPoint<IOPCEventSink>* sinks);

    // SetState's work (creation uses it too): a null pointer leaves that setting. The revised
    // values are written. Switching active on starts the delivery task, off cancels it and a
    // refresh that has not begun.
    void SetState(const BOOL* active, const DWORD* bufferTime, const DWORD* maxSize, OPCHANDLE clientSubscription,
                  DWORD* revisedBufferTime, DWORD* revisedMaxSize);
    HRESULT SetFilter(DWORD eventType, DWORD categoryCount, const DWORD* categories, DWORD lowSeverity,
                      DWORD highSeverity, DWORD areaCount, const LPWSTR* areas, DWORD sourceCount,
                      const LPWSTR* sources);
    HRESULT SelectReturnedAttributes(DWORD category, DWORD count, const DWORD* attributeIds);
    HRESULT Refresh(DWORD connection);

    // An event from the event server: filtered, completed and buffered (a full buffer is
    // delivered first).
    void Receive(const EventRecord& record);

    // The event server starts or stops: the delivery task follows (Stop waits for runs).
    void StartDelivery(ComponentTaskPool* pool);
    void StopDelivery();
    // The COM object goes: no more tasks, nothing more is called.
    void Close();

    ULONGLONG LostEvents() const { return caller_.LostEvents(); }
    void DeliverNow() { DeliverBuffered(); }
    bool WaitDeliveriesIdle(DWORD milliseconds) { return caller_.WaitIdle(milliseconds); }

private:
    ~SubscriptionCore() override;

    enum class RefreshTask { None, Scheduled, Running };

    static void DeliveryProcedure(void* argument);
    static void RefreshProcedure(void* argument);
    void DeliverBuffered();
    void RunRefresh();
    // Hands records to the sink caller as an ordinary batch; under the buffer lock.
    void PostDeliveryLocked(std::vector<EventRecord> records);
    // The refresh's walk over the condition store, batch by batch into reserved places.
    void SendRefresh(DWORD connection, const EventFilter& filter, const std::map<DWORD, std::vector<DWORD>>& selection,
                     DWORD maxSize);
    bool Complete(const EventRecord& record, const EventFilter& filter,
                  const std::map<DWORD, std::vector<DWORD>>& selection, EventRecord& completed) const;
    // Under the task lock.
    void ScheduleDeliveryLocked();
    void CancelDeliveryLocked(bool wait);

    const ComPtr<COPCEventServer> server_;
    const std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery_;

    // The settings lock.
    mutable CriticalSection settingsLock_;
    bool active_ = false;
    DWORD bufferTime_ = kLeastBufferTime;
    DWORD maxSize_ = kMostEventsPerDelivery;
    EventFilter filter_;
    std::map<DWORD, std::vector<DWORD>> selection_;
    RefreshTask refreshTask_ = RefreshTask::None;
    DWORD refreshConnection_ = 0;
    // Counts the refreshes asked for: the end of one run must not undo the state of a refresh
    // that its own last batch made the client ask for.
    ULONGLONG refreshGeneration_ = 0;
    bool closed_ = false;
    // From Refresh until just before the last refresh batch is called.
    const std::shared_ptr<std::atomic<bool>> refreshBusy_;

    // The task lock: the pool in use and the task identifiers.
    mutable CriticalSection taskLock_;
    ComponentTaskPool* pool_ = nullptr;
    DWORD deliveryTask_ = 0;
    // Also cleared by the refresh run itself, which must not take the task lock (StopDelivery
    // waits for that run under it).
    std::atomic<DWORD> refreshTaskId_{0};

    // The buffer lock.
    mutable CriticalSection bufferLock_;
    std::vector<EventRecord> buffer_;

    const std::shared_ptr<SinkTarget> target_;
    SinkCaller caller_;
};
