// Running block plans against simulated PLCs on loopback: results per device in plan order,
// devices served in parallel, the link monitor's hold-off and warm-up cases, transport errors,
// and one block in flight per device however many executions run at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/block_execution.h"
#include "driver/link_monitor.h"
#include "driver/transport_provider.h"
#include "runtime/component_task_pool.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"
#include "tests/driver/block_test_support.h"

namespace {

using block_test::DeviceSettings;
using block_test::MakeDevice;
using block_test::ReadBlock;
using block_test::WordBytes;

constexpr ULONGLONG kUnitsPerMs = 10000;

// A provider whose transports record how the exchanges on them overlap, and which can be told
// to refuse a device its transport.
class RecordingProvider final : public TransportProvider {
public:
    bool forwardLock = true;
    IPlcDevice* refusedDevice = nullptr;

protected:
    HRESULT CreateTransport(IPlcDevice* device, ComPtr<IPlcTransport>& transport) override {
        if (device == refusedDevice) return E_FAIL;
        ComPtr<IPlcTransport> socket;
        if (const HRESULT hr = TransportProvider::CreateTransport(device, socket); FAILED(hr)) return hr;
        ComPtr<block_test::OverlapRecordingTransport> recording;
        if (const HRESULT hr = MakeComObject(recording, socket, forwardLock); FAILED(hr)) return hr;
        transport = recording;
        return S_OK;
    }
};

// One letter per result: D done with data, E done without data, H on hold, T transport error.
char Letter(const BlockResult& result) {
    switch (result.state) {
        case BlockState::OnHold:
            return 'H';
        case BlockState::TransportError:
            return 'T';
        case BlockState::Done:
            return result.data.empty() ? 'E' : 'D';
    }
    return '?';
}

std::string Letters(const DeviceResultTable& results, const IPlcDevice* device) {
    std::string letters;
    if (const DeviceResultList* list = results.Find(device)) {
        for (const BlockResult& result : list->items) letters += Letter(result);
    }
    return letters;
}

class BlockExecutionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ComponentTaskPool::Create(2, pool_), S_OK);
        ASSERT_EQ(MakeComObject(provider_), S_OK);
    }
    void TearDown() override {
        provider_->CloseAllTransports();
        pool_.reset();
    }

    void StartSimulator(plcsim::PlcSimulator& simulator, BYTE cpuNumber = 0) {
        ASSERT_EQ(simulator.Start(block_test::SimulatorOptionsFor(cpuNumber)), S_OK);
    }

    block_test::OverlapRecordingTransport* RecordingTransportOf(IPlcDevice* device) {
        ComPtr<IPlcTransport> transport;
        if (FAILED(provider_->GetTransport(device, transport.ReleaseAndGetAddressOf()))) return nullptr;
        return static_cast<block_test::OverlapRecordingTransport*>(transport.Get());
    }

    block_test::TraceDirectory trace_;
    // Shortens the warm-up pauses and the pauses after each close; moved by the hold-off tests.
    ScopedTimeSeam seam_{1000};
    std::unique_ptr<ComponentTaskPool> pool_;
    ComPtr<RecordingProvider> provider_;
};

TEST_F(BlockExecutionTest, AnEmptyPlanReturnsAtOnceAndSchedulesNothing) {
    const ComPtr<PlcDevice> stale = MakeDevice({});
    DeviceResultTable results(BlockMode::Read);
    results.FindOrInsert(stale.Get())->items.emplace_back();  // left from an earlier execution
    DeviceBlockTable plan(BlockMode::Write);

    EXPECT_EQ(ExecuteAll(plan, *provider_, *pool_, results), S_OK);
    EXPECT_TRUE(results.Empty());
    EXPECT_EQ(results.Mode(), BlockMode::Write);
    EXPECT_EQ(pool_->CompletedCount(), 0u);
    EXPECT_EQ(pool_->ScheduledTaskCount(), 0);
    EXPECT_EQ(provider_->TransportCount(), 0u);
    EXPECT_EQ(provider_->LinkMonitorCount(), 0u);
}

TEST_F(BlockExecutionTest, RunsEveryBlockOfEveryDeviceInPlanOrder) {
    plcsim::PlcSimulator first, second;
    StartSimulator(first, 1);
    StartSimulator(second, 2);
    for (DWORD address = 0; address < 8; ++address) {
        first.Memory().Set(block_test::kWordMemoryType, 100 + address, static_cast<WORD>(0x1100 + address));
        second.Memory().Set(block_test::kWordMemoryType, 100 + address, static_cast<WORD>(0x2200 + address));
    }
    const ComPtr<PlcDevice> deviceOne = MakeDevice({.port = first.Port(), .cpuNumber = 1});
    const ComPtr<PlcDevice> deviceTwo = MakeDevice({.port = second.Port(), .cpuNumber = 2});
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(deviceOne.Get())->items = {ReadBlock(104, 2, 1), ReadBlock(100, 1, 1), ReadBlock(106, 2, 1)};
    plan.FindOrInsert(deviceTwo.Get())->items = {ReadBlock(101, 3, 2)};

    DeviceResultTable results;
    const ULONGLONG before = GetSystemFileTime();
    ASSERT_EQ(ExecuteAll(plan, *provider_, *pool_, results), S_OK);
    const ULONGLONG after = GetSystemFileTime();

    ASSERT_EQ(results.UsedCount(), 2u);
    const DeviceResultList* one = results.Find(deviceOne.Get());
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(one->items.size(), 3u);
    EXPECT_EQ(one->items[0].data, WordBytes({0x1104, 0x1105}));
    EXPECT_EQ(one->items[1].data, WordBytes({0x1100}));
    EXPECT_EQ(one->items[2].data, WordBytes({0x1106, 0x1107}));
    for (const BlockResult& result : one->items) {
        EXPECT_EQ(result.cpuNumber, 1);
        EXPECT_EQ(result.areaCode, block_test::kWordArea);
        EXPECT_EQ(QualityOf(result), kQualityGood);
        EXPECT_GE(result.receptionTime, before);
        EXPECT_LE(result.receptionTime, after);
    }
    EXPECT_EQ(one->items[0].start, 104u);
    EXPECT_EQ(one->items[0].count, 2);
    const DeviceResultList* two = results.Find(deviceTwo.Get());
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->items.size(), 1u);
    EXPECT_EQ(two->items[0].data, WordBytes({0x2201, 0x2202, 0x2203}));
    EXPECT_EQ(two->items[0].cpuNumber, 2);
    EXPECT_TRUE(first.Deviations().empty());
    EXPECT_TRUE(second.Deviations().empty());
    EXPECT_TRUE(trace_.Lines().empty());
}

TEST_F(BlockExecutionTest, AWriteBlockSendsItsTemplateAsFilledByTheTags) {
    plcsim::PlcSimulator simulator;
    StartSimulator(simulator);
    const ComPtr<PlcDevice> device = MakeDevice({.port = simulator.Port()});
    DeviceBlockTable plan(BlockMode::Write);
    plan.FindOrInsert(device.Get())->items = {block_test::WriteBlock(200, {0x1234, 0x5678})};
    Block& block = plan.Find(device.Get())->items[0];
    ASSERT_TRUE(block.workingRequest.empty());

    DeviceResultTable results;
    ASSERT_EQ(ExecuteAll(plan, *provider_, *pool_, results), S_OK);
    EXPECT_EQ(block.workingRequest, block.requestTemplate);
    EXPECT_EQ(simulator.Memory().Get(block_test::kWordMemoryType, 200), 0x1234);
    EXPECT_EQ(simulator.Memory().Get(block_test::kWordMemoryType, 201), 0x5678);
    EXPECT_EQ(results.Mode(), BlockMode::Write);
    EXPECT_EQ(Letters(results, device.Get()), "D");  // a write's data are the whole answer
    EXPECT_EQ(results.Find(device.Get())->items[0].mode, BlockMode::Write);
}

TEST_F(BlockExecutionTest, ADeviceWithoutTransportGetsNoResultsAndTheOthersTheirs) {
    plcsim::PlcSimulator simulator;
    StartSimulator(simulator);
    const ComPtr<PlcDevice> refused = MakeDevice({.port = simulator.Port()});
    const ComPtr<PlcDevice> served = MakeDevice({.port = simulator.Port()});
    provider_->refusedDevice = refused.Get();
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(refused.Get())->items = {ReadBlock(0, 1)};
    plan.FindOrInsert(served.Get())->items = {ReadBlock(0, 1)};

    DeviceResultTable results;
    EXPECT_EQ(ExecuteAll(plan, *provider_, *pool_, results), S_OK);
    EXPECT_EQ(results.Find(refused.Get()), nullptr);
    EXPECT_EQ(Letters(results, served.Get()), "D");
}

TEST_F(BlockExecutionTest, ATransportErrorGivesStateTwoWithTheStatus) {
    plcsim::PlcSimulator simulator;
    StartSimulator(simulator);
    simulator.AddFault({.kind = plcsim::FaultKind::Silence});
    const ComPtr<PlcDevice> device = MakeDevice({.port = simulator.Port(), .receiveTimeoutMs = 50});
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(device.Get())->items = {ReadBlock(0, 1)};

    DeviceResultTable results;
    ASSERT_EQ(ExecuteAll(plan, *provider_, *pool_, results), S_OK);
    ASSERT_EQ(Letters(results, device.Get()), "T");
    const BlockResult& result = results.Find(device.Get())->items[0];
    EXPECT_EQ(result.status, ERROR_COUNTER_TIMEOUT);
    EXPECT_EQ(QualityOf(result), kQualityCommFailure);
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{"127.0.0.1 recv error"});
}

TEST_F(BlockExecutionTest, ASlowDeviceDoesNotHoldUpAnotherWhileAWorkerIsFree) {
    plcsim::PlcSimulator slow, fast;
    StartSimulator(slow);
    StartSimulator(fast);
    // Answered only when the simulator stops, which cuts the pause short.
    slow.AddFault({.kind = plcsim::FaultKind::Delay, .milliseconds = 600000});
    const ComPtr<PlcDevice> slowDevice = MakeDevice({.port = slow.Port(), .receiveTimeoutMs = 600000});
    const ComPtr<PlcDevice> fastDevice = MakeDevice({.port = fast.Port()});
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(slowDevice.Get())->items = {ReadBlock(0, 1)};
    plan.FindOrInsert(fastDevice.Get())->items = {ReadBlock(0, 1), ReadBlock(10, 1), ReadBlock(20, 1)};

    DeviceResultTable results;
    HRESULT outcome = E_FAIL;
    Event finished(true, false);
    std::thread runner([&] {
        outcome = ExecuteAll(plan, *provider_, *pool_, results);
        finished.Set();
    });
    EXPECT_TRUE(slow.WaitForRequests(1, 10000));
    EXPECT_TRUE(fast.WaitForAnswers(3, 10000));  // all of the fast device's blocks, meanwhile
    EXPECT_EQ(slow.Stats().answers, 0u);
    EXPECT_FALSE(finished.IsSet());  // the execution waits for every device
    slow.Stop();
    runner.join();

    EXPECT_EQ(outcome, S_OK);
    EXPECT_EQ(Letters(results, fastDevice.Get()), "DDD");
    const std::string slowLetters = Letters(results, slowDevice.Get());
    EXPECT_TRUE(slowLetters == "E" || slowLetters == "T") << slowLetters;  // no data, however it ended
}

// Polls a condition that no event announces (the pool's own counts), for at most `timeoutMs`.
template <class Condition>
bool Eventually(Condition condition, DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A task that holds its worker until released.
struct Blocker {
    Event running{true, false};
    Event release{true, false};
};

void WaitForRelease(void* argument) {
    auto* blocker = static_cast<Blocker*>(argument);
    blocker->running.Set();
    WaitForSingleObject(blocker->release, INFINITE);
}

void DoNothing(void*) {}

TEST_F(BlockExecutionTest, ReturnsWhenAStoppingPoolDropsADeviceTaskUnrun) {
    plcsim::PlcSimulator simulator;
    StartSimulator(simulator);
    pool_.reset();
    ASSERT_EQ(ComponentTaskPool::Create(1, pool_), S_OK);
    ComponentTaskPool* pool = pool_.get();
    // The only worker is kept busy, so the first device task waits in the dispatcher's hand and
    // the second among the waiting tasks, which a stop drops without running; the caller serves
    // the third device itself.
    Blocker blocker;
    ASSERT_TRUE(pool->ScheduleTask(&WaitForRelease, &blocker, 0, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(blocker.running, 10000), WAIT_OBJECT_0);

    const ComPtr<PlcDevice> first = MakeDevice({.port = simulator.Port()});
    const ComPtr<PlcDevice> second = MakeDevice({.port = simulator.Port()});
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(first.Get())->items = {ReadBlock(0, 1)};
    plan.FindOrInsert(second.Get())->items = {ReadBlock(0, 1)};
    const ComPtr<PlcDevice> third = MakeDevice({.port = simulator.Port()});
    plan.FindOrInsert(third.Get())->items = {ReadBlock(0, 1)};
    DeviceResultTable results;
    HRESULT outcome = E_FAIL;
    Event finished(true, false);
    std::jthread runner([&] {
        outcome = ExecuteAll(plan, *provider_, *pool, results);
        finished.Set();
    });
    std::jthread stopper;
    // Whatever fails below, the worker is let go before the threads are joined.
    struct ReleaseOnExit {
        Blocker& blocker;
        ~ReleaseOnExit() { blocker.release.Set(); }
    } releaseOnExit{blocker};
    ASSERT_TRUE(Eventually([&] { return pool->RunningCount() == 2 && pool->ScheduledTaskCount() == 1; }));

    stopper = std::jthread([stopping = std::move(pool_)]() mutable { stopping.reset(); });
    // The stop has begun once the pool takes no more tasks; only then may the worker go on.
    ASSERT_TRUE(Eventually([&] { return !pool->ScheduleTask(&DoNothing, nullptr, 0, 0, nullptr); }));
    blocker.release.Set();

    ASSERT_EQ(WaitForSingleObject(finished, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(outcome, S_OK);
    EXPECT_EQ(Letters(results, first.Get()), "D");  // handed to the worker before the stop
    EXPECT_EQ(results.Find(second.Get()), nullptr);  // dropped: no results, and no wait for ever
    EXPECT_EQ(Letters(results, third.Get()), "D");
}

TEST_F(BlockExecutionTest, APlanOfOneDeviceRunsOnTheCallersThreadAlone) {
    plcsim::PlcSimulator simulator;
    StartSimulator(simulator);
    const ComPtr<PlcDevice> device = MakeDevice({.port = simulator.Port()});
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(device.Get())->items = {ReadBlock(0, 1), ReadBlock(10, 1)};
    DeviceResultTable results;
    ASSERT_EQ(ExecuteAll(plan, *provider_, *pool_, results), S_OK);
    EXPECT_EQ(Letters(results, device.Get()), "DD");
    EXPECT_EQ(pool_->CompletedCount(), 0u) << "no task went through the pool";
}

// The link monitor as the execution meets it: each round executes a plan of one block on one
// device. `before` are the letters of the rounds before the clock is moved by the hold-off,
// `after` those of the rounds after it; `requests*` the frames the PLC saw by then.
struct HoldCase {
    std::string name;
    DWORD failureLimit;
    DWORD holdOffMs;
    bool plcAnswersWithEndCode;
    std::string before;
    std::uint64_t requestsBefore;
    std::string after;
    std::uint64_t requestsAfter;
};

class BlockExecutionHold : public BlockExecutionTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(BlockExecutionHold, ContactsTheDeviceOnlyWhenTheMonitorAllows) {
    const HoldCase& c = GetParam();
    plcsim::PlcSimulator simulator;
    StartSimulator(simulator);
    simulator.Memory().Set(block_test::kWordMemoryType, 0, 0x4242);
    if (c.plcAnswersWithEndCode) simulator.AddFault({.kind = plcsim::FaultKind::EndCode, .endCode = 5});
    const ComPtr<PlcDevice> device =
        MakeDevice({.port = simulator.Port(), .failureLimit = c.failureLimit, .holdOffMs = c.holdOffMs});
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(device.Get())->items = {ReadBlock(0, 1)};

    auto runRounds = [&](std::size_t rounds) {
        std::string letters;
        for (std::size_t round = 0; round < rounds; ++round) {
            DeviceResultTable results;
            EXPECT_EQ(ExecuteAll(plan, *provider_, *pool_, results), S_OK);
            const std::string got = Letters(results, device.Get());
            letters += got.size() == 1 ? got : "?";
            if (got == "H") {
                const BlockResult& held = results.Find(device.Get())->items[0];
                EXPECT_EQ(QualityOf(held), kQualityCommFailure);
                EXPECT_NE(held.receptionTime, 0u);
            }
        }
        return letters;
    };

    EXPECT_EQ(runRounds(c.before.size()), c.before);
    EXPECT_EQ(simulator.Stats().requests, c.requestsBefore);
    TimeSeam::MoveClock(static_cast<LONGLONG>(c.holdOffMs * kUnitsPerMs));
    EXPECT_EQ(runRounds(c.after.size()), c.after);
    EXPECT_EQ(simulator.Stats().requests, c.requestsAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockExecutionHold,
    ::testing::Values(
        // The two warm-up exchanges count as failures although their data are good.
        HoldCase{"LimitTwoHoldsRightAfterTheWarmUp", 2, 60000, false, "DDHH", 2, "DD", 4},
        HoldCase{"LimitThreeIsResetByTheThirdSuccess", 3, 60000, false, "DDDDD", 5, "", 5},
        HoldCase{"FailingDeviceIsHeldOffUntilTheResumeTime", 3, 60000, true, "EEEHHH", 3, "E", 4},
        HoldCase{"HoldOffZeroNeverHolds", 1, 0, true, "EEEEEE", 6, "E", 7},
        HoldCase{"HoldOffZeroNeverHoldsAGoodDevice", 1, 0, false, "DDDD", 4, "", 4}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

// With the devices' own order the general pool is not needed at all: its one worker is held
// up, and a plan of three devices, one of them answering late, still completes, every device
// with its results, the late one on a thread of its own.
TEST_F(BlockExecutionTest, WithTheDevicesOwnOrderNoGeneralWorkerIsNeeded) {
    plcsim::PlcSimulator healthy, late;
    StartSimulator(healthy);
    StartSimulator(late);
    late.AddFault({.kind = plcsim::FaultKind::Delay, .milliseconds = 200});
    pool_.reset();
    ASSERT_EQ(ComponentTaskPool::Create(1, pool_), S_OK);
    Blocker blocker;
    struct ReleaseOnExit {
        Blocker& blocker;
        ~ReleaseOnExit() { blocker.release.Set(); }
    } releaseOnExit{blocker};
    ASSERT_TRUE(pool_->ScheduleTask(&WaitForRelease, &blocker, 0, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(blocker.running, 10000), WAIT_OBJECT_0);

    const ComPtr<PlcDevice> slow = MakeDevice({.port = late.Port()});
    const ComPtr<PlcDevice> first = MakeDevice({.port = healthy.Port()});
    const ComPtr<PlcDevice> second = MakeDevice({.port = healthy.Port()});
    DeviceBlockTable plan(BlockMode::Read);
    plan.FindOrInsert(slow.Get())->items = {ReadBlock(0, 1)};
    plan.FindOrInsert(first.Get())->items = {ReadBlock(0, 1), ReadBlock(10, 1)};
    plan.FindOrInsert(second.Get())->items = {ReadBlock(0, 1)};
    std::vector<const IPlcDevice*> ordered;
    const DeviceOrder order = [&](IPlcDevice* device, std::function<void()> work) {
        ordered.push_back(device);
        return provider_->RunInDeviceOrder(device, std::move(work));
    };
    DeviceResultTable results;
    HRESULT outcome = E_FAIL;
    Event finished(true, false);
    std::jthread runner([&] {
        outcome = ExecuteAll(plan, *provider_, *pool_, results, &order);
        finished.Set();
    });
    ASSERT_EQ(WaitForSingleObject(finished, 10000), WAIT_OBJECT_0) << "the execution waited for the general pool";
    EXPECT_EQ(outcome, S_OK);
    EXPECT_EQ(Letters(results, slow.Get()), "D");
    EXPECT_EQ(Letters(results, first.Get()), "DD");
    EXPECT_EQ(Letters(results, second.Get()), "D");
    // The caller served the last device itself; the others went to their own order.
    EXPECT_EQ(ordered, (std::vector<const IPlcDevice*>{slow.Get(), first.Get()}));
    EXPECT_EQ(provider_->LaneCount(), 2u);
}

// However many executions run at once, a device has one block in flight: the link monitor's
// unit admits one exchange at a time (proved with the transport's own lock switched off), and
// the transport's lock does too.
class BlockExecutionConcurrency : public BlockExecutionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockExecutionConcurrency, OneBlockInFlightPerDeviceAcrossConcurrentExecutions) {
    provider_->forwardLock = GetParam();
    pool_.reset();
    ASSERT_EQ(ComponentTaskPool::Create(4, pool_), S_OK);
    plcsim::PlcSimulator shared, other;
    StartSimulator(shared);
    StartSimulator(other);
    // A short pause before each answer widens the window in which two exchanges could overlap.
    shared.AddFault({.kind = plcsim::FaultKind::Delay, .milliseconds = 1});
    for (DWORD address = 0; address < 3; ++address) {
        shared.Memory().Set(block_test::kWordMemoryType, address, static_cast<WORD>(0x3300 + address));
    }
    const ComPtr<PlcDevice> sharedDevice = MakeDevice({.port = shared.Port()});
    const ComPtr<PlcDevice> otherDevice = MakeDevice({.port = other.Port()});

    constexpr int kExecutors = 3;
    constexpr int kRounds = 8;
    std::vector<std::string> failures(kExecutors);
    {
        std::vector<std::jthread> executors;
        for (int executor = 0; executor < kExecutors; ++executor) {
            executors.emplace_back([&, executor] {
                DeviceBlockTable plan(BlockMode::Read);
                plan.FindOrInsert(sharedDevice.Get())->items = {ReadBlock(0, 1), ReadBlock(1, 1), ReadBlock(2, 1)};
                plan.FindOrInsert(otherDevice.Get())->items = {ReadBlock(0, 1)};
                for (int round = 0; round < kRounds; ++round) {
                    DeviceResultTable results;
                    if (ExecuteAll(plan, *provider_, *pool_, results) != S_OK ||
                        Letters(results, sharedDevice.Get()) != "DDD" || Letters(results, otherDevice.Get()) != "D") {
                        failures[executor] += "round " + std::to_string(round) + "; ";
                    }
                }
            });
        }
    }
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    block_test::OverlapRecordingTransport* transport = RecordingTransportOf(sharedDevice.Get());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->Exchanges(), kExecutors * kRounds * 3);
    EXPECT_EQ(transport->MostAtOnce(), 1);
    EXPECT_TRUE(shared.Deviations().empty());
}

INSTANTIATE_TEST_SUITE_P(Locks, BlockExecutionConcurrency, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithTransportLock") : std::string("MonitorAlone");
                         });

}  // namespace
