// What an exchange reports beside its result code, and what reaches the block result: whether a
// good answer came, and the end code with which the PLC refused (its read-back, for a bit write).
#include <gtest/gtest.h>

#include <optional>
#include <span>

#include "driver/block_result.h"
#include "driver/micrex_exchange.h"
#include "driver/transport_provider.h"
#include "platform/win32/time.h"
#include "tests/driver/block_test_support.h"

namespace {

struct ReportCase {
    const char* label;
    bool bitWrite;
    std::optional<plcsim::FaultRule> fault;
    bool answered;
    BYTE endCode;
};
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.label; }

class ExchangeReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ExchangeReportTest, ReachesTheBlockResult) {
    const ReportCase& c = GetParam();
    ScopedTimeSeam seam(1000);  // the warm-up pauses
    block_test::TraceDirectory trace;
    plcsim::PlcSimulator simulator;
    ASSERT_EQ(simulator.Start(block_test::SimulatorOptionsFor()), S_OK);
    if (c.fault) simulator.AddFault(*c.fault);
    // Only the silent PLC must run into the receive time-out; the others answer at once, so a
    // short time-out passing first on a loaded machine must not turn their answer into none.
    const bool silent = c.fault && c.fault->kind == plcsim::FaultKind::Silence;
    const ComPtr<PlcDevice> device =
        block_test::MakeDevice({.port = simulator.Port(), .receiveTimeoutMs = silent ? 200u : 5000u});
    ComPtr<TransportProvider> provider;
    ASSERT_EQ(MakeComObject(provider), S_OK);
    ComPtr<IPlcTransport> transport;
    ASSERT_EQ(provider->GetTransport(device.Get(), transport.ReleaseAndGetAddressOf()), S_OK);

    std::vector<BYTE> request;
    if (c.bitWrite) {
        std::size_t dataOffset = 0;
        ASSERT_EQ(micrex::BuildWriteRequest({0, 3, 1, 0}, request, dataOffset), S_OK);
        std::size_t stored = 0;
        const DWORD one = 1;
        ASSERT_EQ(micrex::StoreBits(request, 3, 1, 3, std::span<const DWORD>(&one, 1), stored), S_OK);
    } else {
        request = block_test::ReadBlock(10, 2).requestTemplate;
    }
    std::vector<BYTE> answer;
    DWORD status = 0;
    micrex::ExchangeReport report;
    report.endCode = 0xEE;  // must be overwritten
    micrex::Transact(*transport, *device, request, answer, status, &report);
    EXPECT_EQ(report.answered, c.answered);
    EXPECT_EQ(report.endCode, c.endCode);

    BlockResult result;
    TakeExchangeOutcome(result, status, report, answer);
    EXPECT_EQ(result.answered, c.answered);
    EXPECT_EQ(result.endCode, c.endCode);
    provider->CloseAllTransports();
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, ExchangeReportTest,
    ::testing::Values(
        ReportCase{"ReadAnswered", false, std::nullopt, true, 0},
        ReportCase{"ReadRefused", false, plcsim::FaultRule{.kind = plcsim::FaultKind::EndCode, .endCode = 5}, false, 5},
        ReportCase{"ReadNotAnswered", false, plcsim::FaultRule{.kind = plcsim::FaultKind::Silence}, false, 0},
        ReportCase{"BitWriteAnswered", true, std::nullopt, true, 0},
        ReportCase{"BitWriteReadBackRefused", true,
                   plcsim::FaultRule{.kind = plcsim::FaultKind::EndCode, .endCode = 9, .times = 1}, false, 9}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
