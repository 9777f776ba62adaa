// Block execution end to end, against the PLC simulator on loopback.
//
// BM_RawPingPong / BM_DriverRead: one read exchange of 1, 10 or 100 words, first as a bare TCP
// request/answer on a socket of the benchmark's own thread, then as the driver runs it:
// ExecuteAll of a plan with one device and one block (run on the calling thread: the link
// monitor, the transport lock, Transact on the device's SocketTransport). BM_DriverVersusRaw
// takes the two in turn, which keeps the comparison fair on a machine whose load changes; the
// summary at the end gives the driver's rate as a share of the raw one: what the driver adds.
// BM_DriverBlockInline is ExecuteBlock alone; BM_PoolRoundTrip what handing a device to a pool
// worker costs, which every device of a plan but the last pays.
//
// On several CPUs each exchange's time depends on where the simulator's connection thread
// wakes: on the caller's CPU a round trip takes a few microseconds, on an idle other CPU of a
// virtual machine tens of them, and the raw and the driver connection may land differently.
// For the driver-against-raw share run it on one CPU, where both meet the same peer the same
// way: taskset -c 0 bench_driver_blocks --benchmark_filter=DriverVersusRaw//
// BM_DevicesInParallel: one-block plans over 1, 10 and 100 devices (each its own connection)
// on general pools of 2 and 8 workers; items are exchanges.
//
// BM_OneSilentDevice: ten devices, one of which never answers (receive time-out 50 ms). Items
// are the nine good devices' exchanges; the iteration time is what one ExecuteAll takes. With
// a hold-off the silent device is soon on hold and stops costing its time-out.
//
// BM_SilentAmongTenChannels: the same ten devices as the scanner runs them, each on a channel of
// its own that runs ExecuteAll on a one-device plan again and again as a task of one pool (the
// DA pool's part: a one-device plan runs on the calling worker); windows of fixed length, all
// ten healthy and one silent (time-out 50 ms, never on hold) in turn. Counters give the nine
// other devices' exchanges per second in both windows and the share they keep, beside the share
// a silent device's one worker leaves them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_plant.h"
#include "driver/block_execution.h"
#include "driver/device_block_table.h"
#include "driver/micrex_frame.h"
#include "driver/plc_device.h"
#include "driver/transport_provider.h"
#include "runtime/component_task_pool.h"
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

// A bare TCP connection to the simulator that sends one read request and takes its whole
// answer: the least an exchange can cost on this machine.
class RawConnection {
public:
    RawConnection(WORD port, WORD words) {
        ws::WSADATA data{};
        started_ = ws::WSAStartup(ws::MakeWord(1, 1), &data) == 0;
        socket_ = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
        ws::sockaddr_in address{};
        address.sin_family = ws::AF_INET;
        address.sin_port = ws::htons(port);
        address.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
        const int noDelay = 1;
        ws::setsockopt(socket_, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                       sizeof noDelay);
        connected_ = port != 0 && ws::connect(socket_, reinterpret_cast<ws::sockaddr*>(&address), sizeof address) == 0;
        micrex::BuildReadRequest({kWordArea, 0, words, 0}, request_);
        expected_ = micrex::ExpectedAnswerSize(request_.View());
    }
    ~RawConnection() {
        ws::closesocket(socket_);
        if (started_) ws::WSACleanup();
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return connected_; }

    bool Exchange() {
        sequence_ = micrex::NextSequence(sequence_);
        micrex::StampSequence(request_.Span(), sequence_);
        if (ws::send(socket_, reinterpret_cast<const char*>(request_.bytes.data()), static_cast<int>(request_.size),
                     0) != static_cast<int>(request_.size)) {
            return false;
        }
        answer_.size = 0;
        while (const std::size_t missing = micrex::AnswerBytesMissing(answer_.View(), expected_)) {
            readSet_.Clear();
            readSet_.Add(socket_);
            const ws::timeval wait{5, 0};
            const int received = ws::select(0, &readSet_, nullptr, nullptr, &wait) == 1
                                     ? ws::recv(socket_, reinterpret_cast<char*>(answer_.bytes.data() + answer_.size),
                                                static_cast<int>(missing), 0)
                                     : -1;
            if (received <= 0) return false;
            answer_.size += static_cast<std::size_t>(received);
        }
        return true;
    }

private:
    bool started_ = false;
    bool connected_ = false;
    ws::SOCKET socket_ = ws::INVALID_SOCKET;
    micrex::Frame request_;
    micrex::Frame answer_;
    std::size_t expected_ = 0;
    WORD sequence_ = 0;
    ws::fd_set readSet_;
};

void BM_RawPingPong(benchmark::State& state) {
    RawConnection raw(Simulator().Port(), static_cast<WORD>(state.range(0)));
    if (!raw.Connected()) {
        state.SkipWithError("cannot connect to the simulator");
        return;
    }
    for (auto _ : state) {
        if (!raw.Exchange()) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPingPong)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The rig's plan run once an iteration, each run `goodDevices` good exchanges (items are
// exchanges), once `ready` says the rig was set up.
void RunPlan(benchmark::State& state, DriverRig& rig, bool ready, std::size_t goodDevices) {
    if (!ready) {
        state.SkipWithError("cannot set up the driver");
        return;
    }
    rig.WarmUp();
    for (auto _ : state) {
        if (rig.Execute() != S_OK || rig.GoodResults() != goodDevices) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(goodDevices));
}

void BM_DriverRead(benchmark::State& state) {
    const WORD words = static_cast<WORD>(state.range(0));
    DriverRig rig;
    RunPlan(state, rig, rig.Start(2) && rig.Add(MakeDevice(Simulator().Port(), 5000, 3, 0), words), 1);
}
BENCHMARK(BM_DriverRead)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Raw and driver exchanges taken in turn, so that both meet the same load on a shared machine:
// each iteration is one raw exchange and one ExecuteAll of the one-block plan, each timed on its
// own. The counters give both rates and the driver's share of the raw rate.
void BM_DriverVersusRaw(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const WORD words = static_cast<WORD>(state.range(0));
    RawConnection raw(Simulator().Port(), words);
    DriverRig rig;
    if (!raw.Connected() || !rig.Start(2) || !rig.Add(MakeDevice(Simulator().Port(), 5000, 3, 0), words)) {
        state.SkipWithError("cannot set up");
        return;
    }
    rig.WarmUp();
    Clock::duration rawTime{};
    Clock::duration driverTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool rawDone = raw.Exchange();
        const auto t1 = Clock::now();
        const bool driverDone = rig.Execute() == S_OK && rig.GoodResults() == 1;
        const auto t2 = Clock::now();
        if (!rawDone || !driverDone) {
            state.SkipWithError("exchange failed");
            break;
        }
        rawTime += t1 - t0;
        driverTime += t2 - t1;
    }
    const double exchanges = static_cast<double>(state.iterations());
    const double rawRate = exchanges / std::chrono::duration<double>(rawTime).count();
    const double driverRate = exchanges / std::chrono::duration<double>(driverTime).count();
    state.counters["raw_per_s"] = rawRate;
    state.counters["driver_per_s"] = driverRate;
    state.counters["driver_share_pct"] = 100.0 * driverRate / rawRate;
}
BENCHMARK(BM_DriverVersusRaw)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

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
    RunPlan(state, rig, ready, devices);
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
    RunPlan(state, rig, ready, kGoodDevices);
}
BENCHMARK(BM_OneSilentDevice)
    ->ArgsProduct({{0, 60000}, {2, 8}})
    ->ArgNames({"holdoff_ms", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One channel of the scanner: a plan of its own device and one block, run again and again as a
// task of the pool that stands for the DA pool, as a channel's scan runs there. The provider and
// the general pool are shared by every channel, as in the server.
struct ScannedChannel {
    std::unique_ptr<DeviceBlockTable> plan = std::make_unique<DeviceBlockTable>(BlockMode::Read);
    std::unique_ptr<DeviceResultTable> results = std::make_unique<DeviceResultTable>();
    // Written by the channel's thread only while a window runs; read after it is joined.
    std::uint64_t calls = 0;
    std::uint64_t goodExchanges = 0;

    bool Add(const ComPtr<PlcDevice>& device) {
        DeviceBlockList* list = device ? plan->FindOrInsert(device.Get()) : nullptr;
        if (list == nullptr) return false;
        list->items.push_back(ReadBlock(10));
        return true;
    }
    bool ExecuteOnce(DriverRig& shared) {
        if (ExecuteAll(*plan, *shared.provider, *shared.pool, *results) != S_OK) return false;
        for (const DeviceResultList& list : results->Used()) {
            for (const BlockResult& result : list.items) {
                if (result.state == BlockState::Done && !result.data.empty()) ++goodExchanges;
            }
        }
        ++calls;
        return true;
    }
    void WarmUp(DriverRig& shared) {
        ScopedTimeSeam shortPauses(1000);
        for (int i = 0; i < 3; ++i) ExecuteOnce(shared);
    }
};

// Runs every channel for `window` as a chain of tasks on `channelPool` (each task runs one call
// and schedules the next), so the channels share its workers as the scans share the DA pool's,
// and returns the seconds actually measured. A call that ends after the window closed is not
// counted, so a silent device's last time-out does not stretch the window; counts start from 0.
struct ChannelWindow {
    DriverRig& shared;
    ComponentTaskPool& channelPool;
    std::atomic<bool> closed{false};
    std::atomic<bool> failed{false};
    std::atomic<std::ptrdiff_t> running{0};
    Event allEnded{true, false};

    struct Link {
        ChannelWindow* window;
        ScannedChannel* channel;
    };

    static void Run(void* argument) {
        Link& link = *static_cast<Link*>(argument);
        ChannelWindow& self = *link.window;
        if (!self.closed.load(std::memory_order_acquire)) {
            const std::uint64_t goodBefore = link.channel->goodExchanges;
            const std::uint64_t callsBefore = link.channel->calls;
            if (!link.channel->ExecuteOnce(self.shared)) self.failed = true;
            if (self.closed.load(std::memory_order_acquire)) {
                link.channel->goodExchanges = goodBefore;
                link.channel->calls = callsBefore;
            } else if (self.channelPool.ScheduleTask(&Run, argument, 0, 0, nullptr)) {
                return;
            } else {
                self.failed = true;
            }
        }
        if (self.running.fetch_sub(1) == 1) self.allEnded.Set();
    }
};

double RunChannelsFor(std::vector<ScannedChannel*>& channels, DriverRig& shared, ComponentTaskPool& channelPool,
                      std::chrono::milliseconds window, bool& allScheduled) {
    using Clock = std::chrono::steady_clock;
    for (ScannedChannel* channel : channels) channel->calls = channel->goodExchanges = 0;
    ChannelWindow run{shared, channelPool};
    std::vector<ChannelWindow::Link> links;
    for (ScannedChannel* channel : channels) links.push_back({&run, channel});
    run.running = static_cast<std::ptrdiff_t>(links.size());
    const auto start = Clock::now();
    for (ChannelWindow::Link& link : links) {
        if (!channelPool.ScheduleTask(&ChannelWindow::Run, &link, 0, 0, nullptr)) {
            run.failed = true;
            if (run.running.fetch_sub(1) == 1) run.allEnded.Set();
        }
    }
    std::this_thread::sleep_for(window);
    run.closed.store(true, std::memory_order_release);
    const auto end = Clock::now();
    WaitForSingleObject(run.allEnded, INFINITE);
    allScheduled = !run.failed;
    return std::chrono::duration<double>(end - start).count();
}

// Argument: workers of the pool the channels run on. One iteration: rounds of two windows, one with ten healthy
// channels, then one with the same nine beside the first channel's device replaced by a silent
// one. The two kinds of window are taken in turn so that both meet the same load on a shared
// machine; the rates are totals over all rounds.
void BM_SilentAmongTenChannels(benchmark::State& state) {
    constexpr std::size_t kOthers = 9;
    constexpr int kRounds = 4;
    constexpr std::chrono::milliseconds kWindow{1000};
    const auto workers = static_cast<LONG>(state.range(0));
    // Channels are declared before the rig so that the rig closes the transports and stops the
    // pool while the devices they belong to are still alive.
    std::vector<ScannedChannel> others(kOthers);
    ScannedChannel healthyFirst;
    ScannedChannel silentFirst;
    DriverRig shared;
    std::unique_ptr<ComponentTaskPool> channelPool;
    bool ready = shared.Start(2) && SUCCEEDED(ComponentTaskPool::Create(workers, channelPool)) && healthyFirst.Add(MakeDevice(Simulator().Port(), 5000, 3, 0)) &&
                 silentFirst.Add(MakeDevice(SilentSimulator().Port(), 50, 3, 0));
    for (ScannedChannel& channel : others) ready = ready && channel.Add(MakeDevice(Simulator().Port(), 5000, 3, 0));
    if (!ready) {
        state.SkipWithError("cannot set up the driver");
        return;
    }
    healthyFirst.WarmUp(shared);
    silentFirst.WarmUp(shared);
    for (ScannedChannel& channel : others) channel.WarmUp(shared);

    const auto othersGood = [&] {
        std::uint64_t good = 0;
        for (const ScannedChannel& channel : others) good += channel.goodExchanges;
        return static_cast<double>(good);
    };
    double healthySeconds = 0, healthyGood = 0, tenthGood = 0;
    double silentSeconds = 0, silentGood = 0, silentCalls = 0;
    bool scheduled = true;
    for (auto _ : state) {
        std::vector<ScannedChannel*> channels{&healthyFirst};
        for (ScannedChannel& channel : others) channels.push_back(&channel);
        for (int round = 0; round < kRounds && scheduled; ++round) {
            bool windowScheduled = false;
            channels.front() = &healthyFirst;
            healthySeconds += RunChannelsFor(channels, shared, *channelPool, kWindow, windowScheduled);
            healthyGood += othersGood();
            tenthGood += static_cast<double>(healthyFirst.goodExchanges);
            scheduled = scheduled && windowScheduled;

            channels.front() = &silentFirst;
            silentSeconds += RunChannelsFor(channels, shared, *channelPool, kWindow, windowScheduled);
            silentGood += othersGood();
            silentCalls += static_cast<double>(silentFirst.calls);
            scheduled = scheduled && windowScheduled;
        }
    }
    if (!scheduled || healthyGood <= 0 || healthySeconds <= 0 || silentSeconds <= 0) {
        state.SkipWithError("a device task could not be scheduled, or no exchange was made");
        return;
    }
    const double healthyRate = healthyGood / healthySeconds;
    const double silentRate = silentGood / silentSeconds;
    state.counters["nine_all_healthy_per_s"] = healthyRate;
    state.counters["nine_one_silent_per_s"] = silentRate;
    state.counters["kept_pct"] = 100.0 * silentRate / healthyRate;
    // The silent device's task holds at most one worker at a time.
    state.counters["target_pct"] = 100.0 * static_cast<double>(workers - 1) / static_cast<double>(workers);
    state.counters["tenth_healthy_per_s"] = tenthGood / healthySeconds;
    state.counters["silent_calls_per_s"] = silentCalls / silentSeconds;
}
BENCHMARK(BM_SilentAmongTenChannels)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("workers")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints what the console reporter prints, and keeps the rates so that the driver's can be
// set against the raw exchange's at the end.
class RateKeepingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions only the median is kept; without, the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            for (const char* name : {"items_per_second", "raw_per_s", "driver_per_s", "driver_share_pct",
                                     "nine_all_healthy_per_s", "nine_one_silent_per_s", "kept_pct", "target_pct"}) {
                const auto counter = run.counters.find(name);
                if (counter != run.counters.end()) values_[run.run_name.str() + " " + name] = counter->second.value;
            }
        }
    }

    void PrintDriverShare() const {
        std::printf("\n");
        for (const char* words : {"1", "10", "100"}) {
            const double raw = Value(std::string("BM_RawPingPong/") + words + "/real_time items_per_second");
            const double driver = Value(std::string("BM_DriverRead/") + words + "/real_time items_per_second");
            const double inlineBlock = Value(std::string("BM_DriverBlockInline/") + words + "/real_time items_per_second");
            const std::string turns = std::string("BM_DriverVersusRaw/") + words + "/real_time ";
            if (raw > 0 && driver > 0) {
                std::printf("read of %3s words, separate runs: raw %7.0f/s, driver %7.0f/s (%5.1f %%), block without "
                            "task %7.0f/s (%5.1f %%)\n",
                            words, raw, driver, 100.0 * driver / raw, inlineBlock, 100.0 * inlineBlock / raw);
            }
            if (Value(turns + "raw_per_s") > 0) {
                std::printf("read of %3s words, taken in turn: raw %7.0f/s, driver %7.0f/s (%5.1f %%)\n", words,
                            Value(turns + "raw_per_s"), Value(turns + "driver_per_s"),
                            Value(turns + "driver_share_pct"));
            }
        }
        for (const char* workers : {"2", "8"}) {
            const std::string run = std::string("BM_SilentAmongTenChannels/workers:") + workers +
                                    "/iterations:1/real_time ";
            if (Value(run + "nine_all_healthy_per_s") <= 0) continue;
            std::printf("ten channels, %s workers: nine devices %7.0f/s all healthy, %7.0f/s beside a silent one "
                        "(%5.1f %% kept, target %5.1f %%)\n",
                        workers, Value(run + "nine_all_healthy_per_s"), Value(run + "nine_one_silent_per_s"),
                        Value(run + "kept_pct"), Value(run + "target_pct"));
        }
    }

private:
    double Value(const std::string& key) const {
        const auto found = values_.find(key);
        return found == values_.end() ? 0.0 : found->second;
    }

    std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
    // The silent device's receive errors go to a trace file of the benchmark's own.
    const bench_support::ScratchFolder scratch("driver-blocks");
    char traceName[] = "bench.tbl";
    set_trace_file_name_new(traceName);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintDriverShare();
    benchmark::Shutdown();
    return 0;
}
