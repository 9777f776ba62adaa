// The host application's side of the tests: an MQTT client of its own (libmosquitto, on the
// broker directly) that records every Sparkplug message and can publish STATE and commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tahu_decoder.h"

struct mosquitto;

namespace sparkplug::test {

class HostClient {
public:
    explicit HostClient(int port, std::string clientId = "test-host");
    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    bool Connected() const { return connected_; }
    void Publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);

    std::vector<CapturedMessage> Messages() const;
    // Waits until some recorded message satisfies the predicate (generous time-out; no fixed sleep).
    bool WaitFor(const std::function<bool(const std::vector<CapturedMessage>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForCount(const std::string& topic, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void Clear();

private:
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<CapturedMessage> messages_;
};

std::size_t CountTopic(const std::vector<CapturedMessage>& messages, const std::string& topic);

}  // namespace sparkplug::test
