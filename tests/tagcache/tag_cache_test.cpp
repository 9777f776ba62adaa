// The value cache of a tag: what is stored and what subscribers hear, what ReadCache answers
// with and without a record, the quality classes, expiry on the seam's clock, and request
// counting with its times and counters.
#include <gtest/gtest.h>

#include "tests/tagcache/tag_test_support.h"

namespace {

using namespace tag_test;

// Feeds one tag with values, qualities, times and errors and reads back both the stored record and
// what a subscriber was told, since the two can differ. UpdateCache writes the record, and
// ReadCacheOf gathers everything ReadCache answers into one CacheAnswer. Access rights and a fixed
// value can take precedence over the record. The expiry and request tests move the seam's clock
// instead of waiting, and counters shared between tags are compared by difference.
class TagCacheTest : public ::testing::Test {
protected:
    // Must stay above tag_: members are initialized in the order of their declaration, and tag_ is
    // made from the tree. In the reverse order of destruction, the tag is released before the tree
    // goes.
    TagTree tree_;
    ComPtr<COPCTag> tag_ = tree_.MakeTag();
    ScopedTimeSeam seam_;
};

TEST_F(TagCacheTest, AFailureWithGoodQualityIsStoredAsUnexpectedButHeardAsGiven) {
    const auto subscriber = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(subscriber.Get(), 0, 0), S_OK);
    const Variant value(12.5);

    // Good quality and a failed error contradict each other. The record therefore gets
    // E_UNEXPECTED with quality 0, timestamp 0 and no value, and of the incoming times only the
    // update time 5000 is kept. The subscriber still hears E_FAIL with 0xC0 and 4000.
    ASSERT_EQ(tag_->UpdateCache(0, 5000, 4000, 0xC0, &value, E_FAIL), S_OK);

    const auto heard = subscriber->Updates();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].error, E_FAIL);
    EXPECT_EQ(heard[0].quality, 0xC0);
    EXPECT_EQ(heard[0].timestamp, 4000u);
    EXPECT_EQ(heard[0].value.vt, VT_R8) << "subscribers get exactly what came in";

    const CacheAnswer stored = ReadCacheOf(*tag_);
    EXPECT_EQ(stored.error, E_UNEXPECTED);
    EXPECT_EQ(stored.quality, 0);
    EXPECT_EQ(stored.timestamp, 0u);
    EXPECT_EQ(stored.updateTime, 5000u);
    EXPECT_EQ(stored.value.vt, VT_EMPTY);
}

TEST_F(TagCacheTest, ABadRecordKeepsItsFieldsAndAFailedOneHoldsNoValue) {
    const Variant value(3.0);
    // 0x18 is a bad quality and agrees with E_FAIL, so quality, timestamp and error are stored as
    // given and only the value is dropped.
    ASSERT_EQ(tag_->UpdateCache(0, 100, 90, 0x18, &value, E_FAIL), S_OK);
    CacheAnswer stored = ReadCacheOf(*tag_);
    EXPECT_EQ(stored.quality, 0x18);
    EXPECT_EQ(stored.timestamp, 90u);
    EXPECT_EQ(stored.error, E_FAIL);
    EXPECT_EQ(stored.value.vt, VT_EMPTY);

    // The second update replaces the whole record. Its quality is less than good, but its error is
    // S_OK, and that is enough for the value to be kept.
    ASSERT_EQ(tag_->UpdateCache(0, 200, 190, 0x40, &value, S_OK), S_OK);
    stored = ReadCacheOf(*tag_);
    EXPECT_EQ(stored.quality, 0x40);
    EXPECT_EQ(stored.updateTime, 200u);
    EXPECT_EQ(stored.value.vt, VT_R8);
    EXPECT_EQ(stored.value.dblVal, 3.0);
}

TEST_F(TagCacheTest, NothingCachedReadsAsFailureStampedNow) {
    // The answer is stamped with the time of the read, so its timestamp cannot lie before this
    // moment. The update time of 0 tells it apart from a real record.
    const ULONGLONG before = GetSystemFileTime();
    const CacheAnswer answer = ReadCacheOf(*tag_);
    EXPECT_EQ(answer.error, E_FAIL);
    EXPECT_EQ(answer.quality, 0);
    EXPECT_EQ(answer.updateTime, 0u);
    EXPECT_GE(answer.timestamp, before);
    EXPECT_EQ(answer.value.vt, VT_EMPTY);
}

TEST_F(TagCacheTest, AnUnreadablePropertyReadsAsBadRightsAndIgnoresUpdates) {
    // With write access alone the property is not readable, and that is checked before the cache:
    // the update is turned away with S_FALSE, and the read answers with zero times instead of the
    // current time.
    tree_.Level().SetAccessRights(kNodeWriteable);
    const Variant value(1.0);
    EXPECT_EQ(tag_->UpdateValue(0, 10, 10, 0xC0, &value, S_OK), S_FALSE);
    const CacheAnswer answer = ReadCacheOf(*tag_);
    EXPECT_EQ(answer.error, OPC_E_BADRIGHTS);
    EXPECT_EQ(answer.quality, 0);
    EXPECT_EQ(answer.updateTime, 0u);
    EXPECT_EQ(answer.timestamp, 0u);

    // Once readable again, the tag answers as one with nothing cached. Had the update been stored,
    // S_OK would come back here.
    tree_.Level().SetAccessRights(kNodeReadable);
    EXPECT_EQ(ReadCacheOf(*tag_).error, E_FAIL) << "the dropped update left no record";
}

TEST_F(TagCacheTest, AFixedValueAnswersTheValuePropertyNow) {
    const Variant fixed(static_cast<int>(77));
    // The value alone is not enough: it takes the flag as well before the tag answers with it.
    ASSERT_EQ(tag_->SetFixedValue(&fixed), S_OK);
    ASSERT_EQ(tag_->SetFixedValueFlag(TRUE), S_OK);
    const Variant cached(1.0);
    // A bad record of another type and with old times, so no field of the answer below can be
    // mistaken for one from the cache.
    ASSERT_EQ(tag_->UpdateCache(0, 10, 10, 0x00, &cached, S_OK), S_OK);

    const ULONGLONG before = GetSystemFileTime();
    const CacheAnswer answer = ReadCacheOf(*tag_, kItemValuePropertyId);
    EXPECT_EQ(answer.error, S_OK);
    EXPECT_EQ(answer.quality, 0xC0);
    EXPECT_GE(answer.timestamp, before);
    // Both times come from a single reading of the clock, so they are equal and not merely close.
    EXPECT_EQ(answer.updateTime, answer.timestamp);
    EXPECT_EQ(answer.value.vt, VT_I4);
    EXPECT_EQ(answer.value.lVal, 77);
}

TEST_F(TagCacheTest, AnEmptyFixedValueLeavesTheRecordToAnswer) {
    // The flag is on but no value was set, so there is nothing fixed to answer with and the cached
    // record is used.
    ASSERT_EQ(tag_->SetFixedValueFlag(TRUE), S_OK);
    const Variant cached(2.0);
    ASSERT_EQ(tag_->UpdateCache(0, 10, 9, 0xC0, &cached, S_OK), S_OK);
    const CacheAnswer answer = ReadCacheOf(*tag_);
    EXPECT_EQ(answer.updateTime, 10u);
    EXPECT_EQ(answer.value.dblVal, 2.0);
}

// One quality and the answers of the three class queries, where S_OK means yes and S_FALSE no.
struct QualityCase {
    WORD quality;
    HRESULT bad, good, uncertain;
};

class TagQualityClassTest : public ::testing::TestWithParam<QualityCase> {};

TEST_P(TagQualityClassTest, ClassOfTheCachedQuality) {
    TagTree tree;
    ComPtr<COPCTag> tag = tree.MakeTag();
    const QualityCase& c = GetParam();
    const Variant value(1.0);
    ASSERT_EQ(tag->UpdateCache(0, 10, 10, c.quality, &value, S_OK), S_OK);
    EXPECT_EQ(tag->IsBad(0), c.bad);
    EXPECT_EQ(tag->IsGood(0), c.good);
    EXPECT_EQ(tag->IsUncertain(0), c.uncertain);
}

// The two top bits decide the class and the rest is ignored. 0xD8 masked with 0xC0 gives 0xC0 and
// is good like 0xC0 itself, 0x40 is uncertain, and 0x04 and 0x18 both give 0 and are bad.
INSTANTIATE_TEST_SUITE_P(Cases, TagQualityClassTest,
                         ::testing::Values(QualityCase{0xC0, S_FALSE, S_OK, S_FALSE},
                                           QualityCase{0xD8, S_FALSE, S_OK, S_FALSE},
                                           QualityCase{0x40, S_FALSE, S_FALSE, S_OK},
                                           QualityCase{0x04, S_OK, S_FALSE, S_FALSE},
                                           QualityCase{0x18, S_OK, S_FALSE, S_FALSE}));

TEST_F(TagCacheTest, NothingCachedIsOfNoQualityClass) {
    EXPECT_EQ(tag_->IsBad(0), S_FALSE);
    EXPECT_EQ(tag_->IsGood(0), S_FALSE);
    EXPECT_EQ(tag_->IsUncertain(0), S_FALSE);
    // Starts at 1 so that the 0 read afterwards must have been written by the call; the same is
    // done again for the timestamp.
    ULONGLONG time = 1;
    ASSERT_EQ(tag_->GetUpdateTime(0, &time), S_OK);
    EXPECT_EQ(time, 0u);
    time = 1;
    ASSERT_EQ(tag_->GetTimestamp(0, &time), S_OK);
    EXPECT_EQ(time, 0u);
}

TEST_F(TagCacheTest, AValueAtRate1000ExpiresTwoSecondsAfterItsUpdate) {
    const auto subscriber = MakeSubscriber(1000);
    ASSERT_EQ(tag_->Subscribe(subscriber.Get(), 0, 0), S_OK);
    DWORD period = 0;
    // The period is twice the subscriber's rate: 2 times 1000 ms.
    ASSERT_EQ(tag_->GetExpiryPeriod(0, &period), S_OK);
    EXPECT_EQ(period, 2000u);

    BOOL expired = FALSE;
    ASSERT_EQ(tag_->IsExpired(&expired), S_OK);
    EXPECT_TRUE(expired) << "never updated";

    const ULONGLONG updated = GetSystemFileTime();
    const Variant value(1.0);
    ASSERT_EQ(tag_->UpdateCache(0, updated, updated, 0xC0, &value, S_OK), S_OK);
    ASSERT_EQ(tag_->IsExpired(&expired), S_OK);
    EXPECT_FALSE(expired);
    ULONGLONG left = 0;
    ASSERT_EQ(tag_->GetTimeToExpiry(0, &left), S_OK);
    // A range and not an exact number, because some time may pass between the reading of updated
    // and this call.
    EXPECT_GT(left, 1000 * kUnitsPerMillisecond);
    EXPECT_LE(left, 2000 * kUnitsPerMillisecond);

    TimeSeam::MoveClock(1000 * kUnitsPerMillisecond);
    ASSERT_EQ(tag_->IsExpired(&expired), S_OK);
    EXPECT_FALSE(expired) << "one second in";

    // Together with the first move this makes 2000 ms, exactly the period. The limit itself
    // already counts as expired, and the time left stops at 0 instead of wrapping around.
    TimeSeam::MoveClock(1000 * kUnitsPerMillisecond);
    ASSERT_EQ(tag_->IsExpired(&expired), S_OK);
    EXPECT_TRUE(expired) << "two seconds in: due at or before now";
    ASSERT_EQ(tag_->GetTimeToExpiry(0, &left), S_OK);
    EXPECT_EQ(left, 0u);
}

TEST_F(TagCacheTest, WithoutARateAValueOnceReadNeverExpires) {
    const ULONGLONG updated = GetSystemFileTime();
    const Variant value(1.0);
    ASSERT_EQ(tag_->UpdateCache(0, updated, updated, 0xC0, &value, S_OK), S_OK);
    DWORD period = 0;
    // Nobody has subscribed, so there is no rate from which to work out a period.
    ASSERT_EQ(tag_->GetExpiryPeriod(0, &period), S_OK);
    EXPECT_EQ(period, kNoRate);
    // The LL makes the product 64 bits wide from the first factor on. A year is 31,536,000,000 ms,
    // which is already too much for 32 bits before the conversion to clock units.
    TimeSeam::MoveClock(365LL * 24 * 3600 * 1000 * kUnitsPerMillisecond);
    BOOL expired = TRUE;
    ASSERT_EQ(tag_->IsExpired(&expired), S_OK);
    EXPECT_FALSE(expired);
}

TEST_F(TagCacheTest, RequestCountStampsItsFirstRequestAndItsFinalRelease) {
    // The counters are shared by the tags of the process and may hold counts from earlier tests,
    // so just the increase is checked.
    const LONG requestedBefore = TagCounters().requestedTotal.load();
    LONG count = -1;
    ASSERT_EQ(tag_->AddRequest(1, &count), S_OK);
    EXPECT_EQ(count, 1);
    ULONGLONG requested = 0;
    ASSERT_EQ(tag_->GetRequestedTime(&requested), S_OK);
    EXPECT_NE(requested, 0u);
    ASSERT_EQ(tag_->OnRequested(), S_OK);
    EXPECT_EQ(TagCounters().requestedTotal.load(), requestedBefore + 1);

    TimeSeam::MoveClock(5000 * kUnitsPerMillisecond);
    ASSERT_EQ(tag_->AddRequest(1, &count), S_OK);
    ULONGLONG again = 0;
    tag_->GetRequestedTime(&again);
    EXPECT_EQ(again, requested) << "only the step up from zero stamps";

    ULONGLONG released = 0;
    // The count goes from 2 to 1, which sets no release time. The next call reaches 0 and stamps
    // the moment, at least the 5000 ms of the moved clock after the first request.
    ASSERT_EQ(tag_->AddRequest(-1, &count), S_OK);
    tag_->GetReleasedTime(&released);
    EXPECT_EQ(released, 0u) << "still requested";
    ASSERT_EQ(tag_->AddRequest(-1, &count), S_OK);
    EXPECT_EQ(count, 0);
    tag_->GetReleasedTime(&released);
    EXPECT_GE(released, requested + 5000 * kUnitsPerMillisecond);
}

TEST_F(TagCacheTest, EveryCacheUpdateIsCounted) {
    const LONG before = TagCounters().cacheUpdates.load();
    const Variant value(1.0);
    tag_->UpdateCache(0, 1, 1, 0xC0, &value, S_OK);
    // Counts as a second update although times, quality and value repeat those of the first; just
    // the first argument differs.
    tag_->UpdateCache(5, 1, 1, 0xC0, &value, S_OK);
    EXPECT_EQ(TagCounters().cacheUpdates.load() - before, 2);
}

}  // namespace
