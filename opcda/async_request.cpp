#include "opcda/async_request.h"

#include <new>
#include <utility>

#include "runtime/component_task_pool.h"
#include "opcda/da_component.h"
#include "opcda/group_support.h"
#include "opcda/handle_registry.h"
#include "opcda/opc_group.h"
#include "tagcache/opc_scanner.h"
#include "runtime/out_of_memory.h"
#include "platform/win32/thread.h"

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
    HRESULT hr = HandleRegistry::ItemHandles().Issue(&requestHandle_);
    if (FAILED(hr)) return hr;
    hr = HandleRegistry::ItemHandles().Issue(&cancelId_);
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

std::atomic<int> COPCAsyncRequest::ownThreads_{0};

bool COPCAsyncRequest::Dispatch(ComponentTaskPool* pool) {
    // A refresh reads through the subscription, which offers no way to send it elsewhere.
    if (kind_ != Kind::Refresh) {
        if (HandToDevice()) return true;
        if (HandToOwnThread()) return true;
    }
    return Schedule(pool);
}

bool COPCAsyncRequest::Schedule(ComponentTaskPool* pool) {
    if (pool == nullptr) return false;
    CriticalSectionLock guard(taskLock_);
    pool_ = pool;
    return pool->ScheduleTask(&Procedure, this, 0, 0, &task_, ComPtr<IUnknown>(Identity()));
}

ComPtr<COPCAsyncRequest> COPCAsyncRequest::HandOver::Take() {
    CriticalSectionLock guard(lock);
    return std::move(request);
}

std::shared_ptr<COPCAsyncRequest::HandOver> COPCAsyncRequest::MakeHandOver(bool& cancelled) {
    cancelled = false;
    std::shared_ptr<HandOver> handOver;
    try {
        handOver = std::make_shared<HandOver>();
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
        return nullptr;
    }
    handOver->request = ComPtr<COPCAsyncRequest>(this);
    CriticalSectionLock guard(taskLock_);
    if (stage_ != Stage::Idle) {
        cancelled = stage_ == Stage::Cancelled;
        return nullptr;
    }
    // Queued before the hand-over: the device's thread may start the run at once.
    stage_ = Stage::Queued;
    handOver_ = handOver;
    return handOver;
}

bool COPCAsyncRequest::DropHandOver() {
    CriticalSectionLock guard(taskLock_);
    handOver_.reset();
    if (stage_ == Stage::Cancelled) return true;
    stage_ = Stage::Idle;
    return false;
}

void COPCAsyncRequest::RunHandOver(const std::shared_ptr<HandOver>& handOver) {
    if (ComPtr<COPCAsyncRequest> request = handOver->Take()) request->RunHandedOver();
    // After the request is let go: a removal that waits here finds no reference of this run to
    // the request (and so to its group) left.
    handOver->finished.Set();
}

bool COPCAsyncRequest::HandToDevice() {
    COPCScanner* scanner = group_->Component().Host().Scanner();
    if (scanner == nullptr) return false;
    bool cancelled = false;
    std::shared_ptr<HandOver> handOver = MakeHandOver(cancelled);
    if (!handOver) return cancelled;
    std::function<void()> work;
    try {
        work = [handOver] { RunHandOver(handOver); };
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
    }
    // The items are resolved again here, through the group: one that is gone meanwhile is
    // reported by the run as it would be on any thread.
    if (work && SUCCEEDED(scanner->DispatchRequest(group_->RequestSource(), ItemCount(), serverHandles_.data(),
                                                   std::move(work))))
        return true;
    handOver->Take();  // the attempt's hold on this request; no run has it
    return DropHandOver();
}

bool COPCAsyncRequest::HandToOwnThread() {
    if (ownThreads_.fetch_add(1, std::memory_order_acq_rel) >= kOwnThreadLimit) {
        ownThreads_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    bool cancelled = false;
    std::shared_ptr<HandOver> handOver = MakeHandOver(cancelled);
    if (!handOver) {
        ownThreads_.fetch_sub(1, std::memory_order_acq_rel);
        return cancelled;
    }
    std::unique_ptr<Thread> thread;
    const HRESULT started = Thread::Start(
        [handOver]() -> DWORD {
            RunHandOver(handOver);
            ownThreads_.fetch_sub(1, std::memory_order_acq_rel);
            return 0;
        },
        thread);
    // The handle goes at once: the thread ends on its own, and a removal waits for its run
    // through the hand-over, not the thread.
    thread.reset();
    if (SUCCEEDED(started)) return true;
    ownThreads_.fetch_sub(1, std::memory_order_acq_rel);
    handOver->Take();
    return DropHandOver();
}

void COPCAsyncRequest::RunHandedOver() {
    {
        CriticalSectionLock guard(taskLock_);
        if (stage_ != Stage::Queued) return;
        stage_ = Stage::Running;
        runThread_ = GetCurrentThreadId();
    }
    Run();
    CriticalSectionLock guard(taskLock_);
    stage_ = Stage::Finished;
}

void COPCAsyncRequest::Cancel() {
    ComponentTaskPool* pool = nullptr;
    DWORD task = 0;
    std::shared_ptr<HandOver> handOver;
    bool waitForRun = false;
    {
        CriticalSectionLock guard(taskLock_);
        pool = pool_;
        task = task_;
        handOver = handOver_.lock();
        if (stage_ == Stage::Idle || stage_ == Stage::Queued) {
            // Not begun: it never will (a dispatch still under way sees this too).
            stage_ = Stage::Cancelled;
        } else if (stage_ == Stage::Running) {
            // From inside its own run (a sink removing the group) there is nothing to wait for.
            waitForRun = runThread_ != GetCurrentThreadId();
        }
    }
    // Outside the lock: waiting for a run that is in progress must not hold anything it needs.
    if (handOver) {
        // Queued work on a slow PLC lets go of the request (and its group) now, not when the
        // PLC gets to it.
        if (waitForRun) {
            WaitForSingleObject(handOver->finished, INFINITE);
        } else {
            const ComPtr<COPCAsyncRequest> dropped = handOver->Take();
        }
    }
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
