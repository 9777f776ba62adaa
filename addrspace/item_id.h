// Item identifiers: how they are composed from the tree and resolved back into it.
//
// Composition: the names from the top of the tree down to the node, joined by the branch
// separator "."; the root contributes nothing, so a child of the root has its bare name
// (Device.Folder.Item). Along a path of a template instance the names are the path's, so the
// template's items get the instance's identifiers.
//
// Resolution starts at the root and goes down one node at a time. When the identifier is used
// up, the current node is the result. Otherwise the whole rest is first tried as a child leaf
// (a leaf name may itself contain "."), and failing that the next name (up to the first ".")
// is looked up among the child branches and the walk goes on there. Names match under the
// name comparison; hidden nodes resolve like visible ones. Every node passed, root first and
// result last, goes into the node path a tag keeps for its version check.
//
// Results: S_OK; OPC_E_UNKNOWNITEMID when a name matches no child; OPC_E_INVALIDITEMID when a
// name is empty (a leading ".", two in a row, or one at the end that no leaf name explains);
// E_OUTOFMEMORY when the path cannot grow. On failure the path is left empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "addrspace/opc_memory_branch.h"

using NodePath = std::vector<ComPtr<COPCMemoryNode>>;

// Resolves `itemId` below `root`. `node` (and `path`, if given) receive the result; `path`
// is cleared first and keeps its capacity, so a caller resolving many identifiers can reuse
// one. Takes the address-space lock once for the whole walk.
HRESULT ResolveItemID(COPCMemoryBranch* root, std::u16string_view itemId, ComPtr<COPCMemoryNode>* node,
                      NodePath* path);

// The item identifier that a node path (root first) stands for: the names of every node
// after the root, joined by ".". With the lock held.
void ComposeItemIDLocked(const COPCMemoryNode* const* path, std::size_t length, std::u16string& out);
std::u16string ComposeItemID(const NodePath& path);
