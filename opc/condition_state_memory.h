// Freeing an OPCCONDITIONSTATE: GetConditionState hands out the structure and every string,
// array and VARIANT inside it from the task allocator, and the caller frees them all. The server
// uses the contents form to take back a half-filled answer; clients use the whole form.
#pragma once

#include "opc/opcae.h"
#include "platform/automation/variant.h"
#include "platform/com/taskalloc.h"

// Frees what the structure points to (not the structure itself) and leaves it empty.
inline void FreeConditionStateContents(OPCCONDITIONSTATE& state) noexcept {
    CoTaskMemFree(state.szActiveSubCondition);
    CoTaskMemFree(state.szASCDefinition);
    CoTaskMemFree(state.szASCDescription);
    CoTaskMemFree(state.szAcknowledgerID);
    CoTaskMemFree(state.szComment);
    for (LPWSTR* names : {state.pszSCNames, state.pszSCDefinitions, state.pszSCDescriptions}) {
        if (names == nullptr) continue;
        for (DWORD k = 0; k < state.dwNumSCs; ++k) CoTaskMemFree(names[k]);
        CoTaskMemFree(names);
    }
    CoTaskMemFree(state.pdwSCSeverities);
    if (state.pEventAttributes != nullptr)
        for (DWORD k = 0; k < state.dwNumEventAttrs; ++k) VariantClear(&state.pEventAttributes[k]);
    CoTaskMemFree(state.pEventAttributes);
    CoTaskMemFree(state.pErrors);
    state = OPCCONDITIONSTATE{};
}

// Frees a state as GetConditionState handed it out: its contents, then the structure. Null is
// nothing to free.
inline void FreeConditionState(OPCCONDITIONSTATE* state) noexcept {
    if (state == nullptr) return;
    FreeConditionStateContents(*state);
    CoTaskMemFree(state);
}
