#include "driver/socket_transport.h"

#include <chrono>

#include "platform/win32/text.h"

namespace ws = winsock;

namespace {

ws::timeval TimevalFromMilliseconds(DWORD milliseconds) {
    // Kept as the target keeps it: 0 seconds and the milliseconds as microseconds.
    return ws::timeval{0, static_cast<long>(milliseconds) * 1000};
}

ws::sockaddr_in Endpoint(ws::u_long address, WORD port) {
    ws::sockaddr_in endpoint{};
    endpoint.sin_family = ws::AF_INET;
    endpoint.sin_port = ws::htons(port);
    endpoint.sin_addr.s_addr = address;
    return endpoint;
}

}  // namespace

SocketTransport::~SocketTransport() {
    Close();
    if (winsockStarted_) {
        ws::WSACleanup();
    }
}

HRESULT SocketTransport::Create() {
    if (!winsockStarted_) {
        // The process starts Windows Sockets at start-up; a transport made without it (a test, a
        // tool) starts it for its own life, which costs nothing when it already runs.
        ws::WSADATA data{};
        winsockStarted_ = ws::WSAStartup(ws::MakeWord(1, 1), &data) == 0;
    }
    if (socket_ != ws::INVALID_SOCKET) {
        ws::closesocket(socket_);
    }
    socket_ = datagram_ ? ws::socket(ws::AF_INET, ws::SOCK_DGRAM, ws::IPPROTO_UDP)
                        : ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    if (socket_ == ws::INVALID_SOCKET) {
        return E_FAIL;
    }
    ws::u_long nonBlocking = 1;
    ws::ioctlsocket(socket_, ws::FIONBIO, &nonBlocking);
    const std::string text = Utf16ToUtf8(address_);
    streamPeer_ = Endpoint(ws::inet_addr(text.c_str()), streamPort_);
    descriptorSet_.Clear();
    return S_OK;
}

HRESULT SocketTransport::SetStreamPort(WORD port) {
    streamPort_ = port;
    return S_OK;
}

HRESULT SocketTransport::SetAddress(LPCWSTR address) {
    address_.clear();
    if (address == nullptr) {
        return E_POINTER;
    }
    const std::u16string_view text(address);
    if (text.size() > kAddressCharacters) {
        return E_INVALIDARG;
    }
    address_ = text;
    return S_OK;
}

HRESULT SocketTransport::SetSendTimeout(DWORD milliseconds) {
    sendTimeout_ = TimevalFromMilliseconds(milliseconds);
    return S_OK;
}

HRESULT SocketTransport::SetReceiveTimeout(DWORD milliseconds) {
    receiveTimeout_ = TimevalFromMilliseconds(milliseconds);
    receiveTimeoutMs_ = milliseconds;
    return S_OK;
}

HRESULT SocketTransport::SetDatagramPort(WORD port) {
    datagramPort_ = port;
    return S_OK;
}

HRESULT SocketTransport::SetProtocol(WORD protocol) {
    datagram_ = protocol == 1;
    return S_OK;
}

HRESULT SocketTransport::Open() {
    if (connected_) {
        return S_OK;
    }
    Close();
    Create();  // a failure shows up as the connect's error below
    if (!datagram_) {
        if (streamPeer_.sin_addr.s_addr == ws::INADDR_NONE) {
            // No address at all: never let it become a connection attempt to the broadcast address.
            lastError_ = WSAEADDRNOTAVAIL;
            return S_FALSE;
        }
        if (ws::connect(socket_, reinterpret_cast<const ws::sockaddr*>(&streamPeer_), sizeof streamPeer_) != 0) {
            const int error = ws::WSAGetLastError();
            if (error != WSAEWOULDBLOCK) {
                lastError_ = static_cast<DWORD>(error);
                return S_FALSE;
            }
        }
        connected_ = true;
        lastError_ = 0;
        return S_OK;
    }
    localAddress_ = Endpoint(ws::INADDR_ANY, 0);
    // The datagram peer takes the low byte of each character, as the target did.
    std::string narrow;
    for (const char16_t character : address_) {
        narrow.push_back(static_cast<char>(character & 0xFF));
    }
    datagramPeer_ = Endpoint(ws::inet_addr(narrow.c_str()), datagramPort_);
    if (ws::bind(socket_, reinterpret_cast<const ws::sockaddr*>(&localAddress_), sizeof localAddress_) != 0) {
        const int error = ws::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            lastError_ = static_cast<DWORD>(error);
            return S_FALSE;
        }
    }
    lastError_ = 0;
    return S_OK;
}

HRESULT SocketTransport::Close() {
    if (socket_ != ws::INVALID_SOCKET) {
        ws::closesocket(socket_);
        socket_ = ws::INVALID_SOCKET;
    }
    connected_ = false;
    return S_OK;
}

void SocketTransport::Fail(DWORD error) {
    lastError_ = error;
    connected_ = false;
}

bool SocketTransport::WaitReady(bool forWrite, const ws::timeval& timeout) {
    descriptorSet_.Clear();
    descriptorSet_.Add(socket_);
    const int ready = forWrite ? ws::select(0, nullptr, &descriptorSet_, nullptr, &timeout)
                               : ws::select(0, &descriptorSet_, nullptr, nullptr, &timeout);
    if (ready == 0) {
        Fail(ERROR_COUNTER_TIMEOUT);
        return false;
    }
    if (ready < 0) {
        Fail(static_cast<DWORD>(ws::WSAGetLastError()));
        return false;
    }
    return true;
}

void SocketTransport::DiscardWaitingBytes() {
    if (datagram_ || socket_ == ws::INVALID_SOCKET) {
        return;
    }
    // Nothing is outstanding before a request goes out, so whatever waits here belongs to no
    // exchange. Only what is there now is taken; the socket is non-blocking.
    ws::u_long waiting = 0;
    BYTE sink[512];
    while (ws::ioctlsocket(socket_, ws::FIONREAD, &waiting) == 0 && waiting > 0) {
        const int received = ws::recv(socket_, reinterpret_cast<char*>(sink), sizeof sink, 0);
        if (received <= 0) {
            break;
        }
        discardedBytes_ += static_cast<ULONGLONG>(received);
    }
}

HRESULT SocketTransport::Send(const BYTE* bytes, DWORD length, DWORD* sent) {
    if (sent == nullptr || (bytes == nullptr && length > 0)) {
        return E_POINTER;
    }
    *sent = 0;
    if (socket_ == ws::INVALID_SOCKET) {
        Fail(WSAENOTSOCK);
        return E_FAIL;
    }
    DiscardWaitingBytes();
    // A request fits the socket's buffer, so the send is simply tried: only when the socket
    // cannot take it yet (a connection still being made, a full buffer) is it waited for, with
    // the send time-out, and tried again. That saves a readiness wait on every exchange.
    int result = SendSome(bytes, length);
    // Windows Sockets says WSAENOTCONN while a non-blocking connect is still under way, where
    // POSIX sockets would block: both mean "wait for the socket", as the first send always did.
    if (result == ws::SOCKET_ERROR &&
        (ws::WSAGetLastError() == WSAEWOULDBLOCK || ws::WSAGetLastError() == WSAENOTCONN)) {
        if (!WaitReady(true, sendTimeout_)) {
            return E_FAIL;
        }
        result = SendSome(bytes, length);
    }
    if (result == ws::SOCKET_ERROR) {
        Fail(static_cast<DWORD>(ws::WSAGetLastError()));
        return E_FAIL;
    }
    *sent = static_cast<DWORD>(result);
    lastError_ = 0;
    return *sent == length ? S_OK : E_FAIL;
}

int SocketTransport::SendSome(const BYTE* bytes, DWORD length) {
    if (datagram_) {
        return ws::sendto(socket_, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
                          reinterpret_cast<const ws::sockaddr*>(&datagramPeer_), sizeof datagramPeer_);
    }
    return ws::send(socket_, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0);
}

long SocketTransport::ReceiveSome(BYTE* buffer, std::size_t capacity) {
    if (datagram_) {
        int length = sizeof localAddress_;
        return ws::recvfrom(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                            reinterpret_cast<ws::sockaddr*>(&localAddress_), &length);
    }
    return ws::recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
}

HRESULT SocketTransport::Receive(BYTE* buffer, DWORD capacity, DWORD* received) {
    if (received == nullptr || (buffer == nullptr && capacity > 0)) {
        return E_POINTER;
    }
    *received = 0;
    if (socket_ == ws::INVALID_SOCKET) {
        Fail(WSAENOTSOCK);
        return E_FAIL;
    }
    if (!WaitReady(false, receiveTimeout_)) {
        return E_FAIL;
    }
    const long result = ReceiveSome(buffer, capacity);
    if (result == 0) {
        Fail(0);  // the peer closed the connection
        return E_FAIL;
    }
    if (result < 0) {
        Fail(static_cast<DWORD>(ws::WSAGetLastError()));
        return E_FAIL;
    }
    *received = static_cast<DWORD>(result);
    lastError_ = 0;
    return S_OK;
}

HRESULT SocketTransport::ReceiveAnswer(BYTE* buffer, DWORD capacity, const AnswerLengthRule& rule, DWORD* received) {
    if (received == nullptr || (buffer == nullptr && capacity > 0)) {
        return E_POINTER;
    }
    *received = 0;
    if (socket_ == ws::INVALID_SOCKET) {
        Fail(WSAENOTSOCK);
        return E_FAIL;
    }
    using Clock = std::chrono::steady_clock;
    // One time-out for the whole answer, however many pieces it comes in.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(receiveTimeoutMs_);
    std::size_t total = 0;
    for (;;) {
        const std::size_t missing = rule.BytesMissing({buffer, total});
        if (missing == 0) {
            break;
        }
        if (missing > capacity - total) {
            // The answer cannot fit: take none of it as an answer.
            Fail(WSAEMSGSIZE);
            Close();
            *received = static_cast<DWORD>(total);
            return E_FAIL;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        const ws::timeval wait{0, static_cast<long>(left > 0 ? left : 0)};
        if (!WaitReady(false, wait)) {
            Close();
            *received = static_cast<DWORD>(total);
            return E_FAIL;
        }
        // Never more than the answer still needs: the bytes after it are not ours to take.
        const long result = ReceiveSome(buffer + total, missing);
        if (result <= 0) {
            Fail(result == 0 ? 0 : static_cast<DWORD>(ws::WSAGetLastError()));
            Close();
            *received = static_cast<DWORD>(total);
            return E_FAIL;
        }
        total += static_cast<std::size_t>(result);
    }
    *received = static_cast<DWORD>(total);
    lastError_ = 0;
    return S_OK;
}

HRESULT SocketTransport::GetLastError(DWORD* error) {
    if (error == nullptr) {
        return E_POINTER;
    }
    *error = lastError_;
    return S_OK;
}

HRESULT SocketTransport::Lock() {
    return WaitForSingleObject(exclusive_, INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
}

HRESULT SocketTransport::Unlock() { return exclusive_.Release() ? S_OK : E_FAIL; }
