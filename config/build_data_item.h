// The rules by which a data-item row becomes an item: its access rights, its canonical and
// device types and its size in PLC registers. Pure functions of the row's columns, shared by
// the build and its tests.
#pragma once

#include "config/data_item_definition.h"
#include "platform/automation/oletypes.h"
#include "platform/win32/wintypes.h"

// Highest area code; 0, 2, 4, 6 and 8 are bit areas, 1, 3, 5, 7, 9, 10, 11 and 12 word areas.
inline constexpr LONG kHighestAreaCode = 12;

constexpr bool IsBitArea(LONG areaCode) noexcept {
    return areaCode >= 0 && areaCode <= 8 && areaCode % 2 == 0;
}
constexpr bool IsWordArea(LONG areaCode) noexcept {
    return (areaCode >= 1 && areaCode <= 9 && areaCode % 2 == 1) || (areaCode >= 10 && areaCode <= kHighestAreaCode);
}

// The access rights of an item:
//  1. bit areas give readable and writeable (3); word areas readable (1), plus writeable (2)
//     unless the item is a bit field; any other area code 0;
//  2. access mode 1 leaves readable only (1);
//  3. a fixed value is readable and writeable (3) whatever steps 1 and 2 gave.
DWORD DataItemAccessRights(LONG areaCode, bool bitField, WORD accessMode, bool fixedValueOn) noexcept;

// The device type of a data type code (1 VT_BOOL, 3 VT_I2, 4 VT_I4, 7 VT_UI2, 8 VT_UI4,
// 10 VT_R4, 16 VT_BSTR); false for any other code.
bool DeviceTypeOfTypeCode(LONG dataTypeCode, VARTYPE& type) noexcept;

// Registers of one element: in a bit area only type 1 fits, taking one register (one bit); in
// a word area types 1, 3 and 7 take one, 4, 8 and 10 two, and 16 takes (length - 1) / 2 + 1.
// 0 when the area does not allow the type (or the area or type code is unknown).
LONG RegistersPerElement(LONG areaCode, LONG dataTypeCode, WORD stringLength) noexcept;

// Works out the item's layout from its columns. `hasConversion` says whether the conversion
// switch is on and the conversion the item names exists: the conversion then gives the
// canonical type (VT_R8, an array of them for an array item), and the type of the code
// becomes the device type. An unknown type code leaves both types VT_R8 and no register
// count; a type that the area does not allow keeps the types and has no register count.
DataItemLayout WorkOutDataItemLayout(const DataItemColumns& columns, bool hasConversion) noexcept;
