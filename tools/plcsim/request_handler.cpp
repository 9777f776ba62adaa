/*
 * Turns one request frame into one answer frame without touching a socket. The caller first asks
 * how long the frame is, then has the complete frame checked, and passes the result with the same
 * bytes on to build the answer. The check collects every deviation it can find instead of stopping
 * at the first, and the answer step acts on the memory only if there were none. The only state
 * that outlives an exchange is the memory passed in.
 */
#include "tools/plcsim/request_handler.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "driver/micrex_frame.h"

namespace plcsim {

namespace {

// The arguments go through C varargs, so each must match its conversion in the format. Text beyond
// 159 characters is cut off.
template <typename... Args>
std::string Format(const char* format, Args... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

struct FixedByte {
    std::size_t offset;
    BYTE value;
};

// Bytes that must be the same in every request. The sequence, CPU, command and length bytes are
// absent because they vary and have checks of their own.
constexpr FixedByte kFixedBytes[] = {{0, 0xFB},  {1, 0x80},  {3, 0x00},  {4, 0xFF},  {5, 0x7B},  {7, 0x00},
                                     {8, 0x11},  {9, 0x00},  {10, 0x00}, {11, 0x00}, {12, 0x00}, {13, 0x00},
                                     {15, 0x00}, {16, 0x00}, {17, 0x01}};

}  // namespace

// A prefix that is too short also gives 0, so call it only once 20 bytes are there. A length field
// of 6 gives 26, a bare header; the largest field gives 65555, so the caller has to bound the
// result.
std::size_t AnnouncedFrameSize(std::span<const BYTE> prefix) {
    if (prefix.size() < kFramePrefixSize || prefix[0] != 0xFB) {
        return 0;
    }
    return kFramePrefixSize + micrex::ReadWord(prefix, micrex::kOffsetLength);
}

CheckedRequest CheckRequest(std::span<const BYTE> frame, BYTE cpuNumber) {
    CheckedRequest checked;
    std::vector<std::string>& deviations = checked.deviations;
    // Everything below indexes into the header, so a shorter frame ends here with the default
    // fields and kind Rejected.
    if (frame.size() < micrex::kDataOffset) {
        deviations.push_back(Format("frame of %zu bytes is shorter than the 26-byte header", frame.size()));
        return checked;
    }
    if (frame.size() > micrex::kMaxFrameSize) {
        deviations.push_back(Format("frame of %zu bytes is longer than 512 bytes", frame.size()));
    }
    for (const FixedByte& fixed : kFixedBytes) {
        if (frame[fixed.offset] != fixed.value) {
            deviations.push_back(
                Format("byte %zu is 0x%02X, not 0x%02X", fixed.offset, frame[fixed.offset], fixed.value));
        }
    }
    // The mask looks at the top two bits alone and lets the low six count freely: 0x85 passes,
    // 0xC1 does not.
    if ((frame[micrex::kOffsetSequence] & 0xC0) != 0x80) {
        deviations.push_back(Format("sequence byte 0x%02X is outside 0x80..0xBF", frame[micrex::kOffsetSequence]));
    }
    // CPU number 0 expects 0xFE and number 1 expects 0xFD. The cast brings the int result back to
    // a byte for the comparison.
    const BYTE expectedCpu = static_cast<BYTE>(0xFE - cpuNumber);
    if (frame[micrex::kOffsetCpu] != expectedCpu) {
        deviations.push_back(Format("CPU byte 0x%02X, expected 0x%02X for CPU number %u", frame[micrex::kOffsetCpu],
                                    expectedCpu, static_cast<unsigned>(cpuNumber)));
    }
    // The field counts the bytes after itself: 6 for a 26-byte read, 12 for a write of three
    // words.
    const WORD length = micrex::ReadWord(frame, micrex::kOffsetLength);
    if (length != frame.size() - micrex::kLengthBase) {
        deviations.push_back(
            Format("length field %u does not match the %zu bytes after offset 19", length, frame.size() - 20));
    }

    // Filled in for rejected frames too, because BuildAnswer echoes them in the error answer.
    checked.memoryType = frame[micrex::kOffsetMemoryType];
    checked.address = micrex::ReadAddress(frame);
    checked.count = micrex::ReadWord(frame, micrex::kOffsetCount);
    const BYTE command = frame[micrex::kOffsetCommand];
    // 0xFF contains the write flag like every other bit, so it is exempted here and judged by
    // IsKnownType instead.
    if (checked.memoryType & micrex::kBitWriteFlag && checked.memoryType != 0xFF) {
        deviations.push_back(Format("memory type 0x%02X is a bit-write frame, which must never reach the PLC",
                                    checked.memoryType));
    } else if (!PlcMemory::IsKnownType(checked.memoryType)) {
        deviations.push_back(Format("memory type 0x%02X is unknown", checked.memoryType));
    }
    if (checked.count == 0) {
        deviations.push_back("count is 0");
    }
    // Added in 64 bits so that the sum cannot wrap. Reaching the limit exactly is allowed, since
    // the last word then lies just below it.
    if (static_cast<ULONGLONG>(checked.address) + checked.count > kMemoryAddressLimit) {
        deviations.push_back(Format("words 0x%06X + %u run past the 24-bit address space",
                                    static_cast<unsigned>(checked.address), static_cast<unsigned>(checked.count)));
    }
    // Kept apart from checked.kind until all checks are done, so a recognised command cannot make
    // a faulty frame look accepted.
    RequestKind kind = RequestKind::Rejected;
    if (command == micrex::kCommandRead) {
        kind = RequestKind::Read;
        if (frame.size() != micrex::kDataOffset) {
            deviations.push_back(Format("read frame of %zu bytes, expected 26", frame.size()));
        }
        if (checked.count > micrex::kMaxReadWords) {
            deviations.push_back(Format("read of %u words does not fit a 512-byte answer",
                                        static_cast<unsigned>(checked.count)));
        }
    } else if (command == micrex::kCommandWrite) {
        kind = RequestKind::Write;
        // A write carries two bytes per word after the header: three words need 26 + 6 = 32 bytes.
        if (frame.size() != micrex::kDataOffset + 2 * static_cast<std::size_t>(checked.count)) {
            deviations.push_back(Format("write of %u words in a frame of %zu bytes, expected %zu",
                                        static_cast<unsigned>(checked.count), frame.size(),
                                        micrex::kDataOffset + 2 * static_cast<std::size_t>(checked.count)));
        }
    } else {
        deviations.push_back(Format("command 0x%02X is neither read (0x00) nor write (0x01)", command));
    }
    checked.kind = deviations.empty() ? kind : RequestKind::Rejected;
    return checked;
}

void BuildAnswer(std::span<const BYTE> request, const CheckedRequest& checked, PlcMemory& memory, BYTE endCode,
                 std::vector<BYTE>& answer) {
    // Two independent causes lead to an error answer: an end code imposed by the caller, or a
    // rejected request. Either one keeps the memory untouched.
    const bool ok = endCode == 0 && checked.kind != RequestKind::Rejected;
    const bool withData = ok && checked.kind == RequestKind::Read;
    const std::size_t total = micrex::kDataOffset + (withData ? 2 * static_cast<std::size_t>(checked.count) : 0);
    // Sets every byte to 0 as well as the size, so nothing of the previous answer survives in the
    // reused buffer.
    answer.assign(total, 0);
    // Copies the header up to the length field. A shorter request leaves the rest at 0, and the
    // fields that differ in an answer are overwritten below.
    std::copy_n(request.begin(), std::min<std::size_t>(request.size(), micrex::kOffsetLength), answer.begin());
    // An imposed end code takes precedence over the one for a rejected frame.
    answer[micrex::kOffsetEndCode] = ok ? BYTE{0} : (endCode != 0 ? endCode : kFrameErrorEndCode);
    answer[micrex::kOffsetCommand] = request.size() > micrex::kOffsetCommand ? request[micrex::kOffsetCommand] : BYTE{0};
    // Worked out from the answer's size, not the request's: a read of three words makes 32 bytes
    // and a field of 12, while a write is acknowledged with a bare header and 6.
    micrex::WriteWord(answer, micrex::kOffsetLength, static_cast<WORD>(total - micrex::kLengthBase));
    answer[micrex::kOffsetMemoryType] = checked.memoryType;
    // Low byte first: address 0x012345 is stored as 45 23 01.
    answer[micrex::kOffsetAddress] = static_cast<BYTE>(checked.address & 0xFF);
    answer[micrex::kOffsetAddress + 1] = static_cast<BYTE>((checked.address >> 8) & 0xFF);
    answer[micrex::kOffsetAddress + 2] = static_cast<BYTE>((checked.address >> 16) & 0xFF);
    micrex::WriteWord(answer, micrex::kOffsetCount, checked.count);
    if (!ok) {
        return;
    }
    if (checked.kind == RequestKind::Write) {
        // All words in one step, so that a read on another connection never sees half a write.
        // An accepted write fits 512 bytes, so its words fit here.
        std::array<WORD, micrex::kMaxFrameSize / 2> words{};
        const std::size_t count = std::min<std::size_t>(checked.count, words.size());
        for (std::size_t i = 0; i < count; ++i) {
            words[i] = micrex::ReadWord(request, micrex::kDataOffset + 2 * i);
        }
        memory.Write(checked.memoryType, checked.address, std::span<const WORD>(words.data(), count));
        return;
    }
    // An accepted read's answer fits 512 bytes, so its words fit here.
    std::array<WORD, micrex::kMaxFrameSize / 2> words{};
    const std::size_t count = std::min<std::size_t>(checked.count, words.size());
    // One call fetches all words before any is encoded, the counterpart of the single Write above.
    memory.Read(checked.memoryType, checked.address, std::span<WORD>(words.data(), count));
    for (std::size_t i = 0; i < count; ++i) {
        micrex::WriteWord(answer, micrex::kDataOffset + 2 * i, words[i]);
    }
}

}  // namespace plcsim
