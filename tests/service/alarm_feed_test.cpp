// The alarm feed hands the event server's events on in the server's order, on the feed's own
// thread, and says what a reload did to them.
#include "service/alarm_queue.h"
#include "tests/service/service_fixture.h"

namespace service_test {
namespace {

// Keeps a copy of each delivered batch. `OnAlarms` is called on the feed's thread while the test's
// thread waits or reads, so one mutex guards the list and each append wakes the waiter.
class RecordingAlarms final : public service::IAlarmConsumer {
public:
    void OnAlarms(const service::AlarmBatch& batch) override {
        std::lock_guard guard(lock_);
        batches_.push_back(batch);
        changed_.notify_all();
    }
    // The condition is tested before the first wait, so batches that came before the call count
    // too. It runs with `lock_` held and must therefore not call `Batches()` on the same object. A
    // timeout gives false.
    bool WaitFor(const std::function<bool(const std::vector<service::AlarmBatch>&)>& condition) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kGenerousWait, [&] { return condition(batches_); });
    }
    // Answers a copy, so the test can index it while further batches are still being appended.
    std::vector<service::AlarmBatch> Batches() {
        std::lock_guard guard(lock_);
        return batches_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<service::AlarmBatch> batches_;
};

// Flattens the batches in order of arrival, so it makes no difference how the events were grouped
// into them. Other event types are left out because they would shift the indexes that the order
// test compares.
std::vector<comclient::ClientEvent> TrackingEvents(const std::vector<service::AlarmBatch>& batches) {
    std::vector<comclient::ClientEvent> events;
    for (const auto& batch : batches)
        for (const auto& event : batch.events)
            if (event.eventType == OPC_TRACKING_EVENT) events.push_back(event);
    return events;
}

class AlarmFeed : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Written here so that it is in place before a test calls `StartCore()`.
        SetSettingDword(u"TrackingWrites", 1);  // every write raises a tracking event
    }
};

TEST_F(AlarmFeed, EventsArriveInTheServersOrder) {
    StartCore();
    auto alarms = std::make_shared<RecordingAlarms>();
    service::AlarmFeedId feed = 0;
    ASSERT_EQ(Core().OpenAlarmFeed(alarms, feed), S_OK);
    constexpr int kWrites = 30;
    const service::Caller caller{"op", "127.0.0.1", "test"};
    // The items in turn: a tracking event names the item written, so the sources tell the order.
    for (int k = 0; k < kWrites; ++k) {
        Variant value(static_cast<short>(k));
        ASSERT_EQ(Core().Write("PLC1.W" + std::to_string(k % kItems), value, caller), S_OK);
    }
    // Waiting for all the writes also keeps `events[k]` below within bounds.
    ASSERT_TRUE(alarms->WaitFor([&](const auto& batches) { return TrackingEvents(batches).size() >= kWrites; }));
    const auto events = TrackingEvents(alarms->Batches());
    for (int k = 0; k < kWrites; ++k) EXPECT_EQ(events[k].source, "PLC1.W" + std::to_string(k % kItems)) << k;
    const auto log = Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line == "write: op on PLC1.W5: Good, from 127.0.0.1 over test";
    }));
    const auto statistics = Core().AlarmStatistics(feed);
    ASSERT_TRUE(statistics.has_value());
    EXPECT_EQ(statistics->lost, 0u);
    EXPECT_EQ(Core().CloseAlarmFeed(feed), S_OK);
}

TEST_F(AlarmFeed, ARefreshEndsWithItsLastCallAndAReloadIsAnnounced) {
    StartCore();
    auto alarms = std::make_shared<RecordingAlarms>();
    service::AlarmFeedId feed = 0;
    ASSERT_EQ(Core().OpenAlarmFeed(alarms, feed), S_OK);
    ASSERT_EQ(Core().RefreshAlarms(feed), S_OK);
    // Looks at all the batches, not just the last one, since others may follow the one that ends
    // the refresh.
    ASSERT_TRUE(alarms->WaitFor([](const auto& batches) {
        return std::any_of(batches.begin(), batches.end(), [](const auto& batch) { return batch.lastRefresh; });
    }));
    ASSERT_EQ(ReloadAndWait().result, S_OK);
    ASSERT_TRUE(alarms->WaitFor([](const auto& batches) {
        return std::any_of(batches.begin(), batches.end(), [](const auto& batch) { return batch.restarted; });
    }));
    // The feed is attached to the new server: its writes' events still arrive.
    Variant value(static_cast<short>(7));
    ASSERT_EQ(Core().Write("PLC1.W1", value, {"op", "", ""}), S_OK);
    // This test wrote nothing before the reload, so a tracking event here can only come from the
    // write after it. The feed identifier is still the one from before the reload.
    ASSERT_TRUE(alarms->WaitFor([](const auto& batches) { return !TrackingEvents(batches).empty(); }));
    EXPECT_EQ(Core().CloseAlarmFeed(feed), S_OK);
    // Closing ends the identifier's validity, so a second close is refused.
    EXPECT_EQ(Core().CloseAlarmFeed(feed), E_INVALIDARG);
}

TEST_F(AlarmFeed, AnAcknowledgementOfAConditionThatDoesNotExistFailsAndIsLoggedWithItsCaller) {
    StartCore();
    const HRESULT hr = Core().Acknowledge("PLC1.W0", "LEVEL", "seen", 0, 0, {"op", "10.0.0.9", "OPC UA"});
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    const auto log = Log();
    // The error code is left open: `rfind` with position 0 tests the start of the line,
    // `ends_with` the caller's part.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("acknowledge: op on PLC1.W0 LEVEL: refused: 0x", 0) == 0 &&
               line.ends_with(", from 10.0.0.9 over OPC UA");
    }));
    service::AlarmFeedId none = 0;
    EXPECT_EQ(Core().RefreshAlarms(none), E_INVALIDARG);
}

// A consumer stuck in its call: the queue keeps the newest events up to its bound, drops the
// oldest, and the next batch says how many went.
TEST(AlarmQueueBound, ConsumerTooFarBehindLosesTheOldestAndIsTold) {
    auto alarms = std::make_shared<RecordingAlarms>();
    std::mutex gate;
    // Locked before the queue exists, so the very first delivery already blocks.
    std::unique_lock closed(gate);
    class Stuck final : public service::IAlarmConsumer {
    public:
        Stuck(std::mutex& gate, std::shared_ptr<RecordingAlarms> record) : gate_(gate), record_(std::move(record)) {}
        void OnAlarms(const service::AlarmBatch& batch) override {
            std::lock_guard wait(gate_);
            record_->OnAlarms(batch);
        }

    private:
        std::mutex& gate_;
        std::shared_ptr<RecordingAlarms> record_;
    };
    service::AlarmQueue queue(std::make_shared<Stuck>(gate, alarms));
    constexpr std::size_t kBatch = 1000;
    // Five batches more than the bound holds. One may sit in the stuck call, which leaves at least
    // four to drop: with a bound of 10000, 15 batches are pushed, 1 is held, 10 wait and 4 are
    // lost, 4000 events.
    constexpr std::size_t kBatches = service::kMostPendingAlarmEvents / kBatch + 5;
    for (std::size_t k = 0; k < kBatches; ++k) {
        service::AlarmBatch batch;
        batch.events.resize(kBatch);
        // Each event carries its batch's number, so the first one identifies the batch. The check
        // at the end cuts off the five letters and compares numbers, because as text "batch10"
        // would sort before "batch9".
        for (auto& event : batch.events) event.source = "batch" + std::to_string(k);
        queue.Push(std::move(batch));
    }
    const auto statistics = queue.Statistics();
    EXPECT_LE(statistics.pending, service::kMostPendingAlarmEvents);
    EXPECT_GE(statistics.lost, 4 * kBatch);
    closed.unlock();
    // The newest batch is never the one dropped, so its arrival means that the surviving ones
    // before it have been delivered.
    ASSERT_TRUE(alarms->WaitFor([&](const auto& batches) {
        return !batches.empty() && batches.back().events.front().source == "batch" + std::to_string(kBatches - 1);
    }));
    const auto batches = alarms->Batches();
    std::uint64_t told = 0;
    for (const auto& batch : batches) told += batch.lostBefore;
    // Each loss must be told exactly once: a report repeated or left out would make the sum
    // differ.
    EXPECT_EQ(told, queue.Statistics().lost);
    // What arrived is in order: the batches' numbers only go up.
    for (std::size_t k = 1; k < batches.size(); ++k)
        EXPECT_LT(std::stoul(batches[k - 1].events.front().source.substr(5)),
                  std::stoul(batches[k].events.front().source.substr(5)));
    queue.Close();
}

}  // namespace
}  // namespace service_test
