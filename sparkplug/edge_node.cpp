#include "sparkplug/edge_node.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "sparkplug/payload.h"

namespace sparkplug {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kNextServerAlias = 1;
constexpr std::uint64_t kRefusedWritesAlias = 2;
constexpr std::uint64_t kMalformedCommandsAlias = 3;
constexpr std::uint64_t kDroppedAlias = 4;
constexpr std::uint64_t kFirstItemAlias = 16;
constexpr int kLoopMs = 10;  // the longest network wait; queued work ends it at once (Wake)
constexpr std::size_t kMetricsPerMessage = 500;
constexpr std::size_t kMetricsKept = 2000;  // of a live payload, kept for the next batch
// Changes queued between the source's thread and the node's; beyond it the oldest go, counted.
constexpr std::size_t kInboxMaxChanges = 200000;
constexpr const char* kBdSeqFile = "sparkplug-bdseq";
constexpr const char* kStoreFile = "sparkplug-store.sqlite";
constexpr const char* kStopping = "stopping";

wire::Payload::Metric* AddNodeMetric(wire::Payload& payload, const char* name, std::uint64_t alias,
                                     std::uint32_t type, std::uint64_t now) {
    auto* metric = payload.add_metrics();
    metric->set_name(name);
    if (alias) metric->set_alias(alias);
    metric->set_datatype(type);
    metric->set_timestamp(now);
    return metric;
}

}  // namespace

EdgeNode::EdgeNode(EdgeSettings settings, IEdgeSource& source, Log log, Clock clock)
    : EdgeNode(std::move(settings), source,
               log ? EventLog([log = std::move(log)](const LogEvent& event) { log(event.Line()); }) : EventLog(),
               std::move(clock)) {}

EdgeNode::EdgeNode(EdgeSettings settings, IEdgeSource& source, EventLog log, Clock clock)
    : settings_(std::move(settings)), source_(source), log_(std::move(log)), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
        };
    hostTimestamps_.assign(settings_.servers.size(), 0);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // without it the node waits out kLoopMs
}

EdgeNode::~EdgeNode() {
    Stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void EdgeNode::Wake() {
    inboxSignal_.notify_all();
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
        // EAGAIN: the counter is already set, the node is woken anyway.
    }
}

std::uint64_t EdgeNode::Now() const { return clock_(); }

void EdgeNode::Note(const char* kind, const std::string& subject, const std::string& line) const {
    const LogEvent event{kind, subject, line};
    if (log_) log_(event);
    else std::cerr << event.Line() << '\n';
}

std::string EdgeNode::ServerText() const {
    return settings_.servers.empty() ? std::string() : settings_.servers[serverIndex_].Text();
}

void EdgeNode::SetError(const char* kind, const std::string& subject, const std::string& error) {
    Note(kind, subject, error);
    std::lock_guard guard(statusLock_);
    status_.lastError = error;
}

bool EdgeNode::Start(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(settings_.stateDir, ec);
    if (ec) {
        error = "cannot make the state directory " + settings_.stateDir + ": " + ec.message();
        return false;
    }
    // bdSeq of the last accepted CONNECT, so that a restart counts on from it.
    {
        std::ifstream file(std::filesystem::path(settings_.stateDir) / kBdSeqFile);
        int value = -1;
        if (file >> value && value >= 0 && value <= 255) lastBdSeq_ = value;
    }
    if (!store_.Open((std::filesystem::path(settings_.stateDir) / kStoreFile).string(), settings_.storeMaxChanges,
                     error))
        return false;
    catalog_.Build(source_.Devices(), kFirstItemAlias);
    catalog_.Node();
    for (auto& device : catalog_.Devices()) {
        const auto states = source_.Current(device.name);
        for (std::size_t i = 0; i < device.items.size() && i < states.size(); ++i) device.items[i].state = states[i];
        device.linkGood = device.name.empty() || source_.LinkGood(device.name);
    }
    {
        std::lock_guard guard(inboxLock_);
        stopping_ = false;
    }
    UpdateStatus();
    // A store left filled by the last run drains in this one; drops before it were told then.
    storeFilling_ = store_.Count() > 0;
    drainedSince_ = 0;
    droppedNoted_ = TotalDropped();
    {
        std::lock_guard guard(writeLock_);
        writerStopping_ = false;
    }
    writer_ = std::thread([this] { RunWriter(); });
    source_.Subscribe(this);
    subscribed_ = true;
    // Read before the node's thread starts: from then on the store and the catalog are its own.
    const std::string started = "edge node " + settings_.groupId + "/" + settings_.edgeNodeId + " started with " +
                                std::to_string(catalog_.Devices().size() - 1) + " devices, " +
                                std::to_string(store_.Count()) + " stored changes";
    thread_ = std::thread([this] { Run(); });
    Note(kLogInfo, {}, started);
    return true;
}

void EdgeNode::Stop() {
    if (subscribed_) {
        source_.Unsubscribe();
        subscribed_ = false;
    }
    // The write under way is carried out, the waiting ones refused; their outcomes land in
    // the inbox that the node reads once more on its way out.
    {
        std::lock_guard guard(writeLock_);
        writerStopping_ = true;
    }
    writeSignal_.notify_all();
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard guard(inboxLock_);
        stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
}

EdgeStatus EdgeNode::Status() const {
    std::lock_guard guard(statusLock_);
    return status_;
}

void EdgeNode::UpdateStatus() {
    std::lock_guard guard(statusLock_);
    status_.server = settings_.servers.empty() ? std::string() : settings_.servers[serverIndex_].Text();
    status_.connected = session_ == Session::Connected;
    status_.born = born_;
    status_.hostOnline = settings_.primaryHostId.empty() ? session_ == Session::Connected : hostOnline_;
    status_.stored = store_.Count();
    status_.dropped = TotalDropped();
    status_.refusedWrites = refusedWrites_;
    status_.malformedCommands = malformedCommands_;
    status_.bdSeq = session_ == Session::Idle && lastBdSeq_ < 0 ? -1 : bdSeq_;
}

std::uint64_t EdgeNode::TotalDropped() const {
    std::lock_guard guard(inboxLock_);
    return store_.Dropped() + inboxDropped_;
}

void EdgeNode::OnChanges(std::vector<ItemChange> changes) {
    {
        std::lock_guard guard(inboxLock_);
        // The queue is bounded like the store: a node thread that cannot keep up (a disk that
        // stalls) costs the oldest queued changes, counted, never the source's time or memory.
        // Only changes go: a link event or a write's outcome is never dropped.
        for (auto it = inbox_.begin(); inboxChanges_ + changes.size() > kInboxMaxChanges && it != inbox_.end();) {
            if (auto* batch = std::get_if<std::vector<ItemChange>>(&*it)) {
                inboxChanges_ -= batch->size();
                inboxDropped_ += batch->size();
                it = inbox_.erase(it);
            } else {
                ++it;
            }
        }
        inboxChanges_ += changes.size();
        inbox_.emplace_back(std::move(changes));
    }
    Wake();
}

void EdgeNode::OnLinkState(const std::string& device, bool good) {
    {
        std::lock_guard guard(inboxLock_);
        inbox_.emplace_back(LinkEvent{device, good});
    }
    Wake();
}

void EdgeNode::Run() {
    for (;;) {
        {
            std::unique_lock guard(inboxLock_);
            if (stopping_) break;
            if (!(client_ && client_->Active()) && inbox_.empty())
                inboxSignal_.wait_for(guard, std::chrono::milliseconds(kLoopMs));
        }
        Work();
    }
    // An intended end: NDEATH first, then DISCONNECT; whatever is still queued is stored.
    TakeEvents();
    EndSession(true, false, kStopping);
    UpdateStatus();
    store_.Close();
}

void EdgeNode::Work() {
    const auto now = Steady::now();
    if (session_ == Session::Idle && now >= nextAttempt_) BeginConnect();
    if (session_ == Session::Connecting && now - connectStarted_ > std::chrono::milliseconds(settings_.connectTimeoutMs)) {
        SetError(kLogServer, ServerText(), "no answer from " + ServerText() + " in time");
        EndSession(false, true, "connect timeout");
    }
    if (client_) client_->Loop(kLoopMs, wakeFd_);
    if (pendingEnd_.wanted) {
        const PendingEnd end = pendingEnd_;
        pendingEnd_ = PendingEnd{};
        EndSession(end.intended, true, end.reason);
    }
    if (rebirthWanted_ && born_) {
        rebirthWanted_ = false;
        PublishBirths();
    }
    TakeEvents();
    if (born_) Drain();
    UpdateStatus();
    NoteStore();
}

void EdgeNode::NoteStore() {
    if (storeFilling_ && born_ && store_.Count() == 0) {
        storeFilling_ = false;
        Note(kLogStore, "store", "store drained: " + std::to_string(drainedSince_) + " historical changes sent");
    }
    std::uint64_t dropped = 0;
    {
        std::lock_guard guard(statusLock_);
        dropped = status_.dropped;
    }
    if (dropped > droppedNoted_) {
        Note(kLogStoreFull, "store",
             "store full: " + std::to_string(dropped - droppedNoted_) + " of the oldest changes dropped (" +
                 std::to_string(dropped) + " in all)");
        droppedNoted_ = dropped;
    }
}

void EdgeNode::TakeEvents() {
    std::deque<Event> events;
    {
        std::lock_guard guard(inboxLock_);
        events.swap(inbox_);
        inboxChanges_ = 0;
    }
    // Changes to be stored are gathered over all the batches taken, so that a burst while no
    // server is there costs one transaction, not one per batch.
    std::vector<ItemChange> toStore;
    for (auto& event : events) {
        if (auto* changes = std::get_if<std::vector<ItemChange>>(&event)) {
            ApplyChanges(*changes, toStore);
            continue;
        }
        if (!toStore.empty()) StoreChanges(toStore), toStore.clear();
        if (auto* link = std::get_if<LinkEvent>(&event)) ApplyLink(*link);
        else ApplyWriteOutcome(std::get<WriteOutcome>(event));
    }
    if (!toStore.empty()) StoreChanges(toStore);
}

CatalogItem* EdgeNode::FindChanged(const ItemChange& change, CatalogDevice*& device) {
    // The next item after the last one found, then the indexes: a source's batches follow
    // its own item order, so the hashing is mostly skipped.
    auto& devices = catalog_.Devices();
    if (lastDevice_ >= devices.size() || devices[lastDevice_].name != change.device) {
        device = catalog_.FindByName(change.device);
        if (!device) return nullptr;
        lastDevice_ = static_cast<std::size_t>(device - devices.data());
        nextItem_ = 0;
    }
    device = &devices[lastDevice_];
    auto& items = device->items;
    std::size_t index = nextItem_;
    if (index >= items.size() || items[index].itemId != change.itemId) {
        const auto it = device->byItemId.find(change.itemId);
        if (it == device->byItemId.end()) return nullptr;
        index = it->second;
    }
    nextItem_ = index + 1;
    return &items[index];
}

void EdgeNode::ApplyChanges(std::vector<ItemChange>& changes, std::vector<ItemChange>& toStore) {
    // Live data: one DDATA (or NDATA) per device per batch, in the batch's order.
    std::size_t used = 0;
    for (auto& change : changes) {
        CatalogDevice* device = nullptr;
        CatalogItem* item = FindChanged(change, device);
        if (!item) continue;
        if (!born_) {
            item->state = change.state;
            toStore.push_back(std::move(change));
            continue;
        }
        // Assigned, not moved: the catalog's value keeps its storage for the next change.
        item->state = change.state;
        // A dead device's values reach the host with its next DBIRTH.
        if (!device->name.empty() && !device->born) continue;
        wire::Payload* payload = nullptr;
        for (std::size_t k = 0; k < used && !payload; ++k)
            if (live_[k].first == device) payload = &live_[k].second;
        if (!payload) {
            if (used == live_.size()) live_.emplace_back();
            live_[used].first = device;
            payload = &live_[used++].second;
            payload->Clear();
        }
        auto* metric = payload->add_metrics();
        metric->set_alias(item->alias);
        SetMetricState(*metric, item->dataType, item->state);
        metric->clear_datatype();
    }
    for (std::size_t k = 0; k < used; ++k) {
        auto& [device, payload] = live_[k];
        payload.set_timestamp(Now());
        payload.set_seq(NextSeq());
        payload.SerializeToString(&liveBytes_);
        Publish(device->name.empty() ? Topic("NDATA") : Topic("DDATA", device->deviceId), liveBytes_, 0);
        // One huge batch must not keep its metrics' memory for the rest of the run.
        if (payload.metrics_size() > static_cast<int>(kMetricsKept)) payload = wire::Payload{};
    }
    if (liveBytes_.capacity() > kMetricsKept * 64) std::string().swap(liveBytes_);
}

void EdgeNode::ApplyLink(const LinkEvent& link) {
    CatalogDevice* device = catalog_.FindByName(link.device);
    if (!device || device->name.empty() || device->linkGood == link.good) return;
    device->linkGood = link.good;
    Note(kLogLink, device->deviceId, "device " + device->deviceId + (link.good ? ": link good" : ": link bad"));
    if (!born_) return;
    if (!link.good && device->born) PublishDeviceDeath(*device);
    if (link.good && !device->born) {
        // The values of the time it was away: the source's current state, which a DBIRTH
        // must carry whole.
        const auto states = source_.Current(device->name);
        for (std::size_t i = 0; i < device->items.size() && i < states.size(); ++i) device->items[i].state = states[i];
        PublishDeviceBirth(*device);
    }
}

std::string EdgeNode::Topic(const char* type, const std::string& deviceId) const {
    std::string topic = "spBv1.0/" + settings_.groupId + "/" + type + "/" + settings_.edgeNodeId;
    if (!deviceId.empty()) topic += "/" + deviceId;
    return topic;
}

std::uint64_t EdgeNode::NextSeq() {
    const std::uint64_t seq = seq_;
    seq_ = (seq_ + 1) % 256;
    return seq;
}

std::string EdgeNode::DeathPayload() const {
    wire::Payload payload;
    payload.set_timestamp(Now());
    auto* metric = AddNodeMetric(payload, "bdSeq", 0, wire::Int64, Now());
    metric->set_long_value(static_cast<std::uint64_t>(bdSeq_));
    return payload.SerializeAsString();
}

bool EdgeNode::Publish(const std::string& topic, const std::string& payload, int qos, int* messageId) {
    std::string error;
    writtenDuringPublish_.clear();
    insidePublish_ = true;
    const bool published = client_ && client_->Publish(topic, payload, qos, messageId, error);
    insidePublish_ = false;
    if (published) return true;
    SetError(kLogServer, ServerText(), error.empty() ? "not connected" : error);
    // A birth or data message that did not go out leaves the host with a wrong picture: the
    // session ends and the next one starts from the births.
    if (session_ == Session::Connected) WantEnd(false, "publish failed");
    return false;
}

void EdgeNode::WantEnd(bool intended, const std::string& reason) {
    // The first reason stands: a failed NDEATH after a lost connection changes nothing.
    if (pendingEnd_.wanted) return;
    pendingEnd_ = PendingEnd{true, intended, reason};
}

void EdgeNode::BeginConnect() {
    const ServerAddress& server = settings_.servers[serverIndex_];
    bdSeq_ = (lastBdSeq_ + 1) % 256;
    born_ = false;
    hostOnline_ = false;
    deathMessageId_ = -1;
    deathDelivered_ = false;
    pendingEnd_ = PendingEnd{};
    for (auto& device : catalog_.Devices()) device.born = false;
    if (!client_) {
        client_ = std::make_unique<MqttClient>(MqttCallbacks{
            [this](int rc) { OnConnected(rc); }, [this] { OnLost(); },
            [this](const std::string& topic, const std::string& payload) { OnMessage(topic, payload); },
            [this](int mid) { OnPublished(mid); }});
    }
    std::string error;
    connectStarted_ = Steady::now();
    if (!client_->Start(server, settings_, settings_.groupId + "." + settings_.edgeNodeId, Topic("NDEATH"), DeathPayload(),
                        error)) {
        SetError(kLogServer, server.Text(), error);
        EndSession(false, true, "connect failed");
        return;
    }
    session_ = Session::Connecting;
    Note(kLogServer, server.Text(), "connecting to " + server.Text() + " with bdSeq " + std::to_string(bdSeq_));
}

void EdgeNode::OnConnected(int returnCode) {
    const ServerAddress& server = settings_.servers[serverIndex_];
    if (returnCode != 0) {
        SetError(kLogServer, server.Text(),
                 server.Text() + " refused the connection (return code " + std::to_string(returnCode) + ")");
        WantEnd(false, "refused");
        return;
    }
    // The server took this CONNECT and its will: the next session counts on from here.
    lastBdSeq_ = bdSeq_;
    {
        const auto path = std::filesystem::path(settings_.stateDir) / kBdSeqFile;
        const auto temporary = path.string() + ".new";
        std::ofstream(temporary) << bdSeq_ << '\n';
        std::error_code ec;
        std::filesystem::rename(temporary, path, ec);
        if (ec) SetError(kLogStore, "store", "cannot keep bdSeq in " + path.string() + ": " + ec.message());
    }
    session_ = Session::Connected;
    Note(kLogServer, server.Text(), "connected to " + server.Text());
    std::string error;
    bool ok = client_->Subscribe(Topic("NCMD"), 1, error) &&
              client_->Subscribe("spBv1.0/" + settings_.groupId + "/DCMD/" + settings_.edgeNodeId + "/+", 1, error);
    if (ok && !settings_.primaryHostId.empty())
        ok = client_->Subscribe("spBv1.0/STATE/" + settings_.primaryHostId, 1, error);
    if (!ok) {
        SetError(kLogServer, server.Text(), error);
        WantEnd(false, "subscribe failed");
        return;
    }
    // With a primary host, the births wait for its STATE (retained, so it comes at once when
    // the host is there).
    if (settings_.primaryHostId.empty()) PublishBirths();
}

void EdgeNode::OnLost() {
    // A session already ending (refused, host offline) loses its connection as a matter of course.
    if (session_ == Session::Idle || pendingEnd_.wanted) return;
    SetError(kLogServer, ServerText(), "lost the connection to " + ServerText());
    WantEnd(false, "connection lost");
}

void EdgeNode::OnPublished(int messageId) {
    if (insidePublish_) {
        writtenDuringPublish_.push_back(messageId);
        return;
    }
    if (messageId == deathMessageId_) deathDelivered_ = true;
    while (!drainInFlight_.empty()) {
        const auto [mid, lastId] = drainInFlight_.front();
        if (mid != messageId) {
            // Written in order: an older one that was not reported has gone out too.
            bool later = false;
            for (const auto& entry : drainInFlight_) later = later || entry.first == messageId;
            if (!later) return;
        }
        drainInFlight_.pop_front();
        std::string error;
        if (!store_.RemoveUpTo(lastId, error)) SetError(kLogStore, "store", error);
        if (mid == messageId) return;
    }
}

void EdgeNode::EndSession(bool intended, bool nextServer, const std::string& why) {
    if (client_ && client_->Active()) {
        if (intended && born_ && session_ == Session::Connected) {
            // NDEATH before an intended disconnect, acknowledged before the DISCONNECT that
            // makes the broker forget the will.
            deathDelivered_ = false;
            if (Publish(Topic("NDEATH"), DeathPayload(), 1, &deathMessageId_)) {
                const auto until = Steady::now() + std::chrono::seconds(2);
                while (!deathDelivered_ && Steady::now() < until && client_->Active()) client_->Loop(kLoopMs);
            }
        }
        if (session_ == Session::Connected) client_->Disconnect();
        client_->Close();
    }
    // The end of a stop is the node's own doing, said whatever the server's lines before it.
    if (session_ != Session::Idle)
        Note(why == kStopping ? kLogInfo : kLogServer, ServerText(), "session with " + ServerText() + " ended: " + why);
    session_ = Session::Idle;
    born_ = false;
    hostOnline_ = false;
    for (auto& device : catalog_.Devices()) device.born = false;
    // What was handed to MQTT but not reported written goes out again next session.
    drainInFlight_.clear();
    drainCursor_ = 0;
    if (nextServer && settings_.servers.size() > 1) serverIndex_ = (serverIndex_ + 1) % settings_.servers.size();
    // A walk to another server on the host's or a command's word starts at once; a failure waits.
    nextAttempt_ = Steady::now() + (intended ? std::chrono::milliseconds(0)
                                             : std::chrono::milliseconds(settings_.reconnectDelayMs));
}

void EdgeNode::PublishBirths() {
    const std::uint64_t now = Now();
    wire::Payload birth;
    birth.set_timestamp(now);
    seq_ = 0;
    birth.set_seq(NextSeq());
    AddNodeMetric(birth, "bdSeq", 0, wire::Int64, now)->set_long_value(static_cast<std::uint64_t>(bdSeq_));
    // Rebirth carries no alias: a host asks for a rebirth by name, before it knows any alias.
    AddNodeMetric(birth, kRebirthMetric, 0, wire::Boolean, now)->set_boolean_value(false);
    AddNodeMetric(birth, kNextServerMetric, kNextServerAlias, wire::Boolean, now)->set_boolean_value(false);
    AddNodeMetric(birth, kRefusedWritesMetric, kRefusedWritesAlias, wire::UInt64, now)->set_long_value(refusedWrites_);
    AddNodeMetric(birth, kMalformedCommandsMetric, kMalformedCommandsAlias, wire::UInt64, now)
        ->set_long_value(malformedCommands_);
    publishedDropped_ = TotalDropped();
    AddNodeMetric(birth, kDroppedMetric, kDroppedAlias, wire::UInt64, now)->set_long_value(publishedDropped_);
    for (auto& item : catalog_.Node().items) {
        auto* metric = birth.add_metrics();
        metric->set_name(item.metricName);
        metric->set_alias(item.alias);
        SetMetricState(*metric, item.dataType, item.state);
    }
    if (!Publish(Topic("NBIRTH"), birth.SerializeAsString(), 0)) return;
    born_ = true;
    catalog_.Node().born = true;
    Note(kLogServer, ServerText(), "NBIRTH with bdSeq " + std::to_string(bdSeq_));
    for (auto& device : catalog_.Devices())
        if (!device.name.empty() && device.linkGood) PublishDeviceBirth(device);
    drainCursor_ = 0;
    drainInFlight_.clear();
    drainTick_ = Steady::now();
    drainBudget_ = 0;
}

void EdgeNode::PublishDeviceBirth(CatalogDevice& device) {
    wire::Payload birth;
    birth.set_timestamp(Now());
    birth.set_seq(NextSeq());
    for (auto& item : device.items) {
        auto* metric = birth.add_metrics();
        metric->set_name(item.metricName);
        metric->set_alias(item.alias);
        SetMetricState(*metric, item.dataType, item.state);
    }
    if (Publish(Topic("DBIRTH", device.deviceId), birth.SerializeAsString(), 0)) device.born = true;
}

void EdgeNode::PublishDeviceDeath(CatalogDevice& device) {
    wire::Payload death;
    death.set_timestamp(Now());
    death.set_seq(NextSeq());
    Publish(Topic("DDEATH", device.deviceId), death.SerializeAsString(), 0);
    device.born = false;
}

void EdgeNode::PublishNodeCounters() {
    if (!born_) return;
    const std::uint64_t now = Now();
    wire::Payload data;
    data.set_timestamp(now);
    data.set_seq(NextSeq());
    auto add = [&](std::uint64_t alias, std::uint64_t value) {
        auto* metric = data.add_metrics();
        metric->set_alias(alias);
        metric->set_timestamp(now);
        metric->set_long_value(value);
    };
    add(kRefusedWritesAlias, refusedWrites_);
    add(kMalformedCommandsAlias, malformedCommands_);
    publishedDropped_ = TotalDropped();
    add(kDroppedAlias, publishedDropped_);
    Publish(Topic("NDATA"), data.SerializeAsString(), 0);
}

void EdgeNode::StoreChanges(const std::vector<ItemChange>& changes) {
    std::vector<StoredChange> rows;
    rows.reserve(changes.size());
    for (const auto& change : changes) {
        CatalogDevice* device = catalog_.FindByName(change.device);
        CatalogItem* item = device ? device->FindItem(change.itemId) : nullptr;
        if (!item) continue;
        wire::Payload::Metric metric;
        metric.set_name(item->metricName);
        SetMetricState(metric, item->dataType, change.state);
        rows.push_back(StoredChange{0, change.device, metric.SerializeAsString()});
    }
    std::string error;
    if (!store_.Append(rows, error)) SetError(kLogStore, "store", error);
    if (!storeFilling_ && store_.Count() > 0) {
        storeFilling_ = true;
        drainedSince_ = 0;
        const std::string why = session_ != Session::Connected ? "no MQTT server"
                                : settings_.primaryHostId.empty() ? "no birth yet"
                                                                  : "waiting for the primary host " + settings_.primaryHostId;
        Note(kLogStore, "store", "storing changes (" + why + ")");
    }
}

void EdgeNode::Drain() {
    const auto now = Steady::now();
    drainBudget_ += settings_.drainPerSecond * std::chrono::duration<double>(now - drainTick_).count();
    drainTick_ = now;
    // At most a second's worth at once, so a long pause cannot turn into a burst.
    if (drainBudget_ > settings_.drainPerSecond) drainBudget_ = settings_.drainPerSecond;
    if (store_.Count() == 0 || drainBudget_ < 1) return;
    std::vector<StoredChange> rows;
    std::string error;
    const auto limit = static_cast<std::size_t>(std::min<double>(drainBudget_, 10000));
    if (!store_.ReadAfter(drainCursor_, limit, rows, error)) {
        SetError(kLogStore, "store", error);
        return;
    }
    std::size_t skipped = 0;
    std::size_t at = 0;
    while (at < rows.size() && born_) {
        // Consecutive changes of one device make one message, so time order holds across devices.
        const std::string& deviceName = rows[at].device;
        CatalogDevice* device = catalog_.FindByName(deviceName);
        wire::Payload payload;
        std::uint64_t lastId = 0;
        for (; at < rows.size() && rows[at].device == deviceName &&
               payload.metrics_size() < static_cast<int>(kMetricsPerMessage);
             ++at) {
            lastId = rows[at].id;
            wire::Payload::Metric metric;
            CatalogItem* item = nullptr;
            if (device && metric.ParseFromString(rows[at].metric)) {
                const auto found = device->byMetricName.find(metric.name());
                if (found != device->byMetricName.end()) item = &device->items[found->second];
            }
            // Gone from the configuration, or its device is dead (the host holds it offline).
            if (!item || (!device->name.empty() && !device->born)) {
                ++skipped;
                continue;
            }
            metric.clear_name();
            metric.clear_datatype();
            metric.set_alias(item->alias);
            metric.set_is_historical(true);
            *payload.add_metrics() = std::move(metric);
        }
        drainBudget_ -= static_cast<double>(payload.metrics_size());
        drainedSince_ += static_cast<std::uint64_t>(payload.metrics_size());
        if (payload.metrics_size() == 0) {
            // Nothing to send: forgotten with the message before it, or at once.
            if (!drainInFlight_.empty()) drainInFlight_.back().second = lastId;
            else if (!store_.RemoveUpTo(lastId, error)) SetError(kLogStore, "store", error);
            drainCursor_ = lastId;
            continue;
        }
        payload.set_timestamp(Now());
        payload.set_seq(NextSeq());
        int messageId = 0;
        if (!Publish(device->name.empty() ? Topic("NDATA") : Topic("DDATA", device->deviceId), payload.SerializeAsString(),
                     0, &messageId))
            return;
        drainCursor_ = lastId;
        drainInFlight_.emplace_back(messageId, lastId);
        for (int written : writtenDuringPublish_) OnPublished(written);
    }
    if (skipped) {
        Note(kLogStore, "store", std::to_string(skipped) + " stored changes of dead or unknown devices not sent, counted as dropped");
        if (!store_.CountDropped(skipped, error)) SetError(kLogStore, "store", error);
        droppedNoted_ += skipped;  // told by the line above, not as the store's bound
        PublishNodeCounters();
    }
}

}  // namespace sparkplug
