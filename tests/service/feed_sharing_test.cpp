// Feeds of the same rate and deadband share the server's work; each feed's consumer is served
// on its own thread, so one that stalls or leaves costs the others nothing.
#include "tests/service/service_fixture.h"

namespace service_test {
namespace {

class FeedSharing : public ServiceFixture {};

// The requests the PLC answers while `consumer` sees `changes` more changes of item 0.
std::uint64_t RequestsDuring(plcsim::PlcSimulator& plc, RecordingConsumer& consumer, int changes) {
    const std::size_t start = consumer.Changes();
    const std::uint64_t before = plc.Stats().requests;
    // Each scan of the animated words is a change of every item: kItems changes per scan.
    EXPECT_TRUE(consumer.WaitFor([&] { return consumer.Changes() >= start + static_cast<std::size_t>(changes); }));
    return plc.Stats().requests - before;
}

TEST_F(FeedSharing, TwoConsumersOfTheSameItemsShareOneGroupAndOnePoll) {
    StartCore();
    auto first = std::make_shared<RecordingConsumer>();
    auto second = std::make_shared<RecordingConsumer>();
    Watch(first, ItemNames(kItems));
    ASSERT_TRUE(first->WaitForValueOf(0, Good));
    const std::uint64_t alone = RequestsDuring(plc_, *first, 10 * kItems);

    Watch(second, ItemNames(kItems));
    ASSERT_TRUE(second->WaitForValueOf(kItems - 1, Good));
    const std::uint64_t shared = RequestsDuring(plc_, *first, 10 * kItems);

    const service::ServiceStatus status = Core().Status();
    ASSERT_EQ(status.groups.size(), 1u);
    EXPECT_EQ(status.groups[0].items, static_cast<std::size_t>(kItems));
    EXPECT_EQ(status.groups[0].watchers, static_cast<std::size_t>(2 * kItems));
    // The shared group and the inactive one for reads and writes; no second active group.
    EXPECT_EQ(status.da.groupCount, 2u);
    // Polled once for both: a second poll would double the requests per change.
    EXPECT_LE(shared, alone + alone / 2 + 2) << "alone " << alone << ", shared " << shared;
    // Both see the same values: one conversion, shared.
    ASSERT_TRUE(second->WaitForCalls(second->Calls() + 2));
    const auto latest = second->Latest(0);
    ASSERT_NE(latest, nullptr);
    EXPECT_TRUE(Good(*latest));
}

TEST_F(FeedSharing, EachValueIsConvertedOnceAndSharedByEveryConsumer) {
    StartCore();
    auto first = std::make_shared<RecordingConsumer>();
    auto second = std::make_shared<RecordingConsumer>();
    Watch(first, ItemNames(1));
    ASSERT_TRUE(first->WaitForValueOf(0, Good));
    // The later one starts with the value the group has seen last, then follows the scans.
    Watch(second, ItemNames(1));
    ASSERT_TRUE(second->WaitForCalls(5));
    ASSERT_TRUE(first->WaitForCalls(first->Calls() + 1));
    const auto firstHistory = first->History();
    for (const service::FeedChange& change : second->History()) {
        const bool shared = std::any_of(firstHistory.begin(), firstHistory.end(),
                                        [&](const service::FeedChange& seen) { return seen.value == change.value; });
        EXPECT_TRUE(shared) << "a value the first consumer never saw: a second conversion";
    }
}

TEST_F(FeedSharing, AStalledConsumerDelaysNobodyAndItsDropsAreCounted) {
    StartCore();
    auto stalled = std::make_shared<RecordingConsumer>();
    auto other = std::make_shared<RecordingConsumer>();
    stalled->Stall(true);
    const service::FeedId stalledFeed = Watch(stalled, ItemNames(kItems));
    Watch(other, ItemNames(kItems));
    ASSERT_TRUE(stalled->WaitForCalls(1));  // now inside its first call, and stuck there

    // The other keeps its rate: twenty more scans' worth of changes while the first is stuck.
    const std::size_t start = other->Calls();
    ASSERT_TRUE(other->WaitForCalls(start + 20));
    EXPECT_EQ(stalled->Calls(), 1u);

    const auto statistics = Core().Statistics(stalledFeed);
    ASSERT_TRUE(statistics.has_value());
    EXPECT_GT(statistics->dropped, 0u);
    // Latest value wins: never more waiting than the feed has items.
    EXPECT_LE(statistics->pending, static_cast<std::size_t>(kItems));
    EXPECT_TRUE(statistics->delivering);

    // Released, it gets the newest values, not the backlog.
    const auto before = stalled->Latest(0);
    stalled->Stall(false);
    ASSERT_TRUE(stalled->WaitForCalls(2));
    ASSERT_TRUE(stalled->WaitFor([&] { return stalled->Latest(0) != before; }));
    EXPECT_GE(other->Latest(0)->value.iVal, stalled->Latest(0)->value.iVal - 5);
}

TEST_F(FeedSharing, AConsumerMayCloseItsOwnFeedFromItsCall) {
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    service::FeedId feed = 0;
    std::atomic<HRESULT> closed{E_FAIL};
    std::atomic<int> callsAfterClose{0};
    std::atomic<bool> closedOnce{false};
    consumer->SetHook([&](std::span<const service::FeedChange>) {
        if (closedOnce.exchange(true)) {
            ++callsAfterClose;
            return;
        }
        closed = Core().CloseFeed(feed);
    });
    feed = Watch(consumer, ItemNames(kItems));
    ASSERT_TRUE(consumer->WaitFor([&] { return closed.load() == S_OK; }));
    // Other feeds go on: a new one still gets values after the first closed itself.
    auto other = std::make_shared<RecordingConsumer>();
    Watch(other, ItemNames(kItems));
    ASSERT_TRUE(other->WaitForCalls(5));
    EXPECT_EQ(callsAfterClose.load(), 0);
    EXPECT_FALSE(Core().Statistics(feed).has_value());
}

TEST_F(FeedSharing, ClosingAFeedFromAnotherThreadWaitsForTheCallUnderWay) {
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    consumer->SetHook([](std::span<const service::FeedChange>) { std::this_thread::sleep_for(30ms); });
    auto keeper = std::make_shared<RecordingConsumer>();
    Watch(keeper, ItemNames(kItems));
    for (int round = 0; round < 5; ++round) {
        const service::FeedId feed = Watch(consumer, ItemNames(kItems));
        const std::size_t calls = consumer->Calls();
        ASSERT_TRUE(consumer->WaitForCalls(calls + 1));
        ASSERT_EQ(Core().CloseFeed(feed), S_OK);
        EXPECT_FALSE(consumer->InCall());
        const std::size_t after = consumer->Calls();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(consumer->Calls(), after) << "a call after CloseFeed returned";
    }
    // The shared items stayed for the feed that still watches them.
    const auto groups = Core().Status().groups;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].watchers, static_cast<std::size_t>(kItems));
    EXPECT_EQ(Core().CloseFeed(9999), E_INVALIDARG);
}

TEST_F(FeedSharing, RemovedItemsLeaveTheGroupWithTheirLastWatcherAndTheGroupWithItsLastItem) {
    StartCore();
    auto first = std::make_shared<RecordingConsumer>();
    auto second = std::make_shared<RecordingConsumer>();
    const service::FeedId a = Watch(first, ItemNames(2));
    const service::FeedId b = Watch(second, ItemNames(1));
    const std::uint32_t handles[] = {0, 1};
    ASSERT_EQ(Core().RemoveFeedItems(a, handles), S_OK);
    auto groups = Core().Status().groups;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].items, 1u);  // W0 stays for the second feed
    ASSERT_EQ(Core().CloseFeed(b), S_OK);
    EXPECT_TRUE(Core().Status().groups.empty());
    ASSERT_EQ(Core().CloseFeed(a), S_OK);
}

TEST_F(FeedSharing, UnknownItemsAndRepeatedHandlesAreRefusedOneByOne) {
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    service::FeedId feed = 0;
    ASSERT_EQ(Core().OpenFeed({100, 0.0f}, consumer, feed), S_OK);
    const std::vector<service::FeedItem> items = {{"PLC1.W0", 1}, {"PLC1.Nothing", 2}, {"PLC1.W1", 1}, {"", 3}};
    std::vector<HRESULT> errors;
    ASSERT_EQ(Core().AddFeedItems(feed, items, errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(errors[2], E_INVALIDARG);
    EXPECT_EQ(errors[3], OPC_E_INVALIDITEMID);
    ASSERT_TRUE(consumer->WaitForValueOf(1, Good));
    EXPECT_EQ(Core().Status().groups.at(0).items, 1u);
    service::FeedId refused = 0;
    EXPECT_EQ(Core().OpenFeed({100, 150.0f}, consumer, refused), E_INVALIDARG);
}

}  // namespace
}  // namespace service_test
