// COPCMemoryNode: the common base of every node of the address-space tree.
//
// Fields, in the order the rest of the server knows them: the node interface
// (IAddressSpaceNode), the owner (the address-space server), the label (the configuration
// table the node came from), the parent (a plain pointer, no reference), the name that forms
// item identifiers, the node flags word (rights and the hidden bit), and a second flags word.
// Beyond those: the node version that tags check, and a definition slot where the build
// attaches the object that carries its row (devices, data items).
//
// Ownership: nodes are reference counted. A branch's child maps hold the only long-lived
// reference to each child; a tag (and a browse position) holds the whole path of references
// from the root down to its node, so ancestors outlive it. The parent pointer takes no
// reference; the parent clears it when it lets the child go (RemoveBranch/RemoveLeaf, or its
// own end), and a node that left its tree reports version kNodeVersionGone.
//
// The owner is held weakly: every node of one server shares that server's owner cell, which
// the server empties when it ends. (A counted reference from every node back to the server
// would close a cycle server -> root -> node -> server that never frees the tree.)
//
// Locking: the IAddressSpaceNode operations and the plain C++ accessors take the
// address-space lock themselves (reader or writer); the ...Locked accessors expect the caller
// to hold it already, and are the fast path for walks that take it once.
//
// Nodes do not keep the process alive (no module lock): the server objects that clients hold
// do that.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "addrspace/node_interfaces.h"
#include "addrspace/node_name.h"
#include "addrspace/shared_ref.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"

class COPCMemoryBranch;
class COPCMemoryLeaf;
class NodeOwnerCell;

// A label text as the nodes share it.
struct NodeLabel : SharedCounted {
    explicit NodeLabel(std::u16string_view label) : text(label) {}
    const std::u16string text;
};

// Implemented by the address-space server: the owner cell its nodes share. SetOwner with an
// object that does not implement it holds that object with a reference instead.
struct IAddressSpaceOwner : IUnknown {
    static constexpr IID kIid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A05");
    using BaseInterface = IUnknown;

    virtual SharedRef<NodeOwnerCell> OwnerCell() noexcept = 0;
};

class COPCMemoryNode : public ComObject<COPCMemoryNode, IAddressSpaceNode> {
public:
    static constexpr const char* kClassName = "COPCMemoryNode";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // IAddressSpaceNode.
    HRESULT GetItemID(IAddressSpaceNode* stopNode, LPCOLESTR childName, LPOLESTR* itemId) override;
    HRESULT GetName(LPOLESTR* name) override;
    HRESULT GetParent(IAddressSpaceNode** parent) override;
    HRESULT SetName(LPCOLESTR name) override;
    HRESULT SetParent(IAddressSpaceNode* parent) override;
    HRESULT GetFlags(DWORD* flags) override;
    HRESULT SetLabel(LPCOLESTR label) override;
    HRESULT GetLabel(LPOLESTR* label) override;
    HRESULT GetItemID(IAddressSpaceNode* stopNode, LPOLESTR* itemId) override;
    HRESULT GetOwner(IUnknown** owner) override;
    HRESULT SetOwner(IUnknown* owner) override;
    HRESULT GetVersion(LONG* version) override;

    // The same, for C++ callers (each takes the lock).
    std::u16string Name() const;
    // Replaces the name; a linked node moves in its parent's map. E_INVALIDARG when a sibling
    // of the same kind already has the name; E_OUTOFMEMORY.
    HRESULT SetNodeName(std::u16string_view name);
    std::u16string Label() const;
    HRESULT SetNodeLabel(std::u16string_view label);
    // The item identifier up to `stopNode` (null: the root), composed by walking the parents.
    std::u16string ItemID(const COPCMemoryNode* stopNode = nullptr) const;
    ComPtr<COPCMemoryBranch> Parent() const;
    ComPtr<IUnknown> Owner() const;
    LONG Version() const;
    // One more version: the build calls it when a row changed the node again.
    void MarkChanged();

    DWORD NodeFlags() const;
    void SetNodeFlags(DWORD flags);
    bool IsHidden() const { return (NodeFlags() & kNodeHidden) != 0; }
    // The second flags word (GetFlags).
    void SetFlags(DWORD flags);
    // The access-rights word the node reports for its value; the generic rule unless a
    // node kind has rights of its own (leaves; the counter branch adds readable).
    virtual DWORD AccessRights() const;

    // The object the build attached (for example its device or data-item row): the one set
    // with SetDefinition, else the node's own (a node kind that carries its row itself).
    ComPtr<IUnknown> Definition() const;
    // Throws std::bad_alloc (nothing changed then): a leaf makes room for it on first use.
    void SetDefinition(ComPtr<IUnknown> definition);

    virtual COPCMemoryBranch* AsBranch() noexcept { return nullptr; }
    virtual COPCMemoryLeaf* AsLeaf() noexcept { return nullptr; }
    const COPCMemoryBranch* AsBranch() const noexcept { return const_cast<COPCMemoryNode*>(this)->AsBranch(); }
    const COPCMemoryLeaf* AsLeaf() const noexcept { return const_cast<COPCMemoryNode*>(this)->AsLeaf(); }

    // Fast accessors; the caller holds the address-space lock.
    const NodeName& NameLocked() const noexcept { return name_; }
    COPCMemoryBranch* ParentLocked() const noexcept { return parent_; }
    DWORD NodeFlagsLocked() const noexcept { return nodeFlags_; }
    bool IsHiddenLocked() const noexcept { return (nodeFlags_ & kNodeHidden) != 0; }
    LONG VersionLocked() const noexcept { return version_; }
    virtual DWORD AccessRightsLocked() const noexcept;
    // Appends the item identifier up to `stopNode` to `out`.
    void AppendItemIDLocked(const COPCMemoryNode* stopNode, std::u16string& out) const;

    // Maps a node interface back to its object; null for an interface that is not a node of
    // this tree.
    static COPCMemoryNode* FromInterface(IAddressSpaceNode* node) noexcept;

    // Extra interfaces of the node kinds (ILeafData for leaves); E_NOINTERFACE here.
    virtual HRESULT QueryInterfaceFallback(REFIID iid, void** object);

protected:
    // The definition a node kind carries in itself, without a reference (it is the node); null
    // here. A definition set with SetDefinition takes precedence.
    virtual IUnknown* OwnDefinition() const noexcept { return nullptr; }
    // Where a node kind keeps a definition set with SetDefinition (branches in a member, leaves
    // with their rare members): null when it has none / cannot keep one. Under the lock; the
    // second makes the room (throws std::bad_alloc).
    virtual const ComPtr<IUnknown>* DefinitionSlotLocked() const noexcept { return nullptr; }
    virtual ComPtr<IUnknown>* MakeDefinitionSlotLocked() { return nullptr; }
public:

protected:
    COPCMemoryNode();
    ~COPCMemoryNode() override;

    // The tree's bookkeeping, under the write lock.
    friend class COPCMemoryBranch;
    friend class COPCAddressSpaceServer;
    void AttachLocked(COPCMemoryBranch* parent) noexcept { parent_ = parent; }
    void DetachLocked() noexcept;
    void SetOwnerCellLocked(SharedRef<NodeOwnerCell> cell) noexcept { ownerCell_ = std::move(cell); }

private:
    // What a lookup reads (flags and name) first, so that it shares the cache line of the
    // reference count that the node path touches; the flags word first, where it fills the
    // four bytes after the count that the name's alignment would leave empty.
    DWORD nodeFlags_ = 0;
    NodeName name_;
    DWORD flags_ = 0;
    LONG version_ = 0;
    COPCMemoryBranch* parent_ = nullptr;
    SharedRef<NodeOwnerCell> ownerCell_;
    SharedRef<const NodeLabel> label_;  // labels are few table names: shared
};

// The owner as the nodes of one tree see it: a pointer without a reference, which the owner
// empties when it ends. Shared by all nodes of the tree.
class NodeOwnerCell : public SharedCounted {
public:
    // `owner` is held without a reference when `weak`, with one otherwise (an owner that is
    // not an address-space server and so never empties the cell).
    NodeOwnerCell(IUnknown* owner, bool weak) noexcept;
    ~NodeOwnerCell();
    NodeOwnerCell(const NodeOwnerCell&) = delete;
    NodeOwnerCell& operator=(const NodeOwnerCell&) = delete;

    // Under the address-space lock.
    IUnknown* OwnerLocked() const noexcept { return owner_; }
    void ClearLocked() noexcept;

private:
    IUnknown* owner_;
    bool weak_;
};
