// The request indices of one operation pair: ascending and free of repeats whatever order they
// come in, whether the set holds none, one (in place) or more (on the heap), and the same after
// the set (and the table entry holding it) was moved.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tagcache/operation_core.h"

namespace {

using RequestSet = OperationCore::RequestSet;

std::vector<DWORD> Indices(const RequestSet& set) { return std::vector<DWORD>(set.begin(), set.end()); }

struct RequestSetCase {
    std::vector<DWORD> inserted;
    std::vector<DWORD> expected;
};

class RequestSetTest : public ::testing::TestWithParam<RequestSetCase> {};

TEST_P(RequestSetTest, KeepsIndicesAscendingAndOnceAcrossMoves) {
    const RequestSetCase& c = GetParam();
    RequestSet set;
    for (DWORD index : c.inserted) set.insert(index);
    EXPECT_EQ(Indices(set), c.expected);
    EXPECT_EQ(set.size(), c.expected.size());
    EXPECT_EQ(set.empty(), c.expected.empty());

    RequestSet moved(std::move(set));
    EXPECT_EQ(Indices(moved), c.expected);
    EXPECT_TRUE(set.empty()) << "a moved-from set holds nothing";  // NOLINT(bugprone-use-after-move)
    RequestSet assigned;
    assigned.insert(7);
    assigned.insert(9);
    assigned = std::move(moved);
    EXPECT_EQ(Indices(assigned), c.expected);

    // The table keeps its sets in a property map that moves its entries as it grows.
    SmallPropertyMap<RequestSet> properties;
    for (DWORD index : c.inserted) properties[4].insert(index);
    properties[0].insert(3);
    properties[9];
    EXPECT_EQ(Indices(properties[4]), c.expected);
    EXPECT_EQ(Indices(properties[0]), std::vector<DWORD>{3});
    EXPECT_TRUE(properties[9].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestSetTest,
    ::testing::Values(RequestSetCase{{}, {}}, RequestSetCase{{0}, {0}}, RequestSetCase{{5, 5}, {5}},
                      RequestSetCase{{0xFFFFFFFFu}, {0xFFFFFFFFu}}, RequestSetCase{{1, 2, 3}, {1, 2, 3}},
                      RequestSetCase{{3, 1, 2}, {1, 2, 3}}, RequestSetCase{{2, 0}, {0, 2}},
                      RequestSetCase{{4, 4, 1, 4, 1, 0, 9}, {0, 1, 4, 9}},
                      RequestSetCase{{0, 0xFFFFFFFFu, 1}, {0, 1, 0xFFFFFFFFu}}));

}  // namespace
