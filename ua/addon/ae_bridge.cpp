/*
 * Keeps one event client on the in-process server and turns its callbacks into batches for a
 * callback function. Start builds the whole chain in local pointers and stores it under the lock
 * only once every step has succeeded; Stop takes it out the same way. In between, events run from
 * the server's thread through the sink to the callback, while refreshes, condition queries and
 * acknowledgements copy the pointers they need under the lock and call the server without it. A
 * call that overlaps Stop therefore finishes on its own references.
 */
#include "ua/addon/ae_bridge.h"

#include <algorithm>

#include "opc/condition_state_memory.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "tools/client/event_catalog.h"

namespace ua {

namespace {

// The server's buffer time: events of one burst (a scan that moves several items) reach
// JavaScript in one call.
constexpr DWORD kBufferTimeMs = 50;
// The size asked for in Start. OnEvent accepts up to ten times as many, so a server that revises
// the size upwards is still heard.
constexpr DWORD kMaxEventsPerCall = 1000;
// No AE server sends more in one call; a larger count is a broken caller, not read.
constexpr DWORD kMostEventsInOneCall = 10000;
// Comes back as the first argument of OnEvent, which ignores it because there is only one
// subscription.
constexpr OPCHANDLE kSubscriptionHandle = 1;
// The two categories Conditions looks up to know which attributes to ask for. If the catalog has
// no such category, the condition is still queried, with no attributes.
constexpr DWORD kLimitCategory = 0xEC000100;
constexpr DWORD kDigitalCategory = 0xEC000101;

// The high half is widened before the shift, otherwise its bits would be lost: high 1 and low 2
// give 4294967298.
ULONGLONG FileTimeValue(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The exact inverse of FileTimeValue: 4294967298 gives low 2 and high 1. FILETIME holds its low
// half first, hence the order in the braces.
FILETIME ToFileTime(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace

// The subscription's sink: copies the server's events (they live only for the call) and hands
// each call on as one batch. After Detach nothing more is passed on, even from a call that the
// Unadvise raced with.
class EventSink final : public ComObject<EventSink, IOPCEventSink> {
public:
    // The sink belongs to the client side: it must not keep the server alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit EventSink(AeBridge::BatchSink sink) : sink_(std::move(sink)) {}

    HRESULT OnEvent(OPCHANDLE, BOOL refresh, BOOL lastRefresh, DWORD count, ONEVENTSTRUCT* events) override {
        // A null array is refused only when events are announced; a count of zero may come without
        // one.
        if (count != 0 && events == nullptr) return E_POINTER;
        if (count > kMostEventsInOneCall) return E_INVALIDARG;
        try {
            EventBatch batch;
            batch.refresh = refresh != FALSE;
            batch.lastRefresh = lastRefresh != FALSE;
            batch.events.reserve(count);
            for (DWORD k = 0; k < count; ++k) batch.events.push_back(client::CopyEvent(events[k]));
            // A refresh that found nothing still ends with an empty last call: it must arrive.
            if (batch.events.empty() && !batch.lastRefresh) return S_OK;
            // Taken only after the copying is done, but held while the callback runs. The callback
            // must therefore not lead back to Detach or Stop on the same thread, since the mutex
            // is not recursive.
            std::lock_guard guard(lock_);
            if (sink_) sink_(std::move(batch));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Waits for a callback in progress, so once this returns the callback's captures are no longer
    // used by this sink.
    void Detach() {
        std::lock_guard guard(lock_);
        sink_ = nullptr;
    }

private:
    std::mutex lock_;
    AeBridge::BatchSink sink_;
};

AeBridge::AeBridge() = default;

AeBridge::~AeBridge() { Stop(); }

// Answers S_FALSE when already running and drops the new sink. Each step runs only if the one
// before succeeded, and a failure leaves the members untouched. The lock is not held between the
// check and the storing, so two Starts must not overlap.
HRESULT AeBridge::Start(client::InProcessServer& host, BatchSink sink) {
    if (Running()) return S_FALSE;
    ComPtr<IOPCEventServer> server;
    ComPtr<IOPCEventSubscriptionMgt> subscription;
    ComPtr<EventSink> eventSink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT hr = host.CreateAeServer(server);
    ComPtr<IUnknown> made;
    DWORD revisedBufferTime = 0;
    DWORD revisedMaxSize = 0;
    // TRUE creates the subscription active, so no later call has to switch it on.
    if (SUCCEEDED(hr))
        hr = server->CreateEventSubscription(TRUE, kBufferTimeMs, kMaxEventsPerCall, kSubscriptionHandle,
                                             IID_IOPCEventSubscriptionMgt, made.ReleaseAndGetAddressOf(),
                                             &revisedBufferTime, &revisedMaxSize);
    if (SUCCEEDED(hr)) hr = made.As(subscription);
    // Every attribute of every category, so that events carry all the server gives.
    for (const client::CatalogCategory& category : client::EventCategoryCatalog()) {
        // Also keeps the loop from using a null subscription when an earlier step failed.
        if (FAILED(hr)) break;
        std::vector<DWORD> attributes(category.attributes.begin(), category.attributes.end());
        hr = subscription->SelectReturnedAttributes(category.id, static_cast<DWORD>(attributes.size()),
                                                    attributes.data());
    }
    if (SUCCEEDED(hr)) hr = MakeComObject(eventSink, std::move(sink));
    ComPtr<IConnectionPointContainer> container;
    if (SUCCEEDED(hr)) hr = subscription.As(container);
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IID_IOPCEventSink, point.ReleaseAndGetAddressOf());
    // Comes last, with the attributes already selected. Events may reach the callback from here
    // on, even before Start returns and while Refresh still answers E_UNEXPECTED.
    if (SUCCEEDED(hr)) hr = point->Advise(eventSink->Identity(), &cookie);
    if (FAILED(hr)) {
        if (eventSink) eventSink->Detach();
        return hr;
    }
    std::lock_guard guard(lock_);
    server_ = std::move(server);
    subscription_ = std::move(subscription);
    sink_ = std::move(eventSink);
    point_ = std::move(point);
    cookie_ = cookie;
    return hr;
}

bool AeBridge::Running() const {
    std::lock_guard guard(lock_);
    return server_ != nullptr;
}

void AeBridge::Stop() {
    // Declared first so that it is released last, after the objects obtained through it.
    ComPtr<IOPCEventServer> server;
    ComPtr<IOPCEventSubscriptionMgt> subscription;
    ComPtr<EventSink> sink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    {
        std::lock_guard guard(lock_);
        server = std::move(server_);
        subscription = std::move(subscription_);
        sink = std::move(sink_);
        point = std::move(point_);
        cookie = cookie_;
    }
    // The server is told to stop first; Detach then waits out a call still under way. Both happen
    // without the bridge's lock, so a callback that asks Running meanwhile does not block.
    if (point) point->Unadvise(cookie);
    point.Reset();
    if (sink) sink->Detach();
}

// Success only means the server took the request; the conditions themselves arrive through
// OnEvent.
HRESULT AeBridge::Refresh() {
    ComPtr<IOPCEventSubscriptionMgt> subscription;
    DWORD cookie = 0;
    {
        std::lock_guard guard(lock_);
        if (!point_) return E_UNEXPECTED;
        subscription = subscription_;
        cookie = cookie_;
    }
    if (!subscription) return E_UNEXPECTED;
    return subscription->Refresh(cookie);
}

// Makes one call per pair, so 3 sources and 2 names cost 6. A pair that fails is left out, so S_OK
// with an empty list is possible. Without a server the caller's list is left as it was; when
// memory runs out it keeps what was gathered so far.
HRESULT AeBridge::Conditions(const std::vector<std::string>& sources, std::vector<ConditionInfo>& conditions) {
    ComPtr<IOPCEventServer> server;
    {
        std::lock_guard guard(lock_);
        server = server_;
    }
    if (!server) return E_UNEXPECTED;
    conditions.clear();
    // The server cannot list its conditions: every source is asked for every condition name.
    for (const std::string& source : sources) {
        std::u16string sourceText = Utf8ToUtf16(source);
        for (const std::string_view name : client::ConditionNameCatalog()) {
            std::u16string nameText = Utf8ToUtf16(std::string(name));
            const client::CatalogCategory* category =
                client::FindCatalogCategory(name == "LIMIT_EXCEEDED" ? kLimitCategory : kDigitalCategory);
            std::vector<DWORD> ids;
            if (category != nullptr) ids.assign(category->attributes.begin(), category->attributes.end());
            OPCCONDITIONSTATE* state = nullptr;
            const HRESULT hr = server->GetConditionState(sourceText.data(), nameText.data(),
                                                         static_cast<DWORD>(ids.size()), ids.data(), &state);
            if (FAILED(hr) || state == nullptr) {
                FreeConditionState(state);
                continue;
            }
            // The state belongs to this function once the server returns it, so running out of
            // memory is caught here, where it can still be freed.
            try {
                ConditionInfo info;
                info.source = source;
                info.condition = std::string(name);
                info.state = state->wState;
                info.quality = state->wQuality;
                info.activeSubCondition = client::BoundedText(state->szActiveSubCondition);
                info.severity = state->dwASCSeverity;
                info.message = client::BoundedText(state->szASCDescription);
                info.lastActive = FileTimeValue(state->ftCondLastActive);
                info.lastInactive = FileTimeValue(state->ftCondLastInactive);
                // The three lists stay parallel: a missing severity array gives 0 and a missing
                // description array still adds an entry.
                for (DWORD k = 0; k < state->dwNumSCs && state->pszSCNames != nullptr; ++k) {
                    info.subConditions.push_back(client::BoundedText(state->pszSCNames[k]));
                    info.subConditionSeverities.push_back(state->pdwSCSeverities ? state->pdwSCSeverities[k] : 0);
                    info.subConditionDescriptions.push_back(
                        client::BoundedText(state->pszSCDescriptions ? state->pszSCDescriptions[k] : nullptr));
                }
                // Values are matched to ids by position, so none beyond the ids asked for is read:
                // 3 asked and 5 returned means 3.
                const DWORD returned = std::min<DWORD>(state->dwNumEventAttrs, static_cast<DWORD>(ids.size()));
                for (DWORD k = 0; k < returned && state->pEventAttributes != nullptr; ++k) {
                    // Only the failed attribute is skipped. Each value is stored with its name, so
                    // the gap does not shift the others.
                    if (state->pErrors != nullptr && FAILED(state->pErrors[k])) continue;
                    Variant value;
                    value.CopyFrom(state->pEventAttributes[k]);
                    info.attributes.emplace_back(std::string(client::AttributeNameOf(ids[k])), std::move(value));
                }
                conditions.push_back(std::move(info));
            } catch (const std::bad_alloc&) {
                FreeConditionState(state);
                return E_OUTOFMEMORY;
            }
            FreeConditionState(state);
        }
    }
    return S_OK;
}

HRESULT AeBridge::Acknowledge(const std::string& source, const std::string& condition,
                              const std::string& acknowledger, const std::string& comment, ULONGLONG activeTime,
                              DWORD cookie) {
    ComPtr<IOPCEventServer> server;
    {
        std::lock_guard guard(lock_);
        server = server_;
    }
    if (!server) return E_UNEXPECTED;
    std::u16string sourceText = Utf8ToUtf16(source);
    std::u16string nameText = Utf8ToUtf16(condition);
    std::u16string by = Utf8ToUtf16(acknowledger);
    std::u16string commentText = Utf8ToUtf16(comment);
    // AckCondition takes parallel arrays; each has one element here, matching the count of 1.
    LPWSTR sources[] = {sourceText.data()};
    LPWSTR names[] = {nameText.data()};
    FILETIME times[] = {ToFileTime(activeTime)};
    DWORD cookies[] = {cookie};
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = server->AckCondition(1, by.data(), commentText.data(), sources, names, times, cookies,
                                            &rawErrors);
    const HRESULT result = rawErrors != nullptr ? rawErrors[0] : E_POINTER;
    CoTaskMemFree(rawErrors);
    // The call can succeed as a whole, with S_FALSE, while the single condition failed; its own
    // result is then returned. E_POINTER stands for a successful call that gave no result array.
    return FAILED(hr) ? hr : result;
}

}  // namespace ua
