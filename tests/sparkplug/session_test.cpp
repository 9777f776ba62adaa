// The edge node's session as a host application sees it through a real broker: births and
// deaths, bdSeq and seq, the will of every CONNECT, rebirth, PLC links, intended ends.
#include <set>

#include "edge_fixture.h"

namespace sparkplug::test {
namespace {

class EdgeSession : public EdgeFixture, public ::testing::WithParamInterface<int> {};

// tck-id-topics-nbirth-topic, -mqtt, -seq-num, -timestamp, -bdseq-included, -rebirth-metric,
// tck-id-operational-behavior-data-commands-rebirth-name-aliases, tck-id-topics-dbirth-*,
// tck-id-payloads-dbirth-order, tck-id-payloads-alias-birth-requirement,
// tck-id-payloads-alias-uniqueness, tck-id-payloads-name-birth-data-requirement,
// tck-id-topics-ddata-*, tck-id-payloads-alias-data-cmd-requirement,
// tck-id-payloads-sequence-num-incrementing; over MQTT 3.1.1 and 5.
TEST_P(EdgeSession, tck_id_topics_nbirth_dbirth_ddata_seq_and_aliases) {
    EdgeSettings settings = Settings();
    settings.mqttVersion = GetParam();
    StartNode(settings);
    ASSERT_TRUE(WaitForBirths());
    source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{-7}), 0xC0, 1700000005000);
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DDATA", "PumpStation"), 1));

    const auto messages = Decoded();
    ASSERT_GE(messages.size(), 4u);
    const DecodedMessage& nbirth = messages[0];
    EXPECT_EQ(nbirth.topic, kNBirth);
    EXPECT_EQ(nbirth.qos, 0);
    EXPECT_FALSE(nbirth.retain);
    EXPECT_EQ(nbirth.seq, 0u);
    EXPECT_TRUE(nbirth.timestamp.has_value());
    ASSERT_NE(nbirth.Find("bdSeq"), nullptr);
    EXPECT_EQ(nbirth.Find("bdSeq")->type, "Int64");
    EXPECT_EQ(nbirth.Find("bdSeq")->value, "0");
    const DecodedMetric* rebirth = nbirth.Find("Node Control/Rebirth");
    ASSERT_NE(rebirth, nullptr);
    EXPECT_EQ(rebirth->type, "Boolean");
    EXPECT_EQ(rebirth->value, "false");
    EXPECT_FALSE(rebirth->alias.has_value());
    ASSERT_NE(nbirth.Find("Simulation/Sine"), nullptr) << "items on no PLC are the node's own metrics";

    EXPECT_EQ(messages[1].topic, DeviceTopic("DBIRTH", "PumpStation"));
    EXPECT_EQ(messages[1].seq, 1u);
    EXPECT_EQ(messages[2].topic, DeviceTopic("DBIRTH", "Boiler"));
    EXPECT_EQ(messages[2].seq, 2u);
    std::set<unsigned long long> aliases;
    for (int i = 0; i < 3; ++i)
        for (const auto& metric : messages[static_cast<std::size_t>(i)].metrics) {
            EXPECT_TRUE(metric.name.has_value());
            EXPECT_TRUE(metric.timestamp.has_value());
            if (metric.alias) {
                EXPECT_TRUE(aliases.insert(*metric.alias).second) << "alias " << *metric.alias << " twice";
            }
        }
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(messages[static_cast<std::size_t>(i)].qos, 0);
        for (const auto& metric : messages[static_cast<std::size_t>(i)].metrics) {
            EXPECT_TRUE(metric.alias.has_value());
            EXPECT_EQ(metric.quality, 192);
        }
    }
    const DecodedMetric* counter = messages[1].Find("PumpStation/Inputs/Counter");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->type, "Int32");
    EXPECT_EQ(messages[1].Find("PumpStation/Inputs/Levels")->value, "1,2");

    const DecodedMessage& ddata = messages[3];
    EXPECT_EQ(ddata.topic, DeviceTopic("DDATA", "PumpStation"));
    EXPECT_EQ(ddata.seq, 3u);
    ASSERT_EQ(ddata.metrics.size(), 1u);
    EXPECT_FALSE(ddata.metrics[0].name.has_value());
    EXPECT_EQ(ddata.metrics[0].alias, counter->alias);
    EXPECT_EQ(ddata.metrics[0].value, "-7");
    EXPECT_EQ(ddata.metrics[0].timestamp, 1700000005000u);
    EXPECT_FALSE(ddata.metrics[0].historical);

    // seq counts on through 255 to 0 over every message of the session.
    const std::size_t before = host_->Messages().size();
    for (int i = 0; i < 300; ++i)
        source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{i}));
    std::vector<DecodedMessage> later;
    ASSERT_TRUE(Eventually([&] {
        const auto all = Decoded();
        later.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
        std::size_t values = 0;
        for (const auto& m : later) values += m.metrics.size();
        return values >= 300;
    }));
    unsigned long long expected = 4;
    std::vector<std::string> values;
    for (const auto& m : later) {
        EXPECT_EQ(m.seq, expected % 256);
        expected = *m.seq + 1;
        for (const auto& metric : m.metrics) values.push_back(metric.value);
    }
    ASSERT_EQ(values.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], std::to_string(i));
    EXPECT_GT(later.size(), 256u - 4u) << "the changes came one message each, so seq wrapped";
}

// tck-id-principles-persistence-clean-session-311/-50, tck-id-message-flow-edge-node-ncmd-subscribe,
// tck-id-message-flow-device-dcmd-subscribe: as the broker itself saw the CONNECT and the
// subscriptions (its log).
TEST_P(EdgeSession, tck_id_principles_persistence_clean_session_and_command_subscriptions) {
    EdgeSettings settings = Settings();
    settings.mqttVersion = GetParam();
    StartNode(settings);
    ASSERT_TRUE(WaitForBirths());
    const std::string connected = std::string("as Plant.Edge1 (p") + (GetParam() == 5 ? "5" : "2") + ", c1";
    auto brokerSaw = [&](const std::string& text) {
        std::ifstream log(broker_.Directory() + "/broker.log");
        for (std::string line; std::getline(log, line);)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(Eventually([&] { return brokerSaw(connected); })) << connected;
    EXPECT_TRUE(Eventually([&] { return brokerSaw("Plant.Edge1 1 spBv1.0/Plant/NCMD/Edge1"); }));
    EXPECT_TRUE(Eventually([&] { return brokerSaw("Plant.Edge1 1 spBv1.0/Plant/DCMD/Edge1/+"); }));
}

INSTANTIATE_TEST_SUITE_P(MqttVersions, EdgeSession, ::testing::Values(4, 5),
                         [](const auto& info) { return info.param == 5 ? "Mqtt5" : "Mqtt311"; });

// tck-id-message-flow-edge-node-birth-publish-will-message(-topic, -payload, -payload-bdSeq,
// -qos, -will-retained), tck-id-topics-nbirth-bdseq-matching, tck-id-topics-nbirth-bdseq-increment,
// tck-id-topics-ndeath-payload, tck-id-topics-ndeath-seq: the network goes away twice; each
// time the broker sends the will of that session's CONNECT, and each new session's NBIRTH has
// the bdSeq of its own will.
TEST_F(EdgeFixture, tck_id_topics_nbirth_bdseq_matching_will_of_every_connect) {
    StartNode();
    ASSERT_TRUE(WaitForBirths());
    for (int session = 0; session < 2; ++session) {
        relay_->Cut();
        ASSERT_TRUE(host_->WaitForCount(kNDeath, static_cast<std::size_t>(session + 1)));
        relay_->Restore();
        ASSERT_TRUE(WaitForBirths(static_cast<std::size_t>(session + 2)));
    }
    const auto births = OnTopic(Decoded(), kNBirth);
    const auto deaths = OnTopic(Decoded(), kNDeath);
    ASSERT_EQ(births.size(), 3u);
    ASSERT_EQ(deaths.size(), 2u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(births[static_cast<std::size_t>(i)].Find("bdSeq")->value, std::to_string(i));
    for (int i = 0; i < 2; ++i) {
        const auto& death = deaths[static_cast<std::size_t>(i)];
        EXPECT_EQ(death.qos, 1);
        EXPECT_FALSE(death.retain);
        EXPECT_FALSE(death.seq.has_value());
        ASSERT_EQ(death.metrics.size(), 1u);
        EXPECT_EQ(death.metrics[0].name, "bdSeq");
        EXPECT_EQ(death.metrics[0].type, "Int64");
        EXPECT_EQ(death.metrics[0].value, std::to_string(i));
    }
    for (const auto& birth : births) EXPECT_EQ(birth.seq, 0u);
}

// tck-id-operational-behavior-data-commands-rebirth-action-1/-2/-3: a rebirth request brings
// NBIRTH (seq 0, the same bdSeq) and every DBIRTH again.
TEST_F(EdgeFixture, tck_id_operational_behavior_data_commands_rebirth_action) {
    StartNode();
    ASSERT_TRUE(WaitForBirths());
    host_->Publish(kNCmd, Command([](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_name("Node Control/Rebirth");
        m->set_datatype(wire::Boolean);
        m->set_boolean_value(true);
    }));
    ASSERT_TRUE(WaitForBirths(2));
    const auto births = OnTopic(Decoded(), kNBirth);
    EXPECT_EQ(births[1].seq, 0u);
    EXPECT_EQ(births[1].Find("bdSeq")->value, births[0].Find("bdSeq")->value);
    EXPECT_EQ(OnTopic(Decoded(), DeviceTopic("DBIRTH", "Boiler")).back().seq, 2u);
}

// tck-id-operational-behavior-device-ddeath, tck-id-topics-ddeath-seq-num,
// tck-id-message-flow-device-birth-publish-dbirth-*: a PLC link going bad brings DDEATH and
// silence for that device; back, a DBIRTH with every metric's value as it is now.
TEST_F(EdgeFixture, tck_id_operational_behavior_device_ddeath_and_dbirth_on_plc_link) {
    StartNode();
    ASSERT_TRUE(WaitForBirths());
    source_.Link("Boiler", false);
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DDEATH", "Boiler"), 1));
    source_.Change("Boiler", "Boiler.Temperature", ItemValue::Scalar(81.5), 0x00);
    source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{5}));
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DDATA", "PumpStation"), 1));
    EXPECT_EQ(CountTopic(host_->Messages(), DeviceTopic("DDATA", "Boiler")), 0u);
    source_.Change("Boiler", "Boiler.Temperature", ItemValue::Scalar(82.5), 0xC0);
    source_.Link("Boiler", true);
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DBIRTH", "Boiler"), 2));

    const auto messages = Decoded();
    const auto death = OnTopic(messages, DeviceTopic("DDEATH", "Boiler"));
    EXPECT_EQ(death[0].seq, 3u);
    EXPECT_EQ(death[0].qos, 0);
    const auto rebirth = OnTopic(messages, DeviceTopic("DBIRTH", "Boiler")).back();
    ASSERT_EQ(rebirth.metrics.size(), 2u);
    EXPECT_EQ(rebirth.Find("Boiler/Temperature")->value, "82.5");
    EXPECT_EQ(rebirth.Find("Boiler/Temperature")->quality, 192);
    EXPECT_EQ(rebirth.seq, 5u);
}

// tck-id-operational-behavior-edge-node-intentional-disconnect-ndeath/-packet: an intended
// stop publishes NDEATH with the session's bdSeq, then disconnects (so no will follows); the
// next start counts bdSeq on from the state directory.
TEST_F(EdgeFixture, tck_id_operational_behavior_edge_node_intentional_disconnect_ndeath) {
    StartNode();
    ASSERT_TRUE(WaitForBirths());
    node_->Stop();
    ASSERT_TRUE(host_->WaitForCount(kNDeath, 1));
    // Anything the broker still had to say about the old session comes before this probe.
    host_->Publish("spBv1.0/probe/after-stop", "", 0);
    ASSERT_TRUE(host_->WaitForCount("spBv1.0/probe/after-stop", 1));
    EXPECT_EQ(CountTopic(host_->Messages(), kNDeath), 1u);
    EXPECT_EQ(OnTopic(Decoded(), kNDeath)[0].Find("bdSeq")->value, "0");

    StartNode();
    ASSERT_TRUE(WaitForBirths(2));
    EXPECT_EQ(OnTopic(Decoded(), kNBirth)[1].Find("bdSeq")->value, "1");
}

// The broker killed and started again in the middle: the node comes back by itself with a new
// bdSeq, and what changed meanwhile arrives, historical.
TEST_F(EdgeFixture, tck_id_topics_nbirth_bdseq_increment_after_broker_restart) {
    StartNode();
    ASSERT_TRUE(WaitForBirths());
    relay_->Cut();  // held until the new host listens, so that it sees the new session's births
    broker_.Kill();
    ASSERT_TRUE(Eventually([&] { return !node_->Status().connected; }));
    source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{42}));
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == 1; }));
    ASSERT_TRUE(broker_.Start());
    host_ = std::make_unique<HostClient>(broker_.Port());
    relay_->Restore();
    ASSERT_TRUE(WaitForBirths());
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DDATA", "PumpStation"), 1));
    const auto messages = Decoded();
    EXPECT_EQ(OnTopic(messages, kNBirth)[0].Find("bdSeq")->value, "1");
    const auto data = OnTopic(messages, DeviceTopic("DDATA", "PumpStation"));
    ASSERT_EQ(data[0].metrics.size(), 1u);
    EXPECT_TRUE(data[0].metrics[0].historical);
    EXPECT_EQ(data[0].metrics[0].value, "42");
}

}  // namespace
}  // namespace sparkplug::test
