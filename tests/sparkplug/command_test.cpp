// Commands from the host: writes allowed per item pattern go through the source with the
// converted value; everything else (not allowed, read-only, unknown metric, wrong type, a
// payload that is no Sparkplug B, a failed write) changes nothing, is logged with its reason
// and counted on the node's metrics, and the node goes on.
#include <random>

#include "edge_fixture.h"

namespace sparkplug::test {
namespace {

class EdgeCommands : public EdgeFixture {
protected:
    void SetUp() override {
        EdgeFixture::SetUp();
        EdgeSettings settings = Settings();
        settings.writeAllow = {"PumpStation.Outputs.*", "PumpStation.Inputs.Pressure"};
        StartNode(settings);
        ASSERT_TRUE(WaitForBirths());
        for (const auto& m : Decoded())
            for (const auto& metric : m.metrics)
                if (metric.name && metric.alias) aliases_[*metric.name] = *metric.alias;
    }

    std::string Counter(const char* name) {
        std::string value;
        for (const auto& m : Decoded()) {
            if (m.topic != kNBirth && m.topic != kNData) continue;
            for (const auto& metric : m.metrics)
                if ((metric.name && *metric.name == name) || (metric.alias && *metric.alias == aliases_[name]))
                    value = metric.value;
        }
        return value;
    }

    std::map<std::string, unsigned long long> aliases_;
};

// tck-id-operational-behavior-data-commands-dcmd-verb/-metric-name/-metric-value: a DCMD by
// alias writes the item through the source, with the caller's identity.
TEST_F(EdgeCommands, tck_id_operational_behavior_data_commands_dcmd_writes_an_allowed_item) {
    const auto alias = aliases_["PumpStation/Outputs/ValvePosition"];
    host_->Publish(DeviceTopic("DCMD", "PumpStation"), Command([&](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_alias(alias);
        m->set_datatype(wire::Int16);
        m->set_int_value(static_cast<std::uint32_t>(-2500));
    }));
    ASSERT_TRUE(Eventually([&] { return !source_.Writes().empty(); }));
    const auto write = source_.Writes()[0];
    EXPECT_EQ(write.device, "PumpStation");
    EXPECT_EQ(write.itemId, "PumpStation.Outputs.ValvePosition");
    ASSERT_EQ(write.value.elements.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(write.value.elements[0]), -2500);
    EXPECT_EQ(write.identity, "sparkplug:host");

    // By name too, and the written value comes back as any change does.
    host_->Publish(DeviceTopic("DCMD", "PumpStation"), Command([&](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_name("PumpStation/Outputs/Mode");
        m->set_string_value("manual");
    }));
    ASSERT_TRUE(Eventually([&] { return source_.Writes().size() == 2; }));
    EXPECT_EQ(std::get<std::string>(source_.Writes()[1].value.elements[0]), "manual");
    EXPECT_EQ(node_->Status().refusedWrites, 0u);
}

struct RefusedCase {
    const char* name;
    const char* device;
    std::function<void(wire::Payload&, std::map<std::string, unsigned long long>&)> fill;
    const char* logged;
};

class RefusedCommands : public EdgeCommands, public ::testing::WithParamInterface<RefusedCase> {};

// tck-id-operational-behavior-data-commands-dcmd-metric-name/-metric-value: what cannot be
// written is refused, logged with its reason and counted; no write reaches the source.
TEST_P(RefusedCommands, tck_id_operational_behavior_data_commands_dcmd_refused) {
    const RefusedCase& c = GetParam();
    host_->Publish(DeviceTopic("DCMD", c.device), Command([&](wire::Payload& p) { c.fill(p, aliases_); }));
    ASSERT_TRUE(Eventually([&] { return Logged(c.logged); })) << c.logged;
    ASSERT_TRUE(Eventually([&] { return Counter(kRefusedWritesMetric) == "1"; })) << Counter(kRefusedWritesMetric);
    EXPECT_TRUE(source_.Writes().empty());
    EXPECT_EQ(node_->Status().refusedWrites, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommands,
    ::testing::Values(
        RefusedCase{"NotAllowed", "Boiler",
                    [](wire::Payload& p, auto& a) {
                        auto* m = p.add_metrics();
                        m->set_alias(a["Boiler/Running"]);
                        m->set_boolean_value(true);
                    },
                    "write_allow"},
        RefusedCase{"ReadOnly", "PumpStation",
                    [](wire::Payload& p, auto& a) {
                        auto* m = p.add_metrics();
                        m->set_alias(a["PumpStation/Inputs/Pressure"]);
                        m->set_float_value(1.0f);
                    },
                    "read-only"},
        RefusedCase{"UnknownAlias", "PumpStation",
                    [](wire::Payload& p, auto&) {
                        auto* m = p.add_metrics();
                        m->set_alias(987654);
                        m->set_int_value(1);
                    },
                    "no such metric"},
        RefusedCase{"AnotherDevicesAlias", "PumpStation",
                    [](wire::Payload& p, auto& a) {
                        auto* m = p.add_metrics();
                        m->set_alias(a["Boiler/Running"]);
                        m->set_boolean_value(true);
                    },
                    "no such metric"},
        RefusedCase{"WrongType", "PumpStation",
                    [](wire::Payload& p, auto& a) {
                        auto* m = p.add_metrics();
                        m->set_alias(a["PumpStation/Outputs/ValvePosition"]);
                        m->set_datatype(wire::String);
                        m->set_string_value("open");
                    },
                    "the command says String"},
        RefusedCase{"OutOfRange", "PumpStation",
                    [](wire::Payload& p, auto& a) {
                        auto* m = p.add_metrics();
                        m->set_alias(a["PumpStation/Outputs/ValvePosition"]);
                        m->set_int_value(70000);
                    },
                    "out of the range"}),
    [](const auto& info) { return std::string(info.param.name); });

// A PLC slow to answer a write holds up neither the session nor live data.
TEST_F(EdgeCommands, ASlowWriteDoesNotHoldUpLiveData) {
    source_.writeTime = std::chrono::milliseconds(1500);
    host_->Publish(DeviceTopic("DCMD", "PumpStation"), Command([&](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_alias(aliases_["PumpStation/Outputs/ValvePosition"]);
        m->set_int_value(5);
    }));
    ASSERT_TRUE(Eventually([&] { return source_.writesStarted == 1; }));
    source_.Change("Boiler", "Boiler.Temperature", ItemValue::Scalar(3.0));
    EXPECT_TRUE(host_->WaitForCount(DeviceTopic("DDATA", "Boiler"), 1, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(source_.Writes().empty()) << "the write finished before the live change went out";
    ASSERT_TRUE(Eventually([&] { return source_.Writes().size() == 1; }));
}

// A stop waits for the write under way, not for the ones behind it: each of those could cost
// a PLC's time-out. They are refused and logged, and the PLC never sees them.
TEST_F(EdgeCommands, AStopFinishesTheWriteUnderWayAndRefusesTheWaitingOnes) {
    source_.writeTime = std::chrono::milliseconds(300);
    host_->Publish(DeviceTopic("DCMD", "PumpStation"), Command([&](wire::Payload& p) {
        for (int k = 0; k < 4; ++k) {
            auto* m = p.add_metrics();
            m->set_alias(aliases_["PumpStation/Outputs/ValvePosition"]);
            m->set_int_value(k);
        }
    }));
    ASSERT_TRUE(Eventually([&] { return source_.writesStarted == 1; }));
    node_->Stop();
    EXPECT_EQ(source_.writesStarted, 1);
    EXPECT_EQ(source_.Writes().size(), 1u);
    EXPECT_EQ(node_->Status().refusedWrites, 3u);
    EXPECT_TRUE(Logged("refused: the write failed (0x80004018: the edge node is stopping)"));
}

TEST_F(EdgeCommands, AFailedWriteIsLoggedWithTheSourcesReasonAndCounted) {
    source_.writeResult = E_ACCESSDENIED;
    host_->Publish(DeviceTopic("DCMD", "PumpStation"), Command([&](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_alias(aliases_["PumpStation/Outputs/ValvePosition"]);
        m->set_int_value(5);
    }));
    ASSERT_TRUE(Eventually([&] { return Logged("0x80070005: the PLC refused"); }));
    ASSERT_TRUE(Eventually([&] { return Counter(kRefusedWritesMetric) == "1"; }));
}

// Bytes that are no payload, random or cut short, a DCMD for a device that is not there, and
// node commands without the value they need: refused and counted, never a crash, and the node
// still publishes afterwards.
TEST_F(EdgeCommands, MalformedCommandsAreRefusedAndTheNodeGoesOn) {
    std::mt19937 random(22);
    const std::string valid = Command([&](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_alias(aliases_["PumpStation/Outputs/ValvePosition"]);
        m->set_int_value(5);
    });
    host_->Publish(DeviceTopic("DCMD", "PumpStation"), "\xFF\xFF\xFF\xFF\x0F garbage");
    host_->Publish(kNCmd, std::string("\x12\x05\x0A\x03", 4));  // a metric whose length runs past the end
    host_->Publish(DeviceTopic("DCMD", "NoSuchPlc"), valid);
    host_->Publish(kNCmd, Command([](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_name("Node Control/Rebirth");
        m->set_string_value("yes");
    }));
    for (int i = 0; i < 50; ++i) {
        std::string bytes = valid;
        bytes.resize(random() % (bytes.size() + 1));
        for (auto& c : bytes)
            if (random() % 4 == 0) c = static_cast<char>(random());
        host_->Publish(DeviceTopic("DCMD", "PumpStation"), bytes);
    }
    ASSERT_TRUE(Eventually([&] { return node_->Status().malformedCommands >= 4; }));
    ASSERT_TRUE(Logged("not a Sparkplug B payload"));
    ASSERT_TRUE(Logged("unknown device NoSuchPlc"));
    source_.Change("Boiler", "Boiler.Temperature", ItemValue::Scalar(1.25));
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DDATA", "Boiler"), 1));
    EXPECT_TRUE(node_->Status().connected);
}

}  // namespace
}  // namespace sparkplug::test
