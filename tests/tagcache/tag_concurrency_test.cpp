// A tag under load from two sides at once: one thread subscribes and unsubscribes at two
// rates (so the tag moves between channels), another keeps updating the cache as a scan
// does and reads it back as a client does. Meant for the thread sanitizer; it also checks
// that the tag ends with its bookkeeping balanced and that no update was lost for a
// subscriber that stayed throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/tagcache/tag_test_support.h"

namespace {

using namespace tag_test;

TEST(TagConcurrencyTest, SubscriptionsComeAndGoWhileTheCacheIsUpdated) {
    TagTree tree;
    ComPtr<COPCTag> tag = tree.MakeTag();
    ComPtr<FakeOwner> owner = MakeOwner();
    ASSERT_EQ(tag->SetOwner(owner.Get()), S_OK);
    const auto steady = MakeSubscriber(1000);
    ASSERT_EQ(tag->Subscribe(steady.Get(), 0, 0), S_OK);

    constexpr int kRounds = 2000;
    constexpr int kUpdates = 4000;
    std::atomic<bool> start{false};

    std::thread subscribing([&] {
        while (!start.load()) std::this_thread::yield();
        const auto fast = MakeSubscriber(250);
        const auto other = MakeSubscriber(1000, false, true);
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(tag->Subscribe(fast.Get(), 0, 0), S_OK);
            EXPECT_EQ(tag->Subscribe(other.Get(), kItemQualityPropertyId, 0), S_OK);
            EXPECT_EQ(tag->Unsubscribe(fast.Get(), 0, 0), S_OK);
            EXPECT_EQ(tag->Unsubscribe(other.Get(), 0, 0), S_OK);
        }
    });
    std::thread updating([&] {
        while (!start.load()) std::this_thread::yield();
        for (int update = 1; update <= kUpdates; ++update) {
            const Variant value(static_cast<double>(update));
            EXPECT_EQ(tag->UpdateCache(0, static_cast<ULONGLONG>(update), 1, 0xC0, &value, S_OK), S_OK);
            CacheAnswer answer = ReadCacheOf(*tag);
            EXPECT_EQ(answer.error, S_OK);
            BOOL expired = FALSE;
            EXPECT_EQ(tag->IsExpired(&expired), S_OK);
        }
    });
    start.store(true);
    subscribing.join();
    updating.join();

    EXPECT_EQ(SubscriberCount(*tag, 0), 1u);
    EXPECT_EQ(UpdateRate(*tag), 1000u);
    BOOL background = TRUE;
    ASSERT_EQ(tag->IsBackground(&background), S_OK);
    EXPECT_FALSE(background);
    EXPECT_EQ(steady->UpdateCount(), static_cast<std::size_t>(kUpdates));
    EXPECT_EQ(ReadCacheOf(*tag).value.dblVal, static_cast<double>(kUpdates));
    ComPtr<FakeChannel> channel = owner->Channel("1000");
    ASSERT_TRUE(channel);
    EXPECT_EQ(ChannelOf(*tag).Get(), static_cast<ITagChannel*>(channel.Get()));
    EXPECT_EQ(channel->Registrations(), (std::map<DWORD, int>{{0, 1}}));

    EXPECT_EQ(tag->Unsubscribe(steady.Get(), 0, 0), S_OK);
}

}  // namespace
