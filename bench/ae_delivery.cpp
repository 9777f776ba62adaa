// What the event server's delivery costs, measured on the AE side itself (the alarm binders,
// which would drive conditions from data items, are not part of this benchmark): the event
// server on a real AE task pool, its client objects and subscriptions created as a client
// creates them, conditions driven through the seam the alarm sources use.
//
//   ConditionChangesToOneSubscriber: 10 000 condition changes per second, paced in steps of
//     100 changes, to one subscription with buffer time 100 ms and maximum size 1000, for two
//     seconds. Counters: events delivered per second, lost events (must be 0), the largest
//     batch (never above the maximum size), the process's CPU time per event (producer, server
//     and the thin sink) without the pacing, and the pacing's own CPU time per event apart.
//
// The program fails (exit status 1) when events are lost or a batch is larger than allowed.
//   RefreshOfAllConditions: 1000 active conditions and 20 subscriptions; every subscription
//     refreshes at once and the time until the last batch of all 20 has arrived is taken.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "diagnostics/counter_block.h"
#include "opc/opcae.h"
#include "opcae/ae_host_services.h"
#include "opcae/event_categories.h"
#include "opcae/event_server.h"
#include "opcae/event_subscription.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/win32/time.h"
#include "runtime/component_task_pool.h"
#include "runtime/identity.h"
#include "runtime/server_settings.h"
#include "tests/support/host_services_fakes.h"

namespace {

using BenchHost = test_support::FakeAEHost;

class Connection final : public ComObject<Connection, IServerConnection> {
public:
    explicit Connection(ComPtr<IServerSide> side) : side_(std::move(side)) {}
    HRESULT Connect(DWORD, IUnknown** host, IServerSide** side) override {
        std::lock_guard lock(mutex_);
        // The old count is tested, so just the change from 0 to 1 starts the server side. The
        // mutex keeps a start from overlapping the stop in Disconnect.
        if (connections_++ == 0) side_->Start();
        // Accounts for the pointer handed out in *host, which by COM rules the caller must
        // release.
        AddRef();
        *host = Identity();
        return side_.CopyTo(side);
    }
    HRESULT Disconnect(DWORD, IServerSide*) override {
        std::lock_guard lock(mutex_);
        if (--connections_ == 0) side_->Stop();
        // S_FALSE still passes SUCCEEDED, and it is returned whether or not this call stopped the
        // server side.
        return S_FALSE;
    }

private:
    std::mutex mutex_;
    int connections_ = 0;
    ComPtr<IServerSide> side_;
};

// Counts what arrives; copies nothing.
class CountingSink final : public ComObject<CountingSink, IOPCEventSink> {
public:
    // Refresh batches are left out of events but do count towards largestBatch. A refresh batch of
    // 100 can therefore raise largestBatch to 100 while events stays as it was.
    HRESULT OnEvent(OPCHANDLE, BOOL refresh, BOOL lastRefresh, DWORD count, ONEVENTSTRUCT*) override {
        std::lock_guard lock(mutex_);
        if (!refresh) events += count;
        if (count > largestBatch) largestBatch = count;
        if (lastRefresh) ++lastRefreshes;
        changed_.notify_all();
        return S_OK;
    }
    // The predicate runs with mutex_ held, so it can read the counters directly but must not lock
    // the mutex itself. After 60 seconds the result is whatever the predicate then says.
    template <class Predicate>
    bool WaitFor(Predicate done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), done);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t events = 0;
    DWORD largestBatch = 0;
    int lastRefreshes = 0;
};

struct EventSide {
    EventSide() {
        ComponentTaskPool::Create(2, pool);
        host.aePool = pool.get();
        host.startTime = GetSystemFileTime();
        CreateEventServer(host, server);
        MakeComObject(connection, ComPtr<IServerSide>(server.Get()));
        CreateAEServer(connection.Get(), IOPCEventServer::kIid, client.ReleaseAndGetVoidAddress());
    }
    ~EventSide() {
        client.Reset();
        pool.reset();
    }
    ComPtr<IOPCEventSubscriptionMgt> Subscribe(DWORD bufferTime, DWORD maxSize, CountingSink& sink, DWORD* cookie) {
        ComPtr<IOPCEventSubscriptionMgt> subscription;
        DWORD revisedBufferTime = 0, revisedMaxSize = 0;
        client->CreateEventSubscription(TRUE, bufferTime, maxSize, 1, IOPCEventSubscriptionMgt::kIid,
                                        reinterpret_cast<IUnknown**>(subscription.ReleaseAndGetAddressOf()),
                                        &revisedBufferTime, &revisedMaxSize);
        ComPtr<IConnectionPointContainer> container;
        subscription.As(container);
        ComPtr<IConnectionPoint> point;
        container->FindConnectionPoint(IOPCEventSink::kIid, point.ReleaseAndGetAddressOf());
        point->Advise(sink.Identity(), cookie);
        return subscription;
    }
    ComPtr<IAlarmCondition> LimitCondition(const std::u16string& source) {
        ComPtr<IAlarmCondition> condition;
        server->CreateCondition(source, kConditionLimitExceeded, u"Bench.Area\nBench", condition);
        ConditionUpdate update(*condition);
        condition->SetCategory(kCategoryLimit);
        condition->DefineSubCondition(u"LO_LO", 800, u"Default Definition Text", u"low low");
        condition->DefineSubCondition(u"LO", 600, u"Default Definition Text", u"low");
        condition->DefineSubCondition(u"HI", 600, u"Default Definition Text", u"high");
        condition->DefineSubCondition(u"HI_HI", 800, u"Default Definition Text", u"high high");
        return condition;
    }

    // Declared first and so destroyed last, after the server that was created on it.
    BenchHost host;
    std::unique_ptr<ComponentTaskPool> pool;
    ComPtr<COPCEventServer> server;
    ComPtr<Connection> connection;
    ComPtr<IOPCEventServer> client;
};

// Set by a benchmark that lost what it counts; the exit status tells.
std::atomic<int> failures{0};

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User plus system time of all threads in the process, so pool threads are included. For example,
// 1 s and 500000 microseconds give 1.5. Callers use the difference of two readings.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ConditionChangesToOneSubscriber(benchmark::State& state) {
    constexpr int kChangesPerSecond = 10000;
    constexpr int kSeconds = 2;
    constexpr DWORD kMaxSize = 1000;
    constexpr int kPacingStep = 100;
    for (auto _ : state) {
        EventSide side;
        std::vector<ComPtr<IAlarmCondition>> conditions;
        for (int i = 0; i < 100; ++i) {
            const std::string name = "Bench.Item" + std::to_string(i);
            conditions.push_back(side.LimitCondition(std::u16string(name.begin(), name.end())));
        }
        ComPtr<CountingSink> owned;
        MakeComObject(owned);
        CountingSink* sink = owned.Get();
        DWORD cookie = 0;
        ComPtr<IOPCEventSubscriptionMgt> subscription = side.Subscribe(100, kMaxSize, *sink, &cookie);

        const double cpuBefore = CpuSeconds();
        double pacingCpu = 0;
        const auto start = std::chrono::steady_clock::now();
        const int total = kChangesPerSecond * kSeconds;
        for (int i = 0; i < total; ++i) {
            // Paced in steps: change i is due at start + i / rate, and one wait covers a step of
            // kPacingStep changes. A wait per change would cost more than the change itself;
            // what the waits cost is measured on this thread and kept apart.
            if (i % kPacingStep == 0) {
                const auto due = start + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / kChangesPerSecond);
                const double pacingStart = ThreadCpuSeconds();
                std::this_thread::sleep_until(due);
                pacingCpu += ThreadCpuSeconds() - pacingStart;
            }
            IAlarmCondition& condition = *conditions[i % conditions.size()];
            // Alternate between two sub-conditions so that every change is an event.
            condition.ActivateSubCondition((i / conditions.size()) % 2 == 0 ? u"HI" : u"HI_HI", GetSystemFileTime());
        }
        sink->WaitFor([&] { return sink->events >= static_cast<std::size_t>(total); });
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = CpuSeconds() - cpuBefore;
        ComPtr<IAESubscriptionPrivate> inside;
        subscription.As(inside);
        const double lost = static_cast<double>(total) - static_cast<double>(sink->events);
        state.counters["events_per_s"] = sink->events / elapsed;
        state.counters["lost"] = lost;
        state.counters["lost_by_server"] = static_cast<double>(inside->LostEvents());
        state.counters["largest_batch"] = sink->largestBatch;
        state.counters["cpu_us_per_event"] = (cpu - pacingCpu) * 1e6 / total;
        state.counters["pacing_cpu_us_per_event"] = pacingCpu * 1e6 / total;
        if (lost != 0 || inside->LostEvents() != 0 || sink->largestBatch > kMaxSize) {
            ++failures;
            state.SkipWithError("events were lost or a batch was larger than the maximum size");
        }
    }
}
BENCHMARK(ConditionChangesToOneSubscriber)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RefreshOfAllConditions(benchmark::State& state) {
    constexpr int kConditions = 1000;
    constexpr int kSubscriptions = 20;
    EventSide side;
    std::vector<ComPtr<IAlarmCondition>> conditions;
    for (int i = 0; i < kConditions; ++i) {
        std::string name = "Bench.Level" + std::to_string(i);
        conditions.push_back(side.LimitCondition(std::u16string(name.begin(), name.end())));
        conditions.back()->ActivateSubCondition(u"HI", GetSystemFileTime());
    }
    std::vector<ComPtr<CountingSink>> sinks(kSubscriptions);
    std::vector<ComPtr<IOPCEventSubscriptionMgt>> subscriptions;
    std::vector<DWORD> cookies(kSubscriptions);
    for (int i = 0; i < kSubscriptions; ++i) {
        MakeComObject(sinks[i]);
        subscriptions.push_back(side.Subscribe(100, 100, *sinks[i], &cookies[i]));
    }
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < kSubscriptions; ++i) subscriptions[i]->Refresh(cookies[i]);
        bool complete = true;
        for (int i = 0; i < kSubscriptions; ++i)
            complete = sinks[i]->WaitFor([&] { return sinks[i]->lastRefreshes >= round; }) && complete;
        if (!complete) {
            ++failures;
            state.SkipWithError("a refresh never completed");
            break;
        }
    }
    state.counters["largest_batch"] = sinks[0]->largestBatch;
}
BENCHMARK(RefreshOfAllConditions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failures.load() == 0 ? 0 : 1;
}
