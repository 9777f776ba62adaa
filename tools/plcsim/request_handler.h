// The simulated PLC's side of one exchange, without sockets: framing a request out of the byte
// stream, checking it strictly against the frame layout, and answering it from the memory.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/wintypes.h"
#include "tools/plcsim/plc_memory.h"

namespace plcsim {

// The end code with which the simulator answers a frame that deviates from the layout. Real
// PLCs have codes of their own; this one only has to be non-zero and recognisable in a trace.
inline constexpr BYTE kFrameErrorEndCode = 0x4E;

// Bytes needed to know a frame's total length (the length field ends at offset 19).
inline constexpr std::size_t kFramePrefixSize = 20;

enum class RequestKind { Read, Write, Rejected };

struct CheckedRequest {
    RequestKind kind = RequestKind::Rejected;
    BYTE memoryType = 0;
    DWORD address = 0;
    WORD count = 0;
    std::vector<std::string> deviations;  // one line per deviation from the layout
};

// The total length that the first 20 bytes of a frame announce (20 + the length field), or 0
// when the bytes cannot start a frame at all (first byte not 0xFB), in which case the stream
// cannot be resynchronised and the connection has to go.
std::size_t AnnouncedFrameSize(std::span<const BYTE> prefix);

// Every fixed byte, the sequence byte, the CPU byte, the command, the length, the memory type
// (a bit-write type is reported: such frames must never reach a PLC), the count and the address
// range are checked; each deviation is one line. A frame with any deviation is Rejected.
CheckedRequest CheckRequest(std::span<const BYTE> frame, BYTE cpuNumber);

// The answer: the request's first 18 bytes with the end code at 4 and the command at 14, the
// length at 18..19, memory type, address and count, and for a successful read the words from
// offset 26, low byte first. A successful write stores its words first. A non-zero end code
// leaves the memory alone and carries no data. `answer` is reused and only grows.
void BuildAnswer(std::span<const BYTE> request, const CheckedRequest& checked, PlcMemory& memory, BYTE endCode,
                 std::vector<BYTE>& answer);

}  // namespace plcsim
