/*
 * Clears a value of quality 0x18 but keeps one of 0x14.
 */
#include "addrspace/quality.h"

HRESULT EmptyIfBad(WORD quality, VARIANT* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    if (!IsBadQuality(quality) || IsLastKnownValueQuality(quality)) return S_OK;
    return VariantClear(value);
}
