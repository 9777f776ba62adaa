/*
 * Turns item identifiers into tree nodes and node paths back into identifiers. ResolveItemID walks
 * down from the root under one read lock, recording each node passed; the compose functions join
 * the names of such a path. Both directions treat the root as nameless.
 */
#include "addrspace/item_id.h"

#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/opc_memory_leaf.h"

HRESULT ResolveItemID(COPCMemoryBranch* root, std::u16string_view itemId, ComPtr<COPCMemoryNode>* node,
                      NodePath* path) {
    if (node != nullptr) node->Reset();
    if (path != nullptr) path->clear();
    if (root == nullptr) return E_POINTER;
    try {
        CReadLock lock;
        if (path != nullptr) path->emplace_back(root);
        COPCMemoryBranch* current = root;
        COPCMemoryNode* result = root;
        std::u16string_view rest = itemId;
        // An empty identifier skips the loop and resolves to the root.
        bool nameFollows = !itemId.empty();
        // Every step uses up at least one character, so the walk ends even where node classes
        // make the tree look endless.
        while (nameFollows) {
            // The whole rest as a leaf first: a leaf's name may contain the separator.
            if (COPCMemoryLeaf* leaf = current->FindLeafLocked(rest, true)) {
                if (path != nullptr) path->emplace_back(leaf);
                result = leaf;
                break;
            }
            const std::size_t separator = rest.find(kItemIdSeparator[0]);
            const std::u16string_view name = rest.substr(0, separator);
            // For "A." the rest after branch A is empty; when no leaf matches it, the walk ends
            // here as invalid rather than unknown.
            if (name.empty()) {
                if (path != nullptr) path->clear();
                return OPC_E_INVALIDITEMID;
            }
            COPCMemoryBranch* next = current->FindBranchLocked(name, true);
            if (next == nullptr) {
                if (path != nullptr) path->clear();
                return OPC_E_UNKNOWNITEMID;
            }
            if (path != nullptr) path->emplace_back(next);
            current = next;
            result = next;
            if (separator == std::u16string_view::npos) {
                nameFollows = false;
            } else {
                rest = rest.substr(separator + 1);  // may be empty: then no name follows the "."
            }
        }
        // Set only on success; after a failure the caller's pointer stays null from the reset at
        // the top.
        if (node != nullptr) *node = result;
        return S_OK;
    } catch (const std::bad_alloc&) {
        // Growing the path can fail midway, so the steps already recorded are removed.
        if (path != nullptr) path->clear();
        return E_OUTOFMEMORY;
    }
}

// Appends to out without clearing it, so the caller decides what stands before the identifier.
void ComposeItemIDLocked(const COPCMemoryNode* const* path, std::size_t length, std::u16string& out) {
    for (std::size_t i = 1; i < length; ++i) {
        if (i > 1) out += kItemIdSeparator;
        out += path[i]->NameLocked();
    }
}

std::u16string ComposeItemID(const NodePath& path) {
    std::u16string id;
    // Held until the identifier is complete, so its names all come from one state of the tree.
    CReadLock lock;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (i > 1) id += kItemIdSeparator;
        id += path[i]->NameLocked();
    }
    return id;
}
