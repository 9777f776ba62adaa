// One PLC's trouble must stay that PLC's: a PLC that answers late (inside its receive time-out),
// scanned by several channels (one per rate) and read from the device by clients at the same
// time, must not slow the scans of a healthy PLC beside it. With two DA workers, as the server
// has by default, one parked in the slow PLC's answer and one waiting for its link would stop
// every other channel; the healthy PLC must keep its scan rate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/integration/scanning_fixture.h"

namespace {

using namespace binding_test;

// The healthy PLC keeps at least this share of the scans it gets while the other PLC is healthy.
constexpr double kKeptShare = 0.8;
constexpr auto kWindow = std::chrono::milliseconds(1000);
constexpr DWORD kSlowAnswerMs = 400;
constexpr DWORD kHealthyRate = 20;

class SlowPlcTest : public ScanningFixture {
protected:
    SlowPlcTest() : ScanningFixture(2) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScanningFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(LoadPlant({DeviceLine(Plc(0)), DeviceLine(Plc(1))},
                                          {ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 1, "B", 5, 10, 3),
                                           ItemLine(3, 1, "C", 5, 20, 3), ItemLine(4, 1, "D", 5, 30, 3),
                                           ItemLine(5, 2, "H", 5, 0, 3)}));
        ASSERT_NO_FATAL_FAILURE(StartScanner());
    }
    void TearDown() override {
        // The fault goes first, so that the readers' last reads end quickly.
        plcs_[0].ClearFaults();
        StopReaders();
        ScanningFixture::TearDown();
    }

    // Client reads of the slow PLC's items from the device, back to back, on threads of their
    // own (as COM client threads would be).
    void StartReaders(int count) {
        for (int i = 0; i < count; ++i) {
            readers_.emplace_back([this] {
                ComPtr<COPCTag> tag;
                if (FAILED(scanner_->RequestTag(u"PLC1.A", u"", tag.ReleaseAndGetAddressOf()))) return;
                ComPtr<FakeRequestSource> source;
                MakeComObject(source);
                source->Add(tag.Get());
                while (!stopReaders_.load()) {
                    DWORD word = 0;
                    ULONGLONG timestamp = 0;
                    WORD quality = 0;
                    Variant value;
                    HRESULT error = S_OK;
                    scanner_->Read(source.Get(), 1, nullptr, nullptr, &word, &timestamp, &quality, &value, &error);
                }
                scanner_->ReleaseTag(tag.Get());
            });
        }
    }
    void StopReaders() {
        stopReaders_ = true;
        for (std::thread& reader : readers_) reader.join();
        readers_.clear();
    }

    // The healthy PLC's requests (one per scan of its channel) over the window.
    std::uint64_t HealthyScansInWindow() {
        const std::uint64_t before = plcs_[1].Stats().requests;
        std::this_thread::sleep_for(kWindow);
        return plcs_[1].Stats().requests - before;
    }

    std::vector<std::thread> readers_;
    std::atomic<bool> stopReaders_{false};
};

TEST_F(SlowPlcTest, AHealthyPlcKeepsItsScanRateBesideASlowOne) {
    const auto healthy = Subscribe(u"PLC2.H", kHealthyRate);
    // Four rates of the slow PLC: four channels, each a scan of its own on the DA pool.
    const auto a = Subscribe(u"PLC1.A", 20);
    Subscribe(u"PLC1.B", 30);
    Subscribe(u"PLC1.C", 50);
    Subscribe(u"PLC1.D", 70);
    ASSERT_TRUE(healthy->WaitFor([](const auto& u) { return u.quality == kQualityGood; }));
    ASSERT_TRUE(a->WaitFor([](const auto& u) { return u.quality == kQualityGood; }));
    const std::uint64_t baseline = HealthyScansInWindow();
    ASSERT_GT(baseline, 0u);

    plcsim::FaultRule late;
    late.kind = plcsim::FaultKind::Delay;
    late.milliseconds = kSlowAnswerMs;  // well inside the receive time-out of 3 s
    plcs_[0].AddFault(late);
    StartReaders(3);
    // Let the slow PLC's scans and reads pile up behind its link before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kSlowAnswerMs));
    const std::uint64_t slowed = HealthyScansInWindow();

    RecordProperty("healthy_scans_beside_healthy", static_cast<int>(baseline));
    RecordProperty("healthy_scans_beside_slow", static_cast<int>(slowed));
    EXPECT_GE(static_cast<double>(slowed), kKeptShare * static_cast<double>(baseline))
        << "healthy PLC scans in " << kWindow.count() << " ms: " << baseline << " beside a healthy PLC, " << slowed
        << " beside a PLC answering " << kSlowAnswerMs << " ms late";

    // And its values are current ones: a new value in the PLC arrives, good.
    const std::size_t seen = healthy->Count();
    plcs_[1].Memory().Set(kMemoryType2, 0, 4321);
    EXPECT_TRUE(healthy->WaitFor(
        [](const auto& u) { return u.quality == kQualityGood && u.value.vt == VT_I2 && u.value.iVal == 4321; }, seen));

    // The slow PLC itself is still scanned, in its own time, with good values.
    const std::size_t slowSeen = a->Count();
    EXPECT_TRUE(a->WaitFor([](const auto& u) { return u.quality == kQualityGood; }, slowSeen));
}

}  // namespace
