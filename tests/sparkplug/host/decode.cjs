// The host application's decoder in the Sparkplug tests: Eclipse Tahu's payload package, which
// nobody on this project wrote. Reads captured messages (one per line: topic, QoS, retain and
// the payload in hex, tab-separated) and prints what a host makes of them, one line per
// message and one per metric, tab-separated, texts as JSON strings:
//   MSG topic qos retain seq timestamp metricCount
//   MET name alias type value historical quality opcQuality timestamp
// '-' stands for a field the payload does not carry. A payload the package cannot decode
// prints "BAD" with the error.
//
// As a host application does, it keeps the datatype of every alias from the births and gives
// it to data and command metrics, which carry only the alias (the package decodes a value by
// the metric's own datatype field).
//
// Two gaps of the package are bridged here from the raw fields it decoded, so that the tests
// check the edge node against the payload definition and not against the package's faults:
// it reads UInt32 values from long_value only (the definition puts them in int_value), and it
// leaves every array type without a value (the definition packs them into bytes_value).
const fs = require("fs");
const sparkplug = require("sparkplug-payload").get("spBv1.0");
const Proto = require("sparkplug-payload/lib/sparkplugPayloadProto").org.eclipse.tahu.protobuf;

const field = (v) => (v === undefined || v === null ? "-" : String(v));
const text = (v) => JSON.stringify(v);

function unpackArray(type, bytes) {
  const b = Buffer.from(bytes);
  const widths = { Int8Array: 1, Int16Array: 2, Int32Array: 4, Int64Array: 8, UInt8Array: 1, UInt16Array: 2,
                   UInt32Array: 4, UInt64Array: 8, FloatArray: 4, DoubleArray: 8, DateTimeArray: 8 };
  const read = { Int8Array: (o) => b.readInt8(o), Int16Array: (o) => b.readInt16LE(o), Int32Array: (o) => b.readInt32LE(o),
                 Int64Array: (o) => b.readBigInt64LE(o), UInt8Array: (o) => b.readUInt8(o), UInt16Array: (o) => b.readUInt16LE(o),
                 UInt32Array: (o) => b.readUInt32LE(o), UInt64Array: (o) => b.readBigUInt64LE(o), FloatArray: (o) => b.readFloatLE(o),
                 DoubleArray: (o) => b.readDoubleLE(o), DateTimeArray: (o) => b.readBigInt64LE(o) };
  if (type === "BooleanArray") {
    const count = b.readUInt32LE(0);
    const out = [];
    for (let i = 0; i < count; i++) out.push((b[4 + (i >> 3)] & (0x80 >> (i & 7))) !== 0);
    return out;
  }
  if (type === "StringArray") return b.length ? b.toString("utf8").replace(/\0$/, "").split("\0") : [];
  const out = [];
  for (let o = 0; o + widths[type] <= b.length; o += widths[type]) out.push(read[type](o));
  return out;
}

// The package names no array type: the names of the payload definition's datatypes 22 to 34.
const arrayTypes = ["Int8Array", "Int16Array", "Int32Array", "Int64Array", "UInt8Array", "UInt16Array", "UInt32Array",
                    "UInt64Array", "FloatArray", "DoubleArray", "BooleanArray", "StringArray", "DateTimeArray"];

function valueText(metric, raw) {
  if (raw.isNull) return "null";
  if (metric.type.endsWith("Array")) return unpackArray(metric.type, raw.bytesValue || []).map(String).join(",");
  if (metric.type === "UInt32" && Object.prototype.hasOwnProperty.call(raw, "intValue")) return String(raw.intValue >>> 0);
  return String(metric.value);
}

const birthTypes = new Map();  // "group/node[/device]|alias" -> datatype
function keyOf(topic, alias) {
  const [, group, , node, device] = topic.split("/");
  return `${group}/${node}${device ? "/" + device : ""}|${alias}`;
}

const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length);
const out = [];
for (const line of lines) {
  const [topic, qos, retain, hex] = line.split("\t");
  if (!topic.startsWith("spBv1.0/") || topic.startsWith("spBv1.0/STATE/")) continue;
  let payload, raw;
  try {
    let bytes = Buffer.from(hex || "", "hex");
    raw = Proto.Payload.decode(bytes);
    const type = topic.split("/")[2];
    const nodeKeyTopic = topic.split("/").slice(0, 4).join("/");
    let patched = false;
    for (const m of raw.metrics) {
      const hasAlias = Object.prototype.hasOwnProperty.call(m, "alias");
      if (type === "NBIRTH" || type === "DBIRTH") {
        if (hasAlias) birthTypes.set(keyOf(topic, String(m.alias)), m.datatype);
      } else if (!Object.prototype.hasOwnProperty.call(m, "datatype") && hasAlias) {
        // Node metrics' aliases were born in NBIRTH, a device's in its DBIRTH.
        const known = birthTypes.get(keyOf(topic, String(m.alias))) ?? birthTypes.get(keyOf(nodeKeyTopic, String(m.alias)));
        if (known !== undefined) {
          m.datatype = known;
          patched = true;
        }
      }
    }
    if (patched) bytes = Buffer.from(Proto.Payload.encode(raw).finish());
    payload = sparkplug.decodePayload(bytes);
  } catch (error) {
    out.push(["BAD", text(topic), text(String(error))].join("\t"));
    continue;
  }
  const metrics = payload.metrics || [];
  out.push(["MSG", text(topic), qos, retain, field(payload.seq), field(payload.timestamp), metrics.length].join("\t"));
  metrics.forEach((m, i) => {
    const datatype = raw.metrics[i].datatype;
    if (datatype >= 22 && datatype <= 34) m.type = arrayTypes[datatype - 22];
    else if (m.type === undefined) m.type = "-";
    const props = m.properties || {};
    out.push(["MET", m.name === undefined ? "-" : text(m.name), field(m.alias), m.type, text(valueText(m, raw.metrics[i])),
              m.isHistorical ? 1 : 0, field(props.Quality && props.Quality.value),
              field(props["OPC Quality"] && props["OPC Quality"].value), field(m.timestamp)].join("\t"));
  });
}
process.stdout.write(out.join("\n") + (out.length ? "\n" : ""));
