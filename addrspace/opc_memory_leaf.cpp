/*
 * Answers, per property identifier, for the rights, types and values of one data item, and keeps
 * the objects attached to it. GetAccessRights, GetPropertyType and GetPropertyValue try the
 * standard identifiers before the leaf's own property list and end in OPC_E_INVALID_PID. Public
 * methods take the address-space lock themselves and hand over to Locked helpers, which rely on
 * the caller holding it. Conversion, data source, definition and own properties share one Extras
 * block that is not allocated until something is stored, so readers test extras_ first.
 */
#include "addrspace/opc_memory_leaf.h"

#include <algorithm>
#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/scaling_conversion.h"

namespace {

constexpr DWORD kValuePropertyInTag = 0;

// Both identifiers also fall inside the range of IsStandardProperty, so GetAccessRights must test
// for the value first; otherwise the value would be reported as merely readable.
bool IsValueProperty(DWORD property) noexcept { return property == kValuePropertyInTag || property == kPropertyValue; }

// Identifiers every leaf answers without a property object of its own.
bool IsStandardProperty(DWORD property) noexcept { return property <= kPropertyEuInfo; }

bool IsEngineeringUnitsProperty(DWORD property) noexcept {
    return property == kPropertyEuType || property == kPropertyEuInfo;
}

constexpr LONG kEuTypeNone = 0;
constexpr LONG kEuTypeAnalog = 1;

// The ranges of the scaling conversion a leaf carries, when it has one. The build attaches a
// conversion only to items whose conversion switch is on.
ComPtr<IScalingRanges> RangesOf(const ComPtr<IUnknown>& conversion) noexcept {
    ComPtr<IScalingRanges> ranges;
    // The result of As is not checked: ranges starts out null, and callers read null as a leaf
    // without engineering ranges.
    if (conversion) conversion.As(ranges);
    return ranges;
}

}  // namespace

HRESULT COPCMemoryLeaf::QueryInterfaceFallback(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // ILeafData is a second base with its own address inside the object, so the cast is needed: a
    // plain `this` stored through void** would hand the caller the wrong vtable.
    if (iid == ILeafData::kIid) {
        *object = static_cast<ILeafData*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Needs the write lock, because the first call stores extras_. If the allocation throws, extras_
// is still null and the leaf is unchanged.
COPCMemoryLeaf::Extras& COPCMemoryLeaf::ExtrasLocked() {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
}

const ComPtr<IUnknown>& COPCMemoryLeaf::ConversionLocked() const noexcept {
    // The shared empty pointer lets both cases return a reference. A reference into extras_ holds
    // only under the lock, which is why Conversion returns a copy.
    static const ComPtr<IUnknown> none;
    return extras_ ? extras_->conversion : none;
}

// Gives null both for a leaf without Extras and for an unknown identifier. The pointer carries no
// reference: use it under the lock, or store it in a ComPtr first as FindProperty does.
COPCProperty* COPCMemoryLeaf::FindPropertyLocked(DWORD propertyId) const noexcept {
    if (!extras_) return nullptr;
    for (const auto& property : extras_->properties)
        if (property->PropertyIdLocked() == propertyId) return property.Get();
    return nullptr;
}

HRESULT COPCMemoryLeaf::GetAccessRights(DWORD property, DWORD* rights) {
    if (rights == nullptr) return E_POINTER;
    CReadLock lock;
    if (IsValueProperty(property)) {
        *rights = AccessRightsLocked();
        return S_OK;
    }
    // The value identifiers were taken above, so what is left here is readable whatever the item's
    // own rights word says.
    if (IsStandardProperty(property)) {
        *rights = kNodeReadable;
        return S_OK;
    }
    if (const COPCProperty* own = FindPropertyLocked(property)) {
        *rights = own->AccessRightsLocked();
        return S_OK;
    }
    *rights = 0;
    return OPC_E_INVALID_PID;
}

HRESULT COPCMemoryLeaf::GetDataType(DWORD property, DWORD selector, VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    *type = VT_EMPTY;
    // An unknown selector fails for every property, while a known selector on anything but the
    // value succeeds with VT_EMPTY.
    if (selector != kCanonicalTypeSelector && selector != kDeviceTypeSelector) return E_INVALIDARG;
    if (!IsValueProperty(property)) return S_OK;
    CReadLock lock;
    *type = selector == kCanonicalTypeSelector ? canonicalType_ : deviceType_;
    return S_OK;
}

HRESULT COPCMemoryLeaf::GetPropertyType(DWORD property, VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    CReadLock lock;
    switch (property) {
    case kValuePropertyInTag:
    case kPropertyValue: *type = canonicalType_; return S_OK;
    case kPropertyCanonicalType: *type = VT_I2; return S_OK;
    case kPropertyQuality: *type = VT_I2; return S_OK;
    case kPropertyTimestamp: *type = VT_DATE; return S_OK;
    case kPropertyAccessRights: *type = VT_I4; return S_OK;
    case kPropertyScanRate: *type = VT_R4; return S_OK;
    case kPropertyEuType: *type = VT_I4; return S_OK;
    case kPropertyEuInfo:
        *type = RangesOf(ConversionLocked()) ? static_cast<VARTYPE>(VT_ARRAY | VT_R8) : static_cast<VARTYPE>(VT_EMPTY);
        return S_OK;
    default: break;
    }
    if (const COPCProperty* own = FindPropertyLocked(property)) {
        *type = own->DataTypeLocked();
        return S_OK;
    }
    *type = VT_EMPTY;
    return OPC_E_INVALID_PID;
}

// Relies on GetPropertyValue having cleared the variant: for kPropertyEuInfo nothing is written,
// and the S_OK then stands for an empty value.
HRESULT COPCMemoryLeaf::GetStandardPropertyValueLocked(DWORD property, VARIANT* value) const {
    switch (property) {
    case kPropertyCanonicalType:
        value->vt = VT_I2;
        value->iVal = static_cast<SHORT>(canonicalType_);
        return S_OK;
    case kPropertyAccessRights:
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(accessRights_);
        return S_OK;
    case kPropertyEuType:
        value->vt = VT_I4;
        value->lVal = kEuTypeNone;
        return S_OK;
    case kPropertyEuInfo:
        return S_OK;  // VT_EMPTY
    default:
        // Value, quality, timestamp and scan rate are the tag's.
        return OPC_E_INVALID_PID;
    }
}

HRESULT COPCMemoryLeaf::GetPropertyValue(DWORD property, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    // The caller must pass an initialised variant, since VariantClear reads its type to release
    // the old content. Later error returns of this method then leave no stale value behind.
    const HRESULT cleared = VariantClear(value);
    if (FAILED(cleared)) return cleared;
    if (IsEngineeringUnitsProperty(property)) {
        // A data item with a scaling conversion is analog, with the conversion's engineering
        // range as its EU information. The conversion is asked outside the tree's lock.
        if (const ComPtr<IScalingRanges> ranges = RangesOf(Conversion())) {
            if (property == kPropertyEuType) {
                value->vt = VT_I4;
                value->lVal = kEuTypeAnalog;
                return S_OK;
            }
            return GetEngineeringUnitsInfo(*ranges.Get(), value);
        }
    }
    CReadLock lock;
    // EU identifiers get here too when the leaf has no ranges, and EU type then yields
    // kEuTypeNone. The call is virtual, so a derived kind can answer identifiers this class
    // refuses.
    if (IsStandardProperty(property)) return GetStandardPropertyValueLocked(property, value);
    if (const COPCProperty* own = FindPropertyLocked(property)) return own->CopyValueLocked(value);
    return OPC_E_INVALID_PID;
}

HRESULT COPCMemoryLeaf::GetDefinition(IUnknown** definition) {
    if (definition == nullptr) return E_POINTER;
    // Definition takes the lock and returns a counted pointer; Detach passes that reference on,
    // and the caller must release it. S_FALSE is a success code, so SUCCEEDED alone does not tell
    // that a definition exists.
    ComPtr<IUnknown> held = Definition();
    *definition = held.Detach();
    return *definition != nullptr ? S_OK : S_FALSE;
}

HRESULT COPCMemoryLeaf::GetConversion(IUnknown** conversion) {
    if (conversion == nullptr) return E_POINTER;
    ComPtr<IUnknown> held = Conversion();
    *conversion = held.Detach();
    return *conversion != nullptr ? S_OK : S_FALSE;
}

HRESULT COPCMemoryLeaf::GetDataSource(IUnknown** dataSource) {
    if (dataSource == nullptr) return E_POINTER;
    ComPtr<IUnknown> held = DataSource();
    *dataSource = held.Detach();
    return *dataSource != nullptr ? S_OK : S_FALSE;
}

HRESULT COPCMemoryLeaf::GetWriteExclusion(DWORD* excluded) {
    if (excluded == nullptr) return E_POINTER;
    *excluded = 0;
    return S_OK;
}

DWORD COPCMemoryLeaf::AccessRights() const {
    CReadLock lock;
    return accessRights_;
}

void COPCMemoryLeaf::SetAccessRights(DWORD rights) {
    CWriteLock lock;
    accessRights_ = rights;
}

VARTYPE COPCMemoryLeaf::CanonicalType() const {
    CReadLock lock;
    return canonicalType_;
}

VARTYPE COPCMemoryLeaf::DeviceType() const {
    CReadLock lock;
    return deviceType_;
}

void COPCMemoryLeaf::SetDataTypes(VARTYPE canonicalType, VARTYPE deviceType) {
    CWriteLock lock;
    canonicalType_ = canonicalType;
    deviceType_ = deviceType;
}

ComPtr<IUnknown> COPCMemoryLeaf::Conversion() const {
    CReadLock lock;
    return ConversionLocked();
}

void COPCMemoryLeaf::SetConversion(ComPtr<IUnknown> conversion) {
    // Declared before the lock because locals are destroyed in reverse order: the old conversion
    // is released only after the lock is free, as its Release may run foreign code.
    ComPtr<IUnknown> previous;
    CWriteLock lock;
    // Clearing a leaf that never had Extras must not allocate the block just to store null in it.
    if (!conversion && !extras_) return;
    previous = std::exchange(ExtrasLocked().conversion, std::move(conversion));
}

ComPtr<IUnknown> COPCMemoryLeaf::DataSource() const {
    CReadLock lock;
    return extras_ ? extras_->dataSource : nullptr;
}

void COPCMemoryLeaf::SetDataSource(ComPtr<IUnknown> dataSource) {
    ComPtr<IUnknown> previous;
    CWriteLock lock;
    if (!dataSource && !extras_) return;
    previous = std::exchange(ExtrasLocked().dataSource, std::move(dataSource));
}

HRESULT COPCMemoryLeaf::AddProperty(COPCProperty* property) {
    if (property == nullptr) return E_POINTER;
    try {
        CWriteLock lock;
        const DWORD id = property->PropertyIdLocked();
        // The query methods answer these identifiers before they look at the list, so a property
        // stored under one of them could not be reached.
        if (IsStandardProperty(id)) return E_INVALIDARG;
        if (FindPropertyLocked(id) != nullptr) return OPC_E_DUPLICATENAME;
        ExtrasLocked().properties.emplace_back(property);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCMemoryLeaf::RemoveProperty(DWORD propertyId) {
    // Outlives the lock, as in SetConversion, so a property whose last reference this is ends
    // outside it.
    ComPtr<COPCProperty> removed;
    CWriteLock lock;
    if (!extras_) return E_FAIL;
    std::vector<ComPtr<COPCProperty>>& properties = extras_->properties;
    const auto it = std::find_if(properties.begin(), properties.end(),
                                 [propertyId](const ComPtr<COPCProperty>& p) { return p->PropertyIdLocked() == propertyId; });
    if (it == properties.end()) return E_FAIL;
    removed = std::move(*it);
    properties.erase(it);
    return S_OK;
}

HRESULT COPCMemoryLeaf::FindProperty(DWORD propertyId, ComPtr<COPCProperty>& property) const {
    CReadLock lock;
    property = FindPropertyLocked(propertyId);
    return property ? S_OK : E_FAIL;
}

std::vector<DWORD> COPCMemoryLeaf::PropertyIds() const {
    std::vector<DWORD> ids;
    // Identifier 0 is left out although queries accept it. A leaf with own properties 5000 and
    // 5001 returns 1 to 8, then 5000, 5001.
    for (DWORD id = kPropertyCanonicalType; id <= kPropertyEuInfo; ++id) ids.push_back(id);
    CReadLock lock;
    if (extras_)
        for (const auto& property : extras_->properties) ids.push_back(property->PropertyIdLocked());
    return ids;
}
