#include "addrspace/address_space_server.h"

#include <new>

#include "addrspace/address_space_lock.h"
#include "platform/com/taskalloc.h"

HRESULT COPCAddressSpaceServer::FinalConstruct() {
    try {
        ownerCell_ = SharedRef<NodeOwnerCell>::Make(Identity(), true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    ComPtr<COPCMemoryBranch> root;
    const HRESULT hr = MakeComObject(root);
    if (FAILED(hr)) return hr;
    {
        CWriteLock lock;
        root->SetOwnerCellLocked(ownerCell_);
    }
    root_ = std::move(root);
    return S_OK;
}

COPCAddressSpaceServer::~COPCAddressSpaceServer() {
    // Declared outside the inner scope, so they are destroyed after the lock is let go; clearing
    // the members in place could run node destructors under it.
    std::map<std::pair<std::u16string, LONG>, ComPtr<COPCClassBranch>> nodeClasses;
    ComPtr<COPCMemoryBranch> root;
    {
        CWriteLock lock;
        // Nodes that live on (in tags) now see no owner, and a tree that is gone.
        if (ownerCell_) ownerCell_->ClearLocked();
        // Null when FinalConstruct stopped early, as the cell can be.
        if (root_) root_->DetachLocked();
        for (auto& entry : nodeClasses_) entry.second->DetachLocked();
        nodeClasses.swap(nodeClasses_);
        root = std::move(root_);
    }
    // Released outside the lock, like every other release of nodes.
}

HRESULT COPCAddressSpaceServer::GetClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = kClsid;
    return S_OK;
}

HRESULT COPCAddressSpaceServer::IsDirty() { return S_FALSE; }

// The name is recorded before the build, so GetCurFile answers with it and S_OK even when the
// loader fails or none is set. The build takes the address-space lock while the root lock is held,
// so a thread holding the address-space lock must not ask for the root lock, or the two could
// deadlock.
HRESULT COPCAddressSpaceServer::Load(LPCOLESTR fileName, DWORD mode) {
    if (fileName == nullptr) return E_POINTER;
    CriticalSectionLock lock(rootLock_);
    try {
        currentFile_.assign(fileName);
        loaded_ = true;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!loader_) return S_FALSE;
    // The loader may call back into this server (creating nodes, registering classes); the
    // root lock is recursive.
    const ComPtr<IConfigurationLoader> loader = loader_;
    // The local reference keeps the loader alive even if it replaces itself through
    // SetConfigurationLoader during the build.
    return loader->LoadConfiguration(*this, fileName, mode);
}

HRESULT COPCAddressSpaceServer::Save(LPCOLESTR, BOOL) { return E_NOTIMPL; }

HRESULT COPCAddressSpaceServer::SaveCompleted(LPCOLESTR) { return E_NOTIMPL; }

// Before the first Load the caller still gets an allocated, empty string with S_FALSE, and must
// free it with CoTaskMemFree as after S_OK.
HRESULT COPCAddressSpaceServer::GetCurFile(LPOLESTR* fileName) {
    if (fileName == nullptr) return E_POINTER;
    CriticalSectionLock lock(rootLock_);
    *fileName = CoTaskMemDuplicateString(currentFile_.data(), currentFile_.size());
    if (*fileName == nullptr) return E_OUTOFMEMORY;
    return loaded_ ? S_OK : S_FALSE;
}

HRESULT COPCAddressSpaceServer::Initialize(const ServerSettings& settings) {
    CriticalSectionLock lock(rootLock_);
    conversionStrictness_ = settings.ConversionStrictness();
    showPropertyNodes_ = 0;
    return S_OK;
}

DWORD COPCAddressSpaceServer::ConversionStrictness() const {
    CriticalSectionLock lock(rootLock_);
    return conversionStrictness_;
}

void COPCAddressSpaceServer::SetShowPropertyNodes(DWORD) {
    // Item properties are never browse nodes here, so the setting is recorded as off.
    CriticalSectionLock lock(rootLock_);
    showPropertyNodes_ = 0;
}

DWORD COPCAddressSpaceServer::ShowPropertyNodes() const {
    CriticalSectionLock lock(rootLock_);
    return showPropertyNodes_;
}

void COPCAddressSpaceServer::SetConfigurationLoader(ComPtr<IConfigurationLoader> loader) {
    // Declared before the lock and so destroyed after it: the old loader's final release does not
    // run under the root lock.
    ComPtr<IConfigurationLoader> previous;
    CriticalSectionLock lock(rootLock_);
    previous = std::exchange(loader_, std::move(loader));
}

ComPtr<IConfigurationLoader> COPCAddressSpaceServer::ConfigurationLoader() const {
    CriticalSectionLock lock(rootLock_);
    return loader_;
}

void COPCAddressSpaceServer::SetTagFactory(ComPtr<ITagFactory> factory) {
    ComPtr<ITagFactory> previous;
    CriticalSectionLock lock(rootLock_);
    previous = std::exchange(tagFactory_, std::move(factory));
}

ComPtr<ITagFactory> COPCAddressSpaceServer::TagFactory() const {
    CriticalSectionLock lock(rootLock_);
    return tagFactory_;
}

ComPtr<COPCMemoryBranch> COPCAddressSpaceServer::Root() const {
    CReadLock lock;
    return root_;
}

// Hands the node the shared cell, not a pointer to the server, so one ClearLocked in the
// destructor cuts off the nodes that hold it. The node is not linked into the tree here.
HRESULT COPCAddressSpaceServer::Adopt(COPCMemoryNode* node) {
    if (node == nullptr) return E_POINTER;
    CWriteLock lock;
    node->SetOwnerCellLocked(ownerCell_);
    return S_OK;
}

namespace {
// The owner is set before the label, and node is filled only after both succeed; on failure it is
// null and the half-made node is released.
template <class Node>
HRESULT CreateNode(COPCAddressSpaceServer& server, std::u16string_view label, ComPtr<Node>& node) {
    node.Reset();
    ComPtr<Node> created;
    HRESULT hr = MakeComObject(created);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = server.Adopt(created.Get()))) return hr;
    if (FAILED(hr = created->SetNodeLabel(label))) return hr;
    node = std::move(created);
    return S_OK;
}
}  // namespace

HRESULT COPCAddressSpaceServer::CreateBranch(std::u16string_view label, ComPtr<COPCMemoryBranch>& branch) {
    return CreateNode(*this, label, branch);
}

HRESULT COPCAddressSpaceServer::CreateClassBranch(std::u16string_view label, ComPtr<COPCClassBranch>& branch) {
    return CreateNode(*this, label, branch);
}

HRESULT COPCAddressSpaceServer::CreateLeaf(std::u16string_view label, ComPtr<COPCMemoryLeaf>& leaf) {
    return CreateNode(*this, label, leaf);
}

// The first registration of a pair wins, and the map holds a reference to it. After (Motor, 3) is
// registered, a second (Motor, 3) changes nothing, while (Motor, 4) is a new entry. Names compare
// exactly, so motor is a different table from Motor.
HRESULT COPCAddressSpaceServer::RegisterNodeClass(std::u16string_view tableName, LONG identifier,
                                                  COPCClassBranch* nodeClass) {
    if (nodeClass == nullptr) return E_POINTER;
    try {
        CWriteLock lock;
        const auto [it, inserted] =
            nodeClasses_.try_emplace({std::u16string(tableName), identifier}, ComPtr<COPCClassBranch>(nodeClass));
        return inserted ? S_OK : OPC_E_DUPLICATENAME;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCAddressSpaceServer::FindNodeClass(std::u16string_view tableName, LONG identifier,
                                              ComPtr<COPCClassBranch>& nodeClass) const {
    nodeClass.Reset();
    try {
        CReadLock lock;
        const auto it = nodeClasses_.find({std::u16string(tableName), identifier});
        // BindNodeClass relies on this code to tell a missing class from a lack of memory.
        if (it == nodeClasses_.end()) return E_FAIL;
        nodeClass = it->second;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCAddressSpaceServer::BindNodeClass(COPCClassBranch* instance, std::u16string_view tableName,
                                              LONG identifier, LONG baseAddress) {
    if (instance == nullptr) return E_POINTER;
    ComPtr<COPCClassBranch> nodeClass;
    const HRESULT found = FindNodeClass(tableName, identifier, nodeClass);
    if (found == E_FAIL) return S_FALSE;  // a template that does not exist binds nothing
    if (FAILED(found)) return found;
    // The look-up has already released the lock; the local reference keeps the class alive through
    // the binding.
    return instance->BindNodeClass(nodeClass.Get(), baseAddress);
}

HRESULT COPCAddressSpaceServer::ResolveItemID(std::u16string_view itemId, ComPtr<COPCMemoryNode>& node,
                                              NodePath* path) const {
    const ComPtr<COPCMemoryBranch> root = Root();
    return ::ResolveItemID(root.Get(), itemId, &node, path);
}

HRESULT COPCAddressSpaceServer::ResolveLeaf(std::u16string_view itemId, ComPtr<COPCMemoryLeaf>& leaf,
                                            NodePath* path) const {
    leaf.Reset();
    ComPtr<COPCMemoryNode> node;
    const HRESULT hr = ResolveItemID(itemId, node, path);
    if (FAILED(hr)) return hr;
    if (node->AsLeaf() == nullptr) {
        // The resolution succeeded and filled the path with the way to a branch; it is emptied so
        // that a failure returns none.
        if (path != nullptr) path->clear();
        return E_FAIL;
    }
    leaf = node->AsLeaf();
    return S_OK;
}

HRESULT COPCAddressSpaceServer::CreateTag(std::u16string_view itemId, std::u16string_view itemDataId,
                                          ComPtr<IUnknown>& tag) {
    tag.Reset();
    try {
        NodePath path;
        ComPtr<COPCMemoryLeaf> leaf;
        HRESULT hr = ResolveLeaf(itemId, leaf, &path);
        if (FAILED(hr)) return hr;
        const ComPtr<ITagFactory> factory = TagFactory();
        if (!factory) return E_FAIL;
        const std::u16string composedId = ComposeItemID(path);
        const std::u16string displayName = leaf->Name();
        // The views and the span point at locals here or at the caller's text, and the leaf
        // pointer is not counted. The factory must copy, or take a reference to, whatever it keeps
        // after the call.
        TagCreationRequest request;
        request.leaf = leaf.Get();
        request.nodePath = path;
        request.itemId = composedId;
        request.itemDataId = itemDataId;
        request.displayName = displayName;
        request.conversionStrictness = ConversionStrictness();
        IUnknown* created = nullptr;
        hr = factory->CreateTagForLeaf(request, &created);
        // Takes over the factory's reference before the result is checked, so a tag handed back
        // with a failure is still released. Success without a tag becomes E_FAIL, so S_OK always
        // comes with a tag.
        tag.Attach(created);
        if (FAILED(hr)) tag.Reset();
        else if (!tag) hr = E_FAIL;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCAddressSpaceServer::GetPropertyItemID(std::u16string_view itemId, DWORD property,
                                                  std::u16string& propertyItemId) const {
    propertyItemId.clear();
    try {
        NodePath path;
        ComPtr<COPCMemoryLeaf> leaf;
        const HRESULT hr = ResolveLeaf(itemId, leaf, &path);
        if (FAILED(hr)) return hr;
        // Tested after the resolution: property 2 of an unknown item gives the resolution's error,
        // property 2 of a leaf gives OPC_E_INVALID_PID.
        if (IsDataProperty(property)) return OPC_E_INVALID_PID;
        ComPtr<COPCProperty> found;
        if (FAILED(leaf->FindProperty(property, found))) return OPC_E_INVALID_PID;
        propertyItemId = ComposeItemID(path);
        propertyItemId += kPropertySeparator;
        propertyItemId += found->Name();
        return S_OK;
    } catch (const std::bad_alloc&) {
        // An append may throw after the leaf's part is in place; no partial identifier is
        // returned.
        propertyItemId.clear();
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCAddressSpaceServer::GetPropertyValue(std::u16string_view itemId, DWORD property, VARIANT* value) const {
    if (value == nullptr) return E_POINTER;
    ComPtr<COPCMemoryLeaf> leaf;
    const HRESULT hr = ResolveLeaf(itemId, leaf);
    if (FAILED(hr)) return hr;
    return leaf->GetPropertyValue(property, value);
}

HRESULT COPCAddressSpaceServer::GetNameCharacters(LPOLESTR* characters) const {
    if (characters == nullptr) return E_POINTER;
    *characters = CoTaskMemDuplicateString(kNameCharacters);
    return *characters != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT COPCAddressSpaceServer::CreateBrowsePosition(ComPtr<COPCBranchPos>& position) const {
    // The position holds its own reference to the root branch, apart from the server's.
    return MakeComObject(position, Root());
}
