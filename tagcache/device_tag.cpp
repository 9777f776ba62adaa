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
    if (recordedVersion_ != kNodeVersionGone) recordedVersion_ = CurrentNodeVersion(currentAtGeneration_);
    return S_OK;
}

HRESULT CDeviceTag::Initialize() {
    CriticalSectionLock tag(TagLock());
    const HRESULT hr = COPCTag::Initialize();
    if (FAILED(hr)) return hr;
    if (recordedVersion_ != kNodeVersionGone) recordedVersion_ = CurrentNodeVersion(currentAtGeneration_);
    return S_OK;
}

HRESULT CDeviceTag::CheckNodeVersion() {
    CriticalSectionLock tag(TagLock());
    if (recordedVersion_ == kNodeVersionGone) return E_ABORT;
    if (AddressSpaceGeneration() == currentAtGeneration_) return S_OK;
    ULONGLONG generation = kNoGeneration;
    const LONG current = CurrentNodeVersion(generation);
    if (current == kNodeVersionGone) {
        Close();
        recordedVersion_ = kNodeVersionGone;
        return E_ABORT;
    }
    if (current > recordedVersion_) {
        // A failure leaves the generation unrecorded: the next item tries again.
        const HRESULT hr = OnNodeChanged();
        if (FAILED(hr)) return hr;
        recordedVersion_ = current;
    }
    currentAtGeneration_ = generation;
    return S_OK;
}

LONG CDeviceTag::RecordedNodeVersion() {
    CriticalSectionLock tag(TagLock());
    return recordedVersion_;
}
