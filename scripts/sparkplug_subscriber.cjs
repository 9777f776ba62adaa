// The demo's Sparkplug host: prints what a host application makes of an edge node's messages.
// Reads them from standard input as `mosquitto_sub -F '%t %x'` writes them (topic, a space,
// the payload in hex; one message a line) and decodes them with Eclipse Tahu's payload package
// (the one the Sparkplug tests pin in tests/sparkplug/host). One line per birth (its device
// and metric count) and death, one per live data metric, `device metric = value (quality)`, at
// most --per-message of them a message (default 3) and --max-data in all (default 40), with a
// count of the rest at the end of the input.
//
//   mosquitto_sub -h HOST -p PORT -t 'spBv1.0/#' -F '%t %x' | node scripts/sparkplug_subscriber.cjs
"use strict";
const path = require("path");
const readline = require("readline");

const hostDir = path.join(__dirname, "..", "tests", "sparkplug", "host");
const packagePath = (name) => require.resolve(name, { paths: [hostDir] });
const sparkplug = require(packagePath("sparkplug-payload")).get("spBv1.0");
const Proto = require(packagePath("sparkplug-payload/lib/sparkplugPayloadProto")).org.eclipse.tahu.protobuf;

let maxData = 40;
let perMessage = 3;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === "--max-data" && i + 1 < process.argv.length) maxData = Number(process.argv[++i]);
  else if (process.argv[i] === "--per-message" && i + 1 < process.argv.length) perMessage = Number(process.argv[++i]);
  else {
    console.error("usage: sparkplug_subscriber.cjs [--max-data N] [--per-message N] < messages");
    process.exit(2);
  }
}

// Data messages carry only each metric's alias: its name and datatype come from the births,
// aliases being unique across the edge node, as a host keeps them.
const born = new Map(); // "group/node" -> Map(alias -> { name, datatype })
const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

// The payload definition's array datatypes (22 to 34), packed little-endian into bytes_value,
// which the package leaves undecoded.
const arrays = {
  22: [1, "readInt8"], 23: [2, "readInt16LE"], 24: [4, "readInt32LE"], 25: [8, "readBigInt64LE"],
  26: [1, "readUInt8"], 27: [2, "readUInt16LE"], 28: [4, "readUInt32LE"], 29: [8, "readBigUInt64LE"],
  30: [4, "readFloatLE"], 31: [8, "readDoubleLE"], 34: [8, "readBigInt64LE"],
};
function arrayValues(datatype, bytes) {
  const b = Buffer.from(bytes || []);
  if (datatype === 32) { // Boolean array: a count, then the bits, most significant first
    const count = b.length >= 4 ? b.readUInt32LE(0) : 0;
    return Array.from({ length: Math.min(count, (b.length - 4) * 8) }, (_, i) => (b[4 + (i >> 3)] & (0x80 >> (i & 7))) !== 0);
  }
  if (datatype === 33) return b.length ? b.toString("utf8").replace(/\0$/, "").split("\0").map((s) => JSON.stringify(s)) : [];
  const [width, read] = arrays[datatype];
  const out = [];
  for (let o = 0; o + width <= b.length; o += width) out.push(b[read](o));
  return out;
}

function number(v) {
  return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(6)));
}

function valueText(metric, raw) {
  if (raw.isNull) return "null";
  const datatype = raw.datatype;
  if (datatype >= 22 && datatype <= 34) {
    const values = arrayValues(datatype, raw.bytesValue).map((v) => (typeof v === "number" ? number(v) : String(v)));
    return `[${values.join(", ")}]`;
  }
  if (datatype === 7 && has(raw, "intValue")) return String(raw.intValue >>> 0); // UInt32 is in int_value
  if (datatype === 13) return new Date(Number(metric.value)).toISOString(); // DateTime: ms since 1970
  if (typeof metric.value === "string") return JSON.stringify(metric.value);
  if (typeof metric.value === "number") return number(metric.value);
  return String(metric.value);
}

function qualityText(metric) {
  const q = metric.properties && metric.properties.Quality;
  if (!q) return "-";
  return { 192: "good", 500: "uncertain", 0: "bad" }[q.value] ?? String(q.value);
}

let dataShown = 0;
let dataLeft = 0;

// Changes seen before the session was born are sent after the births, flagged historical (a
// few metrics a message, as the drain paces them): one line for a run of them, per device.
const historical = new Map(); // device -> count
function showHistorical() {
  if (!historical.size) return;
  const counts = [...historical].map(([who, count]) => `${who} ${count}`).join(", ");
  console.log(`historical values (changes from before the births, sent after them): ${counts}`);
  historical.clear();
}

function onMessage(topic, hex) {
  // spBv1.0/<group>/<type>/<node>[/<device>]
  const [namespace, group, type, node, device] = topic.split("/");
  if (namespace !== "spBv1.0" || group === "STATE" || !node) return;
  const nodeKey = `${group}/${node}`;
  const where = device ? `${nodeKey}/${device}` : nodeKey;
  let raw, payload;
  try {
    let bytes = Buffer.from(hex, "hex");
    raw = Proto.Payload.decode(bytes);
    if (type === "NBIRTH") born.set(nodeKey, new Map());
    const aliases = born.get(nodeKey) || new Map();
    let patched = false;
    for (const m of raw.metrics) {
      const alias = has(m, "alias") ? String(m.alias) : undefined;
      if (type.endsWith("BIRTH")) {
        if (alias !== undefined) aliases.set(alias, { name: m.name, datatype: m.datatype });
      } else if (alias !== undefined && aliases.has(alias)) {
        const known = aliases.get(alias);
        if (!has(m, "name")) m.name = known.name;
        if (!has(m, "datatype")) {
          m.datatype = known.datatype;
          patched = true;
        }
      }
    }
    // The package decodes a value by the metric's own datatype, so the known ones go back in.
    if (patched) bytes = Buffer.from(Proto.Payload.encode(raw).finish());
    payload = sparkplug.decodePayload(bytes);
  } catch (error) {
    console.log(`${type} ${where}: not a Sparkplug B payload (${error.message})`);
    return;
  }
  const metrics = payload.metrics || [];
  const seq = payload.seq === undefined || payload.seq === null ? "" : `, seq ${payload.seq}`;
  if (!type.endsWith("DATA")) showHistorical();
  if (type === "NBIRTH" || type === "NDEATH") {
    const bdSeq = metrics.find((m) => m.name === "bdSeq");
    const tail = type === "NBIRTH" ? `${metrics.length} node metrics` : "the edge node is offline";
    console.log(`${type} ${where}: bdSeq ${bdSeq ? bdSeq.value : "?"}${seq}, ${tail}`);
  } else if (type === "DBIRTH") {
    console.log(`DBIRTH ${where}: device ${device}, ${metrics.length} metrics${seq}`);
  } else if (type === "DDEATH") {
    console.log(`DDEATH ${where}: device ${device} is offline${seq}`);
  } else if (type === "DDATA" || type === "NDATA") {
    let shown = 0;
    metrics.forEach((m, i) => {
      if (m.isHistorical) {
        const who = device || "(node)";
        historical.set(who, (historical.get(who) || 0) + 1);
        return;
      }
      showHistorical();
      if (shown >= perMessage || dataShown >= maxData) {
        dataLeft += 1;
        return;
      }
      shown += 1;
      dataShown += 1;
      const name = m.name === undefined ? `alias ${raw.metrics[i].alias}` : m.name;
      console.log(`${type} ${device || "(node)"} ${name} = ${valueText(m, raw.metrics[i])} (${qualityText(m)})`);
    });
  }
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  const space = line.lastIndexOf(" ");
  if (space > 0) onMessage(line.slice(0, space), line.slice(space + 1));
  else if (line.length) onMessage(line, ""); // an empty payload
});
input.on("close", () => {
  showHistorical();
  if (dataLeft) console.log(`(and ${dataLeft} more live values, not shown)`);
});
