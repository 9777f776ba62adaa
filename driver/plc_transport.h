// The driver's connection to one PLC, as the exchange logic sees it. The transport moves bytes
// and knows nothing of frames: where it has to know how long an answer is, the caller hands it
// the rule (AnswerLengthRule).
#pragma once

#include <cstddef>
#include <span>

#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

// How many more bytes complete the answer, given what has arrived so far; 0 when it is
// complete. Called by the receive before every read, so that it never reads past the answer.
class AnswerLengthRule {
public:
    virtual std::size_t BytesMissing(std::span<const BYTE> received) const = 0;

protected:
    ~AnswerLengthRule() = default;
};

// Operations in slot order after QueryInterface, AddRef and Release. All return 0 on success.
// Not internally locked: callers hold Lock/Unlock around each exchange.
struct IPlcTransport : IUnknown {
    static constexpr IID kIid = MakeGuid("5C1E7A42-3B0D-4E8F-9A61-2F4D8B7C0E13");
    using BaseInterface = IUnknown;

    // Makes the socket (E_FAIL when the system gives none) in non-blocking mode.
    virtual HRESULT Create() = 0;
    virtual HRESULT SetStreamPort(WORD port) = 0;
    // At most 15 characters (a dotted IPv4 address); a longer text is refused with E_INVALIDARG
    // and leaves no address, so the next Open fails instead of reaching a cut-down address.
    virtual HRESULT SetAddress(LPCWSTR address) = 0;
    virtual HRESULT SetSendTimeout(DWORD milliseconds) = 0;
    virtual HRESULT SetReceiveTimeout(DWORD milliseconds) = 0;
    // 0 when open or opening (the stream connection completes at the first Send); 1 when the
    // connection attempt failed at once (GetLastError tells why).
    virtual HRESULT Open() = 0;
    virtual HRESULT Close() = 0;
    // One request: E_FAIL unless all `length` bytes went out within the send time-out.
    virtual HRESULT Send(const BYTE* bytes, DWORD length, DWORD* sent) = 0;
    // One receive call of at most `capacity` bytes within the receive time-out.
    virtual HRESULT Receive(BYTE* buffer, DWORD capacity, DWORD* received) = 0;
    // 0, a Windows Sockets error, or ERROR_COUNTER_TIMEOUT (1121) for a time-out.
    virtual HRESULT GetLastError(DWORD* error) = 0;
    virtual HRESULT Lock() = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT SetDatagramPort(WORD port) = 0;
    // 1 selects datagram mode, anything else stream mode.
    virtual HRESULT SetProtocol(WORD protocol) = 0;
    // One whole answer: receives until `rule` says it is complete, within one receive time-out
    // for the whole answer. S_OK with the answer; E_FAIL when it did not complete (time-out,
    // peer closed, socket error, or more than `capacity` bytes), `received` then says how much
    // arrived. After any failure the connection is closed, so that the rest of a late or
    // partial answer can never be read as the answer to a later request.
    virtual HRESULT ReceiveAnswer(BYTE* buffer, DWORD capacity, const AnswerLengthRule& rule, DWORD* received) = 0;
};
