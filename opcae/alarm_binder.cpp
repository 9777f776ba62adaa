/*
 * Turns the value changes of one internal DA group into updates of alarm sources. A source enters
 * pending_ under a fresh client handle in AddSource, moves to bound_ once FlushPending has handed
 * its item to the group, and leaves in Stop. That handle ties the parts together: the group sends
 * it back with every value, and OnDataChange looks the source up by it. lock_ protects the tables
 * and group interfaces, so methods copy what they need under it and make their group calls and
 * source updates after letting go.
 */
#include "opcae/alarm_binder.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "opcae/event_categories.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/winerror.h"
#include "runtime/out_of_memory.h"

// Only digital_ gets set here, and ConditionName and MakeSource tell the binder's kind by testing
// it.
CAlarmBinder::CAlarmBinder(ComPtr<IDigitalAlarmDefinition> definition) : digital_(std::move(definition)) {
    if (digital_) digital_->GetIdentifier(&identifier_);
}

CAlarmBinder::CAlarmBinder(ComPtr<ILimitAlarmDefinition> definition) : limit_(std::move(definition)) {
    if (limit_) limit_->GetIdentifier(&identifier_);
}

std::u16string_view CAlarmBinder::ConditionName() const noexcept {
    return digital_ ? kConditionDigitalException : kConditionLimitExceeded;
}

// Examples: 0.5 s gives 500, 0.0019 s gives 1, 0.0005 s is below one millisecond and gives 0, and
// 5,000,000 s (5e9 ms) gives 0xFFFFFFFF.
DWORD CAlarmBinder::RequestedRate(double seconds) noexcept {
    const double milliseconds = seconds * 1000.0;
    // The period comes from the configuration file: a conversion of a value outside the
    // target's range would be undefined.
    if (std::isnan(milliseconds) || milliseconds < 1.0) return 0;
    if (milliseconds >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<DWORD>(milliseconds);
}

bool CAlarmBinder::IsStarted() {
    CriticalSectionLock lock(lock_);
    return started_;
}

std::size_t CAlarmBinder::PendingCount() {
    CriticalSectionLock lock(lock_);
    return pending_.size();
}

std::size_t CAlarmBinder::BoundCount() {
    CriticalSectionLock lock(lock_);
    return bound_.size();
}

// A linear scan with an exact name comparison. Bound sources are searched first, so a bound one
// wins over a pending one of the same name.
ComPtr<CAlarmSource> CAlarmBinder::FindSource(std::u16string_view sourceName) {
    CriticalSectionLock lock(lock_);
    for (const auto* table : {&bound_, &pending_})
        for (const auto& [handle, entry] : *table)
            if (entry.source->SourceName() == sourceName) return entry.source;
    return nullptr;
}

HRESULT CAlarmBinder::Start() {
    ComPtr<IOPCServer> server;
    {
        CriticalSectionLock lock(lock_);
        if (started_ || !server_) return E_UNEXPECTED;
        // The local reference keeps the server usable for the calls below, which run without the
        // lock.
        server = server_;
    }
    const DWORD requested = RequestedRate(updatePeriodSeconds_);
    // The group refuses a deadband outside 0 to 100 percent, which would leave every alarm of
    // the definition without values; the configuration build keeps it inside and says so, and
    // a definition made otherwise gets the nearer end here too.
    const double percent = std::isnan(deadbandPercent_) ? 0.0 : std::clamp(deadbandPercent_, 0.0, kMostDeadbandPercent);
    // NaN needed its own test above: every comparison with it is false, so std::clamp would pass
    // it through. A setting of -5 ends as 0.
    float deadband = static_cast<float>(percent);
    OPCHANDLE serverGroup = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> group;
    HRESULT hr = server->AddGroup(u"", TRUE, requested, static_cast<OPCHANDLE>(identifier_), nullptr, &deadband, 0,
                                  &serverGroup, &revised, IOPCItemMgt::kIid, group.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCItemMgt> itemMgt;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    hr = group->QueryInterface(IOPCItemMgt::kIid, itemMgt.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr))
        hr = group->QueryInterface(IConnectionPointContainer::kIid, container.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IOPCDataCallback::kIid, point.ReleaseAndGetAddressOf());
    // Advised while the group still has no items, so the sink is in place before FlushPending adds
    // the first one.
    if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IOPCDataCallback*>(this), &cookie);
    // The group exists on the server by now, so a failure in any later step must remove it again.
    // started_ is still false and server_ is kept, so Start may be called again.
    if (FAILED(hr)) {
        group.Reset();
        itemMgt.Reset();
        server->RemoveGroup(serverGroup, FALSE);
        return hr;
    }
    // Members are filled only after every step has succeeded: started_ being true means that the
    // group's interfaces and the cookie are set.
    CriticalSectionLock lock(lock_);
    serverGroup_ = serverGroup;
    revisedRate_ = revised;
    itemMgt_ = std::move(itemMgt);
    connectionPoint_ = std::move(point);
    cookie_ = cookie;
    started_ = true;
    return S_OK;
}

HRESULT CAlarmBinder::MakeSource(ComPtr<CAlarmSource>& source) {
    source.Reset();
    HRESULT hr;
    if (digital_) {
        ComPtr<CDigitalAlarmSource> made;
        hr = MakeComObject(made, digital_);
        source = ComPtr<CAlarmSource>(made.Get());
    } else {
        ComPtr<CLimitAlarmSource> made;
        hr = MakeComObject(made, limit_);
        source = ComPtr<CAlarmSource>(made.Get());
    }
    return CountOutOfMemory(hr);
}

// The condition is looked up, not created, so it must exist in the condition host beforehand. No
// values flow for the source until FlushPending.
HRESULT CAlarmBinder::AddSource(std::u16string_view sourceName, std::u16string_view itemText) {
    if (!IsStarted() || conditions_ == nullptr) return E_UNEXPECTED;
    ComPtr<IAlarmCondition> condition;
    HRESULT hr = conditions_->FindCondition(sourceName, ConditionName(), condition);
    if (FAILED(hr)) return hr;
    ComPtr<CAlarmSource> source;
    hr = MakeSource(source);
    if (FAILED(hr)) return hr;
    hr = source->Setup(sourceName, itemText, messageFormat_, std::move(condition));
    if (FAILED(hr)) return hr;
    try {
        CriticalSectionLock lock(lock_);
        // If the insertion runs out of memory the handle is spent all the same. Gaps are harmless,
        // since handles serve only as keys.
        pending_.emplace(nextClientHandle_++, Entry{std::move(source), 0});
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT CAlarmBinder::FlushPending() {
    ComPtr<IOPCItemMgt> itemMgt;
    std::vector<OPCHANDLE> handles;
    std::vector<std::u16string> itemIds;
    std::vector<OPCITEMDEF> definitions;
    try {
        CriticalSectionLock lock(lock_);
        // Tested before the interface, so an empty flush succeeds even on a binder that is not
        // started.
        if (pending_.empty()) return S_OK;
        if (!itemMgt_) return E_UNEXPECTED;
        itemMgt = itemMgt_;
        handles.reserve(pending_.size());
        itemIds.reserve(pending_.size());
        for (const auto& [handle, entry] : pending_) {
            handles.push_back(handle);
            // Copies, because the item definitions point into these strings while AddItems runs
            // without the lock.
            itemIds.push_back(entry.source->SourceName());
        }
        // Sized inside the try block, so the filling loop below allocates nothing.
        definitions.resize(handles.size());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        OPCITEMDEF& definition = definitions[i];
        definition.szAccessPath = nullptr;
        definition.szItemID = itemIds[i].data();
        definition.bActive = TRUE;
        definition.hClient = handles[i];
        definition.dwBlobSize = 0;
        definition.pBlob = nullptr;
        // VT_EMPTY asks for each value in the item's own data type.
        definition.vtRequestedDataType = VT_EMPTY;
        definition.wReserved = 0;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        itemMgt->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &results, &errors);
    // Nothing has moved yet, so the same sources go out again with the next flush.
    if (FAILED(hr)) return hr;
    CriticalSectionLock lock(lock_);
    // results[i] answers handles[i]. The lock was free during AddItems, so an entry may have left
    // pending_ through Stop and is looked up again. Moving the map node with extract allocates
    // nothing and keeps the handle as key.
    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto entry = pending_.find(handles[i]);
        if (entry == pending_.end()) continue;
        if (results != nullptr) {
            entry->second.serverItem = results[i].hServer;
            if (results[i].pBlob != nullptr) CoTaskMemFree(results[i].pBlob);
        }
        // A refused item never delivers; its source stays bound all the same, so its condition
        // keeps the state it has.
        bound_.insert(pending_.extract(entry));
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return S_OK;
}

HRESULT CAlarmBinder::OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* clientItems,
                                   VARIANT* values, WORD* qualities, FILETIME* timeStamps, HRESULT* errors) {
    // Comes before the null checks, so an empty call with null arrays is accepted.
    if (count == 0) return S_OK;
    if (clientItems == nullptr || values == nullptr || qualities == nullptr || timeStamps == nullptr ||
        errors == nullptr)
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<CAlarmSource> source;
        {
            // Locked for the lookup only. The reference taken here keeps the source alive through
            // Update even if Stop empties the tables meanwhile; a handle no longer in bound_ is
            // skipped.
            CriticalSectionLock lock(lock_);
            const auto found = bound_.find(clientItems[i]);
            if (found == bound_.end()) continue;
            source = found->second.source;
        }
        source->Update(values[i], qualities[i], FileTimeToUInt64(timeStamps[i]), errors[i]);
    }
    return S_OK;
}

HRESULT CAlarmBinder::Stop() {
    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> itemMgt;
    ComPtr<IConnectionPoint> point;
    std::map<OPCHANDLE, Entry> pending, bound;
    OPCHANDLE serverGroup = 0;
    DWORD cookie = 0;
    {
        CriticalSectionLock lock(lock_);
        if (!started_) return S_FALSE;
        // Cleared under the lock, so of two concurrent calls only one does the removal and the
        // other gets S_FALSE.
        started_ = false;
        server = server_;
        itemMgt = std::move(itemMgt_);
        point = std::move(connectionPoint_);
        serverGroup = serverGroup_;
        cookie = cookie_;
        serverGroup_ = 0;
        cookie_ = 0;
        // Swapping empties the tables at once, while the locals keep the sources alive until they
        // are detached below.
        pending.swap(pending_);
        bound.swap(bound_);
        // A new Start needs SetServer first; without it the call returns E_UNEXPECTED.
        server_.Reset();
    }
    // Outside the lock: the removal waits for an update cycle in progress, whose OnDataChange
    // takes the lock. After it no data change of this group arrives.
    if (server) server->RemoveGroup(serverGroup, FALSE);
    // The removal disconnected every sink already; this only lets go of the cookie.
    if (point) point->Unadvise(cookie);
    // Runs after the group's removal, so no Update from this group follows a Detach. Sources never
    // flushed are detached as well.
    for (const auto* table : {&pending, &bound})
        for (const auto& [handle, entry] : *table) entry.source->Detach();
    return S_OK;
}
