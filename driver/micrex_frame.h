// Micrex request and answer frames: building, checking, sizes, and moving words and bits in and
// out of them. Pure functions: bytes in, bytes out, no sockets, no device objects. Nothing here
// allocates except the vector overloads of the request builders, whose vector is the result.
//
// Request layout (all multi-byte fields little-endian):
//   0 FB | 1 80 | 2 sequence 80+n | 3 00 | 4 FF | 5 7B | 6 FE-cpu | 7 00 | 8 11 | 9..13 00 |
//   14 command (0 read, 1 write) | 15..16 00 | 17 01 | 18..19 length = total-20 |
//   20 memory type | 21..23 address | 24..25 count | 26.. data (writes)
// An answer repeats that header with the end code at 4 (0 = success); a read answer carries the
// words from offset 26, low byte first.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

namespace micrex {

inline constexpr std::size_t kOffsetSequence = 2;
inline constexpr std::size_t kOffsetEndCode = 4;
inline constexpr std::size_t kOffsetCpu = 6;
inline constexpr std::size_t kOffsetCommand = 14;
inline constexpr std::size_t kOffsetLength = 18;
inline constexpr std::size_t kOffsetMemoryType = 20;
inline constexpr std::size_t kOffsetAddress = 21;
inline constexpr std::size_t kOffsetCount = 24;
inline constexpr std::size_t kDataOffset = 26;    // also the size of a read request and of a bare answer
inline constexpr std::size_t kLengthBase = 20;    // the length field counts the bytes after offset 19
inline constexpr std::size_t kMaxFrameSize = 512;  // the most either side ever sends or takes

inline constexpr BYTE kCommandRead = 0x00;
inline constexpr BYTE kCommandWrite = 0x01;
inline constexpr BYTE kBitWriteFlag = 0x80;
inline constexpr BYTE kAreaCodeCount = 13;
inline constexpr DWORD kMaxAddress = 0xFFFFFF;  // addresses travel in 24 bits
inline constexpr WORD kSequenceModulus = 64;

// The most words one read may ask for: its answer has to fit the 512 bytes taken.
inline constexpr WORD kMaxReadWords = (kMaxFrameSize - kDataOffset) / 2;

// A frame in a fixed buffer, as it goes on the wire.
struct Frame {
    std::array<BYTE, kMaxFrameSize> bytes{};
    std::size_t size = 0;

    std::span<const BYTE> View() const { return {bytes.data(), size}; }
    std::span<BYTE> Span() { return {bytes.data(), size}; }
};

// What a planned block asks of one device.
struct BlockSpec {
    BYTE areaCode = 0;   // 0..12
    DWORD start = 0;     // bit address in bit areas, word address in word areas
    WORD count = 0;      // bits in bit areas, words in word areas
    BYTE cpuNumber = 0;  // of the device
};

bool IsBitArea(BYTE areaCode);
// Memory type codes of the thirteen areas; 0 for an area code above 12 (check first).
BYTE ReadMemoryType(BYTE areaCode);
BYTE WriteMemoryType(BYTE areaCode);

// Words that hold `bitCount` bits from bit address `bitStart`: ceil((bitStart mod 16 + count) / 16).
DWORD CoveringWordCount(DWORD bitStart, DWORD bitCount);

inline WORD ReadWord(std::span<const BYTE> bytes, std::size_t offset) {
    return static_cast<WORD>(bytes[offset] | (bytes[offset + 1] << 8));
}
inline void WriteWord(std::span<BYTE> bytes, std::size_t offset, WORD value) {
    bytes[offset] = static_cast<BYTE>(value & 0xFF);
    bytes[offset + 1] = static_cast<BYTE>(value >> 8);
}
DWORD ReadAddress(std::span<const BYTE> frame);  // bytes 21..23; the frame must hold 26 bytes
WORD ReverseBits(WORD value);                   // bit 0 <-> bit 15, bit 1 <-> bit 14, ...

// Request sizes. A bit area's write request carries one 4-byte set/clear mask group per word.
std::size_t ReadRequestSize();
std::size_t WriteRequestSize(const BlockSpec& block);

// Read request: a word area asks for its words; a bit area asks for the words that hold the
// bits, with the area's word memory type. Write request: a word area carries count words of
// zero; a bit area carries the 0x80-flagged memory type, the bit address and bit count, and
// zeroed mask groups. The sequence byte is left at 0; it is stamped at sending.
// E_FAIL for an area code above 12. E_INVALIDARG for a count of 0, an address that does not fit
// 24 bits, or a frame (or, for reads, the answer it calls for) larger than 512 bytes: any of
// these would otherwise be cut short on the wire and read or write the wrong registers.
HRESULT BuildReadRequest(const BlockSpec& block, Frame& out);
HRESULT BuildWriteRequest(const BlockSpec& block, Frame& out);
HRESULT BuildReadRequest(const BlockSpec& block, std::vector<BYTE>& out);
HRESULT BuildWriteRequest(const BlockSpec& block, std::vector<BYTE>& out, std::size_t& dataOffset);

// Sequence numbers run 0..63; the byte on the wire is 0x80 + n.
WORD NextSequence(WORD sequence);
void StampSequence(std::span<BYTE> frame, WORD sequence);  // needs at least 3 bytes

// A write request whose memory type carries the bit flag; such a frame is never sent as it is.
bool IsBitWriteRequest(std::span<const BYTE> request);

// The bit write as a read-modify-write. The read-back asks for the words that the bit range
// touches, with the next sequence number; the merged write carries those words with the set
// masks applied first and then the clear masks (a bit in both ends clear).
// E_INVALIDARG when the bit-write frame is malformed (too short for its mask groups, or
// asking for more words than an answer can hold). The merged write needs the read-back answer
// to carry every word asked for: an answer with fewer words is refused with E_FAIL, since the
// missing words would otherwise be written back as zeros.
HRESULT BuildReadBackRequest(std::span<const BYTE> bitWrite, WORD sequence, Frame& out);
HRESULT BuildMergedWrite(std::span<const BYTE> bitWrite, std::span<const BYTE> readBackAnswer, WORD sequence,
                         Frame& out);

// How many bytes the answer to `request` has when it succeeds: 26 plus two per word for a read,
// 26 for a write; for a bit write, the answer to its read-back. 0 for a request that is not a
// frame of ours (shorter than its header).
std::size_t ExpectedAnswerSize(std::span<const BYTE> request);

// The complete-answer rule of the receive: how many more bytes to wait for, given what has
// arrived so far. 0 when the answer is complete: all `expected` bytes are there, or the end
// code has arrived and is not 0 (an error answer is complete as it stands). Never more than
// `expected` minus what arrived, so a receive never takes bytes beyond the answer.
std::size_t AnswerBytesMissing(std::span<const BYTE> received, std::size_t expected);

enum class AnswerStatus {
    Ok,        // end code 0: `data` holds the payload
    PlcError,  // end code not 0: `endCode` holds it, no data
    Malformed  // shorter than the header: neither an answer nor an error code to trust
};

struct AnswerCheck {
    AnswerStatus status = AnswerStatus::Malformed;
    BYTE endCode = 0;
    // Inside the checked answer. For a read answer (command byte 0) the words from offset 26;
    // for any other answer the whole answer, as the exchange has always delivered it.
    std::span<const BYTE> data;
};

// Only the end code and the command byte are looked at: the markers, the sequence byte, the
// length, address and count of an answer are not checked (PLCs are known to differ there).
AnswerCheck CheckAnswer(std::span<const BYTE> answer);

// Copies values of a read result. `data` is the result's payload; the block covers blockCount
// words (or bits) from blockStart. Copies min(wanted, what the block holds from `start` on)
// values into `out` (which must have room for them) and reports how many in `copied`.
// E_FAIL when the payload is not exactly the size the block calls for, when `start` lies outside
// the block, or when `out` is too small.
HRESULT CopyWordsOut(std::span<const BYTE> data, DWORD blockStart, WORD blockCount, DWORD start, std::size_t wanted,
                     bool bitReversal, std::span<WORD> out, std::size_t& copied);
HRESULT CopyBitsOut(std::span<const BYTE> data, DWORD blockStart, WORD blockCount, DWORD start, std::size_t wanted,
                    std::span<DWORD> out, std::size_t& copied);

// Stores values into a write request built for the block. Words go to offset 26 + 2 x (start -
// blockStart), except that a block of one word takes the first value whatever the start; bits
// go into their word's set mask (value non-zero) or clear mask (value 0). Stores min(values,
// what the block holds from `start` on) and reports how many in `stored`. E_FAIL when `start`
// lies outside the block or a position falls outside the request.
HRESULT StoreWords(std::span<BYTE> request, DWORD blockStart, WORD blockCount, DWORD start,
                   std::span<const WORD> values, std::size_t& stored);
HRESULT StoreBits(std::span<BYTE> request, DWORD blockStart, WORD blockCount, DWORD start,
                  std::span<const DWORD> values, std::size_t& stored);

}  // namespace micrex
