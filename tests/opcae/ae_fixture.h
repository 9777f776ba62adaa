// What the AE tests share: a host-services fake with a real AE task pool, a real scanner (the
// target of write tracking) and a counter block; the event server on it; a connection that
// hands the event server to the client objects it makes; and an event sink that records what
// it is sent, can be made to fail or to block, and lets a test wait for what it expects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "diagnostics/counter_block.h"
#include "opc/opcae.h"
#include "opcae/ae_host_services.h"
#include "opcae/event_categories.h"
#include "opcae/event_server.h"
#include "opcae/event_server_client.h"
#include "opcae/event_subscription.h"
#include "platform/automation/variant.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/time.h"
#include "runtime/component_task_pool.h"
#include "runtime/identity.h"
#include "runtime/server_settings.h"
#include "tagcache/opc_scanner.h"
#include "tests/support/host_services_fakes.h"
#include "tests/support/scratch_registry.h"

namespace ae_test {

// Keeps every condition event a condition publishes, for tests that drive conditions directly.
class RecordingPublisher final : public IConditionEventPublisher {
public:
    // The lock keeps concurrent publishers from corrupting the vector. Tests read `records`
    // without it, so they must do so when no condition can publish any more.
    void PublishEvent(const EventRecord& record) override {
        std::lock_guard lock(mutex_);
        records.push_back(record);
    }
    std::vector<EventRecord> records;

private:
    std::mutex mutex_;
};


using namespace std::chrono_literals;
// An upper limit, not a delay: the waits end as soon as their condition holds, so only a failing
// test takes this long.
inline constexpr auto kGenerousWait = std::chrono::seconds(20);

using test_support::FakeAEHost;

// Hands the test's event server to every client object, as the component manager would, and
// starts and stops it with the first and last connection as the host does.
class FakeConnection final : public ComObject<FakeConnection, IServerConnection> {
public:
    explicit FakeConnection(ComPtr<IServerSide> side) : side_(std::move(side)) {}
    // Both results are cleared first, so a refused kind leaves the caller with null pointers and
    // the connection count unchanged.
    HRESULT Connect(DWORD kind, IUnknown** host, IServerSide** side) override {
        *host = nullptr;
        *side = nullptr;
        if (kind != kServerKindAE) return E_FAIL;
        // Held across Start as well, so a second client connecting at the same moment cannot
        // receive the side before the first has started it.
        std::lock_guard lock(mutex_);
        // The old count is compared, so only the step from 0 to 1 starts the side.
        if (connections_++ == 0) side_->Start();
        // The pointer returned through `host` must carry a reference that the caller releases, and
        // Identity() does not add one.
        AddRef();
        *host = Identity();
        return side_.CopyTo(side);
    }
    // Must be called once for each successful Connect. A surplus call would take the count below
    // zero, and the next Connect would then not see 0 and not start the side.
    HRESULT Disconnect(DWORD kind, IServerSide*) override {
        if (kind != kServerKindAE) return E_FAIL;
        std::lock_guard lock(mutex_);
        // Here the new count is compared, so only the step from 1 to 0 stops the side.
        if (--connections_ == 0) side_->Stop();
        return S_FALSE;
    }

private:
    std::mutex mutex_;
    int connections_ = 0;
    ComPtr<IServerSide> side_;
};

// One OnEvent call with copies of its events.
struct Delivery {
    OPCHANDLE clientSubscription = 0;
    bool refresh = false;
    bool lastRefresh = false;
    // Owned copies, because the array passed to OnEvent belongs to the caller and need not outlive
    // the call.
    std::vector<EventRecord> events;
};

class RecordingEventSink final : public ComObject<RecordingEventSink, IOPCEventSink> {
public:
    HRESULT OnEvent(OPCHANDLE clientSubscription, BOOL refresh, BOOL lastRefresh, DWORD count,
                    ONEVENTSTRUCT* events) override {
        Delivery delivery;
        delivery.clientSubscription = clientSubscription;
        delivery.refresh = refresh != FALSE;
        delivery.lastRefresh = lastRefresh != FALSE;
        for (DWORD i = 0; i < count; ++i) {
            const ONEVENTSTRUCT& e = events[i];
            EventRecord record;
            record.changeMask = e.wChangeMask;
            record.newState = e.wNewState;
            record.source = e.szSource;
            record.time = FileTimeToUInt64(e.ftTime);
            record.message = e.szMessage;
            record.eventType = e.dwEventType;
            record.category = e.dwEventCategory;
            record.severity = e.dwSeverity;
            record.conditionName = e.szConditionName;
            record.subConditionName = e.szSubconditionName;
            record.quality = e.wQuality;
            record.ackRequired = e.bAckRequired != FALSE;
            record.activeTime = FileTimeToUInt64(e.ftActiveTime);
            record.cookie = e.dwCookie;
            record.actorId = e.szActorID;
            for (DWORD a = 0; a < e.dwNumEventAttrs; ++a) record.returned.emplace_back(e.pEventAttributes[a]);
            delivery.events.push_back(std::move(record));
        }
        {
            std::unique_lock lock(mutex_);
            deliveries_.push_back(std::move(delivery));
            changed_.notify_all();
            // A blocked sink holds its caller until the test lets it go.
            changed_.wait(lock, [&] { return !blocked_; });
        }
        if (onEvent) onEvent();
        return result;
    }

    // `done` is checked at once and again after each change, so deliveries that came earlier count
    // too. It runs with the mutex held and must look only at the vector it is given, not call the
    // sink's locking methods. The result is false when the limit passes first.
    bool WaitFor(const std::function<bool(const std::vector<Delivery>&)>& done,
                 std::chrono::milliseconds limit = kGenerousWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(deliveries_); });
    }
    // Waits until `count` events have arrived outside refreshes.
    bool WaitForEvents(std::size_t count) {
        return WaitFor([count](const std::vector<Delivery>& all) { return EventCount(all) >= count; });
    }
    // Counts from the start or the last Clear, not from this call. To wait for a second refresh,
    // pass 2 or clear the sink before asking for it.
    bool WaitForLastRefresh(std::size_t refreshes = 1) {
        return WaitFor([refreshes](const std::vector<Delivery>& all) {
            std::size_t last = 0;
            for (const Delivery& d : all) last += d.lastRefresh;
            return last >= refreshes;
        });
    }
    std::vector<Delivery> Deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    // A snapshot in order of arrival with refresh deliveries left out; Deliveries() includes them.
    std::vector<EventRecord> Events() const {
        std::lock_guard lock(mutex_);
        std::vector<EventRecord> all;
        for (const Delivery& d : deliveries_)
            if (!d.refresh) all.insert(all.end(), d.events.begin(), d.events.end());
        return all;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        deliveries_.clear();
    }
    // Holds calls that reach the wait in OnEvent from now on; a call already past it runs to its
    // end.
    void Block() {
        std::lock_guard lock(mutex_);
        blocked_ = true;
    }
    // A held call waits without a time limit, so a test that blocks the sink must unblock it
    // before tearing anything down that waits for the delivering thread.
    void Unblock() {
        std::lock_guard lock(mutex_);
        blocked_ = false;
        changed_.notify_all();
    }

    // Takes the vector instead of locking, which lets WaitForEvents use it inside WaitFor.
    // Deliveries of 2 and 3 events plus a refresh of 4 count as 5.
    static std::size_t EventCount(const std::vector<Delivery>& all) {
        std::size_t count = 0;
        for (const Delivery& d : all)
            if (!d.refresh) count += d.events.size();
        return count;
    }

    // Atomic because a test may change it while a pool thread is delivering.
    std::atomic<HRESULT> result{S_OK};
    // Read without the lock, so it should be set before the sink is advised or while no delivery
    // can run.
    std::function<void()> onEvent;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
    bool blocked_ = false;
};

// A subscription as a test holds it.
struct TestSubscription {
    ComPtr<IOPCEventSubscriptionMgt> management;
    ComPtr<RecordingEventSink> sink;
    DWORD cookie = 0;
    DWORD revisedBufferTime = 0;
    DWORD revisedMaxSize = 0;
    // Starts as a failure, so a subscription that was never created cannot pass for a good one.
    HRESULT created = E_FAIL;

    // Asks for delivery of what is buffered and only then waits, so a long buffer time does not
    // hold up the test. `management` must be set. The limit of 20000 ms equals kGenerousWait.
    bool WaitIdle() {
        ComPtr<IAESubscriptionPrivate> inside;
        if (FAILED(management.As(inside))) return false;
        inside->DeliverNow();
        return inside->WaitDeliveriesIdle(20000);
    }
};

// The whole AE side on a real AE pool, with a real scanner as write tracking's path.
class AEEnvironment {
public:
    // The host has its settings, start time, pool and scanner before CreateEventServer receives
    // it, so the server finds them in place from its first call.
    AEEnvironment() {
        host_.settings.LoadSettings();
        host_.startTime = GetSystemFileTime();
        EXPECT_EQ(ComponentTaskPool::Create(2, aePool_), S_OK);
        host_.aePool = aePool_.get();
        EXPECT_EQ(MakeComObject(scanner_), S_OK);
        host_.scanner = scanner_.Get();
        EXPECT_EQ(CreateEventServer(host_, server_), S_OK);
        EXPECT_EQ(MakeComObject(connection_, ComPtr<IServerSide>(server_.Get())), S_OK);
    }
    ~AEEnvironment() {
        // Whatever a test still holds is gone by now; the side is stopped with its last client.
        aePool_.reset();
        // Cuts the scanner's link to the event server here because members are released in reverse
        // order, which lets go of server_ before scanner_.
        scanner_->SetEventTarget(nullptr);
    }
    // A copy would hold a host whose raw pointers still lead to the first object's pool and
    // scanner.
    AEEnvironment(const AEEnvironment&) = delete;
    AEEnvironment& operator=(const AEEnvironment&) = delete;

    // Checks with EXPECT because gtest's ASSERT macros need a function returning void; on failure
    // the test gets a null client and has to check it.
    ComPtr<IOPCEventServer> MakeClient() {
        ComPtr<IOPCEventServer> client;
        EXPECT_EQ(CreateAEServer(connection_.Get(), IOPCEventServer::kIid, client.ReleaseAndGetVoidAddress()), S_OK);
        return client;
    }

    TestSubscription Subscribe(IOPCEventServer& client, DWORD bufferTime = 50, DWORD maxSize = 1000,
                               BOOL active = TRUE, OPCHANDLE handle = 7) {
        TestSubscription made;
        made.created = client.CreateEventSubscription(
            active, bufferTime, maxSize, handle, IOPCEventSubscriptionMgt::kIid,
            reinterpret_cast<IUnknown**>(made.management.ReleaseAndGetAddressOf()), &made.revisedBufferTime,
            &made.revisedMaxSize);
        // Any success code is accepted here, and `created` keeps the exact one for tests that care
        // about it.
        EXPECT_TRUE(SUCCEEDED(made.created));
        // Without a management interface there is nothing to advise, so the sink stays null and
        // the cookie 0.
        if (!made.management) return made;
        EXPECT_EQ(MakeComObject(made.sink), S_OK);
        made.cookie = Advise(*made.management, *made.sink);
        return made;
    }

    // The container and connection point are needed only to make the connection and are released
    // on return. The cookie identifies the connection when it is later to be ended.
    static DWORD Advise(IOPCEventSubscriptionMgt& subscription, RecordingEventSink& sink) {
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(subscription.QueryInterface(IConnectionPointContainer::kIid, container.ReleaseAndGetVoidAddress()),
                  S_OK);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(IOPCEventSink::kIid, point.ReleaseAndGetAddressOf()), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(sink.Identity(), &cookie), S_OK);
        return cookie;
    }

    // A condition of the store, made through the alarm sources' seam.
    ComPtr<IAlarmCondition> Condition(std::u16string_view source, std::u16string_view name,
                                      std::u16string_view areas = u"") {
        ComPtr<IAlarmCondition> condition;
        EXPECT_EQ(server_->CreateCondition(source, name, areas, condition), S_OK);
        return condition;
    }
    // A limit condition with its four sub-conditions (severities 800, 600, 600, 800).
    ComPtr<IAlarmCondition> LimitCondition(std::u16string_view source, std::u16string_view areas = u"") {
        ComPtr<IAlarmCondition> condition = Condition(source, kConditionLimitExceeded, areas);
        // Lives until the function returns, so the category, the definitions and the normal state
        // are all set within its lifetime.
        ConditionUpdate update(*condition);
        condition->SetCategory(kCategoryLimit);
        condition->DefineSubCondition(u"LO_LO", 800, u"Default Definition Text", u"Level low low");
        condition->DefineSubCondition(u"LO", 600, u"Default Definition Text", u"Level low");
        condition->DefineSubCondition(u"HI", 600, u"Default Definition Text", u"Level high");
        condition->DefineSubCondition(u"HI_HI", 800, u"Default Definition Text", u"Level high high");
        condition->SetNormal(0, true, u"Level normal");
        return condition;
    }
    ComPtr<IAlarmCondition> DigitalCondition(std::u16string_view source, DWORD severity = 500,
                                             std::u16string_view areas = u"") {
        // Unlike the limit condition it gets a single sub-condition, whose severity the test
        // chooses, and no call to SetNormal.
        ComPtr<IAlarmCondition> condition = Condition(source, kConditionDigitalException, areas);
        ConditionUpdate update(*condition);
        condition->SetCategory(kCategoryDigital);
        condition->DefineSubCondition(u"Default", severity, u"Default Definition Text", u"Pump tripped");
        return condition;
    }

    LONG Counter(DWORD id) const {
        LONG value = 0;
        host_.counters.Get(id, &value);
        return value;
    }

    COPCEventServer& Server() { return *server_; }
    COPCScanner& Scanner() { return *scanner_; }
    FakeAEHost& Host() { return host_; }

private:
    // The order of these members matters: they are built from top to bottom and released from
    // bottom to top, so the registry and the host outlive the scanner, the server and the
    // connection.
    test_support::ScratchRegistry registry_;
    FakeAEHost host_;
    std::unique_ptr<ComponentTaskPool> aePool_;
    ComPtr<COPCScanner> scanner_;
    ComPtr<COPCEventServer> server_;
    ComPtr<FakeConnection> connection_;
};

inline ULONGLONG FromFileTime(const FILETIME& time) {
    return FileTimeToUInt64(time);
}
inline FILETIME ToFileTime(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace ae_test

namespace ae_test {

// For states that another thread sets right after what a test waited for: polls with a
// generous limit.
template <class Condition>
bool WaitUntilTrue(Condition condition) {
    // A steady clock, so an adjustment of the system time neither shortens nor extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    // The condition is tested before the deadline, so it is tried at least once and again after
    // the last sleep. It is called without any lock and must do its own synchronization.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace ae_test
