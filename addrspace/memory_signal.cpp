/*
 * Keeps one value with its timestamp and quality in memory, so that ReadSource returns what
 * WriteSource last stored. Both copy through a local Variant, and lock_ keeps the three fields
 * consistent.
 */
#include "addrspace/memory_signal.h"

#include "addrspace/cached_value.h"
#include "platform/win32/time.h"

MemorySignal::MemorySignal() noexcept : timestamp_(GetSystemFileTime()) {}

HRESULT MemorySignal::ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) {
    if (property != kValuePropertyId) return kDataSourceNotServed;
    if (timestamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
    Variant copy;
    {
        CriticalSectionLock guard(lock_);
        const HRESULT hr = copy.CopyFrom(value_);
        if (FAILED(hr)) return hr;
        *timestamp = timestamp_;
        *quality = quality_;
    }
    // The caller's old value is released outside the lock and only once the copy exists.
    const HRESULT hr = VariantClear(value);
    if (FAILED(hr)) return hr;
    return copy.Detach(value);
}

HRESULT MemorySignal::WriteSource(DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) {
    if (property != kValuePropertyId) return kDataSourceNotServed;
    if (value == nullptr) return E_POINTER;
    Variant copy;
    // Follows a by-reference value, so the stored copy does not point into the caller's memory.
    const HRESULT hr = VariantCopyInd(&copy, value);
    if (FAILED(hr)) return hr;
    CriticalSectionLock guard(lock_);
    value_ = std::move(copy);
    timestamp_ = timestamp;
    quality_ = quality;
    return S_OK;
}
