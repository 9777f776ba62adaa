// One item's latest value on one feed, and its JSON text: what live values travel as. A change
// overwrites the slot's fields (no object per change), and a stream writes the change's text
// straight into the bytes of its next batch (TextBatch): the item's name, the type, the quality's
// words and a failure's words are kept as bytes, made once; only the value and the time stamp
// are new per change. The text is exactly JSON.stringify(itemValue(...)) of values.js.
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
// The longest text of a finite number ("-1.2345678901234567e-308" and the like).
const MAX_NUMBER_TEXT = 32;

const errorParts = new Map(); // error -> the bytes of `,"error":E,"errorName":...,"errorText":...}`
const NO_ERROR = Buffer.from(',"error":0}');

function qualityPart(quality) {
    return `"quality":${quality},"qualityText":${JSON.stringify(qualityText(quality))},`;
}

function errorPart(error) {
    if (error === 0) return NO_ERROR;
    let part = errorParts.get(error);
    if (part === undefined) {
        part = Buffer.from(`,"error":${error},"errorName":${JSON.stringify(resultName(error))},"errorText":${JSON.stringify(describeResult(error))}}`);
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

// The JSON of a value that is not a plain finite number or a boolean.
// The bytes of recent times: a batch mixes the scans of several PLCs, each with a time of its own,
// so a few are kept, found by their last bits.
const TIME_CACHE = 64;
const cachedTimes = new Float64Array(TIME_CACHE).fill(NaN);
const cachedTimeBytes = new Array(TIME_CACHE).fill(null);

function timeBytes(ms) {
    const index = (ms & (TIME_CACHE - 1)) >>> 0;
    if (cachedTimes[index] === ms) return cachedTimeBytes[index];
    const bytes = Buffer.from(isoTimeJson(ms));
    cachedTimes[index] = ms;
    cachedTimeBytes[index] = bytes;
    return bytes;
}

function valueText(value, vt) {
    return JSON.stringify(valueJson(value, vt)) ?? "null";
}

/**
 * The bytes of a batch of live values, grown as needed. Its owner bounds it (a stream falls
 * behind beyond a limit), so it holds a bounded number of changes.
 */
export class TextBatch {
    constructor(capacity = 64 * 1024) {
        this.buffer = Buffer.allocUnsafe(capacity);
        this.length = 0;
    }

    reserve(bytes) {
        if (this.length + bytes <= this.buffer.length) return;
        const grown = Buffer.allocUnsafe(Math.max(this.buffer.length * 2, this.length + bytes));
        this.buffer.copy(grown, 0, 0, this.length);
        this.buffer = grown;
    }

    bytes(part) {
        this.reserve(part.length);
        this.buffer.set(part, this.length);
        this.length += part.length;
    }

    /** Text of code units below 0x80 only. */
    ascii(text) {
        this.reserve(text.length);
        this.length += this.buffer.write(text, this.length, "latin1");
    }

    text(text) {
        this.reserve(3 * text.length);
        this.length += this.buffer.write(text, this.length, "utf8");
    }

    /** The bytes so far, handed over; the batch starts empty in a buffer of its own. */
    take() {
        const taken = this.buffer.subarray(0, this.length);
        this.buffer = Buffer.allocUnsafe(Math.max(64 * 1024, this.length + (this.length >> 2)));
        this.length = 0;
        return taken;
    }

    clear() {
        this.length = 0;
    }
}

export class ValueSlot {
    /** `vt` the item's canonical type, as values of the item are shown. */
    constructor(item, vt = 0) {
        this.item = item;
        this.vt = vt;
        this.prefix = Buffer.from(`{"item":${JSON.stringify(item)},"value":`);
        this.retype(vt);
        // The bytes from the value's end to the time stamp's start, for the latest kind of change
        // (with a value or none, the quality shown or not): they change when the quality does.
        this.middle = null;
        this.hasValue = false;
        this.value = null;
        this.quality = 0;
        this.timestamp = 0;
        this.error = 0;
    }

    /**
     * A change: the fields as the server gives them (timestamp in JavaScript milliseconds, 0 none;
     * `vt` the value's type, when the server tells it).
     */
    set(value, quality, timestamp, error, vt = this.vt) {
        if (vt !== this.vt && value !== null && value !== undefined) this.retype(vt);
        this.hasValue = true;
        this.value = value;
        this.quality = quality;
        this.timestamp = timestamp;
        this.error = error >>> 0;
    }

    retype(vt) {
        this.vt = vt;
        this.isDate = (vt & 0x0fff) === VT_DATE;
        this.typeText = JSON.stringify(varTypeName(vt));
        this.middleKey = -1;
    }

    /**
     * Appends the latest value's JSON text to `batch`, after the byte `separator` unless it is 0.
     * One reservation for the parts of known length, then plain copies.
     */
    writeTo(batch, separator = 0) {
        const error = this.error;
        const value = this.value;
        const empty = value === null || value === undefined;
        const good = !failed(error);
        const quality = this.quality;
        const shown = good || quality !== 0;
        const key = (empty ? 0x10000 : 0) | (shown ? 0x20000 | quality : 0);
        if (key !== this.middleKey) {
            this.middleKey = key;
            this.middle = Buffer.from(`,"type":${empty ? '"VT_EMPTY"' : this.typeText},` +
                (shown ? qualityPart(quality) : '"quality":null,"qualityText":null,') + '"timestamp":');
        }
        const prefix = this.prefix;
        const middle = this.middle;
        const time = timeBytes(this.timestamp);
        const tail = errorPart(error);
        batch.reserve(1 + prefix.length + MAX_NUMBER_TEXT + middle.length + time.length + tail.length);
        let buffer = batch.buffer;
        let at = batch.length;
        if (separator !== 0) buffer[at++] = separator;
        buffer.set(prefix, at);
        at += prefix.length;
        if (!good || empty) at += buffer.write("null", at, "latin1");
        else if (typeof value === "number" && Number.isFinite(value) && !this.isDate) at += buffer.write("" + value, at, "latin1");
        else if (typeof value === "boolean") at += buffer.write(value ? "true" : "false", at, "latin1");
        else {
            // Text of any length: written with a reservation of its own, then the rest again.
            batch.length = at;
            batch.text(valueText(value, this.vt));
            batch.reserve(middle.length + time.length + tail.length);
            buffer = batch.buffer;
            at = batch.length;
        }
        buffer.set(middle, at);
        at += middle.length;
        buffer.set(time, at);
        at += time.length;
        buffer.set(tail, at);
        batch.length = at + tail.length;
    }

    /** The latest value's JSON text on its own. */
    json() {
        const batch = new TextBatch(256);
        this.writeTo(batch);
        return batch.buffer.toString("utf8", 0, batch.length);
    }

    /** The latest value as an object, as reads answer. */
    toValue() {
        const empty = this.value === null || this.value === undefined;
        return itemValue(this.item, { error: this.error, quality: this.quality, timestamp: this.timestamp, value: this.value, vt: empty ? 0 : this.vt });
    }
}
