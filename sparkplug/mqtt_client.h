// One MQTT connection over libmosquitto, driven from the caller's thread: Loop() does the
// network work and runs the callbacks. Every Start() makes a new libmosquitto session object,
// so each CONNECT carries the will it was given (the library's own reconnect would resend
// the first will, with a bdSeq that no birth matches any more).
#pragma once

#include <functional>
#include <string>

#include "sparkplug/edge_settings.h"

struct mosquitto;
struct mosquitto_message;

namespace sparkplug {

struct MqttCallbacks {
    std::function<void(int returnCode)> connected;  // CONNACK: 0 accepted
    std::function<void()> lost;                     // the connection ended without our asking
    std::function<void(const std::string& topic, const std::string& payload)> message;
    std::function<void(int messageId)> published;   // QoS 0: written; QoS 1: acknowledged
};

class MqttClient {
public:
    explicit MqttClient(MqttCallbacks callbacks);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Begins a connection to the server with the will (QoS 1, not retained). The password is
    // read from its file here, each time, and goes nowhere but into the CONNECT.
    bool Start(const ServerAddress& server, const EdgeSettings& settings, const std::string& clientId,
               const std::string& willTopic, const std::string& willPayload, std::string& error);
    // Waits up to timeoutMs for the network or, when wakeFd is given, for that descriptor to
    // become readable (it is drained), then does the network work without waiting again.
    void Loop(int timeoutMs, int wakeFd = -1);
    bool Publish(const std::string& topic, const std::string& payload, int qos, int* messageId, std::string& error);
    bool Subscribe(const std::string& topic, int qos, std::string& error);
    void Disconnect();  // a clean DISCONNECT: the broker drops the will
    void Close();       // forgets the session object, connected or not
    bool Active() const noexcept { return mosq_ != nullptr; }

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int mid);

    MqttCallbacks callbacks_;
    mosquitto* mosq_ = nullptr;
    bool lostReported_ = false;
    bool disconnecting_ = false;
};

}  // namespace sparkplug
