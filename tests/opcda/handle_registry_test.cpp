// The handle set: issue order, the skipping of values in use across page edges and the wrap,
// and that erasing gives a value back exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "opcda/handle_registry.h"

namespace {

struct IssueCase {
    const char* name;
    DWORD lastIssued;                // where the counter stands
    std::vector<DWORD> inUse;        // taken before (issued from their value minus one)
    std::vector<DWORD> expected;     // the next handles issued
};

class HandleRegistryIssue : public testing::TestWithParam<IssueCase> {};

TEST_P(HandleRegistryIssue, SkipsZeroAndEveryValueInUse) {
    const IssueCase& c = GetParam();
    HandleRegistry registry;
    for (DWORD value : c.inUse) {
        registry.SetLastIssued(value - 1);
        DWORD handle = 0;
        ASSERT_EQ(registry.Issue(&handle), S_OK);
        ASSERT_EQ(handle, value);
    }
    registry.SetLastIssued(c.lastIssued);
    for (DWORD expected : c.expected) {
        DWORD handle = 0;
        ASSERT_EQ(registry.Issue(&handle), S_OK);
        EXPECT_EQ(handle, expected);
        EXPECT_TRUE(registry.Contains(handle));
    }
    EXPECT_EQ(registry.Size(), c.inUse.size() + c.expected.size());
}

std::vector<DWORD> Run(DWORD first, DWORD count) {
    std::vector<DWORD> values;
    for (DWORD k = 0; k < count; ++k) values.push_back(first + k);
    return values;
}

std::vector<IssueCase> IssueCases() {
    // A whole page of values in use (512 from 512 on): the counter before it jumps the page.
    std::vector<DWORD> fullPage = Run(512, 512);
    return {
        {"fresh", 0, {}, {1, 2, 3}},
        {"value_in_use_skipped", 9, {10, 11}, {12, 13}},
        {"run_in_use_across_a_page_edge", 500, Run(501, 20), {521, 522}},
        {"full_page_skipped", 511, fullPage, {1024, 1025}},
        {"wrap_past_zero", 0xFFFFFFFE, {}, {0xFFFFFFFF, 1, 2}},
        {"wrap_onto_values_in_use", 0xFFFFFFFF, {1, 2, 64}, {3, 4}},
        {"word_edge_in_a_page", 62, {63, 64, 65}, {66}},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleRegistryIssue, testing::ValuesIn(IssueCases()),
                         [](const testing::TestParamInfo<IssueCase>& info) { return info.param.name; });

TEST(HandleRegistry, ErasingFreesAValueOnceAndItIsIssuedAgainAfterTheWrap) {
    HandleRegistry registry;
    std::vector<DWORD> handles;
    for (int k = 0; k < 1500; ++k) {
        DWORD handle = 0;
        ASSERT_EQ(registry.Issue(&handle), S_OK);
        handles.push_back(handle);
    }
    // Every other value given back, and one whole page (1024 to 1535 holds 1024 to 1500).
    for (DWORD handle : handles) {
        if (handle % 2 == 0 || handle >= 1024) {
            EXPECT_TRUE(registry.Erase(handle));
        }
    }
    for (DWORD handle : handles) {
        const bool kept = handle % 2 == 1 && handle < 1024;
        EXPECT_EQ(registry.Contains(handle), kept) << handle;
        // A value given back is not given back a second time; a kept one goes now.
        EXPECT_EQ(registry.Erase(handle), kept) << handle;
    }
    EXPECT_FALSE(registry.Contains(0));
    EXPECT_FALSE(registry.Erase(0));
    EXPECT_FALSE(registry.Contains(0x80000000u));
    EXPECT_EQ(registry.Size(), 0u);

    // Round again: free values are found between the ones in use.
    DWORD a = 0, b = 0, c = 0;
    ASSERT_EQ(registry.Issue(&a), S_OK);
    EXPECT_EQ(a, 1501u);
    ASSERT_EQ(registry.Issue(&b), S_OK);
    registry.SetLastIssued(1500);
    ASSERT_EQ(registry.Issue(&c), S_OK);
    EXPECT_EQ(b, 1502u);
    EXPECT_EQ(c, 1503u);
    EXPECT_EQ(registry.Issue(nullptr), E_POINTER);
}

}  // namespace
