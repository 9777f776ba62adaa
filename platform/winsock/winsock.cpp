/*
 * Implements the Windows Sockets 1.1 calls over the system's sockets by checking Windows-style
 * arguments, translating them to neutral types and handing them to winsock_posix. A typical socket
 * call first passes the startup gate, then turns its SOCKET into a descriptor, validates its
 * pointers and lengths, and makes one system-side call. Failures leave a WSA error number in a
 * per-thread variable and are reported as SOCKET_ERROR or INVALID_SOCKET. WSAStartup must have
 * succeeded, and not yet been balanced by WSACleanup, before sockets can be used. Select works on
 * whole socket sets: it merges them into one poll list and then trims each set to its ready
 * members.
 */
#include "platform/winsock/winsock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/winsock/posix_socket.h"

namespace winsock {

namespace {

// Kept per thread so that a failure on one thread cannot overwrite the code another thread is
// about to read. Zero stands for no error.
thread_local int lastError = 0;

std::mutex startupLock;
int startupCount = 0;                  // guarded by startupLock
std::atomic<bool> startedUp{false};  // startupCount > 0, readable without the lock

constexpr WORD kOfferedVersion = MakeWord(1, 1);

// Every call but WSAStartup runs through here first.
bool Started() {
    // The acquire load pairs with the release stores in WSAStartup and WSACleanup, so ordinary
    // socket calls can test the state without taking startupLock.
    if (!startedUp.load(std::memory_order_acquire)) {
        lastError = WSANOTINITIALISED;
        return false;
    }
    return true;
}

// A SOCKET is the system descriptor; anything that cannot be one is refused before it reaches
// the system, so a stray handle never touches an unrelated descriptor range.
bool ToDescriptor(SOCKET socket, int& fd) {
    // 0x7FFFFFFF is the largest 32-bit int, so past this test the cast below cannot change the
    // value or make it negative.
    if (socket == INVALID_SOCKET || socket > 0x7FFFFFFF) {
        lastError = WSAENOTSOCK;
        return false;
    }
    fd = static_cast<int>(socket);
    return true;
}

// Lets a call record its error and return in one expression. Calls that return a SOCKET set
// lastError themselves, because their failure value is INVALID_SOCKET.
int Failure(int error) {
    lastError = error;
    return SOCKET_ERROR;
}

// Clears the thread's error as well, so a caller has to read the code of a failed call before
// making another one that succeeds.
int Success() {
    lastError = 0;
    return 0;
}

// Checks the caller's address before anything reaches the system. A length above
// sizeof(sockaddr_in) is accepted and the excess ignored; a shorter one is WSAEFAULT. On failure
// lastError is already set, so callers just return SOCKET_ERROR.
bool ReadEndpoint(const sockaddr* name, int length, winsock_posix::Endpoint& endpoint) {
    if (name == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
        lastError = WSAEFAULT;
        return false;
    }
    // Copied instead of cast, because the caller's pointer need not be aligned for sockaddr_in.
    // Address and port stay in network byte order, which is what Endpoint holds.
    sockaddr_in address;
    std::memcpy(&address, name, sizeof address);
    if (address.sin_family != AF_INET) {
        lastError = WSAEAFNOSUPPORT;
        return false;
    }
    endpoint.address = address.sin_addr.s_addr;
    endpoint.port = address.sin_port;
    return true;
}

// Fills an optional (name, length) pair; a length too short for the address is WSAEFAULT.
bool WriteEndpoint(const winsock_posix::Endpoint& endpoint, sockaddr* name, int* length) {
    // Both pointers null means the caller does not want the address, which counts as success. Only
    // one of them null is an error.
    if (name == nullptr && length == nullptr) {
        return true;
    }
    if (name == nullptr || length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in))) {
        lastError = WSAEFAULT;
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    std::memcpy(name, &address, sizeof address);
    *length = sizeof address;
    return true;
}

// A null buffer is accepted with length 0. Rejecting negative lengths here matters because callers
// cast the length to size_t, where -1 would become a huge count.
bool ValidBuffer(const char* buffer, int length) {
    if (length < 0 || (buffer == nullptr && length > 0)) {
        lastError = WSAEFAULT;
        return false;
    }
    return true;
}

// Translates a level and name pair to the neutral option. It does not touch lastError on an
// unknown pair; setsockopt and getsockopt report that as WSAENOPROTOOPT.
bool MapOption(int level, int name, winsock_posix::Option& option) {
    using winsock_posix::Option;
    if (level == SOL_SOCKET) {
        switch (name) {
        case SO_REUSEADDR: option = Option::ReuseAddress; return true;
        case SO_KEEPALIVE: option = Option::KeepAlive; return true;
        case SO_LINGER: option = Option::Linger; return true;
        case SO_SNDBUF: option = Option::SendBuffer; return true;
        case SO_RCVBUF: option = Option::ReceiveBuffer; return true;
        case SO_ERROR: option = Option::Error; return true;
        case SO_TYPE: option = Option::Type; return true;
        default: return false;
        }
    }
    if (level == IPPROTO_TCP && name == TCP_NODELAY) {
        option = Option::NoDelay;
        return true;
    }
    return false;
}

// One part of a dotted address in the classic rules: 0x/0X hexadecimal, leading 0 octal, else
// decimal. Returns false on an empty part, a bad digit or a value above 32 bits.
bool ParseAddressPart(const char*& text, std::uint64_t& value) {
    unsigned base = 10;
    // The prefix is skipped here, so the loop sees digits only. "0x1F" gives 31 and "010" gives 8,
    // while "0" alone stays decimal because no digit follows it.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0' && text[1] >= '0' && text[1] <= '9') {
        base = 8;
        ++text;
    }
    value = 0;
    bool digits = false;
    for (;; ++text) {
        unsigned digit = 0;
        const char c = *text;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        // Catches 8 and 9 in an octal part: "08" fails here instead of being read as 8.
        if (digit >= base) {
            return false;
        }
        // The limit is tested after each digit, so value is at most 0xFFFFFFFF before the
        // multiplication and the 64-bit product cannot overflow, even in base 16.
        value = value * base + digit;
        if (value > 0xFFFFFFFFu) {
            return false;
        }
        digits = true;
    }
    // "0x" alone is no number; a lone "0" went through the decimal branch and has its digit.
    return digits;
}

}  // namespace

// Ignores a socket that is already present, so a set built through Add holds no duplicates and
// select does not count a socket twice within it.
void fd_set::Add(SOCKET socket) {
    if (!Contains(socket)) {
        sockets_.push_back(socket);
    }
}

void fd_set::Remove(SOCKET socket) {
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
}

bool fd_set::Contains(SOCKET socket) const {
    return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
}

// Returns its error code directly and leaves lastError alone. Each success adds one to the startup
// count and needs its own WSACleanup.
int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (data == nullptr) {
        return WSAEFAULT;
    }
    // The major version is in the low byte and the minor in the high byte. 0x0101 is 1.1; 0x0001
    // is 1.0 and is refused; 0x0002 is 2.0 and is accepted, with 1.1 reported back in wVersion.
    const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
    const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1 || (major == 1 && minor < 1)) {
        return WSAVERNOTSUPPORTED;
    }
    *data = WSADATA{};
    data->wVersion = kOfferedVersion;
    data->wHighVersion = kOfferedVersion;
    std::snprintf(data->szDescription, sizeof data->szDescription, "Quorvel35 Windows Sockets 1.1 over POSIX sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 0xFFFF;  // no set limit; the system's descriptor limit is what counts
    data->iMaxUdpDg = 65467;
    // Count and flag change under the same lock, so the flag cannot end up disagreeing with the
    // count when threads start up and clean up at once.
    std::lock_guard<std::mutex> guard(startupLock);
    ++startupCount;
    startedUp.store(true, std::memory_order_release);
    return 0;
}

// Undoes one WSAStartup. After two startups the first cleanup leaves the calls usable, and the
// second closes the gate. No descriptors are closed here, and a cleanup without a matching startup
// fails with WSANOTINITIALISED.
int WSACleanup() {
    std::lock_guard<std::mutex> guard(startupLock);
    if (startupCount == 0) {
        return Failure(WSANOTINITIALISED);
    }
    if (--startupCount == 0) {
        startedUp.store(false, std::memory_order_release);
    }
    return Success();
}

// Works without a startup, so the WSANOTINITIALISED left by a refused call can be read. Reading
// does not clear the value.
int WSAGetLastError() { return lastError; }

void WSASetLastError(int error) { lastError = error; }

SOCKET socket(int family, int type, int protocol) {
    if (!Started()) {
        return INVALID_SOCKET;
    }
    if (family != AF_INET) {
        lastError = WSAEAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM && type != SOCK_DGRAM) {
        lastError = WSAESOCKTNOSUPPORT;
        return INVALID_SOCKET;
    }
    const bool datagram = type == SOCK_DGRAM;
    // Protocol 0 leaves the choice to the socket type. Otherwise it has to match that type:
    // SOCK_DGRAM with IPPROTO_TCP gives WSAEPROTONOSUPPORT.
    if (protocol != 0 && protocol != (datagram ? IPPROTO_UDP : IPPROTO_TCP)) {
        lastError = WSAEPROTONOSUPPORT;
        return INVALID_SOCKET;
    }
    int error = 0;
    const int fd = winsock_posix::Socket(datagram, protocol, error);
    if (fd < 0) {
        lastError = error;
        return INVALID_SOCKET;
    }
    lastError = 0;
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET socket) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    // A descriptor number may just as well belong to an open file or pipe of this process, and a
    // plain close would close that too. The check limits this call to sockets.
    if (!winsock_posix::IsSocket(fd)) {
        return Failure(WSAENOTSOCK);
    }
    int error = 0;
    return winsock_posix::Close(fd, error) ? Success() : Failure(error);
}

// Handles FIONBIO, where any nonzero argument turns non-blocking mode on, and FIONREAD, which
// stores the byte count in the argument only on success. Other commands give WSAEINVAL.
int ioctlsocket(SOCKET socket, long command, u_long* argument) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    if (argument == nullptr) {
        return Failure(WSAEFAULT);
    }
    int error = 0;
    if (command == FIONBIO) {
        return winsock_posix::SetNonBlocking(fd, *argument != 0, error) ? Success() : Failure(error);
    }
    if (command == FIONREAD) {
        std::uint32_t count = 0;
        if (!winsock_posix::BytesAvailable(fd, count, error)) {
            return Failure(error);
        }
        *argument = count;
        return Success();
    }
    return Failure(WSAEINVAL);
}

int setsockopt(SOCKET socket, int level, int name, const char* value, int length) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    winsock_posix::Option option{};
    if (!MapOption(level, name, option)) {
        return Failure(WSAENOPROTOOPT);
    }
    int systemValue = 0;
    if (option == winsock_posix::Option::Linger) {
        if (value == nullptr || length < static_cast<int>(sizeof(linger))) {
            return Failure(WSAEFAULT);
        }
        linger requested;
        std::memcpy(&requested, value, sizeof requested);
        // Packs both fields into the one integer SetOption takes. On with 5 seconds gives 1 | (5
        // << 16) = 0x50001. Any nonzero l_onoff becomes 1.
        systemValue = (requested.l_onoff ? 1 : 0) | (requested.l_linger << 16);
    } else {
        // Boolean options of the target may be passed as a single byte; integers as 4 bytes.
        if (value == nullptr || length < 1) {
            return Failure(WSAEFAULT);
        }
        if (length >= static_cast<int>(sizeof(int))) {
            std::memcpy(&systemValue, value, sizeof systemValue);
        } else {
            // Read as unsigned so that a byte of 0xFF becomes 255 and not -1.
            systemValue = static_cast<unsigned char>(value[0]);
        }
    }
    int error = 0;
    return winsock_posix::SetOption(fd, option, systemValue, error) ? Success() : Failure(error);
}

int getsockopt(SOCKET socket, int level, int name, char* value, int* length) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    winsock_posix::Option option{};
    if (!MapOption(level, name, option)) {
        return Failure(WSAENOPROTOOPT);
    }
    const bool isLinger = option == winsock_posix::Option::Linger;
    // The caller's buffer has to hold the full result: a linger structure, or an int for every
    // other option, including the on/off ones. On success the length is set to this size; on
    // failure value and length stay as they were.
    const int needed = isLinger ? static_cast<int>(sizeof(linger)) : static_cast<int>(sizeof(int));
    if (value == nullptr || length == nullptr || *length < needed) {
        return Failure(WSAEFAULT);
    }
    int systemValue = 0;
    int error = 0;
    if (!winsock_posix::GetOption(fd, option, systemValue, error)) {
        return Failure(error);
    }
    if (isLinger) {
        // Reverses the packing used by setsockopt: 0x50001 becomes l_onoff 1 and l_linger 5.
        const linger result{static_cast<u_short>(systemValue & 0xFFFF), static_cast<u_short>((systemValue >> 16) & 0xFFFF)};
        std::memcpy(value, &result, sizeof result);
    } else {
        std::memcpy(value, &systemValue, sizeof systemValue);
    }
    *length = needed;
    return Success();
}

int shutdown(SOCKET socket, int how) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    // Relies on SD_RECEIVE and SD_BOTH being the ends of the valid range. The value is then passed
    // on unchanged.
    if (how < SD_RECEIVE || how > SD_BOTH) {
        return Failure(WSAEINVAL);
    }
    int error = 0;
    return winsock_posix::Shutdown(fd, how, error) ? Success() : Failure(error);
}

int bind(SOCKET socket, const sockaddr* name, int length) {
    int fd = -1;
    winsock_posix::Endpoint endpoint;
    // The tests run left to right and stop at the first failure. Each one sets lastError itself,
    // so there is nothing more to record here.
    if (!Started() || !ToDescriptor(socket, fd) || !ReadEndpoint(name, length, endpoint)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    return winsock_posix::Bind(fd, endpoint, error) ? Success() : Failure(error);
}

int listen(SOCKET socket, int backlog) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    return winsock_posix::Listen(fd, backlog, error) ? Success() : Failure(error);
}

SOCKET accept(SOCKET socket, sockaddr* address, int* length) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return INVALID_SOCKET;
    }
    // Tested before accepting. Otherwise a connection could be taken from the queue and its
    // descriptor lost because the peer address had nowhere to go.
    if ((address == nullptr) != (length == nullptr) ||
        (length != nullptr && *length < static_cast<int>(sizeof(sockaddr_in)))) {
        lastError = WSAEFAULT;
        return INVALID_SOCKET;
    }
    winsock_posix::Endpoint peer;
    int error = 0;
    const int accepted = winsock_posix::Accept(fd, peer, error);
    if (accepted < 0) {
        lastError = error;
        return INVALID_SOCKET;
    }
    // The result can be ignored: the test above has ruled out the cases in which WriteEndpoint
    // fails.
    WriteEndpoint(peer, address, length);
    lastError = 0;
    return static_cast<SOCKET>(accepted);
}

int connect(SOCKET socket, const sockaddr* name, int length) {
    int fd = -1;
    winsock_posix::Endpoint endpoint;
    if (!Started() || !ToDescriptor(socket, fd) || !ReadEndpoint(name, length, endpoint)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    return winsock_posix::Connect(fd, endpoint, error) ? Success() : Failure(error);
}

namespace {
// Shared body of getsockname and getpeername, which differ only in the system query passed in.
int QueryName(bool (*query)(int, winsock_posix::Endpoint&, int&), SOCKET socket, sockaddr* name, int* length) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    // Needed because WriteEndpoint treats two null pointers as success, while here the name is the
    // whole purpose of the call. A length that is too short is found by WriteEndpoint after the
    // query, so a query error is reported first.
    if (name == nullptr || length == nullptr) {
        return Failure(WSAEFAULT);
    }
    winsock_posix::Endpoint endpoint;
    int error = 0;
    if (!query(fd, endpoint, error)) {
        return Failure(error);
    }
    return WriteEndpoint(endpoint, name, length) ? Success() : SOCKET_ERROR;
}
}  // namespace

int getsockname(SOCKET socket, sockaddr* name, int* length) {
    return QueryName(winsock_posix::LocalName, socket, name, length);
}

int getpeername(SOCKET socket, sockaddr* name, int* length) {
    return QueryName(winsock_posix::PeerName, socket, name, length);
}

int send(SOCKET socket, const char* buffer, int length, int flags) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd) || !ValidBuffer(buffer, length)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    const long sent = winsock_posix::Send(fd, buffer, static_cast<std::size_t>(length), (flags & MSG_OOB) != 0, error);
    if (sent < 0) {
        return Failure(error);
    }
    lastError = 0;
    // The requested length was an int, so the byte count fits. It may be less than length, and the
    // caller then has to send the rest.
    return static_cast<int>(sent);
}

int recv(SOCKET socket, char* buffer, int length, int flags) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd) || !ValidBuffer(buffer, length)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    const long received = winsock_posix::Receive(fd, buffer, static_cast<std::size_t>(length), (flags & MSG_PEEK) != 0,
                                                 (flags & MSG_OOB) != 0, error);
    if (received < 0) {
        return Failure(error);
    }
    lastError = 0;
    return static_cast<int>(received);
}

int sendto(SOCKET socket, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
    // Without a destination this is an ordinary send, which makes all its own checks; toLength is
    // not looked at.
    if (to == nullptr) {
        return send(socket, buffer, length, flags);
    }
    int fd = -1;
    winsock_posix::Endpoint endpoint;
    if (!Started() || !ToDescriptor(socket, fd) || !ValidBuffer(buffer, length) || !ReadEndpoint(to, toLength, endpoint)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    const long sent = winsock_posix::SendTo(fd, buffer, static_cast<std::size_t>(length), endpoint, error);
    if (sent < 0) {
        return Failure(error);
    }
    lastError = 0;
    return static_cast<int>(sent);
}

int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    int fd = -1;
    if (!Started() || !ToDescriptor(socket, fd) || !ValidBuffer(buffer, length)) {
        return SOCKET_ERROR;
    }
    // Tested before receiving, since a datagram taken from the queue could not be put back if the
    // sender's address then failed to fit.
    if ((from == nullptr) != (fromLength == nullptr) ||
        (fromLength != nullptr && *fromLength < static_cast<int>(sizeof(sockaddr_in)))) {
        return Failure(WSAEFAULT);
    }
    winsock_posix::Endpoint sender;
    int error = 0;
    const long received =
        winsock_posix::ReceiveFrom(fd, buffer, static_cast<std::size_t>(length), (flags & MSG_PEEK) != 0, sender, error);
    if (received < 0) {
        return Failure(error);
    }
    WriteEndpoint(sender, from, fromLength);
    lastError = 0;
    return static_cast<int>(received);
}

// Returns the number of ready sockets summed over the sets, so one that is both readable and
// writable counts twice. If nothing becomes ready in time, the given sets end up empty and the
// result is 0. On an error the sets keep their contents.
int select(int /*ignored*/, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout) {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        return Failure(WSAEINVAL);
    }
    fd_set* const sets[3] = {readSet, writeSet, exceptSet};

    // One poll entry per distinct socket over the three sets. Small sets stay on the stack.
    constexpr std::size_t kInline = 16;
    winsock_posix::PollEntry inlineEntries[kInline];
    std::vector<winsock_posix::PollEntry> heapEntries;
    // An upper bound on the entries needed, since a socket in several sets is counted once for
    // each. Six sockets in all three sets give 18 and use the heap, although only 6 entries are
    // filled.
    std::size_t total = 0;
    for (const fd_set* set : sets) {
        total += set != nullptr ? set->Count() : 0;
    }
    // With no sockets at all the call fails at once, so it cannot serve as a plain sleep.
    if (total == 0) {
        return Failure(WSAEINVAL);
    }
    winsock_posix::PollEntry* entries = inlineEntries;
    if (total > kInline) {
        heapEntries.resize(total);
        entries = heapEntries.data();
    }
    std::size_t used = 0;
    for (std::size_t which = 0; which < 3; ++which) {
        if (sets[which] == nullptr) {
            continue;
        }
        for (const SOCKET socket : sets[which]->sockets_) {
            int fd = -1;
            if (!ToDescriptor(socket, fd)) {
                return SOCKET_ERROR;
            }
            // Looks for an entry already made for this descriptor, so a socket in two sets shares
            // one entry with both wishes marked. The search is linear, so the cost grows with the
            // square of the number of sockets.
            std::size_t index = 0;
            while (index < used && entries[index].fd != fd) {
                ++index;
            }
            if (index == used) {
                entries[used++] = winsock_posix::PollEntry{};
                entries[index].fd = fd;
            }
            (which == 0 ? entries[index].wantRead : which == 1 ? entries[index].wantWrite : entries[index].wantExcept) = true;
        }
    }

    // A null timeout becomes -1, which Poll takes as no limit. 2 s and 500000 us become 2500000.
    // Widening to long long before multiplying keeps large second counts from overflowing a
    // narrower type.
    const long long timeoutMicroseconds =
        timeout == nullptr ? -1 : static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    int error = 0;
    if (winsock_posix::Poll(entries, used, timeoutMicroseconds, error) < 0) {
        return Failure(error);
    }
    // Every entry is checked before the first set is changed, so one bad socket cannot leave some
    // sets trimmed and others not.
    for (std::size_t i = 0; i < used; ++i) {
        if (entries[i].invalid) {
            return Failure(WSAENOTSOCK);  // the sets are left as they were
        }
    }

    int ready = 0;
    for (std::size_t which = 0; which < 3; ++which) {
        if (sets[which] == nullptr) {
            continue;
        }
        std::vector<SOCKET>& sockets = sets[which]->sockets_;
        // Keeps the ready sockets in their order, without allocating.
        const auto kept = std::remove_if(sockets.begin(), sockets.end(), [&](SOCKET socket) {
            // The plain cast is enough because the loop that built the entries already passed each
            // of these sockets through ToDescriptor.
            const int fd = static_cast<int>(socket);
            for (std::size_t i = 0; i < used; ++i) {
                if (entries[i].fd == fd) {
                    return !(which == 0 ? entries[i].readable : which == 1 ? entries[i].writable : entries[i].exceptional);
                }
            }
            return true;
        });
        sockets.erase(kept, sockets.end());
        ready += static_cast<int>(sockets.size());
    }
    lastError = 0;
    return ready;
}

// Accepts one to four parts, with the last one filling all the remaining bytes. Returns the
// address in network byte order, or INADDR_NONE for text that is not an address.
u_long inet_addr(const char* text) {
    if (text == nullptr) {
        return INADDR_NONE;
    }
    std::uint64_t parts[4] = {};
    int count = 0;
    const char* cursor = text;
    for (;;) {
        // The count is tested first, so a fifth part is never written past the array. "1.2.3.4."
        // fails on that test, and "1.2." fails because its third part is empty.
        if (count == 4 || !ParseAddressPart(cursor, parts[count])) {
            return INADDR_NONE;
        }
        ++count;
        if (*cursor == '.') {
            ++cursor;
            continue;
        }
        break;
    }
    // Trailing blanks are tolerated, anything else is not part of an address.
    while (*cursor == ' ' || *cursor == '\t') {
        ++cursor;
    }
    if (*cursor != '\0') {
        return INADDR_NONE;
    }
    std::uint64_t host = 0;
    switch (count) {
    // A single part is the whole 32-bit address; ParseAddressPart has already limited it to that
    // range.
    case 1: host = parts[0]; break;
    case 2:
        // The second part covers the low 24 bits: "127.1" becomes 0x7F000001, which is 127.0.0.1.
        if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return INADDR_NONE;
        host = (parts[0] << 24) | parts[1];
        break;
    case 3:
        // The third part covers the low 16 bits: "10.1.2" becomes 0x0A010002, which is 10.1.0.2.
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return INADDR_NONE;
        host = (parts[0] << 24) | (parts[1] << 16) | parts[2];
        break;
    default:
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFF || parts[3] > 0xFF) return INADDR_NONE;
        host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
        break;
    }
    return htonl(static_cast<u_long>(host));
}

char* inet_ntoa(in_addr address) {
    thread_local char text[16];
    // Converted to host order first, so that the shifts below pick the parts from left to right on
    // any machine: 0x7F000001 prints as 127.0.0.1.
    const u_long host = ntohl(address.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(host >> 24), static_cast<unsigned>((host >> 16) & 0xFF),
                  static_cast<unsigned>((host >> 8) & 0xFF), static_cast<unsigned>(host & 0xFF));
    return text;
}

}  // namespace winsock
