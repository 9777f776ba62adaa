// Store-and-forward end to end: 1 000 000 changes stored while the server is away, the edge
// node restarted (the store must survive), the network back, and the drain timed as a host
// receives it from a real mosquitto, while a live change every 100 ms measures how long live
// data waits beside the drain. Exits 1 when a stored change is lost, arrives twice or out of
// order, or the store does not survive the restart.
// Run: build/default/bench/bench_sparkplug_drain [changes [drain_per_second]]
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "sparkplug/edge_node.h"
#include "sparkplug/payload.h"
#include "tests/sparkplug/broker.h"

namespace {

using namespace sparkplug;
using Clock = std::chrono::steady_clock;

// Runs two edge nodes in turn over one state directory and compares what a host receives with what
// was pushed. Behind a cut relay the first node stores counter values 1 to N from the source; the
// second opens the same directory, and then the relay is restored. The host connects to the broker
// directly, so its callback thread fills the receiver while main pushes live changes through the
// same source. Because the values count up from 1, a value's position in the received list shows
// loss, doubling and disorder alike.
class BenchSource : public IEdgeSource {
public:
    std::vector<EdgeDevice> Devices() override { return {{"PLC1", {{"PLC1.Counter", VT_I4, false}, {"PLC1.Live", VT_I4, false}}}}; }
    // One state per item, in the order Devices lists them: Counter, then Live. Both start at 0,
    // which no pushed value uses.
    std::vector<ItemState> Current(const std::string&) override {
        return {ItemState{ItemValue::Scalar(std::int64_t{0}), 0xC0, 1}, ItemState{ItemValue::Scalar(std::int64_t{0}), 0xC0, 1}};
    }
    bool LinkGood(const std::string&) override { return true; }
    void Subscribe(IEdgeSink* sink) override {
        std::lock_guard guard(lock_);
        sink_ = sink;
    }
    void Unsubscribe() override {
        std::lock_guard guard(lock_);
        sink_ = nullptr;
    }
    HRESULT Write(const std::string&, const std::string&, const ItemValue&, const std::string&, std::string&) override {
        return E_ACCESSDENIED;
    }
    // The lock is held through OnChanges, so Unsubscribe cannot return while a delivery is
    // running. A sink must therefore not call Subscribe or Unsubscribe from OnChanges, as the
    // mutex is not recursive. With no sink the changes are dropped.
    void Push(const std::vector<ItemChange>& changes) {
        std::lock_guard guard(lock_);
        if (sink_) sink_->OnChanges(changes);
    }

private:
    std::mutex lock_;
    IEdgeSink* sink_ = nullptr;
};

// Written by mosquitto's network thread and read by main, both under the lock.
struct Receiver {
    std::mutex lock;
    std::vector<std::int64_t> historical;
    Clock::time_point firstHistorical{}, lastHistorical{};
    // Value and arrival time; the value leads back to its sending time in main.
    std::vector<std::pair<std::int64_t, Clock::time_point>> live;
    std::uint64_t liveAlias = 0, counterAlias = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::uint32_t rate = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : sparkplug::EdgeSettings{}.drainPerSecond;
    sparkplug::test::Broker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }
    // The nodes connect through the relay, so the network can be cut while the broker keeps
    // running.
    sparkplug::test::Relay relay(broker.Port());
    relay.Cut();
    const std::string state = sparkplug::test::MakeTemporaryDirectory("drain-bench");
    EdgeSettings settings;
    settings.groupId = "Bench";
    settings.edgeNodeId = "Edge";
    settings.servers = {ServerAddress{"127.0.0.1", relay.Port(), false}};
    settings.stateDir = state;
    // Ten above the number of counter changes, so that the limit lies beyond what the fill stores.
    settings.storeMaxChanges = total + 10;
    settings.drainPerSecond = rate;
    settings.reconnectDelayMs = 20;
    auto quiet = [](const std::string&) {};
    BenchSource source;

    // Fill the store while the server is away.
    const auto fillStart = Clock::now();
    {
        EdgeNode node(settings, source, quiet);
        std::string error;
        if (!node.Start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::vector<ItemChange> batch;
        for (std::size_t i = 1; i <= total; ++i) {
            // The value is the change's own number and the timestamps rise by 1 ms, so each stored
            // change can be told from the others.
            batch.push_back({"PLC1", "PLC1.Counter", ItemState{ItemValue::Scalar(static_cast<std::int64_t>(i)), 0xC0, 1700000000000 + i}});
            if (batch.size() == 1000 || i == total) {
                source.Push(batch);
                batch.clear();
                // Keep the queue short, as a feed at the plant's pace would.
                while (node.Status().stored + 50000 < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        while (node.Status().stored < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Stopped after the stored count has reached the total; changes still queued at this point
        // would blur what the restart check measures.
        node.Stop();
    }
    // Covers the node's start, the waits for the store and its stop, not just the pushes.
    const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();

    // The host side, on the broker itself.
    Receiver receiver;
    mosquitto_lib_init();
    mosquitto* host = mosquitto_new("bench-host", true, &receiver);
    mosquitto_message_callback_set(host, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto& r = *static_cast<Receiver*>(self);
        // Taken before parsing and before waiting for the lock, so neither adds to the measured
        // delay.
        const auto now = Clock::now();
        wire::Payload payload;
        if (!payload.ParseFromArray(m->payload, m->payloadlen)) return;
        std::lock_guard guard(r.lock);
        const std::string topic = m->topic;
        // The live metric is recognized by its alias further down, so the alias is learned here
        // from the birth, which names it.
        if (topic.find("/DBIRTH/") != std::string::npos) {
            for (const auto& metric : payload.metrics()) {
                if (metric.name() == "PLC1/Live") r.liveAlias = metric.alias();
                if (metric.name() == "PLC1/Counter") r.counterAlias = metric.alias();
            }
            return;
        }
        if (topic.find("/DDATA/") == std::string::npos) return;
        for (const auto& metric : payload.metrics()) {
            // The field is unsigned 32-bit; going through int32 restores the sign, so 4294967295
            // becomes -1.
            const auto value = static_cast<std::int64_t>(static_cast<std::int32_t>(metric.int_value()));
            if (metric.is_historical()) {
                if (r.historical.empty()) r.firstHistorical = now;
                r.lastHistorical = now;
                r.historical.push_back(value);
            } else if (metric.alias() == r.liveAlias) {
                r.live.emplace_back(value, now);
            }
        }
    });
    mosquitto_connect(host, "127.0.0.1", broker.Port(), 30);
    mosquitto_subscribe(host, nullptr, "spBv1.0/#", 0);
    mosquitto_loop_start(host);
    // The subscription must reach the broker before the node starts, or the birth with the aliases
    // could be missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EdgeNode node(settings, source, quiet);
    std::string error;
    if (!node.Start(error)) return 1;
    // Read while the relay is still cut, so it counts what came from the state directory before
    // any of it can drain.
    const std::uint64_t survived = node.Status().stored;
    relay.Restore();

    std::vector<Clock::time_point> sent;
    // Three times the ideal drain time plus 10 s: 1000000 changes at 10000 per second give 310 s.
    // A stalled drain then ends in a failed check instead of a hang.
    const auto until = Clock::now() + std::chrono::seconds(10 + 3 * total / rate);
    std::int64_t liveValue = 0;
    for (;;) {
        {
            // The inner scope releases the lock before the push and the sleep, so the callback is
            // not held up.
            std::lock_guard guard(receiver.lock);
            if (receiver.historical.size() >= total || Clock::now() > until) break;
        }
        if (node.Status().born) {
            // Recorded before the push, so the delay includes the handover. Value v has its time
            // at index v - 1.
            sent.push_back(Clock::now());
            source.Push({{"PLC1", "PLC1.Live", ItemState{ItemValue::Scalar(++liveValue), 0xC0, 1}}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop ends as soon as the count is reached; this pause lets late duplicates arrive and
    // push it above the total.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    node.Stop();
    mosquitto_disconnect(host);
    // Without force this waits for the network thread to end, which needs the disconnect above.
    // After it no callback can use the receiver or the client.
    mosquitto_loop_stop(host, false);
    mosquitto_destroy(host);
    std::filesystem::remove_all(state);

    std::lock_guard guard(receiver.lock);
    bool ok = survived == total && receiver.historical.size() == total;
    // With the count equal to the total, position i must hold i + 1: receiving 1, 2, 2 for a total
    // of 3 fails at index 2.
    for (std::size_t i = 0; ok && i < receiver.historical.size(); ++i) ok = receiver.historical[i] == static_cast<std::int64_t>(i + 1);
    std::vector<double> delays;
    for (const auto& [value, at] : receiver.live)
        if (value >= 1 && static_cast<std::size_t>(value) <= sent.size())
            delays.push_back(std::chrono::duration<double, std::milli>(at - sent[static_cast<std::size_t>(value - 1)]).count());
    std::sort(delays.begin(), delays.end());
    // From first to last arrival, so reconnecting is left out. With fewer than two arrivals it is
    // 0, which the rate below guards against.
    const double drainSeconds = std::chrono::duration<double>(receiver.lastHistorical - receiver.firstHistorical).count();
    std::printf("stored %zu changes in %.2f s (%.0f/s); %llu survived the restart\n", total, fillSeconds, total / fillSeconds,
                static_cast<unsigned long long>(survived));
    std::printf("drained %zu historical metrics in %.2f s: %.0f/s (drain_per_second %u)\n", receiver.historical.size(),
                drainSeconds, drainSeconds > 0 ? receiver.historical.size() / drainSeconds : 0.0, rate);
    if (!delays.empty())
        std::printf("live changes during the drain: %zu, delay p50 %.1f ms, max %.1f ms\n", delays.size(),
                    delays[delays.size() / 2], delays.back());
    std::printf("%s\n", ok ? "every stored change arrived once, in order" : "FAILED: stored changes lost, doubled or out of order");
    return ok ? 0 : 1;
}
