// DA values as JSON, in the shape of the command-line client's --json output: the VARTYPE by
// name, the quality as a number with its words, the timestamp in ISO 8601 UTC, the result as an
// unsigned number with its name. JSON has no 64-bit integers: those outside the doubles' exact
// range travel as decimal strings.
import { describeResult, failed, resultName } from "./results.js";

const VT_NAMES = new Map([
    [0, "VT_EMPTY"], [1, "VT_NULL"], [2, "VT_I2"], [3, "VT_I4"], [4, "VT_R4"], [5, "VT_R8"], [6, "VT_CY"],
    [7, "VT_DATE"], [8, "VT_BSTR"], [9, "VT_DISPATCH"], [10, "VT_ERROR"], [11, "VT_BOOL"], [12, "VT_VARIANT"],
    [13, "VT_UNKNOWN"], [14, "VT_DECIMAL"], [16, "VT_I1"], [17, "VT_UI1"], [18, "VT_UI2"], [19, "VT_UI4"],
    [20, "VT_I8"], [21, "VT_UI8"], [22, "VT_INT"], [23, "VT_UINT"],
]);
const VT_DATE = 7;
const VT_ARRAY = 0x2000;
const DATE_EPOCH_DAYS = 25569; // 1899-12-30 to 1970-01-01
const DAY_MS = 86400000;

export function varTypeName(vt) {
    let prefix = "";
    if (vt & VT_ARRAY) prefix += "VT_ARRAY|";
    if (vt & 0x4000) prefix += "VT_BYREF|";
    if (vt & 0x1000) prefix += "VT_VECTOR|";
    const base = vt & 0x0fff;
    return prefix + (VT_NAMES.get(base) ?? `VT_0x${base.toString(16).toUpperCase().padStart(4, "0")}`);
}

const BAD = ["bad", "bad: config error", "bad: not connected", "bad: device failure", "bad: sensor failure",
    "bad: last known value", "bad: comm failure", "bad: out of service", "bad: waiting for initial data"];
const UNCERTAIN = ["uncertain", "uncertain: last usable value", "uncertain", "uncertain",
    "uncertain: sensor not accurate", "uncertain: engineering units exceeded", "uncertain: sub-normal"];

/** The client's words for a quality. */
export function qualityText(quality) {
    const sub = (quality >> 2) & 0x0f;
    let text;
    switch (quality & 0xc0) {
        case 0x00: text = BAD[sub] ?? "bad"; break;
        case 0x40: text = UNCERTAIN[sub] ?? "uncertain"; break;
        case 0xc0: text = sub === 6 ? "good: local override" : "good"; break;
        default: text = "not valid"; break;
    }
    const limit = ["", " (low limited)", " (high limited)", " (constant)"][quality & 3];
    return text + limit;
}

function dateText(days) {
    // Before 1899-12-30 the fraction counts away from zero.
    const whole = Math.trunc(days);
    const fraction = Math.abs(days - whole);
    const time = new Date((whole - DATE_EPOCH_DAYS) * DAY_MS + fraction * DAY_MS);
    return Number.isFinite(time.getTime()) ? time.toISOString() : null;
}

function scalarJson(value, isDate) {
    if (typeof value === "bigint") {
        return value >= BigInt(Number.MIN_SAFE_INTEGER) && value <= BigInt(Number.MAX_SAFE_INTEGER)
            ? Number(value) : value.toString();
    }
    if (isDate && typeof value === "number") return dateText(value);
    if (typeof value === "number" && !Number.isFinite(value)) return String(value);
    if (value === undefined) return null;
    return value;
}

export function valueJson(value, vt) {
    const isDate = (vt & 0x0fff) === VT_DATE;
    if (Array.isArray(value)) return value.map((one) => scalarJson(one, isDate));
    return scalarJson(value, isDate);
}

const MAX_TIME_MS = 8.64e15;

/** A time in JavaScript milliseconds in ISO 8601 UTC; null for none, or one beyond Date's range. */
export function isoTime(ms) {
    if (!ms) return null;
    const whole = Math.trunc(ms);
    return whole >= -MAX_TIME_MS && whole <= MAX_TIME_MS ? new Date(whole).toISOString() : null;
}

/** One item's value as the API shows it; `result` as the addon gives it. */
export function itemValue(item, result) {
    const error = result.error >>> 0;
    const hasValue = !failed(error) && result.vt !== undefined;
    const out = {
        item,
        value: hasValue ? valueJson(result.value, result.vt) : null,
        type: result.vt !== undefined ? varTypeName(result.vt) : "VT_EMPTY",
        quality: hasValue || result.quality ? result.quality : null,
        qualityText: hasValue || result.quality ? qualityText(result.quality) : null,
        timestamp: isoTime(result.timestamp),
        error,
    };
    if (error !== 0) {
        out.errorName = resultName(error);
        out.errorText = describeResult(error);
    }
    return out;
}
