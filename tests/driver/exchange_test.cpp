/*
 * Drives micrex::Transact over real sockets on the local host against a running PLC simulator, and
 * judges it by what comes back, what went out and what is left in the device. The fixture starts
 * the simulator, fills known registers and puts a recorder around the real transport, so a test
 * can look at the frames in the order they were sent. Device, transport and simulator live for the
 * whole test: sequence number, warm-up count and accepted settings carry over from one exchange to
 * the next, and several tests depend on that. The parameterised suites add tables of bit writes,
 * of injected faults and of device names.
 */
#include "driver/micrex_exchange.h"

#include <gtest/gtest.h>


#include <cstdlib>
#include <string>
#include <vector>

#include "driver/micrex_frame.h"
#include "driver/socket_transport.h"
#include "kestrace/kestrace.h"
#include "platform/win32/time.h"
#include "tests/support/scratch_trace.h"
#include "tools/plcsim/plc_simulator.h"

namespace {

using Bytes = std::vector<BYTE>;

// An upper bound, not a wait: an exchange that is answered returns long before it. It is the
// default for both time-outs of the device.
constexpr DWORD kGenerousMs = 5000;
// Tests that must run into the time-out spend this long doing so.
constexpr DWORD kShortReceiveMs = 50;
// The requests take area numbers, the simulator's memory takes the memory-type byte of the frame.
// A test that writes through area 5 therefore looks for the result under 0x02.
constexpr BYTE kWordMemory = 0x02;  // area 5
// Bit n of area 2 is bit n % 16 of word n / 16 here: bit 0x25 (37) is bit 5 of word 2.
constexpr BYTE kBitWordMemory = 0x01;  // the words behind bit area 2

// A device as the exchange sees it, with its state in plain fields.
class FakeDevice final : public ExchangeDevice {
public:
    HRESULT GetAddress(std::u16string& out) override {
        out = address;
        return S_OK;
    }
    // The assignment binds tighter than the comma, so the value is stored first and S_OK is what
    // the function returns. The other one-line accessors work the same way.
    HRESULT GetPort(WORD* out) override { return *out = port, S_OK; }
    HRESULT GetDelay(DWORD* out) override { return *out = delay, S_OK; }
    HRESULT GetReceiveTimeout(DWORD* out) override { return *out = receiveTimeout, S_OK; }
    HRESULT GetSendTimeout(DWORD* out) override { return *out = sendTimeout, S_OK; }
    // Takes the snapshot that IsChanged compares against. Until the next edit of address, port or
    // protocol the device then counts as unchanged; the time-outs and the delay are not part of
    // the comparison.
    HRESULT AcceptSettings() override {
        lastAddress = address;
        lastPort = port;
        lastProtocol = protocol;
        ++accepted;
        return S_OK;
    }
    HRESULT GetProtocol(WORD* out) override { return *out = protocol, S_OK; }
    HRESULT IsChanged(DWORD* out) override {
        // Returns before *out is written, so a caller has only the failure code to go by.
        if (failQueries) return E_FAIL;
        *out = (address != lastAddress || port != lastPort || protocol != lastProtocol) ? 1 : 0;
        return S_OK;
    }
    HRESULT SetWarmUp(WORD value) override { return warmUp = value, S_OK; }
    HRESULT GetWarmUp(WORD* out) override { return *out = warmUp, S_OK; }
    HRESULT GetSequence(WORD* out) override { return *out = sequence, S_OK; }
    HRESULT SetSequence(WORD value) override { return sequence = value, S_OK; }

    std::u16string address = u"127.0.0.1";
    // SetUp replaces this with the simulator's port.
    WORD port = 0;
    WORD protocol = 0;
    DWORD delay = 0;
    DWORD receiveTimeout = kGenerousMs;
    DWORD sendTimeout = kGenerousMs;
    // Empty until the first AcceptSettings. It thus differs from the default address, and a new
    // device reports itself as changed on its first exchange.
    std::u16string lastAddress;
    WORD lastPort = 0;
    WORD lastProtocol = 0;
    WORD warmUp = 0;
    // The number used last, not the next one: from 0 the first exchange sends 1.
    WORD sequence = 0;
    // Counts the AcceptSettings calls, which shows how often the exchange took over new settings.
    int accepted = 0;
    bool failQueries = false;
};

// The real transport, with every frame that went out kept for inspection.
class RecordingTransport final : public ComObject<RecordingTransport, IPlcTransport> {
public:
    static constexpr const char* kClassName = "RecordingTransport";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit RecordingTransport(ComPtr<SocketTransport> inner) : inner_(std::move(inner)) {}

    HRESULT Create() override { return inner_->Create(); }
    HRESULT SetStreamPort(WORD port) override { return inner_->SetStreamPort(port); }
    HRESULT SetAddress(LPCWSTR address) override { return inner_->SetAddress(address); }
    HRESULT SetSendTimeout(DWORD ms) override { return inner_->SetSendTimeout(ms); }
    HRESULT SetReceiveTimeout(DWORD ms) override { return inner_->SetReceiveTimeout(ms); }
    HRESULT Open() override { return inner_->Open(); }
    HRESULT Close() override {
        ++closes;
        return inner_->Close();
    }
    // The bytes are copied before the call is passed on, so a frame is kept even if the socket
    // then fails to send it. An empty list therefore proves that Send was never called.
    HRESULT Send(const BYTE* bytes, DWORD length, DWORD* sent) override {
        frames.emplace_back(bytes, bytes + length);
        return inner_->Send(bytes, length, sent);
    }
    HRESULT Receive(BYTE* buffer, DWORD capacity, DWORD* received) override {
        return inner_->Receive(buffer, capacity, received);
    }
    HRESULT GetLastError(DWORD* error) override { return inner_->GetLastError(error); }
    HRESULT Lock() override { return inner_->Lock(); }
    HRESULT Unlock() override { return inner_->Unlock(); }
    HRESULT SetDatagramPort(WORD port) override { return inner_->SetDatagramPort(port); }
    HRESULT SetProtocol(WORD protocol) override { return inner_->SetProtocol(protocol); }
    HRESULT ReceiveAnswer(BYTE* buffer, DWORD capacity, const AnswerLengthRule& rule, DWORD* received) override {
        return inner_->ReceiveAnswer(buffer, capacity, rule, received);
    }

    // In sending order. For a bit write that makes [0] the read-back and [1] the merged write.
    std::vector<Bytes> frames;
    int closes = 0;

private:
    ComPtr<SocketTransport> inner_;
};

// The starting values are ones no test expects, so a status that Transact leaves unset fails a
// comparison with 0 instead of passing by chance.
struct Outcome {
    HRESULT result = E_UNEXPECTED;
    Bytes answer;
    DWORD status = 0xFFFFFFFF;
};

// Members are destroyed in reverse order: the transport goes first, and the time seam, declared
// first, outlives everything that may still pause.
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {

        plcsim::SimulatorOptions options;
        options.tickMs = 0;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // simulator and transport_ without checking them again.
        ASSERT_EQ(simulator_.Start(options), S_OK);
        // Registers 100 to 115 hold 0x1000 to 0x100F, so a value tells which register it came
        // from: 0x1004 can only be register 104. Tests use this to spot an answer that belongs to
        // another request.
        for (WORD i = 0; i < 16; ++i) {
            simulator_.Memory().Set(kWordMemory, 100 + i, static_cast<WORD>(0x1000 + i));
        }
        device_.port = simulator_.Port();

        ComPtr<SocketTransport> socket;
        ASSERT_EQ(MakeComObject(socket), S_OK);
        // The recorder takes over the only reference to the socket transport. From here on the
        // tests reach the socket through the recorder alone.
        ASSERT_EQ(MakeComObject(transport_, std::move(socket)), S_OK);
    }
    void TearDown() override {
        // Also runs after a test that has already stopped the simulator itself.
        simulator_.Stop();
    }

    // The trace lines without their time stamps.
    std::vector<std::string> TraceLines() const { return trace_.Lines(); }

    // Runs one exchange on the shared transport and device. Calling it twice in a test is how
    // reconnects, sequence numbers and the warm-up are observed.
    Outcome Exchange(const Bytes& request) {
        Outcome outcome;
        outcome.result = micrex::Transact(*transport_, device_, request, outcome.answer, outcome.status);
        return outcome;
    }

    static Bytes ReadRequest(BYTE area, DWORD start, WORD count) {
        Bytes request;
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void. A refused request is reported here, and the test goes on with whatever was built.
        EXPECT_EQ(micrex::BuildReadRequest({area, start, count, 0}, request), S_OK);
        return request;
    }
    // Building lays down the header and zeroed data; storing then fills in the values. Block start
    // and first item are the same address, so the values fill the block: {0xBEEF, 0x1234} at 200
    // goes to registers 200 and 201.
    static Bytes WordWrite(DWORD start, std::vector<WORD> values) {
        Bytes request;
        std::size_t dataOffset = 0;
        EXPECT_EQ(micrex::BuildWriteRequest({5, start, static_cast<WORD>(values.size()), 0}, request, dataOffset), S_OK);
        std::size_t stored = 0;
        EXPECT_EQ(micrex::StoreWords(request, start, static_cast<WORD>(values.size()), start, values, stored), S_OK);
        return request;
    }
    // Same two steps as WordWrite, but area 2 yields a request with set and clear masks instead of
    // register values. Transact never sends it in that form.
    static Bytes BitWrite(DWORD start, std::vector<DWORD> values) {
        Bytes request;
        std::size_t dataOffset = 0;
        EXPECT_EQ(micrex::BuildWriteRequest({2, start, static_cast<WORD>(values.size()), 0}, request, dataOffset), S_OK);
        std::size_t stored = 0;
        EXPECT_EQ(micrex::StoreBits(request, start, static_cast<WORD>(values.size()), start, values, stored), S_OK);
        return request;
    }

    // Without this a new device answers its first exchanges with S_FALSE, which would hide the
    // result a test is after.
    void SkipWarmUp() { device_.warmUp = micrex::kWarmUpLimit; }

    ScopedTimeSeam seam_{1000};  // the warm-up pause and the device delay shrink to a millisecond
    test_support::ScratchTrace trace_{"exchange.tbl"};
    plcsim::PlcSimulator simulator_;
    FakeDevice device_;
    ComPtr<RecordingTransport> transport_;
};

TEST_F(ExchangeTest, ReadsBringTheWordsAndTheFirstTwoAreWarmUp) {
    const Bytes request = ReadRequest(5, 100, 10);
    // The first two results are S_FALSE although status and answer are as good as in the later
    // ones. S_FALSE alone thus does not mean that no data came.
    const HRESULT expected[] = {S_FALSE, S_FALSE, S_OK, S_OK};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Outcome outcome = Exchange(request);
        EXPECT_EQ(outcome.result, expected[i]) << i;
        EXPECT_EQ(outcome.status, 0u);
        // Ten words of two bytes: the header has been taken off. ASSERT, because the reads below
        // need those bytes.
        ASSERT_EQ(outcome.answer.size(), 20u);
        EXPECT_EQ(micrex::ReadWord(outcome.answer, 0), 0x1000);
        EXPECT_EQ(micrex::ReadWord(outcome.answer, 18), 0x1009);
        // The number is advanced before sending, so the four frames carry 1 to 4, as 0x81 to 0x84.
        // at() throws if an exchange sent nothing, where [] would read past the list.
        EXPECT_EQ(transport_->frames.at(i)[micrex::kOffsetSequence], 0x81 + i);
    }
    EXPECT_EQ(device_.warmUp, micrex::kWarmUpLimit);
    EXPECT_EQ(device_.sequence, 4);
    EXPECT_EQ(device_.accepted, 1);  // the settings went to the transport once
    EXPECT_TRUE(TraceLines().empty());
    EXPECT_TRUE(simulator_.Deviations().empty());
}

// Exchanges run on the few shared workers under the scan that waits for them: a pause after a
// fresh device's first exchanges held up every other PLC, and with ten PLCs on two workers no
// subscriber saw a value for ten seconds after each start.
TEST_F(ExchangeTest, WarmUpExchangesComeBackWithoutAPause) {
    TimeSeam::SetPauseDivisor(1);  // production pauses; the fixture's seam puts its own back
    const Bytes request = ReadRequest(5, 100, 10);
    // Unsigned subtraction gives the right elapsed time even if the tick count wraps in between.
    const DWORD started = GetTickCount();
    for (WORD i = 0; i < micrex::kWarmUpExchanges; ++i) EXPECT_EQ(Exchange(request).result, S_FALSE) << i;
    // A local exchange takes about a millisecond; the bound is half of the one pause that was.
    EXPECT_LT(GetTickCount() - started, 500u);
    EXPECT_EQ(device_.warmUp, micrex::kWarmUpExchanges);
}

TEST_F(ExchangeTest, SequenceNumbersWrapAfter63) {
    SkipWarmUp();
    // The next three numbers are 63, 0 and 1. On the wire 0x80 is added, which gives 0xBF, 0x80
    // and 0x81; zero is an ordinary number after the wrap.
    device_.sequence = 62;
    const Bytes request = ReadRequest(5, 100, 1);
    for (const BYTE wire : {BYTE{0xBF}, BYTE{0x80}, BYTE{0x81}}) {
        EXPECT_EQ(Exchange(request).result, S_OK);
        EXPECT_EQ(transport_->frames.back()[micrex::kOffsetSequence], wire);
    }
    EXPECT_EQ(device_.sequence, 1);
    // The request handed in is a template: its sequence byte stays as it was.
    EXPECT_EQ(request[micrex::kOffsetSequence], 0);
}

TEST_F(ExchangeTest, WordWriteStoresTheWordsAndHandsBackTheWholeAnswer) {
    SkipWarmUp();
    const Outcome outcome = Exchange(WordWrite(200, {0xBEEF, 0x1234}));
    EXPECT_EQ(outcome.result, S_OK);
    EXPECT_EQ(outcome.status, 0u);
    // The answer to a write has no data to cut out, so the caller gets the bare header.
    EXPECT_EQ(outcome.answer.size(), micrex::kDataOffset);
    EXPECT_EQ(simulator_.Memory().Get(kWordMemory, 200), 0xBEEF);
    EXPECT_EQ(simulator_.Memory().Get(kWordMemory, 201), 0x1234);
    EXPECT_TRUE(simulator_.Deviations().empty());
}

// One write of consecutive bits. The size of `after` is also the number of words both frames must
// cover, so it has to list every word the bits touch.
struct BitWriteCase {
    const char* name;
    DWORD start;
    std::vector<DWORD> values;
    std::vector<WORD> before;  // words from the word that holds `start`
    std::vector<WORD> after;
};

// GoogleTest finds this by argument lookup and prints the name; without it a failing case is shown
// as raw bytes.
void PrintTo(const BitWriteCase& test, std::ostream* out) { *out << test.name; }

class BitWriteTest : public ExchangeTest, public ::testing::WithParamInterface<BitWriteCase> {};

TEST_P(BitWriteTest, IsAReadOfTheCoveringWordsThenAWriteOfTheMergedWords) {
    const BitWriteCase& test = GetParam();
    SkipWarmUp();
    // From 9 the exchange itself takes 10, and the read-back takes 11 although it leaves first.
    // Only 10 is stored afterwards.
    device_.sequence = 9;
    const DWORD firstWord = test.start / 16;
    // Known neighbouring bits must be in place first, or a write that overwrote them would go
    // unnoticed.
    for (std::size_t i = 0; i < test.before.size(); ++i) {
        simulator_.Memory().Set(kBitWordMemory, firstWord + static_cast<DWORD>(i), test.before[i]);
    }
    const Outcome outcome = Exchange(BitWrite(test.start, test.values));
    EXPECT_EQ(outcome.result, S_OK);
    EXPECT_EQ(outcome.status, 0u);
    for (std::size_t i = 0; i < test.after.size(); ++i) {
        EXPECT_EQ(simulator_.Memory().Get(kBitWordMemory, firstWord + static_cast<DWORD>(i)), test.after[i]) << i;
    }
    EXPECT_TRUE(simulator_.Deviations().empty());  // no bit-write frame ever reached the PLC

    ASSERT_EQ(transport_->frames.size(), 2u);
    const Bytes& readBack = transport_->frames[0];
    const Bytes& write = transport_->frames[1];
    const std::size_t words = test.after.size();
    ASSERT_EQ(readBack.size(), micrex::kDataOffset);
    EXPECT_EQ(readBack[micrex::kOffsetSequence], 0x80 + 11);  // the number after the exchange's own
    EXPECT_EQ(readBack[micrex::kOffsetCommand], micrex::kCommandRead);
    EXPECT_EQ(readBack[micrex::kOffsetMemoryType], kBitWordMemory);
    EXPECT_EQ(micrex::ReadAddress(readBack), firstWord);
    // Counted in words, not bits: the two bits 15 and 16 need two words, one bit needs one.
    EXPECT_EQ(micrex::ReadWord(readBack, micrex::kOffsetCount), words);
    ASSERT_EQ(write.size(), micrex::kDataOffset + 2 * words);
    EXPECT_EQ(write[micrex::kOffsetSequence], 0x80 + 10);
    EXPECT_EQ(write[micrex::kOffsetCommand], micrex::kCommandWrite);
    EXPECT_EQ(write[micrex::kOffsetMemoryType], kBitWordMemory);
    // The length field leaves out the first kLengthBase bytes of the frame.
    EXPECT_EQ(micrex::ReadWord(write, micrex::kOffsetLength), write.size() - micrex::kLengthBase);
    EXPECT_EQ(device_.sequence, 10);  // the read-back's number is used again by the next exchange
    EXPECT_EQ(Exchange(ReadRequest(5, 100, 1)).result, S_OK);
    EXPECT_EQ(transport_->frames.back()[micrex::kOffsetSequence], 0x80 + 11);
}

// Bit 0x25 is mask 0x0020 in word 2: 0x8001 becomes 0x8021 when it is set, 0xFFFF becomes 0xFFDF
// when it is cleared. The last case clears bit 15 of word 0 and sets bit 0 of word 1.
INSTANTIATE_TEST_SUITE_P(
    Exchange, BitWriteTest,
    ::testing::Values(BitWriteCase{"SetsOneBitKeepingTheOthers", 0x25, {1}, {0x8001}, {0x8021}},
                      BitWriteCase{"ClearsOneBitKeepingTheOthers", 0x25, {0}, {0xFFFF}, {0xFFDF}},
                      BitWriteCase{"SpansTwoWords", 15, {0, 1}, {0xFFFF, 0x0000}, {0x7FFF, 0x0001}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, AReadBackWithAnEndCodeWritesNothing) {
    SkipWarmUp();
    simulator_.Memory().Set(kBitWordMemory, 2, 0x8001);
    plcsim::FaultRule refuse;
    refuse.kind = plcsim::FaultKind::EndCode;
    refuse.endCode = 0x05;
    // One answer only, and the first one is that to the read-back.
    refuse.times = 1;
    simulator_.AddFault(refuse);

    const Outcome outcome = Exchange(BitWrite(0x25, {1}));
    EXPECT_EQ(outcome.result, S_FALSE);
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_TRUE(outcome.answer.empty());
    EXPECT_EQ(transport_->frames.size(), 1u);  // the read-back only
    // Had the exchange gone on to the write, bit 5 would be set and the word would read 0x8021.
    EXPECT_EQ(simulator_.Memory().Get(kBitWordMemory, 2), 0x8001);
    // The read-back gives its own reason first. The exchange as a whole then counts as a send
    // error, because the write itself was never sent.
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Read back PLC error code=0x05", "127.0.0.1 send error"}));
    EXPECT_EQ(device_.warmUp, micrex::kWarmUpLimit);
}

// A fault for the first of two exchanges and what that exchange must report. `trace` is the
// complete list of lines in order, so an extra line fails the case too.
struct FailureCase {
    const char* name;
    plcsim::FaultRule fault;
    HRESULT result;
    DWORD status;
    std::vector<std::string> trace;
    // Only the cases that must run into the receive time-out get a short one. The others wait
    // for something the simulator does at once (an answer, a close, the second half of an
    // answer): under load a short time-out could pass first and turn their outcome into 1121.
    DWORD receiveTimeout = kGenerousMs;
};

void PrintTo(const FailureCase& test, std::ostream* out) { *out << test.name; }

// Values a fault kind has no use for stay 0.
plcsim::FaultRule Fault(plcsim::FaultKind kind, DWORD milliseconds = 0, BYTE endCode = 0) {
    plcsim::FaultRule rule;
    rule.kind = kind;
    rule.milliseconds = milliseconds;
    rule.endCode = endCode;
    rule.connection = 1;  // the first connection only: the exchange after it reconnects
    rule.times = 1;
    return rule;
}

class ExchangeFailureTest : public ExchangeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExchangeFailureTest, IsTracedAndTheNextExchangeGetsItsOwnAnswer) {
    const FailureCase& test = GetParam();
    SkipWarmUp();
    device_.receiveTimeout = test.receiveTimeout;
    simulator_.AddFault(test.fault);

    const Outcome failed = Exchange(ReadRequest(5, 100, 10));
    EXPECT_EQ(failed.result, test.result);
    EXPECT_EQ(failed.status, test.status);
    // A split answer is the one case that succeeds, and it does deliver data.
    if (test.result != S_OK) {
        EXPECT_TRUE(failed.answer.empty());
    }
    EXPECT_EQ(TraceLines(), test.trace);

    device_.receiveTimeout = kGenerousMs;
    // Start and length differ from the failed read on purpose. A leftover of the first answer
    // would begin with 0x1000 and hold 20 bytes, where this one must begin with 0x1004 and hold 4.
    const Outcome next = Exchange(ReadRequest(5, 104, 2));
    EXPECT_EQ(next.result, S_OK);
    EXPECT_EQ(next.status, 0u);
    ASSERT_EQ(next.answer.size(), 4u);
    EXPECT_EQ(micrex::ReadWord(next.answer, 0), 0x1004);
    EXPECT_EQ(micrex::ReadWord(next.answer, 2), 0x1005);
}

// The status tells the failures apart: running into the time-out gives ERROR_COUNTER_TIMEOUT,
// while an end code or a closed connection leaves it 0. Only the end code adds a line of its own
// before the receive error.
INSTANTIATE_TEST_SUITE_P(
    Exchange, ExchangeFailureTest,
    ::testing::Values(
        FailureCase{"EndCode", Fault(plcsim::FaultKind::EndCode, 0, 0x05), S_FALSE, 0,
                    {"127.0.0.1 PLC error code=0x05", "127.0.0.1 recv error"}},
        FailureCase{"Silence", Fault(plcsim::FaultKind::Silence), S_FALSE, ERROR_COUNTER_TIMEOUT, {"127.0.0.1 recv error"},
                    kShortReceiveMs},
        // Far past the receive time-out; stopping the simulator cuts the pause short.
        FailureCase{"LateAnswer", Fault(plcsim::FaultKind::Delay, 60000), S_FALSE, ERROR_COUNTER_TIMEOUT,
                    {"127.0.0.1 recv error"}, kShortReceiveMs},
        FailureCase{"PeerClosed", Fault(plcsim::FaultKind::Close), S_FALSE, 0, {"127.0.0.1 recv error"}},
        FailureCase{"SplitAnswerIsTakenWhole", Fault(plcsim::FaultKind::Split, 10), S_OK, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, NobodyListeningIsASendErrorWithTheRealCode) {
    // The device keeps the port, but nothing listens there any more, so the connection is refused.
    // This shows up as a send error, not as an open error.
    simulator_.Stop();
    const Outcome outcome = Exchange(ReadRequest(5, 100, 1));
    EXPECT_EQ(outcome.result, S_FALSE);
    EXPECT_EQ(outcome.status, static_cast<DWORD>(WSAECONNREFUSED));
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"127.0.0.1 send error"});
    EXPECT_EQ(device_.warmUp, 1);  // a failed exchange still counts towards the warm-up
}

TEST_F(ExchangeTest, AnAddressThatCannotBeOpenedIsAnOpenErrorNamedByItsFirst18Characters) {
    // 22 characters, too long for the trace line, so the name is cut to 18: "127.0.0.1." and eight
    // digits.
    device_.address = u"127.0.0.1.123456789012";
    const Outcome outcome = Exchange(ReadRequest(5, 100, 1));
    EXPECT_EQ(outcome.result, S_FALSE);
    EXPECT_EQ(outcome.status, 0u);  // its items read as failed, not as a communication failure
    EXPECT_TRUE(transport_->frames.empty());
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"127.0.0.1.12345678 open error"});
    EXPECT_EQ(device_.warmUp, 0);  // an open failure does not count towards the warm-up
    // The number is used up even though no frame was sent.
    EXPECT_EQ(device_.sequence, 1);
}

TEST_F(ExchangeTest, ADeviceThatCannotBeAskedGivesAFailureCodeAndNoTraffic) {
    // Makes IsChanged fail. Unlike the communication errors, which give S_FALSE, this must reach
    // the caller as a real failure code.
    device_.failQueries = true;
    const Outcome outcome = Exchange(ReadRequest(5, 100, 1));
    EXPECT_EQ(outcome.result, E_FAIL);
    EXPECT_TRUE(transport_->frames.empty());
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"127.0.0.1 open error"});
}

TEST_F(ExchangeTest, ARequestThatIsNoFrameOfOursIsNotSent) {
    SkipWarmUp();
    // One byte short of a full header, then one byte over the largest frame: the nearest sizes on
    // either side that must be turned down.
    const Outcome shortRequest = Exchange(Bytes(micrex::kDataOffset - 1, 0));
    EXPECT_EQ(shortRequest.result, S_FALSE);
    const Outcome longRequest = Exchange(Bytes(micrex::kMaxFrameSize + 1, 0));
    EXPECT_EQ(longRequest.result, S_FALSE);
    EXPECT_TRUE(transport_->frames.empty());
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"127.0.0.1 send error", "127.0.0.1 send error"}));
}

TEST_F(ExchangeTest, AChangedPortMakesTheNextExchangeReconnectThere) {
    SkipWarmUp();
    ASSERT_EQ(Exchange(ReadRequest(5, 100, 1)).result, S_OK);

    plcsim::PlcSimulator other;
    plcsim::SimulatorOptions options;
    options.tickMs = 0;
    ASSERT_EQ(other.Start(options), S_OK);
    // The fixture's simulator holds 0x1000 in this register, so the value shows which of the two
    // answered.
    other.Memory().Set(kWordMemory, 100, 0x4242);
    // Nothing else is told to the transport: the exchange has to notice the new port through
    // IsChanged and reconnect by itself.
    device_.port = other.Port();

    const Outcome moved = Exchange(ReadRequest(5, 100, 1));
    EXPECT_EQ(moved.result, S_OK);
    ASSERT_EQ(moved.answer.size(), 2u);
    EXPECT_EQ(micrex::ReadWord(moved.answer, 0), 0x4242);
    EXPECT_EQ(device_.lastPort, other.Port());
    EXPECT_EQ(device_.accepted, 2);
    // TearDown stops only the fixture's simulator.
    other.Stop();
}

struct DeviceTextCase {
    std::u16string address;
    std::string text;
};

class DeviceTextTest : public ::testing::TestWithParam<DeviceTextCase> {};

TEST_P(DeviceTextTest, IsEightBitAndFitsTheTraceLine) {
    EXPECT_EQ(micrex::DeviceText(GetParam().address), GetParam().text);
}

// Up to 19 characters stay whole, but a longer name is cut to 18, not 19. A character outside the
// 8-bit text becomes a question mark, and an empty name stays empty.
INSTANTIATE_TEST_SUITE_P(Exchange, DeviceTextTest,
                         ::testing::Values(DeviceTextCase{u"192.168.10.200", "192.168.10.200"},
                                           DeviceTextCase{u"1234567890123456789", "1234567890123456789"},
                                           DeviceTextCase{u"12345678901234567890", "123456789012345678"},
                                           DeviceTextCase{u"plc-\u00e9", "plc-?"}, DeviceTextCase{u"", ""}));

}  // namespace
