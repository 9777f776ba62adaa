/*
 * Runs the Winsock-style socket layer against real loopback sockets: start-up counting, address
 * parsing, error codes, select, non-blocking connections, options and datagrams. The
 * WinsockSession fixture starts the layer before each of its tests, records the sockets they open,
 * and closes them before the cleanup. ConnectedPair builds on Listen and Open to supply both ends
 * of a TCP connection. Calls report failure by their return value and leave the reason in
 * WSAGetLastError, which has to be read before another call can change it.
 */
#include "platform/winsock/winsock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// This test may reach under the stand-in to put a socket on a descriptor number far above the
// system's select limit; it is a platform test, so a system header is allowed here.
#include <sys/resource.h>
#include <unistd.h>

namespace ws = winsock;

namespace {

// Evaluated at compile time. The swapped value holds on a little-endian machine, whereas the round
// trip below holds on any.
static_assert(ws::htons(0x1234) == 0x3412);
static_assert(ws::ntohl(ws::htonl(0x01020304)) == 0x01020304);
static_assert(ws::MakeWord(1, 1) == 0x0101);

// A test that closes a recorded socket itself must also call Forget. Otherwise TearDown would
// close the same number again, which by then may belong to another socket.
class WinsockSession : public ::testing::Test {
protected:
    void SetUp() override {
        ws::WSADATA data{};
        ASSERT_EQ(ws::WSAStartup(ws::MakeWord(1, 1), &data), 0);
    }
    void TearDown() override {
        // Sockets are closed while the layer is still started, since calls after the last cleanup
        // fail with WSANOTINITIALISED.
        for (ws::SOCKET socket : opened_) {
            ws::closesocket(socket);
        }
        ws::WSACleanup();
    }

    ws::SOCKET Open(int type = ws::SOCK_STREAM) {
        const ws::SOCKET socket = ws::socket(ws::AF_INET, type, 0);
        // EXPECT does not stop the helper, so a failed open is still recorded and returned as
        // INVALID_SOCKET.
        EXPECT_NE(socket, ws::INVALID_SOCKET);
        opened_.push_back(socket);
        return socket;
    }

    void Forget(ws::SOCKET socket) { std::erase(opened_, socket); }

    // Port and address are stored in network byte order. Port 0 lets the system choose a free port
    // when the address is bound.
    static ws::sockaddr_in Loopback(ws::u_short port) {
        ws::sockaddr_in address{};
        address.sin_family = ws::AF_INET;
        address.sin_port = ws::htons(port);
        address.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
        return address;
    }

    // A listening socket on an ephemeral loopback port; returns the port.
    ws::u_short Listen(ws::SOCKET& listener) {
        listener = Open();
        ws::sockaddr_in address = Loopback(0);
        EXPECT_EQ(ws::bind(listener, reinterpret_cast<ws::sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(ws::listen(listener, 8), 0);
        int length = sizeof address;
        // Binding to port 0 left the choice to the system, so the real number has to be read back.
        EXPECT_EQ(ws::getsockname(listener, reinterpret_cast<ws::sockaddr*>(&address), &length), 0);
        return ws::ntohs(address.sin_port);
    }

    // A connected pair: a non-blocking client connected the way the transport connects, and the
    // accepted server side.
    void ConnectedPair(ws::SOCKET& client, ws::SOCKET& server) {
        ws::SOCKET listener = ws::INVALID_SOCKET;
        const ws::u_short port = Listen(listener);
        client = Open();
        ws::u_long nonBlocking = 1;
        // Set before connect, so that connect returns at once and its completion is awaited with
        // select.
        ASSERT_EQ(ws::ioctlsocket(client, ws::FIONBIO, &nonBlocking), 0);
        ws::sockaddr_in address = Loopback(port);
        const int result = ws::connect(client, reinterpret_cast<ws::sockaddr*>(&address), sizeof address);
        if (result != 0) {
            ASSERT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
        }
        // Writable means that the connection is established. It is then already queued at the
        // listener, so the blocking accept below returns without a wait.
        ASSERT_TRUE(WaitWritable(client, 5000));
        server = ws::accept(listener, nullptr, nullptr);
        ASSERT_NE(server, ws::INVALID_SOCKET);
        opened_.push_back(server);
    }

    // Select reduces the set to the sockets that are ready, hence the check of both the count and
    // the membership. The time is split into seconds and microseconds: 1500 ms becomes 1 s and
    // 500000 us. The first argument is ignored in Winsock.
    static bool WaitReadable(ws::SOCKET socket, long milliseconds) {
        ws::fd_set set;
        set.Add(socket);
        const ws::timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
        return ws::select(0, &set, nullptr, nullptr, &timeout) == 1 && set.Contains(socket);
    }
    static bool WaitWritable(ws::SOCKET socket, long milliseconds) {
        ws::fd_set set;
        set.Add(socket);
        const ws::timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
        return ws::select(0, nullptr, &set, nullptr, &timeout) == 1 && set.Contains(socket);
    }

    std::vector<ws::SOCKET> opened_;
};

// Uses no fixture, so no start-up is in force. This relies on other tests balancing their
// start-ups with cleanups.
TEST(WinsockStartup, CallsBeforeStartupFailWithNotInitialised) {
    EXPECT_EQ(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinsockStartup, OffersVersionOneOneAndRefusesOlder) {
    ws::WSADATA data{};
    // WSAStartup returns its error directly. The refused call does not count as a start-up, so the
    // two successful ones below need exactly two cleanups.
    EXPECT_EQ(ws::WSAStartup(ws::MakeWord(1, 0), &data), WSAVERNOTSUPPORTED);
    ASSERT_EQ(ws::WSAStartup(ws::MakeWord(2, 2), &data), 0);
    // A caller asking for 2.2 is not refused but offered 1.1, and has to look at wVersion to learn
    // that.
    EXPECT_EQ(data.wVersion, ws::MakeWord(1, 1));
    ASSERT_EQ(ws::WSAStartup(ws::MakeWord(1, 1), &data), 0);
    // Start-ups are counted: one cleanup leaves the layer running.
    EXPECT_EQ(ws::WSACleanup(), 0);
    // Opening a socket between the two cleanups proves that the layer is still running.
    const ws::SOCKET socket = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    EXPECT_NE(socket, ws::INVALID_SOCKET);
    EXPECT_EQ(ws::closesocket(socket), 0);
    EXPECT_EQ(ws::WSACleanup(), 0);
}

struct AddressCase {
    const char* text;
    ws::u_long hostOrder;
};

class InetAddr : public ::testing::TestWithParam<AddressCase> {};

TEST_P(InetAddr, ParsesTheClassicForms) {
    EXPECT_EQ(ws::inet_addr(GetParam().text), ws::htonl(GetParam().hostOrder)) << GetParam().text;
}

// Parts may be decimal, hex after 0x, or octal after a leading 0, so 010 is 8 and 08 is refused.
// With fewer than four parts the last one fills the remaining bytes: 1.2.3 becomes 01 02 00 03. A
// trailing space ends the text, but a trailing letter is an error. The broadcast address has the
// same value as INADDR_NONE, so a caller cannot tell it from a failure.
INSTANTIATE_TEST_SUITE_P(
    Table, InetAddr,
    ::testing::Values(AddressCase{"127.0.0.1", 0x7F000001}, AddressCase{"192.168.1.20", 0xC0A80114},
                      AddressCase{"10.0.0.255", 0x0A0000FF}, AddressCase{"0x7f.1", 0x7F000001},
                      AddressCase{"010.0.0.1", 0x08000001}, AddressCase{"1.2.3", 0x01020003},
                      AddressCase{"3232235777", 0xC0A80101}, AddressCase{"1.2.3.4 ", 0x01020304},
                      AddressCase{"", ws::INADDR_NONE}, AddressCase{"1.2.3.256", ws::INADDR_NONE},
                      AddressCase{"1.2.3.4.5", ws::INADDR_NONE}, AddressCase{"1..2.3", ws::INADDR_NONE},
                      AddressCase{"1.2.3.4x", ws::INADDR_NONE}, AddressCase{"08.1.1.1", ws::INADDR_NONE},
                      AddressCase{"0x", ws::INADDR_NONE}, AddressCase{"99999999999", ws::INADDR_NONE},
                      AddressCase{"plc.example", ws::INADDR_NONE}, AddressCase{"255.255.255.255", ws::INADDR_NONE}));

TEST(InetNtoa, FormatsDottedText) {
    EXPECT_STREQ(ws::inet_ntoa(ws::in_addr{ws::inet_addr("192.168.0.7")}), "192.168.0.7");
}

TEST_F(WinsockSession, RefusesWhatIsNoSocket) {
    EXPECT_EQ(ws::closesocket(ws::INVALID_SOCKET), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(ws::closesocket(0x7FFFFFF0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAENOTSOCK);
    // An unsupported type and an unsupported family are reported with different errors, so each
    // call has only one of them wrong.
    EXPECT_EQ(ws::socket(ws::AF_INET, 3, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), WSAESOCKTNOSUPPORT);
    EXPECT_EQ(ws::socket(23, ws::SOCK_STREAM, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(WinsockSession, SelectWithNothingToWaitForIsInvalid) {
    ws::fd_set empty;
    const ws::timeval zero{0, 0};
    // Winsock's select needs at least one socket, unlike the POSIX call, which with empty sets
    // simply sleeps for the timeout.
    EXPECT_EQ(ws::select(0, &empty, nullptr, nullptr, &zero), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockSession, NonBlockingConnectSendReceiveAndPeerClose) {
    ws::SOCKET client = ws::INVALID_SOCKET;
    ws::SOCKET server = ws::INVALID_SOCKET;
    ConnectedPair(client, server);

    // Nothing to read yet: a non-blocking recv says so, a select times out with the sets emptied.
    char buffer[64];
    EXPECT_EQ(ws::recv(client, buffer, sizeof buffer, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
    ws::fd_set readSet;
    readSet.Add(client);
    const ws::timeval shortWait{0, 10000};
    EXPECT_EQ(ws::select(0, &readSet, nullptr, nullptr, &shortWait), 0);
    // After a timeout the set is empty, so a caller has to fill it again before each select.
    EXPECT_EQ(readSet.Count(), 0u);

    const char request[] = "\xFB\x80\x81";
    // Sends 3 bytes, without the literal's terminating zero.
    ASSERT_EQ(ws::send(client, request, 3, 0), 3);
    // Data need not have reached the peer when send returns, so FIONREAD is asked only once select
    // reports something to read.
    ASSERT_TRUE(WaitReadable(server, 5000));
    ws::u_long available = 0;
    ASSERT_EQ(ws::ioctlsocket(server, ws::FIONREAD, &available), 0);
    EXPECT_EQ(available, 3u);
    ASSERT_EQ(ws::recv(server, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::memcmp(buffer, request, 3), 0);

    // The peer closes: readable, and recv reports the orderly close with 0 bytes.
    ASSERT_EQ(ws::closesocket(server), 0);
    Forget(server);
    ASSERT_TRUE(WaitReadable(client, 5000));
    EXPECT_EQ(ws::recv(client, buffer, sizeof buffer, 0), 0);
    // The WSAEWOULDBLOCK left by the first recv must be gone by now, so that a close is not
    // mistaken for an error.
    EXPECT_EQ(ws::WSAGetLastError(), 0);
}

TEST_F(WinsockSession, SendToAVanishedPeerFailsWithoutKillingTheProcess) {
    ws::SOCKET client = ws::INVALID_SOCKET;
    ws::SOCKET server = ws::INVALID_SOCKET;
    ConnectedPair(client, server);
    // An abortive close (linger 0) makes the peer's next sends fail with a reset.
    const ws::linger abortive{1, 0};
    ASSERT_EQ(ws::setsockopt(server, ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive), 0);
    ASSERT_EQ(ws::closesocket(server), 0);
    Forget(server);
    // Waits until the reset has arrived, which makes the client readable.
    ASSERT_TRUE(WaitReadable(client, 5000));
    char byte = 0;
    int result = 0;
    // Allows for sends that still succeed and stops at the first failure, so that the error read
    // below belongs to it. On POSIX systems, writing to a broken connection can raise SIGPIPE,
    // which by default ends the process.
    for (int attempt = 0; attempt < 100 && result != ws::SOCKET_ERROR; ++attempt) {
        result = ws::send(client, &byte, 1, 0);
    }
    EXPECT_EQ(result, ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinsockSession, RefusedConnectionIsReportedWithoutWaitingOutTheTimeOut) {
    // A port that was just free: bind, read it, close.
    ws::SOCKET probe = ws::INVALID_SOCKET;
    const ws::u_short port = Listen(probe);
    // With the listener gone, nothing accepts on that port and a connection to it is refused.
    ASSERT_EQ(ws::closesocket(probe), 0);
    Forget(probe);

    const ws::SOCKET client = Open();
    ws::u_long nonBlocking = 1;
    ASSERT_EQ(ws::ioctlsocket(client, ws::FIONBIO, &nonBlocking), 0);
    ws::sockaddr_in address = Loopback(port);
    if (ws::connect(client, reinterpret_cast<ws::sockaddr*>(&address), sizeof address) != 0) {
        const int error = ws::WSAGetLastError();
        // A refusal on loopback may already be known when connect returns or only later, so both
        // answers are accepted.
        ASSERT_TRUE(error == WSAEWOULDBLOCK || error == WSAECONNREFUSED) << error;
    }
    ws::fd_set writeSet;
    ws::fd_set exceptSet;
    writeSet.Add(client);
    exceptSet.Add(client);
    const ws::timeval wait{5, 0};
    // At least 1, because the socket may be counted in both sets. A failed connection must appear
    // in the except set, since that is where Winsock reports it.
    ASSERT_GE(ws::select(0, nullptr, &writeSet, &exceptSet, &wait), 1);
    EXPECT_TRUE(exceptSet.Contains(client));
    int error = 0;
    int length = sizeof error;
    // Select tells only that the connection failed; the reason comes from SO_ERROR.
    ASSERT_EQ(ws::getsockopt(client, ws::SOL_SOCKET, ws::SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);
}

TEST_F(WinsockSession, SelectServesMoreSocketsThanTheTargetSetAndHighDescriptors) {
    // 70 sockets (beyond 64), one of them on a descriptor number beyond the system's select limit.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int highDescriptor = 1500;
    // If the current limit is too low but the hard limit suffices, the comma expression raises the
    // first to the second. If neither is high enough, the test goes on with 70 sockets on ordinary
    // descriptors.
    const bool canGoHigh = limit.rlim_cur > static_cast<rlim_t>(highDescriptor) ||
                           (limit.rlim_max > static_cast<rlim_t>(highDescriptor) &&
                            (limit.rlim_cur = limit.rlim_max, setrlimit(RLIMIT_NOFILE, &limit) == 0));

    ws::SOCKET client = ws::INVALID_SOCKET;
    ws::SOCKET server = ws::INVALID_SOCKET;
    ConnectedPair(client, server);
    if (canGoHigh) {
        // The copy refers to the same connection, so closing the original number does not
        // disconnect the client. The new number then replaces the old one in the list for
        // TearDown.
        ASSERT_EQ(dup2(static_cast<int>(server), highDescriptor), highDescriptor);
        ASSERT_EQ(ws::closesocket(server), 0);
        Forget(server);
        server = highDescriptor;
        opened_.push_back(server);
    }
    ws::fd_set readSet;
    // These 69 datagram sockets receive nothing. With the server they make 70, of which select
    // must report just one.
    for (int i = 0; i < 69; ++i) {
        readSet.Add(Open(ws::SOCK_DGRAM));
    }
    readSet.Add(server);
    ASSERT_EQ(readSet.Count(), 70u);
    ASSERT_EQ(ws::send(client, "x", 1, 0), 1);
    const ws::timeval wait{5, 0};
    ASSERT_EQ(ws::select(0, &readSet, nullptr, nullptr, &wait), 1);
    EXPECT_TRUE(readSet.Contains(server));
}

TEST_F(WinsockSession, OptionsRoundTrip) {
    const ws::SOCKET socket = Open();
    const int on = 1;
    ASSERT_EQ(ws::setsockopt(socket, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on), 0);
    int value = 0;
    int length = sizeof value;
    ASSERT_EQ(ws::getsockopt(socket, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<char*>(&value), &length), 0);
    // Only non-zero is required, as a system may report an enabled flag with a value other than 1.
    EXPECT_NE(value, 0);
    ASSERT_EQ(ws::getsockopt(socket, ws::SOL_SOCKET, ws::SO_TYPE, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, ws::SOCK_STREAM);
    // Two bytes cannot hold the int result, so the call must fail and not hand back part of the
    // value.
    length = 2;
    EXPECT_EQ(ws::getsockopt(socket, ws::SOL_SOCKET, ws::SO_TYPE, reinterpret_cast<char*>(&value), &length), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(ws::setsockopt(socket, ws::SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&on), sizeof on), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAENOPROTOOPT);
}

TEST_F(WinsockSession, DatagramsCarryTheSender) {
    const ws::SOCKET receiver = Open(ws::SOCK_DGRAM);
    ws::sockaddr_in address = Loopback(0);
    ASSERT_EQ(ws::bind(receiver, reinterpret_cast<ws::sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    // Overwrites the requested port 0 with the one the system chose, so the same structure can
    // serve as the destination below.
    ASSERT_EQ(ws::getsockname(receiver, reinterpret_cast<ws::sockaddr*>(&address), &length), 0);
    const ws::SOCKET sender = Open(ws::SOCK_DGRAM);
    ASSERT_EQ(ws::sendto(sender, "ping", 4, 0, reinterpret_cast<ws::sockaddr*>(&address), sizeof address), 4);
    ASSERT_TRUE(WaitReadable(receiver, 5000));
    char buffer[16];
    ws::sockaddr_in from{};
    int fromLength = sizeof from;
    // The sender was never bound explicitly and gets its port from the system, so only its address
    // is checked afterwards.
    ASSERT_EQ(ws::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<ws::sockaddr*>(&from), &fromLength), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from.sin_addr.s_addr, ws::htonl(ws::INADDR_LOOPBACK));
}

}  // namespace
