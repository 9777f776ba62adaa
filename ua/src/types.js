// VARTYPEs of the DA side and the UA DataTypes they become, and the values in both directions.
// A DATE crosses the addon as its number of days since 1899-12-30 and becomes a Date here.
import { DataType, Variant, VariantArrayType } from "node-opcua-client";

export const VT = {
    EMPTY: 0, NULL: 1, I2: 2, I4: 3, R4: 4, R8: 5, CY: 6, DATE: 7, BSTR: 8, ERROR: 10, BOOL: 11,
    VARIANT: 12, I1: 16, UI1: 17, UI2: 18, UI4: 19, I8: 20, UI8: 21, INT: 22, UINT: 23, ARRAY: 0x2000,
};

const DATA_TYPES = new Map([
    [VT.I1, DataType.SByte], [VT.UI1, DataType.Byte], [VT.I2, DataType.Int16], [VT.UI2, DataType.UInt16],
    [VT.I4, DataType.Int32], [VT.INT, DataType.Int32], [VT.UI4, DataType.UInt32], [VT.UINT, DataType.UInt32],
    [VT.I8, DataType.Int64], [VT.UI8, DataType.UInt64], [VT.R4, DataType.Float], [VT.R8, DataType.Double],
    // Currency has no UA counterpart: its scaled value is a Double.
    [VT.CY, DataType.Double], [VT.DATE, DataType.DateTime], [VT.BSTR, DataType.String],
    [VT.BOOL, DataType.Boolean], [VT.ERROR, DataType.Int32],
]);

const DATE_EPOCH_DAYS = 25569; // 1899-12-30 to 1970-01-01
const DAY_MS = 86400000;

/** { dataType, valueRank } of a canonical VARTYPE; BaseDataType scalar for none or unknown. */
export function uaTypeOf(vt) {
    const isArray = (vt & VT.ARRAY) !== 0;
    const dataType = DATA_TYPES.get(vt & ~VT.ARRAY);
    if (dataType === undefined) return { dataType: DataType.Variant, valueRank: -2 };
    return { dataType, valueRank: isArray ? 1 : -1 };
}

function dateFromDays(days) {
    // Before 1899-12-30 the fraction counts away from zero: the day and the time go apart.
    const whole = Math.trunc(days);
    const fraction = Math.abs(days - whole);
    return new Date((whole - DATE_EPOCH_DAYS) * DAY_MS + fraction * DAY_MS);
}

function int64Pair(big) {
    const unsigned = BigInt.asUintN(64, big);
    return [Number(unsigned >> 32n), Number(unsigned & 0xffffffffn)];
}

function toUaScalar(dataType, value) {
    if (value === null || value === undefined) return value;
    switch (dataType) {
        case DataType.DateTime: return typeof value === "number" ? dateFromDays(value) : value;
        case DataType.Int64:
        case DataType.UInt64: return typeof value === "bigint" ? int64Pair(value) : value;
        default: return value;
    }
}

// The VARTYPEs whose values the addon hands over as the very JavaScript value of the UA scalar
// they become (a number in the type's range, a boolean, a string): the stack's constructor would
// take them as they are after checking them, so a value known to be of that VARTYPE skips it.
const PLAIN_SCALARS = new Map([
    [VT.I1, "number"], [VT.UI1, "number"], [VT.I2, "number"], [VT.UI2, "number"], [VT.I4, "number"],
    [VT.UI4, "number"], [VT.INT, "number"], [VT.UINT, "number"], [VT.R4, "number"], [VT.R8, "number"],
    [VT.BOOL, "boolean"], [VT.BSTR, "string"],
]);

/**
 * The UA Variant of a DA value (as the addon hands it) for a variable of `type`. `vt`, when
 * given, is the value's own VARTYPE: when `type` is the one made from it, the value is taken as
 * the addon converted it (every change of every item passes here), into `into` if given (an
 * empty Variant of nobody else's, such as a new DataValue's).
 */
export function toUaVariant(type, value, vt = undefined, into = null) {
    if (value === null || value === undefined) return new Variant({ dataType: DataType.Null });
    if (vt !== undefined && PLAIN_SCALARS.get(vt) === typeof value && type.valueRank === -1 &&
        DATA_TYPES.get(vt) === type.dataType) {
        // The fields the checking constructor would give it, on the stack's own empty Variant.
        const variant = into ?? new Variant(null);
        variant.dataType = type.dataType;
        variant.value = value;
        return variant;
    }
    if (type.dataType === DataType.Variant) {
        // No canonical type: the value says what it is.
        if (typeof value === "boolean") return new Variant({ dataType: DataType.Boolean, value });
        if (typeof value === "string") return new Variant({ dataType: DataType.String, value });
        if (typeof value === "number") return new Variant({ dataType: DataType.Double, value });
        return new Variant({ dataType: DataType.Null });
    }
    if (type.valueRank === 1) {
        const items = Array.isArray(value) ? value : [value];
        return new Variant({
            dataType: type.dataType,
            arrayType: VariantArrayType.Array,
            value: items.map((one) => toUaScalar(type.dataType, one)),
        });
    }
    if (Array.isArray(value)) return new Variant({ dataType: DataType.Null });
    // The array type is given: the stack cannot tell a 64-bit scalar from an array by itself.
    return new Variant({ dataType: type.dataType, arrayType: VariantArrayType.Scalar, value: toUaScalar(type.dataType, value) });
}

function fromUaScalar(dataType, value) {
    if (value instanceof Date) return value.getTime() / DAY_MS + DATE_EPOCH_DAYS;
    if ((dataType === DataType.Int64 || dataType === DataType.UInt64) && Array.isArray(value)) {
        const big = (BigInt(value[0] >>> 0) << 32n) | BigInt(value[1] >>> 0);
        return dataType === DataType.Int64 ? BigInt.asIntN(64, big) : big;
    }
    return value;
}

/** The plain JavaScript value of a written UA Variant, for the addon to convert. */
export function fromUaVariant(variant) {
    const value = variant.value;
    if (variant.arrayType === VariantArrayType.Array) {
        return Array.from(value ?? [], (one) => fromUaScalar(variant.dataType, one));
    }
    if (variant.arrayType !== VariantArrayType.Scalar) return undefined;
    return fromUaScalar(variant.dataType, value);
}
