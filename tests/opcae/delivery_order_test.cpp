// What a client can rely on in the stream of one subscription: events arrive in the order they
// were raised whatever path sends them (a full buffer, the timed delivery, a smaller maximum
// size, a refresh); a sink that was unadvised is called no more; the OnEvent counter counts
// the calls that were made, not the batches that were queued.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "diagnostics/counter_ids.h"
#include "tests/opcae/ae_fixture.h"

namespace ae_test {
namespace {

// Events numbered through their time, 1, 2, 3, ...
void RaiseNumbered(COPCEventServer& server, ULONGLONG first, ULONGLONG count) {
    for (ULONGLONG n = first; n < first + count; ++n)
        server.GenerateSimpleEvent(u"S", n, u"m", 100, kCategorySystemMessageEvents);
}

ComPtr<IAESubscriptionPrivate> Inside(const TestSubscription& subscription) {
    ComPtr<IAESubscriptionPrivate> inside;
    EXPECT_EQ(subscription.management.As(inside), S_OK);
    return inside;
}

ComPtr<IConnectionPoint> SinkPoint(IOPCEventSubscriptionMgt& subscription) {
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(subscription.QueryInterface(IConnectionPointContainer::kIid, container.ReleaseAndGetVoidAddress()), S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IOPCEventSink::kIid, point.ReleaseAndGetAddressOf()), S_OK);
    return point;
}

// What races the full-buffer delivery of the producer.
enum class Rival { TimedDelivery, SmallerMaximumSize };

struct OrderCase {
    DWORD maxSize;
    Rival rival;
};

class KeepingOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    AEEnvironment environment_;
};

TEST_P(KeepingOrder, EveryEventArrivesOnceInTheOrderRaised) {
    const OrderCase& c = GetParam();
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // The task's own period is left long: the rival thread plays it, far more often.
    TestSubscription subscription = environment_.Subscribe(*client, 60000, c.maxSize);
    ComPtr<IAESubscriptionPrivate> inside = Inside(subscription);
    constexpr ULONGLONG kRaised = 30000;
    std::atomic<bool> done{false};
    std::thread rival([&] {
        DWORD revisedBufferTime = 0, revisedMaxSize = 0;
        bool small = false;
        while (!done.load()) {
            if (c.rival == Rival::TimedDelivery) {
                inside->DeliverNow();
            } else {
                // Growing and shrinking: every shrink below what is buffered sends it.
                DWORD size = small ? c.maxSize : c.maxSize + 6;
                small = !small;
                subscription.management->SetState(nullptr, nullptr, &size, 7, &revisedBufferTime, &revisedMaxSize);
            }
        }
    });
    RaiseNumbered(environment_.Server(), 1, kRaised);
    done = true;
    rival.join();
    ASSERT_TRUE(subscription.WaitIdle());
    const std::vector<EventRecord> events = subscription.sink->Events();
    ULONGLONG previous = 0, backwards = 0;
    for (const EventRecord& e : events) {
        if (e.time <= previous) ++backwards;
        previous = e.time;
    }
    EXPECT_EQ(backwards, 0u);
    // What a slow sink could not take is counted, never silently gone.
    EXPECT_EQ(events.size() + inside->LostEvents(), kRaised);
}

INSTANTIATE_TEST_SUITE_P(Paths, KeepingOrder,
                         ::testing::Values(OrderCase{1, Rival::TimedDelivery}, OrderCase{2, Rival::TimedDelivery},
                                           OrderCase{7, Rival::TimedDelivery},
                                           OrderCase{1, Rival::SmallerMaximumSize},
                                           OrderCase{2, Rival::SmallerMaximumSize},
                                           OrderCase{7, Rival::SmallerMaximumSize}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                             return std::string(info.param.rival == Rival::TimedDelivery ? "Timed" : "Shrinking") +
                                    "Max" + std::to_string(info.param.maxSize);
                         });

// A refresh's picture of a condition never arrives after an event of that condition that was
// raised after the picture was taken: the client would end on a state the condition has left.
TEST(RefreshOrder, ALaterEventOfAConditionFollowsItsRefreshPicture) {
    AEEnvironment environment;
    ComPtr<IAlarmCondition> first = environment.DigitalCondition(u"Plant.A");
    ComPtr<IAlarmCondition> second = environment.DigitalCondition(u"Plant.B");
    first->ActivateSubCondition(u"Default", 1000);
    second->ActivateSubCondition(u"Default", 1000);
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    TestSubscription subscription = environment.Subscribe(*client, 60000, 100);
    ComPtr<IAESubscriptionPrivate> inside = Inside(subscription);
    subscription.sink->Clear();
    {
        // The refresh pictures Plant.A and then waits for Plant.B, which this thread holds.
        ConditionUpdate holdSecond(*second);
        ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
        ASSERT_TRUE(WaitUntilTrue([&] { return environment.Host().aePool->RunningCount() == 1; }));
        // Only lets the refresh get as far as Plant.B, so that the change below comes after
        // its picture of Plant.A; were it earlier, Plant.A would simply not be pictured.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first->ReturnToNormal(2000);
        inside->DeliverNow();
    }
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    ASSERT_TRUE(subscription.WaitIdle());
    // The client applies what it gets in arrival order.
    WORD shownState = 0;
    for (const Delivery& d : subscription.sink->Deliveries())
        for (const EventRecord& e : d.events)
            if (e.source == u"Plant.A") shownState = e.newState;
    EXPECT_EQ(shownState & OPC_CONDITION_ACTIVE, 0);
}

// ---- Unadvise

TEST(Unadvising, NoCallReachesASinkOnceUnadviseHasReturned) {
    AEEnvironment environment;
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    TestSubscription subscription = environment.Subscribe(*client, 60000, 1);
    ComPtr<RecordingEventSink> staying;
    ASSERT_EQ(MakeComObject(staying), S_OK);
    AEEnvironment::Advise(*subscription.management, *staying);
    subscription.sink->Block();
    // One call held in the leaving sink, three batches behind it.
    RaiseNumbered(environment.Server(), 1, 5);
    ASSERT_TRUE(subscription.sink->WaitFor([](const std::vector<Delivery>& all) { return !all.empty(); }));
    ASSERT_EQ(SinkPoint(*subscription.management)->Unadvise(subscription.cookie), S_OK);
    subscription.sink->Unblock();
    ASSERT_TRUE(subscription.WaitIdle());
    EXPECT_EQ(subscription.sink->Deliveries().size(), 1u);
    // The sink that stays gets everything, in order.
    const std::vector<EventRecord> events = staying->Events();
    ASSERT_EQ(events.size(), 5u);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].time, i + 1);
}

TEST(Unadvising, ARefreshForAnUnadvisedConnectionStopsAndEnds) {
    AEEnvironment environment;
    for (int i = 0; i < 3; ++i) {
        ComPtr<IAlarmCondition> c = environment.DigitalCondition(u"Plant.P" + std::u16string(1, u'0' + i));
        c->ActivateSubCondition(u"Default", 1000);
    }
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    TestSubscription subscription = environment.Subscribe(*client, 60000, 1);
    subscription.sink->Block();
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    ASSERT_TRUE(subscription.sink->WaitFor([](const std::vector<Delivery>& all) { return !all.empty(); }));
    ASSERT_EQ(SinkPoint(*subscription.management)->Unadvise(subscription.cookie), S_OK);
    subscription.sink->Unblock();
    ASSERT_TRUE(subscription.WaitIdle());
    EXPECT_EQ(subscription.sink->Deliveries().size(), 1u);
    // The refresh is over although its last batch reached nobody.
    EXPECT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
}

// The shutdown point goes by the same rule: a sink unadvised before its call (here by the sink
// called before it) is not called.
class ShutdownSink final : public ComObject<ShutdownSink, IOPCShutdown> {
public:
    HRESULT ShutdownRequest(LPCWSTR) override {
        ++calls;
        if (onRequest) onRequest();
        return S_OK;
    }
    std::atomic<int> calls{0};
    std::function<void()> onRequest;
};

TEST(Unadvising, AShutdownSinkUnadvisedBeforeItsTurnIsNotCalled) {
    AEEnvironment environment;
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(client.As(container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCShutdown::kIid, point.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ShutdownSink> first, second;
    ASSERT_EQ(MakeComObject(first), S_OK);
    ASSERT_EQ(MakeComObject(second), S_OK);
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(point->Advise(first->Identity(), &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(second->Identity(), &secondCookie), S_OK);
    std::atomic<bool> done{false};
    first->onRequest = [&] {
        point->Unadvise(secondCookie);
        done = true;
    };
    ASSERT_EQ(environment.Server().ShutdownRequested(u"maintenance"), S_OK);
    ASSERT_TRUE(WaitUntilTrue([&] { return done.load(); }));
    ASSERT_TRUE(WaitUntilTrue([&] { return environment.Host().aePool->RunningCount() == 0; }));
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(second->calls.load(), 0);
    EXPECT_EQ(environment.Counter(kCounter_OPCEventServer_IOPCShutdown), 1);
    point->Unadvise(firstCookie);
}

// ---- the OnEvent counter

TEST(CountingOnEvent, OnlyCallsThatAreMadeCount) {
    AEEnvironment environment;
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    TestSubscription subscription = environment.Subscribe(*client, 60000, 10000);
    ComPtr<IAESubscriptionPrivate> inside = Inside(subscription);
    ComPtr<RecordingEventSink> second;
    ASSERT_EQ(MakeComObject(second), S_OK);
    const DWORD secondCookie = AEEnvironment::Advise(*subscription.management, *second);
    subscription.sink->Block();
    // Eleven full buffers: one held in the blocked call, four wait, the rest is dropped.
    RaiseNumbered(environment.Server(), 1, 110000);
    inside->DeliverNow();
    EXPECT_GT(inside->LostEvents(), 0u);
    // The second sink leaves while the first still blocks: what waits reaches only the first.
    ASSERT_EQ(SinkPoint(*subscription.management)->Unadvise(secondCookie), S_OK);
    subscription.sink->Unblock();
    ASSERT_TRUE(subscription.WaitIdle());
    const std::size_t calls = subscription.sink->Deliveries().size() + second->Deliveries().size();
    EXPECT_EQ(environment.Counter(kCounter_OPCEventSubscription_IOPCEventSink_OnEvent), static_cast<LONG>(calls));
    // A delivery with no sink left makes no call and counts nothing.
    ASSERT_EQ(SinkPoint(*subscription.management)->Unadvise(subscription.cookie), S_OK);
    RaiseNumbered(environment.Server(), 200000, 3);
    ASSERT_TRUE(subscription.WaitIdle());
    EXPECT_EQ(environment.Counter(kCounter_OPCEventSubscription_IOPCEventSink_OnEvent), static_cast<LONG>(calls));
}

}  // namespace
}  // namespace ae_test
