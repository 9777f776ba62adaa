/*
 * Keeps the name, label, parent, owner and version of a tree node and composes item identifiers by
 * walking the parent pointers. The interface methods check their arguments, take the address-space
 * lock and turn std::bad_alloc into E_OUTOFMEMORY, while the C++ accessors return copies or
 * counted pointers that stay valid once the lock is gone. Parent pointers carry no reference, so
 * they are followed only under the lock. DetachLocked ends a node's membership in the tree, after
 * which it has no parent or owner.
 */
#include "addrspace/opc_memory_node.h"

#include <limits>
#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/opc_memory_branch.h"
#include "platform/com/taskalloc.h"

namespace {

// Callers pass views into node fields, so they keep the lock until the copy is made. The text
// returned belongs to the caller, who frees it with CoTaskMemFree.
HRESULT CopyOut(std::u16string_view text, LPOLESTR* out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = CoTaskMemDuplicateString(text.data(), text.size());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Labels are the names of a handful of configuration tables, set on node after node in
// a row: the last one is shared with the next node that gets the same text. Guarded by the
// address-space lock.
SharedRef<const NodeLabel>& LastLabelLocked() {
    // The static holds a reference of its own, so the last label outlives the nodes that used it.
    // Replacing it needs the write lock.
    static SharedRef<const NodeLabel> last;
    return last;
}

}  // namespace

NodeOwnerCell::NodeOwnerCell(IUnknown* owner, bool weak) noexcept : owner_(owner), weak_(weak) {
    if (!weak_ && owner_ != nullptr) owner_->AddRef();
}

NodeOwnerCell::~NodeOwnerCell() { ClearLocked(); }

void NodeOwnerCell::ClearLocked() noexcept {
    // The member is emptied before Release, so code run by the owner's end finds no owner here and
    // a second call does nothing. A weak owner is just forgotten.
    IUnknown* owner = owner_;
    owner_ = nullptr;
    if (!weak_ && owner != nullptr) owner->Release();
}

COPCMemoryNode::COPCMemoryNode() = default;
COPCMemoryNode::~COPCMemoryNode() = default;

// Gives null for a null argument as well as for an implementation of the interface that is not a
// COPCMemoryNode.
COPCMemoryNode* COPCMemoryNode::FromInterface(IAddressSpaceNode* node) noexcept {
    return dynamic_cast<COPCMemoryNode*>(node);
}

HRESULT COPCMemoryNode::QueryInterfaceFallback(REFIID, void** object) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
}

void COPCMemoryNode::AppendItemIDLocked(const COPCMemoryNode* stopNode, std::u16string& out) const {
    // The nodes that contribute: this one and its ancestors below the stop node, without the
    // root (the node that has no parent). Two passes: measure, then fill from the back, so
    // the text is allocated once.
    std::size_t length = 0;
    std::size_t names = 0;
    // A stop node that is not an ancestor is never met, so the walk runs to the root and yields
    // the full identifier.
    for (const COPCMemoryNode* node = this; node != nullptr && node != stopNode && node->parent_ != nullptr;
         node = node->parent_) {
        length += node->name_.size();
        ++names;
    }
    if (names == 0) return;
    length += names - 1;  // separators
    const std::size_t start = out.size();
    // Text already in out is kept. For names PLC1, DB5 and Temp the length is 4 + 3 + 4 + 2
    // separators = 13: Temp goes to 9..12, a separator to 8, DB5 to 5..7, a separator to 4 and
    // PLC1 to 0..3.
    out.resize(start + length);
    std::size_t end = out.size();
    std::size_t written = 0;
    for (const COPCMemoryNode* node = this; written < names; node = node->parent_, ++written) {
        if (written > 0) out[--end] = kItemIdSeparator[0];
        end -= node->name_.size();
        node->name_.View().copy(out.data() + end, node->name_.size());
    }
}

HRESULT COPCMemoryNode::GetItemID(IAddressSpaceNode* stopNode, LPCOLESTR childName, LPOLESTR* itemId) {
    if (itemId == nullptr) return E_POINTER;
    *itemId = nullptr;
    const COPCMemoryNode* stop = nullptr;
    if (stopNode != nullptr) {
        stop = FromInterface(stopNode);
        if (stop == nullptr) return E_INVALIDARG;
    }
    try {
        std::u16string id;
        {
            CReadLock lock;
            AppendItemIDLocked(stop, id);
            // The child is not looked up, so a caller can compose the identifier of a node that
            // does not exist.
            if (childName != nullptr) {
                // The root and the stop node contribute nothing, so their children stand bare.
                const bool contributes = this != stop && parent_ != nullptr;
                // Called on the root with child PLC1 the result is PLC1, without a leading
                // separator, because id is still empty there.
                if (contributes) id += kItemIdSeparator;
                id += childName;
            }
        }
        return CopyOut(id, itemId);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryNode::GetItemID(IAddressSpaceNode* stopNode, LPOLESTR* itemId) {
    return GetItemID(stopNode, nullptr, itemId);
}

HRESULT COPCMemoryNode::GetName(LPOLESTR* name) {
    CReadLock lock;
    return CopyOut(name_, name);
}

HRESULT COPCMemoryNode::GetParent(IAddressSpaceNode** parent) {
    if (parent == nullptr) return E_POINTER;
    CReadLock lock;
    if (parent_ == nullptr) {
        *parent = nullptr;
        return S_FALSE;
    }
    // The reference is taken while the lock keeps parent_ from being cleared; after that the plain
    // pointer alone would not keep the parent alive.
    parent_->AddRef();
    *parent = parent_;
    return S_OK;
}

HRESULT COPCMemoryNode::SetName(LPCOLESTR name) {
    if (name == nullptr) return E_POINTER;
    return SetNodeName(name);
}

HRESULT COPCMemoryNode::SetNodeName(std::u16string_view name) {
    try {
        CWriteLock lock;
        // The parent files its children by name, so assigning name_ directly on a linked node
        // would leave it under the old key.
        if (parent_ != nullptr) return parent_->RenameChildLocked(this, name);
        name_.Assign(name);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryNode::SetParent(IAddressSpaceNode* parent) {
    CWriteLock lock;
    // This does not link or unlink anything: null is accepted only for a node that already has no
    // parent, and a branch only when it already holds this node as a child.
    if (parent == nullptr) return parent_ == nullptr ? S_OK : E_INVALIDARG;
    COPCMemoryNode* node = FromInterface(parent);
    COPCMemoryBranch* branch = node != nullptr ? node->AsBranch() : nullptr;
    if (branch == nullptr || !branch->HoldsChildLocked(this)) return E_INVALIDARG;
    parent_ = branch;
    return S_OK;
}

HRESULT COPCMemoryNode::GetFlags(DWORD* flags) {
    if (flags == nullptr) return E_POINTER;
    CReadLock lock;
    *flags = flags_;
    return S_OK;
}

HRESULT COPCMemoryNode::SetLabel(LPCOLESTR label) {
    if (label == nullptr) return E_POINTER;
    return SetNodeLabel(label);
}

HRESULT COPCMemoryNode::SetNodeLabel(std::u16string_view label) {
    try {
        CWriteLock lock;
        SharedRef<const NodeLabel>& last = LastLabelLocked();
        // Just one text is remembered: labels A, A, B, A make three objects. Nodes holding the
        // earlier text keep it, since an object is replaced and never edited. If Make throws, both
        // last and label_ are unchanged.
        if (!last || last->text != label) last = SharedRef<const NodeLabel>::Make(label);
        label_ = last;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryNode::GetLabel(LPOLESTR* label) {
    CReadLock lock;
    // A node without a label yields an empty text, not an error.
    return CopyOut(label_ ? std::u16string_view(label_->text) : std::u16string_view(), label);
}

HRESULT COPCMemoryNode::GetOwner(IUnknown** owner) {
    if (owner == nullptr) return E_POINTER;
    CReadLock lock;
    // Null has two causes: the node has no cell, or the owner has emptied the shared cell.
    IUnknown* current = ownerCell_ ? ownerCell_->OwnerLocked() : nullptr;
    *owner = current;
    if (current == nullptr) return S_FALSE;
    current->AddRef();
    return S_OK;
}

HRESULT COPCMemoryNode::SetOwner(IUnknown* owner) {
    try {
        SharedRef<NodeOwnerCell> cell;
        if (owner != nullptr) {
            // Asked before the lock: QueryInterface is a call into another object.
            ComPtr<IAddressSpaceOwner> server;
            if (SUCCEEDED(owner->QueryInterface(IAddressSpaceOwner::kIid, server.ReleaseAndGetVoidAddress())) &&
                server) {
                // Taking the server's own cell lets one ClearLocked by the server empty the owner
                // for all its nodes at once.
                cell = server->OwnerCell();
            } else {
                cell = SharedRef<NodeOwnerCell>::Make(owner, false);
            }
        }
        // The cell is complete by now, so the lock covers no allocation and no foreign call. A
        // null owner arrives as an empty cell and removes the old one.
        CWriteLock lock;
        ownerCell_ = std::move(cell);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryNode::GetVersion(LONG* version) {
    if (version == nullptr) return E_POINTER;
    CReadLock lock;
    *version = version_;
    return S_OK;
}

std::u16string COPCMemoryNode::Name() const {
    CReadLock lock;
    return std::u16string(name_.View());
}

std::u16string COPCMemoryNode::Label() const {
    CReadLock lock;
    return label_ ? label_->text : std::u16string();
}

std::u16string COPCMemoryNode::ItemID(const COPCMemoryNode* stopNode) const {
    std::u16string id;
    CReadLock lock;
    AppendItemIDLocked(stopNode, id);
    return id;
}

ComPtr<COPCMemoryBranch> COPCMemoryNode::Parent() const {
    CReadLock lock;
    return ComPtr<COPCMemoryBranch>(parent_);
}

ComPtr<IUnknown> COPCMemoryNode::Owner() const {
    CReadLock lock;
    return ComPtr<IUnknown>(ownerCell_ ? ownerCell_->OwnerLocked() : nullptr);
}

LONG COPCMemoryNode::Version() const {
    CReadLock lock;
    return version_;
}

// At the LONG maximum the count stands still, and further changes no longer show in the version.
void COPCMemoryNode::MarkChanged() {
    CWriteLock lock;
    // A node that left its tree stays gone; the count never wraps into the gone value.
    if (version_ != kNodeVersionGone && version_ < std::numeric_limits<LONG>::max()) ++version_;
}

DWORD COPCMemoryNode::NodeFlags() const {
    CReadLock lock;
    return nodeFlags_;
}

void COPCMemoryNode::SetNodeFlags(DWORD flags) {
    CWriteLock lock;
    nodeFlags_ = flags;
}

void COPCMemoryNode::SetFlags(DWORD flags) {
    CWriteLock lock;
    flags_ = flags;
}

DWORD COPCMemoryNode::AccessRights() const {
    CReadLock lock;
    return AccessRightsLocked();
}

DWORD COPCMemoryNode::AccessRightsLocked() const noexcept { return GenericNodeRights(IsHiddenLocked()); }

ComPtr<IUnknown> COPCMemoryNode::Definition() const {
    CReadLock lock;
    // A slot can exist and be empty, for example in a leaf whose Extras were made for a data
    // source, so the pointer in it is tested too before falling back to OwnDefinition.
    if (const ComPtr<IUnknown>* slot = DefinitionSlotLocked(); slot != nullptr && *slot) return *slot;
    return ComPtr<IUnknown>(OwnDefinition());
}

void COPCMemoryNode::SetDefinition(ComPtr<IUnknown> definition) {
    ComPtr<IUnknown> previous;
    {
        CWriteLock lock;
        // Nothing to clear: return before MakeDefinitionSlotLocked would allocate room for a null.
        if (!definition && DefinitionSlotLocked() == nullptr) return;
        if (ComPtr<IUnknown>* slot = MakeDefinitionSlotLocked()) previous = std::exchange(*slot, std::move(definition));
    }
    // The old definition is let go outside the lock: its end may call anywhere.
}

// The caller holds the write lock. Name and label stay, but without a parent the node looks like a
// root, so ItemID returns an empty text. The new version tells holders of a reference that the
// node has left.
void COPCMemoryNode::DetachLocked() noexcept {
    parent_ = nullptr;
    version_ = kNodeVersionGone;
    ownerCell_.reset();
}
