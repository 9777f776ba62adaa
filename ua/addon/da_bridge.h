// The UA endpoint's side of the DA server: one COM client of the server that runs inside this
// process (started the way any client starts it), with the tree, one inactive group for reads
// and writes, and the shared active groups that feed the UA monitored items. Nothing here knows
// JavaScript: the addon turns these results into values of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/administration.h"
#include "opc/opcda.h"
#include "platform/automation/variant.h"
#include "platform/com/comptr.h"
#include "tools/client/in_process_server.h"

namespace ua {

// One node of the server's tree as the browse found it.
struct TreeEntry {
    std::string itemId;
    std::string name;
    std::string parentId;  // empty for the root's children
    bool branch = false;
};

// What the inactive group's AddItems and its item enumerator say about a leaf.
struct LeafInfo {
    std::string itemId;
    HRESULT error = E_FAIL;
    VARTYPE canonicalType = VT_EMPTY;
    DWORD accessRights = 0;
    DWORD euType = 0;
    Variant euInfo;
};

struct ItemValue {
    HRESULT error = E_FAIL;
    WORD quality = 0;
    uint64_t timestamp = 0;  // FILETIME units; 0: none
    Variant value;
};

// One data change as it crosses to the JavaScript thread: the monitor it belongs to.
struct Change {
    uint32_t monitor = 0;
    ItemValue value;
};

// What the DA server object's GetStatus says, times in FILETIME units (0: none).
struct ServerStatus {
    DWORD state = 0;
    uint64_t startTime = 0;
    uint64_t currentTime = 0;
    uint64_t lastUpdateTime = 0;
    DWORD groupCount = 0;
    DWORD bandWidth = 0;
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    WORD buildNumber = 0;
    std::string vendorInfo;
};

struct GroupInfo {
    DWORD rateMs = 0;
    float percentDeadband = 0.0f;
    std::size_t items = 0;
};

class DaBridge {
public:
    // Called on the bridge's flush thread with everything collected since the last call; never
    // with an empty batch.
    using BatchSink = std::function<void(std::vector<Change>&&)>;

    DaBridge();
    ~DaBridge();
    DaBridge(const DaBridge&) = delete;
    DaBridge& operator=(const DaBridge&) = delete;

    // Start and Stop run on the addon's control thread only (the server is made and let go of
    // there); every other call may come from any thread at any time, also while they run, and
    // then answers as for a stopped bridge (E_UNEXPECTED, no items).
    //
    // Starts the server (the host loads the configuration the registry names now) and creates
    // the DA server object. `sink` receives the subscribed changes.
    HRESULT Start(BatchSink sink);
    // Removes every group and releases every object, so the host stops (its last client left)
    // and the server's thread ends; returns once it has. Safe to call twice.
    void Stop();
    bool Running() const;
    // The in-process server the bridge started, for the event side; null when stopped. Control
    // thread only.
    client::InProcessServer* Host() const { return host_.get(); }

    // Why the configuration did not load completely; empty when it did.
    std::string ConfigurationProblem();
    // The whole tree, branches before the leaves below them.
    HRESULT Browse(std::vector<TreeEntry>& entries);
    // Adds the leaves to the inactive group (kept for reads and writes) and describes them.
    HRESULT Describe(const std::vector<std::string>& itemIds, std::vector<LeafInfo>& leaves);
    // A synchronous read through the inactive group, from the device or the cache.
    HRESULT Read(const std::vector<std::string>& itemIds, bool fromDevice, std::vector<ItemValue>& values);
    // A synchronous write of a value already in the item's canonical type.
    HRESULT Write(const std::string& itemId, const VARIANT& value);
    // The canonical type the describe found; VT_EMPTY for an unknown item.
    VARTYPE CanonicalType(const std::string& itemId);
    // The same, telling an unknown item (false) from one whose canonical type is VT_EMPTY: an
    // item that takes any value as it comes, as the counters' reset item does.
    bool FindCanonicalType(const std::string& itemId, VARTYPE& type);

    // One monitor: the item in the shared active group of this rate and deadband (made on first
    // use, removed with its last item). Returns 0 and sets `error` when the item cannot be added.
    uint32_t Monitor(const std::string& itemId, DWORD rateMs, float percentDeadband, HRESULT& error);
    void Unmonitor(uint32_t monitor);
    std::vector<GroupInfo> Groups();
    // The DA server object's status, every field of its GetStatus.
    HRESULT Status(ServerStatus& status);

    // Called by the groups' data callbacks on the server's threads.
    void Collect(std::vector<Change>&& changes);

private:
    struct Group;
    struct MonitorEntry {
        Group* group = nullptr;
        std::string itemId;
    };

    HRESULT BrowseBranch(IOPCBrowseServerAddressSpace* browser, const std::string& branchId,
                         std::vector<TreeEntry>& entries, int depth);
    HRESULT OpenGroup(IOPCServer* server, DWORD rateMs, float percentDeadband, bool active,
                      std::unique_ptr<Group>& group);
    static void CloseGroup(IOPCServer* server, Group& group);
    void FlushLoop();

    // Made and let go of on the control thread only.
    std::unique_ptr<client::InProcessServer> host_;

    // Guards the server objects, the groups, the monitors and the inactive group's handles: a
    // caller copies what it needs and calls the server without it. Never held while the server
    // calls back: the callbacks take only the batch lock.
    mutable std::mutex lock_;
    ComPtr<IOPCServer> server_;
    ComPtr<IServerManager> administrator_;
    std::unique_ptr<Group> ioGroup_;
    std::map<std::string, std::pair<OPCHANDLE, VARTYPE>> ioItems_;
    std::map<std::pair<DWORD, float>, std::unique_ptr<Group>> groups_;
    std::map<uint32_t, MonitorEntry> monitors_;
    uint32_t nextMonitor_ = 1;

    std::mutex batchLock_;
    std::condition_variable batchWake_;
    std::vector<Change> batch_;
    bool stopping_ = false;
    BatchSink sink_;
    std::thread flusher_;
};

}  // namespace ua
