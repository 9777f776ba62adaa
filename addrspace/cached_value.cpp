/*
 * Replaces a whole value record: copying the value, the one step that can fail, comes before the
 * first field is assigned.
 */
#include "addrspace/cached_value.h"

HRESULT CachedValue::Store(ULONGLONG newUpdateTime, ULONGLONG newTimestamp, WORD newQuality, const VARIANT& newValue,
                           HRESULT newError) noexcept {
    Variant copy;
    if (SUCCEEDED(newError)) {
        const HRESULT hr = copy.CopyFrom(newValue);
        if (FAILED(hr)) return hr;
    }
    value = std::move(copy);
    updateTime = newUpdateTime;
    timestamp = newTimestamp;
    quality = newQuality;
    error = newError;
    return S_OK;
}
