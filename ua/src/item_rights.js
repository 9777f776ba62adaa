// What a session may do with a node: an item's variable is written by whoever may write (a user,
// or every session with anonymous writes allowed), and its UserAccessLevel says so per session;
// every other variable of ours is read-only. A DA write carries a value and nothing else, so a
// write that asks for more (a status, timestamps, a part of an array) is refused rather than
// carried out in part.
import { AccessLevelFlag, AttributeIds, DataValue, NodeClass, StatusCodes } from "node-opcua-client";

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

/**
 * Puts the endpoint's rules on the variable of an item (`entry` of the model) once:
 * `mayWrite(context)` tells whether the session of a request may write.
 */
export function guardItemVariable(entry, mayWrite) {
    const variable = entry.variable;
    if (!variable || variable.quorvelGuarded) return;
    variable.quorvelGuarded = true;

    // The attribute tells each session what it may do, so that an HMI greys out what would be
    // refused. The stack keeps one UserAccessLevel per node; this session's rights come on top.
    const readUserAccessLevel = variable._readUserAccessLevel;
    variable._readUserAccessLevel = function (context) {
        const dataValue = readUserAccessLevel.call(this, context);
        if (!mayWrite(context) && typeof dataValue.value?.value === "number") {
            dataValue.value.value &= ~AccessLevelFlag.CurrentWrite;
        }
        return dataValue;
    };
    const isUserWritable = variable.isUserWritable;
    variable.isUserWritable = function (context) {
        return isUserWritable.call(this, context) && mayWrite(context);
    };

    const writeAttribute = variable.writeAttribute;
    variable.writeAttribute = function (context, writeValue, callback) {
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
        writeAttribute.call(this, context, writeValue, callback);
    };

    // The stack answers an IndexRange on an array; on a scalar it would hand out the whole value.
    if (entry.type?.valueRank === -1) {
        const readAttribute = variable.readAttribute;
        variable.readAttribute = function (context, attributeId, indexRange, ...rest) {
            if (attributeId === AttributeIds.Value && hasIndexRange(indexRange)) {
                return new DataValue({ statusCode: StatusCodes.BadIndexRangeInvalid });
            }
            return readAttribute.call(this, context, attributeId, indexRange, ...rest);
        };
    }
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
