// The system side of the Windows Sockets stand-in: thin calls on the system's sockets with
// neutral types, so that the translation unit that speaks the target's names never sees a system
// socket header (both declare `select`, `sockaddr`, `AF_INET`...). Every function returns its
// failure as a WSA error number in `error` (0 on success). Internal to platform/winsock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winsock_posix {

// IPv4 endpoint, both fields in network byte order.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

int ErrorFromErrno(int systemError);

// Returns the descriptor, or -1.
int Socket(bool datagram, int protocol, int& error);
bool Close(int fd, int& error);
bool SetNonBlocking(int fd, bool on, int& error);
bool BytesAvailable(int fd, std::uint32_t& count, int& error);
bool IsSocket(int fd);

enum class Option { ReuseAddress, KeepAlive, Linger, SendBuffer, ReceiveBuffer, Error, Type, NoDelay };
// Integer options; Linger packs on/off in the low 16 bits and the seconds in the high 16 bits.
bool SetOption(int fd, Option option, int value, int& error);
bool GetOption(int fd, Option option, int& value, int& error);

bool Bind(int fd, const Endpoint& endpoint, int& error);
bool Listen(int fd, int backlog, int& error);
int Accept(int fd, Endpoint& peer, int& error);
bool Connect(int fd, const Endpoint& endpoint, int& error);
bool LocalName(int fd, Endpoint& endpoint, int& error);
bool PeerName(int fd, Endpoint& endpoint, int& error);
bool Shutdown(int fd, int how, int& error);

// Byte counts, or -1.
long Send(int fd, const void* data, std::size_t length, bool outOfBand, int& error);
long Receive(int fd, void* data, std::size_t length, bool peek, bool outOfBand, int& error);
long SendTo(int fd, const void* data, std::size_t length, const Endpoint& to, int& error);
long ReceiveFrom(int fd, void* data, std::size_t length, bool peek, Endpoint& from, int& error);

struct PollEntry {
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    bool wantExcept = false;
    bool readable = false;
    bool writable = false;
    bool exceptional = false;
    bool invalid = false;  // not an open descriptor
};

// A negative time-out waits without limit. Returns the number of entries with any result,
// or -1. Interrupted waits are resumed with the time left.
int Poll(PollEntry* entries, std::size_t count, long long timeoutMicroseconds, int& error);

}  // namespace winsock_posix
