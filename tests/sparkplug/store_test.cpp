// Store-and-forward: changes kept on disk while no server is reachable, bounded with the oldest
// dropped and counted, surviving a restart, published after the births in order and flagged
// historical while live data goes on.
#include <fstream>

#include "edge_fixture.h"
#include "sparkplug/forward_store.h"

namespace sparkplug::test {
namespace {

std::vector<std::string> HistoricalCounterValues(const std::vector<DecodedMessage>& messages) {
    std::vector<std::string> values;
    for (const auto& m : OnTopic(messages, DeviceTopic("DDATA", "PumpStation")))
        for (const auto& metric : m.metrics)
            if (metric.historical) values.push_back(metric.value);
    return values;
}

TEST(ForwardStoreFile, KeepsOrderBoundAndDropCountAcrossReopen) {
    const std::string directory = MakeTemporaryDirectory("store");
    const std::string path = directory + "/store.sqlite";
    std::string error;
    {
        ForwardStore store;
        ASSERT_TRUE(store.Open(path, 5, error)) << error;
        std::vector<StoredChange> changes;
        for (int i = 0; i < 8; ++i) changes.push_back({0, "PLC", "m" + std::to_string(i)});
        ASSERT_TRUE(store.Append(changes, error)) << error;
        EXPECT_EQ(store.Count(), 5u);
        EXPECT_EQ(store.Dropped(), 3u);
    }
    ForwardStore store;
    ASSERT_TRUE(store.Open(path, 5, error)) << error;
    EXPECT_EQ(store.Count(), 5u);
    EXPECT_EQ(store.Dropped(), 3u);
    std::vector<StoredChange> read;
    ASSERT_TRUE(store.ReadAfter(0, 100, read, error));
    ASSERT_EQ(read.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read[static_cast<std::size_t>(i)].metric, "m" + std::to_string(i + 3));
    ASSERT_TRUE(store.RemoveUpTo(read[1].id, error));
    EXPECT_EQ(store.Count(), 3u);
    ASSERT_TRUE(store.ReadAfter(0, 100, read, error));
    EXPECT_EQ(read.front().metric, "m5");
    std::filesystem::remove_all(directory);
}

TEST(ForwardStoreFile, RefusesAStateFileThatIsNoDatabase) {
    const std::string directory = MakeTemporaryDirectory("store");
    const std::string path = directory + "/store.sqlite";
    { std::ofstream(path) << "this is not an SQLite database, but a file someone put here by hand\n"; }
    ForwardStore store;
    std::string error;
    EXPECT_FALSE(store.Open(path, 5, error));
    EXPECT_NE(error.find("store"), std::string::npos) << error;
    std::filesystem::remove_all(directory);
}

// The network gone with changes flowing: afterwards every change arrives, after the births,
// in order and flagged historical, and live data is published as it comes.
TEST_F(EdgeFixture, tck_id_operational_behavior_data_publish_dbirth_order_with_historical_after_outage) {
    StartNode();
    ASSERT_TRUE(WaitForBirths());
    relay_->Cut();
    ASSERT_TRUE(Eventually([&] { return !node_->Status().connected; }));
    constexpr int kChanges = 2000;
    for (int i = 1; i <= kChanges; ++i)
        source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{i}));
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == kChanges; })) << node_->Status().stored;
    relay_->Restore();
    ASSERT_TRUE(WaitForBirths(2));
    source_.Change("PumpStation", "PumpStation.Inputs.Pressure", ItemValue::Scalar(3.5));
    ASSERT_TRUE(Eventually([&] { return HistoricalCounterValues(Decoded()).size() >= kChanges; }));
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == 0; }));

    const auto messages = Decoded();
    const auto values = HistoricalCounterValues(messages);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kChanges));
    for (int i = 0; i < kChanges; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], std::to_string(i + 1));
    // Nothing historical before the second session's births.
    std::size_t secondBirth = 0, births = 0, firstHistorical = 0;
    bool liveSeen = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].topic == DeviceTopic("DBIRTH", "Boiler") && ++births == 2) secondBirth = i;
        for (const auto& metric : messages[i].metrics) {
            if (metric.historical && !firstHistorical) firstHistorical = i;
            if (!metric.historical && messages[i].topic == DeviceTopic("DDATA", "PumpStation") && metric.value == "3.5")
                liveSeen = true;
        }
    }
    EXPECT_GT(firstHistorical, secondBirth);
    EXPECT_TRUE(liveSeen);
    EXPECT_EQ(node_->Status().dropped, 0u);
}

// The service restarted while the server is away: the store survives and is sent afterwards.
TEST_F(EdgeFixture, StoreSurvivesARestartWhileTheServerIsAway) {
    relay_->Cut();
    StartNode();
    for (int i = 1; i <= 100; ++i)
        source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{i}));
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == 100; }));
    node_->Stop();
    node_.reset();

    StartNode();
    EXPECT_EQ(node_->Status().stored, 100u);
    relay_->Restore();
    ASSERT_TRUE(Eventually([&] { return HistoricalCounterValues(Decoded()).size() >= 100; }));
    const auto values = HistoricalCounterValues(Decoded());
    ASSERT_EQ(values.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], std::to_string(i + 1));
}

// The bound: the oldest changes make room and are counted, in the status and on the node.
TEST_F(EdgeFixture, StoreBoundDropsTheOldestAndCountsThem) {
    EdgeSettings settings = Settings();
    settings.storeMaxChanges = 10;
    relay_->Cut();
    StartNode(settings);
    for (int i = 1; i <= 25; ++i)
        source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{i}));
    ASSERT_TRUE(Eventually([&] { return node_->Status().dropped == 15 && node_->Status().stored == 10; }));
    relay_->Restore();
    ASSERT_TRUE(Eventually([&] { return HistoricalCounterValues(Decoded()).size() >= 10; }));
    const auto values = HistoricalCounterValues(Decoded());
    ASSERT_EQ(values.size(), 10u);
    EXPECT_EQ(values.front(), "16");
    EXPECT_EQ(values.back(), "25");
    EXPECT_EQ(OnTopic(Decoded(), kNBirth)[0].Find("Node Info/Store Dropped")->value, "15");
}

// Stored changes of a PLC that is dead when they come up are not sent as data of an offline
// device: they are counted as dropped, and the other devices' history still arrives.
TEST_F(EdgeFixture, StoredChangesOfADeadPlcAreCountedAsDropped) {
    relay_->Cut();
    StartNode();
    for (int i = 1; i <= 5; ++i) {
        source_.Change("Boiler", "Boiler.Temperature", ItemValue::Scalar(static_cast<double>(i)));
        source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{i}));
    }
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == 10; }));
    source_.Link("Boiler", false);
    ASSERT_TRUE(Eventually([&] { return Logged("device Boiler: link bad"); }));
    relay_->Restore();
    ASSERT_TRUE(Eventually([&] { return HistoricalCounterValues(Decoded()).size() >= 5; }));
    ASSERT_TRUE(Eventually([&] { return node_->Status().dropped == 5 && node_->Status().stored == 0; }));
    EXPECT_EQ(CountTopic(host_->Messages(), DeviceTopic("DBIRTH", "Boiler")), 0u);
    EXPECT_EQ(CountTopic(host_->Messages(), DeviceTopic("DDATA", "Boiler")), 0u);
}

// The drain is bounded: a small rate keeps historical messages spread out while a live change
// still goes out at once.
TEST_F(EdgeFixture, HistoricalDrainIsRateBoundedAndLiveDataIsNotHeldBack) {
    EdgeSettings settings = Settings();
    settings.drainPerSecond = 200;
    relay_->Cut();
    StartNode(settings);
    for (int i = 1; i <= 400; ++i)
        source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{i}));
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == 400; }));
    relay_->Restore();
    ASSERT_TRUE(WaitForBirths());
    source_.Change("Boiler", "Boiler.Temperature", ItemValue::Scalar(99.0));
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DDATA", "Boiler"), 1, std::chrono::milliseconds(1000)));
    EXPECT_LT(HistoricalCounterValues(Decoded()).size(), 400u) << "the live change waited for the whole drain";
    ASSERT_TRUE(Eventually([&] { return HistoricalCounterValues(Decoded()).size() == 400; }));
}

}  // namespace
}  // namespace sparkplug::test
