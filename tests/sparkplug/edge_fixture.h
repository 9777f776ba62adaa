// One broker, a relay in front of it for the edge node, the host application on the broker
// itself, the fake plant and a state directory: what every edge-node test starts from.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fake_source.h"
#include "host_client.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/payload.h"
#include "tahu_decoder.h"

namespace sparkplug::test {

inline const std::string kNBirth = "spBv1.0/Plant/NBIRTH/Edge1";
inline const std::string kNDeath = "spBv1.0/Plant/NDEATH/Edge1";
inline const std::string kNData = "spBv1.0/Plant/NDATA/Edge1";
inline const std::string kNCmd = "spBv1.0/Plant/NCMD/Edge1";
inline std::string DeviceTopic(const char* type, const std::string& device) {
    return std::string("spBv1.0/Plant/") + type + "/Edge1/" + device;
}

// Polls a condition that no message announces (the node's status, a recorded write).
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class EdgeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.Start());
        relay_ = std::make_unique<Relay>(broker_.Port());
        host_ = std::make_unique<HostClient>(broker_.Port());
        ASSERT_TRUE(host_->Connected());
        stateDir_ = MakeTemporaryDirectory("state");
    }

    void TearDown() override {
        node_.reset();
        if (HasFailure()) {
            const auto log = Log();
            for (std::size_t i = log.size() > 40 ? log.size() - 40 : 0; i < log.size(); ++i)
                std::cerr << "  log: " << log[i] << '\n';
            std::ifstream brokerLog(broker_.Directory() + "/broker.log");
            for (std::string line; std::getline(brokerLog, line);) std::cerr << "  broker: " << line << '\n';
        }
        std::error_code ec;
        std::filesystem::remove_all(stateDir_, ec);
    }

    EdgeSettings Settings() const {
        EdgeSettings settings;
        settings.groupId = "Plant";
        settings.edgeNodeId = "Edge1";
        settings.servers = {ServerAddress{"127.0.0.1", relay_->Port(), false}};
        settings.stateDir = stateDir_;
        // Short pauses through the settings, so the faults take milliseconds, not seconds.
        settings.reconnectDelayMs = 20;
        settings.connectTimeoutMs = 3000;
        settings.keepAliveSeconds = 5;
        return settings;
    }

    EdgeNode& StartNode(EdgeSettings settings) {
        node_ = std::make_unique<EdgeNode>(std::move(settings), source_, [this](const std::string& line) {
            std::lock_guard guard(logLock_);
            log_.push_back(line);
        });
        std::string error;
        EXPECT_TRUE(node_->Start(error)) << error;
        return *node_;
    }
    EdgeNode& StartNode() { return StartNode(Settings()); }

    // Waits for the births of a session: NBIRTH and both PLCs' DBIRTH.
    bool WaitForBirths(std::size_t sessions = 1) {
        return host_->WaitForCount(kNBirth, sessions) && host_->WaitForCount(DeviceTopic("DBIRTH", "Boiler"), sessions);
    }

    std::vector<DecodedMessage> Decoded() const { return DecodeWithTahu(host_->Messages()); }

    std::vector<std::string> Log() {
        std::lock_guard guard(logLock_);
        return log_;
    }
    bool Logged(const std::string& text) {
        for (const auto& line : Log())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // A command as a host sends it, encoded with our own payload classes.
    static std::string Command(const std::function<void(wire::Payload&)>& fill) {
        wire::Payload payload;
        payload.set_timestamp(1);
        fill(payload);
        return payload.SerializeAsString();
    }

    Broker broker_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<HostClient> host_;
    FakeSource source_;
    std::string stateDir_;
    std::unique_ptr<EdgeNode> node_;
    std::mutex logLock_;
    std::vector<std::string> log_;
};

inline std::vector<DecodedMessage> OnTopic(const std::vector<DecodedMessage>& messages, const std::string& topic) {
    std::vector<DecodedMessage> out;
    for (const auto& m : messages)
        if (m.topic == topic) out.push_back(m);
    return out;
}

}  // namespace sparkplug::test
