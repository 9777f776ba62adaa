/*
 * Connects the producers of events with the subscriptions of all clients and keeps the alarm
 * conditions. Scanner events come in through the two Generate methods, become a record in
 * RaiseEvent and go through PublishEvent to each subscription; conditions get this object as their
 * publisher and use the same way out. Start and Stop switch delivery, the scanner's target and the
 * alarm side on and off and leave the condition store alone. Start, Stop and End copy counted
 * references under a lock, so that the alarm side is started and stopped, and subscriptions are
 * stopped and closed, with no lock of this object held.
 */
#include "opcae/event_server.h"

#include <algorithm>

#include "diagnostics/counter_block.h"
#include "opcae/event_categories.h"
#include "runtime/out_of_memory.h"
#include "tagcache/opc_scanner.h"
#include "platform/win32/winerror.h"

COPCEventServer::COPCEventServer(IAEHostServices& host) : host_(host) {}

COPCEventServer::~COPCEventServer() {
    // Sources may still hold conditions: they must not reach a server that is gone.
    for (auto& [key, condition] : conditions_) condition->DetachPublisher();
}

HRESULT CreateEventServer(IAEHostServices& host, ComPtr<COPCEventServer>& server) {
    return CountOutOfMemory(MakeComObject(server, host));
}

HRESULT CreateAEComponent(IAEHostServices& host, ComPtr<IServerSide>& side) {
    side.Reset();
    ComPtr<COPCEventServer> server;
    const HRESULT hr = CreateEventServer(host, server);
    if (FAILED(hr)) return hr;
    side = ComPtr<IServerSide>(server.Get());
    return S_OK;
}

// The result is a pointer to the class itself, not to one of its interfaces, so a caller must
// receive it as COPCEventServer. It is counted like any QueryInterface result and has to be
// released.
HRESULT COPCEventServer::QueryInterfaceFallback(REFIID iid, void** object) {
    if (iid != kClassIid) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
}

CounterBlock& COPCEventServer::Counters() noexcept { return host_.Counters(); }

// ---- life cycle

HRESULT COPCEventServer::SetRoot(COPCAddressSpaceServer* root) {
    CriticalSectionLock lock(rootLock_);
    root_ = ComPtr<COPCAddressSpaceServer>(root);
    return S_OK;
}

ComPtr<COPCAddressSpaceServer> COPCEventServer::Root() const {
    CriticalSectionLock lock(rootLock_);
    return root_;
}

void COPCEventServer::SetAlarmSide(ComPtr<IAlarmSide> alarmSide) {
    CriticalSectionLock lock(rootLock_);
    alarmSide_ = std::move(alarmSide);
}

ComPtr<IAlarmSide> COPCEventServer::AlarmSide() const {
    CriticalSectionLock lock(rootLock_);
    return alarmSide_;
}

bool COPCEventServer::IsRunning() const {
    CriticalSectionLock lock(poolLock_);
    return running_;
}

// Delivery is started first, then the scanner's events, then the alarm side, so that an event
// raised while the alarm side starts finds its subscriptions already delivering. A call while
// running changes nothing and returns S_OK.
HRESULT COPCEventServer::Start() {
    std::vector<ComPtr<SubscriptionCore>> subscriptions;
    {
        CriticalSectionLock lock(poolLock_);
        if (running_) return S_OK;
        running_ = true;
        pool_ = host_.AEPool();
        CriticalSectionLock listLock(subscriptionsLock_);
        subscriptions = subscriptions_;
        // Subscriptions kept across a stop deliver again.
        for (const ComPtr<SubscriptionCore>& core : subscriptions) core->StartDelivery(pool_);
    }
    if (COPCScanner* scanner = host_.Scanner()) scanner->SetEventTarget(ComPtr<IEventGeneration>(this));
    ComPtr<IAlarmSide> alarmSide;
    ComPtr<COPCAddressSpaceServer> root;
    {
        CriticalSectionLock lock(rootLock_);
        alarmSide = alarmSide_;
        root = root_;
    }
    if (alarmSide) {
        const HRESULT hr = alarmSide->Start(*this, root.Get());
        if (FAILED(hr)) {
            // This also calls Stop on the alarm side whose Start has just failed, so an alarm side
            // must accept a Stop after a partial start.
            Stop();
            return hr;
        }
    }
    return S_OK;
}

// The alarm side and the scanner are cut off before delivery ends. Unlike Start, this does not
// test running_, so each step is carried out even on a server that is already stopped.
HRESULT COPCEventServer::Stop() {
    ComPtr<IAlarmSide> alarmSide;
    {
        CriticalSectionLock lock(rootLock_);
        alarmSide = alarmSide_;
    }
    if (alarmSide) alarmSide->Stop();
    if (COPCScanner* scanner = host_.Scanner()) scanner->SetEventTarget(nullptr);
    std::vector<ComPtr<SubscriptionCore>> subscriptions;
    {
        CriticalSectionLock lock(poolLock_);
        // Cleared together with pool_ under the pool lock: a subscription that joins from now on
        // is only listed, not started on a pool about to be destroyed.
        running_ = false;
        pool_ = nullptr;
        CriticalSectionLock listLock(subscriptionsLock_);
        subscriptions = subscriptions_;
    }
    // Outside every lock: a refresh run that is waited for takes condition locks, whose holders
    // may be publishing under the subscription lock.
    for (const ComPtr<SubscriptionCore>& core : subscriptions) core->StopDelivery();
    return S_OK;
}

HRESULT COPCEventServer::ShutdownRequested(LPCOLESTR reason) {
    // clients_ holds uncounted pointers. Keeping the lock through the loop makes a client that is
    // being destroyed wait in UnregisterClient until its call here is over. TakeShutdownReason
    // only stores the text and schedules a task, so no sink is called under this lock.
    CriticalSectionLock lock(subscriptionsLock_);
    for (IAEClientObject* client : clients_) client->TakeShutdownReason(reason);
    return S_OK;
}

HRESULT COPCEventServer::End() {
    std::vector<ComPtr<SubscriptionCore>> subscriptions;
    {
        CriticalSectionLock lock(subscriptionsLock_);
        subscriptions = subscriptions_;
    }
    for (const ComPtr<SubscriptionCore>& core : subscriptions) core->Close();
    return S_OK;
}

// ---- subscriptions and clients

void COPCEventServer::RegisterSubscription(SubscriptionCore* core) {
    // The pool lock covers both joining the list and testing running_. A Start on another thread
    // comes either before, and the core is started here, or after, and Start finds it in the list.
    // With the lock on the list alone, a core could be started twice.
    CriticalSectionLock lock(poolLock_);
    {
        CriticalSectionLock listLock(subscriptionsLock_);
        subscriptions_.emplace_back(core);
    }
    if (running_) core->StartDelivery(pool_);
}

void COPCEventServer::UnregisterSubscription(SubscriptionCore* core) {
    ComPtr<SubscriptionCore> released;  // the core may end here: not under the lock
    CriticalSectionLock lock(subscriptionsLock_);
    const auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                                 [core](const ComPtr<SubscriptionCore>& c) { return c.Get() == core; });
    if (it == subscriptions_.end()) return;
    released = std::move(*it);
    subscriptions_.erase(it);
    lock.Unlock();
}

void COPCEventServer::RegisterClient(IAEClientObject* client) {
    CriticalSectionLock lock(subscriptionsLock_);
    clients_.push_back(client);
}

void COPCEventServer::UnregisterClient(IAEClientObject* client) {
    CriticalSectionLock lock(subscriptionsLock_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

void COPCEventServer::PublishEvent(const EventRecord& record) {
    // Receive runs under the subscription lock and, for a condition's event, inside that
    // condition's lock as well. It must therefore not take a condition lock, which would reverse
    // the lock order and could deadlock.
    CriticalSectionLock lock(subscriptionsLock_);
    for (const ComPtr<SubscriptionCore>& core : subscriptions_) core->Receive(record);
}

// ---- events of write tracking

HRESULT COPCEventServer::RaiseEvent(DWORD eventType, std::u16string_view source, ULONGLONG time,
                                    std::u16string_view message, DWORD severity, DWORD category,
                                    std::u16string_view actorId) {
    try {
        // The fields the producer gives; the condition fields stay empty.
        EventRecord record;
        record.eventType = eventType;
        record.source.assign(source);
        record.time = time;
        record.message.assign(message);
        record.severity = severity;
        record.category = category;
        record.actorId.assign(actorId);
        PublishEvent(record);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCEventServer::GenerateSimpleEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                             DWORD severity, DWORD category) {
    return RaiseEvent(OPC_SIMPLE_EVENT, source, time, message, severity, category, {});
}

HRESULT COPCEventServer::GenerateTrackingEvent(std::u16string_view source, ULONGLONG time,
                                               std::u16string_view message, DWORD severity, DWORD category,
                                               std::u16string_view actorId) {
    return RaiseEvent(OPC_TRACKING_EVENT, source, time, message, severity, category, actorId);
}

// ---- conditions

HRESULT COPCEventServer::CreateCondition(std::u16string_view source, std::u16string_view conditionName,
                                         std::u16string_view areaText, ComPtr<IAlarmCondition>& condition) {
    condition.Reset();
    if (source.empty()) return E_INVALIDARG;
    const ConditionDefinition* definition = FindConditionDefinition(conditionName);
    if (definition == nullptr) return E_INVALIDARG;
    try {
        std::pair<std::u16string, std::u16string> key{std::u16string(source), std::u16string(conditionName)};
        // Search and insertion happen under one hold of the lock, so two callers that ask for the
        // same pair at once get the same condition.
        CriticalSectionLock lock(storeLock_);
        auto it = conditions_.find(key);
        // An existing condition is handed out as it is: the area text counts only at the first
        // call, and a later call with another one does not change it.
        if (it == conditions_.end()) {
            ComPtr<COPCCondition> made;
            const HRESULT hr = MakeComObject(made, key.first, key.second, std::u16string(areaText), *definition,
                                             static_cast<IConditionEventPublisher*>(this));
            if (FAILED(hr)) return CountOutOfMemory(hr);
            it = conditions_.emplace(std::move(key), std::move(made)).first;
        }
        condition = ComPtr<IAlarmCondition>(it->second.Get());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCEventServer::LookupCondition(std::u16string_view source, std::u16string_view conditionName,
                                         ComPtr<COPCCondition>& condition) {
    condition.Reset();
    try {
        CriticalSectionLock lock(storeLock_);
        // The map compares names exactly: "Pump" and "PUMP" are two different sources here,
        // whatever rule the filters use.
        const auto it = conditions_.find({std::u16string(source), std::u16string(conditionName)});
        if (it == conditions_.end()) return E_INVALIDARG;
        condition = it->second;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCEventServer::FindCondition(std::u16string_view source, std::u16string_view conditionName,
                                       ComPtr<IAlarmCondition>& condition) {
    condition.Reset();
    ComPtr<COPCCondition> found;
    const HRESULT hr = LookupCondition(source, conditionName, found);
    if (FAILED(hr)) return hr;
    condition = ComPtr<IAlarmCondition>(found.Get());
    return S_OK;
}

std::vector<ComPtr<COPCCondition>> COPCEventServer::Conditions() const {
    // The caller gets counted references and can lock the conditions after the store lock is gone.
    // Conditions added later are not in the copy. A shortage of memory leaves here as bad_alloc,
    // not as an HRESULT, so callers have to catch it.
    CriticalSectionLock lock(storeLock_);
    std::vector<ComPtr<COPCCondition>> all;
    all.reserve(conditions_.size());
    for (const auto& [key, condition] : conditions_) all.push_back(condition);
    return all;
}
