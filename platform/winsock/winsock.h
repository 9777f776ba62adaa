// Windows Sockets 1.1, as much of it as the PLC transport and the PLC simulator use, over the
// system's sockets. Errors are the real WSA numbers (platform/win32/winerror.h), kept per thread
// and read with WSAGetLastError.
//
// Everything lives in namespace winsock: the C library of this system already declares
// `select`, `fd_set` and the FD_ macros in every translation unit that includes <cstdlib>, so the
// target's global names cannot be reused here. The FD_SET/FD_CLR/FD_ISSET/FD_ZERO macros of the
// target are the members Add/Remove/Contains/Clear of winsock::fd_set.
//
// Readiness is waited for with poll, not with the system's select: a descriptor set holds any
// number of sockets of any descriptor value, so neither the 64-socket set of the target nor the
// FD_SETSIZE limit of the system applies.
//
// Every call other than WSAStartup fails with WSANOTINITIALISED until WSAStartup has succeeded
// (and again after the matching WSACleanup), as on the target.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

namespace winsock {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
inline constexpr int SOCKET_ERROR = -1;

using u_char = unsigned char;
using u_short = unsigned short;
using u_long = std::uint32_t;  // 32 bits on the target

inline constexpr WORD MakeWord(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

inline constexpr int AF_INET = 2;
inline constexpr int PF_INET = AF_INET;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;

inline constexpr u_long INADDR_ANY = 0x00000000;
inline constexpr u_long INADDR_LOOPBACK = 0x7F000001;  // host byte order, as on the target
inline constexpr u_long INADDR_NONE = 0xFFFFFFFF;

// Option levels and names with the target's values.
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int TCP_NODELAY = 0x0001;

// ioctlsocket commands.
inline constexpr long FIONREAD = 0x4004667F;
inline constexpr long FIONBIO = static_cast<long>(0x8004667E);

// send/recv flags.
inline constexpr int MSG_OOB = 0x1;
inline constexpr int MSG_PEEK = 0x2;

// shutdown directions.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

struct in_addr {
    u_long s_addr;  // network byte order
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};

struct linger {
    u_short l_onoff;
    u_short l_linger;
};

struct timeval {
    long tv_sec;
    long tv_usec;
};

// The descriptor set of select. It grows as sockets are added and never refuses one; adding a
// socket that is already there does nothing. Its storage is kept by Clear, so a set reused
// for every exchange allocates only the first time.
class fd_set {
public:
    void Add(SOCKET socket);
    void Remove(SOCKET socket);
    bool Contains(SOCKET socket) const;
    void Clear() { sockets_.clear(); }
    std::size_t Count() const { return sockets_.size(); }
    SOCKET operator[](std::size_t index) const { return sockets_[index]; }

private:
    friend int select(int, fd_set*, fd_set*, fd_set*, const timeval*);
    std::vector<SOCKET> sockets_;
};

constexpr u_short htons(u_short value) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<u_short>((value >> 8) | (value << 8));
    } else {
        return value;
    }
}
constexpr u_short ntohs(u_short value) { return htons(value); }
constexpr u_long htonl(u_long value) {
    if constexpr (std::endian::native == std::endian::little) {
        return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
    } else {
        return value;
    }
}
constexpr u_long ntohl(u_long value) { return htonl(value); }

// Version 1.1 (MakeWord(1, 1)) is what this layer offers; asking for 1.1 or anything newer
// gets 1.1, asking for less gets WSAVERNOTSUPPORTED. Returns 0 or the error number itself.
// Start-ups are counted; each needs its WSACleanup.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Sockets are created blocking, as on the target; ioctlsocket(FIONBIO) switches the mode.
SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET socket);
int ioctlsocket(SOCKET socket, long command, u_long* argument);
int setsockopt(SOCKET socket, int level, int name, const char* value, int length);
int getsockopt(SOCKET socket, int level, int name, char* value, int* length);
int shutdown(SOCKET socket, int how);

// IPv4 only (sockaddr_in); other families give WSAEAFNOSUPPORT.
int bind(SOCKET socket, const sockaddr* name, int length);
int listen(SOCKET socket, int backlog);
// The accepted socket is blocking whatever the listening socket's mode.
SOCKET accept(SOCKET socket, sockaddr* address, int* length);
// On a non-blocking socket a connection that cannot complete at once fails with
// WSAEWOULDBLOCK and goes on in the background; select reports it writable once established.
int connect(SOCKET socket, const sockaddr* name, int length);
int getsockname(SOCKET socket, sockaddr* name, int* length);
int getpeername(SOCKET socket, sockaddr* name, int* length);

// A send to a peer that has gone fails with WSAECONNRESET (or WSAESHUTDOWN) and never raises a
// signal in the process.
int send(SOCKET socket, const char* buffer, int length, int flags);
int recv(SOCKET socket, char* buffer, int length, int flags);
int sendto(SOCKET socket, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength);

// Waits until a socket of the sets is ready or the time-out passes (null: no limit; zero: look
// and return). Each set is left holding only its ready sockets. Returns the number of ready
// entries over the three sets, 0 on time-out, SOCKET_ERROR with the error set (a socket that is
// no socket gives WSAENOTSOCK; all three sets empty gives WSAEINVAL, as on the target). The
// first argument is ignored, as on the target.
//
// Ready to read: data, a closed or failed connection (the recv then says which), or a pending
// connection on a listening socket. Ready to write: connection established, or failed: a failed
// connection is reported ready so that the next send reports its error at once instead of the
// caller waiting out its time-out. The exception set reports failed connections and urgent data.
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout);

// Dotted IPv4 text ("a.b.c.d", also the shorter "a.b.c", "a.b", "a" forms, each part decimal,
// octal with a leading 0, or hexadecimal with 0x) to an address in network byte order;
// INADDR_NONE when the text is no address (and, as on the target, for "255.255.255.255").
u_long inet_addr(const char* text);
// The dotted text of an address, in a buffer of the calling thread that the next call reuses.
char* inet_ntoa(in_addr address);

}  // namespace winsock
