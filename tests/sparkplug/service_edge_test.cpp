// The front end on the real service core: two simulated PLCs in process, a configuration of
// the test's own, a real mosquitto and Tahu's decoder as the host application. What the host
// decodes is checked against the simulators' memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "broker.h"
#include "host_client.h"
#include "platform/win32/text.h"
#include "sparkplug/payload.h"
#include "sparkplug/service_edge_source.h"
#include "tahu_decoder.h"
#include "tests/service/service_fixture.h"

namespace sparkplug::test {
namespace {

using service_test::Row;
using service_test::kWordMemory;
using service_test::WordItemRow;

constexpr int kWords = 4;
constexpr DWORD kRateMs = 100;

// A PLC whose silence shows within half a second (answer time-out and retry pause).
std::string DeviceRow(int id, const std::string& name, WORD port) {
    return Row(u"Devices", {{0, std::to_string(id)}, {2, name}, {5, "127.0.0.1"}, {6, std::to_string(port)},
                            {8, "8"}, {10, "500"}, {11, "500"}});
}

WORD Memory(int plc, int word) { return static_cast<WORD>(100 * (plc + 1) + word); }

class EdgeOnCore : public ::testing::Test {
protected:
    void SetUp() override {
        for (int p = 0; p < 2; ++p) {
            plcsim::SimulatorOptions options;
            options.tickMs = 0;
            ASSERT_EQ(plcs_[p].Start(options), S_OK);
            for (int w = 0; w < kWords + 2; ++w) plcs_[p].Memory().Set(kWordMemory, static_cast<DWORD>(w), Memory(p, w));
        }
        UseConfiguration({"W0", "W1", "W2", "W3"});
        ASSERT_TRUE(broker_.Start());
        host_ = std::make_unique<HostClient>(broker_.Port());
        ASSERT_TRUE(host_->Connected());
        stateDir_ = (scratch_.Directory() / "state").string();
        service::ServiceOptions options;
        options.log = [this](const std::string& line) { Note(line); };
        core_ = std::make_unique<service::ServiceCore>(options);
        ASSERT_EQ(core_->Start(), S_OK);
    }

    void TearDown() override {
        edge_.reset();
        core_.reset();
        for (auto& plc : plcs_) plc.Stop();
        if (HasFailure()) {
            std::lock_guard guard(logLock_);
            for (std::size_t i = log_.size() > 40 ? log_.size() - 40 : 0; i < log_.size(); ++i)
                std::cerr << "  log: " << log_[i] << '\n';
        }
    }

    void Note(const std::string& line) {
        std::lock_guard guard(logLock_);
        log_.push_back(line);
    }

    // PLC1 and PLC2, a word item per name on each (word k for the k-th name).
    void UseConfiguration(const std::vector<std::string>& names) {
        std::vector<std::pair<std::string, std::string>> rows = {{"Devices", DeviceRow(1, "PLC1", plcs_[0].Port())},
                                                                 {"Devices", DeviceRow(2, "PLC2", plcs_[1].Port())}};
        int id = 0;
        for (int p = 0; p < 2; ++p)
            for (std::size_t k = 0; k < names.size(); ++k) {
                const int word = std::stoi(names[k].substr(1));
                rows.emplace_back("DataItemsRoot", WordItemRow(++id, p + 1, names[k], word));
            }
        const auto file = scratch_.Directory() / ("plant" + std::to_string(++files_) + ".txt");
        std::ofstream(file, std::ios::binary) << test_support::ConfigurationText(rows);
        SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
    }

    void StartEdge(std::vector<std::string> writeAllow = {}) {
        EdgeSettings settings;
        settings.groupId = "Plant";
        settings.edgeNodeId = "Edge1";
        settings.servers = {ServerAddress{"127.0.0.1", broker_.Port(), false}};
        settings.stateDir = stateDir_;
        settings.reconnectDelayMs = 20;
        settings.rateMs = kRateMs;
        settings.writeAllow = std::move(writeAllow);
        edge_ = std::make_unique<sparkplug::ServiceEdge>(*core_, settings, [this](const std::string& line) { Note(line); },
                                                         50);
        std::string error;
        ASSERT_TRUE(edge_->Start(error)) << error;
    }

    std::vector<DecodedMessage> On(const std::string& topic) {
        std::vector<DecodedMessage> out;
        for (auto& message : DecodeWithTahu(host_->Messages()))
            if (message.topic == topic) out.push_back(std::move(message));
        return out;
    }

    // The alias of a metric as the last birth on `topic` gave it.
    unsigned long long AliasOf(const std::string& topic, const std::string& metric) {
        const auto births = On(topic);
        if (births.empty() || !births.back().Find(metric) || !births.back().Find(metric)->alias) return 0;
        return *births.back().Find(metric)->alias;
    }

    // Waits until a message on `topic` carries `alias` with `value`.
    bool WaitForValue(const std::string& topic, unsigned long long alias, const std::string& value) {
        return Eventually([&] {
            for (const auto& message : On(topic))
                for (const auto& metric : message.metrics)
                    if (metric.alias && *metric.alias == alias && metric.value == value) return true;
            return false;
        });
    }

    template <typename Condition>
    static bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    static std::string Topic(const char* type, const std::string& device = {}) {
        return std::string("spBv1.0/Plant/") + type + "/Edge1" + (device.empty() ? "" : "/" + device);
    }

    static std::string Command(const std::function<void(wire::Payload&)>& fill) {
        wire::Payload payload;
        payload.set_timestamp(1);
        fill(payload);
        return payload.SerializeAsString();
    }

    ScratchRegistry scratch_;
    ScopedTimeSeam seam_{100};
    plcsim::PlcSimulator plcs_[2];
    Broker broker_;
    std::unique_ptr<HostClient> host_;
    std::string stateDir_;
    std::unique_ptr<service::ServiceCore> core_;
    std::unique_ptr<sparkplug::ServiceEdge> edge_;
    int files_ = 0;
    std::mutex logLock_;
    std::vector<std::string> log_;
};

// tck-id-topics-dbirth-topic, -dbirth-metrics, tck-id-payloads-dbirth-... : every PLC of the
// configuration is a device whose DBIRTH carries every item with the PLC's memory; a word
// changed in the PLC comes as DDATA (tck-id-topics-ddata-topic, -payloads-ddata-...).
TEST_F(EdgeOnCore, tck_id_topics_dbirth_every_plc_a_device_with_its_memory_then_ddata) {
    StartEdge();
    ASSERT_TRUE(host_->WaitForCount(Topic("NBIRTH"), 1));
    for (int p = 0; p < 2; ++p) {
        const std::string device = "PLC" + std::to_string(p + 1);
        ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", device), 1)) << device;
        const auto births = On(Topic("DBIRTH", device));
        ASSERT_EQ(births.size(), 1u);
        for (int w = 0; w < kWords; ++w) {
            const auto* metric = births[0].Find(device + "/W" + std::to_string(w));
            ASSERT_NE(metric, nullptr) << device << " W" << w;
            EXPECT_EQ(metric->value, std::to_string(Memory(p, w))) << device << " W" << w;
            EXPECT_EQ(metric->quality, 192);
        }
    }
    const auto alias = AliasOf(Topic("DBIRTH", "PLC2"), "PLC2/W2");
    ASSERT_NE(alias, 0u);
    plcs_[1].Memory().Set(kWordMemory, 2, 4321);
    EXPECT_TRUE(WaitForValue(Topic("DDATA", "PLC2"), alias, "4321"));
}

// tck-id-operational-behavior-device-ddeath and -dbirth: a PLC that goes silent dies; back, it
// is born again with its memory of now.
TEST_F(EdgeOnCore, tck_id_operational_behavior_device_ddeath_when_a_plc_is_silent_and_dbirth_back) {
    StartEdge();
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC2"), 1));
    plcsim::FaultRule silence;
    silence.kind = plcsim::FaultKind::Silence;
    plcs_[1].AddFault(silence);
    ASSERT_TRUE(host_->WaitForCount(Topic("DDEATH", "PLC2"), 1, std::chrono::seconds(30)));
    EXPECT_TRUE(On(Topic("DDEATH", "PLC1")).empty());

    plcs_[1].ClearFaults();
    plcs_[1].Memory().Set(kWordMemory, 1, 999);
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC2"), 2, std::chrono::seconds(30)));
    const auto births = On(Topic("DBIRTH", "PLC2"));
    ASSERT_FALSE(births.empty());
    const auto* metric = births.back().Find("PLC2/W1");
    ASSERT_NE(metric, nullptr);
    // The birth carries the value of now, or the DDATA right after it does.
    if (metric->value != "999") {
        EXPECT_TRUE(WaitForValue(Topic("DDATA", "PLC2"), *metric->alias, "999"));
    }
}

// tck-id-operational-behavior-data-commands-dcmd-verb/-metric-name/-metric-value: a DCMD for an
// item that a pattern allows reaches the PLC's memory and comes back as DDATA; one that no
// pattern allows changes nothing and is counted.
TEST_F(EdgeOnCore, tck_id_operational_behavior_data_commands_dcmd_writes_the_plc_where_allowed) {
    StartEdge({"PLC1.W1"});
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC1"), 1));
    const auto allowed = AliasOf(Topic("DBIRTH", "PLC1"), "PLC1/W1");
    const auto refused = AliasOf(Topic("DBIRTH", "PLC1"), "PLC1/W2");
    ASSERT_NE(allowed, 0u);
    ASSERT_NE(refused, 0u);
    host_->Publish(Topic("DCMD", "PLC1"), Command([&](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_alias(refused);
        m->set_int_value(55);
    }));
    host_->Publish(Topic("DCMD", "PLC1"), Command([&](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_alias(allowed);
        m->set_int_value(1234);
    }));
    ASSERT_TRUE(Eventually([&] { return plcs_[0].Memory().Get(kWordMemory, 1) == 1234; }));
    EXPECT_TRUE(WaitForValue(Topic("DDATA", "PLC1"), allowed, "1234"));
    EXPECT_TRUE(Eventually([&] { return edge_->Status().refusedWrites == 1; }));
    EXPECT_EQ(plcs_[0].Memory().Get(kWordMemory, 2), Memory(0, 2));
    // One log line for the write, the service's, naming the front end; the node adds none.
    const auto linesOfTheWrite = [&] {
        std::vector<std::string> lines;
        std::lock_guard guard(logLock_);
        for (const auto& line : log_)
            if (line.find("PLC1.W1") != std::string::npos) lines.push_back(line);
        return lines;
    };
    ASSERT_TRUE(Eventually([&] { return !linesOfTheWrite().empty(); }));
    const auto lines = linesOfTheWrite();
    ASSERT_EQ(lines.size(), 1u) << lines.back();
    EXPECT_NE(lines[0].find("over MQTT"), std::string::npos) << lines[0];
}

// tck-id-operational-behavior-edge-node-birth-sequence / -intentional-disconnect-ndeath: a
// reload of the service with items gone and new ones gives NDEATH, then births of the new set.
TEST_F(EdgeOnCore, tck_id_operational_behavior_edge_node_birth_sequence_after_a_reload) {
    StartEdge();
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC1"), 1));
    UseConfiguration({"W0", "W1", "W5"});
    std::promise<service::ReloadOutcome> done;
    core_->Reload([&](const service::ReloadOutcome& outcome) { done.set_value(outcome); });
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(outcome.get().result, S_OK);
    ASSERT_TRUE(host_->WaitForCount(Topic("NDEATH"), 1, std::chrono::seconds(30)));
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC1"), 2, std::chrono::seconds(30)));
    const auto births = On(Topic("DBIRTH", "PLC1"));
    ASSERT_FALSE(births.empty());
    EXPECT_NE(births.back().Find("PLC1/W5"), nullptr);
    EXPECT_EQ(births.back().Find("PLC1/W3"), nullptr);
    if (const auto* metric = births.back().Find("PLC1/W5")) {
        EXPECT_EQ(metric->value, std::to_string(Memory(0, 5)));
    }
    // The new session's NBIRTH follows the old one's NDEATH with the next bdSeq.
    const auto nbirths = On(Topic("NBIRTH"));
    ASSERT_EQ(nbirths.size(), 2u);
    ASSERT_TRUE(nbirths[0].Find("bdSeq") && nbirths[1].Find("bdSeq"));
    EXPECT_NE(nbirths[0].Find("bdSeq")->value, nbirths[1].Find("bdSeq")->value);
}

}  // namespace
}  // namespace sparkplug::test
