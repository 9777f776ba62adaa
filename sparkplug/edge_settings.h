// The Sparkplug front end's settings: identity in the namespace, the MQTT servers, security,
// the primary host, the store-and-forward bound and the items that commands may write.
// Read from a file of "key = value" lines (see the README's Sparkplug section).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sparkplug {

struct ServerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;

    std::string Text() const;  // "mqtt://host:port" or "mqtts://host:port"
};

struct EdgeSettings {
    std::string groupId;
    std::string edgeNodeId;
    std::vector<ServerAddress> servers;  // tried one at a time, in order, from the first
    int mqttVersion = 4;                 // 4: MQTT 3.1.1, 5: MQTT 5
    std::string caFile;                  // TLS: required for mqtts:// servers
    std::string certFile;                // TLS client certificate and key, optional, both or none
    std::string keyFile;
    std::string userName;
    std::string passwordFile;            // the password is its first line; never in the settings
    std::string primaryHostId;           // empty: publish without waiting for a host
    std::string stateDir;                // bdSeq and the store live here
    std::uint64_t storeMaxChanges = 1000000;
    // Historical metrics published per second at most. A little above the 50 000 a host may
    // count on: the pacing's budget is spent in loop turns, so the rate reached lands a little
    // under the one set (49 900/s measured at 50 000).
    std::uint32_t drainPerSecond = 52000;
    std::uint32_t rateMs = 1000;           // the feed of the service's values: rate and percent deadband
    float percentDeadband = 0.0f;
    std::vector<std::string> writeAllow;   // item patterns ('*', '?') that commands may write
    std::uint32_t keepAliveSeconds = 30;
    std::uint32_t reconnectDelayMs = 2000;
    std::uint32_t connectTimeoutMs = 10000;
};

// Parses the text of a settings file over the settings given (the caller's defaults, such as
// the service's state directory; lists such as servers should come empty). False with a message naming the line for an unknown
// key, a bad number, a bad server address or an identifier with '+', '/' or '#'.
bool ParseEdgeSettings(const std::string& text, EdgeSettings& settings, std::string& error);
bool LoadEdgeSettings(const std::string& path, EdgeSettings& settings, std::string& error);
// The file's text (at most 1 MiB), as LoadEdgeSettings reads it.
bool ReadEdgeSettingsText(const std::string& path, std::string& text, std::string& error);

// The settings file of a service: "sparkplug.conf" in the folder of its registry file. The
// front end is off while there is no such file.
std::string SettingsPathBeside(const std::string& registryFile);

// A Sparkplug identifier element: not empty, no '+', '/' or '#'.
bool IsValidSparkplugId(const std::string& id);

// '*' matches any run of characters (dots included), '?' one character.
bool MatchesPattern(const std::string& pattern, const std::string& text);

}  // namespace sparkplug
