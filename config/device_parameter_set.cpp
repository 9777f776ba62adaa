/*
 * Copies records and flags in and out by value, so callers never hold pointers into the set;
 * before any setter runs, getters yield zeros.
 */
#include "config/device_parameter_set.h"

HRESULT DeviceParameterSet::SetRecord(const DeviceLimitsRecord* record) {
    if (record == nullptr) return E_POINTER;
    // Replaces all 14 values, so changing one entry means reading the record first.
    limits_ = *record;
    return S_OK;
}

HRESULT DeviceParameterSet::SetFlags(const DeviceFlagsRecord* record) {
    if (record == nullptr) return E_POINTER;
    flags_ = *record;
    return S_OK;
}

HRESULT DeviceParameterSet::GetRecord(DeviceLimitsRecord* record) {
    if (record == nullptr) return E_POINTER;
    *record = limits_;
    return S_OK;
}

HRESULT DeviceParameterSet::GetFlags(DeviceFlagsRecord* record) {
    if (record == nullptr) return E_POINTER;
    *record = flags_;
    return S_OK;
}

HRESULT DeviceParameterSet::SetWordSwap(BOOL on) {
    // Stored as given: -1 reads back as -1, so test for nonzero.
    wordSwap_ = on;
    return S_OK;
}

HRESULT DeviceParameterSet::GetWordSwap(BOOL* on) {
    if (on == nullptr) return E_POINTER;
    *on = wordSwap_;
    return S_OK;
}

HRESULT DeviceParameterSet::GetBitReversal(BOOL* on) {
    if (on == nullptr) return E_POINTER;
    *on = bitReversal_;
    return S_OK;
}

HRESULT DeviceParameterSet::SetBitReversal(BOOL on) {
    // Separate from flags_, so SetFlags leaves it unchanged.
    bitReversal_ = on;
    return S_OK;
}
