/*
 * Drives a SocketTransport through request and answer exchanges with a PLC simulator in the same
 * process, and with bare sockets where a peer has to behave in a way of its own. A test plants a
 * fault in the simulator, then Exchange opens the connection if needed, sends a frame built by
 * ReadRequest and receives until the answer rule made from that request is satisfied. Afterwards
 * the test looks at the last error, the connected state and the number of connections accepted,
 * which together show whether a failure dropped the connection or kept it.
 */
#include "driver/socket_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "driver/micrex_answer_rule.h"
#include "driver/micrex_frame.h"
#include "tools/plcsim/plc_simulator.h"

namespace {

using Bytes = std::vector<BYTE>;

// Long enough that a healthy exchange does not fail on a slow machine. Tests that need a time-out
// to expire set a shorter one.
constexpr DWORD kGenerousMs = 5000;

class SocketTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        plcsim::SimulatorOptions options;
        options.tickMs = 0;
        // The simulator must be started before its port is asked for further down.
        ASSERT_EQ(simulator_.Start(options), S_OK);
        // Registers 100 to 115 get 0x1000 to 0x100F, so a word in an answer tells which address it
        // was read from and an answer to another request is recognised.
        for (WORD i = 0; i < 16; ++i) {
            simulator_.Memory().Set(0x02, 100 + i, static_cast<WORD>(0x1000 + i));
        }
        ASSERT_EQ(MakeComObject(transport_), S_OK);
        transport_->SetAddress(u"127.0.0.1");
        transport_->SetStreamPort(simulator_.Port());
        transport_->SetSendTimeout(kGenerousMs);
        transport_->SetReceiveTimeout(kGenerousMs);
        ASSERT_EQ(transport_->Create(), S_OK);
    }

    // Builds a read of area 5 and puts the sequence number into the finished frame. Tests give
    // successive exchanges different numbers so that their answers can be told apart.
    static Bytes ReadRequest(DWORD start, WORD count, WORD sequence) {
        micrex::Frame frame;
        EXPECT_EQ(micrex::BuildReadRequest({5, start, count, 0}, frame), S_OK);
        micrex::StampSequence(frame.Span(), sequence);
        return Bytes(frame.View().begin(), frame.View().end());
    }

    // One exchange the mended way: open, send, receive the whole answer.
    HRESULT Exchange(const Bytes& request, Bytes& answer) {
        answer.clear();
        // Compared with S_OK rather than tested by FAILED, because Open can also return S_FALSE
        // without a usable connection. On a connection that is still up the call keeps it, so
        // successive exchanges share one.
        if (transport_->Open() != S_OK) {
            return E_FAIL;
        }
        DWORD sent = 0;
        HRESULT result = transport_->Send(request.data(), static_cast<DWORD>(request.size()), &sent);
        if (FAILED(result)) {
            return result;
        }
        std::array<BYTE, micrex::kMaxFrameSize> buffer{};
        DWORD received = 0;
        // The rule is made from the request, since the length to expect depends on the number of
        // words asked for.
        result = transport_->ReceiveAnswer(buffer.data(), static_cast<DWORD>(buffer.size()), MicrexAnswerRule(request),
                                           &received);
        // Whatever was received is handed over even when the call failed, so a test can check that
        // a failed exchange brought nothing.
        answer.assign(buffer.begin(), buffer.begin() + received);
        return result;
    }

    // Starts at 0xFFFFFFFF because 0 is a meaningful result here: it is what a connection closed
    // by the peer leaves.
    DWORD LastError() {
        DWORD error = 0xFFFFFFFF;
        transport_->GetLastError(&error);
        return error;
    }

    plcsim::PlcSimulator simulator_;
    ComPtr<SocketTransport> transport_;
};

TEST_F(SocketTransportTest, ReadExchangeBringsTheWords) {
    Bytes answer;
    ASSERT_EQ(Exchange(ReadRequest(100, 10, 1), answer), S_OK);
    // 26 bytes come before the data and ten words take 20, which makes 46. The last word starts at
    // 26 + 9 * 2 = 44 and belongs to register 109.
    ASSERT_EQ(answer.size(), 46u);
    EXPECT_EQ(answer[micrex::kOffsetEndCode], 0);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1000);
    EXPECT_EQ(micrex::ReadWord(answer, 44), 0x1009);
    EXPECT_EQ(LastError(), 0u);
    EXPECT_TRUE(transport_->IsConnected());
}

TEST_F(SocketTransportTest, AnAnswerInTwoPiecesIsTakenWhole) {
    plcsim::FaultRule split;
    split.kind = plcsim::FaultKind::Split;
    // The first 13 of 46 bytes arrive alone and the rest 100 ms later, so a receive that stopped
    // at the first piece would end inside the header.
    split.splitAt = 13;
    split.milliseconds = 100;
    simulator_.AddFault(split);

    Bytes answer;
    ASSERT_EQ(Exchange(ReadRequest(100, 10, 1), answer), S_OK);
    EXPECT_EQ(answer.size(), 46u);
    // The next exchange gets its own answer, not the rest of this one.
    ASSERT_EQ(Exchange(ReadRequest(104, 2, 2), answer), S_OK);
    ASSERT_EQ(answer.size(), 30u);
    // The answer carries the request's sequence number 2 with the top bit set.
    EXPECT_EQ(answer[micrex::kOffsetSequence], 0x82);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1004);
}

TEST_F(SocketTransportTest, TheSingleReceiveTakesOnlyWhatHasArrived) {
    // The one-call receive stays as it was; this is why exchanges use ReceiveAnswer.
    plcsim::FaultRule split;
    split.kind = plcsim::FaultKind::Split;
    split.splitAt = 13;
    split.milliseconds = 60000;  // never waited out: stopping the simulator cuts the pause short
    simulator_.AddFault(split);
    // The steps are called one by one here because Exchange would receive with ReceiveAnswer.
    const Bytes request = ReadRequest(100, 10, 1);
    ASSERT_EQ(transport_->Open(), S_OK);
    DWORD sent = 0;
    ASSERT_EQ(transport_->Send(request.data(), static_cast<DWORD>(request.size()), &sent), S_OK);
    std::array<BYTE, 512> buffer{};
    DWORD received = 0;
    ASSERT_EQ(transport_->Receive(buffer.data(), static_cast<DWORD>(buffer.size()), &received), S_OK);
    EXPECT_EQ(received, 13u);
}

TEST_F(SocketTransportTest, ALateAnswerIsNeverTakenForTheNextOne) {
    plcsim::FaultRule late;
    late.kind = plcsim::FaultKind::Delay;
    late.milliseconds = 60000;  // far past the receive time-out; the simulator's stop cuts it short
    // Limited to the first connection, so the exchange after the reconnect is answered at once.
    late.connection = 1;
    late.times = 1;
    simulator_.AddFault(late);
    transport_->SetReceiveTimeout(30);

    Bytes answer;
    EXPECT_EQ(Exchange(ReadRequest(100, 1, 1), answer), E_FAIL);
    EXPECT_EQ(LastError(), ERROR_COUNTER_TIMEOUT);
    // Dropping the connection is what keeps the late answer away: it belongs to a socket that is
    // no longer read.
    EXPECT_FALSE(transport_->IsConnected());

    transport_->SetReceiveTimeout(kGenerousMs);
    // Register 107 is read instead of 100, so the late answer's 0x1000 could not pass for this
    // one's 0x1007.
    ASSERT_EQ(Exchange(ReadRequest(107, 1, 2), answer), S_OK);
    ASSERT_EQ(answer.size(), 28u);
    EXPECT_EQ(answer[micrex::kOffsetSequence], 0x82);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1007);
    EXPECT_EQ(simulator_.Stats().connectionsAccepted, 2u);
}

TEST_F(SocketTransportTest, BytesBehindAnAnswerAreDiscardedBeforeTheNextRequest) {
    plcsim::FaultRule trailing;
    trailing.kind = plcsim::FaultKind::Garbage;
    trailing.garbageBytes = 9;
    trailing.placement = plcsim::GarbagePlacement::After;
    trailing.times = 1;
    simulator_.AddFault(trailing);

    Bytes answer;
    ASSERT_EQ(Exchange(ReadRequest(100, 1, 1), answer), S_OK);
    // Without this wait the nine bytes might arrive after the next exchange has looked for
    // leftovers, and the count below would depend on timing.
    ASSERT_TRUE(simulator_.WaitForAnswers(1, kGenerousMs));  // answer and garbage are both out
    ASSERT_EQ(Exchange(ReadRequest(102, 1, 2), answer), S_OK);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1002);
    EXPECT_EQ(transport_->DiscardedBytes(), 9u);
    // The leftovers are cleared on the same connection, without a reconnect.
    EXPECT_EQ(simulator_.Stats().connectionsAccepted, 1u);
}

TEST_F(SocketTransportTest, AnErrorAnswerIsCompleteAsItStands) {
    plcsim::FaultRule error;
    error.kind = plcsim::FaultKind::EndCode;
    error.endCode = 0x05;
    error.times = 1;
    simulator_.AddFault(error);
    Bytes answer;
    // For the transport this is a success: a whole answer came. The PLC's refusal is in the end
    // code, which CheckAnswer turns into a status. Ten words were asked for, and a rule that
    // insisted on their 20 bytes would wait for the time-out here.
    ASSERT_EQ(Exchange(ReadRequest(100, 10, 1), answer), S_OK);
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(answer[micrex::kOffsetEndCode], 0x05);
    EXPECT_EQ(micrex::CheckAnswer(answer).status, micrex::AnswerStatus::PlcError);
    ASSERT_EQ(Exchange(ReadRequest(101, 1, 2), answer), S_OK);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1001);
}

TEST_F(SocketTransportTest, SilenceEndsInTheTimeOutAndClosedPeerInErrorZero) {
    plcsim::FaultRule silence;
    silence.kind = plcsim::FaultKind::Silence;
    // The faults are bound to connection numbers because each failed exchange drops its
    // connection, so the second exchange runs on connection 2 and meets the close.
    silence.connection = 1;
    simulator_.AddFault(silence);
    plcsim::FaultRule close;
    close.kind = plcsim::FaultKind::Close;
    close.connection = 2;
    simulator_.AddFault(close);
    transport_->SetReceiveTimeout(20);

    Bytes answer;
    EXPECT_EQ(Exchange(ReadRequest(100, 1, 1), answer), E_FAIL);
    EXPECT_EQ(LastError(), ERROR_COUNTER_TIMEOUT);
    EXPECT_TRUE(answer.empty());

    // With the long time-out back in place, the second failure cannot be an expired wait.
    transport_->SetReceiveTimeout(kGenerousMs);
    EXPECT_EQ(Exchange(ReadRequest(100, 1, 2), answer), E_FAIL);
    // Error 0 together with E_FAIL means that the peer closed the connection; a time-out has its
    // own code.
    EXPECT_EQ(LastError(), 0u);
    EXPECT_FALSE(transport_->IsConnected());

    // The exchange after a dropped connection connects again.
    ASSERT_EQ(Exchange(ReadRequest(100, 1, 3), answer), S_OK);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1000);
    EXPECT_EQ(simulator_.Stats().connectionsAccepted, 3u);
}

TEST_F(SocketTransportTest, ANewPortTakesEffectAtTheNextOpenAfterClose) {
    Bytes answer;
    ASSERT_EQ(Exchange(ReadRequest(100, 1, 1), answer), S_OK);
    plcsim::PlcSimulator other;
    plcsim::SimulatorOptions options;
    options.tickMs = 0;
    ASSERT_EQ(other.Start(options), S_OK);
    // The same register holds 0x1000 in the first simulator, so the value shows which one
    // answered.
    other.Memory().Set(0x02, 100, 0x7777);
    // Exchange would go on using the open connection, so the new port has no effect until that one
    // is closed.
    transport_->Close();
    transport_->SetStreamPort(other.Port());
    ASSERT_EQ(Exchange(ReadRequest(100, 1, 2), answer), S_OK);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x7777);
}

TEST_F(SocketTransportTest, DatagramModeSendsToTheDatagramPeerAndTakesTheReply) {
    // A datagram peer on loopback that answers whatever it gets with a fixed reply.
    namespace ws = winsock;
    // This start is paired with the WSACleanup at the end and is independent of what the transport
    // does for itself.
    ws::WSADATA data{};
    ASSERT_EQ(ws::WSAStartup(ws::MakeWord(1, 1), &data), 0);
    const ws::SOCKET peer = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, ws::IPPROTO_UDP);
    ws::sockaddr_in address{};
    address.sin_family = ws::AF_INET;
    address.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
    int length = sizeof address;
    // The port in the address is zero, so the system picks a free one; getsockname then reads back
    // which.
    ASSERT_EQ(ws::bind(peer, reinterpret_cast<ws::sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(ws::getsockname(peer, reinterpret_cast<ws::sockaddr*>(&address), &length), 0);

    transport_->SetProtocol(1);
    // The socket address holds the port in network byte order, while the transport takes it in
    // host order.
    transport_->SetDatagramPort(ws::ntohs(address.sin_port));
    ASSERT_EQ(transport_->Open(), S_OK);
    EXPECT_FALSE(transport_->IsConnected());  // datagram mode never counts as connected
    const Bytes request = ReadRequest(100, 1, 1);
    DWORD sent = 0;
    ASSERT_EQ(transport_->Send(request.data(), static_cast<DWORD>(request.size()), &sent), S_OK);

    char buffer[64];
    ws::sockaddr_in from{};
    int fromLength = sizeof from;
    // The whole request arrives as one datagram of 26 bytes. The sender's address is kept because
    // the reply has to go back to it.
    ASSERT_EQ(ws::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<ws::sockaddr*>(&from), &fromLength), 26);
    // The reply is the request with an end code of 0 and one data word behind it. The low byte
    // goes first, so 0x34, 0x12 reads as 0x1234 at offset 26, and the length becomes 28.
    Bytes reply(request);
    reply.push_back(0x34);
    reply.push_back(0x12);
    reply[micrex::kOffsetEndCode] = 0;
    ASSERT_EQ(ws::sendto(peer, reinterpret_cast<const char*>(reply.data()), static_cast<int>(reply.size()), 0,
                         reinterpret_cast<ws::sockaddr*>(&from), fromLength),
              28);
    std::array<BYTE, 512> answer{};
    DWORD received = 0;
    ASSERT_EQ(transport_->ReceiveAnswer(answer.data(), 512, MicrexAnswerRule(request), &received), S_OK);
    EXPECT_EQ(received, 28u);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1234);
    ws::closesocket(peer);
    ws::WSACleanup();
}

TEST_F(SocketTransportTest, AnAnswerLargerThanTheBufferIsRefused) {
    const Bytes request = ReadRequest(100, 10, 1);
    ASSERT_EQ(transport_->Open(), S_OK);
    DWORD sent = 0;
    ASSERT_EQ(transport_->Send(request.data(), static_cast<DWORD>(request.size()), &sent), S_OK);
    // The answer to ten words has 46 bytes and does not fit into 40.
    std::array<BYTE, 40> small{};
    DWORD received = 0;
    EXPECT_EQ(transport_->ReceiveAnswer(small.data(), static_cast<DWORD>(small.size()), MicrexAnswerRule(request), &received),
              E_FAIL);
    // The connection is given up as well, since the rest of the answer would otherwise lie in
    // front of the next one.
    EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(SocketTransportTest, NobodyListeningFailsAtTheFirstSendWithTheRealError) {
    simulator_.Stop();  // the port is free now
    Bytes answer;
    // E_FAIL alone could come from Open or from Send; the error code below shows that the refused
    // connection is reported as such.
    EXPECT_EQ(Exchange(ReadRequest(100, 1, 1), answer), E_FAIL);
    EXPECT_EQ(LastError(), static_cast<DWORD>(WSAECONNREFUSED));
}

// A peer that never reads: once the buffers on both sides are full the socket takes nothing
// more, and a send waits for room for the send time-out and then fails as a time-out.
TEST_F(SocketTransportTest, ASendTheSocketCannotTakeWaitsTheSendTimeOut) {
    namespace ws = winsock;
    const ws::SOCKET listener = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    ASSERT_NE(listener, ws::INVALID_SOCKET);
    ws::sockaddr_in address{};
    address.sin_family = ws::AF_INET;
    address.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
    int length = sizeof address;
    ASSERT_EQ(ws::bind(listener, reinterpret_cast<ws::sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(ws::listen(listener, 1), 0);  // the connection waits in the backlog, never read
    ASSERT_EQ(ws::getsockname(listener, reinterpret_cast<ws::sockaddr*>(&address), &length), 0);
    // The transport was set up for the simulator's port; it has not been opened yet, so the new
    // port applies to the Open below.
    transport_->SetStreamPort(ws::ntohs(address.sin_port));
    transport_->SetSendTimeout(50);
    ASSERT_EQ(transport_->Open(), S_OK);

    const Bytes block(64 * 1024, 0x5A);
    DWORD sent = 0;
    HRESULT result = S_OK;
    for (int i = 0; i < 4096 && result == S_OK; ++i)  // at most 256 MiB, far past any buffer
        result = transport_->Send(block.data(), static_cast<DWORD>(block.size()), &sent);
    ASSERT_EQ(result, E_FAIL) << "the buffers never filled";
    // The send that found the buffers full may have taken part of the block; the next finds no
    // room at all and waits.
    EXPECT_EQ(transport_->Send(block.data(), static_cast<DWORD>(block.size()), &sent), E_FAIL);
    // Zero bytes taken shows that this send failed for want of room from the start, not part of
    // the way through.
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(LastError(), ERROR_COUNTER_TIMEOUT);
    ws::closesocket(listener);
}

TEST_F(SocketTransportTest, AnAddressTooLongForItsFieldIsRefusedNotCut) {
    // Seventeen characters. Cutting them to fit could leave a different address that looks valid.
    EXPECT_EQ(transport_->SetAddress(u"127.0.0.1.1234567"), E_INVALIDARG);
    ASSERT_EQ(transport_->Create(), S_OK);
    // The simulator still listens at the address set in SetUp, so this also shows that Open does
    // not fall back to the earlier one.
    EXPECT_EQ(transport_->Open(), S_FALSE);
    EXPECT_EQ(LastError(), static_cast<DWORD>(WSAEADDRNOTAVAIL));
}

TEST_F(SocketTransportTest, LockIsExclusive) {
    // One Lock is matched by exactly one Unlock; the second Unlock has nothing to release and
    // reports that instead of succeeding.
    ASSERT_EQ(transport_->Lock(), S_OK);
    EXPECT_EQ(transport_->Unlock(), S_OK);
    EXPECT_EQ(transport_->Unlock(), E_FAIL);  // one unit only
}

}  // namespace
