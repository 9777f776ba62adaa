// What the scanning integration tests set up alike: simulated PLCs on loopback, the test's own
// trace and registry (the scanner stops at once when its last subscription goes), pauses
// shortened through the time seam, a configuration whose devices are those PLCs, the scanner
// on it with the server's default worker counts (two of each, with which the faults these
// tests guard against showed), and subscriptions that the tear-down takes back before the
// scanner stops.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/plc_scanner.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "runtime/server_settings.h"
#include "tests/integration/binding_fixture.h"
#include "tests/support/scanner_rig.h"
#include "tests/support/scratch_registry.h"

namespace binding_test {

class ScanningFixture : public ::testing::Test {
protected:
    // `plcs` simulators; the time seam's pause divisor.
    explicit ScanningFixture(int plcs, DWORD pauseDivisor = 1000) : seam_(pauseDivisor), plcs_(plcs) {}

    void SetUp() override {
        ASSERT_EQ(rig_.CreatePools(2, 2), S_OK) << rig_.FailedStep();
        registry_.SetDword(u"ScannerStopDelay", 0);
    }
    void TearDown() override {
        UnsubscribeAll();
        rig_.Stop();
    }

    // Device `index` + 1, "PLC<index + 1>", on simulator `index`; the other columns as in `row`.
    DeviceRow Plc(std::size_t index, DeviceRow row = {}) const {
        row.id = static_cast<int>(index) + 1;
        row.name = "PLC" + std::to_string(index + 1);
        row.port = plcs_.Port(index);
        return row;
    }

    // The configuration of these devices and data items, with the conversions and device
    // parameter sets given and every other table empty, loaded into plant_.
    void LoadPlant(const std::vector<std::string>& devices, const std::vector<std::string>& items,
                   const std::vector<std::string>& conversions = {},
                   const std::vector<std::string>& deviceParameters = {}) {
        build_test::ConfigText text;
        text.Section(names::kConversions, conversions)
            .Section(names::kSimulationSignals, {})
            .Section(names::kDigitalAlarmDefinitions, {})
            .Section(names::kLimitAlarmDefinitions, {})
            .Section(names::kDeviceParameters, deviceParameters)
            .Section(names::kDevices, devices)
            .Section(names::kDataItemsRoot, items);
        plant_ = build_test::LoadText(directory_, text.RemainingSectionsEmpty().Text());
        ASSERT_EQ(plant_.result, S_OK) << plant_.ReportText();
    }

    // The scanner on the loaded plant with `settings` read now; not started.
    void AttachScanner(ServerSettings& settings) {
        ASSERT_EQ(settings.LoadSettings(), S_OK);
        ASSERT_EQ(rig_.Attach(*plant_.server, settings), S_OK) << rig_.FailedStep();
    }
    // The scanner on the loaded plant with settings_, started.
    void StartScanner() {
        ASSERT_NO_FATAL_FAILURE(AttachScanner(settings_));
        ASSERT_EQ(rig_.Start(), S_OK);
    }

    ComPtr<COPCTag> Request(std::u16string_view itemId) {
        ComPtr<COPCTag> tag;
        EXPECT_EQ(scanner_->RequestTag(itemId, u"", tag.ReleaseAndGetAddressOf()), S_OK) << Utf16ToUtf8(itemId);
        return tag;
    }
    // A subscriber of the item's value at `rate`, on a requested tag.
    ComPtr<RecordingSubscriber> Subscribe(std::u16string_view itemId, DWORD rate) {
        ComPtr<RecordingSubscriber> subscriber;
        EXPECT_EQ(MakeComObject(subscriber, rate), S_OK);
        const ComPtr<COPCTag> tag = Request(itemId);
        if (tag) {
            EXPECT_EQ(tag->Subscribe(subscriber.Get(), kValuePropertyId, 0), S_OK);
        }
        subscriptions_.push_back({tag, subscriber});
        return subscriber;
    }
    void UnsubscribeAll() {
        for (auto& [tag, subscriber] : subscriptions_) {
            if (!tag) continue;
            tag->Unsubscribe(subscriber.Get(), kValuePropertyId, 0);
            scanner_->ReleaseTag(tag.Get());
        }
        subscriptions_.clear();
    }

    ScopedTimeSeam seam_;
    TraceDirectory trace_;
    test_support::ScratchRegistry registry_;
    ServerSettings settings_;
    SimulatedPlcs plcs_;
    build_test::ScratchDirectory directory_;
    build_test::LoadedConfiguration plant_;
    test_support::ScannerRig rig_;
    // The rig's scanner, under the name the tests use.
    const ComPtr<PlcScanner>& scanner_ = rig_.Scanner();
    std::vector<std::pair<ComPtr<COPCTag>, ComPtr<RecordingSubscriber>>> subscriptions_;
};

}  // namespace binding_test
