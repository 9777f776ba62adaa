/*
 * Checks that a record starts empty, keeps its own copy of what is stored and holds no value once
 * a failure is stored. The last test covers which property ids are answered from the value record.
 * Each test builds its own data, so their order does not matter.
 */
#include "addrspace/cached_value.h"

#include <gtest/gtest.h>

namespace {

TEST(CachedValue, StartsNeverUpdatedAndBad) {
    CachedValue record;
    EXPECT_FALSE(record.WasUpdated());
    EXPECT_EQ(record.timestamp, kNoFileTime);
    EXPECT_EQ(record.quality, 0);
    EXPECT_EQ(record.value.vt, VT_EMPTY);
    EXPECT_EQ(record.error, S_OK);
}

TEST(CachedValue, StoresACopy) {
    CachedValue record;
    Variant text(u"level high");
    ASSERT_EQ(record.Store(100, 90, 0xC0, text, S_OK), S_OK);
    text = Variant(u"changed afterwards");
    EXPECT_TRUE(record.WasUpdated());
    EXPECT_EQ(record.updateTime, 100u);
    EXPECT_EQ(record.timestamp, 90u);
    EXPECT_EQ(record.quality, 0xC0);
    EXPECT_EQ(record.value.Text(), u"level high");
}

TEST(CachedValue, FailedRecordHoldsNoValue) {
    CachedValue record;
    ASSERT_EQ(record.Store(100, 90, 0xC0, Variant(5), S_OK), S_OK);
    // The E_FAIL is data to be kept, so Store itself still answers S_OK. The 6 passed with it is
    // dropped, and the earlier 5 goes too.
    ASSERT_EQ(record.Store(200, 0, 0x00, Variant(6), E_FAIL), S_OK);
    EXPECT_EQ(record.value.vt, VT_EMPTY);
    EXPECT_EQ(record.error, E_FAIL);
    EXPECT_EQ(record.updateTime, 200u);
}

TEST(RecordProperty, ItemValuePartsShareTheValueRecord) {
    EXPECT_EQ(RecordPropertyOf(kItemValuePropertyId), kValuePropertyId);
    EXPECT_EQ(RecordPropertyOf(kItemQualityPropertyId), kValuePropertyId);
    EXPECT_EQ(RecordPropertyOf(kItemTimestampPropertyId), kValuePropertyId);
    EXPECT_EQ(RecordPropertyOf(1), 1u);
    EXPECT_EQ(RecordPropertyOf(5), 5u);
    EXPECT_EQ(RecordPropertyOf(5002), 5002u);
}

}  // namespace
