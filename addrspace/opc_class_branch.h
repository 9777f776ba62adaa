// COPCClassBranch: a branch that also answers as a node class of its own.
//
// The build uses it for two roles. A template root is registered with the address-space
// server as a node class under (table name, identifier) and is not linked into the browse
// tree. A device (or folder) whose row names a template is bound to that class: it then
// shows, besides its own children, the children of the class (its own child wins when both
// have a name), so Device.TemplateFolder.Item resolves through the device into the template,
// and it carries the template base address the driver adds to the template items'
// addresses. The node path of such an item runs root, device, template folders, template
// item: the device at its head, the shared template leaf at its end.
//
// A class is never bound to itself or to a branch that contains the instance, and the walks
// of the tree skip a branch that is already on their path, so no binding can make a browse
// or a resolution loop.
#pragma once

#include "addrspace/opc_memory_branch.h"

class COPCClassBranch : public COPCMemoryBranch, private CountedInstance<COPCClassBranch> {
public:
    static constexpr const char* kClassName = "COPCClassBranch";

    COPCClassBranch() = default;

    // Binds this branch to `nodeClass` with the template base address. Null unbinds.
    // E_INVALIDARG when the class is this branch or would contain it.
    HRESULT BindNodeClass(COPCMemoryBranch* nodeClass, LONG baseAddress);
    // The bound class, S_FALSE and null when none.
    HRESULT GetNodeClass(ComPtr<COPCMemoryBranch>& nodeClass) const;
    // The template base address (0 unless bound with one).
    LONG BaseAddress() const;

    COPCMemoryBranch* FindBranchLocked(std::u16string_view name, bool includeHidden) const noexcept override;
    COPCMemoryLeaf* FindLeafLocked(std::u16string_view name, bool includeHidden) const noexcept override;
    void CollectBranchesLocked(std::vector<COPCMemoryBranch*>& out, bool includeHidden) const override;
    void CollectLeavesLocked(std::vector<COPCMemoryLeaf*>& out, bool includeHidden) const override;
    COPCMemoryBranch* NextBranchLocked(const NodeName* previousName) const noexcept override;
    COPCMemoryLeaf* NextLeafLocked(const NodeName* previousName) const noexcept override;

    COPCMemoryBranch* NodeClassLocked() const noexcept { return nodeClass_.Get(); }
    LONG BaseAddressLocked() const noexcept { return baseAddress_; }

protected:
    ~COPCClassBranch() override = default;

private:
    ComPtr<COPCMemoryBranch> nodeClass_;
    LONG baseAddress_ = 0;
};
