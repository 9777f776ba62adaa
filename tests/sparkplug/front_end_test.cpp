// The front end as a service runs it: sparkplug.conf beside the registry file the registry
// uses, the service core on two simulated PLCs, a real mosquitto behind a relay the test cuts,
// Tahu's decoder as the host application. What it tells (status, log lines) is checked against
// what the host sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "broker.h"
#include "host_client.h"
#include "platform/win32/text.h"
#include "sparkplug/edge_front_end.h"
#include "tahu_decoder.h"
#include "tests/service/service_fixture.h"

namespace sparkplug::test {
namespace {

using service_test::kWordMemory;
using service_test::Row;
using service_test::WordItemRow;

std::string DeviceRow(int id, const std::string& name, WORD port) {
    return Row(u"Devices", {{0, std::to_string(id)}, {2, name}, {5, "127.0.0.1"}, {6, std::to_string(port)},
                            {8, "8"}, {10, "500"}, {11, "500"}});
}

std::string Topic(const char* type, const std::string& device = {}) {
    return std::string("spBv1.0/Plant/") + type + "/Edge1" + (device.empty() ? "" : "/" + device);
}

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class FrontEndOnCore : public ::testing::Test {
protected:
    void SetUp() override {
        for (int p = 0; p < 2; ++p) {
            plcsim::SimulatorOptions options;
            options.tickMs = 0;
            ASSERT_EQ(plcs_[p].Start(options), S_OK);
        }
        UseConfiguration({"W0", "W1"});
        ASSERT_TRUE(broker_.Start());
        relay_ = std::make_unique<Relay>(broker_.Port());
        host_ = std::make_unique<HostClient>(broker_.Port());
        ASSERT_TRUE(host_->Connected());
        service::ServiceOptions options;
        options.log = [this](const std::string& line) { Note(LogEvent{kLogInfo, {}, line}); };
        core_ = std::make_unique<service::ServiceCore>(options);
        ASSERT_EQ(core_->Start(), S_OK);
    }

    void TearDown() override {
        front_.reset();
        core_.reset();
        for (auto& plc : plcs_) plc.Stop();
        if (HasFailure()) {
            std::lock_guard guard(logLock_);
            for (std::size_t i = log_.size() > 40 ? log_.size() - 40 : 0; i < log_.size(); ++i)
                std::cerr << "  log: " << log_[i].kind << " | " << log_[i].subject << " | " << log_[i].text << '\n';
        }
    }

    void Note(const LogEvent& event) {
        std::lock_guard guard(logLock_);
        log_.push_back(event);
    }
    // The kind of the first line that holds `text`, if one does.
    std::optional<std::string> Logged(const std::string& text) {
        std::lock_guard guard(logLock_);
        for (const auto& event : log_)
            if (event.text.find(text) != std::string::npos) return std::string(event.kind);
        return std::nullopt;
    }

    void UseConfiguration(const std::vector<std::string>& names) {
        std::vector<std::pair<std::string, std::string>> rows = {{"Devices", DeviceRow(1, "PLC1", plcs_[0].Port())},
                                                                 {"Devices", DeviceRow(2, "PLC2", plcs_[1].Port())}};
        int id = 0;
        for (int p = 0; p < 2; ++p)
            for (std::size_t k = 0; k < names.size(); ++k)
                rows.emplace_back("DataItemsRoot", WordItemRow(++id, p + 1, names[k], std::stoi(names[k].substr(1))));
        const auto file = scratch_.Directory() / ("plant" + std::to_string(++files_) + ".txt");
        std::ofstream(file, std::ios::binary) << test_support::ConfigurationText(rows);
        SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
    }

    std::filesystem::path SettingsFile() const { return scratch_.Directory() / "sparkplug.conf"; }
    void WriteSettings(const std::string& extra = {}) {
        std::ofstream(SettingsFile()) << "group_id = Plant\nedge_node_id = Edge1\nserver = mqtt://127.0.0.1:"
                                      << relay_->Port() << "\nrate_ms = 100\nreconnect_delay_ms = 20\n"
                                      << extra;
    }

    // The registry file is the one the registry uses (the scratch one); the core's reloads are
    // looked for only when told, so a test sees Reloaded() doing it.
    HRESULT StartFrontEnd(std::string& error) {
        front_ = std::make_unique<EdgeFrontEnd>(*core_, FrontEndOptions{{}, (scratch_.Directory() / "state").string(), 600000},
                                                [this](const LogEvent& event) { Note(event); });
        return front_->Start(error);
    }

    void Reload() {
        std::promise<HRESULT> done;
        core_->Reload([&](const service::ReloadOutcome& outcome) { done.set_value(outcome.result); });
        auto result = done.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(result.get(), S_OK);
    }

    std::vector<DecodedMessage> On(const std::string& topic) {
        std::vector<DecodedMessage> out;
        for (auto& message : DecodeWithTahu(host_->Messages()))
            if (message.topic == topic) out.push_back(std::move(message));
        return out;
    }

    ScratchRegistry scratch_;
    ScopedTimeSeam seam_{100};
    plcsim::PlcSimulator plcs_[2];
    Broker broker_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<HostClient> host_;
    std::unique_ptr<service::ServiceCore> core_;
    std::unique_ptr<EdgeFrontEnd> front_;
    int files_ = 0;
    std::mutex logLock_;
    std::vector<LogEvent> log_;
};

// Off unless configured: no file, no session; the file brought by a reload starts it.
TEST_F(FrontEndOnCore, OffWithoutSettingsUntilAReloadBringsThem) {
    std::string error;
    ASSERT_EQ(StartFrontEnd(error), S_FALSE);
    EXPECT_NE(error.find("sparkplug.conf: the Sparkplug B front end is off"), std::string::npos) << error;
    EXPECT_EQ(front_->Status().state, FrontEndState::Off);
    EXPECT_EQ(front_->Status().settingsFile, SettingsFile().string());
    EXPECT_EQ(front_->Status().problem, "no " + SettingsFile().string());

    WriteSettings("rate_ms = oops\n");
    front_->Reloaded();
    auto status = front_->Status();
    EXPECT_EQ(status.state, FrontEndState::Failed);
    EXPECT_NE(status.problem.find("line 6"), std::string::npos) << status.problem;

    WriteSettings();
    front_->Reloaded();
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC2"), 1));
    status = front_->Status();
    EXPECT_EQ(status.state, FrontEndState::Running);
    EXPECT_TRUE(status.problem.empty()) << status.problem;
    EXPECT_EQ(status.edgeNodeId, "Edge1");
    EXPECT_TRUE(Eventually([&] { return front_->Status().edge.born; }));
}

// What a reload does, by what changed: the core's plant, the settings, or a settings file
// that does not parse or went away. Each after a running session with PLC1's W0 and W1.
struct ReloadCase {
    const char* name;
    bool newPlant;              // the core reloads a configuration with W5 instead of W1
    std::optional<std::string> settings;  // new sparkplug.conf text after the standard lines; nullopt: removed
    bool ndeath;                // the session ends with NDEATH
    std::size_t nbirths;        // NBIRTHs the host has seen in the end
    FrontEndState state;
    const char* problem;        // part of the status's problem, or "" for none
};

class FrontEndReload : public FrontEndOnCore, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(FrontEndReload, FollowsTheServiceAtOnce) {
    const ReloadCase& c = GetParam();
    WriteSettings();
    std::string error;
    ASSERT_EQ(StartFrontEnd(error), S_OK) << error;
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC1"), 1));
    if (c.newPlant) {
        UseConfiguration({"W0", "W5"});
        Reload();
    }
    if (!c.settings) std::filesystem::remove(SettingsFile());
    else if (!c.settings->empty()) WriteSettings(*c.settings);
    front_->Reloaded();

    if (c.ndeath) {
        ASSERT_TRUE(host_->WaitForCount(Topic("NDEATH"), 1, std::chrono::seconds(30)));
    }
    if (c.nbirths > 1) {
        ASSERT_TRUE(host_->WaitForCount(Topic("NBIRTH"), c.nbirths, std::chrono::seconds(30)));
        ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC1"), c.nbirths, std::chrono::seconds(30)));
    }
    if (c.newPlant) {
        const auto births = On(Topic("DBIRTH", "PLC1"));
        ASSERT_FALSE(births.empty());
        EXPECT_NE(births.back().Find("PLC1/W5"), nullptr);
        EXPECT_EQ(births.back().Find("PLC1/W1"), nullptr);
    }
    const auto status = front_->Status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_NE(status.problem.find(c.problem), std::string::npos) << status.problem;
    if (*c.problem == '\0') {
        EXPECT_TRUE(status.problem.empty()) << status.problem;
    }
    EXPECT_FALSE(Logged("secret")) << "a refused line must not repeat a secret";
    EXPECT_EQ(On(Topic("NDEATH")).size(), c.ndeath ? 1u : 0u);
    EXPECT_EQ(On(Topic("NBIRTH")).size(), c.nbirths);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontEndReload,
    ::testing::Values(
        ReloadCase{"NewPlantSameSettings", true, std::string(), true, 2, FrontEndState::Running, ""},
        ReloadCase{"ChangedSettings", false, std::string("keepalive_seconds = 20\n"), true, 2, FrontEndState::Running, ""},
        ReloadCase{"NewPlantAndSettingsAtOnce", true, std::string("keepalive_seconds = 20\n"), true, 2,
                   FrontEndState::Running, ""},
        ReloadCase{"RefusedSettingsKeepTheOnesInUse", false, std::string("password = secret\n"), false, 1,
                   FrontEndState::Running, "settings refused"},
        ReloadCase{"SettingsGone", false, std::nullopt, true, 1, FrontEndState::Off, "sparkplug.conf"}),
    [](const auto& info) { return std::string(info.param.name); });

// An outage as the status and the log tell it: connected, then no server (store filling),
// then back (connected, the store drained to the host as historical changes).
TEST_F(FrontEndOnCore, AnOutageShowsInTheStatusAndTheLog) {
    WriteSettings();
    std::string error;
    ASSERT_EQ(StartFrontEnd(error), S_OK) << error;
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC1"), 1));
    ASSERT_TRUE(Eventually([&] { return front_->Status().edge.connected && front_->Status().edge.born; }));
    EXPECT_EQ(Logged("connected to mqtt://127.0.0.1:"), std::string(kLogServer));

    relay_->Cut();
    ASSERT_TRUE(Eventually([&] { return !front_->Status().edge.connected; }));
    WORD value = 500;
    ASSERT_TRUE(Eventually([&] {
        plcs_[0].Memory().Set(kWordMemory, 0, ++value);
        return front_->Status().edge.stored >= 3;
    }));
    EXPECT_EQ(Logged("lost the connection to"), std::string(kLogServer));
    EXPECT_EQ(Logged("storing changes (no MQTT server)"), std::string(kLogStore));
    EXPECT_FALSE(front_->Status().edge.lastError.empty());

    relay_->Restore();
    ASSERT_TRUE(Eventually([&] {
        const auto status = front_->Status().edge;
        return status.connected && status.born && status.stored == 0;
    }));
    ASSERT_TRUE(Eventually([&] { return Logged("store drained: ").has_value(); }));
    EXPECT_EQ(Logged("store drained: "), std::string(kLogStore));
    // "drained" says the node published them; the host may still be taking them in.
    EXPECT_TRUE(Eventually([&] {
        for (const auto& message : On(Topic("DDATA", "PLC1")))
            for (const auto& metric : message.metrics)
                if (metric.historical) return true;
        return false;
    })) << "no historical change reached the host";
}

// A stop publishes NDEATH (taken by the server) before it returns; a reload after the stop
// starts nothing.
TEST_F(FrontEndOnCore, StopSaysNDeathFirstAndStaysStopped) {
    WriteSettings();
    std::string error;
    ASSERT_EQ(StartFrontEnd(error), S_OK) << error;
    ASSERT_TRUE(host_->WaitForCount(Topic("DBIRTH", "PLC2"), 1));
    ASSERT_TRUE(Eventually([&] { return front_->Status().edge.born; }));
    const int bdSeq = front_->Status().edge.bdSeq;
    front_->Stop();
    ASSERT_TRUE(host_->WaitForCount(Topic("NDEATH"), 1));
    const auto deaths = On(Topic("NDEATH"));
    ASSERT_EQ(deaths.size(), 1u);
    ASSERT_NE(deaths[0].Find("bdSeq"), nullptr);
    EXPECT_EQ(deaths[0].Find("bdSeq")->value, std::to_string(bdSeq));
    const auto status = front_->Status();
    EXPECT_EQ(status.state, FrontEndState::Stopped);
    EXPECT_FALSE(status.edge.connected);

    front_->Reloaded();
    EXPECT_EQ(front_->Status().state, FrontEndState::Stopped);
    EXPECT_EQ(On(Topic("NBIRTH")).size(), 1u);
}

}  // namespace
}  // namespace sparkplug::test
