/*
 * Moves a client through the tree and turns the place where it stands into item identifiers. A
 * branch position is a vector of counted branches, root first and current branch last; moving
 * pops, pushes or replaces entries. The vector is read and changed under the address-space lock,
 * while resolution and enumeration work on references copied out of it. A leaf position never
 * moves and composes its identifier through its branch's own parents.
 */
#include "addrspace/browse_position.h"

#include <algorithm>
#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/enum_item_id.h"
#include "addrspace/item_id.h"
#include "platform/com/taskalloc.h"

namespace {

HRESULT CopyOut(std::u16string_view text, LPOLESTR* out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = CoTaskMemDuplicateString(text.data(), text.size());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The identifier of the branch at the end of `path`, and of one of its children.
void ComposeLocked(const std::vector<ComPtr<COPCMemoryBranch>>& path, std::u16string_view child, std::u16string& out) {
    // Starts at 1 because the root's name is not part of an identifier. For root, Plant, Line1 and
    // child Speed this appends Plant, a separator and Line1, then a separator and Speed; for the
    // root alone with child Speed, just Speed.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (i > 1) out += kItemIdSeparator;
        out += path[i]->NameLocked();
    }
    if (!child.empty()) {
        if (path.size() > 1) out += kItemIdSeparator;
        out += child;
    }
}

}  // namespace

COPCBranchPos::COPCBranchPos(ComPtr<COPCMemoryBranch> root) { path_.push_back(std::move(root)); }

COPCBranchPos::COPCBranchPos(std::vector<ComPtr<COPCMemoryBranch>> path) : path_(std::move(path)) {}

HRESULT COPCBranchPos::GetNode(IAddressSpaceNode** node) {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    CReadLock lock;
    // A position made on a null root has one null entry, so both tests are needed.
    if (path_.empty() || !path_.back()) return E_FAIL;
    COPCMemoryBranch* branch = path_.back().Get();
    // Counted under the lock, before another thread's move can drop the branch from the path.
    branch->AddRef();
    *node = branch;
    return S_OK;
}

HRESULT COPCBranchPos::GetItemID(LPOLESTR* itemId) {
    try {
        return CopyOut(ItemID(), itemId);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Each case does the work that can fail before it changes path_, which is how a failed move leaves
// the position intact.
HRESULT COPCBranchPos::ChangePosition(DWORD direction, std::u16string_view name) {
    try {
        switch (direction) {
        case OPC_BROWSE_UP: {
            ComPtr<COPCMemoryBranch> left;  // let go after the lock
            CWriteLock lock;
            // The root is never popped: from Plant the size is 2 and Up leaves 1, then the next Up
            // fails.
            if (path_.size() <= 1) return E_FAIL;
            left = std::move(path_.back());
            path_.pop_back();
            return S_OK;
        }
        case OPC_BROWSE_DOWN: {
            CWriteLock lock;
            if (path_.empty()) return E_FAIL;
            COPCMemoryBranch* child = path_.back()->FindBranchLocked(name, false);
            if (child == nullptr) return E_INVALIDARG;
            path_.emplace_back(child);
            return S_OK;
        }
        case OPC_BROWSE_TO: {
            ComPtr<COPCMemoryBranch> root;
            {
                CReadLock lock;
                if (path_.empty()) return E_FAIL;
                // The identifier is resolved from the root whatever the current branch is; this
                // reference lets the lock go before the resolution.
                root = path_.front();
            }
            NodePath resolved;
            ComPtr<COPCMemoryNode> node;
            if (FAILED(ResolveItemID(root.Get(), name, &node, &resolved)) || node->AsBranch() == nullptr)
                return E_INVALIDARG;
            std::vector<ComPtr<COPCMemoryBranch>> path;
            path.reserve(resolved.size());
            for (const auto& step : resolved) path.emplace_back(step->AsBranch());
            // Takes the old path and, declared before the lock, releases its branches after it.
            // The new path is fully built by now, and the swaps allocate nothing.
            std::vector<ComPtr<COPCMemoryBranch>> left;
            CWriteLock lock;
            left.swap(path_);
            path_.swap(path);
            return S_OK;
        }
        default:
            return E_INVALIDARG;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCBranchPos::GetItemIDOf(std::u16string_view itemDataId, std::u16string& itemId) const {
    itemId.clear();
    try {
        ComPtr<COPCMemoryBranch> root;
        {
            CReadLock lock;
            if (path_.empty()) return E_FAIL;
            const COPCMemoryBranch* here = path_.back().Get();
            // A child's name wins over a full identifier with the same text: standing in Plant
            // with a child Speed, the name Speed gives Plant's Speed even if the root also has
            // one.
            if (itemDataId.empty() || here->FindLeafLocked(itemDataId, true) != nullptr ||
                here->FindBranchLocked(itemDataId, true) != nullptr) {
                ComposeLocked(path_, itemDataId, itemId);
                return S_OK;
            }
            root = path_.front();
        }
        // A full identifier, as a flat browse shows them.
        NodePath resolved;
        // Only the path is asked for, since a leaf and a branch are both accepted here.
        if (FAILED(ResolveItemID(root.Get(), itemDataId, nullptr, &resolved))) return E_INVALIDARG;
        itemId = ComposeItemID(resolved);
        return S_OK;
    } catch (const std::bad_alloc&) {
        itemId.clear();
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCBranchPos::BrowseItemIDs(DWORD browseFilterType, std::u16string_view nameFilter, VARTYPE dataTypeFilter,
                                     DWORD accessRightsFilter, IEnumString** enumerator,
                                     IEnumItemIdCallCounter* calls) const {
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = nullptr;
    try {
        ComPtr<COPCEnumItemID> created;
        // Path returns a copy, so later moves of this position do not disturb the enumeration.
        const HRESULT hr = COPCEnumItemID::Create(Path(), browseFilterType, nameFilter, dataTypeFilter,
                                                  accessRightsFilter, created, ComPtr<IEnumItemIdCallCounter>(calls));
        if (FAILED(hr)) return hr;
        *enumerator = created.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

ComPtr<COPCMemoryBranch> COPCBranchPos::Branch() const {
    CReadLock lock;
    return path_.empty() ? ComPtr<COPCMemoryBranch>() : path_.back();
}

std::vector<ComPtr<COPCMemoryBranch>> COPCBranchPos::Path() const {
    CReadLock lock;
    return path_;
}

std::u16string COPCBranchPos::ItemID() const {
    std::u16string id;
    CReadLock lock;
    ComposeLocked(path_, {}, id);
    return id;
}

COPCLeafPos::COPCLeafPos(ComPtr<COPCMemoryBranch> branch, ComPtr<COPCMemoryLeaf> leaf)
    : branch_(std::move(branch)), leaf_(std::move(leaf)) {}

HRESULT COPCLeafPos::GetNode(IAddressSpaceNode** node) {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    // No lock is needed to read leaf_: it is const and set at construction.
    if (!leaf_) return E_FAIL;
    leaf_->AddRef();
    *node = static_cast<COPCMemoryNode*>(leaf_.Get());
    return S_OK;
}

HRESULT COPCLeafPos::GetItemID(LPOLESTR* itemId) {
    if (!leaf_) return E_FAIL;
    try {
        std::u16string id;
        {
            CReadLock lock;
            if (branch_) {
                branch_->AppendItemIDLocked(nullptr, id);
                // The identifier is still empty when the branch is the root, so a leaf Speed there
                // is just Speed; under Plant it becomes Plant, a separator and Speed.
                if (!id.empty()) id += kItemIdSeparator;
            }
            id += leaf_->NameLocked();
        }
        return CopyOut(id, itemId);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
