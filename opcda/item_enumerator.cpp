/*
 * Walks a cursor over a shared list of item records. Next copies records and moves the cursor past
 * them, Skip only moves it, Reset returns it to the start, and Clone makes a second enumerator
 * over the same list at the same place. The lock guards just the cursor, since the records are
 * only read here.
 */
#include "opcda/item_enumerator.h"

#include <algorithm>

#include "diagnostics/counter_block.h"
#include "platform/com/taskalloc.h"
#include "runtime/out_of_memory.h"

COPCItemEnumerator::COPCItemEnumerator(Records records, CounterBlock* counters, ComPtr<IUnknown> keepAlive,
                                       std::size_t position)
    : records_(std::move(records)), counters_(counters), keepAlive_(std::move(keepAlive)), position_(position) {}

void COPCItemEnumerator::Count(DWORD id) {
    if (counters_ != nullptr) counters_->Increment(id);
}

// CoTaskMemFree accepts null, so a partly filled struct may be passed as long as its unused
// pointers are null and its VARIANT is initialised. The pointers are nulled so that a second call
// frees nothing twice.
void ClearItemAttributes(OPCITEMATTRIBUTES& attributes) noexcept {
    CoTaskMemFree(attributes.szAccessPath);
    CoTaskMemFree(attributes.szItemID);
    CoTaskMemFree(attributes.pBlob);
    attributes.szAccessPath = nullptr;
    attributes.szItemID = nullptr;
    attributes.pBlob = nullptr;
    VariantClear(&attributes.vEUInfo);
}

HRESULT COPCItemEnumerator::Next(ULONG count, OPCITEMATTRIBUTES** items, ULONG* fetched) {
    Count(kCounter_OPCEnumItem_IEnumOPCItemAttributes_Next);
    if (fetched != nullptr) *fetched = 0;
    if (items == nullptr) return E_POINTER;
    *items = nullptr;
    // Without a place for the count only one item may be asked for: the client could not tell
    // how many records it got, nor free them.
    if (fetched == nullptr && count != 1) return E_POINTER;
    if (count == 0) return S_OK;
    CriticalSectionLock guard(lock_);
    // The inner minimum keeps the unsigned subtraction from wrapping if the start position lies
    // past the end. With 5 records and the cursor at 3, 2 are available; a request for 10 then
    // returns those 2 and S_FALSE.
    const std::size_t available = records_->size() - std::min(position_, records_->size());
    const std::size_t take = std::min<std::size_t>(count, available);
    if (take == 0) return S_FALSE;
    OPCITEMATTRIBUTES* array = CoTaskMemAllocArray<OPCITEMATTRIBUTES>(take);
    if (array == nullptr) return CountOutOfMemory(E_OUTOFMEMORY);
    for (std::size_t i = 0; i < take; ++i) {
        const ItemAttributesRecord& record = (*records_)[position_ + i];
        OPCITEMATTRIBUTES& out = array[i];
        // Emptied before the first copy, so that the clean-up below meets only null pointers or
        // memory allocated here.
        out = OPCITEMATTRIBUTES{};
        VariantInit(&out.vEUInfo);
        out.szAccessPath = CoTaskMemDuplicateString(u"", 0);
        out.szItemID = CoTaskMemDuplicateString(record.itemId.c_str(), record.itemId.size());
        HRESULT hr = (out.szAccessPath == nullptr || out.szItemID == nullptr) ? E_OUTOFMEMORY : S_OK;
        if (SUCCEEDED(hr)) hr = VariantCopy(&out.vEUInfo, &record.euInfo);
        if (FAILED(hr)) {
            // The failing entry is included because it may already hold one of its strings. A
            // failure at index 2 clears entries 0, 1 and 2. The cursor has not moved yet, so the
            // client can ask for the same records again.
            for (std::size_t undo = 0; undo <= i; ++undo) ClearItemAttributes(array[undo]);
            CoTaskMemFree(array);
            return CountOutOfMemory(hr);
        }
        out.bActive = record.active;
        out.hClient = record.clientHandle;
        out.hServer = record.serverHandle;
        out.dwAccessRights = record.accessRights;
        out.vtRequestedDataType = record.requestedType;
        out.vtCanonicalDataType = record.canonicalType;
        out.dwEUType = record.euType;
    }
    position_ += take;
    *items = array;
    if (fetched != nullptr) *fetched = static_cast<ULONG>(take);
    return take == count ? S_OK : S_FALSE;
}

HRESULT COPCItemEnumerator::Skip(ULONG count) {
    Count(kCounter_OPCEnumItem_IEnumOPCItemAttributes_Skip);
    CriticalSectionLock guard(lock_);
    const std::size_t available = records_->size() - std::min(position_, records_->size());
    // Skipping stops at the end: with 5 records and the cursor at 3, Skip(4) moves it to 5 and
    // answers S_FALSE.
    const std::size_t skipped = std::min<std::size_t>(count, available);
    position_ += skipped;
    return skipped == count ? S_OK : S_FALSE;
}

HRESULT COPCItemEnumerator::Reset() {
    Count(kCounter_OPCEnumItem_IEnumOPCItemAttributes_Reset);
    CriticalSectionLock guard(lock_);
    position_ = 0;
    return S_OK;
}

HRESULT COPCItemEnumerator::Clone(IEnumOPCItemAttributes** clone) {
    Count(kCounter_OPCEnumItem_IEnumOPCItemAttributes_Clone);
    if (clone == nullptr) return E_POINTER;
    *clone = nullptr;
    ComPtr<COPCItemEnumerator> copy;
    std::size_t position = 0;
    {
        // Held just long enough to read the cursor; the copy is built outside the lock and then
        // moves on its own.
        CriticalSectionLock guard(lock_);
        position = position_;
    }
    const HRESULT hr = MakeComObject(copy, records_, counters_, keepAlive_, position);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    *clone = copy.Detach();
    return S_OK;
}
