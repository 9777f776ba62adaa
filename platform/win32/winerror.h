// Result codes with their exact values on the target platform. Clients compare against these
// numbers, so they are never renumbered.
#pragma once

#include "platform/win32/wintypes.h"

// The sign bit of an HRESULT marks failure, so every non-negative value is a success, S_FALSE and
// the OPC_S_ codes included.
constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }

// Failure codes do not fit in a positive 32-bit int; the cast keeps their bits and makes them
// negative. 0x80004005 becomes -2147467259, which is what FAILED tests for.
constexpr HRESULT MakeHResult(std::uint32_t value) noexcept { return static_cast<HRESULT>(value); }

inline constexpr HRESULT S_OK = 0x00000000;
// Passes SUCCEEDED just as S_OK does; code that must tell the two apart has to compare the value
// itself.
inline constexpr HRESULT S_FALSE = 0x00000001;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80004018);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
// The 0x8007 codes are Win32 errors in HRESULT form: this one equals
// HResultFromWin32(ERROR_ACCESS_DENIED), and E_HANDLE and E_INVALIDARG match errors 6 and 87 in
// the same way.
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
// The low half is 14, not 8, so HResultFromWin32(ERROR_NOT_ENOUGH_MEMORY), which is 0x80070008,
// does not compare equal to this.
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
inline constexpr HRESULT CO_E_OBJNOTREG = MakeHResult(0x800401FB);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106);
// The CONNECT_E_ values share their low 31 bits with the Alarms & Events success codes further
// down: 0x80040200 here and 0x00040200 there differ only in the sign bit. Compare whole values,
// never just the low half.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHResult(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000E);
// The low half is the Win32 error number, but under facility 3: this is 0x80030002, while
// HResultFromWin32(ERROR_FILE_NOT_FOUND) gives 0x80070002. A check for one does not catch the
// other.
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeHResult(0x80030002);
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005);

// OPC Data Access results (the OPC Foundation's values).
inline constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHResult(0xC0040001);
inline constexpr HRESULT OPC_E_BADTYPE = MakeHResult(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = MakeHResult(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = MakeHResult(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHResult(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = MakeHResult(0xC0040008);
inline constexpr HRESULT OPC_E_INVALIDFILTER = MakeHResult(0xC0040009);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = MakeHResult(0xC004000A);
inline constexpr HRESULT OPC_E_RANGE = MakeHResult(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = MakeHResult(0xC004000C);
// This and the next two are successes with a remark: the sign bit is clear, so a caller that tests
// only FAILED does not notice them.
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHResult(0x0004000D);
inline constexpr HRESULT OPC_S_CLAMP = MakeHResult(0x0004000E);
inline constexpr HRESULT OPC_S_INUSE = MakeHResult(0x0004000F);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = MakeHResult(0xC0040010);
inline constexpr HRESULT OPC_E_NOTFOUND = MakeHResult(0xC0040011);
// Belongs to the Data Access group although its number lies among the Alarms & Events codes, which
// is why 0x0203 does not appear in the group below.
inline constexpr HRESULT OPC_E_INVALID_PID = MakeHResult(0xC0040203);

// OPC Alarms & Events results (the OPC Foundation's values).
inline constexpr HRESULT OPC_S_ALREADYACKED = MakeHResult(0x00040200);
inline constexpr HRESULT OPC_S_INVALIDBUFFERTIME = MakeHResult(0x00040201);
inline constexpr HRESULT OPC_S_INVALIDMAXSIZE = MakeHResult(0x00040202);
// From here on the codes are failures again, with the sign bit set, unlike the three OPC_S_ codes
// above.
inline constexpr HRESULT OPC_E_INVALIDTIME = MakeHResult(0xC0040204);
inline constexpr HRESULT OPC_E_BUSY = MakeHResult(0xC0040205);
inline constexpr HRESULT OPC_E_NOINFO = MakeHResult(0xC0040206);

// The server's own results.
// A task pool could not be started: one of its threads or kernel objects could not be made.
inline constexpr HRESULT TASKPOOL_E_CANNOTSTART = MakeHResult(0xC0040406);

// Win32 error numbers, and their HRESULT form (facility 7).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MORE_DATA = 234;
// The same number as STILL_ACTIVE, the thread exit code; only the context tells the two apart.
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_COUNTER_TIMEOUT = 1121;

// Zero needs its own case: the general formula would turn it into 0x80070000, a failure. Other
// errors keep their low 16 bits under facility 7, so 1018 (0x3FA) becomes 0x800703FA. Pass only
// plain Win32 numbers: an HRESULT would lose its own facility, and E_FAIL would come out as
// 0x80074005.
constexpr HRESULT HResultFromWin32(DWORD error) noexcept {
    return error == 0 ? S_OK : MakeHResult((error & 0x0000FFFFu) | 0x80070000u);
}

// Windows Sockets error numbers (WSAGetLastError), 10000 plus the classic socket error number.
// They are ints because that is what WSAGetLastError returns.
inline constexpr int WSAEINTR = 10004;
// ErrorFromErrno does not produce this one: it turns EBADF into WSAENOTSOCK.
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
// What a non-blocking operation reports when it cannot finish at once, a connect under way
// included.
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
// This and the next concern the Winsock library itself, its version and its start-up, rather than
// an operation on a socket, and no errno maps to them.
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
