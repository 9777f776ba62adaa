/*
 * Runs the OPC server as a series of runs made and ended by jobs on one control thread, and
 * carries the front ends' calls to the current run's DA and AE sessions. Start, Stop and Reload
 * post jobs; the other calls copy a session pointer under lock_ and use it unlocked, so that a
 * slow server call does not block the core. Feeds outlive runs: they are kept here with their
 * queues and attached again by each new run. attachLock_ puts changes of feed membership and the
 * re-attach in sequence; where both locks are needed, it is taken before lock_.
 */
#include "service/service_core.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <string_view>

#include "comclient/in_process_server.h"
#include "config/configuration_check.h"
#include "runtime/server_settings.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"

namespace service {

namespace {

// Eight digits with leading zeros, so S_FALSE reads 0x00000001; with the terminator that is 11 of
// the 16 chars.
std::string Hex(HRESULT value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// A caller's field in a log line: names and item ids come from clients, so no control character
// (a line break would forge a line of its own) and a bounded length.
std::string Field(const std::string& text, const char* none) {
    // Counted in bytes and cut before the replacement: a text of 300 bytes gives 256 and the three
    // dots, 259 in all.
    constexpr std::size_t kMostChars = 256;
    if (text.empty()) return none;
    std::string field = text.substr(0, kMostChars);
    for (char& c : field) {
        // Without the cast, a UTF-8 byte of 0x80 or more would be negative where char is signed,
        // and would be replaced too.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    if (text.size() > kMostChars) field += "...";
    return field;
}

// ", from ADDRESS over FRONT END": who asked, at the end of a write's or an acknowledgement's line.
std::string FromCaller(const Caller& caller) {
    return ", from " + Field(caller.address, "an unknown address") + " over " + Field(caller.frontEnd, "an unnamed front end");
}

// The failures that ReattachAll counts as vanished: the configuration no longer knows the id.
// Other failures leave the item merely unattached.
bool ItemIsGone(HRESULT error) { return error == OPC_E_UNKNOWNITEMID || error == OPC_E_INVALIDITEMID; }

}  // namespace

const char* ServiceStateName(ServiceState state) noexcept {
    switch (state) {
        case ServiceState::Stopped: return "stopped";
        case ServiceState::Starting: return "starting";
        case ServiceState::Running: return "running";
        case ServiceState::Reloading: return "reloading";
        case ServiceState::Stopping: return "stopping";
        case ServiceState::Failed: return "failed";
    }
    // Reached for a value outside the enumeration; the switch has no default, so that a compiler
    // can warn of a state added later and not named here.
    return "unknown";
}

// One run of the server: made and let go of on the control thread only, since the in-process
// server's apartment is that thread's.
struct ServiceCore::Run {
    std::unique_ptr<comclient::InProcessServer> host;
};

// The thread starts in the body, once the members are initialized, and waits there for the first
// Post; the server itself is not started until Start.
ServiceCore::ServiceCore(ServiceOptions options) : options_(std::move(options)) {
    control_ = std::thread([this] { ControlLoop(); });
}

// The order matters. The run ends first, on the control thread, so the sessions are closed before
// the queues they push to; then the control thread is told to end and joined; the queues go last.
// The object must not be destroyed on its own control thread or on a feed's delivery thread, since
// it waits for both.
ServiceCore::~ServiceCore() {
    std::promise<void> stopped;
    Stop([&stopped] { stopped.set_value(); });
    stopped.get_future().wait();
    {
        std::lock_guard guard(controlLock_);
        controlEnding_ = true;
    }
    controlWake_.notify_all();
    control_.join();
    std::map<FeedId, Feed> feeds;
    std::map<AlarmFeedId, AlarmFeedEntry> alarmFeeds;
    std::vector<std::shared_ptr<FeedQueue>> retiredFeeds;
    std::vector<std::shared_ptr<AlarmQueue>> retiredAlarms;
    {
        // Swapped out, so that the queues are closed without lock_: Close waits for a consumer's
        // call under way, and that call may need lock_ to finish.
        std::lock_guard guard(lock_);
        feeds.swap(feeds_);
        alarmFeeds.swap(alarmFeeds_);
        retiredFeeds.swap(retiredFeeds_);
        retiredAlarms.swap(retiredAlarms_);
    }
    for (auto& [id, feed] : feeds) feed.queue->Close();
    for (auto& [id, feed] : alarmFeeds) feed.queue->Close();
    // These were closed from their own consumer's call and still have a thread to collect; Close
    // has already been called on them.
    for (auto& queue : retiredFeeds) queue->Join();
    for (auto& queue : retiredAlarms) queue->Join();
}

void ServiceCore::Log(const std::string& line) const { Log({}, {}, line); }

void ServiceCore::Log(const std::string& kind, const std::string& subject, const std::string& line) const {
    // The configuration's problems may span lines (a file's text quoted): one event, one line.
    std::string text = line;
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // The structured sink is preferred and the plain one is given the text alone; with neither
    // set, the line is dropped.
    if (options_.logEvent) {
        options_.logEvent(LogEvent{kind, subject, std::move(text)});
    } else if (options_.log) {
        options_.log(text);
    }
}

void ServiceCore::Post(std::function<void()> job) {
    {
        std::lock_guard guard(controlLock_);
        jobs_.push_back(std::move(job));
    }
    controlWake_.notify_one();
}

void ServiceCore::ControlLoop() {
    std::unique_lock guard(controlLock_);
    for (;;) {
        controlWake_.wait(guard, [this] { return controlEnding_ || !jobs_.empty(); });
        // The end flag alone does not stop the loop: jobs still queued are run first, and the
        // thread ends once the queue is empty.
        if (jobs_.empty()) return;
        // Moved out and run without controlLock_, so that a job, or the callback it calls, may
        // Post another one. That one runs after this job has returned.
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

ServiceState ServiceCore::State() const {
    std::lock_guard guard(lock_);
    return state_;
}

// Null between runs. The copy keeps the session object alive for the length of a call even if
// EndRun lets go of it meanwhile; the call then works on a closed session and has to expect an
// error from it.
std::shared_ptr<DaSession> ServiceCore::Da() const {
    std::lock_guard guard(lock_);
    return da_;
}

// Null between runs, and also during a run whose event side did not open, so a null here does not
// mean that the data side is down.
std::shared_ptr<AeSession> ServiceCore::Ae() const {
    std::lock_guard guard(lock_);
    return ae_;
}

// ---- life cycle (control thread)

HRESULT ServiceCore::Start() {
    // The job refers to this local, which is sound because the function waits for the result. For
    // the same reason Start must not be called on the control thread, from a Stop or Reload
    // callback for instance: it would wait for a job that cannot begin.
    std::promise<HRESULT> started;
    Post([this, &started] {
        if (State() == ServiceState::Running) {
            started.set_value(S_FALSE);
            return;
        }
        started.set_value(StartRun());
    });
    return started.get_future().get();
}

// Builds the whole run in locals and publishes it under one taking of lock_, so that a reader does
// not meet a session of one run with the device table of another. Runs on the control thread with
// no run in place; outcome is null for a plain start and is filled with the counts for a reload.
HRESULT ServiceCore::StartRun(ReloadOutcome* outcome) {
    {
        std::lock_guard guard(lock_);
        state_ = ServiceState::Starting;
    }
    auto run = std::make_unique<Run>();
    auto da = std::make_shared<DaSession>();
    auto ae = std::make_shared<AeSession>();
    HRESULT hr = S_OK;
    try {
        run->host = std::make_unique<comclient::InProcessServer>();
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) hr = da->Open(*run->host);
    if (FAILED(hr)) {
        // The session lets go of its client objects before the host is destroyed: the host waits
        // for the server to end, and the server ends with its last client object.
        da.reset();
        run.reset();  // waits for the server to end, should it have started
        {
            std::lock_guard guard(lock_);
            state_ = ServiceState::Failed;
            startError_ = hr;
        }
        Log((outcome != nullptr ? "reload failed: the server did not start: " : "the server did not start: ") + Hex(hr));
        return hr;
    }
    // Without the event side the data still flows: the alarm feeds say nothing.
    if (const HRESULT aeResult = ae->Open(*run->host); FAILED(aeResult)) {
        Log("the event server did not start: " + Hex(aeResult) + "; no alarms");
        ae.reset();
    }
    // Which device each leaf lies under, for the link state.
    std::vector<TreeEntry> tree;
    da->Browse(tree);
    std::vector<std::pair<std::string, std::uint32_t>> deviceOf;
    std::vector<std::string> deviceNames;
    std::vector<std::string> devices;
    std::size_t leafCount = 0;
    {
        // Branches only: a plant has far fewer of them than items.
        std::unordered_map<std::string_view, std::string_view> parentOf;
        std::unordered_map<std::string_view, std::uint32_t> indexOf;
        for (const TreeEntry& entry : tree) {
            if (!entry.branch) {
                ++leafCount;
                continue;
            }
            parentOf.emplace(entry.itemId, entry.parentId);
            // Top-level branches are listed as devices, except those whose name begins with two
            // underscores. Leaves under such a branch still get an entry in deviceOf.
            if (entry.parentId.empty() && entry.name.rfind("__", 0) != 0) devices.push_back(entry.itemId);
        }
        deviceOf.reserve(leafCount);
        for (const TreeEntry& entry : tree) {
            // A leaf at the root lies under no device and gets no entry.
            if (entry.branch || entry.parentId.empty()) continue;
            std::string_view top = entry.parentId;
            // Climbs from the leaf's parent to the top-level branch. With a leaf whose parent is
            // "A.B", where "A.B" has parent "A" and "A" has none, top goes from "A.B" to "A" and
            // the walk stops. The bound of 64 ends it should parents form a circle.
            for (int depth = 0; depth < 64; ++depth) {
                const auto parent = parentOf.find(top);
                if (parent == parentOf.end() || parent->second.empty()) break;
                top = parent->second;
            }
            // The size is the next free index, and emplace ignores it for a device already seen:
            // leaves under A, B, A get 0, 1, 0, and each name is stored once.
            auto [index, added] = indexOf.emplace(top, static_cast<std::uint32_t>(deviceNames.size()));
            if (added) deviceNames.emplace_back(top);
            deviceOf.emplace_back(entry.itemId, index->second);
        }
        // Sorted by item id, then by device index, so that equal ids are neighbours for unique; of
        // a repeated id the entry with the lowest index stays.
        std::sort(deviceOf.begin(), deviceOf.end());
        deviceOf.erase(std::unique(deviceOf.begin(), deviceOf.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       deviceOf.end());
        deviceOf.shrink_to_fit();
    }
    const std::string problem = da->ConfigurationProblem();
    {
        std::lock_guard guard(lock_);
        run_ = std::move(run);
        da_ = da;
        ae_ = ae;
        deviceOf_ = std::move(deviceOf);
        deviceNames_ = std::move(deviceNames);
        devices_ = std::move(devices);
        linkSeen_.clear();
        startError_ = S_OK;
        state_ = ServiceState::Running;
    }
    // A reload's line tells its configuration's problem itself.
    if (!problem.empty() && outcome == nullptr) Log("the server runs without a complete configuration. " + problem);
    if (outcome != nullptr) outcome->items = leafCount;
    // A plain start has nobody to report to, so its counts go here and are dropped.
    ReloadOutcome counts;
    // After the publication, since ReattachAll takes the sessions from the members, and without
    // lock_, which it takes itself.
    ReattachAll(outcome != nullptr ? *outcome : counts);
    return S_OK;
}

// Takes the run out of the members first, so that new calls find no session, and closes it without
// lock_. Control thread only. With no run in place the pointers are null and nothing happens, so
// Stop can be called in any state.
void ServiceCore::EndRun() {
    std::unique_ptr<Run> run;
    std::shared_ptr<DaSession> da;
    std::shared_ptr<AeSession> ae;
    {
        std::lock_guard guard(lock_);
        run = std::move(run_);
        da = std::move(da_);
        ae = std::move(ae_);
    }
    // The event side first: the DA side's close lets the server end.
    if (ae) ae->Close();
    if (da) da->Close();
    ae.reset();
    da.reset();
    // Waits for the server to end: it does once its last client object has gone.
    run.reset();
}

// Returns at once. The callback runs on the control thread after the state has become Stopped, so
// it must not wait for another job of that thread.
void ServiceCore::Stop(std::function<void()> done) {
    Post([this, done = std::move(done)] {
        {
            std::lock_guard guard(lock_);
            // A service already stopped stays so, without passing through Stopping.
            if (state_ != ServiceState::Stopped) state_ = ServiceState::Stopping;
        }
        EndRun();
        {
            std::lock_guard guard(lock_);
            state_ = ServiceState::Stopped;
        }
        if (done) done();
    });
}

void ServiceCore::Reload(std::function<void(const ReloadOutcome&)> done) {
    Post([this, done = std::move(done)] { DoReload(done); });
}

// The file is checked while the current run still serves, so a bad file costs nothing: the result
// is S_FALSE, the problem is kept in refusedProblem_ and the run goes on. Past the check there is
// no way back: if the new server fails to start, the state is Failed and no run is left.
void ServiceCore::DoReload(const std::function<void(const ReloadOutcome&)>& done) {
    ReloadOutcome outcome;
    const std::u16string file = ServerSettings::ConfigurationFileName();
    outcome.file = Utf16ToUtf8(file);
    const ConfigurationCheck check = CheckConfigurationFile(file);
    if (!check.LoadsWhole()) {
        outcome.result = S_FALSE;
        outcome.problem = check.problem ? FormatTableLoaderMessage(*check.problem)
                                        : "Configuration file \"" + outcome.file + "\": the check failed: " +
                                              Hex(check.result);
        {
            std::lock_guard guard(lock_);
            refusedProblem_ = outcome.problem;
        }
        Log("reload refused, the configuration in use stays: " + outcome.problem);
        if (done) done(outcome);
        return;
    }
    {
        std::lock_guard guard(lock_);
        state_ = ServiceState::Reloading;
        refusedProblem_.clear();
    }
    // The old server has ended before the new one starts. Reads and writes made in between get
    // CO_E_SERVER_STOPPING, while feeds stay open and can still be given items.
    EndRun();
    outcome.result = StartRun(&outcome);
    if (SUCCEEDED(outcome.result)) {
        if (const auto da = Da()) outcome.problem = da->ConfigurationProblem();
        Log("reloaded: " + std::to_string(outcome.items) + " items" +
            (outcome.problem.empty() ? std::string() : ", with a configuration problem: " + outcome.problem));
    }
    if (done) done(outcome);
}

// Gives the new run's sessions what the feeds held before. attachLock_ is kept throughout, so no
// item is added or removed between the snapshot and its attach; lock_ is held for the snapshot
// alone, since attaching calls into the server.
void ServiceCore::ReattachAll(ReloadOutcome& outcome) {
    std::lock_guard attachGuard(attachLock_);
    struct Snapshot {
        FeedOptions options;
        std::shared_ptr<FeedQueue> queue;
        std::vector<FeedItem> items;
    };
    std::vector<Snapshot> feeds;
    std::vector<std::pair<AlarmFeedId, std::shared_ptr<AlarmQueue>>> alarmFeeds;
    std::shared_ptr<DaSession> da;
    std::shared_ptr<AeSession> ae;
    {
        std::lock_guard guard(lock_);
        da = da_;
        ae = ae_;
        for (const auto& [id, feed] : feeds_) {
            Snapshot snapshot{feed.options, feed.queue, {}};
            for (const auto& [handle, itemId] : feed.items) snapshot.items.push_back(FeedItem{itemId, handle});
            feeds.push_back(std::move(snapshot));
        }
        for (const auto& [id, feed] : alarmFeeds_) alarmFeeds.emplace_back(id, feed.queue);
    }
    if (!da) return;
    for (const Snapshot& feed : feeds) {
        if (feed.items.empty()) continue;
        std::vector<HRESULT> errors;
        da->Attach(feed.options.rateMs, feed.options.percentDeadband, feed.items, feed.queue, errors);
        for (std::size_t k = 0; k < feed.items.size(); ++k) {
            // Of ten items where seven attach, two have unknown ids and one fails otherwise,
            // reattached grows by seven and vanished by two; the tenth shows in neither count.
            if (SUCCEEDED(errors[k])) {
                ++outcome.reattached;
                continue;
            }
            // The item stays in the feed; its consumer learns that it has no value now.
            auto gone = std::make_shared<ItemValue>();
            gone->error = errors[k];
            gone->timestamp = GetSystemFileTime();
            // The handle is still admitted in the queue, so this goes the way of an ordinary
            // change and replaces an older value still waiting.
            feed.queue->Push(feed.items[k].handle, gone);
            if (ItemIsGone(errors[k])) ++outcome.vanished;
        }
    }
    for (const auto& [id, queue] : alarmFeeds) {
        // Pushed before the attach, so that it goes ahead of what the new session sends, and
        // pushed even when the event side did not start.
        AlarmBatch restarted;
        restarted.restarted = true;
        queue->Push(std::move(restarted));
        if (ae) ae->Attach(id, queue);
    }
}

// ---- feeds

HRESULT ServiceCore::OpenFeed(const FeedOptions& options, std::shared_ptr<IFeedConsumer> consumer, FeedId& feed) {
    feed = 0;
    if (!consumer) return E_POINTER;
    // Written as a negation so that a NaN, for which both comparisons are false, is refused as
    // well; 0 and 100 are accepted.
    if (!(options.percentDeadband >= 0.0f && options.percentDeadband <= 100.0f)) return E_INVALIDARG;
    // Made before lock_ is taken, because the constructor starts the delivery thread, which can be
    // slow or fail. On failure no feed has been registered.
    std::shared_ptr<FeedQueue> queue;
    try {
        queue = std::make_shared<FeedQueue>(std::move(consumer));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY;  // no thread for it
    }
    std::lock_guard guard(lock_);
    feed = nextFeed_++;
    feeds_.emplace(feed, Feed{options, std::move(queue), {}});
    return S_OK;
}

// The return value speaks for the feed, errors for each item: S_OK can come with failed items. An
// item's S_FALSE means that it is kept but not attached yet; the next run's re-attach takes it.
HRESULT ServiceCore::AddFeedItems(FeedId feed, std::span<const FeedItem> items, std::vector<HRESULT>& errors) {
    errors.assign(items.size(), E_FAIL);
    std::lock_guard attachGuard(attachLock_);
    FeedOptions options;
    std::shared_ptr<FeedQueue> queue;
    std::shared_ptr<DaSession> da;
    std::vector<FeedItem> fresh;
    std::vector<std::size_t> positions;
    {
        std::lock_guard guard(lock_);
        const auto found = feeds_.find(feed);
        if (found == feeds_.end()) return E_INVALIDARG;
        options = found->second.options;
        queue = found->second.queue;
        // Outside Running there is nothing to attach to; the items are still stored, with S_FALSE.
        da = state_ == ServiceState::Running ? da_ : nullptr;
        for (std::size_t k = 0; k < items.size(); ++k) {
            // A handle may occur once per feed, counting both the items present and those accepted
            // earlier in this call. Of two items with handle 5 the first is taken and the second
            // gets E_INVALIDARG.
            const bool repeated = found->second.items.count(items[k].handle) != 0 ||
                                  std::any_of(fresh.begin(), fresh.end(),
                                              [&](const FeedItem& item) { return item.handle == items[k].handle; });
            if (repeated || items[k].itemId.empty()) {
                errors[k] = repeated ? E_INVALIDARG : OPC_E_INVALIDITEMID;
                continue;
            }
            fresh.push_back(items[k]);
            // Leads from an accepted item back to its place in the call: if the middle one of
            // three is refused, positions is 0, 2, and results[1] belongs in errors[2].
            positions.push_back(k);
        }
    }
    if (fresh.empty()) return S_OK;
    // Admitted before the attach, so that the first values are not turned away.
    for (const FeedItem& item : fresh) queue->Admit(item.handle);
    // Stays S_FALSE for each item when there is no session.
    std::vector<HRESULT> results(fresh.size(), S_FALSE);
    if (da) da->Attach(options.rateMs, options.percentDeadband, fresh, queue, results);
    std::lock_guard guard(lock_);
    const auto found = feeds_.find(feed);
    // A reload that let go of the session meanwhile: the items are kept, and the new session's
    // re-attach (which waits for attachLock_) takes them.
    const bool sessionGone = da && da != da_;
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        if (sessionGone && results[k] == E_UNEXPECTED) results[k] = S_FALSE;
        errors[positions[k]] = results[k];
        if (FAILED(results[k]) || found == feeds_.end()) {
            // Undoes the Admit above, so that a refused item leaves no slot behind and its handle
            // can be used again.
            queue->Withdraw(fresh[k].handle);
            continue;
        }
        found->second.items.emplace(fresh[k].handle, fresh[k].itemId);
    }
    return S_OK;
}

// Works without a running session too: the items then leave the feed's list and the next re-attach
// does not see them.
HRESULT ServiceCore::RemoveFeedItems(FeedId feed, std::span<const std::uint32_t> handles) {
    std::lock_guard attachGuard(attachLock_);
    FeedOptions options;
    std::shared_ptr<FeedQueue> queue;
    std::shared_ptr<DaSession> da;
    std::vector<std::pair<std::uint32_t, std::string>> removed;
    {
        std::lock_guard guard(lock_);
        const auto found = feeds_.find(feed);
        if (found == feeds_.end()) return E_INVALIDARG;
        options = found->second.options;
        queue = found->second.queue;
        da = da_;
        for (std::uint32_t handle : handles) {
            const auto item = found->second.items.find(handle);
            if (item == found->second.items.end()) continue;
            removed.emplace_back(handle, item->second);
            found->second.items.erase(item);
        }
    }
    for (const auto& [handle, itemId] : removed) {
        // Withdrawn before the detach: a value waiting or arriving meanwhile is thrown away, so
        // the consumer is not handed it from the queue afterwards.
        queue->Withdraw(handle);
        if (da) da->Detach(options.rateMs, options.percentDeadband, itemId, queue.get(), handle);
    }
    // S_FALSE when some handle was not in the feed. A handle given twice counts as that too, since
    // its second look-up finds nothing.
    return removed.size() == handles.size() ? S_OK : S_FALSE;
}

HRESULT ServiceCore::CloseFeed(FeedId feed) {
    std::shared_ptr<FeedQueue> queue;
    {
        std::lock_guard attachGuard(attachLock_);
        Feed entry;
        std::shared_ptr<DaSession> da;
        {
            std::lock_guard guard(lock_);
            const auto found = feeds_.find(feed);
            if (found == feeds_.end()) return E_INVALIDARG;
            entry = std::move(found->second);
            // Gone from the map first: a second CloseFeed of the same id gets E_INVALIDARG, and a
            // re-attach no longer finds the feed.
            feeds_.erase(found);
            da = da_;
        }
        queue = entry.queue;
        for (const auto& [handle, itemId] : entry.items) {
            queue->Withdraw(handle);
            if (da) da->Detach(entry.options.rateMs, entry.options.percentDeadband, itemId, queue.get(), handle);
        }
    }
    // Without any lock: Close waits for the consumer's call under way, and that call may itself
    // be asking the core for something.
    queue->Close();
    // True when the consumer closes its feed from its own OnChanges. Close could not join the
    // thread it was running on, so the queue is kept until the destructor joins it; dropping it
    // here could destroy it under its running thread.
    if (queue->OnDeliveryThread()) {
        std::lock_guard guard(lock_);
        retiredFeeds_.push_back(std::move(queue));
    }
    return S_OK;
}

std::optional<FeedStatistics> ServiceCore::Statistics(FeedId feed) const {
    // The pointer is copied so that the queue's own lock is taken after lock_ has been released;
    // the queue outlives a CloseFeed in the meantime.
    std::shared_ptr<FeedQueue> queue;
    {
        std::lock_guard guard(lock_);
        const auto found = feeds_.find(feed);
        if (found == feeds_.end()) return std::nullopt;
        queue = found->second.queue;
    }
    return queue->Statistics();
}

// ---- reads, writes, browse

HRESULT ServiceCore::Read(std::span<const std::string> itemIds, DWORD maxAgeMs, std::vector<ItemValue>& values) {
    values.assign(itemIds.size(), ItemValue{});
    const auto da = Da();
    if (!da) {
        for (ItemValue& value : values) value.error = CO_E_SERVER_STOPPING;
        return CO_E_SERVER_STOPPING;
    }
    // The two extremes go straight through: 0 reads from the device, kMaxAgeCache from the
    // server's cache.
    if (maxAgeMs == 0 || maxAgeMs == kMaxAgeCache) return da->Read(itemIds, maxAgeMs == 0, values);
    // What the feeds keep fresh answers at once; the rest is read from the device in one call.
    std::vector<std::string> stale;
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < itemIds.size(); ++k) {
        const auto fresh = da->FreshValue(itemIds[k], maxAgeMs);
        // The top two bits of an OPC quality are its major status, zero meaning bad. A bad or
        // failed value is read again, however young it is.
        if (fresh && SUCCEEDED(fresh->error) && (fresh->quality & 0xC0) != 0) {
            values[k].error = fresh->error;
            values[k].quality = fresh->quality;
            values[k].timestamp = fresh->timestamp;
            values[k].value.CopyFrom(fresh->value);
            continue;
        }
        stale.push_back(itemIds[k]);
        // With the middle one of three items fresh, stale holds the first and third and positions
        // is 0, 2, which puts read[1] into values[2].
        positions.push_back(k);
    }
    if (stale.empty()) return S_OK;
    std::vector<ItemValue> read;
    const HRESULT hr = da->Read(stale, true, read);
    // The second bound covers a failed read that returned fewer values than asked. The values
    // answered from the feeds stay filled in, though hr speaks for the device read alone.
    for (std::size_t k = 0; k < positions.size() && k < read.size(); ++k) values[positions[k]] = std::move(read[k]);
    return hr;
}

// Logged whether it succeeds or not, a write refused for want of a session included. The line
// names the user, the item and the outcome, not the value written.
HRESULT ServiceCore::Write(const std::string& itemId, const VARIANT& value, const Caller& caller) {
    const auto da = Da();
    const HRESULT hr = da ? da->Write(itemId, value) : CO_E_SERVER_STOPPING;
    const std::string user = Field(caller.user, "anonymous");
    Log("write", user,
        "write: " + user + " on " + Field(itemId, "\"\"") + ": " + (SUCCEEDED(hr) ? std::string("Good") : "failed: " + Hex(hr)) +
            FromCaller(caller));
    return hr;
}

HRESULT ServiceCore::Browse(std::vector<TreeEntry>& entries) {
    entries.clear();
    const auto da = Da();
    return da ? da->Browse(entries) : CO_E_SERVER_STOPPING;
}

HRESULT ServiceCore::Describe(std::span<const std::string> itemIds, std::vector<ItemDescription>& descriptions) {
    const auto da = Da();
    if (!da) {
        // One entry per id even without a session, so that a caller can match the answers by
        // position.
        descriptions.assign(itemIds.size(), ItemDescription{});
        for (std::size_t k = 0; k < itemIds.size(); ++k) {
            descriptions[k].itemId = itemIds[k];
            descriptions[k].error = CO_E_SERVER_STOPPING;
        }
        return CO_E_SERVER_STOPPING;
    }
    return da->Describe(itemIds, descriptions);
}

// ---- alarms

HRESULT ServiceCore::OpenAlarmFeed(std::shared_ptr<IAlarmConsumer> consumer, AlarmFeedId& feed) {
    feed = 0;
    if (!consumer) return E_POINTER;
    std::shared_ptr<AlarmQueue> queue;
    try {
        queue = std::make_shared<AlarmQueue>(std::move(consumer));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY;
    }
    std::lock_guard attachGuard(attachLock_);
    std::shared_ptr<AeSession> ae;
    {
        std::lock_guard guard(lock_);
        feed = nextAlarmFeed_++;
        alarmFeeds_.emplace(feed, AlarmFeedEntry{queue});
        // The feed is registered before it is attached. Without a running event side it stays open
        // and silent, and a later run's ReattachAll connects it.
        ae = state_ == ServiceState::Running ? ae_ : nullptr;
    }
    if (!ae) return S_OK;
    const HRESULT hr = ae->Attach(feed, queue);
    if (SUCCEEDED(hr)) return S_OK;
    {
        // The session refused the feed: the registration is undone, so that a later run does not
        // attach a queue its caller was told it does not have.
        std::lock_guard guard(lock_);
        alarmFeeds_.erase(feed);
    }
    feed = 0;
    queue->Close();
    return hr;
}

HRESULT ServiceCore::CloseAlarmFeed(AlarmFeedId feed) {
    std::shared_ptr<AlarmQueue> queue;
    {
        std::lock_guard attachGuard(attachLock_);
        std::shared_ptr<AeSession> ae;
        {
            std::lock_guard guard(lock_);
            const auto found = alarmFeeds_.find(feed);
            if (found == alarmFeeds_.end()) return E_INVALIDARG;
            queue = std::move(found->second.queue);
            alarmFeeds_.erase(found);
            ae = ae_;
        }
        // Detached before the queue is closed, and closed after attachLock_ is released, because
        // Close can wait for a consumer that is itself calling the core.
        if (ae) ae->Detach(feed);
    }
    queue->Close();
    // As in CloseFeed: closed from its own consumer's call, the queue waits here for the
    // destructor's Join.
    if (queue->OnDeliveryThread()) {
        std::lock_guard guard(lock_);
        retiredAlarms_.push_back(std::move(queue));
    }
    return S_OK;
}

HRESULT ServiceCore::RefreshAlarms(AlarmFeedId feed) {
    {
        std::lock_guard guard(lock_);
        // An unknown feed is reported as such even when there is no session to ask.
        if (alarmFeeds_.count(feed) == 0) return E_INVALIDARG;
    }
    const auto ae = Ae();
    return ae ? ae->Refresh(feed) : CO_E_SERVER_STOPPING;
}

HRESULT ServiceCore::Acknowledge(const std::string& source, const std::string& condition, const std::string& comment,
                                 ULONGLONG activeTime, DWORD cookie, const Caller& caller) {
    const auto ae = Ae();
    const std::string by = caller.user.empty() ? std::string("anonymous") : caller.user;
    const HRESULT hr = ae ? ae->Acknowledge(source, condition, by, comment, activeTime, cookie) : CO_E_SERVER_STOPPING;
    // The session was given the name as it came; this bounded copy without control characters is
    // for the log line. There, a success other than S_OK reads as already acknowledged.
    const std::string user = Field(by, "anonymous");
    Log("acknowledge", user,
        "acknowledge: " + user + " on " + Field(source, "\"\"") + " " + Field(condition, "\"\"") + ": " +
            (SUCCEEDED(hr) ? std::string(hr == S_OK ? "done" : "already acknowledged") : "refused: " + Hex(hr)) +
            FromCaller(caller));
    return hr;
}

std::optional<AlarmFeedStatistics> ServiceCore::AlarmStatistics(AlarmFeedId feed) const {
    std::shared_ptr<AlarmQueue> queue;
    {
        std::lock_guard guard(lock_);
        const auto found = alarmFeeds_.find(feed);
        if (found == alarmFeeds_.end()) return std::nullopt;
        queue = found->second.queue;
    }
    return queue->Statistics();
}

// ---- for the front ends' bindings

bool ServiceCore::AlarmsAvailable() const {
    std::lock_guard guard(lock_);
    // Running alone is not enough: a run goes on without its event side if that failed to open.
    return state_ == ServiceState::Running && ae_ != nullptr;
}

HRESULT ServiceCore::CanonicalType(const std::string& itemId, VARTYPE& type) {
    // Set first, so that the caller has a defined type when there is no session to ask.
    type = VT_EMPTY;
    const auto da = Da();
    return da ? da->CanonicalType(itemId, type) : CO_E_SERVER_STOPPING;
}

}  // namespace service
