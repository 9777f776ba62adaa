// Subscriptions of a tag: rates per property and for the tag, the channel the tag joins and
// moves between as subscribers come and go, foreground and background counts, the cached
// record a later subscriber gets at once, and what subscribers hear when the tag closes.
#include <gtest/gtest.h>

#include "tests/tagcache/tag_test_support.h"

namespace {

using namespace tag_test;

// Each test gets a tree, a tag and an owner of its own, so rates, channels and cached records
// never carry over from one test to the next. Nobody is subscribed at the start, and the owner has
// not been asked for a channel yet.
class TagSubscriptionTest : public ::testing::Test {
protected:
    // Must stay declared before tag_: members are initialized in declaration order, and tag_'s
    // initializer calls tree_.MakeTag().
    TagTree tree_;
    ComPtr<COPCTag> tag_ = tree_.MakeTag();
    ComPtr<FakeOwner> owner_ = MakeOwner();

    // The owner has to be in place before the first Subscribe, because that is when the tag asks
    // it for a channel. A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(tag_->SetOwner(owner_.Get()), S_OK); }
};

TEST_F(TagSubscriptionTest, FastestSubscriberSetsTheRateAndTheTagMovesWhenItLeaves) {
    const auto fast = MakeSubscriber(500);
    const auto slow = MakeSubscriber(1000);

    // The slow subscriber comes first on purpose: the tag joins "1000", and the second Subscribe
    // has to move it, since min(1000, 500) = 500.
    ASSERT_EQ(tag_->Subscribe(slow.Get(), 0, 0), S_OK);
    ASSERT_EQ(tag_->Subscribe(fast.Get(), 0, 0), S_OK);
    EXPECT_EQ(UpdateRate(*tag_), 500u);
    EXPECT_EQ(ChannelKey(*tag_), "500");
    ComPtr<FakeChannel> channel500 = owner_->Channel("500");
    ASSERT_TRUE(channel500);
    // FakeChannel is cast to the interface so that both sides are ITagChannel pointers and the
    // comparison is one of identity.
    EXPECT_EQ(ChannelOf(*tag_).Get(), static_cast<ITagChannel*>(channel500.Get()));
    // Two subscribers but a count of 1: the tag registers a property once with its channel, not
    // once per subscriber.
    EXPECT_EQ(channel500->Registrations(), (std::map<DWORD, int>{{0, 1}}));

    // With 500 gone the minimum is taken again over who is left, which gives 1000 and a second
    // move.
    ASSERT_EQ(tag_->Unsubscribe(fast.Get(), 0, 0), S_OK);
    EXPECT_EQ(UpdateRate(*tag_), 1000u);
    ComPtr<FakeChannel> channel1000 = owner_->Channel("1000");
    ASSERT_TRUE(channel1000);
    EXPECT_EQ(ChannelOf(*tag_).Get(), static_cast<ITagChannel*>(channel1000.Get()));
    EXPECT_EQ(channel1000->Registrations(), (std::map<DWORD, int>{{0, 1}}));
    EXPECT_TRUE(channel500->Registrations().empty()) << "the tag left its old channel";
}

TEST_F(TagSubscriptionTest, EveryPropertyFollowsTheTagToItsNewChannel) {
    const auto slow = MakeSubscriber(1000);
    const auto fast = MakeSubscriber(250);
    ASSERT_EQ(tag_->Subscribe(slow.Get(), 0, 0), S_OK);
    // Only the slow subscriber takes property 5, so that property stays at 1000 while property 0
    // drops to min(1000, 250) = 250. The tag sits on one channel at a time, the one for its
    // fastest property, so property 5 must be registered on "250" too.
    ASSERT_EQ(tag_->Subscribe(slow.Get(), 5, 0), S_OK);
    ASSERT_EQ(tag_->Subscribe(fast.Get(), 0, 0), S_OK);

    ComPtr<FakeChannel> moved = owner_->Channel("250");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Registrations(), (std::map<DWORD, int>{{0, 1}, {5, 1}}));
    EXPECT_EQ(UpdateRate(*tag_, 5), 1000u) << "each property keeps the rate of its own subscribers";
}

TEST_F(TagSubscriptionTest, LastSubscriberLeavingDetachesTheTag) {
    const auto subscriber = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(subscriber.Get(), 0, 0), S_OK);
    ComPtr<FakeChannel> channel = owner_->Channel("1000");
    ASSERT_TRUE(channel);

    ASSERT_EQ(tag_->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
    EXPECT_FALSE(ChannelOf(*tag_));
    EXPECT_TRUE(channel->Registrations().empty());
    EXPECT_EQ(UpdateRate(*tag_), kNoRate);
    // The key is the rate written in decimal, so "no rate" reads as the largest DWORD, 2^32 - 1.
    EXPECT_EQ(ChannelKey(*tag_), "4294967295");
    EXPECT_EQ(tag_->Unsubscribe(subscriber.Get(), 0, 0), E_INVALIDARG) << "not subscribed any more";
}

TEST_F(TagSubscriptionTest, ItemPropertiesOfTheValueShareItsSubscription) {
    const auto subscriber = MakeSubscriber(1000);
    // The subscription is made under the quality's property ID but counted under property 0, where
    // the value lives. An update of property 0 therefore reaches it, and it can be ended under yet
    // another ID of the same group, the value's.
    ASSERT_EQ(tag_->Subscribe(subscriber.Get(), kItemQualityPropertyId, 0), S_OK);
    EXPECT_EQ(SubscriberCount(*tag_, 0), 1u);

    const Variant value(1.5);
    ASSERT_EQ(tag_->UpdateCache(0, 10, 20, 0xC0, &value, S_OK), S_OK);
    EXPECT_EQ(subscriber->UpdateCount(), 1u);
    EXPECT_EQ(tag_->Unsubscribe(subscriber.Get(), kItemValuePropertyId, 0), S_OK);
    EXPECT_EQ(SubscriberCount(*tag_, 0), 0u);
}

TEST_F(TagSubscriptionTest, OnlyALaterSubscriberGetsTheCachedRecordAtOnce) {
    // Cached before anyone subscribes. The update time (1000) and the timestamp (900) differ so
    // that swapping the two on the way to the subscriber would show.
    const Variant value(42.0);
    ASSERT_EQ(tag_->UpdateCache(0, 1000, 900, 0xC0, &value, S_OK), S_OK);

    const auto first = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(first.Get(), 0, 0), S_OK);
    EXPECT_EQ(first->UpdateCount(), 0u) << "the first subscriber waits for the next scan";

    const auto second = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(second.Get(), 0, 0), S_OK);
    const auto heard = second->Updates();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].property, 0u);
    EXPECT_EQ(heard[0].updateTime, 1000u);
    EXPECT_EQ(heard[0].timestamp, 900u);
    EXPECT_EQ(heard[0].quality, 0xC0);
    EXPECT_EQ(heard[0].value.vt, VT_R8);
    EXPECT_EQ(heard[0].value.dblVal, 42.0);
    // The cached record goes to the newcomer alone; those already subscribed do not hear it again.
    EXPECT_EQ(first->UpdateCount(), 0u);
}

TEST_F(TagSubscriptionTest, ALaterSubscriberGetsNothingWhileNothingIsCached) {
    const auto first = MakeSubscriber(1000);
    const auto second = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(first.Get(), 0, 0), S_OK);
    // Being second is not enough to be called at once: with no record cached, the tag must not
    // send an empty one.
    ASSERT_EQ(tag_->Subscribe(second.Get(), 0, 0), S_OK);
    EXPECT_EQ(second->UpdateCount(), 0u);
}

TEST_F(TagSubscriptionTest, ForegroundAndBackgroundCountFollowTheSubscribersKinds) {
    const auto client = MakeSubscriber(1000, true, false);
    const auto poll = MakeSubscriber(1000, false, true);
    // Both start as TRUE so that the FALSE answers below prove that the calls wrote them.
    BOOL foreground = TRUE, background = TRUE;
    ASSERT_EQ(tag_->IsForeground(&foreground), S_OK);
    ASSERT_EQ(tag_->IsBackground(&background), S_OK);
    EXPECT_FALSE(foreground);
    EXPECT_FALSE(background);

    ASSERT_EQ(tag_->Subscribe(poll.Get(), 0, 0), S_OK);
    tag_->IsForeground(&foreground);
    tag_->IsBackground(&background);
    EXPECT_FALSE(foreground);
    EXPECT_TRUE(background);

    // The client joins before the poll leaves, so the tag is never without subscribers here. The
    // background count must still fall to zero by itself while the foreground count stays at one.
    ASSERT_EQ(tag_->Subscribe(client.Get(), 0, 0), S_OK);
    ASSERT_EQ(tag_->Unsubscribe(poll.Get(), 0, 0), S_OK);
    tag_->IsForeground(&foreground);
    tag_->IsBackground(&background);
    EXPECT_TRUE(foreground);
    EXPECT_FALSE(background);
}

TEST_F(TagSubscriptionTest, AChangedSubscriberRateMovesTheTag) {
    const auto subscriber = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(subscriber.Get(), 0, 0), S_OK);
    // SetRate changes only what the subscriber answers when asked. The tag learns of it through
    // RecomputeRates, which then moves it from "1000" to "200" just as a new subscriber would.
    subscriber->SetRate(200);
    ASSERT_EQ(tag_->RecomputeRates(0, 200), S_OK);
    EXPECT_EQ(UpdateRate(*tag_), 200u);
    ComPtr<FakeChannel> channel = owner_->Channel("200");
    ASSERT_TRUE(channel);
    EXPECT_EQ(ChannelOf(*tag_).Get(), static_cast<ITagChannel*>(channel.Get()));
    EXPECT_EQ(channel->Registrations(), (std::map<DWORD, int>{{0, 1}}));
    EXPECT_TRUE(owner_->Channel("1000")->Registrations().empty());
}

TEST_F(TagSubscriptionTest, SubscribersWithoutARateKeepTheFirstChannel) {
    const auto subscriber = MakeSubscriber(kNoRate);
    ASSERT_EQ(tag_->Subscribe(subscriber.Get(), 0, 0), S_OK);
    // Even without a rate the first subscription asks the owner for a channel, under the key of
    // "no rate". The second leaves the minimum as it was, so no further key is asked for.
    EXPECT_EQ(owner_->KeysAsked(), (std::vector<std::string>{"4294967295"}));
    const auto another = MakeSubscriber(kNoRate);
    ASSERT_EQ(tag_->Subscribe(another.Get(), 0, 0), S_OK);
    EXPECT_EQ(owner_->KeysAsked().size(), 1u) << "no rate never asks for a move";
}

TEST_F(TagSubscriptionTest, AChannelThatCannotBeHadUndoesTheSubscription) {
    owner_->FailWith(E_OUTOFMEMORY);
    const auto subscriber = MakeSubscriber(1000);
    // The owner's error comes back from Subscribe unchanged, and the subscriber, already counted
    // for the rate, has to be taken out again: count 0 and no rate, as before the call.
    EXPECT_EQ(tag_->Subscribe(subscriber.Get(), 0, 0), E_OUTOFMEMORY);
    EXPECT_EQ(SubscriberCount(*tag_, 0), 0u);
    EXPECT_EQ(UpdateRate(*tag_), kNoRate);
    // The one reference left is the test's own pointer.
    EXPECT_EQ(subscriber->ReferenceCount(), 1u) << "the tag keeps no reference to a refused subscriber";
}

TEST_F(TagSubscriptionTest, AChannelThatRefusesTheTagLeavesNoChannelBehind) {
    // Set before the first Subscribe, because the owner hands this failure to a channel only when
    // it makes it. Unlike the test above, the channel is obtained here and it is the registration
    // that fails, so the tag has a channel to let go of as well as a subscriber.
    owner_->FailChannelAddsWith(E_OUTOFMEMORY);
    const auto subscriber = MakeSubscriber(1000);
    EXPECT_EQ(tag_->Subscribe(subscriber.Get(), 0, 0), E_OUTOFMEMORY);
    EXPECT_EQ(SubscriberCount(*tag_, 0), 0u);
    EXPECT_FALSE(ChannelOf(*tag_)) << "a tag nobody subscribes to is scanned by no channel";
    const ComPtr<FakeChannel> channel = owner_->Channel("1000");
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->Registrations().empty());
}

// Uses no fixture because the fixture would set an owner. Subscribing works without one: the tag
// simply has no channel, and updates written to its cache are still passed on.
TEST(TagWithoutOwnerTest, SubscribersStillHearUpdatesOfADetachedTag) {
    TagTree tree;
    ComPtr<COPCTag> tag = tree.MakeTag();
    const auto subscriber = MakeSubscriber(1000);
    ASSERT_EQ(tag->Subscribe(subscriber.Get(), 0, 0), S_OK);
    EXPECT_FALSE(ChannelOf(*tag));
    const Variant value(3.0);
    ASSERT_EQ(tag->UpdateCache(0, 5, 5, 0xC0, &value, S_OK), S_OK);
    EXPECT_EQ(subscriber->UpdateCount(), 1u);
    EXPECT_EQ(tag->Unsubscribe(subscriber.Get(), 0, 0), S_OK);
}

TEST_F(TagSubscriptionTest, CloseTellsEverySubscriberConfigurationErrorAndDropsLaterUpdates) {
    const auto onValue = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(onValue.Get(), 0, 0), S_OK);

    ScopedTimeSeam seam;
    // Taken before Close, so the time that Close stamps on its last update cannot be earlier.
    const ULONGLONG before = GetSystemFileTime();
    ASSERT_EQ(tag_->Close(), S_OK);
    const auto heard = onValue->Updates();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].quality, 0x04);
    EXPECT_EQ(heard[0].error, S_OK);
    // The closing record carries no value, not even the last one known, and has one instant for
    // both of its times.
    EXPECT_EQ(heard[0].value.vt, VT_EMPTY);
    EXPECT_GE(heard[0].timestamp, before);
    EXPECT_EQ(heard[0].updateTime, heard[0].timestamp);

    BOOL closed = FALSE;
    ASSERT_EQ(tag_->IsClosed(&closed), S_OK);
    EXPECT_TRUE(closed);
    // Closing again is a success code that says nothing was done, so callers may repeat it.
    EXPECT_EQ(tag_->Close(), S_FALSE);

    // A scan that was under way when the tag closed must not make it look alive again.
    const Variant late(1.0);
    // The late update is dropped with S_FALSE, not an error. The subscriber's count stays at the
    // one update from Close, and the cache keeps the closing quality.
    EXPECT_EQ(tag_->UpdateCache(0, 7, 7, 0xC0, &late, S_OK), S_FALSE);
    EXPECT_EQ(onValue->UpdateCount(), 1u);
    EXPECT_EQ(ReadCacheOf(*tag_).quality, 0x04);
}

TEST_F(TagSubscriptionTest, BroadcastReachesEverySubscriberOfEveryProperty) {
    const auto onValue = MakeSubscriber(1000);
    const auto onRights = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(onValue.Get(), 0, 0), S_OK);
    ASSERT_EQ(tag_->Subscribe(onRights.Get(), 5, 0), S_OK);
    // Broadcast names no property, so subscribers of 0 and 5 both hear it. Comparing with a
    // one-element vector also proves that each hears it exactly once.
    ASSERT_EQ(tag_->Broadcast(7), S_OK);
    EXPECT_EQ(onValue->Events(), std::vector<DWORD>{7});
    EXPECT_EQ(onRights->Events(), std::vector<DWORD>{7});
}

}  // namespace
