// The service core: the one COM client of the server in the service's process, and what every
// front end (OPC UA, MQTT, the operator console) is given. PLCs are polled once, whatever is
// connected; a front end is written against this header alone.
//
// Life cycle. Start starts the server in-process (as a client of a local server starts it) and
// returns when it runs; Stop and Reload never block their caller: each is queued to the core's
// control thread, which also owns the in-process server (it is made, and let go of, there), and
// reports its end through the completion given, on that thread. Operations called while the
// server is not running (before Start, during a reload's swap, after Stop) fail at once with
// CO_E_SERVER_STOPPING; they never wait for the swap.
//
// Feeds (feed.h) and alarm feeds (alarm_feed.h) belong to the core, not to one run of the
// server: they stay open across a reload and a stop until their front end closes them.
//   - Reload: the chosen file (the configuration file the registry names now) is checked first
//     (CheckConfigurationFile: loaded as the server would, no server, no PLC). If it does not
//     load whole, nothing changes: the server keeps serving what it serves, and the check's
//     problem becomes the configuration problem (file, table, line, reason) until a later
//     reload succeeds. Else the server is let go of and started again on the new file; every
//     feed item re-attaches to the new server; an item that no longer exists gets one change
//     with error OPC_E_UNKNOWNITEMID (and stays in its feed, re-attaching should a later
//     configuration have it again). Values pause from the swap until the new configuration's
//     first scan, plus the time the old server takes to close its PLC connections. Each alarm
//     feed gets a batch marked `restarted`.
//   - Stop: every feed stays open but gets nothing more; pending values are dropped; the
//     completion runs once the server has ended. Closing a feed after the stop is still safe.
//
// Ownership: the consumers are shared with the core (held until their feed is closed); a
// feed's delivery thread is the core's. No lock of the core is held while a consumer or a
// completion runs. A failed call leaves nothing behind: no feed item, no group, no change.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/ae_session.h"
#include "service/alarm_feed.h"
#include "service/da_session.h"
#include "service/feed.h"
#include "service/service_types.h"

namespace service {

// Who asks: recorded with writes and acknowledgements in the service's log.
struct Caller {
    std::string user;     // "anonymous" where a front end lets anonymous callers write
    std::string address;  // the client's network address, as the front end knows it
    std::string frontEnd; // "OPC UA", "MQTT", ...
};

// A line of the service's log with what a front end's log bounds it by: outside input decides
// how often writes and acknowledgements come, so a log may write a few lines of each kind per
// subject and sum up the rest.
struct LogEvent {
    std::string kind;     // "write", "acknowledge"; empty for a line always written (start, reload)
    std::string subject;  // whom the line is about: the caller's user
    std::string text;     // one line
};

struct ServiceOptions {
    // One line each, for the service's log (the journal): configuration problems, reloads,
    // writes and acknowledgements with their caller. Called on any of the core's threads,
    // without a lock of the core held; must not block for long.
    std::function<void(const std::string&)> log;
    // The same lines with their kind and subject; where given, called instead of `log`.
    std::function<void(const LogEvent&)> logEvent;
};

struct ReloadOutcome {
    HRESULT result = E_FAIL;  // S_OK: swapped; S_FALSE: the file did not load whole, nothing changed
    std::string file;
    std::string problem;      // why the file was refused, or what the new configuration's load said
    std::size_t reattached = 0;
    std::size_t vanished = 0;  // feed items the new configuration no longer has
    std::size_t items = 0;     // the leaves the new configuration serves
};

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    HRESULT startError = S_OK;
    HRESULT daResult = E_FAIL;  // what GetStatus answered
    ServerStatus da;
    // The configuration problem: the refused file's after a failed reload, else what the
    // running configuration's load said; empty when it loaded whole.
    std::string configurationProblem;
    std::vector<GroupSummary> groups;
    std::size_t feeds = 0;
    std::size_t alarmFeeds = 0;
};

class ServiceCore {
public:
    explicit ServiceCore(ServiceOptions options = {});
    // Stops the server (waiting for it) and closes every feed.
    ~ServiceCore();
    ServiceCore(const ServiceCore&) = delete;
    ServiceCore& operator=(const ServiceCore&) = delete;

    // Starts the server on the configuration the registry names; returns when it runs (S_OK) or
    // failed to start. S_FALSE when it runs already. It waits for the control thread, so it must
    // not be called from a completion of Stop or Reload (which run there).
    HRESULT Start();
    void Stop(std::function<void()> done = {});
    void Reload(std::function<void(const ReloadOutcome&)> done = {});
    ServiceState State() const;

    // ---- data feeds
    HRESULT OpenFeed(const FeedOptions& options, std::shared_ptr<IFeedConsumer> consumer, FeedId& feed);
    // `errors` gets one result per item: S_OK (attached; its first value follows), a failure
    // (OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID...: not added), or S_FALSE (the server is
    // reloading: kept, attached with the new one). A handle already in the feed is E_INVALIDARG.
    HRESULT AddFeedItems(FeedId feed, std::span<const FeedItem> items, std::vector<HRESULT>& errors);
    HRESULT RemoveFeedItems(FeedId feed, std::span<const std::uint32_t> handles);
    // No call of the consumer follows once it returns, unless called from the consumer's own
    // call, which is then the last. E_INVALIDARG for a feed not open.
    HRESULT CloseFeed(FeedId feed);
    std::optional<FeedStatistics> Statistics(FeedId feed) const;

    // ---- reads, writes, browse
    // Values no older than `maxAgeMs`: 0 reads from the device; otherwise a value a feed of
    // rate at most maxAgeMs keeps fresh answers, the rest come from the device.
    // kMaxAgeCache takes the server's cache as it is.
    static constexpr DWORD kMaxAgeCache = 0xFFFFFFFF;
    HRESULT Read(std::span<const std::string> itemIds, DWORD maxAgeMs, std::vector<ItemValue>& values);
    // A value already in the item's canonical type; the caller is named in the log line.
    HRESULT Write(const std::string& itemId, const VARIANT& value, const Caller& caller);
    HRESULT Browse(std::vector<TreeEntry>& entries);
    HRESULT Describe(std::span<const std::string> itemIds, std::vector<ItemDescription>& descriptions);

    // ---- alarms
    HRESULT OpenAlarmFeed(std::shared_ptr<IAlarmConsumer> consumer, AlarmFeedId& feed);
    HRESULT CloseAlarmFeed(AlarmFeedId feed);
    HRESULT RefreshAlarms(AlarmFeedId feed);
    HRESULT Acknowledge(const std::string& source, const std::string& condition, const std::string& comment,
                        ULONGLONG activeTime, DWORD cookie, const Caller& caller);
    std::optional<AlarmFeedStatistics> AlarmStatistics(AlarmFeedId feed) const;

    // ---- conditions and their limits
    // Every condition of these sources as GetConditionState tells it (each source asked for
    // every condition name the server knows; pairs it does not know are left out), with its
    // sub-conditions and the attributes it holds now. E_INVALIDARG for more than
    // AeSession::kMostSources sources.
    HRESULT Conditions(std::span<const std::string> sources, std::vector<ConditionInfo>& out);
    // One entry per source, in order: the four limits and the deadband of its "LIMIT_EXCEEDED"
    // condition as the running configuration defines them. S_OK; S_FALSE when some source has
    // no limit condition (its entry's error is E_INVALIDARG). A failure of the whole call is
    // in every entry too.
    HRESULT Limits(std::span<const std::string> sources, std::vector<ConditionLimits>& out);

    // ---- status
    ServiceStatus Status();
    // One entry per device (a top-level branch of the tree that is not the server's own), from
    // the qualities of the items the feeds watch: failing while any of its watched items has a
    // bad quality that says the link is down (not connected, device or communication failure).
    std::vector<LinkState> LinkStates();
    HRESULT Counter(LONG id, LONG& value);

    // ---- for the front ends' bindings
    // Whether the running server's event side started: without it the data still flows and
    // the alarm feeds stay silent.
    bool AlarmsAvailable() const;
    // The item's canonical type, for a front end that converts a written value to it first
    // (Write takes a value in that type). CO_E_SERVER_STOPPING while no server runs.
    HRESULT CanonicalType(const std::string& itemId, VARTYPE& type);

private:
    struct Feed {
        FeedOptions options;
        std::shared_ptr<FeedQueue> queue;
        std::map<std::uint32_t, std::string> items;  // handle -> item id
    };
    struct AlarmFeedEntry {
        std::shared_ptr<AlarmQueue> queue;
    };
    struct Run;

    void Post(std::function<void()> job);
    void ControlLoop();
    HRESULT StartRun(ReloadOutcome* outcome = nullptr);
    void EndRun();
    void DoReload(const std::function<void(const ReloadOutcome&)>& done);
    void ReattachAll(ReloadOutcome& outcome);
    void Log(const std::string& line) const;
    void Log(const std::string& kind, const std::string& subject, const std::string& line) const;
    std::shared_ptr<DaSession> Da() const;
    std::shared_ptr<AeSession> Ae() const;

    const ServiceOptions options_;

    mutable std::mutex lock_;  // everything below up to the control thread's queue
    ServiceState state_ = ServiceState::Stopped;
    HRESULT startError_ = S_OK;
    std::unique_ptr<Run> run_;
    std::shared_ptr<DaSession> da_;
    std::shared_ptr<AeSession> ae_;
    std::string refusedProblem_;  // the last refused reload's, until a reload succeeds
    std::map<FeedId, Feed> feeds_;
    std::map<AlarmFeedId, AlarmFeedEntry> alarmFeeds_;
    FeedId nextFeed_ = 1;
    AlarmFeedId nextAlarmFeed_ = 1;
    // Which device branch each leaf lies under: (leaf id, index into deviceNames_), sorted by
    // leaf id. A sorted vector and an index, not a map of strings: one entry per item of a large
    // plant, so its node and a second copy of the device's name were a tenth of an item's cost.
    std::vector<std::pair<std::string, std::uint32_t>> deviceOf_;
    std::vector<std::string> deviceNames_;  // every top branch some leaf lies under
    std::vector<std::string> devices_;      // the PLC branches, shown even with nothing watched
    std::map<std::string, std::pair<bool, ULONGLONG>> linkSeen_;  // device -> (good, since)
    // Queues closed from their own consumer's call: kept until their thread has ended.
    std::vector<std::shared_ptr<FeedQueue>> retiredFeeds_;
    std::vector<std::shared_ptr<AlarmQueue>> retiredAlarms_;

    // Serialises the attachment of feed items to the server: a feed's items are added and
    // removed, and a reload re-attaches them, one at a time. Taken before lock_.
    std::mutex attachLock_;

    std::mutex controlLock_;
    std::condition_variable controlWake_;
    std::deque<std::function<void()>> jobs_;
    bool controlEnding_ = false;
    std::thread control_;
};

}  // namespace service
