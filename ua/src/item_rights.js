// What a session may do with a node: an item's variable is written by whoever may write (a user,
// or every session with anonymous writes allowed), and its UserAccessLevel says so per session;
// every other variable of ours is read-only. A DA write carries a value and nothing else, so a
// write that asks for more (a status, timestamps, a part of an array) is refused rather than
// carried out in part.
import { AccessLevelFlag, AttributeIds, DataValue, NodeClass, StatusCodes } from "node-opcua-client";
import { READ_USER_ACCESS_LEVEL } from "./stack_patches.js";

const READ_ONLY = AccessLevelFlag.CurrentRead;

// An IndexRange given at all, as a NumericRange (the request's) or as text (an internal caller's).
function hasIndexRange(indexRange) {
    if (indexRange === undefined || indexRange === null) return false;
    if (typeof indexRange.isEmpty === "function") return !indexRange.isEmpty();
    return String(indexRange) !== "";
}

function isValidIndexRange(indexRange) {
    return typeof indexRange?.isValid === "function" ? indexRange.isValid() : false;
}

// Whether a written DataValue carries more than a value. The stack fills in a SourceTimestamp
// before the variable's setter is called, so this is judged on the request as it came.
function carriesMoreThanValue(dataValue) {
    if (!dataValue) return false;
    if (dataValue.statusCode && dataValue.statusCode.value !== StatusCodes.Good.value) return true;
    const given = (timestamp) => timestamp instanceof Date && timestamp.getTime() > 0;
    return given(dataValue.sourceTimestamp) || given(dataValue.serverTimestamp) ||
        dataValue.sourcePicoseconds > 0 || dataValue.serverPicoseconds > 0;
}

// The rules as methods that take the variable as `this` and call the stack's own methods from
// `originals`: one set of them serves every variable whose methods are the stack's shared
// prototype methods (all of them, in practice), so that a plant of 100 000 items costs no
// closures per item. A variable whose methods someone replaced gets a set of its own.
function ruledMethods(originals, mayWrite, scalar) {
    const methods = {
        // The attribute tells each session what it may do, so that an HMI greys out what would be
        // refused. The stack keeps one UserAccessLevel per node; this session's rights come on top.
        [READ_USER_ACCESS_LEVEL](context) {
            const dataValue = originals[READ_USER_ACCESS_LEVEL].call(this, context);
            if (!mayWrite(context) && typeof dataValue.value?.value === "number") {
                dataValue.value.value &= ~AccessLevelFlag.CurrentWrite;
            }
            return dataValue;
        },
        isUserWritable(context) {
            return originals.isUserWritable.call(this, context) && mayWrite(context);
        },
        writeAttribute(context, writeValue, callback) {
            if (writeValue?.attributeId === AttributeIds.Value && this.isWritable(context) && mayWrite(context)) {
                const range = writeValue.indexRange;
                if (hasIndexRange(range)) {
                    // A part of an array would be a read of the rest from the PLC and a write of the
                    // whole: not one DA write, and not atomic against the PLC's own changes.
                    callback(null, isValidIndexRange(range) ? StatusCodes.BadWriteNotSupported : StatusCodes.BadIndexRangeInvalid);
                    return;
                }
                if (carriesMoreThanValue(writeValue.value)) {
                    callback(null, StatusCodes.BadWriteNotSupported);
                    return;
                }
            }
            originals.writeAttribute.call(this, context, writeValue, callback);
        },
    };
    // The stack answers an IndexRange on an array; on a scalar it would hand out the whole value.
    if (scalar) {
        methods.readAttribute = function (context, attributeId, indexRange, ...rest) {
            if (attributeId === AttributeIds.Value && hasIndexRange(indexRange)) {
                return new DataValue({ statusCode: StatusCodes.BadIndexRangeInvalid });
            }
            return originals.readAttribute.call(this, context, attributeId, indexRange, ...rest);
        };
    }
    return methods;
}

const RULED = [READ_USER_ACCESS_LEVEL, "isUserWritable", "writeAttribute", "readAttribute"];
// mayWrite -> the stack's methods met first and the shared rules over them, scalar and array.
const sharedRules = new WeakMap();

function originalsOf(variable) {
    return Object.fromEntries(RULED.map((name) => [name, variable[name]]));
}

/**
 * Puts the endpoint's rules on the variable of an item (`entry` of the model) once:
 * `mayWrite(context)` tells whether the session of a request may write.
 */
export function guardItemVariable(entry, mayWrite) {
    const variable = entry.variable;
    if (!variable || variable.quorvelGuarded) return;
    variable.quorvelGuarded = true;
    const scalar = entry.type?.valueRank === -1;
    let shared = sharedRules.get(mayWrite);
    if (!shared) {
        const originals = originalsOf(variable);
        shared = { originals, scalar: ruledMethods(originals, mayWrite, true), array: ruledMethods(originals, mayWrite, false) };
        sharedRules.set(mayWrite, shared);
    }
    const own = RULED.every((name) => variable[name] === shared.originals[name]);
    const methods = own ? shared[scalar ? "scalar" : "array"] : ruledMethods(originalsOf(variable), mayWrite, scalar);
    for (const [name, method] of Object.entries(methods)) variable[name] = method;
}

/** Makes every variable of `namespace` that `isItem` does not take read-only for everybody. */
export function makeReadOnly(namespace, isItem) {
    for (const node of namespace.nodeIterator()) {
        if (node.nodeClass !== NodeClass.Variable || isItem(node)) continue;
        if (node.accessLevel === READ_ONLY && node.userAccessLevel === READ_ONLY) continue;
        node.accessLevel = READ_ONLY;
        node.userAccessLevel = READ_ONLY;
    }
}
