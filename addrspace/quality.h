// The OPC quality word of a value and the rules that depend on it. Only the low byte carries
// meaning here: its top two bits are the class, the next three the sub-status.
#pragma once

#include "platform/automation/variant.h"
#include "platform/win32/wintypes.h"

inline constexpr WORD kQualityClassMask = 0xC0;
inline constexpr WORD kQualityBad = 0x00;
inline constexpr WORD kQualityUncertain = 0x40;
inline constexpr WORD kQualityGood = 0xC0;

// Qualities the server produces itself besides the plain classes.
inline constexpr WORD kQualityConfigurationError = 0x04;  // bad: e.g. a simulated item without a signal
inline constexpr WORD kQualityCommunicationFailure = 0x18;  // bad: the PLC cannot be reached

inline constexpr WORD kQualitySubStatusMask = 0x1C;
inline constexpr WORD kQualityLastKnownValue = 0x14;  // bad, but the value is the last one known

constexpr bool IsGoodQuality(WORD quality) noexcept { return (quality & kQualityClassMask) == kQualityGood; }
constexpr bool IsBadQuality(WORD quality) noexcept { return (quality & kQualityClassMask) == kQualityBad; }
constexpr bool IsUncertainQuality(WORD quality) noexcept {
    return (quality & kQualityClassMask) == kQualityUncertain;
}
constexpr bool IsLastKnownValueQuality(WORD quality) noexcept {
    return (quality & kQualitySubStatusMask) == kQualityLastKnownValue;
}

// A bad value is not handed to anyone, except a last known value, which is kept as it is
// because telling the client what was last seen is the point of that sub-status. Clears
// `value` to VT_EMPTY in the first case; E_INVALIDARG for a null value, or the failure of
// clearing it.
HRESULT EmptyIfBad(WORD quality, VARIANT* value) noexcept;
