// The stop of scanning closes the PLCs side by side: each PLC still gets its own close, its
// "Net Close" line and its pause, but no PLC waits for another's, so a scanner with twenty open
// connections, some to PLCs that never answer (their exchange in flight, more blocks of their
// channel behind it), stops in about one pause plus the rest of one exchange, not in twenty
// pauses nor in one receive time-out per block.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "tests/integration/scanning_fixture.h"

namespace {

using namespace binding_test;

constexpr int kPlcs = 20;
constexpr int kReceiveTimeoutMs = 300;
constexpr int kSilentBlocks = 10;
bool IsSilent(int plc) { return plc % 7 == 3; }  // PLCs 3, 10 and 17

// The pause after each close becomes 150 ms: twenty of them in a row would take 3 s, side by
// side they take one; the warm-up pauses shrink alike.
class ScannerStopTest : public ScanningFixture {
protected:
    ScannerStopTest() : ScanningFixture(kPlcs, 10) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScanningFixture::SetUp());
        std::vector<std::string> devices;
        std::vector<std::string> items;
        for (int i = 0; i < kPlcs; ++i) {
            if (IsSilent(i)) {
                plcsim::FaultRule silence;
                silence.kind = plcsim::FaultKind::Silence;
                plcs_[static_cast<std::size_t>(i)].AddFault(silence);
            }
            DeviceRow row = Plc(static_cast<std::size_t>(i));
            row.receiveTimeoutMs = kReceiveTimeoutMs;
            devices.push_back(DeviceLine(row));
            items.push_back(ItemLine(static_cast<int>(items.size()) + 1, i + 1, "A", 5, 0, 3));
            // A silent PLC's channel reads many blocks: the stop must wait for the one in
            // flight, not for each of them in turn.
            if (IsSilent(i))
                for (int block = 1; block < kSilentBlocks; ++block)
                    items.push_back(ItemLine(static_cast<int>(items.size()) + 1, i + 1, "B" + std::to_string(block),
                                             5, 100 * block, 3));
        }
        ASSERT_NO_FATAL_FAILURE(LoadPlant(devices, items));
        ASSERT_NO_FATAL_FAILURE(StartScanner());
    }

    ComPtr<RecordingSubscriber> Subscribe(std::u16string_view itemId) {
        return ScanningFixture::Subscribe(itemId, DWORD{50});
    }
};

TEST_F(ScannerStopTest, TwentyPlcsSomeSilentCloseSideBySide) {
    std::vector<ComPtr<RecordingSubscriber>> subscribers;
    for (int i = 0; i < kPlcs; ++i) {
        const std::u16string device = u"PLC" + Utf8ToUtf16(std::to_string(i + 1));
        subscribers.push_back(Subscribe(device + u".A"));
        if (IsSilent(i))
            for (int block = 1; block < kSilentBlocks; ++block) Subscribe(device + u".B" + Utf8ToUtf16(std::to_string(block)));
    }
    // Every healthy PLC has answered, and every silent one holds a request it will not answer.
    for (int i = 0; i < kPlcs; ++i) {
        if (IsSilent(i)) {
            ASSERT_TRUE(subscribers[static_cast<std::size_t>(i)]->WaitFor([](const auto&) { return true; }));
        } else {
            ASSERT_TRUE(subscribers[static_cast<std::size_t>(i)]->WaitFor(
                [](const auto& u) { return u.quality == kQualityGood; }));
        }
    }
    EXPECT_EQ(scanner_->Transports().TransportCount(), static_cast<std::size_t>(kPlcs));

    // And each silent PLC's channel is in the middle of a later run, blocks still to come.
    for (int i = 0; i < kPlcs; ++i) {
        if (!IsSilent(i)) continue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (plcs_[static_cast<std::size_t>(i)].Stats().requests <= kSilentBlocks + 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(scanner_->Shutdown(), S_OK);
    const auto took = std::chrono::steady_clock::now() - started;
    const DWORD pause = ScaledPause(1500);
    // One pause and the rest of a silent PLC's exchange in flight, with a wide margin; twenty
    // pauses in a row would pass it.
    EXPECT_LT(took, std::chrono::milliseconds(kReceiveTimeoutMs + 3 * pause + 1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(took, std::chrono::milliseconds(pause));  // each PLC still has its pause
    EXPECT_EQ(scanner_->Transports().TransportCount(), 0u);
    std::size_t closes = 0;
    for (const std::string& line : trace_.Lines()) closes += line == "Net Close" ? 1 : 0;
    EXPECT_EQ(closes, static_cast<std::size_t>(kPlcs));
}

}  // namespace
