// Buffering and delivery: batches never above the maximum size, nothing lost, inactive
// subscriptions, refresh in batches with OPC_E_BUSY, sinks that fail or block, write tracking's
// events, the shutdown point, and conditions that outlive a stop of the event server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "diagnostics/counter_ids.h"
#include "tests/opcae/ae_fixture.h"

namespace ae_test {
namespace {

// The tests raise events or activate conditions in an AEEnvironment and read back what a
// RecordingEventSink received. An event goes from the server into the subscription's buffer,
// leaves it as a batch when the buffer fills, the buffer time passes or a delivery is forced, and
// then waits in a bounded queue for the sink. A long buffer time or a large maximum size is chosen
// to rule out the paths a test is not about. A sink that was blocked has to be unblocked before a
// test waits for idleness.
class Delivering : public ::testing::Test {
protected:
    // Messages are numbered from m0 again in each call, so tests that raise more than once tell
    // the events apart by source.
    void Raise(int count, const std::u16string& source = u"S") {
        for (int i = 0; i < count; ++i)
            environment_.Server().GenerateSimpleEvent(source, GetSystemFileTime(), u"m" + Number(i), 100,
                                                      kCategorySystemMessageEvents);
    }
    // Widens character by character, which is correct because decimal digits are plain ASCII.
    static std::u16string Number(int i) {
        std::string text = std::to_string(i);
        return std::u16string(text.begin(), text.end());
    }
    AEEnvironment environment_;
};

// Ten events at a maximum of 3 need at least four batches, for example 3, 3, 3 and 1. The number
// of batches is left open, since a timed delivery may split them further.
TEST_F(Delivering, BatchesNeverExceedTheMaximumSizeAndKeepTheOrder) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client, 1000, 3);
    Raise(10);
    ASSERT_TRUE(subscription.WaitIdle());
    const std::vector<Delivery> deliveries = subscription.sink->Deliveries();
    std::vector<std::u16string> messages;
    for (const Delivery& d : deliveries) {
        EXPECT_LE(d.events.size(), 3u);
        EXPECT_FALSE(d.refresh);
        // The client's own subscription handle, handed back with each delivery. The SetState calls
        // in these tests pass 7 again so that it stays the same.
        EXPECT_EQ(d.clientSubscription, 7u);
        for (const EventRecord& e : d.events) messages.push_back(e.message);
    }
    // The size is asserted before the loop indexes ten messages.
    ASSERT_EQ(messages.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(messages[i], u"m" + Number(i));
    // Every OnEvent call is counted.
    EXPECT_EQ(environment_.Counter(kCounter_OPCEventSubscription_IOPCEventSink_OnEvent),
              static_cast<LONG>(deliveries.size()));
}

TEST_F(Delivering, TheDeliveryTaskSendsWithinTheBufferTime) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // Two events cannot fill a buffer of 100, so only the 50 ms task can send them.
    TestSubscription subscription = environment_.Subscribe(*client, 50, 100);
    Raise(2);
    // No hand-made delivery here: the task of the AE pool sends them.
    ASSERT_TRUE(subscription.sink->WaitForEvents(2));
    // Two deliveries are allowed because the task may run between the two events.
    EXPECT_LE(subscription.sink->Deliveries().size(), 2u);
}

TEST_F(Delivering, AnInactiveSubscriptionDropsNewEventsAndKeepsWhatItBuffered) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // With a minute of buffer time and room for 100, the first two events are still buffered when
    // the subscription is switched off.
    TestSubscription subscription = environment_.Subscribe(*client, 60000, 100);
    Raise(2, u"before");
    BOOL active = FALSE;
    DWORD revisedBufferTime = 0, revisedMaxSize = 0;
    // A null argument leaves that setting as it is, so only the active switch changes.
    ASSERT_EQ(subscription.management->SetState(&active, nullptr, nullptr, 7, &revisedBufferTime, &revisedMaxSize), S_OK);
    Raise(3, u"while inactive");
    active = TRUE;
    ASSERT_EQ(subscription.management->SetState(&active, nullptr, nullptr, 7, &revisedBufferTime, &revisedMaxSize), S_OK);
    Raise(1, u"after");
    ASSERT_TRUE(subscription.WaitIdle());
    std::vector<std::u16string> sources;
    for (const EventRecord& e : subscription.sink->Events()) sources.push_back(e.source);
    EXPECT_EQ(sources, (std::vector<std::u16string>{u"before", u"before", u"after"}));
}

// Waiting for events rather than for idleness forces no delivery, so the change of size itself has
// to send the buffer. All five events must come, including the odd one: 2, 2 and 1.
TEST_F(Delivering, ASmallerMaximumSizeSendsWhatNoLongerFits) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client, 60000, 100);
    Raise(5);
    DWORD maxSize = 2, revisedBufferTime = 0, revisedMaxSize = 0;
    ASSERT_EQ(subscription.management->SetState(nullptr, nullptr, &maxSize, 7, &revisedBufferTime, &revisedMaxSize), S_OK);
    ASSERT_TRUE(subscription.sink->WaitForEvents(5));
    for (const Delivery& d : subscription.sink->Deliveries()) EXPECT_LE(d.events.size(), 2u);
}

TEST_F(Delivering, ASinkThatBlocksHoldsOnlyItsOwnSubscription) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // With a maximum size of 1 each event is a full batch, so 40 events make 40 batches for each
    // subscription.
    TestSubscription slow = environment_.Subscribe(*client, 50, 1);
    TestSubscription quick = environment_.Subscribe(*client, 50, 1);
    slow.sink->Block();
    // Enough full buffers to occupy every worker of the pool several times over, were the sinks
    // called there.
    Raise(40);
    ASSERT_TRUE(quick.sink->WaitForEvents(40));
    // The blocked sink cannot return from its first call, so at most one single-event batch can
    // have reached it.
    EXPECT_LE(RecordingEventSink::EventCount(slow.sink->Deliveries()), 1u);
    slow.sink->Unblock();
    // The blocked subscription lost what did not fit its queue, and says so.
    ComPtr<IAESubscriptionPrivate> inside;
    ASSERT_EQ(slow.management.As(inside), S_OK);
    ASSERT_TRUE(slow.WaitIdle());
    // The sum is checked rather than either number: whichever events were dropped, delivered and
    // lost together must make up the 40 raised.
    EXPECT_EQ(RecordingEventSink::EventCount(slow.sink->Deliveries()) + inside->LostEvents(), 40u);
}

TEST_F(Delivering, ASinkThatNeverKeepsUpLosesOnlyWhatGoesBeyondTheBound) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription slow = environment_.Subscribe(*client, 60000, 10000);
    slow.sink->Block();
    constexpr int kRaised = 70000;
    Raise(kRaised);
    ComPtr<IAESubscriptionPrivate> inside;
    ASSERT_EQ(slow.management.As(inside), S_OK);
    // Pushes out whatever is still buffered, so that the loss count below covers all the events
    // raised.
    inside->DeliverNow();
    // One delivery is held in the sink, four wait behind it; the rest could not be kept.
    EXPECT_EQ(inside->LostEvents(), static_cast<ULONGLONG>(kRaised - 50000));
    slow.sink->Unblock();
    ASSERT_TRUE(slow.WaitIdle());
    EXPECT_EQ(RecordingEventSink::EventCount(slow.sink->Deliveries()), 50000u);
}

TEST_F(Delivering, AFailingSinkKeepsReceivingAndOthersStillGetEverything) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client, 50, 100);
    ComPtr<RecordingEventSink> second;
    ASSERT_EQ(MakeComObject(second), S_OK);
    AEEnvironment::Advise(*subscription.management, *second);
    // Only the first sink fails. Waiting for idleness between the two events makes sure the second
    // is sent after the failure has been returned.
    subscription.sink->result = E_FAIL;
    Raise(1);
    ASSERT_TRUE(subscription.WaitIdle());
    Raise(1);
    ASSERT_TRUE(subscription.WaitIdle());
    EXPECT_EQ(subscription.sink->Events().size(), 2u);
    EXPECT_EQ(second->Events().size(), 2u);
    // A delivery that a sink refused is no delivery to the client.
    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(client->GetStatus(&status), S_OK);
    // The second sink accepted both events, yet the time is still zero: one refusing sink is
    // enough to keep a delivery from counting as an update.
    EXPECT_EQ(FromFileTime(status->ftLastUpdateTime), 0u);
    // The vendor text is an allocation of its own and is reached through the structure, so it has
    // to go first.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

// The callback drops the test's reference to the subscription while that subscription is in the
// middle of calling the sink. The test thread does not touch subscription.management after raising
// the event, because the callback resets that same pointer.
TEST_F(Delivering, AClientMayReleaseItsSubscriptionInsideOnEvent) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client, 50, 100);
    std::atomic<bool> claimed{false};
    std::atomic<bool> released{false};
    auto* holder = &subscription.management;
    subscription.sink->onEvent = [holder, &claimed, &released] {
        // exchange returns the old value, so only the first call gets past this line and the
        // pointer is reset once.
        if (claimed.exchange(true)) return;
        holder->Reset();
        released = true;
    };
    Raise(1);
    ASSERT_TRUE(subscription.sink->WaitForEvents(1));
    // The callback uses variables of this frame by reference, so the test must not return before
    // the reset is done.
    ASSERT_TRUE(WaitUntilTrue([&] { return released.load(); }));
}

// ---- refresh

class Refreshing : public Delivering {
protected:
    // Even numbers need an acknowledgement and go back to normal, which leaves them inactive but
    // unacknowledged; odd numbers stay active. Both kinds belong in a refresh. With a count of 7
    // there are four of the first kind and three of the second.
    void ActivateConditions(int count) {
        for (int i = 0; i < count; ++i) {
            ComPtr<IAlarmCondition> c = environment_.DigitalCondition(u"Plant.Pump" + Number(i));
            // Set before the activation it is meant to apply to.
            c->SetAckRequired(i % 2 == 0);
            c->ActivateSubCondition(u"Default", 1000 + i);
            if (i % 2 == 0) c->ReturnToNormal(2000 + i);  // inactive but unacknowledged
        }
        // Neither active nor unacknowledged: left out.
        environment_.DigitalCondition(u"Plant.Quiet");
    }
};

TEST_F(Refreshing, SendsActiveAndUnacknowledgedConditionsInBatchesOfTheMaximumSize) {
    ActivateConditions(7);
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // Subscribed after the conditions changed, so the sink gets no ordinary events for them and
    // each delivery can be expected to be a refresh.
    TestSubscription subscription = environment_.Subscribe(*client, 50, 3);
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    const std::vector<Delivery> deliveries = subscription.sink->Deliveries();
    // Seven conditions at a maximum of 3 give batches of 3, 3 and 1.
    ASSERT_EQ(deliveries.size(), 3u);
    std::set<std::u16string> sources;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        EXPECT_TRUE(deliveries[i].refresh);
        EXPECT_EQ(deliveries[i].lastRefresh, i + 1 == deliveries.size());
        for (const EventRecord& e : deliveries[i].events) {
            sources.insert(e.source);
            // A refresh reports the present state and not a change, so no change bit is set.
            EXPECT_EQ(e.changeMask, 0);
        }
    }
    EXPECT_EQ(deliveries[0].events.size(), 3u);
    EXPECT_EQ(deliveries[2].events.size(), 1u);
    // Seven different sources in batches of that size mean that none is missing and none is sent
    // twice.
    EXPECT_EQ(sources.size(), 7u);
    EXPECT_EQ(sources.count(u"Plant.Quiet"), 0u);
}

// The empty batch carries the last-refresh flag; without it a client could not tell that the
// refresh is over.
TEST_F(Refreshing, WithNothingToSendSendsOneEmptyLastBatch) {
    environment_.DigitalCondition(u"Plant.Quiet");
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    const std::vector<Delivery> deliveries = subscription.sink->Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(deliveries[0].events.empty());
    EXPECT_TRUE(deliveries[0].lastRefresh);
}

TEST_F(Refreshing, ASecondRefreshIsBusyUntilTheLastBatch) {
    ActivateConditions(4);
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // Four conditions at a maximum of 2 make two batches. The sink blocks in the first, which
    // keeps the refresh open for as long as the test needs.
    TestSubscription subscription = environment_.Subscribe(*client, 50, 2);
    subscription.sink->Block();
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    // Once a delivery is recorded, the refresh is known to be under way, so the busy answer below
    // does not depend on timing.
    ASSERT_TRUE(subscription.sink->WaitFor([](const std::vector<Delivery>& all) { return !all.empty(); }));
    EXPECT_EQ(subscription.management->Refresh(subscription.cookie), OPC_E_BUSY);
    subscription.sink->Unblock();
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    EXPECT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    // Counts last batches: the first refresh gave one and the second has to give another.
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh(2));
}

TEST_F(Refreshing, ARefreshAskedForInsideTheLastBatchIsAccepted) {
    // A single condition fits one batch, so the first call of the sink is also the last batch of
    // the refresh.
    ActivateConditions(1);
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    // The sink may still be called on the delivery thread after the test body has returned, so
    // what the callback touches is owned by the callback, not by this frame.
    struct Answers {
        std::atomic<int> count{0};
        // Starts as a failure, so S_OK can only have come from the call made inside the callback.
        std::atomic<HRESULT> again{E_FAIL};
    };
    auto answers = std::make_shared<Answers>();
    // A plain pointer, because an owning one kept in the sink's callback would tie sink and
    // subscription into a cycle of references.
    IOPCEventSubscriptionMgt* management = subscription.management.Get();
    const DWORD cookie = subscription.cookie;
    subscription.sink->onEvent = [answers, management, cookie] {
        // Only the first call asks again; otherwise each refresh would start another without end.
        if (answers->count.fetch_add(1) == 0) answers->again = management->Refresh(cookie);
    };
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh(2));
    EXPECT_EQ(answers->again.load(), S_OK);
}

TEST_F(Refreshing, AnUnknownConnectionGetsNothingAndEndsTheRefresh) {
    ActivateConditions(2);
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    // No connection has this cookie. The call is still accepted, and the refresh ends without
    // anyone being called.
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie + 100), S_OK);
    // The first refresh ends in the background, so this one may be refused as busy for a moment.
    // It is repeated until it is accepted, and the accepted call is the refresh checked below.
    ASSERT_TRUE(WaitUntilTrue([&] {
        const HRESULT hr = subscription.management->Refresh(subscription.cookie);
        return hr == S_OK;
    }));
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    EXPECT_EQ(subscription.sink->Deliveries().size(), 1u);
}

// Four conditions qualify for a refresh, three digital and one limit, and the category filter
// leaves one. The subscription is created inactive, which stops new events but not a refresh.
TEST_F(Refreshing, TheFilterAppliesAndTheActiveSwitchDoesNot) {
    ActivateConditions(3);
    ComPtr<IAlarmCondition> limit = environment_.LimitCondition(u"Plant.Level");
    limit->ActivateSubCondition(u"HI", 5);
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client, 50, 100, FALSE);
    DWORD limitOnly = kCategoryLimit;
    // The severity range 1 to 1000 is the full one and no area or source is named, so the category
    // alone decides.
    ASSERT_EQ(subscription.management->SetFilter(OPC_ALL_EVENTS, 1, &limitOnly, 1, 1000, 0, nullptr, 0, nullptr), S_OK);
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    const std::vector<Delivery> deliveries = subscription.sink->Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].events.size(), 1u);
    EXPECT_EQ(deliveries[0].events[0].source, u"Plant.Level");
}

// ---- write tracking, shutdown, restart

TEST_F(Delivering, WriteTrackingReachesSubscribersThroughTheScanner) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    // Taken once and given to both events, so that the time each one arrives with can be compared
    // exactly.
    const ULONGLONG when = GetSystemFileTime();
    EXPECT_EQ(environment_.Scanner().GenerateTrackingEvent(u"Plant.Valve", when, u"Write operation succeeded.", 100,
                                                           kCategoryAdvancedControlEvents, u""),
              S_OK);
    EXPECT_EQ(environment_.Scanner().GenerateSimpleEvent(u"Plant.Valve", when, u"Write operation succeeded.", 100,
                                                         kCategorySystemMessageEvents),
              S_OK);
    ASSERT_TRUE(subscription.WaitIdle());
    const std::vector<EventRecord> events = subscription.sink->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].eventType, OPC_TRACKING_EVENT);
    EXPECT_EQ(events[0].category, kCategoryAdvancedControlEvents);
    EXPECT_EQ(events[1].eventType, OPC_SIMPLE_EVENT);
    EXPECT_EQ(events[1].category, kCategorySystemMessageEvents);
    for (const EventRecord& e : events) {
        EXPECT_EQ(e.source, u"Plant.Valve");
        EXPECT_EQ(e.time, when);
        EXPECT_EQ(e.message, u"Write operation succeeded.");
        EXPECT_EQ(e.severity, 100u);
        // The fields write tracking does not give stay empty.
        EXPECT_EQ(e.changeMask, 0);
        EXPECT_EQ(e.conditionName, u"");
        EXPECT_EQ(e.cookie, 0u);
        EXPECT_EQ(e.actorId, u"");
    }
    // The subscription is let go before the client, so that no reference from this test keeps the
    // event server running.
    subscription = {};
    client.Reset();
    // The event server has stopped with its last client: the scanner drops events again.
    EXPECT_EQ(environment_.Scanner().GenerateSimpleEvent(u"Plant.Valve", when, u"m", 100, kCategorySystemMessageEvents),
              S_FALSE);
}

// The request arrives on another thread than the test's, so the reason is kept under a mutex and
// its arrival is signalled.
class RecordingShutdown final : public ComObject<RecordingShutdown, IOPCShutdown> {
public:
    HRESULT ShutdownRequest(LPCWSTR reason) override {
        std::lock_guard lock(mutex_);
        // A null reason is recorded as a visible text, which keeps it apart from an empty one and
        // avoids building a string from null.
        reason_ = reason != nullptr ? reason : u"(null)";
        changed_.notify_all();
        return S_OK;
    }
    bool WaitFor(const std::u16string& reason) {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting, so a request that came earlier is not missed. On
        // timeout the result is false.
        return changed_.wait_for(lock, kGenerousWait, [&] { return reason_ == reason; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::u16string reason_;
};

TEST_F(Delivering, TheShutdownPointTellsTheClientWhy) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(client.As(container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCShutdown::kIid, point.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(environment_.Counter(kCounter_OPCEventServer_IConnectionPointContainer), 1);
    ComPtr<RecordingShutdown> sink;
    ASSERT_EQ(MakeComObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
    EXPECT_EQ(environment_.Server().ShutdownRequested(u"maintenance"), S_OK);
    ASSERT_TRUE(sink->WaitFor(u"maintenance"));
    // Polled, because the sink wakes the test from inside its call and the counter may be raised
    // only afterwards.
    EXPECT_TRUE(WaitUntilTrue([&] { return environment_.Counter(kCounter_OPCEventServer_IOPCShutdown) == 1; }));
    ComPtr<IAEServerPrivate> inside;
    ASSERT_EQ(client.As(inside), S_OK);
    std::u16string reason;
    inside->GetShutdownReason(reason);
    EXPECT_EQ(reason, u"maintenance");
    point->Unadvise(cookie);
}

// The condition is held outside the inner block, so it lives on when the only client goes and the
// server stops. The refresh for the second client has to show it as it was left.
TEST_F(Delivering, AnUnacknowledgedAlarmOutlivesAStopAndStartOfTheEventServer) {
    ComPtr<IAlarmCondition> condition = environment_.DigitalCondition(u"Plant.Pump");
    condition->SetAckRequired(true);
    {
        ComPtr<IOPCEventServer> first = environment_.MakeClient();
        condition->ActivateSubCondition(u"Default", 1000);
        condition->ReturnToNormal(2000);
    }
    EXPECT_FALSE(environment_.Server().IsRunning());
    ComPtr<IOPCEventServer> second = environment_.MakeClient();
    EXPECT_TRUE(environment_.Server().IsRunning());
    TestSubscription subscription = environment_.Subscribe(*second);
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    const std::vector<Delivery> deliveries = subscription.sink->Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].events.size(), 1u);
    // Enabled alone is expected: neither the active nor the acknowledged bit may be set.
    EXPECT_EQ(deliveries[0].events[0].newState, OPC_CONDITION_ENABLED);  // inactive, unacknowledged
}

}  // namespace
}  // namespace ae_test
