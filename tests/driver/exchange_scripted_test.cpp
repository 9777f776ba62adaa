// The exchange against a transport that answers from a script: the answers that a real PLC
// rarely gives (an error answer cut short, a read-back without its words, a send that went out
// in part) and what the exchange must do with the connection then.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "driver/micrex_exchange.h"
#include "driver/micrex_frame.h"
#include "kestrace/kestrace.h"
#include "platform/com/comobject.h"
#include "platform/win32/time.h"
#include "tests/support/scratch_trace.h"

namespace {

using Bytes = std::vector<BYTE>;

// A device with fixed settings that never reports a change. Its warm-up and sequence are public
// fields, so a test can read what the exchange stored in them.
class ScriptedDevice final : public ExchangeDevice {
public:
    HRESULT GetAddress(std::u16string& out) override {
        out = u"10.0.0.7";
        return S_OK;
    }
    HRESULT GetPort(WORD* out) override { return *out = 507, S_OK; }
    HRESULT GetDelay(DWORD* out) override { return *out = 0, S_OK; }
    HRESULT GetReceiveTimeout(DWORD* out) override { return *out = 100, S_OK; }
    HRESULT GetSendTimeout(DWORD* out) override { return *out = 100, S_OK; }
    HRESULT AcceptSettings() override { return S_OK; }
    HRESULT GetProtocol(WORD* out) override { return *out = 0, S_OK; }
    HRESULT IsChanged(DWORD* out) override { return *out = 0, S_OK; }
    HRESULT SetWarmUp(WORD value) override { return warmUp = value, S_OK; }
    HRESULT GetWarmUp(WORD* out) override { return *out = warmUp, S_OK; }
    HRESULT GetSequence(WORD* out) override { return *out = sequence, S_OK; }
    HRESULT SetSequence(WORD value) override { return sequence = value, S_OK; }

    // Starts with the warm-up complete, so a good exchange gives S_OK at once and S_FALSE in these
    // tests points to a failure.
    WORD warmUp = micrex::kWarmUpLimit;
    WORD sequence = 0;
};

// Each ReceiveAnswer hands out the next scripted answer as it stands (an empty one fails like a
// time-out); each Send transfers at most `sendLimit` bytes.
class ScriptedTransport final : public ComObject<ScriptedTransport, IPlcTransport> {
public:
    static constexpr const char* kClassName = "ScriptedTransport";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    HRESULT Create() override { return S_OK; }
    HRESULT SetStreamPort(WORD port) override {
        streamPort = port;
        // Runs after the port is stored, so whatever the hook changes comes too late for this
        // hand-over.
        if (onStreamPort) onStreamPort();
        return S_OK;
    }
    HRESULT SetAddress(LPCWSTR) override { return S_OK; }
    HRESULT SetSendTimeout(DWORD) override { return S_OK; }
    HRESULT SetReceiveTimeout(DWORD) override { return S_OK; }
    HRESULT Open() override {
        lastError = 0;
        return S_OK;
    }
    HRESULT Close() override {
        ++closes;
        return S_OK;
    }
    HRESULT Send(const BYTE* bytes, DWORD length, DWORD* sent) override {
        // Keeps a copy of the whole frame, even when only part of it is then transferred, so
        // frames counts attempts to send and shows what the exchange meant to send.
        frames.emplace_back(bytes, bytes + length);
        *sent = std::min(length, sendLimit);
        // A partial transfer counts as a failed send with a socket error: with sendLimit 10, a
        // longer frame reports 10 bytes sent, WSAECONNRESET and E_FAIL.
        lastError = *sent == length ? 0 : static_cast<DWORD>(WSAECONNRESET);
        return *sent == length ? S_OK : E_FAIL;
    }
    HRESULT Receive(BYTE*, DWORD, DWORD* received) override {
        *received = 0;
        // Fails every time, so an exchange can get its bytes only through ReceiveAnswer.
        return E_FAIL;
    }
    HRESULT GetLastError(DWORD* error) override { return *error = lastError, S_OK; }
    HRESULT Lock() override { return S_OK; }
    HRESULT Unlock() override { return S_OK; }
    HRESULT SetDatagramPort(WORD) override { return S_OK; }
    HRESULT SetProtocol(WORD) override { return S_OK; }
    // The length rule is ignored on purpose of the script: a short answer arrives as it is with
    // S_OK, and the exchange itself has to notice what is absent.
    HRESULT ReceiveAnswer(BYTE* buffer, DWORD capacity, const AnswerLengthRule&, DWORD* received) override {
        *received = 0;
        // An exhausted script, an empty entry and an answer larger than the buffer all end as a
        // time-out with nothing received. The last two still use up their entry, so the next call
        // moves on to the next answer.
        if (answers.empty() || answers.front().empty() || answers.front().size() > capacity) {
            if (!answers.empty()) answers.pop_front();
            lastError = ERROR_COUNTER_TIMEOUT;
            return E_FAIL;
        }
        // Copied before the pop, which destroys the queue's own element.
        const Bytes answer = answers.front();
        answers.pop_front();
        std::copy(answer.begin(), answer.end(), buffer);
        *received = static_cast<DWORD>(answer.size());
        lastError = 0;
        return S_OK;
    }

    std::deque<Bytes> answers;
    std::vector<Bytes> frames;
    // By default a frame of up to the largest size goes out whole.
    DWORD sendLimit = micrex::kMaxFrameSize;
    DWORD lastError = 0;
    int closes = 0;
    WORD streamPort = 0;
    std::function<void()> onStreamPort;  // runs as the port is handed over
};

// An answer of `size` bytes with end code `endCode` and words counting up from 0x0101.
Bytes Answer(std::size_t size, BYTE endCode = 0) {
    Bytes answer(size, 0);
    // An answer too short to reach the end code is left without one instead of being written past
    // its end.
    if (size > micrex::kOffsetEndCode) answer[micrex::kOffsetEndCode] = endCode;
    // Fills whole words only, so an odd last byte stays 0. With size kDataOffset + 4 the words are
    // 0x0101 and 0x0202; both bytes of each are equal, so byte order does not matter up to 0xFFFF.
    for (std::size_t offset = micrex::kDataOffset; offset + 1 < size; offset += 2) {
        micrex::WriteWord(answer, offset, static_cast<WORD>(0x0101 * (1 + (offset - micrex::kDataOffset) / 2)));
    }
    return answer;
}

class ScriptedExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MakeComObject(transport_), S_OK);
    }
    std::vector<std::string> TraceLines() const { return trace_.Lines(); }

    HRESULT Exchange(const Bytes& request) {
        answer_.clear();
        // No test expects this status, so a check for 0 proves that the exchange wrote it.
        status_ = 0xFFFFFFFF;
        return micrex::Transact(*transport_, device_, request, answer_, status_);
    }

    static Bytes ReadRequest(WORD count) {
        Bytes request;
        EXPECT_EQ(micrex::BuildReadRequest({5, 100, count, 0}, request), S_OK);
        return request;
    }
    // Sets bit 0x25 (word 2, bit 5) of bit area 2.
    static Bytes BitWrite() {
        Bytes request;
        std::size_t dataOffset = 0;
        EXPECT_EQ(micrex::BuildWriteRequest({2, 0x25, 1, 0}, request, dataOffset), S_OK);
        std::size_t stored = 0;
        const DWORD one = 1;
        // 0x25 is 37, or 2 * 16 + 5, which gives word 2 and mask 0x0020. The request holds just
        // this one bit; the other 15 bits of the word have to come from the read-back.
        EXPECT_EQ(micrex::StoreBits(request, 0x25, 1, 0x25, {&one, 1}, stored), S_OK);
        return request;
    }

    ScopedTimeSeam seam_{1000};
    test_support::ScratchTrace trace_{"exchange.tbl"};
    ScriptedDevice device_;
    ComPtr<ScriptedTransport> transport_;
    Bytes answer_;
    DWORD status_ = 0;
};

// The size is that of the whole answer in bytes, and closes is how often the exchange is expected
// to close the connection for it.
struct ErrorAnswerCase {
    const char* name;
    std::size_t size;
    int closes;
};

void PrintTo(const ErrorAnswerCase& test, std::ostream* out) { *out << test.name; }

class ErrorAnswerTest : public ScriptedExchangeTest, public ::testing::WithParamInterface<ErrorAnswerCase> {};

// An error answer is complete once its end code is in; a tail still under way must not be
// read as the answer to the next request, so a short one costs the connection.
TEST_P(ErrorAnswerTest, IsTracedAndAShortOneClosesTheConnection) {
    transport_->answers.push_back(Answer(GetParam().size, 0x05));
    EXPECT_EQ(Exchange(ReadRequest(4)), S_FALSE);
    EXPECT_EQ(status_, 0u);
    EXPECT_TRUE(answer_.empty());
    EXPECT_EQ(transport_->closes, GetParam().closes);
    // The PLC's refusal is not a socket error, so the status stays 0 and only S_FALSE, the empty
    // answer and these two lines tell of it.
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"10.0.0.7 PLC error code=0x05", "10.0.0.7 recv error"}));
}

TEST_P(ErrorAnswerTest, OnABitWritesReadBackIsTracedAndAShortOneClosesTheConnection) {
    transport_->answers.push_back(Answer(GetParam().size, 0x05));
    EXPECT_EQ(Exchange(BitWrite()), S_FALSE);
    EXPECT_EQ(transport_->frames.size(), 1u);  // no write after a refused read-back
    EXPECT_EQ(transport_->closes, GetParam().closes);
    // The refusal comes during the read-back, yet the exchange as a whole is traced as a send
    // error, because the write itself never went out.
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Read back PLC error code=0x05", "10.0.0.7 send error"}));
}

INSTANTIATE_TEST_SUITE_P(Exchange, ErrorAnswerTest,
                         ::testing::Values(ErrorAnswerCase{"EndCodeOnly", 5, 1}, ErrorAnswerCase{"ShortHeader", 25, 1},
                                           ErrorAnswerCase{"WholeHeader", 26, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedExchangeTest, AReadBackWithoutItsWordsWritesNothing) {
    // Writing back words that never arrived would clear every other bit of them.
    transport_->answers.push_back(Answer(micrex::kDataOffset));
    // The header is whole and its end code is 0, so no PLC error line is traced; only the absent
    // data stops the write.
    EXPECT_EQ(Exchange(BitWrite()), S_FALSE);
    EXPECT_EQ(transport_->frames.size(), 1u);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"10.0.0.7 send error"});
}

TEST_F(ScriptedExchangeTest, AMissingReadBackAnswerIsASendErrorWithTheTransportsCode) {
    // An empty entry makes the read-back's receive fail like a time-out, and that code has to
    // reach the caller's status.
    transport_->answers.push_back({});
    EXPECT_EQ(Exchange(BitWrite()), S_FALSE);
    EXPECT_EQ(status_, ERROR_COUNTER_TIMEOUT);
    EXPECT_EQ(transport_->frames.size(), 1u);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"10.0.0.7 send error"});
}

TEST_F(ScriptedExchangeTest, ABitWriteWithItsReadBackAnsweredSendsTheMergedWord) {
    transport_->answers.push_back(Answer(micrex::kDataOffset + 2));  // word 2 holds 0x0101
    Bytes writeAnswer = Answer(micrex::kDataOffset);
    writeAnswer[micrex::kOffsetCommand] = micrex::kCommandWrite;  // a write's answer echoes its command
    transport_->answers.push_back(writeAnswer);
    EXPECT_EQ(Exchange(BitWrite()), S_OK);
    ASSERT_EQ(transport_->frames.size(), 2u);
    // Frame 0 is the read-back and frame 1 the write. The bit is merged into the word read: 0x0101
    // | 0x0020 = 0x0121, so bits 0 and 8 survive.
    EXPECT_EQ(micrex::ReadWord(transport_->frames[1], micrex::kDataOffset), 0x0121);
    EXPECT_EQ(answer_, writeAnswer);  // a write hands back the whole answer
    EXPECT_TRUE(TraceLines().empty());
}

TEST_F(ScriptedExchangeTest, AFrameSentInPartClosesTheConnection) {
    transport_->sendLimit = 10;
    // No answer is queued: had the exchange gone on to receive, the transport's last error would
    // have become a time-out instead of the reset checked below.
    EXPECT_EQ(Exchange(ReadRequest(4)), S_FALSE);
    EXPECT_EQ(status_, static_cast<DWORD>(WSAECONNRESET));
    EXPECT_EQ(transport_->closes, 1);
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"10.0.0.7 send error"});
    // A failed send leaves the warm-up where it was.
    EXPECT_EQ(device_.warmUp, micrex::kWarmUpLimit);
}

TEST_F(ScriptedExchangeTest, AReadHandsBackTheWordsAfterTheHeader) {
    // Four words take 8 bytes after the header, and only these come back, without the header.
    transport_->answers.push_back(Answer(micrex::kDataOffset + 8));
    EXPECT_EQ(Exchange(ReadRequest(4)), S_OK);
    EXPECT_EQ(answer_, (Bytes{0x01, 0x01, 0x02, 0x02, 0x03, 0x03, 0x04, 0x04}));
    EXPECT_EQ(status_, 0u);
    EXPECT_EQ(transport_->closes, 0);
}

// A device as a reload changes it: current settings, and the ones last accepted.
class ReloadedDevice final : public ExchangeDevice {
public:
    HRESULT GetAddress(std::u16string& out) override {
        out = u"10.0.0.7";
        return S_OK;
    }
    HRESULT GetPort(WORD* out) override { return *out = port, S_OK; }
    HRESULT GetDelay(DWORD* out) override { return *out = 0, S_OK; }
    HRESULT GetReceiveTimeout(DWORD* out) override { return *out = 100, S_OK; }
    HRESULT GetSendTimeout(DWORD* out) override { return *out = 100, S_OK; }
    // Accepts the port as it is at this moment, not the one handed over earlier. A port changed in
    // between is therefore marked as accepted, and IsChanged alone cannot reveal that the
    // transport holds the old one.
    HRESULT AcceptSettings() override { return acceptedPort = port, S_OK; }
    HRESULT GetProtocol(WORD* out) override { return *out = 0, S_OK; }
    HRESULT IsChanged(DWORD* out) override { return *out = port != acceptedPort ? 1 : 0, S_OK; }
    HRESULT SetWarmUp(WORD) override { return S_OK; }
    HRESULT GetWarmUp(WORD* out) override { return *out = micrex::kWarmUpLimit, S_OK; }
    HRESULT GetSequence(WORD* out) override { return *out = 0, S_OK; }
    HRESULT SetSequence(WORD) override { return S_OK; }

    // Differs from the accepted port from the start, so the device reports a change before its
    // first opening.
    WORD port = 5001;
    WORD acceptedPort = 0;
};

TEST(OpenTransportReload, ASettingChangedWhileHandedOverStillReachesTheTransport) {
    ComPtr<ScriptedTransport> transport;
    ASSERT_EQ(MakeComObject(transport), S_OK);
    ReloadedDevice device;
    // The reload lands after the port was read and handed over, before the device accepts.
    transport->onStreamPort = [&] {
        transport->onStreamPort = nullptr;
        device.port = 6000;
    };
    // The port is 5001 when first handed over and 6000 once the hook has run. Accepting then
    // clears the change mark, so the opening has to notice the difference in another way and hand
    // over 6000 as well.
    ASSERT_EQ(micrex::OpenTransport(*transport, device), S_OK);
    EXPECT_EQ(transport->streamPort, 6000) << "the transport kept the port the reload replaced";
    DWORD changed = 1;
    device.IsChanged(&changed);
    EXPECT_EQ(changed, 0u);
}

}  // namespace
