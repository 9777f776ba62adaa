// Publishing rate into a real mosquitto, 100 metrics per message: the edge node (changes handed
// over to its sink in batches of 100, one DDATA each) beside a minimal libmosquitto publisher that
// sends the same DDATA in the same run, encoding each from its values (the ratio's baseline)
// and, for the wire's own ceiling, serialized once. A subscriber in a process of its
// own counts the messages; both sides keep at most kWindow messages ahead of it, so neither
// outruns the broker, and the rate is messages the subscriber received per second.
//
// Exit status: 0; 1 when something could not be set up or messages were lost; 3 when the edge
// node reaches less than 0.8 of the minimal publisher.
//
// Usage: bench_sparkplug_publish [messages]
#include <signal.h>
#include <unistd.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/counting_child.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/payload.h"
#include "tests/sparkplug/broker.h"

namespace {

constexpr int kMetrics = 100;
constexpr std::uint64_t kWindow = 500;

[[noreturn]] void RunSubscriber(int port, int out) {
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("bench-subscriber", true, nullptr);
    static std::uint64_t messages = 0;
    mosquitto_message_callback_set(mosq, [](mosquitto*, void*, const mosquitto_message*) { ++messages; });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) _exit(1);
    mosquitto_subscribe(mosq, nullptr, "spBv1.0/+/DDATA/#", 0);
    for (;;) {
        if (mosquitto_loop(mosq, 20, 100) != MOSQ_ERR_SUCCESS) _exit(1);
        if (write(out, &messages, sizeof messages) != sizeof messages) _exit(0);
    }
}

class Source final : public sparkplug::IEdgeSource {
public:
    std::vector<sparkplug::EdgeDevice> Devices() override {
        sparkplug::EdgeDevice device{"D", {}};
        for (int k = 0; k < kMetrics; ++k) device.items.push_back({"D.W" + std::to_string(k), VT_I4, false});
        return {device};
    }
    std::vector<sparkplug::ItemState> Current(const std::string&) override {
        return std::vector<sparkplug::ItemState>(kMetrics, State(0));
    }
    bool LinkGood(const std::string&) override { return true; }
    void Subscribe(sparkplug::IEdgeSink* sink) override { sink_.store(sink); }
    void Unsubscribe() override { sink_.store(nullptr); }
    HRESULT Write(const std::string&, const std::string&, const sparkplug::ItemValue&, const std::string&,
                  std::string&) override {
        return E_NOTIMPL;
    }
    static sparkplug::ItemState State(std::int64_t value) {
        sparkplug::ItemState state;
        state.value = sparkplug::ItemValue::Scalar(value);
        state.quality = 0xC0;
        state.timestampMs = 1700000000000ULL + static_cast<std::uint64_t>(value);
        return state;
    }
    std::atomic<sparkplug::IEdgeSink*> sink_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
    signal(SIGPIPE, SIG_IGN);
    sparkplug::test::Broker broker;
    if (!broker.Start()) return 1;
    bench_support::CountingChild subscriber;
    if (!subscriber.Start([&broker](int out) { RunSubscriber(broker.Port(), out); })) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the subscription is in place
    int status = 0;

    // The minimal publisher: the same DDATA, built from the values and serialized for every
    // message as the edge node must (encodeEach), or serialized once (the wire's own ceiling).
    auto minimal = [&](bool encodeEach) {
        sparkplug::wire::Payload payload;
        auto fill = [&](std::uint64_t i) {
            payload.Clear();
            payload.set_timestamp(1700000000000ULL + i);
            payload.set_seq(i % 256);
            for (int k = 0; k < kMetrics; ++k) {
                auto* metric = payload.add_metrics();
                metric->set_alias(static_cast<std::uint64_t>(k + 10));
                sparkplug::SetMetricState(*metric, sparkplug::wire::Int32, Source::State(static_cast<std::int64_t>(i)));
                metric->clear_datatype();  // as in the edge node's DDATA: births carry the datatypes
            }
        };
        fill(0);
        std::string bytes = payload.SerializeAsString();
        mosquitto_lib_init();
        mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
        if (mosquitto_connect(mosq, "127.0.0.1", broker.Port(), 30) != MOSQ_ERR_SUCCESS) return -1.0;
        const std::uint64_t base = subscriber.Count();
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < messages; ++i) {
            while (i - (subscriber.Count() - base) > kWindow) mosquitto_loop(mosq, 1, 1);
            if (encodeEach) {
                fill(i);
                bytes = payload.SerializeAsString();
            }
            mosquitto_publish(mosq, nullptr, "spBv1.0/Bench/DDATA/Minimal/D", static_cast<int>(bytes.size()),
                              bytes.data(), 0, false);
            mosquitto_loop(mosq, 0, 1);
        }
        while (subscriber.Count() - base < messages &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
            mosquitto_loop(mosq, 1, 1);
        const double rate = static_cast<double>(subscriber.Count() - base) /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (subscriber.Count() - base != messages) status = 1;
        mosquitto_disconnect(mosq);
        mosquitto_destroy(mosq);
        return rate;
    };
    const double preSerializedRate = minimal(false);
    const double minimalRate = minimal(true);
    if (preSerializedRate < 0 || minimalRate < 0) return 1;

    // The edge node: batches of 100 changes into its sink, one DDATA each.
    double edgeRate = 0;
    {
        Source source;
        sparkplug::EdgeSettings settings;
        settings.groupId = "Bench";
        settings.edgeNodeId = "Edge1";
        settings.servers = {sparkplug::ServerAddress{"127.0.0.1", broker.Port(), false}};
        settings.stateDir = (std::filesystem::temp_directory_path() /
                             ("quorvel35-sparkplug-publish-" + std::to_string(getpid())))
                                .string();
        sparkplug::EdgeNode node(settings, source, [](const std::string&) {});
        std::string error;
        if (!node.Start(error)) return 1;
        while (!node.Status().born) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::string> itemIds;
        for (int k = 0; k < kMetrics; ++k) itemIds.push_back("D.W" + std::to_string(k));
        const std::uint64_t base = subscriber.Count();
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < messages; ++i) {
            while (i - (subscriber.Count() - base) > kWindow) std::this_thread::yield();
            // A batch of the message's values, built and handed over as the service's source
            // does; the minimal publisher builds the same states for each message.
            std::vector<sparkplug::ItemChange> batch;
            batch.reserve(kMetrics);
            for (int k = 0; k < kMetrics; ++k)
                batch.push_back({"D", itemIds[static_cast<std::size_t>(k)], Source::State(static_cast<std::int64_t>(i))});
            source.sink_.load()->OnChanges(std::move(batch));
        }
        while (subscriber.Count() - base < messages &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        edgeRate = static_cast<double>(subscriber.Count() - base) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (subscriber.Count() - base != messages) status = 1;
        node.Stop();
        std::error_code ec;
        std::filesystem::remove_all(settings.stateDir, ec);
    }
    const double ratio = edgeRate / minimalRate;
    std::printf("minimal publisher, serialized once:   %.0f messages/s (%.0f metrics/s)\n", preSerializedRate,
                preSerializedRate * kMetrics);
    std::printf("minimal publisher, encoding each:     %.0f messages/s (%.0f metrics/s)\n", minimalRate, minimalRate * kMetrics);
    std::printf("edge node:                            %.0f messages/s (%.0f metrics/s)\n", edgeRate, edgeRate * kMetrics);
    std::printf("edge node / minimal encoding each: %.3f (serialized once: %.3f) (target >= 0.8)%s\n", ratio, edgeRate / preSerializedRate,
                status == 1 ? "; messages were lost" : "");
    if (status == 0 && ratio < 0.8) status = 3;
    return status;
}
