// Cancelling tasks, stopping pools, and how long a task keeps its owner alive.
#include <chrono>
#include <future>
#include <string>

#include "tests/runtime/scheduler_test_support.h"

namespace {

using namespace scheduler_test;
using namespace std::chrono_literals;

class SchedulerCancel : public testing::Test {
protected:
    void SetUp() override { liveBefore_ = SchedulerTask::LiveCount(); }
    void TearDown() override {
        pool_.reset();
        EXPECT_EQ(SchedulerTask::LiveCount(), liveBefore_);
    }

    // A periodic task (10 ms) that blocks in its first run until `release_`.
    DWORD ScheduleBlockingPeriodicTask() {
        DWORD identifier = 0;
        EXPECT_TRUE(pool_->ScheduleTask(LoggedProcedure, &blocking_, 0, 10, &identifier, owner_.Reference()));
        EXPECT_TRUE(Signalled(started_));
        return identifier;
    }

    std::unique_ptr<ComponentTaskPool> pool_ = MakePool(1);
    RunLog log_;
    CountingOwner owner_;
    Event started_{true, false};
    Event release_{false, false};  // auto-reset: lets one run through
    LoggedTask blocking_{&log_, 1, &started_, &release_};
    LONG liveBefore_ = 0;
};

TEST_F(SchedulerCancel, WaitingTaskIsDestroyedAtOnce) {
    DWORD identifier = 0;
    ASSERT_TRUE(pool_->ScheduleTask(LoggedProcedure, &blocking_, InOneHour(), 0, &identifier, owner_.Reference()));
    EXPECT_EQ(owner_.References(), 1u);
    EXPECT_TRUE(pool_->CancelTask(identifier, false));
    EXPECT_EQ(owner_.References(), 0u);
    EXPECT_EQ(pool_->ScheduledTaskCount(), 0);
    EXPECT_FALSE(pool_->CancelTask(identifier, true));  // gone
}

TEST_F(SchedulerCancel, CancellingTheEarliestTaskLeavesTheTimerArmedForTheNext) {
    LoggedTask next{&log_, 2};
    DWORD earliest = 0;
    ASSERT_TRUE(pool_->ScheduleTask(LoggedProcedure, &blocking_, InMilliseconds(30), 0, &earliest));
    ASSERT_TRUE(pool_->ScheduleTask(LoggedProcedure, &next, InMilliseconds(60), 0, nullptr));
    ASSERT_TRUE(pool_->CancelTask(earliest, false));
    log_.Expect(1);
    ASSERT_TRUE(Signalled(log_.Reached()));
    EXPECT_EQ(log_.Runs()[0].task, 2);
}

TEST_F(SchedulerCancel, RunningTaskWithoutWaitCompletesItsRunThenIsDestroyed) {
    const DWORD identifier = ScheduleBlockingPeriodicTask();
    EXPECT_TRUE(pool_->CancelTask(identifier, false));
    EXPECT_FALSE(Signalled(owner_.Released(), 0));  // still running, still owned
    release_.Set();
    ASSERT_TRUE(Signalled(owner_.Released()));
    EXPECT_EQ(log_.Count(), 1u);  // its run completed, and there was no other
}

TEST_F(SchedulerCancel, RunningTaskWithWaitFromAnotherThreadReturnsAfterTheRun) {
    const DWORD identifier = ScheduleBlockingPeriodicTask();
    auto cancelling = std::async(std::launch::async, [&] { return pool_->CancelTask(identifier, true); });
    EXPECT_EQ(cancelling.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(log_.Count(), 0u);
    release_.Set();
    EXPECT_TRUE(cancelling.get());
    // When the wait returns, the run is over and the task is gone.
    EXPECT_EQ(log_.Count(), 1u);
    EXPECT_EQ(owner_.References(), 0u);
}

struct SelfCancelling {
    ComponentTaskPool* pool = nullptr;
    DWORD identifier = 0;
    std::atomic<int> runs{0};
    std::atomic<int> waitedCancel{-1};
    std::atomic<int> plainCancel{-1};
    Event done{true, false};
};

TEST_F(SchedulerCancel, TaskCancellingItselfWithWaitGetsFalseAtOnceAndEndsAfterThisRun) {
    SelfCancelling task;
    task.pool = pool_.get();
    ASSERT_TRUE(pool_->ScheduleTask(
        [](void* argument) {
            auto& self = *static_cast<SelfCancelling*>(argument);
            ++self.runs;
            // The identifier was written before the task could run.
            self.waitedCancel = self.pool->CancelTask(self.identifier, true) ? 1 : 0;
            self.plainCancel = self.pool->CancelTask(self.identifier, false) ? 1 : 0;
            self.done.Set();
        },
        &task, 0, 5, &task.identifier, owner_.Reference()));
    ASSERT_TRUE(Signalled(task.done));
    EXPECT_EQ(task.waitedCancel.load(), 0);
    EXPECT_EQ(task.plainCancel.load(), 1);
    ASSERT_TRUE(Signalled(owner_.Released()));
    EXPECT_EQ(task.runs.load(), 1);
}

// A procedure that, holding the pool's only worker, cancels another task once the dispatcher has
// handed that task out and waits for the worker; then it schedules a marker task behind it.
struct CancelOnTheWorker {
    ComponentTaskPool* pool = nullptr;
    const RunLog* log = nullptr;
    DWORD target = 0;
    bool wait = false;
    Event started{true, false};
    Event go{true, false};
    std::atomic<int> cancelled{-1};
    std::atomic<std::size_t> runsAtCancel{0};
    Event markerRan{true, false};
};

void CancelOnTheWorkerProcedure(void* argument) {
    auto& self = *static_cast<CancelOnTheWorker*>(argument);
    self.started.Set();
    WaitForSingleObject(self.go, kLongWait);
    self.cancelled = self.pool->CancelTask(self.target, self.wait) ? 1 : 0;
    self.runsAtCancel = self.log->Count();
    // One worker: the marker runs only after anything handed out before it.
    self.pool->ScheduleTask([](void* marker) { static_cast<Event*>(marker)->Set(); }, &self.markerRan, 0, 0, nullptr);
}

class SchedulerCancelHandedOut : public SchedulerCancel, public testing::WithParamInterface<bool> {};

// The task has left the waiting tasks, but the dispatcher still waits for a worker for it; its
// previous run was on the very worker that cancels it. It has not begun, so it is not a task
// cancelling itself: the cancel succeeds and no run follows it.
TEST_P(SchedulerCancelHandedOut, TaskWaitingForTheCancellingWorkerNeverRunsAgain) {
    CancelOnTheWorker canceller;
    canceller.pool = pool_.get();
    canceller.log = &log_;
    canceller.wait = GetParam();
    LoggedTask target{&log_, 1};
    const ULONGLONG due = GetSystemFileTime();
    ASSERT_TRUE(pool_->ScheduleTask(LoggedProcedure, &target, due, 100, &canceller.target, owner_.Reference()));
    // Due just after the target's first run, well before its second.
    ASSERT_TRUE(pool_->ScheduleTask(CancelOnTheWorkerProcedure, &canceller, due + 1, 0, nullptr));
    ASSERT_TRUE(Signalled(canceller.started));
    ASSERT_GE(log_.Count(), 1u);
    // Handed out: running in the pool's books, with the only worker busy here.
    ASSERT_TRUE(WaitUntil([&] { return pool_->RunningCount() == 2; }));
    canceller.go.Set();
    ASSERT_TRUE(Signalled(canceller.markerRan));
    EXPECT_EQ(canceller.cancelled.load(), 1);
    EXPECT_EQ(log_.Count(), canceller.runsAtCancel.load()) << "the cancelled task ran again";
    EXPECT_TRUE(Signalled(owner_.Released()));
}

INSTANTIATE_TEST_SUITE_P(Cancels, SchedulerCancelHandedOut, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithWait" : "WithoutWait"); });

struct Chain {
    ComponentTaskPool* pool = nullptr;
    RunLog* log = nullptr;
    int remaining = 0;
};

// Schedules its successor into its own pool, and moves and cancels a task there too.
void ChainProcedure(void* argument) {
    auto& chain = *static_cast<Chain*>(argument);
    const ULONGLONG started = GetSystemFileTime();
    const int remaining = --chain.remaining;
    if (remaining > 0) {
        DWORD spare = 0;
        chain.pool->ScheduleTask(ChainProcedure, argument, InOneHour(), 0, &spare);
        chain.pool->ChangeTask(spare, InOneHour(), 0);
        chain.pool->CancelTask(spare, true);
        chain.pool->ScheduleTask(ChainProcedure, argument, 0, 0, nullptr);
    }
    chain.log->Append(remaining, started);  // last: the test may end once the log is full
}

TEST_F(SchedulerCancel, ProceduresMayScheduleMoveAndCancelTasksOfTheirOwnPool) {
    // One worker: had the pool kept its lock around the procedure, this would deadlock.
    Chain chain{pool_.get(), &log_, 5};
    log_.Expect(5);
    ASSERT_TRUE(pool_->ScheduleTask(ChainProcedure, &chain, 0, 0, nullptr));
    ASSERT_TRUE(Signalled(log_.Reached()));
    EXPECT_EQ(pool_->ScheduledTaskCount(), 0);
}

TEST_F(SchedulerCancel, StoppingWaitsForRunningTasksAndDropsWaitingOnesUnrun) {
    CountingOwner waitingOwner;
    LoggedTask waiting{&log_, 2};
    ASSERT_TRUE(pool_->ScheduleTask(LoggedProcedure, &waiting, InOneHour(), 0, nullptr, waitingOwner.Reference()));
    ScheduleBlockingPeriodicTask();
    auto stopping = std::async(std::launch::async, [&] { pool_.reset(); });
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(waitingOwner.References(), 1u);
    release_.Set();
    stopping.get();
    const auto runs = log_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].task, 1);
    EXPECT_EQ(owner_.References(), 0u);
    EXPECT_EQ(waitingOwner.References(), 0u);
}

struct OwnerProbe {
    CountingOwner* owner;
    std::atomic<ULONG> referencesDuringRun{0};
};

TEST_F(SchedulerCancel, OwnerIsKeptWhileTheTaskExistsAndReleasedWhenItIsDestroyed) {
    OwnerProbe probe{&owner_};
    ASSERT_TRUE(pool_->ScheduleTask(
        [](void* argument) {
            auto& self = *static_cast<OwnerProbe*>(argument);
            self.referencesDuringRun = self.owner->References();
        },
        &probe, InMilliseconds(20), 0, nullptr, owner_.Reference()));
    EXPECT_EQ(owner_.References(), 1u);
    ASSERT_TRUE(Signalled(owner_.Released()));
    EXPECT_EQ(probe.referencesDuringRun.load(), 2u);  // the task's and the worker's for the run
}

}  // namespace
