/*
 * Plays the plant for the edge-node tests from memory: a fixed table of devices and items, with
 * states_ and links_ running parallel to it by index. A test pushes values and link states in,
 * which are stored first and then handed to the subscribed sink on the test's own thread. Writes
 * travel the other way and are only recorded and answered; they neither alter the stored states
 * nor reach the sink.
 */
#include "fake_source.h"

#include <thread>

namespace sparkplug::test {

FakeSource::FakeSource() {
    devices_ = {
        {"PumpStation",
         {{"PumpStation.Inputs.Pressure", VT_R4, false},
          {"PumpStation.Inputs.Counter", VT_I4, false},
          {"PumpStation.Outputs.ValvePosition", VT_I2, true},
          {"PumpStation.Outputs.Mode", VT_BSTR, true},
          {"PumpStation.Inputs.Levels", VT_ARRAY | VT_UI2, false}}},
        {"Boiler", {{"Boiler.Temperature", VT_R8, false}, {"Boiler.Running", VT_BOOL, true}}},
        {"", {{"Simulation.Sine", VT_R8, false}}},
    };
    for (const auto& device : devices_) {
        std::vector<ItemState> states;
        for (const auto& item : device.items) {
            ItemState state;
            state.quality = 0xC0;
            state.timestampMs = clock_;
            // Tested as a bit and first, since an array's type is VT_ARRAY combined with its
            // element type and equals neither. Items that are no array, string or boolean start as
            // integer 0, the floating-point ones included.
            if (item.canonicalType & VT_ARRAY) state.value = ItemValue{true, {std::uint64_t{1}, std::uint64_t{2}}};
            else if (item.canonicalType == VT_BSTR) state.value = ItemValue::Scalar(std::string("auto"));
            else if (item.canonicalType == VT_BOOL) state.value = ItemValue::Scalar(false);
            else state.value = ItemValue::Scalar(std::int64_t{0});
            states.push_back(state);
        }
        states_.push_back(states);
        links_.push_back(true);
    }
}

std::vector<ItemState> FakeSource::Current(const std::string& device) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].name == device) return states_[i];
    return {};
}

bool FakeSource::LinkGood(const std::string& device) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].name == device) return links_[i];
    return false;
}

void FakeSource::Subscribe(IEdgeSink* sink) {
    std::lock_guard guard(lock_);
    sink_ = sink;
}

// Waits on the lock for a callback in progress, so once this returns the sink is not called again.
void FakeSource::Unsubscribe() {
    std::lock_guard guard(lock_);
    sink_ = nullptr;
}

HRESULT FakeSource::Write(const std::string& device, const std::string& itemId, const ItemValue& value,
                          const std::string& identity, std::string& reason) {
    // Counted before the pause, so a test can tell a write under way (writesStarted 1, Writes()
    // empty) from a finished one.
    ++writesStarted;
    std::this_thread::sleep_for(writeTime);  // the PLC's answer, outside the lock as a core's would be
    std::lock_guard guard(lock_);
    // Recorded whatever the result, so a refused write shows up in Writes() too.
    writes_.push_back({device, itemId, value, identity});
    if (FAILED(writeResult)) reason = "the PLC refused";
    return writeResult;
}

void FakeSource::Change(const std::string& device, const std::string& itemId, ItemValue value, WORD quality,
                        std::uint64_t timestampMs) {
    std::lock_guard guard(lock_);
    // A timestamp of 0 means the next tick: the first such change gets 1700000000001, one past the
    // initial states. An explicit timestamp leaves clock_ alone.
    ItemChange change{device, itemId, ItemState{std::move(value), quality, timestampMs ? timestampMs : ++clock_}};
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].name == device)
            for (std::size_t j = 0; j < devices_[i].items.size(); ++j)
                if (devices_[i].items[j].itemId == itemId) states_[i][j] = change.state;
    // Called under the lock, as a core calls its consumers one batch at a time.
    if (sink_) sink_->OnChanges({change});
}

void FakeSource::Link(const std::string& device, bool good) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].name == device) links_[i] = good;
    // Still under the lock, which is not recursive: a sink must not call back into this source
    // from here.
    if (sink_) sink_->OnLinkState(device, good);
}

std::vector<RecordedWrite> FakeSource::Writes() {
    std::lock_guard guard(lock_);
    return writes_;
}

}  // namespace sparkplug::test
