#include "driver/micrex_exchange.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/micrex_answer_rule.h"
#include "driver/micrex_frame.h"
#include "driver/plc_device.h"
#include "platform/automation/bstr.h"
#include "kestrace/kestrace.h"
#include "platform/win32/time.h"

namespace micrex {

namespace {

// Trace lines are formatted into a zeroed buffer of this size, as the trace library's callers
// always have; the device text is cut so that every line of ours fits.
constexpr std::size_t kTraceBufferSize = 80;

[[gnu::format(printf, 1, 2)]] void Trace(const char* format, ...) {
    std::array<char, kTraceBufferSize> line{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line.data(), line.size(), format, arguments);
    va_end(arguments);
    save_trace_msg(line.data(), static_cast<int>(std::strlen(line.data())));
}

DWORD LastError(IPlcTransport& transport) {
    DWORD error = 0;
    if (FAILED(transport.GetLastError(&error))) {
        return 0;
    }
    return error;
}

// Sends one whole frame. A frame that went out only in part leaves the PLC waiting for the rest,
// which the next request would complete into nonsense: such a connection is closed.
bool SendFrame(IPlcTransport& transport, std::span<const BYTE> frame) {
    DWORD sent = 0;
    transport.Send(frame.data(), static_cast<DWORD>(frame.size()), &sent);
    if (sent == frame.size()) {
        return true;
    }
    if (sent != 0) {
        transport.Close();
    }
    return false;
}

// The answer that completes an exchange answers the last frame sent. For a bit write that is the
// merged word write, a bare header; the frames' own rule gives the size of its read-back answer.
class FinalAnswerRule final : public AnswerLengthRule {
public:
    explicit FinalAnswerRule(std::span<const BYTE> request)
        : expected_(IsBitWriteRequest(request) ? kDataOffset : ExpectedAnswerSize(request)) {}
    std::size_t BytesMissing(std::span<const BYTE> received) const override {
        return AnswerBytesMissing(received, expected_);
    }

private:
    std::size_t expected_;
};

// An error answer is complete as soon as its end code is in, so its tail may still be on the way;
// the connection is closed so that tail can never be read as a later answer.
void ForgetShortErrorAnswer(IPlcTransport& transport, DWORD received) {
    if (received < kDataOffset) {
        transport.Close();
    }
}

// The report of each thread's last Transact, until the block execution takes it.

HRESULT SendBitWrite(IPlcTransport& transport, std::span<const BYTE> bitWrite, DWORD& status, WORD sequence,
                     BYTE* endCode) {
    Frame readBack;
    if (FAILED(BuildReadBackRequest(bitWrite, NextSequence(sequence), readBack))) {
        status = 0;
        return S_FALSE;
    }
    if (!SendFrame(transport, readBack.View())) {
        status = LastError(transport);
        return S_FALSE;
    }
    std::array<BYTE, kMaxFrameSize> answer{};
    DWORD received = 0;
    const HRESULT receivedAnswer = transport.ReceiveAnswer(answer.data(), static_cast<DWORD>(answer.size()),
                                                           MicrexAnswerRule(readBack.View()), &received);
    if (FAILED(receivedAnswer) || received == 0) {
        status = LastError(transport);
        return S_FALSE;
    }
    const std::span<const BYTE> answerBytes(answer.data(), received);
    const AnswerCheck check = CheckAnswer(answerBytes);
    if (check.status == AnswerStatus::PlcError) {
        Trace("Read back PLC error code=0x%02X", check.endCode);
        if (endCode != nullptr) *endCode = check.endCode;
        ForgetShortErrorAnswer(transport, received);
        status = LastError(transport);
        return S_FALSE;
    }
    // The merged write refuses an answer without every word it asked for: writing back words
    // that never arrived would clear bits nobody meant to touch.
    Frame merged;
    if (check.status != AnswerStatus::Ok || FAILED(BuildMergedWrite(bitWrite, answerBytes, sequence, merged))) {
        status = LastError(transport);
        return S_FALSE;
    }
    const bool sent = SendFrame(transport, merged.View());
    status = LastError(transport);
    return sent ? S_OK : S_FALSE;
}

// The device object's operations as the exchange asks them; only the address differs in
// shape (a BSTR the caller frees).
class PlcDeviceExchange final : public ExchangeDevice {
public:
    explicit PlcDeviceExchange(IPlcDevice& device) : device_(device) {}

    HRESULT GetAddress(std::u16string& address) override {
        Bstr text;
        const HRESULT result = device_.GetAddress(text.ReleaseAndGetAddressOf());
        address.assign(text.View());
        return result;
    }
    HRESULT GetPort(WORD* port) override { return device_.GetPort(port); }
    HRESULT GetDelay(DWORD* milliseconds) override { return device_.GetDelay(milliseconds); }
    HRESULT GetReceiveTimeout(DWORD* milliseconds) override { return device_.GetReceiveTimeout(milliseconds); }
    HRESULT GetSendTimeout(DWORD* milliseconds) override { return device_.GetSendTimeout(milliseconds); }
    HRESULT AcceptSettings() override { return device_.AcceptSettings(); }
    HRESULT GetProtocol(WORD* protocol) override { return device_.GetProtocol(protocol); }
    HRESULT IsChanged(DWORD* changed) override { return device_.IsChanged(changed); }
    HRESULT SetWarmUp(WORD warmUp) override { return device_.SetWarmUp(warmUp); }
    HRESULT GetWarmUp(WORD* warmUp) override { return device_.GetWarmUp(warmUp); }
    HRESULT GetSequence(WORD* sequence) override { return device_.GetSequence(sequence); }
    HRESULT SetSequence(WORD sequence) override { return device_.SetSequence(sequence); }

private:
    IPlcDevice& device_;
};

}  // namespace

HRESULT Transact(IPlcTransport& transport, IPlcDevice& device, std::span<const BYTE> request,
                 std::vector<BYTE>& answer, DWORD& status, ExchangeReport* report) {
    PlcDeviceExchange exchangeDevice(device);
    return Transact(transport, exchangeDevice, request, answer, status, report);
}


HRESULT OpenTransport(IPlcTransport& transport, IPlcDevice& device) {
    PlcDeviceExchange exchangeDevice(device);
    return OpenTransport(transport, exchangeDevice);
}

std::string DeviceText(std::u16string_view address) {
    if (address.size() >= kDeviceTextLimit) {
        address = address.substr(0, kDeviceTextKept);
    }
    std::string text;
    text.reserve(address.size());
    for (const char16_t character : address) {
        text.push_back(character < 0x80 && character != 0 ? static_cast<char>(character) : '?');
    }
    return text;
}

HRESULT OpenTransport(IPlcTransport& transport, ExchangeDevice& device) {
    DWORD changed = 0;
    if (FAILED(device.IsChanged(&changed))) {
        return E_FAIL;
    }
    if (changed != 0) {
        transport.Close();
        // A configuration reload may change the settings while they are handed over, and the
        // device accepts what it holds when asked, not what the transport got: were the two to
        // differ, the device would never report the change again and the transport would stay
        // with the old PLC. So they are read again after being accepted and handed over anew
        // until both agree (a reload racing every round is beyond any real configuration).
        struct Settings {
            std::u16string address;
            WORD port = 0;
            WORD protocol = 0;
            bool operator==(const Settings&) const = default;
        };
        const auto read = [&device](Settings& settings) {
            return SUCCEEDED(device.GetAddress(settings.address)) && SUCCEEDED(device.GetPort(&settings.port)) &&
                   SUCCEEDED(device.GetProtocol(&settings.protocol));
        };
        Settings handed;
        if (!read(handed)) {
            return E_FAIL;
        }
        for (int round = 0; round < 4; ++round) {
            // A refused address leaves the transport without one, so the open below fails and says so.
            transport.SetAddress(handed.address.c_str());
            transport.SetStreamPort(handed.port);
            transport.SetDatagramPort(handed.port);
            transport.SetProtocol(handed.protocol);
            if (FAILED(device.AcceptSettings())) {
                return E_FAIL;
            }
            Settings accepted;
            if (!read(accepted)) {
                return E_FAIL;
            }
            if (accepted == handed) break;
            handed = std::move(accepted);
        }
    }
    DWORD receiveTimeout = 0;
    DWORD sendTimeout = 0;
    if (FAILED(device.GetReceiveTimeout(&receiveTimeout)) || FAILED(device.GetSendTimeout(&sendTimeout))) {
        return E_FAIL;
    }
    transport.SetReceiveTimeout(receiveTimeout);
    transport.SetSendTimeout(sendTimeout);
    const HRESULT opened = transport.Open();
    return FAILED(opened) ? E_FAIL : opened;
}

HRESULT SendRequest(IPlcTransport& transport, std::span<const BYTE> request, DWORD& status, WORD sequence,
                    BYTE* endCode) {
    if (endCode != nullptr) *endCode = 0;
    // Only frames of ours go out: anything shorter than the header or longer than the frame
    // buffer would reach the PLC cut short or mean something else.
    if (request.size() < kDataOffset || request.size() > kMaxFrameSize) {
        status = 0;
        return S_FALSE;
    }
    Frame frame;
    std::copy(request.begin(), request.end(), frame.bytes.begin());
    frame.size = request.size();
    if (IsBitWriteRequest(frame.View())) {
        return SendBitWrite(transport, frame.View(), status, sequence, endCode);
    }
    StampSequence(frame.Span(), sequence);
    const bool sent = SendFrame(transport, frame.View());
    status = LastError(transport);
    return sent ? S_OK : S_FALSE;
}

HRESULT ReceiveResponse(IPlcTransport& transport, std::span<const BYTE> request, std::vector<BYTE>& answer,
                        DWORD& status, std::string_view deviceText, BYTE* endCode) {
    answer.clear();
    if (endCode != nullptr) *endCode = 0;
    std::array<BYTE, kMaxFrameSize> buffer{};
    DWORD received = 0;
    const HRESULT receivedAnswer =
        transport.ReceiveAnswer(buffer.data(), static_cast<DWORD>(buffer.size()), FinalAnswerRule(request), &received);
    if (FAILED(receivedAnswer) || received == 0) {
        status = LastError(transport);
        return S_FALSE;
    }
    const AnswerCheck check = CheckAnswer({buffer.data(), received});
    if (check.status == AnswerStatus::PlcError) {
        Trace("%.*s PLC error code=0x%02X", static_cast<int>(deviceText.size()), deviceText.data(), check.endCode);
        if (endCode != nullptr) *endCode = check.endCode;
        ForgetShortErrorAnswer(transport, received);
        status = LastError(transport);
        return S_FALSE;
    }
    if (check.status != AnswerStatus::Ok) {
        // Cannot happen with the complete-answer receive (it waits for the whole header), but an
        // answer without a header is never data.
        transport.Close();
        status = LastError(transport);
        return S_FALSE;
    }
    answer.assign(check.data.begin(), check.data.end());
    status = LastError(transport);
    return S_OK;
}

HRESULT Transact(IPlcTransport& transport, ExchangeDevice& device, std::span<const BYTE> request,
                 std::vector<BYTE>& answer, DWORD& status, ExchangeReport* report) {
    answer.clear();
    answer.reserve(kAnswerBufferCapacity);
    status = 0;
    // Whatever path this exchange leaves by, the caller's report is this exchange's and no
    // earlier one's.
    ExchangeReport outcome;
    struct ReportOnExit {
        ExchangeReport& outcome;
        ExchangeReport* report;
        ~ReportOnExit() {
            if (report != nullptr) *report = outcome;
        }
    } reportOnExit{outcome, report};

    WORD sequence = 0;
    if (FAILED(device.GetSequence(&sequence))) {
        return E_FAIL;
    }
    sequence = NextSequence(sequence);
    if (FAILED(device.SetSequence(sequence))) {
        return E_FAIL;
    }

    WORD warmUp = 0;
    if (FAILED(device.GetWarmUp(&warmUp))) {
        return E_FAIL;
    }
    warmUp = static_cast<WORD>(std::min<DWORD>(static_cast<DWORD>(warmUp) + 1, kWarmUpLimit));

    std::u16string address;
    device.GetAddress(address);  // an unreadable address names the device by an empty text
    const std::string deviceText = DeviceText(address);
    const int textLength = static_cast<int>(deviceText.size());

    const HRESULT opened = OpenTransport(transport, device);
    if (opened != S_OK) {
        // The status stays 0: a device that could not be reached at all reads as failed for its
        // items (no data) rather than as a communication failure with a stale value.
        Trace("%.*s open error", textLength, deviceText.c_str());
        return opened;
    }

    const HRESULT sent = SendRequest(transport, request, status, sequence, &outcome.endCode);
    if (sent != S_OK || status != 0) {
        device.SetWarmUp(warmUp);
        Trace("%.*s send error", textLength, deviceText.c_str());
        return sent;
    }

    DWORD delay = 0;
    if (FAILED(device.GetDelay(&delay))) {
        delay = kFallbackDelayMs;
    }
    // A delay of 0 asks for no pause: the receive below waits for the answer anyway, so the
    // bare yield a zero sleep would be is left out.
    if (delay != 0) Sleep(delay);

    const HRESULT received = ReceiveResponse(transport, request, answer, status, deviceText, &outcome.endCode);
    if (received != S_OK || status != 0) {
        device.SetWarmUp(warmUp);
        Trace("%.*s recv error", textLength, deviceText.c_str());
        return received;
    }

    device.SetWarmUp(warmUp);
    outcome.answered = true;
    if (warmUp <= kWarmUpExchanges) {
        // The caller counts a device's first exchanges as failed even though their data are
        // good. No pause follows them: this runs on one of the few shared workers, under the
        // scan that waits for it, so a second's sleep per fresh device held up every other PLC,
        // every group and every alarm for devices x 2 s / workers at each start and reload.
        return S_FALSE;
    }
    return S_OK;
}

}  // namespace micrex
