// One item's latest value on one feed, and its JSON text: what live values travel as. A change
// overwrites the slot's fields (no object per change) and its text is made once, when the first
// stream asks for it, however many streams carry the item. The text is exactly
// JSON.stringify(itemValue(...)) of values.js; the parts that repeat (the item's name, the type,
// the quality's words, the day of a timestamp, a failure's words) are made once and kept.
import { describeResult, failed, resultName } from "./results.js";
import { itemValue, qualityText, valueJson, varTypeName } from "./values.js";

const VT_DATE = 7;
const DAY_MS = 86400000;
// Date's own range: beyond it a timestamp has no ISO form.
const MAX_TIME_MS = 8.64e15;
// From the year 10000 on the ISO form has a longer year; Date writes those few itself.
const YEAR_10000_MS = 253402300800000;
// Failures are few in practice; the bound keeps a stream of odd codes from growing the cache.
const MAX_CACHED_ERRORS = 256;

const qualityParts = new Map(); // quality word -> `"quality":Q,"qualityText":"...",` (at most 65 536)
const errorParts = new Map(); // error -> `"error":E,"errorName":...,"errorText":...}`

function qualityPart(quality) {
    let part = qualityParts.get(quality);
    if (part === undefined) {
        part = `"quality":${quality},"qualityText":${JSON.stringify(qualityText(quality))},`;
        qualityParts.set(quality, part);
    }
    return part;
}

function errorPart(error) {
    if (error === 0) return '"error":0}';
    let part = errorParts.get(error);
    if (part === undefined) {
        part = `"error":${error},"errorName":${JSON.stringify(resultName(error))},"errorText":${JSON.stringify(describeResult(error))}}`;
        if (errorParts.size >= MAX_CACHED_ERRORS) errorParts.clear();
        errorParts.set(error, part);
    }
    return part;
}

const pad2 = (n) => (n < 10 ? "0" : "") + n;
const pad3 = (n) => (n < 10 ? "00" : n < 100 ? "0" : "") + n;
let cachedDay = NaN;
let cachedDayText = "";
let cachedMs = NaN;
let cachedTimeText = "";

/**
 * `"YYYY-MM-DDTHH:MM:SS.mmmZ"` (quoted) as Date's toISOString gives it, or `null` for no time or one
 * out of range. A scan's values share their time stamp and a day changes once a day: both are kept,
 * so most changes cost a comparison.
 */
export function isoTimeJson(ms) {
    if (!ms) return "null";
    if (ms === cachedMs) return cachedTimeText;
    const whole = Math.trunc(ms);
    if (!(whole >= 0 && whole < YEAR_10000_MS)) {
        return whole >= -MAX_TIME_MS && whole <= MAX_TIME_MS ? `"${new Date(whole).toISOString()}"` : "null";
    }
    const day = Math.floor(whole / DAY_MS);
    if (day !== cachedDay) {
        cachedDay = day;
        cachedDayText = new Date(day * DAY_MS).toISOString().slice(0, 11);
    }
    let rest = whole - day * DAY_MS;
    const milliseconds = rest % 1000;
    rest = (rest - milliseconds) / 1000;
    const seconds = rest % 60;
    rest = (rest - seconds) / 60;
    const minutes = rest % 60;
    const hours = (rest - minutes) / 60;
    cachedMs = ms;
    cachedTimeText = `"${cachedDayText}${pad2(hours)}:${pad2(minutes)}:${pad2(seconds)}.${pad3(milliseconds)}Z"`;
    return cachedTimeText;
}

function valueText(value, vt) {
    if (typeof value === "number") {
        if (Number.isFinite(value) && (vt & 0x0fff) !== VT_DATE) return "" + value;
    } else if (typeof value === "boolean") {
        return value ? "true" : "false";
    }
    return JSON.stringify(valueJson(value, vt)) ?? "null";
}

export class ValueSlot {
    /** `vt` the item's canonical type, as values of the item are shown. */
    constructor(item, vt = 0) {
        this.item = item;
        this.vt = vt;
        this.prefix = `{"item":${JSON.stringify(item)},"value":`;
        this.typePart = `,"type":${JSON.stringify(varTypeName(vt))},`;
        this.emptyTypePart = `,"type":"VT_EMPTY",`;
        this.hasValue = false;
        this.value = null;
        this.quality = 0;
        this.timestamp = 0;
        this.error = 0;
        this.text = null;
    }

    /** A change: the fields as the server gives them (timestamp in JavaScript milliseconds, 0 none). */
    set(value, quality, timestamp, error) {
        this.hasValue = true;
        this.value = value;
        this.quality = quality;
        this.timestamp = timestamp;
        this.error = error >>> 0;
        this.text = null;
    }

    /** The latest value as JSON text; made once per change. */
    json() {
        if (this.text !== null) return this.text;
        const error = this.error;
        const value = this.value;
        const empty = value === null || value === undefined;
        const good = !failed(error);
        const quality = this.quality;
        this.text = this.prefix + (good && !empty ? valueText(value, this.vt) : "null") +
            (empty ? this.emptyTypePart : this.typePart) +
            (good || quality ? qualityPart(quality) : '"quality":null,"qualityText":null,') +
            `"timestamp":${isoTimeJson(this.timestamp)},` + errorPart(error);
        return this.text;
    }

    /** The latest value as an object, as reads answer. */
    toValue() {
        const empty = this.value === null || this.value === undefined;
        return itemValue(this.item, { error: this.error, quality: this.quality, timestamp: this.timestamp, value: this.value, vt: empty ? 0 : this.vt });
    }
}
