// The update cycle's phase: where the next run goes after a run that carried changes, given
// how long ago the freshest of them was queued.
#include <gtest/gtest.h>

#include "opcda/subscription_group.h"
#include "platform/win32/time.h"

namespace {

constexpr ULONGLONG kMs = kFileTimeUnitsPerMillisecond;
constexpr ULONGLONG kRunStart = 133000000000000000ULL;

struct PhaseCase {
    const char* name;
    DWORD rateMs;
    LONGLONG lagMs;       // run start minus the freshest change's queueing time
    LONGLONG expectedMs;  // next due time minus the run start; -1: left alone
};

class UpdatePhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(UpdatePhase, TheNextRunFollowsTheScansWithoutEverComingSoonerThanARate) {
    const PhaseCase& c = GetParam();
    const ULONGLONG queuedAt = static_cast<ULONGLONG>(static_cast<LONGLONG>(kRunStart) - c.lagMs * static_cast<LONGLONG>(kMs));
    const ULONGLONG due = COPCSubscriptionGroup::PhasedDueTime(kRunStart, queuedAt, c.rateMs);
    if (c.expectedMs < 0) {
        EXPECT_EQ(due, 0u);
        return;
    }
    EXPECT_EQ(due, kRunStart + static_cast<ULONGLONG>(c.expectedMs) * kMs);
    EXPECT_GE(due, kRunStart + c.rateMs * kMs) << "no interval shorter than the rate";
}

// Rate 100: a margin of 5 ms, left alone from 2.5 to 15 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatePhase,
    testing::Values(PhaseCase{"InTheBand", 100, 5, -1}, PhaseCase{"AtTheBandsTop", 100, 15, -1},
                    PhaseCase{"JustAfterTheScan", 100, 2, 103}, PhaseCase{"LongAfterTheScan", 100, 60, 145},
                    PhaseCase{"JustPastTheBand", 100, 16, 189}, PhaseCase{"OlderThanAPeriod", 100, 150, -1},
                    PhaseCase{"ClockSteppedBack", 100, -3, -1}, PhaseCase{"SlowRateTakesAtMostTenMs", 1000, 50, 1960},
                    PhaseCase{"FastRateTakesAtLeastTwoMs", 10, 8, 14}),
    [](const testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

}  // namespace
