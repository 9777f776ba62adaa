// The primary host application and several servers: births wait for the host's STATE, an
// out-of-date STATE is ignored, the host going offline ends the session (NDEATH first) and
// sends the node to the next server, where it waits for the host again; a host can send the
// node on with Node Control/Next Server.
#include "edge_fixture.h"

namespace sparkplug::test {
namespace {

const std::string kState = "spBv1.0/STATE/scada";

std::string State(bool online, std::uint64_t timestamp) {
    return std::string("{\"online\":") + (online ? "true" : "false") + ",\"timestamp\":" + std::to_string(timestamp) + "}";
}

class TwoServers : public EdgeFixture {
protected:
    void SetUp() override {
        EdgeFixture::SetUp();
        ASSERT_TRUE(secondBroker_.Start());
        secondRelay_ = std::make_unique<Relay>(secondBroker_.Port());
        secondHost_ = std::make_unique<HostClient>(secondBroker_.Port(), "test-host-2");
        ASSERT_TRUE(secondHost_->Connected());
    }
    EdgeSettings Settings(bool primaryHost) const {
        EdgeSettings settings = EdgeFixture::Settings();
        settings.servers.push_back(ServerAddress{"127.0.0.1", secondRelay_->Port(), false});
        if (primaryHost) settings.primaryHostId = "scada";
        return settings;
    }
    // Everything the broker had to deliver before now has been delivered to this host.
    static void Settle(HostClient& host, const std::string& name) {
        const std::string probe = "spBv1.0/probe/" + name;
        host.Publish(probe, "", 0);
        ASSERT_TRUE(host.WaitForCount(probe, 1));
    }

    Broker secondBroker_;
    std::unique_ptr<Relay> secondRelay_;
    std::unique_ptr<HostClient> secondHost_;
};

// tck-id-message-flow-edge-node-birth-publish-phid-wait(-id, -online, -timestamp),
// tck-id-operational-behavior-primary-application-state-with-multiple-servers-state-subs:
// connected, the node stays silent until the host says online; what changed meanwhile follows
// the births, historical.
TEST_F(TwoServers, tck_id_message_flow_edge_node_birth_publish_phid_wait) {
    StartNode(Settings(true));
    ASSERT_TRUE(Eventually([&] { return node_->Status().connected; }));
    source_.Change("PumpStation", "PumpStation.Inputs.Counter", ItemValue::Scalar(std::int64_t{7}));
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == 1; }));
    host_->Publish("spBv1.0/STATE/other-host", State(true, 5000), 1, true);  // not our host
    Settle(*host_, "a");
    EXPECT_EQ(CountTopic(host_->Messages(), kNBirth), 0u);
    EXPECT_FALSE(node_->Status().hostOnline);

    // Words that are no STATE change nothing.
    for (const char* junk : {"ONLINE", "{\"online\":true}", "{\"online\":maybe,\"timestamp\":1}",
                             "{\"online\":true,\"timestamp\":99999999999999999999999}", ""})
        host_->Publish(kState, junk, 1, false);
    Settle(*host_, "junk");
    EXPECT_EQ(CountTopic(host_->Messages(), kNBirth), 0u);
    EXPECT_TRUE(Eventually([&] { return Logged("that is not"); }));

    host_->Publish(kState, State(true, 1000), 1, true);
    ASSERT_TRUE(WaitForBirths());
    ASSERT_TRUE(host_->WaitForCount(DeviceTopic("DDATA", "PumpStation"), 1));
    const auto data = OnTopic(Decoded(), DeviceTopic("DDATA", "PumpStation"));
    EXPECT_TRUE(data[0].metrics[0].historical);
    EXPECT_EQ(data[0].metrics[0].value, "7");
    EXPECT_TRUE(node_->Status().hostOnline);
}

// tck-id-operational-behavior-edge-node-termination-host-offline(-timestamp, -reconnect),
// tck-id-message-flow-edge-node-birth-publish-phid-offline,
// tck-id-operational-behavior-primary-application-state-with-multiple-servers-walk,
// tck-id-operational-behavior-primary-application-state-with-multiple-servers-single-server,
// tck-id-operational-behavior-edge-node-birth-sequence-wait.
TEST_F(TwoServers, tck_id_operational_behavior_edge_node_termination_host_offline_walks_to_next_server) {
    StartNode(Settings(true));
    host_->Publish(kState, State(true, 1000), 1, true);
    ASSERT_TRUE(WaitForBirths());

    host_->Publish(kState, State(false, 999), 1, false);  // older than what the node has heard
    Settle(*host_, "b");
    EXPECT_EQ(CountTopic(host_->Messages(), kNDeath), 0u);
    EXPECT_TRUE(node_->Status().born);

    host_->Publish(kState, State(false, 2000), 1, true);
    ASSERT_TRUE(host_->WaitForCount(kNDeath, 1));
    EXPECT_EQ(OnTopic(Decoded(), kNDeath)[0].Find("bdSeq")->value, "0");
    ASSERT_TRUE(Eventually([&] { return node_->Status().connected && node_->Status().server.find(
        std::to_string(secondRelay_->Port())) != std::string::npos; }));
    source_.Change("Boiler", "Boiler.Temperature", ItemValue::Scalar(55.5));
    ASSERT_TRUE(Eventually([&] { return node_->Status().stored == 1; }));
    Settle(*secondHost_, "c");
    EXPECT_EQ(CountTopic(secondHost_->Messages(), kNBirth), 0u) << "births before the host is online there";

    secondHost_->Publish(kState, State(true, 3000), 1, true);
    ASSERT_TRUE(secondHost_->WaitForCount(kNBirth, 1));
    ASSERT_TRUE(secondHost_->WaitForCount(DeviceTopic("DDATA", "Boiler"), 1));
    const auto second = DecodeWithTahu(secondHost_->Messages());
    EXPECT_EQ(OnTopic(second, kNBirth)[0].Find("bdSeq")->value, "1");
    EXPECT_TRUE(OnTopic(second, DeviceTopic("DDATA", "Boiler"))[0].metrics[0].historical);
    // One server at a time: nothing more went to the first after its NDEATH.
    Settle(*host_, "d");
    EXPECT_EQ(CountTopic(host_->Messages(), kNBirth), 1u);
}

// The host's last word on the first server is offline (a retained STATE): the node looks for
// it on the next server and is born there.
TEST_F(TwoServers, tck_id_operational_behavior_edge_node_birth_sequence_wait_on_the_server_where_the_host_is) {
    host_->Publish(kState, State(false, 1000), 1, true);
    secondHost_->Publish(kState, State(true, 1000), 1, true);
    Settle(*host_, "e");
    Settle(*secondHost_, "f");
    StartNode(Settings(true));
    ASSERT_TRUE(secondHost_->WaitForCount(kNBirth, 1));
    EXPECT_EQ(CountTopic(host_->Messages(), kNBirth), 0u);
    EXPECT_TRUE(node_->Status().hostOnline);
}

// Node Control/Next Server: NDEATH here, births on the next server of the list.
TEST_F(TwoServers, NodeControlNextServerMovesTheSession) {
    StartNode(Settings(false));
    ASSERT_TRUE(WaitForBirths());
    const auto nbirth = Decoded()[0];
    ASSERT_NE(nbirth.Find("Node Control/Next Server"), nullptr);
    EXPECT_EQ(nbirth.Find("Node Control/Next Server")->value, "false");
    host_->Publish(kNCmd, Command([](wire::Payload& p) {
        auto* m = p.add_metrics();
        m->set_name("Node Control/Next Server");
        m->set_boolean_value(true);
    }));
    ASSERT_TRUE(host_->WaitForCount(kNDeath, 1));
    ASSERT_TRUE(secondHost_->WaitForCount(kNBirth, 1));
    EXPECT_EQ(OnTopic(DecodeWithTahu(secondHost_->Messages()), kNBirth)[0].Find("bdSeq")->value, "1");
}

// A server that refuses or does not answer: the next one of the list is tried.
TEST_F(TwoServers, AnUnreachableServerIsPassedOver) {
    relay_->Cut();
    StartNode(Settings(false));
    ASSERT_TRUE(secondHost_->WaitForCount(kNBirth, 1));
    EXPECT_FALSE(node_->Status().lastError.empty());
}

}  // namespace
}  // namespace sparkplug::test
