#include "opcda/async_request.h"

#include <new>

#include "runtime/component_task_pool.h"
#include "opcda/da_component.h"
#include "opcda/group_support.h"
#include "opcda/handle_registry.h"
#include "opcda/opc_group.h"
#include "tagcache/opc_scanner.h"
#include "runtime/out_of_memory.h"

COPCAsyncRequest::COPCAsyncRequest(Kind kind, ComPtr<COPCGroup> group, DWORD transactionId)
    : kind_(kind), group_(std::move(group)), transactionId_(transactionId) {}

COPCAsyncRequest::~COPCAsyncRequest() { Unregister(); }

HRESULT COPCAsyncRequest::AddItem(OPCHANDLE serverHandle, OPCHANDLE clientHandle, const VARIANT* value) {
    try {
        serverHandles_.push_back(serverHandle);
        clientHandles_.push_back(clientHandle);
        if (kind_ == Kind::Write) {
            Variant copy;
            if (value != nullptr) {
                // The write runs after the call has returned, when a by-reference value may
                // point at memory the client has reused: the value itself is taken now.
                const HRESULT hr = VariantCopyInd(&copy, value);
                if (FAILED(hr)) {
                    serverHandles_.pop_back();
                    clientHandles_.pop_back();
                    return hr;
                }
            }
            values_.push_back(std::move(copy));
        }
    } catch (const std::bad_alloc&) {
        serverHandles_.resize(values_.size());
        clientHandles_.resize(values_.size());
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCAsyncRequest::SetSource(DWORD source) {
    if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) return E_INVALIDARG;
    source_ = source;
    return S_OK;
}

HRESULT COPCAsyncRequest::Register() {
    HRESULT hr = HandleRegistry::ItemHandles().Issue(this, &requestHandle_);
    if (FAILED(hr)) return hr;
    hr = HandleRegistry::ItemHandles().Issue(this, &cancelId_);
    cancelRegistered_ = SUCCEEDED(hr);
    if (FAILED(hr)) Unregister();
    return hr;
}

void COPCAsyncRequest::Unregister() {
    if (requestHandle_ != 0) HandleRegistry::ItemHandles().Erase(std::exchange(requestHandle_, 0));
    if (cancelRegistered_) HandleRegistry::ItemHandles().Erase(cancelId_);
    cancelRegistered_ = false;
    // The cancel identifier stays readable for the caller; only its registration goes.
}

bool COPCAsyncRequest::Schedule(ComponentTaskPool* pool) {
    if (pool == nullptr) return false;
    CriticalSectionLock guard(taskLock_);
    pool_ = pool;
    return pool->ScheduleTask(&Procedure, this, 0, 0, &task_, ComPtr<IUnknown>(Identity()));
}

void COPCAsyncRequest::Cancel() {
    ComponentTaskPool* pool = nullptr;
    DWORD task = 0;
    {
        CriticalSectionLock guard(taskLock_);
        pool = pool_;
        task = task_;
    }
    // Outside the lock: waiting for a run that is in progress must not hold anything it needs.
    if (pool != nullptr && task != 0) pool->CancelTask(task, true);
}

void COPCAsyncRequest::Procedure(void* argument) { static_cast<COPCAsyncRequest*>(argument)->Run(); }

void COPCAsyncRequest::Run() {
    // A request the group has dropped (it was removed meanwhile) does nothing.
    if (!group_->BeginRequest(this)) return;
    switch (kind_) {
        case Kind::Read: RunRead(); break;
        case Kind::Write: RunWrite(); break;
        case Kind::Refresh: group_->SendRefresh(static_cast<OPCDATASOURCE>(source_), transactionId_); break;
    }
    Unregister();
    group_->EndRequest(this);
}

void COPCAsyncRequest::RunRead() {
    std::vector<ItemState> states;
    // Asynchronous reads always go to the device.
    if (FAILED(group_->ReadItemStates(OPC_DS_DEVICE, ItemCount(), serverHandles_.data(), states))) {
        states.assign(serverHandles_.size(), ItemState{});
        for (ItemState& state : states) state.error = E_FAIL;
    }
    // The client handle the item had when the request was made: an item removed meanwhile
    // still reports under it.
    for (std::size_t i = 0; i < states.size(); ++i) states[i].clientHandle = clientHandles_[i];
    group_support::CallbackArrays arrays(states);
    // A completion is a call into the client's sink, not a method of the server: of the sink's
    // calls only OnDataChange is counted, so the completion counters stay 0.
    for (const ComPtr<IOPCDataCallback>& sink : group_->Sinks()) {
        // Asked before every sink: the client may have removed the group meanwhile, even from
        // inside the call to the sink before.
        if (group_->IsRemoved()) break;
        sink->OnReadComplete(transactionId_, group_->ClientGroupHandle(), arrays.masterQuality, arrays.masterError,
                             arrays.Count(), arrays.clientHandles.data(), arrays.Values(), arrays.qualities.data(),
                             arrays.timestamps.data(), arrays.errors.data());
    }
}

void COPCAsyncRequest::RunWrite() {
    const DWORD count = ItemCount();
    std::vector<HRESULT> errors(count, S_OK);
    COPCScanner* scanner = group_->Component().Host().Scanner();
    HRESULT hr = E_FAIL;
    if (scanner != nullptr)
        hr = scanner->Write(group_->RequestSource(), count, serverHandles_.data(), nullptr,
                            static_cast<const VARIANT*>(values_.data()), errors.data());
    HRESULT masterError = S_OK;
    for (HRESULT& error : errors) {
        if (FAILED(hr) && hr != S_FALSE && SUCCEEDED(error)) error = hr;
        if (error != S_OK) masterError = S_FALSE;
    }
    for (const ComPtr<IOPCDataCallback>& sink : group_->Sinks()) {
        if (group_->IsRemoved()) break;
        sink->OnWriteComplete(transactionId_, group_->ClientGroupHandle(), masterError, count, clientHandles_.data(),
                              errors.data());
    }
}
