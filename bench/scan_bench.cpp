// End-to-end scanning figures: 10 simulated PLCs (the quorvel35-plcsim program, one child process
// each, so that this process's CPU time is the server's own), 1000 one-word data items per PLC,
// every item subscribed at 100 ms through the PlcScanner, as the server runs them.
//
//   (a) exchanges per scan and device, beside the number of blocks the device's limits allow;
//   (b) server CPU time per item update, and the CPU share of one core of the server and of the
//       simulators;
//   (c) resident memory per subscribed tag (RSS before and after making and subscribing them);
//   (d) latency from a change in PLC memory (set through the simulator's control input) to the
//       subscriber's OnUpdate: 50th and 99th percentile beside the scan period.
//
// Usage: bench_scan_bench [--plcsim PATH] [--seconds N] [--samples N]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "addrspace/address_space_server.h"
#include "bench/bench_plant.h"
#include "config/configuration_root.h"
#include "driver/plc_scanner.h"
#include "runtime/server_settings.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "tests/support/foreground_subscriber.h"
#include "tests/support/scanner_rig.h"

namespace {

using namespace bench_support;

constexpr int kDevices = 10;
constexpr int kItemsPerDevice = 1000;
constexpr DWORD kRateMs = 100;
constexpr int kModelKey = 4;  // read blocks of 125 words, capped at 100

using Clock = std::chrono::steady_clock;

// CPU seconds of a process from /proc (user + system).
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t position = close + 2;
    while (position < text.size()) {
        const auto next = text.find(' ', position);
        fields.push_back(text.substr(position, next - position));
        if (next == std::string::npos) break;
        position = next + 1;
    }
    if (fields.size() < 13) return 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
}

// Counts every update of every tag; the latency probe of one tag per device wakes the waiter.
class CountingSubscriber final : public test_support::ForegroundSubscriber<CountingSubscriber> {
public:
    CountingSubscriber() : ForegroundSubscriber(kRateMs) {}
    HRESULT OnUpdate(DWORD, HRESULT, ULONGLONG, ULONGLONG, WORD quality, const VARIANT*) override {
        updates.fetch_add(1, std::memory_order_relaxed);
        if (quality == 0xC0) good.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    std::atomic<unsigned long long> updates{0};
    std::atomic<unsigned long long> good{0};
};

class ProbeSubscriber final : public test_support::ForegroundSubscriber<ProbeSubscriber> {
public:
    ProbeSubscriber() : ForegroundSubscriber(kRateMs) {}
    HRESULT OnUpdate(DWORD, HRESULT, ULONGLONG, ULONGLONG, WORD, const VARIANT* value) override {
        if (value->vt != VT_I2) return S_OK;
        std::lock_guard lock(mutex_);
        if (value->iVal == expected_ && !seen_) {
            seen_ = true;
            seenAt_ = Clock::now();
            changed_.notify_all();
        }
        return S_OK;
    }

    void Expect(SHORT value) {
        std::lock_guard lock(mutex_);
        expected_ = value;
        seen_ = false;
    }
    bool Wait(Clock::time_point& at) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return seen_; })) return false;
        at = seenAt_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    SHORT expected_ = -1;
    bool seen_ = false;
    Clock::time_point seenAt_;
};

}  // namespace

int main(int argc, char** argv) {
    const EndToEndOptions options = ParseEndToEndOptions(argc, argv);
    const int seconds = options.seconds;
    const int samples = options.samples;
    // Every setting at its default: the plant's registry is left absent, and the file is
    // loaded here, as the host would load the one the registry names.
    SimulatedPlant plant("scan-bench");
    if (!plant.Start(options.plcsim, kDevices, 0, kModelKey, kItemsPerDevice, nullptr, false)) return 1;
    std::vector<Simulator>& simulators = plant.Simulators().All();
    int status = 0;
    {
        ServerSettings settings;
        settings.LoadSettings();
        ComPtr<COPCAddressSpaceServer> server;
        test_support::ScannerRig rig;
        if (FAILED(CreateConfigurationRoot(&settings, server)) ||
            FAILED(server->Load(Utf8ToUtf16(plant.File().string()).c_str(), STGM_READ))) {
            std::fprintf(stderr, "configuration did not load\n");
            return 1;
        }
        if (rig.CreatePools(static_cast<LONG>(settings.ComponentNumThreads()),
                            static_cast<LONG>(settings.DAComponentNumThreads())) != S_OK ||
            rig.Attach(*server, settings) != S_OK || rig.Start() != S_OK) {
            std::fprintf(stderr, "the scanner did not start: %s\n", rig.FailedStep());
            return 1;
        }
        PlcScanner* scanner = rig.Scanner().Get();

        // (c) memory: before, after making and subscribing, and in steady state.
        ComPtr<CountingSubscriber> counter;
        MakeComObject(counter);
        std::vector<ComPtr<ProbeSubscriber>> probes(kDevices);
        std::vector<ComPtr<COPCTag>> tags;
        tags.reserve(kDevices * kItemsPerDevice);
        const long rssBefore = ResidentBytes();
        for (int d = 0; d < kDevices; ++d) {
            for (int i = 0; i < kItemsPerDevice; ++i) {
                const std::string id = "PLC" + std::to_string(d + 1) + ".W" + std::to_string(i);
                ComPtr<COPCTag> tag;
                if (FAILED(scanner->RequestTag(Utf8ToUtf16(id), u"", tag.ReleaseAndGetAddressOf()))) {
                    std::fprintf(stderr, "no tag %s\n", id.c_str());
                    return 1;
                }
                tag->Subscribe(counter.Get(), 0, 0);
                tags.push_back(tag);
            }
        }
        const long rssSubscribed = ResidentBytes();

        // Wait for every tag to have a good value (the warm-up exchanges take a second each).
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (counter->good.load() < static_cast<unsigned long long>(2 * kDevices * kItemsPerDevice) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The warm-up exchanges hold the general pool's workers for seconds, and the channels catch
        // up on the periods they missed meanwhile, run after run: measure once a second has the
        // plain rate again.
        for (int settle = 0; settle < 60; ++settle) {
            const unsigned long long start = counter->updates.load();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double perSecond = static_cast<double>(counter->updates.load() - start);
            if (perSecond < 1.03 * kDevices * kItemsPerDevice * 1000.0 / kRateMs) break;
        }
        const long rssSteady = ResidentBytes();

        // (a), (b): a steady window.
        std::vector<unsigned long long> requestsBefore;
        std::vector<double> simulatorCpuBefore;
        for (Simulator& simulator : simulators) {
            requestsBefore.push_back(RequestsOf(simulator));
            simulatorCpuBefore.push_back(ProcessCpuSeconds(simulator.pid));
        }
        const unsigned long long updatesBefore = counter->updates.load();
        const CpuWindow measured = SleepAndMeasureCpu(seconds);
        const double serverCpu = measured.cpuSeconds;
        const double window = measured.seconds;
        const unsigned long long updates = counter->updates.load() - updatesBefore;
        double simulatorCpu = 0;
        unsigned long long requests = 0;
        for (std::size_t d = 0; d < simulators.size(); ++d) {
            requests += RequestsOf(simulators[d]) - requestsBefore[d];
            simulatorCpu += ProcessCpuSeconds(simulators[d].pid) - simulatorCpuBefore[d];
        }
        DWORD maxWords = 0;
        WORD gap = 0;
        if (auto* plcTag = dynamic_cast<PlcTag*>(tags[0].Get())) plcTag->Item().device->GetReadLimits(5, &maxWords, &gap);
        if (maxWords == 0) maxWords = 1;
        const double scans = window * 1000.0 / kRateMs;
        const unsigned blocksAllowed = (kItemsPerDevice + maxWords - 1) / maxWords;

        std::printf("scan_bench: %d PLCs x %d one-word items, all subscribed at %u ms (model key %d: %u words a block)\n",
                    kDevices, kItemsPerDevice, kRateMs, kModelKey, maxWords);
        std::printf("(a) exchanges per scan and PLC: %.2f (blocks the limits allow: %u)\n",
                    static_cast<double>(requests) / kDevices / scans, blocksAllowed);
        std::printf("(b) item updates: %llu in %.1f s (%.0f per s, expected %d per s)\n", updates, window,
                    static_cast<double>(updates) / window, kDevices * kItemsPerDevice * 1000 / static_cast<int>(kRateMs));
        std::printf("    server CPU per item update: %.3f us (target <= 1 us)\n",
                    updates == 0 ? 0.0 : serverCpu * 1e6 / static_cast<double>(updates));
        std::printf("    server CPU share of one core: %.1f %%; the simulators': %.1f %%\n",
                    serverCpu * 100 / window, simulatorCpu * 100 / window);
        std::printf("(c) resident memory per subscribed tag: %.0f bytes after subscribing, %.0f bytes in steady "
                    "scanning (target <= 1536)\n",
                    static_cast<double>(rssSubscribed - rssBefore) / (kDevices * kItemsPerDevice),
                    static_cast<double>(rssSteady - rssBefore) / (kDevices * kItemsPerDevice));

        // (d) latency: per round one change on every PLC, at a random phase of the scan.
        for (int d = 0; d < kDevices; ++d) {
            MakeComObject(probes[d]);
            tags[static_cast<std::size_t>(d) * kItemsPerDevice + 500]->Subscribe(probes[d].Get(), 0, 0);
        }
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> phase(0, static_cast<int>(kRateMs) - 1);
        std::vector<double> latencies;
        SHORT value = 1000;
        for (int round = 0; round * kDevices < samples; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
            ++value;
            std::vector<Clock::time_point> sent(kDevices);
            for (int d = 0; d < kDevices; ++d) {
                probes[d]->Expect(value);
                sent[d] = Clock::now();
                SendCommand(simulators[d], "set 2 500 " + std::to_string(value));
            }
            for (int d = 0; d < kDevices; ++d) {
                TakeReply(simulators[d]);
                Clock::time_point seen;
                if (probes[d]->Wait(seen))
                    latencies.push_back(std::chrono::duration<double, std::milli>(seen - sent[d]).count());
            }
        }
        std::printf("(d) change to OnUpdate over %zu changes: 50th percentile %.1f ms, 99th %.1f ms, most %.1f ms "
                    "(scan period %u ms; target <= %u ms)\n",
                    latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                    Percentile(latencies, 1.0), kRateMs, kRateMs + 5);
        if (latencies.size() < static_cast<std::size_t>(samples) / 2) status = 1;

        for (int d = 0; d < kDevices; ++d)
            tags[static_cast<std::size_t>(d) * kItemsPerDevice + 500]->Unsubscribe(probes[d].Get(), 0, 0);
        for (auto& tag : tags) {
            tag->Unsubscribe(counter.Get(), 0, 0);
            scanner->ReleaseTag(tag.Get());
        }
        tags.clear();
        TimeSeam::SetPauseDivisor(1000);  // the pause after each closed transport is not the bench's
        rig.Stop();
    }
    return status;
}
