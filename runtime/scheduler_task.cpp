/*
 * Gives tasks their process-wide identifiers and counts them. Construction only counts a task;
 * EnterRegistry is a separate step that can fail, and the destructor undoes it, so the registry
 * keeps no pointer to a destroyed task. The registry's lock guards the map and the last
 * identifier, while the two counters are atomics outside it.
 */
#include "runtime/scheduler_task.h"

#include <atomic>
#include <new>
#include <unordered_map>

#include "platform/win32/sync.h"

namespace {

struct TaskRegistry {
    CriticalSection lock;
    std::unordered_map<DWORD, SchedulerTask*> tasks;
    DWORD lastIdentifier = 0;  // increased before each use
};

TaskRegistry& Registry() {
    static TaskRegistry registry;
    return registry;
}

std::atomic<LONG> g_liveTasks{0};
std::atomic<ULONGLONG> g_tasksMade{0};

}  // namespace

SchedulerTask::SchedulerTask(TaskProcedure procedure, void* argument, ULONGLONG dueTime, DWORD periodMs,
                             ComPtr<IUnknown> owner)
    : dueTime_(dueTime), periodMs_(periodMs), procedure_(procedure), argument_(argument), owner_(std::move(owner)) {
    g_liveTasks.fetch_add(1, std::memory_order_relaxed);
    g_tasksMade.fetch_add(1, std::memory_order_relaxed);
}

SchedulerTask::~SchedulerTask() {
    LeaveRegistry();
    g_liveTasks.fetch_sub(1, std::memory_order_relaxed);
}

bool SchedulerTask::EnterRegistry() {
    TaskRegistry& registry = Registry();
    CriticalSectionLock lock(registry.lock);
    // A second call keeps the identifier the task already has.
    if (registered_) return true;
    // Every identifier but 0 in use: nothing to hand out (the search below would never end).
    if (registry.tasks.size() >= 0xFFFFFFFEu) return false;
    DWORD candidate = registry.lastIdentifier;
    // The identifier is unsigned: after 0xFFFFFFFF it wraps to 0, which is skipped because it
    // means "not entered", and 1 is tried next.
    do ++candidate;
    while (candidate == 0 || registry.tasks.contains(candidate));
    try {
        registry.tasks.emplace(candidate, this);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Moved on only after the insertion, so a failed one uses up no identifier.
    registry.lastIdentifier = candidate;
    identifier_ = candidate;
    registered_ = true;
    return true;
}

void SchedulerTask::LeaveRegistry() {
    if (!registered_) return;
    TaskRegistry& registry = Registry();
    CriticalSectionLock lock(registry.lock);
    registry.tasks.erase(identifier_);
    registered_ = false;
}

LONG SchedulerTask::LiveCount() { return g_liveTasks.load(std::memory_order_relaxed); }

ULONGLONG SchedulerTask::TotalCount() { return g_tasksMade.load(std::memory_order_relaxed); }
