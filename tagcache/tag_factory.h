// CTagFactory: makes the tag of a data-item leaf and sets it up from what the configuration
// build attached to the leaf. The address-space server calls it (ITagFactory) when the tag
// cache asks for the tag of an item identifier that has none yet.
//
// Set-up, in this order, on the tag MakeTag made:
//   1. SetNode with the leaf and the path it was resolved through (no leaf handles exist in
//      this tree: 0), SetItemID, SetItemDataID, SetConversionStrictness;
//   2. data source: an item is simulated when its own simulation switch is on or when one of
//      its own parents has the simulation switch (kNodeSimulationSwitch of the node's second
//      flags word), looking upwards from its parent to the node without a parent. A
//      simulated item gets the data-source flag and the signal the leaf carries; an item
//      naming signal 0 gets a MemorySignal of its own; one naming a signal that does not
//      exist gets none (its reads then say configuration error). A leaf without an item
//      definition (made by hand, not by the build) has no switch of its own: it is simulated
//      when it carries a data source;
//   3. scaling: with the item's conversion switch on, the tag's conversion is enabled and
//      set to the conversion the leaf carries. When the conversion the item names does not
//      exist the tag has none, and its conversions fail (E_FAIL), so the item reads bad
//      instead of serving raw values. A leaf without an item definition scales when it
//      carries a conversion;
//   4. fixed value: with the item's fixed-value switch on, the flag is set and the value is
//      the fixed-value text converted to the item's canonical type. Text that does not
//      convert is kept as text: the item still never reads its device, and whoever reads it
//      gets the conversion's error rather than a made-up number;
//   5. Initialize (the driver tag reads its item definition there); a failure drops the tag.
// A template's items hang below the template root, not below the devices and folders that use
// the template: a simulated device or folder does not simulate the template items reached
// through it, while a simulated template folder simulates its items in every instance.
//
// The driver's factory derives and overrides MakeTag to make its own tag class; SetUpTag is
// the whole set-up above, for a derived factory that wants to add a step.
#pragma once

#include "addrspace/address_space_server.h"
#include "platform/com/comobject.h"
#include "tagcache/opc_tag.h"

class CTagFactory : public ComObject<CTagFactory, ITagFactory> {
public:
    static constexpr const char* kClassName = "CTagFactory";
    // Held by the address-space server, which is kept alive by others.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    CTagFactory() = default;

    // E_INVALIDARG without a leaf, E_POINTER without an out pointer; the failure of any
    // set-up step otherwise, with no tag handed out.
    HRESULT CreateTagForLeaf(const TagCreationRequest& request, IUnknown** tag) override;

protected:
    ~CTagFactory() override = default;

    // A new tag for the leaf: a CDeviceTag here.
    virtual HRESULT MakeTag(const TagCreationRequest& request, ComPtr<COPCTag>& tag);
    virtual HRESULT SetUpTag(const TagCreationRequest& request, COPCTag& tag);

    // The steps of SetUpTag.
    static HRESULT SetUpDataSource(const TagCreationRequest& request, COPCTag& tag);
    static HRESULT SetUpScaling(const TagCreationRequest& request, COPCTag& tag);
    static HRESULT SetUpFixedValue(const TagCreationRequest& request, COPCTag& tag);
    // Whether one of the leaf's own parents, up to the node without a parent (the address-space
    // root, or a template root), has its simulation switch on.
    static bool ParentsAreSimulated(const COPCMemoryLeaf& leaf);
};
