// End-to-end OPC DA figures, measured the way a client sees the server: the server is created in
// this process through CoCreateInstance (activation runs its entry routine on a thread, so host
// start, configuration load, groups, items, scanning and callbacks take the real path), against
// 10 simulated PLCs (quorvel35-plcsim child processes, so getrusage(RUSAGE_SELF) is the server's
// CPU plus this client's thin callback) with 1000 one-word items each.
//
//   (a) AddItems of 10 000 items in one call: the first (tags made on the way) and the next ones
//       into fresh groups once the configuration is loaded and the tags exist;
//   (b) one active group of 10 000 items at 100 ms whose every PLC word is moved by a counter
//       animation faster than the scan, so each item changes at every scan: items delivered per
//       second through OnDataChange, server CPU share of one core, and per item how many
//       changes arrived beside the scans of its PLC in the window: each scan is a change, so a
//       delivery short of them is a change merged into a later one; the program fails (exit
//       status 1) when an item is off its PLC's scans by more than the window's edges allow;
//   (c) latency from a change in PLC memory (a quiet probe word per PLC, set through the
//       simulator's control input at a random phase) to OnDataChange, under that load.
//
// Usage: bench_da_bench [--plcsim PATH] [--seconds N] [--samples N]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/simulator_process.h"
#include "config/table_schema.h"
#include "opc/opcda.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "comclient/in_process_server.h"

#ifndef QUORVEL35_PLCSIM
#define QUORVEL35_PLCSIM "quorvel35-plcsim"
#endif

namespace {

using namespace bench_support;

constexpr int kDevices = 10;
constexpr int kItemsPerDevice = 1000;
constexpr int kItems = kDevices * kItemsPerDevice;
constexpr DWORD kProbeAddress = kItemsPerDevice;  // one quiet word per PLC after the animated ones
constexpr DWORD kRateMs = 100;
constexpr int kModelKey = 4;           // read blocks of 100 words
constexpr DWORD kBlockWords = 100;
// The animation moves every word five times a scan, so every scan reads a new value whatever
// its phase against the simulator's tick.
constexpr int kAnimationTickMs = 20;

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// AddItems runs on the calling thread (the server is in this process): its CPU time beside its
// wall time tells the call's own cost from a machine busy with other work.
double ThreadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Counts, per client handle, what OnDataChange delivers, and checks that each delivery of an
// animated word is a change (the counter moved forward). Handles 0..kItems-1 are the animated
// words; kItems + d is the probe of PLC d, whose expected value wakes the latency waiter.
class CountingSink final : public ComObject<CountingSink, IOPCDataCallback> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    CountingSink() : deliveries_(kItems + kDevices), lastValue_(kItems + kDevices), seen_(kItems + kDevices) {}

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* clientItems, VARIANT* values,
                         WORD* qualities, FILETIME*, HRESULT*) override {
        if (clientItems == nullptr || values == nullptr || qualities == nullptr) return E_POINTER;
        const auto now = Clock::now();
        std::lock_guard guard(lock_);
        ++callbacks_;
        if (count >= static_cast<DWORD>(kItems)) ++fullCallbacks_;
        for (DWORD k = 0; k < count; ++k) {
            const OPCHANDLE handle = clientItems[k];
            if (handle >= deliveries_.size()) {
                ++strangeHandles_;
                continue;
            }
            ++deliveries_[handle];
            ++delivered_;
            if (qualities[k] != 0xC0 || values[k].vt != VT_I2) {
                ++notGood_;
                continue;
            }
            const auto value = static_cast<WORD>(values[k].iVal);
            if (handle < static_cast<OPCHANDLE>(kItems)) {
                if (seen_[handle]) {
                    const auto step = static_cast<WORD>(value - lastValue_[handle]);
                    if (step == 0) ++repeats_;
                    else if (step > 0x8000) ++backwards_;
                } else {
                    seen_[handle] = true;
                    ++goodItems_;
                }
                lastValue_[handle] = value;
            } else {
                const std::size_t probe = handle - kItems;
                if (probeExpected_ >= 0 && value == static_cast<WORD>(probeExpected_) && probeSeenAt_[probe] == Clock::time_point{}) {
                    probeSeenAt_[probe] = now;
                    probeChanged_.notify_all();
                }
            }
        }
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    struct Snapshot {
        unsigned long long callbacks = 0, fullCallbacks = 0, delivered = 0, repeats = 0, backwards = 0, notGood = 0,
                           strangeHandles = 0;
        int goodItems = 0;
        std::vector<unsigned long long> deliveries;
        std::vector<WORD> lastValue;
    };
    Snapshot Take() const {
        std::lock_guard guard(lock_);
        return {callbacks_, fullCallbacks_, delivered_, repeats_, backwards_, notGood_, strangeHandles_,
                goodItems_, deliveries_, lastValue_};
    }
    int GoodItems() const {
        std::lock_guard guard(lock_);
        return goodItems_;
    }
    unsigned long long Delivered() const {
        std::lock_guard guard(lock_);
        return delivered_;
    }

    void ExpectProbes(int value) {
        std::lock_guard guard(lock_);
        probeExpected_ = value;
        probeSeenAt_.fill(Clock::time_point{});
    }
    // When probe `device` showed the expected value; false after a generous limit.
    bool WaitProbe(int device, Clock::time_point& at) {
        std::unique_lock guard(lock_);
        const Clock::time_point none{};
        if (!probeChanged_.wait_for(guard, std::chrono::seconds(5), [&] { return probeSeenAt_[device] != none; }))
            return false;
        at = probeSeenAt_[device];
        return true;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable probeChanged_;
    unsigned long long callbacks_ = 0, fullCallbacks_ = 0, delivered_ = 0, repeats_ = 0, backwards_ = 0, notGood_ = 0,
                       strangeHandles_ = 0;
    int goodItems_ = 0;
    std::vector<unsigned long long> deliveries_;
    std::vector<WORD> lastValue_;
    std::vector<bool> seen_;
    int probeExpected_ = -1;
    std::array<Clock::time_point, kDevices> probeSeenAt_{};
};

// A group on the server, removed when this goes.
struct Group {
    ComPtr<IOPCServer> server;
    OPCHANDLE handle = 0;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    ~Group() {
        if (point) point->Unadvise(cookie);
        point.Reset();
        items.Reset();
        if (server) server->RemoveGroup(handle, TRUE);
    }
};

HRESULT AddGroup(const ComPtr<IOPCServer>& server, bool active, Group& group) {
    DWORD revised = 0;
    float deadband = 0;
    const HRESULT hr = server->AddGroup(u"", active ? TRUE : FALSE, kRateMs, 1, nullptr, &deadband, 0, &group.handle,
                                        &revised, IID_IOPCItemMgt,
                                        reinterpret_cast<IUnknown**>(group.items.ReleaseAndGetAddressOf()));
    if (SUCCEEDED(hr)) group.server = server;
    return hr;
}

HRESULT Advise(Group& group, IUnknown* sink) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = group.items.As(container);
    if (FAILED(hr)) return hr;
    hr = container->FindConnectionPoint(IID_IOPCDataCallback, group.point.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    return group.point->Advise(sink, &group.cookie);
}

// Adds the identifiers with client handles firstHandle.. in one call; the accepted count.
struct CallTime {
    double wallMs = 0;
    double cpuMs = 0;
};

std::size_t AddItems(IOPCItemMgt* items, std::vector<std::u16string>& identifiers, OPCHANDLE firstHandle,
                     CallTime& time, HRESULT& result) {
    std::vector<OPCITEMDEF> definitions(identifiers.size());
    for (std::size_t k = 0; k < identifiers.size(); ++k) {
        definitions[k] = OPCITEMDEF{};
        definitions[k].szItemID = identifiers[k].data();
        definitions[k].bActive = TRUE;
        definitions[k].hClient = firstHandle + static_cast<OPCHANDLE>(k);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuMilliseconds();
    result = items->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &results, &errors);
    time.cpuMs = ThreadCpuMilliseconds() - cpuStart;
    time.wallMs = MillisecondsSince(start);
    std::size_t accepted = 0;
    if (results != nullptr && errors != nullptr) {
        for (std::size_t k = 0; k < definitions.size(); ++k) {
            CoTaskMemFree(results[k].pBlob);
            accepted += SUCCEEDED(errors[k]) ? 1 : 0;
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return accepted;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = QUORVEL35_PLCSIM;
    int seconds = 10;
    int samples = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--plcsim") == 0) program = argv[i + 1];
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(1, std::atoi(argv[i + 1]));
    }
    signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("quorvel35-da-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    setenv("QUORVEL35_REGISTRY", (scratch / "registry.reg").c_str(), 1);
    setenv("KESTRACE_DIR", scratch.c_str(), 1);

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
        std::ofstream(file, std::ios::binary) << PlantText(simulators, kModelKey, kProbeAddress, "Probe");
        std::ofstream(scratch / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n"
               "\"FileName\"=\""
            << file.string() << "\"\r\n";

        // A counter on every animated word: each scan reads a value the last one did not.
        for (Simulator& simulator : simulators) {
            for (DWORD i = 0; i < kItemsPerDevice; ++i) SendCommand(simulator, "animate counter 2 " + std::to_string(i) + " 1");
            for (DWORD i = 0; i < kItemsPerDevice; ++i) {
                if (TakeReply(simulator).rfind("ok", 0) != 0) {
                    std::fprintf(stderr, "the simulator refused an animation\n");
                    return 1;
                }
            }
        }

        std::vector<std::u16string> words;
        std::vector<std::u16string> probes;
        for (int d = 0; d < kDevices; ++d) {
            for (int i = 0; i < kItemsPerDevice; ++i)
                words.push_back(Utf8ToUtf16("PLC" + std::to_string(d + 1) + ".W" + std::to_string(i)));
            probes.push_back(Utf8ToUtf16("PLC" + std::to_string(d + 1) + ".Probe"));
        }

        comclient::InProcessServer host;
        ComPtr<IOPCServer> server;
        auto start = Clock::now();
        HRESULT hr = host.CreateDaServer(server);
        const double createMs = MillisecondsSince(start);
        if (FAILED(hr)) {
            std::fprintf(stderr, "no DA server: 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }
        ComPtr<CountingSink> sink;
        MakeComObject(sink);
        {
            Group group;
            start = Clock::now();
            hr = AddGroup(server, true, group);
            const double addGroupMs = MillisecondsSince(start);
            if (FAILED(hr) || FAILED(Advise(group, sink->Identity()))) {
                std::fprintf(stderr, "no group: 0x%08X\n", static_cast<unsigned>(hr));
                return 1;
            }
            CallTime firstAdd;
            const std::size_t firstAccepted = AddItems(group.items.Get(), words, 0, firstAdd, hr);
            CallTime probeAdd;
            const std::size_t probesAccepted = AddItems(group.items.Get(), probes, kItems, probeAdd, hr);
            if (firstAccepted != static_cast<std::size_t>(kItems) || probesAccepted != static_cast<std::size_t>(kDevices)) {
                std::fprintf(stderr, "items refused: %zu of %d, probes %zu of %d\n", firstAccepted, kItems,
                             probesAccepted, kDevices);
                return 1;
            }

            // (a) fresh groups once the configuration is loaded and the tags exist; removed again
            // so that they do not add to the load measured below.
            std::vector<CallTime> laterAdds;
            for (int round = 0; round < 3; ++round) {
                Group fresh;
                if (FAILED(AddGroup(server, true, fresh))) break;
                CallTime time;
                if (AddItems(fresh.items.Get(), words, 0, time, hr) == static_cast<std::size_t>(kItems))
                    laterAdds.push_back(time);
            }
            std::printf("da_bench: %d PLCs x %d one-word items (+1 probe word each), one active group at %u ms, "
                        "every word moved by a counter every %d ms\n",
                        kDevices, kItemsPerDevice, kRateMs, kAnimationTickMs);
            std::printf("(a) CoCreateInstance (host start and configuration load): %.1f ms; AddGroup %.1f ms\n", createMs,
                        addGroupMs);
            std::printf("    first AddItems of %d items (tags made on the way): %.1f ms, %.1f ms CPU (target < 100 ms)\n",
                        kItems, firstAdd.wallMs, firstAdd.cpuMs);
            std::printf("    AddItems of %d items into a fresh group, configuration loaded:", kItems);
            for (const CallTime& time : laterAdds) std::printf(" %.1f ms (%.1f ms CPU)", time.wallMs, time.cpuMs);
            std::printf(" (target < 100 ms)\n");
            std::fflush(stdout);

            // Every animated item good once; then the warm-up exchanges (a second each) have
            // passed, and the channels catch up the periods they missed: wait for a second whose
            // delivery rate is the plain one.
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (sink->GoodItems() < kItems && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (sink->GoodItems() < kItems) {
                std::fprintf(stderr, "only %d of %d items became good\n", sink->GoodItems(), kItems);
                status = 1;
            }
            for (int settle = 0; settle < 60; ++settle) {
                const unsigned long long before = sink->Delivered();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                if (static_cast<double>(sink->Delivered() - before) < 1.03 * kItems * 1000.0 / kRateMs) break;
            }

            // (b) a steady window.
            std::vector<unsigned long long> requestsBefore;
            for (Simulator& simulator : simulators) requestsBefore.push_back(RequestsOf(simulator));
            const CountingSink::Snapshot before = sink->Take();
            const double cpuBefore = OwnCpuSeconds();
            const auto windowStart = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double cpuAfter = OwnCpuSeconds();
            const CountingSink::Snapshot after = sink->Take();
            const double window = MillisecondsSince(windowStart) / 1000.0;
            unsigned long long fewestRequests = ~0ULL;
            unsigned long long mostRequests = 0;
            // Each scan of a PLC reads its 1000 words and the probe in ceil(1001 / 100) blocks.
            const double blocksPerScan = (kItemsPerDevice + 1 + kBlockWords - 1) / kBlockWords;
            std::vector<long long> scansInWindow;
            for (std::size_t d = 0; d < simulators.size(); ++d) {
                const unsigned long long requests = RequestsOf(simulators[d]) - requestsBefore[d];
                fewestRequests = std::min(fewestRequests, requests);
                mostRequests = std::max(mostRequests, requests);
                scansInWindow.push_back(static_cast<long long>(static_cast<double>(requests) / blocksPerScan + 0.5));
            }
            unsigned long long fewest = ~0ULL;
            unsigned long long most = 0;
            // Every scan reads a new value of every animated word: the changes made are the
            // scans of the item's PLC. A delivery carries one change, so each one short of the
            // scans is a change merged into the next (two scans in one update period). The
            // window's ends may cut a scan from its update cycle (one change either way per
            // item), and a scan whose blocks straddle an end rounds to one more or fewer.
            constexpr long long kEdgeSlack = 2;
            long long changesMade = 0;
            long long merged = 0;
            int itemsBeyondSlack = 0;
            for (int k = 0; k < kItems; ++k) {
                const unsigned long long count = after.deliveries[k] - before.deliveries[k];
                fewest = std::min(fewest, count);
                most = std::max(most, count);
                const long long scans = scansInWindow[static_cast<std::size_t>(k / kItemsPerDevice)];
                changesMade += scans;
                const long long short_ = scans - static_cast<long long>(count);
                if (short_ > 0) merged += short_;
                if (short_ > kEdgeSlack || short_ < -kEdgeSlack) ++itemsBeyondSlack;
            }
            const unsigned long long delivered = after.delivered - before.delivered;
            const unsigned long long callbacks = after.callbacks - before.callbacks;
            const unsigned long long fullCallbacks = after.fullCallbacks - before.fullCallbacks;
            std::printf("(b) %.1f s window: %llu OnDataChange calls (%llu with every animated item), %.0f scans per PLC "
                        "(%.0f to %.0f), %.0f update periods\n",
                        window, callbacks, fullCallbacks, static_cast<double>(fewestRequests + mostRequests) / 2 / blocksPerScan,
                        static_cast<double>(fewestRequests) / blocksPerScan, static_cast<double>(mostRequests) / blocksPerScan,
                        window * 1000 / kRateMs);
            std::printf("    items delivered: %llu, %.0f per s (expected about %d per s)\n", delivered,
                        static_cast<double>(delivered) / window, kItems * 1000 / static_cast<int>(kRateMs));
            std::printf("    per item: %llu to %llu deliveries; deliveries that were no change: %llu, out of order: %llu, "
                        "not good: %llu\n",
                        fewest, most, after.repeats - before.repeats, after.backwards - before.backwards,
                        after.notGood - before.notGood);
            std::printf("    changes made (one per scan of the item's PLC): %lld; deliveries short of them (merged into a "
                        "later one, or cut off by the window's ends): %lld (%.2f %%); items off their PLC's scans by more "
                        "than %lld: %d\n",
                        changesMade, merged, changesMade == 0 ? 0.0 : 100.0 * static_cast<double>(merged) / static_cast<double>(changesMade),
                        kEdgeSlack, itemsBeyondSlack);
            // By design each update period carries exactly the one scan before it: nothing is
            // merged beyond the window's edges.
            if (changesMade == 0 || itemsBeyondSlack != 0) {
                std::fprintf(stderr, "changes were merged or lost: %lld of %lld, %d items beyond the window's slack\n",
                             merged, changesMade, itemsBeyondSlack);
                status = 1;
            }
            std::printf("    server CPU share of one core (with this client's callback): %.1f %%, %.2f us per delivered item\n",
                        (cpuAfter - cpuBefore) * 100 / window,
                        delivered == 0 ? 0.0 : (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(delivered));
            std::fflush(stdout);

            // (c) latency: one change on every probe per round, at a random phase of the scan.
            std::mt19937 random(12345);
            std::uniform_int_distribution<int> phase(0, static_cast<int>(kRateMs) - 1);
            std::vector<double> latencies;
            int value = 1000;
            for (int round = 0; round * kDevices < samples; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
                ++value;
                sink->ExpectProbes(value);
                std::vector<Clock::time_point> sent(kDevices);
                for (int d = 0; d < kDevices; ++d) {
                    sent[d] = Clock::now();
                    SendCommand(simulators[d], "set 2 " + std::to_string(kProbeAddress) + " " + std::to_string(value));
                }
                for (int d = 0; d < kDevices; ++d) {
                    TakeReply(simulators[d]);
                    Clock::time_point seen;
                    if (sink->WaitProbe(d, seen))
                        latencies.push_back(std::chrono::duration<double, std::milli>(seen - sent[d]).count());
                }
            }
            std::printf("(c) PLC change to OnDataChange over %zu changes: 50th percentile %.1f ms, 99th %.1f ms, most "
                        "%.1f ms (update rate %u ms + scan %u ms + 10 ms: target <= %u ms)\n",
                        latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                        Percentile(latencies, 1.0), kRateMs, kRateMs, 2 * kRateMs + 10);
            if (latencies.size() < static_cast<std::size_t>(samples) / 2) status = 1;

            // The last value of every item arrives: stop the animations, let two periods pass and
            // compare each item's last delivery with the PLC's memory.
            for (Simulator& simulator : simulators) Command(simulator, "animate clear");
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * kRateMs));
            const CountingSink::Snapshot last = sink->Take();
            int stale = 0;
            for (int d = 0; d < kDevices; ++d) {
                for (DWORD first = 0; first < kItemsPerDevice; first += kBlockWords) {
                    const std::string reply = Command(simulators[d], "get 2 " + std::to_string(first) + " " +
                                                                         std::to_string(kBlockWords));
                    const char* cursor = reply.c_str() + (reply.rfind("ok", 0) == 0 ? 2 : reply.size());
                    for (DWORD k = 0; k < kBlockWords; ++k) {
                        char* end = nullptr;
                        const unsigned long word = std::strtoul(cursor, &end, 16);
                        if (end == cursor) {
                            ++stale;
                            break;
                        }
                        cursor = end;
                        if (last.lastValue[d * kItemsPerDevice + first + k] != static_cast<WORD>(word)) ++stale;
                    }
                }
            }
            std::printf("    after the animations stopped: %d of %d items whose last delivered value is not the PLC's\n",
                        stale, kItems);
            if (stale != 0 || after.repeats != before.repeats || after.backwards != before.backwards) status = 1;
            std::fflush(stdout);
            TimeSeam::SetPauseDivisor(1000);  // the pause after each closed transport is not the bench's
        }
        sink.Reset();
        server.Reset();
    }
    for (Simulator& simulator : simulators) {
        kill(simulator.pid, SIGTERM);
        waitpid(simulator.pid, nullptr, 0);
        close(simulator.input);
        std::fclose(simulator.output);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}
