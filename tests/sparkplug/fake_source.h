// A stand-in for the service core: a small plant of two PLCs and node items, changes and link
// states pushed by the test, writes recorded and answered as the test says.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sparkplug/edge_source.h"

namespace sparkplug::test {

struct RecordedWrite {
    std::string device;
    std::string itemId;
    ItemValue value;
    std::string identity;
};

class FakeSource : public IEdgeSource {
public:
    FakeSource();

    std::vector<EdgeDevice> Devices() override { return devices_; }
    std::vector<ItemState> Current(const std::string& device) override;
    bool LinkGood(const std::string& device) override;
    void Subscribe(IEdgeSink* sink) override;
    void Unsubscribe() override;
    HRESULT Write(const std::string& device, const std::string& itemId, const ItemValue& value,
                  const std::string& identity, std::string& reason) override;

    // As the core's feed would: updates the current state and tells the sink.
    void Change(const std::string& device, const std::string& itemId, ItemValue value, WORD quality = 0xC0,
                std::uint64_t timestampMs = 0);
    void Link(const std::string& device, bool good);

    std::vector<RecordedWrite> Writes();
    HRESULT writeResult = S_OK;
    std::chrono::milliseconds writeTime{0};  // how long the PLC takes to answer a write
    std::atomic<int> writesStarted{0};

private:
    std::vector<EdgeDevice> devices_;
    std::mutex lock_;
    std::vector<std::vector<ItemState>> states_;
    std::vector<bool> links_;
    IEdgeSink* sink_ = nullptr;
    std::vector<RecordedWrite> writes_;
    std::uint64_t clock_ = 1700000000000;
};

}  // namespace sparkplug::test
