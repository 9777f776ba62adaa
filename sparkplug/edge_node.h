// The Sparkplug B edge node: one MQTT session at a time to one server of the list, births and
// deaths with bdSeq and seq, data by exception from the source's feed, store-and-forward while
// no server or no primary host is there, and commands (rebirth, next server, writes).
//
// Threads: the source calls the sink on its own thread and only queues; everything else (the
// MQTT session, the store, the catalog, commands and writes) runs on the node's one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sparkplug/edge_log.h"
#include "sparkplug/edge_settings.h"
#include "sparkplug/edge_source.h"
#include "sparkplug/forward_store.h"
#include "sparkplug/metric_catalog.h"
#include "sparkplug/payload.h"
#include "sparkplug/mqtt_client.h"

namespace sparkplug {

struct EdgeStatus {
    std::string server;        // the server of the current or last session
    bool connected = false;    // an MQTT session is up
    bool born = false;         // NBIRTH went out in this session
    bool hostOnline = false;   // the primary host said online (true when none is configured)
    std::uint64_t stored = 0;  // changes waiting in the store
    std::uint64_t dropped = 0; // changes dropped by the store's bound, ever
    std::uint64_t refusedWrites = 0;
    std::uint64_t malformedCommands = 0;
    int bdSeq = -1;            // of the current or last session
    std::string lastError;
};

// The node's own metrics besides its items; their aliases lie below the items'.
inline constexpr const char* kRebirthMetric = "Node Control/Rebirth";
inline constexpr const char* kNextServerMetric = "Node Control/Next Server";
inline constexpr const char* kRefusedWritesMetric = "Node Info/Refused Writes";
inline constexpr const char* kMalformedCommandsMetric = "Node Info/Malformed Commands";
inline constexpr const char* kDroppedMetric = "Node Info/Store Dropped";

class EdgeNode : private IEdgeSink {
public:
    using Log = std::function<void(const std::string& line)>;
    using Clock = std::function<std::uint64_t()>;  // UTC ms since the Unix epoch

    // Every line of the node's log; without one they go to standard error.
    EdgeNode(EdgeSettings settings, IEdgeSource& source, Log log = {}, Clock clock = {});
    // Every line with its kind and subject, for a log that bounds them (LogLimiter).
    EdgeNode(EdgeSettings settings, IEdgeSource& source, EventLog log, Clock clock = {});
    ~EdgeNode() override;
    EdgeNode(const EdgeNode&) = delete;
    EdgeNode& operator=(const EdgeNode&) = delete;

    // Opens the store, reads the catalog and starts the node's thread. False with a reason
    // when the state directory or the store cannot be used.
    bool Start(std::string& error);
    // Publishes NDEATH before an intended disconnect (when born) and waits up to two seconds
    // for the server to take it, disconnects and ends the thread; changes still queued go to
    // the store. A write under way is waited for (the PLC's time-out at most); the writes still
    // waiting are refused.
    void Stop();
    EdgeStatus Status() const;

private:
    struct LinkEvent {
        std::string device;
        bool good;
    };
    // A write handed to the writer thread, and its outcome handed back.
    struct WriteJob {
        std::string device;
        std::string itemId;
        ItemValue value;
        std::string identity;
    };
    struct WriteOutcome {
        std::string itemId;
        std::string identity;
        HRESULT result;
        std::string reason;
    };
    using Event = std::variant<std::vector<ItemChange>, LinkEvent, WriteOutcome>;
    enum class Session { Idle, Connecting, Connected };

    void OnChanges(std::vector<ItemChange> changes) override;
    void OnLinkState(const std::string& device, bool good) override;
    void Wake();

    void Run();
    void Work();
    void TakeEvents();
    void ApplyChanges(std::vector<ItemChange>& changes, std::vector<ItemChange>& toStore);
    CatalogItem* FindChanged(const ItemChange& change, CatalogDevice*& device);
    void ApplyLink(const LinkEvent& link);

    // Session.
    void BeginConnect();
    void OnConnected(int returnCode);
    void OnLost();
    void OnMessage(const std::string& topic, const std::string& payload);
    void OnPublished(int messageId);
    void EndSession(bool intended, bool nextServer, const std::string& why);
    void PublishBirths();
    void PublishDeviceBirth(CatalogDevice& device);
    void PublishDeviceDeath(CatalogDevice& device);
    void PublishNodeCounters();
    bool Publish(const std::string& topic, const std::string& payload, int qos, int* messageId = nullptr);
    std::string DeathPayload() const;
    std::string Topic(const char* type, const std::string& deviceId = {}) const;
    std::uint64_t NextSeq();

    // Store-and-forward.
    void StoreChanges(const std::vector<ItemChange>& changes);
    void Drain();

    // Commands.
    void HandleState(const std::string& payload);
    void HandleCommand(CatalogDevice* device, const std::string& payload, bool nodeCommand);
    void RefuseWrite(const std::string& subject, const std::string& what, const std::string& why);
    // Writes run on a thread of their own: a PLC that is slow to answer must not hold up the
    // MQTT session (keep-alive, live data) while the write waits for it.
    void RunWriter();
    void ApplyWriteOutcome(const WriteOutcome& outcome);

    void SetError(const char* kind, const std::string& subject, const std::string& error);
    void Note(const char* kind, const std::string& subject, const std::string& line) const;
    std::string ServerText() const;
    void NoteStore();
    std::uint64_t Now() const;
    void UpdateStatus();
    std::uint64_t TotalDropped() const;

    EdgeSettings settings_;
    IEdgeSource& source_;
    EventLog log_;
    Clock clock_;

    // The queue between the source's thread and the node's.
    mutable std::mutex inboxLock_;
    std::condition_variable inboxSignal_;
    std::deque<Event> inbox_;
    // Readable while the inbox has news: the node thread's network wait ends on it.
    int wakeFd_ = -1;
    std::size_t inboxChanges_ = 0;
    std::uint64_t inboxDropped_ = 0;
    bool stopping_ = false;

    mutable std::mutex statusLock_;
    EdgeStatus status_;

    std::thread thread_;
    bool subscribed_ = false;

    std::mutex writeLock_;
    std::condition_variable writeSignal_;
    std::deque<WriteJob> writeQueue_;
    bool writerStopping_ = false;
    std::thread writer_;

    // Node thread only, from here on.
    MetricCatalog catalog_;
    // Reused from batch to batch, so that live data costs no allocation once warm: the
    // payloads (cleared, they keep their metrics for reuse), the serialized bytes, and the
    // last lookup (a batch is mostly one device's items in catalog order).
    std::vector<std::pair<CatalogDevice*, wire::Payload>> live_;
    std::string liveBytes_;
    // Indices, checked by name before use, so a rebuilt catalog cannot leave them dangling.
    std::size_t lastDevice_ = 0;
    std::size_t nextItem_ = 0;
    ForwardStore store_;
    std::unique_ptr<MqttClient> client_;
    Session session_ = Session::Idle;
    std::size_t serverIndex_ = 0;
    std::vector<std::uint64_t> hostTimestamps_;  // the latest STATE timestamp per server
    std::chrono::steady_clock::time_point nextAttempt_{};
    std::chrono::steady_clock::time_point connectStarted_{};
    int lastBdSeq_ = -1;   // the last bdSeq a server accepted, kept in the state directory
    int bdSeq_ = 0;        // the current session's
    std::uint64_t seq_ = 0;
    bool born_ = false;
    bool hostOnline_ = false;
    bool rebirthWanted_ = false;
    // An end of the session asked for inside a callback, carried out after the network loop
    // returns (the session object must not go away under libmosquitto's feet).
    struct PendingEnd {
        bool wanted = false;
        bool intended = false;  // NDEATH first and no pause before the next server
        std::string reason;
    } pendingEnd_;
    void WantEnd(bool intended, const std::string& reason);
    std::uint64_t refusedWrites_ = 0;
    std::uint64_t malformedCommands_ = 0;
    std::uint64_t publishedDropped_ = 0;
    // The store's lines: filling (once until it is drained), drained, and drops as they grow.
    bool storeFilling_ = false;
    std::uint64_t drainedSince_ = 0;  // historical changes sent since the store began to fill
    std::uint64_t droppedNoted_ = 0;
    // Historical publishing: the last stored id handed to MQTT, and per message its last id,
    // forgotten from the store once the library reports the message written.
    std::uint64_t drainCursor_ = 0;
    std::deque<std::pair<int, std::uint64_t>> drainInFlight_;
    double drainBudget_ = 0;
    std::chrono::steady_clock::time_point drainTick_{};
    // libmosquitto may report a QoS 0 message written before mosquitto_publish returns its id.
    bool insidePublish_ = false;
    std::vector<int> writtenDuringPublish_;
    int deathMessageId_ = -1;
    bool deathDelivered_ = false;
};

}  // namespace sparkplug
