/*
 * Checks how a quality word is classified and when a value is dropped because of it. Each table
 * row goes through the four predicates and then through EmptyIfBad, which must agree with them: a
 * bad quality empties the value unless it marks a last known value.
 */
#include "addrspace/quality.h"

#include <gtest/gtest.h>

namespace {

struct QualityClassCase {
    WORD quality;
    bool good;
    bool bad;
    bool uncertain;
    bool lastKnown;
    // True when EmptyIfBad must clear the value. For 0x17 the top two bits are 00, so it is bad,
    // but it is also last known, so the value stays.
    bool emptied;
};

class QualityClasses : public ::testing::TestWithParam<QualityClassCase> {};

TEST_P(QualityClasses, FollowTheTopTwoBitsOfTheLowByte) {
    const QualityClassCase& c = GetParam();
    EXPECT_EQ(IsGoodQuality(c.quality), c.good);
    EXPECT_EQ(IsBadQuality(c.quality), c.bad);
    EXPECT_EQ(IsUncertainQuality(c.quality), c.uncertain);
    EXPECT_EQ(IsLastKnownValueQuality(c.quality), c.lastKnown);
    // Starting from a VT_I4 lets the type alone show whether the value was kept.
    Variant value(42);
    ASSERT_EQ(EmptyIfBad(c.quality, &value), S_OK);
    EXPECT_EQ(value.vt, c.emptied ? VT_EMPTY : VT_I4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QualityClasses,
    ::testing::Values(QualityClassCase{0x00, false, true, false, false, true},
                      QualityClassCase{kQualityConfigurationError, false, true, false, false, true},
                      QualityClassCase{kQualityCommunicationFailure, false, true, false, false, true},
                      QualityClassCase{kQualityLastKnownValue, false, true, false, true, false},
                      QualityClassCase{0x17, false, true, false, true, false},  // limit bits do not matter
                      QualityClassCase{0x40, false, false, true, false, false},
                      QualityClassCase{0x54, false, false, true, true, false},
                      QualityClassCase{0x80, false, false, false, false, false},  // the unused class
                      QualityClassCase{0xC0, true, false, false, false, false},
                      QualityClassCase{0xD8, true, false, false, false, false},
                      // Only the low byte has meaning: the vendor byte changes nothing.
                      QualityClassCase{0xFF00, false, true, false, false, true},
                      QualityClassCase{0x12C0, true, false, false, false, false}));

TEST(EmptyIfBad, ClearsOwnedValues) {
    Variant text(u"last words");
    ASSERT_EQ(EmptyIfBad(kQualityBad, &text), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);
    // A null value is refused even when the quality calls for clearing.
    EXPECT_EQ(EmptyIfBad(kQualityBad, nullptr), E_INVALIDARG);
}

}  // namespace
