// DA qualities and HRESULTs as UA StatusCodes, after the mapping that OPC UA gives for COM Data
// Access servers: the quality's status bits choose the code, its two limit bits become the
// StatusCode's limit bits.
import { StatusCode, StatusCodes } from "node-opcua-client";

const QUALITY_CODES = new Map([
    [0xc0, StatusCodes.Good],
    [0xd8, StatusCodes.GoodLocalOverride],
    [0x40, StatusCodes.Uncertain],
    [0x44, StatusCodes.UncertainLastUsableValue],
    [0x50, StatusCodes.UncertainSensorNotAccurate],
    [0x54, StatusCodes.UncertainEngineeringUnitsExceeded],
    [0x58, StatusCodes.UncertainSubNormal],
    [0x00, StatusCodes.Bad],
    [0x04, StatusCodes.BadConfigurationError],
    [0x08, StatusCodes.BadNotConnected],
    [0x0c, StatusCodes.BadDeviceFailure],
    [0x10, StatusCodes.BadSensorFailure],
    [0x14, StatusCodes.BadOutOfService],
    [0x18, StatusCodes.BadCommunicationError],
    [0x1c, StatusCodes.BadOutOfService],
]);

// The limit field of a quality (bits 0-1) sits in bits 8-9 of a StatusCode.
const LIMIT_SHIFT = 8;

export function qualityToStatusCode(quality) {
    const status = quality & 0xfc;
    let code = QUALITY_CODES.get(status);
    if (code === undefined) {
        // A sub-status the table does not name keeps at least its class.
        const cls = quality & 0xc0;
        code = cls === 0xc0 ? StatusCodes.Good : cls === 0x40 ? StatusCodes.Uncertain : StatusCodes.Bad;
    }
    const limit = quality & 0x03;
    return limit === 0 ? code : StatusCode.makeStatusCode(code, limit << LIMIT_SHIFT);
}

// The status of a value the server handed over with its per-item result. When a device read
// fails, the server sends the failure (E_FAIL, say) together with a bad quality that says why
// (communication failure, device failure, ...): the quality is the more specific of the two and
// tells it. A failure over a quality that says nothing more is told by the result.
export function valueStatusCode(quality, hresult) {
    if ((hresult >>> 0) < 0x80000000) return qualityToStatusCode(quality);
    const badWithReason = (quality & 0xc0) === 0 && (quality & 0xfc) !== 0;
    return badWithReason ? qualityToStatusCode(quality) : hresultToStatusCode(hresult);
}

const HRESULT_CODES = new Map([
    [0x00000000, StatusCodes.Good],
    [0x00000001, StatusCodes.Good], // S_FALSE
    [0x0004000e, StatusCodes.GoodClamped], // OPC_S_CLAMP
    [0xc0040007, StatusCodes.BadNodeIdUnknown], // OPC_E_UNKNOWNITEMID
    [0xc0040008, StatusCodes.BadNodeIdInvalid], // OPC_E_INVALIDITEMID
    [0xc0040006, StatusCodes.BadNotWritable], // OPC_E_BADRIGHTS
    [0xc0040004, StatusCodes.BadTypeMismatch], // OPC_E_BADTYPE
    [0x80020005, StatusCodes.BadTypeMismatch], // DISP_E_TYPEMISMATCH
    [0x80070057, StatusCodes.BadTypeMismatch], // E_INVALIDARG: an array for a scalar or the other way
    [0xc004000b, StatusCodes.BadOutOfRange], // OPC_E_RANGE
    [0x8002000a, StatusCodes.BadOutOfRange], // DISP_E_OVERFLOW
    [0x8007000e, StatusCodes.BadOutOfMemory], // E_OUTOFMEMORY
    [0x80070005, StatusCodes.BadUserAccessDenied], // E_ACCESSDENIED
    [0x80004018, StatusCodes.BadServerHalted], // CO_E_SERVER_STOPPING
    [0xc0040001, StatusCodes.BadNodeIdUnknown], // OPC_E_INVALIDHANDLE: the item went with a reload
    [0x8000ffff, StatusCodes.BadServerHalted], // E_UNEXPECTED: no server behind the endpoint
    [0x80004005, StatusCodes.BadDeviceFailure], // E_FAIL
]);

export function hresultToStatusCode(hresult) {
    const code = HRESULT_CODES.get(hresult >>> 0);
    if (code !== undefined) return code;
    return (hresult >>> 0) & 0x80000000 ? StatusCodes.BadUnexpectedError : StatusCodes.Good;
}

export function hex(hresult) {
    return "0x" + (hresult >>> 0).toString(16).toUpperCase().padStart(8, "0");
}
