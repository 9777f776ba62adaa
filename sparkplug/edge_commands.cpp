// The edge node's inbound side: the primary host's STATE, node and device commands. Nothing
// that arrives here can do more than be refused and counted: a payload is parsed into bounded
// protobuf objects and every metric is checked against the catalog before anything is done.
#include <cctype>

#include "sparkplug/edge_node.h"
#include "sparkplug/payload.h"

namespace sparkplug {
namespace {

constexpr std::size_t kMaxCommandBytes = 1 << 20;
constexpr std::size_t kMaxPendingWrites = 1000;

// The STATE payload of Sparkplug 3.0: {"online": true|false, "timestamp": <ms>}. A small
// reader of exactly that: anything else is not a STATE.
bool ParseState(const std::string& text, bool& online, std::uint64_t& timestamp) {
    if (text.size() > 4096) return false;
    auto valueAfter = [&](const char* key) -> std::size_t {
        const auto at = text.find(std::string("\"") + key + "\"");
        if (at == std::string::npos) return std::string::npos;
        auto colon = text.find(':', at);
        if (colon == std::string::npos) return std::string::npos;
        ++colon;
        while (colon < text.size() && std::isspace(static_cast<unsigned char>(text[colon]))) ++colon;
        return colon;
    };
    const auto onlineAt = valueAfter("online");
    const auto timestampAt = valueAfter("timestamp");
    if (onlineAt == std::string::npos || timestampAt == std::string::npos) return false;
    if (text.compare(onlineAt, 4, "true") == 0) online = true;
    else if (text.compare(onlineAt, 5, "false") == 0) online = false;
    else return false;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = timestampAt; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        if (digits >= 19) return false;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (digits == 0) return false;
    timestamp = value;
    return true;
}

}  // namespace

void EdgeNode::OnMessage(const std::string& topic, const std::string& payload) {
    const std::string node = "spBv1.0/" + settings_.groupId + "/NCMD/" + settings_.edgeNodeId;
    const std::string devicePrefix = "spBv1.0/" + settings_.groupId + "/DCMD/" + settings_.edgeNodeId + "/";
    if (!settings_.primaryHostId.empty() && topic == "spBv1.0/STATE/" + settings_.primaryHostId) {
        HandleState(payload);
    } else if (topic == node) {
        HandleCommand(&catalog_.Node(), payload, true);
    } else if (topic.rfind(devicePrefix, 0) == 0) {
        const std::string deviceId = topic.substr(devicePrefix.size());
        CatalogDevice* device = catalog_.FindByDeviceId(deviceId);
        if (!device) {
            ++malformedCommands_;
            Note(kLogCommand, "unknown devices", "DCMD for the unknown device " + deviceId + " refused");
            PublishNodeCounters();
            return;
        }
        HandleCommand(device, payload, false);
    }
}

void EdgeNode::HandleState(const std::string& payload) {
    bool online = false;
    std::uint64_t timestamp = 0;
    if (!ParseState(payload, online, timestamp)) {
        Note(kLogHost, settings_.primaryHostId,
             "a STATE of " + settings_.primaryHostId + " that is not {\"online\":..,\"timestamp\":..} ignored");
        return;
    }
    std::uint64_t& latest = hostTimestamps_[serverIndex_];
    if (timestamp < latest) {
        // An older word than one already heard (a late retained message): it says nothing now.
        Note(kLogHost, settings_.primaryHostId, "an out-of-date STATE of " + settings_.primaryHostId + " ignored");
        return;
    }
    latest = timestamp;
    if (online) {
        if (!hostOnline_) Note(kLogHost, settings_.primaryHostId, "primary host " + settings_.primaryHostId + " online");
        hostOnline_ = true;
        if (!born_ && session_ == Session::Connected) PublishBirths();
        return;
    }
    if (hostOnline_ || born_) Note(kLogHost, settings_.primaryHostId, "primary host " + settings_.primaryHostId + " offline");
    hostOnline_ = false;
    if (!born_ && session_ == Session::Connected && settings_.servers.size() > 1) {
        // The host is not on this server (its last word here was offline): look on the next.
        WantEnd(true, "the primary host is offline on this server");
        return;
    }
    if (born_) {
        // The host is gone from this server: end the session here (NDEATH first) and look for
        // it on the next server, storing meanwhile.
        WantEnd(true, "the primary host went offline");
    }
}

void EdgeNode::RunWriter() {
    for (;;) {
        WriteJob job;
        {
            std::unique_lock guard(writeLock_);
            writeSignal_.wait(guard, [&] { return writerStopping_ || !writeQueue_.empty(); });
            if (writeQueue_.empty()) return;
            if (writerStopping_) {
                // A stop waits for the write under way only: each waiting one could cost a
                // PLC's time-out, and a thousand of them would hold the service's stop for
                // minutes. They are refused, each with its line, and change nothing.
                std::deque<WriteJob> refused;
                refused.swap(writeQueue_);
                guard.unlock();
                {
                    std::lock_guard inbox(inboxLock_);
                    for (auto& waiting : refused)
                        inbox_.emplace_back(WriteOutcome{waiting.itemId, waiting.identity, CO_E_SERVER_STOPPING,
                                                         "the edge node is stopping"});
                }
                Wake();
                return;
            }
            job = std::move(writeQueue_.front());
            writeQueue_.pop_front();
        }
        std::string reason;
        const HRESULT result = source_.Write(job.device, job.itemId, job.value, job.identity, reason);
        {
            std::lock_guard guard(inboxLock_);
            inbox_.emplace_back(WriteOutcome{job.itemId, job.identity, result, reason});
        }
        Wake();
    }
}

void EdgeNode::ApplyWriteOutcome(const WriteOutcome& outcome) {
    // A write that reached the service is logged there, once, with its caller and outcome; a
    // second line here would tell the same event twice.
    if (SUCCEEDED(outcome.result)) return;
    if (outcome.reason.empty()) {
        ++refusedWrites_;
        PublishNodeCounters();
        return;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(outcome.result));
    RefuseWrite(outcome.identity, outcome.itemId,
                "the write failed (" + std::string(code) + ": " + outcome.reason + ")");
    PublishNodeCounters();
}

void EdgeNode::RefuseWrite(const std::string& subject, const std::string& what, const std::string& why) {
    ++refusedWrites_;
    Note(kLogCommand, subject, "write to " + what + " refused: " + why);
}

void EdgeNode::HandleCommand(CatalogDevice* device, const std::string& payload, bool nodeCommand) {
    const char* kind = nodeCommand ? "NCMD" : "DCMD";
    const std::string target = nodeCommand ? settings_.edgeNodeId : device->deviceId;
    wire::Payload command;
    if (payload.size() > kMaxCommandBytes || !command.ParseFromString(payload)) {
        ++malformedCommands_;
        Note(kLogCommand, target, std::string(kind) + " to " + target + " refused: not a Sparkplug B payload");
        PublishNodeCounters();
        return;
    }
    const auto refusedBefore = refusedWrites_;
    const auto malformedBefore = malformedCommands_;
    const std::string identity = "sparkplug:" + (settings_.primaryHostId.empty() ? std::string("host") : settings_.primaryHostId);
    for (const auto& metric : command.metrics()) {
        if (nodeCommand && !metric.has_alias() && metric.name() == kRebirthMetric) {
            if (metric.value_case() == wire::Payload::Metric::kBooleanValue && metric.boolean_value()) {
                Note(kLogCommandTaken, target, "rebirth asked for");
                rebirthWanted_ = true;
            } else {
                ++malformedCommands_;
                Note(kLogCommand, target, "NCMD Node Control/Rebirth without the value true refused");
            }
            continue;
        }
        if (nodeCommand && ((metric.has_alias() && metric.alias() == 1) ||
                            (!metric.has_alias() && metric.name() == kNextServerMetric))) {
            if (metric.value_case() == wire::Payload::Metric::kBooleanValue && metric.boolean_value()) {
                Note(kLogCommandTaken, target, "next server asked for");
                WantEnd(true, "the host asked for the next server");
            } else {
                ++malformedCommands_;
                Note(kLogCommand, target, "NCMD Node Control/Next Server without the value true refused");
            }
            continue;
        }
        const std::string named = metric.has_alias() ? "alias " + std::to_string(metric.alias()) : metric.name();
        CatalogItem* item = device->FindCommanded(metric.has_alias(), metric.alias(), metric.name());
        if (!item) {
            RefuseWrite(target, target + " " + named, std::string("no such metric in the ") + kind + "'s target");
            continue;
        }
        bool allowed = false;
        for (const auto& pattern : settings_.writeAllow) allowed = allowed || MatchesPattern(pattern, item->itemId);
        if (!allowed) {
            RefuseWrite(target, item->itemId, "commands may not write it (write_allow)");
            continue;
        }
        if (!item->writable) {
            RefuseWrite(target, item->itemId, "the item is read-only");
            continue;
        }
        ItemValue value;
        std::string reason;
        if (!ReadMetricValue(metric, item->dataType, value, reason)) {
            RefuseWrite(target, item->itemId, reason);
            continue;
        }
        {
            std::lock_guard guard(writeLock_);
            if (writeQueue_.size() >= kMaxPendingWrites) {
                reason = "too many writes are waiting for the PLCs";
            } else {
                writeQueue_.push_back(WriteJob{device->name, item->itemId, std::move(value), identity});
                reason.clear();
            }
        }
        if (!reason.empty()) {
            RefuseWrite(target, item->itemId, reason);
            continue;
        }
        writeSignal_.notify_one();
    }
    if (refusedWrites_ != refusedBefore || malformedCommands_ != malformedBefore) PublishNodeCounters();
}

}  // namespace sparkplug
