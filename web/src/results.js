// HRESULTs in words, exactly as the command-line client words them ("NAME (0xCODE): explanation"),
// so that an operator reads the same text on the page, in the API and on the terminal.
const RESULTS = [
    [0x00000000, "S_OK", "success"],
    [0x00000001, "S_FALSE", "done, but some items failed or the step did not happen"],
    [0x80004001, "E_NOTIMPL", "the server does not implement this operation"],
    [0x80004002, "E_NOINTERFACE", "the object does not offer the requested interface"],
    [0x80004003, "E_POINTER", "a required pointer was null"],
    [0x80004004, "E_ABORT", "the operation was aborted"],
    [0x80004005, "E_FAIL", "the operation failed"],
    [0x80004018, "CO_E_SERVER_STOPPING", "the server is stopping; try again"],
    [0x8000ffff, "E_UNEXPECTED", "unexpected failure"],
    [0x80070005, "E_ACCESSDENIED", "access denied"],
    [0x80070006, "E_HANDLE", "invalid handle (a file that cannot be opened, for example)"],
    [0x8007000e, "E_OUTOFMEMORY", "out of memory"],
    [0x80070057, "E_INVALIDARG", "an argument is not valid"],
    [0x80040110, "CLASS_E_NOAGGREGATION", "the class cannot be aggregated"],
    [0x80040111, "CLASS_E_CLASSNOTAVAILABLE", "the server does not offer this class"],
    [0x80040154, "REGDB_E_CLASSNOTREG", "the class is not registered"],
    [0x800401f0, "CO_E_NOTINITIALIZED", "COM is not initialised on this thread"],
    [0x800401fb, "CO_E_OBJNOTREG", "the object is not registered"],
    [0x80080005, "CO_E_SERVER_EXEC_FAILURE", "the server could not be started"],
    [0x80010106, "RPC_E_CHANGED_MODE", "the thread is already in another apartment model"],
    [0x80040200, "CONNECT_E_NOCONNECTION", "no such callback connection"],
    [0x80040201, "CONNECT_E_ADVISELIMIT", "no more callback connections are accepted"],
    [0x80040202, "CONNECT_E_CANNOTCONNECT", "the callback cannot be connected"],
    [0x80020001, "DISP_E_UNKNOWNINTERFACE", "unknown interface"],
    [0x80020003, "DISP_E_MEMBERNOTFOUND", "member not found"],
    [0x80020004, "DISP_E_PARAMNOTFOUND", "parameter not found"],
    [0x80020005, "DISP_E_TYPEMISMATCH", "the value cannot be converted to the requested type"],
    [0x80020006, "DISP_E_UNKNOWNNAME", "unknown name"],
    [0x80020008, "DISP_E_BADVARTYPE", "the value type is not valid"],
    [0x80020009, "DISP_E_EXCEPTION", "exception during the call"],
    [0x8002000a, "DISP_E_OVERFLOW", "the value is out of range for the requested type"],
    [0x8002000b, "DISP_E_BADINDEX", "index out of range"],
    [0x8002000d, "DISP_E_ARRAYISLOCKED", "the array is locked"],
    [0x8002000e, "DISP_E_BADPARAMCOUNT", "wrong number of parameters"],
    [0x80030002, "STG_E_FILENOTFOUND", "file not found"],
    [0x80030005, "STG_E_ACCESSDENIED", "access to the file denied"],
    [0xc0040001, "OPC_E_INVALIDHANDLE", "the handle is not valid"],
    [0xc0040004, "OPC_E_BADTYPE", "the server cannot convert the value to or from the requested type"],
    [0xc0040005, "OPC_E_PUBLIC", "not allowed on a public group"],
    [0xc0040006, "OPC_E_BADRIGHTS", "the item's access rights do not allow this (a write to a read-only item)"],
    [0xc0040007, "OPC_E_UNKNOWNITEMID", "the item identifier is not in the server's address space"],
    [0xc0040008, "OPC_E_INVALIDITEMID", "the item identifier is not valid"],
    [0xc0040009, "OPC_E_INVALIDFILTER", "the filter is not valid"],
    [0xc004000a, "OPC_E_UNKNOWNPATH", "the access path is not known"],
    [0xc004000b, "OPC_E_RANGE", "the value is out of range"],
    [0xc004000c, "OPC_E_DUPLICATENAME", "the name is already in use"],
    [0x0004000d, "OPC_S_UNSUPPORTEDRATE", "the server revised the requested update rate"],
    [0x0004000e, "OPC_S_CLAMP", "the value was accepted but clamped"],
    [0x0004000f, "OPC_S_INUSE", "the group was removed but is still referenced"],
    [0xc0040010, "OPC_E_INVALIDCONFIGFILE", "the configuration file is not valid"],
    [0xc0040011, "OPC_E_NOTFOUND", "not found"],
    [0xc0040203, "OPC_E_INVALID_PID", "the property identifier is not valid for the item"],
    [0x00040200, "OPC_S_ALREADYACKED", "the condition was already acknowledged"],
    [0x00040201, "OPC_S_INVALIDBUFFERTIME", "the buffer time was revised"],
    [0x00040202, "OPC_S_INVALIDMAXSIZE", "the maximum size was revised"],
    [0xc0040204, "OPC_E_INVALIDTIME", "the time does not match the condition's latest one"],
    [0xc0040205, "OPC_E_BUSY", "the server is busy; try again later"],
    [0xc0040206, "OPC_E_NOINFO", "no information is available"],
    [0xc0040406, "TASKPOOL_E_CANNOTSTART", "the server could not start one of its task pools"],
];
const BY_CODE = new Map(RESULTS.map(([code, name, text]) => [code, { name, text }]));
const BY_NAME = new Map(RESULTS.map(([code, name]) => [name, code]));

const WIN32 = new Map([
    [2, ["ERROR_FILE_NOT_FOUND", "file not found"]], [3, ["ERROR_PATH_NOT_FOUND", "path not found"]],
    [5, ["ERROR_ACCESS_DENIED", "access denied"]], [6, ["ERROR_INVALID_HANDLE", "invalid handle"]],
    [8, ["ERROR_NOT_ENOUGH_MEMORY", "not enough memory"]], [11, ["ERROR_BAD_FORMAT", "bad format"]],
    [87, ["ERROR_INVALID_PARAMETER", "invalid parameter"]], [122, ["ERROR_INSUFFICIENT_BUFFER", "buffer too small"]],
    [234, ["ERROR_MORE_DATA", "more data is available"]], [259, ["ERROR_NO_MORE_ITEMS", "no more items"]],
    [1018, ["ERROR_KEY_DELETED", "the registry key was deleted"]], [1009, ["ERROR_BADDB", "the registry file is corrupt"]],
    [1013, ["ERROR_CANTWRITE", "the registry cannot be written"]],
    [1121, ["ERROR_COUNTER_TIMEOUT", "the PLC did not answer in time"]],
]);
const SOCKET_NAMES = new Map([
    [10004, "WSAEINTR"], [10009, "WSAEBADF"], [10013, "WSAEACCES"], [10014, "WSAEFAULT"], [10022, "WSAEINVAL"],
    [10024, "WSAEMFILE"], [10035, "WSAEWOULDBLOCK"], [10036, "WSAEINPROGRESS"], [10037, "WSAEALREADY"],
    [10038, "WSAENOTSOCK"], [10048, "WSAEADDRINUSE"], [10049, "WSAEADDRNOTAVAIL"], [10050, "WSAENETDOWN"],
    [10051, "WSAENETUNREACH"], [10053, "WSAECONNABORTED"], [10054, "WSAECONNRESET"], [10055, "WSAENOBUFS"],
    [10056, "WSAEISCONN"], [10057, "WSAENOTCONN"], [10060, "WSAETIMEDOUT"], [10061, "WSAECONNREFUSED"],
    [10065, "WSAEHOSTUNREACH"],
]);

export const S_OK = 0;
export const E_FAIL = 0x80004005;
export const E_ACCESSDENIED = 0x80070005;
export const E_INVALIDARG = 0x80070057;
export const E_UNEXPECTED = 0x8000ffff;
export const OPC_E_UNKNOWNITEMID = 0xc0040007;
export const OPC_E_INVALIDITEMID = 0xc0040008;
export const OPC_E_INVALIDCONFIGFILE = 0xc0040010;
export const OPC_E_BUSY = 0xc0040205;

export function hex32(value) {
    return "0x" + (value >>> 0).toString(16).toUpperCase().padStart(8, "0");
}

export function failed(hr) {
    return (hr >>> 0) >= 0x80000000;
}

export function resultName(hr) {
    const code = hr >>> 0;
    const known = BY_CODE.get(code);
    if (known) return known.name;
    if (((code & 0xffff0000) >>> 0) === 0x80070000) {
        const win32 = code & 0xffff;
        if (WIN32.has(win32)) return WIN32.get(win32)[0];
        if (SOCKET_NAMES.has(win32)) return SOCKET_NAMES.get(win32);
        return `HRESULT_FROM_WIN32(${win32})`;
    }
    return hex32(code);
}

export function resultExplanation(hr) {
    const code = hr >>> 0;
    const known = BY_CODE.get(code);
    if (known) return known.text;
    if (((code & 0xffff0000) >>> 0) === 0x80070000) {
        const win32 = code & 0xffff;
        if (WIN32.has(win32)) return WIN32.get(win32)[1];
        if (SOCKET_NAMES.has(win32)) return "network error talking to the PLC";
    }
    return "";
}

/** The client's one-line wording of a result. */
export function describeResult(hr) {
    const code = hr >>> 0;
    const name = resultName(code);
    if (code === 0 || code === 1) return name;
    let text = name.startsWith("0x") ? name : `${name} (${hex32(code)})`;
    const explanation = resultExplanation(code);
    if (explanation) text += `: ${explanation}`;
    return text;
}

/** The JSON of a result: the code as an unsigned number, its name and the client's text. */
export function resultObject(hr) {
    return { code: hr >>> 0, name: resultName(hr), text: describeResult(hr) };
}

export function codeOfName(name) {
    return BY_NAME.get(name);
}
