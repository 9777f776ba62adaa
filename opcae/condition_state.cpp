// GetConditionState's result: every string and array in task-allocator memory, freed again as
// a whole when any part cannot be had.
#include "opcae/opc_condition.h"

#include "opc/condition_state_memory.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/winerror.h"

namespace {

// `failed` is set but never cleared, so a run of calls can share one flag that is tested at the
// end. A null copy counts as failure for an empty text too.
LPWSTR Duplicate(const std::u16string& text, bool& failed) noexcept {
    LPWSTR copy = CoTaskMemDuplicateString(text.c_str(), text.size());
    if (copy == nullptr) failed = true;
    return copy;
}

}  // namespace

// Clearing the state first lets the failure path free it from any point on. The lock is held to
// the end, so times, sub-conditions and attributes belong to one moment. `attributeIds` is read
// only when the count is not zero.
HRESULT COPCCondition::FillState(DWORD attributeCount, const DWORD* attributeIds, OPCCONDITIONSTATE& state) {
    state = OPCCONDITIONSTATE{};
    CriticalSectionLock lock(lock_);
    bool failed = false;
    state.wState = NewStateLocked();
    state.wQuality = quality_;
    state.ftLastAckTime = UInt64ToFileTime(lastAckTime_);
    state.ftSubCondLastActive = UInt64ToFileTime(subConditionLastActive_);
    state.ftCondLastActive = UInt64ToFileTime(lastActive_);
    state.ftCondLastInactive = UInt64ToFileTime(lastInactive_);
    state.szAcknowledgerID = Duplicate(acknowledgerId_, failed);
    state.szComment = Duplicate(ackComment_, failed);

    // The active sub-condition: the current one while active; none while inactive.
    const SubCondition* active = active_ ? FindSubConditionLocked(subCondition_) : nullptr;
    // An inactive condition yields copies of this empty text instead of null pointers, so a client
    // can read the three strings without a test.
    static const std::u16string kNone;
    state.szActiveSubCondition = Duplicate(active != nullptr ? active->name : kNone, failed);
    state.szASCDefinition = Duplicate(active != nullptr ? active->definition : kNone, failed);
    state.szASCDescription = Duplicate(active != nullptr ? active->description : kNone, failed);
    state.dwASCSeverity = active != nullptr ? active->severity : 0;

    const DWORD subCount = static_cast<DWORD>(subConditions_.size());
    state.pszSCNames = CoTaskMemAllocArray<LPWSTR>(subCount);
    state.pszSCDefinitions = CoTaskMemAllocArray<LPWSTR>(subCount);
    state.pszSCDescriptions = CoTaskMemAllocArray<LPWSTR>(subCount);
    state.pdwSCSeverities = CoTaskMemAllocArray<DWORD>(subCount);
    // With no sub-conditions a null array is no failure, hence the test of the count.
    if (subCount != 0 && (state.pszSCNames == nullptr || state.pszSCDefinitions == nullptr ||
                          state.pszSCDescriptions == nullptr || state.pdwSCSeverities == nullptr))
        failed = true;
    if (!failed) {
        for (DWORD i = 0; i < subCount; ++i) {
            // All pointers are nulled before dwNumSCs is set, so the count never covers
            // uninitialised entries if a later copy fails.
            state.pszSCNames[i] = nullptr;
            state.pszSCDefinitions[i] = nullptr;
            state.pszSCDescriptions[i] = nullptr;
        }
        state.dwNumSCs = subCount;
        for (DWORD i = 0; i < subCount; ++i) {
            state.pszSCNames[i] = Duplicate(subConditions_[i].name, failed);
            state.pszSCDefinitions[i] = Duplicate(subConditions_[i].definition, failed);
            state.pszSCDescriptions[i] = Duplicate(subConditions_[i].description, failed);
            state.pdwSCSeverities[i] = subConditions_[i].severity;
        }
    }

    if (!failed && attributeCount != 0) {
        state.pEventAttributes = CoTaskMemAllocArray<VARIANT>(attributeCount);
        state.pErrors = CoTaskMemAllocArray<HRESULT>(attributeCount);
        if (state.pEventAttributes == nullptr || state.pErrors == nullptr) {
            failed = true;
        } else {
            // VariantCopy clears its destination before writing, so each element must be a valid
            // empty VARIANT first; the count is set only afterwards.
            for (DWORD i = 0; i < attributeCount; ++i) VariantInit(&state.pEventAttributes[i]);
            state.dwNumEventAttrs = attributeCount;
            const EventCategory* category = FindEventCategory(category_);
            for (DWORD i = 0; i < attributeCount && !failed; ++i) {
                const DWORD id = attributeIds[i];
                // Refused attributes do not fail the call: asking a limit condition for
                // kAttributeCurrentValue and kAttributeDeviceName gives S_OK and OPC_E_NOINFO, the
                // second value staying empty. An unknown category refuses every id.
                if (category == nullptr || !CategoryListsAttribute(*category, id)) {
                    // Not an attribute of this condition's category.
                    state.pErrors[i] = OPC_E_NOINFO;
                    continue;
                }
                state.pErrors[i] = S_OK;
                // The acknowledge comment is taken from its own member, the one szComment was
                // copied from, not from the attribute map.
                if (id == kAttributeAckComment) {
                    Variant comment{std::u16string_view(ackComment_)};
                    if (FAILED(VariantCopy(&state.pEventAttributes[i], &comment))) failed = true;
                    continue;
                }
                // An attribute the category lists but nobody has set keeps S_OK with an empty
                // value, as the loop description does for the conditions the alarm sources drive.
                const auto it = attributes_.find(id);
                if (it != attributes_.end() && FAILED(VariantCopy(&state.pEventAttributes[i], &it->second)))
                    failed = true;
            }
        }
    }
    // Copies made before the failure are released together, so the caller gets either a complete
    // state or nothing to free.
    if (failed) {
        FreeConditionStateContents(state);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
