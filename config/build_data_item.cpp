/*
 * Turns the columns of a data item into its access rights, types and register count.
 * WorkOutDataItemLayout combines the other three functions, which depend on nothing but their
 * arguments and can also be called alone.
 */
#include "config/build_data_item.h"

#include "addrspace/node_interfaces.h"

DWORD DataItemAccessRights(LONG areaCode, bool bitField, WORD accessMode, bool fixedValueOn) noexcept {
    DWORD rights = 0;
    if (IsBitArea(areaCode)) {
        rights = kNodeReadable | kNodeWriteable;
    } else if (IsWordArea(areaCode)) {
        rights = kNodeReadable;
        if (!bitField) rights |= kNodeWriteable;
    }
    // These two steps assign instead of masking, so their order decides: with access mode 1 and a
    // fixed value the item ends up readable and writeable, whatever its area.
    if (accessMode == 1) rights = kNodeReadable;
    if (fixedValueOn) rights = kNodeReadable | kNodeWriteable;
    return rights;
}

bool DeviceTypeOfTypeCode(LONG dataTypeCode, VARTYPE& type) noexcept {
    switch (dataTypeCode) {
    case 1: type = VT_BOOL; return true;
    case 3: type = VT_I2; return true;
    case 4: type = VT_I4; return true;
    case 7: type = VT_UI2; return true;
    case 8: type = VT_UI4; return true;
    case 10: type = VT_R4; return true;
    case 16: type = VT_BSTR; return true;
    default: return false;
    }
}

LONG RegistersPerElement(LONG areaCode, LONG dataTypeCode, WORD stringLength) noexcept {
    if (IsBitArea(areaCode)) return dataTypeCode == 1 ? 1 : 0;
    if (!IsWordArea(areaCode)) return 0;
    // Strings pack two characters into a register, rounded up: length 10 gives 9 / 2 + 1 = 5,
    // length 11 gives 6. For length 0, -1 / 2 truncates to 0, which leaves 1.
    switch (dataTypeCode) {
    case 1:
    case 3:
    case 7: return 1;
    case 4:
    case 8:
    case 10: return 2;
    // A string of length 0 still occupies one register.
    case 16: return (static_cast<LONG>(stringLength) - 1) / 2 + 1;
    default: return 0;
    }
}

DataItemLayout WorkOutDataItemLayout(const DataItemColumns& columns, bool hasConversion) noexcept {
    DataItemLayout layout;
    layout.accessRights =
        DataItemAccessRights(columns.areaCode, columns.bitField, columns.accessMode, columns.fixedValueOn);

    VARTYPE elementType = VT_EMPTY;
    if (!DeviceTypeOfTypeCode(columns.dataTypeCode, elementType)) return layout;  // VT_R8, no registers

    const VARTYPE arrayBit = columns.isArray ? static_cast<VARTYPE>(VT_ARRAY) : static_cast<VARTYPE>(0);
    // Example: code 3 in an array item with a conversion gives VT_ARRAY | VT_I2 for the device and
    // VT_ARRAY | VT_R8 as canonical type.
    layout.deviceType = static_cast<VARTYPE>(elementType | arrayBit);
    layout.canonicalType = layout.deviceType;
    if (hasConversion) {
        // A conversion always yields VT_R8; an array item keeps being an array, or the
        // canonical conversion would reduce every scaled array to its first element.
        layout.canonicalType = static_cast<VARTYPE>(VT_R8 | arrayBit);
    }

    const LONG perElement = RegistersPerElement(columns.areaCode, columns.dataTypeCode, columns.stringLength);
    // The types are already set here, so a caller must look at typeValid, not at the types, to
    // learn whether the item can be read from its area.
    if (perElement == 0) return layout;  // the area does not allow the type
    layout.typeValid = true;
    // An array of 10 VT_R4 elements takes 2 * 10 = 20 registers; in a bit area the count is in
    // bits.
    layout.registerCount = columns.isArray ? perElement * static_cast<LONG>(columns.arrayElements) : perElement;
    return layout;
}
