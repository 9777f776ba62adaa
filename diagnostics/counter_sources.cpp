/*
 * Reads a pool's counts through three separate calls, so on a busy pool they may not describe one
 * moment.
 */
#include "diagnostics/counter_sources.h"

#include "runtime/component_task_pool.h"

TaskPoolStatistics StatisticsOf(const ComponentTaskPool* pool) {
    TaskPoolStatistics statistics;
    if (pool == nullptr) return statistics;
    statistics.scheduled = pool->ScheduledTaskCount();
    statistics.running = pool->RunningCount();
    statistics.completed = pool->CompletedCount();
    return statistics;
}
