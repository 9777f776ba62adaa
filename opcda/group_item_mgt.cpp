// COPCGroup: IOPCItemMgt.
#include <new>

#include "addrspace/address_space_lock.h"
#include "diagnostics/counter_block.h"
#include "opcda/da_component.h"
#include "opcda/group_support.h"
#include "opcda/handle_registry.h"
#include "opcda/item_enumerator.h"
#include "opcda/opc_group.h"
#include "tagcache/opc_scanner.h"
#include "runtime/out_of_memory.h"

using group_support::OutArray;

namespace {

// Keeps the subscription's delivery suspended for a batch.
class DeliverySuspension {
public:
    // Suspends in the constructor and resumes in the destructor, so each return path of a batch
    // resumes delivery. A null subscription is accepted and makes both steps do nothing.
    explicit DeliverySuspension(COPCSubscriptionGroup* subscription) : subscription_(subscription) {
        if (subscription_ != nullptr) subscription_->SuspendDelivery();
    }
    ~DeliverySuspension() {
        if (subscription_ != nullptr) subscription_->ResumeDelivery();
    }
    // A copy would resume delivery a second time for a single suspension.
    DeliverySuspension(const DeliverySuspension&) = delete;
    DeliverySuspension& operator=(const DeliverySuspension&) = delete;

private:
    COPCSubscriptionGroup* subscription_;
};

}  // namespace

// Builds one item in steps: resolve the id, get the tag, make the item, issue its handle,
// subscribe it, enter it in the table. Any failure undoes what was done, so a rejected definition
// leaves neither a handle nor a tag request behind. It changes `items_` without locking; AddItems
// holds the item lock for writing around it.
HRESULT COPCGroup::AddOneItem(const OPCITEMDEF& definition, OPCITEMRESULT& result, ComPtr<COPCItem>& added) {
    // Cleared first, so every failure leaves an all-zero result.
    result = OPCITEMRESULT{};
    if (definition.szItemID == nullptr || definition.szItemID[0] == u'\0') return OPC_E_INVALIDITEMID;
    std::u16string itemId;
    try {
        itemId = definition.szItemID;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    ComPtr<COPCAddressSpaceServer> root = component_->Root();
    if (!root) return OPC_E_UNKNOWNITEMID;
    ComPtr<COPCMemoryLeaf> leaf;
    HRESULT hr = root->ResolveLeaf(itemId, leaf);
    // A branch is no item a client can add.
    if (hr == E_FAIL) hr = OPC_E_UNKNOWNITEMID;
    if (FAILED(hr)) return hr;

    COPCScanner* scanner = component_->Host().Scanner();
    if (scanner == nullptr) return E_FAIL;
    ComPtr<COPCTag> tag;
    // A successful request must be matched by ReleaseTag if the item is not added. From here to
    // the common cleanup below, failures are therefore carried in `hr` instead of being returned
    // at once.
    hr = scanner->RequestTag(itemId, itemId, tag.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;

    ItemSetup setup;
    // Moved only now, since the tag request above still needed the text.
    setup.itemId = std::move(itemId);
    setup.clientHandle = definition.hClient;
    setup.active = definition.bActive != FALSE;
    setup.forceUpdate = forceUpdate_;
    setup.alwaysTimestamp = alwaysTimestamp_;
    ComPtr<COPCItem> item;
    // Each following step runs only while `hr` is a success, so the first failure skips the rest
    // and reaches the cleanup with its own code.
    hr = MakeComObject(item, subscription_, tag, setup);
    if (SUCCEEDED(hr)) hr = item->Initialize();
    if (SUCCEEDED(hr)) hr = item->SetRequestedType(definition.vtRequestedDataType);
    // 0 means no handle was issued yet; the cleanup relies on it to know whether there is one to
    // erase.
    OPCHANDLE handle = 0;
    if (SUCCEEDED(hr)) hr = HandleRegistry::ItemHandles().Issue(&handle);
    if (SUCCEEDED(hr)) {
        // Set before subscribing, so the item already has its handle when the tag learns of it.
        item->SetServerHandle(handle);
        hr = tag->Subscribe(item.Get(), 0, 0);
    }
    if (SUCCEEDED(hr)) {
        try {
            items_.Add(handle, item);
        } catch (const std::bad_alloc&) {
            // Only this failure comes after a successful Subscribe, so the subscription is undone
            // here and the common cleanup need not know about it.
            tag->Unsubscribe(item.Get(), 0, 0);
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        if (handle != 0) HandleRegistry::ItemHandles().Erase(handle);
        scanner->ReleaseTag(tag.Get());
        return hr;
    }
    // Joined last, when nothing can fail any more: the cleanup above has no step for leaving the
    // active set.
    if (item->IsActive()) subscription_->JoinActive(item.Get());
    result.hServer = handle;
    result.vtCanonicalDataType = item->CanonicalType();
    result.dwAccessRights = item->AccessRights();
    added = std::move(item);
    return S_OK;
}

// Adds a batch under one hold of the item lock. For three definitions of which one names an
// unknown id, the accepted count is 2, the rejected count 1 and the result S_FALSE, with both
// arrays three entries long and in the client's order.
HRESULT COPCGroup::AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCItemMgt_AddItems);
    if (IsRemoved()) return E_FAIL;
    // The group lock is taken before the item lock; RemoveItems and the other batch methods follow
    // the same order, and reversing it in one place could deadlock.
    CReadLock group(groupLock_);
    CWriteLock itemsGuard(itemLock_);
    // Tested again because the group may have been removed while this thread waited for the locks.
    if (IsRemoved()) return E_FAIL;
    if (results != nullptr) *results = nullptr;
    if (errors != nullptr) *errors = nullptr;
    if (count == 0 || items == nullptr || results == nullptr || errors == nullptr) return E_INVALIDARG;
    OutArray<OPCITEMRESULT> resultArray(count);
    OutArray<HRESULT> errorArray(count);
    if (!resultArray.Ok() || !errorArray.Ok()) return CountOutOfMemory(E_OUTOFMEMORY);
    Counters().Add(kCounter_ItemAddTotal, static_cast<LONG>(count));

    // Declared after the locks and so destroyed before them: delivery resumes while both are still
    // held.
    DeliverySuspension suspension(subscription_.Get());
    items_.Reserve(count);
    LONG accepted = 0;
    LONG rejected = 0;
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<COPCItem> added;
        // Whatever failed below (a tag, the item, a table), the client learns of it here.
        errorArray[i] = CountOutOfMemory(AddOneItem(items[i], resultArray[i], added));
        if (FAILED(errorArray[i])) {
            resultArray[i] = OPCITEMRESULT{};
            ++rejected;
        } else {
            ++accepted;
        }
    }
    // Before the item lock goes: lookups see the table in handle order.
    items_.Settle();
    Counters().Add(kCounter_ItemAddAccepted, accepted);
    Counters().Add(kCounter_ItemAddRejected, rejected);
    *results = resultArray.Release();
    *errors = errorArray.Release();
    return rejected > 0 ? S_FALSE : S_OK;
}

// Not offered, but counted, and the outputs are nulled so that the client finds no stray pointers
// in them.
HRESULT COPCGroup::ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT** results, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCItemMgt_ValidateItems);
    if (results != nullptr) *results = nullptr;
    if (errors != nullptr) *errors = nullptr;
    return E_NOTIMPL;
}

// The handle must be known both to this group's table and to the process-side registry. The item
// leaves the table under the lock, while the local reference keeps it alive for ReleaseItem, which
// runs after the lock is gone.
HRESULT COPCGroup::RemoveOneItem(OPCHANDLE serverHandle) {
    ComPtr<COPCItem> item;
    {
        CWriteLock guard(itemLock_);
        if (items_.Find(serverHandle) == nullptr || !HandleRegistry::ItemHandles().Contains(serverHandle))
            return OPC_E_INVALIDHANDLE;
        item = items_.Remove(serverHandle);
    }
    ReleaseItem(item);
    return S_OK;
}

namespace {

// The common frame of the per-handle item methods: counting, the removed test, the argument
// checks, the error array and the S_FALSE rule.
template <class PerHandle>
HRESULT ForEachHandle(COPCGroup& group, DWORD count, const OPCHANDLE* handles, HRESULT** errors, bool extraOk,
                      PerHandle perHandle) {
    // Nulled ahead of every check, so an early return leaves no stray pointer. `extraOk` is the
    // caller's verdict on its own additional array and counts as one more argument check.
    if (errors != nullptr) *errors = nullptr;
    if (group.IsRemoved()) return E_FAIL;
    if (count == 0 || handles == nullptr || errors == nullptr || !extraOk) return E_INVALIDARG;
    OutArray<HRESULT> errorArray(count);
    if (!errorArray.Ok()) return CountOutOfMemory(E_OUTOFMEMORY);
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        // Handles are processed in order and independently. RemoveItems given the same handle
        // twice yields S_OK, then OPC_E_INVALIDHANDLE, because the first pass has already taken it
        // out of the table; the result is S_FALSE.
        errorArray[i] = perHandle(i, handles[i]);
        if (FAILED(errorArray[i])) anyFailed = true;
    }
    *errors = errorArray.Release();
    return anyFailed ? S_FALSE : S_OK;
}

}  // namespace

HRESULT COPCGroup::RemoveItems(DWORD count, OPCHANDLE* serverItems, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCItemMgt_RemoveItems);
    CReadLock group(groupLock_);
    // One suspension for the whole batch, although RemoveOneItem takes and drops the item lock for
    // each handle.
    DeliverySuspension suspension(subscription_.Get());
    return ForEachHandle(*this, count, serverItems, errors, true,
                         [&](DWORD, OPCHANDLE handle) { return RemoveOneItem(handle); });
}

HRESULT COPCGroup::SetActiveState(DWORD count, OPCHANDLE* serverItems, BOOL active, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCItemMgt_SetActiveState);
    CReadLock group(groupLock_);
    DeliverySuspension suspension(subscription_.Get());
    const bool makeActive = active != FALSE;
    return ForEachHandle(*this, count, serverItems, errors, true, [&](DWORD, OPCHANDLE handle) -> HRESULT {
        ComPtr<COPCItem> item = FindItem(handle);
        if (!item) return OPC_E_INVALIDHANDLE;
        // Skips items already in the wanted state, so a repeated handle neither joins nor leaves
        // the active set twice.
        if (item->IsActive() == makeActive) return S_OK;
        if (makeActive) {
            // The flag goes up before joining and, in the other branch, down only after leaving.
            // In both directions an item in the subscription's active set has its flag set.
            item->SetActiveFlag(true);
            subscription_->JoinActive(item.Get());
        } else {
            subscription_->LeaveActive(item.Get());
            item->SetActiveFlag(false);
        }
        return S_OK;
    });
}

HRESULT COPCGroup::SetClientHandles(DWORD count, OPCHANDLE* serverItems, OPCHANDLE* clientItems, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCItemMgt_SetClientHandles);
    CReadLock group(groupLock_);
    return ForEachHandle(*this, count, serverItems, errors, clientItems != nullptr,
                         [&](DWORD index, OPCHANDLE handle) -> HRESULT {
                             ComPtr<COPCItem> item = FindItem(handle);
                             if (!item) return OPC_E_INVALIDHANDLE;
                             // `index` pairs the two client arrays: the new client handle at a
                             // position belongs to the server handle at the same position.
                             item->SetClientHandle(clientItems[index]);
                             return S_OK;
                         });
}

HRESULT COPCGroup::SetDatatypes(DWORD count, OPCHANDLE* serverItems, VARTYPE* requestedDataTypes, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCItemMgt_SetDatatypes);
    CReadLock group(groupLock_);
    return ForEachHandle(*this, count, serverItems, errors, requestedDataTypes != nullptr,
                         [&](DWORD index, OPCHANDLE handle) -> HRESULT {
                             ComPtr<COPCItem> item = FindItem(handle);
                             if (!item) return OPC_E_INVALIDHANDLE;
                             // A refused type becomes that item's error only; the rest of the
                             // batch still runs.
                             return item->SetRequestedType(requestedDataTypes[index]);
                         });
}

// Hands out a snapshot: attributes are copied under the item lock, so the enumerator does not
// follow later changes to the group. An empty group gives S_FALSE and a null enumerator, which a
// client must tell apart from S_OK.
HRESULT COPCGroup::CreateEnumerator(REFIID iid, IUnknown** enumerator) {
    Counters().Increment(kCounter_OPCGroup_IOPCItemMgt_CreateEnumerator);
    if (enumerator == nullptr) return E_INVALIDARG;
    *enumerator = nullptr;
    if (IsRemoved()) return E_FAIL;
    // Checked before the copy, so an unsupported interface costs no walk over the items.
    if (iid != IEnumOPCItemAttributes::kIid && iid != IUnknown::kIid) return E_NOINTERFACE;
    std::shared_ptr<std::vector<ItemAttributesRecord>> records;
    try {
        records = std::make_shared<std::vector<ItemAttributesRecord>>();
        CReadLock guard(itemLock_);
        // Reserved under the same lock as the walk, so the size still holds and emplace_back does
        // not move records already filled.
        records->reserve(items_.Size());
        items_.ForEach([&](OPCHANDLE handle, const ComPtr<COPCItem>& item) {
            ItemAttributesRecord& record = records->emplace_back();
            record.itemId = item->ItemId();
            record.active = item->IsActive() ? TRUE : FALSE;
            record.clientHandle = item->ClientHandle();
            record.serverHandle = handle;
            record.accessRights = item->AccessRights();
            record.requestedType = item->RequestedType();
            record.canonicalType = item->CanonicalType();
            record.euType = item->EuType();
            item->GetEuInfo(&record.euInfo);
        });
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (records->empty()) return S_FALSE;
    ComPtr<COPCItemEnumerator> created;
    const HRESULT hr = MakeComObject(created, std::move(records), &Counters(), host_);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    // QueryInterface takes the client's reference; the local one goes when `created` ends.
    return created->QueryInterface(iid, reinterpret_cast<void**>(enumerator));
}
