// Browse positions: where a client stands in the tree.
//
// COPCBranchPos holds the path of branches from the root down to the branch the client has
// moved to, so moving up is exact even inside a template instance (a template folder's
// parent is the template root, but the client came through the device), and every branch on
// the way stays alive while the position exists. COPCLeafPos holds a leaf and the branch it
// was found in. FindBranch and FindLeaf of a branch hand them out, and the DA server's
// IOPCBrowseServerAddressSpace keeps one COPCBranchPos per server object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "addrspace/opc_memory_branch.h"
#include "addrspace/opc_memory_leaf.h"
#include "opc/opcda.h"
#include "platform/com/enumerator.h"

struct IEnumItemIdCallCounter;

struct IBrowsePosition : IUnknown {
    static constexpr IID kIid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A04");
    using BaseInterface = IUnknown;

    // The node the position stands on, with a reference.
    virtual HRESULT GetNode(IAddressSpaceNode** node) = 0;
    // Its item identifier as reached (from the task allocator).
    virtual HRESULT GetItemID(LPOLESTR* itemId) = 0;
};

class COPCBranchPos final : public ComObject<COPCBranchPos, IBrowsePosition> {
public:
    static constexpr const char* kClassName = "COPCBranchPos";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // A position on `root` (the top of the tree).
    explicit COPCBranchPos(ComPtr<COPCMemoryBranch> root);
    explicit COPCBranchPos(std::vector<ComPtr<COPCMemoryBranch>> path);

    HRESULT GetNode(IAddressSpaceNode** node) override;
    HRESULT GetItemID(LPOLESTR* itemId) override;

    // IOPCBrowseServerAddressSpace::ChangeBrowsePosition. Up: E_FAIL at the top. Down: the
    // visible child branch of that name, E_INVALIDARG when none. To: the branch the identifier
    // resolves to ("" is the top), E_INVALIDARG when it resolves to nothing or to a leaf.
    // Any other direction: E_INVALIDARG. A failure leaves the position where it was.
    HRESULT ChangePosition(DWORD direction, std::u16string_view name);

    // IOPCBrowseServerAddressSpace::GetItemID: the full identifier of a name shown at this
    // position (a visible child leaf or branch; "" is the position itself); a name that is
    // already a full identifier (as a flat browse shows them) is returned as it is.
    // E_INVALIDARG when neither.
    HRESULT GetItemIDOf(std::u16string_view itemDataId, std::u16string& itemId) const;

    // IOPCBrowseServerAddressSpace::BrowseOPCItemIDs over this position (enum_item_id.h); the
    // enumeration reports its calls to `calls` when given (a client's), to nobody otherwise.
    HRESULT BrowseItemIDs(DWORD browseFilterType, std::u16string_view nameFilter, VARTYPE dataTypeFilter,
                          DWORD accessRightsFilter, IEnumString** enumerator,
                          IEnumItemIdCallCounter* calls = nullptr) const;

    ComPtr<COPCMemoryBranch> Branch() const;
    std::vector<ComPtr<COPCMemoryBranch>> Path() const;
    std::u16string ItemID() const;

private:
    ~COPCBranchPos() override = default;

    std::vector<ComPtr<COPCMemoryBranch>> path_;  // never empty; guarded by the address-space lock
};

class COPCLeafPos final : public ComObject<COPCLeafPos, IBrowsePosition> {
public:
    static constexpr const char* kClassName = "COPCLeafPos";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    COPCLeafPos(ComPtr<COPCMemoryBranch> branch, ComPtr<COPCMemoryLeaf> leaf);

    HRESULT GetNode(IAddressSpaceNode** node) override;
    // The leaf's identifier through its own parents.
    HRESULT GetItemID(LPOLESTR* itemId) override;

    const ComPtr<COPCMemoryLeaf>& Leaf() const noexcept { return leaf_; }
    const ComPtr<COPCMemoryBranch>& Branch() const noexcept { return branch_; }

private:
    ~COPCLeafPos() override = default;

    const ComPtr<COPCMemoryBranch> branch_;
    const ComPtr<COPCMemoryLeaf> leaf_;
};
