// One Micrex exchange with one PLC: open the device's transport when needed, number and send the
// request, wait the device's delay, take the whole answer and check its end code. A bit write
// goes out as a read of the words it touches followed by a write of those words with the bits
// merged in. Every failure writes one line to the trace file.
//
// The caller holds the device's link-monitor unit and the transport's lock around Transact, so
// the device's sequence number and warm-up counter are only ever touched by one exchange at a
// time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/plc_transport.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

// The device settings and exchange state that an exchange reads and moves on. The names and
// meanings are those of the PLC device's own operations; the device object implements them (or
// a thin adapter does). All return S_OK unless the device cannot answer.
class ExchangeDevice {
public:
    virtual HRESULT GetAddress(std::u16string& address) = 0;
    virtual HRESULT GetPort(WORD* port) = 0;
    virtual HRESULT GetDelay(DWORD* milliseconds) = 0;
    virtual HRESULT GetReceiveTimeout(DWORD* milliseconds) = 0;
    virtual HRESULT GetSendTimeout(DWORD* milliseconds) = 0;
    // The transport now runs with the current address, port and protocol.
    virtual HRESULT AcceptSettings() = 0;
    virtual HRESULT GetProtocol(WORD* protocol) = 0;
    // 1 when address, port or protocol differ from what the transport was last given.
    virtual HRESULT IsChanged(DWORD* changed) = 0;
    virtual HRESULT SetWarmUp(WORD warmUp) = 0;
    virtual HRESULT GetWarmUp(WORD* warmUp) = 0;
    virtual HRESULT GetSequence(WORD* sequence) = 0;
    virtual HRESULT SetSequence(WORD sequence) = 0;

protected:
    ~ExchangeDevice() = default;
};

struct IPlcDevice;

namespace micrex {

// Room an exchange's answer buffer is made with; answers never reach it (at most 512 bytes).
inline constexpr std::size_t kAnswerBufferCapacity = 1024;
// Exchanges after a device's (re)start that are reported as not done although their data count.
inline constexpr WORD kWarmUpExchanges = 2;
inline constexpr WORD kWarmUpLimit = 4;
// Used when the device cannot say how long to wait between request and answer.
inline constexpr DWORD kFallbackDelayMs = 10;
// Device texts of this many characters or more are cut to kDeviceTextKept in trace lines, so
// that every line fits the trace buffer.
inline constexpr std::size_t kDeviceTextLimit = 20;
inline constexpr std::size_t kDeviceTextKept = 18;

// What became of an exchange beyond its result code: whether a good answer came, and the end
// code with which the PLC refused the request. The block result keeps both, so that a read can
// tell a PLC that refused (device failure) from one that could not be reached (communication
// failure), and a write can tell a PLC that took the values from one that did not.
struct ExchangeReport {
    bool answered = false;  // a good answer arrived (the warm-up exchanges' included)
    BYTE endCode = 0;       // the PLC's end code when it refused the request or its read-back; 0 otherwise
};

// One exchange. S_OK: done, `answer` holds the words read (read) or the whole answer (write).
// S_FALSE: not done (open, send or receive failure, or a PLC end code; `answer` is then empty),
// or one of the device's first two successful exchanges, whose `answer` is good and used.
// A negative code: the transport could not be opened because the device's settings could not
// be read, or the device could not be asked for its exchange state; nothing was sent.
// `status` is the transport's last error after its last send or receive: 0, a Windows Sockets
// error, or ERROR_COUNTER_TIMEOUT; it stays 0 when the transport could not be opened. A request
// that is not a frame of ours (shorter than its header or longer than 512 bytes) is not sent and
// the exchange is not done. `report`, when given, receives what became of the exchange.
HRESULT Transact(IPlcTransport& transport, ExchangeDevice& device, std::span<const BYTE> request,
                 std::vector<BYTE>& answer, DWORD& status, ExchangeReport* report = nullptr);

// The same on a PLC device as the driver keeps it.
HRESULT Transact(IPlcTransport& transport, IPlcDevice& device, std::span<const BYTE> request,
                 std::vector<BYTE>& answer, DWORD& status, ExchangeReport* report = nullptr);

// Sends the request with sequence number `sequence` (a bit write as read-back and merged write,
// the read-back taking the number after it). S_OK when the last frame went out whole, S_FALSE
// otherwise. `endCode`, when given, receives the end code with which the PLC refused a bit
// write's read-back (0 when it did not).
HRESULT SendRequest(IPlcTransport& transport, std::span<const BYTE> request, DWORD& status, WORD sequence,
                    BYTE* endCode = nullptr);

// Takes the whole answer to `request` (the frame as handed to SendRequest). S_OK with the answer
// stored in `answer`; S_FALSE with `answer` empty when none came, or it carried an end code
// (traced with `deviceText`). `endCode`, when given, receives that end code (0 when the PLC did
// not refuse).
HRESULT ReceiveResponse(IPlcTransport& transport, std::span<const BYTE> request, std::vector<BYTE>& answer,
                        DWORD& status, std::string_view deviceText, BYTE* endCode = nullptr);

// Applies changed device settings to the transport, then the time-outs, then opens it. S_OK when
// open; S_FALSE when the connection attempt failed (the transport's last error says why); E_FAIL
// when the device could not be asked or the open itself failed.
HRESULT OpenTransport(IPlcTransport& transport, ExchangeDevice& device);
HRESULT OpenTransport(IPlcTransport& transport, IPlcDevice& device);

// The device's address as it names the device in trace lines: 8-bit characters (anything
// outside ASCII becomes '?'), cut to 18 characters when it has 20 or more.
std::string DeviceText(std::u16string_view address);

}  // namespace micrex
