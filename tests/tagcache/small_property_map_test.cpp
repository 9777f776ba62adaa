// The tag's per-property tables: order, lookup and erasure whether the entries sit in place
// (one) or on the heap (more), and that an entry's value survives the map being moved.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tagcache/small_property_map.h"

namespace {

std::vector<DWORD> Keys(const SmallPropertyMap<std::unique_ptr<int>>& map) {
    std::vector<DWORD> keys;
    for (const auto& [property, value] : map) keys.push_back(property);
    return keys;
}

struct InsertCase {
    std::vector<DWORD> inserted;
    std::vector<DWORD> erased;
    std::vector<DWORD> expected;
};

class SmallPropertyMapTest : public ::testing::TestWithParam<InsertCase> {};

TEST_P(SmallPropertyMapTest, KeepsPropertyOrderAndValues) {
    const InsertCase& c = GetParam();
    SmallPropertyMap<std::unique_ptr<int>> map;
    for (DWORD property : c.inserted) {
        auto [entry, inserted] = map.try_emplace(property);
        if (inserted) entry->second = std::make_unique<int>(static_cast<int>(property) * 10);
    }
    for (DWORD property : c.erased) {
        const auto entry = map.find(property);
        ASSERT_NE(entry, map.end());
        map.erase(entry);
    }
    // Moving the map carries the in-place entry along with it.
    SmallPropertyMap<std::unique_ptr<int>> moved = std::move(map);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(Keys(moved), c.expected);
    EXPECT_EQ(moved.size(), c.expected.size());
    for (DWORD property : c.expected) {
        const auto entry = moved.find(property);
        ASSERT_NE(entry, moved.end());
        ASSERT_TRUE(entry->second);
        EXPECT_EQ(*entry->second, static_cast<int>(property) * 10);
    }
    for (DWORD property : c.erased) EXPECT_FALSE(moved.contains(property));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallPropertyMapTest,
    ::testing::Values(InsertCase{{}, {}, {}}, InsertCase{{0}, {}, {0}}, InsertCase{{0, 0}, {}, {0}},
                      InsertCase{{5002, 0}, {}, {0, 5002}},          // the second goes before the first
                      InsertCase{{0, 5008}, {}, {0, 5008}},          // ... and after it
                      InsertCase{{7, 1, 4, 1, 9}, {}, {1, 4, 7, 9}},  // on the heap
                      InsertCase{{0}, {0}, {}},                      // the in-place entry leaves
                      InsertCase{{3, 1, 2}, {2}, {1, 3}},            // a middle entry of the heap leaves
                      InsertCase{{3, 1}, {1, 3}, {}}));              // the heap empties

TEST(SmallPropertyMapTest, EmptiedMapTakesEntriesAgain) {
    SmallPropertyMap<int> map;
    map[4] = 40;
    map[2] = 20;
    map.erase(map.find(4));
    map.erase(map.find(2));
    ASSERT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    map[6] = 60;
    map[1] = 10;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, 1u);
    EXPECT_EQ(map[6], 60);
    map.clear();
    EXPECT_TRUE(map.empty());
}

}  // namespace
