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
        // Both entries are made before anything changes, so running out of memory changes nothing.
        const auto counts = tagCounts_.try_emplace(tag).first;
        std::pair<std::map<TagPair, PendingChange>::iterator, bool> entry;
        try {
            entry = pending_.try_emplace({tag, property});
        } catch (const std::bad_alloc&) {
            ForgetTagIfUnusedLocked(counts);
            throw;
        }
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
        RecountTagLocked(tag);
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
        RecountTagLocked(tag);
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
        for (auto it = tagSet_.lower_bound({tag, 0}); it != tagSet_.end() && it->first.first == tag; ++it) {
            PendingChange& change = pending_.try_emplace(it->first).first->second;
            if (change.removals > 0) continue;
            change.tag = it->second;
            change.removals = 1;
        }
    } catch (const std::bad_alloc&) {
        hr = CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Also after a failure half-way: the counts follow whatever was queued.
    RecountTagLocked(tag);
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
        for (const auto& [pair, tag] : tagSet_) {
            references.push_back(tag);
            tags.push_back(pair.first);
            properties.push_back(pair.second);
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
    std::map<TagPair, ComPtr<COPCTag>> tagSet;
    {
        CriticalSectionLock lock(pendingLock_);
        pending.swap(pending_);
        CriticalSectionLock setLock(tagSetLock_);
        tagSet.swap(tagSet_);
        tagCounts_.clear();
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

bool COPCChannel::ProjectsTagLocked(COPCTag* tag) const {
    const auto found = tagCounts_.find(tag);
    return found != tagCounts_.end() && found->second.pairsProjected > 0;
}

void COPCChannel::RecountTagLocked(COPCTag* tag) noexcept {
    // Both ranges are ordered by property: one merge over them sees every pair of the tag once.
    DWORD projected = 0;
    auto inSet = tagSet_.lower_bound({tag, 0});
    auto queued = pending_.lower_bound({tag, 0});
    const auto inSetOfTag = [&] { return inSet != tagSet_.end() && inSet->first.first == tag; };
    const auto queuedOfTag = [&] { return queued != pending_.end() && queued->first.first == tag; };
    while (inSetOfTag() || queuedOfTag()) {
        if (queuedOfTag() && (!inSetOfTag() || queued->first.second < inSet->first.second)) {
            projected += PresentAfter(false, &queued->second) ? 1 : 0;
            ++queued;
        } else if (!queuedOfTag() || inSet->first.second < queued->first.second) {
            ++projected;
            ++inSet;
        } else {
            projected += PresentAfter(true, &queued->second) ? 1 : 0;
            ++inSet;
            ++queued;
        }
    }
    const auto counts = tagCounts_.find(tag);
    if (counts == tagCounts_.end()) {
        // Only AddTag makes a tag project a pair, and it makes the entry first.
        assert(projected == 0);
        return;
    }
    if (counts->second.pairsProjected > 0) --tagsProjected_;
    counts->second.pairsProjected = projected;
    if (projected > 0) ++tagsProjected_;
    ForgetTagIfUnusedLocked(counts);
}

void COPCChannel::ForgetTagIfUnusedLocked(std::unordered_map<COPCTag*, TagCounts>::iterator counts) noexcept {
    if (counts->second.pairsInSet == 0 && counts->second.pairsProjected == 0) tagCounts_.erase(counts);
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
    // Reserved before anything is taken out of the queue, so running out of memory loses nothing.
    released.reserve(released.size() + 2 * pending_.size());
    CriticalSectionLock setLock(tagSetLock_);
    // Each change leaves the queue once applied: after a failure the rest stays queued for the
    // next scan (the caller counts the failure). Applying a change moves no projected count: the
    // projection already was the state after it.
    while (!pending_.empty()) {
        const auto entry = pending_.begin();
        const TagPair pair = entry->first;
        PendingChange& change = entry->second;
        if (change.additions > 0) {
            if (tagSet_.try_emplace(pair, change.tag).second) {
                // A tag projecting a pair has its counts entry.
                TagCounts& counts = tagCounts_.find(pair.first)->second;
                if (counts.pairsInSet++ == 0) ++tagsInSet_;
            }
        } else if (change.removals > 0) {
            if (const auto inSet = tagSet_.find(pair); inSet != tagSet_.end()) {
                released.push_back(std::move(inSet->second));
                tagSet_.erase(inSet);
                const auto counts = tagCounts_.find(pair.first);
                if (--counts->second.pairsInSet == 0) --tagsInSet_;
                ForgetTagIfUnusedLocked(counts);
            }
        }
        released.push_back(std::move(change.tag));
        pending_.erase(entry);
    }
    return true;
}

void COPCChannel::ScanProcedure(void* argument) { static_cast<COPCChannel*>(argument)->Scan(); }
