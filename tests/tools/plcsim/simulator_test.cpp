/*
 * Runs the PLC simulator in-process and drives it as its users would, over real loopback TCP
 * connections and through its text control commands. The fixture starts a new simulator for each
 * test and seeds two known words. The tests then send frames built by the driver's own micrex
 * functions and check answer lengths, end codes and data words against the simulator's memory,
 * counters and recorded deviations. Faults and animations are set up directly on the simulator
 * object, which its own threads may be using, so the tests wait on its counters before relying on
 * what another connection or request has done.
 */
#include "tools/plcsim/plc_simulator.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "driver/micrex_frame.h"
#include "tools/plcsim/control.h"
#include "tools/plcsim/request_handler.h"

namespace {

namespace ws = winsock;
using Bytes = std::vector<BYTE>;

// An upper limit, not a delay: waits end as soon as the data or event arrives, so only a failing
// test spends the full five seconds.
constexpr long kGenerousMs = 5000;

// A plain client of the simulator: blocking socket, and a receive that waits with select.
class Client {
public:
    // The result of connect is stored for Connected() because gtest's ASSERT macros cannot be used
    // in a constructor.
    explicit Client(WORD port) {
        ws::WSADATA data{};
        ws::WSAStartup(ws::MakeWord(1, 1), &data);
        socket_ = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
        ws::sockaddr_in address{};
        address.sin_family = ws::AF_INET;
        address.sin_port = ws::htons(port);
        address.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
        connected_ = ws::connect(socket_, reinterpret_cast<ws::sockaddr*>(&address), sizeof address) == 0;
    }
    // Balances this object's own WSAStartup. Winsock counts these calls, so one client can go away
    // while another is still in use.
    ~Client() {
        ws::closesocket(socket_);
        ws::WSACleanup();
    }
    // A copy would close the same socket and call WSACleanup a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    // A short send counts as a failure. The ASSERT leaves only this function, so the calling test
    // carries on to its next statement.
    void Send(const Bytes& bytes) {
        ASSERT_EQ(ws::send(socket_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }
    // Whatever one receive brings after waiting up to `milliseconds`; empty on time-out;
    // `closed` tells an orderly close apart.
    Bytes ReceiveOnce(long milliseconds, bool* closed = nullptr) {
        ws::fd_set readSet;
        readSet.Add(socket_);
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero
        // makes select a plain poll.
        const ws::timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
        if (closed != nullptr) {
            *closed = false;
        }
        // Winsock ignores the first argument. With one socket in the set, anything but 1 is a
        // time-out or an error, and both return empty with `closed` left false.
        if (ws::select(0, &readSet, nullptr, nullptr, &wait) != 1) {
            return {};
        }
        char buffer[1024];
        const int received = ws::recv(socket_, buffer, sizeof buffer, 0);
        // Zero is the peer's orderly close; a negative result, such as a reset, sets `closed` too.
        if (received <= 0) {
            if (closed != nullptr) {
                *closed = true;
            }
            return {};
        }
        return Bytes(buffer, buffer + received);
    }
    // Receives until `size` bytes have arrived (or the peer stops sending).
    Bytes Receive(std::size_t size) {
        // The result can be longer than `size`, since a piece holds up to 1024 bytes. Tests
        // comparing the exact size therefore also catch surplus bytes that came with the last
        // piece. The time limit starts anew for each piece.
        Bytes all;
        while (all.size() < size) {
            const Bytes piece = ReceiveOnce(kGenerousMs);
            if (piece.empty()) {
                break;
            }
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }

private:
    ws::SOCKET socket_ = ws::INVALID_SOCKET;
    bool connected_ = false;
};

// Uses EXPECT because ASSERT needs a function returning void. The sequence is fixed at 1, so one
// built request can be sent repeatedly.
Bytes ReadRequest(BYTE area, DWORD start, WORD count, BYTE cpu = 0) {
    Bytes request;
    EXPECT_EQ(micrex::BuildReadRequest({area, start, count, cpu}, request), S_OK);
    micrex::StampSequence(request, 1);
    return request;
}

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        plcsim::SimulatorOptions options;
        options.cpuNumber = 2;
        options.tickMs = 0;  // animations move only when a test steps them
        ASSERT_EQ(simulator_.Start(options), S_OK);
        ASSERT_NE(simulator_.Port(), 0);
        // Protocol area 5 in the requests reads this memory area 0x02, so a read of two words from
        // 100 gives 0x1234, 0x5678.
        simulator_.Memory().Set(0x02, 100, 0x1234);
        simulator_.Memory().Set(0x02, 101, 0x5678);
    }

    plcsim::PlcSimulator simulator_;
};

TEST_F(SimulatorTest, ServesSeveralConnectionsFromOneMemory) {
    Client first(simulator_.Port());
    Client second(simulator_.Port());
    ASSERT_TRUE(first.Connected() && second.Connected());

    Bytes write;
    std::size_t dataOffset = 0;
    ASSERT_EQ(micrex::BuildWriteRequest({5, 100, 1, 2}, write, dataOffset), S_OK);
    micrex::WriteWord(write, dataOffset, 0xBEEF);
    micrex::StampSequence(write, 1);
    first.Send(write);
    // An answer is 26 bytes plus two for each word read, so a write's answer is 26. Waiting for it
    // ensures the write is done before the second connection reads.
    EXPECT_EQ(first.Receive(26).size(), 26u);

    second.Send(ReadRequest(5, 100, 2, 2));
    const Bytes answer = second.Receive(30);
    ASSERT_EQ(answer.size(), 30u);
    EXPECT_EQ(answer[micrex::kOffsetEndCode], 0);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0xBEEF);
    EXPECT_EQ(micrex::ReadWord(answer, 28), 0x5678);
    EXPECT_EQ(simulator_.Stats().connectionsAccepted, 2u);
    EXPECT_TRUE(simulator_.Deviations().empty());
}

TEST_F(SimulatorTest, ReportsDeviationsAndDropsAStreamItCannotFrame) {
    Client client(simulator_.Port());
    // The frame itself is well formed, so it gets an error answer without data and the connection
    // stays open for the next step.
    client.Send(ReadRequest(5, 100, 1, 0));  // CPU 0, but the PLC is CPU 2
    const Bytes answer = client.Receive(26);
    ASSERT_EQ(answer.size(), 26u);
    EXPECT_EQ(answer[micrex::kOffsetEndCode], plcsim::kFrameErrorEndCode);
    ASSERT_EQ(simulator_.Deviations().size(), 1u);
    EXPECT_EQ(simulator_.Deviations()[0].exchange, 1u);

    // These bytes cannot be taken as a frame, so no answer follows: the connection is closed and a
    // second deviation is recorded.
    client.Send(Bytes(20, 0x55));
    bool closed = false;
    EXPECT_TRUE(client.ReceiveOnce(kGenerousMs, &closed).empty());
    EXPECT_TRUE(closed);
    EXPECT_EQ(simulator_.Deviations().size(), 2u);
}

TEST_F(SimulatorTest, FaultsApplyPerConnectionFromTheirExchangeOn) {
    plcsim::FaultRule rule;
    rule.kind = plcsim::FaultKind::EndCode;
    rule.endCode = 0x05;
    // Connections are numbered from 1 in the order they are accepted, and exchanges are counted
    // within each connection.
    rule.connection = 2;
    rule.fromExchange = 2;
    rule.times = 1;
    simulator_.AddFault(rule);

    Client first(simulator_.Port());
    // Without this wait the two clients' numbers would not be certain, and the fault could hit the
    // wrong one.
    ASSERT_TRUE(simulator_.WaitForConnections(1, kGenerousMs));
    Client second(simulator_.Port());
    ASSERT_TRUE(simulator_.WaitForConnections(2, kGenerousMs));
    const Bytes request = ReadRequest(5, 100, 1, 2);
    std::vector<BYTE> endCodes;
    for (int exchange = 0; exchange < 3; ++exchange) {
        first.Send(request);
        endCodes.push_back(first.Receive(28).at(4));
        second.Send(request);
        // The faulted answer carries no data word, so it is 26 bytes; asking for 28 would wait out
        // the time limit.
        const Bytes answer = second.Receive(exchange == 1 ? 26 : 28);
        endCodes.push_back(answer.at(4));
    }
    // The codes alternate first, second: index 3 is the second connection's second exchange, and
    // `times` = 1 leaves its third one at 0.
    EXPECT_EQ(endCodes, (std::vector<BYTE>{0, 0, 0, 0x05, 0, 0}));
}

TEST_F(SimulatorTest, SplitAnswerArrivesInTwoPieces) {
    plcsim::FaultRule rule;
    rule.kind = plcsim::FaultKind::Split;
    rule.splitAt = 13;
    rule.milliseconds = 60000;  // never waited out: stopping the simulator cuts the pause short
    simulator_.AddFault(rule);
    Client client(simulator_.Port());
    client.Send(ReadRequest(5, 100, 2, 2));
    // A single receive, because Receive(30) would keep waiting for the piece held back by the
    // pause.
    const Bytes first = client.ReceiveOnce(kGenerousMs);
    EXPECT_EQ(first.size(), 13u);
    EXPECT_EQ(first[0], 0xFB);
    EXPECT_TRUE(client.ReceiveOnce(0).empty());
}

TEST_F(SimulatorTest, SplitPiecesTogetherMakeTheAnswer) {
    plcsim::FaultRule rule;
    rule.kind = plcsim::FaultKind::Split;
    rule.splitAt = 5;
    rule.milliseconds = 10;
    simulator_.AddFault(rule);
    Client client(simulator_.Port());
    client.Send(ReadRequest(5, 100, 2, 2));
    // The 10 ms pause is far below the receive limit, so the loop joins 5 and 25 bytes into 26 + 2
    // * 2 = 30.
    const Bytes answer = client.Receive(30);
    ASSERT_EQ(answer.size(), 30u);
    EXPECT_EQ(micrex::ReadWord(answer, 26), 0x1234);
}

TEST_F(SimulatorTest, SilenceCloseAndGarbage) {
    Client client(simulator_.Port());
    const Bytes request = ReadRequest(5, 100, 1, 2);

    plcsim::FaultRule garbage;
    garbage.kind = plcsim::FaultKind::Garbage;
    garbage.garbageBytes = 7;
    garbage.times = 1;
    simulator_.AddFault(garbage);
    client.Send(request);
    EXPECT_EQ(client.Receive(7).size(), 7u);

    simulator_.ClearFaults();
    plcsim::FaultRule silence;
    silence.kind = plcsim::FaultKind::Silence;
    // The exchange count runs on after ClearFaults: the garbage was exchange 1, so this rule hits
    // the next request.
    silence.fromExchange = 2;
    silence.times = 1;
    simulator_.AddFault(silence);
    client.Send(request);
    ASSERT_TRUE(simulator_.WaitForRequests(2, kGenerousMs));
    // The next request is answered as usual: the silenced one never is.
    client.Send(request);
    EXPECT_EQ(client.Receive(28).size(), 28u);
    // Garbage counts as an answer, so three requests give two answers. Waiting first keeps the
    // check independent of whether the counter moves before or after the bytes reach the client.
    ASSERT_TRUE(simulator_.WaitForAnswers(2, kGenerousMs));
    EXPECT_EQ(simulator_.Stats().answers, 2u);
    EXPECT_EQ(simulator_.Stats().requests, 3u);

    plcsim::FaultRule close;
    close.kind = plcsim::FaultKind::Close;
    simulator_.AddFault(close);
    client.Send(request);
    bool closed = false;
    EXPECT_TRUE(client.ReceiveOnce(kGenerousMs, &closed).empty());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(simulator_.WaitForClosedConnections(0, kGenerousMs));
}

TEST_F(SimulatorTest, AnimationsMoveTheirWords) {
    // The values after the address are low, high, step and period in ms. The ramp goes 10, 20,
    // then back to 0 rather than past its high value.
    plcsim::Animation ramp{plcsim::AnimationKind::Ramp, 0x01, 10, 0, 20, 10, 0};
    plcsim::Animation counter{plcsim::AnimationKind::Counter, 0x01, 11, 0, 0, 3, 0};
    plcsim::Animation sine{plcsim::AnimationKind::Sine, 0x01, 12, -100, 100, 0, 400};
    // Bits are numbered 16 * word + bit, so this is bit 82: word 5, bit 2. It flips after a full
    // 200 ms, hence still false after the first step of 100 ms and true after the second.
    plcsim::Animation toggle{plcsim::AnimationKind::Toggle, 0x04, 16 * 5 + 2, 0, 0, 0, 200};
    for (const auto& animation : {ramp, counter, sine, toggle}) {
        simulator_.AddAnimation(animation);
    }
    plcsim::PlcMemory& memory = simulator_.Memory();
    std::vector<WORD> ramps;
    for (int tick = 0; tick < 4; ++tick) {
        simulator_.StepAnimations(100);
        ramps.push_back(memory.Get(0x01, 10));
        if (tick == 0) {
            EXPECT_EQ(memory.Get(0x01, 12), 100);  // a quarter period: the top
            EXPECT_FALSE(memory.GetBit(0x04, 82));
        }
        if (tick == 1) {
            EXPECT_TRUE(memory.GetBit(0x04, 82));
        }
        if (tick == 2) {
            EXPECT_EQ(memory.Get(0x01, 12), static_cast<WORD>(-100));  // three quarters: the bottom
        }
    }
    EXPECT_EQ(ramps, (std::vector<WORD>{10, 20, 0, 10}));
    // Four steps of 3, starting from 0.
    EXPECT_EQ(memory.Get(0x01, 11), 12);
}

struct CommandCase {
    const char* line;
    const char* replyStart;
};

// SimulatorTest already derives from Test, so only the parameter interface is added. Each row gets
// its own simulator, and a `set` row cannot affect a later `get`.
class ControlCommand : public SimulatorTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ControlCommand, Replies) {
    plcsim::ControlInterpreter interpreter(simulator_);
    bool quit = false;
    const std::string reply = interpreter.Execute(GetParam().line, quit);
    // rfind anchored at position 0 tests for a prefix, so a row needs to give only the stable
    // start of a reply.
    EXPECT_EQ(reply.rfind(GetParam().replyStart, 0), 0u) << GetParam().line << " -> " << reply;
}

// Numbers may be decimal or hexadecimal (0x64 is 100). The error rows sit on the limits: 16777216
// is 2^24, one past the last address; two words from 16777215 would run over it; 65536 does not
// fit a word; and the ramp's low value 10 is above its high value 0.
INSTANTIATE_TEST_SUITE_P(Table, ControlCommand,
                         ::testing::Values(CommandCase{"get 0x02 100 2", "ok 0x1234 0x5678"},
                                           CommandCase{"get 2 0x64", "ok 0x1234"},
                                           CommandCase{"set 0x08 5 -1 0x10", "ok"},
                                           CommandCase{"getbit 0x02 1602", "ok 1"},  // 0x1234 bit 2
                                           CommandCase{"setbit 0x02 1600 1", "ok"},
                                           CommandCase{"fault split 13 20 conn=1 from=3", "ok split 13 20 conn=1 from=3"},
                                           CommandCase{"fault garbage 5 before times=2", "ok garbage 5 before"},
                                           CommandCase{"fault endcode 0", "error"},
                                           CommandCase{"animate sine 0x02 7 0 1000 5000", "ok sine 0x02 7"},
                                           CommandCase{"animate toggle 0x00 17 500", "ok toggle"},
                                           CommandCase{"animate ramp 0x02 7 10 0 1", "error"},
                                           CommandCase{"get 0x03 0", "error"}, CommandCase{"get 0x02 16777216", "error"},
                                           CommandCase{"set 0x02 16777215 1 2", "error"},
                                           CommandCase{"set 0x02 0 65536", "error"}, CommandCase{"# comment", ""},
                                           CommandCase{"stats", "ok port="}, CommandCase{"launch", "error"}),
                         [](const auto& info) {
                             // Stable names: the command's first word and the row number.
                             std::string word;
                             // Test names may hold only letters, digits and underscores, so "#" is
                             // dropped and that row becomes blank_15. The cast matters because
                             // isalnum is undefined for negative char values.
                             for (const char* c = info.param.line; *c != '\0' && *c != ' '; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) word += *c;
                             return (word.empty() ? std::string("blank") : word) + "_" + std::to_string(info.index);
                         });

TEST_F(SimulatorTest, ControlCommandsChangeMemoryAndQuit) {
    plcsim::ControlInterpreter interpreter(simulator_);
    bool quit = false;
    EXPECT_EQ(interpreter.Execute("set 0x08 5 -1 0x10", quit), "ok");
    // -1 is stored as its 16-bit two's complement, 0xFFFF.
    EXPECT_EQ(simulator_.Memory().Get(0x08, 5), 0xFFFF);
    EXPECT_EQ(simulator_.Memory().Get(0x08, 6), 0x0010);
    EXPECT_EQ(interpreter.Execute("setbit 0x02 1601 1", quit), "ok");
    // Bit 1601 is word 100, bit 1, so 0x1234 gains 2 and its other bits stay.
    EXPECT_EQ(simulator_.Memory().Get(0x02, 100), 0x1236);
    EXPECT_FALSE(quit);
    EXPECT_EQ(interpreter.Execute("quit", quit), "ok bye");
    EXPECT_TRUE(quit);
}

TEST_F(SimulatorTest, ControlPortTakesLines) {
    plcsim::ControlServer control(simulator_);
    bool quitCalled = false;
    // Port 0 lets the system pick a free port, so the client must ask Port() after Start.
    ASSERT_EQ(control.Start("127.0.0.1", 0, [&] { quitCalled = true; }), S_OK);
    Client client(control.Port());
    // Both commands go out in one send, so the server has to split them at the newlines and answer
    // in order.
    const std::string command = "get 0x02 101\nquit\n";
    client.Send(Bytes(command.begin(), command.end()));
    const std::string expected = "ok 0x5678\nok bye\n";
    const Bytes reply = client.Receive(expected.size());
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
    // Stopping comes before the flag is read, since the reply to quit may arrive before the
    // callback has run. The callback also refers to the local quitCalled, which is destroyed
    // before `control`.
    control.Stop();
    EXPECT_TRUE(quitCalled);
}

}  // namespace
