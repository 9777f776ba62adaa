// CDeviceTag: the tag of a leaf whose value comes from a device, and the base of the driver's
// tag class. Besides a plain COPCTag it notices when the configuration changed the nodes it
// stands on.
//
// Node version: the sum of the versions of every node on the tag's path (root, branches and
// the leaf), or kNodeVersionGone when any of them left its tree. The tag records it when it
// is given its node (SetNode) and again at Initialize. CheckNodeVersion, which the read and
// write operations call before every item, compares:
//   - gone: the tag closes (its subscribers see quality 0x04), records kNodeVersionGone and
//     answers E_ABORT, as it does at every later call; a node never comes back;
//   - higher than recorded: OnNodeChanged (the driver tag re-reads its item definition),
//     then the new version is recorded; S_OK. A failing OnNodeChanged is returned and the
//     old version kept, so the next item tries again instead of running on a stale
//     definition;
//   - otherwise S_OK.
// Nothing changes between reloads, so the check first compares the address space's write
// generation with the one the tag saw when it last found its sum current: equal means nothing
// in the tree was written since, and the walk under the tree lock is skipped.
// The check runs under the tag lock, so two operations checking at once call OnNodeChanged
// once. Lock order: tag lock, then the address-space lock (taken to read the versions).
#pragma once

#include <atomic>

#include "tagcache/opc_tag.h"

class CDeviceTag : public COPCTag {
public:
    CDeviceTag() = default;

    HRESULT SetNode(ILeafData* leaf, std::span<const ComPtr<COPCMemoryNode>> path, DWORD leafHandle) override;
    HRESULT Initialize() override;
    HRESULT CheckNodeVersion() override;

    // The version recorded last (kNodeVersionGone once the node is gone).
    LONG RecordedNodeVersion();

protected:
    ~CDeviceTag() override = default;

    // The version of the path as it is now (see above); 0 for an empty path. `generation`
    // gets the write generation the sum belongs to.
    LONG CurrentNodeVersion(ULONGLONG& generation) const;

private:
    // The write generation at which recordedVersion_ was last found current; kNoGeneration
    // while a check has still to be made, and for good once the node is gone. Written under the
    // tag lock; read without it, as the check's first step.
    static constexpr ULONGLONG kNoGeneration = ~0ULL;
    std::atomic<ULONGLONG> currentAtGeneration_{kNoGeneration};
    // Under the tag lock. After the 8-byte member, so that a derived class's first small
    // member can share its word.
    LONG recordedVersion_ = 0;
};
