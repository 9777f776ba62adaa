// Channels: assignment per key within ChannelMaxTags, the lowest rate, queued changes applied at
// the next scan with one preparation per change, retirement when empty, the scan gate, and
// channels that cannot or may not start yet.
#include <chrono>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tagcache/scanner_fixture.h"

namespace scanner_test {
namespace {

class ChannelScans : public ScannerFixture {
protected:
    ComPtr<TestSubscriber> Subscriber(DWORD rate) {
        ComPtr<TestSubscriber> subscriber;
        EXPECT_EQ(MakeComObject(subscriber, rate), S_OK);
        return subscriber;
    }

    // Requests and subscribes `count` tags of PLC1 at the subscriber's rate.
    std::vector<ComPtr<COPCTag>> SubscribeItems(int count, TestSubscriber* subscriber) {
        std::vector<ComPtr<COPCTag>> tags;
        for (int i = 0; i < count; ++i) {
            tags.push_back(Request(ItemId(1, i)));
            EXPECT_EQ(tags.back()->Subscribe(subscriber, 0, 0), S_OK);
        }
        return tags;
    }

    void UnsubscribeAll(const std::vector<ComPtr<COPCTag>>& tags, TestSubscriber* subscriber) {
        for (const auto& tag : tags) {
            EXPECT_EQ(tag->Unsubscribe(subscriber, 0, 0), S_OK);
            EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
        }
    }

    static bool WaitForPreparedCount(CountingReadOperation& operation, DWORD count) {
        return operation.preparations.WaitUntil([&](long) { return operation.PreparedCount() == count; });
    }
};

TEST_F(ChannelScans, QueuedChangesReachTheOperationAtTheNextScanAndSteadyScansPrepareNothing) {
    Begin();
    scanner_->Start();
    const auto subscriber = Subscriber(5);
    const auto tags = SubscribeItems(2, subscriber.Get());
    ASSERT_EQ(scanner_->ChannelsOf(u"5").size(), 1u);
    const auto operations = scanner_->ChannelOperations();
    ASSERT_EQ(operations.size(), 1u);
    CountingReadOperation& operation = *operations[0];
    ASSERT_TRUE(WaitForPreparedCount(operation, 2));

    const long preparations = operation.preparations.Value();
    const long scans = operation.scans.Value();
    ASSERT_TRUE(operation.scans.WaitAtLeast(scans + 3));
    EXPECT_EQ(operation.preparations.Value(), preparations) << "an unchanged tag set is not prepared again";

    ASSERT_EQ(tags[1]->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
    ASSERT_TRUE(WaitForPreparedCount(operation, 1));
    ASSERT_EQ(tags[0]->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
    // Empty at a scan: the channel gives its operation back and leaves the device map.
    ASSERT_TRUE(operation.detaches.WaitAtLeast(1));
    EXPECT_EQ(scanner_->ChannelCount(), 0u);
    for (const auto& tag : tags) EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
}

TEST_F(ChannelScans, ATagBeyondChannelMaxTagsOpensASecondChannelForTheSameKey) {
    registry_.SetDword(u"ChannelMaxTags", 3);
    Begin();
    scanner_->Start();
    const auto subscriber = Subscriber(10);
    const auto tags = SubscribeItems(4, subscriber.Get());
    const auto channels = scanner_->ChannelsOf(u"10");
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]->ProjectedTagCount(), 3u);
    EXPECT_EQ(channels[1]->ProjectedTagCount(), 1u);

    const auto operations = scanner_->ChannelOperations();
    ASSERT_EQ(operations.size(), 2u);
    EXPECT_TRUE(WaitForPreparedCount(*operations[0], 3));
    EXPECT_TRUE(WaitForPreparedCount(*operations[1], 1));
    // A freed place in the first channel is taken by the next tag of the key.
    ASSERT_EQ(tags[0]->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
    const ComPtr<COPCTag> next = Request(ItemId(1, 5));
    ASSERT_EQ(next->Subscribe(subscriber.Get(), 0, 0), S_OK);
    EXPECT_EQ(scanner_->ChannelsOf(u"10").size(), 2u);
    EXPECT_EQ(channels[0]->ProjectedTagCount(), 3u);

    ASSERT_EQ(next->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
    UnsubscribeAll({tags[1], tags[2], tags[3]}, subscriber.Get());
}

TEST_F(ChannelScans, ARateOfOneMillisecondScansEveryTwo) {
    Begin();
    scanner_->Start();
    const auto subscriber = Subscriber(1);
    const auto tags = SubscribeItems(1, subscriber.Get());
    const auto channels = scanner_->ChannelsOf(u"1");
    ASSERT_EQ(channels.size(), 1u);
    DWORD rate = 0;
    EXPECT_EQ(channels[0]->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2u);
    DWORD task = 0;
    EXPECT_EQ(channels[0]->GetScanTask(&task), S_OK);
    EXPECT_NE(task, 0u);
    EXPECT_TRUE(scanner_->ChannelOperations()[0]->scans.WaitAtLeast(5));
    UnsubscribeAll(tags, subscriber.Get());
}

TEST_F(ChannelScans, AClosedScanGateHoldsScansUntilResumed) {
    Begin();
    scanner_->Start();
    const auto subscriber = Subscriber(2);
    const auto tags = SubscribeItems(1, subscriber.Get());
    CountingReadOperation& operation = *scanner_->ChannelOperations()[0];
    ASSERT_TRUE(operation.scans.WaitAtLeast(2));

    ASSERT_EQ(scanner_->PauseScanning(), S_OK);
    // The next scan to arrive at the gate stays there.
    const long arrivals = scanner_->gateArrivals.Value();
    ASSERT_TRUE(scanner_->gateArrivals.WaitAtLeast(arrivals + 1));
    const long passes = scanner_->gatePasses.Value();
    const long scans = operation.scans.Value();
    EXPECT_FALSE(scanner_->gatePasses.ReachesWithin(passes + 1, std::chrono::milliseconds(100)));
    EXPECT_EQ(operation.scans.Value(), scans);

    ASSERT_EQ(scanner_->ResumeScanning(), S_OK);
    EXPECT_TRUE(operation.scans.WaitAtLeast(scans + 3));
    UnsubscribeAll(tags, subscriber.Get());
}

TEST_F(ChannelScans, ShutdownLetsGoOfAScanHeldAtAClosedGate) {
    Begin();
    scanner_->Start();
    const auto subscriber = Subscriber(2);
    const auto tags = SubscribeItems(1, subscriber.Get());
    CountingReadOperation& operation = *scanner_->ChannelOperations()[0];
    ASSERT_TRUE(operation.scans.WaitAtLeast(1));
    ASSERT_EQ(scanner_->PauseScanning(), S_OK);
    const long arrivals = scanner_->gateArrivals.Value();
    ASSERT_TRUE(scanner_->gateArrivals.WaitAtLeast(arrivals + 1));
    // The scan task's run is now held at the gate; Shutdown must not wait for it forever.
    const long scans = operation.scans.Value();
    ASSERT_EQ(scanner_->Shutdown(), S_OK);
    EXPECT_EQ(operation.scans.Value(), scans) << "the held scan gave up instead of reading";
    EXPECT_EQ(scanner_->ChannelCount(), 0u);
    EXPECT_TRUE(operation.detaches.WaitAtLeast(1));
    ASSERT_EQ(scanner_->ResumeScanning(), S_OK);
    for (const auto& tag : tags) tag->Unsubscribe(subscriber.Get(), 0, 0);
}

TEST_F(ChannelScans, AChannelMadeBeforeScanningRunsStartsWithTheFirstStart) {
    Begin();
    const auto subscriber = Subscriber(5);
    const auto tags = SubscribeItems(2, subscriber.Get());
    const auto channels = scanner_->ChannelsOf(u"5");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_FALSE(channels[0]->IsStarted());
    DWORD task = 0;
    EXPECT_EQ(channels[0]->GetScanTask(&task), S_FALSE);
    EXPECT_TRUE(scanner_->ChannelOperations().empty());

    scanner_->Start();
    EXPECT_TRUE(channels[0]->IsStarted());
    const auto operations = scanner_->ChannelOperations();
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_TRUE(WaitForPreparedCount(*operations[0], 2));
    UnsubscribeAll(tags, subscriber.Get());
}

TEST_F(ChannelScans, AChannelWithoutAnOperationDoesNotStartAndItsTagsStayRegistered) {
    Begin();
    scanner_->Start();
    scanner_->failReadOperations = true;
    const auto subscriber = Subscriber(5);
    const auto tags = SubscribeItems(2, subscriber.Get());
    const auto channels = scanner_->ChannelsOf(u"5");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_FALSE(channels[0]->IsStarted());
    EXPECT_EQ(channels[0]->ProjectedTagCount(), 2u);
    ComPtr<ITagChannel> channel;
    ASSERT_EQ(tags[0]->GetChannel(channel.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(channel.Get(), static_cast<ITagChannel*>(channels[0].Get()));
    UnsubscribeAll(tags, subscriber.Get());
}

TEST_F(ChannelScans, AnAssignmentKeepsANewChannelFromRetiringBeforeItsTagArrives) {
    Begin();
    scanner_->Start();
    ComPtr<ITagChannel> assigned;
    ASSERT_EQ(scanner_->AssignChannel(u"7", 7, assigned.ReleaseAndGetAddressOf()), S_OK);
    CountingReadOperation& operation = *scanner_->ChannelOperations()[0];
    // The tag is slow to come: scans pass and the channel stays.
    ASSERT_TRUE(operation.scans.WaitAtLeast(3));
    EXPECT_EQ(operation.detaches.Value(), 0);
    const ComPtr<COPCTag> tag = Request(ItemId(2, 0));
    ASSERT_EQ(assigned->AddTag(tag.Get(), 0), S_OK);
    EXPECT_TRUE(WaitForPreparedCount(operation, 1));
    ASSERT_EQ(assigned->RemoveTag(tag.Get(), 0), S_OK);
    EXPECT_TRUE(operation.detaches.WaitAtLeast(1));
    EXPECT_EQ(scanner_->ChannelCount(), 0u);
}

TEST_F(ChannelScans, ARefreshHandsTheUnchangedTagSetOverAgain) {
    Begin();
    scanner_->Start();
    const auto subscriber = Subscriber(3);
    const auto tags = SubscribeItems(2, subscriber.Get());
    CountingReadOperation& operation = *scanner_->ChannelOperations()[0];
    ASSERT_TRUE(WaitForPreparedCount(operation, 2));
    const long preparations = operation.preparations.Value();
    ASSERT_EQ(scanner_->Refresh(), S_OK);
    ASSERT_TRUE(operation.preparations.WaitAtLeast(preparations + 1));
    EXPECT_EQ(operation.PreparedCount(), 2u);

    // The refresh task does the same periodically until cancelled.
    ASSERT_EQ(scanner_->ScheduleRefresh(5), S_OK);
    ASSERT_TRUE(operation.preparations.WaitAtLeast(preparations + 4));
    ASSERT_EQ(scanner_->CancelRefresh(), S_OK);
    EXPECT_EQ(scanner_->CancelRefresh(), S_FALSE);
    UnsubscribeAll(tags, subscriber.Get());
}

TEST_F(ChannelScans, QueuedOppositeChangesCancelEachOther) {
    Begin();  // not running: nothing scans, the queues stay as they are
    ComPtr<ITagChannel> assigned;
    ASSERT_EQ(scanner_->AssignChannel(u"50", 50, assigned.ReleaseAndGetAddressOf()), S_OK);
    const auto channels = scanner_->ChannelsOf(u"50");
    ASSERT_EQ(channels.size(), 1u);
    const auto channel = channels[0];
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));
    ASSERT_EQ(assigned->AddTag(tag.Get(), 0), S_OK);
    ASSERT_EQ(assigned->AddTag(tag.Get(), 5), S_OK);
    EXPECT_EQ(channel->ProjectedTagCount(), 1u) << "one tag, however many of its properties";
    ASSERT_EQ(assigned->RemoveTag(tag.Get(), 5), S_OK);
    EXPECT_EQ(channel->ProjectedTagCount(), 1u);
    ASSERT_EQ(assigned->RemoveAll(tag.Get()), S_OK);
    EXPECT_EQ(channel->ProjectedTagCount(), 0u);
    EXPECT_TRUE(channel->IsIdle());
}

// The projected count is kept as changes are queued and applied, not recounted from the queues:
// it must agree with what a scan then finds, through every mix of additions, removals, opposite
// changes, repeated properties and the channel's retirement.
TEST_F(ChannelScans, TheProjectedTagCountFollowsQueuedAndAppliedChanges) {
    Begin();  // not running: the test scans the channel itself
    ComPtr<ITagChannel> assigned;
    ASSERT_EQ(scanner_->AssignChannel(u"80", 80, assigned.ReleaseAndGetAddressOf()), S_OK);
    const auto channels = scanner_->ChannelsOf(u"80");
    ASSERT_EQ(channels.size(), 1u);
    const auto channel = channels[0];
    ASSERT_EQ(channel->SetScanner(scanner_.Get()), S_OK);
    std::vector<ComPtr<COPCTag>> tags;
    for (int i = 0; i < 4; ++i) tags.push_back(Request(ItemId(1, i)));

    enum class Step { Add, Remove, RemoveAll, Scan };
    struct Case {
        Step step;
        int tag;
        DWORD property;
        DWORD projected;  // expected afterwards
    };
    const Case steps[] = {
        {Step::Add, 0, 0, 1},       {Step::Add, 0, 5, 1},      {Step::Add, 1, 0, 2},   {Step::Add, 1, 0, 2},
        {Step::Scan, 0, 0, 2},      {Step::Add, 0, 0, 2},      {Step::Remove, 0, 0, 2}, {Step::Remove, 0, 5, 2},
        {Step::Remove, 0, 0, 1},    {Step::Add, 0, 5, 2},      {Step::Remove, 1, 0, 1}, {Step::Add, 2, 0, 2},
        {Step::Remove, 2, 0, 1},
        {Step::Scan, 0, 0, 1},      {Step::Remove, 1, 0, 1},   {Step::Add, 3, 7, 2},   {Step::RemoveAll, 0, 0, 1},
        {Step::Add, 0, 5, 2},       {Step::RemoveAll, 3, 0, 1}, {Step::Scan, 0, 0, 1}, {Step::RemoveAll, 0, 0, 0},
    };
    int index = 0;
    for (const Case& step : steps) {
        ITagChannel* const target = assigned.Get();
        COPCTag* const tag = tags[step.tag].Get();
        switch (step.step) {
        case Step::Add: ASSERT_EQ(target->AddTag(tag, step.property), S_OK) << index; break;
        case Step::Remove: ASSERT_EQ(target->RemoveTag(tag, step.property), S_OK) << index; break;
        case Step::RemoveAll: ASSERT_EQ(target->RemoveAll(tag), S_OK) << index; break;
        case Step::Scan:
            channel->Scan();
            EXPECT_EQ(channel->TagCount(), step.projected) << "the scan finds what was projected, step " << index;
            break;
        }
        EXPECT_EQ(channel->ProjectedTagCount(), step.projected) << "step " << index;
        ++index;
    }
    // Empty at the next scan: the channel retires, projecting nothing, and takes no more tags.
    EXPECT_FALSE(channel->IsIdle()) << "the removals are still queued";
    channel->Scan();
    EXPECT_TRUE(channel->IsStopped());
    EXPECT_EQ(channel->ProjectedTagCount(), 0u);
    EXPECT_EQ(channel->TagCount(), 0u);
    EXPECT_EQ(assigned->AddTag(tags[0].Get(), 0), kChannelStopped);
    EXPECT_EQ(channel->ProjectedTagCount(), 0u);
}

// The tag set a scan hands over is exactly the pairs the queued changes leave, in pair order,
// however additions and removals of pairs already in the set and new ones interleave.
TEST_F(ChannelScans, AScanHandsOverThePairsTheQueuedChangesLeave) {
    Begin();
    ComPtr<ITagChannel> assigned;
    ASSERT_EQ(scanner_->AssignChannel(u"5", 5, assigned.ReleaseAndGetAddressOf()), S_OK);
    std::vector<ComPtr<COPCTag>> tags;
    for (int i = 0; i < 6; ++i) tags.push_back(Request(ItemId(1, i)));
    using Pair = std::pair<COPCTag*, DWORD>;
    std::set<Pair> model;
    const auto add = [&](int tag, DWORD property) {
        ASSERT_EQ(assigned->AddTag(tags[tag].Get(), property), S_OK);
        model.insert({tags[tag].Get(), property});
    };
    const auto remove = [&](int tag, DWORD property) {
        ASSERT_EQ(assigned->RemoveTag(tags[tag].Get(), property), S_OK);
        model.erase({tags[tag].Get(), property});
    };
    const auto removeAll = [&](int tag) {
        ASSERT_EQ(assigned->RemoveAll(tags[tag].Get()), S_OK);
        std::erase_if(model, [&](const Pair& pair) { return pair.first == tags[tag].Get(); });
    };
    for (int i = 0; i < 6; i += 2) add(i, 0);
    add(2, kTagPropertyRequestCount);

    scanner_->Start();
    const auto operations = scanner_->ChannelOperations();
    ASSERT_EQ(operations.size(), 1u);
    CountingReadOperation& operation = *operations[0];
    const auto handsOverTheModel = [&] {
        return operation.preparations.WaitUntil([&](long) {
            std::lock_guard lock(operation.mutex);
            return std::vector<Pair>(model.begin(), model.end()) == operation.preparedPairs;
        });
    };
    EXPECT_TRUE(handsOverTheModel());

    // New pairs before, between and after the ones in the set, removals of pairs in the set and
    // of queued ones, and a pair removed and added again.
    for (int i = 1; i < 6; i += 2) add(i, 0);
    remove(0, 0);
    add(0, kTagPropertyExpired);
    remove(3, 0);
    removeAll(2);
    add(2, 0);
    remove(4, 0);
    add(4, 0);
    EXPECT_TRUE(handsOverTheModel());
    const auto channels = scanner_->ChannelsOf(u"5");
    ASSERT_EQ(channels.size(), 1u);
    const auto channel = channels[0];
    std::set<COPCTag*> tagsLeft;
    for (const Pair& pair : model) tagsLeft.insert(pair.first);
    EXPECT_EQ(channel->TagCount(), tagsLeft.size());
    EXPECT_EQ(channel->ProjectedTagCount(), tagsLeft.size());

    for (int i = 0; i < 6; ++i) ASSERT_EQ(assigned->RemoveAll(tags[i].Get()), S_OK);
    EXPECT_TRUE(operation.detaches.WaitAtLeast(1)) << "empty, the channel retires";
    for (const auto& tag : tags) EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
}

// ChannelMaxTags counts tags: a tag scanned for several properties takes one place.
TEST_F(ChannelScans, ChannelMaxTagsCountsTagsWhateverTheirProperties) {
    registry_.SetDword(u"ChannelMaxTags", 2);
    Begin();
    const auto subscriber = Subscriber(20);
    std::vector<ComPtr<COPCTag>> tags;
    for (int i = 0; i < 3; ++i) {
        tags.push_back(Request(ItemId(1, i)));
        ASSERT_EQ(tags.back()->Subscribe(subscriber.Get(), 0, 0), S_OK);
        ASSERT_EQ(tags.back()->Subscribe(subscriber.Get(), kTagPropertyRequestCount, 0), S_OK);
        // Its properties all reach the channel the tag joined.
        ComPtr<ITagChannel> channel;
        ASSERT_EQ(tags.back()->GetChannel(channel.ReleaseAndGetAddressOf()), S_OK);
    }
    const auto channels = scanner_->ChannelsOf(u"20");
    ASSERT_EQ(channels.size(), 2u) << "two tags fill the first channel, the third opens the second";
    EXPECT_EQ(channels[0]->ProjectedTagCount(), 2u);
    EXPECT_EQ(channels[1]->ProjectedTagCount(), 1u);
    for (int i = 0; i < 3; ++i) {
        ComPtr<ITagChannel> channel;
        ASSERT_EQ(tags[i]->GetChannel(channel.ReleaseAndGetAddressOf()), S_OK);
        EXPECT_EQ(channel.Get(), static_cast<ITagChannel*>(channels[i < 2 ? 0 : 1].Get())) << i;
    }

    // The scans see the same: four pairs of two tags in the first channel.
    scanner_->Start();
    const auto operations = scanner_->ChannelOperations();
    ASSERT_EQ(operations.size(), 2u);
    EXPECT_TRUE(WaitForPreparedCount(*operations[0], 4));
    EXPECT_TRUE(WaitForPreparedCount(*operations[1], 2));
    EXPECT_EQ(channels[0]->TagCount(), 2u);
    EXPECT_EQ(channels[0]->ProjectedTagCount(), 2u);
    for (const auto& tag : tags) {
        EXPECT_EQ(tag->Unsubscribe(subscriber.Get(), kTagPropertyRequestCount, 0), S_OK);
        EXPECT_EQ(tag->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
        EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
    }
}

// A channel that has stopped, or decided to retire, takes no tag: it would never scan it.
TEST_F(ChannelScans, AStoppedOrRetiringChannelRefusesTags) {
    Begin();  // not running: only the test moves the channels
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));

    ComPtr<ITagChannel> stopped;
    ASSERT_EQ(scanner_->AssignChannel(u"60", 60, stopped.ReleaseAndGetAddressOf()), S_OK);
    const auto stoppedChannels = scanner_->ChannelsOf(u"60");
    ASSERT_EQ(stoppedChannels.size(), 1u) << "the assigned channel is in the device map";
    ASSERT_EQ(static_cast<ITagChannel*>(stoppedChannels[0].Get()), stopped.Get());
    ASSERT_EQ(stoppedChannels[0]->ShutDown(), S_OK);
    EXPECT_EQ(stopped->AddTag(tag.Get(), 0), kChannelStopped);

    // Retirement: an idle channel (its assignment spent by a tag that came and went) closes
    // itself to tags in the same step in which it leaves the device map.
    ComPtr<ITagChannel> retiring;
    ASSERT_EQ(scanner_->AssignChannel(u"70", 70, retiring.ReleaseAndGetAddressOf()), S_OK);
    const auto retiringChannels = scanner_->ChannelsOf(u"70");
    ASSERT_EQ(retiringChannels.size(), 1u) << "the assigned channel is in the device map";
    const auto channel = retiringChannels[0];
    ASSERT_EQ(static_cast<ITagChannel*>(channel.Get()), retiring.Get());
    ASSERT_EQ(retiring->AddTag(tag.Get(), 0), S_OK);
    EXPECT_FALSE(scanner_->RetireChannelIfIdle(channel.Get())) << "a queued tag keeps it";
    ASSERT_EQ(retiring->RemoveTag(tag.Get(), 0), S_OK);
    ASSERT_TRUE(scanner_->RetireChannelIfIdle(channel.Get()));
    EXPECT_EQ(retiring->AddTag(tag.Get(), 0), kChannelStopped);
    EXPECT_TRUE(scanner_->ChannelsOf(u"70").empty());
    EXPECT_EQ(channel->ShutDown(), S_OK);
}

// A tag handed a channel that stops before the tag joins it (a channel retires once an
// assignment outlived its grace; a tag held up between the two calls can outlast it) asks for
// another channel instead of keeping one that never scans it.
TEST_F(ChannelScans, ATagWhoseChannelStoppedBeforeItJoinedIsScannedByAnother) {
    Begin();
    scanner_->Start();
    const auto subscriber = Subscriber(30);
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));
    scanner_->stopNextAssignedChannel = true;
    ASSERT_EQ(tag->Subscribe(subscriber.Get(), 0, 0), S_OK);
    ASSERT_FALSE(scanner_->stopNextAssignedChannel);

    ComPtr<ITagChannel> joined;
    ASSERT_EQ(tag->GetChannel(joined.ReleaseAndGetAddressOf()), S_OK);
    const auto channels = scanner_->ChannelsOf(u"30");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(joined.Get(), static_cast<ITagChannel*>(channels[0].Get()));
    EXPECT_TRUE(channels[0]->AcceptsTags());
    const auto operations = scanner_->ChannelOperations();
    ASSERT_EQ(operations.size(), 2u) << "the stopped channel's and the one that scans the tag";
    EXPECT_TRUE(WaitForPreparedCount(*operations[1], 1));
    EXPECT_TRUE(operations[1]->scans.WaitAtLeast(operations[1]->scans.Value() + 1));

    // A second property finds the channel the tag is in.
    ASSERT_EQ(tag->Subscribe(subscriber.Get(), kTagPropertyRequestCount, 0), S_OK);
    EXPECT_TRUE(WaitForPreparedCount(*operations[1], 2));
    EXPECT_EQ(tag->Unsubscribe(subscriber.Get(), kTagPropertyRequestCount, 0), S_OK);
    EXPECT_EQ(tag->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
    EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
}

}  // namespace
}  // namespace scanner_test
