// The lookups of the configuration serve other threads while a load runs: they see each map
// either before or after a row went in, never half of it, and the load is not disturbed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "build_test_support.h"
#include "platform/com/taskalloc.h"

namespace {

TEST(BuildConcurrencyTest, LookupsOnOtherThreadsDuringTheLoad) {
    ComPtr<COPCAddressSpaceServer> server;
    ComPtr<ConfigurationBuild> build;
    auto reported = std::make_shared<std::vector<std::string>>();
    ASSERT_EQ(MakeComObject(server), S_OK);
    ASSERT_EQ(MakeComObject(build, std::make_unique<build_test::CapturingReport>(reported)), S_OK);
    server->SetConfigurationLoader(ComPtr<IConfigurationLoader>(build.Get()));

    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::thread reader([&] {
        while (!stop.load()) {
            ComPtr<IScalingConversion> conversion;
            if (build->GetConversion(1, conversion.ReleaseAndGetAddressOf()) == S_OK) ++found;
            ComPtr<IDataSource> signal;
            build->GetSimulationSignal(5, signal.ReleaseAndGetAddressOf());
            ULONG count = 0;
            LONG* identifiers = nullptr;
            if (build->GetLimitAlarmIds(&count, &identifiers) == S_OK) CoTaskMemFree(identifiers);
            build->FindNode(table_names::kDataItems, 3);
            started.store(true);
        }
    });
    // A tree reader: it waits on the address-space lock while the load holds it, and finds
    // the item once the load is over.
    std::atomic<bool> resolved{false};
    std::thread browser([&] {
        while (!stop.load() && !resolved.load()) {
            ComPtr<COPCMemoryNode> node;
            if (server->ResolveItemID(u"PumpStation.Inputs.InletPressure", node) == S_OK) resolved.store(true);
        }
    });
    while (!started.load()) std::this_thread::yield();

    const std::u16string plant = Utf8ToUtf16((build_test::ExamplesDirectory() / "plant.txt").string());
    EXPECT_EQ(server->Load(plant.c_str(), STGM_READ), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!resolved.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(resolved.load());
    stop.store(true);
    reader.join();
    browser.join();
    EXPECT_TRUE(reported->empty());
    ComPtr<IScalingConversion> conversion;
    EXPECT_EQ(build->GetConversion(1, conversion.ReleaseAndGetAddressOf()), S_OK);
}

}  // namespace
