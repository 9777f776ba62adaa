// Alarm latency, measured the way an OPC AE client sees it: from a change of PLC memory to the
// OnEvent that carries the condition's new state. The server is created in this process through
// activation (host start, configuration load, alarm side, internal DA group, scanning and event
// delivery take the real path) against one simulated PLC on 127.0.0.1. A limit item is moved
// between its normal band and HI at a random phase of the scan; each move raises one event.
//
// Bound per sample: the binder group's revised update rate + the scan period (the same rate) +
// the subscription's revised buffer time + 10 ms. The 50th and 99th percentiles are printed
// with the bound; the exit status is 1 when the 99th percentile is above it.
//
// Usage: bench_ae_latency [--samples N] [--period SECONDS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "driver/plc_area.h"
#include "opc/condition_state_memory.h"
#include "opc/opcae.h"
#include "platform/com/taskalloc.h"
#include "platform/com/activation.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "runtime/identity.h"
#include "tests/support/configuration_text.h"
#include "comclient/in_process_server.h"
#include "tools/plcsim/plc_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr WORD kLevelAddress = 10;

class TimingSink final : public ComObject<TimingSink, IOPCEventSink> {
public:
    HRESULT OnEvent(OPCHANDLE, BOOL refresh, BOOL, DWORD count, ONEVENTSTRUCT* events) override {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex_);
        for (DWORD i = 0; i < count && !refresh; ++i) {
            if ((events[i].wChangeMask & OPC_CHANGE_ACTIVE_STATE) == 0) continue;
            const bool active = (events[i].wNewState & OPC_CONDITION_ACTIVE) != 0;
            arrivals_.push_back({active, now});
        }
        changed_.notify_all();
        return S_OK;
    }
    // The time the next active-state change to `active` arrived after `after`; false on time-out.
    bool WaitFor(bool active, Clock::time_point after, Clock::time_point& arrived) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& [state, time] : arrivals_)
                if (state == active && time >= after) {
                    arrived = time;
                    return true;
                }
            return false;
        });
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<bool, Clock::time_point>> arrivals_;
};

std::string Configuration(WORD port, double periodSeconds) {
    return test_support::ConfigurationText({
        {"LimitAlarmDefinitions", "1,0,\"Level\",0," + std::to_string(periodSeconds) +
                                      ",1,\"normal\",0,0,0,,1,0,0,0,,1,0,1,80,\"high\",500,0,0,0,,1,0"},
        {"Devices", "1,0,\"PLC\",0,0,\"127.0.0.1\"," + std::to_string(port) + ",0,4,0,1000,1000,3,0,5000,16,8,0,0,0,0,0,0"},
        {"DataItemsRoot", "1,1,\"Level\",0,0,0,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,1," + std::to_string(kLevelAddress) +
                              ",0,0,0,3,0,1,\"Level\",0,1,0"},
    });
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    int samples = 100;
    double period = 0.1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--period") == 0) period = std::atof(argv[i + 1]);
    }

    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("quorvel35-ae-latency-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    setenv("QUORVEL35_REGISTRY", (scratch / "registry.reg").c_str(), 1);
    setenv("KESTRACE_DIR", scratch.c_str(), 1);

    plcsim::PlcSimulator simulator;
    plcsim::SimulatorOptions options;
    options.tickMs = 0;
    if (FAILED(simulator.Start(options))) {
        std::fprintf(stderr, "cannot start the PLC simulator\n");
        return 1;
    }
    plc::AreaInfo words;
    plc::GetAreaInfo(1, words);
    simulator.Memory().Set(words.readMemoryType, kLevelAddress, 50);

    const std::filesystem::path file = scratch / "alarms.txt";
    std::ofstream(file, std::ios::binary) << Configuration(simulator.Port(), period);
    std::ofstream(scratch / "registry.reg", std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n"
           "\"FileName\"=\""
        << file.string() << "\"\r\n";

    int status = 0;
    {
        comclient::InProcessServer host;
        ComPtr<IOPCEventServer> server;
        HRESULT hr = CoCreateInstance(identity::kAeServerClsid, nullptr, CLSCTX_LOCAL_SERVER, IOPCEventServer::kIid,
                                      server.ReleaseAndGetVoidAddress());
        if (FAILED(hr)) {
            std::fprintf(stderr, "no AE server: 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }
        ComPtr<IOPCEventSubscriptionMgt> subscription;
        DWORD bufferTime = 0, maxSize = 0;
        hr = server->CreateEventSubscription(TRUE, 0, 1000, 1, IOPCEventSubscriptionMgt::kIid,
                                             reinterpret_cast<IUnknown**>(subscription.ReleaseAndGetAddressOf()),
                                             &bufferTime, &maxSize);
        ComPtr<TimingSink> sink;
        MakeComObject(sink);
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        if (SUCCEEDED(hr)) hr = subscription.As(container);
        if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IOPCEventSink::kIid, point.ReleaseAndGetAddressOf());
        if (SUCCEEDED(hr)) hr = point->Advise(sink->Identity(), &cookie);
        if (FAILED(hr)) {
            std::fprintf(stderr, "no subscription: 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }

        // The group's rate: the period in whole milliseconds (the scan runs at the same rate).
        const double rateMs = static_cast<double>(static_cast<DWORD>(period * 1000.0));
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> phase(0.0, rateMs);
        std::vector<double> latencies;
        bool active = false;
        // Samples start once the first value was evaluated (the condition has its "CV"): the
        // host's start, the first connection to the PLC and the first scan are not latency.
        std::u16string source = u"PLC.Level", conditionName = u"LIMIT_EXCEEDED";
        DWORD currentValue = 0xEA000002;
        bool evaluated = false;
        for (int attempt = 0; attempt < 2000 && !evaluated; ++attempt) {
            OPCCONDITIONSTATE* state = nullptr;
            if (SUCCEEDED(server->GetConditionState(source.data(), conditionName.data(), 1, &currentValue, &state))) {
                evaluated = state->pEventAttributes != nullptr && state->pEventAttributes[0].vt == VT_R8;
                FreeConditionState(state);
            }
            if (!evaluated) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!evaluated) {
            std::fprintf(stderr, "the level was never evaluated\n");
            return 1;
        }
        // Sample -1 is the first change after the first evaluation: it also waits for the
        // channel's periodic scanning to begin, so it is printed apart and not counted.
        for (int i = -1; i < samples; ++i) {
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(random)));
            active = !active;
            sink->Clear();
            const Clock::time_point changed = Clock::now();
            simulator.Memory().Set(words.readMemoryType, kLevelAddress, active ? 85 : 50);
            Clock::time_point arrived;
            if (!sink->WaitFor(active, changed, arrived)) {
                std::fprintf(stderr, "sample %d: no event within 20 s\n", i);
                status = 1;
                break;
            }
            if (i < 0) {
                std::printf("first change after the start: %.1f ms (not counted)\n", Milliseconds(arrived - changed));
                continue;
            }
            latencies.push_back(Milliseconds(arrived - changed));
        }
        point->Unadvise(cookie);
        point.Reset();
        container.Reset();
        subscription.Reset();
        server.Reset();

        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            const auto at = [&](double q) {
                return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
            };
            const double bound = rateMs + rateMs + bufferTime + 10.0;
            std::printf("AE latency, PLC memory change to OnEvent, %zu samples: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                        latencies.size(), at(0.5), at(0.99), latencies.back());
            std::printf("bound: group rate %.0f + scan period %.0f + buffer time %u + 10 = %.0f ms: %s\n", rateMs,
                        rateMs, static_cast<unsigned>(bufferTime), bound, at(0.99) <= bound ? "met" : "NOT met");
            std::printf("largest:");
            for (std::size_t i = latencies.size() > 5 ? latencies.size() - 5 : 0; i < latencies.size(); ++i)
                std::printf(" %.1f", latencies[i]);
            std::printf(" ms\n");
            if (at(0.99) > bound) status = 1;
        }
    }
    std::filesystem::remove_all(scratch);
    return status;
}
