// COPCGroup: IOPCSyncIO and the reads that refreshes share with it.
#include <new>

#include "diagnostics/counter_block.h"
#include "opcda/da_component.h"
#include "opcda/group_support.h"
#include "opcda/opc_group.h"
#include "platform/win32/time.h"
#include "tagcache/opc_scanner.h"
#include "runtime/out_of_memory.h"

using group_support::OutArray;

namespace {

// A cache read of one item, in its requested type. The tag answers the record's error as the
// item's error; a value that cannot be converted fails the item with bad quality.
void ReadItemFromCache(COPCItem& item, ItemState& state) {
    // Set before the read, so a failed item still carries the client's handle.
    state.clientHandle = item.ClientHandle();
    ULONGLONG updateTime = 0;
    HRESULT error = S_OK;
    const HRESULT hr =
        item.Tag()->ReadCache(0, &updateTime, &state.timestamp, &state.quality, &state.value, &error);
    // A failure of the call itself outranks the error stored with the record.
    state.error = FAILED(hr) ? hr : error;
    // VT_EMPTY as requested type means the value is delivered in the type the tag holds. An empty
    // value has nothing to convert.
    if (SUCCEEDED(state.error) && item.RequestedType() != VT_EMPTY && state.value.vt != VT_EMPTY) {
        const HRESULT converted = item.Tag()->ConvertToRequested(&state.value, item.RequestedType());
        // Recorded rather than returned, so a failed conversion goes through the same clean-up as
        // a failed read.
        if (FAILED(converted)) state.error = converted;
    }
    if (FAILED(state.error)) {
        state.value.Clear();
        state.quality = OPC_QUALITY_BAD;
        // Only a missing time is replaced by the current one; a time the tag supplied is kept even
        // for a failed item.
        if (state.timestamp == 0) state.timestamp = GetSystemFileTime();
    }
}

}  // namespace

// Reads `handles` from `source` into `states` (one per handle, in order). Handles that are not
// this group's get OPC_E_INVALIDHANDLE. Device reads go through a pooled read operation of the
// scanner, which resolves the handles through the group's request source.
static HRESULT ReadStates(COPCGroup& group, OPCDATASOURCE source, DWORD count, const OPCHANDLE* handles,
                          std::vector<ItemState>& states) {
    try {
        states.resize(count);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Any other source takes the device path below; COPCGroup::Read refuses values that are
    // neither of the two before coming here.
    if (source == OPC_DS_CACHE) {
        // Read once, so all items of the call are judged by the same group state.
        const bool groupActive = group.IsActive();
        for (DWORD i = 0; i < count; ++i) {
            ComPtr<COPCItem> item = group.FindItem(handles[i]);
            if (!item) {
                // The entry stays in its place, which keeps `states` parallel to `handles`.
                states[i].error = OPC_E_INVALIDHANDLE;
                continue;
            }
            ReadItemFromCache(*item, states[i]);
            // The cache is kept for active items of active groups only: for any other the
            // client is told the value is out of service, whatever the tag holds.
            if (SUCCEEDED(states[i].error) && (!groupActive || !item->IsActive()))
                states[i].quality = OPC_QUALITY_OUT_OF_SERVICE;
        }
        return S_OK;
    }
    COPCScanner* scanner = group.Component().Host().Scanner();
    if (scanner == nullptr) return E_FAIL;
    // Parallel arrays with one slot per handle; `words` brings back what becomes each state's
    // client handle.
    std::vector<DWORD> words(count, 0);
    std::vector<ULONGLONG> timestamps(count, 0);
    std::vector<WORD> qualities(count, 0);
    std::vector<Variant> values(count);
    std::vector<HRESULT> errors(count, S_OK);
    const HRESULT hr = scanner->Read(group.RequestSource(), count, handles, nullptr, words.data(), timestamps.data(),
                                     qualities.data(), static_cast<VARIANT*>(values.data()), errors.data());
    // E_FAIL is not returned but spread over the items below: three handles then give three states
    // with E_FAIL and S_OK from this function, which COPCGroup::Read turns into S_FALSE. Other
    // failures end the call with no states to use.
    if (FAILED(hr) && hr != E_FAIL) return hr;
    for (DWORD i = 0; i < count; ++i) {
        ItemState& state = states[i];
        state.clientHandle = words[i];
        state.timestamp = timestamps[i];
        state.quality = qualities[i];
        state.error = FAILED(hr) ? hr : errors[i];
        // A failed item keeps an empty value, whatever the scanner left in its slot.
        if (SUCCEEDED(state.error)) state.value = std::move(values[i]);
    }
    return S_OK;
}

// S_OK does not mean that every item was read; callers must look at the error in each state.
HRESULT COPCGroup::ReadItemStates(OPCDATASOURCE source, DWORD count, const OPCHANDLE* handles,
                                  std::vector<ItemState>& states) {
    return ReadStates(*this, source, count, handles, states);
}

HRESULT COPCGroup::Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* serverItems, OPCITEMSTATE** itemStates,
                        HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCSyncIO_Read);
    if (itemStates != nullptr) *itemStates = nullptr;
    if (errors != nullptr) *errors = nullptr;
    if (IsRemoved()) return E_FAIL;
    if (count == 0 || serverItems == nullptr || itemStates == nullptr || errors == nullptr) return E_INVALIDARG;
    if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) return E_INVALIDARG;

    // Both arrays free themselves on the returns below until they are released to the client
    // together.
    OutArray<OPCITEMSTATE> stateArray(count);
    OutArray<HRESULT> errorArray(count);
    if (!stateArray.Ok() || !errorArray.Ok()) return CountOutOfMemory(E_OUTOFMEMORY);
    std::vector<ItemState> states;
    const HRESULT hr = ReadStates(*this, source, count, serverItems, states);
    if (FAILED(hr)) return hr;
    bool anyFailed = false;
    // This loop must run to its end without returning: OutArray frees only the array's memory, not
    // the strings or arrays that values already placed in it may own.
    for (DWORD i = 0; i < count; ++i) {
        OPCITEMSTATE& out = stateArray[i];
        out.hClient = states[i].clientHandle;
        out.ftTimeStamp = UInt64ToFileTime(states[i].timestamp);
        out.wQuality = states[i].quality;
        out.wReserved = 0;
        // Initialised for failed items too, so the client can clear every VARIANT in the array
        // without checking its error first.
        VariantInit(&out.vDataValue);
        HRESULT error = states[i].error;
        if (SUCCEEDED(error)) {
            const HRESULT copied = states[i].value.Detach(&out.vDataValue);
            // A value that cannot be handed over fails its own item only.
            if (FAILED(copied)) error = copied;
        }
        errorArray[i] = error;
        if (FAILED(error)) anyFailed = true;
    }
    *itemStates = stateArray.Release();
    *errors = errorArray.Release();
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCGroup::Write(DWORD count, OPCHANDLE* serverItems, VARIANT* values, HRESULT** errors) {
    Counters().Increment(kCounter_OPCGroup_IOPCSyncIO_Write);
    if (errors != nullptr) *errors = nullptr;
    if (IsRemoved()) return E_FAIL;
    if (count == 0 || serverItems == nullptr || values == nullptr || errors == nullptr) return E_INVALIDARG;
    OutArray<HRESULT> errorArray(count);
    if (!errorArray.Ok()) return CountOutOfMemory(E_OUTOFMEMORY);
    COPCScanner* scanner = component_->Host().Scanner();
    if (scanner == nullptr) return E_FAIL;
    // Preset, so an entry the scanner does not touch reads as S_OK.
    for (DWORD i = 0; i < count; ++i) errorArray[i] = S_OK;
    const HRESULT hr = scanner->Write(RequestSource(), count, serverItems, nullptr, values, errorArray.Get());
    // The same split as for device reads: E_FAIL goes on to the items, any other failure ends the
    // call and frees the array.
    if (FAILED(hr) && hr != E_FAIL) return hr;
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        // Overwrites whatever the scanner entered: two items with E_FAIL overall give E_FAIL twice
        // and S_FALSE as the result.
        if (FAILED(hr)) errorArray[i] = hr;
        if (FAILED(errorArray[i])) anyFailed = true;
    }
    *errors = errorArray.Release();
    return anyFailed ? S_FALSE : S_OK;
}

// Reads the active items and sends them in one data-change callback. With no active item it
// returns S_FALSE and sends nothing.
HRESULT COPCGroup::SendRefresh(OPCDATASOURCE source, DWORD transactionId) {
    std::vector<ComPtr<COPCItem>> items = ActiveItems();
    if (items.empty()) return S_FALSE;
    std::vector<OPCHANDLE> handles;
    handles.reserve(items.size());
    // The items are passed on as handles and looked up again by the read, so one removed in
    // between arrives in a cache refresh with OPC_E_INVALIDHANDLE instead of a value.
    for (const ComPtr<COPCItem>& item : items) handles.push_back(item->ServerHandle());
    std::vector<ItemState> states;
    const HRESULT hr = ReadStates(*this, source, static_cast<DWORD>(handles.size()), handles.data(), states);
    if (FAILED(hr)) return hr;
    // Moves the values out of `states`, which must not be used for them afterwards.
    group_support::CallbackArrays arrays(states);
    CallDataChange(transactionId, arrays);
    return S_OK;
}
