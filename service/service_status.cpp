// The core's status: what the server says, the configuration problem, and the PLCs' links as
// the watched items' qualities tell them.
#include "service/service_core.h"

#include <algorithm>

#include "platform/win32/time.h"

namespace service {

namespace {

// The sub-status of a bad quality that says the PLC's link is down, in words; empty otherwise.
const char* LinkFailure(WORD quality) {
    if ((quality & 0xC0) != 0) return "";
    switch (quality & 0x3C) {
        case 0x08: return "not connected";
        case 0x0C: return "device failure";
        case 0x18: return "communication failure";
        default: return "";
    }
}

}  // namespace

ServiceStatus ServiceCore::Status() {
    ServiceStatus status;
    std::shared_ptr<DaSession> da;
    std::string refused;
    {
        std::lock_guard guard(lock_);
        status.state = state_;
        status.startError = startError_;
        status.feeds = feeds_.size();
        status.alarmFeeds = alarmFeeds_.size();
        da = da_;
        refused = refusedProblem_;
    }
    if (da) {
        status.daResult = da->Status(status.da);
        status.groups = da->Groups();
        status.configurationProblem = da->ConfigurationProblem();
    } else {
        status.daResult = CO_E_SERVER_STOPPING;
    }
    if (!refused.empty()) status.configurationProblem = refused;
    return status;
}

std::vector<LinkState> ServiceCore::LinkStates() {
    const auto da = Da();
    const auto watched = da ? da->WatchedValues() : decltype(da->WatchedValues()){};
    std::lock_guard guard(lock_);
    std::map<std::string, LinkState> states;
    for (const std::string& device : devices_) states[device] = LinkState{device, true, {}, 0, 0, 0};
    std::map<std::string, std::map<std::string, std::size_t>> reasons;
    for (const auto& [itemId, value] : watched) {
        const auto found = std::lower_bound(deviceOf_.begin(), deviceOf_.end(), itemId,
                                            [](const auto& entry, const std::string& id) { return entry.first < id; });
        if (found == deviceOf_.end() || found->first != itemId || found->second >= deviceNames_.size()) continue;
        const std::string& device = deviceNames_[found->second];
        LinkState& state = states[device];
        state.device = device;
        ++state.items;
        const std::string failure = LinkFailure(value->quality);
        if (failure.empty() && SUCCEEDED(value->error)) continue;
        ++state.badItems;
        if (failure.empty()) continue;
        state.good = false;
        ++reasons[device][failure];
        // A bad value's time stamp is when it went bad: the earliest one is when the link failed.
        if (value->timestamp != 0 && (state.since == 0 || value->timestamp < state.since)) state.since = value->timestamp;
    }
    std::vector<LinkState> result;
    const ULONGLONG now = GetSystemFileTime();
    for (auto& [device, state] : states) {
        if (!state.good) {
            std::string reason;
            for (const auto& [text, count] : reasons[device]) {
                if (!reason.empty()) reason += ", ";
                reason += text + " (" + std::to_string(count) + " of " + std::to_string(state.items) + " items)";
            }
            state.reason = reason;
        }
        // The state as last seen: a change of it starts a new "since" where the values give none.
        auto& seen = linkSeen_[device];
        if (seen.second == 0 || seen.first != state.good) seen = {state.good, now};
        if (state.since == 0) state.since = seen.second;
        result.push_back(std::move(state));
    }
    return result;
}

HRESULT ServiceCore::Counter(LONG id, LONG& value) {
    value = 0;
    const auto da = Da();
    return da ? da->Counter(id, value) : CO_E_SERVER_STOPPING;
}


}  // namespace service
