/*
 * Serves one AE client: it connects to the shared event server, answers the client's calls, and
 * passes a shutdown request on to the client's sinks. Calls on subscriptions and conditions are
 * checked here and handed to the objects that do the work; the results come back in task-allocator
 * memory where the interface asks for it. A shutdown takes a longer way: TakeShutdownReason stores
 * the reason and schedules a ShutdownNotice, which calls the sinks later from a pool task. The
 * notice and the client object share only a ShutdownTarget, so either may go first.
 */
#include "opcae/event_server_client.h"

#include <mutex>
#include <vector>

#include "diagnostics/counter_block.h"
#include "diagnostics/counter_ids.h"
#include "opcae/condition_limits.h"
#include "opcae/event_subscription.h"
#include "runtime/component_task_pool.h"
#include "runtime/out_of_memory.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/time.h"
#include "platform/win32/winerror.h"

namespace {

// More attribute identifiers than this in one GetConditionState are refused before the array
// is read: no condition has a use for more.
constexpr DWORD kMostStateAttributes = 10000;

// A shutdown request on its way to the sinks of one client object: run by a task of the AE
// pool, which owns it (dropped unrun with the pool, it is freed all the same).
//
// The sinks are looked up at each call, not when the request was made: a sink unadvised in
// the meantime (by the client object going, or from inside another sink's call) is not called.
class ShutdownNotice final : public ComObject<ShutdownNotice, IUnknown> {
public:
    ShutdownNotice(std::shared_ptr<ShutdownTarget> target, std::u16string reason)
        : target_(std::move(target)), reason_(std::move(reason)) {}

    // Runs as a pool task. The raw argument stays valid because ScheduleTask was also given a
    // counted reference to the notice. Exceptions end here, as the pool's code is not the place to
    // handle them.
    static void Procedure(void* argument) {
        auto* notice = static_cast<ShutdownNotice*>(argument);
        try {
            notice->Deliver();
        } catch (const std::bad_alloc&) {
            CountOutOfMemory(E_OUTOFMEMORY);
        }
    }

private:
    void Deliver();

    // Shared ownership, not a pointer to the client object: a notice still waiting in the pool
    // neither keeps the client alive nor loses the mutex it has to lock.
    const std::shared_ptr<ShutdownTarget> target_;
    std::u16string reason_;
};

}  // namespace

// The client object's shutdown point for the notices; the counter block is only touched while
// the point is set (the client object, which holds the host, is alive then).
struct ShutdownTarget {
    // Guards both pointers. It cannot be locked twice by one thread, and a sink may release the
    // client object, whose destructor locks it, so it must be free during each sink call.
    std::mutex mutex;
    ConnectionPoint<IOPCShutdown>* point = nullptr;
    CounterBlock* counters = nullptr;
};

// Collects the cookies first and then fetches the sinks one at a time. With cookies 1, 2 and 3, if
// sink 1 unadvises sink 2 during its call, the lookup of 2 finds nothing and 3 is still called.
void ShutdownNotice::Deliver() {
    std::vector<DWORD> cookies;
    {
        std::lock_guard lock(target_->mutex);
        if (target_->point == nullptr) return;
        cookies = target_->point->Cookies();
    }
    for (DWORD cookie : cookies) {
        ComPtr<IOPCShutdown> sink;
        {
            std::lock_guard lock(target_->mutex);
            // Tested again for each cookie, since the sink called just before may have ended the
            // client object and with it the connection point.
            if (target_->point == nullptr) return;
            // The counted reference keeps the sink alive once the mutex is released, even if it is
            // unadvised at that moment.
            sink = target_->point->SinkFor(cookie);
            if (sink && target_->counters != nullptr) target_->counters->Increment(kCounter_OPCEventServer_IOPCShutdown);
        }
        // Called without a lock: the sink may unadvise or release the client object.
        if (sink) sink->ShutdownRequest(reason_.c_str());
    }
}

// Only stores and allocates; connecting can fail with an HRESULT, which a constructor cannot
// return, so that is left to FinalConstruct. lastDelivery_ is held by shared pointer because the
// subscriptions get it too.
COPCEventServerClient::COPCEventServerClient(ComPtr<IServerConnection> connection)
    : connection_(std::move(connection)),
      lastDelivery_(std::make_shared<std::atomic<ULONGLONG>>(0)),
      shutdownTarget_(std::make_shared<ShutdownTarget>()) {}

// Each step leaves a mark the destructor reads: side_ says that there is a connection to give
// back, registered_ that the server knows this client. A failure halfway is thus undone by just
// destroying the object.
HRESULT COPCEventServerClient::FinalConstruct() {
    HRESULT hr = connection_->Connect(kServerKindAE, host_.ReleaseAndGetAddressOf(), side_.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    hr = side_->QueryInterface(COPCEventServer::kClassIid, server_.ReleaseAndGetVoidAddress());
    if (FAILED(hr) || !server_) return E_UNEXPECTED;  // the destructor disconnects
    {
        // Must come before RegisterClient: from then on another thread may request a shutdown, and
        // a notice that found no point would return without calling a sink.
        std::lock_guard lock(shutdownTarget_->mutex);
        shutdownTarget_->point = &shutdown_;
        shutdownTarget_->counters = &server_->Counters();
    }
    server_->RegisterClient(this);
    registered_ = true;
    return S_OK;
}

// The order matters. Leaving the server's list first waits for a shutdown request in progress and
// keeps new notices from being scheduled. Clearing the point under its mutex then stops notices
// already scheduled, and only after that are the sinks disconnected. server_ is released before
// Disconnect, so this object no longer holds the event server through it when it gives the side
// back.
COPCEventServerClient::~COPCEventServerClient() {
    if (registered_) server_->UnregisterClient(this);
    {
        std::lock_guard lock(shutdownTarget_->mutex);
        shutdownTarget_->point = nullptr;
    }
    shutdown_.DisconnectAll();
    server_.Reset();
    if (side_) connection_->Disconnect(kServerKindAE, side_.Get());
}

HRESULT CreateAEServer(IServerConnection* connection, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (connection == nullptr) return E_INVALIDARG;
    ComPtr<COPCEventServerClient> made;
    const HRESULT hr = MakeComObject(made, ComPtr<IServerConnection>(connection));
    if (FAILED(hr)) return CountOutOfMemory(hr);
    // If the interface is not supported, `made` holds the last reference and the new client object
    // disconnects and goes on return.
    return made->QueryInterface(iid, object);
}

// Called first in the methods that use it, so refused calls are counted too. It needs server_,
// which is set once FinalConstruct has succeeded.
void COPCEventServerClient::Count(DWORD counter) { server_->Counters().Increment(counter); }

// ---- status and subscriptions

HRESULT COPCEventServerClient::GetStatus(OPCEVENTSERVERSTATUS** status) {
    Count(kCounter_OPCEventServer_IOPCEventServer_GetStatus);
    if (status == nullptr) return E_INVALIDARG;
    *status = nullptr;
    IAEHostServices& host = server_->Host();
    std::u16string vendor;
    OPCEVENTSERVERSTATUS filled{};
    DWORD state = 0;
    host.GetStartTime(&filled.ftStartTime);
    host.GetCurrentTime(&filled.ftCurrentTime);
    // The value is shared with this client's subscriptions. It starts at 0, which gives a FILETIME
    // of zero until it is first set.
    filled.ftLastUpdateTime = UInt64ToFileTime(lastDelivery_->load(std::memory_order_acquire));
    host.GetServerState(&state);
    filled.dwServerState = static_cast<OPCEVENTSERVERSTATE>(state);
    host.GetVersion(&filled.wMajorVersion, &filled.wMinorVersion, &filled.wBuildNumber);
    try {
        host.GetVendorInfo(vendor);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    auto* result = static_cast<OPCEVENTSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCEVENTSERVERSTATUS)));
    filled.szVendorInfo = CoTaskMemDuplicateString(vendor.c_str(), vendor.size());
    // Both allocations are tested together. CoTaskMemFree ignores null, so whichever of the two
    // succeeded is freed and nothing leaks.
    if (result == nullptr || filled.szVendorInfo == nullptr) {
        CoTaskMemFree(result);
        CoTaskMemFree(filled.szVendorInfo);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    *result = filled;
    *status = result;
    return S_OK;
}

HRESULT COPCEventServerClient::CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize,
                                                       OPCHANDLE clientSubscription, REFIID iid,
                                                       IUnknown** subscription, DWORD* revisedBufferTime,
                                                       DWORD* revisedMaxSize) {
    Count(kCounter_OPCEventServer_IOPCEventServer_CreateEventSubscription);
    if (subscription == nullptr || revisedBufferTime == nullptr || revisedMaxSize == nullptr) return E_INVALIDARG;
    *subscription = nullptr;
    ComPtr<COPCEventSubscription> made;
    HRESULT hr = MakeComObject(made, server_, ComPtr<IUnknown>(Identity()), lastDelivery_);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    made->Setup(active, bufferTime, maxSize, clientSubscription, revisedBufferTime, revisedMaxSize);
    // The client's pointer takes its own reference. On failure *subscription is not a usable
    // object, and `made` drops the new subscription on return.
    hr = made->QueryInterface(iid, reinterpret_cast<void**>(subscription));
    if (FAILED(hr)) return hr;
    // Both codes mean success, and the subscription exists. When both values were revised only the
    // size is reported, so a client has to compare the buffer time itself.
    if (*revisedMaxSize != maxSize) return OPC_S_INVALIDMAXSIZE;
    if (*revisedBufferTime != bufferTime) return OPC_S_INVALIDBUFFERTIME;
    return S_OK;
}

// ---- what this server does not offer

HRESULT COPCEventServerClient::QueryAvailableFilters(DWORD*) {
    // The calls in this section are counted although they are refused, which shows what clients
    // try to use. Output arguments are left as they were, except in CreateAreaBrowser.
    Count(kCounter_OPCEventServer_IOPCEventServer_QueryAvailableFilters);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::QueryEventCategories(DWORD, DWORD*, DWORD**, LPWSTR**) {
    Count(kCounter_OPCEventServer_IOPCEventServer_QueryEventCategories);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::QueryConditionNames(DWORD, DWORD*, LPWSTR**) {
    Count(kCounter_OPCEventServer_IOPCEventServer_QueryConditionNames);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::QuerySubConditionNames(LPWSTR, DWORD*, LPWSTR**) {
    Count(kCounter_OPCEventServer_IOPCEventServer_QuerySubConditionNames);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::QuerySourceConditions(LPWSTR, DWORD*, LPWSTR**) {
    Count(kCounter_OPCEventServer_IOPCEventServer_QuerySourceConditions);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::QueryEventAttributes(DWORD, DWORD*, DWORD**, LPWSTR**, VARTYPE**) {
    Count(kCounter_OPCEventServer_IOPCEventServer_QueryEventAttributes);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::TranslateToItemIDs(LPWSTR, DWORD, LPWSTR, LPWSTR, DWORD, DWORD*, LPWSTR**, LPWSTR**,
                                                  CLSID**) {
    Count(kCounter_OPCEventServer_IOPCEventServer_TranslateToItemIDs);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::EnableConditionByArea(DWORD, LPWSTR*) {
    Count(kCounter_OPCEventServer_IOPCEventServer_EnableConditionByArea);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::EnableConditionBySource(DWORD, LPWSTR*) {
    Count(kCounter_OPCEventServer_IOPCEventServer_EnableConditionBySource);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::DisableConditionByArea(DWORD, LPWSTR*) {
    Count(kCounter_OPCEventServer_IOPCEventServer_DisableConditionByArea);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::DisableConditionBySource(DWORD, LPWSTR*) {
    Count(kCounter_OPCEventServer_IOPCEventServer_DisableConditionBySource);
    return E_NOTIMPL;
}

HRESULT COPCEventServerClient::CreateAreaBrowser(REFIID, IUnknown** browser) {
    Count(kCounter_OPCEventServer_IOPCEventServer_CreateAreaBrowser);
    // COM callers may release any interface pointer that is not null after a call, so a refused
    // call must not leave an old value there.
    if (browser != nullptr) *browser = nullptr;
    return E_NOTIMPL;
}

// ---- conditions

HRESULT COPCEventServerClient::GetConditionState(LPWSTR source, LPWSTR conditionName, DWORD attributeCount,
                                                 DWORD* attributeIds, OPCCONDITIONSTATE** conditionState) {
    Count(kCounter_OPCEventServer_IOPCEventServer_GetConditionState);
    if (conditionState == nullptr) return E_INVALIDARG;
    *conditionState = nullptr;
    // The names become string views further down, and building a view from a null pointer is
    // undefined, so null has to be caught here.
    if (source == nullptr || source[0] == 0 || conditionName == nullptr || conditionName[0] == 0) return E_INVALIDARG;
    if (attributeCount != 0 && attributeIds == nullptr) return E_INVALIDARG;
    if (attributeCount > kMostStateAttributes) return E_INVALIDARG;
    ComPtr<COPCCondition> condition;
    HRESULT hr = server_->LookupCondition(source, conditionName, condition);
    if (FAILED(hr)) return hr;
    auto* state = static_cast<OPCCONDITIONSTATE*>(CoTaskMemAlloc(sizeof(OPCCONDITIONSTATE)));
    if (state == nullptr) return CountOutOfMemory(E_OUTOFMEMORY);
    hr = condition->FillState(attributeCount, attributeIds, *state);
    if (FAILED(hr)) {
        // Only the outer block is freed. Whatever FillState allocated inside the structure before
        // it failed has to be released by FillState itself.
        CoTaskMemFree(state);
        return CountOutOfMemory(hr);
    }
    *conditionState = state;
    return S_OK;
}

HRESULT COPCEventServerClient::AckCondition(DWORD count, LPWSTR acknowledgerId, LPWSTR comment, LPWSTR* sources,
                                            LPWSTR* conditionNames, FILETIME* activeTimes, DWORD* cookies,
                                            HRESULT** errors) {
    Count(kCounter_OPCEventServer_IOPCEventServer_AckCondition);
    if (errors == nullptr) return E_INVALIDARG;
    *errors = nullptr;
    // Answered before the arrays are tested, so with a count of 0 they may be null; *errors stays
    // null as well.
    if (count == 0) return S_OK;
    if (sources == nullptr || conditionNames == nullptr || activeTimes == nullptr || cookies == nullptr ||
        acknowledgerId == nullptr || acknowledgerId[0] == 0)
        return E_INVALIDARG;
    if (count > kMostAcknowledgements) return E_INVALIDARG;
    // Allocated before the first acknowledgement: if it failed afterwards, conditions would be
    // acknowledged without the client learning which.
    HRESULT* results = CoTaskMemAllocArray<HRESULT>(count);
    if (results == nullptr) return CountOutOfMemory(E_OUTOFMEMORY);
    const std::u16string_view commentText = comment != nullptr ? std::u16string_view(comment) : std::u16string_view();
    bool allSucceeded = true;
    for (DWORD i = 0; i < count; ++i) {
        // The result of an entry with a null name. Entries are independent: if the second of three
        // has a null source, the results are those of entries one and three with E_INVALIDARG
        // between them, and the call returns S_FALSE.
        HRESULT hr = E_INVALIDARG;
        if (sources[i] != nullptr && conditionNames[i] != nullptr) {
            ComPtr<COPCCondition> condition;
            hr = server_->LookupCondition(sources[i], conditionNames[i], condition);
            if (SUCCEEDED(hr))
                hr = condition->Acknowledge(acknowledgerId, commentText, FileTimeToUInt64(activeTimes[i]), cookies[i],
                                            GetSystemFileTime());
        }
        if (hr == E_OUTOFMEMORY) CountOutOfMemory(hr);
        results[i] = hr;
        // Any code but S_OK counts, success codes included, so S_FALSE tells the client to look
        // through the results and not that something failed.
        if (hr != S_OK) allSucceeded = false;
    }
    *errors = results;
    return allSucceeded ? S_OK : S_FALSE;
}

// ---- shutdown

HRESULT COPCEventServerClient::EnumConnectionPoints(IEnumConnectionPoints** points) {
    Count(kCounter_OPCEventServer_IConnectionPointContainer);
    // The shutdown point is the only one. FindConnectionPoint uses the same list, and a point
    // added to one has to be added to both.
    IConnectionPoint* const all[] = {&shutdown_};
    return EnumerateConnectionPoints(all, points);
}

HRESULT COPCEventServerClient::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    Count(kCounter_OPCEventServer_IConnectionPointContainer);
    IConnectionPoint* const all[] = {&shutdown_};
    return FindConnectionPointIn(all, iid, point);
}

HRESULT COPCEventServerClient::GetShutdownReason(std::u16string& reason) {
    // The reason may be written by another thread's shutdown request at the same time; the string
    // is copied out under the lock.
    CriticalSectionLock lock(reasonLock_);
    reason = shutdownReason_;
    return S_OK;
}

HRESULT COPCEventServerClient::GetConditionLimits(DWORD count, LPWSTR* sources, QVCONDITIONLIMITS** limits,
                                                  HRESULT** errors) {
    // The leading :: selects the free function; without it the name would find this member, whose
    // parameters do not fit the call.
    return ::GetConditionLimits(*server_, count, sources, limits, errors);
}

// Called by the event server under its subscription lock. A sink may release this client object,
// whose destructor takes that same lock to leave the list being walked, so sinks are not called
// from here but from a pool task.
void COPCEventServerClient::TakeShutdownReason(LPCOLESTR reason) {
    try {
        std::u16string text = reason != nullptr ? std::u16string(reason) : std::u16string();
        {
            CriticalSectionLock lock(reasonLock_);
            // Copied, not moved, because the notice needs the text below. It is stored before the
            // sinks are considered, so GetShutdownReason has it even for a client that advised
            // none.
            shutdownReason_ = text;
        }
        if (!shutdown_.HasConnections()) return;
        ComponentTaskPool* pool = server_->Host().AEPool();
        if (pool == nullptr) return;
        ComPtr<ShutdownNotice> notice;
        if (FAILED(MakeComObject(notice, shutdownTarget_, std::move(text)))) return;
        DWORD task = 0;
        // The last argument gives the task its own reference to the notice; the local one ends
        // with this method, possibly before the task runs.
        pool->ScheduleTask(&ShutdownNotice::Procedure, notice.Get(), 0, 0, &task, ComPtr<IUnknown>(notice.Get()));
    } catch (const std::bad_alloc&) {
        // An exception leaving here would break off the server's loop, and the clients after this
        // one would not hear of the shutdown.
        CountOutOfMemory(E_OUTOFMEMORY);
    }
}
