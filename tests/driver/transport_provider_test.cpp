// The transport provider: one link monitor and one transport per device, made on first use and
// kept; the argument checks; and the close of every transport when scanning stops.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/block_result.h"
#include "driver/micrex_exchange.h"
#include "driver/transport_provider.h"
#include "platform/win32/time.h"
#include "tests/driver/block_test_support.h"

namespace {

using block_test::DeviceSettings;
using block_test::MakeDevice;

// A transport that does nothing but answer Close as told.
class ScriptedCloseTransport final : public ComObject<ScriptedCloseTransport, IPlcTransport> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;
    // The result is fixed at construction, so a test can give each transport its own answer and
    // mix successes with failures in one run.
    explicit ScriptedCloseTransport(HRESULT closeResult) : closeResult_(closeResult) {}

    // Read after CloseAllTransports, through the test's own reference, to prove that each
    // transport was closed exactly once.
    int Closes() const { return closes_.load(); }

    HRESULT Create() override { return S_OK; }
    HRESULT SetStreamPort(WORD) override { return S_OK; }
    HRESULT SetAddress(LPCWSTR) override { return S_OK; }
    HRESULT SetSendTimeout(DWORD) override { return S_OK; }
    HRESULT SetReceiveTimeout(DWORD) override { return S_OK; }
    // S_FALSE is still a success code, so a caller testing with FAILED would carry on.
    HRESULT Open() override { return S_FALSE; }
    // Counts before answering, so a Close that reports failure is counted like any other. The
    // OneCloseFails case relies on this: it expects one close of the failing transport too.
    HRESULT Close() override {
        closes_.fetch_add(1);
        return closeResult_;
    }
    // The count is zeroed before the failure is returned, so a caller that looks at it anyway does
    // not read an uninitialised number.
    HRESULT Send(const BYTE*, DWORD, DWORD* sent) override {
        *sent = 0;
        return E_FAIL;
    }
    HRESULT Receive(BYTE*, DWORD, DWORD* received) override {
        *received = 0;
        return E_FAIL;
    }
    HRESULT GetLastError(DWORD* error) override {
        *error = 0;
        return S_OK;
    }
    HRESULT Lock() override { return S_OK; }
    HRESULT Unlock() override { return S_OK; }
    HRESULT SetDatagramPort(WORD) override { return S_OK; }
    HRESULT SetProtocol(WORD) override { return S_OK; }
    HRESULT ReceiveAnswer(BYTE*, DWORD, const AnswerLengthRule&, DWORD* received) override {
        *received = 0;
        return E_FAIL;
    }

private:
    const HRESULT closeResult_;
    std::atomic<int> closes_{0};
};

// A provider whose transports are made by the test, counting how often each maker runs.
class ScriptedProvider final : public TransportProvider {
public:
    // Left empty, it lets CreateTransport fall back to the base class's maker. It is read without
    // a lock, so a test must set it before any other thread uses the provider.
    std::function<HRESULT(IPlcDevice*, ComPtr<IPlcTransport>&)> makeTransport;
    // Both counters are atomic because the concurrent test may run the makers on several threads
    // at once, and a plain int could lose the very second count that the test looks for.
    std::atomic<int> transportsMade{0};
    std::atomic<int> monitorsMade{0};

protected:
    // Counts the call before making anything, so a maker that fails still counts: two refused
    // GetTransport calls give transportsMade == 2.
    HRESULT CreateTransport(IPlcDevice* device, ComPtr<IPlcTransport>& transport) override {
        transportsMade.fetch_add(1);
        return makeTransport ? makeTransport(device, transport) : TransportProvider::CreateTransport(device, transport);
    }
    // Monitors have no scripted variant. They come from the base class, and the test of kept
    // objects relies on that when it casts one to LinkMonitor.
    HRESULT CreateLinkMonitor(IPlcDevice* device, ComPtr<ILinkMonitor>& monitor) override {
        monitorsMade.fetch_add(1);
        return TransportProvider::CreateLinkMonitor(device, monitor);
    }
};

// Every test gets a new provider with empty maps and zero counts. Members are destroyed in reverse
// order of declaration, so provider_ lets go of its objects while the time seam and the trace
// directory still exist; keep it last.
class TransportProviderTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use provider_
    // without checking it.
    void SetUp() override { ASSERT_EQ(MakeComObject(provider_), S_OK); }

    block_test::TraceDirectory trace_;
    ScopedTimeSeam seam_{1000};  // the pauses after each close and after warm-up exchanges
    ComPtr<ScriptedProvider> provider_;
};

// Argument checks, one call each: a device that the provider knows nothing of, a null device,
// null out pointers.
struct ArgumentCase {
    // Used as the gtest name suffix, so it must be unique within the suite and hold just letters,
    // digits or underscores.
    std::string name;
    // The device argument is real and unknown to the provider. The null-device cases ignore it and
    // pass nullptr themselves.
    std::function<HRESULT(ITransportProvider&, IPlcDevice*)> call;
    HRESULT expected;
};

// Takes WithParamInterface rather than TestWithParam, which would bring in a second
// ::testing::Test base beside the fixture's.
class TransportProviderArguments : public TransportProviderTest, public ::testing::WithParamInterface<ArgumentCase> {};

// The return code alone would not show when the refusal came. The zero counts prove that a null
// out pointer is noticed before a maker runs or a map entry is added.
TEST_P(TransportProviderArguments, AreRefusedWithoutMakingAnything) {
    const ComPtr<PlcDevice> device = MakeDevice({});
    EXPECT_EQ(GetParam().call(*provider_, device.Get()), GetParam().expected);
    EXPECT_EQ(provider_->TransportCount(), 0u);
    EXPECT_EQ(provider_->LinkMonitorCount(), 0u);
    EXPECT_EQ(provider_->transportsMade.load(), 0);
    EXPECT_EQ(provider_->monitorsMade.load(), 0);
}

// Two codes are expected. The Get calls answer E_POINTER for a null device or out pointer, while
// removing or closing treats null like any device without an entry and answers E_INVALIDARG.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportProviderArguments,
    ::testing::Values(
        ArgumentCase{"MonitorOfNullDevice",
                     [](ITransportProvider& p, IPlcDevice*) {
                         ComPtr<ILinkMonitor> monitor;
                         return p.GetLinkMonitor(nullptr, monitor.ReleaseAndGetAddressOf());
                     },
                     E_POINTER},
        ArgumentCase{"MonitorIntoNull", [](ITransportProvider& p, IPlcDevice* d) { return p.GetLinkMonitor(d, nullptr); },
                     E_POINTER},
        ArgumentCase{"TransportIntoNull", [](ITransportProvider& p, IPlcDevice* d) { return p.GetTransport(d, nullptr); },
                     E_POINTER},
        ArgumentCase{"TransportOfNullDevice",
                     [](ITransportProvider& p, IPlcDevice*) {
                         ComPtr<IPlcTransport> transport;
                         return p.GetTransport(nullptr, transport.ReleaseAndGetAddressOf());
                     },
                     E_POINTER},
        ArgumentCase{"RemoveUnknownMonitor", [](ITransportProvider& p, IPlcDevice* d) { return p.RemoveLinkMonitor(d); },
                     E_INVALIDARG},
        ArgumentCase{"RemoveNullMonitor", [](ITransportProvider& p, IPlcDevice*) { return p.RemoveLinkMonitor(nullptr); },
                     E_INVALIDARG},
        ArgumentCase{"CloseUnknownTransport", [](ITransportProvider& p, IPlcDevice* d) { return p.CloseTransport(d); },
                     E_INVALIDARG},
        ArgumentCase{"CloseNullTransport", [](ITransportProvider& p, IPlcDevice*) { return p.CloseTransport(nullptr); },
                     E_INVALIDARG}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST_F(TransportProviderTest, KeepsOneMonitorAndOneTransportPerDeviceUntilRemoved) {
    // These two settings are read back from the monitor further down, to show that it took them
    // from its own device.
    const ComPtr<PlcDevice> first = MakeDevice({.failureLimit = 4, .holdOffMs = 900});
    const ComPtr<PlcDevice> second = MakeDevice({});
    ComPtr<ILinkMonitor> monitorA, monitorB, monitorC;
    ASSERT_EQ(provider_->GetLinkMonitor(first.Get(), monitorA.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(provider_->GetLinkMonitor(first.Get(), monitorB.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(provider_->GetLinkMonitor(second.Get(), monitorC.ReleaseAndGetAddressOf()), S_OK);
    // Both references are still held here, so equal addresses mean one shared object and not an
    // address used twice.
    EXPECT_EQ(monitorA.Get(), monitorB.Get());
    EXPECT_NE(monitorA.Get(), monitorC.Get());
    // Made attached to its device.
    EXPECT_EQ(static_cast<LinkMonitor*>(monitorA.Get())->FailureLimit(), 4u);
    EXPECT_EQ(static_cast<LinkMonitor*>(monitorA.Get())->HoldOff(), 900u);

    ComPtr<IPlcTransport> transportA, transportB;
    ASSERT_EQ(provider_->GetTransport(first.Get(), transportA.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(provider_->GetTransport(first.Get(), transportB.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(transportA.Get(), transportB.Get());
    EXPECT_EQ(provider_->transportsMade.load(), 1);

    // The second call fails because the first dropped the entry: removing is not idempotent, and
    // CloseTransport below behaves the same way.
    EXPECT_EQ(provider_->RemoveLinkMonitor(first.Get()), S_OK);
    EXPECT_EQ(provider_->RemoveLinkMonitor(first.Get()), E_INVALIDARG);
    // monitorA still holds the removed monitor, so its memory cannot be reused. A different
    // address therefore proves that a new monitor was made.
    ASSERT_EQ(provider_->GetLinkMonitor(first.Get(), monitorB.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_NE(monitorA.Get(), monitorB.Get());

    // transportA and transportB still hold the transport, yet the count falls to zero: outside
    // references do not keep an entry in the provider.
    EXPECT_EQ(provider_->CloseTransport(first.Get()), S_OK);
    EXPECT_EQ(provider_->CloseTransport(first.Get()), E_INVALIDARG);
    EXPECT_EQ(provider_->TransportCount(), 0u);
    EXPECT_EQ(trace_.Lines().size(), 0u);  // only the stop of scanning traces its closes
}

TEST_F(TransportProviderTest, AFailingMakerKeepsNothingAndIsAskedAgainNextTime) {
    provider_->makeTransport = [](IPlcDevice*, ComPtr<IPlcTransport>&) { return E_OUTOFMEMORY; };
    const ComPtr<PlcDevice> device = MakeDevice({});
    ComPtr<IPlcTransport> transport;
    EXPECT_EQ(provider_->GetTransport(device.Get(), transport.ReleaseAndGetAddressOf()), E_OUTOFMEMORY);
    EXPECT_FALSE(transport);
    EXPECT_EQ(provider_->GetTransport(device.Get(), transport.ReleaseAndGetAddressOf()), E_OUTOFMEMORY);
    // One maker run per call shows that a failure is not remembered; a kept failure would leave
    // this at 1.
    EXPECT_EQ(provider_->transportsMade.load(), 2);
    EXPECT_EQ(provider_->TransportCount(), 0u);
}

TEST_F(TransportProviderTest, MadeTransportReachesTheDevicesPlc) {
    plcsim::PlcSimulator simulator;
    // The simulator is started first because its port goes into the device's settings. CPU number
    // 3 must agree in three places: here, in the device and in the block.
    ASSERT_EQ(simulator.Start(block_test::SimulatorOptionsFor(3)), S_OK);
    simulator.Memory().Set(block_test::kWordMemoryType, 40, 0xBEEF);
    const ComPtr<PlcDevice> device = MakeDevice({.port = simulator.Port(), .cpuNumber = 3});
    ComPtr<IPlcTransport> transport;
    ASSERT_EQ(provider_->GetTransport(device.Get(), transport.ReleaseAndGetAddressOf()), S_OK);

    const Block block = block_test::ReadBlock(40, 1, 3);
    std::vector<BYTE> answer;
    // Preset to a nonzero value, so the check for 0 proves that Transact wrote the status.
    DWORD status = 0xFFFFFFFF;
    EXPECT_EQ(micrex::Transact(*transport, *device, block.workingRequest, answer, status), S_FALSE);  // warm-up
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(answer, block_test::WordBytes({0xBEEF}));
    EXPECT_TRUE(simulator.Deviations().empty());
    simulator.Stop();
}

TEST_F(TransportProviderTest, ConcurrentFirstUsesShareOneObjectPerDevice) {
    const ComPtr<PlcDevice> device = MakeDevice({});
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread writes just its own index, so the slots need
    // no lock.
    std::vector<IPlcTransport*> transports(kThreads);
    std::vector<ILinkMonitor*> monitors(kThreads);
    {
        // jthread joins in its destructor, so leaving this scope waits for all eight threads.
        // Without the scope the checks below would race with the writes.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest can be
            // captured by reference, since it outlives the joined threads.
            threads.emplace_back([&, i] {
                ComPtr<IPlcTransport> transport;
                ComPtr<ILinkMonitor> monitor;
                provider_->GetTransport(device.Get(), transport.ReleaseAndGetAddressOf());
                provider_->GetLinkMonitor(device.Get(), monitor.ReleaseAndGetAddressOf());
                // Stored as a bare address, since the thread's own reference ends with the lambda.
                // The checks below compare these pointers and do not dereference them.
                transports[i] = transport.Get();
                monitors[i] = monitor.Get();
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(transports[i], nullptr);
        EXPECT_EQ(transports[i], transports[0]);
        EXPECT_EQ(monitors[i], monitors[0]);
    }
    // Equal pointers could still hide a race in which a second object was made and thrown away.
    // The maker counts rule that out.
    EXPECT_EQ(provider_->transportsMade.load(), 1);
    EXPECT_EQ(provider_->monitorsMade.load(), 1);
}

// CloseAllTransports: every transport is closed once, with one "Net Close" line each, the map
// is emptied, and a failing Close makes the result S_FALSE without stopping the others.
struct CloseAllCase {
    std::string name;
    std::vector<HRESULT> closeResults;  // one transport per entry
    HRESULT expected;
};

class TransportProviderCloseAll : public TransportProviderTest, public ::testing::WithParamInterface<CloseAllCase> {};

TEST_P(TransportProviderCloseAll, ClosesAndTracesEachTransportOnceAndForgetsThem) {
    const CloseAllCase& c = GetParam();
    // Holding the devices to the end gives each a distinct address and lets the first be used
    // again after the close.
    std::vector<ComPtr<PlcDevice>> devices;
    std::vector<ComPtr<ScriptedCloseTransport>> made;
    for (const HRESULT closeResult : c.closeResults) {
        devices.push_back(MakeDevice({}));
        ComPtr<ScriptedCloseTransport> transport;
        ASSERT_EQ(MakeComObject(transport, closeResult), S_OK);
        // This reference keeps the transport readable after the provider has forgotten it.
        made.push_back(transport);
        // Replaced in every round, so the next GetTransport hands out exactly this transport. The
        // capture by value holds a reference of its own.
        provider_->makeTransport = [transport](IPlcDevice*, ComPtr<IPlcTransport>& out) {
            out = transport;
            return S_OK;
        };
        ComPtr<IPlcTransport> obtained;
        ASSERT_EQ(provider_->GetTransport(devices.back().Get(), obtained.ReleaseAndGetAddressOf()), S_OK);
    }

    EXPECT_EQ(provider_->CloseAllTransports(), c.expected);
    for (const auto& transport : made) EXPECT_EQ(transport->Closes(), 1);
    const std::vector<std::string> lines = trace_.Lines();
    EXPECT_EQ(lines, std::vector<std::string>(c.closeResults.size(), "Net Close"));
    EXPECT_EQ(provider_->TransportCount(), 0u);
    // Dropping the last maker releases the reference in its capture; otherwise the last transport
    // would count 2 below. It also sends the next use to the base class's maker.
    provider_->makeTransport = nullptr;
    for (const auto& transport : made) EXPECT_EQ(transport->ReferenceCount(), 1u);  // only ours is left

    // The next use makes a fresh transport.
    if (!devices.empty()) {
        // With three transports this goes from 3 to 4. The device had a transport before, so
        // another maker run proves that its map entry is gone and not merely closed.
        const int before = provider_->transportsMade.load();
        ComPtr<IPlcTransport> obtained;
        ASSERT_EQ(provider_->GetTransport(devices.front().Get(), obtained.ReleaseAndGetAddressOf()), S_OK);
        EXPECT_EQ(provider_->transportsMade.load(), before + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportProviderCloseAll,
                         ::testing::Values(CloseAllCase{"None", {}, S_OK},
                                           CloseAllCase{"ThreeTransports", {S_OK, S_OK, S_OK}, S_OK},
                                           CloseAllCase{"OneCloseFails", {S_OK, E_FAIL, S_OK}, S_FALSE}),
                         [](const ::testing::TestParamInfo<CloseAllCase>& info) { return info.param.name; });

}  // namespace
