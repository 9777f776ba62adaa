// The host application's view of captured messages, decoded by Eclipse Tahu's payload
// package (host/decode.cjs run by node), so that no check rests on our own decoder alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sparkplug::test {

struct CapturedMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

struct DecodedMetric {
    std::optional<std::string> name;
    std::optional<unsigned long long> alias;
    std::string type;
    std::string value;  // scalars as text, arrays as elements joined by ','; "null" for is_null
    bool historical = false;
    std::optional<long long> quality;
    std::optional<long long> opcQuality;
    std::optional<unsigned long long> timestamp;
};

struct DecodedMessage {
    std::string topic;
    int qos = 0;
    bool retain = false;
    std::optional<unsigned long long> seq;
    std::optional<unsigned long long> timestamp;
    std::vector<DecodedMetric> metrics;
    bool bad = false;  // the package could not decode it

    const DecodedMetric* Find(const std::string& name) const;
};

// Decodes every Sparkplug message (STATE and foreign topics are left out). Fails the calling
// test when node or the package cannot be run.
std::vector<DecodedMessage> DecodeWithTahu(const std::vector<CapturedMessage>& messages);

}  // namespace sparkplug::test
