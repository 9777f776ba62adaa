/*
 * Implements one cached tag: it keeps the last record per property, passes updates to its
 * subscribers and joins a scan channel that fits their fastest rate. A subscription change updates
 * the list, recomputes the tag rate, and then joins, keeps or leaves a channel obtained from the
 * owner. Updates flow the other way, through UpdateValue or UpdateCache to the subscribers and
 * then into the cache that ReadCache answers from. Where locks nest here, the order is
 * subscriptionLock_, tagLock_, subscriberLock_, cacheLock_. Rarely used settings sit in an Extras
 * block that is created on demand.
 */
#include "tagcache/opc_tag.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "addrspace/address_space_lock.h"
#include "addrspace/quality.h"
#include "addrspace/requested_type.h"
#include "runtime/out_of_memory.h"
#include "platform/win32/time.h"

namespace {

// Every subscriber is told with exactly what the cache was given, so it sees E_FAIL with a good
// quality if that is what came in; only the stored record is made consistent.
constexpr HRESULT kContradictoryRecordError = E_UNEXPECTED;

// Gives the age in milliseconds at which a value counts as stale. A rate of 250 gives 500. The
// product is formed in 64 bits because a rate of 3,000,000,000 doubles to 6,000,000,000, which a
// DWORD cannot hold; it then saturates to kNoRate - 1.
DWORD ExpiryPeriodOf(DWORD fastestRate) noexcept {
    if (fastestRate == kNoRate) return kNoRate;
    // Twice the rate, saturating below kNoRate: a very slow rate is still a rate.
    const ULONGLONG twice = 2ULL * fastestRate;
    return twice >= kNoRate ? kNoRate - 1 : static_cast<DWORD>(twice);
}

}  // namespace

// One set of counters is shared by all tags. The local static is built on the first call, and the
// language makes that first construction thread-safe, so no set-up order has to be kept.
TagActivityCounters& TagCounters() noexcept {
    static TagActivityCounters counters;
    return counters;
}

COPCTag::COPCTag() = default;

// Two things are held through raw pointers and need an explicit release: the node path array that
// SetNode allocates, and the Extras block. The unique_ptr takes over the block just to delete it,
// and a tag that never needed extras holds null there, which is harmless.
COPCTag::~COPCTag() {
    ReplaceNodePath(nullptr, 0);
    const std::unique_ptr<Extras> owned(extras_.load(std::memory_order_acquire));
}

// Clears the out pointer before refusing, as COM requires of a failed query. A null out pointer is
// tolerated and gets the same answer.
HRESULT COPCTag::QueryInterfaceFallback(REFIID, void** object) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
}

// The rate is atomic so that it can be read without subscriberLock_. MoveToChannel,
// AttachToChannel and GetChannelKey depend on that, since they run without holding that lock.
DWORD COPCTag::TagRate() const noexcept { return tagRate_.load(std::memory_order_acquire); }

// --- subscription and rates --------------------------------------------------------------

HRESULT COPCTag::Subscribe(ITagSubscriber* subscriber, DWORD property, DWORD /*argument*/) {
    if (subscriber == nullptr) return E_POINTER;
    // Turns the id into the key that subscribers_ and cache_ use. AddSubscriber and
    // RemoveSubscriber apply the mapping again, so mapping an already mapped id must give the same
    // id.
    property = RecordPropertyOf(property);
    // Held for the whole call so that a list change and the channel change that follows from it
    // are one step towards other Subscribe, Unsubscribe and RecomputeRates calls. The failure path
    // below enters Unsubscribe, which takes this lock again, so it must be re-entrant.
    CriticalSectionLock subscription(subscriptionLock_);

    bool hadSubscribers = false;
    BOOL newProperty = FALSE;
    {
        // subscriberLock_ is given up before the channel work below, because the channel and the
        // owner are called there and RegisterAllProperties takes the lock for itself.
        CriticalSectionLock subscribers(subscriberLock_);
        // Sampled before the new record goes in; afterwards the list could never be empty. It
        // covers subscribers of any property, not just this one.
        hadSubscribers = !subscribers_.empty();
        const HRESULT hr = AddSubscriber(subscriber, property, &newProperty);
        if (FAILED(hr)) return hr;
    }

    bool allRegistered = false;
    HRESULT hr = BringChannelUpToDate(&allRegistered);
    // Joining or moving registers every subscribed property, the new one included. Just when the
    // tag stayed where it was does a property without earlier subscribers have to be added to the
    // channel separately.
    if (SUCCEEDED(hr) && newProperty && !allRegistered) {
        ComPtr<ITagChannel> channel;
        {
            CriticalSectionLock tag(tagLock_);
            channel = channel_;
        }
        // Without an owner the tag has no channel to join; hr then stays S_OK and the subscription
        // stands without scanning.
        if (channel) hr = channel->AddTag(this, property);
        if (hr == kChannelStopped) {
            // The channel stopped under the tag: join another one, with every property.
            ForgetChannel();
            hr = BringChannelUpToDate(&allRegistered);
        }
    }
    if (FAILED(hr)) {
        // Nobody will scan for this subscriber: unsubscribe it again, channel included, so
        // that the caller, who sees the failure and will not unsubscribe, leaves neither its
        // reference behind nor a tag that its channel scans for nobody.
        Unsubscribe(subscriber, property, 0);
        return hr;
    }

    // A first subscriber waits for the next scan; a later one would otherwise wait a whole
    // cycle for a value the tag already has.
    if (hadSubscribers) {
        // The record is read and delivered under the lock that NotifyAndStoreLocked runs under.
        // Without it, a newer update could reach the subscriber first and this older record would
        // then arrive after it.
        CriticalSectionLock subscribers(subscriberLock_);
        CachedValue record;
        if (HasRecord(property, &record) && record.WasUpdated())
            subscriber->OnUpdate(property, record.error, record.updateTime, record.timestamp, record.quality,
                                 &record.value);
    }
    return S_OK;
}

HRESULT COPCTag::Unsubscribe(ITagSubscriber* subscriber, DWORD property, DWORD /*argument*/) {
    if (subscriber == nullptr) return E_POINTER;
    property = RecordPropertyOf(property);
    CriticalSectionLock subscription(subscriptionLock_);

    BOOL lastOfProperty = FALSE;
    // An unknown subscriber or property ends the call here, before the channel is touched.
    const HRESULT hr = RemoveSubscriber(subscriber, property, &lastOfProperty);
    if (FAILED(hr)) return hr;
    bool anyLeft = false;
    {
        CriticalSectionLock subscribers(subscriberLock_);
        anyLeft = !subscribers_.empty();
    }

    ComPtr<ITagChannel> channel;
    {
        CriticalSectionLock tag(tagLock_);
        channel = channel_;
    }
    // The channel is told just when the property lost its last subscriber; until then others still
    // need it scanned. The pointer was copied out so that this call runs without the tag lock.
    if (lastOfProperty && channel) channel->RemoveTag(this, property);

    // With nobody left, the property removed above was the last one, so the tag is already off the
    // channel and the reference can go. Resetting the requested rate as well makes the next
    // subscriber start from a clean state in MoveToChannel.
    if (!anyLeft) {
        CriticalSectionLock tag(tagLock_);
        channel_.Reset();
        detached_ = true;
        channelRequestRate_ = kNoRate;
        return S_OK;
    }
    // Others remain, but the fastest may have left. With rates 250 and 1000, removing the 250
    // subscriber raises the tag rate to 1000, and the tag asks for a channel that fits it.
    bool allRegistered = false;
    // The subscriber is gone whatever happens to the move: a tag that cannot move keeps
    // being scanned where it is.
    BringChannelUpToDate(&allRegistered);
    return S_OK;
}

// Both arguments are ignored: every subscriber of every property is asked for its rate again, so
// the result does not depend on which one announced a change.
HRESULT COPCTag::RecomputeRates(DWORD /*property*/, DWORD /*rate*/) {
    CriticalSectionLock subscription(subscriptionLock_);
    {
        CriticalSectionLock subscribers(subscriberLock_);
        for (auto& [id, entry] : subscribers_) {
            for (SubscriberRecord& record : entry.subscribers) {
                DWORD rate = kNoRate;
                // A subscriber that cannot tell its rate counts as having none. It stays
                // subscribed but does not influence how fast the tag is scanned.
                if (FAILED(record.subscriber->GetRate(&rate))) rate = kNoRate;
                record.rate = rate;
            }
        }
        RecomputeTagRateLocked();
        // A tag without subscribers must not go on to BringChannelUpToDate, which would join a
        // channel on behalf of nobody.
        if (subscribers_.empty()) return S_OK;
    }
    bool allRegistered = false;
    return BringChannelUpToDate(&allRegistered);
}

// Runs MoveToChannel until it gives something other than kChannelStopped, forgetting the stopped
// channel between attempts so that the next one asks the owner afresh. The callers hold
// subscriptionLock_, which keeps two moves of the same tag from overlapping. The flag reports on
// the last attempt, because MoveToChannel clears it at its start.
HRESULT COPCTag::BringChannelUpToDate(bool* movedOrJoined) {
    // A channel handed out may stop before the tag joins it: it retires once its tag set has
    // stayed empty for longer than an assignment holds it open, which a tag held up between
    // the two calls can outlast. Kept, it would never scan the tag, and the tag would never ask
    // again while its rate stays. Another channel is asked for instead; two stops in a row are
    // already far-fetched, so a few attempts settle it.
    constexpr int kJoinAttempts = 3;
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
        hr = MoveToChannel(movedOrJoined);
        if (hr != kChannelStopped) return hr;
        ForgetChannel();
    }
    return hr;
}

// Drops the channel without calling RemoveTag or RemoveAll on it, since it has stopped. Clearing
// the requested rate along with the pointer keeps the pair consistent for the comparison in
// MoveToChannel.
void COPCTag::ForgetChannel() {
    CriticalSectionLock tag(tagLock_);
    channel_.Reset();
    detached_ = true;
    channelRequestRate_ = kNoRate;
}

// Brings the tag onto a channel that fits its present rate. It decides whether a change is needed,
// asks the owner, leaves the old channel, stores the new one and registers all properties there.
// The flag is set just when the tag changed channel, and it is set even if the registration then
// fails.
HRESULT COPCTag::MoveToChannel(bool* movedOrJoined) {
    *movedOrJoined = false;
    ComPtr<ITagChannel> current;
    DWORD requestedRate = kNoRate;
    {
        CriticalSectionLock tag(tagLock_);
        if (!owner_) return S_OK;  // no cache owns the tag: nothing scans it
        current = channel_;
        requestedRate = channelRequestRate_;
    }
    const DWORD rate = TagRate();
    // A channel is kept if it was requested at the present rate, or if the tag now has no rate at
    // all. Example: requested at 1000 and a subscriber with 500 arrives, so 500 differs from 1000
    // and the owner is asked. A tag without a channel asks in any case, even with kNoRate.
    if (current && (rate == kNoRate || rate == requestedRate)) return S_OK;

    ComPtr<ITagChannel> next;
    HRESULT hr = AttachToChannel(next.ReleaseAndGetAddressOf());
    // Nothing has been changed yet, so on failure the tag stays on its current channel with the
    // old requested rate, and a later call tries again.
    if (FAILED(hr)) return hr;
    if (!next) return E_FAIL;
    // The owner may answer a new rate with the same channel. Then just the requested rate is
    // noted, which spares the next call the same question. The flag stays false, so Subscribe
    // knows that it still has to add a new property itself.
    if (next == current) {
        CriticalSectionLock tag(tagLock_);
        channelRequestRate_ = rate;
        return S_OK;
    }
    // The tag leaves the old channel before it registers with the new one, so it is not registered
    // with both at once.
    if (current) current->RemoveAll(this);
    {
        CriticalSectionLock tag(tagLock_);
        // Stored before the registration so that a stopped channel is found in channel_ and
        // cleared by ForgetChannel. SetChannel takes tagLock_ again, and it leaves the requested
        // rate to the line after it.
        SetChannel(next.Get());
        channelRequestRate_ = rate;
    }
    *movedOrJoined = true;
    return RegisterAllProperties(next.Get());
}

// Copies the property ids first and calls the channel afterwards, so that AddTag does not run
// under subscriberLock_. subscriptionLock_, held by the callers, keeps Subscribe and Unsubscribe
// from changing the set in between.
HRESULT COPCTag::RegisterAllProperties(ITagChannel* channel) {
    std::vector<DWORD> properties;
    {
        CriticalSectionLock subscribers(subscriberLock_);
        try {
            properties.reserve(subscribers_.size());
            for (const auto& [id, entry] : subscribers_) properties.push_back(id);
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    HRESULT result = S_OK;
    for (DWORD property : properties) {
        const HRESULT hr = channel->AddTag(this, property);
        // One refused property does not stop the others from being registered. The first failure
        // is the one reported, and later ones do not replace it.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

// Takes the minimum over all properties, which relies on kNoRate comparing above every real rate.
// With no subscribers the result is kNoRate. The caller must hold subscriberLock_, as the map is
// walked here.
void COPCTag::RecomputeTagRateLocked() noexcept {
    DWORD fastest = kNoRate;
    for (const auto& [id, entry] : subscribers_) fastest = std::min(fastest, entry.FastestRate());
    tagRate_.store(fastest, std::memory_order_release);
}

// Builds a record from the subscriber's own answers and files it under the property. Duplicates
// are not looked for: a subscriber added twice has two records and gets updates twice, and
// RemoveSubscriber takes away one of them per call.
HRESULT COPCTag::AddSubscriber(ITagSubscriber* subscriber, DWORD property, BOOL* newProperty) {
    if (subscriber == nullptr) return E_POINTER;
    property = RecordPropertyOf(property);
    CriticalSectionLock subscribers(subscriberLock_);
    SubscriberRecord record;
    record.subscriber = subscriber;
    // The rate is fetched once and kept in the record, so a subscriber whose rate changes takes
    // effect through RecomputeRates, not by itself.
    if (FAILED(subscriber->GetRate(&record.rate))) record.rate = kNoRate;
    BOOL flag = FALSE;
    record.foreground = SUCCEEDED(subscriber->IsForeground(&flag)) && flag != FALSE;
    flag = FALSE;
    record.background = SUCCEEDED(subscriber->IsBackground(&flag)) && flag != FALSE;

    // Asked before the record is inserted, because afterwards the new record would count itself
    // and the first-subscriber hooks below would never run.
    const bool hadBackground = record.background && AnyBackgroundLocked();
    const bool hadForeground = record.foreground && AnyForegroundLocked();
    bool created = false;
    try {
        auto [position, inserted] = subscribers_.try_emplace(property);
        created = inserted;
        position->second.subscribers.push_back(record);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Adding a subscriber can lower the tag's minimum but not raise it, so one comparison replaces
    // a full pass. With a tag rate of 1000, a newcomer at 250 sets 250, and one at 5000 changes
    // nothing.
    if (record.rate < TagRate()) tagRate_.store(record.rate, std::memory_order_release);
    // True if the property had no entry before, which tells Subscribe that the channel may not
    // know the property yet.
    if (newProperty != nullptr) *newProperty = created ? TRUE : FALSE;

    if (record.background && !hadBackground) OnFirstBackground();
    if (record.foreground && !hadForeground) OnFirstForeground();
    return S_OK;
}

// Walks the subscribers of all properties, so the answer is for the tag as a whole. The caller
// must hold subscriberLock_; the same goes for AnyBackgroundLocked.
bool COPCTag::AnyForegroundLocked() const noexcept {
    for (const auto& [id, entry] : subscribers_)
        for (const SubscriberRecord& record : entry.subscribers)
            if (record.foreground) return true;
    return false;
}

bool COPCTag::AnyBackgroundLocked() const noexcept {
    for (const auto& [id, entry] : subscribers_)
        for (const SubscriberRecord& record : entry.subscribers)
            if (record.background) return true;
    return false;
}

// Removes one record of this subscriber for this property. An unknown property or subscriber gives
// E_INVALIDARG and changes nothing. lastOfProperty is set when the property's entry disappears,
// which is the sign for Unsubscribe to take it off the channel.
HRESULT COPCTag::RemoveSubscriber(ITagSubscriber* subscriber, DWORD property, BOOL* lastOfProperty) {
    if (subscriber == nullptr) return E_POINTER;
    property = RecordPropertyOf(property);
    CriticalSectionLock subscribers(subscriberLock_);
    if (lastOfProperty != nullptr) *lastOfProperty = FALSE;
    const auto entry = subscribers_.find(property);
    if (entry == subscribers_.end()) return E_INVALIDARG;
    auto& list = entry->second.subscribers;
    // Matches by pointer, so the caller has to pass the same interface pointer that it subscribed
    // with. If there are several matches, the earliest one goes.
    const auto found = std::find_if(list.begin(), list.end(),
                                    [subscriber](const SubscriberRecord& r) { return r.subscriber.Get() == subscriber; });
    if (found == list.end()) return E_INVALIDARG;
    // The subscriber is released after the lock: its last reference may run code of its own.
    SubscriberRecord removed = std::move(*found);
    list.erase(found);

    if (list.empty()) {
        // An entry without subscribers must not stay: Subscribe and Unsubscribe use the emptiness
        // of the map to tell whether anyone is left, and AddSubscriber uses a missing entry to
        // recognise a new property. The reference named list is invalid from here on.
        subscribers_.erase(entry);
        if (lastOfProperty != nullptr) *lastOfProperty = TRUE;
    }
    // Unlike adding, removing can slow the tag down, and the next fastest rate is found just by
    // going through the remaining subscribers.
    RecomputeTagRateLocked();

    // Checked after the erase, so the removed record no longer counts and the hook runs when the
    // last one of its kind has gone.
    if (removed.background && !AnyBackgroundLocked()) OnLastBackground();
    if (removed.foreground && !AnyForegroundLocked()) OnLastForeground();
    // Unlocked by hand because locals are destroyed in reverse order: removed was declared after
    // the lock and would otherwise be released while the lock was still held.
    subscribers.Unlock();
    return S_OK;
}

HRESULT COPCTag::CheckRequestedType(DWORD property, VARTYPE type) { return IsRequestedTypeAllowed(property, type); }

HRESULT COPCTag::IsRequestedTypeAllowed(DWORD property, VARTYPE type) {
    VARTYPE canonical = VT_EMPTY;
    const HRESULT hr = GetCanonicalType(property, &canonical);
    if (FAILED(hr)) return hr;
    // The strictness is copied out under the lock, so the check itself runs without it.
    DWORD strictness = kDefaultConversionStrictness;
    {
        CriticalSectionLock tag(tagLock_);
        strictness = conversionStrictness_;
    }
    // The leading :: selects the free function. Without it the member of the same name would hide
    // it.
    return ::CheckRequestedType(canonical, type, strictness);
}

// --- conversions -------------------------------------------------------------------------

HRESULT COPCTag::ConvertToRequested(VARIANT* value, VARTYPE type) { return ::ConvertToRequested(*this, value, type); }

// Converts a value in place to the type asked for. VT_EMPTY means that no particular type was
// asked for, so the value stays as it is.
HRESULT COPCTag::ConvertFromRequested(VARIANT* value, VARTYPE type) {
    if (value == nullptr) return E_INVALIDARG;
    if (type == VT_EMPTY) return S_OK;
    DWORD flags = 0;
    {
        CriticalSectionLock tag(tagLock_);
        flags = ExtrasOrDefaults().writeConversionFlags;
    }
    const HRESULT hr = ChangeValueType(value, value, flags, type);
    if (FAILED(hr)) return hr;
    // A conversion can report success and still leave another type behind. That counts as a
    // failure, so S_OK guarantees the type asked for.
    return value->vt == type ? S_OK : E_FAIL;
}

HRESULT COPCTag::ConvertToCanonical(DWORD property, const VARIANT* source, VARIANT* destination) {
    return ::ConvertToCanonical(*this, property, source, destination);
}

HRESULT COPCTag::ConvertToDevice(DWORD property, const VARIANT* source, VARIANT* destination) {
    return ::ConvertToDevice(*this, property, source, destination);
}

HRESULT COPCTag::ChangeValueType(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE type) {
    return ::ChangeValueType(destination, source, flags, type);
}

// --- requests ----------------------------------------------------------------------------

HRESULT COPCTag::AddRequest(LONG delta, LONG* newCount) {
    CriticalSectionLock tag(tagLock_);
    const LONG before = requestCount_;
    // The sum is formed unsigned because signed overflow is undefined behaviour; going past the
    // largest LONG wraps to a negative count instead.
    const LONG after = static_cast<LONG>(static_cast<ULONG>(before) + static_cast<ULONG>(delta));
    requestCount_ = after;
    // The times mark the change between unused and in use, not every call. Going from 0 to 1
    // stamps the requested time, 1 to 2 stamps nothing, and 2 to 0 stamps the released time. A
    // positive count must land exactly on 0 for the second stamp.
    if (before <= 0 && after > 0) requestedTime_ = GetSystemFileTime();
    if (before > 0 && after == 0) releasedTime_ = GetSystemFileTime();
    if (newCount != nullptr) *newCount = after;
    return S_OK;
}

HRESULT COPCTag::OnRequested() {
    // Relaxed ordering is enough, since the counter is a plain statistic and no other data is
    // published through it. AddRequest does not call this, so the total moves just when
    // OnRequested itself is called.
    TagCounters().requestedTotal.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
}

HRESULT COPCTag::OnReleased() {
    TagCounters().releasedTotal.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
}

HRESULT COPCTag::GetRequestedTime(ULONGLONG* time) {
    if (time == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    *time = requestedTime_;
    return S_OK;
}

HRESULT COPCTag::GetReleasedTime(ULONGLONG* time) {
    if (time == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    *time = releasedTime_;
    return S_OK;
}

// --- device I/O --------------------------------------------------------------------------

HRESULT COPCTag::ReadFromDevice(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                VARIANT* value) {
    // The closed flag is read without a lock (it only ever goes from clear to set; the source
    // rules look again under the tag lock). The rules are not called under the tag lock: a
    // data source may take other locks (the counter items read the scanner's counts under the
    // scanner lock, and the scanner takes tag locks under its own).
    BOOL closed = FALSE;
    IsClosed(&closed);
    if (closed) return E_INVALIDARG;
    return ReadDeviceValue(operation, property, timestamp, quality, value);
}

HRESULT COPCTag::WriteToDevice(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                               const VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    // Held across the closed check and the write. WriteDeviceValue takes the same lock again, so
    // the lock must be re-entrant.
    CriticalSectionLock tag(tagLock_);
    BOOL closed = FALSE;
    IsClosed(&closed);
    if (closed) return E_ABORT;
    // The steps below may convert or keep the value; the caller's stays untouched.
    Variant copy;
    const HRESULT hr = copy.CopyFrom(*value);
    if (FAILED(hr)) return hr;
    return WriteDeviceValue(operation, property, timestamp, quality, &copy);
}

// Answers in a fixed order: a fixed value, then the data source, then the tag's own properties,
// then the leaf's. The first that applies decides. The out pointers are required, and several
// failures return before anything is written to them.
HRESULT COPCTag::ReadDeviceValue(IReadOperation* /*operation*/, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                 VARIANT* value) {
    if (timestamp == nullptr || quality == nullptr || value == nullptr) return E_INVALIDARG;
    ComPtr<IDataSource> source;
    {
        CriticalSectionLock tag(tagLock_);
        BOOL closed = FALSE;
        IsClosed(&closed);
        if (closed) return E_INVALIDARG;

        if (property == kValuePropertyId) {
            // The fixed value and its flag are guarded by cacheLock_, while the data source
            // settings are under tagLock_. Both are needed here, and they are taken in that order.
            CriticalSectionLock cache(cacheLock_);
            if (const Extras& extras = ExtrasOrDefaults(); extras.fixedValueFlag) {
                // Copied aside first: if the copy fails, the caller's value has not been cleared
                // yet.
                Variant copy;
                HRESULT hr = copy.CopyFrom(extras.fixedValue);
                if (FAILED(hr)) return hr;
                if (FAILED(hr = VariantClear(value))) return hr;
                copy.Detach(value);
                *timestamp = GetSystemFileTime();
                *quality = kQualityGood;
                return S_OK;
            }
        }

        if (const Extras& extras = ExtrasOrDefaults(); extras.dataSourceFlag) {
            if (!extras.dataSource) {
                // A simulated item whose signal does not exist: the configuration is at fault.
                const HRESULT hr = VariantClear(value);
                if (FAILED(hr)) return hr;
                *timestamp = GetSystemFileTime();
                *quality = kQualityConfigurationError;
                return S_OK;
            }
            source = extras.dataSource;
        }
    }
    // The source is read without the tag lock (see ReadFromDevice); the reference keeps it
    // alive should the tag be given another meanwhile.
    if (source) {
        // A source may decline a property with kDataSourceNotServed, and then the tag and its leaf
        // are asked below. Any other result, failures included, is final.
        const HRESULT hr = source->ReadSource(property, timestamp, quality, value);
        if (hr != kDataSourceNotServed) return hr;
    }

    // The value itself comes from a fixed value or a data source. The leaf is not asked for it
    // here, so getting this far means that there is no device value.
    if (property == kValuePropertyId) return OPC_E_INVALID_PID;

    CriticalSectionLock tag(tagLock_);

    Variant answer;
    HRESULT hr = S_OK;
    if (property == kTagPropertyRequestCount) {
        answer = Variant(static_cast<int>(requestCount_));
    } else if (property == kTagPropertyExpired) {
        BOOL expired = FALSE;
        // IsExpired takes subscriberLock_ and cacheLock_ while tagLock_ is held here. Code that
        // holds either of those must therefore not go on to take tagLock_, or two threads could
        // block each other.
        if (FAILED(hr = IsExpired(&expired))) return hr;
        answer = Variant(expired != FALSE);
    } else {
        if (FAILED(hr = GetNodePropertyValue(property, &answer))) return hr;
    }
    // The caller's value is cleared once the answer is known, so a property that cannot be read
    // leaves it as it was.
    if (FAILED(hr = VariantClear(value))) return hr;
    answer.Detach(value);
    *timestamp = GetSystemFileTime();
    *quality = kQualityGood;
    return S_OK;
}

HRESULT COPCTag::WriteDeviceValue(IWriteOperation* /*operation*/, DWORD property, ULONGLONG timestamp, WORD quality,
                                  const VARIANT* value) {
    CriticalSectionLock tag(tagLock_);
    BOOL closed = FALSE;
    IsClosed(&closed);
    if (closed) return E_ABORT;
    // Writes can go nowhere but to a data source. A tag flagged for one but without it gives
    // E_FAIL, and a tag not flagged at all gives OPC_E_INVALID_PID.
    if (const Extras& extras = ExtrasOrDefaults(); extras.dataSourceFlag) {
        if (!extras.dataSource) return E_FAIL;
        return extras.dataSource->WriteSource(property, timestamp, quality, value);
    }
    return OPC_E_INVALID_PID;
}

HRESULT COPCTag::AddToReadOperation(IReadOperation*, DWORD, const DWORD*) { return S_OK; }

HRESULT COPCTag::AddToWriteOperation(IWriteOperation*, DWORD, const DWORD*) { return S_OK; }

// --- identity and node facts -------------------------------------------------------------

HRESULT COPCTag::GetItemDataID(std::u16string* text) {
    if (text == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    try {
        // The data id falls back on the item id when no separate one is stored. The tag lock
        // covers that choice as well as the copy, since SetItemID changes both strings together.
        text->assign(DataIdLocked());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::GetItemID(std::u16string* text) {
    if (text == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    try {
        *text = itemId_;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Returns the rights and the two types of the value property, asking the leaf just when the
// address space generation has moved since the last answer. The caller must hold tagLock_ and must
// have checked that leaf_ is set, because it is used here without a test.
COPCTag::ValueFacts COPCTag::ValueFactsLocked() {
    // The generation is taken before the leaf is asked: a write that comes in between leaves
    // the facts marked with the older generation, and the next call asks again.
    const ULONGLONG generation = AddressSpaceGeneration();
    ValueFacts facts;
    // On a hit the result codes keep their initial values. Facts are kept just when the three
    // calls gave S_OK, so no failure can be hidden behind a hit.
    if (valueFacts_.generation == generation) {
        facts.rights = valueFacts_.rights;
        facts.canonicalType = valueFacts_.canonicalType;
        facts.deviceType = valueFacts_.deviceType;
        return facts;
    }
    facts.rightsResult = leaf_->GetAccessRights(kValuePropertyId, &facts.rights);
    if (FAILED(facts.rightsResult)) facts.rights = 0;
    facts.canonicalResult = leaf_->GetDataType(kValuePropertyId, kCanonicalTypeSelector, &facts.canonicalType);
    facts.deviceResult = leaf_->GetDataType(kValuePropertyId, kDeviceTypeSelector, &facts.deviceType);
    const bool keep = facts.rightsResult == S_OK && facts.canonicalResult == S_OK && facts.deviceResult == S_OK;
    // Cleared first, so that an answer not worth keeping does not leave facts from an older
    // generation behind.
    valueFacts_ = KeptValueFacts{};
    if (keep) {
        valueFacts_.generation = generation;
        valueFacts_.rights = facts.rights;
        valueFacts_.canonicalType = facts.canonicalType;
        valueFacts_.deviceType = facts.deviceType;
    }
    return facts;
}

HRESULT COPCTag::GetAccessRights(DWORD property, DWORD* rights) {
    if (rights == nullptr) return E_POINTER;
    *rights = 0;
    // These two properties are computed by the tag and not by the leaf, so they are readable even
    // when no leaf is set.
    if (property == kTagPropertyRequestCount || property == kTagPropertyExpired) {
        *rights = kNodeReadable;
        return S_OK;
    }
    if (property == kValuePropertyId) {
        // The value property is asked for with every ReadCache and UpdateValue, and therefore goes
        // through the kept facts. Other properties ask the leaf each time, with the tag lock
        // released first.
        CriticalSectionLock tag(tagLock_);
        if (!leaf_) return E_FAIL;
        // ValueFactsLocked returns by value; binding the result to a const reference keeps it
        // alive to the end of the block.
        const ValueFacts& facts = ValueFactsLocked();
        *rights = facts.rights;
        return facts.rightsResult;
    }
    ComPtr<ILeafData> leaf;
    {
        CriticalSectionLock tag(tagLock_);
        leaf = leaf_;
    }
    if (!leaf) return E_FAIL;
    DWORD own = 0;
    HRESULT hr = leaf->GetAccessRights(property, &own);
    if (FAILED(hr)) return hr;
    if (property == kItemValuePropertyId || property == kItemQualityPropertyId ||
        property == kItemTimestampPropertyId) {
        // Quality and timestamp are facets of the value: no more access than the value has.
        DWORD valueRights = 0;
        if (FAILED(hr = leaf->GetAccessRights(kValuePropertyId, &valueRights))) return hr;
        // Keeps just the bits set on both sides. If the property's own rights are binary 11 and
        // the value's are 01, the result is 01.
        own &= valueRights;
    }
    *rights = own;
    return S_OK;
}

HRESULT COPCTag::GetPropertyType(DWORD property, VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    // The types reported for the tag's own properties must match what ReadDeviceValue produces for
    // them: an integer count and a boolean.
    if (property == kTagPropertyRequestCount) {
        *type = VT_I4;
        return S_OK;
    }
    if (property == kTagPropertyExpired) {
        *type = VT_BOOL;
        return S_OK;
    }
    ComPtr<ILeafData> leaf;
    {
        CriticalSectionLock tag(tagLock_);
        leaf = leaf_;
    }
    if (!leaf) return E_FAIL;
    return leaf->GetPropertyType(property, type);
}

HRESULT COPCTag::GetNodePropertyValue(DWORD property, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    ComPtr<ILeafData> leaf;
    {
        CriticalSectionLock tag(tagLock_);
        leaf = leaf_;
    }
    if (!leaf) return E_FAIL;
    return leaf->GetPropertyValue(property, value);
}

HRESULT COPCTag::GetSubscriberCount(DWORD property, DWORD* count) {
    if (count == nullptr) return E_POINTER;
    CriticalSectionLock subscribers(subscriberLock_);
    // A property nobody subscribes to has no entry and counts as 0; it is not an error.
    const auto entry = subscribers_.find(RecordPropertyOf(property));
    *count = entry == subscribers_.end() ? 0 : static_cast<DWORD>(entry->second.subscribers.size());
    return S_OK;
}

HRESULT COPCTag::GetTotalSubscriberCount(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    CriticalSectionLock subscribers(subscriberLock_);
    std::size_t total = 0;
    // Counts records, not distinct subscribers: one that subscribes to three properties adds
    // three.
    for (const auto& [id, entry] : subscribers_) total += entry.subscribers.size();
    *count = static_cast<DWORD>(total);
    return S_OK;
}

HRESULT COPCTag::GetChannel(ITagChannel** channel) {
    if (channel == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    channel_.CopyTo(channel);
    // S_FALSE tells the caller that the tag is on no channel at the moment. Both S_OK and S_FALSE
    // pass SUCCEEDED, so test for S_OK or check the pointer.
    return channel_ ? S_OK : S_FALSE;
}

HRESULT COPCTag::GetCanonicalType(DWORD property, VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    *type = VT_EMPTY;
    if (property == kValuePropertyId) {
        CriticalSectionLock tag(tagLock_);
        // Without a leaf the type is reported as VT_EMPTY with S_OK, whereas GetAccessRights and
        // GetPropertyType fail in that case for properties that need the leaf. GetDeviceType does
        // the same as here.
        if (!leaf_) return S_OK;
        const ValueFacts& facts = ValueFactsLocked();
        *type = facts.canonicalType;
        return facts.canonicalResult;
    }
    ComPtr<ILeafData> leaf;
    {
        CriticalSectionLock tag(tagLock_);
        leaf = leaf_;
    }
    if (!leaf) return S_OK;
    return leaf->GetDataType(property, kCanonicalTypeSelector, type);
}

HRESULT COPCTag::GetDeviceType(DWORD property, VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    *type = VT_EMPTY;
    if (property == kValuePropertyId) {
        CriticalSectionLock tag(tagLock_);
        if (!leaf_) return S_OK;
        const ValueFacts& facts = ValueFactsLocked();
        *type = facts.deviceType;
        return facts.deviceResult;
    }
    ComPtr<ILeafData> leaf;
    {
        CriticalSectionLock tag(tagLock_);
        leaf = leaf_;
    }
    if (!leaf) return S_OK;
    return leaf->GetDataType(property, kDeviceTypeSelector, type);
}

HRESULT COPCTag::GetScaling(BOOL* enabled, IScalingConversion** conversion) {
    if (enabled == nullptr || conversion == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    // ExtrasOrDefaults lets a getter read a setting without creating the block, so a tag that was
    // never configured costs nothing extra.
    const Extras& extras = ExtrasOrDefaults();
    *enabled = extras.conversionEnabled;
    return extras.conversion.CopyTo(conversion);
}

HRESULT COPCTag::GetDataSourceFlag(BOOL* fedByDataSource) {
    if (fedByDataSource == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    *fedByDataSource = ExtrasOrDefaults().dataSourceFlag;
    return S_OK;
}

HRESULT COPCTag::GetReadConversionFlags(DWORD* flags) {
    if (flags == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    *flags = ExtrasOrDefaults().readConversionFlags;
    return S_OK;
}

HRESULT COPCTag::GetFixedValueFlag(BOOL* flag) {
    if (flag == nullptr) return E_POINTER;
    // Guarded by cacheLock_, not tagLock_, because ReadCache needs the flag and the fixed value
    // together with the record.
    CriticalSectionLock cache(cacheLock_);
    *flag = ExtrasOrDefaults().fixedValueFlag;
    return S_OK;
}

HRESULT COPCTag::GetFixedValue(VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    CriticalSectionLock cache(cacheLock_);
    return VariantCopy(value, &ExtrasOrDefaults().fixedValue);
}

HRESULT COPCTag::GetDataSource(IDataSource** source) {
    if (source == nullptr) return E_POINTER;
    CriticalSectionLock tag(tagLock_);
    const Extras& extras = ExtrasOrDefaults();
    extras.dataSource.CopyTo(source);
    // As with GetChannel, S_FALSE means that there is no source, and it passes SUCCEEDED.
    return extras.dataSource ? S_OK : S_FALSE;
}

// --- expiry ------------------------------------------------------------------------------

HRESULT COPCTag::GetExpiryOverride(DWORD property, DWORD* milliseconds) {
    if (milliseconds == nullptr) return E_POINTER;
    // An override exists just for the value's record. For other properties the answer is 0, which
    // GetExpiryPeriod takes as no override.
    CriticalSectionLock tag(tagLock_);
    *milliseconds = RecordPropertyOf(property) == kValuePropertyId ? ExtrasOrDefaults().expiryOverride : 0;
    return S_OK;
}

HRESULT COPCTag::GetUpdateRate(DWORD property, DWORD* milliseconds) {
    if (milliseconds == nullptr) return E_POINTER;
    CriticalSectionLock subscribers(subscriberLock_);
    const auto entry = subscribers_.find(RecordPropertyOf(property));
    *milliseconds = entry == subscribers_.end() ? kNoRate : entry->second.FastestRate();
    return S_OK;
}

HRESULT COPCTag::GetExpiryPeriod(DWORD property, DWORD* milliseconds) {
    if (milliseconds == nullptr) return E_POINTER;
    DWORD period = 0;
    HRESULT hr = GetExpiryOverride(property, &period);
    if (FAILED(hr)) return hr;
    // An override other than 0 wins over the rates. Without one, subscribers at 1000 and 250 give
    // a fastest rate of 250 and a period of 500 milliseconds.
    if (period == 0) {
        DWORD rate = kNoRate;
        if (FAILED(hr = GetUpdateRate(property, &rate))) return hr;
        period = ExpiryPeriodOf(rate);
    }
    *milliseconds = period;
    return S_OK;
}

HRESULT COPCTag::IsExpired(BOOL* expired) {
    if (expired == nullptr) return E_POINTER;
    ULONGLONG updateTime = 0;
    GetUpdateTime(kValuePropertyId, &updateTime);
    // A value that was never updated counts as expired, whatever the rate.
    if (updateTime == kNoFileTime) {
        *expired = TRUE;
        return S_OK;
    }
    DWORD period = kNoRate;
    const HRESULT hr = GetExpiryPeriod(kValuePropertyId, &period);
    if (FAILED(hr)) return hr;
    // Without a rate nobody expects a fresh value, so a value once read stays valid.
    if (period == kNoRate) {
        *expired = FALSE;
        return S_OK;
    }
    // Milliseconds are turned into file time units before they are added. With a period of 2000, a
    // value updated at T is still valid 1999 ms later and expired at exactly 2000 ms, because the
    // comparison below includes the due time itself.
    const ULONGLONG due = updateTime + period * kFileTimeUnitsPerMillisecond;
    *expired = due <= GetSystemFileTime() ? TRUE : FALSE;
    return S_OK;
}

HRESULT COPCTag::GetTimeToExpiry(DWORD property, ULONGLONG* span) {
    if (span == nullptr) return E_POINTER;
    *span = 0;
    ULONGLONG updateTime = 0;
    GetUpdateTime(property, &updateTime);
    DWORD period = kNoRate;
    const HRESULT hr = GetExpiryPeriod(property, &period);
    if (FAILED(hr)) return hr;
    const ULONGLONG due = updateTime + static_cast<ULONGLONG>(period) * kFileTimeUnitsPerMillisecond;
    const ULONGLONG now = GetSystemFileTime();
    // Both times are unsigned, so subtracting without this test would wrap to a huge span once the
    // due time has passed. In that case the span stays 0.
    if (due > now) *span = due - now;
    return S_OK;
}

// --- cached facts ------------------------------------------------------------------------

bool COPCTag::HasRecord(DWORD property, CachedValue* copy) const {
    CriticalSectionLock cache(cacheLock_);
    const auto found = cache_.find(RecordPropertyOf(property));
    if (found == cache_.end()) return false;
    // A null copy turns the call into a plain test for existence. Otherwise the record is copied
    // field by field, so the caller can use it after cacheLock_ is released.
    if (copy != nullptr) {
        copy->updateTime = found->second.updateTime;
        copy->timestamp = found->second.timestamp;
        copy->quality = found->second.quality;
        copy->error = found->second.error;
        // A value that cannot be copied is handed on empty rather than not at all.
        if (FAILED(copy->value.CopyFrom(found->second.value))) copy->value.Clear();
    }
    return true;
}

HRESULT COPCTag::GetUpdateTime(DWORD property, ULONGLONG* time) {
    if (time == nullptr) return E_POINTER;
    CriticalSectionLock cache(cacheLock_);
    // A property without a record gives kNoFileTime with S_OK, so callers recognise the missing
    // record by the time and not by the result.
    const auto found = cache_.find(RecordPropertyOf(property));
    *time = found == cache_.end() ? kNoFileTime : found->second.updateTime;
    return S_OK;
}

HRESULT COPCTag::GetTimestamp(DWORD property, ULONGLONG* time) {
    if (time == nullptr) return E_POINTER;
    CriticalSectionLock cache(cacheLock_);
    const auto found = cache_.find(RecordPropertyOf(property));
    *time = found == cache_.end() ? kNoFileTime : found->second.timestamp;
    return S_OK;
}

HRESULT COPCTag::ClassOfQuality(DWORD property, WORD qualityClass) const {
    CriticalSectionLock cache(cacheLock_);
    const auto found = cache_.find(RecordPropertyOf(property));
    // A record that is missing or was never updated belongs to no class, so IsBad, IsGood and
    // IsUncertain answer S_FALSE alike. S_FALSE passes SUCCEEDED, so compare the result with S_OK.
    if (found == cache_.end() || !found->second.WasUpdated()) return S_FALSE;
    // The mask drops the bits outside the class, so a quality with extra detail bits still matches
    // its class.
    return (found->second.quality & kQualityClassMask) == qualityClass ? S_OK : S_FALSE;
}

HRESULT COPCTag::IsBad(DWORD property) { return ClassOfQuality(property, kQualityBad); }
HRESULT COPCTag::IsGood(DWORD property) { return ClassOfQuality(property, kQualityGood); }
HRESULT COPCTag::IsUncertain(DWORD property) { return ClassOfQuality(property, kQualityUncertain); }

HRESULT COPCTag::IsBackground(BOOL* flag) {
    if (flag == nullptr) return E_POINTER;
    CriticalSectionLock subscribers(subscriberLock_);
    *flag = AnyBackgroundLocked() ? TRUE : FALSE;
    return S_OK;
}

HRESULT COPCTag::IsForeground(BOOL* flag) {
    if (flag == nullptr) return E_POINTER;
    CriticalSectionLock subscribers(subscriberLock_);
    *flag = AnyForegroundLocked() ? TRUE : FALSE;
    return S_OK;
}

HRESULT COPCTag::IsClosed(BOOL* closed) {
    if (closed == nullptr) return E_POINTER;
    *closed = closed_.load(std::memory_order_acquire) ? TRUE : FALSE;
    return S_OK;
}

// --- set-up ------------------------------------------------------------------------------

HRESULT COPCTag::SetItemDataID(std::u16string_view text) {
    CriticalSectionLock tag(tagLock_);
    try {
        // A data id is stored separately just while it differs from the item id. Equal text is
        // dropped, and DataIdLocked then answers with the item id.
        if (text == std::u16string_view(itemId_)) ClearOwnDataIdLocked();
        else SetOwnDataIdLocked(text);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Changes the item id without changing the data id that callers see. Example: the item id is A
// with no separate data id; setting B first stores A as the data id and then makes the item id B.
// Setting A again makes both equal, so the separate copy is dropped.
HRESULT COPCTag::SetItemID(std::u16string_view text) {
    CriticalSectionLock tag(tagLock_);
    try {
        // A data identifier that was the item identifier keeps its text when the latter changes.
        if (!HasOwnDataIdLocked() && text != std::u16string_view(itemId_)) SetOwnDataIdLocked(itemId_);
        // A new string of exactly the text's length: assigning into the empty one would grow its
        // capacity by doubling, and the allocator's next size class would hold every tag's text.
        itemId_ = std::u16string(text);
        if (HasOwnDataIdLocked() && DataIdLocked() == std::u16string_view(itemId_)) ClearOwnDataIdLocked();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::SetConversion(IScalingConversion* conversion) {
    CriticalSectionLock tag(tagLock_);
    // Clearing a setting that was never made must not allocate the block. The setters for the
    // other extras follow the same pattern. extras_ is atomic because setters under tagLock_ and
    // setters under cacheLock_ both reach it.
    if (conversion == nullptr && extras_.load(std::memory_order_acquire) == nullptr) return S_OK;
    try {
        MakeExtras().conversion = conversion;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::SetChannel(ITagChannel* channel) {
    CriticalSectionLock tag(tagLock_);
    channel_ = channel;
    // Kept in step with channel_: a null channel marks the tag as detached.
    detached_ = channel == nullptr;
    return S_OK;
}

HRESULT COPCTag::SetFixedValueFlag(BOOL flag) {
    CriticalSectionLock cache(cacheLock_);
    if (flag == FALSE && extras_.load(std::memory_order_acquire) == nullptr) return S_OK;
    try {
        MakeExtras().fixedValueFlag = flag != FALSE ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::SetFixedValue(const VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    // Copied before the lock is taken and moved in under it, so a value that cannot be copied
    // leaves the old fixed value in place and the lock is held briefly.
    Variant copy;
    const HRESULT hr = copy.CopyFrom(*value);
    if (FAILED(hr)) return hr;
    CriticalSectionLock cache(cacheLock_);
    if (copy.vt == VT_EMPTY && extras_.load(std::memory_order_acquire) == nullptr) return S_OK;
    try {
        MakeExtras().fixedValue = std::move(copy);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::SetDataSource(IDataSource* source) {
    CriticalSectionLock tag(tagLock_);
    if (source == nullptr && extras_.load(std::memory_order_acquire) == nullptr) return S_OK;
    try {
        MakeExtras().dataSource = source;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Binds the tag to a leaf and keeps a copy of the path of nodes leading to it. The array is
// allocated and filled before the lock, so running out of memory leaves the earlier binding
// unchanged. ReplaceNodePath takes over the array; the count has to fit a DWORD, and an empty path
// is passed as null.
HRESULT COPCTag::SetNode(ILeafData* leaf, std::span<const ComPtr<COPCMemoryNode>> path, DWORD leafHandle) {
    if (path.size() > std::numeric_limits<DWORD>::max()) return E_INVALIDARG;
    ComPtr<COPCMemoryNode>* copy = nullptr;
    try {
        if (!path.empty()) copy = std::allocator<ComPtr<COPCMemoryNode>>().allocate(path.size());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    std::uninitialized_copy(path.begin(), path.end(), copy);  // references: nothing can fail
    CriticalSectionLock tag(tagLock_);
    leaf_ = leaf;
    // The kept facts describe the previous leaf. The generation need not have moved when the leaf
    // is exchanged, so they have to be dropped here explicitly.
    valueFacts_ = KeptValueFacts{};
    ReplaceNodePath(copy, static_cast<DWORD>(path.size()));
    leafHandle_ = leafHandle;
    return S_OK;
}

HRESULT COPCTag::Initialize() { return S_OK; }

HRESULT COPCTag::SetOwner(ITagOwner* owner) {
    CriticalSectionLock tag(tagLock_);
    // Without an owner MoveToChannel does nothing, so subscriptions made before this call join no
    // channel by themselves.
    owner_ = owner;
    return S_OK;
}

HRESULT COPCTag::SetDataSourceFlag(BOOL flag) {
    CriticalSectionLock tag(tagLock_);
    if (flag == FALSE && extras_.load(std::memory_order_acquire) == nullptr) return S_OK;
    try {
        MakeExtras().dataSourceFlag = flag != FALSE ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::SetConversionEnabled(BOOL flag) {
    CriticalSectionLock tag(tagLock_);
    if (flag == FALSE && extras_.load(std::memory_order_acquire) == nullptr) return S_OK;
    try {
        MakeExtras().conversionEnabled = flag != FALSE ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::SetConversionStrictness(DWORD strictness) {
    CriticalSectionLock tag(tagLock_);
    // Stored as given; it takes effect with the next IsRequestedTypeAllowed call.
    conversionStrictness_ = strictness;
    return S_OK;
}

// --- the value cache ---------------------------------------------------------------------

HRESULT COPCTag::ReadCache(DWORD property, ULONGLONG* updateTime, ULONGLONG* timestamp, WORD* quality,
                           VARIANT* value, HRESULT* error) {
    // Past the pointer check, S_OK means that the question was answered, not that a value exists.
    // The outcome for the value is in *error, which callers have to check separately.
    if (updateTime == nullptr || timestamp == nullptr || quality == nullptr || value == nullptr || error == nullptr)
        return E_POINTER;
    DWORD rights = 0;
    // Asked before cacheLock_ is taken, since GetAccessRights takes tagLock_ and that one comes
    // first in the lock order. Failing to get the rights is treated like having none.
    if (FAILED(GetAccessRights(property, &rights)) || (rights & kNodeReadable) == 0) {
        *updateTime = kNoFileTime;
        *timestamp = kNoFileTime;
        *quality = kQualityBad;
        *error = OPC_E_BADRIGHTS;
        return S_OK;
    }
    const DWORD recordProperty = RecordPropertyOf(property);
    // Cleared up front, so that the paths below that have no value to give return an empty one.
    HRESULT hr = VariantClear(value);
    if (FAILED(hr)) return hr;

    CriticalSectionLock cache(cacheLock_);
    const Extras& extras = ExtrasOrDefaults();
    // A fixed value hides the stored record and always looks fresh, with both times set to now. If
    // the flag is set but the fixed value is empty, the stored record is used instead.
    if (extras.fixedValueFlag && extras.fixedValue.vt != VT_EMPTY && recordProperty == kValuePropertyId) {
        const ULONGLONG now = GetSystemFileTime();
        *updateTime = now;
        *timestamp = now;
        *quality = kQualityGood;
        *error = VariantCopy(value, &extras.fixedValue);
        return S_OK;
    }
    const auto found = cache_.find(recordProperty);
    // Nothing was ever stored. The update time kNoFileTime tells this from a failed read, although
    // the timestamp is the current time.
    if (found == cache_.end()) {
        *updateTime = kNoFileTime;
        *timestamp = GetSystemFileTime();
        *quality = kQualityBad;
        *error = E_FAIL;
        return S_OK;
    }
    const CachedValue& record = found->second;
    *updateTime = record.updateTime;
    *timestamp = record.timestamp;
    *quality = record.quality;
    *error = record.error;
    // A record with an error is returned without its value. If copying a good value fails, that
    // failure replaces the record's error, while its times and quality are still returned.
    if (SUCCEEDED(record.error)) {
        hr = VariantCopy(value, &record.value);
        if (FAILED(hr)) *error = hr;
    }
    return S_OK;
}

HRESULT COPCTag::UpdateValue(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                             const VARIANT* value, HRESULT error) {
    DWORD rights = 0;
    // An update for a property that may not be read is dropped with S_FALSE before any subscriber
    // hears of it. UpdateCache skips this check.
    if (FAILED(GetAccessRights(property, &rights)) || (rights & kNodeReadable) == 0) return S_FALSE;
    return UpdateCache(property, updateTime, timestamp, quality, value, error);
}

HRESULT COPCTag::UpdateCache(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                             const VARIANT* value, HRESULT error) {
    // Held from the closed check to the end of the store, so Close cannot come between them and
    // subscribers get updates in the order in which they are stored. Relaxed ordering is enough
    // for the flag, because Close sets it under this same lock.
    CriticalSectionLock subscribers(subscriberLock_);
    if (closed_.load(std::memory_order_relaxed)) return S_FALSE;
    return NotifyAndStoreLocked(RecordPropertyOf(property), updateTime, timestamp, quality, value, error);
}

// Tells the subscribers of the property and then stores the record. The caller must hold
// subscriberLock_ and pass an id already mapped by RecordPropertyOf. A null value is treated as an
// empty one.
HRESULT COPCTag::NotifyAndStoreLocked(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                                      const VARIANT* value, HRESULT error) {
    TagCounters().cacheUpdates.fetch_add(1, std::memory_order_relaxed);
    const Variant empty;
    const VARIANT& given = value != nullptr ? *value : static_cast<const VARIANT&>(empty);

    // The list is walked while the subscribers are called, so OnUpdate must not add or remove
    // subscribers of this tag. One that reads the cache from inside the call still gets the
    // previous record, as the store comes afterwards.
    if (const auto entry = subscribers_.find(property); entry != subscribers_.end()) {
        for (const SubscriberRecord& record : entry->second.subscribers)
            record.subscriber->OnUpdate(property, error, updateTime, timestamp, quality, &given);
    }

    CriticalSectionLock cache(cacheLock_);
    CachedValue* record = nullptr;
    try {
        // Creates the record with the first update of a property. Running out of memory here loses
        // just the record, as the subscribers have been told already.
        record = &cache_[property];
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Example: E_FAIL with a good quality is stored as bad quality, an empty value and
    // E_UNEXPECTED, without a timestamp. ReadCache returns that version, and so does the first
    // delivery to a later subscriber, whereas those present got E_FAIL.
    if (FAILED(error) && IsGoodQuality(quality))
        return record->Store(updateTime, kNoFileTime, kQualityBad, empty, kContradictoryRecordError);
    return record->Store(updateTime, timestamp, quality, given, error);
}

HRESULT COPCTag::CheckNodeVersion() { return S_OK; }

// --- life cycle --------------------------------------------------------------------------

HRESULT COPCTag::OnFirstForeground() { return S_OK; }
// AddSubscriber and RemoveSubscriber call these hooks with subscriberLock_ held and ignore their
// results. An override must therefore be quick and must not take tagLock_, which comes earlier in
// the lock order.
HRESULT COPCTag::OnLastForeground() { return S_OK; }
HRESULT COPCTag::OnFirstBackground() { return S_OK; }
HRESULT COPCTag::OnLastBackground() { return S_OK; }

// Tells the subscribers but leaves the closed flag alone; the tag keeps taking updates until Close
// is called.
HRESULT COPCTag::OnNodeChanged() { return Broadcast(kTagEventShutdown); }

// Marks the tag closed and sends the value's subscribers one last, empty update with a
// configuration error quality. A second call returns S_FALSE and tells nobody.
// NotifyAndStoreLocked is called directly because UpdateCache would refuse the update now that the
// flag is set.
HRESULT COPCTag::Close() {
    CriticalSectionLock subscribers(subscriberLock_);
    if (closed_.load(std::memory_order_relaxed)) return S_FALSE;
    closed_.store(true, std::memory_order_release);
    const ULONGLONG now = GetSystemFileTime();
    const Variant empty;
    // Under the same hold as the flag: no update can slip in between and make the tag look
    // alive after its subscribers were told it is gone.
    return NotifyAndStoreLocked(kValuePropertyId, now, now, kQualityConfigurationError, &empty, S_OK);
}

HRESULT COPCTag::Broadcast(DWORD code) {
    // Calls every record of every property, so a subscriber with several properties gets the event
    // several times. As with updates, the callback must not change this tag's subscriptions.
    CriticalSectionLock subscribers(subscriberLock_);
    for (const auto& [id, entry] : subscribers_)
        for (const SubscriberRecord& record : entry.subscribers) record.subscriber->OnTagEvent(code);
    return S_OK;
}

HRESULT COPCTag::AttachToChannel(ITagChannel** channel) {
    if (channel == nullptr) return E_POINTER;
    *channel = nullptr;
    ComPtr<ITagOwner> owner;
    {
        CriticalSectionLock tag(tagLock_);
        // The owner is copied out so that AssignChannel runs without the tag lock, and the
        // reference keeps it alive should SetOwner replace it meanwhile.
        owner = owner_;
    }
    if (!owner) return E_FAIL;
    std::u16string key;
    const HRESULT hr = GetChannelKey(&key);
    if (FAILED(hr)) return hr;
    return owner->AssignChannel(key, TagRate(), channel);
}

// The key is the tag rate in decimal: 500 becomes the text 500. Tags with equal rates thus give
// the owner equal keys. The digits are plain ASCII, so widening them one by one to UTF-16 is
// correct.
HRESULT COPCTag::GetChannelKey(std::u16string* key) {
    if (key == nullptr) return E_POINTER;
    const DWORD rate = TagRate();
    try {
        const std::string digits = std::to_string(rate);
        key->assign(digits.begin(), digits.end());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::OnRemoved() { return S_OK; }
