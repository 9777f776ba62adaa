// The service's DA client for one run of the server: the DA server object, the administrator,
// one inactive group that holds every item read, written or described, and the shared active
// groups, one per (rate, deadband), that feed the queues. A reload or a stop ends the session
// and a new one starts with the new server; the feeds live in the service and re-attach.
//
// Threads: every operation may be called from any thread. The groups' data callbacks run on
// the server's delivery threads and take only a group's fan-out lock, for the copy into the
// queues; group management (items added and removed, groups made and removed) is serialised by
// the session's group lock, never taken by a callback, so a removal may wait for a callback
// under way without a deadlock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "comclient/in_process_server.h"
#include "host/administration.h"
#include "opc/opcda.h"
#include "platform/com/comptr.h"
#include "service/feed_queue.h"
#include "service/service_types.h"

namespace service {

struct GroupSummary {
    DWORD rateMs = 0;
    float percentDeadband = 0.0f;
    std::size_t items = 0;     // DA items in the group
    std::size_t watchers = 0;  // feed items served by them
};

class DaSession {
public:
    DaSession() = default;
    ~DaSession();
    DaSession(const DaSession&) = delete;
    DaSession& operator=(const DaSession&) = delete;

    // Creates the DA server object on `host` (the first one starts the server) and the inactive
    // group. On failure every object made is released again.
    HRESULT Open(comclient::InProcessServer& host);
    // Removes every group and releases every object; the queues get nothing more from here.
    void Close();

    // Adds the items to the shared group of this rate and deadband (made on first use), each
    // fed to `queue` under its handle. An item that the group has already gets the latest value
    // the group has seen at once. `errors` gets one result per item.
    HRESULT Attach(DWORD rateMs, float percentDeadband, std::span<const FeedItem> items,
                   const std::shared_ptr<FeedQueue>& queue, std::vector<HRESULT>& errors);
    // Ends the feeding of one handle; the DA item goes with its last watcher, the group with its
    // last item.
    void Detach(DWORD rateMs, float percentDeadband, const std::string& itemId, const FeedQueue* queue,
                std::uint32_t handle);
    // The latest value a shared group of rate at most `maxRateMs` has for the item, if any.
    std::shared_ptr<const ItemValue> FreshValue(const std::string& itemId, DWORD maxRateMs);
    std::vector<GroupSummary> Groups();
    // The latest value of every watched item, by item id (for the link state).
    std::vector<std::pair<std::string, std::shared_ptr<const ItemValue>>> WatchedValues();

    HRESULT Browse(std::vector<TreeEntry>& entries);
    HRESULT Describe(std::span<const std::string> itemIds, std::vector<ItemDescription>& descriptions);
    HRESULT Read(std::span<const std::string> itemIds, bool fromDevice, std::vector<ItemValue>& values);
    HRESULT Write(const std::string& itemId, const VARIANT& value);
    HRESULT Status(ServerStatus& status);
    std::string ConfigurationProblem();
    HRESULT Counter(LONG id, LONG& value);
    // The item's canonical type as the inactive group holds it (added there when new): a look-up,
    // where Describe walks every item of the group for the engineering units.
    HRESULT CanonicalType(const std::string& itemId, VARTYPE& type);

private:
    struct SharedGroup;
    struct IoItem {
        OPCHANDLE serverHandle = 0;
        VARTYPE canonicalType = VT_EMPTY;
        DWORD accessRights = 0;
    };

    ComPtr<IOPCServer> Server();
    ComPtr<IServerManager> Administrator();
    HRESULT OpenGroup(DWORD rateMs, float percentDeadband, bool active, std::shared_ptr<SharedGroup>& group);
    void CloseGroup(IOPCServer* server, SharedGroup& group);
    // Adds to the inactive group what it does not hold yet; the results of the new ones go to
    // `results` by item id. Under ioLock_.
    HRESULT AddIoItems(std::span<const std::string> itemIds, std::map<std::string, HRESULT>* results);
    // The io group's item of `itemId`, added first if it is not there yet; ioLock_ held.
    HRESULT IoItemLocked(const std::string& itemId, const IoItem*& item);
    HRESULT BrowseBranch(IOPCBrowseServerAddressSpace* browser, const std::string& branchId,
                         std::vector<TreeEntry>& entries, int depth);

    std::mutex serverLock_;  // the two pointers below, for a copy
    ComPtr<IOPCServer> server_;
    ComPtr<IServerManager> administrator_;
    // Set by Close first: nothing is added to a session on its way out, so that nothing of it
    // keeps the server from ending. Read under either lock below, hence atomic.
    std::atomic<bool> closed_{false};

    std::mutex ioLock_;  // the inactive group and its items
    std::shared_ptr<SharedGroup> ioGroup_;
    std::unordered_map<std::string, IoItem> ioItems_;

    std::mutex groupsLock_;  // the shared groups' membership (see the comment above)
    std::map<std::pair<DWORD, float>, std::shared_ptr<SharedGroup>> groups_;
};

}  // namespace service
