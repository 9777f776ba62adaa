// The group's item table: lookups and handle order through removals (holes and their sweep)
// and through handles added out of order, as after the handle counter wrapped.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "opcda/item_table.h"
#include "opcda/subscription_group.h"

namespace {

ComPtr<COPCItem> MakeItem() {
    ComPtr<COPCItem> item;
    EXPECT_EQ(MakeComObject(item, ComPtr<COPCSubscriptionGroup>(), ComPtr<COPCTag>(), ItemSetup{}), S_OK);
    return item;
}

// The table against a std::map that does the same.
class ItemTableTest : public testing::Test {
protected:
    void Add(OPCHANDLE handle) {
        ComPtr<COPCItem> item = MakeItem();
        expected_[handle] = item.Get();
        table_.Add(handle, item);
    }
    void Remove(OPCHANDLE handle) {
        const bool present = expected_.erase(handle) != 0;
        EXPECT_EQ(static_cast<bool>(table_.Remove(handle)), present) << handle;
    }
    void ExpectSame() {
        EXPECT_EQ(table_.Size(), expected_.size());
        std::vector<std::pair<OPCHANDLE, COPCItem*>> seen;
        table_.ForEach([&](OPCHANDLE handle, const ComPtr<COPCItem>& item) { seen.emplace_back(handle, item.Get()); });
        const std::vector<std::pair<OPCHANDLE, COPCItem*>> inOrder(expected_.begin(), expected_.end());
        EXPECT_EQ(seen, inOrder);
        for (const auto& [handle, item] : expected_) EXPECT_EQ(table_.Find(handle), item) << handle;
    }

    ItemTable table_;
    std::map<OPCHANDLE, COPCItem*> expected_;
};

TEST_F(ItemTableTest, RemovalsInAnyOrderKeepLookupsAndOrder) {
    table_.Reserve(400);
    for (OPCHANDLE handle = 1; handle <= 400; ++handle) Add(handle);
    // Every third from the front, then a block from the back: enough holes to be swept.
    for (OPCHANDLE handle = 1; handle <= 400; handle += 3) Remove(handle);
    ExpectSame();
    for (OPCHANDLE handle = 400; handle > 250; --handle) Remove(handle);
    ExpectSame();
    EXPECT_EQ(table_.Find(1), nullptr);
    EXPECT_EQ(table_.Find(0), nullptr);
    EXPECT_EQ(table_.Find(401), nullptr);
    Remove(1);  // a second removal finds nothing
    for (OPCHANDLE handle = 2; handle <= 250; ++handle) Remove(handle);
    ExpectSame();
    EXPECT_EQ(table_.Size(), 0u);
}

TEST_F(ItemTableTest, HandlesAfterAWrapAreSettledIntoOrderAndHolesGiveWay) {
    // One batch that wraps, settled as the group settles each batch.
    for (OPCHANDLE handle : {0xFFFFFFF0u, 0xFFFFFFF5u, 0xFFFFFFFFu, 7u}) Add(handle);
    table_.Settle();
    ExpectSame();
    Remove(7);
    // After the wrap: lower values again, one of them the value of the hole just left.
    for (OPCHANDLE handle : {1u, 7u, 3u}) Add(handle);
    table_.Settle();
    ExpectSame();
    std::vector<ComPtr<COPCItem>> all = table_.TakeAll();
    ASSERT_EQ(all.size(), expected_.size());
    auto expected = expected_.begin();
    for (const ComPtr<COPCItem>& item : all) EXPECT_EQ(item.Get(), (expected++)->second);
    EXPECT_EQ(table_.Size(), 0u);
    EXPECT_EQ(table_.Find(3), nullptr);
}

}  // namespace
