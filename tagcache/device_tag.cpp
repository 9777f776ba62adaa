#include "tagcache/device_tag.h"

#include <limits>

#include "addrspace/address_space_lock.h"

LONG CDeviceTag::CurrentNodeVersion(ULONGLONG& generation) const {
    // One hold of the tree's lock for the whole path: a reload cannot change half of it under
    // the sum, nor move the generation apart from it.
    CReadLock tree;
    generation = AddressSpaceGeneration();
    LONGLONG sum = 0;
    for (const ComPtr<COPCMemoryNode>& node : NodePath()) {
        if (!node) continue;
        const LONG version = node->VersionLocked();
        if (version == kNodeVersionGone) return kNodeVersionGone;
        sum += version;
    }
    // Versions only grow; a sum past the range stays at the top rather than wrapping to a
    // smaller number that would hide every later change.
    if (sum > std::numeric_limits<LONG>::max()) return std::numeric_limits<LONG>::max();
    if (sum < 0) return 0;
    return static_cast<LONG>(sum);
}

HRESULT CDeviceTag::SetNode(ILeafData* leaf, std::span<const ComPtr<COPCMemoryNode>> path, DWORD leafHandle) {
    CriticalSectionLock tag(TagLock());
    const HRESULT hr = COPCTag::SetNode(leaf, path, leafHandle);
    if (FAILED(hr)) return hr;
    if (recordedVersion_ != kNodeVersionGone) {
        ULONGLONG generation = kNoGeneration;
        recordedVersion_ = CurrentNodeVersion(generation);
        currentAtGeneration_.store(recordedVersion_ == kNodeVersionGone ? kNoGeneration : generation,
                                   std::memory_order_release);
    }
    return S_OK;
}

HRESULT CDeviceTag::Initialize() {
    CriticalSectionLock tag(TagLock());
    const HRESULT hr = COPCTag::Initialize();
    if (FAILED(hr)) return hr;
    if (recordedVersion_ != kNodeVersionGone) {
        ULONGLONG generation = kNoGeneration;
        recordedVersion_ = CurrentNodeVersion(generation);
        currentAtGeneration_.store(recordedVersion_ == kNodeVersionGone ? kNoGeneration : generation,
                                   std::memory_order_release);
    }
    return S_OK;
}

HRESULT CDeviceTag::CheckNodeVersion() {
    // Nothing written anywhere in the tree since the sum was last found current: it still is.
    if (AddressSpaceGeneration() == currentAtGeneration_.load(std::memory_order_acquire)) return S_OK;
    CriticalSectionLock tag(TagLock());
    if (recordedVersion_ == kNodeVersionGone) return E_ABORT;
    ULONGLONG generation = kNoGeneration;
    const LONG current = CurrentNodeVersion(generation);
    if (current == kNodeVersionGone) {
        Close();
        recordedVersion_ = kNodeVersionGone;
        currentAtGeneration_.store(kNoGeneration, std::memory_order_release);
        return E_ABORT;
    }
    if (current > recordedVersion_) {
        // A failure leaves the generation unrecorded: the next item tries again.
        const HRESULT hr = OnNodeChanged();
        if (FAILED(hr)) return hr;
        recordedVersion_ = current;
    }
    currentAtGeneration_.store(generation, std::memory_order_release);
    return S_OK;
}

LONG CDeviceTag::RecordedNodeVersion() {
    CriticalSectionLock tag(TagLock());
    return recordedVersion_;
}
