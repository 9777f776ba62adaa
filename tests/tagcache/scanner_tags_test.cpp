// The scanner's tag map: requests and releases, the tag limit, dormant tags and their
// collection on the moved clock, lookups by identifier, updates by identifier, the counters and
// Shutdown.
#include <gtest/gtest.h>

#include "addrspace/quality.h"
#include "runtime/process_flags.h"
#include "tests/tagcache/scanner_fixture.h"

namespace scanner_test {
namespace {

// Requests and releases tags and reads the scanner's counters to tell whether a tag is requested,
// dormant or gone from the map. A tag whose last request is given back turns dormant and normally
// stays in the map until a collection pass finds it old enough, so a request in the meantime gets
// the same tag with its cached value. The ComPtrs held by the tests are not requests: they keep a
// removed tag alive so that its removed flag can still be read. Collection runs on its own after
// the clock has moved, so the tests wait for a signal from it before they check the result.
constexpr LONGLONG kOneSecond = 10'000'000;

class ScannerTags : public ScannerFixture {
protected:
    // The pointer is borrowed, so the ComPtr must outlive its use. A tag that is not a TestTag
    // gives null.
    TestTag* AsTestTag(const ComPtr<COPCTag>& tag) { return dynamic_cast<TestTag*>(tag.Get()); }

    // Returns -1.0 when the cache holds no double, which is how the tests recognize an empty tag;
    // a test value must therefore differ from -1.0. A failed ReadCache is reported, but the
    // function still returns.
    double CachedValue(COPCTag* tag) {
        ULONGLONG updateTime = 0, timestamp = 0;
        WORD quality = 0;
        Variant value;
        HRESULT error = S_OK;
        EXPECT_EQ(tag->ReadCache(0, &updateTime, &timestamp, &quality, &value, &error), S_OK);
        return value.vt == VT_R8 ? value.dblVal : -1.0;
    }
};

TEST_F(ScannerTags, DormantTagsDoNotCountAgainstMaxTagsBeforeOrAfterTheirCollection) {
    registry_.SetDword(u"MaxTags", 2);
    Begin();
    const ComPtr<COPCTag> first = Request(ItemId(1, 0));
    ComPtr<COPCTag> dormant = Request(ItemId(1, 1));
    ASSERT_EQ(scanner_->ReleaseTag(dormant.Get()), S_OK);
    EXPECT_EQ(scanner_->ReleaseTag(dormant.Get()), E_FAIL) << "no request left to give back";
    const ComPtr<COPCTag> third = Request(ItemId(1, 2));  // two requested, one dormant
    // Three tags are in the map although MaxTags is 2. The limit is held against the 2 requested
    // ones, so the third request was granted, and the fourth below is refused.
    EXPECT_EQ(Counter(&COPCScanner::GetTags), 3u);
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 1u);
    EXPECT_EQ(Counter(&COPCScanner::GetRequestedTags), 2u);

    // Remembered so that the refusal can be shown to come before the factory is asked, not after a
    // tag was made and thrown away.
    const int made = factory_->made.load();
    ComPtr<COPCTag> refused;
    EXPECT_EQ(scanner_->RequestTag(ItemId(1, 3), ItemId(1, 3), refused.ReleaseAndGetAddressOf()), E_FAIL);
    EXPECT_FALSE(refused);
    EXPECT_EQ(factory_->made.load(), made) << "no tag is made beyond the limit";

    // Ten minutes and a second later the collection takes the dormant tag.
    TimeSeam::MoveClock(601 * kOneSecond);
    // The predicate ignores the number it is given and looks at this tag's own flag, so the
    // removal of some other tag cannot end the wait. The ComPtr in dormant keeps the object
    // readable after the map has let go of it.
    ASSERT_TRUE(RemovedTags().WaitUntil([&](long) { return AsTestTag(dormant)->removed.load(); }));
    EXPECT_EQ(Counter(&COPCScanner::GetTags), 2u);
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 0u);
    // Still refused: the collected tag never counted against the limit, so its removal frees no
    // place, and 2 of 2 remain requested.
    EXPECT_EQ(scanner_->RequestTag(ItemId(1, 3), ItemId(1, 3), refused.ReleaseAndGetAddressOf()), E_FAIL);
    EXPECT_FALSE(AsTestTag(first)->removed.load());
}

TEST_F(ScannerTags, ADormantTimeBelowTheCollectionRateRemovesAReleasedTagAtOnce) {
    // A dormant time of 5000 ms is shorter than the 10000 ms between two passes, so the final
    // release removes the tag itself. That is why this test neither moves the clock nor waits.
    registry_.SetDword(u"DormantTime", 5000);
    registry_.SetDword(u"DormantCollectionRate", 10000);
    Begin();
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));
    const ComPtr<COPCTag> again = Request(ItemId(1, 0));
    // Both requests reach one tag, which now has two requests and needs two releases.
    ASSERT_EQ(tag, again);
    ASSERT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
    EXPECT_FALSE(AsTestTag(tag)->removed.load()) << "one request is still outstanding";
    ASSERT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
    EXPECT_TRUE(AsTestTag(tag)->removed.load());
    EXPECT_EQ(Counter(&COPCScanner::GetTags), 0u);
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 0u);
    EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), E_FAIL) << "the scanner no longer holds it";
}

TEST_F(ScannerTags, ATagRequestedAgainWithinTheDormantTimeKeepsItsCachedValue) {
    Begin();  // DormantTime 600000, collection every 10000
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));
    const Variant value(42.5);
    const ULONGLONG now = GetSystemFileTime();
    ASSERT_EQ(tag->UpdateCache(0, now, now, kQualityGood, &value, S_OK), S_OK);
    ASSERT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 1u);

    // Nine minutes on, a collection pass looks at the tag and leaves it.
    const long queries = AsTestTag(tag)->releasedTimeQueries.Value();
    TimeSeam::MoveClock(540 * kOneSecond);
    // The number of queries was read before the clock moved, so one more shows that a pass has
    // examined the tag since. At 540 s of the 600 s allowed, it must leave the tag in the map.
    ASSERT_TRUE(AsTestTag(tag)->releasedTimeQueries.WaitAtLeast(queries + 1));
    const ComPtr<COPCTag> revived = Request(ItemId(1, 0));
    EXPECT_EQ(revived, tag);
    EXPECT_EQ(CachedValue(revived.Get()), 42.5);
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 0u);
    EXPECT_EQ(Counter(&COPCScanner::GetRequestedTags), 1u);

    // Released again and left for the whole dormant time: a new request gets a new, empty tag.
    ASSERT_EQ(scanner_->ReleaseTag(revived.Get()), S_OK);
    // Measured from the second release, 601 s is one second past the dormant time of 600 s.
    TimeSeam::MoveClock(601 * kOneSecond);
    ASSERT_TRUE(RemovedTags().WaitUntil([&](long) { return AsTestTag(tag)->removed.load(); }));
    const ComPtr<COPCTag> fresh = Request(ItemId(1, 0));
    // Comparing the pointers is meaningful because tag still holds the old object, so the new one
    // cannot have been given the same address.
    EXPECT_NE(fresh, tag);
    EXPECT_EQ(CachedValue(fresh.Get()), -1.0);
}

struct RefusedRequest {
    const char* what;
    std::u16string itemId;
    HRESULT expected;
};

// Builds on ScannerTags and adds the parameter, so these cases run with the same fixture as the
// tests above.
class ScannerRefusedRequests : public ScannerTags, public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(ScannerRefusedRequests, MakeNoTag) {
    Begin();
    ComPtr<COPCTag> tag;
    EXPECT_EQ(scanner_->RequestTag(GetParam().itemId, GetParam().itemId, tag.ReleaseAndGetAddressOf()),
              GetParam().expected);
    EXPECT_FALSE(tag);
    EXPECT_EQ(Counter(&COPCScanner::GetTags), 0u);
}

// The error tells the causes apart. A well-formed name that leads nowhere is unknown, whether the
// device or the item is missing. PLC1 does exist but is a branch, so no tag can be made for it.
// The empty part between the two dots makes the identifier itself invalid.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, ScannerRefusedRequests,
    ::testing::Values(RefusedRequest{"UnknownItem", u"PLC1.NoSuchItem", OPC_E_UNKNOWNITEMID},
                      RefusedRequest{"UnknownDevice", u"PLC9.Item0", OPC_E_UNKNOWNITEMID},
                      RefusedRequest{"ABranch", u"PLC1", E_FAIL},
                      RefusedRequest{"EmptyName", u"PLC1..Item0", OPC_E_INVALIDITEMID}),
    [](const auto& info) { return info.param.what; });

TEST_F(ScannerTags, WithoutAnAddressSpaceNoTagCanBeMade) {
    Begin();
    // Takes the address space away again after Begin. The identifier requested below is one that
    // other tests request with success, so the refusal comes from the missing address space alone.
    scanner_->Attach(nullptr);
    ComPtr<COPCTag> tag;
    EXPECT_EQ(scanner_->RequestTag(ItemId(1, 0), ItemId(1, 0), tag.ReleaseAndGetAddressOf()), E_FAIL);
}

TEST_F(ScannerTags, IdentifiersCompareAsTheTreeComparesNames) {
    Begin();
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));
    ComPtr<COPCTag> found;
    EXPECT_EQ(scanner_->FindTagByID(u"plc1.ITEM0", found.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(found, tag);
    EXPECT_EQ(scanner_->FindTag(u"PLC1.item0", u"plc1.item0", found.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(found, tag);
    // The item exists in the address space, but no tag was requested for it. A lookup does not
    // make one: it answers S_FALSE and leaves found null.
    EXPECT_EQ(scanner_->FindTagByID(ItemId(1, 1), found.ReleaseAndGetAddressOf()), S_FALSE);
    EXPECT_FALSE(found);

    {
        // The setting is not part of the scanner, so the old value must be put back before the
        // test goes on. The check in between is an EXPECT for that reason: a failing ASSERT would
        // leave the function before the setting is restored.
        const bool previous = NamesCaseSensitive();
        SetNamesCaseSensitive(true);
        EXPECT_EQ(scanner_->FindTagByID(u"plc1.ITEM0", found.ReleaseAndGetAddressOf()), S_FALSE);
        SetNamesCaseSensitive(previous);
    }
    // Another spelling of the same item reaches the same tag and counts a request on it.
    const ComPtr<COPCTag> same = Request(u"plc1.item0");
    EXPECT_EQ(same, tag);
    Variant requests;
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    // The tag reports its own number of requests as a property: one from each spelling, 2 in all.
    // Both are given back below.
    ASSERT_EQ(tag->ReadFromDevice(nullptr, kTagPropertyRequestCount, &timestamp, &quality, &requests), S_OK);
    EXPECT_EQ(requests.lVal, 2);
    EXPECT_EQ(scanner_->ReleaseTag(same.Get()), S_OK);
    EXPECT_EQ(scanner_->ReleaseTag(tag.Get()), S_OK);
}

TEST_F(ScannerTags, AClosedTagIsPassedByAndANewRequestGetsANewTag) {
    Begin();
    const ComPtr<COPCTag> closed = Request(ItemId(1, 0));
    ASSERT_EQ(closed->Close(), S_OK);
    ComPtr<COPCTag> found;
    // The closed tag is still in the map, but a lookup skips it and finds nothing.
    EXPECT_EQ(scanner_->FindTagByID(ItemId(1, 0), found.ReleaseAndGetAddressOf()), S_FALSE);
    const ComPtr<COPCTag> replacement = Request(ItemId(1, 0));
    EXPECT_NE(replacement, closed);
    // The closed tag and its replacement stand side by side under one identifier. Closing does not
    // give the request back, so the old tag remains until it is released.
    EXPECT_EQ(Counter(&COPCScanner::GetTags), 2u);
    // The closed one can still be given back.
    EXPECT_EQ(scanner_->ReleaseTag(closed.Get()), S_OK);
    // Only the closed tag is dormant; the release went by the pointer and left the replacement
    // requested.
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 1u);
}

TEST_F(ScannerTags, UpdateTagsReachesExistingTagsOnly) {
    Begin();
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));
    const Variant value(7.0);
    const std::u16string withoutTag = ItemId(1, 7), withTag = ItemId(1, 0);
    TagUpdateRecord records[2];
    records[0].itemId = records[0].itemDataId = withoutTag;  // passed by
    records[1].itemId = records[1].itemDataId = withTag;
    // Both records point to the same value, which has to stay alive until UpdateTags returns.
    for (TagUpdateRecord& record : records) {
        record.updateTime = record.timestamp = GetSystemFileTime();
        record.quality = kQualityGood;
        record.value = &value;
    }
    // The record without a tag comes first, so this also shows that it neither stops the loop nor
    // spoils the result for the record after it.
    EXPECT_EQ(scanner_->UpdateTags(2, records), S_OK);
    EXPECT_EQ(CachedValue(tag.Get()), 7.0);
    EXPECT_EQ(Counter(&COPCScanner::GetTags), 1u) << "an update never makes a tag";
    EXPECT_EQ(scanner_->UpdateTags(0, records), E_INVALIDARG);
    EXPECT_EQ(scanner_->UpdateTags(1, nullptr), E_INVALIDARG);
}

TEST_F(ScannerTags, CountersClassifyTheTagsOfTheMap) {
    Begin();
    const ComPtr<COPCTag> foreground = Request(ItemId(1, 0));
    const ComPtr<COPCTag> background = Request(ItemId(1, 1));
    const ComPtr<COPCTag> both = Request(ItemId(1, 2));
    const ComPtr<COPCTag> dormant = Request(ItemId(1, 3));
    ASSERT_EQ(scanner_->ReleaseTag(dormant.Get()), S_OK);

    ComPtr<TestSubscriber> client, poll;
    // The last argument decides the kind of subscriber: true makes client count as foreground,
    // false makes poll count as background.
    ASSERT_EQ(MakeComObject(client, 100000u, true), S_OK);
    ASSERT_EQ(MakeComObject(poll, 100000u, false), S_OK);
    ASSERT_EQ(foreground->Subscribe(client.Get(), 0, 0), S_OK);
    ASSERT_EQ(background->Subscribe(poll.Get(), 0, 0), S_OK);
    ASSERT_EQ(both->Subscribe(client.Get(), 0, 0), S_OK);
    ASSERT_EQ(both->Subscribe(poll.Get(), 0, 0), S_OK);

    const ULONGLONG now = GetSystemFileTime();
    const Variant value(1.0);
    foreground->UpdateCache(0, now, now, kQualityGood, &value, S_OK);
    // 0x18 has its two top bits clear, so it is a bad quality. The tags both and dormant get no
    // update and so belong to no quality class, which leaves one good and one bad tag out of four.
    background->UpdateCache(0, now, now, 0x18, &value, S_OK);

    EXPECT_EQ(Counter(&COPCScanner::GetTags), 4u);
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 1u);
    EXPECT_EQ(Counter(&COPCScanner::GetRequestedTags), 3u);
    // The tag both has one subscriber of each kind and appears in each of the next two counts:
    // foreground and both make 2, background and both make 2. The two counts after them leave it
    // out.
    EXPECT_EQ(Counter(&COPCScanner::GetForegroundTags), 2u);
    EXPECT_EQ(Counter(&COPCScanner::GetBackgroundTags), 2u);
    EXPECT_EQ(Counter(&COPCScanner::GetForegroundOnlyTags), 1u);
    EXPECT_EQ(Counter(&COPCScanner::GetBackgroundOnlyTags), 1u);
    EXPECT_EQ(Counter(&COPCScanner::GetGoodTags), 1u);
    EXPECT_EQ(Counter(&COPCScanner::GetBadTags), 1u);
    // Never updated: both and the dormant one. Updated at rate 100 s: fresh for 200 s.
    EXPECT_EQ(Counter(&COPCScanner::GetExpiredTags), 2u);
    // The tag both has a background subscriber and was never updated, yet the count is 0: a tag
    // that also has a foreground subscriber is not counted here.
    EXPECT_EQ(Counter(&COPCScanner::GetBackgroundExpiredTags), 0u);
    // One second past the 200 s for which the two updated values are fresh. All four tags are now
    // expired, and background alone makes up the background count.
    TimeSeam::MoveClock(201 * kOneSecond);
    EXPECT_EQ(Counter(&COPCScanner::GetExpiredTags), 4u);
    EXPECT_EQ(Counter(&COPCScanner::GetBackgroundExpiredTags), 1u);

    ASSERT_EQ(foreground->Unsubscribe(client.Get(), 0, 0), S_OK);
    ASSERT_EQ(background->Unsubscribe(poll.Get(), 0, 0), S_OK);
    ASSERT_EQ(both->Unsubscribe(client.Get(), 0, 0), S_OK);
    ASSERT_EQ(both->Unsubscribe(poll.Get(), 0, 0), S_OK);
}

TEST_F(ScannerTags, ShutdownRemovesEveryTagAndLetsGoOfTheScanner) {
    Begin();
    const ComPtr<COPCTag> requested = Request(ItemId(1, 0));
    const ComPtr<COPCTag> dormant = Request(ItemId(2, 0));
    const ComPtr<COPCTag> closed = Request(ItemId(2, 1));
    ASSERT_EQ(scanner_->ReleaseTag(dormant.Get()), S_OK);
    ASSERT_EQ(closed->Close(), S_OK);
    // Taken while all three tags exist, so the drop after Shutdown can be seen. Just the direction
    // is checked, not an exact number.
    const ULONG scannerReferences = scanner_->ReferenceCount();

    // Shutdown does not wait for outstanding requests: requested was never released and is removed
    // all the same.
    ASSERT_EQ(scanner_->Shutdown(), S_OK);
    EXPECT_EQ(Counter(&COPCScanner::GetTags), 0u);
    EXPECT_EQ(Counter(&COPCScanner::GetDormantTags), 0u);
    EXPECT_TRUE(AsTestTag(requested)->removed.load());
    EXPECT_TRUE(AsTestTag(dormant)->removed.load());
    EXPECT_FALSE(AsTestTag(closed)->removed.load()) << "a closed tag had its end already";
    EXPECT_LT(scanner_->ReferenceCount(), scannerReferences) << "the tags held the scanner as their owner";
    ComPtr<ITagChannel> channel;
    // The test's own pointer keeps the removed tag alive, but the tag can no longer reach a
    // channel.
    EXPECT_EQ(requested->AttachToChannel(channel.ReleaseAndGetAddressOf()), E_FAIL);
    ComPtr<COPCTag> found;
    EXPECT_EQ(scanner_->FindTagByID(ItemId(1, 0), found.ReleaseAndGetAddressOf()), S_FALSE);
}

}  // namespace
}  // namespace scanner_test
