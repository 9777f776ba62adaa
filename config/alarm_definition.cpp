/*
 * Answers the getters of both alarm definition classes from the columns each object stores; a null
 * output pointer gives E_POINTER and leaves the object untouched.
 */
#include "config/alarm_definition.h"

#include <new>

HRESULT DigitalAlarmDefinition::GetIdentifier(LONG* identifier) {
    if (identifier == nullptr) return E_POINTER;
    *identifier = columns_.identifier;
    return S_OK;
}

HRESULT DigitalAlarmDefinition::GetColumns(DigitalAlarmColumns* columns) {
    if (columns == nullptr) return E_POINTER;
    // Copying the strings can allocate; the exception must not leave a COM method, so it becomes
    // an HRESULT.
    try {
        *columns = columns_;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT LimitAlarmDefinition::GetIdentifier(LONG* identifier) {
    if (identifier == nullptr) return E_POINTER;
    *identifier = columns_.identifier;
    return S_OK;
}

HRESULT LimitAlarmDefinition::GetColumns(LimitAlarmColumns* columns) {
    if (columns == nullptr) return E_POINTER;
    try {
        *columns = columns_;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
