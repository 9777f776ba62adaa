/*
 * Checks how sorted addresses are joined into blocks of a start and a count, limited by a largest
 * count and by the number of unused addresses a block may bridge. A table covers the overload that
 * fills a vector, and separate tests cover refused input, the overload that hands each block to a
 * callback, and the use of a block in a read request.
 */
#include "driver/address_grouping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/micrex_frame.h"

namespace {

using plc::AddressBlock;

struct GroupingCase {
    const char* name;
    std::vector<DWORD> addresses;
    DWORD max;
    WORD gap;
    std::vector<AddressBlock> expected;
};

class GroupAddresses : public testing::TestWithParam<GroupingCase> {};

TEST_P(GroupAddresses, FormsBlocksWithinMaxAndGap) {
    const GroupingCase& c = GetParam();
    std::vector<AddressBlock> blocks;
    ASSERT_EQ(plc::GroupAddresses(c.addresses, c.max, c.gap, blocks), S_OK);
    EXPECT_EQ(blocks, c.expected);
}

// The gap counts the unused addresses between neighbours. With a gap of 2, 11 and 14 leave 12 and
// 13 unused and join, giving 14 - 10 + 1 = 5; 11 and 15 leave three and split. The maximum covers
// bridged addresses too: from 0, address 9 makes 10, and address 10 would make 11, so it starts a
// new block. The last case ends at the highest DWORD, where an end computed as start plus count
// would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupAddresses,
    testing::Values(
        GroupingCase{"Empty", {}, 100, 0, {}},
        GroupingCase{"TwoTagsMergeWhenAdjacent", {10, 11, 12}, 100, 0, {{10, 3}}},
        GroupingCase{"WriteGapZeroSplitsAtHole", {10, 11, 13}, 100, 0, {{10, 2}, {13, 1}}},
        GroupingCase{"ReadGapBridgesHole", {10, 11, 14}, 100, 2, {{10, 5}}},
        GroupingCase{"HoleOneLargerThanGap", {10, 11, 15}, 100, 2, {{10, 2}, {15, 1}}},
        GroupingCase{"BitsAcrossGap20", {33, 47}, 1600, 20, {{33, 15}}},
        GroupingCase{"MaxSplits", {0, 1, 2, 3, 4}, 2, 0, {{0, 2}, {2, 2}, {4, 1}}},
        GroupingCase{"MaxCountsFromBlockStart", {0, 5, 9, 10}, 10, 10, {{0, 10}, {10, 1}}},
        GroupingCase{"MaxZeroActsAsOne", {7, 8, 9}, 0, 5, {{7, 1}, {8, 1}, {9, 1}}},
        GroupingCase{"DuplicatesTakenOnce", {4, 4, 5, 5}, 100, 0, {{4, 2}}},
        GroupingCase{"HugeMaxStillFitsCount", {0, 70000}, 0xFFFFFFFF, 0xFFFF, {{0, 1}, {70000, 1}}},
        GroupingCase{"TopOfAddressRange", {0xFFFFFFFE, 0xFFFFFFFF}, 100, 0, {{0xFFFFFFFE, 2}}}),
    [](const testing::TestParamInfo<GroupingCase>& info) { return std::string(info.param.name); });

// 5 and 6 alone would form a block, yet none is delivered, so the order is checked over the whole
// input first. Equal neighbours are allowed.
TEST(GroupAddressesInput, DescendingAddressesAreRefusedBeforeAnyBlock) {
    const std::vector<DWORD> addresses{5, 6, 3};
    std::vector<AddressBlock> blocks;
    EXPECT_EQ(plc::GroupAddresses(addresses, 100, 0, blocks), E_INVALIDARG);
    EXPECT_TRUE(blocks.empty());
}

// The callback sees the block that it refuses, its error is returned unchanged, and address 20 is
// never delivered.
TEST(GroupAddressesInput, AFailingBlockStopsTheGrouping) {
    const std::vector<DWORD> addresses{0, 1, 10, 20};
    std::vector<AddressBlock> seen;
    const HRESULT hr = plc::GroupAddresses(addresses, 100, 0, [&seen](const AddressBlock& block) {
        seen.push_back(block);
        return block.start == 10 ? E_INVALIDARG : S_OK;
    });
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(seen, (std::vector<AddressBlock>{{0, 2}, {10, 1}}));
}

TEST(GroupAddressesInput, BitBlockAcrossGapIsReadAsOneWord) {
    std::vector<AddressBlock> blocks;
    const std::vector<DWORD> addresses{33, 47};
    ASSERT_EQ(plc::GroupAddresses(addresses, 1600, 20, blocks), S_OK);
    ASSERT_EQ(blocks.size(), 1u);
    micrex::Frame request;
    ASSERT_EQ(micrex::BuildReadRequest({0, blocks[0].start, blocks[0].count, 0}, request), S_OK);
    // Bits 33 and 47 both fall in word 2, since 33 / 16 and 47 / 16 give 2, so the 15 bits need a
    // count of one word.
    EXPECT_EQ(micrex::ReadAddress(request.View()), 2u);  // word address 2
    EXPECT_EQ(micrex::ReadWord(request.View(), micrex::kOffsetCount), 1);
}

}  // namespace
