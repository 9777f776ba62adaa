// Block execution end to end, against the PLC simulator on loopback.
//
// BM_RawPingPong / BM_DriverRead: one read exchange of 1, 10 or 100 words, first as a bare TCP
// request/answer on a socket of the benchmark's own thread, then as the driver runs it:
// ExecuteAll of a plan with one device and one block (a device task on the general pool, the
// link monitor, the transport lock, Transact on the device's SocketTransport). The summary at
// the end gives the driver's rate as a share of the raw one: what the driver adds.
//
// BM_DevicesInParallel: one-block plans over 1, 10 and 100 devices (each its own connection)
// on general pools of 2 and 8 workers; items are exchanges.
//
// BM_OneSilentDevice: ten devices, one of which never answers (receive time-out 50 ms). Items
// are the nine good devices' exchanges; the iteration time is what one ExecuteAll takes. With
// a hold-off the silent device is soon on hold and stops costing its time-out.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/block_execution.h"
#include "driver/device_block_table.h"
#include "driver/micrex_frame.h"
#include "driver/plc_device.h"
#include "driver/transport_provider.h"
#include "host/component_task_pool.h"
#include "kestrace/kestrace.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"
#include "platform/winsock/winsock.h"
#include "tools/plcsim/plc_simulator.h"

namespace {

namespace ws = winsock;

constexpr BYTE kWordArea = 5;

plcsim::PlcSimulator& StartedSimulator(plcsim::PlcSimulator& simulator, bool silent) {
    plcsim::SimulatorOptions options;
    options.tickMs = 0;
    if (SUCCEEDED(simulator.Start(options)) && silent) {
        simulator.AddFault({.kind = plcsim::FaultKind::Silence});
    }
    return simulator;
}

// One answering simulator for every benchmark, so raw and driver exchanges meet the same peer.
plcsim::PlcSimulator& Simulator() {
    static plcsim::PlcSimulator simulator;
    static plcsim::PlcSimulator& started = StartedSimulator(simulator, false);
    return started;
}

plcsim::PlcSimulator& SilentSimulator() {
    static plcsim::PlcSimulator simulator;
    static plcsim::PlcSimulator& started = StartedSimulator(simulator, true);
    return started;
}

ComPtr<PlcDevice> MakeDevice(WORD port, DWORD receiveTimeoutMs, DWORD failureLimit, DWORD holdOffMs) {
    DeviceColumns row;
    row.name = u"Press";
    row.address = u"127.0.0.1";
    row.port = port;
    row.modelKey = 8;
    row.receiveTimeout = static_cast<LONG>(receiveTimeoutMs);
    row.sendTimeout = 5000;
    row.failureLimit = static_cast<LONG>(failureLimit);
    row.holdOff = static_cast<LONG>(holdOffMs);
    ComPtr<PlcDevice> device;
    if (FAILED(MakeComObject(device)) || FAILED(device->Apply(row, nullptr))) return nullptr;
    return device;
}

Block ReadBlock(WORD words) {
    Block block;
    block.areaCode = kWordArea;
    block.count = words;
    micrex::BuildReadRequest({kWordArea, 0, words, 0}, block.requestTemplate);
    block.workingRequest = block.requestTemplate;
    return block;
}

// A general pool, a provider and a one-block plan per device, as an operation would run them.
struct DriverRig {
    std::unique_ptr<ComponentTaskPool> pool;
    ComPtr<TransportProvider> provider;
    std::vector<ComPtr<PlcDevice>> devices;
    std::unique_ptr<DeviceBlockTable> plan = std::make_unique<DeviceBlockTable>(BlockMode::Read);
    std::unique_ptr<DeviceResultTable> results = std::make_unique<DeviceResultTable>();

    bool Start(LONG workers) {
        return SUCCEEDED(ComponentTaskPool::Create(workers, pool)) && SUCCEEDED(MakeComObject(provider));
    }
    bool Add(const ComPtr<PlcDevice>& device, WORD words) {
        DeviceBlockList* list = device ? plan->FindOrInsert(device.Get()) : nullptr;
        if (list == nullptr) return false;
        devices.push_back(device);
        list->items.push_back(ReadBlock(words));
        return true;
    }
    HRESULT Execute() { return ExecuteAll(*plan, *provider, *pool, *results); }
    // Results of state Done with data, over every device.
    std::size_t GoodResults() const {
        std::size_t good = 0;
        for (const DeviceResultList& list : results->Used()) {
            for (const BlockResult& result : list.items) {
                if (result.state == BlockState::Done && !result.data.empty()) ++good;
            }
        }
        return good;
    }
    // The exchanges after a start are warm-up exchanges (pause, reported as failed); run them
    // before measuring, with their pause shortened.
    void WarmUp() {
        ScopedTimeSeam shortPauses(1000);
        for (int i = 0; i < 3; ++i) Execute();
    }
    ~DriverRig() {
        if (provider) {
            ScopedTimeSeam shortPauses(1000);
            provider->CloseAllTransports();
        }
        pool.reset();
    }
};

void BM_RawPingPong(benchmark::State& state) {
    const WORD words = static_cast<WORD>(state.range(0));
    plcsim::PlcSimulator& simulator = Simulator();
    ws::WSADATA data{};
    ws::WSAStartup(ws::MakeWord(1, 1), &data);
    const ws::SOCKET socket = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    ws::sockaddr_in address{};
    address.sin_family = ws::AF_INET;
    address.sin_port = ws::htons(simulator.Port());
    address.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
    const int noDelay = 1;
    ws::setsockopt(socket, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (simulator.Port() == 0 || ws::connect(socket, reinterpret_cast<ws::sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect to the simulator");
        ws::closesocket(socket);
        ws::WSACleanup();
        return;
    }
    micrex::Frame request;
    micrex::BuildReadRequest({kWordArea, 0, words, 0}, request);
    const std::size_t expected = micrex::ExpectedAnswerSize(request.View());
    micrex::Frame answer;
    WORD sequence = 0;
    ws::fd_set readSet;
    for (auto _ : state) {
        sequence = micrex::NextSequence(sequence);
        micrex::StampSequence(request.Span(), sequence);
        if (ws::send(socket, reinterpret_cast<const char*>(request.bytes.data()), static_cast<int>(request.size), 0) !=
            static_cast<int>(request.size)) {
            state.SkipWithError("send failed");
            break;
        }
        answer.size = 0;
        bool failed = false;
        while (const std::size_t missing = micrex::AnswerBytesMissing(answer.View(), expected)) {
            readSet.Clear();
            readSet.Add(socket);
            const ws::timeval wait{5, 0};
            const int received = ws::select(0, &readSet, nullptr, nullptr, &wait) == 1
                                     ? ws::recv(socket, reinterpret_cast<char*>(answer.bytes.data() + answer.size),
                                                static_cast<int>(missing), 0)
                                     : -1;
            if (received <= 0) {
                failed = true;
                break;
            }
            answer.size += static_cast<std::size_t>(received);
        }
        if (failed) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ws::closesocket(socket);
    ws::WSACleanup();
}
BENCHMARK(BM_RawPingPong)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

void BM_DriverRead(benchmark::State& state) {
    const WORD words = static_cast<WORD>(state.range(0));
    DriverRig rig;
    if (!rig.Start(2) || !rig.Add(MakeDevice(Simulator().Port(), 5000, 3, 0), words)) {
        state.SkipWithError("cannot set up the driver");
        return;
    }
    rig.WarmUp();
    for (auto _ : state) {
        if (rig.Execute() != S_OK || rig.GoodResults() != 1) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverRead)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The same exchange without the device task: ExecuteBlock on the benchmark's own thread (link
// monitor, transport lock, Transact). Its distance to BM_DriverRead is the cost of handing the
// device to a pool worker and waiting for it; its distance to BM_RawPingPong is the exchange's.
void BM_DriverBlockInline(benchmark::State& state) {
    const WORD words = static_cast<WORD>(state.range(0));
    DriverRig rig;
    if (!rig.Start(2) || !rig.Add(MakeDevice(Simulator().Port(), 5000, 3, 0), words)) {
        state.SkipWithError("cannot set up the driver");
        return;
    }
    rig.WarmUp();
    DeviceBlockList& list = rig.plan->Used()[0];
    ComPtr<IPlcTransport> transport;
    rig.provider->GetTransport(list.device.Get(), transport.ReleaseAndGetAddressOf());
    BlockResult result;
    for (auto _ : state) {
        if (ExecuteBlock(list.items[0], *list.device, *transport, *rig.provider, result) != S_OK ||
            result.data.empty()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverBlockInline)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// What handing one task to the general pool and waiting for its end costs by itself: a task
// that does nothing, ended the way a device task ends (its owner's release signals).
class TaskEndSignal final : public ComObject<TaskEndSignal, IUnknown> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;
    explicit TaskEndSignal(Semaphore& ended) : ended_(ended) {}
    ~TaskEndSignal() override { ended_.Release(); }
    static void Run(void*) {}

private:
    Semaphore& ended_;
};

void BM_PoolRoundTrip(benchmark::State& state) {
    std::unique_ptr<ComponentTaskPool> pool;
    if (FAILED(ComponentTaskPool::Create(2, pool))) {
        state.SkipWithError("no pool");
        return;
    }
    Semaphore ended(0, 1);
    for (auto _ : state) {
        ComPtr<TaskEndSignal> task;
        MakeComObject(task, ended);
        pool->ScheduleTask(&TaskEndSignal::Run, nullptr, 0, 0, nullptr, ComPtr<IUnknown>(task->Identity()));
        task.Reset();
        WaitForSingleObject(ended, INFINITE);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolRoundTrip)->UseRealTime();

// Arguments: devices, general-pool workers.
void BM_DevicesInParallel(benchmark::State& state) {
    const auto devices = static_cast<std::size_t>(state.range(0));
    DriverRig rig;
    bool ready = rig.Start(static_cast<LONG>(state.range(1)));
    for (std::size_t i = 0; ready && i < devices; ++i) ready = rig.Add(MakeDevice(Simulator().Port(), 5000, 3, 0), 10);
    if (!ready) {
        state.SkipWithError("cannot set up the driver");
        return;
    }
    rig.WarmUp();
    for (auto _ : state) {
        if (rig.Execute() != S_OK || rig.GoodResults() != devices) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(devices));
}
BENCHMARK(BM_DevicesInParallel)
    ->ArgsProduct({{1, 10, 100}, {2, 8}})
    ->ArgNames({"devices", "workers"})
    ->UseRealTime();

// Arguments: hold-off of the silent device in ms (0: it is tried every time), workers.
void BM_OneSilentDevice(benchmark::State& state) {
    constexpr std::size_t kGoodDevices = 9;
    const auto holdOffMs = static_cast<DWORD>(state.range(0));
    DriverRig rig;
    bool ready = rig.Start(static_cast<LONG>(state.range(1))) &&
                 rig.Add(MakeDevice(SilentSimulator().Port(), 50, 3, holdOffMs), 10);
    for (std::size_t i = 0; ready && i < kGoodDevices; ++i) {
        ready = rig.Add(MakeDevice(Simulator().Port(), 5000, 3, 0), 10);
    }
    if (!ready) {
        state.SkipWithError("cannot set up the driver");
        return;
    }
    rig.WarmUp();
    for (auto _ : state) {
        if (rig.Execute() != S_OK || rig.GoodResults() != kGoodDevices) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(kGoodDevices));
}
BENCHMARK(BM_OneSilentDevice)
    ->ArgsProduct({{0, 60000}, {2, 8}})
    ->ArgNames({"holdoff_ms", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints what the console reporter prints, and keeps the rates so that the driver's can be
// set against the raw exchange's at the end.
class RateKeepingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
        }
    }

    void PrintDriverShare() const {
        for (const char* words : {"1", "10", "100"}) {
            const auto raw = rates_.find(std::string("BM_RawPingPong/") + words + "/real_time");
            const auto driver = rates_.find(std::string("BM_DriverRead/") + words + "/real_time");
            const auto inlineBlock = rates_.find(std::string("BM_DriverBlockInline/") + words + "/real_time");
            if (raw == rates_.end() || driver == rates_.end() || raw->second <= 0) continue;
            std::printf("read of %3s words: raw %8.0f/s, driver %8.0f/s, driver/raw %5.1f %%", words, raw->second,
                        driver->second, 100.0 * driver->second / raw->second);
            if (inlineBlock != rates_.end()) {
                std::printf(", block without task %8.0f/s (%5.1f %% of raw)", inlineBlock->second,
                            100.0 * inlineBlock->second / raw->second);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    // The silent device's receive errors go to a trace file of the benchmark's own.
    const std::filesystem::path traceDirectory =
        std::filesystem::temp_directory_path() / ("bench-driver-blocks-" + std::to_string(::getpid()));
    ::setenv("KESTRACE_DIR", traceDirectory.c_str(), 1);
    char traceName[] = "bench.tbl";
    set_trace_file_name_new(traceName);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintDriverShare();
    benchmark::Shutdown();

    std::error_code ignored;
    std::filesystem::remove_all(traceDirectory, ignored);
    return 0;
}
