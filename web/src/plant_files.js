// What the web front end reads of the plant's files itself, as far as the service does not tell
// it: the configuration file the registry names, and that file's PLCs with their addresses (table
// "Devices"). Reads are bounded; nothing here changes a file.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const MAX_REGISTRY_BYTES = 1024 * 1024;
export const MAX_CONFIGURATION_BYTES = 256 * 1024 * 1024;
const DEVICE_NAME = 2;
const DEVICE_ADDRESS = 5;
const DEVICE_PORT = 6;

/** The registry file the server reads, by the registry stand-in's own rule. */
export function registryFile() {
    const named = process.env.QUORVEL35_REGISTRY;
    if (named) return named;
    const stateHome = process.env.XDG_STATE_HOME;
    if (stateHome && stateHome.startsWith("/")) return path.join(stateHome, "quorvel35", "registry.reg");
    return path.join(process.env.HOME || os.homedir(), ".local", "state", "quorvel35", "registry.reg");
}

function readBounded(file, limit, encoding) {
    const stat = fs.statSync(file);
    if (!stat.isFile()) throw Object.assign(new Error("not a file"), { code: "ENOTFILE" });
    if (stat.size > limit) throw Object.assign(new Error("too large"), { code: "EFBIG" });
    return fs.readFileSync(file, encoding);
}

/** The configuration file's name from the registry file (value FileName of the Configuration key), or null. */
export function configurationFile() {
    let text;
    try {
        const bytes = readBounded(registryFile(), MAX_REGISTRY_BYTES);
        text = bytes[0] === 0xff && bytes[1] === 0xfe ? bytes.toString("utf16le") : bytes.toString("utf8");
    } catch {
        return null;
    }
    let inConfiguration = false;
    for (const raw of text.split(/\r?\n/)) {
        const line = raw.trim();
        if (line.startsWith("[")) {
            inConfiguration = /\\Configuration\]$/i.test(line);
            continue;
        }
        if (!inConfiguration) continue;
        const match = /^"FileName"="((?:[^"\\]|\\.)*)"$/i.exec(line);
        if (match) return match[1].replace(/\\(.)/g, "$1");
    }
    return null;
}

/** The fields of one line of a table, with quoted fields ("" inside is a quote). */
export function splitRow(line) {
    const fields = [];
    let field = "";
    let quoted = false;
    for (let k = 0; k < line.length; ++k) {
        const c = line[k];
        if (quoted) {
            if (c === '"' && line[k + 1] === '"') {
                field += '"';
                ++k;
            } else if (c === '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c === '"') {
            quoted = true;
        } else if (c === ",") {
            fields.push(field);
            field = "";
        } else {
            field += c;
        }
    }
    fields.push(field);
    return fields;
}

/** The rows of table `name` (after its header and its line of column names). */
export function tableRows(text, name) {
    const lines = text.split(/\r?\n/);
    const start = lines.indexOf(`#${name}`);
    if (start < 0) return [];
    const rows = [];
    for (let k = start + 2; k < lines.length && lines[k] !== "" && !lines[k].startsWith("#"); ++k) rows.push(splitRow(lines[k]));
    return rows;
}

/** The PLCs of the configuration file: name, address and port; [] when it cannot be read. */
export function devicesOf(file) {
    if (!file) return [];
    try {
        const text = readBounded(file, MAX_CONFIGURATION_BYTES, "latin1");
        return tableRows(text, "Devices").filter((row) => row.length > DEVICE_PORT).map((row) => ({
            name: row[DEVICE_NAME],
            address: row[DEVICE_ADDRESS],
            port: Number(row[DEVICE_PORT]) || null,
        }));
    } catch {
        return [];
    }
}
