// Data feeds: how a front end receives the values of items.
//
// A front end opens a feed with a rate and a percent deadband and adds items to it, each under
// a handle of its own choosing. Feeds of the same (rate, deadband) share one DA group on the
// server, and within it one DA item per item id, however many feeds watch it: the PLCs are
// polled and every value is converted and copied once, whatever is connected.
//
// Delivery: the server's change reaches the feed's queue on the server's delivery thread; the
// feed's own delivery thread hands it to the consumer. The queue holds at most one pending value
// per item (the latest wins: an older pending value is replaced and counted as dropped), so it
// is bounded by the feed's item count, and a consumer that stalls delays nobody but itself:
// neither the server, nor the other feeds, nor the other front ends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "service/service_types.h"

namespace service {

using FeedId = std::uint64_t;

// One change for a consumer: its own handle of the item and the value. The value is shared
// by every feed that watches the item (read-only, immutable); the consumer may keep the
// pointer as long as it likes.
struct FeedChange {
    std::uint32_t handle = 0;
    std::shared_ptr<const ItemValue> value;
};

class IFeedConsumer {
public:
    virtual ~IFeedConsumer() = default;
    // On the feed's own delivery thread, one call at a time, never with an empty batch and
    // never with a lock of the service held. The span lives for the call only. Changes of one
    // item come in the server's order; the consumer may call any operation of the service from
    // here, CloseFeed of its own feed included (this call is then its last).
    virtual void OnChanges(std::span<const FeedChange> changes) = 0;
};

struct FeedOptions {
    DWORD rateMs = 1000;
    float percentDeadband = 0.0f;
};

struct FeedItem {
    std::string itemId;
    std::uint32_t handle = 0;
};

// What the feed's queue has done since it was opened.
struct FeedStatistics {
    std::uint64_t delivered = 0;  // changes handed to the consumer
    std::uint64_t batches = 0;    // OnChanges calls
    std::uint64_t dropped = 0;    // pending values replaced by a later one before delivery
    std::size_t pending = 0;      // values waiting now
    bool delivering = false;      // the consumer's OnChanges is running now
};

}  // namespace service
