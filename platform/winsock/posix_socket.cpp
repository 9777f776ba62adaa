/*
 * Carries out IPv4 socket operations on POSIX descriptors and reports errors as Winsock numbers.
 * After a failed system call, Fail passes errno through ErrorFromErrno into the caller's error; on
 * success error is set to 0. Functions that return a descriptor, a length or a count signal
 * failure with -1, the others with false. Addresses cross the boundary through ToSystem and
 * FromSystem. No state is kept between calls, and descriptors from Socket and Accept belong to the
 * caller until Close.
 */
#include "platform/winsock/posix_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/win32/winerror.h"

namespace winsock_posix {

// Several errno values share one result, so the mapping cannot be reversed, and a value not listed
// becomes WSAEINVAL. Zero maps to zero because GetOption also sends a socket's pending error
// through here, and that may be none.
int ErrorFromErrno(int systemError) {
    switch (systemError) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    // Windows reports a closed or bad socket handle as "not a socket", so EBADF gets the same
    // result as ENOTSOCK.
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two values differ; where they are equal, as on Linux, a second case
    // label with the same value would not compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    // A non-blocking connect under way is WSAEWOULDBLOCK on the target, never WSAEINPROGRESS.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // Writing to a connection whose peer has gone gives EPIPE, which callers see as a reset
    // connection.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

namespace {

// Call it straight after the failed system call, before anything else can change errno. The false
// it returns lets bool functions fail in one statement.
bool Fail(int& error) {
    error = ErrorFromErrno(errno);
    return false;
}

// Port and address are copied without swapping bytes, so an Endpoint must already hold both in
// network byte order, as sockaddr_in requires. FromSystem hands them back in the same order.
sockaddr_in ToSystem(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

Endpoint FromSystem(const sockaddr_in& address) {
    return Endpoint{address.sin_addr.s_addr, address.sin_port};
}

// False for a value outside the enumeration, with level and name left untouched; SetOption and
// GetOption then report WSAENOPROTOOPT without a system call.
bool OptionLevelAndName(Option option, int& level, int& name) {
    switch (option) {
    case Option::ReuseAddress: level = SOL_SOCKET; name = SO_REUSEADDR; return true;
    case Option::KeepAlive: level = SOL_SOCKET; name = SO_KEEPALIVE; return true;
    case Option::Linger: level = SOL_SOCKET; name = SO_LINGER; return true;
    case Option::SendBuffer: level = SOL_SOCKET; name = SO_SNDBUF; return true;
    case Option::ReceiveBuffer: level = SOL_SOCKET; name = SO_RCVBUF; return true;
    case Option::Error: level = SOL_SOCKET; name = SO_ERROR; return true;
    case Option::Type: level = SOL_SOCKET; name = SO_TYPE; return true;
    case Option::NoDelay: level = IPPROTO_TCP; name = TCP_NODELAY; return true;
    }
    return false;
}

}  // namespace

int Socket(bool datagram, int protocol, int& error) {
    // Close-on-exec: a socket must never leak into a program that the process starts.
    const int fd = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        // The result of Fail is not returned here: false would become 0, which is a valid
        // descriptor number.
        Fail(error);
        return -1;
    }
    error = 0;
    return fd;
}

bool Close(int fd, int& error) {
    // The descriptor is gone after close whatever it returns; retrying could close a descriptor
    // that another thread has opened meanwhile.
    if (::close(fd) != 0 && errno != EINTR) {
        return Fail(error);
    }
    error = 0;
    return true;
}

bool SetNonBlocking(int fd, bool on, int& error) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return Fail(error);
    }
    // Only O_NONBLOCK changes; the other status flags are written back as read, and the second
    // system call is skipped when the mode is already right.
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
        return Fail(error);
    }
    error = 0;
    return true;
}

bool BytesAvailable(int fd, std::uint32_t& count, int& error) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) {
        return Fail(error);
    }
    count = available < 0 ? 0 : static_cast<std::uint32_t>(available);
    error = 0;
    return true;
}

// The sign test comes first, so a negative number never reaches fstat; a descriptor that is closed
// or belongs to a file or pipe also gives false.
bool IsSocket(int fd) {
    struct stat status {};
    return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

bool SetOption(int fd, Option option, int value, int& error) {
    int level = 0;
    int name = 0;
    if (!OptionLevelAndName(option, level, name)) {
        error = WSAENOPROTOOPT;
        return false;
    }
    int result = 0;
    // Linger packs two 16-bit fields into the int: on/off in the low half, seconds in the high
    // half. 0x000A0001 means on, 10 seconds.
    if (option == Option::Linger) {
        ::linger systemLinger{};
        systemLinger.l_onoff = value & 0xFFFF;
        systemLinger.l_linger = (value >> 16) & 0xFFFF;
        result = ::setsockopt(fd, level, name, &systemLinger, sizeof systemLinger);
    } else {
        result = ::setsockopt(fd, level, name, &value, sizeof value);
    }
    if (result != 0) {
        return Fail(error);
    }
    error = 0;
    return true;
}

bool GetOption(int fd, Option option, int& value, int& error) {
    int level = 0;
    int name = 0;
    if (!OptionLevelAndName(option, level, name)) {
        error = WSAENOPROTOOPT;
        return false;
    }
    if (option == Option::Linger) {
        ::linger systemLinger{};
        socklen_t length = sizeof systemLinger;
        if (::getsockopt(fd, level, name, &systemLinger, &length) != 0) {
            return Fail(error);
        }
        // The reverse of the packing in SetOption, with any non-zero on/off value reported as 1:
        // on with 10 seconds gives 0x000A0001.
        value = (systemLinger.l_onoff ? 1 : 0) | ((systemLinger.l_linger & 0xFFFF) << 16);
    } else {
        socklen_t length = sizeof value;
        if (::getsockopt(fd, level, name, &value, &length) != 0) {
            return Fail(error);
        }
        if (option == Option::Error) {
            // The option's value is itself an errno, so it needs translating too: a refused
            // connect reads as WSAECONNREFUSED. Reading it clears the pending error on the socket,
            // so a second read can give 0.
            value = ErrorFromErrno(value);
        } else if (option == Option::Type) {
            // Winsock numbers the types 1 for stream and 2 for datagram; the system's constants
            // are not passed on, since they need not match.
            value = value == SOCK_DGRAM ? 2 : 1;
        }
    }
    error = 0;
    return true;
}

bool Bind(int fd, const Endpoint& endpoint, int& error) {
    const sockaddr_in address = ToSystem(endpoint);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Fail(error);
    }
    error = 0;
    return true;
}

bool Listen(int fd, int backlog, int& error) {
    if (::listen(fd, backlog) != 0) {
        return Fail(error);
    }
    error = 0;
    return true;
}

int Accept(int fd, Endpoint& peer, int& error) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int accepted = -1;
    do {
        // accept4 sets close-on-exec in the same step, leaving no gap in which another thread
        // could start a program that inherits the descriptor. On Linux the new socket starts out
        // blocking even when the listener is non-blocking.
        accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        Fail(error);
        return -1;
    }
    peer = FromSystem(address);
    error = 0;
    return accepted;
}

// Unlike Accept and Send this does not retry after EINTR: the attempt goes on in the background,
// and a second connect would report that instead. On a non-blocking socket, false with
// WSAEWOULDBLOCK means under way: wait for writability with Poll, then read Option::Error for the
// outcome.
bool Connect(int fd, const Endpoint& endpoint, int& error) {
    const sockaddr_in address = ToSystem(endpoint);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Fail(error);
    }
    error = 0;
    return true;
}

namespace {
// getsockname and getpeername differ only in which end they name.
bool NameOf(int (*query)(int, sockaddr*, socklen_t*), int fd, Endpoint& endpoint, int& error) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Fail(error);
    }
    endpoint = FromSystem(address);
    error = 0;
    return true;
}
}  // namespace

// After a Bind to port 0 this is how to learn the port the system chose.
bool LocalName(int fd, Endpoint& endpoint, int& error) { return NameOf(::getsockname, fd, endpoint, error); }

// Fails with WSAENOTCONN while the socket has no peer.
bool PeerName(int fd, Endpoint& endpoint, int& error) { return NameOf(::getpeername, fd, endpoint, error); }

bool Shutdown(int fd, int how, int& error) {
    // 0 stops receiving, 1 stops sending, and any other value stops both.
    const int systemHow = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(fd, systemHow) != 0) {
        return Fail(error);
    }
    error = 0;
    return true;
}

// The result can be less than length, above all on a non-blocking stream socket; the caller has to
// send the rest.
long Send(int fd, const void* data, std::size_t length, bool outOfBand, int& error) {
    // MSG_NOSIGNAL: a peer that has gone is an error result, never a SIGPIPE for the process.
    const int flags = MSG_NOSIGNAL | (outOfBand ? MSG_OOB : 0);
    ssize_t sent = -1;
    do {
        // EINTR is reported only when nothing has been sent yet, so repeating the call cannot send
        // data twice.
        sent = ::send(fd, data, length, flags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        Fail(error);
        return -1;
    }
    error = 0;
    return static_cast<long>(sent);
}

// On a stream socket 0 means that the peer has finished sending, provided length was not 0; it is
// not an error. With peek the data stays queued and the next call sees it again.
long Receive(int fd, void* data, std::size_t length, bool peek, bool outOfBand, int& error) {
    const int flags = (peek ? MSG_PEEK : 0) | (outOfBand ? MSG_OOB : 0);
    ssize_t received = -1;
    do {
        received = ::recv(fd, data, length, flags);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        Fail(error);
        return -1;
    }
    error = 0;
    return static_cast<long>(received);
}

long SendTo(int fd, const void* data, std::size_t length, const Endpoint& to, int& error) {
    const sockaddr_in address = ToSystem(to);
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        Fail(error);
        return -1;
    }
    error = 0;
    return static_cast<long>(sent);
}

long ReceiveFrom(int fd, void* data, std::size_t length, bool peek, Endpoint& from, int& error) {
    // Zeroed so that the sender reads as zeros, not as stack contents, when the system supplies no
    // address, as on a connected stream socket.
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    ssize_t received = -1;
    do {
        received = ::recvfrom(fd, data, length, peek ? MSG_PEEK : 0, reinterpret_cast<sockaddr*>(&address),
                              &addressLength);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        Fail(error);
        return -1;
    }
    from = FromSystem(address);
    error = 0;
    return static_cast<long>(received);
}

// Waits until an entry has a result or the time runs out, then fills in the result flags of each
// entry. Returns how many entries have one, 0 on time-out, -1 on failure, when the entries are
// left as they were. A negative time-out waits without limit; 0 looks once and returns.
int Poll(PollEntry* entries, std::size_t count, long long timeoutMicroseconds, int& error) {
    // Small sets, the usual case of one socket per exchange, need no allocation.
    constexpr std::size_t kInline = 16;
    pollfd inlineFds[kInline];
    std::vector<pollfd> heapFds;
    pollfd* fds = inlineFds;
    if (count > kInline) {
        heapFds.resize(count);
        fds = heapFds.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].fd;
        fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0) |
                                           (entries[i].wantExcept ? POLLPRI : 0));
        fds[i].revents = 0;
    }

    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeoutMicroseconds < 0;
    // Fixed once, before the loop, so that interruptions by signals do not start the wait afresh;
    // the steady clock keeps changes of the system time out of it.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(unlimited ? 0 : timeoutMicroseconds);
    int ready = -1;
    for (;;) {
        int timeoutMs = -1;
        if (!unlimited) {
            // Worked out again on each pass. With 1500 microseconds left, poll gets 2 ms; with
            // none left it gets 0 and still looks once.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            // Rounded up so that a wait never ends before its time-out.
            const long long leftMs = left <= 0 ? 0 : (left + 999) / 1000;
            timeoutMs = leftMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(leftMs);
        }
        ready = ::poll(fds, count, timeoutMs);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    if (ready < 0) {
        Fail(error);
        return -1;
    }

    int withResult = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const short events = fds[i].revents;
        PollEntry& entry = entries[i];
        // Reported whatever the entry asked for, since poll sets POLLNVAL for a descriptor that is
        // not open.
        entry.invalid = (events & POLLNVAL) != 0;
        const bool failed = (events & (POLLERR | POLLHUP)) != 0;
        // A hang-up or error counts as readable: a receive would not block then, and it is how the
        // caller learns of the end or the error.
        entry.readable = entry.wantRead && (events & (POLLIN | POLLHUP | POLLERR)) != 0;
        entry.writable = entry.wantWrite && ((events & POLLOUT) != 0 || failed);
        // An error counts here as well, because Winsock's select reports a failed non-blocking
        // connect in its except set.
        entry.exceptional = entry.wantExcept && ((events & POLLPRI) != 0 || (events & POLLERR) != 0);
        // An entry counts once however many flags it has: readable and writable together add 1.
        if (entry.readable || entry.writable || entry.exceptional || entry.invalid) {
            ++withResult;
        }
    }
    error = 0;
    return withResult;
}

}  // namespace winsock_posix
