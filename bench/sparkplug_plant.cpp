// The Sparkplug front end on the service core, end to end: 10 simulated PLCs (quorvel35-plcsim
// child processes) of 1000 one-word items each, every word moved faster than the 100 ms scan,
// the core with a counting feed (the in-process DA client's deliveries) and the edge node
// publishing to a real mosquitto, where a subscriber in a child process of its own decodes every
// DDATA (protobuf) and counts its metrics. Two phases in the same run: the core and the DA
// client alone, then with the edge node as well. Printed: DA deliveries/s, metrics/s decoded by
// the subscriber, their ratio (target >= 0.95), and the process CPU the edge node adds per
// published metric (target <= 2 us; the subscriber's CPU is its own process's, not counted).
//
// Exit status: 0; 1 when something could not be set up or the subscriber decoded nothing; 3
// when a target is missed.
//
// Usage: bench_sparkplug_plant [--plcsim PATH] [--seconds N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/simulator_process.h"
#include "service/service_core.h"
#include "sparkplug/service_edge_source.h"
#include "sparkplug/payload.h"
#include "tests/sparkplug/broker.h"

#ifndef QUORVEL35_PLCSIM
#define QUORVEL35_PLCSIM "quorvel35-plcsim"
#endif

namespace {

using namespace bench_support;

constexpr int kDevices = 10;
constexpr int kItemsPerDevice = 1000;
constexpr DWORD kRateMs = 100;
constexpr int kModelKey = 4;
constexpr int kAnimationTickMs = 20;

class CountingConsumer final : public service::IFeedConsumer {
public:
    void OnChanges(std::span<const service::FeedChange> changes) override {
        changes_.fetch_add(changes.size(), std::memory_order_relaxed);
    }
    std::uint64_t Changes() const { return changes_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> changes_{0};
};

// The subscriber: its own process, so that its decoding is not the edge node's CPU. Writes
// its running count of decoded DDATA metrics to `out` after every loop turn.
[[noreturn]] void RunSubscriber(int port, int out) {
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("bench-subscriber", true, nullptr);
    static std::uint64_t metrics = 0;
    mosquitto_message_callback_set(mosq, [](mosquitto*, void*, const mosquitto_message* message) {
        quorvel35::sparkplug::wire::Payload payload;
        if (payload.ParseFromArray(message->payload, message->payloadlen)) metrics += payload.metrics_size();
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) _exit(1);
    mosquitto_subscribe(mosq, nullptr, "spBv1.0/+/DDATA/#", 0);
    for (;;) {
        if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            mosquitto_reconnect(mosq);
        }
        if (write(out, &metrics, sizeof metrics) != sizeof metrics) _exit(0);
    }
}

struct Phase {
    double cpuPerSecond = 0;
    double deliveriesPerSecond = 0;
    double decodedPerSecond = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string program = QUORVEL35_PLCSIM;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--plcsim") == 0) program = argv[i + 1];
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("quorvel35-sparkplug-plant-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    setenv("QUORVEL35_REGISTRY", (scratch / "registry.reg").c_str(), 1);
    setenv("KESTRACE_DIR", scratch.c_str(), 1);

    sparkplug::test::Broker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return 1;
    const pid_t subscriber = fork();
    if (subscriber == 0) {
        close(pipeEnds[0]);
        RunSubscriber(broker.Port(), pipeEnds[1]);
    }
    close(pipeEnds[1]);
    std::atomic<std::uint64_t> decoded{0};
    std::thread reader([&] {
        std::uint64_t value = 0;
        while (read(pipeEnds[0], &value, sizeof value) == sizeof value) decoded.store(value);
    });

    std::vector<Simulator> simulators(kDevices);
    for (Simulator& simulator : simulators) {
        if (!StartSimulator(program, kAnimationTickMs, simulator)) {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
            return 1;
        }
    }
    int status = 0;
    {
        const std::filesystem::path file = scratch / "plant.txt";
        std::ofstream(file, std::ios::binary) << PlantText(simulators, kModelKey, kItemsPerDevice);
        std::ofstream(scratch / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n"
               "\"FileName\"=\""
            << file.string() << "\"\r\n";
        for (Simulator& simulator : simulators) {
            for (int i = 0; i < kItemsPerDevice; ++i)
                SendCommand(simulator, "animate counter 2 " + std::to_string(i) + " 1");
            for (int i = 0; i < kItemsPerDevice; ++i) TakeReply(simulator);
        }

        service::ServiceCore core;
        if (FAILED(core.Start())) {
            std::fprintf(stderr, "the service core did not start\n");
            return 1;
        }
        auto da = std::make_shared<CountingConsumer>();
        service::FeedId feed = 0;
        std::vector<service::FeedItem> items;
        for (int d = 0; d < kDevices; ++d)
            for (int i = 0; i < kItemsPerDevice; ++i)
                items.push_back({"PLC" + std::to_string(d + 1) + ".W" + std::to_string(i),
                                 static_cast<std::uint32_t>(d * kItemsPerDevice + i)});
        std::vector<HRESULT> errors;
        if (FAILED(core.OpenFeed({kRateMs, 0.0f}, da, feed)) || FAILED(core.AddFeedItems(feed, items, errors))) {
            std::fprintf(stderr, "the DA client's feed could not be made\n");
            return 1;
        }
        auto measure = [&] {
            const std::uint64_t deliveredBefore = da->Changes();
            const std::uint64_t decodedBefore = decoded.load();
            const double cpuBefore = OwnCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double cpuAfter = OwnCpuSeconds();
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            Phase phase;
            phase.cpuPerSecond = (cpuAfter - cpuBefore) / elapsed;
            phase.deliveriesPerSecond = static_cast<double>(da->Changes() - deliveredBefore) / elapsed;
            phase.decodedPerSecond = static_cast<double>(decoded.load() - decodedBefore) / elapsed;
            return phase;
        };
        std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up: connections, first scans
        const Phase alone = measure();

        sparkplug::EdgeSettings settings;
        settings.groupId = "Bench";
        settings.edgeNodeId = "Edge1";
        settings.servers = {sparkplug::ServerAddress{"127.0.0.1", broker.Port(), false}};
        settings.stateDir = (scratch / "state").string();
        settings.rateMs = kRateMs;
        sparkplug::ServiceEdge edge(core, settings);
        std::string error;
        if (!edge.Start(error)) {
            std::fprintf(stderr, "the edge node did not start: %s\n", error.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Phase withEdge = measure();
        const sparkplug::EdgeStatus edgeStatus = edge.Status();
        edge.Stop();

        const double ratio = withEdge.decodedPerSecond / withEdge.deliveriesPerSecond;
        const double cpuPerMetricUs =
            withEdge.decodedPerSecond > 0
                ? (withEdge.cpuPerSecond - alone.cpuPerSecond) / withEdge.decodedPerSecond * 1e6
                : 0;
        std::printf("core and DA client alone: %.3f CPU s/s, %.0f DA deliveries/s\n", alone.cpuPerSecond,
                    alone.deliveriesPerSecond);
        std::printf("with the edge node:       %.3f CPU s/s, %.0f DA deliveries/s, %.0f metrics/s decoded\n",
                    withEdge.cpuPerSecond, withEdge.deliveriesPerSecond, withEdge.decodedPerSecond);
        std::printf("decoded / delivered: %.3f (target >= 0.95)\n", ratio);
        std::printf("edge node CPU per published metric: %.2f us (target <= 2)\n", cpuPerMetricUs);
        std::printf("edge node: stored %llu, dropped %llu\n", static_cast<unsigned long long>(edgeStatus.stored),
                    static_cast<unsigned long long>(edgeStatus.dropped));
        if (withEdge.decodedPerSecond <= 0 || edgeStatus.dropped > 0) status = 1;
        else if (ratio < 0.95 || cpuPerMetricUs > 2.0) status = 3;
    }
    kill(subscriber, SIGTERM);
    waitpid(subscriber, nullptr, 0);
    close(pipeEnds[0]);
    reader.join();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return status;
}
