// Reload and stop with feeds attached: neither blocks its caller, a file that does not load
// whole changes nothing, feeds re-attach to what remains, and after a stop nothing more comes.
#include "tests/service/service_fixture.h"

#include <algorithm>

namespace service_test {
namespace {

class LifeCycle : public ServiceFixture {};

TEST_F(LifeCycle, AGoodFileIsSwappedInAndTheFeedsReattachToWhatRemains) {
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    Watch(consumer, {"W0", "W1"});
    ASSERT_TRUE(consumer->WaitForValueOf(1, Good));
    // W1 goes, W0 stays (now on word 0 still), New comes.
    UseConfiguration({"W0", "New"});
    const service::ReloadOutcome outcome = ReloadAndWait();
    EXPECT_EQ(outcome.result, S_OK) << outcome.problem;
    EXPECT_EQ(outcome.reattached, 1u);
    EXPECT_EQ(outcome.vanished, 1u);
    EXPECT_EQ(Core().State(), service::ServiceState::Running);
    ASSERT_TRUE(consumer->WaitForValueOf(1, [](const service::ItemValue& value) {
        return value.error == OPC_E_UNKNOWNITEMID;
    }));
    // The remaining item keeps coming from the new server.
    const std::size_t calls = consumer->Calls();
    ASSERT_TRUE(consumer->WaitForCalls(calls + 3));
    EXPECT_TRUE(Good(*consumer->Latest(0)));
    std::vector<service::TreeEntry> tree;
    ASSERT_EQ(Core().Browse(tree), S_OK);
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const auto& entry) { return entry.itemId == "PLC1.New"; }));
    EXPECT_TRUE(Core().Status().configurationProblem.empty());
}

TEST_F(LifeCycle, AFileThatDoesNotLoadWholeChangesNothingAndIsTheProblem) {
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    Watch(consumer, {"W0"});
    ASSERT_TRUE(consumer->WaitForValueOf(0, Good));
    const auto file = UseConfiguration({"W0", "Extra"}, "99,1,\"Short\",0,0");  // a row of five fields
    const service::ReloadOutcome outcome = ReloadAndWait();
    EXPECT_EQ(outcome.result, S_FALSE);
    EXPECT_NE(outcome.problem.find(file.string()), std::string::npos) << outcome.problem;
    EXPECT_NE(outcome.problem.find("table DataItemsRoot, line"), std::string::npos) << outcome.problem;
    EXPECT_EQ(Core().Status().configurationProblem, outcome.problem);
    const auto log = Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find("reload refused") != std::string::npos && line.find(outcome.problem) != std::string::npos;
    }));
    // Still serving what it served: the feed goes on, Extra of the refused file is not there.
    const std::size_t calls = consumer->Calls();
    ASSERT_TRUE(consumer->WaitForCalls(calls + 3));
    std::vector<service::ItemValue> values;
    const std::vector<std::string> ids = {"PLC1.W0", "PLC1.Extra"};
    Core().Read(ids, 0, values);
    EXPECT_TRUE(Good(values[0]));
    EXPECT_EQ(values[1].error, OPC_E_UNKNOWNITEMID);
    // The next reload of a mended file succeeds and clears the problem.
    UseConfiguration({"W0", "Extra"});
    const service::ReloadOutcome mended = ReloadAndWait();
    EXPECT_EQ(mended.result, S_OK);
    EXPECT_TRUE(Core().Status().configurationProblem.empty());
    // Its outcome in one line, with the items the new configuration serves.
    std::vector<service::TreeEntry> tree;
    ASSERT_EQ(Core().Browse(tree), S_OK);
    EXPECT_EQ(mended.items, static_cast<std::size_t>(std::count_if(tree.begin(), tree.end(), [](const auto& entry) { return !entry.branch; })));
    const auto lines = Log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("reloaded", 0) == 0; }), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reloaded: " + std::to_string(mended.items) + " items"), lines.end());
}

TEST_F(LifeCycle, ReloadAndStopReturnAtOnceAndCallsMeanwhileDoNotWait) {
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    Watch(consumer, ItemNames(kItems));
    ASSERT_TRUE(consumer->WaitForValueOf(0, Good));
    std::promise<service::ReloadOutcome> reloaded;
    const auto before = std::chrono::steady_clock::now();
    Core().Reload([&](const service::ReloadOutcome& outcome) { reloaded.set_value(outcome); });
    // While the swap runs, status and reads answer at once (CO_E_SERVER_STOPPING at worst).
    for (int k = 0; k < 20; ++k) {
        std::vector<service::ItemValue> values;
        const std::vector<std::string> ids = {"PLC1.W0"};
        const HRESULT hr = Core().Read(ids, service::ServiceCore::kMaxAgeCache, values);
        EXPECT_TRUE(SUCCEEDED(hr) || hr == CO_E_SERVER_STOPPING) << std::hex << hr;
        Core().Status();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    auto outcome = reloaded.get_future();
    ASSERT_EQ(outcome.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(outcome.get().reattached, static_cast<std::size_t>(kItems));
    const std::size_t calls = consumer->Calls();
    ASSERT_TRUE(consumer->WaitForCalls(calls + 2));
}

TEST_F(LifeCycle, StopWithFeedsAttachedEndsTheirValuesAndLeavesThemClosable) {
    StartCore();
    auto first = std::make_shared<RecordingConsumer>();
    auto second = std::make_shared<RecordingConsumer>();
    const service::FeedId a = Watch(first, ItemNames(kItems));
    const service::FeedId b = Watch(second, {"W0"}, 250);
    ASSERT_TRUE(first->WaitForValueOf(0, Good));
    ASSERT_TRUE(second->WaitForValueOf(0, Good));
    second->Stall(true);  // a consumer stuck in its call does not hold the stop up
    ASSERT_TRUE(second->WaitForCalls(second->Calls() + 1));
    std::promise<void> stopped;
    Core().Stop([&] { stopped.set_value(); });
    auto done = stopped.get_future();
    ASSERT_EQ(done.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(Core().State(), service::ServiceState::Stopped);
    const std::size_t calls = first->Calls();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first->Calls(), calls);
    std::vector<service::ItemValue> values;
    const std::vector<std::string> ids = {"PLC1.W0"};
    EXPECT_EQ(Core().Read(ids, 0, values), CO_E_SERVER_STOPPING);
    // The server has let go of the PLC.
    EXPECT_TRUE(plc_.WaitForClosedConnections(0, 20000));
    EXPECT_EQ(Core().CloseFeed(a), S_OK);
    second->Stall(false);
    EXPECT_EQ(Core().CloseFeed(b), S_OK);
}

}  // namespace
}  // namespace service_test

namespace service_test {
namespace {

class LinkState : public ServiceFixture {};

TEST_F(LinkState, APlcThatGoesAwayIsFailingWithTheReasonItsItemsGive) {
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    Watch(consumer, ItemNames(kItems));
    ASSERT_TRUE(consumer->WaitForValueOf(0, Good));
    auto states = Core().LinkStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].device, "PLC1");
    EXPECT_TRUE(states[0].good);
    EXPECT_EQ(states[0].items, static_cast<std::size_t>(kItems));

    plc_.Stop();
    ASSERT_TRUE(consumer->WaitForValueOf(0, [](const service::ItemValue& value) { return !Good(value); }));
    ASSERT_TRUE(consumer->WaitFor([&] {
        states = Core().LinkStates();
        return states.size() == 1 && !states[0].good;
    }));
    EXPECT_NE(states[0].reason.find("failure"), std::string::npos) << states[0].reason;
    EXPECT_NE(states[0].since, 0u);
    EXPECT_LE(states[0].since, GetSystemFileTime());
}

// Each item counts on the PLC it lies under: a PLC that never answers is failing, with its own
// items only, beside one that answers.
TEST_F(LinkState, EachPlcCountsTheItemsUnderIt) {
    // Port 1 on this machine: nothing listens there, so PLC2's connection is refused.
    const std::string text = test_support::ConfigurationText(
        {{"Devices", DeviceRow(1, "PLC1", plc_.Port())}, {"Devices", DeviceRow(2, "PLC2", 1)},
         {"DataItemsRoot", WordItemRow(1, 1, "W0", 0)}, {"DataItemsRoot", WordItemRow(2, 1, "W1", 1)},
         {"DataItemsRoot", WordItemRow(3, 2, "W0", 0)}});
    const auto file = scratch_.Directory() / "two_plcs.txt";
    std::ofstream(file, std::ios::binary) << text;
    SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    service::FeedId feed = 0;
    ASSERT_EQ(Core().OpenFeed({100, 0.0f}, consumer, feed), S_OK);
    const std::vector<service::FeedItem> items = {{"PLC1.W0", 0}, {"PLC1.W1", 1}, {"PLC2.W0", 2}};
    std::vector<HRESULT> errors;
    ASSERT_EQ(Core().AddFeedItems(feed, items, errors), S_OK);
    ASSERT_TRUE(consumer->WaitForValueOf(0, Good));
    std::vector<service::LinkState> states;
    ASSERT_TRUE(consumer->WaitFor([&] {
        states = Core().LinkStates();
        return states.size() == 2 && states[0].good && !states[1].good;
    }));
    EXPECT_EQ(states[0].device, "PLC1");
    EXPECT_EQ(states[0].items, 2u);
    EXPECT_EQ(states[0].badItems, 0u);
    EXPECT_EQ(states[1].device, "PLC2");
    EXPECT_EQ(states[1].items, 1u);
    EXPECT_EQ(states[1].badItems, 1u);
}

}  // namespace
}  // namespace service_test
