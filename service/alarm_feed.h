// The alarm feed: the AE server's events and condition changes for one front end, in the
// server's order, on a delivery thread of the feed's own.
//
// Each alarm feed has a subscription of its own on the event server (every event, every
// attribute of each category), so a refresh asked by one front end reaches that front end only.
// The feed's queue is bounded (kMostPendingAlarmEvents): events are never reordered or merged,
// but when a consumer falls that far behind, the oldest waiting events are dropped, counted,
// and the next batch says how many went (`lostBefore`), so that the front end can refresh.
#pragma once

#include <cstdint>
#include <vector>

#include "comclient/event_copy.h"

namespace service {

inline constexpr std::size_t kMostPendingAlarmEvents = 20000;

struct AlarmBatch {
    bool refresh = false;      // events a Refresh sent
    bool lastRefresh = false;  // the refresh's last call (may come with no events)
    // The server behind the feed started again (a reload): conditions known before are gone,
    // the new configuration's come as the server raises them. Comes with no events.
    bool restarted = false;
    std::uint64_t lostBefore = 0;  // events dropped from the queue before this batch
    std::vector<comclient::ClientEvent> events;
};

class IAlarmConsumer {
public:
    virtual ~IAlarmConsumer() = default;
    // On the feed's own delivery thread, one call at a time, without any lock of the service
    // held; the batch lives for the call only. The consumer may call any operation of the
    // service, CloseAlarmFeed of its own feed included (this call is then its last).
    virtual void OnAlarms(const AlarmBatch& batch) = 0;
};

struct AlarmFeedStatistics {
    std::uint64_t delivered = 0;  // events handed to the consumer
    std::uint64_t lost = 0;       // events dropped because the consumer was too far behind
    std::size_t pending = 0;
};

}  // namespace service
