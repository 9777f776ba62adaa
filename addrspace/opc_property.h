// COPCProperty: one item property of a leaf. Two texts (its name and its description) and its
// value definition: the OPC property identifier, the data type, the access rights (readable
// when made) and the value. The item identifier of a property is its leaf's item identifier,
// the property separator and the property's name (address_space_server.h).
#pragma once

#include <string>
#include <string_view>

#include "addrspace/node_interfaces.h"
#include "platform/automation/variant.h"
#include "platform/com/comobject.h"

class COPCProperty final : public ComObject<COPCProperty, IOPCItemProperty> {
public:
    static constexpr const char* kClassName = "COPCProperty";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    COPCProperty() = default;
    // A property whose data type is the value's type.
    COPCProperty(DWORD propertyId, std::u16string name, std::u16string description, const VARIANT& value);

    // IOPCItemProperty (each takes the address-space lock).
    HRESULT GetPropertyID(DWORD* property) override;
    HRESULT GetName(LPOLESTR* name) override;
    HRESULT GetDescription(LPOLESTR* description) override;
    HRESULT GetDataType(VARTYPE* type) override;
    HRESULT GetAccessRights(DWORD* rights) override;
    HRESULT GetValue(VARIANT* value) override;

    // For C++ callers; each takes the lock.
    DWORD PropertyId() const;
    void SetPropertyId(DWORD propertyId);
    std::u16string Name() const;
    void SetName(std::u16string name);
    std::u16string Description() const;
    void SetDescription(std::u16string description);
    VARTYPE DataType() const;
    void SetDataType(VARTYPE type);
    DWORD AccessRights() const;
    void SetAccessRights(DWORD rights);
    // Stores a copy of the value; its type becomes the data type. E_OUTOFMEMORY.
    HRESULT SetValue(const VARIANT& value);

    // With the lock held.
    DWORD PropertyIdLocked() const noexcept { return propertyId_; }
    const std::u16string& NameLocked() const noexcept { return name_; }
    VARTYPE DataTypeLocked() const noexcept { return dataType_; }
    DWORD AccessRightsLocked() const noexcept { return accessRights_; }
    HRESULT CopyValueLocked(VARIANT* value) const;

private:
    ~COPCProperty() override = default;

    DWORD propertyId_ = 0;
    std::u16string name_;
    std::u16string description_;
    VARTYPE dataType_ = VT_EMPTY;
    DWORD accessRights_ = kNodeReadable;
    Variant value_;
};
