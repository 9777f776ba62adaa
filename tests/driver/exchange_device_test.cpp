// The exchange on the driver's own device object: its warm-up and sequence live in the device,
// and applying the row again starts them over.
#include <gtest/gtest.h>


#include <cstdlib>
#include <string>
#include <vector>

#include "driver/micrex_exchange.h"
#include "driver/micrex_frame.h"
#include "driver/plc_device.h"
#include "driver/socket_transport.h"
#include "kestrace/kestrace.h"
#include "platform/win32/time.h"
#include "tests/support/scratch_trace.h"
#include "tools/plcsim/plc_simulator.h"

namespace {

using Bytes = std::vector<BYTE>;

class ExchangeOnPlcDevice : public ::testing::Test {
protected:
    void SetUp() override {

        // CPU number 2 is given to the simulator, the row and the request alike; they have to
        // agree, since the first test expects the simulator to record no deviation.
        plcsim::SimulatorOptions options;
        options.tickMs = 0;
        options.cpuNumber = 2;
        ASSERT_EQ(simulator_.Start(options), S_OK);
        // Puts a known word where the request looks: it asks for one word at 100 of area 5, whose
        // memory type code is 0x02.
        simulator_.Memory().Set(0x02, 100, 0x1111);

        row_.name = u"Press1";
        row_.address = u"127.0.0.1";
        row_.port = simulator_.Port();
        row_.cpuNumber = 2;
        row_.modelKey = 8;
        row_.receiveTimeout = 5000;
        row_.sendTimeout = 5000;
        ASSERT_EQ(MakeComObject(device_), S_OK);
        ASSERT_EQ(device_->Apply(row_, nullptr), S_OK);
        // As the scanner makes a device's transport: from the device's settings, which the
        // device then takes as the ones in use.
        ASSERT_EQ(MakeComObject(transport_), S_OK);
        transport_->SetAddress(row_.address.c_str());
        transport_->SetStreamPort(row_.port);
        transport_->SetDatagramPort(row_.port);
        ASSERT_EQ(transport_->Create(), S_OK);
        ASSERT_EQ(micrex::BuildReadRequest({5, 100, 1, 2}, request_), S_OK);
    }
    void TearDown() override {
        simulator_.Stop();
    }

    std::vector<std::string> TraceLines() const { return trace_.Lines(); }

    HRESULT Exchange() {
        // Old results are wiped, and the status set to a value no test expects, so leftovers
        // cannot pass for fresh ones.
        answer_.clear();
        status_ = 0xFFFFFFFF;
        return micrex::Transact(*transport_, *device_, request_, answer_, status_);
    }

    WORD WarmUp() {
        WORD value = 0;
        device_->GetWarmUp(&value);
        return value;
    }
    WORD Sequence() {
        WORD value = 0;
        device_->GetSequence(&value);
        return value;
    }

    ScopedTimeSeam seam_{1000};
    test_support::ScratchTrace trace_{"exchange.tbl"};
    plcsim::PlcSimulator simulator_;
    DeviceColumns row_;
    ComPtr<PlcDevice> device_;
    ComPtr<SocketTransport> transport_;
    Bytes request_;
    Bytes answer_;
    DWORD status_ = 0;
};

TEST_F(ExchangeOnPlcDevice, WarmsUpAndNumbersItsRequestsAgainAfterTheRowIsApplied) {
    // S_FALSE does not mean a failed exchange here: the first two calls bring status 0 and the
    // right data as well, and only the third, with the warm-up done, gives S_OK.
    for (const HRESULT expected : {S_FALSE, S_FALSE, S_OK}) {
        EXPECT_EQ(Exchange(), expected);
        EXPECT_EQ(status_, 0u);
        EXPECT_EQ(answer_, (Bytes{0x11, 0x11}));
    }
    EXPECT_EQ(WarmUp(), 3);
    EXPECT_EQ(Sequence(), 3);

    ASSERT_EQ(device_->Apply(row_, nullptr), S_OK);  // a configuration reload
    // Had the reload kept the counts, this fourth exchange would give S_OK and sequence 4.
    EXPECT_EQ(Exchange(), S_FALSE);
    EXPECT_EQ(Sequence(), 1);
    EXPECT_EQ(WarmUp(), 1);
    EXPECT_TRUE(TraceLines().empty());
    EXPECT_TRUE(simulator_.Deviations().empty());  // the CPU number reached the header
}

TEST_F(ExchangeOnPlcDevice, AReloadWithAnotherPortReconnectsThere) {
    // Leaves the transport set up for the first simulator's port, so the later exchange has an old
    // setting to replace.
    ASSERT_EQ(Exchange(), S_FALSE);
    plcsim::PlcSimulator other;
    plcsim::SimulatorOptions options;
    options.tickMs = 0;
    options.cpuNumber = 2;
    ASSERT_EQ(other.Start(options), S_OK);
    other.Memory().Set(0x02, 100, 0x2222);

    row_.port = other.Port();
    ASSERT_EQ(device_->Apply(row_, nullptr), S_OK);
    EXPECT_EQ(Exchange(), S_FALSE);
    // The simulators hold different words at the same place, 0x1111 and 0x2222, so the bytes tell
    // which one answered.
    EXPECT_EQ(answer_, (Bytes{0x22, 0x22}));
    // Starts at 1 so that a getter that writes nothing fails the check below.
    DWORD changed = 1;
    device_->IsChanged(&changed);
    EXPECT_EQ(changed, 0u);
    other.Stop();
}

}  // namespace
