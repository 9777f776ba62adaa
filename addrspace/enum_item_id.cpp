#include "addrspace/enum_item_id.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/name_filter.h"
#include "addrspace/opc_memory_leaf.h"
#include "platform/automation/oletypes.h"
#include "runtime/out_of_memory.h"

namespace {

constexpr DWORD kBranches = 1;
constexpr DWORD kLeaves = 2;
constexpr DWORD kFlat = 3;

}  // namespace

HRESULT COPCEnumItemID::Create(std::vector<ComPtr<COPCMemoryBranch>> path, DWORD browseFilterType,
                               std::u16string_view nameFilter, VARTYPE dataTypeFilter, DWORD accessRightsFilter,
                               ComPtr<COPCEnumItemID>& enumerator, ComPtr<IEnumItemIdCallCounter> calls) {
    enumerator.Reset();
    // CollectNames dereferences the last step unchecked, so an empty path or a null end is refused
    // here.
    if (path.empty() || !path.back()) return E_INVALIDARG;
    // Checked before anything is made: an invalid type makes no enumeration.
    if (browseFilterType < kBranches || browseFilterType > kFlat) return E_INVALIDARG;
    ComPtr<COPCEnumItemID> created;
    HRESULT hr = MakeComObject(created, std::move(path), std::move(calls));
    if (FAILED(hr)) return CountOutOfMemory(hr);
    created->flat_ = browseFilterType == kFlat;
    // The caller's pointer is set only after every setter has succeeded; on a failure it stays
    // null.
    if (FAILED(hr = created->SetBrowseFilterType(browseFilterType))) return hr;
    if (FAILED(hr = created->SetNameFilter(nameFilter))) return hr;
    if (FAILED(hr = created->SetDataTypeFilter(dataTypeFilter))) return hr;
    if (FAILED(hr = created->SetAccessRightsFilter(accessRightsFilter))) return hr;
    enumerator = std::move(created);
    return S_OK;
}

COPCEnumItemID::COPCEnumItemID(std::vector<ComPtr<COPCMemoryBranch>> path, ComPtr<IEnumItemIdCallCounter> calls)
    : path_(std::move(path)), calls_(std::move(calls)) {}

// Needs lock_ held. Only this object's reference to the list is dropped, so a clone sharing the
// list goes on undisturbed.
void COPCEnumItemID::Restart() noexcept {
    names_.reset();
    position_ = 0;
}

HRESULT COPCEnumItemID::SetBrowseFilterType(DWORD browseFilterType) {
    CriticalSectionLock lock(lock_);
    if (browseFilterType < kBranches || browseFilterType > kFlat) {
        char text[80];
        std::snprintf(text, sizeof text, "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (%d)",
                      static_cast<int>(browseFilterType));
        // Storing the text may run out of memory; the exception is swallowed so that the caller
        // still gets E_INVALIDARG.
        try {
            lastDiagnostic_ = text;
        } catch (const std::bad_alloc&) {
        }
        return E_INVALIDARG;
    }
    // No setter clears flat_ again. Type 3 is stored as 2, so BrowseFilterType reports 2 and only
    // IsFlat tells the two apart.
    if (browseFilterType == kFlat) flat_ = true;
    // A flat enumeration lists leaves, whatever type it is asked for afterwards.
    browseFilterType_ = flat_ ? kLeaves : browseFilterType;
    Restart();
    return S_OK;
}

HRESULT COPCEnumItemID::SetNameFilter(std::u16string_view nameFilter) {
    try {
        CriticalSectionLock lock(lock_);
        nameFilter_.assign(nameFilter);
        Restart();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCEnumItemID::SetDataTypeFilter(VARTYPE dataTypeFilter) {
    CriticalSectionLock lock(lock_);
    dataTypeFilter_ = dataTypeFilter;
    Restart();
    return S_OK;
}

HRESULT COPCEnumItemID::SetAccessRightsFilter(DWORD accessRightsFilter) {
    CriticalSectionLock lock(lock_);
    // Bits outside the mask are dropped; if kept, CollectNames would demand them of every leaf.
    accessRightsFilter_ = accessRightsFilter & kNodeRightsMask;
    Restart();
    return S_OK;
}

HRESULT COPCEnumItemID::CollectNames(std::vector<std::u16string>& names) const {
    const auto leafPasses = [this](const COPCMemoryLeaf* leaf) {
        if (dataTypeFilter_ != VT_EMPTY && leaf->CanonicalTypeLocked() != dataTypeFilter_) return false;
        return (leaf->AccessRightsLocked() & accessRightsFilter_) == accessRightsFilter_;
    };
    CReadLock lock;
    COPCMemoryBranch* here = path_.back().Get();
    if (!flat_) {
        if (browseFilterType_ == kBranches) {
            std::vector<COPCMemoryBranch*> branches;
            here->CollectBranchesLocked(branches, false);
            for (const COPCMemoryBranch* branch : branches)
                if (MatchNameFilter(branch->NameLocked(), nameFilter_)) names.emplace_back(branch->NameLocked().View());
        } else {
            std::vector<COPCMemoryLeaf*> leaves;
            here->CollectLeavesLocked(leaves, false);
            for (const COPCMemoryLeaf* leaf : leaves)
                if (leafPasses(leaf) && MatchNameFilter(leaf->NameLocked(), nameFilter_))
                    names.emplace_back(leaf->NameLocked().View());
        }
        return S_OK;
    }

    // Flat: every visible leaf below, as full identifiers; depth first in name order, a
    // branch's leaves before its child branches. Iterative, and a branch already on the way
    // down is not entered again, so no node-class binding can make it endless.
    struct Frame {
        COPCMemoryBranch* branch;
        std::vector<COPCMemoryBranch*> children;
        std::size_t next;
        std::size_t idLength;
    };
    std::vector<const COPCMemoryBranch*> onPath;
    for (const auto& step : path_) onPath.push_back(step.Get());
    std::u16string id;
    for (std::size_t i = 1; i < path_.size(); ++i) {
        if (i > 1) id += kItemIdSeparator;
        id += path_[i]->NameLocked();
    }
    std::vector<Frame> stack;
    std::vector<COPCMemoryLeaf*> leaves;
    const auto enter = [&](COPCMemoryBranch* branch) {
        leaves.clear();
        branch->CollectLeavesLocked(leaves, false);
        const std::size_t base = id.size();
        for (const COPCMemoryLeaf* leaf : leaves) {
            if (!leafPasses(leaf)) continue;
            id.resize(base);
            if (base != 0) id += kItemIdSeparator;
            id += leaf->NameLocked();
            if (MatchNameFilter(id, nameFilter_)) names.push_back(id);
        }
        id.resize(base);
        Frame frame{branch, {}, 0, base};
        branch->CollectBranchesLocked(frame.children, false);
        stack.push_back(std::move(frame));
    };
    enter(here);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.children.size()) {
            // The starting branch's frame is the first; every other one entered a child.
            const bool entered = stack.size() > 1;
            stack.pop_back();
            if (entered) onPath.pop_back();
            continue;
        }
        COPCMemoryBranch* child = top.children[top.next++];
        if (std::find(onPath.begin(), onPath.end(), child) != onPath.end()) continue;
        id.resize(top.idLength);
        if (!id.empty()) id += kItemIdSeparator;
        id += child->NameLocked();
        onPath.push_back(child);
        enter(child);
    }
    return S_OK;
}

// Needs lock_ held. The list is built aside and published only when complete, so after a failure
// names_ is still null and the next call walks the tree again.
HRESULT COPCEnumItemID::EnsureNames() {
    if (names_) return S_OK;
    try {
        auto names = std::make_shared<std::vector<std::u16string>>();
        const HRESULT hr = CollectNames(*names);
        if (FAILED(hr)) return hr;
        names_ = std::move(names);
        position_ = 0;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCEnumItemID::Next(ULONG count, LPOLESTR* items, ULONG* fetched) {
    Count(EnumItemIdMethod::Next);
    if (fetched != nullptr) *fetched = 0;
    if (items == nullptr) return E_POINTER;
    // Without fetched the caller could not learn of a partial result, so null is accepted only for
    // a single item.
    if (fetched == nullptr && count != 1) return E_POINTER;
    CriticalSectionLock lock(lock_);
    const HRESULT hr = EnsureNames();
    if (FAILED(hr)) return hr;
    ULONG done = 0;
    while (done < count && position_ < names_->size()) {
        const std::u16string& name = (*names_)[position_];
        items[done] = CoTaskMemDuplicateString(name.data(), name.size());
        if (items[done] == nullptr) {
            // The call gives all or nothing: with position_ 5 and the third copy failing, two
            // strings are freed, position_ returns from 7 to 5, and *fetched is still 0.
            for (ULONG i = 0; i < done; ++i) {
                CoTaskMemFree(items[i]);
                items[i] = nullptr;
            }
            position_ -= done;
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        ++done;
        ++position_;
    }
    if (fetched != nullptr) *fetched = done;
    // Asking for 10 with 3 left hands out 3 and returns S_FALSE.
    return done == count ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemID::Skip(ULONG count) {
    Count(EnumItemIdMethod::Skip);
    CriticalSectionLock lock(lock_);
    const HRESULT hr = EnsureNames();
    if (FAILED(hr)) return hr;
    // position_ never passes the end, so this cannot wrap. With 4 left, Skip(4) returns S_OK and
    // Skip(5) stops at the end with S_FALSE.
    const std::size_t left = names_->size() - position_;
    if (count > left) {
        position_ = names_->size();
        return S_FALSE;
    }
    position_ += count;
    return S_OK;
}

HRESULT COPCEnumItemID::Reset() {
    Count(EnumItemIdMethod::Reset);
    CriticalSectionLock lock(lock_);
    // The names already taken are kept, so the same list is repeated without a new walk of the
    // tree.
    position_ = 0;
    return S_OK;
}

HRESULT COPCEnumItemID::Clone(IEnumString** clone) {
    Count(EnumItemIdMethod::Clone);
    if (clone == nullptr) return E_POINTER;
    *clone = nullptr;
    try {
        CriticalSectionLock lock(lock_);
        ComPtr<COPCEnumItemID> copy;
        const HRESULT hr = MakeComObject(copy, path_, calls_);
        if (FAILED(hr)) return CountOutOfMemory(hr);
        copy->browseFilterType_ = browseFilterType_;
        copy->flat_ = flat_;
        copy->nameFilter_ = nameFilter_;
        copy->dataTypeFilter_ = dataTypeFilter_;
        copy->accessRightsFilter_ = accessRightsFilter_;
        // The list is const, so both objects can read it under their separate locks. If it is
        // still null, the clone takes its own names later.
        copy->names_ = names_;
        copy->position_ = position_;
        *clone = copy.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}
