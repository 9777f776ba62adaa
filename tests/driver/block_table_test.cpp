// The plan and result tables: 100 fixed entries taken in order, devices beyond them left out,
// a device's list replaced rather than doubled, and a reset that lets go of every device.
#include <gtest/gtest.h>

#include <vector>

#include "driver/device_block_table.h"
#include "tests/driver/block_test_support.h"

namespace {

TEST(DeviceBlockTable, TakesEntriesInOrderAndLeavesOutDevicesBeyondTheHundredth) {
    std::vector<ComPtr<PlcDevice>> devices;
    for (std::size_t i = 0; i <= kMaxPlanDevices; ++i) devices.push_back(block_test::MakeDevice({}));
    DeviceBlockTable plan(BlockMode::Write);
    for (std::size_t i = 0; i < kMaxPlanDevices; ++i) {
        DeviceBlockList* list = plan.FindOrInsert(devices[i].Get());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->mode, BlockMode::Write);
        list->items.resize(i % 3);
    }
    EXPECT_EQ(plan.FindOrInsert(devices[kMaxPlanDevices].Get()), nullptr);
    EXPECT_EQ(plan.Find(devices[kMaxPlanDevices].Get()), nullptr);
    EXPECT_EQ(plan.UsedCount(), kMaxPlanDevices);
    // A device already in the table keeps its entry.
    EXPECT_EQ(plan.FindOrInsert(devices[7].Get()), &plan.Used()[7]);
    EXPECT_EQ(plan.FindOrInsert(nullptr), nullptr);

    plan.Reset(BlockMode::Read);
    EXPECT_TRUE(plan.Empty());
    EXPECT_EQ(plan.Mode(), BlockMode::Read);
    EXPECT_EQ(devices[0]->ReferenceCount(), 1u);  // the table let go of it
    EXPECT_NE(plan.FindOrInsert(devices[kMaxPlanDevices].Get()), nullptr);
}

TEST(DeviceResultTable, PutReplacesTheSameDevicesListAndRefusesAListWithoutDevice) {
    const ComPtr<PlcDevice> first = block_test::MakeDevice({});
    const ComPtr<PlcDevice> second = block_test::MakeDevice({});
    DeviceResultTable results;
    EXPECT_TRUE(results.Put({first, BlockMode::Read, std::vector<BlockResult>(2)}));
    EXPECT_TRUE(results.Put({second, BlockMode::Read, std::vector<BlockResult>(1)}));
    EXPECT_TRUE(results.Put({first, BlockMode::Read, std::vector<BlockResult>(3)}));
    EXPECT_FALSE(results.Put({nullptr, BlockMode::Read, std::vector<BlockResult>(1)}));
    ASSERT_EQ(results.UsedCount(), 2u);
    EXPECT_EQ(results.Find(first.Get())->items.size(), 3u);
    EXPECT_EQ(results.Find(second.Get())->items.size(), 1u);
}

}  // namespace
