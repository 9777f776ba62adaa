// Fuzzes the simulator's two inputs from outside: request frames from a driver (or anything else
// that connects to its port) and lines of its control language. Neither may crash; a frame
// either is answered (an answer that starts with the request's header) or is refused with
// deviations, and every control line gets exactly one reply line starting "ok" or "error" (or
// none for a blank or comment line).
//
// Input: the first byte chooses the mode (bit 0 clear: the rest is a byte stream cut into frames
// as a connection would; set: the rest is control text, one command per line) and, for frames,
// the simulator's CPU number (bits 1 to 2).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "tools/plcsim/control.h"
#include "tools/plcsim/plc_simulator.h"
#include "tools/plcsim/request_handler.h"

namespace {

constexpr std::size_t kMaxBytes = 8192;

void Require(bool condition) {
    if (!condition) std::abort();
}

void Frames(std::span<const BYTE> stream, BYTE cpuNumber) {
    plcsim::PlcMemory memory;
    std::vector<BYTE> answer;
    while (stream.size() >= plcsim::kFramePrefixSize) {
        const std::size_t size = plcsim::AnnouncedFrameSize(stream.first(plcsim::kFramePrefixSize));
        if (size == 0 || size > stream.size()) return;  // the connection would go, or wait for more
        const std::span<const BYTE> frame = stream.first(size);
        const plcsim::CheckedRequest checked = plcsim::CheckRequest(frame, cpuNumber);
        if (checked.kind == plcsim::RequestKind::Rejected) {
            Require(!checked.deviations.empty());
        } else {
            Require(checked.deviations.empty());
            plcsim::BuildAnswer(frame, checked, memory, 0, answer);
            Require(answer.size() >= 26);
        }
        stream = stream.subspan(size);
    }
}

void ControlText(std::string_view text) {
    static plcsim::PlcSimulator simulator;  // never started: commands act on its memory and lists
    plcsim::ControlInterpreter interpreter(simulator);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        bool quit = false;
        const std::string reply = interpreter.Execute(line, quit);
        Require(reply.find('\n') == std::string::npos);
        Require(reply.empty() || reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    bool quit = false;
    interpreter.Execute("fault clear", quit);
    interpreter.Execute("animate clear", quit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxBytes) return 0;
    if ((data[0] & 1) == 0) {
        Frames(std::span<const BYTE>(data + 1, size - 1), static_cast<BYTE>((data[0] >> 1) & 3));
    } else {
        ControlText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    return 0;
}
