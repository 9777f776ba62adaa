/*
 * Acts as an OPC DA client of the in-process server. Start creates the server, opens an inactive
 * group for reads and writes and starts the flusher thread. Describe adds items to that group and
 * records them in ioItems_, and Read and Write know only items recorded there. Monitor shares one
 * active group per rate and deadband; its changes go from DataSink through Collect into batch_,
 * and FlushLoop hands them to the sink given to Start. lock_ guards the server, groups and items,
 * batchLock_ the batch. Stop takes it all down.
 */
#include "ua/addon/da_bridge.h"

#include <chrono>

#include "platform/automation/bstr.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/enumerator.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"

namespace ua {

namespace {

// Frees a block the server allocated, on every way out of a method. It does not reach strings,
// blobs or variants that the block points to; those are freed one by one where they occur.
struct TaskMemoryFree {
    void operator()(void* block) const noexcept { CoTaskMemFree(block); }
};
template <class T>
using TaskMemory = std::unique_ptr<T, TaskMemoryFree>;

// Changes are handed to JavaScript in batches: one call per value would swamp the event loop
// with a large subscription.
constexpr auto kFlushPeriod = std::chrono::milliseconds(10);
// A tree deeper than this is a loop in the server's answers, not a plant.
constexpr int kMaxBrowseDepth = 64;
// The rate of the inactive group that holds every leaf for reads and writes. An item in a group
// keeps its tag in a scanning channel at the group's rate, active or not: at the server's default
// rate the PLCs were polled for every configured item whether anybody watched it or not. No rate
// at all would be worse: a tag whose remaining subscribers have none stays in the channel it is
// in, so an item a monitored item left would go on being polled at that item's rate. A day keeps
// an item nobody monitors off the wire (reads go to the device anyway) and gives the tag a slow
// channel to move back to.
constexpr DWORD kReadWriteGroupRateMs = 24 * 60 * 60 * 1000;

// Joins the two halves into one count of 100 ns ticks: high 1 and low 5 give 4294967296 + 5 =
// 4294967301.
uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The groups' data callback: copies what the server hands over (its arrays live only for the
// call) and passes it on; the client handle of each item is the feed number the addon knows.
class DataSink final : public ComObject<DataSink, IOPCDataCallback> {
public:
    // The sink belongs to the client side: it must not keep the server alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit DataSink(DaBridge& bridge) : bridge_(bridge) {}

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* clientItems, VARIANT* values,
                         WORD* qualities, FILETIME* timeStamps, HRESULT* errors) override {
        if (clientItems == nullptr || values == nullptr || qualities == nullptr || timeStamps == nullptr ||
            errors == nullptr)
            return E_POINTER;
        try {
            std::vector<Change> changes(count);
            for (DWORD k = 0; k < count; ++k) {
                changes[k].monitor = clientItems[k];
                changes[k].value.value.CopyFrom(values[k]);
                changes[k].value.quality = qualities[k];
                changes[k].value.timestamp = FileTimeValue(timeStamps[k]);
                changes[k].value.error = errors[k];
            }
            // Collect only appends to the batch, so the server's callback thread does not wait for
            // JavaScript.
            bridge_.Collect(std::move(changes));
        } catch (const std::bad_alloc&) {
            // A C++ exception must not leave a COM method, so running out of memory is answered as
            // a result code.
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    // The interface demands these three methods, but the bridge reads and writes through
    // IOPCSyncIO only and starts nothing that would complete here.
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

private:
    // A plain reference, so the bridge has to outlive the advised sink. The bridge's destructor
    // calls Stop, which closes the groups and so unadvises it.
    DaBridge& bridge_;
};

}  // namespace

// One group of the server with the interfaces held on it. Only active groups have a point and a
// cookie. The read and write group leaves members empty, since its items are kept in ioItems_.
struct DaBridge::Group {
    struct Item {
        OPCHANDLE serverHandle = 0;
        uint32_t feed = 0;
        // How many Monitor calls share this item; it leaves the group when the count reaches 0.
        std::size_t users = 0;
    };
    DWORD rateMs = 0;
    float percentDeadband = 0.0f;
    OPCHANDLE serverHandle = 0;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IOPCSyncIO> io;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    std::map<std::string, Item> members;
};

DaBridge::DaBridge() = default;

DaBridge::~DaBridge() { Stop(); }

// Returns S_FALSE and drops the new sink when the server already runs. The members are set only
// after the server and its group stand, so a failure of either leaves the bridge stopped.
HRESULT DaBridge::Start(BatchSink sink) {
    if (Running()) return S_FALSE;
    std::unique_ptr<client::InProcessServer> host;
    try {
        host = std::make_unique<client::InProcessServer>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    ComPtr<IOPCServer> server;
    HRESULT hr = host->CreateDaServer(server);
    if (FAILED(hr)) {
        server.Reset();
        host.reset();  // waits for the server to end, should it have started
        return hr;
    }
    ComPtr<IServerManager> administrator;
    host->CreateAdministrator(administrator);  // only for the configuration problem
    std::unique_ptr<Group> io;
    // Opened inactive, so it gets no data callback: its items are read and written on request
    // only.
    hr = OpenGroup(server.Get(), kReadWriteGroupRateMs, 0.0f, false, io);
    if (FAILED(hr)) {
        // The client's pointers go before the host, whose reset waits for the server to end, and
        // the server ends only when its last client has let go.
        administrator.Reset();
        server.Reset();
        host.reset();
        return hr;
    }
    // Set before the flusher starts, because FlushLoop reads sink_ without a lock.
    sink_ = std::move(sink);
    {
        std::lock_guard guard(batchLock_);
        // An earlier Stop left this true, and the flusher would end at once if it were not cleared
        // first.
        stopping_ = false;
    }
    flusher_ = std::thread([this] { FlushLoop(); });
    host_ = std::move(host);
    // The server and its group appear under one lock, so other calls see both or neither.
    std::lock_guard guard(lock_);
    server_ = std::move(server);
    administrator_ = std::move(administrator);
    ioGroup_ = std::move(io);
    return S_OK;
}

bool DaBridge::Running() const {
    std::lock_guard guard(lock_);
    return server_ != nullptr;
}

void DaBridge::Stop() {
    ComPtr<IOPCServer> server;
    ComPtr<IServerManager> administrator;
    {
        // From here on every other call finds no server; what they hold keeps the server up
        // until they are done with it.
        std::unique_lock guard(lock_);
        // The groups are moved out so that they can be closed unlocked. monitors_ is emptied in
        // the same locked step, since its entries point into these groups.
        auto groups = std::move(groups_);
        groups_.clear();
        monitors_.clear();
        auto io = std::move(ioGroup_);
        ioItems_.clear();
        server = std::move(server_);
        administrator = std::move(administrator_);
        guard.unlock();
        // Removed without the lock: a removal waits for a data callback under way.
        for (auto& [key, group] : groups) CloseGroup(server.Get(), *group);
        if (io) CloseGroup(server.Get(), *io);
    }
    {
        std::lock_guard guard(batchLock_);
        // Set after the groups are closed; from here Collect drops what it gets and FlushLoop
        // ends.
        stopping_ = true;
    }
    batchWake_.notify_all();
    // Not joinable when Start never succeeded, as in the destructor of an unused bridge.
    if (flusher_.joinable()) flusher_.join();
    {
        std::lock_guard guard(batchLock_);
        // Changes collected but not yet flushed are dropped, so that a later Start does not
        // deliver them.
        batch_.clear();
    }
    // Cleared only after the join, since the flusher may have been calling it until then.
    sink_ = nullptr;
    administrator.Reset();
    server.Reset();
    // Waits for the server to end: the host stops when its last client has gone.
    host_.reset();
}

// An empty string stands for several cases: the bridge is not running, the administration
// interface cannot be had, or there is no problem. The pointer is copied under the lock and used
// outside it, so the calls hold up nobody.
std::string DaBridge::ConfigurationProblem() {
    ComPtr<IServerManager> administrator;
    {
        std::lock_guard guard(lock_);
        administrator = administrator_;
    }
    if (!administrator) return {};
    ComPtr<IHostAdministration> administration;
    if (FAILED(administrator->GetComponent(administration.ReleaseAndGetAddressOf())) || !administration) return {};
    Bstr problem;
    if (administration->GetConfigurationProblem(problem.ReleaseAndGetAddressOf()) != S_OK || problem.Empty()) return {};
    std::string text = Utf16ToUtf8(problem.View());
    // Line breaks become spaces, so that the problem stays one line of text.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

HRESULT DaBridge::Browse(std::vector<TreeEntry>& entries) {
    ComPtr<IOPCServer> server;
    {
        std::lock_guard guard(lock_);
        server = server_;
    }
    if (!server) return E_UNEXPECTED;
    ComPtr<IOPCBrowseServerAddressSpace> browser;
    const HRESULT hr = server.As(browser);
    if (FAILED(hr)) return hr;
    // Cleared only once the browser is at hand. If a branch fails later, the entries found up to
    // then stay in the list along with the failure.
    entries.clear();
    return BrowseBranch(browser.Get(), std::string(), entries, 0);
}

namespace {

// The names one browse call lists, each with its full item identifier.
HRESULT ListNames(IOPCBrowseServerAddressSpace* browser, OPCBROWSETYPE type,
                  std::vector<std::pair<std::string, std::string>>& names) {
    ComPtr<IEnumString> enumerator;
    // An empty filter, VT_EMPTY and access rights 0 mean no restriction, so all names at the
    // current position are listed.
    const HRESULT hr = browser->BrowseOPCItemIDs(type, u"", VT_EMPTY, 0, enumerator.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // Success without an enumerator counts as an empty list.
    if (!enumerator) return S_OK;
    for (;;) {
        LPOLESTR raw = nullptr;
        ULONG fetched = 0;
        const HRESULT next = enumerator->Next(1, &raw, &fetched);
        TaskMemory<OLECHAR> name(raw);
        if (FAILED(next)) return next;
        // The end of the list is a success code other than S_OK, so it is told apart from the
        // failure above.
        if (next != S_OK || fetched != 1 || !name) break;
        LPWSTR rawFull = nullptr;
        std::u16string full = name.get();
        // GetItemID works from the current browse position. If it gives nothing, the bare name
        // serves as the identifier.
        if (SUCCEEDED(browser->GetItemID(name.get(), &rawFull)) && rawFull != nullptr) full = rawFull;
        CoTaskMemFree(rawFull);
        names.emplace_back(Utf16ToUtf8(name.get()), Utf16ToUtf8(full));
    }
    return S_OK;
}

}  // namespace

// Lists one branch and, depth first, what lies below it: its leaves, then each child branch
// followed by that child's own entries. The parent's identifier in each entry lets a caller
// rebuild the tree.
HRESULT DaBridge::BrowseBranch(IOPCBrowseServerAddressSpace* browser, const std::string& branchId,
                               std::vector<TreeEntry>& entries, int depth) {
    // S_FALSE is no failure, so the caller goes on with the next branch. The root has depth 0, so
    // branches down to depth 64 are listed, and one at depth 65 appears as an entry without its
    // content.
    if (depth > kMaxBrowseDepth) return S_FALSE;
    const std::u16string position = Utf8ToUtf16(branchId);
    // The position belongs to the server object and recursion moves it, so each call goes to its
    // branch by full identifier instead of stepping up and down. The empty string is the root.
    HRESULT hr = browser->ChangeBrowsePosition(OPC_BROWSE_TO, position.c_str());
    if (FAILED(hr)) return hr;
    std::vector<std::pair<std::string, std::string>> branches;
    std::vector<std::pair<std::string, std::string>> leaves;
    // Both lists are read to the end before the recursion below, which would move the position
    // that ListNames depends on.
    hr = ListNames(browser, OPC_BRANCH, branches);
    if (FAILED(hr)) return hr;
    hr = ListNames(browser, OPC_LEAF, leaves);
    if (FAILED(hr)) return hr;
    for (const auto& [name, id] : leaves) entries.push_back(TreeEntry{id, name, branchId, false});
    for (const auto& [name, id] : branches) {
        entries.push_back(TreeEntry{id, name, branchId, true});
        hr = BrowseBranch(browser, id, entries, depth + 1);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Adds a group to the server and fetches its interfaces; an active one also gets a DataSink. `out`
// is set only on success, and a failure after AddGroup removes the group again, as the server
// would otherwise keep it.
HRESULT DaBridge::OpenGroup(IOPCServer* server, DWORD rateMs, float percentDeadband, bool active,
                            std::unique_ptr<Group>& out) {
    auto group = std::make_unique<Group>();
    // The requested rate is kept, not the revised one, because Unmonitor rebuilds the key in
    // groups_ from it.
    group->rateMs = rateMs;
    group->percentDeadband = percentDeadband;
    ComPtr<IUnknown> unknown;
    DWORD revisedRate = 0;
    HRESULT hr = server->AddGroup(u"", active ? TRUE : FALSE, rateMs, 0, nullptr, &percentDeadband, 0,
                                   &group->serverHandle, &revisedRate, IID_IOPCItemMgt,
                                   unknown.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = unknown.As(group->items)) || FAILED(hr = unknown.As(group->io))) {
        server->RemoveGroup(group->serverHandle, TRUE);
        return hr;
    }
    if (active) {
        ComPtr<DataSink> sink;
        ComPtr<IConnectionPointContainer> container;
        // The chain stops at the first step that fails, with its code in hr. Advise is last, so a
        // failure leaves no connection to undo.
        if (FAILED(hr = MakeComObject(sink, *this)) || FAILED(hr = unknown.As(container)) ||
            FAILED(hr = container->FindConnectionPoint(IID_IOPCDataCallback, group->point.ReleaseAndGetAddressOf())) ||
            FAILED(hr = group->point->Advise(sink->Identity(), &group->cookie))) {
            group->point.Reset();
            server->RemoveGroup(group->serverHandle, TRUE);
            return hr;
        }
    }
    out = std::move(group);
    return S_OK;
}

// Stops the callbacks first, then lets go of the interfaces, then removes the group. Call it
// without lock_, since a removal waits for a data callback under way. The inactive group has no
// point and skips Unadvise.
void DaBridge::CloseGroup(IOPCServer* server, Group& group) {
    if (group.point) group.point->Unadvise(group.cookie);
    group.point.Reset();
    group.io.Reset();
    group.items.Reset();
    if (server != nullptr) server->RemoveGroup(group.serverHandle, TRUE);
}

// Adds the items to the read and write group and fills one LeafInfo per identifier, in the same
// order. Refused items carry their own error while the call succeeds. lock_ is held throughout, so
// other calls that need it wait.
HRESULT DaBridge::Describe(const std::vector<std::string>& itemIds, std::vector<LeafInfo>& leaves) {
    std::lock_guard guard(lock_);
    if (!ioGroup_) return E_UNEXPECTED;
    leaves.assign(itemIds.size(), LeafInfo{});
    if (itemIds.empty()) return S_OK;
    std::vector<std::u16string> identifiers;
    // The reserve is needed for correctness: each definition points into a string of this vector.
    // A reallocation would move the strings, and short ones keep their characters inside the
    // object, so those pointers would dangle.
    identifiers.reserve(itemIds.size());
    std::vector<OPCITEMDEF> definitions(itemIds.size());
    for (std::size_t k = 0; k < itemIds.size(); ++k) {
        leaves[k].itemId = itemIds[k];
        identifiers.push_back(Utf8ToUtf16(itemIds[k]));
        definitions[k] = OPCITEMDEF{};
        definitions[k].szItemID = identifiers[k].data();
        definitions[k].bActive = FALSE;
        definitions[k].hClient = static_cast<OPCHANDLE>(k);
    }
    OPCITEMRESULT* rawResults = nullptr;
    HRESULT* rawErrors = nullptr;
    HRESULT hr = ioGroup_->items->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &rawResults,
                                           &rawErrors);
    // Owned before hr is looked at, so that both arrays are freed on the failure path too.
    TaskMemory<OPCITEMRESULT> results(rawResults);
    TaskMemory<HRESULT> errors(rawErrors);
    if (FAILED(hr)) return hr;
    if (!results || !errors) return E_POINTER;
    for (std::size_t k = 0; k < itemIds.size(); ++k) {
        // Freed before the error check, so that the blob of a refused item goes as well.
        CoTaskMemFree(results.get()[k].pBlob);
        leaves[k].error = errors.get()[k];
        if (FAILED(leaves[k].error)) continue;
        leaves[k].canonicalType = results.get()[k].vtCanonicalDataType;
        leaves[k].accessRights = results.get()[k].dwAccessRights;
        // From here Read, Write and FindCanonicalType can find the item by its identifier.
        ioItems_[itemIds[k]] = {results.get()[k].hServer, results.get()[k].vtCanonicalDataType};
    }
    // The engineering units come from the item attributes; the client handle is the position.
    ComPtr<IUnknown> unknown;
    hr = ioGroup_->items->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.ReleaseAndGetAddressOf());
    ComPtr<IEnumOPCItemAttributes> attributes;
    // The units are an extra: without the enumerator the call still succeeds with types and access
    // rights.
    if (hr != S_OK || !unknown || FAILED(unknown.As(attributes))) return S_OK;
    for (;;) {
        OPCITEMATTRIBUTES* raw = nullptr;
        ULONG fetched = 0;
        const HRESULT next = attributes->Next(1, &raw, &fetched);
        TaskMemory<OPCITEMATTRIBUTES> attribute(raw);
        if (next != S_OK || fetched != 1 || !attribute) break;
        // The caller owns what the structure points to, and TaskMemory frees only the structure
        // itself.
        CoTaskMemFree(attribute->szAccessPath);
        CoTaskMemFree(attribute->szItemID);
        CoTaskMemFree(attribute->pBlob);
        const OPCHANDLE position = attribute->hClient;
        if (position < leaves.size()) {
            leaves[position].euType = attribute->dwEUType;
            // Attach takes over the variant's content, so it must not be cleared here as well.
            leaves[position].euInfo.Attach(attribute->vEUInfo);
        } else {
            // No leaf takes this variant, so its content is released by hand.
            VariantClear(&attribute->vEUInfo);
        }
    }
    return S_OK;
}

// Gives VT_EMPTY for an unknown item too; FindCanonicalType tells the two cases apart.
VARTYPE DaBridge::CanonicalType(const std::string& itemId) {
    VARTYPE type = VT_EMPTY;
    return FindCanonicalType(itemId, type) ? type : static_cast<VARTYPE>(VT_EMPTY);
}

bool DaBridge::FindCanonicalType(const std::string& itemId, VARTYPE& type) {
    std::lock_guard guard(lock_);
    const auto found = ioItems_.find(itemId);
    if (found == ioItems_.end()) return false;
    type = found->second.second;
    return true;
}

// Reads the known items in one call and puts each result at the position of its identifier. An
// unknown item gets its own error and is left out of the call.
HRESULT DaBridge::Read(const std::vector<std::string>& itemIds, bool fromDevice, std::vector<ItemValue>& values) {
    values.assign(itemIds.size(), ItemValue{});
    ComPtr<IOPCSyncIO> io;
    std::vector<OPCHANDLE> handles;
    std::vector<std::size_t> positions;
    {
        std::lock_guard guard(lock_);
        if (!ioGroup_) return E_UNEXPECTED;
        // The counted pointer lets the read below run without lock_: a device read can take long,
        // and a Stop meanwhile does not free the interface.
        io = ioGroup_->io;
        for (std::size_t k = 0; k < itemIds.size(); ++k) {
            const auto found = ioItems_.find(itemIds[k]);
            if (found == ioItems_.end()) {
                values[k].error = OPC_E_UNKNOWNITEMID;
                continue;
            }
            // For {A, X, B} with X unknown, handles holds those of A and B and positions holds {0,
            // 2}, so the second state returned goes to values[2].
            handles.push_back(found->second.first);
            positions.push_back(k);
        }
    }
    // Nothing to ask the server, either because no item is known or because the list was empty.
    if (handles.empty()) return S_FALSE;
    OPCITEMSTATE* rawStates = nullptr;
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = io->Read(fromDevice ? OPC_DS_DEVICE : OPC_DS_CACHE, static_cast<DWORD>(handles.size()),
                                handles.data(), &rawStates, &rawErrors);
    TaskMemory<OPCITEMSTATE> states(rawStates);
    TaskMemory<HRESULT> errors(rawErrors);
    if (FAILED(hr)) {
        if (states) {
            // Freeing the array would not release strings or arrays inside the variants, so they
            // are cleared first.
            for (std::size_t k = 0; k < handles.size(); ++k) VariantClear(&states.get()[k].vDataValue);
        }
        for (std::size_t position : positions) values[position].error = hr;
        return hr;
    }
    for (std::size_t k = 0; k < handles.size(); ++k) {
        ItemValue& value = values[positions[k]];
        value.error = errors ? errors.get()[k] : E_POINTER;
        if (!states) continue;
        OPCITEMSTATE& state = states.get()[k];
        // The value takes over the variant's content; only the array around it is freed at the
        // end.
        value.value.Attach(state.vDataValue);
        value.quality = state.wQuality;
        value.timestamp = FileTimeValue(state.ftTimeStamp);
    }
    return hr;
}

// Writes one item that Describe has recorded. The call's own failure is returned first, otherwise
// the item's error, so S_OK means that the server accepted the value.
HRESULT DaBridge::Write(const std::string& itemId, const VARIANT& value) {
    ComPtr<IOPCSyncIO> io;
    OPCHANDLE handle = 0;
    {
        std::lock_guard guard(lock_);
        if (!ioGroup_) return E_UNEXPECTED;
        const auto found = ioItems_.find(itemId);
        if (found == ioItems_.end()) return OPC_E_UNKNOWNITEMID;
        io = ioGroup_->io;
        handle = found->second.first;
    }
    VARIANT copy = value;  // a view: the caller owns the value
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = io->Write(1, &handle, &copy, &rawErrors);
    TaskMemory<HRESULT> errors(rawErrors);
    if (FAILED(hr)) return hr;
    return errors ? errors.get()[0] : E_POINTER;
}

// Returns the feed number that comes with each change of the item, or 0 with the reason in error.
// Calls with the same item, rate and deadband share one feed.
uint32_t DaBridge::Monitor(const std::string& itemId, DWORD rateMs, float percentDeadband, HRESULT& error) {
    std::unique_lock guard(lock_);
    error = E_UNEXPECTED;
    if (!server_) return 0;
    // The lookup creates an empty slot for a new pair. It is erased again if the group cannot be
    // opened, so that groups_ never keeps a null group for Groups and Stop to follow.
    auto& slot = groups_[{rateMs, percentDeadband}];
    if (!slot) {
        error = OpenGroup(server_.Get(), rateMs, percentDeadband, true, slot);
        if (FAILED(error)) {
            groups_.erase({rateMs, percentDeadband});
            return 0;
        }
    }
    Group& group = *slot;
    auto member = group.members.find(itemId);
    if (member != group.members.end()) {
        // Two calls for the same item at 500 ms and deadband 0 return the same feed with users at
        // 2. The first Unmonitor leaves 1, the second removes the item.
        ++member->second.users;
        error = S_OK;
        return member->second.feed;
    }
    const uint32_t feed = nextMonitor_++;
    std::u16string identifier = Utf8ToUtf16(itemId);
    OPCITEMDEF definition{};
    definition.szItemID = identifier.data();
    definition.bActive = TRUE;
    // The server hands this number back in OnDataChange, so it has to be chosen before AddItems,
    // after which changes may already come.
    definition.hClient = feed;
    OPCITEMRESULT* rawResults = nullptr;
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = group.items->AddItems(1, &definition, &rawResults, &rawErrors);
    TaskMemory<OPCITEMRESULT> results(rawResults);
    TaskMemory<HRESULT> errors(rawErrors);
    error = FAILED(hr) ? hr : (errors ? errors.get()[0] : E_POINTER);
    if (results) CoTaskMemFree(results.get()[0].pBlob);
    if (FAILED(error) || !results) {
        // A group without members was opened for this item alone, so it goes again. It is taken
        // out of the map under the lock and closed outside it; `slot` and `group` must not be used
        // after the erase.
        if (group.members.empty()) {
            auto emptied = std::move(slot);
            groups_.erase({rateMs, percentDeadband});
            ComPtr<IOPCServer> server = server_;
            guard.unlock();
            CloseGroup(server.Get(), *emptied);
        }
        return 0;
    }
    group.members[itemId] = Group::Item{results.get()[0].hServer, feed, 1};
    // The raw pointer stays good while other groups come and go, since the map holds each group
    // through a unique_ptr. It has to go no later than the group.
    monitors_[feed] = MonitorEntry{&group, itemId};
    return feed;
}

// Gives back one use of a feed. An unknown number, such as the 0 of a failed Monitor, is ignored.
// The item leaves the server with its last user, and the group with its last item.
void DaBridge::Unmonitor(uint32_t feed) {
    std::unique_lock guard(lock_);
    const auto found = monitors_.find(feed);
    if (found == monitors_.end()) return;
    Group* group = found->second.group;
    auto member = group->members.find(found->second.itemId);
    if (member == group->members.end() || --member->second.users > 0) return;
    // Copied, because the member is erased before the server is asked to remove the item.
    OPCHANDLE handle = member->second.serverHandle;
    group->members.erase(member);
    monitors_.erase(found);
    if (!group->members.empty()) {
        HRESULT* rawErrors = nullptr;
        group->items->RemoveItems(1, &handle, &rawErrors);
        CoTaskMemFree(rawErrors);
        return;
    }
    // The group's last item: the group goes, so that the scanner may stop when nothing is left.
    const auto key = std::make_pair(group->rateMs, group->percentDeadband);
    // Taken out of the map while locked, so that a Monitor for the same pair opens a new group
    // instead of joining one that is being closed.
    auto emptied = std::move(groups_[key]);
    groups_.erase(key);
    ComPtr<IOPCServer> server = server_;
    guard.unlock();
    CloseGroup(server.Get(), *emptied);
}

// Lists the monitoring groups with rate, deadband and item count. The read and write group is not
// among them.
std::vector<GroupInfo> DaBridge::Groups() {
    std::lock_guard guard(lock_);
    std::vector<GroupInfo> groups;
    for (const auto& [key, group] : groups_) groups.push_back(GroupInfo{key.first, key.second, group->members.size()});
    return groups;
}

// Asks the server for its status outside the lock. `out` is written only after the call has
// succeeded, so a failure leaves it as it was.
HRESULT DaBridge::Status(ServerStatus& out) {
    ComPtr<IOPCServer> server;
    {
        std::lock_guard guard(lock_);
        server = server_;
    }
    if (!server) return E_UNEXPECTED;
    OPCSERVERSTATUS* raw = nullptr;
    const HRESULT hr = server->GetStatus(&raw);
    TaskMemory<OPCSERVERSTATUS> status(raw);
    if (FAILED(hr)) return hr;
    if (!status) return E_POINTER;
    // The vendor text is a second task-memory block of its own: freed here, whatever happens.
    TaskMemory<OLECHAR> vendor(status->szVendorInfo);
    out.state = status->dwServerState;
    out.startTime = FileTimeValue(status->ftStartTime);
    out.currentTime = FileTimeValue(status->ftCurrentTime);
    out.lastUpdateTime = FileTimeValue(status->ftLastUpdateTime);
    out.groupCount = status->dwGroupCount;
    out.bandWidth = status->dwBandWidth;
    out.majorVersion = status->wMajorVersion;
    out.minorVersion = status->wMinorVersion;
    out.buildNumber = status->wBuildNumber;
    out.vendorInfo = vendor ? Utf16ToUtf8(vendor.get()) : std::string();
    return S_OK;
}

// Called from the server's data callback. It takes batchLock_ alone and never lock_, so it does
// not wait for a method that holds lock_ during a server call. Changes are appended in order of
// arrival, and several for one item are all kept.
void DaBridge::Collect(std::vector<Change>&& changes) {
    std::lock_guard guard(batchLock_);
    if (stopping_) return;
    if (batch_.empty()) {
        batch_ = std::move(changes);
    } else {
        batch_.insert(batch_.end(), std::make_move_iterator(changes.begin()), std::make_move_iterator(changes.end()));
    }
}

void DaBridge::FlushLoop() {
    std::unique_lock guard(batchLock_);
    while (!stopping_) {
        // Collect does not wake the flusher: the wait lasts the full 10 ms unless Stop ends it.
        // All changes that arrive meanwhile go out in one call.
        batchWake_.wait_for(guard, kFlushPeriod, [this] { return stopping_; });
        if (stopping_ || batch_.empty()) continue;
        std::vector<Change> batch = std::move(batch_);
        // A moved-from vector has no promised content, and Collect tests batch_ for empty.
        batch_.clear();
        guard.unlock();
        // Called unlocked, so that Collect can go on filling the next batch while the sink works.
        if (sink_) sink_(std::move(batch));
        guard.lock();
    }
}

}  // namespace ua
