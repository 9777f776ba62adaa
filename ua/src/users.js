// The users who may write: one line per user, "name:scrypt:N:r:p:salt:hash" (salt and hash in
// base64), made by `quorvel35d user add NAME`. No password is built in, and none is stored: a
// login derives the hash with the stored salt and compares it in constant time.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

const SCRYPT = { N: 16384, r: 8, p: 1 };
const KEY_LENGTH = 32;
const NAME_PATTERN = /^[A-Za-z0-9_.@-]{1,64}$/;
const MAX_PASSWORD_BYTES = 1024;
// A login costs N * r * p; a file that asks for more than four times our own parameters would let
// every login attempt, even with a wrong name's password, hold a worker thread for seconds.
const MAX_SCRYPT_WORK = 4 * SCRYPT.N * SCRYPT.r * SCRYPT.p;

function usableParameters({ N, r, p }) {
    const whole = (n) => Number.isSafeInteger(n) && n >= 1;
    return whole(N) && N >= 2 && (N & (N - 1)) === 0 && whole(r) && whole(p) && N * r * p <= MAX_SCRYPT_WORK;
}

function derive(password, salt, parameters) {
    return new Promise((resolve, reject) => {
        crypto.scrypt(password, salt, KEY_LENGTH, { ...parameters, maxmem: 64 * 1024 * 1024 }, (err, key) =>
            err ? reject(err) : resolve(key));
    });
}

export function validUserName(name) {
    return NAME_PATTERN.test(name);
}

/** Reads the file; a missing file is no users. Malformed lines are skipped and reported. */
export function loadUsers(file, warn = () => {}) {
    const users = new Map();
    let text;
    try {
        text = fs.readFileSync(file, "utf8");
    } catch (err) {
        if (err.code !== "ENOENT") warn(`cannot read the users file ${file}: ${err.message}`);
        return users;
    }
    text.split("\n").forEach((line, index) => {
        if (line.trim() === "" || line.startsWith("#")) return;
        const fields = line.trim().split(":");
        const [name, scheme, N, r, p, salt, hash] = fields;
        if (fields.length !== 7 || scheme !== "scrypt" || !validUserName(name)) {
            warn(`users file ${file}, line ${index + 1}: not "name:scrypt:N:r:p:salt:hash", skipped`);
            return;
        }
        const parameters = { N: Number(N), r: Number(r), p: Number(p) };
        if (!usableParameters(parameters)) {
            warn(`users file ${file}, line ${index + 1}: scrypt parameters ${N}:${r}:${p} out of bounds, skipped`);
            return;
        }
        users.set(name, {
            parameters,
            salt: Buffer.from(salt, "base64"),
            hash: Buffer.from(hash, "base64"),
        });
    });
    return users;
}

export async function checkPassword(users, name, password) {
    const user = users.get(name);
    if (!user || typeof password !== "string" || Buffer.byteLength(password) > MAX_PASSWORD_BYTES) return false;
    try {
        const key = await derive(password, user.salt, user.parameters);
        return key.length === user.hash.length && crypto.timingSafeEqual(key, user.hash);
    } catch {
        return false;
    }
}

/** Adds or replaces a user; the file is written whole through a temporary file, mode 0600. */
export async function addUser(file, name, password) {
    if (!validUserName(name)) throw new Error(`a user name is 1 to 64 of A-Z a-z 0-9 _ . @ -, not "${name}"`);
    if (password.length === 0) throw new Error("an empty password is refused");
    if (Buffer.byteLength(password) > MAX_PASSWORD_BYTES) throw new Error("the password is too long");
    const salt = crypto.randomBytes(16);
    const hash = await derive(password, salt, SCRYPT);
    let lines = [];
    try {
        lines = fs.readFileSync(file, "utf8").split("\n").filter((line) => line.trim() !== "");
    } catch (err) {
        if (err.code !== "ENOENT") throw err;
    }
    lines = lines.filter((line) => line.split(":")[0] !== name);
    lines.push([name, "scrypt", SCRYPT.N, SCRYPT.r, SCRYPT.p, salt.toString("base64"), hash.toString("base64")].join(":"));
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    const temporary = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(temporary, lines.join("\n") + "\n", { mode: 0o600 });
    fs.renameSync(temporary, file);
}
