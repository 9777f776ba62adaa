// A task pool: worker threads that run SchedulerTasks when they fall due, and a dispatcher
// thread that watches the earliest due time and the system clock.
//
// - One task is handed out per dispatcher pass, in due-time order; tasks with equal due times
//   start in the order they were scheduled. At most ThreadCount() tasks of a pool run at once; a
//   task due while every worker is busy waits, and the dispatcher waits with it, so due-time
//   order holds.
// - A periodic task is due again one period after its previous due time. Missed periods are
//   caught up run after run, not skipped.
// - When the system clock is set back, or jumps forward, every waiting task falls due at once,
//   and periodic ones continue one period after the change.
// - Procedures run with no pool lock held; they may schedule, move and cancel tasks, their own
//   included. A task never runs on two threads at once.
// - Lock order: the pool lock before the task registry's lock. The pool lock is never held while
//   a procedure runs, while the dispatcher waits for a worker or posts to one, or while a task's
//   owner reference is dropped.
//
// Life cycle: Create starts the pool; destroying it stops it: it waits for the runs in progress
// to finish and destroys the tasks still waiting without running them. A pool must not be
// destroyed from one of its own procedures (the stop would wait for itself).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/scheduler_task.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "platform/win32/winerror.h"

class ComponentTaskPool {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // Allocates and starts a pool. A thread count below 1 gives one worker: a pool without
    // workers would accept tasks and never run them. S_OK; E_OUTOFMEMORY when the pool cannot be
    // allocated; TASKPOOL_E_CANNOTSTART when a thread cannot be started (what was made is
    // cleaned up).
    static HRESULT Create(LONG threadCount, std::unique_ptr<ComponentTaskPool>& out);

    ComponentTaskPool(Passkey, LONG threadCount);
    ~ComponentTaskPool();
    ComponentTaskPool(const ComponentTaskPool&) = delete;
    ComponentTaskPool& operator=(const ComponentTaskPool&) = delete;

    // Enters a task that runs procedure(argument) at dueTime (FILETIME units, UTC; 0 = now) and,
    // with periodMs > 0, every periodMs after that. The identifier is written (when `identifier`
    // is given) before the task can run. The task holds `owner` until it is destroyed. False when
    // the task could not be entered (no procedure, the pool is stopping, no memory or identifier).
    bool ScheduleTask(TaskProcedure procedure, void* argument, ULONGLONG dueTime, DWORD periodMs, DWORD* identifier,
                      ComPtr<IUnknown> owner = nullptr);

    // A waiting task is destroyed at once: true. A running task gets period 0, so it is destroyed
    // when this run finishes; without `wait` true at once; with `wait` true once the run has
    // finished and the task is gone, except when called from the task's own procedure (it would
    // wait for itself): false at once. A task handed out that has not reached a worker yet does
    // not run at all: true (with `wait`, once it is gone). False for an identifier that is not a
    // task of this pool.
    bool CancelTask(DWORD identifier, bool wait);

    // Sets the task's period and, if it is waiting, moves it to dueTime (0 = now): true. A
    // running task keeps the new period for its next due time, but its due time is not moved:
    // false. False for an unknown identifier.
    bool ChangeTask(DWORD identifier, ULONGLONG dueTime, DWORD periodMs);

    // Statistics for diagnostics: scheduled (waiting) tasks, running, completed, thread count.
    LONG ScheduledTaskCount() const;
    LONG RunningCount() const { return runningCount_.load(std::memory_order_relaxed); }
    ULONGLONG CompletedCount() const;
    LONG ThreadCount() const { return threadCount_; }

    // Whether the calling thread is one of this pool's workers, that is whether the caller runs
    // inside one of its procedures. Whoever destroys a pool asks first: from a worker, the stop
    // would wait for the very run it is part of.
    bool IsWorkerThread() const;

private:
    struct Worker;
    struct MailboxItem;
    // Due time -> identifier. std::multimap keeps equal keys in insertion order.
    using WaitingTasks = std::multimap<ULONGLONG, DWORD>;

    // A caller of CancelTask(wait), on its own stack, linked into the task's slot.
    struct RunEndWaiter {
        Event runEnded{true, false};
        RunEndWaiter* next = nullptr;
    };

    // A task of this pool and the pool's bookkeeping for it. A waiting task has its entry among
    // the waiting tasks; a running one keeps that entry's node parked, so that entering it again
    // after the run allocates nothing and cannot fail.
    struct TaskSlot {
        std::unique_ptr<SchedulerTask> task;
        std::optional<WaitingTasks::iterator> waitingEntry;
        WaitingTasks::node_type parkedEntry;
        // Set once the current run has finished (and the task is gone if that was its last).
        RunEndWaiter* runEndWaiters = nullptr;
        // Cancelled while handed out but not yet on a worker: the dispatcher drops it unrun.
        bool withdrawn = false;
    };

    enum class ClockWatchResult { TimerFired, TimedOut, Failed, ClockChanged };
    struct ClockReading {
        ULONGLONG systemTime;
        DWORD tick;
    };

    HRESULT Start();
    void Stop();
    DWORD DispatcherLoop();
    DWORD WorkerLoop(Worker& worker);
    ClockWatchResult WaitWithClockWatch(DWORD milliseconds);
    void MakeEveryTaskDueNow();
    void Dispatch();
    void HandOut(DWORD identifier);
    void RunFinished(Worker& worker, SchedulerTask& task);
    void EnterWaitingLocked(TaskSlot& slot, WaitingTasks::node_type entry);
    void ArmTimerLocked(ULONGLONG dueTime);
    static void PostItem(Worker& worker, MailboxItem&& item);
    static void SignalRunEnd(RunEndWaiter* waiters);

    const LONG threadCount_;

    // Guards the tasks, the waiting and running sets, the worker lists and the completed count.
    mutable CriticalSection poolLock_;
    std::unordered_map<DWORD, TaskSlot> tasks_;
    WaitingTasks waitingTasks_;
    std::unordered_set<DWORD> runningTasks_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idleWorkers_;
    std::vector<Worker*> busyWorkers_;
    ULONGLONG completedCount_ = 0;

    // Armed for the earliest due time among the waiting tasks.
    WaitableTimer wakeUpTimer_{false};
    // Counts the idle workers (count and maximum = thread count).
    Semaphore idleWorkerSemaphore_;
    // Set by CancelTask when it withdraws a task that the dispatcher waits for a worker for.
    Event taskWithdrawn_{false, false};
    Event dispatcherFinished_{true, false};
    std::unique_ptr<Thread> dispatcher_;
    std::atomic<bool> running_{false};
    std::atomic<LONG> runningCount_{0};

    // The system time at the dispatcher's last check; used by the dispatcher thread only.
    std::optional<ClockReading> clockWatch_;
};
