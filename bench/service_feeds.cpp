// What a second front end costs: the service core with one feed of 10 000 items (10 simulated
// PLCs, quorvel35-plcsim child processes, 1000 one-word items each, every word moved by a
// counter faster than the 100 ms scan), then a second feed of the same items at the same rate
// and deadband. The second feed shares the first one's DA group and items, so the PLCs are not
// polled a second time and no value is converted twice; what it adds is its own queue and
// delivery. Printed per phase: process CPU per second (the server, the core and the two thin
// consumers; the simulators are other processes), changes delivered per second per feed, PLC
// requests per second, and the ratio of the two phases' CPU. The warm-up before each phase is
// left out of its window. Then a reload of the same file: how long Reload took to return, to
// complete, and the longest pause of the first feed's values across it.
//
// Exit status: 0; 1 when something could not be set up or a feed lost changes it should have
// delivered (a thin consumer never falls behind, so a drop is a fault); 3 when the second feed
// costs more than 10 % more CPU than one.
//
// Usage: bench_service_feeds [--plcsim PATH] [--seconds N]
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_plant.h"
#include "bench/service_feed.h"
#include "service/service_core.h"

namespace {

using namespace bench_support;

constexpr int kDevices = 10;
constexpr int kItemsPerDevice = 1000;
constexpr DWORD kRateMs = 100;
constexpr int kModelKey = 4;  // read blocks of 100 words
constexpr int kAnimationTickMs = 20;

struct Phase {
    double cpuPerSecond = 0;
    double requestsPerSecond = 0;
    std::vector<double> changesPerSecond;
};

Phase Measure(SimulatorProcesses& simulators, const std::vector<std::shared_ptr<CountingConsumer>>& consumers,
              int seconds) {
    std::vector<std::uint64_t> before;
    for (const auto& consumer : consumers) before.push_back(consumer->Changes());
    const unsigned long long requestsBefore = simulators.Requests();
    const CpuWindow window = SleepAndMeasureCpu(seconds);
    const double elapsed = window.seconds;
    const unsigned long long requestsAfter = simulators.Requests();
    Phase phase;
    phase.cpuPerSecond = window.CpuPerSecond();
    phase.requestsPerSecond = static_cast<double>(requestsAfter - requestsBefore) / elapsed;
    for (std::size_t k = 0; k < consumers.size(); ++k)
        phase.changesPerSecond.push_back(static_cast<double>(consumers[k]->Changes() - before[k]) / elapsed);
    return phase;
}

}  // namespace

int main(int argc, char** argv) {
    const EndToEndOptions options = ParseEndToEndOptions(argc, argv);
    const int seconds = options.seconds;
    SimulatedPlant plant("service-bench");
    if (!plant.StartAnimated(options.plcsim, kDevices, kAnimationTickMs, kModelKey, kItemsPerDevice)) return 1;
    int status = 0;
    {
        service::ServiceCore core;
        if (!StartCore(core)) return 1;
        auto first = std::make_shared<CountingConsumer>();
        auto second = std::make_shared<CountingConsumer>();
        service::FeedId firstFeed = 0;
        service::FeedId secondFeed = 0;
        if (FAILED(core.OpenFeed({kRateMs, 0.0f}, first, firstFeed)) ||
            !AddPlantWords(core, firstFeed, kDevices, kItemsPerDevice)) {
            std::fprintf(stderr, "the first feed could not be made\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up: connections, first scans
        const Phase one = Measure(plant.Simulators(), {first}, seconds);
        if (FAILED(core.OpenFeed({kRateMs, 0.0f}, second, secondFeed)) ||
            !AddPlantWords(core, secondFeed, kDevices, kItemsPerDevice)) {
            std::fprintf(stderr, "the second feed could not be made\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const Phase two = Measure(plant.Simulators(), {first, second}, seconds);
        const auto firstStatistics = core.Statistics(firstFeed);
        const auto secondStatistics = core.Statistics(secondFeed);
        const auto groups = core.Status().groups;

        std::printf("one feed:  %.3f CPU s/s, %.0f changes/s, %.0f PLC requests/s\n", one.cpuPerSecond,
                    one.changesPerSecond[0], one.requestsPerSecond);
        std::printf("two feeds: %.3f CPU s/s, %.0f + %.0f changes/s, %.0f PLC requests/s, %zu DA group(s)\n",
                    two.cpuPerSecond, two.changesPerSecond[0], two.changesPerSecond[1], two.requestsPerSecond,
                    groups.size());
        const double ratio = two.cpuPerSecond / one.cpuPerSecond;
        std::printf("second feed costs %+.1f %% CPU (target at most +10 %%)\n", (ratio - 1.0) * 100.0);
        const std::uint64_t dropped =
            (firstStatistics ? firstStatistics->dropped : 0) + (secondStatistics ? secondStatistics->dropped : 0);
        std::printf("dropped by the queues: %llu\n", static_cast<unsigned long long>(dropped));
        if (dropped > 0 || one.changesPerSecond[0] <= 0 || two.changesPerSecond[1] <= 0) status = 1;
        else if (ratio > 1.10) status = 3;

        // A reload of the same file: how long the feed's values pause, swap included.
        first->TakeLongestGapMs();
        std::promise<service::ReloadOutcome> reloaded;
        const auto reloadStart = std::chrono::steady_clock::now();
        core.Reload([&reloaded](const service::ReloadOutcome& outcome) { reloaded.set_value(outcome); });
        const auto returned = std::chrono::steady_clock::now();
        const service::ReloadOutcome outcome = reloaded.get_future().get();
        const double reloadMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - reloadStart).count();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::printf("reload: Reload returned after %.2f ms, done after %.0f ms (%zu items re-attached), "
                    "values paused %.0f ms at most\n",
                    std::chrono::duration<double, std::milli>(returned - reloadStart).count(), reloadMs,
                    outcome.reattached, first->TakeLongestGapMs());
        if (outcome.result != S_OK) status = 1;
        core.CloseFeed(firstFeed);
        core.CloseFeed(secondFeed);
    }
    return status;
}
