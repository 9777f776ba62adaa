#include "tools/client/alarm_commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "opc/condition_state_memory.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/enumerator.h"
#include "platform/win32/module.h"
#include "platform/win32/text.h"
#include "comclient/advise.h"
#include "comclient/event_catalog.h"
#include "tools/client/event_format.h"
#include "tools/client/result_names.h"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;
// A condition as the client names it: source and condition name.
using ConditionKey = std::pair<std::string, std::string>;

// Bounds for what the server does on its own once asked: a refresh and the event of an
// acknowledgement come within milliseconds; these only keep a broken server from hanging us.
constexpr auto kRefreshLimit = std::chrono::seconds(30);
constexpr auto kAckEventLimit = std::chrono::seconds(10);
// How often the first evaluation is looked for while waiting for it.
constexpr auto kEvaluationPoll = std::chrono::milliseconds(50);
constexpr DWORD kBufferTimeMs = 100;
constexpr DWORD kMaxEventsPerCall = 1000;
constexpr DWORD kMostEventsInOneCall = 10000;
constexpr OPCHANDLE kSubscriptionHandle = 1;

Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Receives the subscription's events: prints them (events) and keeps, per condition, the
// latest change and the latest refresh record (conditions, ack).
class EventCollector final : public ComObject<EventCollector, IOPCEventSink> {
public:
    // The sink belongs to the client side: it must not keep the server process alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit EventCollector(std::function<void(const ClientEvent&)> print) : print_(std::move(print)) {}

    HRESULT OnEvent(OPCHANDLE, BOOL refresh, BOOL lastRefresh, DWORD count, ONEVENTSTRUCT* events) override {
        if (count != 0 && events == nullptr) return E_POINTER;
        // No AE server sends more than 10000 events in one call, and this subscription asked
        // for at most kMaxEventsPerCall: a larger count is not read.
        if (count > kMostEventsInOneCall) return E_INVALIDARG;
        std::vector<ClientEvent> copies;
        copies.reserve(std::min(count, kMaxEventsPerCall));
        // The events are the server's and live only for this call.
        for (DWORD k = 0; k < count; ++k) copies.push_back(CopyEvent(events[k]));
        if (!refresh && print_)
            for (const ClientEvent& event : copies) print_(event);
        {
            std::lock_guard guard(lock_);
            for (ClientEvent& event : copies) {
                if (event.eventType != OPC_CONDITION_EVENT) continue;
                ConditionKey key{event.source, event.conditionName};
                if (refresh) {
                    refreshed_[key] = std::move(event);
                } else {
                    latest_[key] = Latest{std::move(event), ++sequence_};
                }
            }
            if (refresh && lastRefresh) ++refreshesEnded_;
        }
        changed_.notify_all();
        return S_OK;
    }

    bool WaitForRefreshEnd(std::size_t refreshes, Clock::duration limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return refreshesEnded_ >= refreshes; });
    }
    // Waits until a change of the condition later than `after` leaves it acknowledged.
    std::optional<ClientEvent> WaitForAcknowledged(const ConditionKey& key, unsigned long long after,
                                                   Clock::time_point deadline) {
        std::unique_lock guard(lock_);
        std::optional<ClientEvent> found;
        changed_.wait_until(guard, deadline, [&] {
            const auto latest = latest_.find(key);
            if (latest == latest_.end() || latest->second.sequence <= after) return false;
            if ((latest->second.event.newState & OPC_CONDITION_ACKED) == 0) return false;
            found = latest->second.event;
            return true;
        });
        return found;
    }
    unsigned long long Sequence() const {
        std::lock_guard guard(lock_);
        return sequence_;
    }
    std::optional<ClientEvent> LatestOf(const ConditionKey& key) const {
        std::lock_guard guard(lock_);
        const auto found = latest_.find(key);
        if (found == latest_.end()) return std::nullopt;
        return found->second.event;
    }
    std::optional<ClientEvent> RefreshedOf(const ConditionKey& key) const {
        std::lock_guard guard(lock_);
        const auto found = refreshed_.find(key);
        if (found == refreshed_.end()) return std::nullopt;
        return found->second;
    }
    std::set<ConditionKey> Known() const {
        std::lock_guard guard(lock_);
        std::set<ConditionKey> keys;
        for (const auto& entry : latest_) keys.insert(entry.first);
        for (const auto& entry : refreshed_) keys.insert(entry.first);
        return keys;
    }

private:
    struct Latest {
        ClientEvent event;
        unsigned long long sequence = 0;
    };

    const std::function<void(const ClientEvent&)> print_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<ConditionKey, Latest> latest_;
    std::map<ConditionKey, ClientEvent> refreshed_;
    unsigned long long sequence_ = 0;
    std::size_t refreshesEnded_ = 0;
};

// The event server object, one subscription and its sink for the length of a command. The
// members go in reverse order: the sink is taken back before the subscription and the server.
class AlarmSession {
public:
    // Makes the objects; on failure the reason has been told and the exit status is returned.
    int Open(comclient::InProcessServer& host, Printer& printer, std::function<void(const ClientEvent&)> print) {
        HRESULT hr = host.CreateAeServer(server_);
        if (FAILED(hr)) return printer.CallFailed("creating the AE server object", hr);
        ComPtr<IUnknown> made;
        DWORD revisedBufferTime = 0;
        DWORD revisedMaxSize = 0;
        hr = server_->CreateEventSubscription(TRUE, kBufferTimeMs, kMaxEventsPerCall, kSubscriptionHandle,
                                              IID_IOPCEventSubscriptionMgt, made.ReleaseAndGetAddressOf(),
                                              &revisedBufferTime, &revisedMaxSize);
        if (FAILED(hr)) return printer.CallFailed("creating the event subscription", hr);
        hr = made.As(subscription_);
        if (FAILED(hr)) return printer.CallFailed("asking for the subscription's interface", hr);
        // Every attribute of every category, so that events carry all the server gives.
        for (const comclient::CatalogCategory& category : comclient::EventCategoryCatalog()) {
            std::vector<DWORD> attributes(category.attributes.begin(), category.attributes.end());
            hr = subscription_->SelectReturnedAttributes(category.id, static_cast<DWORD>(attributes.size()),
                                                         attributes.data());
            if (FAILED(hr))
                return printer.CallFailed("selecting the attributes of category " + std::string(category.name), hr);
        }
        hr = MakeComObject(collector_, std::move(print));
        if (FAILED(hr)) return printer.CallFailed("making the event sink", hr);
        hr = advise_.Connect(subscription_.Get(), IID_IOPCEventSink, collector_->Identity());
        if (FAILED(hr)) return printer.CallFailed("connecting the event sink", hr);
        return kExitSuccess;
    }

    int SetFilter(const ClientRequest& request, DWORD eventTypes, Printer& printer) {
        std::vector<DWORD> categories = request.categories;
        std::vector<std::u16string> sources;
        for (const std::string& source : request.sources) sources.push_back(Utf8ToUtf16(source));
        std::vector<LPWSTR> sourceList;
        for (std::u16string& source : sources) sourceList.push_back(source.data());
        const HRESULT hr = subscription_->SetFilter(
            eventTypes, static_cast<DWORD>(categories.size()), categories.empty() ? nullptr : categories.data(),
            request.lowSeverity, request.highSeverity, 0, nullptr, static_cast<DWORD>(sourceList.size()),
            sourceList.empty() ? nullptr : sourceList.data());
        if (FAILED(hr)) return printer.CallFailed("setting the event filter", hr);
        return kExitSuccess;
    }

    // A refresh to our sink and the wait for its last batch.
    int Refresh(Printer& printer) {
        const HRESULT hr = subscription_->Refresh(advise_.Cookie());
        if (FAILED(hr)) return printer.CallFailed("refreshing the conditions", hr);
        if (!collector_->WaitForRefreshEnd(1, kRefreshLimit))
            return printer.CallFailed("waiting for the refresh", E_ABORT);
        return kExitSuccess;
    }

    IOPCEventServer& Server() const { return *server_; }
    EventCollector& Collector() const { return *collector_; }

private:
    ComPtr<IOPCEventServer> server_;
    ComPtr<IOPCEventSubscriptionMgt> subscription_;
    ComPtr<EventCollector> collector_;
    comclient::AdviseHolder advise_;
};

// The condition's state as GetConditionState tells it (no message: the structure has none).
HRESULT ReadConditionState(IOPCEventServer& server, const ConditionKey& key, ConditionView& view) {
    std::u16string source = Utf8ToUtf16(key.first);
    std::u16string condition = Utf8ToUtf16(key.second);
    OPCCONDITIONSTATE* state = nullptr;
    const HRESULT hr = server.GetConditionState(source.data(), condition.data(), 0, nullptr, &state);
    if (FAILED(hr) || state == nullptr) {
        FreeConditionState(state);
        return FAILED(hr) ? hr : E_POINTER;
    }
    view = ConditionView{};
    view.source = key.first;
    view.condition = key.second;
    view.stateKnown = true;
    view.active = (state->wState & OPC_CONDITION_ACTIVE) != 0;
    view.acknowledged = (state->wState & OPC_CONDITION_ACKED) != 0;
    view.quality = state->wQuality;
    if (view.active) {
        view.subCondition = BoundedText(state->szActiveSubCondition);
        view.severity = state->dwASCSeverity;
    }
    view.time = FileTimeToUInt64(view.active ? state->ftCondLastActive : state->ftCondLastInactive);
    FreeConditionState(state);
    return S_OK;
}

// Waits until every condition's quality is no longer the initial one (a value has reached it)
// or the time is up; returns those that no value reached.
std::vector<ConditionKey> WaitForFirstValues(IOPCEventServer& server, std::vector<ConditionKey> pending,
                                             double seconds) {
    const auto deadline = Clock::now() + Seconds(seconds);
    for (;;) {
        std::erase_if(pending, [&](const ConditionKey& key) {
            ConditionView view;
            // A condition that went away is not waited for.
            return FAILED(ReadConditionState(server, key, view)) || (view.quality && *view.quality != 0);
        });
        if (pending.empty() || Clock::now() >= deadline) return pending;
        std::this_thread::sleep_for(std::min<Clock::duration>(kEvaluationPoll, deadline - Clock::now()));
    }
}

void WarnUnreached(const std::vector<ConditionKey>& unreached, double seconds, Printer& printer) {
    if (unreached.empty()) return;
    std::string names;
    constexpr std::size_t kNamed = 5;
    for (std::size_t k = 0; k < unreached.size() && k < kNamed; ++k)
        names += (k == 0 ? "" : ", ") + unreached[k].first + " " + unreached[k].second;
    if (unreached.size() > kNamed) names += ", ...";
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", seconds);
    printer.Warning(std::to_string(unreached.size()) + " condition(s) had no value within " + limit +
                    " s (--wait): " + names);
}

// What is known of a condition, newest source first: the refresh (active or unacknowledged
// ones), its latest change, or what GetConditionState says.
ConditionView ViewOf(const AlarmSession& session, const ConditionKey& key) {
    if (std::optional<ClientEvent> refreshed = session.Collector().RefreshedOf(key)) return ConditionFromEvent(*refreshed);
    if (std::optional<ClientEvent> latest = session.Collector().LatestOf(key)) return ConditionFromEvent(*latest);
    ConditionView view;
    if (FAILED(ReadConditionState(session.Server(), key, view))) {
        view = ConditionView{};
        view.source = key.first;
        view.condition = key.second;
    }
    return view;
}

// The item identifiers of every leaf: the sources that conditions can have.
HRESULT ListLeaves(const ComPtr<IOPCServer>& dataServer, std::vector<std::string>& leaves) {
    ComPtr<IOPCBrowseServerAddressSpace> browser;
    HRESULT hr = dataServer.As(browser);
    if (FAILED(hr)) return hr;
    hr = browser->ChangeBrowsePosition(OPC_BROWSE_TO, u"");
    if (FAILED(hr)) return hr;
    ComPtr<IEnumString> names;
    hr = browser->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, names.ReleaseAndGetAddressOf());
    if (FAILED(hr) || !names) return hr;
    for (;;) {
        LPOLESTR name = nullptr;
        ULONG fetched = 0;
        hr = names->Next(1, &name, &fetched);
        TaskMemory<OLECHAR> owned(name);
        if (FAILED(hr)) return hr;
        if (hr != S_OK || fetched != 1) return S_OK;
        if (name != nullptr) leaves.push_back(BoundedText(name));
    }
}

}  // namespace

int Events(const ClientRequest& request, comclient::InProcessServer& host, const ClientEnvironment& environment,
           Printer& printer) {
    {
        AlarmSession session;
        const bool json = printer.Json();
        int status = session.Open(host, printer, [&printer, json](const ClientEvent& event) {
            printer.Line(json ? FormatEventJson(event) : FormatEventText(event));
        });
        if (status == kExitSuccess) status = session.SetFilter(request, OPC_ALL_EVENTS, printer);
        if (status != kExitSuccess) return status;
        if (environment.catchInterrupts) environment.catchInterrupts(true);
        WaitUntilDoneOrInterrupted(request, environment);
        if (environment.catchInterrupts) environment.catchInterrupts(false);
    }
    // The sink is taken back: an event under way when the wait ended has been printed.
    return printer.ItemStatus();
}

int Conditions(const ClientRequest& request, comclient::InProcessServer& host, const ComPtr<IOPCServer>& dataServer,
               Printer& printer) {
    AlarmSession session;
    int status = session.Open(host, printer, {});
    if (status == kExitSuccess) status = session.SetFilter(ClientRequest{}, OPC_CONDITION_EVENT, printer);
    if (status != kExitSuccess) return status;

    // The server cannot list its conditions (QuerySourceConditions is not offered); every
    // condition's source is a leaf, so each leaf is asked for each condition name.
    std::vector<std::string> leaves;
    const HRESULT hr = ListLeaves(dataServer, leaves);
    if (FAILED(hr)) return printer.CallFailed("listing the address space", hr);
    std::vector<ConditionKey> conditions;
    for (const std::string& leaf : leaves) {
        for (const std::string_view name : comclient::ConditionNameCatalog()) {
            ConditionKey key{leaf, std::string(name)};
            ConditionView view;
            if (SUCCEEDED(ReadConditionState(session.Server(), key, view))) conditions.push_back(std::move(key));
        }
    }
    WarnUnreached(WaitForFirstValues(session.Server(), conditions, request.waitSeconds), request.waitSeconds,
                  printer);
    status = session.Refresh(printer);
    if (status != kExitSuccess) return status;

    std::set<ConditionKey> all(conditions.begin(), conditions.end());
    const std::set<ConditionKey> known = session.Collector().Known();
    all.insert(known.begin(), known.end());
    for (const ConditionKey& key : all) {
        const ConditionView view = ViewOf(session, key);
        printer.Line(printer.Json() ? FormatConditionJson(view) : FormatConditionText(view));
    }
    return printer.ItemStatus();
}

int Ack(const ClientRequest& request, comclient::InProcessServer& host, Printer& printer) {
    const std::u16string acknowledger =
        request.acknowledger ? Utf8ToUtf16(*request.acknowledger) : GetUserName();
    if (acknowledger.empty()) {
        printer.Error("the user the process runs as has no name; give the acknowledger with --by NAME");
        return kExitUsage;
    }
    AlarmSession session;
    int status = session.Open(host, printer, {});
    if (status == kExitSuccess) status = session.SetFilter(ClientRequest{}, OPC_CONDITION_EVENT, printer);
    if (status != kExitSuccess) return status;

    const auto& entries = request.acknowledgements;
    std::vector<bool> exists(entries.size(), false);
    std::vector<ConditionKey> known;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        ConditionView view;
        exists[k] = SUCCEEDED(ReadConditionState(session.Server(), entries[k], view));
        if (exists[k]) known.push_back(entries[k]);
    }
    WarnUnreached(WaitForFirstValues(session.Server(), known, request.waitSeconds), request.waitSeconds, printer);
    status = session.Refresh(printer);
    if (status != kExitSuccess) return status;

    // The active time and cookie of each condition's latest activation. An inactive,
    // acknowledged condition is not in the refresh; the server answers OPC_S_ALREADYACKED for
    // it before it looks at either.
    std::vector<std::u16string> sources, names;
    std::vector<FILETIME> activeTimes;
    std::vector<DWORD> cookies;
    for (const ConditionKey& entry : entries) {
        sources.push_back(Utf8ToUtf16(entry.first));
        names.push_back(Utf8ToUtf16(entry.second));
        std::optional<ClientEvent> event = session.Collector().RefreshedOf(entry);
        if (!event) event = session.Collector().LatestOf(entry);
        activeTimes.push_back(UInt64ToFileTime(event ? event->activeTime : 0));
        cookies.push_back(event ? event->cookie : 0);
    }
    std::vector<LPWSTR> sourceList, nameList;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        sourceList.push_back(sources[k].data());
        nameList.push_back(names[k].data());
    }
    std::u16string by = acknowledger;
    std::u16string comment = Utf8ToUtf16(request.comment);
    const unsigned long long before = session.Collector().Sequence();
    HRESULT* rawErrors = nullptr;
    const HRESULT hr = session.Server().AckCondition(static_cast<DWORD>(entries.size()), by.data(), comment.data(),
                                                     sourceList.data(), nameList.data(), activeTimes.data(),
                                                     cookies.data(), &rawErrors);
    TaskMemory<HRESULT> errors(rawErrors);
    if (FAILED(hr)) return printer.CallFailed("acknowledging", hr);
    if (!errors) return printer.CallFailed("acknowledging", E_POINTER);

    // The state after the acknowledgement: its own event for those it acknowledged.
    const auto deadline = Clock::now() + kAckEventLimit;
    std::map<ConditionKey, ConditionView> after;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (errors.get()[k] != S_OK || after.count(entries[k]) != 0) continue;
        if (std::optional<ClientEvent> event = session.Collector().WaitForAcknowledged(entries[k], before, deadline))
            after[entries[k]] = ConditionFromEvent(*event);
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const HRESULT result = errors.get()[k];
        ConditionView view;
        if (after.count(entries[k]) != 0) {
            view = after[entries[k]];
        } else if (exists[k]) {
            view = ViewOf(session, entries[k]);
        } else {
            view.source = entries[k].first;
            view.condition = entries[k].second;
        }
        printer.Line(printer.Json() ? FormatAckJson(view, result) : FormatAckText(view, result));
        if (FAILED(result))
            printer.ItemFailed(entries[k].first + " " + entries[k].second,
                               DescribeResult(result) + (exists[k] ? "" : " (the server has no such condition)"));
    }
    return printer.ItemStatus();
}

}  // namespace client
