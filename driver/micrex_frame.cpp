/*
 * Builds request frames and picks answers apart in caller-supplied buffers, keeping no state
 * between calls. A block is checked, turned into a header plus zeroed payload, and then filled
 * with values; the sequence number is stamped separately. A write to a bit area is an intermediate
 * frame: it holds a bit address and mask groups, from which a read-back request and then, with the
 * answer to that, a plain word write are derived. On the way back the missing-byte count tells how
 * long to go on receiving, the answer check finds the payload, and the copy functions take values
 * out by absolute address.
 */
#include "driver/micrex_frame.h"

#include <algorithm>
#include <cstring>

namespace micrex {

namespace {

// Memory type codes per area code, for reads and for writes.
constexpr BYTE kReadTypes[kAreaCodeCount] = {0x00, 0x00, 0x01, 0x01, 0x02, 0x02, 0x04, 0x04, 0x08, 0x08, 0xFF, 0xFF, 0xFF};
// The bit areas (even codes up to 8) differ from their read codes by the 0x80 flag alone, so
// clearing that flag in a bit write yields the type for both its read-back and its merged write.
constexpr BYTE kWriteTypes[kAreaCodeCount] = {0x80, 0x00, 0x81, 0x01, 0x82, 0x02, 0x84, 0x04, 0x88, 0x08, 0xFF, 0xFF, 0xFF};

// Two words per covered word: the set mask first, the clear mask 2 bytes after it.
constexpr std::size_t kMaskGroupSize = 4;

// Bytes 0..19 of every request; the sequence, CPU, command and length are filled per frame.
constexpr BYTE kHeaderTemplate[kLengthBase] = {0xFB, 0x80, 0x00, 0x00, 0xFF, 0x7B, 0x00, 0x00, 0x11, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

// Needs room for 26 bytes. The builders pass the whole fixed buffer, because the frame's size is
// still 0 at this point and its Span() would be empty.
void WriteHeader(std::span<BYTE> frame, BYTE cpuNumber, BYTE command, BYTE memoryType, DWORD address, WORD count,
                 std::size_t total) {
    // Has to come first: the CPU, command and length bytes lie inside the template's 20 bytes and
    // would be overwritten by a later copy.
    std::memcpy(frame.data(), kHeaderTemplate, sizeof kHeaderTemplate);
    frame[kOffsetCpu] = static_cast<BYTE>(0xFE - cpuNumber);
    frame[kOffsetCommand] = command;
    // A read of 26 bytes gives 6 here; a write of 3 words, 32 bytes in all, gives 12.
    WriteWord(frame, kOffsetLength, static_cast<WORD>(total - kLengthBase));
    frame[kOffsetMemoryType] = memoryType;
    frame[kOffsetAddress] = static_cast<BYTE>(address & 0xFF);
    frame[kOffsetAddress + 1] = static_cast<BYTE>((address >> 8) & 0xFF);
    frame[kOffsetAddress + 2] = static_cast<BYTE>((address >> 16) & 0xFF);
    WriteWord(frame, kOffsetCount, count);
}

void SetAddressAndCount(std::span<BYTE> frame, DWORD address, WORD count) {
    frame[kOffsetAddress] = static_cast<BYTE>(address & 0xFF);
    frame[kOffsetAddress + 1] = static_cast<BYTE>((address >> 8) & 0xFF);
    frame[kOffsetAddress + 2] = static_cast<BYTE>((address >> 16) & 0xFF);
    WriteWord(frame, kOffsetCount, count);
}

HRESULT CheckBlock(const BlockSpec& block) {
    if (block.areaCode >= kAreaCodeCount) {
        return E_FAIL;
    }
    // A count of 0 must be refused before the range test below, whose "last register" would
    // otherwise lie before the start: start 5 with count 0 would pass as register 4.
    if (block.count == 0 || block.start > kMaxAddress) {
        return E_INVALIDARG;
    }
    // The last register must be addressable too, or the PLC would be asked past its space.
    if (static_cast<ULONGLONG>(block.start) + block.count - 1 > kMaxAddress) {
        return E_INVALIDARG;
    }
    return S_OK;
}

// The words a bit write touches; fails for frames that are not whole bit writes.
HRESULT BitWriteWords(std::span<const BYTE> bitWrite, DWORD& wordAddress, DWORD& wordCount) {
    // This also guarantees the 26 header bytes that the address and count are read from next.
    if (!IsBitWriteRequest(bitWrite)) {
        return E_INVALIDARG;
    }
    const DWORD bitAddress = ReadAddress(bitWrite);
    const WORD bitCount = ReadWord(bitWrite, kOffsetCount);
    wordAddress = bitAddress / 16;
    wordCount = CoveringWordCount(bitAddress, bitCount);
    // Limits the words to what one answer can carry and makes sure that a 4-byte mask group is
    // present for each, so the merge loop can index them unchecked. Bit address 30 with 5 bits
    // gives word address 1 and 2 words, hence at least 34 bytes.
    if (wordCount == 0 || wordCount > kMaxReadWords || bitWrite.size() < kDataOffset + kMaskGroupSize * wordCount) {
        return E_INVALIDARG;
    }
    return S_OK;
}

}  // namespace

bool IsBitArea(BYTE areaCode) { return areaCode <= 8 && areaCode % 2 == 0; }

// The 0 for an unknown area is also the valid code of areas 0 and 1, so it can't serve as an error
// sign; the builders reject such areas through CheckBlock beforehand.
BYTE ReadMemoryType(BYTE areaCode) { return areaCode < kAreaCodeCount ? kReadTypes[areaCode] : 0; }

BYTE WriteMemoryType(BYTE areaCode) { return areaCode < kAreaCodeCount ? kWriteTypes[areaCode] : 0; }

// Start 14 with 3 bits spans two words: (14 + 3 + 15) / 16 = 2. The sum is formed in 64 bits so
// that a bit count near the DWORD limit doesn't wrap.
DWORD CoveringWordCount(DWORD bitStart, DWORD bitCount) {
    return static_cast<DWORD>((static_cast<ULONGLONG>(bitStart % 16) + bitCount + 15) / 16);
}

DWORD ReadAddress(std::span<const BYTE> frame) {
    return static_cast<DWORD>(frame[kOffsetAddress]) | (static_cast<DWORD>(frame[kOffsetAddress + 1]) << 8) |
           (static_cast<DWORD>(frame[kOffsetAddress + 2]) << 16);
}

// Takes bits from the low end and pushes them in from the right, so the first one taken ends up on
// top: 0x0003 becomes 0xC000.
WORD ReverseBits(WORD value) {
    WORD reversed = 0;
    for (int bit = 0; bit < 16; ++bit) {
        reversed = static_cast<WORD>((reversed << 1) | ((value >> bit) & 1));
    }
    return reversed;
}

std::size_t ReadRequestSize() { return kDataOffset; }

// Does no checking of its own. For start 14 and count 3, a bit area needs two mask groups, 34
// bytes; a word area needs 32.
std::size_t WriteRequestSize(const BlockSpec& block) {
    if (IsBitArea(block.areaCode)) {
        return kDataOffset + kMaskGroupSize * CoveringWordCount(block.start, block.count);
    }
    return kDataOffset + 2 * static_cast<std::size_t>(block.count);
}

HRESULT BuildReadRequest(const BlockSpec& block, Frame& out) {
    // Cleared before any check, so that a refused block leaves a frame whose View() is empty even
    // when the frame held an earlier request.
    out.size = 0;
    const HRESULT checked = CheckBlock(block);
    if (FAILED(checked)) {
        return checked;
    }
    DWORD address = block.start;
    DWORD words = block.count;
    // Bit areas are read by whole words. The bits before the block's first one come along in the
    // answer, and CopyBitsOut skips them.
    if (IsBitArea(block.areaCode)) {
        address = block.start / 16;
        words = CoveringWordCount(block.start, block.count);
    }
    // The limit is 243 words: 26 + 2 x 243 = 512 bytes of answer.
    if (words > kMaxReadWords) {
        return E_INVALIDARG;
    }
    WriteHeader(out.bytes, block.cpuNumber, kCommandRead, ReadMemoryType(block.areaCode), address,
                static_cast<WORD>(words), kDataOffset);
    out.size = kDataOffset;
    return S_OK;
}

HRESULT BuildWriteRequest(const BlockSpec& block, Frame& out) {
    out.size = 0;
    const HRESULT checked = CheckBlock(block);
    if (FAILED(checked)) {
        return checked;
    }
    const std::size_t total = WriteRequestSize(block);
    // Leaves room for 243 words in a word area, but for 121 mask groups in a bit area, since each
    // group takes 4 bytes.
    if (total > kMaxFrameSize) {
        return E_INVALIDARG;
    }
    WriteHeader(out.bytes, block.cpuNumber, kCommandWrite, WriteMemoryType(block.areaCode), block.start, block.count,
                total);
    // A reused frame may still hold old data. In a bit write, zero masks mean "leave this bit
    // alone", so bits for which no value is stored keep what the read-back found.
    std::fill(out.bytes.begin() + kDataOffset, out.bytes.begin() + static_cast<std::ptrdiff_t>(total), BYTE{0});
    out.size = total;
    return S_OK;
}

HRESULT BuildReadRequest(const BlockSpec& block, std::vector<BYTE>& out) {
    Frame frame;
    const HRESULT result = BuildReadRequest(block, frame);
    if (FAILED(result)) {
        return result;
    }
    // Turns an allocation failure into a result code, so that it reaches the caller like the other
    // failures. A refused block has returned earlier, with the vector untouched.
    try {
        out.assign(frame.bytes.begin(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.size));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT BuildWriteRequest(const BlockSpec& block, std::vector<BYTE>& out, std::size_t& dataOffset) {
    Frame frame;
    const HRESULT result = BuildWriteRequest(block, frame);
    if (FAILED(result)) {
        return result;
    }
    try {
        out.assign(frame.bytes.begin(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.size));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    dataOffset = kDataOffset;
    return S_OK;
}

WORD NextSequence(WORD sequence) {
    const WORD next = static_cast<WORD>(sequence + 1);
    // 63 is followed by 0, and a number already out of range also restarts at 0.
    return next >= kSequenceModulus ? 0 : next;
}

void StampSequence(std::span<BYTE> frame, WORD sequence) {
    // The modulo keeps the wire byte within 0x80..0xBF: 63 gives 0xBF, 64 gives 0x80 again.
    frame[kOffsetSequence] = static_cast<BYTE>(0x80 + (sequence % kSequenceModulus));
}

bool IsBitWriteRequest(std::span<const BYTE> request) {
    if (request.size() < kDataOffset || request[kOffsetCommand] != kCommandWrite) {
        return false;
    }
    const BYTE type = request[kOffsetMemoryType];
    // The codes are listed instead of testing the 0x80 flag, because the 0xFF type of areas 10 to
    // 12 has that bit set too and belongs to word writes.
    return type == 0x80 || type == 0x81 || type == 0x82 || type == 0x84 || type == 0x88;
}

HRESULT BuildReadBackRequest(std::span<const BYTE> bitWrite, WORD sequence, Frame& out) {
    out.size = 0;
    DWORD wordAddress = 0;
    DWORD wordCount = 0;
    const HRESULT checked = BitWriteWords(bitWrite, wordAddress, wordCount);
    if (FAILED(checked)) {
        return checked;
    }
    // Takes over the CPU byte and the fixed markers from the bit write; the fields that differ for
    // a read of words are replaced below.
    std::copy(bitWrite.begin(), bitWrite.begin() + kDataOffset, out.bytes.begin());
    out.bytes[kOffsetCommand] = kCommandRead;
    out.bytes[kOffsetMemoryType] = static_cast<BYTE>(bitWrite[kOffsetMemoryType] & ~kBitWriteFlag);
    WriteWord(out.bytes, kOffsetLength, static_cast<WORD>(kDataOffset - kLengthBase));
    SetAddressAndCount(out.bytes, wordAddress, static_cast<WORD>(wordCount));
    // Must precede the stamping: Span() covers `size` bytes, and with size 0 the sequence byte
    // would lie outside it.
    out.size = kDataOffset;
    StampSequence(out.Span(), sequence);
    return S_OK;
}

HRESULT BuildMergedWrite(std::span<const BYTE> bitWrite, std::span<const BYTE> readBackAnswer, WORD sequence,
                         Frame& out) {
    out.size = 0;
    DWORD wordAddress = 0;
    DWORD wordCount = 0;
    const HRESULT checked = BitWriteWords(bitWrite, wordAddress, wordCount);
    if (FAILED(checked)) {
        return checked;
    }
    const std::size_t total = kDataOffset + 2 * static_cast<std::size_t>(wordCount);
    // The end code isn't looked at here; a short error answer is refused merely for its length.
    if (readBackAnswer.size() < total) {
        return E_FAIL;
    }
    std::copy(bitWrite.begin(), bitWrite.begin() + kDataOffset, out.bytes.begin());
    // The command byte stays as copied, a write; without the flag the frame counts as a word
    // write, so its own answer is expected to be a bare 26 bytes.
    out.bytes[kOffsetMemoryType] = static_cast<BYTE>(bitWrite[kOffsetMemoryType] & ~kBitWriteFlag);
    SetAddressAndCount(out.bytes, wordAddress, static_cast<WORD>(wordCount));
    // The payload shrinks from 4 to 2 bytes per word, so the copied length no longer fits: for two
    // words it goes from 14 to 10.
    WriteWord(out.bytes, kOffsetLength, static_cast<WORD>(total - kLengthBase));
    for (std::size_t word = 0; word < wordCount; ++word) {
        const std::size_t wordOffset = kDataOffset + 2 * word;
        const std::size_t maskOffset = kDataOffset + kMaskGroupSize * word;
        const WORD setMask = ReadWord(bitWrite, maskOffset);
        const WORD clearMask = ReadWord(bitWrite, maskOffset + 2);
        // Read-back 0x00F0 with set mask 0x0001 and clear mask 0x0010 gives 0x00F1, then 0x00E1.
        // Bits in neither mask keep the value just read.
        const WORD merged = static_cast<WORD>((ReadWord(readBackAnswer, wordOffset) | setMask) & ~clearMask);
        WriteWord(out.bytes, wordOffset, merged);
    }
    out.size = total;
    StampSequence(out.Span(), sequence);
    return S_OK;
}

std::size_t ExpectedAnswerSize(std::span<const BYTE> request) {
    if (request.size() < kDataOffset) {
        return 0;
    }
    // Tested ahead of the command byte, since a bit write also carries the write command and would
    // otherwise be given 26 bytes, cutting off the words of its read-back.
    if (IsBitWriteRequest(request)) {
        return kDataOffset + 2 * static_cast<std::size_t>(CoveringWordCount(ReadAddress(request), ReadWord(request, kOffsetCount)));
    }
    if (request[kOffsetCommand] == kCommandRead) {
        return kDataOffset + 2 * static_cast<std::size_t>(ReadWord(request, kOffsetCount));
    }
    return kDataOffset;
}

std::size_t AnswerBytesMissing(std::span<const BYTE> received, std::size_t expected) {
    // The end code can be judged once 5 bytes are in. Waiting for the full size after a refusal
    // could last until the time-out, as an error answer may be shorter.
    if (received.size() > kOffsetEndCode && received[kOffsetEndCode] != 0) {
        return 0;
    }
    return received.size() >= expected ? 0 : expected - received.size();
}

AnswerCheck CheckAnswer(std::span<const BYTE> answer) {
    AnswerCheck check;
    // Comes before the length test so that a short refusal is reported with its end code and not
    // as malformed.
    if (answer.size() > kOffsetEndCode && answer[kOffsetEndCode] != 0) {
        check.status = AnswerStatus::PlcError;
        check.endCode = answer[kOffsetEndCode];
        return check;
    }
    if (answer.size() < kDataOffset) {
        return check;  // Malformed: too short to hold the header of any answer
    }
    check.status = AnswerStatus::Ok;
    // A view into the caller's buffer, valid as long as that buffer is. Its length isn't compared
    // with the request; the copy functions do that against the block.
    check.data = answer[kOffsetCommand] == kCommandRead ? answer.subspan(kDataOffset) : answer;
    return check;
}

HRESULT CopyWordsOut(std::span<const BYTE> data, DWORD blockStart, WORD blockCount, DWORD start, std::size_t wanted,
                     bool bitReversal, std::span<WORD> out, std::size_t& copied) {
    copied = 0;
    // `start` is compared before it is subtracted, as the unsigned difference would wrap for an
    // address below the block.
    if (data.size() != 2 * static_cast<std::size_t>(blockCount) || start < blockStart ||
        start - blockStart >= blockCount) {
        return E_FAIL;
    }
    const std::size_t first = start - blockStart;
    // With a block of 10 words from 100, start 108 and 5 wanted, `first` is 8 and 2 words are
    // copied; the caller sees the shortfall in `copied`.
    const std::size_t count = std::min<std::size_t>(wanted, blockCount - first);
    if (count > out.size()) {
        return E_FAIL;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const WORD word = ReadWord(data, 2 * (first + i));
        out[i] = bitReversal ? ReverseBits(word) : word;
    }
    copied = count;
    return S_OK;
}

HRESULT CopyBitsOut(std::span<const BYTE> data, DWORD blockStart, WORD blockCount, DWORD start, std::size_t wanted,
                    std::span<DWORD> out, std::size_t& copied) {
    copied = 0;
    if (data.size() != 2 * static_cast<std::size_t>(CoveringWordCount(blockStart, blockCount)) || start < blockStart ||
        start - blockStart >= blockCount) {
        return E_FAIL;
    }
    const std::size_t first = start - blockStart;
    const std::size_t count = std::min<std::size_t>(wanted, blockCount - first);
    if (count > out.size()) {
        return E_FAIL;
    }
    // The payload begins at bit 0 of the word containing blockStart, not at blockStart itself. For
    // a block from bit 14 and start 15, the first value is bit 15 of word 0 and the next is bit 0
    // of word 1.
    const std::size_t firstBit = blockStart % 16 + first;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t bit = firstBit + k;
        out[k] = (ReadWord(data, 2 * (bit / 16)) >> (bit % 16)) & 1u;
    }
    copied = count;
    return S_OK;
}

HRESULT StoreWords(std::span<BYTE> request, DWORD blockStart, WORD blockCount, DWORD start,
                   std::span<const WORD> values, std::size_t& stored) {
    stored = 0;
    // Nothing to store counts as success, even with a start outside the block.
    if (values.empty()) {
        return S_OK;
    }
    std::size_t first = 0;
    std::size_t room = 1;
    if (blockCount != 1) {
        if (start < blockStart || start - blockStart >= blockCount) {
            return E_FAIL;
        }
        first = start - blockStart;
        room = blockCount - first;
    }
    const std::size_t count = std::min(values.size(), room);
    // Checked for the last word before the first is written, so a failure leaves the request
    // unchanged.
    if (kDataOffset + 2 * (first + count) > request.size()) {
        return E_FAIL;
    }
    for (std::size_t i = 0; i < count; ++i) {
        WriteWord(request, kDataOffset + 2 * (first + i), values[i]);
    }
    stored = count;
    return S_OK;
}

HRESULT StoreBits(std::span<BYTE> request, DWORD blockStart, WORD blockCount, DWORD start,
                  std::span<const DWORD> values, std::size_t& stored) {
    stored = 0;
    if (values.empty()) {
        return S_OK;
    }
    // Unlike StoreWords, a block of a single bit gets no exception: its start has to match.
    if (start < blockStart || start - blockStart >= blockCount) {
        return E_FAIL;
    }
    const std::size_t first = start - blockStart;
    const std::size_t count = std::min<std::size_t>(values.size(), blockCount - first);
    // `count` is at least 1 here, so the subtraction can't wrap. Three values from bit 14 end at
    // position 16, in group 1, and need 34 bytes.
    const std::size_t lastGroup = (blockStart % 16 + first + count - 1) / 16;
    if (kDataOffset + kMaskGroupSize * (lastGroup + 1) > request.size()) {
        return E_FAIL;
    }
    for (std::size_t k = 0; k < count; ++k) {
        // Counted from bit 0 of the first covered word, the same origin that the read-back and the
        // merge use. Position 16 is bit 0 of the group at offset 30: a non-zero value marks it in
        // the word at 30, a zero in the word at 32.
        const std::size_t position = blockStart % 16 + first + k;
        const std::size_t groupOffset = kDataOffset + kMaskGroupSize * (position / 16);
        const WORD bit = static_cast<WORD>(1u << (position % 16));
        // The bit goes into one mask and out of the other, so a later value for the same bit
        // replaces an earlier one instead of leaving it in both.
        const std::size_t into = values[k] != 0 ? groupOffset : groupOffset + 2;
        const std::size_t outOf = values[k] != 0 ? groupOffset + 2 : groupOffset;
        WriteWord(request, into, static_cast<WORD>(ReadWord(request, into) | bit));
        WriteWord(request, outOf, static_cast<WORD>(ReadWord(request, outOf) & ~bit));
    }
    stored = count;
    return S_OK;
}

}  // namespace micrex
