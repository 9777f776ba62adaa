/*
 * Messages come in on libmosquitto's own thread, where a callback copies them into a list, and
 * tests read or await them on theirs. One mutex guards that list, and each arrival wakes the
 * waiters through a condition variable. The constructor connects, subscribes and publishes probes
 * to itself until one returns, then clears the list; the destructor stops the thread before it
 * frees the client.
 */
#include "host_client.h"

#include <mosquitto.h>

namespace sparkplug::test {

HostClient::HostClient(int port, std::string clientId) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* host = static_cast<HostClient*>(self);
        CapturedMessage message;
        message.topic = m->topic;
        // The length is passed explicitly because a protobuf payload may contain zero bytes.
        message.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        message.qos = m->qos;
        message.retain = m->retain;
        {
            std::lock_guard guard(host->lock_);
            host->messages_.push_back(std::move(message));
        }
        host->arrived_.notify_all();
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
    // QoS 1, so that the QoS of what arrives shows the QoS it was published (or willed) with.
    mosquitto_subscribe(mosq_, nullptr, "spBv1.0/#", 1);
    mosquitto_loop_start(mosq_);
    connected_ = true;
    // The subscription is in place once a message of our own comes back through it.
    const std::string probe = "spBv1.0/probe/" + clientId;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A probe sent before the subscription took effect does not come back, so a new one goes out
    // after each 100 ms wait, until one returns or ten seconds are over.
    while (std::chrono::steady_clock::now() < until) {
        Publish(probe, "", 0);
        if (WaitForCount(probe, 1, std::chrono::milliseconds(100))) break;
    }
    Clear();
}

HostClient::~HostClient() {
    if (connected_) {
        mosquitto_disconnect(mosq_);
        // Without force this waits for the network thread to end, which the disconnect above
        // brings about.
        mosquitto_loop_stop(mosq_, false);
    }
    mosquitto_destroy(mosq_);
}

void HostClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

std::vector<CapturedMessage> HostClient::Messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

bool HostClient::WaitFor(const std::function<bool(const std::vector<CapturedMessage>&)>& done,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // The predicate runs with lock_ held, so it must not call Messages or Clear, which take the
    // same lock.
    return arrived_.wait_for(guard, timeout, [&] { return done(messages_); });
}

bool HostClient::WaitForCount(const std::string& topic, std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&](const auto& messages) { return CountTopic(messages, topic) >= count; }, timeout);
}

void HostClient::Clear() {
    std::lock_guard guard(lock_);
    messages_.clear();
}

std::size_t CountTopic(const std::vector<CapturedMessage>& messages, const std::string& topic) {
    std::size_t count = 0;
    for (const auto& m : messages) count += m.topic == topic ? 1 : 0;
    return count;
}

}  // namespace sparkplug::test
