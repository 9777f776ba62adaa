// The node name's two forms (inside the object up to seven code units, on the heap beyond):
// every length keeps its text through assignment, reassignment across the edge and swap.
#include <gtest/gtest.h>

#include <string>

#include "addrspace/node_name.h"

namespace {

std::u16string Text(std::size_t length, char16_t first) {
    std::u16string text;
    for (std::size_t k = 0; k < length; ++k) text.push_back(static_cast<char16_t>(first + k % 26));
    return text;
}

class NodeNameLengths : public testing::TestWithParam<std::size_t> {};

TEST_P(NodeNameLengths, KeepTheirTextThroughAssignmentAndSwap) {
    const std::u16string text = Text(GetParam(), u'a');
    NodeName name;
    EXPECT_TRUE(name.empty());
    name.Assign(text);
    EXPECT_EQ(name.View(), text);
    EXPECT_EQ(name.size(), text.size());
    // Reassigned across the edge both ways: a short and a long one.
    for (const std::u16string& other : {Text(3, u'A'), Text(40, u'A'), text}) {
        name.Assign(other);
        EXPECT_EQ(name.View(), other);
    }
    NodeName second;
    second.Assign(Text(9, u'K'));
    name.swap(second);
    EXPECT_EQ(name.View(), Text(9, u'K'));
    EXPECT_EQ(second.View(), text);
    EXPECT_EQ(u"PLC1." + second, u"PLC1." + text);
}

// 7 is the most kept inside; 248 the longest field a configuration row holds.
INSTANTIATE_TEST_SUITE_P(Lengths, NodeNameLengths, testing::Values(0u, 1u, 7u, 8u, 248u));

}  // namespace
