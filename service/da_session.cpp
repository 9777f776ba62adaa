/*
 * Feeds queues with live values from an OPC DA server and answers single reads, writes, browses
 * and status queries beside them. Attach puts items into an active group chosen by rate and
 * deadband; the server then calls the group's sink, and Deliver hands each value to the queues
 * that watch it. Read, Write, Describe and CanonicalType share one inactive group instead, whose
 * items are added on first use and remembered with their server handles. Open has to succeed
 * before the rest is of use, and Close ends the session for good, since closed_ is not set back.
 * Where locks nest, groupsLock_ comes before a group's fanLock, and serverLock_ is held just long
 * enough to set, copy or release the two pointers.
 */
#include "service/da_session.h"

#include <algorithm>

#include "comclient/advise.h"
#include "comclient/data_sink.h"
#include "comclient/task_memory.h"
#include "platform/automation/bstr.h"
#include "platform/com/comobject.h"
#include "platform/com/enumerator.h"
#include "platform/win32/text.h"

namespace service {

using comclient::TaskMemory;

namespace {

// A tree deeper than this is a loop in the server's answers, not a plant.
constexpr int kMaxBrowseDepth = 64;
// The rate of the inactive group that holds the items read, written and described. An item in a
// group keeps its tag in a scanning channel at the group's rate, active or not: at the server's
// default rate every item ever read would be polled from then on. A day keeps an item nobody
// watches off the wire (reads from the device go there anyway) and gives the tag a slow channel
// to move back to when its last feed leaves.
constexpr DWORD kReadWriteGroupRateMs = 24 * 60 * 60 * 1000;

}  // namespace

// One group on the server with the client's record of it. An active group has a sink and an advise
// connection; the inactive one leaves both unused, and its items are recorded in ioItems_ rather
// than in members.
struct DaSession::SharedGroup {
    // One feed's interest in an item. The queue is held by shared ownership, so it lives at least
    // as long as it is listed here; the handle is what the queue gets back with each value, to
    // tell its items apart.
    struct Watcher {
        std::shared_ptr<FeedQueue> queue;
        std::uint32_t handle = 0;
    };
    // One DA item, whatever the number of watchers. Outside fanLock a member has at least one
    // watcher: Attach creates it with one, and Detach erases it together with the last.
    struct Member {
        std::string itemId;
        OPCHANDLE serverHandle = 0;
        bool added = false;  // AddItems has answered for it
        std::vector<Watcher> watchers;
        // The latest delivered value, null until the first delivery. It is handed at once to a
        // feed that joins later, because the server may not report the item again until it
        // changes.
        std::shared_ptr<const ItemValue> last;
    };

    DWORD rateMs = 0;
    float percentDeadband = 0.0f;
    OPCHANDLE serverHandle = 0;
    ComPtr<IUnknown> object;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IOPCSyncIO> io;
    ComPtr<comclient::DataSink> sink;
    comclient::AdviseHolder advise;

    // The members and their watchers: taken by the data callback for the fan-out and by the
    // group's management for a few instructions; never while calling the server or a consumer.
    std::mutex fanLock;
    std::unordered_map<OPCHANDLE, Member> members;  // by the client handle the group reports
    // The reverse of members. Both maps are changed together under fanLock, so that each
    // identifier here leads to a member and the other way round.
    std::unordered_map<std::string, OPCHANDLE> byItem;
    // Counts up and does not take back the handles of removed items, so a late delivery for a
    // removed item finds no member instead of landing on a newer one.
    OPCHANDLE nextClientHandle = 1;

    // On the server's delivery thread. Each value is copied once, whatever the number of feeds
    // that watch it; the queues share it. The copies are made before the fan-out lock is taken,
    // so that the group's management waits for the fan-out alone.
    void Deliver(const comclient::DataChangeView& changes) {
        // Built for all the changes, in their order, so that index k means the same change here
        // and in the view's arrays. A value whose item has gone meanwhile is simply dropped with
        // this vector.
        std::vector<std::shared_ptr<const ItemValue>> values;
        values.reserve(changes.count);
        for (DWORD k = 0; k < changes.count; ++k) {
            auto value = std::make_shared<ItemValue>();
            value->error = changes.errors[k];
            value->quality = changes.qualities[k];
            value->timestamp = FileTimeToUInt64(changes.timeStamps[k]);
            value->value.CopyFrom(changes.values[k]);
            values.push_back(std::move(value));
        }
        // One push per queue and delivery: a queue's lock is taken once, not once per item. Nearly
        // always one queue: the batch of the last one found is kept at hand.
        std::vector<std::pair<FeedQueue*, std::vector<FeedChange>>> perQueue;
        // An index into perQueue rather than a pointer, because emplace_back may move the entries.
        // It starts at 0 with perQueue empty, so the first watcher fails the test 0 < 0 and goes
        // through the search, which creates entry 0.
        std::size_t lastQueue = 0;
        std::lock_guard guard(fanLock);
        for (DWORD k = 0; k < changes.count; ++k) {
            const auto found = members.find(changes.clientItems[k]);
            // The item was detached after the server had queued this change; there is nobody left
            // to tell.
            if (found == members.end()) continue;
            const std::vector<Watcher>& watchers = found->second.watchers;
            for (const Watcher& watcher : watchers) {
                // With queues A and B watching the same item, A gets entry 0; B does not match
                // entry 0, is not found, and gets entry 1. If the next item is watched by A alone,
                // the search runs again and returns to entry 0.
                if (lastQueue >= perQueue.size() || perQueue[lastQueue].first != watcher.queue.get()) {
                    lastQueue = static_cast<std::size_t>(
                        std::find_if(perQueue.begin(), perQueue.end(),
                                     [&](const auto& entry) { return entry.first == watcher.queue.get(); }) -
                        perQueue.begin());
                    // The search came back with the end position, which is exactly the index the
                    // new entry gets.
                    if (lastQueue == perQueue.size()) {
                        perQueue.emplace_back(watcher.queue.get(), std::vector<FeedChange>());
                        perQueue.back().second.reserve(changes.count);
                    }
                }
                // The batch holds the changes in the order of the delivery. A queue that watches
                // one item under two handles gets two entries that share one value.
                perQueue[lastQueue].second.push_back(FeedChange{watcher.handle, values[k]});
            }
            // Its last use here: moved, not copied.
            found->second.last = std::move(values[k]);
        }
        // Still under the fan-out lock, so that no queue is closed and dropped meanwhile (the
        // watchers hold the queues; the queue's own lock is short).
        for (auto& [queue, batch] : perQueue) queue->Push(batch);
    }
};

DaSession::~DaSession() { Close(); }

HRESULT DaSession::Open(comclient::InProcessServer& host) {
    ComPtr<IOPCServer> server;
    HRESULT hr = host.CreateDaServer(server);
    if (FAILED(hr)) return hr;
    ComPtr<IServerManager> administrator;
    host.CreateAdministrator(administrator);  // for the configuration problem and the counters only
    {
        // Stored before the group is opened, because OpenGroup fetches the server through
        // Server(). The lock is released first for the same reason: Server() takes it again, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard guard(serverLock_);
        server_ = std::move(server);
        administrator_ = std::move(administrator);
    }
    std::shared_ptr<SharedGroup> io;
    hr = OpenGroup(kReadWriteGroupRateMs, 0.0f, false, io);
    if (FAILED(hr)) {
        // Releases the server and the administrator stored above. Close also sets closed_, so a
        // session that failed to open cannot be opened again with effect; a new one is needed.
        Close();
        return hr;
    }
    std::lock_guard guard(ioLock_);
    ioGroup_ = std::move(io);
    return S_OK;
}

void DaSession::Close() {
    // Set before groupsLock_ is taken. An Attach that holds the lock at this moment finishes, and
    // its group is in the map for the swap below; one that gets the lock later sees the flag and
    // adds nothing.
    closed_ = true;
    // A copy of its own keeps the server object alive for the RemoveGroup calls. It is null when
    // Open never got that far or when Close has run before; the destructor's call after an
    // explicit Close then finds nothing left to release.
    const ComPtr<IOPCServer> server = Server();
    std::map<std::pair<DWORD, float>, std::shared_ptr<SharedGroup>> groups;
    {
        std::lock_guard guard(groupsLock_);
        groups.swap(groups_);
        // Still under groupsLock_, so a concurrent Attach or Detach does not return in the middle
        // of the removal. A delivery under way needs only fanLock and can therefore finish.
        for (auto& [key, group] : groups) CloseGroup(server.Get(), *group);
    }
    std::shared_ptr<SharedGroup> io;
    {
        std::lock_guard guard(ioLock_);
        // Taken out under the lock but closed after it. A Read or Write already past its own
        // locked part goes on with its copy of the interface; a later one finds no group and
        // returns E_UNEXPECTED.
        io = std::move(ioGroup_);
        ioItems_.clear();
    }
    if (io) CloseGroup(server.Get(), *io);
    // The session's references go last, after the groups that were made through the server.
    std::lock_guard guard(serverLock_);
    administrator_.Reset();
    server_.Reset();
}

ComPtr<IOPCServer> DaSession::Server() {
    std::lock_guard guard(serverLock_);
    return server_;
}

// Creates the group on the server and, for an active one, connects the sink. `out` is set only on
// success; on a failure after AddGroup the group is removed from the server again.
HRESULT DaSession::OpenGroup(DWORD rateMs, float percentDeadband, bool active, std::shared_ptr<SharedGroup>& out) {
    const ComPtr<IOPCServer> server = Server();
    if (!server) return E_UNEXPECTED;
    auto group = std::make_shared<SharedGroup>();
    group->rateMs = rateMs;
    group->percentDeadband = percentDeadband;
    DWORD revisedRate = 0;
    // The server may settle on another rate than the one asked for. The answer is not kept: groups
    // are keyed and compared by the requested rate.
    HRESULT hr = server->AddGroup(u"", active ? TRUE : FALSE, rateMs, 0, nullptr, &percentDeadband, 0,
                                   &group->serverHandle, &revisedRate, IID_IOPCItemMgt,
                                   group->object.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = group->object.As(group->items)) || FAILED(hr = group->object.As(group->io))) {
        // TRUE forces the removal: `group` still holds interface pointers to the server's group at
        // this point.
        server->RemoveGroup(group->serverHandle, TRUE);
        return hr;
    }
    if (active) {
        // The sink holds the group weakly: a callback that races with the group's removal finds
        // nothing to deliver to.
        std::weak_ptr<SharedGroup> weak = group;
        // Values may arrive as soon as the connection stands. The group has no members yet, so
        // Deliver drops them until Attach lists the first item.
        hr = MakeComObject(group->sink, [weak](const comclient::DataChangeView& changes) {
            if (const auto alive = weak.lock()) alive->Deliver(changes);
        });
        if (SUCCEEDED(hr)) hr = group->advise.Connect(group->object.Get(), IID_IOPCDataCallback, group->sink->Identity());
        if (FAILED(hr)) {
            server->RemoveGroup(group->serverHandle, TRUE);
            return hr;
        }
    }
    out = std::move(group);
    return S_OK;
}

// Must not be called with the group's fanLock held: Disconnect waits for a delivery, and that
// delivery needs fanLock to finish. The caller also has to keep the group alive, since it is
// passed by reference and usually already out of the map.
void DaSession::CloseGroup(IOPCServer* server, SharedGroup& group) {
    // Unadvise first: it waits for a delivery under way, after which no queue hears of the group.
    group.advise.Disconnect();
    {
        std::lock_guard guard(group.fanLock);
        // Drops the watchers and with them the group's shared ownership of the queues.
        group.members.clear();
        group.byItem.clear();
    }
    group.io.Reset();
    group.items.Reset();
    group.object.Reset();
    if (server != nullptr) server->RemoveGroup(group.serverHandle, TRUE);
}

// Holds groupsLock_ from start to end, the AddItems call included, so no Detach sees an item half
// added and two callers cannot create the same group twice. The return value speaks for the call
// as a whole; S_OK can go with failed items, so callers have to look at `errors`.
HRESULT DaSession::Attach(DWORD rateMs, float percentDeadband, std::span<const FeedItem> items,
                          const std::shared_ptr<FeedQueue>& queue, std::vector<HRESULT>& errors) {
    // Filled before any return, so that the caller finds one result per item on failure too.
    errors.assign(items.size(), E_FAIL);
    if (!queue) return E_POINTER;
    std::lock_guard groupsGuard(groupsLock_);
    if (closed_) {
        std::fill(errors.begin(), errors.end(), E_UNEXPECTED);
        return E_UNEXPECTED;
    }
    const auto key = std::make_pair(rateMs, percentDeadband);
    // Creates an empty slot when the key is new, which is why the failure path below erases it. A
    // reference into a std::map stays valid when other entries come and go.
    auto& slot = groups_[key];
    if (!slot) {
        const HRESULT hr = OpenGroup(rateMs, percentDeadband, true, slot);
        if (FAILED(hr)) {
            groups_.erase(key);
            std::fill(errors.begin(), errors.end(), hr);
            return hr;
        }
    }
    SharedGroup& group = *slot;
    // The items the group already has are shared at once; the new ones are added in one call.
    std::vector<std::u16string> identifiers;
    std::vector<OPCITEMDEF> definitions;
    // Maps an index in `definitions` back to the index in `items`. If the first of three items is
    // already in the group, the other two give positions {1, 2}, and result 0 of AddItems goes to
    // errors[1].
    std::vector<std::size_t> positions;
    // Values for feeds that join a known item. They are collected under fanLock and pushed after
    // it, when `queue` can be called without holding up a delivery.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const ItemValue>>> initial;
    {
        std::lock_guard guard(group.fanLock);
        identifiers.reserve(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) {
            const auto known = group.byItem.find(items[k].itemId);
            if (known != group.byItem.end()) {
                SharedGroup::Member& member = group.members[known->second];
                // No call to the server is needed: the item is there already and one more watcher
                // is enough. An identifier listed twice in `items` also comes here the second
                // time, since the first has put it into byItem.
                member.watchers.push_back({queue, items[k].handle});
                if (member.last) initial.emplace_back(items[k].handle, member.last);
                errors[k] = S_OK;
                continue;
            }
            // Listed before AddItems, so that the first value, which the server may send before
            // AddItems returns, finds its watcher.
            const OPCHANDLE clientHandle = group.nextClientHandle++;
            group.byItem.emplace(items[k].itemId, clientHandle);
            group.members.emplace(clientHandle, SharedGroup::Member{items[k].itemId, 0, false, {{queue, items[k].handle}}, {}});
            identifiers.push_back(Utf8ToUtf16(items[k].itemId));
            OPCITEMDEF definition{};
            definition.bActive = TRUE;
            definition.hClient = clientHandle;
            definitions.push_back(definition);
            positions.push_back(k);
        }
    }
    for (auto& [handle, value] : initial) queue->Push(handle, value);
    if (definitions.empty()) return S_OK;
    // The pointers are taken only once `identifiers` is complete. A vector that grows moves its
    // strings, and a short string keeps its characters inside itself, so a pointer taken earlier
    // could be left dangling.
    for (std::size_t k = 0; k < definitions.size(); ++k) definitions[k].szItemID = identifiers[k].data();
    OPCITEMRESULT* rawResults = nullptr;
    HRESULT* rawErrors = nullptr;
    // Called without fanLock, because the server may deliver the first values from another thread
    // before this returns, and Deliver has to get the lock.
    const HRESULT hr = group.items->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &rawResults,
                                             &rawErrors);
    TaskMemory<OPCITEMRESULT> results(rawResults);
    TaskMemory<HRESULT> itemErrors(rawErrors);
    bool emptied = false;
    {
        std::lock_guard guard(group.fanLock);
        for (std::size_t k = 0; k < definitions.size(); ++k) {
            const OPCHANDLE clientHandle = definitions[k].hClient;
            // A failure of the whole call counts for each new item; otherwise the item's own
            // result does, and a success without an error array is reported as E_POINTER.
            HRESULT result = FAILED(hr) ? hr : (itemErrors ? itemErrors.get()[k] : E_POINTER);
            // Each blob is an allocation of its own beside the result array, so freeing the array
            // would not free it. CoTaskMemFree accepts null.
            if (results) CoTaskMemFree(results.get()[k].pBlob);
            if (SUCCEEDED(result) && !results) result = E_POINTER;
            errors[positions[k]] = result;
            const auto member = group.members.find(clientHandle);
            if (member == group.members.end()) continue;
            if (FAILED(result)) {
                // The item was listed before the server accepted it and is now taken out again.
                // byItem goes first, because the key is read from the member that the next line
                // destroys.
                group.byItem.erase(member->second.itemId);
                group.members.erase(member);
                continue;
            }
            // `results` is not null here: a success without results was turned into E_POINTER
            // above.
            member->second.serverHandle = results.get()[k].hServer;
            member->second.added = true;
        }
        // True when the group was new and the server refused all its items. A group that had
        // members before keeps them and stays.
        emptied = group.members.empty();
    }
    if (emptied) {
        // The pointer is moved out of the slot before the entry is erased, because the erase
        // destroys the slot. `gone` then keeps the group alive until CloseGroup is done.
        const std::shared_ptr<SharedGroup> gone = std::move(slot);
        groups_.erase(key);
        CloseGroup(Server().Get(), *gone);
    }
    return FAILED(hr) ? hr : S_OK;
}

// Does nothing when the group, the item or the watcher is not there, so a feed may be detached
// after its Attach failed or after the session was closed.
void DaSession::Detach(DWORD rateMs, float percentDeadband, const std::string& itemId, const FeedQueue* queue,
                       std::uint32_t handle) {
    std::lock_guard groupsGuard(groupsLock_);
    const auto key = std::make_pair(rateMs, percentDeadband);
    const auto found = groups_.find(key);
    if (found == groups_.end()) return;
    SharedGroup& group = *found->second;
    std::optional<OPCHANDLE> removeHandle;
    bool emptied = false;
    {
        std::lock_guard guard(group.fanLock);
        const auto byItem = group.byItem.find(itemId);
        if (byItem == group.byItem.end()) return;
        const auto member = group.members.find(byItem->second);
        if (member == group.members.end()) return;
        auto& watchers = member->second.watchers;
        // Queue and handle have to match both: one queue may watch the item under several handles,
        // and two queues may use the same handle. The queue is only compared by address, never
        // called.
        std::erase_if(watchers, [&](const SharedGroup::Watcher& watcher) {
            return watcher.queue.get() == queue && watcher.handle == handle;
        });
        if (!watchers.empty()) return;
        // Copied out, because the member is erased here while RemoveItems is called after fanLock
        // is released.
        if (member->second.added) removeHandle = member->second.serverHandle;
        group.members.erase(member);
        group.byItem.erase(byItem);
        emptied = group.members.empty();
    }
    if (emptied) {
        // The group's last item: the group goes, so that the scanner may stop when nothing is left.
        const std::shared_ptr<SharedGroup> gone = std::move(found->second);
        // The erase ends the iterator and the map's ownership; `gone` still holds the group for
        // CloseGroup.
        groups_.erase(found);
        CloseGroup(Server().Get(), *gone);
        return;
    }
    if (removeHandle) {
        HRESULT* rawErrors = nullptr;
        // The per-item result is only freed, not read: the client has already forgotten the item,
        // whatever the server answers.
        group.items->RemoveItems(1, &*removeHandle, &rawErrors);
        CoTaskMemFree(rawErrors);
    }
}

std::shared_ptr<const ItemValue> DaSession::FreshValue(const std::string& itemId, DWORD maxRateMs) {
    std::lock_guard groupsGuard(groupsLock_);
    for (const auto& [key, group] : groups_) {
        // The map is ordered by rate and then by deadband, so the fastest group that has a value
        // wins; timestamps are not compared. With groups at 100, 1000 and 5000 ms and a limit of
        // 1000, the first is asked, then the second, and the third is skipped.
        if (key.first > maxRateMs) continue;
        std::lock_guard guard(group->fanLock);
        const auto byItem = group->byItem.find(itemId);
        if (byItem == group->byItem.end()) continue;
        const auto member = group->members.find(byItem->second);
        // A member without a delivery yet does not end the search; a slower group within the limit
        // may have a value.
        if (member != group->members.end() && member->second.last) return member->second.last;
    }
    return nullptr;
}

std::vector<GroupSummary> DaSession::Groups() {
    std::lock_guard groupsGuard(groupsLock_);
    std::vector<GroupSummary> summaries;
    for (const auto& [key, group] : groups_) {
        std::lock_guard guard(group->fanLock);
        GroupSummary summary{key.first, key.second, group->members.size(), 0};
        // Counts feeds, not items: an item with three watchers adds 1 to the items and 3 to the
        // watchers.
        for (const auto& [handle, member] : group->members) summary.watchers += member.watchers.size();
        summaries.push_back(summary);
    }
    return summaries;
}

std::vector<std::pair<std::string, std::shared_ptr<const ItemValue>>> DaSession::WatchedValues() {
    std::lock_guard groupsGuard(groupsLock_);
    std::vector<std::pair<std::string, std::shared_ptr<const ItemValue>>> values;
    for (const auto& [key, group] : groups_) {
        std::lock_guard guard(group->fanLock);
        // Goes group by group, so an item watched at two rates appears twice, once with each
        // group's value. Items still waiting for their first delivery are left out.
        for (const auto& [handle, member] : group->members)
            if (member.last) values.emplace_back(member.itemId, member.last);
    }
    return values;
}

HRESULT DaSession::Browse(std::vector<TreeEntry>& entries) {
    entries.clear();
    const ComPtr<IOPCServer> server = Server();
    if (!server) return E_UNEXPECTED;
    ComPtr<IOPCBrowseServerAddressSpace> browser;
    const HRESULT hr = server.As(browser);
    if (FAILED(hr)) return hr;
    // On a failure further down, `entries` keeps what was collected up to then.
    return BrowseBranch(browser.Get(), std::string(), entries, 0);
}

namespace {

// The names one browse call lists, each with its full item identifier.
HRESULT ListNames(IOPCBrowseServerAddressSpace* browser, OPCBROWSETYPE type,
                  std::vector<std::pair<std::string, std::string>>& names) {
    ComPtr<IEnumString> enumerator;
    const HRESULT hr = browser->BrowseOPCItemIDs(type, u"", VT_EMPTY, 0, enumerator.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // A success without an enumerator is taken as an empty list.
    if (!enumerator) return S_OK;
    for (;;) {
        LPOLESTR raw = nullptr;
        ULONG fetched = 0;
        const HRESULT next = enumerator->Next(1, &raw, &fetched);
        TaskMemory<OLECHAR> name(raw);
        // A failure is told apart from the normal end, which is a success code other than S_OK, so
        // that a broken listing is not passed on as a complete one.
        if (FAILED(next)) return next;
        if (next != S_OK || fetched != 1 || !name) break;
        LPWSTR rawFull = nullptr;
        // The browse name stands in for the identifier when the server cannot give the full one.
        // GetItemID works from the current browse position, so it has to be asked here, before the
        // caller moves on to another branch.
        std::u16string full = name.get();
        if (SUCCEEDED(browser->GetItemID(name.get(), &rawFull)) && rawFull != nullptr) full = rawFull;
        CoTaskMemFree(rawFull);
        names.emplace_back(Utf16ToUtf8(name.get()), Utf16ToUtf8(full));
    }
    return S_OK;
}

}  // namespace

// Walks the tree depth first, a branch before its content and leaves before branches. A root with
// leaf x and a branch A that holds leaf y gives x, A, y, with A's identifier as the parent of y.
HRESULT DaSession::BrowseBranch(IOPCBrowseServerAddressSpace* browser, const std::string& branchId,
                                std::vector<TreeEntry>& entries, int depth) {
    // S_FALSE is not a failure, so the walk goes on with the next sibling. Depths 0 to 64 are
    // listed; a branch found at depth 64 is still entered in the list, but its content is not.
    if (depth > kMaxBrowseDepth) return S_FALSE;
    const std::u16string position = Utf8ToUtf16(branchId);
    // The position is state of the browser object, shared by the whole recursion. Each call jumps
    // to its branch by full identifier, so none has to climb back up.
    HRESULT hr = browser->ChangeBrowsePosition(OPC_BROWSE_TO, position.c_str());
    if (FAILED(hr)) return hr;
    std::vector<std::pair<std::string, std::string>> branches;
    std::vector<std::pair<std::string, std::string>> leaves;
    // Both lists are read to the end before the recursion starts, because the calls below move the
    // position away from this branch.
    if (FAILED(hr = ListNames(browser, OPC_BRANCH, branches))) return hr;
    if (FAILED(hr = ListNames(browser, OPC_LEAF, leaves))) return hr;
    for (const auto& [name, id] : leaves) entries.push_back(TreeEntry{id, name, branchId, false});
    for (const auto& [name, id] : branches) {
        entries.push_back(TreeEntry{id, name, branchId, true});
        if (FAILED(hr = BrowseBranch(browser, id, entries, depth + 1))) return hr;
    }
    return S_OK;
}

HRESULT DaSession::AddIoItems(std::span<const std::string> itemIds, std::map<std::string, HRESULT>* results) {
    if (!ioGroup_ || closed_) return E_UNEXPECTED;
    std::vector<std::u16string> identifiers;
    std::vector<std::string> names;
    for (const std::string& itemId : itemIds) {
        // Skips what the group holds and what this request has named already. With a held, the
        // request a, b, b leaves just b, and `results` gets no entry for a: callers look in
        // ioItems_ first and in `results` after that.
        if (ioItems_.count(itemId) != 0 || std::find(names.begin(), names.end(), itemId) != names.end()) continue;
        names.push_back(itemId);
        identifiers.push_back(Utf8ToUtf16(itemId));
    }
    if (names.empty()) return S_OK;
    std::vector<OPCITEMDEF> definitions(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        definitions[k] = OPCITEMDEF{};
        definitions[k].szItemID = identifiers[k].data();
        definitions[k].bActive = FALSE;
        // Just a filler: the inactive group has no sink, so no callback ever brings this handle
        // back.
        definitions[k].hClient = static_cast<OPCHANDLE>(k);
    }
    OPCITEMRESULT* rawResults = nullptr;
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = ioGroup_->items->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(),
                                                 &rawResults, &rawErrors);
    TaskMemory<OPCITEMRESULT> added(rawResults);
    TaskMemory<HRESULT> errors(rawErrors);
    for (std::size_t k = 0; k < names.size(); ++k) {
        HRESULT result = FAILED(hr) ? hr : (errors ? errors.get()[k] : E_POINTER);
        if (added) CoTaskMemFree(added.get()[k].pBlob);
        if (SUCCEEDED(result) && !added) result = E_POINTER;
        if (results != nullptr) (*results)[names[k]] = result;
        if (FAILED(result)) continue;
        const OPCITEMRESULT& item = added.get()[k];
        // Only accepted items are remembered, so a refused one is offered to the server again on
        // the next request. The entries stay until Close, as does the item in the group.
        ioItems_[names[k]] = IoItem{item.hServer, item.vtCanonicalDataType, item.dwAccessRights};
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT DaSession::Describe(std::span<const std::string> itemIds, std::vector<ItemDescription>& descriptions) {
    descriptions.assign(itemIds.size(), ItemDescription{});
    // Held to the end, through the walk over the attributes, so that no item joins the group
    // meanwhile. Reads and writes wait here for their handles.
    std::lock_guard guard(ioLock_);
    if (!ioGroup_) return E_UNEXPECTED;
    std::map<std::string, HRESULT> results;
    const HRESULT hr = AddIoItems(itemIds, &results);
    // Without a single item result there is nothing to describe. With results, the items the group
    // held before can still be answered, and the others carry their own error.
    if (FAILED(hr) && results.empty()) return hr;
    std::unordered_map<OPCHANDLE, std::size_t> positionOf;  // server handle -> position
    for (std::size_t k = 0; k < itemIds.size(); ++k) {
        ItemDescription& description = descriptions[k];
        description.itemId = itemIds[k];
        const auto known = ioItems_.find(itemIds[k]);
        if (known == ioItems_.end()) {
            const auto result = results.find(itemIds[k]);
            description.error = result != results.end() ? result->second : OPC_E_UNKNOWNITEMID;
            continue;
        }
        description.error = S_OK;
        description.canonicalType = known->second.canonicalType;
        description.accessRights = known->second.accessRights;
        positionOf.emplace(known->second.serverHandle, k);
    }
    // The engineering units come from the item attributes, matched by server handle.
    ComPtr<IUnknown> unknown;
    // From here on a failure is no error for the caller: the descriptions are complete except for
    // the engineering units.
    if (ioGroup_->items->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.ReleaseAndGetAddressOf()) != S_OK ||
        !unknown)
        return S_OK;
    ComPtr<IEnumOPCItemAttributes> attributes;
    if (FAILED(unknown.As(attributes))) return S_OK;
    for (;;) {
        OPCITEMATTRIBUTES* raw = nullptr;
        ULONG fetched = 0;
        const HRESULT next = attributes->Next(1, &raw, &fetched);
        TaskMemory<OPCITEMATTRIBUTES> attribute(raw);
        if (next != S_OK || fetched != 1 || !attribute) break;
        // The strings and the blob are separate allocations that `attribute`, which frees the
        // structure itself, does not cover.
        CoTaskMemFree(attribute->szAccessPath);
        CoTaskMemFree(attribute->szItemID);
        CoTaskMemFree(attribute->pBlob);
        const auto position = positionOf.find(attribute->hServer);
        if (position == positionOf.end()) {
            // The enumerator goes through the whole group, including items of earlier requests.
            // Their variants are not handed over and have to be cleared here.
            VariantClear(&attribute->vEUInfo);
            continue;
        }
        descriptions[position->second].euType = attribute->dwEUType;
        // Attach takes over the content of the variant, so it must not be cleared as well.
        descriptions[position->second].euInfo.Attach(attribute->vEUInfo);
    }
    return S_OK;
}

HRESULT DaSession::Read(std::span<const std::string> itemIds, bool fromDevice, std::vector<ItemValue>& values) {
    values.assign(itemIds.size(), ItemValue{});
    ComPtr<IOPCSyncIO> io;
    std::vector<OPCHANDLE> handles;
    std::vector<std::size_t> positions;
    {
        std::lock_guard guard(ioLock_);
        if (!ioGroup_) return E_UNEXPECTED;
        std::map<std::string, HRESULT> results;
        // The return value is not needed: an item that could not be added is missing from
        // ioItems_, and its reason is in `results`.
        AddIoItems(itemIds, &results);
        // A reference of its own, which keeps the interface alive if Close drops the group while
        // the read runs.
        io = ioGroup_->io;
        for (std::size_t k = 0; k < itemIds.size(); ++k) {
            const auto found = ioItems_.find(itemIds[k]);
            if (found == ioItems_.end()) {
                const auto result = results.find(itemIds[k]);
                values[k].error = result != results.end() ? result->second : OPC_E_UNKNOWNITEMID;
                continue;
            }
            handles.push_back(found->second.serverHandle);
            // Keeps `handles` and `values` together when items drop out. If the first of three is
            // unknown, positions is {1, 2}, and the answer at index 0 goes to values[1].
            positions.push_back(k);
        }
    }
    // Nothing to ask the server; each requested item already has its error in `values`.
    if (handles.empty()) return S_FALSE;
    // The read runs without the lock: a device read waits for the PLCs.
    OPCITEMSTATE* rawStates = nullptr;
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = io->Read(fromDevice ? OPC_DS_DEVICE : OPC_DS_CACHE, static_cast<DWORD>(handles.size()),
                                handles.data(), &rawStates, &rawErrors);
    TaskMemory<OPCITEMSTATE> states(rawStates);
    TaskMemory<HRESULT> errors(rawErrors);
    if (FAILED(hr)) {
        if (states)
            for (std::size_t k = 0; k < handles.size(); ++k) VariantClear(&states.get()[k].vDataValue);
        for (std::size_t position : positions) values[position].error = hr;
        return hr;
    }
    for (std::size_t k = 0; k < handles.size(); ++k) {
        ItemValue& value = values[positions[k]];
        value.error = errors ? errors.get()[k] : E_POINTER;
        if (!states) continue;
        OPCITEMSTATE& state = states.get()[k];
        // Attached for a failed item too, so that whatever the server put into the variant has an
        // owner and is released with the value.
        value.value.Attach(state.vDataValue);
        value.quality = state.wQuality;
        value.timestamp = FileTimeToUInt64(state.ftTimeStamp);
    }
    // A success code such as S_FALSE is passed on, which tells the caller to look at the single
    // errors.
    return hr;
}

HRESULT DaSession::Write(const std::string& itemId, const VARIANT& value) {
    ComPtr<IOPCSyncIO> io;
    OPCHANDLE handle = 0;
    {
        std::lock_guard guard(ioLock_);
        const IoItem* item = nullptr;
        if (const HRESULT hr = IoItemLocked(itemId, item); FAILED(hr)) return hr;
        io = ioGroup_->io;
        // `item` points into ioItems_ and holds only under the lock, so the handle is copied for
        // the write below. The write itself then does not keep other requests waiting.
        handle = item->serverHandle;
    }
    VARIANT copy = value;  // a view: the caller owns the value
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = io->Write(1, &handle, &copy, &rawErrors);
    TaskMemory<HRESULT> errors(rawErrors);
    if (FAILED(hr)) return hr;
    // The call can succeed while the one item fails, so the item's own result is what the caller
    // gets.
    return errors ? errors.get()[0] : E_POINTER;
}

HRESULT DaSession::Status(ServerStatus& out) {
    const ComPtr<IOPCServer> server = Server();
    if (!server) return E_UNEXPECTED;
    OPCSERVERSTATUS* raw = nullptr;
    const HRESULT hr = server->GetStatus(&raw);
    TaskMemory<OPCSERVERSTATUS> status(raw);
    if (FAILED(hr)) return hr;
    if (!status) return E_POINTER;
    // The vendor text is a second task-memory block of its own: freed here, whatever happens.
    TaskMemory<OLECHAR> vendor(status->szVendorInfo);
    // `out` is written only from here on; on the failures above it keeps what the caller had in
    // it.
    out.state = status->dwServerState;
    out.startTime = FileTimeToUInt64(status->ftStartTime);
    out.currentTime = FileTimeToUInt64(status->ftCurrentTime);
    out.lastUpdateTime = FileTimeToUInt64(status->ftLastUpdateTime);
    out.groupCount = status->dwGroupCount;
    out.bandWidth = status->dwBandWidth;
    out.majorVersion = status->wMajorVersion;
    out.minorVersion = status->wMinorVersion;
    out.buildNumber = status->wBuildNumber;
    out.vendorInfo = vendor ? Utf16ToUtf8(vendor.get()) : std::string();
    return S_OK;
}

ComPtr<IServerManager> DaSession::Administrator() {
    std::lock_guard guard(serverLock_);
    return administrator_;
}

std::string DaSession::ConfigurationProblem() {
    const ComPtr<IServerManager> administrator = Administrator();
    // Open goes on without an administrator when it cannot be created, so it may be null here. An
    // empty text therefore means either that no problem is reported or that nobody could be asked.
    if (!administrator) return {};
    ComPtr<IHostAdministration> administration;
    if (FAILED(administrator->GetComponent(administration.ReleaseAndGetAddressOf())) || !administration) return {};
    Bstr problem;
    if (administration->GetConfigurationProblem(problem.ReleaseAndGetAddressOf()) != S_OK || problem.Empty()) return {};
    std::string text = Utf16ToUtf8(problem.View());
    // Makes the text a single line. Each character is replaced on its own, so a CR LF pair becomes
    // two spaces.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

HRESULT DaSession::Counter(LONG id, LONG& value) {
    value = 0;
    const ComPtr<IServerManager> administrator = Administrator();
    if (!administrator) return E_UNEXPECTED;
    ComPtr<IHostAdministration> administration;
    const HRESULT hr = administrator->GetComponent(administration.ReleaseAndGetAddressOf());
    // A success without an object must not reach the caller as a success, so it becomes E_FAIL.
    if (FAILED(hr) || !administration) return FAILED(hr) ? hr : E_FAIL;
    return administration->GetCounter(id, &value);
}

HRESULT DaSession::CanonicalType(const std::string& itemId, VARTYPE& type) {
    type = VT_EMPTY;
    std::lock_guard guard(ioLock_);
    const IoItem* item = nullptr;
    if (const HRESULT hr = IoItemLocked(itemId, item); FAILED(hr)) return hr;
    type = item->canonicalType;
    return S_OK;
}

// The pointer it returns leads into ioItems_ and may be used only while the caller holds ioLock_;
// it is null on failure.
HRESULT DaSession::IoItemLocked(const std::string& itemId, const IoItem*& item) {
    item = nullptr;
    if (!ioGroup_) return E_UNEXPECTED;
    std::map<std::string, HRESULT> results;
    // The look-up below decides, not this return value: for an item the group holds already there
    // is nothing to add.
    AddIoItems(std::span<const std::string>(&itemId, 1), &results);
    const auto found = ioItems_.find(itemId);
    if (found == ioItems_.end()) {
        const auto result = results.find(itemId);
        // The server's own reason is preferred; the general code is for the case where the item
        // has no result at all.
        return result != results.end() && FAILED(result->second) ? result->second : OPC_E_UNKNOWNITEMID;
    }
    item = &found->second;
    return S_OK;
}

}  // namespace service
