// PLC answers are outside input. This target feeds arbitrary bytes through everything that looks
// at an answer: the complete-answer rule, piece by piece, the answer check, the copying of words
// and bits out of it, and the bit write's merge of a read-back answer; and through the
// simulator's framing and request checks, which take the driver's requests as their outside
// input. Round trips: words copied out of an answer and stored into a write request of the same
// block must come back unchanged.
//
// Input layout: byte 0 area code, bytes 1..3 block start, bytes 4..5 block count, byte 6 the
// size of the first receive piece; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "driver/micrex_frame.h"
#include "tools/plcsim/plc_memory.h"
#include "tools/plcsim/request_handler.h"

namespace {

constexpr std::size_t kParameterBytes = 7;

void ExerciseCopies(std::span<const BYTE> data, const micrex::BlockSpec& block) {
    // Wanted ranges from the start, from the middle, and beyond what the block holds.
    const DWORD starts[] = {block.start, block.start + block.count / 2, block.start + block.count};
    WORD words[micrex::kMaxReadWords];
    DWORD bits[4096];
    for (const DWORD start : starts) {
        std::size_t copied = 0;
        if (micrex::IsBitArea(block.areaCode)) {
            const HRESULT result = micrex::CopyBitsOut(data, block.start, block.count, start, block.count, bits, copied);
            if (SUCCEEDED(result) && copied > block.count) {
                std::abort();
            }
        } else {
            const HRESULT result =
                micrex::CopyWordsOut(data, block.start, block.count, start, block.count, false, words, copied);
            if (FAILED(result)) {
                continue;
            }
            // Round trip through a write request of the same block.
            micrex::Frame write;
            if (FAILED(micrex::BuildWriteRequest(block, write))) {
                continue;
            }
            std::size_t stored = 0;
            if (FAILED(micrex::StoreWords(write.Span(), block.start, block.count, start, {words, copied}, stored)) ||
                stored != copied) {
                std::abort();
            }
            const std::size_t first = block.count == 1 ? 0 : start - block.start;
            for (std::size_t i = 0; i < copied; ++i) {
                if (micrex::ReadWord(write.View(), micrex::kDataOffset + 2 * (first + i)) != words[i]) {
                    std::abort();
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < kParameterBytes) {
        return 0;
    }
    micrex::BlockSpec block;
    block.areaCode = static_cast<BYTE>(input[0] % 14);  // one past the last area, to see it refused
    block.start = static_cast<DWORD>(input[1] | (input[2] << 8) | (input[3] << 16));
    block.count = static_cast<WORD>(input[4] | (input[5] << 8));
    const std::size_t firstPiece = input[6];
    // The answer lives in a buffer of its own size, so that any read past it is caught.
    const std::vector<BYTE> answer(input + kParameterBytes, input + size);

    micrex::Frame request;
    const bool haveRequest = SUCCEEDED(micrex::BuildReadRequest(block, request));
    const std::size_t expected = haveRequest ? micrex::ExpectedAnswerSize(request.View()) : micrex::kDataOffset;

    // The receive loop: take pieces until the rule says the answer is complete.
    std::size_t taken = std::min(firstPiece, answer.size());
    while (taken < answer.size()) {
        const std::size_t missing = micrex::AnswerBytesMissing({answer.data(), taken}, expected);
        if (missing == 0) {
            break;
        }
        if (taken + missing > expected) {
            std::abort();  // a receive must never take bytes beyond the answer
        }
        taken += std::min(missing, answer.size() - taken);
    }
    const std::span<const BYTE> received(answer.data(), taken);

    const micrex::AnswerCheck check = micrex::CheckAnswer(received);
    if (check.status == micrex::AnswerStatus::Ok) {
        if (check.data.data() < received.data() || check.data.data() + check.data.size() > received.data() + received.size()) {
            std::abort();
        }
        if (haveRequest) {
            ExerciseCopies(check.data, block);
        }
    }

    // The bit write: merge the answer as its read-back.
    if (micrex::IsBitArea(block.areaCode)) {
        micrex::Frame bitWrite;
        if (SUCCEEDED(micrex::BuildWriteRequest(block, bitWrite))) {
            micrex::Frame readBack;
            micrex::Frame merged;
            if (SUCCEEDED(micrex::BuildReadBackRequest(bitWrite.View(), 1, readBack)) &&
                SUCCEEDED(micrex::BuildMergedWrite(bitWrite.View(), received, 2, merged)) &&
                merged.size != micrex::ExpectedAnswerSize(bitWrite.View())) {
                std::abort();
            }
        }
    }

    // The simulator's side: the same bytes as a request stream.
    const std::size_t announced = plcsim::AnnouncedFrameSize(answer);
    if (announced != 0 && announced <= answer.size()) {
        const std::span<const BYTE> frame(answer.data(), announced);
        const plcsim::CheckedRequest checked = plcsim::CheckRequest(frame, 0);
        plcsim::PlcMemory memory;
        std::vector<BYTE> reply;
        plcsim::BuildAnswer(frame, checked, memory, 0, reply);
        if (reply.size() > micrex::kMaxFrameSize) {
            std::abort();
        }
    }
    return 0;
}
