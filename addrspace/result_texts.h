// The texts with which the write path reports each step to write tracking (which may turn
// them into events that operators read). Clients and event logs see them exactly as here.
#pragma once

#include <string_view>

inline constexpr std::u16string_view kTextWriteNotWriteable = u"An attempt was made to write into non-writeable item.";
inline constexpr std::u16string_view kTextWriteDeviceConversionFailed =
    u"Unable to convert the value into the device data type.";
inline constexpr std::u16string_view kTextWriteSucceeded = u"Write operation succeeded.";
inline constexpr std::u16string_view kTextWriteFailed = u"Write operation failed.";
inline constexpr std::u16string_view kTextWriteErrorGiven = u"FAILED Error field specified.";
inline constexpr std::u16string_view kTextWriteEmptyValue = u"Incorrect empty value specified.";
inline constexpr std::u16string_view kTextWriteCanonicalConversionFailed =
    u"Unable to convert the value into the canonical data type.";
