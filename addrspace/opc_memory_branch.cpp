/*
 * Keeps a branch's child branches and child leaves in two name-sorted vectors and links, unlinks,
 * renames, finds and steps through them. The public methods take the address-space lock and work
 * on the lists, while the ...Locked ones rely on the caller holding it. A change to a list drops
 * its lookup index, and the next find by name rebuilds it. Methods that let go of children arrange
 * for the release to happen outside the lock, because the destructor takes the write lock again.
 * That destructor also bounds its own recursion, so that a very deep tree can be released.
 */
#include "addrspace/opc_memory_branch.h"

#include <algorithm>
#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/browse_position.h"
#include "addrspace/name_compare.h"
#include "addrspace/opc_memory_leaf.h"
#include "platform/com/taskalloc.h"

namespace {

// Gives the first child that does not order before the name. That may be the end or a child with a
// later name, so callers compare once more before taking it as a match.
template <class Node>
auto LowerBound(const std::vector<ComPtr<Node>>& children, std::u16string_view name) {
    return std::lower_bound(children.begin(), children.end(), name,
                            [](const ComPtr<Node>& child, std::u16string_view key) {
                                return CompareNames(child->NameLocked(), key) < 0;
                            });
}

// Gives the first child ordering strictly after the name, which need not belong to a child any
// more.
template <class Node>
auto UpperBound(const std::vector<ComPtr<Node>>& children, std::u16string_view name) {
    return std::upper_bound(children.begin(), children.end(), name,
                            [](std::u16string_view key, const ComPtr<Node>& child) {
                                return CompareNames(key, child->NameLocked()) < 0;
                            });
}

// Plain binary search, needing no memory; IndexedFindLocked falls back on it when it has no index
// to use.
template <class Node>
Node* FindChild(const std::vector<ComPtr<Node>>& children, std::u16string_view name, bool includeHidden) noexcept {
    const auto it = LowerBound(children, name);
    if (it == children.end() || CompareNames((*it)->NameLocked(), name) != 0) return nullptr;
    if (!includeHidden && (*it)->IsHiddenLocked()) return nullptr;
    return it->Get();
}

template <class Node>
Node* NextChild(const std::vector<ComPtr<Node>>& children, const NodeName* previousName) noexcept {
    // With children A, B (hidden) and C, the step after A starts at B, passes over it and returns
    // C.
    auto it = previousName != nullptr ? UpperBound(children, previousName->View()) : children.begin();
    while (it != children.end() && (*it)->IsHiddenLocked()) ++it;
    return it != children.end() ? it->Get() : nullptr;
}

// Inserts in name order; appends when the name orders after the last one (the build's usual
// case). False when an equal name is there. Throws only std::bad_alloc.
template <class Node>
bool InsertChild(std::vector<ComPtr<Node>>& children, Node* child) {
    const std::u16string_view name = child->NameLocked();
    // The comparison is strict, so a name equal to the last one goes on to the search below and is
    // refused there.
    if (children.empty() || CompareNames(children.back()->NameLocked(), name) < 0) {
        children.emplace_back(child);
        return true;
    }
    const auto it = LowerBound(children, name);
    if (it != children.end() && CompareNames((*it)->NameLocked(), name) == 0) return false;
    children.emplace(it, child);
    return true;
}

// Finds the child by pointer, not by name: another node with an equal name does not match. The
// child's current name serves to reach the likely place quickly.
template <class Node>
typename std::vector<ComPtr<Node>>::const_iterator FindIdentity(const std::vector<ComPtr<Node>>& children,
                                                                const COPCMemoryNode* child) noexcept {
    const auto it = LowerBound(children, child->NameLocked());
    if (it != children.end() && it->Get() == child) return it;
    // The map is ordered by the names as they were when the child went in; a child is only
    // ever renamed through RenameChildLocked, so this is a safety net.
    return std::find_if(children.begin(), children.end(), [child](const ComPtr<Node>& c) { return c.Get() == child; });
}

std::uint32_t HashName(std::u16string_view name) noexcept {
    // FNV-1a over the case-folded code units: names equal under either mode of the name rule
    // hash alike.
    std::uint32_t hash = 2166136261u;
    for (char16_t c : name) {
        hash ^= FoldNameCharacter(c);
        hash *= 16777619u;
    }
    return hash;
}

// Up to this many children are scanned in a row; the seventeenth switches the index to the hash
// table.
constexpr std::size_t kLinearIndexLimit = 16;

// Releasing a deep tree must not recurse once per level: past a depth, the branches to let go
// are parked here and let go by the outermost release, one after another.
constexpr int kMaxTeardownDepth = 32;
// Per thread, because nested releases run on the stack of one thread: the depth counts the branch
// destructors now letting go of their child branches, and the draining flag marks that an outer
// one is already emptying the parked list.
thread_local int teardownDepth = 0;
thread_local bool teardownDraining = false;
thread_local std::vector<ComPtr<COPCMemoryBranch>> teardownParked;

}  // namespace

void COPCMemoryBranch::ShrinkChildListsLocked() noexcept {
    // A work list, not recursion: a configuration may nest branches deeper than a stack goes.
    std::vector<COPCMemoryBranch*> pending;
    // The work list itself may need memory, so the walk can stop midway. Plain pointers are enough
    // in it, since the parents' lists hold the references while the lock is held.
    try {
        pending.push_back(this);
        while (!pending.empty()) {
            COPCMemoryBranch* branch = pending.back();
            pending.pop_back();
            branch->branches_.shrink_to_fit();
            branch->leaves_.shrink_to_fit();
            for (const ComPtr<COPCMemoryBranch>& child : branch->branches_)
                if (child) pending.push_back(child.Get());
        }
    } catch (const std::bad_alloc&) {
        // The branches not reached keep their capacity; nothing else depends on it.
    }
}

COPCMemoryBranch::~COPCMemoryBranch() {
    // The lists are swapped into these locals so that the children are let go after the lock; a
    // child that dies with them runs this same destructor and takes the lock itself.
    std::vector<ComPtr<COPCMemoryBranch>> branches;
    std::vector<ComPtr<COPCMemoryLeaf>> leaves;
    {
        CWriteLock lock;
        // A child may outlive this branch through a reference held elsewhere, so it is detached
        // before the branch goes and keeps no pointer to a dead parent.
        for (const auto& child : branches_) child->DetachLocked();
        for (const auto& child : leaves_) child->DetachLocked();
        branches.swap(branches_);
        leaves.swap(leaves_);
        branchIndex_.valid = leafIndex_.valid = false;
    }
    leaves.clear();
    ++teardownDepth;
    // Destructors nested 1 to 32 deep release their children directly. The one at depth 33 parks
    // them instead, so its clear finds empty pointers and the stack unwinds.
    if (teardownDepth > kMaxTeardownDepth) {
        try {
            for (auto& child : branches) teardownParked.push_back(std::move(child));
        } catch (const std::bad_alloc&) {
            // What could not be parked is let go here, recursively: correct, only deeper.
        }
    }
    branches.clear();
    --teardownDepth;
    // Runs in the outermost destructor. Branches released by the loop bring the depth back to 0 as
    // well, but the draining flag keeps them from starting a second loop; what they park is picked
    // up by this one.
    if (teardownDepth == 0 && !teardownDraining) {
        teardownDraining = true;
        while (!teardownParked.empty()) {
            // Taken off the list before it is released, because the release can park more branches
            // in the same vector.
            ComPtr<COPCMemoryBranch> next = std::move(teardownParked.back());
            teardownParked.pop_back();
            next.Reset();
        }
        teardownDraining = false;
    }
}

// Follows parent links only, not class bindings; BindNodeClass checks those separately.
bool COPCMemoryBranch::IsSelfOrAncestorLocked(const COPCMemoryNode* node) const noexcept {
    for (const COPCMemoryNode* current = this; current != nullptr; current = current->ParentLocked())
        if (current == node) return true;
    return false;
}

bool COPCMemoryBranch::HoldsChildLocked(const COPCMemoryNode* child) const noexcept {
    if (child == nullptr) return false;
    // Branches and leaves live in separate lists, so the child's kind decides which one is
    // searched.
    if (child->AsBranch() != nullptr) return FindIdentity(branches_, child) != branches_.end();
    return FindIdentity(leaves_, child) != leaves_.end();
}

HRESULT COPCMemoryBranch::AddBranch(COPCMemoryBranch* child) {
    if (child == nullptr) return E_POINTER;
    try {
        CWriteLock lock;
        if (child->ParentLocked() != nullptr || child == this) return E_INVALIDARG;
        // Only a branch with children can be one of this branch's ancestors; skipping the walk
        // up for a fresh one keeps building a deep chain linear.
        const bool mayBeAncestor = !child->branches_.empty() || !child->leaves_.empty();
        if (mayBeAncestor && IsSelfOrAncestorLocked(child)) return E_INVALIDARG;
        // The insert comes before the child is touched: on a duplicate name or a failed allocation
        // the child still has no parent, and the list and its index are as before.
        if (!InsertChild(branches_, child)) return OPC_E_DUPLICATENAME;
        branchIndex_.valid = false;
        child->AttachLocked(this);
        // An empty owner cell is not copied over the child's.
        if (ownerCell_) child->ownerCell_ = ownerCell_;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryBranch::AddLeaf(COPCMemoryLeaf* child) {
    if (child == nullptr) return E_POINTER;
    try {
        CWriteLock lock;
        // No walk up the ancestors as in AddBranch: a leaf has no children and so can't be above
        // this branch.
        if (child->ParentLocked() != nullptr) return E_INVALIDARG;
        if (!InsertChild(leaves_, child)) return OPC_E_DUPLICATENAME;
        leafIndex_.valid = false;
        child->AttachLocked(this);
        if (ownerCell_) child->ownerCell_ = ownerCell_;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryBranch::RemoveBranch(std::u16string_view name) {
    ComPtr<COPCMemoryBranch> removed;  // let go after the lock
    CWriteLock lock;
    const auto it = LowerBound(branches_, name);
    if (it == branches_.end() || CompareNames((*it)->NameLocked(), name) != 0) return E_FAIL;
    // Moved out before the erase, so that erasing the slot can't drop the last reference while the
    // lock is held.
    removed = std::move(*it);
    branches_.erase(it);
    branchIndex_.valid = false;
    removed->DetachLocked();
    return S_OK;
}

HRESULT COPCMemoryBranch::RemoveLeaf(std::u16string_view name) {
    // Declared before the lock, as in RemoveBranch, so the leaf is let go once the lock is
    // released.
    ComPtr<COPCMemoryLeaf> removed;
    CWriteLock lock;
    const auto it = LowerBound(leaves_, name);
    if (it == leaves_.end() || CompareNames((*it)->NameLocked(), name) != 0) return E_FAIL;
    removed = std::move(*it);
    leaves_.erase(it);
    leafIndex_.valid = false;
    removed->DetachLocked();
    return S_OK;
}

HRESULT COPCMemoryBranch::MoveChildrenTo(COPCMemoryBranch* target) {
    if (target == nullptr) return E_POINTER;
    try {
        CWriteLock lock;
        if (target == this) return E_INVALIDARG;
        // All four indexes are dropped before a list changes, so that no way out of the method
        // leaves one marked valid with old positions.
        branchIndex_.valid = leafIndex_.valid = false;
        target->branchIndex_.valid = target->leafIndex_.valid = false;
        // Moving {A, B, C} to a target that has B moves A and C, keeps B here and returns S_FALSE.
        bool allMoved = true;
        std::vector<ComPtr<COPCMemoryBranch>> keptBranches;
        for (auto& child : branches_) {
            // A child that is the target or above it would make a loop; one whose name the
            // target has already would be lost.
            if (target->IsSelfOrAncestorLocked(child.Get()) || !InsertChild(target->branches_, child.Get())) {
                // Kept children are added in the order of the walk, so the remaining list is still
                // sorted.
                keptBranches.push_back(std::move(child));
                allMoved = false;
                continue;
            }
            child->AttachLocked(target);
            if (target->ownerCell_) child->ownerCell_ = target->ownerCell_;
        }
        // After the swap keptBranches holds the old list with its references to the moved
        // children. Dropping those under the lock destroys no child, as the target has its own
        // reference to each.
        branches_.swap(keptBranches);
        std::vector<ComPtr<COPCMemoryLeaf>> keptLeaves;
        for (auto& child : leaves_) {
            if (!InsertChild(target->leaves_, child.Get())) {
                keptLeaves.push_back(std::move(child));
                allMoved = false;
                continue;
            }
            child->AttachLocked(target);
            if (target->ownerCell_) child->ownerCell_ = target->ownerCell_;
        }
        leaves_.swap(keptLeaves);
        return allMoved ? S_OK : S_FALSE;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The caller holds the write lock and passes a child of this branch; a child not in the list gives
// E_UNEXPECTED.
HRESULT COPCMemoryBranch::RenameChildLocked(COPCMemoryNode* child, std::u16string_view newName) {
    NodeName name;
    name.Assign(newName);  // the only allocation: before anything changes
    auto rename = [&](auto& children) -> HRESULT {
        using Node = typename std::remove_reference_t<decltype(children)>::value_type;
        const auto found = FindIdentity(children, child);
        if (found == children.end()) return E_UNEXPECTED;
        const auto clash = LowerBound(children, name.View());
        // The child itself is no clash, so it can take a name that compares equal to its present
        // one, for instance a change of case where the rule ignores case.
        if (clash != children.end() && clash->Get() != child && CompareNames((*clash)->NameLocked(), name) == 0)
            return E_INVALIDARG;
        // FindIdentity gives a const iterator, which can't be moved from; the index reaches the
        // same element through the mutable list.
        const auto index = static_cast<std::size_t>(found - children.begin());
        Node held = std::move(children[index]);
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
        // The name changes while the child is out of the list. Changed in place, it could break
        // the sort order that the binary search below depends on.
        held->name_.swap(name);
        // Capacity is unchanged since the erase, so this insert does not allocate.
        const auto at = LowerBound(children, held->NameLocked());
        children.insert(at, std::move(held));
        return S_OK;
    };
    if (child->AsBranch() != nullptr) {
        // Both the positions and the stored hash go stale with a rename. Dropping the index ahead
        // of a rename that then fails costs no more than a rebuild.
        branchIndex_.valid = false;
        return rename(branches_);
    }
    leafIndex_.valid = false;
    return rename(leaves_);
}

HRESULT COPCMemoryBranch::FindBranch(std::u16string_view name, ComPtr<COPCBranchPos>& position) {
    position.Reset();
    try {
        std::vector<ComPtr<COPCMemoryBranch>> path;
        path.reserve(2);
        {
            // The lock covers the lookup and the taking of references; the position is made after
            // it, with the path keeping both nodes alive. The lookup is virtual, so on a class
            // branch the child may belong to the class and have another parent than this branch.
            CReadLock lock;
            COPCMemoryBranch* child = FindBranchLocked(name, false);
            if (child == nullptr) return E_FAIL;
            path.emplace_back(this);
            path.emplace_back(child);
        }
        return MakeComObject(position, std::move(path));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryBranch::FindLeaf(std::u16string_view name, ComPtr<COPCLeafPos>& position) {
    position.Reset();
    ComPtr<COPCMemoryLeaf> leaf;
    {
        CReadLock lock;
        // The reference is taken while the lock is held; after that the leaf can be unlinked but
        // not destroyed.
        leaf = FindLeafLocked(name, false);
    }
    if (!leaf) return E_FAIL;
    return MakeComObject(position, ComPtr<COPCMemoryBranch>(this), std::move(leaf));
}

HRESULT COPCMemoryBranch::FirstBranch(ComPtr<COPCMemoryBranch>& child) const {
    CReadLock lock;
    child = NextBranchLocked(nullptr);
    return child ? S_OK : S_FALSE;
}

HRESULT COPCMemoryBranch::NextBranch(const COPCMemoryNode* previous, ComPtr<COPCMemoryBranch>& child) const {
    // Handed on before the lock is taken here, since FirstBranch takes it itself.
    if (previous == nullptr) return FirstBranch(child);
    CReadLock lock;
    // The name is read under the lock because a rename swaps it under the write lock.
    child = NextBranchLocked(&previous->NameLocked());
    return child ? S_OK : S_FALSE;
}

HRESULT COPCMemoryBranch::FirstLeaf(ComPtr<COPCMemoryLeaf>& child) const {
    CReadLock lock;
    child = NextLeafLocked(nullptr);
    return child ? S_OK : S_FALSE;
}

HRESULT COPCMemoryBranch::NextLeaf(const COPCMemoryNode* previous, ComPtr<COPCMemoryLeaf>& child) const {
    if (previous == nullptr) return FirstLeaf(child);
    CReadLock lock;
    child = NextLeafLocked(&previous->NameLocked());
    return child ? S_OK : S_FALSE;
}

// The caller owns the string and frees it with CoTaskMemFree.
HRESULT COPCMemoryBranch::GetSeparator(LPOLESTR* separator) const {
    if (separator == nullptr) return E_POINTER;
    *separator = CoTaskMemDuplicateString(kItemIdSeparator);
    return *separator != nullptr ? S_OK : E_OUTOFMEMORY;
}

DWORD COPCMemoryBranch::BranchFlags() const {
    CReadLock lock;
    return branchFlags_;
}

void COPCMemoryBranch::SetBranchFlags(DWORD flags) {
    CWriteLock lock;
    branchFlags_ = flags;
}

DWORD COPCMemoryBranch::CountWord() const {
    CReadLock lock;
    return countWord_;
}

void COPCMemoryBranch::SetCountWord(DWORD count) {
    CWriteLock lock;
    countWord_ = count;
}

// Looks the name up through the index, building that first if a change dropped it. When the index
// can't be built it falls back on binary search, so running out of memory slows a lookup but does
// not change its answer.
template <class Node>
Node* COPCMemoryBranch::IndexedFindLocked(const std::vector<ComPtr<Node>>& children, ChildIndex& index,
                                          std::u16string_view name, bool includeHidden) const noexcept {
    if (children.empty()) return nullptr;
    // Positions are 32 bits; a map beyond that (never seen) is searched instead.
    if (children.size() >= kEmptySlot) return FindChild(children, name, includeHidden);
    if (!index.valid) {
        try {
            index.slots.clear();
            index.hashed = children.size() > kLinearIndexLimit;
            if (!index.hashed) {
                index.slots.reserve(children.size());
                for (std::size_t k = 0; k < children.size(); ++k)
                    index.slots.push_back({static_cast<std::uint32_t>(k), HashName(children[k]->NameLocked())});
            } else {
                // Doubles until the children fill at most two thirds: 21 children fit in 32 slots
                // (64 against 63), 22 need 64 slots (64 is below 66).
                std::size_t capacity = 16;
                while (capacity * 2 < children.size() * 3) capacity *= 2;
                // assign keeps the old buffer when it is large enough; a fresh one fits exactly.
                std::vector<IndexSlot>(capacity, IndexSlot{kEmptySlot, 0}).swap(index.slots);
                // The capacity is a power of two, so masking the hash takes the place of a
                // division.
                const std::size_t mask = capacity - 1;
                for (std::size_t k = 0; k < children.size(); ++k) {
                    const std::uint32_t hash = HashName(children[k]->NameLocked());
                    // Linear probing: a taken slot sends the child on to the next one, wrapping
                    // round at the end of the table.
                    std::size_t slot = hash & mask;
                    while (index.slots[slot].position != kEmptySlot) slot = (slot + 1) & mask;
                    index.slots[slot] = {static_cast<std::uint32_t>(k), hash};
                }
            }
            // Set last, so that a build cut short by a failed allocation is not taken for a
            // complete index and the next lookup tries again.
            index.valid = true;
        } catch (const std::bad_alloc&) {
            index.slots.clear();
            return FindChild(children, name, includeHidden);  // no memory for the index: search
        }
    }
    const std::uint32_t hash = HashName(name);
    // Names are unique under the rule, so the first equal one is the child.
    const auto match = [&](const IndexSlot& slot) -> Node* {
        Node* child = children[slot.position].Get();
        // The stored hash rules out most other children without touching their names; different
        // names can share a hash, so the names are compared too.
        if (slot.hash != hash || CompareNames(child->NameLocked(), name) != 0) return nullptr;
        return child;
    };
    // A hidden match ends the search with null instead of letting it go on, as no second child can
    // have the name.
    const auto accept = [&](Node* child) -> Node* {
        return (includeHidden || !child->IsHiddenLocked()) ? child : nullptr;
    };
    if (!index.hashed) {
        for (const IndexSlot& slot : index.slots)
            if (Node* child = match(slot)) return accept(child);
        return nullptr;
    }
    const std::size_t mask = index.slots.size() - 1;
    // The loop needs no bound: at least a third of the slots are empty, so a probe for an absent
    // name reaches one.
    for (std::size_t position = hash & mask;; position = (position + 1) & mask) {
        const IndexSlot& slot = index.slots[position];
        // An empty slot proves the name absent, because the build would have put the child here.
        // Entries are not taken out one by one, which could leave gaps in a probe run; the whole
        // index is rebuilt instead.
        if (slot.position == kEmptySlot) return nullptr;
        if (Node* child = match(slot)) return accept(child);
    }
}

// Answers from this branch's own list; COPCClassBranch calls this version by its qualified name to
// leave the class's children out.
COPCMemoryBranch* COPCMemoryBranch::FindBranchLocked(std::u16string_view name, bool includeHidden) const noexcept {
    return IndexedFindLocked(branches_, branchIndex_, name, includeHidden);
}

COPCMemoryLeaf* COPCMemoryBranch::FindLeafLocked(std::u16string_view name, bool includeHidden) const noexcept {
    return IndexedFindLocked(leaves_, leafIndex_, name, includeHidden);
}

// The list is already in name order, so copying it in sequence is enough; what the caller has in
// out stays in front.
void COPCMemoryBranch::CollectBranchesLocked(std::vector<COPCMemoryBranch*>& out, bool includeHidden) const {
    for (const auto& child : branches_)
        if (includeHidden || !child->IsHiddenLocked()) out.push_back(child.Get());
}

void COPCMemoryBranch::CollectLeavesLocked(std::vector<COPCMemoryLeaf*>& out, bool includeHidden) const {
    for (const auto& child : leaves_)
        if (includeHidden || !child->IsHiddenLocked()) out.push_back(child.Get());
}

// Goes by binary search and not through the index, which finds equal names and can't tell what
// follows a name that is no longer there.
COPCMemoryBranch* COPCMemoryBranch::NextBranchLocked(const NodeName* previousName) const noexcept {
    return NextChild(branches_, previousName);
}

COPCMemoryLeaf* COPCMemoryBranch::NextLeafLocked(const NodeName* previousName) const noexcept {
    return NextChild(leaves_, previousName);
}
