/*
 * Connects alarm feeds to the in-process event server and turns the server's answers into the
 * service's own data. Open obtains the server; Attach gives a feed its own subscription, whose
 * sink copies the events of a call and pushes them as one batch into that feed's AlarmQueue;
 * Detach and Close take subscriptions down again. Acknowledge, Conditions and Limits ask the
 * server directly and free what it returned. Operations on the open server copy a reference under
 * lock_ and call through the copy, so a concurrent Close does not take the object away from under
 * them.
 */
#include "service/ae_session.h"

#include <algorithm>
#include <new>
#include <vector>

#include "comclient/advise.h"
#include "comclient/event_catalog.h"
#include "comclient/event_copy.h"
#include "opc/condition_limits.h"
#include "opc/condition_state_memory.h"
#include "platform/com/comobject.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"

namespace service {

namespace {

// The server's buffer time: the events of one burst (a scan that moves several items) come
// in one call.
constexpr DWORD kBufferTimeMs = 50;
// Only the size asked for at subscription; the sink accepts up to ten times as many before it
// refuses a call.
constexpr DWORD kMaxEventsPerCall = 1000;
// No AE server sends more in one call; a larger count is a broken caller, not read.
constexpr DWORD kMostEventsInOneCall = 10000;
// Conditions looks these ids up in the event category catalog. An id missing there would leave the
// list of asked attributes empty, and the conditions would come back without attributes.
constexpr DWORD kLimitCategory = 0xEC000100;
constexpr DWORD kDigitalCategory = 0xEC000101;
constexpr DWORD kAlarmActiveCategory = 0xEC000102;

// The category whose attributes a condition of that name carries.
DWORD CategoryOfCondition(std::string_view name) noexcept {
    if (name == "LIMIT_EXCEEDED") return kLimitCategory;
    if (name == "DIGITAL_EXCEPTION") return kDigitalCategory;
    // Every other condition name lands here, so a new name with attributes of its own needs a case
    // above.
    return kAlarmActiveCategory;
}

// A text that the server cannot be asked for: it would end at its first zero character and
// name something else.
bool HasZero(const std::string& text) noexcept { return text.find('\0') != std::string::npos; }

// Copies everything out of `state`, so the caller can free it right after. `asked` must be the
// same attribute list that was sent with the request, since the returned values are matched to it
// by position.
ConditionInfo CopyConditionState(const std::string& source, std::string_view name, const OPCCONDITIONSTATE& state,
                                 std::span<const DWORD> asked) {
    ConditionInfo info;
    info.source = source;
    info.condition = std::string(name);
    info.state = state.wState;
    info.quality = state.wQuality;
    info.activeSubCondition = comclient::BoundedText(state.szActiveSubCondition);
    info.severity = state.dwASCSeverity;
    info.message = comclient::BoundedText(state.szASCDescription);
    // Acknowledge turns a 64-bit time of this kind back into a FILETIME.
    info.lastActive = FileTimeToUInt64(state.ftCondLastActive);
    info.lastInactive = FileTimeToUInt64(state.ftCondLastInactive);
    if (state.pszSCNames != nullptr) {
        // The server's count is not trusted beyond what any condition has.
        const DWORD subConditions = std::min<DWORD>(state.dwNumSCs, comclient::kMostAttributes);
        for (DWORD k = 0; k < subConditions; ++k) {
            // The three lists grow together and stay parallel: a missing severity array gives 0
            // and a missing description array a null text, rather than a shorter list.
            info.subConditions.push_back(comclient::BoundedText(state.pszSCNames[k]));
            info.subConditionSeverities.push_back(state.pdwSCSeverities != nullptr ? state.pdwSCSeverities[k] : 0);
            info.subConditionDescriptions.push_back(
                comclient::BoundedText(state.pszSCDescriptions != nullptr ? state.pszSCDescriptions[k] : nullptr));
        }
    }
    // With 5 attributes asked and 3 returned, 3 are read; with 8 returned, 5 are, because asked[k]
    // must exist to name the value.
    const std::size_t returned = std::min<std::size_t>(state.dwNumEventAttrs, asked.size());
    for (std::size_t k = 0; k < returned && state.pEventAttributes != nullptr; ++k) {
        // A failed attribute is skipped, so positions in info.attributes can differ from those in
        // `asked`; that is why each value is stored with its name.
        if (state.pErrors != nullptr && FAILED(state.pErrors[k])) continue;
        Variant value;
        value.CopyFrom(state.pEventAttributes[k]);
        info.attributes.emplace_back(std::string(comclient::AttributeNameOf(asked[k])), std::move(value));
    }
    return info;
}

// Receives one feed's events on the server's threads. It holds the queue weakly, so a sink the
// server still references does not keep a dropped queue and its consumer alive.
class EventSink final : public ComObject<EventSink, IOPCEventSink> {
public:
    // The sink belongs to the client side: it must not keep the server alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit EventSink(std::weak_ptr<AlarmQueue> queue) : queue_(std::move(queue)) {}

    // The client handle is ignored because each sink serves a single queue. The batch is built
    // completely before Push, so running out of memory while copying queues no partial batch.
    HRESULT OnEvent(OPCHANDLE, BOOL refresh, BOOL lastRefresh, DWORD count, ONEVENTSTRUCT* events) override {
        if (count != 0 && events == nullptr) return E_POINTER;
        if (count > kMostEventsInOneCall) return E_INVALIDARG;
        // A refresh that found nothing still ends with an empty last call: it must arrive.
        if (count == 0 && !lastRefresh) return S_OK;
        try {
            AlarmBatch batch;
            batch.refresh = refresh != FALSE;
            batch.lastRefresh = lastRefresh != FALSE;
            batch.events.reserve(count);
            for (DWORD k = 0; k < count; ++k) batch.events.push_back(comclient::CopyEvent(events[k]));
            // When the queue is already gone the events are dropped and the server still gets
            // S_OK.
            if (const auto queue = queue_.lock()) queue->Push(std::move(batch));
        } catch (const std::bad_alloc&) {
            // An exception must not cross the COM call into the server, so it becomes a result
            // code.
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    const std::weak_ptr<AlarmQueue> queue_;
};

}  // namespace

// Members are destroyed in reverse order: the advise holder goes before the sink and the
// management object that it connects.
struct AeSession::Subscription {
    ComPtr<IOPCEventSubscriptionMgt> management;
    ComPtr<EventSink> sink;
    comclient::AdviseHolder advise;
};

AeSession::~AeSession() { Close(); }

HRESULT AeSession::Open(comclient::InProcessServer& host) {
    std::lock_guard guard(lock_);
    const HRESULT hr = host.CreateAeServer(server_);
    // A null server_ is what the other operations take as "not open", so a failed creation must
    // not leave anything in it.
    if (FAILED(hr)) server_.Reset();
    return hr;
}

// Takes the map and the server out under the lock, so later calls find the session closed and a
// second Close has nothing to do.
void AeSession::Close() {
    std::map<AlarmFeedId, std::shared_ptr<Subscription>> subscriptions;
    ComPtr<IOPCEventServer> server;
    {
        std::lock_guard guard(lock_);
        subscriptions.swap(subscriptions_);
        server = std::move(server_);
    }
    // Without the lock: Unadvise waits for a delivery under way.
    for (auto& [feed, subscription] : subscriptions) subscription->advise.Disconnect();
    // Subscriptions are let go before the server that made them. One that a running Refresh still
    // holds lives until that call returns.
    subscriptions.clear();
    server.Reset();
}

// Builds the subscription in a local object and enters it in the map only when every step has
// succeeded; an early return simply drops it.
HRESULT AeSession::Attach(AlarmFeedId feed, const std::shared_ptr<AlarmQueue>& queue) {
    ComPtr<IOPCEventServer> server;
    {
        std::lock_guard guard(lock_);
        server = server_;
    }
    if (!server) return E_UNEXPECTED;
    auto subscription = std::make_shared<Subscription>();
    ComPtr<IUnknown> made;
    DWORD revisedBufferTime = 0;
    DWORD revisedMaxSize = 0;
    HRESULT hr = server->CreateEventSubscription(TRUE, kBufferTimeMs, kMaxEventsPerCall, static_cast<OPCHANDLE>(feed),
                                                 IID_IOPCEventSubscriptionMgt, made.ReleaseAndGetAddressOf(),
                                                 &revisedBufferTime, &revisedMaxSize);
    if (SUCCEEDED(hr)) hr = made.As(subscription->management);
    // Every attribute of every category, so that events carry all the server gives.
    for (const comclient::CatalogCategory& category : comclient::EventCategoryCatalog()) {
        // Also catches a failure from before the loop, when `management` may still be null.
        if (FAILED(hr)) break;
        std::vector<DWORD> attributes(category.attributes.begin(), category.attributes.end());
        hr = subscription->management->SelectReturnedAttributes(category.id, static_cast<DWORD>(attributes.size()),
                                                                attributes.data());
    }
    if (SUCCEEDED(hr)) hr = MakeComObject(subscription->sink, std::weak_ptr<AlarmQueue>(queue));
    // Connecting comes last, so that the first event delivered already carries the selected
    // attributes.
    if (SUCCEEDED(hr))
        hr = subscription->advise.Connect(subscription->management.Get(), IID_IOPCEventSink,
                                          subscription->sink->Identity());
    if (FAILED(hr)) return hr;
    std::lock_guard guard(lock_);
    // Close may have run during the calls above. It has then already emptied the map and would
    // miss this subscription, so it is disconnected here instead of being entered.
    if (!server_) {
        subscription->advise.Disconnect();
        return E_UNEXPECTED;
    }
    subscriptions_[feed] = std::move(subscription);
    return S_OK;
}

// An unknown feed is ignored. The entry leaves the map first, so a later Refresh cannot find a
// subscription that is being disconnected.
void AeSession::Detach(AlarmFeedId feed) {
    std::shared_ptr<Subscription> subscription;
    {
        std::lock_guard guard(lock_);
        const auto found = subscriptions_.find(feed);
        if (found == subscriptions_.end()) return;
        subscription = std::move(found->second);
        subscriptions_.erase(found);
    }
    subscription->advise.Disconnect();
}

HRESULT AeSession::Refresh(AlarmFeedId feed) {
    std::shared_ptr<Subscription> subscription;
    {
        std::lock_guard guard(lock_);
        const auto found = subscriptions_.find(feed);
        if (found == subscriptions_.end()) return E_UNEXPECTED;
        // The shared pointer keeps the subscription alive if Detach removes it during the call.
        subscription = found->second;
    }
    // The cookie names this feed's own connection as the one to refresh.
    return subscription->management->Refresh(subscription->advise.Cookie());
}

HRESULT AeSession::Acknowledge(const std::string& source, const std::string& condition,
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
    LPWSTR sources[] = {sourceText.data()};
    LPWSTR names[] = {nameText.data()};
    FILETIME times[] = {UInt64ToFileTime(activeTime)};
    DWORD cookies[] = {cookie};
    HRESULT* rawErrors = nullptr;
    const HRESULT hr =
        server->AckCondition(1, by.data(), commentText.data(), sources, names, times, cookies, &rawErrors);
    // A call that succeeds but returns no error array counts as E_POINTER, not as an
    // acknowledgement.
    const HRESULT result = rawErrors != nullptr ? rawErrors[0] : E_POINTER;
    CoTaskMemFree(rawErrors);
    // The call's own failure wins. If the call returns S_FALSE because the condition was refused,
    // the caller gets the condition's error instead.
    return FAILED(hr) ? hr : result;
}

// Makes one server call per source and condition name: 200 sources with a catalog of 3 names would
// mean 600 calls. The result is S_OK even when nothing was found.
HRESULT AeSession::Conditions(std::span<const std::string> sources, std::vector<ConditionInfo>& conditions) {
    conditions.clear();
    if (sources.size() > kMostSources) return E_INVALIDARG;
    ComPtr<IOPCEventServer> server;
    {
        std::lock_guard guard(lock_);
        server = server_;
    }
    if (!server) return E_UNEXPECTED;
    try {
        for (const std::string& source : sources) {
            // Such a source gets no entry at all, unlike in Limits, which keeps one entry per
            // source.
            if (source.empty() || HasZero(source)) continue;
            std::u16string sourceText = Utf8ToUtf16(source);
            for (const std::string_view name : comclient::ConditionNameCatalog()) {
                std::u16string nameText = Utf8ToUtf16(std::string(name));
                std::vector<DWORD> asked;
                if (const comclient::CatalogCategory* category = comclient::FindCatalogCategory(CategoryOfCondition(name)))
                    asked.assign(category->attributes.begin(), category->attributes.end());
                OPCCONDITIONSTATE* state = nullptr;
                const HRESULT hr = server->GetConditionState(sourceText.data(), nameText.data(),
                                                             static_cast<DWORD>(asked.size()), asked.data(), &state);
                if (FAILED(hr) || state == nullptr) {
                    FreeConditionState(state);
                    continue;
                }
                // The state is a raw pointer, so it has to be freed here before the exception goes
                // on to the outer handler.
                try {
                    conditions.push_back(CopyConditionState(source, name, *state, asked));
                } catch (const std::bad_alloc&) {
                    FreeConditionState(state);
                    throw;
                }
                FreeConditionState(state);
            }
        }
    } catch (const std::bad_alloc&) {
        // A partial list is not handed out as if it were complete.
        conditions.clear();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT AeSession::Limits(std::span<const std::string> sources, std::vector<ConditionLimits>& limits) {
    limits.clear();
    if (sources.size() > kMostSources) return E_INVALIDARG;
    ComPtr<IOPCEventServer> server;
    {
        std::lock_guard guard(lock_);
        server = server_;
    }
    try {
        limits.resize(sources.size());
        for (std::size_t k = 0; k < sources.size(); ++k) limits[k].source = sources[k];
        // Asking for nothing succeeds even on a closed session, because this comes before the
        // server check.
        if (sources.empty()) return S_OK;
        HRESULT hr = server ? S_OK : E_UNEXPECTED;
        ComPtr<IQVConditionLimits> vendor;
        // The limits come from a separate interface; a server object without it fails the whole
        // call.
        if (SUCCEEDED(hr)) hr = server.As(vendor);
        if (FAILED(hr)) {
            for (ConditionLimits& entry : limits) entry.error = hr;
            return hr;
        }
        std::vector<std::u16string> texts;
        // Needed for correctness, not just speed: `names` points into these strings, and a
        // reallocation would move short ones, whose characters can lie inside the string object.
        texts.reserve(sources.size());
        std::vector<LPWSTR> names;
        names.reserve(sources.size());
        for (const std::string& source : sources) {
            texts.push_back(Utf8ToUtf16(source));
            // Null is the server's own refusal of a source it cannot be asked for.
            names.push_back(HasZero(source) ? nullptr : texts.back().data());
        }
        QVCONDITIONLIMITS* entries = nullptr;
        HRESULT* errors = nullptr;
        hr = vendor->GetConditionLimits(static_cast<DWORD>(names.size()), names.data(), &entries, &errors);
        if (FAILED(hr) || entries == nullptr || errors == nullptr) {
            FreeConditionLimits(static_cast<DWORD>(names.size()), entries, errors);
            // Success without both arrays is unusable and is reported as E_POINTER in every entry.
            if (SUCCEEDED(hr)) hr = E_POINTER;
            for (ConditionLimits& entry : limits) entry.error = hr;
            return hr;
        }
        bool allSucceeded = true;
        try {
            for (std::size_t k = 0; k < limits.size(); ++k) {
                ConditionLimits& entry = limits[k];
                entry.error = errors[k];
                // Anything but S_OK, other success codes included, leaves the entry's limits at
                // their defaults and turns the overall result into S_FALSE.
                if (entry.error != S_OK) {
                    allSucceeded = false;
                    continue;
                }
                for (std::size_t l = 0; l < entry.limits.size(); ++l) {
                    const QVALARMLIMIT& given = entries[k].limits[l];
                    entry.limits[l].enabled = given.bEnabled != FALSE;
                    entry.limits[l].limit = given.dblLimit;
                    entry.limits[l].message = comclient::BoundedText(given.szMessage);
                    entry.limits[l].severity = given.lSeverity;
                }
                entry.deadband = entries[k].dblDeadband;
            }
        } catch (const std::bad_alloc&) {
            FreeConditionLimits(static_cast<DWORD>(names.size()), entries, errors);
            throw;
        }
        FreeConditionLimits(static_cast<DWORD>(names.size()), entries, errors);
        return allSucceeded ? S_OK : S_FALSE;
    } catch (const std::bad_alloc&) {
        limits.clear();
        return E_OUTOFMEMORY;
    }
}

}  // namespace service
