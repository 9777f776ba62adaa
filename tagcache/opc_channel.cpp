#include "tagcache/opc_channel.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <memory>
#include <set>

#include "runtime/component_task_pool.h"
#include "runtime/out_of_memory.h"
#include "platform/win32/time.h"
#include "tagcache/opc_scanner.h"
#include "tagcache/opc_tag.h"
#include "tagcache/read_operation.h"
#include "tagcache/scanner_time.h"

COPCChannel::COPCChannel() = default;

COPCChannel::~COPCChannel() = default;

HRESULT COPCChannel::Start() {
    if (IsStopped()) return E_FAIL;
    // The scanner may start a channel from two places at once (a new assignment and the start of
    // scanning); the first one does it.
    if (started_.exchange(true, std::memory_order_acq_rel)) return S_FALSE;
    const HRESULT hr = StartOnce();
    if (FAILED(hr)) started_.store(false, std::memory_order_release);
    return hr;
}

HRESULT COPCChannel::StartOnce() {
    const ComPtr<COPCScanner> scanner = Scanner();
    if (!scanner) return E_FAIL;
    ComPtr<COPCReadOperation> operation;
    HRESULT hr = scanner->CreateReadOperation(operation);
    if (SUCCEEDED(hr) && !operation) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = operation->AttachOwner(scanner.Get());
    if (SUCCEEDED(hr)) hr = operation->SetOperationName(Key());
    if (FAILED(hr)) return hr;
    {
        CriticalSectionLock lock(stateLock_);
        operation_ = operation;
    }
    // Tags may have joined before the channel started: the first scan must hand them over.
    refreshRequested_.store(true, std::memory_order_release);
    if (FAILED(hr = StartScanTask())) {
        operation->AttachOwner(nullptr);
        CriticalSectionLock lock(stateLock_);
        operation_.Reset();
    }
    return hr;
}

HRESULT COPCChannel::SetScanner(COPCScanner* scanner) {
    CriticalSectionLock lock(stateLock_);
    scanner_ = scanner;
    return S_OK;
}

HRESULT COPCChannel::SetRate(DWORD milliseconds) {
    CriticalSectionLock lock(stateLock_);
    rate_ = std::max(milliseconds, kMinimumRate);
    return S_OK;
}

HRESULT COPCChannel::SetKey(std::u16string_view key) {
    try {
        CriticalSectionLock lock(stateLock_);
        key_.assign(key);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCChannel::GetRate(DWORD* milliseconds) {
    if (milliseconds == nullptr) return E_POINTER;
    *milliseconds = Rate();
    return S_OK;
}

HRESULT COPCChannel::GetScanTask(DWORD* identifier) {
    if (identifier == nullptr) return E_POINTER;
    CriticalSectionLock lock(stateLock_);
    *identifier = scheduled_.load(std::memory_order_acquire) ? scanTask_ : 0;
    return *identifier != 0 ? S_OK : S_FALSE;
}

HRESULT COPCChannel::AddTag(COPCTag* tag, DWORD property) {
    if (tag == nullptr) return E_INVALIDARG;
    try {
        CriticalSectionLock lock(pendingLock_);
        // Under the pending lock, as the retirement decides: an addition is either queued before
        // the channel found itself idle, which keeps it from retiring, or refused after.
        if (closedToTags_ || IsStopped()) return kChannelStopped;
        CriticalSectionLock setLock(tagSetLock_);
        // Whoever was handed this channel has now come, with the first property that makes the
        // tag count here; the channel may retire again once empty.
        const bool joins = !ProjectsTagLocked(tag);
        // The entry is made before anything changes, so running out of memory changes nothing.
        const auto entry = pending_.try_emplace({tag, property});
        PendingChange& change = entry.first->second;
        if (change.removals > 0) {
            --change.removals;
        } else {
            if (!change.tag) change.tag = tag;
            ++change.additions;
        }
        ComPtr<COPCTag> dropped;  // the entry's reference, released after the locks
        if (change.additions == 0 && change.removals == 0) {
            dropped = std::move(change.tag);
            pending_.erase(entry.first);
        }
        UpdateProjectionLocked(tag, !joins);
        if (joins) TakeOne(outstandingAssignments_);
        setLock.Unlock();
        lock.Unlock();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCChannel::RemoveTag(COPCTag* tag, DWORD property) {
    if (tag == nullptr) return E_INVALIDARG;
    ComPtr<COPCTag> cancelled;  // dropped after the locks
    try {
        CriticalSectionLock lock(pendingLock_);
        CriticalSectionLock setLock(tagSetLock_);
        const bool projectedBefore = ProjectsTagLocked(tag);
        const auto [entry, created] = pending_.try_emplace({tag, property});
        PendingChange& change = entry->second;
        if (change.additions > 0) {
            --change.additions;
        } else {
            if (!change.tag) change.tag = tag;
            ++change.removals;
        }
        if (change.additions == 0 && change.removals == 0) {
            cancelled = std::move(change.tag);
            pending_.erase(entry);
        }
        UpdateProjectionLocked(tag, projectedBefore);
        setLock.Unlock();
        lock.Unlock();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCChannel::RemoveAll(COPCTag* tag) {
    if (tag == nullptr) return E_INVALIDARG;
    std::vector<ComPtr<COPCTag>> cancelled;  // dropped after the locks
    CriticalSectionLock lock(pendingLock_);
    CriticalSectionLock setLock(tagSetLock_);
    const bool projectedBefore = ProjectsTagLocked(tag);
    HRESULT hr = S_OK;
    try {
        for (auto it = pending_.lower_bound({tag, 0}); it != pending_.end() && it->first.first == tag;) {
            if (it->second.additions > 0) {
                cancelled.push_back(std::move(it->second.tag));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = FirstInSetLocked(tag); it != tagSet_.end() && it->tag.Get() == tag; ++it) {
            PendingChange& change = pending_.try_emplace(it->Key()).first->second;
            if (change.removals > 0) continue;
            change.tag = it->tag;
            change.removals = 1;
        }
    } catch (const std::bad_alloc&) {
        hr = CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Also after a failure half-way: the counts follow whatever was queued.
    UpdateProjectionLocked(tag, projectedBefore);
    setLock.Unlock();
    lock.Unlock();
    return hr;
}

HRESULT COPCChannel::RequestRefresh() {
    refreshRequested_.store(true, std::memory_order_release);
    return S_OK;
}

HRESULT COPCChannel::Execute() {
    const ComPtr<COPCReadOperation> operation = Operation();
    if (!operation) return S_FALSE;
    return operation->RunScan();
}

HRESULT COPCChannel::Rebuild() {
    const ComPtr<COPCReadOperation> operation = Operation();
    if (!operation) return S_FALSE;
    // The references keep every tag alive while the operation registers it, without holding the
    // tag-set lock across the operation (whose lock comes before tag locks, not channel locks).
    std::vector<ComPtr<COPCTag>> references;
    std::vector<COPCTag*> tags;
    std::vector<DWORD> properties;
    try {
        CriticalSectionLock lock(tagSetLock_);
        references.reserve(tagSet_.size());
        tags.reserve(tagSet_.size());
        properties.reserve(tagSet_.size());
        for (const TagSetEntry& entry : tagSet_) {
            references.push_back(entry.tag);
            tags.push_back(entry.tag.Get());
            properties.push_back(entry.property);
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return operation->SetTagsAndPrepare(static_cast<DWORD>(tags.size()), tags.data(), properties.data());
}

HRESULT COPCChannel::ShutDown() {
    std::u16string key;
    ComPtr<COPCScanner> scanner;
    ComPtr<COPCReadOperation> operation;
    {
        // Taking the scan lock waits for a scan in progress on another thread; a scan that begins
        // after this sees the stopped flag and does nothing.
        CriticalSectionLock scanLock(scanLock_);
        if (stopped_.exchange(true, std::memory_order_acq_rel)) return S_FALSE;
    }
    {
        CriticalSectionLock lock(pendingLock_);
        closedToTags_ = true;
    }
    // Not under the scan lock: a scan that is about to take it must be able to, or the wait for
    // its run would never end.
    StopScanTask();
    {
        CriticalSectionLock lock(stateLock_);
        key = key_;
        scanner = std::move(scanner_);
        operation = std::move(operation_);
    }
    if (operation) operation->AttachOwner(nullptr);
    if (scanner) scanner->ReleaseChannel(key, this);

    // Drop the tags (their references to this channel would otherwise keep a cycle alive).
    std::map<TagPair, PendingChange> pending;
    std::vector<TagSetEntry> tagSet;
    {
        CriticalSectionLock lock(pendingLock_);
        pending.swap(pending_);
        CriticalSectionLock setLock(tagSetLock_);
        tagSet.swap(tagSet_);
        tagsInSet_ = 0;
        tagsProjected_ = 0;
    }
    return S_OK;
}

HRESULT COPCChannel::Scan() {
    const ComPtr<COPCScanner> scanner = Scanner();
    if (!scanner || IsStopped()) return S_FALSE;
    // The scan before this one is still on its way through its device's order (a slow or
    // silent PLC): this period is skipped rather than queued behind it, so a channel never has
    // more than one scan waiting on its PLC and a PLC that recovers gets current work only.
    if (scanInFlight_.exchange(true, std::memory_order_acq_rel)) return S_FALSE;
    // Whoever lets go of the last copy (this call, or the device's thread once the handed-over
    // scan has run or been dropped) ends the scan in flight.
    std::shared_ptr<ScanInFlight> inFlight;
    try {
        inFlight = std::make_shared<ScanInFlight>(this);
    } catch (const std::bad_alloc&) {
        scanInFlight_.store(false, std::memory_order_release);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // The gate is waited for before the scan lock, so that ShutDown is never held up by a
    // paused scan.
    if (scanner->WaitScanGate() != S_OK) return S_FALSE;

    std::vector<ComPtr<COPCTag>> released;  // dropped after the locks
    CriticalSectionLock scanLock(scanLock_);
    if (IsStopped()) return S_FALSE;
    bool changed = false;
    try {
        changed = ApplyPendingChanges(released);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (TagCount() == 0 && scanner->RetireChannelIfIdle(this)) {
        scanLock.Unlock();
        ShutDown();
        return S_FALSE;
    }
    const bool refresh = refreshRequested_.exchange(false, std::memory_order_acq_rel);
    if (changed || refresh) Rebuild();

    // The exchanges themselves run in the device's own order, not on this pool worker: a PLC
    // that is slow, silent or refusing must not hold the workers that every other PLC's
    // channels need. The hand-over is made under the scan lock (nothing may rebuild the
    // operation between it and the run), which the run takes again on the device's thread.
    const ComPtr<COPCReadOperation> operation = Operation();
    if (!operation) return S_FALSE;
    std::function<void()> work;
    try {
        work = [inFlight] { inFlight->channel->RunHandedOverScan(); };
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    const HRESULT dispatched = operation->DispatchScan(std::move(work));
    if (dispatched == E_NOTIMPL) return Execute();
    return SUCCEEDED(dispatched) ? S_OK : S_FALSE;
}

void COPCChannel::RunHandedOverScan() {
    CriticalSectionLock scanLock(scanLock_);
    if (IsStopped()) return;
    Execute();
}

COPCChannel::ScanInFlight::~ScanInFlight() { channel->scanInFlight_.store(false, std::memory_order_release); }

bool COPCChannel::IsScanInFlight() const noexcept { return scanInFlight_.load(std::memory_order_acquire); }

HRESULT COPCChannel::StartScanTask() {
    const ComPtr<COPCScanner> scanner = Scanner();
    if (!scanner) return E_FAIL;
    ComponentTaskPool* pool = scanner->GetDATaskPool();
    if (pool == nullptr) return E_FAIL;

    CriticalSectionLock lock(stateLock_);
    if (scheduled_.load(std::memory_order_acquire)) return S_FALSE;
    // First scan one period from now, then every period; the task holds the channel.
    const ULONGLONG due = DueInMilliseconds(rate_);
    DWORD identifier = 0;
    if (!pool->ScheduleTask(&COPCChannel::ScanProcedure, this, due, rate_, &identifier, ComPtr<IUnknown>(Identity())))
        return E_FAIL;
    taskPool_ = pool;
    scanTask_ = identifier;
    scheduled_.store(true, std::memory_order_release);
    return S_OK;
}

HRESULT COPCChannel::StopScanTask() {
    // The wait below ends only when a scan in progress can finish, which needs the scan lock.
    assert(!scanLock_.IsHeldByCurrentThread());
    ComponentTaskPool* pool = nullptr;
    DWORD identifier = 0;
    {
        CriticalSectionLock lock(stateLock_);
        if (!scheduled_.exchange(false, std::memory_order_acq_rel)) return S_FALSE;
        pool = std::exchange(taskPool_, nullptr);
        identifier = std::exchange(scanTask_, 0);
    }
    // From the scan itself the pool answers false at once and ends the task after this run.
    pool->CancelTask(identifier, true);
    return S_OK;
}

std::u16string COPCChannel::Key() const {
    CriticalSectionLock lock(stateLock_);
    return key_;
}

DWORD COPCChannel::Rate() const {
    CriticalSectionLock lock(stateLock_);
    return rate_;
}

DWORD COPCChannel::ProjectedTagCount() const {
    CriticalSectionLock lock(pendingLock_);
    return tagsProjected_ + static_cast<DWORD>(OutstandingAssignments());
}

DWORD COPCChannel::TagCount() const {
    CriticalSectionLock lock(tagSetLock_);
    return tagsInSet_;
}

bool COPCChannel::PresentAfter(bool inSet, const PendingChange* change) noexcept {
    if (change == nullptr) return inSet;
    // Additions are applied before removals, and a pair never has both queued.
    if (change->removals > 0) return false;
    return inSet || change->additions > 0;
}

std::vector<COPCChannel::TagSetEntry>::const_iterator COPCChannel::FirstInSetLocked(COPCTag* tag) const noexcept {
    return std::lower_bound(tagSet_.begin(), tagSet_.end(), TagPair{tag, 0},
                            [](const TagSetEntry& entry, const TagPair& key) { return entry.Key() < key; });
}

bool COPCChannel::ProjectsTagLocked(COPCTag* tag) const noexcept {
    // Both ranges are ordered by property: one merge over them sees every pair of the tag once.
    auto inSet = FirstInSetLocked(tag);
    auto queued = pending_.lower_bound({tag, 0});
    const auto inSetOfTag = [&] { return inSet != tagSet_.end() && inSet->tag.Get() == tag; };
    const auto queuedOfTag = [&] { return queued != pending_.end() && queued->first.first == tag; };
    while (inSetOfTag() || queuedOfTag()) {
        if (queuedOfTag() && (!inSetOfTag() || queued->first.second < inSet->property)) {
            if (PresentAfter(false, &queued->second)) return true;
            ++queued;
        } else if (!queuedOfTag() || inSet->property < queued->first.second) {
            return true;
        } else {
            if (PresentAfter(true, &queued->second)) return true;
            ++inSet;
            ++queued;
        }
    }
    return false;
}

void COPCChannel::UpdateProjectionLocked(COPCTag* tag, bool projectedBefore) noexcept {
    const bool projectedNow = ProjectsTagLocked(tag);
    if (projectedBefore && !projectedNow) --tagsProjected_;
    if (!projectedBefore && projectedNow) ++tagsProjected_;
}

void COPCChannel::ReserveForAssignment() {
    lastAssignmentTick_.store(GetTickCount(), std::memory_order_release);
    outstandingAssignments_.fetch_add(1, std::memory_order_acq_rel);
}

LONG COPCChannel::OutstandingAssignments() const noexcept {
    const LONG outstanding = outstandingAssignments_.load(std::memory_order_acquire);
    if (outstanding <= 0) return 0;
    // Unsigned difference: right across the tick count's wrap.
    const DWORD age = GetTickCount() - lastAssignmentTick_.load(std::memory_order_acquire);
    return age < kAssignmentGraceMs ? outstanding : 0;
}

bool COPCChannel::TakeOne(std::atomic<LONG>& counter) noexcept {
    LONG value = counter.load(std::memory_order_relaxed);
    while (value > 0)
        if (counter.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) return true;
    return false;
}

bool COPCChannel::IsIdle() const {
    CriticalSectionLock lock(pendingLock_);
    return IsIdleLocked();
}

bool COPCChannel::IsIdleLocked() const {
    CriticalSectionLock setLock(tagSetLock_);
    // With an empty tag set, a tag projects a pair exactly when an addition of it is queued.
    return tagSet_.empty() && tagsProjected_ == 0 && OutstandingAssignments() == 0;
}

bool COPCChannel::CloseIfIdle() {
    CriticalSectionLock lock(pendingLock_);
    if (closedToTags_) return true;
    if (!IsIdleLocked()) return false;
    closedToTags_ = true;
    return true;
}

bool COPCChannel::AcceptsTags() const {
    CriticalSectionLock lock(pendingLock_);
    return !closedToTags_ && !IsStopped();
}

ComPtr<COPCReadOperation> COPCChannel::Operation() const {
    CriticalSectionLock lock(stateLock_);
    return operation_;
}

ComPtr<COPCScanner> COPCChannel::Scanner() const {
    CriticalSectionLock lock(stateLock_);
    return scanner_;
}

bool COPCChannel::ApplyPendingChanges(std::vector<ComPtr<COPCTag>>& released) {
    CriticalSectionLock lock(pendingLock_);
    if (pending_.empty()) return false;
    CriticalSectionLock setLock(tagSetLock_);
    // Everything is allocated before anything is taken out of the queue, so running out of
    // memory loses nothing: the changes stay queued for the next scan (the caller counts the
    // failure).
    std::size_t additions = 0;
    for (const auto& [pair, change] : pending_) additions += change.additions > 0 ? 1 : 0;
    std::vector<TagSetEntry> merged;
    merged.reserve(tagSet_.size() + additions);
    released.reserve(released.size() + 2 * pending_.size());

    // One merge of the two ordered sequences; applying a change moves no projected count: the
    // projection already was the state after it. Nothing below throws.
    auto inSet = tagSet_.begin();
    for (auto& [pair, change] : pending_) {
        while (inSet != tagSet_.end() && inSet->Key() < pair) merged.push_back(std::move(*inSet++));
        const bool present = inSet != tagSet_.end() && inSet->Key() == pair;
        if (change.additions > 0 && !present) {
            merged.push_back(TagSetEntry{std::move(change.tag), pair.second});
            continue;
        }
        if (change.removals > 0 && present) released.push_back(std::move((inSet++)->tag));
        released.push_back(std::move(change.tag));
    }
    while (inSet != tagSet_.end()) merged.push_back(std::move(*inSet++));
    pending_.clear();
    tagSet_.swap(merged);  // `merged` holds only moved-from entries now

    DWORD tags = 0;
    for (std::size_t k = 0; k < tagSet_.size(); ++k)
        if (k == 0 || tagSet_[k].tag.Get() != tagSet_[k - 1].tag.Get()) ++tags;
    tagsInSet_ = tags;
    return true;
}

void COPCChannel::ScanProcedure(void* argument) { static_cast<COPCChannel*>(argument)->Scan(); }
