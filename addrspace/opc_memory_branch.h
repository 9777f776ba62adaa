// COPCMemoryBranch: a node with child branches and child leaves.
//
// The two child maps are ordered by name under the name comparison (name_compare.h) and
// each holds one reference to each child. They are sorted vectors: a lookup is a binary
// search over eight-byte entries, and the build, which usually adds children in name order,
// appends. A branch and a leaf of one parent may share a name (they live in different maps);
// two children of the same kind may not.
//
// Hidden children (kNodeHidden in their node flags) are skipped by FirstBranch/NextBranch,
// FirstLeaf/NextLeaf, FindBranch and FindLeaf and so by every browse, but item identifiers
// still resolve to them (item_id.h).
//
// A class branch (opc_class_branch.h) also answers with the children of the node class it
// is bound to; the ...Locked lookups and CollectChildrenLocked below take that into account,
// which is why they are virtual.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "addrspace/opc_memory_node.h"
#include "platform/com/objectcount.h"

class COPCBranchPos;
class COPCLeafPos;

class COPCMemoryBranch : public COPCMemoryNode, private CountedInstance<COPCMemoryBranch> {
public:
    static constexpr const char* kClassName = "COPCMemoryBranch";

    COPCMemoryBranch() = default;

    COPCMemoryBranch* AsBranch() noexcept override { return this; }

    // Links a child: sets its parent to this branch and its owner to this branch's owner.
    // E_POINTER for null; E_INVALIDARG when the child already has a parent, is this branch
    // or one of its ancestors; OPC_E_DUPLICATENAME when a child of the same kind has an equal
    // name; E_OUTOFMEMORY.
    HRESULT AddBranch(COPCMemoryBranch* child);
    HRESULT AddLeaf(COPCMemoryLeaf* child);
    // Unlinks the child of that name (hidden or not): its parent and owner are cleared and its
    // version becomes kNodeVersionGone, so tags on it close. E_FAIL when there is none.
    HRESULT RemoveBranch(std::u16string_view name);
    HRESULT RemoveLeaf(std::u16string_view name);
    // Moves every child of this branch to `target` (the build, when a repeated row renames a
    // node). A child whose name `target` already has stays here; S_FALSE then.
    HRESULT MoveChildrenTo(COPCMemoryBranch* target);

    // The visible child with an equal name, as a position (a position on a branch holds this
    // branch and the child). E_FAIL when there is none.
    HRESULT FindBranch(std::u16string_view name, ComPtr<COPCBranchPos>& position);
    HRESULT FindLeaf(std::u16string_view name, ComPtr<COPCLeafPos>& position);

    // Iteration of the visible children in name order: First gives the first one, Next the one
    // after `previous` (by name, so it survives changes of the map between the calls).
    // S_FALSE and null at the end.
    HRESULT FirstBranch(ComPtr<COPCMemoryBranch>& child) const;
    HRESULT NextBranch(const COPCMemoryNode* previous, ComPtr<COPCMemoryBranch>& child) const;
    HRESULT FirstLeaf(ComPtr<COPCMemoryLeaf>& child) const;
    HRESULT NextLeaf(const COPCMemoryNode* previous, ComPtr<COPCMemoryLeaf>& child) const;

    // "." for every branch kind, from the task allocator.
    HRESULT GetSeparator(LPOLESTR* separator) const;

    // The branch's own words: a flags word and a count word, 0 unless set.
    DWORD BranchFlags() const;
    void SetBranchFlags(DWORD flags);
    DWORD CountWord() const;
    void SetCountWord(DWORD count);

    // Lookups with the lock held: the child with an equal name, hidden ones included when
    // asked; null when none.
    virtual COPCMemoryBranch* FindBranchLocked(std::u16string_view name, bool includeHidden) const noexcept;
    virtual COPCMemoryLeaf* FindLeafLocked(std::u16string_view name, bool includeHidden) const noexcept;
    // Appends the children in name order (hidden ones only when asked), without references.
    virtual void CollectBranchesLocked(std::vector<COPCMemoryBranch*>& out, bool includeHidden) const;
    virtual void CollectLeavesLocked(std::vector<COPCMemoryLeaf*>& out, bool includeHidden) const;
    // This branch's own children only (not a node class's).
    const std::vector<ComPtr<COPCMemoryBranch>>& OwnBranchesLocked() const noexcept { return branches_; }
    const std::vector<ComPtr<COPCMemoryLeaf>>& OwnLeavesLocked() const noexcept { return leaves_; }
    // Gives back the spare capacity of the child lists of this branch and of every branch below
    // it (a list grown one child at a time keeps up to as much again as it holds), for the end
    // of a load, after which the lists rarely change. Nothing visible changes: order, names
    // and the lookup indices (positions) stay as they are. With the lock held; never throws (a
    // list that cannot be made smaller stays as it is).
    void ShrinkChildListsLocked() noexcept;
    // True when `node` is this branch or one of its ancestors.
    bool IsSelfOrAncestorLocked(const COPCMemoryNode* node) const noexcept;

protected:
    ~COPCMemoryBranch() override;

    // Renaming a child moves it inside its map.
    friend class COPCMemoryNode;
    HRESULT RenameChildLocked(COPCMemoryNode* child, std::u16string_view newName);
    bool HoldsChildLocked(const COPCMemoryNode* child) const noexcept;

public:
    // The visible child whose name orders strictly after `previousName` (the first when
    // null); null at the end. With the lock held.
    virtual COPCMemoryBranch* NextBranchLocked(const NodeName* previousName) const noexcept;
    virtual COPCMemoryLeaf* NextLeafLocked(const NodeName* previousName) const noexcept;

private:

    // A lookup index over one child map: each child's position in the map with the hash of
    // its case-folded name, in map order for a handful of children, else in an open-addressed
    // table at most two thirds full. Resolution then touches one slot and one child per level
    // instead of a binary search's worth; a slot is eight bytes, so a branch of ten thousand
    // leaves pays about 13 bytes a leaf for it. Built on the first lookup after the map
    // changed (every change of the map drops it, so the positions hold); that lookup runs under
    // the address-space lock, which readers too hold alone, so building it there is safe.
    struct IndexSlot {
        std::uint32_t position;  // kEmptySlot: an empty slot
        std::uint32_t hash;
    };
    static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;
    struct ChildIndex {
        std::vector<IndexSlot> slots;  // every child in map order, or an open-addressed table
        bool hashed = false;
        bool valid = false;
    };
    template <class Node>
    Node* IndexedFindLocked(const std::vector<ComPtr<Node>>& children, ChildIndex& index, std::u16string_view name,
                            bool includeHidden) const noexcept;

    const ComPtr<IUnknown>* DefinitionSlotLocked() const noexcept override { return &definition_; }
    ComPtr<IUnknown>* MakeDefinitionSlotLocked() override { return &definition_; }

    ComPtr<IUnknown> definition_;
    std::vector<ComPtr<COPCMemoryBranch>> branches_;
    std::vector<ComPtr<COPCMemoryLeaf>> leaves_;
    mutable ChildIndex branchIndex_;
    mutable ChildIndex leafIndex_;
    DWORD branchFlags_ = 0;
    DWORD countWord_ = 0;
};
