// The thirteen memory areas a data item can name, and how each goes on the wire. Five PLC memory
// types are each seen as bits (even codes 0..8) and as words (odd codes 1..9); codes 10 to 12 are
// further word areas sent with memory type 0xFF. A bit-area write carries the 0x80 flag because
// the driver turns it into a read of the covering words and a write of the modified ones.
#pragma once

#include <array>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

namespace plc {

inline constexpr LONG kAreaCount = 13;

struct AreaInfo {
    bool bits = false;         // addresses count bits (16 x word address + bit number)
    BYTE readMemoryType = 0;   // memory type code in read requests
    BYTE writeMemoryType = 0;  // memory type code in write requests
};

// Areas are turned into blocks in this order, word areas of the five memory types first; a
// device's block list follows it too, so the order is part of what the PLC sees.
inline constexpr std::array<LONG, kAreaCount> kPlanningOrder = {1, 3, 5, 7, 9, 0, 2, 4, 6, 8, 10, 11, 12};

constexpr bool IsValidArea(LONG areaCode) noexcept { return areaCode >= 0 && areaCode < kAreaCount; }
constexpr bool IsBitArea(LONG areaCode) noexcept { return areaCode >= 0 && areaCode <= 8 && areaCode % 2 == 0; }
constexpr bool IsWordArea(LONG areaCode) noexcept { return IsValidArea(areaCode) && !IsBitArea(areaCode); }

// E_INVALIDARG for a code outside 0..12 (negative codes included: they come from a file).
HRESULT GetAreaInfo(LONG areaCode, AreaInfo& info) noexcept;

}  // namespace plc
