// Finding a child by name through the branch's lookup index, for branches around the size where
// the index turns from a list into a hash table, while the children change under it (removals,
// renames, additions out of name order): every child is found under any spelling the name rule
// accepts, nothing else is.
#include <gtest/gtest.h>

#include <string>

#include "addrspace/address_space_lock.h"
#include "addrspace/name_compare.h"
#include "addrspace/opc_memory_branch.h"
#include "addrspace/opc_memory_leaf.h"
#include "tests/addrspace/tree_fixture.h"

namespace {

std::u16string Name(int k) {
    std::u16string name = u"Item";
    for (char c : std::to_string(k)) name.push_back(static_cast<char16_t>(c));
    return name;
}

std::u16string Upper(std::u16string name) {
    for (char16_t& c : name)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return name;
}

class ChildLookup : public testing::TestWithParam<int> {
protected:
    void ExpectFound(const std::u16string& name, bool present) {
        CReadLock lock;
        for (const std::u16string& spelling : {name, Upper(name)}) {
            COPCMemoryLeaf* leaf = branch_->FindLeafLocked(spelling, true);
            if (!present) {
                EXPECT_EQ(leaf, nullptr);
                continue;
            }
            ASSERT_NE(leaf, nullptr);
            EXPECT_EQ(CompareNames(leaf->NameLocked(), name), 0);
        }
    }

    ComPtr<COPCAddressSpaceServer> server_ = MakeServer();
    ComPtr<COPCMemoryBranch> branch_ = AddBranch(*server_, *server_->Root(), u"PLC");
};

TEST_P(ChildLookup, EveryChildIsFoundAfterEveryChangeAndNoOtherName) {
    const int count = GetParam();
    // Added backwards: every addition after the first goes in front, not at the end.
    for (int k = count; k >= 1; --k) AddLeaf(*server_, *branch_, Name(k));
    for (int k = 1; k <= count; ++k) ExpectFound(Name(k), true);
    ExpectFound(Name(0), false);
    ExpectFound(Name(count + 1), false);

    for (int k = 1; k <= count; k += 3) ASSERT_EQ(branch_->RemoveLeaf(Name(k)), S_OK);
    ComPtr<COPCMemoryLeaf> renamed;
    {
        CReadLock lock;
        renamed = branch_->FindLeafLocked(Name(2), true);
    }
    ASSERT_TRUE(renamed);
    ASSERT_EQ(renamed->SetNodeName(u"Renamed"), S_OK);
    AddLeaf(*server_, *branch_, Name(count + 5));
    for (int k = 1; k <= count; ++k) ExpectFound(Name(k), k % 3 != 1 && k != 2);
    ExpectFound(u"renamed", true);
    ExpectFound(Name(count + 5), true);
}

// 16 children are a list, 17 the smallest table; 1000 probes collisions.
INSTANTIATE_TEST_SUITE_P(Sizes, ChildLookup, testing::Values(2, 16, 17, 40, 1000));

}  // namespace
