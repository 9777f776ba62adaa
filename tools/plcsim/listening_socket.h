// The listening socket of each of the simulator's ports (the PLC port and the control port):
// Windows Sockets started for it, a stream socket bound with address reuse to the address and
// port asked for (port 0: an ephemeral one), and the accept of one waiting connection. One
// thread accepts; Close comes after that thread and the connections' threads have ended.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"
#include "platform/winsock/winsock.h"

namespace plcsim {

class ListeningSocket {
public:
    ListeningSocket() = default;
    ~ListeningSocket() { Close(); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // E_FAIL, with the start-up's error in `error`, when Windows Sockets did not start.
    HRESULT StartWinsock(int& error);
    // Binds and listens (after StartWinsock); E_FAIL, with the socket error in `error`, when
    // the socket could not be made, bound or listened on. The port it got is Port().
    HRESULT Listen(winsock::u_long address, WORD port, int backlog, int& error);
    // The next waiting connection, if one comes within `waitMicroseconds`; INVALID_SOCKET
    // otherwise, so that the accepting thread can look whether it has to stop.
    winsock::SOCKET Accept(long waitMicroseconds);
    // Closes the socket and ends Windows Sockets; nothing when neither is open.
    void Close();

    WORD Port() const { return port_; }

private:
    winsock::SOCKET socket_ = winsock::INVALID_SOCKET;
    WORD port_ = 0;
    bool winsockStarted_ = false;
    winsock::fd_set readSet_;
};

// Takes every connection out of `connections` under `lock` and joins its thread outside the
// lock, which a connection's thread may take on its way out. The accepting thread must have
// ended, so that no connection is added meanwhile.
template <class Connection>
void JoinConnections(std::mutex& lock, std::list<std::unique_ptr<Connection>>& connections) {
    std::list<std::unique_ptr<Connection>> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(connections);
    }
    for (const auto& connection : taken) {
        if (connection->thread.joinable()) {
            connection->thread.join();
        }
    }
}

}  // namespace plcsim
