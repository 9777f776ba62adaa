#include "tagcache/tag_factory.h"

#include "addrspace/data_source.h"
#include "addrspace/memory_signal.h"
#include "addrspace/scaling_conversion.h"
#include "addrspace/value_conversion.h"
#include "config/config_build.h"
#include "config/data_item_definition.h"
#include "tagcache/device_tag.h"

namespace {

// The columns of the item's row, when the build attached them.
bool ItemColumnsOf(COPCMemoryLeaf& leaf, DataItemColumns& columns) {
    ComPtr<IUnknown> attached;
    if (leaf.GetDefinition(attached.ReleaseAndGetAddressOf()) != S_OK || !attached) return false;
    ComPtr<IDataItemDefinition> definition;
    if (FAILED(attached.As(definition))) return false;
    return SUCCEEDED(definition->GetColumns(&columns));
}

}  // namespace

HRESULT CTagFactory::CreateTagForLeaf(const TagCreationRequest& request, IUnknown** tag) {
    if (tag == nullptr) return E_POINTER;
    *tag = nullptr;
    if (request.leaf == nullptr) return E_INVALIDARG;
    ComPtr<COPCTag> made;
    HRESULT hr = MakeTag(request, made);
    if (FAILED(hr)) return hr;
    if (!made) return E_FAIL;
    if (FAILED(hr = SetUpTag(request, *made))) return hr;
    *tag = made->Identity();
    (*tag)->AddRef();
    return S_OK;
}

HRESULT CTagFactory::MakeTag(const TagCreationRequest&, ComPtr<COPCTag>& tag) {
    ComPtr<CDeviceTag> deviceTag;
    const HRESULT hr = MakeComObject(deviceTag);
    if (FAILED(hr)) return hr;
    tag = std::move(deviceTag);
    return S_OK;
}

HRESULT CTagFactory::SetUpTag(const TagCreationRequest& request, COPCTag& tag) {
    HRESULT hr = tag.SetNode(static_cast<ILeafData*>(request.leaf), request.nodePath, 0);
    if (SUCCEEDED(hr)) hr = tag.SetItemID(request.itemId);
    if (SUCCEEDED(hr)) hr = tag.SetItemDataID(request.itemDataId);
    if (SUCCEEDED(hr)) hr = tag.SetConversionStrictness(request.conversionStrictness);
    if (SUCCEEDED(hr)) hr = SetUpDataSource(request, tag);
    if (SUCCEEDED(hr)) hr = SetUpScaling(request, tag);
    if (SUCCEEDED(hr)) hr = SetUpFixedValue(request, tag);
    if (SUCCEEDED(hr)) hr = tag.Initialize();
    return hr;
}

bool CTagFactory::ParentsAreSimulated(const COPCMemoryLeaf& leaf) {
    // The item's own parents, not the path it was resolved through: an item of a template is
    // reached through the device or folder that instantiates the template, but its parents are
    // the template's folders up to the template root, which has none. Whether a template's
    // items are simulated is the template's own matter, the same in every instance.
    for (ComPtr<COPCMemoryBranch> node = leaf.Parent(); node; node = node->Parent()) {
        DWORD flags = 0;
        if (SUCCEEDED(node->GetFlags(&flags)) && (flags & kNodeSimulationSwitch) != 0) return true;
    }
    return false;
}

HRESULT CTagFactory::SetUpDataSource(const TagCreationRequest& request, COPCTag& tag) {
    COPCMemoryLeaf& leaf = *request.leaf;
    ComPtr<IDataSource> carried;
    if (ComPtr<IUnknown> source = leaf.DataSource()) source.As(carried);

    DataItemColumns columns;
    const bool hasColumns = ItemColumnsOf(leaf, columns);
    const bool simulated = hasColumns ? (columns.simulation || ParentsAreSimulated(leaf)) : static_cast<bool>(carried);
    if (!simulated) return S_OK;

    HRESULT hr = tag.SetDataSourceFlag(TRUE);
    if (FAILED(hr)) return hr;
    if (hasColumns && columns.simulationSignalId == 0) {
        // Signal 0 is a variable of the item's own: one memory per tag, never shared.
        ComPtr<MemorySignal> memory;
        if (FAILED(hr = MakeComObject(memory))) return hr;
        return tag.SetDataSource(memory.Get());
    }
    // A signal the configuration does not have leaves the tag without a source.
    return carried ? tag.SetDataSource(carried.Get()) : S_OK;
}

HRESULT CTagFactory::SetUpScaling(const TagCreationRequest& request, COPCTag& tag) {
    ComPtr<IScalingConversion> conversion;
    if (ComPtr<IUnknown> attached = request.leaf->Conversion()) attached.As(conversion);
    // The item's switch decides, not whether the conversion it names exists: an item that
    // should show engineering units but has no conversion must fail its reads and writes
    // rather than pass raw register counts off as engineering values.
    DataItemColumns columns;
    const bool scaled = ItemColumnsOf(*request.leaf, columns) ? columns.conversionOn : static_cast<bool>(conversion);
    if (!scaled) return S_OK;
    HRESULT hr = tag.SetConversion(conversion.Get());
    if (SUCCEEDED(hr)) hr = tag.SetConversionEnabled(TRUE);
    return hr;
}

HRESULT CTagFactory::SetUpFixedValue(const TagCreationRequest& request, COPCTag& tag) {
    DataItemColumns columns;
    if (!ItemColumnsOf(*request.leaf, columns) || !columns.fixedValueOn) return S_OK;
    Variant text(std::u16string_view(columns.fixedValue));
    if (text.vt != VT_BSTR) return text.vt == VT_ERROR ? text.scode : E_OUTOFMEMORY;
    Variant value;
    const VARTYPE canonical = request.leaf->CanonicalType();
    if (canonical == VT_EMPTY || FAILED(ChangeValueType(&value, &text, 0, canonical))) value = text;
    HRESULT hr = tag.SetFixedValue(&value);
    if (SUCCEEDED(hr)) hr = tag.SetFixedValueFlag(TRUE);
    return hr;
}
