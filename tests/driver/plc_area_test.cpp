/*
 * Pins how area codes 0 to 12 map to memory types. A parameterized test sends each code through
 * the area lookup, the two bit/word predicates and the frame functions, so the driver's table and
 * the codes in the frames cannot drift apart. Two plain tests then cover the refused codes and the
 * planning order.
 */
#include "driver/plc_area.h"

#include <gtest/gtest.h>

#include "driver/micrex_frame.h"

namespace {

struct AreaCase {
    LONG code;
    bool bits;
    BYTE readType;
    BYTE writeType;
};

class Areas : public testing::TestWithParam<AreaCase> {};

TEST_P(Areas, MapToMemoryTypes) {
    const AreaCase& c = GetParam();
    plc::AreaInfo info;
    ASSERT_EQ(plc::GetAreaInfo(c.code, info), S_OK);
    EXPECT_EQ(info.bits, c.bits);
    EXPECT_EQ(info.readMemoryType, c.readType);
    EXPECT_EQ(info.writeMemoryType, c.writeType);
    EXPECT_EQ(plc::IsBitArea(c.code), c.bits);
    EXPECT_EQ(plc::IsWordArea(c.code), !c.bits);
    // The frames put the same codes on the wire.
    EXPECT_EQ(micrex::ReadMemoryType(static_cast<BYTE>(c.code)), c.readType);
    EXPECT_EQ(micrex::WriteMemoryType(static_cast<BYTE>(c.code)), c.writeType);
}

// In a bit area the write type is the read type with 0x80 added, so area 4 reads as 0x02 and
// writes as 0x82. Word areas use one value for both.
INSTANTIATE_TEST_SUITE_P(AllThirteen, Areas,
                         testing::Values(AreaCase{0, true, 0x00, 0x80}, AreaCase{1, false, 0x00, 0x00},
                                         AreaCase{2, true, 0x01, 0x81}, AreaCase{3, false, 0x01, 0x01},
                                         AreaCase{4, true, 0x02, 0x82}, AreaCase{5, false, 0x02, 0x02},
                                         AreaCase{6, true, 0x04, 0x84}, AreaCase{7, false, 0x04, 0x04},
                                         AreaCase{8, true, 0x08, 0x88}, AreaCase{9, false, 0x08, 0x08},
                                         AreaCase{10, false, 0xFF, 0xFF}, AreaCase{11, false, 0xFF, 0xFF},
                                         AreaCase{12, false, 0xFF, 0xFF}));

TEST(AreaCodes, OutsideZeroToTwelveAreRefused) {
    plc::AreaInfo info;
    // -1 and 13 sit directly outside the two ends of the range.
    for (LONG code : {-1L, 13L, 255L, 0x7FFFFFFFL}) {
        EXPECT_EQ(plc::GetAreaInfo(code, info), E_INVALIDARG) << code;
        EXPECT_FALSE(plc::IsBitArea(code));
        EXPECT_FALSE(plc::IsWordArea(code));
    }
}

TEST(AreaCodes, PlanningOrderTakesWordAreasFirstAndEveryAreaOnce) {
    EXPECT_EQ(plc::kPlanningOrder, (std::array<LONG, 13>{1, 3, 5, 7, 9, 0, 2, 4, 6, 8, 10, 11, 12}));
}

}  // namespace
