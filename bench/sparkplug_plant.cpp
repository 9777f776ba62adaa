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
#include <unistd.h>

#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_plant.h"
#include "bench/counting_child.h"
#include "bench/service_feed.h"
#include "service/service_core.h"
#include "sparkplug/service_edge_source.h"
#include "sparkplug/payload.h"
#include "tests/sparkplug/broker.h"

namespace {

using namespace bench_support;

constexpr int kDevices = 10;
constexpr int kItemsPerDevice = 1000;
constexpr DWORD kRateMs = 100;
constexpr int kModelKey = 4;
constexpr int kAnimationTickMs = 20;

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
    const EndToEndOptions options = ParseEndToEndOptions(argc, argv);
    const int seconds = options.seconds;
    SimulatedPlant plant("sparkplug-plant");

    sparkplug::test::Broker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }
    CountingChild subscriber;
    if (!subscriber.Start([&broker](int out) { RunSubscriber(broker.Port(), out); })) return 1;

    if (!plant.StartAnimated(options.plcsim, kDevices, kAnimationTickMs, kModelKey, kItemsPerDevice)) return 1;
    int status = 0;
    {
        service::ServiceCore core;
        if (!StartCore(core)) return 1;
        auto da = std::make_shared<CountingConsumer>();
        service::FeedId feed = 0;
        if (FAILED(core.OpenFeed({kRateMs, 0.0f}, da, feed)) ||
            !AddPlantWords(core, feed, kDevices, kItemsPerDevice)) {
            std::fprintf(stderr, "the DA client's feed could not be made\n");
            return 1;
        }
        auto measure = [&] {
            const std::uint64_t deliveredBefore = da->Changes();
            const std::uint64_t decodedBefore = subscriber.Count();
            const CpuWindow window = SleepAndMeasureCpu(seconds);
            const double elapsed = window.seconds;
            Phase phase;
            phase.cpuPerSecond = window.CpuPerSecond();
            phase.deliveriesPerSecond = static_cast<double>(da->Changes() - deliveredBefore) / elapsed;
            phase.decodedPerSecond = static_cast<double>(subscriber.Count() - decodedBefore) / elapsed;
            return phase;
        };
        std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up: connections, first scans
        const Phase alone = measure();

        sparkplug::EdgeSettings settings;
        settings.groupId = "Bench";
        settings.edgeNodeId = "Edge1";
        settings.servers = {sparkplug::ServerAddress{"127.0.0.1", broker.Port(), false}};
        settings.stateDir = (plant.Scratch().Path() / "state").string();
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
    return status;
}
