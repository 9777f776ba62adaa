/*
 * Answers a client's question for the limit settings behind a list of source names.
 * FindConditionLimits follows one name from the condition through the address space to the limit
 * definition, FillEntry copies the columns found into a plain structure, and GetConditionLimits
 * does this for each name. A name that fails gets its own error code and does not stop the others.
 * The arrays and message strings are task-allocator memory that passes to the caller.
 */
#include "opcae/condition_limits.h"

#include <new>

#include "addrspace/opc_memory_leaf.h"
#include "config/data_item_definition.h"
#include "opcae/event_categories.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/winerror.h"
#include "runtime/out_of_memory.h"

// A break anywhere along the chain gives E_INVALIDARG; only the final GetColumns passes its own
// result on. `columns` is not touched before that call.
HRESULT FindConditionLimits(COPCEventServer& server, std::u16string_view source, LimitAlarmColumns& columns) {
    if (source.empty()) return E_INVALIDARG;
    // The condition first: the store is keyed by the exact source name, while the tree's
    // resolution might accept other spellings of the same item.
    ComPtr<COPCCondition> condition;
    if (FAILED(server.LookupCondition(source, kConditionLimitExceeded, condition))) return E_INVALIDARG;
    // The condition store outlives a configuration: the item must still name a limit
    // definition in the one the server runs now.
    const ComPtr<COPCAddressSpaceServer> root = server.Root();
    if (!root) return E_INVALIDARG;
    ComPtr<COPCMemoryLeaf> leaf;
    if (FAILED(root->ResolveLeaf(source, leaf)) || !leaf) return E_INVALIDARG;
    ComPtr<IUnknown> attached;
    // Only S_OK together with an object counts: a success code such as S_FALSE means there is
    // nothing to follow.
    if (leaf->GetDefinition(attached.ReleaseAndGetAddressOf()) != S_OK || !attached) return E_INVALIDARG;
    ComPtr<IDataItemDefinition> item;
    if (FAILED(attached->QueryInterface(IDataItemDefinition::kIid, item.ReleaseAndGetVoidAddress())) || !item)
        return E_INVALIDARG;
    DataItemColumns itemColumns;
    if (FAILED(item->GetColumns(&itemColumns)) || !itemColumns.alarmOn) return E_INVALIDARG;
    ComPtr<ILimitAlarmDefinition> definition;
    if (item->GetLimitAlarm(definition.ReleaseAndGetAddressOf()) != S_OK || !definition) return E_INVALIDARG;
    return definition->GetColumns(&columns);
}

namespace {

// `entry` must come in zeroed, because the clean-up below frees every message pointer in it,
// including those not reached yet.
HRESULT FillEntry(COPCEventServer& server, LPCWSTR source, QVCONDITIONLIMITS& entry) {
    if (source == nullptr) return E_INVALIDARG;
    LimitAlarmColumns columns;
    HRESULT hr = FindConditionLimits(server, source, columns);
    if (FAILED(hr)) return hr;
    for (DWORD k = 0; k < QV_LIMIT_COUNT; ++k) {
        const LimitAlarmLimit& limit = columns.limits[k];
        QVALARMLIMIT& out = entry.limits[k];
        out.bEnabled = limit.enabled ? TRUE : FALSE;
        out.lSeverity = limit.severity;
        out.dblLimit = limit.limit;
        out.szMessage = CoTaskMemDuplicateString(limit.message.c_str(), limit.message.size());
        if (out.szMessage == nullptr) {
            // If the copy for k = 2 fails, messages 0 and 1 are freed and the others are null,
            // which CoTaskMemFree ignores. Clearing the entry then keeps freed pointers from
            // reaching the client.
            for (QVALARMLIMIT& made : entry.limits) CoTaskMemFree(made.szMessage);
            entry = QVCONDITIONLIMITS{};
            return E_OUTOFMEMORY;
        }
    }
    entry.dblDeadband = columns.deadbandPercent;
    return S_OK;
}

}  // namespace

HRESULT GetConditionLimits(COPCEventServer& server, DWORD count, LPWSTR* sources, QVCONDITIONLIMITS** limits,
                           HRESULT** errors) {
    // Whichever output is given is cleared, also when the other is missing.
    if (limits != nullptr) *limits = nullptr;
    if (errors != nullptr) *errors = nullptr;
    if (limits == nullptr || errors == nullptr) return E_INVALIDARG;
    if (count == 0) return S_OK;
    if (sources == nullptr || count > IQVConditionLimits::kMostSources) return E_INVALIDARG;
    auto* entries = CoTaskMemAllocArray<QVCONDITIONLIMITS>(count);
    auto* results = CoTaskMemAllocArray<HRESULT>(count);
    if (entries == nullptr || results == nullptr) {
        // One of the two may have been obtained; freeing the null one does nothing.
        CoTaskMemFree(entries);
        CoTaskMemFree(results);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    bool allSucceeded = true;
    for (DWORD k = 0; k < count; ++k) {
        // Task memory comes uninitialised. Zeroing meets FillEntry's precondition and gives a
        // failed source null message pointers.
        entries[k] = QVCONDITIONLIMITS{};
        HRESULT hr = E_OUTOFMEMORY;
        try {
            hr = FillEntry(server, sources[k], entries[k]);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
        // Counted here once for both ways of running out, the returned code and the caught
        // exception.
        if (hr == E_OUTOFMEMORY) CountOutOfMemory(hr);
        results[k] = hr;
        if (hr != S_OK) allSucceeded = false;
    }
    *limits = entries;
    *errors = results;
    // With three names of which the second is unknown, the errors are S_OK, E_INVALIDARG, S_OK and
    // the call returns S_FALSE, with both arrays handed out.
    return allSucceeded ? S_OK : S_FALSE;
}
