// The link monitor on its own: when a device is held off and when it may be contacted again,
// with the process clock moved instead of waited for; and its single exclusive-use unit.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "driver/link_monitor.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"
#include "tests/driver/block_test_support.h"

namespace {

constexpr ULONGLONG kUnitsPerMs = 10000;

ComPtr<LinkMonitor> AttachedMonitor(DWORD failureLimit, DWORD holdOffMs) {
    const ComPtr<PlcDevice> device = block_test::MakeDevice({.failureLimit = failureLimit, .holdOffMs = holdOffMs});
    ComPtr<LinkMonitor> monitor;
    EXPECT_EQ(MakeComObject(monitor), S_OK);
    EXPECT_EQ(monitor->Attach(device.Get()), S_OK);
    return monitor;
}

// Outcomes reported one after another: 'F' a failed exchange, 'S' a successful one. After each
// the monitor answers CanCommunicate: 'y' (S_OK) or 'n' (S_FALSE).
struct HoldCase {
    std::string name;
    DWORD failureLimit;
    DWORD holdOffMs;
    std::string outcomes;
    std::string answers;
};

class LinkMonitorHold : public ::testing::TestWithParam<HoldCase> {
protected:
    ScopedTimeSeam seam_;
};

TEST_P(LinkMonitorHold, HoldsOffExactlyWhenTheFailuresReachTheLimit) {
    const HoldCase& c = GetParam();
    const ComPtr<LinkMonitor> monitor = AttachedMonitor(c.failureLimit, c.holdOffMs);
    std::string answers;
    for (const char outcome : c.outcomes) {
        ASSERT_EQ(monitor->ReportResult(outcome == 'F' ? TRUE : FALSE), S_OK);
        answers += monitor->CanCommunicate() == S_OK ? 'y' : 'n';
    }
    EXPECT_EQ(answers, c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkMonitorHold,
    ::testing::Values(HoldCase{"ThirdFailureHolds", 3, 60000, "FFF", "yyn"},
                      HoldCase{"SuccessStartsTheCountAgain", 3, 60000, "FFSFFF", "yyyyyn"},
                      HoldCase{"LimitOneHoldsAtOnce", 1, 60000, "F", "n"},
                      HoldCase{"LimitZeroActsAsOne", 0, 60000, "F", "n"},
                      HoldCase{"HoldOffZeroNeverHolds", 1, 0, "FFFFFFFF", "yyyyyyyy"},
                      HoldCase{"SuccessesNeverHold", 1, 60000, "SSSS", "yyyy"}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

class LinkMonitorResume : public ::testing::Test {
protected:
    ScopedTimeSeam seam_;
};

TEST_F(LinkMonitorResume, ResumesAtTheResumeTimeAndCountsAfresh) {
    const ComPtr<LinkMonitor> monitor = AttachedMonitor(2, 5000);
    const ULONGLONG before = GetSystemFileTime();
    monitor->ReportResult(TRUE);
    monitor->ReportResult(TRUE);
    ASSERT_TRUE(monitor->IsOnHold());
    EXPECT_GE(monitor->FailureTime(), before);
    EXPECT_EQ(monitor->ResumeTime(), monitor->FailureTime() + 5000 * kUnitsPerMs);

    // One millisecond short of the resume time the device stays on hold.
    TimeSeam::MoveClock(static_cast<LONGLONG>(monitor->ResumeTime() - GetSystemFileTime()) -
                        static_cast<LONGLONG>(kUnitsPerMs));
    EXPECT_EQ(monitor->CanCommunicate(), S_FALSE);
    TimeSeam::MoveClock(static_cast<LONGLONG>(kUnitsPerMs));
    EXPECT_EQ(monitor->CanCommunicate(), S_OK);
    EXPECT_FALSE(monitor->IsOnHold());
    EXPECT_EQ(monitor->FailureCount(), 0u);

    // The count starts again: one failure is not yet the limit.
    monitor->ReportResult(TRUE);
    EXPECT_EQ(monitor->CanCommunicate(), S_OK);
    monitor->ReportResult(TRUE);
    EXPECT_EQ(monitor->CanCommunicate(), S_FALSE);
}

TEST(LinkMonitor, AttachTakesTheDevicesLimitAndHoldOffAndRefusesNull) {
    const ComPtr<LinkMonitor> monitor = AttachedMonitor(7, 1234);
    EXPECT_EQ(monitor->FailureLimit(), 7u);
    EXPECT_EQ(monitor->HoldOff(), 1234u);
    EXPECT_EQ(monitor->Attach(nullptr), E_POINTER);
    EXPECT_EQ(monitor->FailureLimit(), 7u);
}

TEST(LinkMonitor, AnUnattachedMonitorNeverHolds) {
    ComPtr<LinkMonitor> monitor;
    ASSERT_EQ(MakeComObject(monitor), S_OK);
    for (int i = 0; i < 5; ++i) monitor->ReportResult(TRUE);
    EXPECT_EQ(monitor->CanCommunicate(), S_OK);
}

TEST(LinkMonitor, TheUnitAdmitsOneHolderAtATime) {
    ComPtr<LinkMonitor> monitor;
    ASSERT_EQ(MakeComObject(monitor), S_OK);
    EXPECT_EQ(monitor->ReleaseUnit(), E_UNEXPECTED);  // not taken: nothing to give back
    ASSERT_EQ(monitor->Acquire(), S_OK);

    Event secondHasIt(true, false);
    std::thread second([&] {
        monitor->Acquire();
        secondHasIt.Set();
        monitor->ReleaseUnit();
    });
    // The second holder cannot have the unit while the first keeps it. Only a short look: the
    // positive case below is what proves the hand-over.
    EXPECT_EQ(WaitForSingleObject(secondHasIt, 50), WAIT_TIMEOUT);
    ASSERT_EQ(monitor->ReleaseUnit(), S_OK);
    EXPECT_EQ(WaitForSingleObject(secondHasIt, 10000), WAIT_OBJECT_0);
    second.join();
    EXPECT_EQ(monitor->Acquire(), S_OK);
    EXPECT_EQ(monitor->ReleaseUnit(), S_OK);
}

}  // namespace
