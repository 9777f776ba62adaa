// What the block execution, link monitor and transport provider tests share: devices made from
// a Devices row pointed at an in-process simulator, read and write blocks, a trace file in a
// directory of the test's own, and a transport that records how its exchanges overlap.
#pragma once

#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/block_result.h"
#include "driver/micrex_frame.h"
#include "driver/plc_device.h"
#include "driver/plc_transport.h"
#include "driver/socket_transport.h"
#include "kestrace/kestrace.h"
#include "platform/com/comobject.h"
#include "tests/support/scratch_trace.h"
#include "tools/plcsim/plc_simulator.h"

namespace block_test {

// Area 5 is a word area whose memory type code is 0x02.
inline constexpr BYTE kWordArea = 5;
inline constexpr BYTE kWordMemoryType = 0x02;

// The trace of the current test, in a directory of its own.
using TraceDirectory = test_support::ScratchTrace;

struct DeviceSettings {
    WORD port = 0;
    DWORD failureLimit = 0;
    DWORD holdOffMs = 0;
    DWORD receiveTimeoutMs = 5000;
    BYTE cpuNumber = 0;
};

inline ComPtr<PlcDevice> MakeDevice(const DeviceSettings& settings) {
    DeviceColumns row;
    row.name = u"Press";
    row.address = u"127.0.0.1";
    row.port = settings.port;
    row.cpuNumber = settings.cpuNumber;
    row.modelKey = 8;
    row.receiveTimeout = static_cast<LONG>(settings.receiveTimeoutMs);
    row.sendTimeout = 5000;
    row.failureLimit = static_cast<LONG>(settings.failureLimit);
    row.holdOff = static_cast<LONG>(settings.holdOffMs);
    ComPtr<PlcDevice> device;
    EXPECT_EQ(MakeComObject(device), S_OK);
    if (device) {
        EXPECT_EQ(device->Apply(row, nullptr), S_OK);
    }
    return device;
}

inline plcsim::SimulatorOptions SimulatorOptionsFor(BYTE cpuNumber = 0) {
    plcsim::SimulatorOptions options;
    options.tickMs = 0;
    options.cpuNumber = cpuNumber;
    return options;
}

// A read block of `count` words of the word area from `start`, as the planner leaves it.
inline Block ReadBlock(DWORD start, WORD count, BYTE cpuNumber = 0) {
    Block block;
    block.mode = BlockMode::Read;
    block.areaCode = kWordArea;
    block.start = start;
    block.count = count;
    EXPECT_EQ(micrex::BuildReadRequest({kWordArea, start, count, cpuNumber}, block.requestTemplate), S_OK);
    block.workingRequest = block.requestTemplate;
    return block;
}

// A word write block with `values` stored into its template, as the tags leave it.
inline Block WriteBlock(DWORD start, const std::vector<WORD>& values, BYTE cpuNumber = 0) {
    Block block;
    block.mode = BlockMode::Write;
    block.areaCode = kWordArea;
    block.start = start;
    block.count = static_cast<WORD>(values.size());
    EXPECT_EQ(micrex::BuildWriteRequest({kWordArea, start, block.count, cpuNumber}, block.requestTemplate,
                                        block.dataOffset),
              S_OK);
    std::size_t stored = 0;
    EXPECT_EQ(micrex::StoreWords(block.requestTemplate, start, block.count, start, values, stored), S_OK);
    return block;
}

// The little-endian bytes of `words`, as a read result carries them.
inline std::vector<BYTE> WordBytes(const std::vector<WORD>& words) {
    std::vector<BYTE> bytes;
    for (const WORD word : words) {
        bytes.push_back(static_cast<BYTE>(word & 0xFF));
        bytes.push_back(static_cast<BYTE>(word >> 8));
    }
    return bytes;
}

// A SocketTransport that counts the exchanges running on it at once (from Open to the end of
// the answer) and the most it ever saw. With `forwardLock` false its Lock and Unlock do
// nothing, so that only the link monitor keeps the exchanges of a device apart.
class OverlapRecordingTransport final : public ComObject<OverlapRecordingTransport, IPlcTransport> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    OverlapRecordingTransport(ComPtr<IPlcTransport> inner, bool forwardLock)
        : inner_(std::move(inner)), forwardLock_(forwardLock) {}

    int MostAtOnce() const { return mostAtOnce_.load(); }
    int Exchanges() const { return exchanges_.load(); }

    HRESULT Create() override { return inner_->Create(); }
    HRESULT SetStreamPort(WORD port) override { return inner_->SetStreamPort(port); }
    HRESULT SetAddress(LPCWSTR address) override { return inner_->SetAddress(address); }
    HRESULT SetSendTimeout(DWORD milliseconds) override { return inner_->SetSendTimeout(milliseconds); }
    HRESULT SetReceiveTimeout(DWORD milliseconds) override { return inner_->SetReceiveTimeout(milliseconds); }
    HRESULT Open() override {
        const int now = running_.fetch_add(1) + 1;
        int seen = mostAtOnce_.load();
        while (now > seen && !mostAtOnce_.compare_exchange_weak(seen, now)) {
        }
        exchanges_.fetch_add(1);
        return inner_->Open();
    }
    HRESULT Close() override { return inner_->Close(); }
    HRESULT Send(const BYTE* bytes, DWORD length, DWORD* sent) override { return inner_->Send(bytes, length, sent); }
    HRESULT Receive(BYTE* buffer, DWORD capacity, DWORD* received) override {
        return inner_->Receive(buffer, capacity, received);
    }
    HRESULT GetLastError(DWORD* error) override { return inner_->GetLastError(error); }
    HRESULT Lock() override { return forwardLock_ ? inner_->Lock() : S_OK; }
    HRESULT Unlock() override { return forwardLock_ ? inner_->Unlock() : S_OK; }
    HRESULT SetDatagramPort(WORD port) override { return inner_->SetDatagramPort(port); }
    HRESULT SetProtocol(WORD protocol) override { return inner_->SetProtocol(protocol); }
    HRESULT ReceiveAnswer(BYTE* buffer, DWORD capacity, const AnswerLengthRule& rule, DWORD* received) override {
        const HRESULT result = inner_->ReceiveAnswer(buffer, capacity, rule, received);
        running_.fetch_sub(1);
        return result;
    }

private:
    ComPtr<IPlcTransport> inner_;
    const bool forwardLock_;
    std::atomic<int> running_{0};
    std::atomic<int> mostAtOnce_{0};
    std::atomic<int> exchanges_{0};
};

}  // namespace block_test
