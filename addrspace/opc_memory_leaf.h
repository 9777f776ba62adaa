// COPCMemoryLeaf: a data item of the address space.
//
// Besides the common node fields a leaf carries what a tag and the OPC DA surface ask of a
// data item: its canonical type (what clients see) and device type (what the driver hands
// over), both VT_R8 when made; its access-rights word (readable/writeable, 0 when made); its
// item properties; and the objects the build attaches: the definition (the data-item row the
// PLC driver reads, in the node's definition slot), the scaling conversion and the data source
// (simulation signal) the row names. The conversion and the data source are kept as IUnknown:
// the tag factory takes their interfaces with QueryInterface.
//
// The leaf's data interface ILeafData answers per property identifier (node_interfaces.h).
// Node kinds with values of their own (the counter items) derive and override the virtual
// property operations.
#pragma once

#include <memory>
#include <vector>

#include "addrspace/opc_memory_node.h"
#include "addrspace/opc_property.h"
#include "platform/com/objectcount.h"

class COPCMemoryLeaf : public COPCMemoryNode, public ILeafData, private CountedInstance<COPCMemoryLeaf> {
public:
    static constexpr const char* kClassName = "COPCMemoryLeaf";

    COPCMemoryLeaf() = default;

    COPCMemoryLeaf* AsLeaf() noexcept override { return this; }

    // IUnknown through the node (ILeafData shares the object's identity).
    HRESULT QueryInterface(REFIID iid, void** object) override { return COPCMemoryNode::QueryInterface(iid, object); }
    ULONG AddRef() override { return COPCMemoryNode::AddRef(); }
    ULONG Release() override { return COPCMemoryNode::Release(); }
    HRESULT QueryInterfaceFallback(REFIID iid, void** object) override;

    // ILeafData.
    HRESULT GetAccessRights(DWORD property, DWORD* rights) override;
    HRESULT GetDataType(DWORD property, DWORD selector, VARTYPE* type) override;
    HRESULT GetPropertyType(DWORD property, VARTYPE* type) override;
    HRESULT GetPropertyValue(DWORD property, VARIANT* value) override;
    HRESULT GetDefinition(IUnknown** definition) override;
    HRESULT GetConversion(IUnknown** conversion) override;
    HRESULT GetDataSource(IUnknown** dataSource) override;
    HRESULT GetWriteExclusion(DWORD* excluded) override;

    // The item's rights word (readable/writeable bits).
    DWORD AccessRights() const override;
    DWORD AccessRightsLocked() const noexcept override { return accessRights_; }
    void SetAccessRights(DWORD rights);

    VARTYPE CanonicalType() const;
    VARTYPE DeviceType() const;
    // Both at once: the build sets them when it applies the item's data type (and again when a
    // conversion changes the canonical type).
    void SetDataTypes(VARTYPE canonicalType, VARTYPE deviceType);
    VARTYPE CanonicalTypeLocked() const noexcept { return canonicalType_; }

    ComPtr<IUnknown> Conversion() const;
    // Throws std::bad_alloc (nothing changed then) when the leaf had neither a conversion, a
    // data source nor a property before.
    void SetConversion(ComPtr<IUnknown> conversion);
    ComPtr<IUnknown> DataSource() const;
    void SetDataSource(ComPtr<IUnknown> dataSource);

    // Item properties, kept in the order added; an identifier may be there once.
    // OPC_E_DUPLICATENAME when the leaf already has a property with that identifier;
    // E_INVALIDARG for the identifiers 0 to 8, which every leaf answers itself.
    HRESULT AddProperty(COPCProperty* property);
    HRESULT RemoveProperty(DWORD propertyId);
    // The property with that identifier, E_FAIL (and null) when none.
    HRESULT FindProperty(DWORD propertyId, ComPtr<COPCProperty>& property) const;
    // Every identifier the leaf answers: 1 to 8 and its own properties.
    std::vector<DWORD> PropertyIds() const;

protected:
    ~COPCMemoryLeaf() override = default;

    // The value of one of the standard properties the leaf answers itself (1, 5, 7, 8), with
    // the lock held. EU type and information come from the scaling conversion first, when the
    // leaf has one (analog, and its engineering low and high as VT_ARRAY|VT_R8); this answers
    // for a leaf without one (no EU type, empty information).
    virtual HRESULT GetStandardPropertyValueLocked(DWORD property, VARIANT* value) const;
    COPCProperty* FindPropertyLocked(DWORD propertyId) const noexcept;

private:
    // What most leaves have none of: the scaling conversion, the data source and the leaf's
    // own properties, behind one pointer instead of three members in every leaf.
    struct Extras {
        ComPtr<IUnknown> definition;
        ComPtr<IUnknown> conversion;
        ComPtr<IUnknown> dataSource;
        std::vector<ComPtr<COPCProperty>> properties;
    };
    Extras& ExtrasLocked();  // made on first use; throws std::bad_alloc
    const ComPtr<IUnknown>& ConversionLocked() const noexcept;
    const ComPtr<IUnknown>* DefinitionSlotLocked() const noexcept override {
        return extras_ ? &extras_->definition : nullptr;
    }
    ComPtr<IUnknown>* MakeDefinitionSlotLocked() override { return &ExtrasLocked().definition; }

    VARTYPE canonicalType_ = VT_R8;
    VARTYPE deviceType_ = VT_R8;
    DWORD accessRights_ = 0;
    std::unique_ptr<Extras> extras_;
};
