// Scheduler figures, end to end:
//  1. timing: a 100 ms periodic task in one pool while another pool is flooded with short
//     tasks; reports the mean drift (start minus due time) and the 99th-percentile lateness.
//     Targets: mean drift <= 0.5 ms, p99 lateness <= 5 ms. Both pools run pinned to the same
//     few CPUs (--cpus, default 2), so that the flood competes with the timed pool for them
//     as on a small target; on a machine with free cores the load would compete for nothing.
//  2. throughput: a pool with 2 workers dispatching one-shot tasks; reports tasks per second.
//     Target: >= 50 000.
//
// Usage: bench_scheduler [--runs N] [--tasks N] [--cpus N] [--quick]
//   --runs   periodic runs to measure (default 1000, i.e. 100 s); --quick sets 50
//   --tasks  one-shot tasks for the throughput figure (default 200000; --quick sets 50000)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/component_task_pool.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"

namespace {

constexpr DWORD kPeriodMs = 100;
constexpr int kFloodChains = 4;
constexpr auto kFloodWork = std::chrono::microseconds(20);

std::unique_ptr<ComponentTaskPool> MakePool(LONG threads) {
    std::unique_ptr<ComponentTaskPool> pool;
    if (FAILED(ComponentTaskPool::Create(threads, pool))) {
        std::fprintf(stderr, "cannot create a task pool\n");
        std::exit(1);
    }
    return pool;
}

// ---- 1. timing under load ----

// A chain of short tasks that each schedule their successor at once: keeps a pool busy.
struct Flood {
    ComponentTaskPool* pool = nullptr;
    std::atomic<bool> running{true};
    std::atomic<unsigned long long> runs{0};
};

void FloodProcedure(void* argument) {
    auto& flood = *static_cast<Flood*>(argument);
    const auto until = std::chrono::steady_clock::now() + kFloodWork;
    while (std::chrono::steady_clock::now() < until) {
    }
    ++flood.runs;
    if (flood.running) flood.pool->ScheduleTask(FloodProcedure, argument, 0, 0, nullptr);
}

struct Periodic {
    std::vector<ULONGLONG> starts;
    std::size_t wanted = 0;
    Event done{true, false};
};

void PeriodicProcedure(void* argument) {
    auto& periodic = *static_cast<Periodic*>(argument);
    const ULONGLONG now = GetSystemFileTime();
    if (periodic.starts.size() < periodic.wanted) {
        periodic.starts.push_back(now);
        if (periodic.starts.size() == periodic.wanted) periodic.done.Set();
    }
}

// Pins the calling thread (and so the threads it starts from now on) to the first `count`
// CPUs it may run on; the mask before, to restore. False when that cannot be done.
bool PinToCpus(int count, cpu_set_t& previous, std::vector<int>& chosen) {
    CPU_ZERO(&previous);
    if (sched_getaffinity(0, sizeof(previous), &previous) != 0) return false;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(chosen.size()) < count; ++cpu) {
        if (!CPU_ISSET(cpu, &previous)) continue;
        CPU_SET(cpu, &pinned);
        chosen.push_back(cpu);
    }
    if (chosen.empty()) return false;
    return sched_setaffinity(0, sizeof(pinned), &pinned) == 0;
}

bool MeasureTiming(std::size_t runs, int cpus) {
    // The pools' threads are started after the pin and inherit it.
    cpu_set_t previous;
    std::vector<int> chosen;
    if (!PinToCpus(cpus, previous, chosen)) {
        std::fprintf(stderr, "cannot pin the timing run to %d CPUs\n", cpus);
        return false;
    }
    auto busy = MakePool(2);
    auto timed = MakePool(1);
    Flood flood;
    flood.pool = busy.get();
    for (int chain = 0; chain < kFloodChains; ++chain) busy->ScheduleTask(FloodProcedure, &flood, 0, 0, nullptr);

    Periodic periodic;
    periodic.wanted = runs;
    periodic.starts.reserve(runs);
    const ULONGLONG firstDue = GetSystemFileTime() + 50 * kFileTimeUnitsPerMillisecond;
    DWORD identifier = 0;
    timed->ScheduleTask(PeriodicProcedure, &periodic, firstDue, kPeriodMs, &identifier);
    WaitForSingleObject(periodic.done, INFINITE);
    timed->CancelTask(identifier, true);
    flood.running = false;
    const unsigned long long floodRuns = flood.runs.load();

    std::vector<double> lateness;  // ms
    lateness.reserve(runs);
    for (std::size_t index = 0; index < periodic.starts.size(); ++index) {
        const ULONGLONG due = firstDue + index * kPeriodMs * kFileTimeUnitsPerMillisecond;
        lateness.push_back(static_cast<double>(static_cast<LONGLONG>(periodic.starts[index] - due)) /
                           static_cast<double>(kFileTimeUnitsPerMillisecond));
    }
    const double mean = std::accumulate(lateness.begin(), lateness.end(), 0.0) / static_cast<double>(lateness.size());
    std::vector<double> sorted = lateness;
    std::sort(sorted.begin(), sorted.end());
    const auto percentile = [&](double fraction) {
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(index, sorted.size() - 1)];
    };
    busy.reset();
    timed.reset();
    sched_setaffinity(0, sizeof(previous), &previous);
    std::string cpuList;
    for (const int cpu : chosen) cpuList += (cpuList.empty() ? "" : ",") + std::to_string(cpu);
    std::printf("timing: %zu runs of a %u ms periodic task while another pool ran %llu flood tasks, every thread "
                "of both pools on CPU %s\n",
                runs, static_cast<unsigned>(kPeriodMs), floodRuns, cpuList.c_str());
    std::printf("  mean drift      %8.3f ms   (target <= 0.5 ms)  %s\n", mean, mean <= 0.5 ? "ok" : "MISSED");
    std::printf("  p50 lateness    %8.3f ms\n", percentile(0.50));
    std::printf("  p99 lateness    %8.3f ms   (target <= 5 ms)    %s\n", percentile(0.99),
                percentile(0.99) <= 5.0 ? "ok" : "MISSED");
    std::printf("  max lateness    %8.3f ms\n", sorted.back());
    std::printf("  min lateness    %8.3f ms\n", sorted.front());
    return true;
}

// ---- 2. throughput ----

struct Counter {
    std::atomic<std::size_t> done{0};
    std::size_t wanted = 0;
    Event finished{true, false};
    std::atomic<long long> firstStartNs{0};
};

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CountProcedure(void* argument) {
    auto& counter = *static_cast<Counter*>(argument);
    long long expected = 0;
    counter.firstStartNs.compare_exchange_strong(expected, NowNs());
    if (++counter.done == counter.wanted) counter.finished.Set();
}

// All tasks are entered first with one due time a little ahead; the figure is how fast the pool
// hands them out and runs them once they fall due (from the first start to the last end).
double DispatchRate(std::size_t tasks) {
    auto pool = MakePool(2);
    Counter counter;
    counter.wanted = tasks;
    const ULONGLONG due = GetSystemFileTime() + 2 * kFileTimeUnitsPerSecond;
    for (std::size_t index = 0; index < tasks; ++index) pool->ScheduleTask(CountProcedure, &counter, due, 0, nullptr);
    if (GetSystemFileTime() >= due) std::fprintf(stderr, "note: entering the tasks took longer than 2 s\n");
    WaitForSingleObject(counter.finished, INFINITE);
    const long long end = NowNs();
    return static_cast<double>(tasks) / (static_cast<double>(end - counter.firstStartNs.load()) / 1e9);
}

// Tasks are scheduled due now by one thread while the pool runs them.
double StreamRate(std::size_t tasks) {
    auto pool = MakePool(2);
    Counter counter;
    counter.wanted = tasks;
    const long long start = NowNs();
    for (std::size_t index = 0; index < tasks; ++index) pool->ScheduleTask(CountProcedure, &counter, 0, 0, nullptr);
    WaitForSingleObject(counter.finished, INFINITE);
    const long long end = NowNs();
    return static_cast<double>(tasks) / (static_cast<double>(end - start) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t runs = 1000;
    std::size_t tasks = 200000;
    int cpus = 2;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--quick") == 0) {
            runs = 50;
            tasks = 50000;
        } else if (std::strcmp(argv[index], "--runs") == 0 && index + 1 < argc) {
            runs = std::max<std::size_t>(1, std::strtoul(argv[++index], nullptr, 10));
        } else if (std::strcmp(argv[index], "--cpus") == 0 && index + 1 < argc) {
            cpus = std::max(1, std::atoi(argv[++index]));
        } else if (std::strcmp(argv[index], "--tasks") == 0 && index + 1 < argc) {
            tasks = std::max<std::size_t>(1, std::strtoul(argv[++index], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--tasks N] [--cpus N] [--quick]\n", argv[0]);
            return 2;
        }
    }
    const double dispatch = DispatchRate(tasks);
    const double stream = StreamRate(tasks);
    std::printf("throughput: %zu one-shot tasks on a pool with 2 workers\n", tasks);
    std::printf("  entered first, then due at once  %10.0f tasks/s   (target >= 50000)  %s\n", dispatch,
                dispatch >= 50000 ? "ok" : "MISSED");
    std::printf("  scheduled due now while running  %10.0f tasks/s\n", stream);
    std::fflush(stdout);
    return MeasureTiming(runs, cpus) ? 0 : 1;
}
