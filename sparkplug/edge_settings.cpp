/*
 * Turns a "key = value" text into an EdgeSettings and tests identifiers and item names against
 * fixed rules. LoadEdgeSettings reads the file under a size limit and hands the text to
 * ParseEdgeSettings, which fills a private copy line by line, checks the result as a whole and
 * only then gives it to the caller. Failures come back as false with a message. The functions
 * share no state, so the order of calls between them does not matter.
 */
#include "sparkplug/edge_settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sparkplug {
namespace {

// The '\r' matters for files with Windows line ends, as getline removes only the '\n'. Blank input
// gives an empty string.
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The whole text has to be the number: from_chars stops at the first character it cannot use, so
// "12x" fails on the pointer check and an overflow fails on ec. Leading blanks or a '+' are
// refused too. On failure out keeps its old value.
template <typename T>
bool ParseNumber(const std::string& text, T& out) {
    T value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
    out = value;
    return true;
}

bool ParseServer(const std::string& text, ServerAddress& server) {
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        server.tls = false;
        server.port = 1883;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        server.tls = true;
        server.port = 8883;
        rest = text.substr(8);
    } else {
        return false;
    }
    const auto colon = rest.rfind(':');
    server.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        int port = 0;
        if (!ParseNumber(rest.substr(colon + 1), port) || port <= 0 || port > 65535) return false;
        server.port = port;
    }
    // A '/' in the host means a path followed the address, which has no place here.
    return !server.host.empty() && server.host.find('/') == std::string::npos;
}

}  // namespace

std::string ServerAddress::Text() const {
    return std::string(tls ? "mqtts://" : "mqtt://") + host + ":" + std::to_string(port);
}

// An identifier becomes one level of an MQTT topic, where '/' separates levels and '+' and '#' are
// wildcards.
bool IsValidSparkplugId(const std::string& id) {
    return !id.empty() && id.find_first_of("+/#") == std::string::npos;
}

// On a mismatch the last '*' takes one more character and matching resumes right after it. With
// "a*c" and "abcc", the star is noted at mark 1, 'b' moves mark to 2, the first 'c' matches but
// leaves text over, so mark moves to 3 and the last 'c' ends both.
bool MatchesPattern(const std::string& pattern, const std::string& text) {
    // Iterative glob with one backtrack point: linear in practice, no recursion to exhaust.
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool ParseEdgeSettings(const std::string& text, EdgeSettings& settings, std::string& error) {
    // What the caller filled in (the service's state directory) stands unless the file says otherwise.
    EdgeSettings parsed = settings;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // Always returns false so that callers can return it directly; number is captured by reference
    // and names the line being read.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        const std::string trimmed = Trim(line);
        // A '#' counts as a comment only at the start of a line; later it is part of the value.
        if (trimmed.empty() || trimmed[0] == '#') continue;
        // Splitting at the first '=' lets a value contain further ones.
        const auto equals = trimmed.find('=');
        if (equals == std::string::npos) return fail("expected key = value");
        const std::string key = Trim(trimmed.substr(0, equals));
        const std::string value = Trim(trimmed.substr(equals + 1));
        auto number32 = [&](std::uint32_t& out) { return ParseNumber(value, out) ? true : fail("not a number: " + value); };
        if (key == "group_id") parsed.groupId = value;
        else if (key == "edge_node_id") parsed.edgeNodeId = value;
        else if (key == "server") {
            ServerAddress server;
            if (!ParseServer(value, server)) return fail("not a server address (mqtt://host:port or mqtts://host:port): " + value);
            // Repeated server lines add up in file order, as write_allow lines do; for other keys
            // the last line wins.
            parsed.servers.push_back(server);
        } else if (key == "mqtt_version") {
            if (value == "3.1.1") parsed.mqttVersion = 4;
            else if (value == "5") parsed.mqttVersion = 5;
            else return fail("mqtt_version is 3.1.1 or 5");
        } else if (key == "ca_file") parsed.caFile = value;
        else if (key == "cert_file") parsed.certFile = value;
        else if (key == "key_file") parsed.keyFile = value;
        else if (key == "username") parsed.userName = value;
        else if (key == "password_file") parsed.passwordFile = value;
        else if (key == "password") return fail("a password is never written into the settings: use password_file");
        else if (key == "primary_host_id") parsed.primaryHostId = value;
        else if (key == "state_dir") parsed.stateDir = value;
        else if (key == "store_max_changes") {
            if (!ParseNumber(value, parsed.storeMaxChanges) || parsed.storeMaxChanges == 0)
                return fail("store_max_changes is a number above 0");
        } else if (key == "drain_per_second") {
            if (!number32(parsed.drainPerSecond)) return false;
            if (parsed.drainPerSecond == 0) return fail("drain_per_second is above 0");
        } else if (key == "rate_ms") {
            if (!number32(parsed.rateMs)) return false;
            if (parsed.rateMs == 0) return fail("rate_ms is above 0");
        } else if (key == "deadband_percent") {
            char* end = nullptr;
            const float percent = std::strtof(value.c_str(), &end);
            // An empty value needs its own test, since strtof would leave end at the text's end
            // and pass it as 0. The negated range also refuses "nan", for which both comparisons
            // are false.
            if (value.empty() || end != value.c_str() + value.size() || !(percent >= 0.0f && percent <= 100.0f))
                return fail("deadband_percent is 0 to 100");
            parsed.percentDeadband = percent;
        } else if (key == "write_allow") parsed.writeAllow.push_back(value);
        else if (key == "keepalive_seconds") {
            if (!number32(parsed.keepAliveSeconds)) return false;
            // MQTT carries the keep-alive in 16 bits, hence the upper limit.
            if (parsed.keepAliveSeconds < 5 || parsed.keepAliveSeconds > 65535) return fail("keepalive_seconds is 5 to 65535");
        } else if (key == "reconnect_delay_ms") {
            if (!number32(parsed.reconnectDelayMs)) return false;
        } else if (key == "connect_timeout_ms") {
            if (!number32(parsed.connectTimeoutMs)) return false;
        } else {
            return fail("unknown key " + key);
        }
    }
    // These checks wait for the end of the text because keys may come in any order, so their
    // messages carry no line number.
    auto invalid = [&](const std::string& why) {
        error = why;
        return false;
    };
    if (!IsValidSparkplugId(parsed.groupId)) return invalid("group_id is needed, without '+', '/' or '#'");
    if (!IsValidSparkplugId(parsed.edgeNodeId)) return invalid("edge_node_id is needed, without '+', '/' or '#'");
    if (!parsed.primaryHostId.empty() && !IsValidSparkplugId(parsed.primaryHostId))
        return invalid("primary_host_id has '+', '/' or '#'");
    if (parsed.servers.empty()) return invalid("at least one server is needed");
    for (const auto& server : parsed.servers)
        if (server.tls && parsed.caFile.empty()) return invalid("a TLS server needs ca_file");
    // True when exactly one of the two is set.
    if (parsed.certFile.empty() != parsed.keyFile.empty()) return invalid("cert_file and key_file come together");
    if (parsed.stateDir.empty()) return invalid("state_dir is needed");
    // Reached only when everything passed; until here the caller's settings are untouched.
    settings = std::move(parsed);
    return true;
}

// "/etc/plant/items.xml" gives "/etc/plant/sparkplug.conf"; a name without a slash gives a path
// relative to the working directory.
std::string SettingsPathBeside(const std::string& registryFile) {
    const auto slash = registryFile.rfind('/');
    return (slash == std::string::npos ? std::string() : registryFile.substr(0, slash + 1)) + "sparkplug.conf";
}

bool ReadEdgeSettingsText(const std::string& path, std::string& text, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    // A settings file is a few dozen lines: anything far larger is not one (a device node, a
    // file named by mistake), and must not be read whole into memory.
    constexpr std::size_t kMaxSettingsBytes = 1 << 20;
    // One byte more than the limit is asked for, so a file of exactly 1048576 bytes passes and a
    // longer one shows itself without being read further. gcount then cuts the buffer to what was
    // really read.
    text.assign(kMaxSettingsBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxSettingsBytes) {
        error = path + ": larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
        return false;
    }
    return true;
}

bool LoadEdgeSettings(const std::string& path, EdgeSettings& settings, std::string& error) {
    std::string text;
    if (!ReadEdgeSettingsText(path, text, error)) return false;
    if (!ParseEdgeSettings(text, settings, error)) {
        // Only parse errors get the path added here; the read errors above already name it.
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace sparkplug
