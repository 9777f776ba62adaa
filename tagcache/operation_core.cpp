#include "tagcache/operation_core.h"

#include <algorithm>
#include <functional>
#include <new>

#include "runtime/out_of_memory.h"
#include "tagcache/opc_tag.h"

OperationCore::~OperationCore() = default;

void OperationCore::ResetRequests() noexcept {
    words_.clear();
    items_.clear();
    errors_.clear();
    source_.Reset();
}

void OperationCore::RebuildTagIndexLocked() {
    tagIndex_.clear();
    tagIndex_.reserve(tagTable_.size());
    for (std::size_t position = 0; position < tagTable_.size(); ++position)
        tagIndex_.emplace(tagTable_[position].tag.Get(), position);
}

void OperationCore::ClearTagTable() noexcept {
    // The index stores positions in the table, so both are emptied together; a leftover position
    // would point at a missing or different entry.
    tagIndex_.clear();
    tagTable_.clear();
}

HRESULT OperationCore::AttachOwner(IEventGeneration* owner) {
    CriticalSectionLock lock(lock_);
    if (owner == nullptr) {
        ResetRequests();
        ClearTagTable();
    }
    owner_ = owner;
    return S_OK;
}

HRESULT OperationCore::GetExecutionWord(DWORD* word) {
    if (word == nullptr) return E_POINTER;
    CriticalSectionLock lock(lock_);
    *word = executionWord_;
    return S_OK;
}

HRESULT OperationCore::GetOperationOwner(IEventGeneration** owner) {
    if (owner == nullptr) return E_POINTER;
    CriticalSectionLock lock(lock_);
    owner_.CopyTo(owner);
    // Having no owner is not an error: the caller gets S_FALSE, which passes a SUCCEEDED test, so
    // the pointer must be checked too.
    return owner_ ? S_OK : S_FALSE;
}

HRESULT OperationCore::AddItemRequest(IRequestItem* item, DWORD index) {
    if (item == nullptr) return E_INVALIDARG;
    CriticalSectionLock lock(lock_);
    ComPtr<COPCTag> tag;
    HRESULT hr = item->GetTag(tag.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    if (!tag) return E_FAIL;
    DWORD property = 0;
    hr = item->GetProperty(&property);
    if (FAILED(hr)) return hr;
    RequestSet* requests = nullptr;
    hr = RegisterTag(tag.Get(), property, &requests);
    if (FAILED(hr)) return hr;
    if (requests == nullptr) return E_FAIL;
    try {
        // Runs last, so an index enters a set only once its tag and property are registered. The
        // set pointer belongs to the table and is used at once, under the lock.
        requests->insert(index);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT OperationCore::RegisterTag(COPCTag* tag, DWORD property, RequestSet** requestSet) {
    if (requestSet != nullptr) *requestSet = nullptr;
    if (tag == nullptr) return E_INVALIDARG;
    CriticalSectionLock lock(lock_);
    try {
        if (tagIndex_.size() != tagTable_.size()) RebuildTagIndexLocked();
        auto found = tagIndex_.find(tag);
        std::size_t position = 0;
        if (found != tagIndex_.end()) {
            position = found->second;
        } else {
            position = tagTable_.size();
            tagTable_.push_back(TagTableEntry{ComPtr<COPCTag>(tag), {}});
            try {
                tagIndex_.emplace(tag, position);
            } catch (...) {
                tagTable_.pop_back();  // table and index must agree
                throw;
            }
        }
        RequestSet& requests = tagTable_[position].properties[property];
        if (requestSet != nullptr) *requestSet = &requests;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT OperationCore::RegisterTag(COPCTag* tag, DWORD property) { return RegisterTag(tag, property, nullptr); }

HRESULT OperationCore::SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties) {
    // Held across both steps so that no other thread can change the table between filling and
    // registering it.
    CriticalSectionLock lock(lock_);
    const HRESULT hr = SetTags(count, tags, properties);
    if (FAILED(hr)) return hr;
    // Prepare as the most derived class does it, so the driver plans its blocks here too.
    return Prepare(nullptr, 0, nullptr, nullptr);
}

HRESULT OperationCore::Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) {
    CriticalSectionLock lock(lock_);
    HRESULT result = BuildRequests(source, count, handles, extra);
    if (FAILED(result)) return result;

    // The registration pass: each tag learns every property the operation wants of it at once,
    // so the driver registers one range per tag however many properties ask for it.
    std::vector<DWORD> propertyList;
    for (std::size_t position = 0; position < tagTable_.size(); ++position) {
        // The tag may drop references of its own during the call; keep the entry's tag alive.
        const ComPtr<COPCTag> tag = tagTable_[position].tag;
        try {
            propertyList.clear();
            for (const auto& [property, requests] : tagTable_[position].properties) propertyList.push_back(property);
        } catch (const std::bad_alloc&) {
            // Nothing reaches a client from here; the tags registered so far stay registered.
            CountOutOfMemory(E_OUTOFMEMORY);
            return result;
        }
        const HRESULT hr =
            AddToDeviceOperation(tag.Get(), static_cast<DWORD>(propertyList.size()), propertyList.data());
        if (FAILED(hr)) {
            // With sets {0, 2} for one property and {1} for another, one failed registration marks
            // requests 0, 1 and 2. A channel's sets are empty, so there only the result changes.
            for (const auto& [property, requests] : tagTable_[position].properties) {
                for (DWORD index : requests) {
                    if (index < errors_.size() && SUCCEEDED(errors_[index])) errors_[index] = hr;
                }
            }
            result = S_FALSE;
        }
    }
    return result;
}

HRESULT OperationCore::SetTags(DWORD count, COPCTag* const* tags, const DWORD* properties) {
    if (count > 0 && (tags == nullptr || properties == nullptr)) return E_INVALIDARG;
    CriticalSectionLock lock(lock_);
    ResetRequests();
    ClearTagTable();
    // A table sized for the pairs, not grown by doubling: a channel keeps it until its tag set
    // changes, so the slack of a grown vector would sit beside every tag of every channel.
    std::vector<TagTableEntry>().swap(tagTable_);
    try {
        tagTable_.reserve(count);
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);  // the registrations below grow it as far as they can
    }
    HRESULT result = S_OK;
    // A channel lists its pairs ordered by tag, so the pairs of one tag are neighbours and the
    // table is built without the index (which would cost an allocation per tag on every
    // rebuild). Any other order takes the indexed registration.
    const bool groupedByTag = std::is_sorted(tags, tags + count, std::less<COPCTag* const>());
    for (DWORD i = 0; i < count; ++i) {
        if (!groupedByTag || tags[i] == nullptr) {
            if (FAILED(RegisterTag(tags[i], properties[i]))) result = S_FALSE;
            continue;
        }
        try {
            if (tagTable_.empty() || tagTable_.back().tag.Get() != tags[i])
                tagTable_.push_back(TagTableEntry{ComPtr<COPCTag>(tags[i]), {}});
            tagTable_.back().properties.try_emplace(properties[i]);
        } catch (const std::bad_alloc&) {
            CountOutOfMemory(E_OUTOFMEMORY);
            result = S_FALSE;
        }
    }
    // A channel's table is complete now and only read until the next SetTags: its index would
    // sit idle beside every tag of every channel, so it goes, and is made again should a
    // registration come before the table is emptied.
    std::unordered_map<const COPCTag*, std::size_t>().swap(tagIndex_);
    return result;
}

HRESULT OperationCore::BuildRequests(IRequestSource* source, DWORD count, const DWORD* handles,
                                     const void* extra) {
    // Without a source there is nobody to resolve a request with.
    if (source == nullptr && count > 0) return E_INVALIDARG;
    CriticalSectionLock lock(lock_);
    ResetRequests();
    requestFlags_ = 0;
    if (source != nullptr) {
        DWORD flags = 0;
        const HRESULT hr = source->GetRequestFlags(&flags);
        if (FAILED(hr)) return hr;
        requestFlags_ = flags;
        source_ = source;
        // A client request starts from nothing; a channel keeps the table SetTags built.
        ClearTagTable();
    }
    try {
        // All three arrays get their full length before resolving starts, so each result is stored
        // at its request's own index. If one allocation fails, all are emptied to keep their
        // lengths equal.
        words_.assign(count, 0);
        items_.assign(count, nullptr);
        errors_.assign(count, S_OK);
    } catch (const std::bad_alloc&) {
        ResetRequests();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }

    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        DWORD word = 0;
        ComPtr<IRequestItem> item;
        HRESULT hr = source->ResolveRequest(count, handles, extra, i, &word, item.ReleaseAndGetAddressOf());
        // Success without an item counts as a failure, since AddItemRequest needs an item to ask
        // for the tag.
        if (SUCCEEDED(hr) && !item) hr = E_FAIL;
        if (SUCCEEDED(hr)) {
            words_[i] = word;
            items_[i] = item;
            hr = AddItemRequest(item.Get(), i);
            // Any success code is stored as S_OK. A failed registration keeps the word and item
            // already stored, so a non-null item does not prove the request is usable.
            errors_[i] = FAILED(hr) ? hr : S_OK;
        } else {
            errors_[i] = hr;
        }
        // A request whose item names no usable tag is as unresolved as one the source refused.
        if (FAILED(errors_[i])) result = S_FALSE;
    }
    return result;
}
