// The interfaces through which the rest of the server sees the address-space tree, and the
// flag words every node reports.
//
//   IAddressSpaceNode  every node (branch or leaf): names, item identifiers, parent, owner,
//                      flags, label and the node version that tags check.
//   ILeafData          a leaf's data interface: what a tag asks of the data item it serves
//                      (access rights and types per property, property values, the
//                      definition objects the build attached).
//   IOPCItemProperty   one item property of a leaf.
//
// Texts come back as new strings from the task allocator (CoTaskMemFree them); interfaces
// come back with a reference for the caller. Every getter takes the address-space lock for
// reading and every setter takes it for writing (address_space_lock.h).
#pragma once

#include "platform/automation/oletypes.h"
#include "platform/automation/variant.h"
#include "platform/com/unknown.h"
#include "platform/win32/winerror.h"

// Node flags word (the access-rights word every node reports).
inline constexpr DWORD kNodeReadable = 0x00000001;
inline constexpr DWORD kNodeWriteable = 0x00000002;
inline constexpr DWORD kNodeRightsMask = kNodeReadable | kNodeWriteable;
// The node exists and resolves by its item identifier, but no browse shows it.
inline constexpr DWORD kNodeHidden = 0x40000000;
// Set on every node that reports its rights through the generic rule (nodes without rights
// of their own): start at 0; hidden adds kNodeHidden; then 0x80000002 is added; hidden then
// swaps writeable for readable. Visible: 0x80000002; hidden: 0xC0000001.
inline constexpr DWORD kNodeGenericRights = 0x80000000;

constexpr DWORD GenericNodeRights(bool hidden) noexcept {
    DWORD rights = hidden ? kNodeHidden : 0;
    rights += kNodeGenericRights | kNodeWriteable;
    if (hidden) rights = (rights & ~kNodeWriteable) | kNodeReadable;
    return rights;
}

// The text between a branch's item identifier and a child's name, for every branch kind; and
// between a leaf's item identifier and a property's name.
inline constexpr char16_t kItemIdSeparator[] = u".";
inline constexpr char16_t kPropertySeparator[] = u".";

// The characters that the code which generates or splits names may use: 62 letters and
// digits, blank, underscore, hyphen and both round brackets. The tree itself rejects nothing.
inline constexpr char16_t kNameCharacters[] =
    u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ _-()0123456789";

// OPC DA item property identifiers that every leaf knows.
inline constexpr DWORD kPropertyCanonicalType = 1;
inline constexpr DWORD kPropertyValue = 2;
inline constexpr DWORD kPropertyQuality = 3;
inline constexpr DWORD kPropertyTimestamp = 4;
inline constexpr DWORD kPropertyAccessRights = 5;
inline constexpr DWORD kPropertyScanRate = 6;
inline constexpr DWORD kPropertyEuType = 7;
inline constexpr DWORD kPropertyEuInfo = 8;
// The OPC DA data properties: they are facets of the item itself and so have no item
// identifier of their own.
constexpr bool IsDataProperty(DWORD property) noexcept { return property >= 1 && property <= 6; }

// Node version that a node reports once it has left its tree: a tag holding it closes.
inline constexpr LONG kNodeVersionGone = -1;

// Data-type selectors of ILeafData::GetDataType.
inline constexpr DWORD kCanonicalTypeSelector = 0;
inline constexpr DWORD kDeviceTypeSelector = 1;

struct IAddressSpaceNode : IUnknown {
    static constexpr IID kIid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A01");
    using BaseInterface = IUnknown;

    // 1. The item identifier of this node's child named `childName` (null: of the node
    //    itself), composed up to `stopNode` (null: up to the root); neither the root nor the
    //    stop node contributes a name.
    virtual HRESULT GetItemID(IAddressSpaceNode* stopNode, LPCOLESTR childName, LPOLESTR* itemId) = 0;
    // 2.
    virtual HRESULT GetName(LPOLESTR* name) = 0;
    // 3. S_FALSE and null for the root (or a node not linked into a tree).
    virtual HRESULT GetParent(IAddressSpaceNode** parent) = 0;
    // 4. A linked node moves to its new place in the parent's map; E_INVALIDARG when the
    //    parent already has another child of that kind under the new name.
    virtual HRESULT SetName(LPCOLESTR name) = 0;
    // 5. Stores the parent pointer, which takes no reference: the parent must be the branch
    //    that holds this node (AddBranch/AddLeaf call it), or null; any other is E_INVALIDARG,
    //    since a parent that does not hold its child could vanish under it.
    virtual HRESULT SetParent(IAddressSpaceNode* parent) = 0;
    // 6. The second flags word (0 unless somebody set it).
    virtual HRESULT GetFlags(DWORD* flags) = 0;
    // 7.
    virtual HRESULT SetLabel(LPCOLESTR label) = 0;
    // 8.
    virtual HRESULT GetLabel(LPOLESTR* label) = 0;
    // 9. The item identifier of the node itself (GetItemID with no child).
    virtual HRESULT GetItemID(IAddressSpaceNode* stopNode, LPOLESTR* itemId) = 0;
    // 10. The owning address-space server; S_FALSE and null when none is set.
    virtual HRESULT GetOwner(IUnknown** owner) = 0;
    // 11.
    virtual HRESULT SetOwner(IUnknown* owner) = 0;
    // 12. The node's version: 0 when made, one more at every change the build reports
    //     (COPCMemoryNode::MarkChanged), kNodeVersionGone once the node left its tree.
    virtual HRESULT GetVersion(LONG* version) = 0;
};

struct ILeafData : IUnknown {
    static constexpr IID kIid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A02");
    using BaseInterface = IUnknown;

    // Access rights of a property: property 0 and 2 the item's rights word; the other OPC DA
    // properties (1, 3 to 8) and the leaf's own properties are readable unless the property
    // says otherwise; OPC_E_INVALID_PID for a property the leaf does not have.
    virtual HRESULT GetAccessRights(DWORD property, DWORD* rights) = 0;
    // The canonical (selector 0) or device (selector 1) type, for the value property (0 and
    // 2); VT_EMPTY for every other property. E_INVALIDARG for another selector.
    virtual HRESULT GetDataType(DWORD property, DWORD selector, VARTYPE* type) = 0;
    // The VARTYPE in which a property's value comes (its OPC DA item property data type).
    virtual HRESULT GetPropertyType(DWORD property, VARTYPE* type) = 0;
    // The value of a property that the leaf answers itself: 1 (canonical type, VT_I2), 5
    // (access rights, VT_I4), 7 (EU type, VT_I4: 1 analog with a scaling conversion, else 0),
    // 8 (EU information: the conversion's engineering low and high as VT_ARRAY|VT_R8, else
    // VT_EMPTY) and the leaf's own properties. Value, quality, timestamp and scan rate (2, 3, 4, 6) belong to the tag, and
    // they and unknown properties give OPC_E_INVALID_PID. `value` must hold a valid VARIANT;
    // it is cleared first.
    virtual HRESULT GetPropertyValue(DWORD property, VARIANT* value) = 0;
    // The definition object the build attached (for a data item, what the PLC driver reads);
    // S_FALSE and null when none.
    virtual HRESULT GetDefinition(IUnknown** definition) = 0;
    // The scaling conversion the item names, S_FALSE and null when none.
    virtual HRESULT GetConversion(IUnknown** conversion) = 0;
    // The data source (simulation signal) the item names, S_FALSE and null when none.
    virtual HRESULT GetDataSource(IUnknown** dataSource) = 0;
    // The yes/no word a device tag asks before it joins a write: 1 leaves the item out of
    // device writes. A memory leaf answers 0.
    virtual HRESULT GetWriteExclusion(DWORD* excluded) = 0;
};

struct IOPCItemProperty : IUnknown {
    static constexpr IID kIid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A03");
    using BaseInterface = IUnknown;

    virtual HRESULT GetPropertyID(DWORD* property) = 0;
    virtual HRESULT GetName(LPOLESTR* name) = 0;
    virtual HRESULT GetDescription(LPOLESTR* description) = 0;
    virtual HRESULT GetDataType(VARTYPE* type) = 0;
    virtual HRESULT GetAccessRights(DWORD* rights) = 0;
    // A copy of the value; `value` must hold a valid VARIANT, it is cleared first.
    virtual HRESULT GetValue(VARIANT* value) = 0;
};
