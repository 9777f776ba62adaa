/*
 * Implements the OPC DA server object: it connects to a host, owns the groups made through it,
 * reports status and browses the address space. FinalConstruct obtains the host, the component and
 * the browse position that the other methods rely on, and the destructor gives them back after
 * detaching the groups. Each group sits in two maps, by handle and by name, which change together
 * under tableLock_. Code that holds several of the server's locks takes stateLock_ first, then
 * browseLock_ or tableLock_; the opposite order could deadlock.
 */
#include "opcda/opc_server.h"

#include <cstdio>
#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/enum_item_id.h"
#include "diagnostics/counter_block.h"
#include "opcda/da_component.h"
#include "opcda/handle_registry.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "runtime/out_of_memory.h"

namespace {

// Both ends are allowed. A NaN fails both comparisons and is refused as well.
bool DeadbandInRange(float percent) noexcept { return percent >= 0.0f && percent <= 100.0f; }

// Counts the calls of the item identifier enumerations that this server hands to its client.
// The enumerations live in the address space, which knows no counters; they reach the host's
// block through this object, which holds the host for as long as an enumeration holds it. So
// counting is one addition: no lookup and no lock, also while the host stops.
class EnumItemIdCalls final : public ComObject<EnumItemIdCalls, IEnumItemIdCallCounter> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    EnumItemIdCalls(CounterBlock& counters, ComPtr<IUnknown> keepAlive)
        : counters_(counters), keepAlive_(std::move(keepAlive)) {}

    void CountCall(EnumItemIdMethod method) noexcept override {
        // The method's number is added to the counter of Next, so the counters of this enumeration
        // must stay consecutive and in the order of EnumItemIdMethod.
        counters_.Increment(kCounter_OPCEnumItemID_IEnumString_Next + static_cast<DWORD>(method));
    }

private:
    CounterBlock& counters_;
    const ComPtr<IUnknown> keepAlive_;
};

}  // namespace

// The last update time is a shared object because CreateGroupLocked hands it to each group while
// GetStatus reads it here. A group that outlives the server still has a valid one. It starts at 0.
COPCServer::COPCServer(ComPtr<IServerConnection> connection)
    : connection_(std::move(connection)), lastUpdate_(std::make_shared<std::atomic<ULONGLONG>>(0)) {}

// Sets the server up in order of dependence: host connection, component, counting object, browse
// position, registration. A failure returns at once and leaves the cleanup of what was reached to
// the destructor.
HRESULT COPCServer::FinalConstruct() {
    if (!connection_) return E_INVALIDARG;
    IUnknown* host = nullptr;
    IServerSide* side = nullptr;
    const HRESULT hr = connection_->Connect(kServerKindDA, &host, &side);
    if (FAILED(hr)) return hr;
    host_ = AdoptRef(host);
    side_ = AdoptRef(side);
    // Set before the later steps can fail, so that the destructor disconnects even if construction
    // stops half way.
    connected_ = true;
    void* component = nullptr;
    if (!side_ || FAILED(side_->QueryInterface(CDAComponent::kClassIid, &component)) || component == nullptr)
        return E_FAIL;
    component_ = AdoptRef(static_cast<CDAComponent*>(component));
    ComPtr<EnumItemIdCalls> calls;
    if (const HRESULT made = MakeComObject(calls, component_->Counters(), host_); FAILED(made))
        return CountOutOfMemory(made);
    enumItemIdCalls_ = ComPtr<IEnumItemIdCallCounter>(calls.Get());
    // A component without a root is accepted too: organization_ keeps its initial value and the
    // browse position stays null.
    if (ComPtr<COPCAddressSpaceServer> root = component_->Root()) {
        organization_ = root->Organization();
        // Without a position the browse calls answer E_FAIL; the server serves all the rest.
        CountOutOfMemory(root->CreateBrowsePosition(browsePosition_));
    }
    // Registration comes last, so the component learns of this server only once its members are
    // filled in.
    component_->RegisterServer(this);
    return S_OK;
}

// The order matters: empty the maps, detach the groups, unregister, let go of the component,
// disconnect, and release the host last. Each step still needs what the later ones release.
COPCServer::~COPCServer() {
    std::vector<ComPtr<COPCGroup>> groups;
    {
        CWriteLock table(tableLock_);
        // Makes CreateGroupLocked refuse from now on, so no group can enter the maps after they
        // have been emptied.
        ending_ = true;
        for (auto& [handle, group] : groupsByHandle_) {
            HandleRegistry::LiveGroups().Erase(handle);
            // The references move to a local list so that the groups are detached and released
            // without the table lock held.
            groups.push_back(std::move(group));
        }
        groupsByHandle_.clear();
        groupsByName_.clear();
    }
    // Every group lets go of its tags and timed work while the host still runs; a group that a
    // client still holds stays a removed shell.
    for (const ComPtr<COPCGroup>& group : groups) group->DetachFromServer();
    groups.clear();
    // Also reached when FinalConstruct failed between finding the component and registering, so
    // the component has to accept a server it does not know.
    if (component_) component_->UnregisterServer(this);
    browsePosition_.Reset();
    component_.Reset();
    if (connected_) {
        // The local pointer keeps the server side alive through Disconnect and releases it at the
        // end of this block.
        ComPtr<IServerSide> side = std::move(side_);
        connection_->Disconnect(kServerKindDA, side.Get());
    }
    enumItemIdCalls_.Reset();
    host_.Reset();
}

CounterBlock* COPCServer::Counters() const noexcept { return component_ ? &component_->Counters() : nullptr; }

// Does nothing while there is no component, so a method can count its call before it checks
// component_ itself.
#define QUORVEL35_COUNT(id)                                      \
    do {                                                          \
        if (CounterBlock* counters = Counters()) counters->Increment(id); \
    } while (false)

// --- names

std::u16string COPCServer::GenerateGroupNameLocked(GroupNameMode mode) {
    // The caller holds the table lock for writing, since this reads the names and moves the
    // counter. With the counter at 3 and "$Group_3" and "$Group_4" taken, the result is "$Group_5"
    // and the counter becomes 6.
    DWORD value = nameCounter_;
    std::u16string name;
    for (;;) {
        // The name fits 25 wide characters: the longest, "$Group_-2147483648", has 18.
        char buffer[25];
        // Both modes draw from the same counter and differ only in the prefix. The cast makes
        // values above 2147483647 print as negative numbers.
        std::snprintf(buffer, sizeof buffer, mode == GroupNameMode::Client ? "$Group_%d" : "$$%d",
                      static_cast<int>(value));
        name = Utf8ToUtf16(buffer);
        if (groupsByName_.find(name) == groupsByName_.end()) break;
        ++value;
    }
    // The counter moves on even if the caller then fails to create its group, so numbers can be
    // skipped.
    nameCounter_ = value + 1;
    return name;
}

// The name is not reserved: nothing enters the map here, so a client may still take it by name
// before the caller uses it.
std::u16string COPCServer::GenerateGroupName(GroupNameMode mode) {
    CWriteLock table(tableLock_);
    return GenerateGroupNameLocked(mode);
}

std::size_t COPCServer::GroupCount() const {
    CReadLock table(tableLock_);
    return groupsByHandle_.size();
}

// --- groups

HRESULT COPCServer::CreateGroupLocked(const GroupDefinition& definition, ComPtr<COPCGroup>& group) {
    // The caller holds the table lock for writing and has made sure the name is free. That check
    // matters because emplace leaves an existing entry alone without an error, and the new group
    // would then be in the handle map only.
    group.Reset();
    if (ending_) return E_FAIL;
    ComPtr<COPCGroup> created;
    HRESULT hr = MakeComObject(created, this, component_, lastUpdate_, host_);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    // The group enters the maps only after it is initialised, so a failure up to here leaves
    // nothing in them to undo.
    hr = created->Initialize(definition);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    try {
        groupsByHandle_.emplace(created->ServerHandle(), created);
        try {
            groupsByName_.emplace(definition.name, created);
        } catch (const std::bad_alloc&) {
            // If the name map runs out of memory, the handle entry is taken back, so a group is in
            // both maps or in neither. The outer handler then detaches the group.
            groupsByHandle_.erase(created->ServerHandle());
            throw;
        }
    } catch (const std::bad_alloc&) {
        created->DetachFromServer();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    group = std::move(created);
    return S_OK;
}

// Takes a group out of the live handles and both maps, with the table lock held for writing. The
// caller must pass a reference of its own, not the map's entry, because the group is still used
// after its handle entry is erased. Detaching is left to the caller.
void COPCServer::ForgetGroupLocked(const ComPtr<COPCGroup>& group) {
    HandleRegistry::LiveGroups().Erase(group->ServerHandle());
    groupsByHandle_.erase(group->ServerHandle());
    for (auto it = groupsByName_.begin(); it != groupsByName_.end(); ++it) {
        // Found by pointer, as the map is keyed by name and the group is not asked for its own.
        if (it->second.Get() == group.Get()) {
            groupsByName_.erase(it);
            break;
        }
    }
}

HRESULT COPCServer::AddGroup(LPCWSTR name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE clientGroup,
                             LONG* timeBias, float* percentDeadband, DWORD localeId, OPCHANDLE* serverGroup,
                             DWORD* revisedUpdateRate, REFIID iid, IUnknown** group) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCServer_AddGroup);
    // The outputs are cleared before any check, so a failing call leaves no old handle, rate or
    // pointer behind.
    if (serverGroup != nullptr) *serverGroup = 0;
    if (revisedUpdateRate != nullptr) *revisedUpdateRate = 0;
    if (group != nullptr) *group = nullptr;
    if (!component_) return E_FAIL;
    if (serverGroup == nullptr || group == nullptr) return E_INVALIDARG;

    ComPtr<COPCGroup> created;
    DWORD revised = 0;
    {
        // Held from the name check to the insertion; otherwise two calls with the same name could
        // both find it free.
        CWriteLock table(tableLock_);
        if (percentDeadband != nullptr && !DeadbandInRange(*percentDeadband)) return E_INVALIDARG;
        GroupDefinition definition;
        try {
            // A null name and an empty one both ask for a generated name.
            if (name != nullptr && name[0] != u'\0') {
                if (groupsByName_.find(std::u16string_view(name)) != groupsByName_.end()) return OPC_E_DUPLICATENAME;
                definition.name = name;
            } else {
                definition.name = GenerateGroupNameLocked(GroupNameMode::Client);
            }
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        // Without a bias from the client the host's time zone bias is used, and failing to get it
        // fails the call before a group exists.
        if (timeBias == nullptr) {
            const HRESULT hr = component_->Host().GetTimeZoneBias(&definition.timeBias);
            if (FAILED(hr)) return hr;
        } else {
            definition.timeBias = *timeBias;
        }
        definition.deadband = percentDeadband != nullptr ? *percentDeadband : 0.0f;
        definition.active = active;
        definition.requestedUpdateRate = requestedUpdateRate;
        definition.clientHandle = clientGroup;
        definition.localeId = localeId;

        HRESULT hr = CreateGroupLocked(definition, created);
        if (FAILED(hr)) return hr;
        hr = created->GetRevisedUpdateRate(&revised);
        if (FAILED(hr)) {
            // The group is already in the maps at this point, so it has to be taken out again
            // before the error is returned.
            ForgetGroupLocked(created);
            created->DetachFromServer();
            return hr;
        }
    }
    if (revisedUpdateRate != nullptr) *revisedUpdateRate = revised;
    // Done after the table lock is released. The local reference keeps the group alive even if
    // another call removes it in between.
    const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(group));
    if (FAILED(hr)) {
        // A client that gets no interface could not use the group, so it is removed again and the
        // revised rate goes back to 0. The handle was not yet given out.
        DropGroup(created->ServerHandle());
        if (revisedUpdateRate != nullptr) *revisedUpdateRate = 0;
        return hr;
    }
    *serverGroup = created->ServerHandle();
    // If 100 was requested and the group settled on 250, the client gets OPC_S_UNSUPPORTEDRATE.
    // That is a success code: the group exists and the outputs are valid.
    return revised != requestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT COPCServer::GetErrorString(HRESULT, LCID, LPWSTR* text) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCServer_GetErrorString);
    if (text != nullptr) *text = nullptr;
    return E_NOTIMPL;
}

HRESULT COPCServer::GetGroupByName(LPCWSTR name, REFIID iid, IUnknown** group) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCServer_GetGroupByName);
    if (group == nullptr) return E_INVALIDARG;
    *group = nullptr;
    if (name == nullptr) return E_INVALIDARG;
    ComPtr<COPCGroup> found;
    {
        CReadLock table(tableLock_);
        const auto entry = groupsByName_.find(std::u16string_view(name));
        if (entry == groupsByName_.end()) return E_INVALIDARG;
        // The reference is taken under the lock, so a RemoveGroup running right after it cannot
        // destroy the group before QueryInterface is called.
        found = entry->second;
    }
    return found->QueryInterface(iid, reinterpret_cast<void**>(group));
}

HRESULT COPCServer::GetStatus(OPCSERVERSTATUS** status) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCServer_GetStatus);
    if (status == nullptr) return E_INVALIDARG;
    *status = nullptr;
    if (!component_) return E_FAIL;
    // The client frees the result with CoTaskMemFree, so the structure and the vendor string both
    // come from the COM task allocator.
    OPCSERVERSTATUS* result = CoTaskMemAllocArray<OPCSERVERSTATUS>(1);
    if (result == nullptr) return CountOutOfMemory(E_OUTOFMEMORY);
    *result = OPCSERVERSTATUS{};
    IDAHostServices& host = component_->Host();
    HRESULT hr = S_OK;
    {
        CriticalSectionLock state(stateLock_);
        DWORD serverState = 0;
        std::u16string vendor;
        // Each step runs only if the one before it succeeded, so hr keeps the first failure and
        // the cleanup below is the single way out for errors.
        hr = host.GetStartTime(&result->ftStartTime);
        if (SUCCEEDED(hr)) hr = host.GetCurrentTime(&result->ftCurrentTime);
        if (SUCCEEDED(hr)) hr = host.GetServerState(&serverState);
        if (SUCCEEDED(hr)) hr = host.GetBandwidth(&result->dwBandWidth);
        if (SUCCEEDED(hr)) hr = host.GetVersion(&result->wMajorVersion, &result->wMinorVersion, &result->wBuildNumber);
        if (SUCCEEDED(hr)) hr = host.GetVendorInfo(vendor);
        if (SUCCEEDED(hr)) {
            const ULONGLONG last = lastUpdate_->load(std::memory_order_relaxed);
            result->ftLastUpdateTime = UInt64ToFileTime(last);
            result->dwServerState = static_cast<OPCSERVERSTATE>(serverState);
            // GroupCount takes the table lock while the state lock is held, so code holding the
            // table lock must not ask for the state lock.
            result->dwGroupCount = static_cast<DWORD>(GroupCount());
            result->wReserved = 0;
            result->szVendorInfo = CoTaskMemDuplicateString(vendor.c_str(), vendor.size());
            if (result->szVendorInfo == nullptr) hr = CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    if (FAILED(hr)) {
        // The structure was zeroed after allocation, so the string pointer is null if the failure
        // came before it was set, and CoTaskMemFree ignores null.
        CoTaskMemFree(result->szVendorInfo);
        CoTaskMemFree(result);
        return hr;
    }
    *status = result;
    return S_OK;
}

HRESULT COPCServer::RemoveGroup(OPCHANDLE serverGroup, BOOL force) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCServer_RemoveGroup);
    ComPtr<COPCGroup> group;
    {
        CWriteLock table(tableLock_);
        const auto entry = groupsByHandle_.find(serverGroup);
        if (entry == groupsByHandle_.end()) return E_INVALIDARG;
        if (!HandleRegistry::LiveGroups().Erase(serverGroup)) return E_FAIL;
        // The name is found through the map, not asked of the group: a group calls in here
        // under its own lock, so the table lock never waits for a group's lock.
        auto named = groupsByName_.begin();
        while (named != groupsByName_.end() && named->second.Get() != entry->second.Get()) ++named;
        if (named == groupsByName_.end()) return E_INVALIDARG;
        // The reference moves out of the map, so erasing the entries does not destroy the group
        // under the table lock.
        group = std::move(entry->second);
        groupsByHandle_.erase(entry);
        groupsByName_.erase(named);
    }
    group->DetachFromServer();
    // Detach hands over the pointer without releasing it, so that Release can be called by hand
    // for its result. Anything above 0 means someone still holds the group.
    const ULONG remaining = group.Detach()->Release();
    // Force changes only the return value: the group is removed either way, and without it a group
    // still held is reported as OPC_S_INUSE.
    if (force) return S_OK;
    return remaining > 0 ? OPC_S_INUSE : S_OK;
}

// Removes a group without a result to report. A handle that is not in the map is ignored, since
// another call may have removed the group first.
void COPCServer::DropGroup(OPCHANDLE serverGroup) {
    ComPtr<COPCGroup> group;
    {
        CWriteLock table(tableLock_);
        const auto entry = groupsByHandle_.find(serverGroup);
        if (entry == groupsByHandle_.end()) return;
        // Copied rather than moved, so the group stays alive while ForgetGroupLocked erases both
        // entries and until it is detached below.
        group = entry->second;
        ForgetGroupLocked(group);
    }
    group->DetachFromServer();
}

HRESULT COPCServer::CreateGroupEnumerator(OPCENUMSCOPE, REFIID, IUnknown** enumerator) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCServer_CreateGroupEnumerator);
    if (enumerator != nullptr) *enumerator = nullptr;
    return E_NOTIMPL;
}

HRESULT COPCServer::RenameGroup(COPCGroup* group, LPCWSTR newName) {
    if (group == nullptr || newName == nullptr || newName[0] == u'\0') return E_INVALIDARG;
    CWriteLock table(tableLock_);
    const auto taken = groupsByName_.find(std::u16string_view(newName));
    // A name held by the group itself is no conflict, so renaming a group to its present name is
    // allowed.
    if (taken != groupsByName_.end() && taken->second.Get() != group) return OPC_E_DUPLICATENAME;
    auto current = groupsByName_.begin();
    while (current != groupsByName_.end() && current->second.Get() != group) ++current;
    if (current == groupsByName_.end()) return E_FAIL;
    try {
        std::u16string name(newName);
        ComPtr<COPCGroup> held = std::move(current->second);
        groupsByName_.erase(current);
        groupsByName_.emplace(name, held);
        group->SetNameByServer(std::move(name));
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Makes a group from a complete definition and returns the object itself, where AddGroup returns
// an interface and a handle. An empty name gets a generated one, and the lock again covers both
// the check and the insertion.
HRESULT COPCServer::CreateGroup(const GroupDefinition& definition, ComPtr<COPCGroup>& group) {
    group.Reset();
    if (!component_) return E_FAIL;
    CWriteLock table(tableLock_);
    // The caller's definition is const, so the name is filled in on a copy.
    GroupDefinition named = definition;
    try {
        if (named.name.empty())
            named.name = GenerateGroupNameLocked(GroupNameMode::Client);
        else if (groupsByName_.find(named.name) != groupsByName_.end())
            return OPC_E_DUPLICATENAME;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return CreateGroupLocked(named, group);
}

void COPCServer::TakeShutdownReason(std::u16string reason) {
    CriticalSectionLock state(stateLock_);
    shutdownReason_ = std::move(reason);
}

std::u16string COPCServer::ShutdownReason() const {
    CriticalSectionLock state(stateLock_);
    // The copy is made before the lock is released, so a new reason arriving at the same time
    // cannot change the text being read.
    return shutdownReason_;
}

// Empties the server's maps and passes the references on to the caller, appended to the list.
// Unlike the destructor it calls ForgetServer instead of DetachFromServer, so further handling of
// the groups is up to the caller.
void COPCServer::TakeGroupsForEnd(std::vector<ComPtr<COPCGroup>>& groups) {
    // The list may already hold other groups. With 3 in it and 2 added here, only entries 3 and 4
    // are told to forget their server.
    const std::size_t first = groups.size();
    {
        CWriteLock table(tableLock_);
        for (auto& [handle, group] : groupsByHandle_) {
            HandleRegistry::LiveGroups().Erase(handle);
            groups.push_back(std::move(group));
        }
        groupsByHandle_.clear();
        groupsByName_.clear();
    }
    for (std::size_t i = first; i < groups.size(); ++i) groups[i]->ForgetServer();
}

// --- IOPCBrowseServerAddressSpace

HRESULT COPCServer::QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCBrowseServerAddressSpace_QueryOrganization);
    if (nameSpaceType == nullptr) return E_INVALIDARG;
    CriticalSectionLock state(stateLock_);
    *nameSpaceType = static_cast<OPCNAMESPACETYPE>(organization_);
    return S_OK;
}

HRESULT COPCServer::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCBrowseServerAddressSpace_ChangeBrowsePosition);
    CriticalSectionLock state(stateLock_);
    // The position is state shared by the browse calls: a move made here decides what the next
    // BrowseOPCItemIDs or GetItemID starts from. The lock keeps a browse from seeing it half
    // moved.
    CriticalSectionLock browse(browseLock_);
    if (!browsePosition_) return E_FAIL;
    // A null name is passed on as an empty one, so the position never sees a null pointer.
    return CountOutOfMemory(
        browsePosition_->ChangePosition(direction, name != nullptr ? std::u16string_view(name) : std::u16string_view()));
}

HRESULT COPCServer::BrowseOPCItemIDs(OPCBROWSETYPE filterType, LPCWSTR filterCriteria, VARTYPE dataTypeFilter,
                                     DWORD accessRightsFilter, IEnumString** enumerator) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCBrowseServerAddressSpace_BrowseOPCItemIDs);
    if (enumerator == nullptr) return E_INVALIDARG;
    *enumerator = nullptr;
    CriticalSectionLock state(stateLock_);
    CriticalSectionLock browse(browseLock_);
    if (!browsePosition_) return E_FAIL;
    // The counting object goes along so that calls on the returned enumeration reach the host's
    // counters, even after this method has returned.
    return CountOutOfMemory(browsePosition_->BrowseItemIDs(
        filterType, filterCriteria != nullptr ? std::u16string_view(filterCriteria) : std::u16string_view(),
        dataTypeFilter, accessRightsFilter, enumerator, enumItemIdCalls_.Get()));
}

HRESULT COPCServer::GetItemID(LPWSTR itemDataId, LPWSTR* itemId) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCBrowseServerAddressSpace_GetItemID);
    if (itemId == nullptr) return E_INVALIDARG;
    *itemId = nullptr;
    CriticalSectionLock state(stateLock_);
    CriticalSectionLock browse(browseLock_);
    if (!browsePosition_) return E_FAIL;
    std::u16string full;
    const HRESULT hr =
        browsePosition_->GetItemIDOf(itemDataId != nullptr ? std::u16string_view(itemDataId) : std::u16string_view(), full);
    // On failure the output stays null, as set above; only a complete identifier is copied to task
    // memory, which the client frees.
    if (FAILED(hr)) return CountOutOfMemory(hr);
    *itemId = CoTaskMemDuplicateString(full.c_str(), full.size());
    return *itemId == nullptr ? CountOutOfMemory(E_OUTOFMEMORY) : S_OK;
}

// Access paths are not offered: the call is counted, the output cleared and E_NOTIMPL returned.
HRESULT COPCServer::BrowseAccessPaths(LPCWSTR, IEnumString** enumerator) {
    QUORVEL35_COUNT(kCounter_OPCServer_IOPCBrowseServerAddressSpace_BrowseAccessPaths);
    if (enumerator != nullptr) *enumerator = nullptr;
    CriticalSectionLock state(stateLock_);
    CriticalSectionLock browse(browseLock_);
    return E_NOTIMPL;
}

#undef QUORVEL35_COUNT

// --- creation

HRESULT CreateDAServer(IServerConnection* connection, REFIID iid, void** object) {
    // Creates a server for a connection and returns the interface asked for. The output is cleared
    // before the connection is checked, so a failure leaves null in it.
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (connection == nullptr) return E_INVALIDARG;
    ComPtr<COPCServer> server;
    const HRESULT hr = MakeComObject(server, ComPtr<IServerConnection>(connection));
    if (FAILED(hr)) return CountOutOfMemory(hr);
    // On success the caller holds its own reference and the local one goes away on return. If the
    // interface is not supported, the local reference was the last one, and the destructor
    // disconnects from the host again.
    return server->QueryInterface(iid, object);
}
