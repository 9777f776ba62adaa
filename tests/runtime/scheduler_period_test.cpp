// Periodic tasks: the next due time is the previous one plus the period, a clock change makes
// everything due at once, and ChangeTask applies to waiting and running tasks as documented.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/runtime/scheduler_test_support.h"

namespace {

using namespace scheduler_test;

// Runs slowly the first time only.
struct SlowFirstRun {
    RunLog* log;
    DWORD firstRunMs;
    std::atomic<int> runs{0};
};

void SlowFirstRunProcedure(void* argument) {
    auto& task = *static_cast<SlowFirstRun*>(argument);
    const ULONGLONG started = GetSystemFileTime();
    if (task.runs++ == 0) Sleep(task.firstRunMs);
    task.log->Append(0, started);
}

TEST(SchedulerPeriod, MissedPeriodsAreCaughtUpRunAfterRun) {
    constexpr ULONGLONG kPeriodMs = 50;
    RunLog log;
    SlowFirstRun task{&log, 110};  // misses the due times at 50 and 100 ms
    const ULONGLONG firstDue = InMilliseconds(10);
    DWORD identifier = 0;
    log.Expect(4);
    auto pool = MakePool(1);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(SlowFirstRunProcedure, &task, firstDue, kPeriodMs, &identifier));
    ASSERT_TRUE(Signalled(log.Reached()));
    ASSERT_TRUE(pool->CancelTask(identifier, true));
    const auto runs = log.Runs();
    for (std::size_t index = 0; index < 4; ++index)
        EXPECT_GE(runs[index].started, firstDue + Milliseconds(index * kPeriodMs)) << "run " << index << " was early";
    // The runs due at 50 and 100 ms follow the slow run at once, both before the one due at 150 ms;
    // had the missed periods been skipped, or counted from the end of the slow run, they would not.
    EXPECT_LT(runs[2].started, firstDue + Milliseconds(3 * kPeriodMs));
    EXPECT_LT(runs[1].started - runs[0].ended, Milliseconds(kPeriodMs));
}

struct ClockChange {
    const char* name;
    LONGLONG moveBy;
};

class SchedulerClockChange : public testing::TestWithParam<ClockChange> {
protected:
    LONGLONG MoveBy() const { return GetParam().moveBy; }
    // An hour past every time the move passes over: a task due then is still waiting after it.
    ULONGLONG BeyondTheMove() const { return InOneHour() + static_cast<ULONGLONG>(std::max<LONGLONG>(MoveBy(), 0)); }
    // Moves the clock; answers the earliest time the clock can read once the move is done.
    ULONGLONG MoveClock() {
        beforeMove_ = GetSystemFileTime();
        TimeSeam::MoveClock(MoveBy());
        return beforeMove_ + static_cast<ULONGLONG>(MoveBy());
    }
    // A run that started after the move read a clock near the moved time, far from the old one.
    bool StartedAfterTheMove(const RunRecord& run) const {
        const auto sinceMove = static_cast<LONGLONG>(run.started - beforeMove_);
        return MoveBy() > 0 ? sinceMove > MoveBy() / 2 : sinceMove < MoveBy() / 2;
    }

private:
    ScopedTimeSeam seam_;
    ULONGLONG beforeMove_ = 0;
};

TEST_P(SchedulerClockChange, MakesEveryWaitingTaskDueAtOnceAndPeriodsCountFromTheChange) {
    constexpr ULONGLONG kPeriodMs = 300;
    RunLog log;
    LoggedTask first{&log, 1};
    LoggedTask second{&log, 2};
    LoggedTask periodic{&log, 3};
    // The clock watch compares with the dispatcher's previous reading, so let it read once.
    LoggedTask warmUp{&log, 0};
    log.Expect(1);
    auto pool = MakePool(2);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &warmUp, 0, 0, nullptr));
    ASSERT_TRUE(Signalled(log.Reached()));
    const ULONGLONG due = BeyondTheMove();
    DWORD periodicIdentifier = 0;
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &first, due, 0, nullptr));
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &second, due + Seconds(60), 0, nullptr));
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &periodic, due, kPeriodMs, &periodicIdentifier));
    log.Expect(5);  // the warm-up, both one-shots, the periodic one twice

    const ULONGLONG changedAtTheEarliest = MoveClock();
    ASSERT_TRUE(Signalled(log.Reached()));
    ASSERT_TRUE(pool->CancelTask(periodicIdentifier, true));

    auto runs = log.Runs();
    std::stable_sort(runs.begin(), runs.end(), [](const RunRecord& a, const RunRecord& b) { return a.task < b.task; });
    ASSERT_EQ(runs.size(), 5u);
    runs.erase(runs.begin());
    for (const RunRecord& run : runs) EXPECT_LT(run.started, due) << "task " << run.task << " ran only when due";
    // The periodic task ran at the change, then one period after it.
    const RunRecord& atChange = runs[2];
    const RunRecord& afterPeriod = runs[3];
    EXPECT_GE(afterPeriod.started, changedAtTheEarliest + Milliseconds(kPeriodMs));
    EXPECT_LT(afterPeriod.started - atChange.started, Milliseconds(kPeriodMs + 500));
}

// A periodic task that keeps running while the clock moves. Set forward, the clock passes over
// its next due times, and the timer fires for them in the very wait that sees the jump: taken
// for a plain firing, every period passed over would be caught up back to back (some fifty
// runs for ten seconds at 200 ms, eighteen thousand for an hour). Set back, its next due time
// lies an hour ahead, and it would stop for that hour.
TEST_P(SchedulerClockChange, PeriodicTaskDueDuringTheMoveContinuesFromTheChangeWithoutCatchingUp) {
    constexpr ULONGLONG kPeriodMs = 200;
    RunLog log;
    LoggedTask periodic{&log, 1};
    DWORD identifier = 0;
    log.Expect(1);
    auto pool = MakePool(2);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &periodic, 0, kPeriodMs, &identifier));
    ASSERT_TRUE(Signalled(log.Reached()));  // handing it out, the dispatcher has read the clock
    // A run may be under way as the clock moves and be logged after it: three more at least
    // started after the move.
    log.Expect(log.Count() + 4);

    const ULONGLONG changedAtTheEarliest = MoveClock();
    ASSERT_TRUE(Signalled(log.Reached()));
    ASSERT_TRUE(pool->CancelTask(identifier, true));

    std::vector<RunRecord> afterTheMove;
    for (const RunRecord& run : log.Runs())
        if (StartedAfterTheMove(run)) afterTheMove.push_back(run);
    ASSERT_GE(afterTheMove.size(), 3u);
    // Periods count from the change. One run may still have been handed out on its old due time
    // in the instant between the move and the dispatcher seeing it, so the n-th run after the
    // move is allowed to start (n - 1) periods after the change; a catch-up starts them all at once.
    for (std::size_t index = 1; index < afterTheMove.size(); ++index)
        EXPECT_GE(afterTheMove[index].started, changedAtTheEarliest + Milliseconds((index - 1) * kPeriodMs))
            << "run " << index << " after the move caught up a period that the move passed over";
}

INSTANTIATE_TEST_SUITE_P(
    Moves, SchedulerClockChange,
    testing::Values(ClockChange{"BackOneHour", -3600 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond)},
                    ClockChange{"ForwardTenSeconds", 10 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond)},
                    ClockChange{"ForwardOneHour", 3600 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SchedulerChangeTask, MovesAWaitingTaskEarlierAndSetsItsPeriod) {
    RunLog log;
    LoggedTask task{&log, 1};
    DWORD identifier = 0;
    auto pool = MakePool(1);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &task, InOneHour(), 0, &identifier));
    log.Expect(3);
    const ULONGLONG changed = GetSystemFileTime();
    ASSERT_TRUE(pool->ChangeTask(identifier, 0, 20));  // now, then every 20 ms
    ASSERT_TRUE(Signalled(log.Reached()));
    ASSERT_TRUE(pool->CancelTask(identifier, true));
    const auto runs = log.Runs();
    EXPECT_GE(runs[2].started, changed + Milliseconds(2 * 20));
}

TEST(SchedulerChangeTask, MovesAWaitingTaskLater) {
    RunLog log;
    LoggedTask task{&log, 1};
    DWORD identifier = 0;
    auto pool = MakePool(1);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &task, InMilliseconds(100), 0, &identifier));
    ASSERT_TRUE(pool->ChangeTask(identifier, InOneHour(), 0));
    log.Expect(1);
    EXPECT_FALSE(Signalled(log.Reached(), 250));
    EXPECT_EQ(pool->ScheduledTaskCount(), 1);
}

TEST(SchedulerChangeTask, OfARunningTaskFailsButItsPeriodAppliesToTheNextDueTime) {
    RunLog log;
    Event started(true, false);
    Event release(true, false);
    LoggedTask task{&log, 1, &started, &release};
    const ULONGLONG firstDue = GetSystemFileTime();
    DWORD identifier = 0;
    auto pool = MakePool(1);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &task, firstDue, 3600 * 1000, &identifier));
    ASSERT_TRUE(Signalled(started));
    EXPECT_FALSE(pool->ChangeTask(identifier, InOneHour(), 30));
    log.Expect(2);
    release.Set();
    // With the old period the next run would be an hour away.
    ASSERT_TRUE(Signalled(log.Reached()));
    EXPECT_GE(log.Runs()[1].started, firstDue + Milliseconds(30));
    ASSERT_TRUE(pool->CancelTask(identifier, true));
}

}  // namespace
