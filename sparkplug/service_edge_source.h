// The service core as the Sparkplug front end's source, and the front end run on it.
//
// ServiceEdgeSource: the devices are the configuration's PLCs (the top-level branches of the
// core's tree that are not the server's own), their items the leaves below them with the
// canonical type and access rights the core describes; leaves on no PLC belong to the node.
// Values come from core feeds of the rate and deadband of the settings:
//   - a warm feed, open from Start to Stop, keeps every item scanned and holds the latest value
//     of each, which Current() answers from (never a PLC read: a dead PLC must not hold up a
//     birth);
//   - a live feed, open from Subscribe to Unsubscribe, whose first values (every item's, at
//     once) close the gap between the node's Current() and its Subscribe, and whose delivery
//     thread hands changes and link changes to the sink in one order.
// Link state is the core's per-PLC link state, asked for when a batch brings a quality that
// disagrees with a device's link as last reported.
//
// A reload of the core (a new run of the server: its start time changes) is noticed by a
// watcher thread, which looks every reloadPollMs and at once when told (CheckNow: whoever ran
// the reload knows when it is done); the plant is read again and `onReload` runs there, whose
// owner restarts the front end on the new metric set (ServiceEdge does).
//
// Threads and locks: lock_ guards the plant, the latest values, the link states and the live
// feed's id; it is never held while the core or the sink is called. The sink is called on the
// live feed's delivery thread and, once, from Subscribe before that feed opens.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/service_core.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/edge_source.h"

namespace sparkplug {

struct ServiceEdgeOptions {
    DWORD rateMs = 1000;
    float percentDeadband = 0.0f;
    DWORD reloadPollMs = 1000;  // how often the watcher looks for a new run of the server
};

class ServiceEdgeSource final : public IEdgeSource {
public:
    ServiceEdgeSource(service::ServiceCore& core, ServiceEdgeOptions options, EventLog log = {});
    ~ServiceEdgeSource() override;
    ServiceEdgeSource(const ServiceEdgeSource&) = delete;
    ServiceEdgeSource& operator=(const ServiceEdgeSource&) = delete;

    // Reads the plant from the running core, opens the warm feed and starts the watcher, whose
    // `onReload` runs after a reload once the new plant is read. Not to be called from onReload.
    HRESULT Start(std::function<void()> onReload, std::string& error);
    void Stop();
    // The core may have reloaded: the watcher looks now rather than at its next poll.
    void CheckNow();

    std::vector<EdgeDevice> Devices() override;
    std::vector<ItemState> Current(const std::string& device) override;
    bool LinkGood(const std::string& device) override;
    void Subscribe(IEdgeSink* sink) override;
    void Unsubscribe() override;
    HRESULT Write(const std::string& device, const std::string& itemId, const ItemValue& value,
                  const std::string& identity, std::string& reason) override;

    // What a value of the core is to the front end (public for the tests of the conversion).
    static ItemState StateOf(const service::ItemValue& value);
    // A value from a command in the item's canonical type, as a client write gives it.
    static HRESULT VariantOf(const ItemValue& value, VARTYPE canonicalType, Variant& result);

private:
    // One run's picture of the plant; immutable once read. Feed handles index `items`.
    struct Plant {
        struct Item {
            std::string itemId;
            std::size_t device = 0;  // index into devices
            VARTYPE canonicalType = VT_EMPTY;
        };
        std::vector<EdgeDevice> devices;
        std::vector<Item> items;
        std::unordered_map<std::string, std::size_t> deviceIndex;
        std::unordered_map<std::string, std::size_t> itemIndex;
        std::vector<std::vector<std::size_t>> itemsOfDevice;
        ULONGLONG runStart = 0;
    };
    class WarmConsumer;
    class LiveConsumer;

    HRESULT ReadPlant(std::shared_ptr<const Plant>& plant, std::string& error);
    HRESULT OpenFeed(const std::shared_ptr<service::IFeedConsumer>& consumer, const Plant& plant,
                     service::FeedId& feed);
    void OnWarm(const Plant* plant, std::span<const service::FeedChange> changes);
    void OnLive(const Plant* plant, IEdgeSink* sink, std::span<const service::FeedChange> changes);
    std::unordered_map<std::string, bool> CoreLinks();
    void WaitForFirstValues();
    void Watch();
    void Note(const char* kind, const std::string& line) const;

    service::ServiceCore& core_;
    const ServiceEdgeOptions options_;
    EventLog log_;
    std::function<void()> onReload_;

    mutable std::mutex lock_;
    std::shared_ptr<const Plant> plant_;
    std::vector<std::shared_ptr<const service::ItemValue>> latest_;  // by handle, of plant_
    std::size_t valued_ = 0;  // entries of latest_ set
    std::condition_variable warmSignal_;
    std::unordered_map<std::string, bool> linkGood_;  // as last reported to the sink
    service::FeedId warmFeed_ = 0;
    service::FeedId liveFeed_ = 0;

    std::mutex watchLock_;
    std::condition_variable watchSignal_;
    bool watchEnding_ = false;
    bool checkNow_ = false;
    std::thread watcher_;
};

// The front end on the core: the source above and an EdgeNode, restarted on the new metric
// set after a reload (NDEATH, then a new session whose births carry the new metrics).
class ServiceEdge {
public:
    // reloadPollMs: how often the core is asked whether it reloaded.
    ServiceEdge(service::ServiceCore& core, EdgeSettings settings, EdgeNode::Log log = {}, DWORD reloadPollMs = 1000);
    ServiceEdge(service::ServiceCore& core, EdgeSettings settings, EventLog log, DWORD reloadPollMs = 1000);
    ~ServiceEdge();
    ServiceEdge(const ServiceEdge&) = delete;
    ServiceEdge& operator=(const ServiceEdge&) = delete;

    bool Start(std::string& error);
    void Stop();  // NDEATH first, then the disconnect
    EdgeStatus Status() const;
    // The core has reloaded (or may have): the node restarts on the new plant now.
    void Reloaded() { source_.CheckNow(); }
    std::uint64_t Restarts() const noexcept { return restarts_.load(); }

private:
    void Restart();

    EdgeSettings settings_;
    EventLog log_;
    ServiceEdgeSource source_;
    mutable std::mutex lock_;  // guards the pointer only; never held while the node runs a call
    std::shared_ptr<EdgeNode> node_;
    EdgeStatus lastStatus_;
    std::atomic<std::uint64_t> restarts_{0};
};

}  // namespace sparkplug
