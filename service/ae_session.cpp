#include "service/ae_session.h"

#include <new>
#include <vector>

#include "comclient/advise.h"
#include "comclient/event_catalog.h"
#include "platform/com/comobject.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"

namespace service {

namespace {

// The server's buffer time: the events of one burst (a scan that moves several items) come
// in one call.
constexpr DWORD kBufferTimeMs = 50;
constexpr DWORD kMaxEventsPerCall = 1000;
// No AE server sends more in one call; a larger count is a broken caller, not read.
constexpr DWORD kMostEventsInOneCall = 10000;

class EventSink final : public ComObject<EventSink, IOPCEventSink> {
public:
    // The sink belongs to the client side: it must not keep the server alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit EventSink(std::weak_ptr<AlarmQueue> queue) : queue_(std::move(queue)) {}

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
            if (const auto queue = queue_.lock()) queue->Push(std::move(batch));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    const std::weak_ptr<AlarmQueue> queue_;
};

}  // namespace

struct AeSession::Subscription {
    ComPtr<IOPCEventSubscriptionMgt> management;
    ComPtr<EventSink> sink;
    comclient::AdviseHolder advise;
};

AeSession::~AeSession() { Close(); }

HRESULT AeSession::Open(comclient::InProcessServer& host) {
    std::lock_guard guard(lock_);
    const HRESULT hr = host.CreateAeServer(server_);
    if (FAILED(hr)) server_.Reset();
    return hr;
}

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
    subscriptions.clear();
    server.Reset();
}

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
        if (FAILED(hr)) break;
        std::vector<DWORD> attributes(category.attributes.begin(), category.attributes.end());
        hr = subscription->management->SelectReturnedAttributes(category.id, static_cast<DWORD>(attributes.size()),
                                                                attributes.data());
    }
    if (SUCCEEDED(hr)) hr = MakeComObject(subscription->sink, std::weak_ptr<AlarmQueue>(queue));
    if (SUCCEEDED(hr))
        hr = subscription->advise.Connect(subscription->management.Get(), IID_IOPCEventSink,
                                          subscription->sink->Identity());
    if (FAILED(hr)) return hr;
    std::lock_guard guard(lock_);
    if (!server_) {
        subscription->advise.Disconnect();
        return E_UNEXPECTED;
    }
    subscriptions_[feed] = std::move(subscription);
    return S_OK;
}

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
        subscription = found->second;
    }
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
    const HRESULT result = rawErrors != nullptr ? rawErrors[0] : E_POINTER;
    CoTaskMemFree(rawErrors);
    return FAILED(hr) ? hr : result;
}

}  // namespace service
