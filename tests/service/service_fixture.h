// What the service core's tests share: simulated PLCs on loopback ports, a configuration file
// of the test's own whose items are words of the first PLC (animated, so that they change every
// scan), the registry naming it, the time seam shortening the server's fixed pauses, the core,
// and consumers that record what reaches them and let a test wait for it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/table_schema.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "service/service_core.h"
#include "tests/support/configuration_text.h"
#include "tests/support/settings_registry.h"
#include "tools/plcsim/plc_simulator.h"

namespace service_test {

using namespace std::chrono_literals;
inline constexpr auto kGenerousWait = std::chrono::seconds(20);
inline constexpr BYTE kWordMemory = 0x02;  // the simulator's memory of area 5 (words)

// One row of `table`: every column its empty value unless `values` gives it.
inline std::string Row(const char16_t* table, const std::map<int, std::string>& values) {
    const TableSchema* schema = FindTableSchema(table);
    if (schema == nullptr) return {};
    std::string row;
    for (std::size_t column = 0; column < schema->columns.size(); ++column) {
        if (column != 0) row += ',';
        const auto given = values.find(static_cast<int>(column));
        const bool text = schema->columns[column].type == ColumnType::Text;
        if (given == values.end()) {
            if (!text) row += '0';
        } else {
            row += text ? '"' + given->second + '"' : given->second;
        }
    }
    return row;
}

inline std::string DeviceRow(int id, const std::string& name, WORD port) {
    return Row(u"Devices", {{0, std::to_string(id)}, {2, name}, {5, "127.0.0.1"}, {6, std::to_string(port)},
                            {8, "8"}, {10, "3000"}, {11, "3000"}});
}

// A 16-bit integer item in word `address` of device `device`.
inline std::string WordItemRow(int id, int device, const std::string& name, int address) {
    return Row(u"DataItemsRoot", {{0, std::to_string(id)}, {1, std::to_string(device)}, {2, name}, {26, "5"},
                                  {27, std::to_string(address)}, {31, "3"}});
}

// Records every change; can be made to stall (its call waits until released).
class RecordingConsumer final : public service::IFeedConsumer {
public:
    void OnChanges(std::span<const service::FeedChange> changes) override {
        std::unique_lock guard(lock_);
        inCall_ = true;
        ++calls_;
        for (const auto& change : changes) {
            latest_[change.handle] = change.value;
            ++changes_;
            history_.push_back(change);
        }
        changed_.notify_all();
        changed_.wait(guard, [this] { return !stalled_; });
        guard.unlock();
        if (hook_) hook_(changes);
        guard.lock();
        inCall_ = false;
        changed_.notify_all();
    }

    void Stall(bool stalled) {
        {
            std::lock_guard guard(lock_);
            stalled_ = stalled;
        }
        changed_.notify_all();
    }
    // Runs in every call after the recording, without the consumer's lock.
    void SetHook(std::function<void(std::span<const service::FeedChange>)> hook) { hook_ = std::move(hook); }

    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kGenerousWait) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, condition);
    }
    bool WaitForCalls(std::size_t calls) {
        return WaitFor([&] { return calls_ >= calls; });
    }
    bool WaitForValueOf(std::uint32_t handle, const std::function<bool(const service::ItemValue&)>& test) {
        return WaitFor([&] {
            const auto found = latest_.find(handle);
            return found != latest_.end() && test(*found->second);
        });
    }

    std::size_t Calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::size_t Changes() const {
        std::lock_guard guard(lock_);
        return changes_;
    }
    bool InCall() const {
        std::lock_guard guard(lock_);
        return inCall_;
    }
    std::shared_ptr<const service::ItemValue> Latest(std::uint32_t handle) const {
        std::lock_guard guard(lock_);
        const auto found = latest_.find(handle);
        return found == latest_.end() ? nullptr : found->second;
    }
    std::vector<service::FeedChange> History() const {
        std::lock_guard guard(lock_);
        return history_;
    }

private:
    // Recursive, so that a condition waited for may use the accessors below.
    mutable std::recursive_mutex lock_;
    std::condition_variable_any changed_;
    std::size_t calls_ = 0;
    std::size_t changes_ = 0;
    bool inCall_ = false;
    bool stalled_ = false;
    std::map<std::uint32_t, std::shared_ptr<const service::ItemValue>> latest_;
    std::vector<service::FeedChange> history_;
    std::function<void(std::span<const service::FeedChange>)> hook_;
};

inline bool Good(const service::ItemValue& value) { return SUCCEEDED(value.error) && (value.quality & 0xC0) == 0xC0; }

class ServiceFixture : public ::testing::Test {
protected:
    static constexpr int kItems = 10;

    void SetUp() override {
        plcsim::SimulatorOptions options;
        options.tickMs = 50;
        ASSERT_EQ(plc_.Start(options), S_OK);
        // Every item's word counts up, so that every scan finds a change.
        for (int k = 0; k < kItems; ++k) {
            plcsim::Animation animation;
            animation.kind = plcsim::AnimationKind::Counter;
            animation.memoryType = kWordMemory;
            animation.address = static_cast<DWORD>(k);
            animation.low = 0;
            animation.high = 30000;
            animation.step = 1;
            animation.periodMs = 50;
            plc_.AddAnimation(animation);
        }
        UseConfiguration(ItemNames(kItems));
    }

    void TearDown() override {
        core_.reset();
        plc_.Stop();
    }

    static std::vector<std::string> ItemNames(int count, const std::string& prefix = "W") {
        std::vector<std::string> names;
        for (int k = 0; k < count; ++k) names.push_back(prefix + std::to_string(k));
        return names;
    }

    // Writes a configuration with one device "PLC1" and one word item per name (word k for the
    // k-th name), and names it in the registry.
    std::filesystem::path UseConfiguration(const std::vector<std::string>& names, const std::string& extraRow = {}) {
        std::vector<std::pair<std::string, std::string>> rows = {{"Devices", DeviceRow(1, "PLC1", plc_.Port())}};
        for (std::size_t k = 0; k < names.size(); ++k)
            rows.emplace_back("DataItemsRoot", WordItemRow(static_cast<int>(k) + 1, 1, names[k], static_cast<int>(k)));
        std::string text = test_support::ConfigurationText(rows);
        if (!extraRow.empty()) {
            const std::string marker = "#DataItems\r\n";
            text.insert(text.find(marker), extraRow + "\r\n");
        }
        const auto file = scratch_.Directory() / ("plant" + std::to_string(++files_) + ".txt");
        std::ofstream(file, std::ios::binary) << text;
        SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
        return file;
    }

    service::ServiceCore& Core() {
        if (!core_) {
            service::ServiceOptions options;
            options.logEvent = [this](const service::LogEvent& line) {
                std::lock_guard guard(logLock_);
                log_.push_back(line.text);
                logEvents_.push_back(line);
            };
            core_ = std::make_unique<service::ServiceCore>(options);
        }
        return *core_;
    }

    void StartCore() { ASSERT_EQ(Core().Start(), S_OK); }

    // A feed of the items by name, handle k for the k-th.
    service::FeedId Watch(const std::shared_ptr<RecordingConsumer>& consumer, const std::vector<std::string>& names,
                          DWORD rateMs = 100) {
        service::FeedId feed = 0;
        EXPECT_EQ(Core().OpenFeed({rateMs, 0.0f}, consumer, feed), S_OK);
        std::vector<service::FeedItem> items;
        for (std::size_t k = 0; k < names.size(); ++k)
            items.push_back({"PLC1." + names[k], static_cast<std::uint32_t>(k)});
        std::vector<HRESULT> errors;
        EXPECT_EQ(Core().AddFeedItems(feed, items, errors), S_OK);
        for (std::size_t k = 0; k < errors.size(); ++k) EXPECT_EQ(errors[k], S_OK) << names[k];
        return feed;
    }

    service::ReloadOutcome ReloadAndWait() {
        std::promise<service::ReloadOutcome> done;
        Core().Reload([&done](const service::ReloadOutcome& outcome) { done.set_value(outcome); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(kGenerousWait), std::future_status::ready);
        return future.get();
    }

    std::vector<std::string> Log() {
        std::lock_guard guard(logLock_);
        return log_;
    }

    std::vector<service::LogEvent> LogEvents() {
        std::lock_guard guard(logLock_);
        return logEvents_;
    }

    ScratchRegistry scratch_;
    ScopedTimeSeam seam_{100};  // the server's quiet time and the PLC close pauses, a hundredth
    plcsim::PlcSimulator plc_;
    std::unique_ptr<service::ServiceCore> core_;
    int files_ = 0;
    std::mutex logLock_;
    std::vector<std::string> log_;
    std::vector<service::LogEvent> logEvents_;
};

}  // namespace service_test
