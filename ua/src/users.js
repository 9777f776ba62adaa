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

// A name that is not a user costs the same derivation as one that is, against a hash that no
// password gives: the answer's time must not tell which names exist.
const NOBODY = { parameters: SCRYPT, salt: crypto.randomBytes(16), hash: crypto.randomBytes(KEY_LENGTH) };

export async function checkPassword(users, name, password) {
    const known = users.get(name);
    const user = known ?? NOBODY;
    if (typeof password !== "string" || Buffer.byteLength(password) > MAX_PASSWORD_BYTES) password = "";
    try {
        const key = await derive(password, user.salt, user.parameters);
        const same = key.length === user.hash.length && crypto.timingSafeEqual(key, user.hash);
        return same && known !== undefined && password !== "";
    } catch {
        return false;
    }
}

function readLines(file) {
    try {
        return fs.readFileSync(file, "utf8").split("\n").filter((line) => line.trim() !== "");
    } catch (err) {
        if (err.code === "ENOENT") return [];
        throw err;
    }
}

// The file is written whole through a temporary file and keeps the owner of its directory:
// root adding a user to the service's state directory (systemd's dynamic user owns it) must not
// leave a file, mode 0600, that the service cannot read.
function writeLines(file, lines) {
    const directory = path.dirname(file);
    fs.mkdirSync(directory, { recursive: true, mode: 0o700 });
    const temporary = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(temporary, lines.length ? lines.join("\n") + "\n" : "", { mode: 0o600 });
    try {
        const owner = fs.statSync(directory);
        if (process.getuid?.() === 0 && (owner.uid !== 0 || owner.gid !== 0)) fs.chownSync(temporary, owner.uid, owner.gid);
        fs.renameSync(temporary, file);
    } catch (err) {
        fs.rmSync(temporary, { force: true });
        throw err;
    }
}

/** The names in the file, in its order. */
export function listUsers(file) {
    return readLines(file).filter((line) => !line.startsWith("#")).map((line) => line.split(":")[0]);
}

/** Removes a user; false when there was none of that name. */
export function removeUser(file, name) {
    const lines = readLines(file);
    const kept = lines.filter((line) => line.split(":")[0] !== name);
    if (kept.length === lines.length) return false;
    writeLines(file, kept);
    return true;
}

/** Adds or replaces a user. */
export async function addUser(file, name, password) {
    if (!validUserName(name)) throw new Error(`a user name is 1 to 64 of A-Z a-z 0-9 _ . @ -, not "${name}"`);
    if (password.length === 0) throw new Error("an empty password is refused");
    if (Buffer.byteLength(password) > MAX_PASSWORD_BYTES) throw new Error("the password is too long");
    const salt = crypto.randomBytes(16);
    const hash = await derive(password, salt, SCRYPT);
    const lines = readLines(file).filter((line) => line.split(":")[0] !== name);
    lines.push([name, "scrypt", SCRYPT.N, SCRYPT.r, SCRYPT.p, salt.toString("base64"), hash.toString("base64")].join(":"));
    writeLines(file, lines);
}
