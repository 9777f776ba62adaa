/*
 * Wraps one libmosquitto session at a time. Start builds the session and begins the connection;
 * after that the caller must keep calling Loop, which moves the network traffic and keeps the
 * session alive. The library reports events through static functions that find their object by the
 * user pointer given at creation and pass the event to the caller's callbacks. Two flags shared by
 * Loop, Disconnect and OnDisconnect make a lost connection reported at most once per Start, and
 * not at all once Disconnect was called.
 */
#include "sparkplug/mqtt_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>

#include <fstream>
#include <mutex>

namespace sparkplug {
namespace {

// mosquitto_lib_init must precede other library calls and is not thread safe, hence the once flag
// shared by all clients.
void InitialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ErrorText(int rc) { return mosquitto_strerror(rc); }

}  // namespace

MqttClient::MqttClient(MqttCallbacks callbacks) : callbacks_(std::move(callbacks)) { InitialiseLibrary(); }

MqttClient::~MqttClient() { Close(); }

// True means only that the connection was begun; the broker's answer arrives later through
// OnConnect. Every failure closes the session again, so Start can simply be called anew.
bool MqttClient::Start(const ServerAddress& server, const EdgeSettings& settings, const std::string& clientId,
                       const std::string& willTopic, const std::string& willPayload, std::string& error) {
    Close();
    // Clean session (3.1.1) / clean start without session expiry (5): a Sparkplug edge node
    // starts every session from its births, never from what a broker kept.
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (!mosq_) {
        error = "cannot create an MQTT client";
        return false;
    }
    // Cleared for each session; a loss reported in the previous one would otherwise silence this
    // one.
    lostReported_ = false;
    disconnecting_ = false;
    mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
    mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, settings.mqttVersion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    auto fail = [&](const std::string& what, int rc) {
        error = what + ": " + ErrorText(rc);
        Close();
        return false;
    };
    // The will travels inside the CONNECT packet, so it is set before connecting, and a new
    // payload needs a new Start. It is sent with QoS 1 and not retained.
    int rc = mosquitto_will_set(mosq_, willTopic.c_str(), static_cast<int>(willPayload.size()), willPayload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) return fail("will", rc);
    if (!settings.userName.empty()) {
        std::string password;
        if (!settings.passwordFile.empty()) {
            std::ifstream file(settings.passwordFile);
            if (!file) {
                error = "cannot read the password file " + settings.passwordFile;
                Close();
                return false;
            }
            // Only the first line counts. getline removes the line feed, and the next line removes
            // the carriage return of a file with CRLF endings.
            std::getline(file, password);
            if (!password.empty() && password.back() == '\r') password.pop_back();
        }
        rc = mosquitto_username_pw_set(mosq_, settings.userName.c_str(),
                                       settings.passwordFile.empty() ? nullptr : password.c_str());
        // The library holds its own copy by now.
        password.assign(password.size(), '\0');
        if (rc != MOSQ_ERR_SUCCESS) return fail("user name", rc);
    }
    if (server.tls) {
        rc = mosquitto_tls_set(mosq_, settings.caFile.c_str(), nullptr,
                               settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
                               settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return fail("TLS", rc);
    }
    rc = mosquitto_connect_async(mosq_, server.host.c_str(), server.port, static_cast<int>(settings.keepAliveSeconds));
    if (rc != MOSQ_ERR_SUCCESS) {
        // MOSQ_ERR_ERRNO only refers to errno, so fixed words take the place of the library's
        // text.
        const std::string detail = rc == MOSQ_ERR_ERRNO ? "the connection failed" : ErrorText(rc);
        error = "connect to " + server.Text() + ": " + detail;
        Close();
        return false;
    }
    return true;
}

// With a wake descriptor, an open socket and a positive timeout, poll does the waiting; otherwise
// the timeout goes to the library.
void MqttClient::Loop(int timeoutMs, int wakeFd) {
    if (!mosq_) return;
    const int sock = mosquitto_socket(mosq_);
    if (wakeFd >= 0 && sock >= 0 && timeoutMs > 0) {
        // The wait is ours, not the library's, so that work queued by another thread ends it
        // at once instead of after the timeout.
        pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                         {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            // Left unread, the descriptor would stay readable and end every later poll at once.
            if (read(wakeFd, &count, sizeof count) < 0) count = 0;  // nonblocking: nothing to drain
        }
        // The wait is already spent. The library is still called after a poll that timed out,
        // since it also sends the keep-alive pings.
        timeoutMs = 0;
    }
    const int rc = mosquitto_loop(mosq_, timeoutMs, 1);
    // A callback run inside mosquitto_loop may have closed the session or reported the loss
    // already, so both are checked again here.
    if (rc != MOSQ_ERR_SUCCESS && mosq_ && !lostReported_ && !disconnecting_) {
        lostReported_ = true;
        if (callbacks_.lost) callbacks_.lost();
    }
}

// True means the library accepted the message. Its completion comes through OnPublish with the id
// stored in messageId.
bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos, int* messageId,
                         std::string& error) {
    if (!mosq_) {
        error = "not connected";
        return false;
    }
    const int rc = mosquitto_publish(mosq_, messageId, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "publish " + topic + ": " + ErrorText(rc);
        return false;
    }
    return true;
}

bool MqttClient::Subscribe(const std::string& topic, int qos, std::string& error) {
    if (!mosq_) {
        error = "not connected";
        return false;
    }
    const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "subscribe " + topic + ": " + ErrorText(rc);
        return false;
    }
    return true;
}

// The flag is set first so that the end of the connection is not taken for a loss. A broker
// discards the will on a normal DISCONNECT, so a death message must be published before this call.
void MqttClient::Disconnect() {
    if (!mosq_) return;
    disconnecting_ = true;
    mosquitto_disconnect(mosq_);
    // Let the DISCONNECT reach the socket before the session object goes.
    mosquitto_loop(mosq_, 0, 1);
}

// Sends no DISCONNECT: without a prior Disconnect the broker sees a broken connection and
// publishes the will. The null pointer makes later calls report "not connected" or do nothing.
void MqttClient::Close() {
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

// Also called when the broker refuses; the callback must check rc, where 0 means accepted.
void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    if (client->callbacks_.connected) client->callbacks_.connected(rc);
}

// An rc of 0 is a disconnect this client asked for. The flag is set before the callback, so a
// Start made from there can clear it for the new session.
void MqttClient::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    if (rc == 0 || client->disconnecting_ || client->lostReported_) return;
    client->lostReported_ = true;
    if (client->callbacks_.lost) client->callbacks_.lost();
}

// The message belongs to the library and ends with this call, so the payload is copied. It is
// binary, which is why its length is passed along.
void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<MqttClient*>(self);
    if (!client->callbacks_.message || !message || !message->topic) return;
    client->callbacks_.message(message->topic,
                               std::string(static_cast<const char*>(message->payload),
                                           message->payload ? static_cast<std::size_t>(message->payloadlen) : 0));
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MqttClient*>(self);
    if (client->callbacks_.published) client->callbacks_.published(mid);
}

}  // namespace sparkplug
