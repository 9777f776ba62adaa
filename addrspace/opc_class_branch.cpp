/*
 * Lays the children of a bound node class over a branch's own children, so that finds, listings
 * and stepping see one name-ordered set. Each override asks the COPCMemoryBranch version for the
 * own children and then calls the class through its virtual methods, so a class that is itself
 * bound adds its own class in turn. BindNodeClass refuses bindings that would turn this recursion
 * into a loop. The binding and the base address change together under the write lock, and the
 * ...Locked methods expect the caller to hold the lock.
 */
#include "addrspace/opc_class_branch.h"

#include "addrspace/address_space_lock.h"
#include "addrspace/name_compare.h"
#include "addrspace/opc_memory_leaf.h"

namespace {

// Own children first, then the class's, in one name order; an own child hides a class child
// of the same name even when the own one is hidden.
template <class Node>
void MergeChildren(const std::vector<Node*>& own, const std::vector<Node*>& fromClass, std::vector<Node*>& out,
                   bool includeHidden) {
    // Both inputs must be sorted by CompareNames. With hidden children left out, own {B hidden, D}
    // and class {A, B, C} give A, C, D: the hidden B is dropped but still uses up the class's B.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < own.size() || j < fromClass.size()) {
        int order;
        if (i == own.size())
            order = 1;
        else if (j == fromClass.size())
            order = -1;
        else
            order = CompareNames(own[i]->NameLocked(), fromClass[j]->NameLocked());
        if (order <= 0) {
            if (includeHidden || !own[i]->IsHiddenLocked()) out.push_back(own[i]);
            if (order == 0) ++j;
            ++i;
        } else {
            // No hidden test here: the callers collect the class's children with the same
            // includeHidden, so the list is filtered already.
            out.push_back(fromClass[j]);
            ++j;
        }
    }
}

}  // namespace

HRESULT COPCClassBranch::BindNodeClass(COPCMemoryBranch* nodeClass, LONG baseAddress) {
    // Declared before the lock so that it is destroyed after it: if this was the last reference to
    // the old class, its destructor takes the write lock itself.
    ComPtr<COPCMemoryBranch> previous;
    CWriteLock lock;
    if (nodeClass != nullptr) {
        // The class must not be this branch, contain it, or lead back to it through its own
        // binding: any of those would make the tree endless.
        if (IsSelfOrAncestorLocked(nodeClass)) return E_INVALIDARG;
        const COPCMemoryBranch* link = nodeClass;
        // The hop limit ends the walk if the bindings ahead already form a loop that does not pass
        // through this branch.
        for (int hops = 0; link != nullptr; ++hops) {
            if (link == this || hops > 1000) return E_INVALIDARG;
            const auto* classBranch = dynamic_cast<const COPCClassBranch*>(link);
            link = classBranch != nullptr ? classBranch->nodeClass_.Get() : nullptr;
        }
    }
    previous = std::exchange(nodeClass_, ComPtr<COPCMemoryBranch>(nodeClass));
    // Unbinding ignores the address passed in, so an unbound branch reports 0.
    baseAddress_ = nodeClass != nullptr ? baseAddress : 0;
    return S_OK;
}

HRESULT COPCClassBranch::GetNodeClass(ComPtr<COPCMemoryBranch>& nodeClass) const {
    CReadLock lock;
    nodeClass = nodeClass_;
    return nodeClass ? S_OK : S_FALSE;
}

LONG COPCClassBranch::BaseAddress() const {
    CReadLock lock;
    return baseAddress_;
}

COPCMemoryBranch* COPCClassBranch::FindBranchLocked(std::u16string_view name, bool includeHidden) const noexcept {
    // Searched with hidden children included, so that a hidden own child is found and stops the
    // search here; otherwise the class's child of that name would show through.
    if (COPCMemoryBranch* own = COPCMemoryBranch::FindBranchLocked(name, true))
        return (includeHidden || !own->IsHiddenLocked()) ? own : nullptr;
    return nodeClass_ ? nodeClass_->FindBranchLocked(name, includeHidden) : nullptr;
}

COPCMemoryLeaf* COPCClassBranch::FindLeafLocked(std::u16string_view name, bool includeHidden) const noexcept {
    if (COPCMemoryLeaf* own = COPCMemoryBranch::FindLeafLocked(name, true))
        return (includeHidden || !own->IsHiddenLocked()) ? own : nullptr;
    return nodeClass_ ? nodeClass_->FindLeafLocked(name, includeHidden) : nullptr;
}

void COPCClassBranch::CollectBranchesLocked(std::vector<COPCMemoryBranch*>& out, bool includeHidden) const {
    if (!nodeClass_) return COPCMemoryBranch::CollectBranchesLocked(out, includeHidden);
    std::vector<COPCMemoryBranch*> own;
    std::vector<COPCMemoryBranch*> fromClass;
    // Own children are fetched with the hidden ones, whatever the caller asked, because
    // MergeChildren needs their names to suppress the class's.
    COPCMemoryBranch::CollectBranchesLocked(own, true);
    nodeClass_->CollectBranchesLocked(fromClass, includeHidden);
    MergeChildren(own, fromClass, out, includeHidden);
}

void COPCClassBranch::CollectLeavesLocked(std::vector<COPCMemoryLeaf*>& out, bool includeHidden) const {
    if (!nodeClass_) return COPCMemoryBranch::CollectLeavesLocked(out, includeHidden);
    std::vector<COPCMemoryLeaf*> own;
    std::vector<COPCMemoryLeaf*> fromClass;
    COPCMemoryBranch::CollectLeavesLocked(own, true);
    nodeClass_->CollectLeavesLocked(fromClass, includeHidden);
    MergeChildren(own, fromClass, out, includeHidden);
}

COPCMemoryBranch* COPCClassBranch::NextBranchLocked(const NodeName* previousName) const noexcept {
    COPCMemoryBranch* own = COPCMemoryBranch::NextBranchLocked(previousName);
    if (!nodeClass_) return own;
    COPCMemoryBranch* fromClass = nodeClass_->NextBranchLocked(previousName);
    // Class children whose name an own child has, hidden or not, are stepped over. With own {B, D}
    // and class {A, B, C}, the step after A sees own B and, past the class's B, C; B orders first
    // and is returned. The names left can't be equal, so the last comparison has no tie.
    while (fromClass != nullptr && COPCMemoryBranch::FindBranchLocked(fromClass->NameLocked(), true) != nullptr)
        fromClass = nodeClass_->NextBranchLocked(&fromClass->NameLocked());
    if (own == nullptr) return fromClass;
    if (fromClass == nullptr) return own;
    return CompareNames(fromClass->NameLocked(), own->NameLocked()) < 0 ? fromClass : own;
}

COPCMemoryLeaf* COPCClassBranch::NextLeafLocked(const NodeName* previousName) const noexcept {
    COPCMemoryLeaf* own = COPCMemoryBranch::NextLeafLocked(previousName);
    if (!nodeClass_) return own;
    COPCMemoryLeaf* fromClass = nodeClass_->NextLeafLocked(previousName);
    // The same stepping as in NextBranchLocked, over the leaf lists.
    while (fromClass != nullptr && COPCMemoryBranch::FindLeafLocked(fromClass->NameLocked(), true) != nullptr)
        fromClass = nodeClass_->NextLeafLocked(&fromClass->NameLocked());
    if (own == nullptr) return fromClass;
    if (fromClass == nullptr) return own;
    return CompareNames(fromClass->NameLocked(), own->NameLocked()) < 0 ? fromClass : own;
}
