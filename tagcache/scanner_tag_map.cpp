// The scanner's tag map and channel map: requests and releases of tags, the dormant
// collection, tag updates by identifier, channel assignment and retirement, and the tag
// counters.
#include <algorithm>
#include <cassert>
#include <iterator>
#include <new>
#include <tuple>
#include <utility>

#include "runtime/out_of_memory.h"
#include "platform/win32/time.h"
#include "tagcache/opc_scanner.h"
#include "tagcache/scanner_time.h"

namespace {

// A collection task more frequent than this would only spin; the setting is still compared as
// copied when a release decides between "dormant" and "removed at once".
inline constexpr DWORD kMinimumCollectionPeriod = 100;

// A tag that fails to answer counts as open, so a failed query never hides a tag from
// FindTagLocked.
bool IsTagClosed(COPCTag* tag) {
    BOOL closed = FALSE;
    return SUCCEEDED(tag->IsClosed(&closed)) && closed != FALSE;
}

// Adding zero requests changes nothing and reports the current count. A failed call reads as 0,
// the same as a tag that nobody requests.
LONG RequestCountOf(COPCTag* tag) {
    LONG count = 0;
    return SUCCEEDED(tag->AddRequest(0, &count)) ? count : 0;
}

// Compares by the same NamesEqual rule as the index uses for item identifiers. A tag whose data
// identifier cannot be read matches nothing.
bool ItemDataIdMatches(COPCTag* tag, std::u16string_view itemDataId) {
    std::u16string own;
    if (FAILED(tag->GetItemDataID(&own))) return false;
    return NamesEqual(own, itemDataId);
}

// Lets the counters below name a tag's BOOL getter by member pointer. A getter that fails counts
// as a flag not set.
bool FlagOf(COPCTag* tag, HRESULT (COPCTag::*getter)(BOOL*)) {
    BOOL flag = FALSE;
    return SUCCEEDED((tag->*getter)(&flag)) && flag != FALSE;
}

}  // namespace

// --- tags

HRESULT COPCScanner::RequestTagRef(std::u16string_view itemId, std::u16string_view itemDataId, COPCTag** tag) {
    return RequestTag(itemId, itemDataId, tag);
}

HRESULT COPCScanner::ReleaseTagRef(COPCTag* tag) { return ReleaseTag(tag); }

// Lookup, creation and insertion happen under one hold of the scanner lock, so two threads asking
// for the same item cannot both miss it and create two tags. On success the caller receives a
// reference as well as one counted request, and gives the request back through ReleaseTag.
HRESULT COPCScanner::RequestTag(std::u16string_view itemId, std::u16string_view itemDataId, COPCTag** tag) {
    if (tag == nullptr) return E_POINTER;
    *tag = nullptr;
    CriticalSectionLock lock(scannerLock_);
    ComPtr<COPCTag> found = FindTagLocked(itemId, itemDataId, true);
    const bool existed = static_cast<bool>(found);
    // With maxTags 1000, an index of 1200 tags of which 250 are dormant has 950 in use, so one
    // more may be created; with 200 dormant it is refused.
    if (!existed) {
        // Dormant tags do not count against the limit: they can be collected at any time.
        if (tags_.size() - dormantCount_ >= settings_.maxTags) return E_FAIL;
        HRESULT hr = CreateTag(itemId, itemDataId, found);
        if (SUCCEEDED(hr) && !found) hr = E_FAIL;
        if (FAILED(hr)) return hr;
        try {
            // The index gets its own reference; found keeps the one that is handed to the caller.
            tags_.Insert(itemId, found);
        } catch (const std::bad_alloc&) {
            // Insert left the index unchanged, but CreateTag has already made this scanner the
            // owner, so that link is undone before the tag is dropped.
            found->SetOwner(nullptr);
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    LONG count = 0;
    found->AddRequest(1, &count);
    // A known tag whose count rises from 0 to 1 was dormant and is so no longer. A new tag also
    // reaches 1 here but was never counted dormant, hence the test of existed.
    if (existed && count == 1 && dormantCount_ > 0) --dormantCount_;
    OnTagRequested(found.Get());
    *tag = found.Detach();
    return S_OK;
}

// Gives back one request. The last one either removes the tag at once or leaves it dormant in the
// index, where RequestTag can revive it. The pointer must refer to a living tag even if the
// scanner does not know it, because the index lookup reads the tag's identifier.
HRESULT COPCScanner::ReleaseTag(COPCTag* tag) {
    if (tag == nullptr) return E_FAIL;
    // Locals are destroyed in reverse order, so being declared before the lock makes this list go
    // after it; if it holds a tag's last reference, the tag is destroyed with the lock already
    // free.
    std::vector<ComPtr<COPCTag>> released;  // dropped after the lock
    CriticalSectionLock lock(scannerLock_);
    if (!tags_.Contains(tag)) return E_FAIL;
    // A dormant tag has no request left to give back; a second release must not count it
    // dormant twice.
    if (RequestCountOf(tag) <= 0) return E_FAIL;

    LONG count = 0;
    tag->AddRequest(-1, &count);
    if (count > 0) return S_OK;
    OnTagReleased(tag);
    DWORD dormantTime = 0;
    // GetDormantTime enters the scanner lock again on this thread, so that lock has to be
    // recursive.
    GetDormantTime(tag, &dormantTime);
    // A tag that would be due before the next collection is not worth keeping. With a collection
    // rate of 1000 ms, a dormant time of 500 removes it now, while 1000 or 5000 leaves it for
    // CollectDormantTags.
    if (dormantTime < settings_.dormantCollectionRate) {
        RemoveTagLocked(tag, released);
    } else {
        // dormantCount_ stands for the tags in the index without a request. It changes only under
        // the scanner lock and must follow each such change, since the tag limit and the
        // collection both rely on it.
        ++dormantCount_;
    }
    return S_OK;
}

// Hands out a reference but adds no request: a dormant tag found this way stays dormant and can
// still be collected from the index while the caller holds it. No match gives S_FALSE and a null
// tag.
HRESULT COPCScanner::FindTag(std::u16string_view itemId, std::u16string_view itemDataId, COPCTag** tag) {
    if (tag == nullptr) return E_POINTER;
    CriticalSectionLock lock(scannerLock_);
    *tag = FindTagLocked(itemId, itemDataId, true).Detach();
    return *tag != nullptr ? S_OK : S_FALSE;
}

// Ignores the item data identifier, so if several open tags share the name, the first one on the
// index's probe path is returned.
HRESULT COPCScanner::FindTagByID(std::u16string_view itemId, COPCTag** tag) {
    if (tag == nullptr) return E_POINTER;
    CriticalSectionLock lock(scannerLock_);
    *tag = FindTagLocked(itemId, {}, false).Detach();
    return *tag != nullptr ? S_OK : S_FALSE;
}

// The caller must hold the scanner lock. The result carries its own reference, taken before the
// lock is left, so the tag outlives a removal by another thread.
ComPtr<COPCTag> COPCScanner::FindTagLocked(std::u16string_view itemId, std::u16string_view itemDataId,
                                           bool matchDataId) {
    return ComPtr<COPCTag>(tags_.FindUnder(itemId, [&](COPCTag* candidate) {
        // A closed tag lost its leaf in a reload; a new request must find the new leaf instead.
        if (IsTagClosed(candidate)) return false;
        return !matchDataId || ItemDataIdMatches(candidate, itemDataId);
    }));
}

void COPCScanner::RemoveAllTags() {
    std::vector<ComPtr<COPCTag>> released;  // dropped after the lock
    std::vector<ComPtr<IUnknown>> subscriptions;
    CriticalSectionLock lock(scannerLock_);
    // Reserved before any tag is touched: running out of memory here leaves everything as it was,
    // and Clear can then move the references without allocating.
    released.reserve(tags_.size());
    tags_.ForEach([](COPCTag* tag) {
        if (!IsTagClosed(tag)) tag->OnRemoved();
        // A tag that clients still hold must not keep the scanner alive through its owner.
        tag->SetOwner(nullptr);
    });
    tags_.Clear(released);
    dormantCount_ = 0;
    // The subscriptions move to a local declared before the lock, so they too are released after
    // it.
    subscriptions.swap(subscriptions_);
}

// The caller holds the scanner lock and keeps dormantCount_ right itself: ReleaseTag removes a tag
// it has not yet counted dormant, while CollectDormantTags lowers the count after each removal.
void COPCScanner::RemoveTagLocked(COPCTag* tag, std::vector<ComPtr<COPCTag>>& released) {
    // The reference that outlives the lock is taken first: should that fail, nothing changed.
    released.push_back(ComPtr<COPCTag>(tag));
    tag->OnRemoved();
    // The reference that Erase returns is dropped at once; the one in released keeps the tag alive
    // until the lock is gone.
    tags_.Erase(tag);
}

// Creates the tag through the address space server but does not index it; RequestTag does that.
// The owner is set last, so a failure here leaves no tag pointing at this scanner.
HRESULT COPCScanner::CreateTag(std::u16string_view itemId, std::u16string_view itemDataId, ComPtr<COPCTag>& tag) {
    tag.Reset();
    const ComPtr<COPCAddressSpaceServer> server = GetAddressSpaceServer();
    if (!server) return E_FAIL;
    ComPtr<IUnknown> created;
    const HRESULT hr = server->CreateTag(itemId, itemDataId, created);
    if (FAILED(hr)) return hr;
    // The factory answers with IUnknown; only a tag of the tag cache can live here.
    tag = dynamic_cast<COPCTag*>(created.Get());
    if (!tag) return E_FAIL;
    tag->SetOwner(this);
    return S_OK;
}

HRESULT COPCScanner::OnTagRequested(COPCTag* tag) { return tag != nullptr ? tag->OnRequested() : E_INVALIDARG; }

HRESULT COPCScanner::OnTagReleased(COPCTag* tag) { return tag != nullptr ? tag->OnReleased() : E_INVALIDARG; }

// The tag is not consulted: the same setting answers for all of them.
HRESULT COPCScanner::GetDormantTime(COPCTag*, DWORD* milliseconds) {
    if (milliseconds == nullptr) return E_POINTER;
    CriticalSectionLock lock(scannerLock_);
    *milliseconds = settings_.dormantTime;
    return S_OK;
}

// Cancelling first keeps repeated calls from leaving an earlier task running beside the new one. A
// configured rate of 20 ms runs every 100 ms, one of 5000 ms as set.
void COPCScanner::ScheduleDormantCollection() {
    CancelDormantCollection();
    ComponentTaskPool* pool = GetGeneralTaskPool();
    if (pool == nullptr) return;
    const DWORD period = std::max(CopiedSettings().dormantCollectionRate, kMinimumCollectionPeriod);
    DWORD identifier = 0;
    if (!pool->ScheduleTask(&COPCScanner::DormantCollectionProcedure, this, DueInMilliseconds(period), period,
                            &identifier, ComPtr<IUnknown>(Identity())))
        return;
    CriticalSectionLock lock(scannerLock_);
    dormantCollectionTask_ = identifier;
    dormantCollectionPool_ = pool;
}

void COPCScanner::CancelDormantCollection() {
    assert(!scannerLock_.IsHeldByCurrentThread());
    DWORD identifier = 0;
    ComponentTaskPool* pool = nullptr;
    {
        CriticalSectionLock lock(scannerLock_);
        // Identifier and pool are taken and cleared in one step, so of two concurrent callers only
        // one cancels the task; the other finds 0 and returns.
        identifier = std::exchange(dormantCollectionTask_, 0);
        pool = std::exchange(dormantCollectionPool_, nullptr);
    }
    // Waits for a collection in progress, which takes the scanner lock: so not under it.
    if (identifier != 0 && pool != nullptr) pool->CancelTask(identifier, true);
}

// Works in two passes: the first lists the due tags and does all the allocating, the second
// removes them. The scanner lock is held throughout, so no request can revive a listed tag in
// between.
void COPCScanner::CollectDormantTags() {
    std::vector<ComPtr<COPCTag>> released;  // dropped after the lock
    CriticalSectionLock lock(scannerLock_);
    if (dormantCount_ == 0) return;
    const ULONGLONG now = GetSystemFileTime();
    const ULONGLONG dormantSpan = FileTimeSpanOfMilliseconds(settings_.dormantTime);
    // The index cannot change while it is walked: the tags due go in a list first.
    std::vector<COPCTag*> due;
    try {
        tags_.ForEach([&](COPCTag* tag) {
            // ForEach cannot be stopped early, so once as many tags are listed as are dormant, the
            // rest are passed over cheaply. The bound also keeps the decrements below from taking
            // dormantCount_ under zero.
            if (due.size() >= dormantCount_) return;
            ULONGLONG releasedTime = 0;
            // Closed tags are collected too: no request can reach them again (FindTag passes
            // them by), so keeping them would only hold their memory until the host stops.
            if (RequestCountOf(tag) != 0 || FAILED(tag->GetReleasedTime(&releasedTime)) ||
                releasedTime + dormantSpan > now)
                return;
            due.push_back(tag);
        });
        // With room for every due tag, the push_back in RemoveTagLocked cannot fail, so the
        // removals and the count stay in step.
        released.reserve(due.size());
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
        return;  // the next collection tries again
    }
    for (COPCTag* tag : due) {
        RemoveTagLocked(tag, released);
        --dormantCount_;
    }
}

void COPCScanner::DormantCollectionProcedure(void* argument) { static_cast<COPCScanner*>(argument)->CollectDormantTags(); }

// Each record takes the scanner lock only for its lookup; the tag's UpdateValue runs after FindTag
// has released it. Records without a matching open tag are skipped and the result is still S_OK.
HRESULT COPCScanner::UpdateTags(DWORD count, const TagUpdateRecord* records) {
    if (count == 0 || records == nullptr) return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        const TagUpdateRecord& record = records[i];
        ComPtr<COPCTag> tag;
        // S_FALSE is a success code, so a SUCCEEDED test would let a null tag through.
        if (FindTag(record.itemId, record.itemDataId, tag.ReleaseAndGetAddressOf()) != S_OK) continue;
        tag->UpdateValue(record.property, record.updateTime, record.timestamp, record.quality, record.value,
                         record.error);
    }
    return S_OK;
}

// --- channels

HRESULT COPCScanner::AssignChannel(std::u16string_view key, DWORD rate, ITagChannel** channel) {
    if (channel == nullptr) return E_POINTER;
    *channel = nullptr;
    // Channels are matched by key alone: the first under the key that accepts tags and has room is
    // taken. The rate is applied only to a channel created here; an existing one keeps its own.
    const DWORD limit = CopiedSettings().channelMaxTags;
    ComPtr<COPCChannel> assigned;
    try {
        const std::u16string keyText(key);
        CriticalSectionLock lock(channelMapLock_);
        const auto list = deviceMap_.find(keyText);
        if (list != deviceMap_.end()) {
            for (const auto& candidate : list->second) {
                // With a limit of 100, a channel projected at 99 tags is still taken and one at
                // 100 is passed over.
                if (candidate->AcceptsTags() && candidate->ProjectedTagCount() < limit) {
                    assigned = candidate;
                    break;
                }
            }
        }
        if (assigned) {
            // Reserved before the map lock is left, because RetireChannelIfIdle closes idle
            // channels under the same lock and must not come between the choice and the
            // reservation.
            assigned->ReserveForAssignment();
        } else {
            ComPtr<COPCChannel> created;
            HRESULT hr = CreateChannelObject(created);
            if (SUCCEEDED(hr) && !created) hr = E_FAIL;
            if (SUCCEEDED(hr)) hr = created->SetScanner(this);
            if (SUCCEEDED(hr)) hr = created->SetRate(rate);
            if (SUCCEEDED(hr)) hr = created->SetKey(key);
            // The channel enters the map only when fully set up, so ChannelsOf cannot return one
            // without its rate or key. The iterator from the search is still valid, as the map has
            // not changed since.
            if (SUCCEEDED(hr)) {
                if (list != deviceMap_.end())
                    list->second.push_back(created);
                else
                    deviceMap_[keyText].push_back(created);
            }
            if (FAILED(hr)) {
                // Undoes SetScanner, so the abandoned channel keeps no link to this scanner.
                if (created) created->SetScanner(nullptr);
                return hr;
            }
            assigned = std::move(created);
            assigned->ReserveForAssignment();
            // Read under the map lock: a Start that sets the running flag after this reading
            // starts the waiting channels under the map lock after us, and so finds this one.
            if (IsRunning()) assigned->Start();
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    *channel = assigned.Detach();
    return S_OK;
}

// Removes the channel only under the given key; an unknown key or a channel not listed there gives
// S_FALSE.
HRESULT COPCScanner::ReleaseChannel(std::u16string_view key, COPCChannel* channel) {
    ComPtr<COPCChannel> removed;  // released after the lock
    CriticalSectionLock lock(channelMapLock_);
    const auto list = deviceMap_.find(std::u16string(key));
    if (list == deviceMap_.end()) return S_FALSE;
    const auto entry = std::find_if(list->second.begin(), list->second.end(),
                                    [&](const ComPtr<COPCChannel>& c) { return c.Get() == channel; });
    if (entry == list->second.end()) return S_FALSE;
    // The reference is moved out first, so erase destroys only an empty pointer and the channel's
    // last release cannot happen under the map lock.
    removed = std::move(*entry);
    list->second.erase(entry);
    if (list->second.empty()) deviceMap_.erase(list);
    lock.Unlock();
    return S_OK;
}

// Returns true when the channel closed itself as idle, which tells the caller to shut it down;
// false leaves it in service.
bool COPCScanner::RetireChannelIfIdle(COPCChannel* channel) {
    if (channel == nullptr) return false;
    ComPtr<COPCChannel> removed;  // released after the lock
    CriticalSectionLock lock(channelMapLock_);
    if (!channel->CloseIfIdle()) return false;
    // No key is given, so all lists are searched by pointer. The loop must end after the removal,
    // because erasing an emptied list invalidates the iterator.
    for (auto list = deviceMap_.begin(); list != deviceMap_.end(); ++list) {
        const auto entry = std::find_if(list->second.begin(), list->second.end(),
                                        [&](const ComPtr<COPCChannel>& c) { return c.Get() == channel; });
        if (entry == list->second.end()) continue;
        removed = std::move(*entry);
        list->second.erase(entry);
        if (list->second.empty()) deviceMap_.erase(list);
        break;
    }
    lock.Unlock();
    // Not in the map (Shutdown took it out first): it must shut down all the same.
    return true;
}

// Returns a copy holding references, so the caller can walk it without the map lock; channels may
// be added or retired meanwhile.
std::vector<ComPtr<COPCChannel>> COPCScanner::ChannelsOf(std::u16string_view key) const {
    CriticalSectionLock lock(channelMapLock_);
    const auto list = deviceMap_.find(std::u16string(key));
    return list != deviceMap_.end() ? list->second : std::vector<ComPtr<COPCChannel>>{};
}

std::size_t COPCScanner::ChannelCount() const {
    CriticalSectionLock lock(channelMapLock_);
    std::size_t count = 0;
    for (const auto& [key, list] : deviceMap_) count += list.size();
    return count;
}

std::size_t COPCScanner::SubscriptionCount() const {
    CriticalSectionLock lock(scannerLock_);
    return subscriptions_.size();
}

// --- counters

template <class Test>
DWORD COPCScanner::CountTagsWhere(Test test) const {
    // The references are copied under the lock and the tags are tested after it, so a slow test
    // does not hold up requests and no tag vanishes during the count. The result covers dormant
    // and closed tags still in the index, and may be out of date on return.
    std::vector<ComPtr<COPCTag>> snapshot;
    {
        CriticalSectionLock lock(scannerLock_);
        snapshot.reserve(tags_.size());
        tags_.ForEach([&](COPCTag* tag) { snapshot.emplace_back(tag); });
    }
    DWORD count = 0;
    for (const auto& tag : snapshot)
        if (test(tag.Get())) ++count;
    return count;
}

HRESULT COPCScanner::GetTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    CriticalSectionLock lock(scannerLock_);
    *count = static_cast<DWORD>(tags_.size());
    return S_OK;
}

HRESULT COPCScanner::GetDormantTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    CriticalSectionLock lock(scannerLock_);
    *count = dormantCount_;
    return S_OK;
}

// The same difference that RequestTag holds against maxTags: 1200 tags with 250 dormant give 950.
HRESULT COPCScanner::GetRequestedTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    CriticalSectionLock lock(scannerLock_);
    *count = static_cast<DWORD>(tags_.size()) - dormantCount_;
    return S_OK;
}

HRESULT COPCScanner::GetExpiredTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) { return FlagOf(tag, &COPCTag::IsExpired); });
    return S_OK;
}

// IsGood is compared with S_OK itself, because S_FALSE would also pass a SUCCEEDED test.
HRESULT COPCScanner::GetGoodTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) { return tag->IsGood(0) == S_OK; });
    return S_OK;
}

// Asked separately rather than derived from the good tags: a tag that answers S_OK to neither
// question appears in neither count.
HRESULT COPCScanner::GetBadTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) { return tag->IsBad(0) == S_OK; });
    return S_OK;
}

HRESULT COPCScanner::GetForegroundTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) { return FlagOf(tag, &COPCTag::IsForeground); });
    return S_OK;
}

HRESULT COPCScanner::GetBackgroundTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) { return FlagOf(tag, &COPCTag::IsBackground); });
    return S_OK;
}

// A tag that is both foreground and background is in both plain counts but in neither "only"
// count: with 5 foreground and 7 background tags, 2 of them both, the "only" counts are 3 and 5.
HRESULT COPCScanner::GetForegroundOnlyTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) {
        return FlagOf(tag, &COPCTag::IsForeground) && !FlagOf(tag, &COPCTag::IsBackground);
    });
    return S_OK;
}

HRESULT COPCScanner::GetBackgroundOnlyTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) {
        return FlagOf(tag, &COPCTag::IsBackground) && !FlagOf(tag, &COPCTag::IsForeground);
    });
    return S_OK;
}

// Counts the expired part of what GetBackgroundOnlyTags counts; an expired tag that is also
// foreground is left out.
HRESULT COPCScanner::GetBackgroundExpiredTags(DWORD* count) {
    if (count == nullptr) return E_POINTER;
    *count = CountTagsWhere([](COPCTag* tag) {
        return FlagOf(tag, &COPCTag::IsBackground) && !FlagOf(tag, &COPCTag::IsForeground) &&
               FlagOf(tag, &COPCTag::IsExpired);
    });
    return S_OK;
}

