#include "runtime/component_task_pool.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include "platform/com/apartment.h"
#include "platform/win32/time.h"

namespace {

// The dispatcher waits for its timer in slices of this length and reads the clock after each.
constexpr DWORD kClockWatchSliceMs = 100;
// A clock that reads further ahead than the real time that passed by more than this, within
// one slice, was set forward.
constexpr ULONGLONG kSliceJumpToleranceUnits = 100 * kFileTimeUnitsPerMillisecond;
// The same between two checks of the dispatcher (it may have been busy handing out a task).
constexpr ULONGLONG kEntryJumpToleranceUnits = 5 * kFileTimeUnitsPerSecond;

}  // namespace

// One item at a time passes from the dispatcher (or the stop) to a worker: a run, or the order
// to quit.
struct ComponentTaskPool::MailboxItem {
    bool quit = false;
    TaskProcedure procedure = nullptr;
    void* argument = nullptr;
    SchedulerTask* task = nullptr;
    ComPtr<IUnknown> owner;  // the worker's extra reference for the length of the run
};

struct ComponentTaskPool::Worker {
    std::unique_ptr<Thread> thread;
    MailboxItem mailbox;  // written only after taking mailboxFree, read only after taking itemPosted
    Semaphore mailboxFree{1, 1};
    Semaphore itemPosted{0, 1};
    Event goAhead{true, false};  // lets the worker's thread end once the stop is done with it
};

HRESULT ComponentTaskPool::Create(LONG threadCount, std::unique_ptr<ComponentTaskPool>& out) {
    out.reset();
    std::unique_ptr<ComponentTaskPool> pool;
    try {
        pool = std::make_unique<ComponentTaskPool>(Passkey{}, std::max<LONG>(threadCount, 1));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const HRESULT started = pool->Start();
    if (FAILED(started)) return started;  // the destructor stops and frees what was made
    out = std::move(pool);
    return S_OK;
}

ComponentTaskPool::ComponentTaskPool(Passkey, LONG threadCount)
    : threadCount_(threadCount), idleWorkerSemaphore_(threadCount, threadCount) {}

ComponentTaskPool::~ComponentTaskPool() { Stop(); }

HRESULT ComponentTaskPool::Start() {
    try {
        // The lists can never hold more than every worker: reserved here, adding to them later
        // cannot fail.
        workers_.reserve(static_cast<std::size_t>(threadCount_));
        idleWorkers_.reserve(static_cast<std::size_t>(threadCount_));
        busyWorkers_.reserve(static_cast<std::size_t>(threadCount_));
    } catch (const std::bad_alloc&) {
        return TASKPOOL_E_CANNOTSTART;
    }
    for (LONG index = 0; index < threadCount_; ++index) {
        Worker* worker;
        try {
            worker = workers_.emplace_back(std::make_unique<Worker>()).get();
        } catch (const std::bad_alloc&) {
            return TASKPOOL_E_CANNOTSTART;
        }
        if (FAILED(Thread::Start([this, worker] { return WorkerLoop(*worker); }, worker->thread))) {
            workers_.pop_back();
            return TASKPOOL_E_CANNOTSTART;
        }
        worker->thread->SetPriority(ThreadPriority::Normal);
        CriticalSectionLock lock(poolLock_);
        idleWorkers_.push_back(worker);
    }
    CriticalSectionLock lock(poolLock_);
    running_ = true;
    if (FAILED(Thread::Start([this] { return DispatcherLoop(); }, dispatcher_))) {
        running_ = false;
        return TASKPOOL_E_CANNOTSTART;
    }
    dispatcher_->SetPriority(ThreadPriority::Highest);
    return S_OK;
}

void ComponentTaskPool::Stop() {
    {
        CriticalSectionLock lock(poolLock_);
        running_ = false;
        wakeUpTimer_.Set(0);  // the dispatcher wakes at once and sees the flag
    }
    if (dispatcher_) {
        WaitForSingleObject(dispatcherFinished_, INFINITE);
        WaitForSingleObject(*dispatcher_, INFINITE);
        dispatcher_.reset();
    }
    // No task is handed out any more. End the workers one by one, idle ones first; a busy one
    // takes its quit item only after the run it is doing.
    for (;;) {
        Worker* worker = nullptr;
        {
            CriticalSectionLock lock(poolLock_);
            if (!idleWorkers_.empty()) {
                worker = idleWorkers_.front();
                idleWorkers_.erase(idleWorkers_.begin());
            } else if (!busyWorkers_.empty()) {
                worker = busyWorkers_.front();
                busyWorkers_.erase(busyWorkers_.begin());
            }
        }
        if (worker == nullptr) break;
        MailboxItem quit;
        quit.quit = true;
        PostItem(*worker, std::move(quit));
        WaitForSingleObject(worker->mailboxFree, INFINITE);  // it has taken the quit item
        worker->goAhead.Set();
        WaitForSingleObject(*worker->thread, INFINITE);
    }
    workers_.clear();
    // Whatever is left never runs. The tasks are destroyed after the lock is released: dropping
    // an owner reference may run the owner's destructor, and that may call back into a pool.
    std::unordered_map<DWORD, TaskSlot> remaining;
    {
        CriticalSectionLock lock(poolLock_);
        for (auto& [identifier, slot] : tasks_) slot.task->LeaveRegistry();
        remaining.swap(tasks_);
        waitingTasks_.clear();
        runningTasks_.clear();
    }
}

// ---- the dispatcher ----

DWORD ComponentTaskPool::DispatcherLoop() {
    for (;;) {
        if (WaitWithClockWatch(INFINITE) == ClockWatchResult::ClockChanged) MakeEveryTaskDueNow();
        if (!running_) break;
        Dispatch();
    }
    dispatcherFinished_.Set();
    return 0;
}

// A jump of the clock is told from the passing of time by comparing the clock with the
// monotonic tick count: only the difference between the two counts. Measuring the clock alone
// would take a dispatcher that was descheduled, or busy waiting for a worker, for a clock that
// was set forward, and make every waiting task due at once for nothing.
ComponentTaskPool::ClockWatchResult ComponentTaskPool::WaitWithClockWatch(DWORD milliseconds) {
    const auto read = [] { return ClockReading{GetSystemFileTime(), GetTickCount()}; };
    // True when `now` reads further ahead of `before` than the real time between them allows.
    const auto jumpedForward = [](const ClockReading& before, const ClockReading& now, ULONGLONG minimumRealUnits,
                                  ULONGLONG toleranceUnits) {
        const ULONGLONG realUnits = std::max<ULONGLONG>(
            static_cast<ULONGLONG>(static_cast<DWORD>(now.tick - before.tick)) * kFileTimeUnitsPerMillisecond,
            minimumRealUnits);
        return now.systemTime - before.systemTime > realUnits + toleranceUnits;
    };

    ClockReading before = read();
    if (clockWatch_) {
        const ClockReading last = *clockWatch_;
        if (before.systemTime < last.systemTime || jumpedForward(last, before, 0, kEntryJumpToleranceUnits)) {
            clockWatch_ = before;
            return ClockWatchResult::ClockChanged;
        }
    }
    DWORD left = milliseconds;
    while (left == INFINITE || left > kClockWatchSliceMs) {
        const DWORD waited = WaitForSingleObject(wakeUpTimer_, kClockWatchSliceMs);
        const ClockReading now = read();
        clockWatch_ = now;
        // The clock is judged before the timer is honoured. A clock set forward past a due time
        // fires the timer in this very slice, and this reading is the last before the jump is
        // forgotten: taken for a plain firing, every period the jump passed over would be caught
        // up back to back.
        if (now.systemTime < before.systemTime) return ClockWatchResult::ClockChanged;
        if (jumpedForward(before, now, kClockWatchSliceMs * kFileTimeUnitsPerMillisecond, kSliceJumpToleranceUnits))
            return ClockWatchResult::ClockChanged;
        if (waited == WAIT_OBJECT_0) return ClockWatchResult::TimerFired;
        if (waited == WAIT_FAILED) return ClockWatchResult::Failed;
        if (left != INFINITE) left -= kClockWatchSliceMs;
        before = now;
    }
    const DWORD waited = WaitForSingleObject(wakeUpTimer_, left);
    clockWatch_ = read();
    if (waited == WAIT_OBJECT_0) return ClockWatchResult::TimerFired;
    return waited == WAIT_TIMEOUT ? ClockWatchResult::TimedOut : ClockWatchResult::Failed;
}

void ComponentTaskPool::MakeEveryTaskDueNow() {
    CriticalSectionLock lock(poolLock_);
    const ULONGLONG now = GetSystemFileTime();
    // Re-entered in their previous order under due time 0: all are due at once. Nodes move over
    // unchanged, so nothing is allocated and every slot's entry stays valid.
    WaitingTasks reentered;
    while (!waitingTasks_.empty()) {
        auto node = waitingTasks_.extract(waitingTasks_.begin());
        node.key() = 0;
        const auto entry = reentered.insert(reentered.end(), std::move(node));
        TaskSlot& slot = tasks_.at(entry->second);
        slot.waitingEntry = entry;
        slot.task->SetDueTime(now);
    }
    waitingTasks_.swap(reentered);
    // A running periodic task next falls due one period after the change.
    for (const DWORD identifier : runningTasks_) tasks_.at(identifier).task->SetDueTime(now);
}

void ComponentTaskPool::Dispatch() {
    DWORD identifier = 0;
    {
        CriticalSectionLock lock(poolLock_);
        if (!waitingTasks_.empty() && waitingTasks_.begin()->first <= GetSystemFileTime()) {
            const auto first = waitingTasks_.begin();
            identifier = first->second;
            TaskSlot& slot = tasks_.at(identifier);
            slot.parkedEntry = waitingTasks_.extract(first);
            slot.waitingEntry.reset();
            runningTasks_.insert(identifier);
            // On no worker until one is taken for it; the worker of its previous run may be
            // busy with something else entirely, and even be the one the dispatcher waits for.
            slot.task->SetWorker(0);
        }
    }
    if (identifier != 0) {
        // From here until its run finishes the task is running: CancelTask only sets its period
        // (and withdraws it while it waits for a worker) and ChangeTask cannot move it, so it
        // cannot be destroyed under the dispatcher.
        runningCount_.fetch_add(1, std::memory_order_relaxed);
        HandOut(identifier);
    }
    CriticalSectionLock lock(poolLock_);
    if (!waitingTasks_.empty()) ArmTimerLocked(waitingTasks_.begin()->first);
}

void ComponentTaskPool::HandOut(DWORD identifier) {
    WaitableObject* const wakers[] = {&idleWorkerSemaphore_, &taskWithdrawn_};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(wakers, false, INFINITE);
        assert(woke == WAIT_OBJECT_0 || woke == WAIT_OBJECT_0 + 1);
        const bool gotWorker = woke == WAIT_OBJECT_0;
        Worker* worker = nullptr;
        MailboxItem item;
        std::unique_ptr<SchedulerTask> withdrawn;
        RunEndWaiter* runEndWaiters = nullptr;
        {
            CriticalSectionLock lock(poolLock_);
            const auto found = tasks_.find(identifier);
            assert(found != tasks_.end());
            TaskSlot& slot = found->second;
            if (slot.withdrawn) {
                // Cancelled before it began: it ends without a run.
                runningTasks_.erase(identifier);
                runEndWaiters = std::exchange(slot.runEndWaiters, nullptr);
                slot.task->LeaveRegistry();
                withdrawn = std::move(slot.task);
                tasks_.erase(found);
            } else if (gotWorker) {
                // The semaphore is released only after a worker entered the idle list.
                assert(!idleWorkers_.empty());
                worker = idleWorkers_.front();
                idleWorkers_.erase(idleWorkers_.begin());
                busyWorkers_.push_back(worker);
                slot.task->SetWorker(worker->thread->Id());
                item.procedure = slot.task->Procedure();
                item.argument = slot.task->Argument();
                item.task = slot.task.get();
                item.owner = slot.task->Owner();
            } else {
                continue;  // the signal was for a task handed out earlier, not withdrawn in time
            }
        }
        if (worker != nullptr) {
            PostItem(*worker, std::move(item));
            return;
        }
        if (gotWorker) idleWorkerSemaphore_.Release();  // the worker taken is not needed
        runningCount_.fetch_sub(1, std::memory_order_relaxed);
        // Outside the lock: dropping the owner reference may run the owner's destructor.
        withdrawn.reset();
        SignalRunEnd(runEndWaiters);
        return;
    }
}

void ComponentTaskPool::PostItem(Worker& worker, MailboxItem&& item) {
    WaitForSingleObject(worker.mailboxFree, INFINITE);
    worker.mailbox = std::move(item);
    worker.itemPosted.Release();
}

// ---- the workers ----

DWORD ComponentTaskPool::WorkerLoop(Worker& worker) {
    // Procedures use COM objects: the worker belongs to the multithreaded apartment for its life.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        WaitForSingleObject(worker.itemPosted, INFINITE);
        MailboxItem item = std::move(worker.mailbox);
        worker.mailbox = MailboxItem{};
        worker.mailboxFree.Release();
        if (item.quit) break;
        try {
            item.procedure(item.argument);
        } catch (...) {
            // A procedure must not throw. If one does, the worker survives it, so that the pool
            // keeps its thread count and the task its schedule.
        }
        item.owner.Reset();
        RunFinished(worker, *item.task);
    }
    WaitForSingleObject(worker.goAhead, INFINITE);
    if (SUCCEEDED(apartment)) CoUninitialize();
    return 0;
}

void ComponentTaskPool::RunFinished(Worker& worker, SchedulerTask& task) {
    {
        CriticalSectionLock lock(poolLock_);
        // A stopping pool may have taken the worker off the lists already; it stays off them.
        const auto busy = std::find(busyWorkers_.begin(), busyWorkers_.end(), &worker);
        if (busy != busyWorkers_.end()) {
            busyWorkers_.erase(busy);
            idleWorkers_.push_back(&worker);
        }
    }
    idleWorkerSemaphore_.Release();

    std::unique_ptr<SchedulerTask> finished;
    RunEndWaiter* runEndWaiters;
    {
        CriticalSectionLock lock(poolLock_);
        ++completedCount_;
        runningCount_.fetch_sub(1, std::memory_order_relaxed);
        const DWORD identifier = task.Identifier();
        runningTasks_.erase(identifier);
        const auto found = tasks_.find(identifier);
        assert(found != tasks_.end());
        TaskSlot& slot = found->second;
        runEndWaiters = std::exchange(slot.runEndWaiters, nullptr);
        if (task.Period() == 0) {
            task.LeaveRegistry();
            finished = std::move(slot.task);
            tasks_.erase(found);
        } else {
            // The next due time is the previous one plus the period, not "now" plus the period:
            // missed periods are caught up run after run, not skipped. A clock change is the
            // one exception: it has set the due time to the moment of the change, so periods
            // count from there and none that the clock passed over is run.
            task.SetDueTime(task.DueTime() + static_cast<ULONGLONG>(task.Period()) * kFileTimeUnitsPerMillisecond);
            EnterWaitingLocked(slot, std::move(slot.parkedEntry));
        }
    }
    // Outside the lock: dropping the owner reference may run the owner's destructor.
    finished.reset();
    SignalRunEnd(runEndWaiters);
}

// Last, after the task is gone if that was its end, so that a caller of CancelTask(wait) finds it
// gone when it returns.
void ComponentTaskPool::SignalRunEnd(RunEndWaiter* waiters) {
    while (waiters != nullptr) {
        // Read `next` first: the waiter's frame may be gone as soon as its event is set.
        RunEndWaiter* waiter = std::exchange(waiters, waiters->next);
        waiter->runEnded.Set();
    }
}

// ---- entering, cancelling and moving tasks ----

void ComponentTaskPool::EnterWaitingLocked(TaskSlot& slot, WaitingTasks::node_type entry) {
    assert(poolLock_.IsHeldByCurrentThread());
    entry.key() = slot.task->DueTime();
    // After any entries with the same due time: equal due times keep the order of entering.
    const auto position = waitingTasks_.insert(std::move(entry));
    slot.waitingEntry = position;
    if (position == waitingTasks_.begin()) ArmTimerLocked(position->first);
}

void ComponentTaskPool::ArmTimerLocked(ULONGLONG dueTime) {
    assert(poolLock_.IsHeldByCurrentThread());
    // While the pool stops, the timer stays due at once, or a re-arm for a later task would
    // leave the dispatcher asleep and the stop waiting for it.
    wakeUpTimer_.Set(running_ ? dueTime : 0);
}

bool ComponentTaskPool::ScheduleTask(TaskProcedure procedure, void* argument, ULONGLONG dueTime, DWORD periodMs,
                                     DWORD* identifier, ComPtr<IUnknown> owner) {
    if (procedure == nullptr || !running_) return false;
    if (dueTime == 0) dueTime = GetSystemFileTime();
    std::unique_ptr<SchedulerTask> task;
    WaitingTasks::node_type entry;
    try {
        task = std::make_unique<SchedulerTask>(procedure, argument, dueTime, periodMs, std::move(owner));
        WaitingTasks nodeMaker;
        entry = nodeMaker.extract(nodeMaker.emplace(dueTime, 0));
    } catch (const std::bad_alloc&) {
        return false;
    }
    CriticalSectionLock lock(poolLock_);  // released before `task` is destroyed on a failure
    if (!task->EnterRegistry()) return false;
    const DWORD newIdentifier = task->Identifier();
    entry.mapped() = newIdentifier;
    try {
        TaskSlot& slot = tasks_[newIdentifier];
        slot.task = std::move(task);
        EnterWaitingLocked(slot, std::move(entry));
    } catch (const std::bad_alloc&) {
        // Only the slot itself can have failed to be made: nothing was entered.
        task->LeaveRegistry();
        return false;
    }
    // Written under the lock, so before the dispatcher can hand the task out.
    if (identifier != nullptr) *identifier = newIdentifier;
    return true;
}

bool ComponentTaskPool::CancelTask(DWORD identifier, bool wait) {
    std::unique_ptr<SchedulerTask> cancelled;
    RunEndWaiter waiter;
    {
        CriticalSectionLock lock(poolLock_);
        const auto found = tasks_.find(identifier);
        if (found == tasks_.end()) return false;
        TaskSlot& slot = found->second;
        if (slot.waitingEntry) {
            const bool wasEarliest = *slot.waitingEntry == waitingTasks_.begin();
            waitingTasks_.erase(*slot.waitingEntry);
            slot.task->LeaveRegistry();
            cancelled = std::move(slot.task);
            tasks_.erase(found);
            if (wasEarliest) {
                wakeUpTimer_.Cancel();
                if (!waitingTasks_.empty()) ArmTimerLocked(waitingTasks_.begin()->first);
            }
        } else {
            slot.task->SetPeriod(0);  // destroyed when this run finishes
            const DWORD worker = slot.task->Worker();
            if (worker == 0) {
                // Handed out, but still waiting for a worker: its run has not begun and need not.
                // The dispatcher drops it instead, so no run follows the cancel, and a caller
                // that holds the worker the dispatcher waits for does not wait for itself.
                slot.withdrawn = true;
                taskWithdrawn_.Set();
            }
            if (!wait) return true;
            if (worker == GetCurrentThreadId()) return false;  // a task cancelling itself would wait for itself
            waiter.next = slot.runEndWaiters;
            slot.runEndWaiters = &waiter;
        }
    }
    if (cancelled) return true;  // destroyed on the way out, outside the lock
    WaitForSingleObject(waiter.runEnded, INFINITE);
    return true;
}

bool ComponentTaskPool::ChangeTask(DWORD identifier, ULONGLONG dueTime, DWORD periodMs) {
    CriticalSectionLock lock(poolLock_);
    const auto found = tasks_.find(identifier);
    if (found == tasks_.end()) return false;
    TaskSlot& slot = found->second;
    slot.task->SetPeriod(periodMs);
    if (!slot.waitingEntry) return false;
    auto entry = waitingTasks_.extract(*std::exchange(slot.waitingEntry, std::nullopt));
    slot.task->SetDueTime(dueTime == 0 ? GetSystemFileTime() : dueTime);
    EnterWaitingLocked(slot, std::move(entry));
    return true;
}

bool ComponentTaskPool::IsWorkerThread() const {
    const DWORD self = GetCurrentThreadId();
    CriticalSectionLock lock(poolLock_);
    for (const auto& worker : workers_)
        if (worker->thread && worker->thread->Id() == self) return true;
    return false;
}

LONG ComponentTaskPool::ScheduledTaskCount() const {
    CriticalSectionLock lock(poolLock_);
    return static_cast<LONG>(waitingTasks_.size());
}

ULONGLONG ComponentTaskPool::CompletedCount() const {
    CriticalSectionLock lock(poolLock_);
    return completedCount_;
}
