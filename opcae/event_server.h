// COPCEventServer: the AE side of the server host (kind 2), one per host. It owns the event
// categories and condition definitions (fixed tables), the condition store, and the list of
// the subscriptions of all its clients, and it is the target of the scanner's event generation
// (write tracking).
//
// Life cycle: made with the host; Start with the first AE connection (the AE pool is taken,
// the scanner's events come here, the subscriptions' delivery tasks are scheduled, the alarm
// side starts); Stop with the last (the reverse, waiting for delivery and refresh runs, since
// the host destroys the pool next).
//
// Condition states survive a Stop and the next Start: the store belongs to this object, which
// lives as long as the host, and an alarm side that starts again finds its conditions with
// their active and acknowledged states (CreateCondition hands out the existing one). So an
// alarm that nobody acknowledged is still unacknowledged when a client comes back.
//
// Locks: the condition store lock guards the store only (conditions have their own locks and
// are never locked under it); the subscription lock guards the list of subscriptions and is
// taken inside a condition's lock when an event is published; the pool lock guards the pool
// pointer and the running flag, and is taken before the subscription lock.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "addrspace/address_space_server.h"
#include "opcae/ae_host_services.h"
#include "opcae/alarm_condition.h"
#include "opcae/opc_condition.h"
#include "opcae/subscription_core.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "runtime/server_side.h"
#include "tagcache/tag_interfaces.h"

class CounterBlock;

// What raises the alarm conditions (the alarm binders and their sources). The event server
// starts it after its own start and stops it before its own stop, both under the host lock.
struct IAlarmSide : IUnknown {
    static constexpr IID kIid = MakeGuid("C7A0D2E4-61B3-4F0A-8E59-2D4B7F13A6C8");
    using BaseInterface = IUnknown;

    virtual HRESULT Start(COPCEventServer& server, COPCAddressSpaceServer* root) = 0;
    virtual HRESULT Stop() = 0;
};

// One client object as the event server sees it, for the shutdown reason.
struct IAEClientObject {
    virtual void TakeShutdownReason(LPCOLESTR reason) = 0;

protected:
    ~IAEClientObject() = default;
};

class COPCEventServer final : public ComObject<COPCEventServer, IServerSide, IEventGeneration>,
                              public IConditionHost,
                              public IConditionEventPublisher {
public:
    static constexpr const char* kClassName = "COPCEventServer";
    // Answered by QueryInterface with the object itself: how a client object tells the event
    // server from another side handed to it.
    static constexpr IID kClassIid = MakeGuid("0E5D7B18-93C4-4A26-B1F7-5C8A2E04D9B3");

    explicit COPCEventServer(IAEHostServices& host);
    HRESULT QueryInterfaceFallback(REFIID iid, void** object);

    // IServerSide
    DWORD Kind() override { return kServerKindAE; }
    HRESULT SetRoot(COPCAddressSpaceServer* root) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT ShutdownRequested(LPCOLESTR reason) override;
    HRESULT End() override;

    // IEventGeneration (write tracking): a simple or tracking event to every subscription.
    HRESULT GenerateSimpleEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                DWORD severity, DWORD category) override;
    HRESULT GenerateTrackingEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                  DWORD severity, DWORD category, std::u16string_view actorId) override;

    // IConditionHost
    HRESULT CreateCondition(std::u16string_view source, std::u16string_view conditionName,
                            std::u16string_view areaText, ComPtr<IAlarmCondition>& condition) override;
    HRESULT FindCondition(std::u16string_view source, std::u16string_view conditionName,
                          ComPtr<IAlarmCondition>& condition) override;

    // IConditionEventPublisher: hands the event to every subscription.
    void PublishEvent(const EventRecord& record) override;

    // The alarm side; set before the first Start (the host's composition).
    void SetAlarmSide(ComPtr<IAlarmSide> alarmSide);
    ComPtr<IAlarmSide> AlarmSide() const;

    IAEHostServices& Host() noexcept { return host_; }
    CounterBlock& Counters() noexcept;
    ComPtr<COPCAddressSpaceServer> Root() const;
    bool IsRunning() const;

    // The condition, for the client objects (E_INVALIDARG when unknown).
    HRESULT LookupCondition(std::u16string_view source, std::u16string_view conditionName,
                            ComPtr<COPCCondition>& condition);
    // Every condition, in the store's order (source, then condition name).
    std::vector<ComPtr<COPCCondition>> Conditions() const;

    // Subscriptions join when made and leave when their object goes; one that joins while the
    // server runs starts its delivery at once.
    void RegisterSubscription(SubscriptionCore* core);
    void UnregisterSubscription(SubscriptionCore* core);
    void RegisterClient(IAEClientObject* client);
    void UnregisterClient(IAEClientObject* client);

private:
    ~COPCEventServer() override;

    HRESULT RaiseEvent(DWORD eventType, std::u16string_view source, ULONGLONG time, std::u16string_view message,
                       DWORD severity, DWORD category, std::u16string_view actorId);

    IAEHostServices& host_;

    mutable CriticalSection rootLock_;
    ComPtr<COPCAddressSpaceServer> root_;
    ComPtr<IAlarmSide> alarmSide_;

    // The condition store lock.
    mutable CriticalSection storeLock_;
    std::map<std::pair<std::u16string, std::u16string>, ComPtr<COPCCondition>> conditions_;

    // The pool lock.
    mutable CriticalSection poolLock_;
    ComponentTaskPool* pool_ = nullptr;
    bool running_ = false;

    // The subscription lock.
    mutable CriticalSection subscriptionsLock_;
    std::vector<ComPtr<SubscriptionCore>> subscriptions_;
    std::vector<IAEClientObject*> clients_;
};
