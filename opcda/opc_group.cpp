#include "opcda/opc_group.h"

#include "addrspace/address_space_lock.h"
#include "diagnostics/counter_block.h"
#include "runtime/server_settings.h"
#include "opcda/async_request.h"
#include "opcda/da_component.h"
#include "opcda/group_support.h"
#include "opcda/handle_registry.h"
#include "opcda/opc_server.h"
#include "runtime/out_of_memory.h"
#include "tagcache/opc_scanner.h"

using group_support::CallbackArrays;

COPCGroup::COPCGroup(COPCServer* server, ComPtr<CDAComponent> component,
                     std::shared_ptr<std::atomic<ULONGLONG>> serverLastUpdate, ComPtr<IUnknown> host)
    : host_(std::move(host)),
      component_(std::move(component)),
      serverLastUpdate_(std::move(serverLastUpdate)),
      server_(server) {}

COPCGroup::~COPCGroup() {
    // Normally torn down by the server while still referenced; this is the last resort for a
    // group whose set-up failed half-way.
    Teardown();
}

CounterBlock& COPCGroup::Counters() noexcept { return component_->Counters(); }

HRESULT COPCGroup::Initialize(const GroupDefinition& definition) {
    HRESULT hr = HandleRegistry::LiveGroups().Issue(&serverHandle_);
    if (FAILED(hr)) return hr;

    const ServerSettings& settings = component_->Host().Settings();
    forceUpdate_ = settings.AlwaysForceUpdate() != 0;
    alwaysTimestamp_ = settings.AlwaysUpdateTimestamp() != 0;
    COPCSubscriptionGroup::Settings subscriptionSettings;
    subscriptionSettings.minUpdateRate = component_->MinUpdateRate();
    subscriptionSettings.defaultUpdateRate = component_->DefaultUpdateRate();
    subscriptionSettings.initialUpdateDelay = settings.InitialUpdateDelay();
    hr = MakeComObject(subscription_, subscriptionSettings);
    if (SUCCEEDED(hr)) {
        try {
            CWriteLock group(groupLock_);
            name_ = definition.name;
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr)) hr = SetClientGroupHandle(definition.clientHandle);
    if (SUCCEEDED(hr)) hr = SetTimeBias(definition.timeBias);
    if (SUCCEEDED(hr)) hr = SetDeadband(definition.deadband);
    if (SUCCEEDED(hr)) hr = SetLocaleId(definition.localeId);
    if (SUCCEEDED(hr)) hr = SetActive(definition.active);
    if (SUCCEEDED(hr)) hr = SetUpdateRate(definition.requestedUpdateRate);
    if (SUCCEEDED(hr)) hr = subscription_->Start(this, component_->Host().DAPool());
    if (SUCCEEDED(hr)) {
        COPCScanner* scanner = component_->Host().Scanner();
        if (scanner == nullptr) {
            hr = E_FAIL;
        } else {
            hr = scanner->Start();
            if (SUCCEEDED(hr)) scannerStarted_ = true;
        }
    }
    if (FAILED(hr)) {
        active_.store(false, std::memory_order_release);
        Teardown();
        return CountOutOfMemory(hr);
    }
    return S_OK;
}

void COPCGroup::Teardown() {
    if (tornDown_.exchange(true, std::memory_order_acq_rel)) return;
    removed_.store(true, std::memory_order_release);
    if (subscription_) subscription_->Shutdown();

    // Queued requests are cancelled; running ones are waited for, so that no completion of this
    // group reaches a client after its removal returned and none of their references to the
    // group is still held when the remover counts what remains. (A request whose own run removes
    // the group cannot be waited for; it sees the removed flag before calling the next sink.)
    std::vector<ComPtr<COPCAsyncRequest>> pending, running;
    {
        CriticalSectionLock guard(requestLock_);
        pending.swap(pendingRequests_);
        running.swap(runningRequests_);
    }
    for (const auto* list : {&pending, &running}) {
        for (const ComPtr<COPCAsyncRequest>& request : *list) {
            request->Cancel();
            request->Unregister();
        }
    }
    pending.clear();
    running.clear();

    std::vector<ComPtr<COPCItem>> items;
    {
        CWriteLock guard(itemLock_);
        items = items_.TakeAll();
    }
    for (const ComPtr<COPCItem>& item : items) ReleaseItem(item);

    if (scannerStarted_) {
        scannerStarted_ = false;
        if (COPCScanner* scanner = component_->Host().Scanner()) scanner->Stop();
    }
    if (serverHandle_ != 0) HandleRegistry::LiveGroups().Erase(serverHandle_);
    dataCallback_.DisconnectAll();
}

void COPCGroup::ForgetServer() {
    CWriteLock guard(groupLock_);
    server_ = nullptr;
    // Under the group lock, so that an item call that got the lock before sees the group alive
    // and finishes first, and one that gets it after sees it removed: none can put an item
    // back into a subscription that the teardown has already emptied.
    removed_.store(true, std::memory_order_release);
}

void COPCGroup::DetachFromServer() {
    ForgetServer();
    Teardown();
}

std::u16string COPCGroup::Name() const {
    CReadLock guard(groupLock_);
    return name_;
}

void COPCGroup::SetNameByServer(std::u16string name) {
    CWriteLock guard(groupLock_);
    name_ = std::move(name);
}

void COPCGroup::ReleaseItem(const ComPtr<COPCItem>& item) {
    if (!item) return;
    if (subscription_) subscription_->LeaveActive(item.Get());
    item->SetActiveFlag(false);
    const ComPtr<COPCTag>& tag = item->Tag();
    if (tag) {
        tag->Unsubscribe(item.Get(), 0, 0);
        if (COPCScanner* scanner = component_->Host().Scanner()) scanner->ReleaseTag(tag.Get());
    }
    HandleRegistry::ItemHandles().Erase(item->ServerHandle());
}

ComPtr<COPCItem> COPCGroup::FindItem(OPCHANDLE serverHandle) const {
    if (serverHandle == 0 || !HandleRegistry::ItemHandles().Contains(serverHandle)) return nullptr;
    CReadLock guard(itemLock_);
    return ComPtr<COPCItem>(items_.Find(serverHandle));
}

std::size_t COPCGroup::ItemCount() const {
    CReadLock guard(itemLock_);
    return items_.Size();
}

std::vector<ComPtr<COPCItem>> COPCGroup::ActiveItems() const {
    if (!subscription_) return {};
    // Under the item lock, so that no item joins the table (and the set) in between; the
    // subscription's lock, taken inside, decides the membership.
    CReadLock guard(itemLock_);
    std::vector<ComPtr<COPCItem>> items = items_.Items();
    subscription_->KeepActive(items);
    return items;
}

HRESULT COPCGroup::CopyItemsTo(COPCGroup& clone) {
    std::vector<ComPtr<COPCItem>> items;
    {
        CReadLock guard(itemLock_);
        items = items_.Items();
    }
    if (items.empty()) return S_OK;
    std::vector<OPCITEMDEF> definitions(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        OPCITEMDEF& definition = definitions[i];
        definition = OPCITEMDEF{};
        definition.szItemID = const_cast<LPWSTR>(items[i]->ItemId().c_str());
        definition.bActive = items[i]->IsActive() ? TRUE : FALSE;
        definition.hClient = items[i]->ClientHandle();
        definition.vtRequestedDataType = items[i]->RequestedType();
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = clone.AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &results, &errors);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return hr;
}

// --- connection points

HRESULT COPCGroup::EnumConnectionPoints(IEnumConnectionPoints** points) {
    Counters().Increment(kCounter_OPCGroup_IConnectionPointContainer_EnumConnectionPoints);
    if (points != nullptr) *points = nullptr;
    if (IsRemoved()) return E_FAIL;
    IConnectionPoint* const all[] = {&dataCallback_};
    return EnumerateConnectionPoints(all, points);
}

HRESULT COPCGroup::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    Counters().Increment(kCounter_OPCGroup_IConnectionPointContainer_FindConnectionPoint);
    if (point != nullptr) *point = nullptr;
    if (IsRemoved()) return E_FAIL;
    IConnectionPoint* const all[] = {&dataCallback_};
    return FindConnectionPointIn(all, iid, point);
}

// --- delivery

std::size_t COPCGroup::CallDataChange(DWORD transactionId, CallbackArrays& arrays) {
    std::size_t called = 0;
    for (const ComPtr<IOPCDataCallback>& sink : Sinks()) {
        // Asked before every sink: a client may remove the group from inside the call to the
        // sink before, and nothing of a removed group reaches a client once RemoveGroup returned.
        // A failing sink does not keep the others from their call.
        if (IsRemoved()) break;
        Counters().Increment(kCounter_OPCGroup_IOPCDataCallback_OnDataChange);
        Counters().Add(kCounter_Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount,
                       static_cast<LONG>(arrays.Count()));
        sink->OnDataChange(transactionId, ClientGroupHandle(), arrays.masterQuality, arrays.masterError,
                           arrays.Count(), arrays.clientHandles.data(), arrays.Values(), arrays.qualities.data(),
                           arrays.timestamps.data(), arrays.errors.data());
        ++called;
    }
    return called;
}

std::size_t COPCGroup::SendDataChange(DWORD transactionId, const std::vector<ComPtr<COPCItem>>& items) {
    if (items.empty()) return 0;
    CallbackArrays arrays(items.size());
    ItemState state;
    for (const ComPtr<COPCItem>& item : items)
        if (item->TakeUnsentState(state)) arrays.Add(state);
    if (arrays.Count() == 0) return 0;
    return CallDataChange(transactionId, arrays);
}

void COPCGroup::ReportUpdate(ULONGLONG time) {
    if (serverLastUpdate_) serverLastUpdate_->store(time, std::memory_order_relaxed);
}

namespace {

// Takes `request` out of `list`; its reference goes to `taken`, to be dropped without the lock.
bool TakeRequestFrom(std::vector<ComPtr<COPCAsyncRequest>>& list, COPCAsyncRequest* request,
                     ComPtr<COPCAsyncRequest>& taken) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Get() == request) {
            taken = std::move(*it);
            list.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

bool COPCGroup::TakePendingRequest(COPCAsyncRequest* request) {
    ComPtr<COPCAsyncRequest> taken;
    CriticalSectionLock guard(requestLock_);
    return TakeRequestFrom(pendingRequests_, request, taken);
}

bool COPCGroup::BeginRequest(COPCAsyncRequest* request) {
    ComPtr<COPCAsyncRequest> dropped;
    CriticalSectionLock guard(requestLock_);
    if (!TakeRequestFrom(pendingRequests_, request, dropped)) return false;
    try {
        runningRequests_.push_back(dropped);
    } catch (const std::bad_alloc&) {
        // Not run rather than run unseen: a removal must be able to wait for every run.
        CountOutOfMemory(E_OUTOFMEMORY);
        return false;
    }
    return true;
}

void COPCGroup::EndRequest(COPCAsyncRequest* request) {
    ComPtr<COPCAsyncRequest> taken;
    CriticalSectionLock guard(requestLock_);
    TakeRequestFrom(runningRequests_, request, taken);
}

// --- the request source role

HRESULT COPCGroup::RequestSourceRole::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IUnknown::kIid && iid != IRequestSource::kIid) return E_NOINTERFACE;
    *object = static_cast<IRequestSource*>(this);
    AddRef();
    return S_OK;
}

HRESULT COPCGroup::RequestSourceRole::ResolveRequest(DWORD count, const DWORD* handles, const void*, DWORD index,
                                                     DWORD* requestWord, IRequestItem** item) {
    if (requestWord == nullptr || item == nullptr) return E_POINTER;
    *requestWord = 0;
    *item = nullptr;
    if (handles == nullptr || index >= count) return E_INVALIDARG;
    ComPtr<COPCItem> found = group_.FindItem(handles[index]);
    if (!found) return OPC_E_INVALIDHANDLE;
    *requestWord = found->ClientHandle();
    *item = static_cast<IRequestItem*>(found.Detach());
    return S_OK;
}

HRESULT COPCGroup::RequestSourceRole::GetRequestFlags(DWORD* flags) {
    if (flags == nullptr) return E_POINTER;
    *flags = 0;
    return S_OK;
}
