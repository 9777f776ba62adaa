// COPCGroup: IOPCAsyncIO2.
#include <functional>

#include "diagnostics/counter_block.h"
#include "opcda/async_request.h"
#include "opcda/da_component.h"
#include "opcda/group_support.h"
#include "opcda/opc_group.h"
#include "runtime/out_of_memory.h"

using group_support::OutArray;

// The last step of Read, Write and Refresh2: the request is registered, listed as pending, then
// dispatched to the DA pool. Each failure undoes the steps before it, so a request that never runs
// stays neither registered nor listed. `cancelId` is written only on success; until then it holds
// the 0 its callers stored.
HRESULT COPCGroup::QueueRequest(ComPtr<COPCAsyncRequest> request, DWORD* cancelId) {
    HRESULT hr = request->Register();
    if (FAILED(hr)) return CountOutOfMemory(hr);
    {
        // The lock covers the list alone and is released before the dispatch.
        CriticalSectionLock guard(requestLock_);
        try {
            pendingRequests_.push_back(request);
        } catch (const std::bad_alloc&) {
            // Registered but not listed: no completion will come for this request, so the
            // registration is taken back here.
            request->Unregister();
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    // Dispatched last, because a pool thread may run the request before this call returns and must
    // then find it in the pending list. The local `request` reference keeps the object alive for
    // CancelId() even if it has already finished.
    if (!request->Dispatch(component_->Host().DAPool())) {
        TakePendingRequest(request.Get());
        request->Unregister();
        return E_FAIL;
    }
    *cancelId = request->CancelId();
    return S_OK;
}

namespace {

// Read and Write share everything but the value of each item.
template <class AddValid>
HRESULT QueueItemRequest(COPCGroup& group, COPCAsyncRequest::Kind kind, DWORD count, const OPCHANDLE* serverItems,
                         DWORD transactionId, DWORD* cancelId, HRESULT** errors, AddValid addValid,
                         const std::function<HRESULT(ComPtr<COPCAsyncRequest>, DWORD*)>& queue) {
    // Frees itself on every early return; the client owns it only after Release().
    OutArray<HRESULT> errorArray(count);
    if (!errorArray.Ok()) return CountOutOfMemory(E_OUTOFMEMORY);
    ComPtr<COPCAsyncRequest> request;
    HRESULT hr = MakeComObject(request, kind, ComPtr<COPCGroup>(&group), transactionId);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    bool anyInvalid = false;
    // One bad handle does not stop the batch. With three handles of which the second is unknown,
    // the errors become S_OK, OPC_E_INVALIDHANDLE, S_OK, the request carries two items and the
    // result is S_FALSE.
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<COPCItem> item = group.FindItem(serverItems[i]);
        if (!item) {
            errorArray[i] = OPC_E_INVALIDHANDLE;
            anyInvalid = true;
            continue;
        }
        // `i` is the position in the client's arrays, not in the request: after a skipped handle
        // the two differ, and Write needs the former to pick the matching value.
        errorArray[i] = CountOutOfMemory(addValid(*request, *item, i));
        if (FAILED(errorArray[i])) anyInvalid = true;
    }
    if (request->ItemCount() == 0) {
        // Nothing valid: nothing is queued, the errors say why.
        *errors = errorArray.Release();
        return S_FALSE;
    }
    hr = queue(request, cancelId);
    // `errors` stays null here: when the call as a whole fails, the client gets no array to free.
    if (FAILED(hr)) return hr;
    *errors = errorArray.Release();
    return anyInvalid ? S_FALSE : S_OK;
}

}  // namespace

// Outputs are cleared before the first return, and the removed test precedes the argument checks,
// so a removed group answers E_FAIL even to bad arguments.
HRESULT COPCGroup::Read(DWORD count, OPCHANDLE* serverItems, DWORD transactionId, DWORD* cancelId, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCAsyncIO2_Read);
    if (errors != nullptr) *errors = nullptr;
    if (cancelId != nullptr) *cancelId = 0;
    if (IsRemoved()) return E_FAIL;
    if (count == 0 || serverItems == nullptr || errors == nullptr || cancelId == nullptr) return E_INVALIDARG;
    return QueueItemRequest(
        *this, COPCAsyncRequest::Kind::Read, count, serverItems, transactionId, cancelId, errors,
        [](COPCAsyncRequest& request, COPCItem& item, DWORD) {
            // A read has no value to carry, hence the null.
            return request.AddItem(item.ServerHandle(), item.ClientHandle(), nullptr);
        },
        [this](ComPtr<COPCAsyncRequest> request, DWORD* id) { return QueueRequest(std::move(request), id); });
}

HRESULT COPCGroup::Write(DWORD count, OPCHANDLE* serverItems, VARIANT* values, DWORD transactionId, DWORD* cancelId,
                         HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCAsyncIO2_Write);
    if (errors != nullptr) *errors = nullptr;
    if (cancelId != nullptr) *cancelId = 0;
    if (IsRemoved()) return E_FAIL;
    if (count == 0 || serverItems == nullptr || values == nullptr || errors == nullptr || cancelId == nullptr)
        return E_INVALIDARG;
    return QueueItemRequest(
        *this, COPCAsyncRequest::Kind::Write, count, serverItems, transactionId, cancelId, errors,
        [values](COPCAsyncRequest& request, COPCItem& item, DWORD index) {
            // Runs before Write returns, while the client's `values` array is still valid.
            return request.AddItem(item.ServerHandle(), item.ClientHandle(), &values[index]);
        },
        [this](ComPtr<COPCAsyncRequest> request, DWORD* id) { return QueueRequest(std::move(request), id); });
}

HRESULT COPCGroup::Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) {
    Counters().Increment(kCounter_OPCGroup_IOPCAsyncIO2_Refresh2);
    if (cancelId != nullptr) *cancelId = 0;
    if (IsRemoved()) return E_FAIL;
    if (cancelId == nullptr) return E_INVALIDARG;
    ComPtr<COPCAsyncRequest> request;
    HRESULT hr = MakeComObject(request, COPCAsyncRequest::Kind::Refresh, ComPtr<COPCGroup>(this), transactionId);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    // Set before the activity test, so a source that SetSource refuses is reported even for an
    // inactive group.
    hr = request->SetSource(source);
    if (FAILED(hr)) return hr;
    // A refresh needs an active group with at least one active item; otherwise nothing is queued
    // and no callback follows.
    if (!IsActive() || !subscription_ || !subscription_->HasActiveItems()) return E_FAIL;
    return QueueRequest(std::move(request), cancelId);
}

// The group has no enable state and offers no cancellation: every completion is sent. These
// three are the only methods of the group that are not counted.
HRESULT COPCGroup::Cancel2(DWORD) { return E_NOTIMPL; }
HRESULT COPCGroup::SetEnable(BOOL) { return E_NOTIMPL; }
HRESULT COPCGroup::GetEnable(BOOL*) { return E_NOTIMPL; }
