/*
 * Numeric codes become words here: HRESULTs get a name, a hex form and an explanation, variant
 * types their VT_ names and back, and OPC quality words a phrase. A result is looked up first
 * among the full HRESULTs and then, if it has the Win32 form, among the Win32 and the socket
 * errors; a code found in none is shown as a number. DescribeResult combines the name and
 * explanation lookups, and one table of variant types serves both directions. Nothing is kept
 * between calls.
 */
#include "tools/client/result_names.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace client {

namespace {

// The name and the explanation point at string literals, so they can be handed out without
// copying.
struct ResultEntry {
    HRESULT code;
    const char* name;
    const char* explanation;
};

// The # operator takes the argument as it is spelled, before macro expansion, so the printed name
// cannot drift from the constant even where that constant is itself a macro.
#define QUORVEL35_RESULT(code, explanation) ResultEntry{code, #code, explanation}

// Every code of platform/win32/winerror.h. Explanations are what an engineer at the plant
// needs to decide what to do next, not a restatement of the name.
constexpr std::array kResults{
    QUORVEL35_RESULT(S_OK, "success"),
    QUORVEL35_RESULT(S_FALSE, "done, but some items failed or the step did not happen"),
    QUORVEL35_RESULT(E_NOTIMPL, "the server does not implement this operation"),
    QUORVEL35_RESULT(E_NOINTERFACE, "the object does not offer the requested interface"),
    QUORVEL35_RESULT(E_POINTER, "a required pointer was null"),
    QUORVEL35_RESULT(E_ABORT, "the operation was aborted"),
    QUORVEL35_RESULT(E_FAIL, "the operation failed"),
    QUORVEL35_RESULT(CO_E_SERVER_STOPPING, "the server is stopping; try again"),
    QUORVEL35_RESULT(E_UNEXPECTED, "unexpected failure"),
    QUORVEL35_RESULT(E_ACCESSDENIED, "access denied"),
    QUORVEL35_RESULT(E_HANDLE, "invalid handle (a file that cannot be opened, for example)"),
    QUORVEL35_RESULT(E_OUTOFMEMORY, "out of memory"),
    QUORVEL35_RESULT(E_INVALIDARG, "an argument is not valid"),
    QUORVEL35_RESULT(CLASS_E_NOAGGREGATION, "the class cannot be aggregated"),
    QUORVEL35_RESULT(CLASS_E_CLASSNOTAVAILABLE, "the server does not offer this class"),
    QUORVEL35_RESULT(REGDB_E_CLASSNOTREG, "the class is not registered"),
    QUORVEL35_RESULT(CO_E_NOTINITIALIZED, "COM is not initialised on this thread"),
    QUORVEL35_RESULT(CO_E_OBJNOTREG, "the object is not registered"),
    QUORVEL35_RESULT(CO_E_SERVER_EXEC_FAILURE, "the server could not be started"),
    QUORVEL35_RESULT(RPC_E_CHANGED_MODE, "the thread is already in another apartment model"),
    QUORVEL35_RESULT(CONNECT_E_NOCONNECTION, "no such callback connection"),
    QUORVEL35_RESULT(CONNECT_E_ADVISELIMIT, "no more callback connections are accepted"),
    QUORVEL35_RESULT(CONNECT_E_CANNOTCONNECT, "the callback cannot be connected"),
    QUORVEL35_RESULT(DISP_E_UNKNOWNINTERFACE, "unknown interface"),
    QUORVEL35_RESULT(DISP_E_MEMBERNOTFOUND, "member not found"),
    QUORVEL35_RESULT(DISP_E_PARAMNOTFOUND, "parameter not found"),
    QUORVEL35_RESULT(DISP_E_TYPEMISMATCH, "the value cannot be converted to the requested type"),
    QUORVEL35_RESULT(DISP_E_UNKNOWNNAME, "unknown name"),
    QUORVEL35_RESULT(DISP_E_BADVARTYPE, "the value type is not valid"),
    QUORVEL35_RESULT(DISP_E_EXCEPTION, "exception during the call"),
    QUORVEL35_RESULT(DISP_E_OVERFLOW, "the value is out of range for the requested type"),
    QUORVEL35_RESULT(DISP_E_BADINDEX, "index out of range"),
    QUORVEL35_RESULT(DISP_E_ARRAYISLOCKED, "the array is locked"),
    QUORVEL35_RESULT(DISP_E_BADPARAMCOUNT, "wrong number of parameters"),
    QUORVEL35_RESULT(STG_E_FILENOTFOUND, "file not found"),
    QUORVEL35_RESULT(STG_E_ACCESSDENIED, "access to the file denied"),
    QUORVEL35_RESULT(OPC_E_INVALIDHANDLE, "the handle is not valid"),
    QUORVEL35_RESULT(OPC_E_BADTYPE, "the server cannot convert the value to or from the requested type"),
    QUORVEL35_RESULT(OPC_E_PUBLIC, "not allowed on a public group"),
    QUORVEL35_RESULT(OPC_E_BADRIGHTS, "the item's access rights do not allow this (a write to a read-only item)"),
    QUORVEL35_RESULT(OPC_E_UNKNOWNITEMID, "the item identifier is not in the server's address space"),
    QUORVEL35_RESULT(OPC_E_INVALIDITEMID, "the item identifier is not valid"),
    QUORVEL35_RESULT(OPC_E_INVALIDFILTER, "the filter is not valid"),
    QUORVEL35_RESULT(OPC_E_UNKNOWNPATH, "the access path is not known"),
    QUORVEL35_RESULT(OPC_E_RANGE, "the value is out of range"),
    QUORVEL35_RESULT(OPC_E_DUPLICATENAME, "the name is already in use"),
    QUORVEL35_RESULT(OPC_S_UNSUPPORTEDRATE, "the server revised the requested update rate"),
    QUORVEL35_RESULT(OPC_S_CLAMP, "the value was accepted but clamped"),
    QUORVEL35_RESULT(OPC_S_INUSE, "the group was removed but is still referenced"),
    QUORVEL35_RESULT(OPC_E_INVALIDCONFIGFILE, "the configuration file is not valid"),
    QUORVEL35_RESULT(OPC_E_NOTFOUND, "not found"),
    QUORVEL35_RESULT(OPC_E_INVALID_PID, "the property identifier is not valid for the item"),
    QUORVEL35_RESULT(OPC_S_ALREADYACKED, "the condition was already acknowledged"),
    QUORVEL35_RESULT(OPC_S_INVALIDBUFFERTIME, "the buffer time was revised"),
    QUORVEL35_RESULT(OPC_S_INVALIDMAXSIZE, "the maximum size was revised"),
    QUORVEL35_RESULT(OPC_E_INVALIDTIME, "the time does not match the condition's latest one"),
    QUORVEL35_RESULT(OPC_E_BUSY, "the server is busy; try again later"),
    QUORVEL35_RESULT(OPC_E_NOINFO, "no information is available"),
    QUORVEL35_RESULT(TASKPOOL_E_CANNOTSTART, "the server could not start one of its task pools"),
};

#undef QUORVEL35_RESULT

// Compares the full 32 bits, success codes included. Should two constants share a value, the
// earlier row gives the name.
const ResultEntry* FindResult(HRESULT result) {
    for (const ResultEntry& entry : kResults) {
        if (entry.code == result) return &entry;
    }
    return nullptr;
}

// Holds the bare Win32 code, the low 16 bits of an HRESULT, and not the HRESULT itself.
struct Win32Entry {
    DWORD code;
    const char* name;
    const char* explanation;
};

// The explanations follow what the code means in this system, not always the general Windows
// meaning: ERROR_COUNTER_TIMEOUT is reported as a PLC that did not answer. Codes also covered by a
// full HRESULT above, such as access denied, are found there first.
constexpr std::array kWin32Errors{
    Win32Entry{ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "file not found"},
    Win32Entry{ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND", "path not found"},
    Win32Entry{ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "access denied"},
    Win32Entry{ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "invalid handle"},
    Win32Entry{ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    Win32Entry{ERROR_BAD_FORMAT, "ERROR_BAD_FORMAT", "bad format"},
    Win32Entry{ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    Win32Entry{ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER", "buffer too small"},
    Win32Entry{ERROR_MORE_DATA, "ERROR_MORE_DATA", "more data is available"},
    Win32Entry{ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS", "no more items"},
    Win32Entry{ERROR_KEY_DELETED, "ERROR_KEY_DELETED", "the registry key was deleted"},
    Win32Entry{ERROR_BADDB, "ERROR_BADDB", "the registry file is corrupt"},
    Win32Entry{ERROR_CANTWRITE, "ERROR_CANTWRITE", "the registry cannot be written"},
    Win32Entry{ERROR_COUNTER_TIMEOUT, "ERROR_COUNTER_TIMEOUT", "the PLC did not answer in time"},
};

// Expects the low word only; a whole HRESULT such as 0x80070002 would match nothing, while 2 finds
// ERROR_FILE_NOT_FOUND.
const Win32Entry* FindWin32(DWORD code) {
    for (const Win32Entry& entry : kWin32Errors) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// Windows Sockets errors travel as Win32 codes in the HRESULT form.
struct SocketEntry {
    int code;
    const char* name;
};

// There is no explanation per entry, because ResultExplanation gives one common text for all
// socket errors. A code added here gets that text as well.
constexpr std::array kSocketErrors{
    SocketEntry{WSAEINTR, "WSAEINTR"},           SocketEntry{WSAEBADF, "WSAEBADF"},
    SocketEntry{WSAEACCES, "WSAEACCES"},         SocketEntry{WSAEFAULT, "WSAEFAULT"},
    SocketEntry{WSAEINVAL, "WSAEINVAL"},         SocketEntry{WSAEMFILE, "WSAEMFILE"},
    SocketEntry{WSAEWOULDBLOCK, "WSAEWOULDBLOCK"}, SocketEntry{WSAEINPROGRESS, "WSAEINPROGRESS"},
    SocketEntry{WSAEALREADY, "WSAEALREADY"},     SocketEntry{WSAENOTSOCK, "WSAENOTSOCK"},
    SocketEntry{WSAEDESTADDRREQ, "WSAEDESTADDRREQ"}, SocketEntry{WSAEMSGSIZE, "WSAEMSGSIZE"},
    SocketEntry{WSAEPROTOTYPE, "WSAEPROTOTYPE"}, SocketEntry{WSAENOPROTOOPT, "WSAENOPROTOOPT"},
    SocketEntry{WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT"}, SocketEntry{WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"},
    SocketEntry{WSAEOPNOTSUPP, "WSAEOPNOTSUPP"}, SocketEntry{WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT"},
    SocketEntry{WSAEADDRINUSE, "WSAEADDRINUSE"}, SocketEntry{WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
    SocketEntry{WSAENETDOWN, "WSAENETDOWN"},     SocketEntry{WSAENETUNREACH, "WSAENETUNREACH"},
    SocketEntry{WSAENETRESET, "WSAENETRESET"},   SocketEntry{WSAECONNABORTED, "WSAECONNABORTED"},
    SocketEntry{WSAECONNRESET, "WSAECONNRESET"}, SocketEntry{WSAENOBUFS, "WSAENOBUFS"},
    SocketEntry{WSAEISCONN, "WSAEISCONN"},       SocketEntry{WSAENOTCONN, "WSAENOTCONN"},
    SocketEntry{WSAESHUTDOWN, "WSAESHUTDOWN"},   SocketEntry{WSAETIMEDOUT, "WSAETIMEDOUT"},
    SocketEntry{WSAECONNREFUSED, "WSAECONNREFUSED"}, SocketEntry{WSAEHOSTDOWN, "WSAEHOSTDOWN"},
    SocketEntry{WSAEHOSTUNREACH, "WSAEHOSTUNREACH"}, SocketEntry{WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED"},
    SocketEntry{WSANOTINITIALISED, "WSANOTINITIALISED"},
};

// The table holds int and the caller a DWORD, so the cast keeps the comparison between unsigned
// values.
const char* FindSocketError(DWORD code) {
    for (const SocketEntry& entry : kSocketErrors) {
        if (static_cast<DWORD>(entry.code) == code) return entry.name;
    }
    return nullptr;
}

// The upper half 0x8007 means a failure with the Win32 facility, and the lower half is then the
// Win32 code. The cast to unsigned comes first because HRESULT is signed and failures are
// negative.
bool IsWin32Form(HRESULT result) {
    return (static_cast<std::uint32_t>(result) & 0xFFFF0000u) == 0x80070000u;
}

// Eight digits always, so codes line up and keep their leading zeros. The text takes ten
// characters and the terminator, which fits the buffer.
std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

// The full table must come first, because some general codes have the Win32 form themselves:
// 0x80070005 is named E_ACCESSDENIED here and would otherwise become ERROR_ACCESS_DENIED.
std::string ResultName(HRESULT result) {
    if (const ResultEntry* entry = FindResult(result)) return entry->name;
    if (IsWin32Form(result)) {
        const DWORD code = static_cast<std::uint32_t>(result) & 0xFFFFu;
        if (const Win32Entry* entry = FindWin32(code)) return entry->name;
        // Socket codes are tried after the Win32 ones: 0x8007274C has the low word 10060 and
        // becomes WSAETIMEDOUT.
        if (const char* name = FindSocketError(code)) return name;
        // Keeps the decimal code readable for a lookup elsewhere: 0x80070020 gives
        // HRESULT_FROM_WIN32(32).
        return "HRESULT_FROM_WIN32(" + std::to_string(code) + ")";
    }
    return Hex32(static_cast<std::uint32_t>(result));
}

// Searches in the same order as ResultName, and the two must stay in step, or a name could be
// printed with the explanation of another entry. The view refers to a literal and never dangles.
std::string_view ResultExplanation(HRESULT result) {
    if (const ResultEntry* entry = FindResult(result)) return entry->explanation;
    if (IsWin32Form(result)) {
        const DWORD code = static_cast<std::uint32_t>(result) & 0xFFFFu;
        if (const Win32Entry* entry = FindWin32(code)) return entry->explanation;
        if (FindSocketError(code) != nullptr) return "network error talking to the PLC";
    }
    // Empty means that nothing is known about the code; DescribeResult then leaves out the colon
    // as well.
    return {};
}

// E_FAIL gives "E_FAIL (0x80004005): the operation failed".
std::string DescribeResult(HRESULT result) {
    const std::string name = ResultName(result);
    // These two are returned as the bare name. Other success codes, such as OPC_S_CLAMP, get the
    // full form, since their explanation tells what the server changed.
    if (result == S_OK || result == S_FALSE) return name;
    std::string text = name;
    // For an unknown code the name is already the hex number, and this prefix test keeps it from
    // being printed twice.
    if (name.rfind("0x", 0) != 0) text += " (" + Hex32(static_cast<std::uint32_t>(result)) + ")";
    const std::string_view explanation = ResultExplanation(result);
    if (!explanation.empty()) {
        text += ": ";
        text += explanation;
    }
    return text;
}

namespace {

struct TypeEntry {
    VARTYPE type;
    const char* name;
};

// Read in both directions: VarTypeName searches by type, ParseBaseName by name. The names must be
// in upper case with the VT_ prefix, because parsed input is brought into that form before it is
// compared.
constexpr std::array kTypes{
    TypeEntry{VT_EMPTY, "VT_EMPTY"}, TypeEntry{VT_NULL, "VT_NULL"},       TypeEntry{VT_I2, "VT_I2"},
    TypeEntry{VT_I4, "VT_I4"},       TypeEntry{VT_R4, "VT_R4"},           TypeEntry{VT_R8, "VT_R8"},
    TypeEntry{VT_CY, "VT_CY"},       TypeEntry{VT_DATE, "VT_DATE"},       TypeEntry{VT_BSTR, "VT_BSTR"},
    TypeEntry{VT_DISPATCH, "VT_DISPATCH"}, TypeEntry{VT_ERROR, "VT_ERROR"}, TypeEntry{VT_BOOL, "VT_BOOL"},
    TypeEntry{VT_VARIANT, "VT_VARIANT"}, TypeEntry{VT_UNKNOWN, "VT_UNKNOWN"}, TypeEntry{VT_DECIMAL, "VT_DECIMAL"},
    TypeEntry{VT_I1, "VT_I1"},       TypeEntry{VT_UI1, "VT_UI1"},         TypeEntry{VT_UI2, "VT_UI2"},
    TypeEntry{VT_UI4, "VT_UI4"},     TypeEntry{VT_I8, "VT_I8"},           TypeEntry{VT_UI8, "VT_UI8"},
    TypeEntry{VT_INT, "VT_INT"},     TypeEntry{VT_UINT, "VT_UINT"},
};

// Types a value given on the command line may be asked in: everything a VARIANT carries by
// value. Interfaces cannot be typed in, and VT_NULL/VT_EMPTY carry nothing to write.
bool IsValueType(VARTYPE base) {
    return base != VT_DISPATCH && base != VT_UNKNOWN;
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    // toupper is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// Case and prefix are optional in the input: "i4", "vt_i4" and "VT_I4" all find VT_I4. An empty
// text becomes "VT_" and matches nothing.
std::optional<VARTYPE> ParseBaseName(std::string_view text) {
    std::string name = Upper(text);
    if (name.rfind("VT_", 0) != 0) name = "VT_" + name;
    for (const TypeEntry& entry : kTypes) {
        if (name == entry.name) return entry.type;
    }
    return std::nullopt;
}

}  // namespace

// Modifiers are written in front of the base type, so 0x2003 gives VT_ARRAY|VT_I4. An unknown base
// is kept as a number behind its modifiers, for example VT_0x0047.
std::string VarTypeName(VARTYPE type) {
    std::string prefix;
    if ((type & VT_ARRAY) != 0) prefix += "VT_ARRAY|";
    if ((type & VT_BYREF) != 0) prefix += "VT_BYREF|";
    if ((type & VT_VECTOR) != 0) prefix += "VT_VECTOR|";
    // The modifier bits must be masked off, or an array type would match no entry.
    const VARTYPE base = type & VT_TYPEMASK;
    for (const TypeEntry& entry : kTypes) {
        if (entry.type == base) return prefix + entry.name;
    }
    char text[16];
    std::snprintf(text, sizeof text, "VT_0x%04X", static_cast<unsigned>(base));
    return prefix + text;
}

// Accepts less than VarTypeName can print: the array modifier is the only one understood, so a
// name with VT_BYREF or VT_VECTOR is refused. Spaces are not trimmed and make the name unknown.
std::optional<VARTYPE> ParseVarTypeName(std::string_view text) {
    // No accepted name comes near 32 characters, so longer input is turned away before it is
    // copied and converted.
    if (text.empty() || text.size() > 32) return std::nullopt;
    VARTYPE flags = 0;
    const std::size_t bar = text.find('|');
    if (bar != std::string_view::npos) {
        const std::string modifier = Upper(text.substr(0, bar));
        if (modifier != "VT_ARRAY" && modifier != "ARRAY") return std::nullopt;
        flags = VT_ARRAY;
        // Only the first bar separates the modifier. In "array|i4|i4" the rest is "i4|i4", which
        // is no type name, so a second bar leads to a refusal.
        text = text.substr(bar + 1);
    }
    const std::optional<VARTYPE> base = ParseBaseName(text);
    if (!base || !IsValueType(*base)) return std::nullopt;
    // An array needs elements that carry a value, so these two base types are refused behind the
    // array modifier.
    if (flags == VT_ARRAY && (*base == VT_EMPTY || *base == VT_NULL)) return std::nullopt;
    return static_cast<VARTYPE>(flags | *base);
}

// Reads the low byte of an OPC quality as two bits of status, four of sub-status and two of limit;
// the high byte is ignored. 0x55 has status 0x40, sub-status 5 and limit 1, giving "uncertain:
// engineering units exceeded (low limited)".
std::string QualityText(WORD quality) {
    // All 16 slots are filled, because the four-bit sub-status indexes the table without a range
    // check. Codes without a text of their own fall back to the plain status.
    static constexpr std::array<const char*, 16> kBad{
        "bad",         "bad: config error",    "bad: not connected", "bad: device failure",
        "bad: sensor failure", "bad: last known value", "bad: comm failure", "bad: out of service",
        "bad: waiting for initial data", "bad", "bad", "bad", "bad", "bad", "bad", "bad"};
    static constexpr std::array<const char*, 16> kUncertain{
        "uncertain", "uncertain: last usable value", "uncertain", "uncertain",
        "uncertain: sensor not accurate", "uncertain: engineering units exceeded", "uncertain: sub-normal",
        "uncertain", "uncertain", "uncertain", "uncertain", "uncertain", "uncertain", "uncertain", "uncertain",
        "uncertain"};
    const unsigned subStatus = (quality >> 2) & 0x0F;
    std::string text;
    switch (quality & 0xC0) {
        case 0x00: text = kBad[subStatus]; break;
        case 0x40: text = kUncertain[subStatus]; break;
        // Good has one sub-status with its own text: 0xD8 holds 6 and gives the local override,
        // while 0xC0 is plain good.
        case 0xC0: text = subStatus == 6 ? "good: local override" : "good"; break;
        default: text = "not valid"; break;
    }
    // The limit is added whatever the status, so 0x1B gives "bad: comm failure (constant)". A
    // limit of 0 adds nothing.
    switch (quality & 0x03) {
        case 1: text += " (low limited)"; break;
        case 2: text += " (high limited)"; break;
        case 3: text += " (constant)"; break;
        default: break;
    }
    return text;
}

}  // namespace client
