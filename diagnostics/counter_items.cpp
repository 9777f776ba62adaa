/*
 * Builds the counter subtree from the top down and answers reads and writes of its items straight
 * from the counter block. BuildCounterBranch attaches the top branch, then its two direct leaves,
 * then one branch per group. Each leaf gets its own CounterValueSource, bound at construction to
 * one identifier and to the block that all sources share. No count is kept here: a read asks the
 * block at that moment, and a write to the clearing item resets it.
 */
#include "diagnostics/counter_items.h"

#include "addrspace/cached_value.h"
#include "addrspace/quality.h"
#include "platform/win32/time.h"

namespace {

// The label of every counter node: the counters come from no configuration table.
constexpr char16_t kCounterLabel[] = u"__Counters";

DWORD RightsOf(DWORD id) noexcept { return id == kCounter_ClearCounters ? kNodeWriteable : kNodeReadable; }

// Canonical and device type. "_ClearCounters" takes any value as it comes (VT_EMPTY): no
// conversion may refuse a write whose value does not matter.
VARTYPE TypeOf(DWORD id) noexcept {
    if (id == kCounter_ClearCounters) return VT_EMPTY;
    // Must agree with what ReadSource puts into the variant: a DATE, which is a double, for this
    // identifier and an int for the plain counts.
    if (id == kCounter_CountersClearedDateTime) return VT_R8;
    return VT_I4;
}

template <class Node>
HRESULT Prepare(COPCAddressSpaceServer& server, Node& node, std::u16string_view name) {
    HRESULT hr = server.Adopt(&node);
    if (SUCCEEDED(hr)) hr = node.SetNodeLabel(kCounterLabel);
    if (SUCCEEDED(hr)) hr = node.SetNodeName(name);
    return hr;
}

// The leaf gets its rights, types and source before AddLeaf puts it in the tree, so a failure up
// to that point leaves the parent unchanged and the ComPtrs release both objects.
HRESULT AddCounterLeaf(COPCAddressSpaceServer& server, CounterBlock& block, COPCMemoryBranch& parent, DWORD id) {
    ComPtr<CounterValueSource> source;
    HRESULT hr = MakeComObject(source, block, id);
    if (FAILED(hr)) return hr;
    ComPtr<CounterLeaf> leaf;
    if (FAILED(hr = MakeComObject(leaf, id))) return hr;
    if (FAILED(hr = Prepare(server, *leaf.Get(), CounterName(id)))) return hr;
    leaf->SetAccessRights(RightsOf(id));
    leaf->SetDataTypes(TypeOf(id), TypeOf(id));
    leaf->SetDataSource(ComPtr<IUnknown>(source->Identity()));
    return parent.AddLeaf(leaf.Get());
}

HRESULT AddCounterGroup(COPCAddressSpaceServer& server, CounterBlock& block, COPCMemoryBranch& counters,
                        CounterGroup group) {
    ComPtr<COPCMemoryBranch> branch;
    HRESULT hr = MakeComObject(branch);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = Prepare(server, *branch.Get(), CounterGroupName(group)))) return hr;
    // Attached before it is filled, so when a leaf fails the group stays in the tree with the
    // leaves added so far.
    if (FAILED(hr = counters.AddBranch(branch.Get()))) return hr;
    // Scans the whole identifier range for each group, so a group's identifiers need not be
    // contiguous.
    for (DWORD id = 0; id < kCounterIdCount; ++id) {
        if (CounterGroupOf(id) != group) continue;
        if (FAILED(hr = AddCounterLeaf(server, block, *branch.Get(), id))) return hr;
    }
    return S_OK;
}

}  // namespace

HRESULT CounterValueSource::ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) {
    // Tested before the pointers, so an unserved property gets this answer even with null outputs.
    if (property != kValuePropertyId) return kDataSourceNotServed;
    if (timestamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
    if (id_ == kCounter_ClearCounters) return OPC_E_BADRIGHTS;
    Variant result;
    if (id_ == kCounter_CountersClearedDateTime) {
        DATE cleared = 0;
        const HRESULT hr = block_.GetClearedTime(&cleared);
        if (FAILED(hr)) return hr;
        result = Variant(cleared);
    } else {
        LONG count = 0;
        const HRESULT hr = block_.Get(id_, &count);
        if (FAILED(hr)) return hr;
        result = Variant(static_cast<int>(count));
    }
    // The outputs are touched only once the block has answered. VariantClear frees what the
    // caller's variant holds, so it must arrive initialised.
    const HRESULT hr = VariantClear(value);
    if (FAILED(hr)) return hr;
    *timestamp = GetSystemFileTime();
    *quality = kQualityGood;
    return result.Detach(value);
}

HRESULT CounterValueSource::WriteSource(DWORD property, ULONGLONG, WORD, const VARIANT*) {
    if (property != kValuePropertyId) return kDataSourceNotServed;
    if (id_ != kCounter_ClearCounters) return OPC_E_BADRIGHTS;
    return block_.ClearAll();
}

DWORD CounterBranch::AccessRightsLocked() const noexcept {
    const DWORD rights = COPCMemoryBranch::AccessRightsLocked();
    return showCounters_ == 0 ? rights | kNodeReadable : rights;
}

HRESULT BuildCounterBranch(COPCAddressSpaceServer& server, CounterBlock& block, CounterPublication publication) {
    // S_FALSE passes SUCCEEDED, so a caller that needs to know whether the branch exists must
    // compare with S_OK.
    if (publication.createCounters == 0) return S_FALSE;
    const ComPtr<COPCMemoryBranch> root = server.Root();
    if (!root) return E_FAIL;

    ComPtr<CounterBranch> counters;
    HRESULT hr = MakeComObject(counters, publication.showCounters);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = Prepare(server, *counters.Get(), CounterGroupName(CounterGroup::Top)))) return hr;
    // Attaching the empty branch first makes a name clash fail before any leaf is created.
    if (FAILED(hr = root->AddBranch(counters.Get()))) return hr;

    for (const DWORD id : {DWORD{kCounter_ClearCounters}, DWORD{kCounter_CountersClearedDateTime}})
        if (FAILED(hr = AddCounterLeaf(server, block, *counters.Get(), id))) return hr;
    for (const CounterGroup group : {CounterGroup::OpcAeCalls, CounterGroup::OpcDaCalls, CounterGroup::PerformanceCounters,
                                     CounterGroup::InternalCounters, CounterGroup::CppObjectCounters})
        if (FAILED(hr = AddCounterGroup(server, block, *counters.Get(), group))) return hr;
    return S_OK;
}

HRESULT BuildCounterBranch(COPCAddressSpaceServer& server, CounterBlock& block, const ServerSettings& settings) {
    return BuildCounterBranch(server, block, CounterPublication{settings.CreateCounters(), settings.ShowCounters()});
}
