// SocketTransport: a non-blocking Windows Sockets socket to one PLC, with its time-outs kept by
// select. One per device; configured from the device's settings, opened and re-opened by the
// exchange, closed when scanning stops.
//
// Stale bytes: a request is only ever answered by what arrives after it. Send first discards
// whatever is already waiting on the socket (a late answer, the rest of an answer that was
// complete early, garbage), and a receive that fails closes the connection, so no byte of one
// exchange can be taken for the answer of the next.
#pragma once

#include <string>

#include "driver/plc_transport.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "platform/winsock/winsock.h"

class SocketTransport final : public ComObject<SocketTransport, IPlcTransport> {
public:
    static constexpr const char* kClassName = "SocketTransport";
    // Transports belong to the scanner, which the server's objects keep alive; they hold no
    // module lock of their own.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    SocketTransport() = default;
    ~SocketTransport() override;

    HRESULT Create() override;
    HRESULT SetStreamPort(WORD port) override;
    HRESULT SetAddress(LPCWSTR address) override;
    HRESULT SetSendTimeout(DWORD milliseconds) override;
    HRESULT SetReceiveTimeout(DWORD milliseconds) override;
    HRESULT Open() override;
    HRESULT Close() override;
    HRESULT Send(const BYTE* bytes, DWORD length, DWORD* sent) override;
    HRESULT Receive(BYTE* buffer, DWORD capacity, DWORD* received) override;
    HRESULT GetLastError(DWORD* error) override;
    HRESULT Lock() override;
    HRESULT Unlock() override;
    HRESULT SetDatagramPort(WORD port) override;
    HRESULT SetProtocol(WORD protocol) override;
    HRESULT ReceiveAnswer(BYTE* buffer, DWORD capacity, const AnswerLengthRule& rule, DWORD* received) override;

    // Bytes thrown away before sends because nothing had asked for them (for tests and
    // diagnostics).
    ULONGLONG DiscardedBytes() const { return discardedBytes_; }
    bool IsConnected() const { return connected_; }

private:
    static constexpr std::size_t kAddressCharacters = 15;

    // Waits for the socket to be readable (or writable); false with the last error set and the
    // connection closed on time-out or error.
    bool WaitReady(bool forWrite, const winsock::timeval& timeout);
    void Fail(DWORD error);
    void DiscardWaitingBytes();
    int SendSome(const BYTE* bytes, DWORD length);
    long ReceiveSome(BYTE* buffer, std::size_t capacity);

    std::u16string address_;
    WORD streamPort_ = 0;
    WORD datagramPort_ = 0;
    bool datagram_ = false;
    winsock::timeval sendTimeout_{0, 0};
    winsock::timeval receiveTimeout_{0, 0};
    DWORD receiveTimeoutMs_ = 0;
    winsock::SOCKET socket_ = winsock::INVALID_SOCKET;
    winsock::sockaddr_in streamPeer_{};
    winsock::sockaddr_in localAddress_{};
    winsock::sockaddr_in datagramPeer_{};
    winsock::fd_set descriptorSet_;
    bool connected_ = false;
    DWORD lastError_ = 0;
    ULONGLONG discardedBytes_ = 0;
    Semaphore exclusive_{1, 1};
    bool winsockStarted_ = false;
};
