// COPCGroup: IOPCGroupStateMgt and the private state setters.
#include "addrspace/address_space_lock.h"
#include "diagnostics/counter_block.h"
#include "opcda/da_component.h"
#include "opcda/opc_group.h"
#include "opcda/opc_server.h"
#include "platform/com/taskalloc.h"
#include "runtime/out_of_memory.h"

namespace {
// Both ends are allowed: 0 and 100 pass, 100.5 does not. A NaN fails both comparisons and is
// refused too.
bool DeadbandInRange(float percent) noexcept { return percent >= 0.0f && percent <= 100.0f; }
}  // namespace

// Every output is optional, and a null pointer just skips that value. The name is copied first
// because it is the only step that can fail; on its failure no other output has been written.
HRESULT COPCGroup::GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias, float* percentDeadband,
                            DWORD* localeId, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) {
    Counters().Increment(kCounter_OPCGroup_IOPCGroupStateMgt_GetState);
    if (name != nullptr) *name = nullptr;
    if (IsRemoved()) return E_FAIL;
    CReadLock group(groupLock_);
    // Removal may have happened while waiting for the lock, so the first test is not enough.
    if (IsRemoved()) return E_FAIL;
    if (name != nullptr) {
        *name = CoTaskMemDuplicateString(name_.c_str(), name_.size());
        if (*name == nullptr) return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // The rate in force, which may differ from the one the client asked for.
    if (updateRate != nullptr) *updateRate = subscription_->RevisedRate();
    if (active != nullptr) *active = IsActive() ? TRUE : FALSE;
    if (timeBias != nullptr) *timeBias = timeBias_;
    if (percentDeadband != nullptr) *percentDeadband = deadband_;
    if (localeId != nullptr) *localeId = localeId_;
    if (clientGroup != nullptr) *clientGroup = ClientGroupHandle();
    if (serverGroup != nullptr) *serverGroup = serverHandle_;
    return S_OK;
}

// A null input leaves that setting as it is, but `revisedUpdateRate` is required even when no rate
// is requested. Settings are applied one after another; the first failure ends the chain, and
// those already applied stay applied.
HRESULT COPCGroup::SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active, LONG* timeBias,
                            float* percentDeadband, DWORD* localeId, OPCHANDLE* clientGroup) {
    Counters().Increment(kCounter_OPCGroup_IOPCGroupStateMgt_SetState);
    CReadLock group(groupLock_);
    if (IsRemoved()) return E_FAIL;
    if (revisedUpdateRate == nullptr) return E_INVALIDARG;
    // Checked before anything is applied, so a deadband out of range changes nothing in the group.
    if (percentDeadband != nullptr && !DeadbandInRange(*percentDeadband)) return E_INVALIDARG;

    HRESULT hr = S_OK;
    if (requestedUpdateRate != nullptr) hr = SetUpdateRate(*requestedUpdateRate);
    if (SUCCEEDED(hr) && timeBias != nullptr) hr = SetTimeBias(*timeBias);
    if (SUCCEEDED(hr) && percentDeadband != nullptr) hr = SetDeadband(*percentDeadband);
    if (SUCCEEDED(hr) && localeId != nullptr) SetLocaleId(*localeId);
    if (SUCCEEDED(hr) && clientGroup != nullptr) hr = SetClientGroupHandle(*clientGroup);
    if (FAILED(hr)) return hr;

    // The revised rate is fetched before activation: if it cannot be had, the active state is left
    // alone.
    DWORD revised = 0;
    hr = GetRevisedUpdateRate(&revised);
    if (FAILED(hr)) return hr;
    if (active != nullptr) {
        hr = SetActive(*active);
        if (FAILED(hr)) return hr;
    }
    *revisedUpdateRate = revised;
    // A success code, not an error: a client that asks for 100 where the subscription settles on
    // 250 gets 250 in `revisedUpdateRate` and this code. Without a requested rate there is nothing
    // to compare.
    if (requestedUpdateRate != nullptr && revised != *requestedUpdateRate) return OPC_S_UNSUPPORTEDRATE;
    return S_OK;
}

HRESULT COPCGroup::SetName(LPCWSTR name) {
    Counters().Increment(kCounter_OPCGroup_IOPCGroupStateMgt_SetName);
    // Held for writing until RenameGroup returns, which keeps out GetState, whose copy of the name
    // is made under the read lock.
    CWriteLock group(groupLock_);
    if (IsRemoved()) return E_FAIL;
    if (name == nullptr || name[0] == u'\0') return E_INVALIDARG;
    if (server_ == nullptr) return E_FAIL;
    return server_->RenameGroup(this, name);
}

// Makes an inactive group on the same server with this group's settings, then copies the items
// into it. Either the client gets a complete clone or the new group is dropped again and `group`
// is null.
HRESULT COPCGroup::CloneGroup(LPCWSTR name, REFIID iid, IUnknown** group) {
    Counters().Increment(kCounter_OPCGroup_IOPCGroupStateMgt_CloneGroup);
    if (group == nullptr) return E_INVALIDARG;
    *group = nullptr;
    CReadLock guard(groupLock_);
    if (IsRemoved() || server_ == nullptr) return E_FAIL;

    GroupDefinition definition;
    try {
        if (name != nullptr) definition.name = name;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    definition.active = FALSE;
    // The revised rate, not the one first requested, serves as the clone's request.
    definition.requestedUpdateRate = subscription_->RevisedRate();
    definition.clientHandle = ClientGroupHandle();
    definition.timeBias = timeBias_;
    definition.deadband = deadband_;
    definition.localeId = localeId_;

    ComPtr<COPCGroup> clone;
    HRESULT hr = server_->CreateGroup(definition, clone);
    if (FAILED(hr)) return hr;
    ComPtr<IOPCItemMgt> itemMgt;
    hr = clone->QueryInterface(IOPCItemMgt::kIid, itemMgt.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr)) {
        hr = clone->QueryInterface(iid, reinterpret_cast<void**>(group));
        // The caller sees a single code for an interface the clone does not give.
        if (hr == E_INVALIDARG) hr = E_NOINTERFACE;
    }
    if (SUCCEEDED(hr)) {
        // The client's pointer is already filled by now, so a failed copy has to release and null
        // it. Only failures count: another success code from the copy still ends in S_OK.
        const HRESULT copied = CopyItemsTo(*clone);
        if (FAILED(copied)) {
            (*group)->Release();
            *group = nullptr;
            hr = copied;
        }
    }
    if (FAILED(hr)) {
        // CreateGroup has already entered the clone at the server; letting go of the local
        // reference alone would leave it there.
        server_->DropGroup(clone->ServerHandle());
        return hr;
    }
    return S_OK;
}

// --- private setters (IDAGroupPrivate); the callers hold the group lock or own the group alone

HRESULT COPCGroup::SetUpdateRate(DWORD requested) {
    if (!subscription_) return E_FAIL;
    DWORD revised = 0;
    bool changed = false;
    const HRESULT hr = subscription_->ReviseUpdateRate(requested, &revised, &changed);
    if (FAILED(hr)) return hr;
    // An unchanged rate spares the walk over every tag.
    if (changed) RecomputeItemRates();
    return S_OK;
}

// Copies the item list under the item lock and calls the tags after releasing it; the copied
// references keep the items alive even if they are removed meanwhile.
void COPCGroup::RecomputeItemRates() {
    std::vector<ComPtr<COPCItem>> items;
    {
        CReadLock guard(itemLock_);
        items = items_.Items();
    }
    const DWORD rate = subscription_->RevisedRate();
    // Each tag asks its subscribers for their rates again and moves to a channel of the new
    // fastest rate when that changed.
    for (const ComPtr<COPCItem>& item : items)
        if (item->Tag()) item->Tag()->RecomputeRates(0, rate);
}

HRESULT COPCGroup::GetRevisedUpdateRate(DWORD* revised) {
    if (revised == nullptr) return E_POINTER;
    if (!subscription_) return E_FAIL;
    *revised = subscription_->RevisedRate();
    // A rate of 0 counts as none: the output then holds 0 and the call fails.
    return *revised == 0 ? E_FAIL : S_OK;
}

HRESULT COPCGroup::SetTimeBias(LONG bias) {
    CWriteLock guard(groupLock_);
    timeBias_ = bias;
    return S_OK;
}

HRESULT COPCGroup::SetDeadband(float percent) {
    // Repeats SetState's test so that callers coming another way are held to the range as well.
    if (!DeadbandInRange(percent)) return E_INVALIDARG;
    CWriteLock guard(groupLock_);
    deadband_ = percent;
    // Kept in two places: `deadband_` answers GetState and CloneGroup, the subscription gets its
    // own setting.
    if (subscription_) subscription_->SetDeadband(percent);
    return S_OK;
}

HRESULT COPCGroup::SetLocaleId(DWORD localeId) {
    CWriteLock guard(groupLock_);
    localeId_ = localeId;
    return S_OK;
}

HRESULT COPCGroup::SetClientGroupHandle(OPCHANDLE handle) {
    // Atomic, so a reader gets a whole handle, old or new; relaxed order promises nothing about
    // other fields.
    clientHandle_.store(handle, std::memory_order_relaxed);
    return S_OK;
}

HRESULT COPCGroup::SetActive(BOOL active) {
    const bool becomesActive = active != FALSE;
    // The exchange returns the old state in the same step, so of two threads activating at once
    // only one sees the change and queues the items.
    const bool was = active_.exchange(becomesActive, std::memory_order_acq_rel);
    // A group that becomes active sends the current state of its active items at its next
    // update, as a client that activates a group expects.
    if (becomesActive && !was && subscription_) subscription_->QueueAllActive(ActiveItems());
    return S_OK;
}
