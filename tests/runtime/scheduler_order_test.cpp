// Which task runs when: due order, scheduling order for equal due times, and how many at once.
#include <algorithm>
#include <array>
#include <set>

#include "tests/runtime/scheduler_test_support.h"

namespace {

using namespace scheduler_test;

TEST(SchedulerOrder, TaskDueNowRunsAsSoonAsAWorkerIsFree) {
    RunLog log;
    Event started(true, false);
    Event release(true, false);
    LoggedTask blocker{&log, 1, &started, &release};
    LoggedTask next{&log, 2};
    auto pool = MakePool(1);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &blocker, 0, 0, nullptr));
    ASSERT_TRUE(Signalled(started));
    log.Expect(2);
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &next, 0, 0, nullptr));
    // The only worker is busy: the task due now must wait for it.
    EXPECT_FALSE(Signalled(log.Reached(), 50));
    EXPECT_EQ(log.Count(), 0u);
    release.Set();
    ASSERT_TRUE(Signalled(log.Reached()));
    const auto runs = log.Runs();
    EXPECT_EQ(runs[0].task, 1);
    EXPECT_EQ(runs[1].task, 2);
    EXPECT_GE(runs[1].started, runs[0].ended);
}

TEST(SchedulerOrder, DueTimeOrderThenSchedulingOrderForEqualDueTimes) {
    RunLog log;
    // Offsets in ms from a common base; equal offsets must keep the order of scheduling.
    const std::array<ULONGLONG, 7> offsets{60, 40, 40, 50, 40, 60, 40};
    const std::array<int, 7> expectedOrder{1, 2, 4, 6, 3, 0, 5};
    std::array<LoggedTask, 7> tasks;
    auto pool = MakePool(1);  // last, so that it stops first: its tasks use the above
    const ULONGLONG base = GetSystemFileTime();
    log.Expect(tasks.size());
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        tasks[index] = LoggedTask{&log, static_cast<int>(index)};
        ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &tasks[index], base + Milliseconds(offsets[index]), 0, nullptr));
    }
    ASSERT_TRUE(Signalled(log.Reached()));
    const auto runs = log.Runs();
    for (std::size_t index = 0; index < runs.size(); ++index) {
        EXPECT_EQ(runs[index].task, expectedOrder[index]) << "run " << index;
        EXPECT_GE(runs[index].started, base + Milliseconds(offsets[static_cast<std::size_t>(runs[index].task)]));
        if (index > 0) {
            EXPECT_GE(runs[index].started, runs[index - 1].ended);  // one worker: strictly one after the other
        }
    }
}

TEST(SchedulerOrder, ThirdDueTaskOfTwoWorkersStartsOnlyWhenOneHasFinished) {
    RunLog log;
    std::array<Event, 3> started{Event(true, false), Event(true, false), Event(true, false)};
    std::array<Event, 3> release{Event(true, false), Event(true, false), Event(true, false)};
    std::array<LoggedTask, 3> tasks;
    auto pool = MakePool(2);  // last, so that it stops first: its tasks use the above
    const ULONGLONG due = GetSystemFileTime();
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        tasks[index] = LoggedTask{&log, static_cast<int>(index), &started[index], &release[index]};
        ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &tasks[index], due, 0, nullptr));
    }
    ASSERT_TRUE(Signalled(started[0]));
    ASSERT_TRUE(Signalled(started[1]));
    EXPECT_FALSE(Signalled(started[2], 50));
    release[1].Set();
    EXPECT_TRUE(Signalled(started[2]));
    log.Expect(3);
    release[0].Set();
    release[2].Set();
    ASSERT_TRUE(Signalled(log.Reached()));
    EXPECT_EQ(log.Runs()[0].task, 1);
}

class SchedulerThreadCount : public testing::TestWithParam<LONG> {};

TEST_P(SchedulerThreadCount, BelowOneGivesOneWorker) {
    RunLog log;
    LoggedTask task{&log, 1};
    auto pool = MakePool(GetParam());  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->ThreadCount(), 1);
    log.Expect(1);
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &task, 0, 0, nullptr));
    EXPECT_TRUE(Signalled(log.Reached()));
}

INSTANTIATE_TEST_SUITE_P(Counts, SchedulerThreadCount, testing::Values(0, -3));

TEST(SchedulerIdentifiers, AreNonZeroAndUniqueAcrossPools) {
    auto first = MakePool(1);
    auto second = MakePool(1);
    const LONG liveBefore = SchedulerTask::LiveCount();
    const ULONGLONG madeBefore = SchedulerTask::TotalCount();
    std::set<DWORD> identifiers;
    std::vector<DWORD> ofFirst;
    int argument = 0;
    for (int index = 0; index < 100; ++index) {
        for (ComponentTaskPool* pool : {first.get(), second.get()}) {
            DWORD identifier = 0;
            ASSERT_TRUE(pool->ScheduleTask([](void*) {}, &argument, InOneHour(), 0, &identifier));
            EXPECT_NE(identifier, 0u);
            EXPECT_TRUE(identifiers.insert(identifier).second) << identifier;
            if (pool == first.get()) ofFirst.push_back(identifier);
        }
    }
    EXPECT_EQ(SchedulerTask::LiveCount(), liveBefore + 200);
    EXPECT_EQ(SchedulerTask::TotalCount(), madeBefore + 200);
    // A pool knows only its own tasks.
    EXPECT_FALSE(second->ChangeTask(ofFirst.front(), 0, 0));
    EXPECT_FALSE(second->CancelTask(ofFirst.front(), false));
    EXPECT_TRUE(first->CancelTask(ofFirst.front(), false));
    EXPECT_EQ(first->ScheduledTaskCount(), 99);
    EXPECT_EQ(second->ScheduledTaskCount(), 100);
    // Stopping a pool destroys its waiting tasks.
    first.reset();
    second.reset();
    EXPECT_EQ(SchedulerTask::LiveCount(), liveBefore);
}

TEST(SchedulerStatistics, CountWaitingRunningAndCompleted) {
    RunLog log;
    Event firstStarted(true, false);
    Event firstRelease(true, false);
    Event secondStarted(true, false);
    Event secondRelease(true, false);
    LoggedTask first{&log, 1, &firstStarted, &firstRelease};
    LoggedTask second{&log, 2, &secondStarted, &secondRelease};
    LoggedTask waiting{&log, 3};
    auto pool = MakePool(1);  // last, so that it stops first: its tasks use the above
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &first, 0, 0, nullptr));
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &waiting, InOneHour(), 0, nullptr));
    ASSERT_TRUE(Signalled(firstStarted));
    EXPECT_EQ(pool->ScheduledTaskCount(), 1);
    EXPECT_EQ(pool->RunningCount(), 1);
    EXPECT_EQ(pool->CompletedCount(), 0u);
    ASSERT_TRUE(pool->ScheduleTask(LoggedProcedure, &second, 0, 0, nullptr));
    firstRelease.Set();
    // One worker: the second run starts only after the first has been reported finished.
    ASSERT_TRUE(Signalled(secondStarted));
    EXPECT_EQ(pool->CompletedCount(), 1u);
    EXPECT_EQ(pool->RunningCount(), 1);
    EXPECT_EQ(pool->ScheduledTaskCount(), 1);
    secondRelease.Set();
}

TEST(SchedulerRefusals, BadArgumentsAndUnknownIdentifiers) {
    DWORD identifier = 12345;
    auto pool = MakePool(1);
    EXPECT_FALSE(pool->ScheduleTask(nullptr, nullptr, 0, 0, &identifier));
    EXPECT_EQ(identifier, 12345u);
    EXPECT_FALSE(pool->CancelTask(0, false));
    EXPECT_FALSE(pool->CancelTask(0xFFFFFFFF, true));
    EXPECT_FALSE(pool->ChangeTask(0xFFFFFFFF, 0, 0));
}

}  // namespace
