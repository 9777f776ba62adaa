/*
 * Wraps a Winsock listening socket. StartWinsock comes first, then Listen, then repeated Accept
 * calls that each wait a limited time; Close undoes whatever part of this succeeded.
 */
#include "tools/plcsim/listening_socket.h"

namespace plcsim {

namespace ws = winsock;

HRESULT ListeningSocket::StartWinsock(int& error) {
    ws::WSADATA data{};
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on until it has
    // succeeded.
    error = ws::WSAStartup(ws::MakeWord(1, 1), &data);
    if (error != 0) {
        return E_FAIL;
    }
    winsockStarted_ = true;
    return S_OK;
}

HRESULT ListeningSocket::Listen(ws::u_long address, WORD port, int backlog, int& error) {
    socket_ = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    const int reuse = 1;
    ws::sockaddr_in local{};
    local.sin_family = ws::AF_INET;
    local.sin_port = ws::htons(port);
    local.sin_addr.s_addr = address;
    int length = sizeof local;
    // The chain ends at the first failing call, so WSAGetLastError reports that one. SO_REUSEADDR
    // has to precede bind to affect it.
    if (socket_ == ws::INVALID_SOCKET ||
        ws::setsockopt(socket_, ws::SOL_SOCKET, ws::SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse) != 0 ||
        ws::bind(socket_, reinterpret_cast<const ws::sockaddr*>(&local), sizeof local) != 0 ||
        ws::listen(socket_, backlog) != 0 ||
        ws::getsockname(socket_, reinterpret_cast<ws::sockaddr*>(&local), &length) != 0) {
        error = ws::WSAGetLastError();
        return E_FAIL;
    }
    port_ = ws::ntohs(local.sin_port);
    return S_OK;
}

ws::SOCKET ListeningSocket::Accept(long waitMicroseconds) {
    // select overwrites the set with the ready sockets, so it is refilled for each call.
    readSet_.Clear();
    readSet_.Add(socket_);
    const ws::timeval wait{0, waitMicroseconds};
    if (ws::select(0, &readSet_, nullptr, nullptr, &wait) <= 0) {
        return ws::INVALID_SOCKET;
    }
    return ws::accept(socket_, nullptr, nullptr);
}

void ListeningSocket::Close() {
    if (socket_ != ws::INVALID_SOCKET) {
        ws::closesocket(socket_);
        socket_ = ws::INVALID_SOCKET;
    }
    if (winsockStarted_) {
        ws::WSACleanup();
        // Balances WSAStartup once, even if Close runs again from the destructor.
        winsockStarted_ = false;
    }
}

}  // namespace plcsim
