// A unit of timed or background work: a procedure with one argument, a due time and an optional
// period, run by a ComponentTaskPool (runtime/component_task_pool.h).
//
// Every task has an identifier that is unique among the tasks of all pools of the process; the
// process-wide task registry hands them out and has a lock of its own. Lock order: a pool's lock
// before the registry's.
#pragma once

#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

// Product code is written against a plain function and a void* argument; keep it that way.
using TaskProcedure = void (*)(void* argument);

class SchedulerTask {
public:
    // Counts the task as live and as made. dueTime is in FILETIME units (UTC), periodMs 0 means
    // the task runs once. The task keeps `owner` alive for as long as the task exists.
    SchedulerTask(TaskProcedure procedure, void* argument, ULONGLONG dueTime, DWORD periodMs, ComPtr<IUnknown> owner);
    // Leaves the registry if still in it, drops the owner reference, live count - 1.
    ~SchedulerTask();
    SchedulerTask(const SchedulerTask&) = delete;
    SchedulerTask& operator=(const SchedulerTask&) = delete;

    // Takes a fresh identifier from the registry and enters the task under it. False when no
    // identifier is free (or memory ran out); the task then has none.
    bool EnterRegistry();
    // Takes the task out of the registry; its identifier stays readable and may be reused.
    void LeaveRegistry();

    // 0 until the task is entered in the registry.
    DWORD Identifier() const { return identifier_; }
    ULONGLONG DueTime() const { return dueTime_; }
    void SetDueTime(ULONGLONG dueTime) { dueTime_ = dueTime; }
    DWORD Period() const { return periodMs_; }
    void SetPeriod(DWORD periodMs) { periodMs_ = periodMs; }
    TaskProcedure Procedure() const { return procedure_; }
    void* Argument() const { return argument_; }
    const ComPtr<IUnknown>& Owner() const { return owner_; }
    // Thread id of the worker the task was last handed to; 0 before its first run and while the
    // dispatcher waits for a worker for it.
    DWORD Worker() const { return workerThreadId_; }
    void SetWorker(DWORD workerThreadId) { workerThreadId_ = workerThreadId; }

    // Diagnostics: tasks that exist now ("SchedulerTask") and tasks ever made
    // ("SchedulerTask(Total)").
    static LONG LiveCount();
    static ULONGLONG TotalCount();

private:
    DWORD identifier_ = 0;
    bool registered_ = false;
    ULONGLONG dueTime_;
    DWORD periodMs_;
    TaskProcedure procedure_;
    void* argument_;
    ComPtr<IUnknown> owner_;
    DWORD workerThreadId_ = 0;
};
